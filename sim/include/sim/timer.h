// The block of three timers at 0x7000b000, clocked from the APB clock. Each timer counts its
// counter down to zero, reloads it from its reload register and raises its interrupt line
// (timer 1 line 12, timer 2 line 13, timer 3 line 14) as a pulse.
#pragma once
#include <cstdint>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/sched.h"

namespace sim {

class Intc;

class Timers : public Model {
 public:
  static constexpr uint32_t BASE = TMR_BASE;
  static constexpr uint32_t CONTROL = 0x30;
  static constexpr const unsigned (&LINE)[3] = TIMER_IRQ;
  // Control bits that run each timer; timer 1 raises its interrupt only with bit 2 as well.
  static constexpr uint32_t ENABLE[3] = {0x1, 0x10, 0x100};
  static constexpr uint32_t T1_IRQ = 0x4;

  explicit Timers(Intc& intc);
  ~Timers() override;
  const char* name() const override { return "timers"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  void set_apb_hz(uint64_t hz);
  uint64_t apb_hz() const { return apb_hz_; }
  uint64_t underflows(unsigned t) const { return timer_[t].underflows; }

 private:
  struct Timer {
    uint32_t count = 0, reload = 0, match1 = 0, match2 = 0;
    ns_t loaded_at = 0;  // when `count` was the counter's value
    uint64_t underflows = 0;
    Event ev;
    unsigned index = 0;
    Timers* self = nullptr;
  };
  static void fire(Event* e);
  bool running(unsigned t) const { return control_ & ENABLE[t]; }
  uint32_t current(const Timer& t) const;
  void reschedule(Timer& t);
  ns_t ticks_to_ns(uint64_t ticks) const { return ticks * NS_PER_S / apb_hz_; }

  Intc& intc_;
  Timer timer_[3];
  uint32_t control_ = 0;
  uint64_t apb_hz_ = 108000000;
};

}  // namespace sim
