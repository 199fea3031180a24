// Time conversions checked against Python's datetime, and the time service on the board's
// real-time clock counter.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bootparam.h"
#include "drv_test.h"
#include "drv_time.h"
#include "peripheral.h"
#include "sysmem.h"

namespace {

using drv::B;
using drv::count;
using drv::run;

// Seconds since 1970 with their broken-down time and text, as Python's datetime gives them.
struct Ref {
  // 64 bits wide, since the table runs from year 1 to year 9999, far beyond what 32 bits of
  // seconds can hold.
  int64_t sec;
  int year, mon, mday, hour, min, s, wday, yday;
  std::string text;
};

// The fixed values sit on edges: around midnight, leap days, century years and the limits of
// 32-bit seconds. The fixed seed gives the same random values on each run. Months and days of the
// year are shifted to start at 0, and Python's Monday-based weekday is turned so that Sunday is 0.
// The text comes last on the line because it contains spaces.
const char* const REFERENCE_SCRIPT = R"(
import datetime, random
E = datetime.datetime(1970, 1, 1)
fixed = [0, -1, 1, 59, 60, 3599, 86399, 86400, -86399, -86400, -86401, 951782400, 951868399,
         951868800, 1281545401, 2147483647, 2147483648, -2147483648, -2147483649, -2208988800,
         -2208988801, -2203977600, -2203891200, 4107542399, 4107542400, 4107628800, 13574563200,
         13569465600, 946684799, 946684800, 68169600, 1709164800, -62135596800, 253402300799]
random.seed(6)
rand = [random.randint(-12000000000, 12000000000) for _ in range(4000)]
for s in fixed + rand:
    d = E + datetime.timedelta(seconds=s)
    t = d.timetuple()
    print(s, d.year, d.month - 1, d.day, d.hour, d.minute, d.second, (d.weekday() + 1) % 7,
          t.tm_yday - 1, f"{d:%a %b %d %H:%M:%S} {d.year:04d}")
)";

// Writes the script to a temporary file, runs it with python3 and parses one Ref per line. If the
// pipe cannot be opened the table comes back empty, which the caller's size check catches.
std::vector<Ref> reference() {
  std::string path = testing::TempDir() + "time_reference.py";
  {
    // The inner scope closes the file, and so flushes it, before Python opens it.
    std::ofstream f(path);
    f << REFERENCE_SCRIPT;
  }
  std::vector<Ref> out;
  FILE* p = popen(("python3 " + path).c_str(), "r");
  if (!p) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    Ref r;
    in >> r.sec >> r.year >> r.mon >> r.mday >> r.hour >> r.min >> r.s >> r.wday >> r.yday;
    // Skips the blank after the last number, then takes the rest of the line whole, spaces
    // included.
    std::getline(in >> std::ws, r.text);
    out.push_back(r);
  }
  // A script that failed or a missing python3 gives a non-zero exit status, even if some lines had
  // already arrived.
  EXPECT_EQ(pclose(p), 0);
  return out;
}

TEST(TimeConversions, AgreeWithPythonDatetime) {
  std::vector<Ref> refs = reference();
  // The 34 fixed and 4000 random values make 4034 rows. Without this check an empty table would
  // pass, as the loop would have nothing to compare.
  ASSERT_GT(refs.size(), 4000u) << "python3 gave no reference table";
  for (const Ref& r : refs) {
    time_tm tm{};
    ASSERT_NE(sec_to_time(&r.sec, 0, &tm), nullptr) << r.sec;
    const int got[9] = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec,  tm.tm_wday, tm.tm_yday, tm.tm_isdst};
    // The year is the full number, not counted from 1900 as in the C library's struct tm; the
    // month starts at 0 as it does there.
    const int want[9] = {r.year, r.mon, r.mday, r.hour, r.min, r.s, r.wday, r.yday, 0};
    for (int i = 0; i < 9; ++i) ASSERT_EQ(got[i], want[i]) << r.sec << " field " << i;
    // Converting back must give the same second, so the two directions are checked against each
    // other as well as against Python.
    EXPECT_EQ(time_to_sec(&tm), r.sec);
    char buf[TIME_TEXT_SIZE];
    EXPECT_STREQ(time_format_r(&tm, buf), r.text.c_str());
    EXPECT_STREQ(time_format_sec_r(&r.sec, buf), r.text.c_str());
    EXPECT_EQ(time_weekday(tm.tm_year, tm.tm_mon, tm.tm_mday), r.wday);
  }
}

TEST(TimeConversions, KnownDates) {
  time_tm t{};
  // The functions take a pointer, and an assignment yields t itself, so its address can be passed
  // in one expression. The fields run second, minute, hour, day, month, year, weekday, day of year
  // and daylight saving flag.
  EXPECT_EQ(time_to_sec(&(t = time_tm{0, 0, 0, 1, 0, 1970, 0, 0, 0})), 0);
  EXPECT_EQ(time_to_sec(&(t = time_tm{0, 0, 0, 1, 2, 2000, 0, 0, 0})), 951868800);
  // Weekday and day of year are ignored on the way in; a month past December carries.
  EXPECT_EQ(time_to_sec(&(t = time_tm{0, 0, 0, 1, 2, 2000, 6, 300, 0})), 951868800);
  // Month 14 of 1999 is 12 + 2, which is March 2000.
  EXPECT_EQ(time_to_sec(&(t = time_tm{0, 0, 0, 1, 14, 1999, 0, 0, 0})), 951868800);
  time_sec_t s = 951782400;
  ASSERT_NE(sec_to_time(&s, 0, &t), nullptr);
  EXPECT_EQ(t.tm_year * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday, 20000229);
  EXPECT_EQ(t.tm_wday, 2);
  // Counted from 0: January's 31 days plus 28 of February come before the 29th.
  EXPECT_EQ(t.tm_yday, 59);
  // The offset is added; the wrappers agree; no time zone.
  time_sec_t day_before = s - 86400;
  ASSERT_NE(sec_to_time(&day_before, 86400, &t), nullptr);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(time_gmtime(&s)->tm_yday, 59);
  EXPECT_EQ(time_localtime(&s)->tm_yday, 59);
  time_tm r{};
  EXPECT_EQ(time_localtime_r(&s, &r), &r);
  // A null time gives a null result, even with a good buffer to write to.
  EXPECT_EQ(time_gmtime_r(nullptr, &r), nullptr);
  EXPECT_EQ(time_gmtime(nullptr), nullptr);
  time_tm wed{1, 50, 16, 11, 7, 2010, 3, 0, 0};
  EXPECT_STREQ(time_format(&wed), "Wed Aug 11 16:50:01 2010");
  EXPECT_EQ(time_format(nullptr), nullptr);
  // Month 12 and weekday 7 are each one past the last name, so both print as question marks while
  // the numbers are still printed.
  time_tm odd{1, 2, 3, 4, 12, 2010, 7, 0, 0};
  char buf[TIME_TEXT_SIZE];
  EXPECT_STREQ(time_format_r(&odd, buf), "??? ??? 04 03:02:01 2010");
}

TEST(TimeConversions, DayOfMonthAndBcd) {
  // Months count from 0, so month 1 is February. 1900 and 2100 are no leap years but 2000 and 2400
  // are; day 0 and month 12 are refused.
  struct Row { int year, mon, mday, result; };
  const Row rows[] = {
      {2000, 1, 29, 0},  {1900, 1, 29, -1}, {2004, 1, 29, 0},  {2100, 1, 29, -1},
      {2023, 1, 28, 0},  {2023, 1, 29, -1}, {2023, 0, 31, 0},  {2023, 3, 31, -1},
      {2023, 3, 30, 0},  {2023, 11, 31, 0}, {2023, 5, 0, -1},  {2023, 12, 1, -1},
      {2400, 1, 29, 0},
  };
  for (const Row& r : rows) {
    time_tm t{0, 0, 0, r.mday, r.mon, r.year, 0, 0, 0};
    EXPECT_EQ(time_check_mday(&t, r.year), r.result) << r.year << "-" << r.mon << "-" << r.mday;
  }
  // Only the last two decimal digits are converted, one per four bits: 59 becomes 0x59, while 2010
  // keeps its 10 and becomes 0x10.
  const uint32_t bcd[][2] = {{0, 0}, {9, 9}, {10, 0x10}, {59, 0x59}, {99, 0x99}, {100, 0}, {2010, 0x10}};
  for (const auto& b : bcd) EXPECT_EQ(time_to_bcd(b[0]), b[1]) << b[0];
}

// ---- the service on the board ----

time_tm tm_of(int y, int mon, int d, int h, int mi, int s) { return time_tm{s, mi, h, d, mon, y, 0, 0, 0}; }
std::string text(const time_tm& t) {
  // The text is copied into the returned string before this local buffer goes away.
  char buf[TIME_TEXT_SIZE];
  return time_format_r(&t, buf);
}

TEST(TimeService, BlankClockStartsAt1970) {
  run([] {
    // The status shows no valid time yet. The driver's set-up has to notice that and start the
    // clock itself, which makes it valid below.
    EXPECT_EQ(B().pwc.read(sim::Pwc::STATUS, 4), 0u);
    peripheral_init();
    EXPECT_NE(drv::log().find("rtc in pwc mode\r\n"), std::string::npos);
    EXPECT_EQ(rtc_time_valid(), 1);
    time_tm t{};
    time_get(&t);
    EXPECT_EQ(text(t), "Thu Jan 01 00:00:00 1970");
  });
}

TEST(TimeService, CachedTimeAdvancesWithTheKernelClock) {
  run([] {
    peripheral_init();
    time_tm set = tm_of(2010, 7, 11, 10, 45, 10);
    time_set(&set);
    EXPECT_EQ(B().pwc.seconds(), static_cast<uint32_t>(time_to_sec(&set)));
    // Comparing this count before and after time_get shows whether the time came from the clock's
    // counter or from the cache.
    uint64_t reads = B().pwc.counter_reads();
    dly_tsk(30 * 60 * 1000);
    time_tm t{};
    time_get(&t);
    EXPECT_EQ(text(t), "Wed Aug 11 11:15:10 2010");
    EXPECT_EQ(B().pwc.counter_reads(), reads) << "served from the cache";
    // After more than an hour the clock is read again.
    dly_tsk(31 * 60 * 1000);
    // 30 and 31 minutes make 61 since the time was set, so the cached time is too old.
    time_get(&t);
    EXPECT_EQ(text(t), "Wed Aug 11 11:46:10 2010");
    EXPECT_GT(B().pwc.counter_reads(), reads);
    // The date moves at midnight through a re-read.
    set = tm_of(2010, 7, 11, 23, 59, 50);
    time_set(&set);
    dly_tsk(20 * 1000);
    // The cached time is only 20 seconds old here, so it is the change of date, not its age, that
    // forces the read.
    reads = B().pwc.counter_reads();
    time_get(&t);
    EXPECT_EQ(text(t), "Thu Aug 12 00:00:10 2010");
    EXPECT_GT(B().pwc.counter_reads(), reads);
  }, 4 * 3600 * sim::NS_PER_S);
}

TEST(TimeService, ClockSurvivesAPowerCycle) {
  // Lives outside both runs, to carry the clock's state from the first board to the second.
  sim::RtcState kept;
  run([&] {
    peripheral_init();
    time_tm set = tm_of(2010, 7, 11, 16, 50, 1);
    time_set(&set);
    dly_tsk(5000);
    kept = B().rtc_state();
  });
  EXPECT_TRUE(kept.valid);
  run([&] {
    // Restored before the set-up; otherwise the driver would find a blank clock and start it at
    // 1970.
    B().pwc.restore(kept);
    peripheral_init();
    time_tm t{};
    time_get(&t);
    EXPECT_EQ(text(t), "Wed Aug 11 16:50:06 2010");
  });
}

TEST(TimeService, Alarm) {
  run([] {
    peripheral_init();
    time_tm now = tm_of(2010, 7, 11, 16, 50, 1);
    time_set(&now);
    // One second before the current time, the closest alarm that already lies in the past.
    time_tm past = tm_of(2010, 7, 11, 16, 50, 0);
    EXPECT_EQ(rtc_set_alarm(&past), -1);
    EXPECT_NE(drv::log().find("SET ALARM TIME FAILED!!\r\n"), std::string::npos);
    // The wrapper has no result to check here, so its failure is seen through the line it logs.
    time_set_alarm(&past);
    EXPECT_NE(drv::log().find("rtc_set_alarm failed (-1)\r\n"), std::string::npos);
    time_tm got{};
    EXPECT_EQ(rtc_get_alarm(&got), -1);
    EXPECT_NE(drv::log().find("NOT SET ALARM TIME!!\r\n"), std::string::npos);
    time_tm soon = tm_of(2010, 7, 11, 16, 51, 0);
    EXPECT_EQ(rtc_set_alarm(&soon), 0);
    // Bit 31 of the counter register marks an armed alarm; the seconds use the 31 bits below it.
    EXPECT_TRUE(B().pwc.read(sim::Pwc::COUNTER_R, 4) & 0x80000000u);
    EXPECT_EQ(rtc_get_alarm(&got), 0);
    EXPECT_EQ(text(got), "Wed Aug 11 16:51:00 2010");
    // The armed bit is not time.
    time_tm t{};
    EXPECT_EQ(__rtc_get_time(&t), 0);
    EXPECT_EQ(text(t), "Wed Aug 11 16:50:01 2010");
    // Passed, the alarm is gone; clearing writes the counter without its bit.
    dly_tsk(61 * 1000);
    size_t mark = drv::log_mark();
    time_get_alarm(&got);
    // An exact match: one line from the inner call, one from the wrapper and nothing else.
    EXPECT_EQ(drv::log_since(mark), "NOT SET ALARM TIME!!\r\n__rtc_get_time failed (-1)\r\n");
    time_clr_alarm();
    EXPECT_FALSE(B().pwc.read(sim::Pwc::COUNTER_R, 4) & 0x80000000u);
    time_get(&t);
    EXPECT_EQ(text(t), "Wed Aug 11 16:51:02 2010");
  }, 120 * sim::NS_PER_S);
}

TEST(TimeService, TimesTheCounterCannotHold) {
  run([] {
    peripheral_init();
    // 03:14:07 is second 0x7fffffff, the most that fits below the alarm bit. One second later
    // needs bit 31, and one second before 1970 is -1.
    time_tm ok = tm_of(2038, 0, 19, 3, 14, 7), late = tm_of(2038, 0, 19, 3, 14, 8),
            early = tm_of(1969, 11, 31, 23, 59, 59);
    EXPECT_EQ(rtc_set_time(&ok), 0);
    EXPECT_EQ(B().pwc.seconds(), 0x7fffffffu);
    EXPECT_EQ(rtc_set_time(&late), -1);
    EXPECT_EQ(rtc_set_time(&early), -1);
    EXPECT_EQ(rtc_set_time(nullptr), -1);
    EXPECT_EQ(__rtc_get_time(nullptr), -1);
    time_set(&late);
    EXPECT_NE(drv::log().find("rtc_set_time failed (-1)\r\n"), std::string::npos);
    // The refused time must not have touched the counter.
    EXPECT_EQ(B().pwc.seconds(), 0x7fffffffu);
  });
}

TEST(TimeService, FlashModeWithoutThePartitionTable) {
  // The boot option chooses flash mode; this build cannot reach the partition table block yet,
  // so setting and reading the clock fail with the texts of their failure paths.
  bool done = false;
  ktest::Result r = ktest::run([&] {
    // What the full image's start-up does before the drivers: the command line, the heaps.
    bp_load();
    mmu_setup();
    rtksys_init();
    // The command line has to be loaded by now, because the clock's set-up chooses its mode from
    // the rtc option passed to this run.
    peripheral_init();
    const std::string& log = drv::log();
    size_t at = log.find("rtc in flash mode\r\n");
    ASSERT_NE(at, std::string::npos) << log;
    // The read fails, and the empty record it leaves is no time the counter can hold.
    // (The drivers started after the clock add their own lines.)
    const std::string rtc = "rtc in flash mode\r\n"
                            "rtc: ptb read failed (-1)!\r\n__rtc_get_time failed (-1)\r\n"
                            "rtc_set_time failed (-1)\r\n";
    EXPECT_EQ(log.substr(at, rtc.size()), rtc);
    time_tm t{};
    EXPECT_EQ(__rtc_get_time(&t), -1);
    // A failed ASSERT above leaves only the lambda, so done stays false and the check after the
    // run reports it.
    done = true;
  }, 60 * sim::NS_PER_S, "rtc=flash");
  EXPECT_TRUE(done);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

}  // namespace
