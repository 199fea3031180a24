/*
 * Keeps pending events in a binary heap and fires them as simulated time advances. The heap holds
 * plain pointers, so an event must outlive its stay there. Each event's slot records its heap
 * index, which lets cancel find it without a search.
 */
#include "sim/sched.h"

namespace sim {

using std::size_t;

void Scheduler::place(size_t i, Event* e) {
  heap_[i] = e;
  e->slot = static_cast<int32_t>(i);
}

void Scheduler::sift_up(size_t i) {
  Event* e = heap_[i];
  while (i > 0) {
    size_t p = (i - 1) / 2;
    if (!before(e, heap_[p])) break;
    place(i, heap_[p]);
    i = p;
  }
  place(i, e);
}

void Scheduler::sift_down(size_t i) {
  Event* e = heap_[i];
  const size_t n = heap_.size();
  for (;;) {
    size_t c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && before(heap_[c + 1], heap_[c])) ++c;
    if (!before(heap_[c], e)) break;
    place(i, heap_[c]);
    i = c;
  }
  place(i, e);
}

void Scheduler::schedule_at(Event* e, ns_t when) {
  if (e->scheduled()) cancel(e);
  // A time already past becomes now, so the clock never runs backwards.
  e->when = when < now_ ? now_ : when;
  e->seq = seq_++;
  heap_.push_back(e);
  sift_up(heap_.size() - 1);
}

void Scheduler::cancel(Event* e) {
  if (!e->scheduled()) return;
  size_t i = static_cast<size_t>(e->slot);
  e->slot = -1;
  Event* last = heap_.back();
  heap_.pop_back();
  if (i < heap_.size()) {
    place(i, last);
    // The moved event may belong higher or lower; at most one of the two sifts moves it.
    sift_up(i);
    sift_down(static_cast<size_t>(last->slot));
  }
}

void Scheduler::advance_to(ns_t t) {
  while (!heap_.empty() && heap_.front()->when <= t) {
    Event* e = heap_.front();
    if (e->when > now_) now_ = e->when;
    // Removed before firing, so the handler may schedule the same event again; if due by t, it
    // fires in this call.
    cancel(e);
    e->fire(e);
  }
  if (t > now_) now_ = t;
}

void Scheduler::reset() {
  for (Event* e : heap_) e->slot = -1;
  heap_.clear();
  now_ = 0;
  seq_ = 0;
}

}  // namespace sim
