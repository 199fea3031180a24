// Conversions between seconds since 1970 and `time_tm` (proleptic Gregorian calendar, no time
// zone) and their text form.
#include <cstdio>

#include "drv_time.h"

namespace {

constexpr int64_t SEC_PER_DAY = 86400;
constexpr int64_t DAYS_PER_400Y = 146097;

// Days before each month, for common and leap years. The thirteenth entry is the year's length, so
// month m has cum[m + 1] - cum[m] days, December included.
constexpr int32_t cum_days[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};
constexpr const char* wday_name[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* mon_name[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Rounds toward minus infinity, where plain division would put times before 1970 on the wrong day:
// -1 second belongs to day -1, not day 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to the first of January of `year`.
int64_t days_before_year(int64_t year) {
  // Leap days are counted through the year before, less the 477 that fall up to 1969.
  int64_t y = year - 1;
  return 365 * (year - 1970) + (floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400)) -
         (1969 / 4 - 1969 / 100 + 1969 / 400);
}

// Days since 1970 of a date; a month outside 0..11 carries into the year.
int64_t days_of(int64_t year, int64_t mon, int64_t mday) {
  // Month 12 becomes January of the next year, and -1 December of the year before.
  year += floor_div(mon, 12);
  mon -= floor_div(mon, 12) * 12;
  return days_before_year(year) + cum_days[leap(year)][mon] + mday - 1;
}

// Shared results: a later call overwrites them. The two time structures are separate, but both
// text functions write the same buffer.
time_tm static_tm[2];
char static_text[TIME_TEXT_SIZE];

}  // namespace

// Null gives 0, the same as the start of 1970. Years are full numbers and months start at 0. Days,
// hours, minutes and seconds are not range-checked; any excess simply adds up.
time_sec_t time_to_sec(const time_tm* tm) {
  if (!tm) return 0;
  return days_of(tm->tm_year, tm->tm_mon, tm->tm_mday) * SEC_PER_DAY + int64_t{tm->tm_hour} * 3600 +
         int64_t{tm->tm_min} * 60 + tm->tm_sec;
}

time_tm* sec_to_time(const time_sec_t* seconds, time_sec_t offset, time_tm* out) {
  if (!seconds || !out) return nullptr;
  time_sec_t t = *seconds + offset;
  int64_t days = floor_div(t, SEC_PER_DAY);
  int64_t rem = t - days * SEC_PER_DAY;
  // Whole 400-year cycles first, then years one by one.
  int64_t cycles = floor_div(days, DAYS_PER_400Y);
  int64_t year = 1970 + 400 * cycles;
  // d is now 0..146096, so the loop below runs fewer than 400 times. For -1 second it starts at
  // 1570 with d = 146096 and ends on day 364 of 1969.
  int64_t d = days - cycles * DAYS_PER_400Y;
  while (d >= (leap(year) ? 366 : 365)) d -= leap(year++) ? 366 : 365;
  if (year > INT32_MAX || year < INT32_MIN) return nullptr;
  const int32_t* cum = cum_days[leap(year)];
  int mon = 0;
  while (d >= cum[mon + 1]) ++mon;
  out->tm_sec = static_cast<int32_t>(rem % 60);
  out->tm_min = static_cast<int32_t>(rem / 60 % 60);
  out->tm_hour = static_cast<int32_t>(rem / 3600);
  out->tm_mday = static_cast<int32_t>(d - cum[mon] + 1);
  out->tm_mon = mon;
  out->tm_year = static_cast<int32_t>(year);
  // Day 0 was a Thursday, hence the 4. The second modulo lifts negative remainders: day -5 gives
  // 6, a Saturday.
  out->tm_wday = static_cast<int32_t>(((days + 4) % 7 + 7) % 7);
  out->tm_yday = static_cast<int32_t>(d);
  out->tm_isdst = 0;
  return out;
}

time_tm* time_gmtime_r(const time_sec_t* s, time_tm* out) { return sec_to_time(s, 0, out); }
time_tm* time_gmtime(const time_sec_t* s) { return sec_to_time(s, 0, &static_tm[0]); }
time_tm* time_localtime_r(const time_sec_t* s, time_tm* out) { return sec_to_time(s, 0, out); }
time_tm* time_localtime(const time_sec_t* s) { return sec_to_time(s, 0, &static_tm[1]); }

char* time_format_r(const time_tm* tm, char* buf) {
  if (!tm || !buf) return nullptr;
  const char* wd = tm->tm_wday >= 0 && tm->tm_wday < 7 ? wday_name[tm->tm_wday] : "???";
  const char* mn = tm->tm_mon >= 0 && tm->tm_mon < 12 ? mon_name[tm->tm_mon] : "???";
  std::snprintf(buf, TIME_TEXT_SIZE, "%3s %3s %02d %02d:%02d:%02d %04d", wd, mn, tm->tm_mday,
                tm->tm_hour, tm->tm_min, tm->tm_sec, tm->tm_year);
  return buf;
}

const char* time_format(const time_tm* tm) { return time_format_r(tm, static_text); }

char* time_format_sec_r(const time_sec_t* s, char* buf) {
  time_tm tm;
  return sec_to_time(s, 0, &tm) ? time_format_r(&tm, buf) : nullptr;
}

const char* time_format_sec(const time_sec_t* s) { return time_format_sec_r(s, static_text); }

// The leap year is judged from the year argument; tm_year is not read.
int time_check_mday(const time_tm* tm, int32_t year) {
  if (!tm || tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_mday < 1) return -1;
  const int32_t* cum = cum_days[leap(year)];
  return tm->tm_mday <= cum[tm->tm_mon + 1] - cum[tm->tm_mon] ? 0 : -1;
}

// The month counts from 0 here too: (1970, 0, 1) gives 4, Thursday.
int time_weekday(int32_t year, int32_t month, int32_t day) {
  return static_cast<int>(((days_of(year, month, day) + 4) % 7 + 7) % 7);
}

// Only the last two decimal digits are kept: 2024 becomes 24 and then 0x24.
uint32_t time_to_bcd(uint32_t n) {
  if (n >= 100) n %= 100;
  return (n / 10) << 4 | n % 10;
}
