// The application's message loop in virtual time with stand-in applications: the power-loss
// sequence for each parking choice and the cable coming back during it, the power key, two cards
// at power-up with the card task, a full HMI queue, and messages the loop leaves to the current
// application.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "gpio.h"
#include "hmi.h"
#include "ktest.h"
#include "standin.h"
#include "systest.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

namespace {

using namespace standin;

int recording_flag;

int beep(int s) {
  log("beep" + std::to_string(s));
  return 0;
}
int is_recording() { return recording_flag; }

// The application as the start-up leaves it: the car recorder current, the loop's state fresh.
void up(ktest::Trace& t) {
  fresh(t);
  sys_status.vin_mode = 1;
  stand_in<1>(0);
  stand_in<17>(1);
  stand_in<20>(1);
  app_hooks.beep = beep;
  app_hooks.recording = is_recording;
  recording_flag = 1;
  app_switch(20);
  t.text.clear();
  t0 = ktest::now_ms();
}


struct Parking {
  uint8_t choice;
  const char* want;
  uint32_t minutes;
};

// Cable removed at 0 s while the car recorder records.
const Parking PARKING[] = {
    {0, "beep4@6 20:FFFE000C@13 20:stop@17 17:start@17", 0},
    {1, "beep4@6 20:FFFE000C@13", 100},
    {2, "beep4@6 20:FFFE000C@13", 1},
    {3, "beep4@6 20:FFFE000C@13", 5},
    {4, "beep4@6 20:FFFE000C@13", 15},
    {5, "beep4@6", 77},  // nothing is done: the value stands
};

class PowerLoss : public testing::TestWithParam<Parking> {};

TEST_P(PowerLoss, Timeline) {
  const Parking& p = GetParam();
  ktest::run([&p] {
    ktest::Trace t;
    up(t);
    user_pref.set8(PREF_PARKING, p.choice);
    sys_status.parking_minutes = 77;
    hmi_snd_msg(HMSG_USB_DETECT_REMOVE);
    serve_until(25000);
    EXPECT_EQ(t.text, std::string("20:30000@0 ") + p.want);
    EXPECT_EQ(sys_status.parking_minutes, p.minutes);
    EXPECT_EQ(user_pref.u16(PREF_POWER_SOURCE), 2);
    EXPECT_EQ(recs[20].app_flags & CAR_REC_NOTICE, 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(Loop, PowerLoss, testing::ValuesIn(PARKING),
                         [](const auto& i) { return "Parking" + std::to_string(i.param.choice); });

TEST(PowerLoss, CableBackDuringTheNoticeCancelsIt) {
  ktest::run([] {
    ktest::Trace t;
    up(t);
    hmi_snd_msg(HMSG_USB_DETECT_REMOVE);
    serve_until(8000);
    EXPECT_NE(recs[20].app_flags & CAR_REC_NOTICE, 0u);
    hmi_snd_msg(HMSG_USB_DETECT_CONNECT);
    serve_until(25000);
    // No record key, no power-off, no USB menu: the recorder keeps running.
    EXPECT_EQ(t.text, "20:30000@0 beep4@6");
    EXPECT_EQ(recs[20].app_flags & CAR_REC_NOTICE, 0u);
    EXPECT_EQ(app_cur_id, 20);
    EXPECT_EQ(app_timer_get(TIMER_1HZ).count, 0);
  });
}

TEST(PowerLoss, CableBackWithinSixSecondsStopsTheCount) {
  ktest::run([] {
    ktest::Trace t;
    up(t);
    hmi_snd_msg(HMSG_USB_DETECT_REMOVE);
    serve_until(3000);
    hmi_snd_msg(HMSG_USB_DETECT_CONNECT);
    serve_until(20000);
    EXPECT_EQ(t.text, "20:30000@0");
    EXPECT_EQ(app_cur_id, 20);
  });
}

TEST(PowerKey, ReleasedWithinTheSecondKeepsThePowerHeldPowersOff) {
  ktest::run([] {
    ktest::Trace t;
    up(t);
    hmi_snd_msg(HMSG_USER_POWER_BUTTON);
    serve_until(300);
    hmi_snd_msg(0xFFFEA00A);
    serve_until(3000);
    EXPECT_EQ(app_cur_id, 20);
    hmi_snd_msg(HMSG_USER_POWER_BUTTON);
    serve_until(5000);
    EXPECT_EQ(t.text, "20:stop@4 17:start@4");
    EXPECT_EQ(app_cur_id, 17);
  });
}

int card_inserts;
std::string card_log;
int card_insert(int slot) {
  ++card_inserts;
  card_log += "insert" + std::to_string(slot) + "@" + std::to_string(ktest::now_ms() - t0) + " ";
  dly_tsk(50);  // the card's checks take a while
  return 0;
}

TEST(Cards, TwoAtPowerUpOneTaskAtATime) {
  ktest::run([] {
    ktest::Trace t;
    up(t);
    card_inserts = 0;
    card_log.clear();
    app_hooks.card_insert = card_insert;
    hmi_snd_msg(0x00010001);  // the NAND
    hmi_snd_msg(0x00010301);  // the SD card
    serve_until(30);
    EXPECT_GT(app_loop_get().card_task, 0);
    EXPECT_EQ(app_loop_get().card_rank, 6);
    EXPECT_EQ(sys_status.pending_card_msg, 0x00010301u);
    serve_until(500);
    EXPECT_EQ(card_inserts, 2);
    EXPECT_EQ(card_log, "insert0@0 insert3@55 ");
    EXPECT_EQ(app_loop_get().card_task, -1);
    app_hooks.card_insert = nullptr;
  });
}

TEST(Queue, FullQueueLosesTheOldestAndUnknownMessagesReachTheApplication) {
  ktest::run([] {
    ktest::Trace t;
    up(t);
    for (uint32_t i = 1; i <= 129; ++i) hmi_snd_msg(0xB0000000 + i);
    serve_until(100);
    std::string want;
    for (uint32_t i = 2; i <= 129; ++i) {
      char s[32];
      std::snprintf(s, sizeof s, "%s20:%X@0", want.empty() ? "" : " ", 0xB0000000 + i);
      want += s;
    }
    EXPECT_EQ(t.text, want);
  });
}

TEST(Keys, TestKeysToggle) {
  auto r = ktest::run([] {
    ktest::Trace t;
    up(t);
    hmi_snd_msg(0xFFFEFF07);
    hmi_snd_msg(0xFFFEFF07);
    serve_until(100);
    EXPECT_EQ(sys_status.shutter_profiling, 0);
  });
  const size_t on = r.tap.find("Shutter profiling on.");
  ASSERT_NE(on, std::string::npos) << r.tap;
  EXPECT_NE(r.tap.find("Shutter profiling off.", on), std::string::npos) << r.tap;
}

// With profiling on, one snapshot's messages in virtual time give each stage's time when the
// pipe is back in live view; a mode key's time is reported alone; the start-up's clear empties
// the stamps.
TEST(Keys, ShutterProfilingTimesOneSnapshot) {
  auto r = ktest::run([] {
    ktest::Trace t;
    up(t);
    const std::pair<uint32_t, uint64_t> script[] = {
        {0xFFFEFF07, 0},   {0xFFFE000D, 100}, {3, 400},          {0xFFFE000E, 500},
        {0x40080009, 520}, {0x40030004, 560}, {0x40030005, 660}, {0x40030006, 700},
        {0x40030007, 900}, {0x12, 1000},      {1, 1100},         {0xFFFE000F, 2000},
        {8, 2300}};
    for (const auto& [msg, at] : script) {
      serve_until(at);
      hmi_snd_msg(msg);
    }
    serve_until(2400);
    EXPECT_EQ(app_loop_profile().mode_change, 0u);
    EXPECT_EQ(app_loop_profile().lock, 0u);
    EXPECT_NE(app_loop_profile().snap1, 0u);
    app_init_loop_ready();
    EXPECT_EQ(app_loop_profile().snap1, 0u);
    EXPECT_EQ(app_loop_profile().flush, 0u);
  });
  for (const char* line :
       {"HMSG_NEW_MW_STATE_FLOCK received, Still 3A 300", "HMSG_PHOTO_EXPOSURE_START received, Shutter Lag 20",
        "HMSG_PHOTO_CAPTURE_START received, Exposure 40",
        "HMSG_PHOTO_CAPTURE_COMPLETE received, ReadOut 100",
        "HMSG_PHOTO_QUICKVIEW_START received, RAWtoYUV 40",
        "HMSG_NEW_MW_STATE_FILE_FLUSH received, YUVtoJPEG 300",
        "HMSG_NEW_MW_STATE_PREVIEW received, toPreview 100", "[RESULT] snapshot time 1000",
        "[RESULT] : mode change time 300"}) {
    EXPECT_NE(r.tap.find(line), std::string::npos) << line << "\n" << r.tap;
  }
}

}  // namespace

namespace {

// The screen saver switches the panel's backlight off after its time; the mode key in the car
// recorder then only wakes it.
TEST(ScreenSaver, BlanksAfterFiveSecondsAndTheModeKeyWakesIt) {
  ktest::run([] {
    ktest::Trace t;
    up(t);
    user_pref.set8(PREF_PROJECT, 2);
    user_pref.set8(PREF_SCREEN_SAVER, 1);
    sys_status.lcd_active = 1;
    sys_status.lcd_onoff = 1;
    app_gpio_drive(GPIO_PANEL_POWER, true);
    app_screensave_timer_start();
    serve_until(4500);
    uint16_t lvl = 0;
    gpio_get(GPIO_PANEL_POWER, &lvl);
    EXPECT_EQ(lvl, 1) << "not yet";
    serve_until(5500);
    gpio_get(GPIO_PANEL_POWER, &lvl);
    EXPECT_EQ(lvl, 0);
    EXPECT_EQ(app_screen_blanked(), 1);
    hmi_snd_msg(0xFFFE000F);
    serve_until(5700);
    gpio_get(GPIO_PANEL_POWER, &lvl);
    EXPECT_EQ(lvl, 1);
    EXPECT_EQ(app_screen_blanked(), 0);
    EXPECT_EQ(app_cur_id, 20) << "the key only woke the panel";
    app_screensave_timer_stop();
  });
}

}  // namespace
