// New and changed entries are stamped with the device's wall clock.
#include <gtest/gtest.h>

#include "drv_time.h"
#include "ktest.h"
#include "pfos.h"

namespace {

TEST(FsClock, StampsComeFromTheWallClock) {
  ktest::run([] {
    time_init();
    time_tm set{};
    // The year is given in full and the month counts from 0, so 4 here must come back as 5 in
    // date[1], while the day passes unchanged.
    set.tm_year = 2024, set.tm_mon = 4, set.tm_mday = 6;
    set.tm_hour = 7, set.tm_min = 8, set.tm_sec = 10;
    time_set(&set);
    uint16_t date[3], clock[4];
    pfos_get_clock(date, clock);
    EXPECT_EQ(date[0], 2024);
    EXPECT_EQ(date[1], 5);
    EXPECT_EQ(date[2], 6);
    EXPECT_EQ(clock[0], 7);
    EXPECT_EQ(clock[1], 8);
    // The clock may tick between setting and reading, so the seconds get a lower bound.
    EXPECT_GE(clock[2], 10);
    EXPECT_EQ(clock[3], 1);
  });
}

TEST(FsClock, AClockBeforeTheFatEpochStampsItsFirstDay) {
  ktest::run([] {
    time_init();
    time_tm set{};
    // Hour 5 shows that the time of day is dropped too: hour 0 is expected.
    set.tm_year = 1970, set.tm_mon = 0, set.tm_mday = 1, set.tm_hour = 5;
    time_set(&set);
    uint16_t date[3], clock[4];
    pfos_get_clock(date, clock);
    EXPECT_EQ(date[0], 1980);
    EXPECT_EQ(date[1], 1);
    EXPECT_EQ(date[2], 1);
    EXPECT_EQ(clock[0], 0);
  });
}

}  // namespace
