// The block at 0x7000d000: the ADC (+0x00..+0x18) and the power controller's seconds counter
// (+0x20..+0x40); the other words of the block hold what is written.
//
// The ADC converts its four channels of 10 bits in one go: writing 2 to +0x00 samples the four
// levels the board applies and starts a conversion, which takes CONVERT_NS; bit 0 of +0x00 reads
// 1 once it is done, and +0x04..+0x10 then read channels 0 to 3 (until then the previous
// results). +0x14 (power), +0x18 (enable) and the other control bits hold what is written. The
// levels are what tests and scenarios set (idle 1023: no key on the resistor ladders); a stuck
// converter never finishes.
//
// The seconds counter: It counts whole seconds of simulated time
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
  static constexpr unsigned ADC_CHANNELS = 4;
  static constexpr uint32_t ADC_IDLE = 1023;
  static constexpr ns_t CONVERT_NS = 2000;
  enum : uint32_t {
    ADC_CTRL = 0x00, ADC_DATA0 = 0x04, ADC_POWER = 0x14, ADC_ENABLE = 0x18,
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

  // The ADC's inputs: the level a channel's circuit applies now (values above 1023 read 1023).
  void set_adc(unsigned channel, uint32_t level);
  uint32_t adc(unsigned channel) const { return channel < ADC_CHANNELS ? adc_in_[channel] : 0; }
  // A converter that never finishes (failure injection); conversions started so far.
  void set_adc_stuck(bool stuck) { adc_stuck_ = stuck; }
  uint64_t adc_conversions() const { return adc_conversions_; }

 private:
  RtcState base_;
  ns_t base_at_ = 0;  // simulated time at which base_ held
  uint32_t regs_[SIZE / 4] = {};
  uint32_t strobe_ = 0;
  uint64_t strobes_ = 0, counter_reads_ = 0;
  uint32_t adc_in_[ADC_CHANNELS] = {ADC_IDLE, ADC_IDLE, ADC_IDLE, ADC_IDLE};
  uint32_t adc_sampled_[ADC_CHANNELS] = {};
  uint32_t adc_result_[ADC_CHANNELS] = {};
  ns_t adc_done_at_ = 0;
  bool adc_busy_ = false, adc_stuck_ = false;
  uint64_t adc_conversions_ = 0;
  void adc_settle();
};

}  // namespace sim
