// Virtual time and the event queue of the simulated board. Time is counted in nanoseconds from
// power-on; it advances only when the CPU reaches an interrupt point (a little per register
// access) or sleeps in the idle loop (straight to the next event). Events with equal times run
// in the order they were scheduled, so a run is the same every time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

using ns_t = uint64_t;
inline constexpr ns_t NS_PER_US = 1000;
inline constexpr ns_t NS_PER_MS = 1000 * 1000;
inline constexpr ns_t NS_PER_S = 1000 * 1000 * 1000;
inline constexpr ns_t NEVER = ~ns_t{0};

// An event that a model owns and (re)schedules. `fire` runs on whichever firmware context holds
// the CPU when the event falls due; it must not call firmware code.
struct Event {
  void (*fire)(Event*) = nullptr;
  void* owner = nullptr;
  ns_t when = NEVER;
  uint64_t seq = 0;
  int32_t slot = -1;  // position in the heap, -1 when not scheduled
  bool scheduled() const { return slot >= 0; }
};

class Scheduler {
 public:
  ns_t now() const { return now_; }
  ns_t next_due() const { return heap_.empty() ? NEVER : heap_.front()->when; }
  void schedule_at(Event* e, ns_t when);
  void schedule_in(Event* e, ns_t delay) { schedule_at(e, now_ + delay); }
  void cancel(Event* e);
  // Runs every event due at or before `t`, then leaves the clock at `t`.
  void advance_to(ns_t t);
  void reset();

 private:
  void sift_up(std::size_t i);
  void sift_down(std::size_t i);
  void place(std::size_t i, Event* e);
  bool before(const Event* a, const Event* b) const {
    return a->when != b->when ? a->when < b->when : a->seq < b->seq;
  }
  std::vector<Event*> heap_;
  ns_t now_ = 0;
  uint64_t seq_ = 0;
};

// Inline: every register access reaches the queue, and its state needs no guard to start.
inline Scheduler& sched() {
  static Scheduler s;
  return s;
}

}  // namespace sim
