// The car recorder's rules in virtual time: the remaining-time estimate (kbit/s, none at a rate
// of 0, 64-bit products), the clock's year, one live-view request for a REC key during a stop,
// the power-off a set time after the vehicle's supply left, and the stop at the estimate on the
// internal drive without loop recording.
#include <gtest/gtest.h>

#include <string>

#include "apps/app_dialog.h"
#include "apps/app_status.h"
#include "apps/apps.h"
#include "apps/rec_car.h"
#include "hmi.h"
#include "ktest.h"
#include "rec_car_rig.h"
#include "systest.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

using namespace rec_car_rig;

namespace {

// REC keys waiting in the application's queue (taken out).
int rec_keys_posted() { return posted(REC_KEY); }

}  // namespace

struct Estimate {
  uint64_t free_kb;
  uint32_t kbps;
  bool nand, full;
  int32_t want;
};
class Remaining : public testing::TestWithParam<Estimate> {};

// Free KB x 8 / kbit/s less 110 s on a card or 30 s on the internal drive (0 with the memory-full
// mark); a rate below 1 Mbit/s still gives an estimate; a rate of 0 gives none (-1); the
// product of a large card does not wrap.
TEST_P(Remaining, Estimate) {
  const Estimate& e = GetParam();
  EXPECT_EQ(rec_car_remaining_of(e.free_kb, e.kbps, e.nand, e.full), e.want);
}
INSTANTIATE_TEST_SUITE_P(
    RecCar, Remaining,
    testing::Values(Estimate{1000000, 4000, false, false, 2000 - 110},
                    Estimate{1000000, 500, false, false, 16000 - 110},
                    Estimate{1000000, 700, true, false, 11428 - 30},
                    Estimate{1000000, 700, true, true, 0}, Estimate{1000, 4000, false, false, 0},
                    Estimate{1000000, 0, false, false, -1}, Estimate{1000000, 0, true, false, -1},
                    Estimate{uint64_t{1} << 31, 1000, false, false, 17179869 - 110}));

TEST(RecCar, ClockYearAbove2037Shows2014) {
  EXPECT_EQ(rec_car_shown_year(2040), 2014);
  EXPECT_EQ(rec_car_shown_year(2038), 2014);
  EXPECT_EQ(rec_car_shown_year(2037), 2037);
  EXPECT_EQ(rec_car_shown_year(2014), 2014);
}

// REC stops the recording with one live-view request; REC again while that stop completes asks
// for none.
TEST(RecCar, RecDuringAStopSendsOneLiveViewRequest) {
  ktest::run([] {
    APP_DESC& a = up();
    recording(a);
    const uint32_t before = rec_car_sys.liveview_requests;
    EXPECT_EQ(a.on_message(REC_KEY, 0, 0), 0);
    EXPECT_EQ(rec_car_sys.liveview_requests, before + 1);
    EXPECT_TRUE(a.app_flags & CAR_STOPPING);
    // The busy box says so while the stop is pending, its animation stepped on timer 3.
    EXPECT_EQ(gui_busy_box().shown, 1);
    EXPECT_STREQ(gui_busy_box().title, "Processing...");
    app_timer_handler(TIMER_4HZ);
    app_timer_handler(TIMER_4HZ);
    EXPECT_EQ(gui_busy_box().step, 2);
    EXPECT_EQ(a.on_message(REC_KEY, 0, 0), 0);
    EXPECT_EQ(rec_car_sys.liveview_requests, before + 1) << "no second request";
    // Live view reached completes the stop.
    EXPECT_EQ(a.on_message(0x00000001, 0, 0), 0);
    EXPECT_EQ(gui_busy_box().shown, 0);
    EXPECT_FALSE(a.app_flags & (CAR_STOPPING | CAR_VIDEO));
    EXPECT_FALSE(a.gflags & (APP_BUSY | APP_BUSY_CARD));
    EXPECT_EQ(app_rec_status.rec_state, REC_STATE_LIVE);
  });
}

struct OffDelay {
  const char* name;
  uint32_t minutes;
  int ticks;  // of 100 ms
  int keys;
  bool poweroff;
};
class UsbOffDelay : public testing::TestWithParam<OffDelay> {};

// The seconds counted after the vehicle's supply left: at the delay x 60 one REC key (the stop)
// and the power-off countdown; 100 minutes means never.
TEST_P(UsbOffDelay, PowersOffAfterTheCountedSeconds) {
  const OffDelay& c = GetParam();
  ktest::run([&c] {
    APP_DESC& a = up();
    recording(a);
    sys_status.parking_minutes = c.minutes;
    rec_keys_posted();
    for (int i = 0; i < c.ticks; ++i) rec_car_tick_100ms(APP_TIMER_TICK);
    EXPECT_EQ(rec_keys_posted(), c.keys);
    EXPECT_EQ(rec_car_state.poweroff_pending, c.poweroff ? 1 : 0);
    EXPECT_EQ(registered(TIMER_1HZ, rec_car_poweroff_tick), c.poweroff);
  });
}
INSTANTIATE_TEST_SUITE_P(RecCar, UsbOffDelay,
                         testing::Values(OffDelay{"OneMinute", 1, 600, 1, true},
                                         OffDelay{"OneMinuteLessASecond", 1, 599, 0, false},
                                         OffDelay{"Never", 100, 6000, 0, false}),
                         [](const testing::TestParamInfo<OffDelay>& i) { return i.param.name; });

struct AtEstimate {
  const char* name;
  int8_t card;
  uint8_t loop;
  int32_t remaining;
  int keys_at_5;  // REC keys after five seconds
};
class StopAtEstimate : public testing::TestWithParam<AtEstimate> {};

// On the internal drive without loop recording the recording stops when its seconds reach the
// estimate (and marks the memory full); with loop recording, on a card, or without an estimate
// (a rate of 0) it goes on.
TEST_P(StopAtEstimate, RecordedSecondsReachTheEstimate) {
  const AtEstimate& c = GetParam();
  ktest::run([&c] {
    APP_DESC& a = up();
    recording(a);
    sys_status.card_act = c.card;
    user_pref.set8(PREF_RECYCLE, c.loop);
    user_pref.set8(0xB2, 0);
    rec_car_state.remaining_s = c.remaining;
    rec_keys_posted();
    for (int i = 0; i < 4; ++i) rec_car_tick_1s(APP_TIMER_TICK);
    EXPECT_EQ(rec_keys_posted(), 0) << "not before";
    rec_car_tick_1s(APP_TIMER_TICK);
    EXPECT_EQ(rec_keys_posted(), c.keys_at_5);
    EXPECT_EQ(user_pref.u8(0xB2), c.keys_at_5 ? 1 : 0);
  });
}
INSTANTIATE_TEST_SUITE_P(RecCar, StopAtEstimate,
                         testing::Values(AtEstimate{"InternalDriveNoLoop", ACT_CARD_NAND, 0, 5, 1},
                                         AtEstimate{"InternalDriveLoop", ACT_CARD_NAND, 1, 5, 0},
                                         AtEstimate{"Card", ACT_CARD_SD, 0, 5, 0},
                                         AtEstimate{"NoEstimateAtRateZero", ACT_CARD_NAND, 0, -1,
                                                    0}),
                         [](const testing::TestParamInfo<AtEstimate>& i) { return i.param.name; });

struct RunOut {
  const char* name;
  uint8_t loop;
  bool goes_on;
};
class StorageRunOut : public testing::TestWithParam<RunOut> {};

int card_full_calls = 0;
void count_card_full() { ++card_full_calls; }

// The medium full while recording: with loop recording the recording goes on and the card-full
// handling makes room; without it the recording stops to live view with "--card full--".
TEST_P(StorageRunOut, LoopRecordingDecides) {
  const RunOut& c = GetParam();
  const ktest::Result r = ktest::run([&c] {
    APP_DESC& a = up();
    recording(a);
    app_timer_register(TIMER_1HZ, rec_car_tick_1s);
    user_pref.set8(PREF_RECYCLE, c.loop);
    card_full_calls = 0;
    const rec_car_hooks_t kept = rec_car_hooks;
    rec_car_hooks.card_full = count_card_full;
    const uint32_t before = rec_car_sys.liveview_requests;
    EXPECT_EQ(a.on_message(0x40060003, 0, 0), 0);
    rec_car_hooks = kept;
    EXPECT_EQ(card_full_calls, c.goes_on ? 1 : 0);
    EXPECT_EQ(rec_car_sys.liveview_requests, before + (c.goes_on ? 0 : 1));
    EXPECT_EQ(app_rec_status.rec_state, c.goes_on ? REC_STATE_RECORD : REC_STATE_LIVE);
    EXPECT_EQ(registered(TIMER_1HZ, rec_car_tick_1s), c.goes_on) << "the recorded-time tick";
  });
  EXPECT_EQ(r.tap.find("--card full--") != std::string::npos, !c.goes_on) << r.tap;
}
INSTANTIATE_TEST_SUITE_P(RecCar, StorageRunOut,
                         testing::Values(RunOut{"LoopOn", 1, true}, RunOut{"LoopOff", 0, false}),
                         [](const testing::TestParamInfo<RunOut>& i) { return i.param.name; });

// A new segment starts the recorded seconds again.
TEST(RecCar, NewSegmentRestartsTheRecordedSeconds) {
  ktest::run([] {
    APP_DESC& a = up();
    recording(a);
    rec_car_state.rec_seconds = 59;
    EXPECT_EQ(a.on_message(0x40060013, 0, 0), 0);
    EXPECT_EQ(rec_car_state.rec_seconds, 0);
    EXPECT_EQ(app_rec_status.rec_state, REC_STATE_RECORD);
  });
}
