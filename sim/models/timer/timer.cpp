/*
 * Simulates three down-counting timers without stepping them. A timer keeps its count and the time
 * that count was valid; current() derives the present value, and reschedule() puts the underflow
 * on the time line as an event that ends in fire(). Any change of rate or control must first fold
 * the elapsed time into count, then reschedule.
 */
#include "sim/timer.h"

#include "sim/intc.h"

namespace sim {

Timers::Timers(Intc& intc) : intc_(intc) {
  for (unsigned i = 0; i < 3; ++i) {
    timer_[i].index = i;
    timer_[i].self = this;
    timer_[i].ev.fire = fire;
    timer_[i].ev.owner = &timer_[i];
  }
}

// Events of a model that goes away leave the time line with it.
Timers::~Timers() {
  for (auto& t : timer_) sched().cancel(&t.ev);
}

void Timers::reset() {
  control_ = 0;
  for (auto& t : timer_) {
    sched().cancel(&t.ev);
    t.count = t.reload = t.match1 = t.match2 = 0;
    t.underflows = 0;
  }
}

void Timers::set_apb_hz(uint64_t hz) {
  for (auto& t : timer_) {
    // The old rate must still be in force here, or the time already run would be converted at the
    // new one.
    t.count = current(t);
    t.loaded_at = sched().now();
  }
  apb_hz_ = hz ? hz : 1;
  for (auto& t : timer_) reschedule(t);
}

uint32_t Timers::current(const Timer& t) const {
  if (!running(t.index)) return t.count;
  // At 24 MHz, 1000 ns make 24 ticks, so a count of 100 reads 76.
  uint64_t elapsed = (sched().now() - t.loaded_at) * apb_hz_ / NS_PER_S;
  return elapsed >= t.count ? 0 : static_cast<uint32_t>(t.count - elapsed);
}

void Timers::reschedule(Timer& t) {
  sched().cancel(&t.ev);
  if (!running(t.index)) return;
  // A count of 0 runs for a whole reload period; with both at 0 no event is set.
  uint32_t ticks = t.count ? t.count : t.reload;
  if (ticks == 0) return;
  sched().schedule_at(&t.ev, t.loaded_at + ticks_to_ns(ticks));
}

void Timers::fire(Event* e) {
  auto& t = *static_cast<Timer*>(e->owner);
  Timers& self = *t.self;
  ++t.underflows;
  t.count = t.reload;
  // Using the event's own time keeps periods from drifting.
  t.loaded_at = e->when;
  // Timer 0 needs T1_IRQ set to interrupt; the other two do so on each underflow.
  bool raise = t.index != 0 || (self.control_ & T1_IRQ);
  self.reschedule(t);
  if (raise) self.intc_.pulse(LINE[t.index]);
}

uint32_t Timers::read(uint32_t offset, unsigned) {
  if (offset == CONTROL) return control_;
  if (offset >= 0x30) return 0;
  const Timer& t = timer_[offset / 0x10];
  switch (offset % 0x10) {
    case 0x0: return current(t);
    case 0x4: return t.reload;
    case 0x8: return t.match1;
    default: return t.match2;
  }
}

void Timers::write(uint32_t offset, uint32_t v, unsigned) {
  if (offset == CONTROL) {
    for (auto& t : timer_) {
      // The count is frozen under the old control_, since current() asks whether the timer is
      // running.
      t.count = current(t);
      t.loaded_at = sched().now();
    }
    control_ = v;
    for (auto& t : timer_) reschedule(t);
    return;
  }
  if (offset > 0x30) return;
  Timer& t = timer_[offset / 0x10];
  switch (offset % 0x10) {
    case 0x0:
      t.count = v;
      t.loaded_at = sched().now();
      reschedule(t);
      break;
    case 0x4: t.reload = v; break;
    case 0x8: t.match1 = v; break;
    default: t.match2 = v; break;
  }
}

}  // namespace sim
