// PWM channel 0 (its own block at 0x70008000: +0x00 level word (off - 1) | (on - 1) << 16, +0x04
// enable, +0x08 control (pulse divider - 1) << 1 | sync, +0x0c level shadow) and the channel block
// at 0x70004000 (channels of 256 bytes; its +0x300/+0x304 and +0x310/+0x314 hold PWM channels 1 to
// 4 in pairs: level (off - 1) | (on - 1) << 10, enable bit 0, complementary pair bit 31).
// Both report each PWM channel's period, duty and enable.
#pragma once
#include <cstdint>

#include "arch/memmap.h"
#include "sim/bus.h"

namespace sim {

struct PwmOutput {
  uint32_t on_ticks = 0, off_ticks = 0;
  bool enabled = false, complementary = false;
  uint32_t period() const { return on_ticks + off_ticks; }
};

class Pwm0 : public Model {
 public:
  static constexpr uint32_t BASE = PWM0_BASE;
  enum : uint32_t { LEVEL = 0x00, ENABLE = 0x04, CTRL = 0x08, SHADOW = 0x0c };
  const char* name() const override { return "pwm0"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override { level_ = enable_ = ctrl_ = shadow_ = 0; }
  PwmOutput output() const;
  uint32_t control() const { return ctrl_; }
  uint32_t shadow() const { return shadow_; }

 private:
  uint32_t level_ = 0, enable_ = 0, ctrl_ = 0, shadow_ = 0;
};

class ChannelBlock : public Model {
 public:
  static constexpr uint32_t BASE = CHBLK_BASE;
  static constexpr uint32_t SIZE = 0x1000;
  const char* name() const override { return "chblk"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;
  // PWM channels 1 to 4.
  PwmOutput pwm(unsigned ch) const;
  uint32_t reg(uint32_t offset) const { return regs_[(offset % SIZE) / 4]; }

 private:
  uint32_t regs_[SIZE / 4] = {};
};

}  // namespace sim
