// The power controller's seconds counter, in the block at 0x7000d000 (its words +0x20..+0x40;
// the other words of the block hold what is written). It counts whole seconds of simulated time
// and keeps counting across power cycles: the supervisor saves its state when a boot ends and
// hands it to the next boot (RtcState).
//
//   +0x20, +0x24, +0x28  set-up words
//   +0x2c  alarm seconds to write          +0x30  counter value to write (bit 31 alarm armed)
//   +0x34  counter read (bit 31 armed)     +0x38  alarm seconds read
//   +0x3c  status: bit 1 the time is valid (the counter was written since the battery came in)
//   +0x40  write strobe: a rising edge latches +0x2c and +0x30
#pragma once
#include <cstdint>
#include <string>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/sched.h"

namespace sim {

// The counter's state between boots.
struct RtcState {
  uint32_t seconds = 0;   // counter value (31 bits)
  uint32_t nanos = 0;     // simulated time since the counter last stepped
  uint32_t alarm = 0;
  bool armed = false;
  bool valid = false;
  // Text form for the supervisor's file; parse returns false on a malformed text.
  std::string to_text() const;
  bool parse(const std::string& text);
  bool operator==(const RtcState&) const = default;
};

class Pwc : public Model {
 public:
  static constexpr uint32_t BASE = PWC_BASE;
  enum : uint32_t {
    SETUP0 = 0x20, SETUP1 = 0x24, SETUP2 = 0x28, ALARM_W = 0x2c, COUNTER_W = 0x30,
    COUNTER_R = 0x34, ALARM_R = 0x38, STATUS = 0x3c, STROBE = 0x40, SIZE = 0x1000,
  };
  const char* name() const override { return "pwc"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // The state the counter starts from at power-on (reset() keeps it) and the state now.
  void restore(const RtcState& s);
  RtcState state() const;
  uint32_t seconds() const { return state().seconds; }
  uint64_t strobes() const { return strobes_; }
  // Reads of the counter (+0x34) since power-on.
  uint64_t counter_reads() const { return counter_reads_; }

 private:
  RtcState base_;
  ns_t base_at_ = 0;  // simulated time at which base_ held
  uint32_t regs_[SIZE / 4] = {};
  uint32_t strobe_ = 0;
  uint64_t strobes_ = 0, counter_reads_ = 0;
};

}  // namespace sim
