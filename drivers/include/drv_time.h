// Time and the real-time clock: conversions between seconds since 1970-01-01 00:00:00 and the
// broken-down `time_tm`, text forms, and the device's wall clock, kept by the power controller's
// seconds counter and served from a cache that the kernel's millisecond clock advances. The
// wall clock and the kernel's monotonic clock stay separate: only the cache's extrapolation
// reads the latter.
#pragma once
#include <cstddef>
#include <cstdint>

struct time_tm {
  int32_t tm_sec;    // 0..59
  int32_t tm_min;    // 0..59
  int32_t tm_hour;   // 0..23
  int32_t tm_mday;   // 1..31
  int32_t tm_mon;    // 0..11
  int32_t tm_year;   // the full year, e.g. 2010
  int32_t tm_wday;   // 0 Sunday .. 6
  int32_t tm_yday;   // 0..365
  int32_t tm_isdst;  // always 0
};
static_assert(sizeof(time_tm) == 36 && offsetof(time_tm, tm_year) == 20, "nine 32-bit fields");

// Seconds since 1970 (negative before).
using time_sec_t = int64_t;

inline constexpr size_t TIME_TEXT_SIZE = 64;

time_sec_t time_to_sec(const time_tm* tm);
time_tm* sec_to_time(const time_sec_t* seconds, time_sec_t offset, time_tm* out);
time_tm* time_gmtime(const time_sec_t* seconds);
time_tm* time_gmtime_r(const time_sec_t* seconds, time_tm* out);
time_tm* time_localtime(const time_sec_t* seconds);
time_tm* time_localtime_r(const time_sec_t* seconds, time_tm* out);
// "%3s %3s %02d %02d:%02d:%02d %04d": weekday, month, day, time, year.
const char* time_format(const time_tm* tm);
char* time_format_r(const time_tm* tm, char* buf);
const char* time_format_sec(const time_sec_t* seconds);
char* time_format_sec_r(const time_sec_t* seconds, char* buf);
int time_check_mday(const time_tm* tm, int32_t year);
int time_weekday(int32_t year, int32_t month, int32_t day);
uint32_t time_to_bcd(uint32_t n);

void time_init();
void time_get(time_tm* out);
void time_set(const time_tm* tm);
void time_set_alarm(const time_tm* tm);
void time_get_alarm(time_tm* out);
void time_clr_alarm();

// The clock device.
void rtc_init_mode();
int rtc_set_time(const time_tm* tm);
int __rtc_get_time(time_tm* out);
int rtc_set_alarm(const time_tm* tm);
int rtc_get_alarm(time_tm* out);
int rtc_time_valid();
// The clock's retained word (operation 0) into `out`, which the caller presets to -1: 0, or -1
// when the clock keeps none (`out` as it was).
int rtc_read_store(uint32_t op, uint32_t* out);
