// The GPS receiver: line assembly in the UART's receive callback, the sentence parser and the fix
// record in the task "GPS_UP500 Controller", and the clock and icon on the 1-second timer.
//
// Fields keep their positions in a sentence (an empty course must not move the date into its
// place), and the speed is the value before the "K" unit of $GPVTG, so both the module's usual
// output (empty magnetic course) and a full sentence give km/h. Coordinates are checked digit by
// digit and by range; a position on the equator, the prime meridian or a whole degree is a fix.
// A fix lives GPS_FIX_MAX_AGE seconds after its last $GPRMC, and the clock is set only from a
// $GPRMC it has not been set from before.
#include "apps/gps.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "appfw/amp_gfx.h"
#include "drv_time.h"
#include "kernel.h"
#include "printk.h"
#include "system.h"
#include "uart.h"
#include "vireo/amp.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

// Turns received bytes into a position record and a clock setting in three stages joined by two
// static records. The receive callback collects a line in rx and wakes the task with an event
// flag, the task parses a copy of it into gps_fix, and the timer tick ages gps_fix and passes its
// time to the clock. The getters convert whatever gps_fix holds when they are called.
// gps_up500_init has to come first, as it creates the flag and the task, but bytes are discarded
// until up500_start and again after up500_stop.
gps_fix_t gps_fix;
FW_BSS(gps_fix);

namespace {

constexpr PRI TASK_PRI = 56;
constexpr size_t TASK_STACK = 2048;
constexpr FLGPTN LINE_READY = 0x2;
constexpr unsigned INDEX_WRAP = 255;
constexpr unsigned MAX_FIELDS = 24;

struct Receiver {
  int32_t running;
  int32_t index;
  // Set once a good sentence has switched the UART to callbacks only; up500_stop uses it to undo
  // the switch only if it was made.
  int32_t owns_line;
  std::array<char, GPS_LINE_SIZE> line;
  // The last complete line, written by the callback; the task parses its own copy in work, because
  // the next line feed overwrites this one.
  std::array<char, GPS_LINE_SIZE> handover;
  std::array<char, GPS_LINE_SIZE> work;
  char clock_time[12];  // the $GPRMC time the clock was last set from
  char clock_date[12];
  ID flg;
  ID task;
  std::array<uint8_t, TASK_STACK> stack;
};
Receiver rx;
FW_BSS(rx);

constexpr int MONTH_DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool leap(int y) { return (y % 400 == 0) || (y % 4 == 0 && y % 100 != 0); }
// m must already be 1 to 12, since it indexes the table; gps_time_normalise corrects the month
// before it calls this.
int month_days(int y, int m) { return m == 2 && leap(y) ? 29 : MONTH_DAYS[m - 1]; }

// Refuses a text that does not fit with its terminator instead of cutting it, and then leaves dst
// as it was.
bool copy_text(char* dst, size_t size, const char* src) {
  if (std::strlen(src) >= size) return false;
  std::strcpy(dst, src);
  return true;
}

// True for n = 0, so callers check the length themselves.
bool all_digits(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// "ddmm.mmmm" (or "dddmm.mmmm") into degrees and millionths of a degree.
bool to_degrees(const char* text, int max_deg, int32_t* deg, int32_t* frac) {
  const char* dot = std::strchr(text, '.');
  if (!dot) return false;
  const size_t whole = static_cast<size_t>(dot - text);
  const size_t decimals = std::strlen(dot + 1);
  const size_t deg_digits = max_deg > 99 ? 3 : 2;
  // The last two digits before the dot are minutes, so at least one degree digit must precede
  // them.
  if (whole < 3 || whole > deg_digits + 2 || decimals < 1 || !all_digits(text, whole) ||
      !all_digits(dot + 1, decimals))
    return false;
  int32_t degrees = 0;
  for (size_t i = 0; i + 2 < whole; ++i) degrees = degrees * 10 + (text[i] - '0');
  const int32_t minutes = (text[whole - 2] - '0') * 10 + (text[whole - 1] - '0');
  int32_t ten_thousandths = 0;
  // Missing decimals count as zeros and those after the fourth are ignored, which keeps the later
  // product within 32 bits.
  for (size_t i = 0; i < 4; ++i)
    ten_thousandths = ten_thousandths * 10 + (i < decimals ? dot[1 + i] - '0' : 0);
  const int32_t minute_digits = minutes * 10000 + ten_thousandths;
  // The limit itself is accepted only with zero minutes: 9000.0000 passes as a latitude, 9000.0001
  // does not.
  if (minutes > 59 || degrees > max_deg || (degrees == max_deg && minute_digits != 0))
    return false;
  *deg = degrees;
  *frac = minute_digits * 100 / 60;
  return true;
}

// Day 31 passes in any month here; gps_time_normalise later turns a day beyond the month's end
// into 1.
bool valid_date(const char* s) {
  if (std::strlen(s) != 6 || !all_digits(s, 6)) return false;
  const int day = (s[0] - '0') * 10 + (s[1] - '0');
  const int month = (s[2] - '0') * 10 + (s[3] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Only the first six characters are checked, so a fraction such as "123519.00" passes. Second 60
// is let through for a leap second and becomes 0 in gps_time_normalise.
bool valid_time(const char* s) {
  if (std::strlen(s) < 6 || !all_digits(s, 6)) return false;
  const int h = (s[0] - '0') * 10 + (s[1] - '0');
  const int m = (s[2] - '0') * 10 + (s[3] - '0');
  const int sec = (s[4] - '0') * 10 + (s[5] - '0');
  return h < 24 && m < 60 && sec < 61;
}

int parse_rmc(char** f, unsigned n) {
  // Status other than "A" (or none): the fix is gone.
  if (n < 3 || std::strcmp(f[2], "A") != 0) {
    gps_fix.valid = 0;
    return n < 3 ? GPS_NMEA_BAD_FIELDS : GPS_NMEA_USED;
  }
  // From here on a bad field leaves the earlier fix and its validity untouched, and that fix
  // simply goes on ageing.
  if (n < 10 || !valid_time(f[1]) || !valid_date(f[9]) ||
      (std::strcmp(f[4], "N") != 0 && std::strcmp(f[4], "S") != 0) ||
      (std::strcmp(f[6], "E") != 0 && std::strcmp(f[6], "W") != 0))
    return GPS_NMEA_BAD_FIELDS;
  int32_t lat_deg = 0, lat_frac = 0, lon_deg = 0, lon_frac = 0;
  if (!to_degrees(f[3], 90, &lat_deg, &lat_frac) || !to_degrees(f[5], 180, &lon_deg, &lon_frac))
    return GPS_NMEA_BAD_FIELDS;
  // The course is the last check and is copied first: a refused copy writes nothing, so the record
  // is not left half updated.
  if (!copy_text(gps_fix.course, sizeof gps_fix.course, f[8])) return GPS_NMEA_BAD_FIELDS;
  copy_text(gps_fix.time, sizeof gps_fix.time, f[1]);
  copy_text(gps_fix.date, sizeof gps_fix.date, f[9]);
  copy_text(gps_fix.lat, sizeof gps_fix.lat, f[3]);
  copy_text(gps_fix.lon, sizeof gps_fix.lon, f[5]);
  gps_fix.lat_ns = f[4][0];
  gps_fix.lon_ew = f[6][0];
  gps_fix.lat_deg = lat_deg;
  gps_fix.lat_frac = lat_frac;
  gps_fix.lon_deg = lon_deg;
  gps_fix.lon_frac = lon_frac;
  gps_fix.rmc_seen = 1;
  gps_fix.fix_age = 0;
  gps_fix.valid = 1;
  return GPS_NMEA_USED;
}

int parse_gga(char** f, unsigned n) {
  for (unsigned i = 1; i <= 8; ++i)
    if (i >= n || !f[i][0]) return GPS_NMEA_BAD_FIELDS;
  gps_fix.hdop = static_cast<float>(std::atof(f[8]));
  if (n > 9) copy_text(gps_fix.altitude, sizeof gps_fix.altitude, f[9]);
  return GPS_NMEA_USED;
}

int parse_vtg(char** f, unsigned n) {
  // Starting at 2 keeps f[i - 1] off the sentence name. In "$GPVTG,054.7,T,,M,005.5,N,010.2,K" the
  // "K" is field 8 and the speed is field 7, 10.2.
  for (unsigned i = 2; i < n; ++i) {
    if (std::strcmp(f[i], "K") != 0) continue;
    if (!f[i - 1][0]) return GPS_NMEA_BAD_FIELDS;
    gps_fix.speed = static_cast<float>(std::atof(f[i - 1]));
    return GPS_NMEA_USED;
  }
  return GPS_NMEA_BAD_FIELDS;
}

const char* result_text(int r) {
  switch (r) {
    case GPS_NMEA_NOT_NMEA: return "not a sentence";
    case GPS_NMEA_CHECKSUM: return "checksum error";
    case GPS_NMEA_BAD_FIELDS: return "bad fields";
    default: return "";
  }
}

void gps_task(VP_INT) {
  for (;;) {
    FLGPTN got = 0;
    // The flag is created with TA_CLR, so a successful wait also clears it. The delay after a
    // failed wait keeps the loop from spinning.
    if (wai_flg(rx.flg, LINE_READY, TWF_ORW, &got) != E_OK) {
      dly_tsk(100);
      continue;
    }
    if (std::strlen(rx.handover.data()) < 7) continue;
    rx.work = rx.handover;
    rx.work.back() = 0;
    char shown[80];
    std::snprintf(shown, sizeof shown, "%.79s", rx.work.data());
    const int r = gps_nmea_parse(rx.work.data());
    if (r < 0) {
      // A rejected sentence never claims the line, and testing running stops a line still waiting
      // at up500_stop from claiming it again.
      printk("GPS: sentence dropped (%s): %s", result_text(r), shown);
    } else if (!rx.owns_line && rx.running) {
      // A module talks on the console's line: from now on the shell must not read its sentences
      // as commands.
      uart_rx_callbacks_only(0, 1);
      rx.owns_line = 1;
      printk("GPS: receiver on the console line, console input off");
    }
  }
}

}  // namespace

void gps_fix_reset() {
  gps_fix = {};
  // The hemisphere letters need a value, as a zero character would end the coordinate texts before
  // their digits.
  gps_fix.lat_ns = 'N';
  gps_fix.lon_ew = 'E';
  // Forgetting the last clock setting lets the next fix set the clock even if it carries the same
  // time.
  rx.clock_time[0] = rx.clock_date[0] = 0;
}

int gps_nmea_parse(const char* text) {
  if (!text || text[0] != '$') return GPS_NMEA_NOT_NMEA;
  const char* star = std::strchr(text, '*');
  if (!star || star - text <= 3) return GPS_NMEA_CHECKSUM;
  const size_t body_len = static_cast<size_t>(star - text);
  if (body_len >= GPS_LINE_SIZE) return GPS_NMEA_CHECKSUM;
  uint8_t sum = 0;
  // The checksum is the XOR of the characters between "$" and "*": "ABC" gives 41 ^ 42 ^ 43 = 40
  // in hex, so "$ABC*40" passes.
  for (size_t i = 1; i < body_len; ++i) sum ^= static_cast<uint8_t>(text[i]);
  char hex[4];
  std::snprintf(hex, sizeof hex, "%02X", sum);
  // The whole rest of the text must equal two upper-case hex digits, which works because the
  // callback has put the terminator in place of the carriage return.
  if (std::strlen(star + 1) < 2 || std::strcmp(star + 1, hex) != 0) return GPS_NMEA_CHECKSUM;

  char body[GPS_LINE_SIZE];
  std::memcpy(body, text, body_len);
  body[body_len] = 0;
  char* f[MAX_FIELDS];
  unsigned n = 0;
  // Each comma becomes a terminator in the local copy, so an empty field is an empty string with
  // its own index. Fields beyond MAX_FIELDS are dropped.
  for (char* p = body; n < MAX_FIELDS;) {
    f[n++] = p;
    char* comma = std::strchr(p, ',');
    if (!comma) break;
    *comma = 0;
    p = comma + 1;
  }
  if (std::strcmp(f[0], "$GPRMC") == 0) return parse_rmc(f, n);
  // The other sentences only add to a current fix; without one they are ignored, even when well
  // formed.
  if (!gps_fix.valid) return GPS_NMEA_IGNORED;
  if (std::strcmp(f[0], "$GPGSV") == 0) {
    if (n < 4 || !f[3][0] || !all_digits(f[3], std::strlen(f[3]))) return GPS_NMEA_BAD_FIELDS;
    gps_fix.satellites = std::atoi(f[3]);
    gps_fix.rmc_seen = 0;
    return GPS_NMEA_USED;
  }
  if (std::strcmp(f[0], "$GPGGA") == 0) return parse_gga(f, n);
  if (std::strcmp(f[0], "$GPVTG") == 0) return parse_vtg(f, n);
  return GPS_NMEA_IGNORED;
}

void gps_rx_callback(uint32_t byte) {
  if (!rx.running) return;
  const char c = static_cast<char>(byte);
  if (c == 0) return;
  if (c == '\n') {
    // Empty lines are not handed over. The copy comes before the flag, so the woken task finds the
    // new line.
    if (rx.index > 0) {
      rx.handover = rx.line;
      set_flg(rx.flg, LINE_READY);
    }
    rx.index = 0;
    return;
  }
  if (c == '\r') {
    rx.line[static_cast<size_t>(rx.index)] = 0;
    return;
  }
  rx.line[static_cast<size_t>(rx.index)] = c;
  // A line that reaches 255 characters starts again at the front of the buffer, which bounds the
  // index.
  if (++rx.index >= static_cast<int32_t>(INDEX_WRAP)) rx.index = 0;
}

void gps_up500_init() {
  gps_fix_reset();
  rx.running = 0;
  rx.index = 0;
  uart_set_baud(0, 9600, 0, 8, 1);
  dly_tsk(20);
  uart_add_rx_callback(0, gps_rx_callback);
  const T_CFLG cflg{TA_WMUL | TA_CLR, 0};
  // The flag must exist before the task, which TA_ACT starts at creation and which waits on it at
  // once.
  rx.flg = acre_flg(&cflg);
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, gps_task, TASK_PRI, rx.stack.size(), rx.stack.data()};
  const ER_ID id = acre_tsk(&ctsk);
  rx.task = id > 0 ? id : 0;
  if (id > 0) set_tsk_name(id, "GPS_UP500 Controller");
}

void up500_start() {
  printk("GPS: up500_start");
  uart_drain_rx();
  // Removing the tick first keeps a repeated start from registering it twice.
  app_timer_unregister(TIMER_1HZ, gps_timer_tick);
  app_timer_register(TIMER_1HZ, gps_timer_tick);
  rx.index = 0;
  rx.line.fill(0);
  // Set last, so the callback stores nothing until the line buffer is empty.
  rx.running = 1;
}

void up500_stop() {
  printk("GPS up500_stop");
  rx.running = 0;
  if (rx.owns_line) uart_rx_callbacks_only(0, 0);
  rx.owns_line = 0;
  app_timer_unregister(TIMER_1HZ, gps_timer_tick);
  gps_fix.log_handle = 0;
}

int gps_fix_valid() { return gps_fix.valid; }

// Seconds and minutes out of range become 0 without a carry, while the hour carries into the date
// by one day at most, so it should lie within -24 to 47. Hour 28 on 2023-12-31 becomes 04 on
// 2024-01-01; hour -2 on 2024-03-01 becomes 22 on 2024-02-29.
void gps_time_normalise(int* year, int* month, int* day, int* hour, int* minute, int* second) {
  if (*second > 59) *second = 0;
  if (*minute > 59) *minute = 0;
  if (*month < 1 || *month > 12) *month = 1;
  if (*day < 1 || *day > month_days(*year, *month)) *day = 1;
  if (*hour >= 24) {
    *hour %= 24;
    if (++*day > month_days(*year, *month)) {
      *day = 1;
      if (++*month > 12) {
        *month = 1;
        ++*year;
      }
    }
  } else if (*hour < 0) {
    *hour += 24;
    if (--*day < 1) {
      if (--*month < 1) {
        *month = 12;
        --*year;
      }
      *day = month_days(*year, *month);
    }
  }
}

int gps_local_time(time_tm* out) {
  // The fix need not be valid: the last time received still converts after the position has been
  // dropped.
  if (!out || !gps_fix.date[0] || !gps_fix.time[0]) return -1;
  const int date = std::atoi(gps_fix.date);
  const int t = std::atoi(gps_fix.time);
  // The date is ddmmyy as one number, so a lost leading zero does no harm: "010224" reads as 10224
  // and gives day 1, month 2, year 2024.
  int day = date / 10000, month = (date % 10000) / 100, year = date % 100 + 2000;
  // The preference byte is signed, so 251 means -5; the hour may leave 0 to 23 here and is brought
  // back below.
  int hour = t / 10000 + static_cast<int8_t>(user_pref.u8(PREF_GPS_TIME_ZONE));
  int minute = (t % 10000) / 100, second = t % 100;
  gps_time_normalise(&year, &month, &day, &hour, &minute, &second);
  *out = time_tm{};
  out->tm_sec = second;
  out->tm_min = minute;
  out->tm_hour = hour;
  out->tm_mday = day;
  out->tm_mon = month - 1;
  // tm_year holds the full year, not years since 1900, and gps_time_text prints it as it is.
  out->tm_year = year;
  return 0;
}

// buf needs 20 bytes. With no time received yet it becomes an empty string and the result is still
// 0.
int gps_time_text(char* buf) {
  if (!buf) return -1;
  time_tm t{};
  if (gps_local_time(&t) != 0) {
    buf[0] = 0;
    return 0;
  }
  std::sprintf(buf, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(t.tm_year),
               static_cast<int>(t.tm_mon + 1), static_cast<int>(t.tm_mday),
               static_cast<int>(t.tm_hour), static_cast<int>(t.tm_min),
               static_cast<int>(t.tm_sec));
  return 0;
}

int gps_lat_text(char* buf) {
  if (!buf) return -1;
  // Six padded digits keep the fraction's leading zeros: 5000 millionths print as ".005000".
  std::sprintf(buf, "%c%d.%06d", gps_fix.lat_ns, static_cast<int>(gps_fix.lat_deg),
               static_cast<int>(gps_fix.lat_frac));
  return 0;
}

int gps_lon_text(char* buf) {
  if (!buf) return -1;
  std::sprintf(buf, "%c%d.%06d", gps_fix.lon_ew, static_cast<int>(gps_fix.lon_deg),
               static_cast<int>(gps_fix.lon_frac));
  return 0;
}

int gps_speed_kmh() { return static_cast<int>(gps_fix.speed); }
// An empty course reads as 0.
int gps_course_deg() { return std::atoi(gps_fix.course); }

int gps_set_clock() {
  time_tm t{};
  if (gps_local_time(&t) != 0) return -1;
  const int r = AMP_sys_cmd62(&t);
  // Remembered only on success, so a refused setting is tried again on a later tick.
  if (r == 0) {
    copy_text(rx.clock_time, sizeof rx.clock_time, gps_fix.time);
    copy_text(rx.clock_date, sizeof rx.clock_date, gps_fix.date);
  }
  return r;
}

void gps_timer_tick(int32_t) {
  ++gps_fix.tick_count;
  // parse_rmc sets the age back to 0, so it counts ticks since the last accepted position.
  if (gps_fix.valid && ++gps_fix.fix_age > GPS_FIX_MAX_AGE) {
    printk("GPS: no fix for %d s, position dropped", static_cast<int>(gps_fix.fix_age));
    gps_fix.valid = 0;
  }
  // Ageing runs on each tick, the clock and the icon only on even ones.
  if (gps_fix.tick_count % 2) return;
  // Raised first and lowered only if this very tick sets the clock.
  sys_status.gps_clock_unset = 1;
  const bool fresh = std::strcmp(rx.clock_time, gps_fix.time) != 0 ||
                     std::strcmp(rx.clock_date, gps_fix.date) != 0;
  if (gps_fix.valid && fresh && gps_set_clock() == 0) sys_status.gps_clock_unset = 0;
  sys_status.gps_valid = static_cast<uint8_t>(gps_fix.valid ? 1 : 0);
  if (gps_fix.valid && app_cur_id == APP_CAR_RECORDER) AMP_gobj_show(GPS_OBJ_ICON);
  else AMP_gobj_hide(GPS_OBJ_ICON);
}
