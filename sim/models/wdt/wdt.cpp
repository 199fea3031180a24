/*
 * Models a watchdog's down-counter without ticking it: the last loaded count and its time are
 * kept, and one event waits for zero. Restarts, control and clock changes and expiry all go
 * through load(), which moves that base and the event together.
 */
#include "sim/wdt.h"

#include "sim/intc.h"
#include "sim/rct.h"

namespace sim {

Wdt::Wdt(Intc& intc, Rct& rct) : intc_(intc), rct_(rct) {
  ev_.fire = fire;
  ev_.owner = this;
}

Wdt::~Wdt() { sched().cancel(&ev_); }

void Wdt::reset() {
  sched().cancel(&ev_);
  count_ = reload_ = control_ = status_ = pulse_ = 0;
  loaded_at_ = 0;
  expiries_ = restarts_ = 0;
  update_line();
}

uint32_t Wdt::current() const {
  if (!running()) return count_;
  // At 1000 Hz, a count of 1000 loaded 250 ms ago gives 250 elapsed and 750 left.
  uint64_t elapsed = (sched().now() - loaded_at_) * apb_hz_ / NS_PER_S;
  return elapsed >= count_ ? 0 : static_cast<uint32_t>(count_ - elapsed);
}

// Starts counting down from `count` now (when running).
void Wdt::load(uint32_t count) {
  count_ = count;
  loaded_at_ = sched().now();
  sched().cancel(&ev_);
  if (running() && count_) sched().schedule_at(&ev_, loaded_at_ + uint64_t{count_} * NS_PER_S / apb_hz_);
}

void Wdt::set_apb_hz(uint64_t hz) {
  // Taken at the old rate, so time already counted is not rescaled.
  uint32_t left = current();
  apb_hz_ = hz ? hz : 1;
  load(left);
}

void Wdt::update_line() { intc_.set_line(LINE, (status_ & 1) && (control_ & CTL_IRQ)); }

void Wdt::fire(Event* e) {
  auto& w = *static_cast<Wdt*>(e->owner);
  ++w.expiries_;
  w.status_ |= 1;
  // A reload of zero schedules nothing, so expiry does not repeat.
  w.load(w.reload_);
  w.update_line();
  if ((w.control_ & CTL_RESET) && w.rct_.watchdog_may_reset()) w.rct_.watchdog_reset();
}

uint32_t Wdt::read(uint32_t offset, unsigned) {
  switch (offset) {
    case COUNTER: return current();
    case RELOAD: return reload_;
    case CONTROL: return control_;
    case STATUS: return status_;
    case PULSE_WIDTH: return pulse_;
    default: return 0;
  }
}

void Wdt::write(uint32_t offset, uint32_t v, unsigned) {
  switch (offset) {
    case RELOAD: reload_ = v; break;
    case RESTART:
      if (v == RESTART_KEY) {
        ++restarts_;
        load(reload_);
      }
      break;
    case CONTROL: {
      // Read before control_ changes, so the new setting carries on from the count reached so far.
      uint32_t left = current();
      control_ = v & 7;
      load(left);
      update_line();
      break;
    }
    case STATUS_CLR:
      if (v & 1) status_ &= ~1u;
      update_line();
      break;
    case PULSE_WIDTH: pulse_ = v & 0xff; break;
    default: break;
  }
}

}  // namespace sim
