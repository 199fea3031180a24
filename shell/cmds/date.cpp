// date: shows or sets the clock, and sets, shows or clears the wake-up alarm.
#include <cstring>

#include "cmds.h"
#include "drv_time.h"

namespace {

void usage(qovsh_env* env, const char* name) {
  qovsh_printf(env, "Usage: %s [-s YYYY/MM/DD HH:MM:SS]\n", name);
  qovsh_printf(env, "Usage: %s [-set_alarm YYYY/MM/DD HH:MM:SS]\n", name);
  qovsh_printf(env, "Usage: %s [-get_alarm]\n", name);
  qovsh_printf(env, "Usage: %s [-clr_alarm]\n", name);
}

// The word has exactly the shape: 'd' a digit, any other character itself.
bool shaped(const char* word, const char* shape) {
  if (std::strlen(word) != std::strlen(shape)) return false;
  for (size_t i = 0; shape[i]; ++i) {
    const bool digit = word[i] >= '0' && word[i] <= '9';
    if (shape[i] == 'd' ? !digit : word[i] != shape[i]) return false;
  }
  return true;
}

int32_t field(const char* s, size_t at, size_t len) {
  int32_t v = 0;
  for (size_t i = 0; i < len; ++i) v = v * 10 + (s[at + i] - '0');
  return v;
}

// "YYYY/MM/DD" and "HH:MM:SS" into a time; false for a word of another shape, a field out of
// range or a time the clock cannot hold.
bool parse(const char* date, const char* clock, time_tm* tm) {
  if (!date || !clock || !shaped(date, "dddd/dd/dd") || !shaped(clock, "dd:dd:dd")) return false;
  time_tm t{};
  t.tm_year = field(date, 0, 4);
  t.tm_mon = field(date, 5, 2) - 1;
  t.tm_mday = field(date, 8, 2);
  t.tm_hour = field(clock, 0, 2);
  t.tm_min = field(clock, 3, 2);
  t.tm_sec = field(clock, 6, 2);
  if (t.tm_mon < 0 || t.tm_mon > 11 || time_check_mday(&t, t.tm_year) != 0 || t.tm_hour > 23 ||
      t.tm_min > 59 || t.tm_sec > 59)
    return false;
  const time_sec_t s = time_to_sec(&t);
  if (s < 0 || s > 0x7FFFFFFF) return false;
  t.tm_wday = time_weekday(t.tm_year, t.tm_mon, t.tm_mday);
  *tm = t;
  return true;
}

}  // namespace

int cmd_date(qovsh_env* env, int argc, char** argv) {
  if (argc == 1) {
    time_tm now{};
    time_get(&now);
    char text[TIME_TEXT_SIZE];
    qovsh_printf(env, "%s\n", time_format_r(&now, text));
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    if (std::strcmp(w, "-s") == 0 || std::strcmp(w, "-set_alarm") == 0) {
      time_tm t{};
      const bool have = i + 2 < argc;
      if (!have || !parse(argv[i + 1], argv[i + 2], &t)) {
        usage(env, argv[0]);
        return -1;
      }
      if (w[1] == 's' && w[2] == 0) {
        time_set(&t);
      } else {
        time_tm now{};
        time_get(&now);
        time_set(&now);
        time_set_alarm(&t);
      }
      return 0;
    }
    if (std::strcmp(w, "-get_alarm") == 0) {
      time_tm a{};
      time_get_alarm(&a);
      char text[TIME_TEXT_SIZE];
      qovsh_printf(env, "%s\n", time_format_r(&a, text));
      return 0;
    }
    if (std::strcmp(w, "-clr_alarm") == 0) {
      time_clr_alarm();
      return 0;
    }
    if (std::strcmp(w, "-h") == 0) break;
  }
  usage(env, argv[0]);
  return 0;
}
