/*
 * Models a battery-backed clock and an ADC behind one register block. The clock does not tick:
 * base_ holds a time and base_at_ the moment it was valid, and state() adds what has passed since.
 * Writes to the counter and alarm registers wait until a rising strobe loads them into base_. An
 * ADC conversion is likewise finished by the first register access after its time, through
 * adc_settle().
 */
#include "sim/pwc.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace sim {

std::string RtcState::to_text() const {
  char buf[160];
  std::snprintf(buf, sizeof buf, "seconds %" PRIu32 "\nnanos %" PRIu32 "\nalarm %" PRIu32
                "\narmed %d\nvalid %d\n", seconds, nanos, alarm, armed ? 1 : 0, valid ? 1 : 0);
  return buf;
}

// Takes the keys in whatever order they come. Each sets its own bit in seen, so 31 means that all
// five were there; *this changes only on success.
bool RtcState::parse(const std::string& text) {
  std::istringstream in(text);
  RtcState s;
  std::string key;
  uint64_t v;
  unsigned seen = 0;
  while (in >> key >> v) {
    if (key == "seconds" && v <= 0x7fffffff) s.seconds = static_cast<uint32_t>(v), seen |= 1;
    else if (key == "nanos" && v < NS_PER_S) s.nanos = static_cast<uint32_t>(v), seen |= 2;
    else if (key == "alarm" && v <= 0xffffffff) s.alarm = static_cast<uint32_t>(v), seen |= 4;
    else if (key == "armed" && v <= 1) s.armed = v, seen |= 8;
    else if (key == "valid" && v <= 1) s.valid = v, seen |= 16;
    else return false;
  }
  if (!in.eof() || seen != 31) return false;
  *this = s;
  return true;
}

void Pwc::reset() {
  // The counter runs on its battery: power-on does not touch it.
  for (auto& r : regs_) r = 0;
  strobe_ = 0;
  strobes_ = counter_reads_ = 0;
  for (unsigned c = 0; c < ADC_CHANNELS; ++c) adc_in_[c] = adc_sampled_[c] = adc_result_[c] = ADC_IDLE;
  adc_busy_ = adc_stuck_ = false;
  adc_done_at_ = 0;
  adc_conversions_ = 0;
}

void Pwc::set_adc(unsigned channel, uint32_t level) {
  if (channel < ADC_CHANNELS) adc_in_[channel] = level > ADC_IDLE ? ADC_IDLE : level;
}

// A conversion whose time has passed hands its results over.
void Pwc::adc_settle() {
  // A stuck converter stays busy however much time passes.
  if (!adc_busy_ || adc_stuck_ || sched().now() < adc_done_at_) return;
  adc_busy_ = false;
  for (unsigned c = 0; c < ADC_CHANNELS; ++c) adc_result_[c] = adc_sampled_[c];
}

// Elapsed time counts from here on, not from when the state was saved.
void Pwc::restore(const RtcState& s) {
  base_ = s;
  base_at_ = sched().now();
}

RtcState Pwc::state() const {
  RtcState s = base_;
  // With 900,000,000 ns stored and 300,000,000 ns passed, the seconds go up by one and 200,000,000
  // ns remain. The seconds wrap at 31 bits because bit 31 of the counter register carries the
  // armed flag.
  uint64_t ns = uint64_t{base_.nanos} + (sched().now() - base_at_);
  s.seconds = static_cast<uint32_t>((base_.seconds + ns / NS_PER_S) & 0x7fffffff);
  s.nanos = static_cast<uint32_t>(ns % NS_PER_S);
  return s;
}

uint32_t Pwc::read(uint32_t offset, unsigned) {
  if (offset >= SIZE) return 0;
  if (offset < ADC_POWER) {
    adc_settle();
    // Bit 0 reads as ready, the inverse of busy.
    if (offset == ADC_CTRL) return (regs_[0] & ~1u) | (adc_busy_ ? 0u : 1u);
    return adc_result_[(offset - ADC_DATA0) / 4];
  }
  switch (offset) {
    case COUNTER_R: {
      ++counter_reads_;
      RtcState s = state();
      return s.seconds | (s.armed ? 0x80000000u : 0);
    }
    case ALARM_R: return base_.alarm;
    case STATUS: return base_.valid ? 2 : 0;
    case STROBE: return strobe_;
    default: return regs_[offset / 4];
  }
}

void Pwc::write(uint32_t offset, uint32_t v, unsigned) {
  if (offset >= SIZE) return;
  if (offset == ADC_CTRL) {
    // Hands over a finished conversion before a new one overwrites its samples.
    adc_settle();
    regs_[0] = v & ~1u;
    if (v & 2) {
      ++adc_conversions_;
      // The inputs are captured at the start, so later changes do not reach this conversion.
      for (unsigned c = 0; c < ADC_CHANNELS; ++c) adc_sampled_[c] = adc_in_[c];
      adc_busy_ = true;
      adc_done_at_ = sched().now() + CONVERT_NS;
    }
    return;
  }
  if (offset < ADC_POWER) return;  // the results are read-only
  switch (offset) {
    case COUNTER_R:
    case ALARM_R:
    case STATUS: return;
    case STROBE:
      // Holding the strobe high loads nothing more; it has to go low first.
      if ((v & 1) && !(strobe_ & 1)) {
        ++strobes_;
        uint32_t c = regs_[COUNTER_W / 4];
        base_.seconds = c & 0x7fffffff;
        base_.armed = c & 0x80000000;
        base_.nanos = 0;
        base_.alarm = regs_[ALARM_W / 4];
        base_.valid = true;
        base_at_ = sched().now();
      }
      strobe_ = v;
      return;
    default: regs_[offset / 4] = v; return;
  }
}

}  // namespace sim
