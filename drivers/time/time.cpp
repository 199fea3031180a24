// The cached wall-clock time service over the real-time clock.
#include "drv_time.h"
#include "kernel.h"
#include "printk.h"

namespace {

constexpr uint64_t HOUR_MS = 3600000;

struct {
  ID mtx;
  time_tm cache;
  uint64_t ref_ms;
  bool valid;
} ts;

uint64_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return (uint64_t{t.utime} << 32) | t.ltime;
}

class TimeLock {
 public:
  TimeLock() { loc_mtx(ts.mtx); }
  ~TimeLock() { unl_mtx(ts.mtx); }
  TimeLock(const TimeLock&) = delete;
  TimeLock& operator=(const TimeLock&) = delete;
};

// The clock into the cache, with a new reference; false (and the cache not valid) on failure.
bool reread() {
  int r = __rtc_get_time(&ts.cache);
  if (r != 0) {
    printk("__rtc_get_time failed (%d)", r);
    ts.valid = false;
    return false;
  }
  ts.ref_ms = now_ms();
  ts.valid = true;
  return true;
}

void set_locked(const time_tm* tm) {
  int r = rtc_set_time(tm);
  if (r != 0) {
    printk("rtc_set_time failed (%d)", r);
    return;
  }
  reread();
}

}  // namespace

// ---- the time service ----

void time_init() {
  ts = {};
  T_CMTX cmtx{TA_INHERIT, 0};
  ts.mtx = acre_mtx(&cmtx);
  rtc_init_mode();
  time_tm now{};
  time_get(&now);
  TimeLock lock;
  // A clock that already holds a time keeps it: writing back the whole seconds just read would
  // restart the counter's second and lose its fraction (and the time since the read) at every
  // boot. A blank clock is written, which makes it valid.
  if (rtc_time_valid()) {
    reread();
    return;
  }
  int r = rtc_set_time(&now);
  if (r != 0) {
    printk("rtc_set_time failed (%d)", r);
    ts.valid = false;
    return;
  }
  reread();
}

void time_get(time_tm* out) {
  if (!out) return;
  TimeLock lock;
  uint64_t elapsed = now_ms() - ts.ref_ms;
  *out = ts.cache;
  if (!ts.valid || elapsed > HOUR_MS) {
    if (reread()) *out = ts.cache;
    return;
  }
  uint32_t s = static_cast<uint32_t>(elapsed / 1000);
  out->tm_sec += static_cast<int32_t>(s % 60);
  int32_t min = static_cast<int32_t>(s / 60);
  if (out->tm_sec >= 60) {
    out->tm_sec -= 60;
    ++min;
  }
  out->tm_min += min;
  if (out->tm_min >= 60) {
    out->tm_min -= 60;
    ++out->tm_hour;
  }
  // The date moves only through a re-read, at the roll-over of hour 23.
  if (out->tm_hour >= 24 && reread()) *out = ts.cache;
  out->tm_wday = time_weekday(out->tm_year, out->tm_mon, out->tm_mday);
}

void time_set(const time_tm* tm) {
  TimeLock lock;
  set_locked(tm);
}

void time_set_alarm(const time_tm* tm) {
  TimeLock lock;
  int r = rtc_set_alarm(tm);
  if (r != 0) printk("rtc_set_alarm failed (%d)", r);
}

void time_get_alarm(time_tm* out) {
  TimeLock lock;
  int r = rtc_get_alarm(out);
  if (r != 0) printk("__rtc_get_time failed (%d)", r);
}

void time_clr_alarm() {
  time_tm now{};
  time_get(&now);
  TimeLock lock;
  set_locked(&now);
}
