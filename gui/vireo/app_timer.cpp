/*
 * Shares a fixed set of timers among several callbacks each. The first callback registered on a
 * timer starts it with its table period, removing the last one stops it, and app_timer_handler
 * runs the filled slots on a tick. app_timer_init has to come first, since it fills in the
 * periods.
 */
#include "vireo/app_timer.h"

#include "hmi.h"

namespace {

constexpr std::array<int32_t, APP_TIMERS> PERIODS = {10000, 1000, 500, 250, 100, 5000, 30000, 0};

struct {
  std::array<app_timer_t, APP_TIMERS> t;
} ts;

}  // namespace

int app_timer_init() {
  for (int i = 0; i < APP_TIMERS; ++i) ts.t[i] = app_timer_t{0, PERIODS[i], {}};
  return 0;
}

int app_timer_register(uint32_t timer, app_timer_cb cb) {
  if (timer >= APP_TIMERS || !cb) return -1;
  app_timer_t& t = ts.t[timer];
  for (app_timer_cb c : t.callbacks)
    if (c == cb) return 0;
  for (app_timer_cb& c : t.callbacks) {
    if (c) continue;
    c = cb;
    if (++t.count == 1) hmi_start_timer(timer, static_cast<uint32_t>(t.period));
    return 0;
  }
  return 0;  // all eight taken: not added
}

int app_timer_unregister(uint32_t timer, app_timer_cb cb) {
  if (timer >= APP_TIMERS || !cb) return -1;
  app_timer_t& t = ts.t[timer];
  if (t.count <= 0) return -1;
  for (app_timer_cb& c : t.callbacks) {
    if (c != cb) continue;
    c = nullptr;
    --t.count;
    // The slot is emptied first, so a callback that unregisters itself again from here is not
    // found and cannot recurse.
    cb(APP_TIMER_REMOVED);
    if (t.count == 0) hmi_stop_timer(timer);
    break;
  }
  return 0;
}

int app_timer_handler(uint32_t timer) {
  if (timer >= APP_TIMERS || ts.t[timer].count <= 0) return -1;
  // Each slot is read when the walk reaches it: a callback may remove itself or others.
  for (int i = 0; i < APP_TIMER_CALLBACKS; ++i)
    if (app_timer_cb c = ts.t[timer].callbacks[i]) c(APP_TIMER_TICK);
  return 0;
}

// Starts at 1, so timer 0 keeps its callbacks; the dropped ones get no APP_TIMER_REMOVED.
int app_timer_reset_all() {
  for (uint32_t i = 1; i < APP_TIMERS; ++i) {
    app_timer_t& t = ts.t[i];
    const bool running = t.count > 0;
    t.callbacks = {};
    t.count = 0;
    if (running) hmi_stop_timer(i);
  }
  return 0;
}

const app_timer_t& app_timer_get(uint32_t timer) { return ts.t[timer < APP_TIMERS ? timer : 0]; }
