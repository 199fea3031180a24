/*
 * Stores PWM registers and decodes them on request into PwmOutput values; no waveform is timed
 * here.
 */
#include "sim/pwm.h"

namespace sim {

uint32_t Pwm0::read(uint32_t offset, unsigned) {
  switch (offset) {
    case LEVEL: return level_;
    case ENABLE: return enable_;
    case CTRL: return ctrl_;
    case SHADOW: return shadow_;
    default: return 0;
  }
}

void Pwm0::write(uint32_t offset, uint32_t v, unsigned) {
  switch (offset) {
    case LEVEL: level_ = v; break;
    case ENABLE: enable_ = v & 1; break;
    case CTRL: ctrl_ = v; break;
    case SHADOW: shadow_ = v; break;
    default: break;
  }
}

// Both halves hold a count less one: 0x00630031 gives 100 and 50.
PwmOutput Pwm0::output() const {
  return {(level_ >> 16) + 1, (level_ & 0xFFFF) + 1, enable_ != 0, false};
}

void ChannelBlock::reset() {
  for (auto& r : regs_) r = 0;
}

uint32_t ChannelBlock::read(uint32_t offset, unsigned) { return offset < SIZE ? regs_[offset / 4] : 0; }

void ChannelBlock::write(uint32_t offset, uint32_t v, unsigned) {
  if (offset < SIZE) regs_[offset / 4] = v;
}

// Channels 1 and 2 share the registers at 0x300, 3 and 4 those at 0x310. Other channel numbers
// give a default output.
PwmOutput ChannelBlock::pwm(unsigned ch) const {
  if (ch < 1 || ch > 4) return {};
  uint32_t base = ch <= 2 ? 0x300 : 0x310;
  uint32_t level = reg(base), en = reg(base + 4);
  return {((level >> 10) & 0x3FF) + 1, (level & 0x3FF) + 1, (en & 1) != 0, (en >> 31) != 0};
}

}  // namespace sim
