// The module version table. The application image's own entry carries the build stamp of this
// file's compilation.
#include "version.h"

#include <array>
#include <cstring>

#include "hmi.h"
#include "system.h"

namespace {

// The compiler's build stamp, "Mmm dd yyyy hh:mm:ss", turned into the table's date and time.
constexpr char BUILD_STAMP[] = __DATE__ " " __TIME__;

// __DATE__ pads a one-digit day with a space, which has to count as zero.
constexpr int digit(char c) { return c == ' ' ? 0 : c - '0'; }

constexpr uint32_t stamp_month() {
  constexpr const char* names = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (uint32_t m = 0; m < 12; ++m)
    if (names[3 * m] == BUILD_STAMP[0] && names[3 * m + 1] == BUILD_STAMP[1] &&
        names[3 * m + 2] == BUILD_STAMP[2])
      return m + 1;
  return 1;
}
constexpr uint32_t stamp_day() { return digit(BUILD_STAMP[4]) * 10 + digit(BUILD_STAMP[5]); }
constexpr uint32_t stamp_year() {
  return digit(BUILD_STAMP[7]) * 1000 + digit(BUILD_STAMP[8]) * 100 + digit(BUILD_STAMP[9]) * 10 +
         digit(BUILD_STAMP[10]);
}
constexpr uint32_t stamp_seconds_of_day() {
  return (digit(BUILD_STAMP[12]) * 10 + digit(BUILD_STAMP[13])) * 3600 +
         (digit(BUILD_STAMP[15]) * 10 + digit(BUILD_STAMP[16])) * 60 + digit(BUILD_STAMP[18]) * 10 +
         digit(BUILD_STAMP[19]);
}
// Days from 1970-01-01 to a civil date.
constexpr int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
  // The year is taken to start in March, so a leap day falls at its end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero; the -399 makes it round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Months count from March = 0, and (153 * month + 2) / 5 is the number of days before that
  // month. August is 5, giving 153, so 11 August is day 163.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2010-08-11: 5 * 146097 + 3815 - 719468 = 14832.
  return era * 146097 + doe - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2010, 8, 11) * 86400 + 8 * 3600 + 50 * 60 + 1 == 0x4C626439);

// The date is decimal yyyymmdd, such as 20100811; the time is seconds since 1970, with the stamp's
// clock taken as it stands, without a time zone shift.
void zozavi_version_get(const char** build, uint32_t* date, uint32_t* time) {
  *build = BUILD_STAMP;
  *date = stamp_year() * 10000 + stamp_month() * 100 + stamp_day();
  *time = static_cast<uint32_t>(
      days_from_civil(stamp_year(), stamp_month(), stamp_day()) * 86400 + stamp_seconds_of_day());
}

struct module {
  const char* name;
  version_query_fn query;  // null: the module is not in this build
};
constexpr std::array<module, 10> MODULES = {{
    {"zozavi", zozavi_version_get},
    {"rtkv4", nullptr},
    {"rividu", nullptr},
    {"rividu2", nullptr},
    {"ziru", nullptr},
    {"rizov", hmi_version_get},
    {"saiudf", nullptr},
    {"iozone", nullptr},
    {"lwip", nullptr},
    {"tcldsp", nullptr},
}};

std::array<version_entry, MODULES.size()> versions;
FW_BSS(versions);

const version_entry* find(const char* name) {
  if (!name) return nullptr;
  // Names are null until version_init has run, so an earlier lookup finds nothing instead of
  // comparing a null pointer.
  for (const version_entry& v : versions)
    if (v.name && std::strcmp(v.name, name) == 0) return &v;
  return nullptr;
}

}  // namespace

void version_init() {
  for (size_t i = 0; i < MODULES.size(); ++i) {
    version_entry& v = versions[i];
    // Set before the query, so a module without one keeps a null version and a zero date.
    v = version_entry{MODULES[i].name, nullptr, 0, 0};
    if (MODULES[i].query) MODULES[i].query(&v.version, &v.date, &v.time);
  }
}

const char* version_get(const char* name) {
  const version_entry* v = find(name);
  // Null stands both for an unknown name and for a listed module without a query.
  return v ? v->version : nullptr;
}

uint32_t version_get_date(const char* name) {
  const version_entry* v = find(name);
  return v ? v->date : 0;
}

void version_image_build(const char** build, uint32_t* date, uint32_t* time) {
  zozavi_version_get(build, date, time);
}

int version_count() { return static_cast<int>(MODULES.size()); }

// Reads the constant list, so it works before version_init; an index out of range gives null.
const char* version_name(int index) {
  return index >= 0 && index < version_count() ? MODULES[index].name : nullptr;
}
