// The Power Off application in virtual time, without the middleware: the start's beep, picture,
// banner and flags; which messages cut the power (the file jobs' completion once ready, their
// failure too) and which leave the device on; the bound on the wait for the completion; the
// current file positions kept only with preference 0x63 at 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/app_poweroff.h"
#include "kernel.h"
#include "ktest.h"
#include "rec_car_rig.h"

using namespace rec_car_rig;

namespace {

struct Seen {
  std::vector<int> beeps;
  std::vector<std::string> pictures;
  int offs = 0;
  int picture_rc = -1;
} seen;

int beep_of(int n) {
  seen.beeps.push_back(n);
  return 0;
}
int picture_of(const char* path) {
  seen.pictures.emplace_back(path);
  return seen.picture_rc;
}
void off() { ++seen.offs; }

APP_DESC& power_off_app() {
  up();
  seen = Seen{};
  app_hooks.beep = beep_of;
  app_poweroff_hooks.show_picture = picture_of;
  app_poweroff_hooks.power_off = off;
  return *app_table[APP_POWEROFF];
}

uint64_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return uint64_t{t.utime} << 32 | t.ltime;
}

}  // namespace

// The start beeps once with sound 1, hands the ROM file system's picture to the photo player,
// marks itself ready, started and busy, asks the file jobs to finish, prints its banner and
// keeps the power on until they answer. With no player (the seam's -1) it does not wait for a
// picture; with one it shows it for 1.5 s.
TEST(PowerOff, StartBeepsShowsThePictureAndWaitsForTheFileJobs) {
  const ktest::Result r = ktest::run([] {
    APP_DESC& a = power_off_app();
    uint64_t t0 = now_ms();
    a.start();
    EXPECT_LT(now_ms() - t0, 1500u) << "no picture to wait for";
    EXPECT_EQ(app_poweroff_flag, 1);
    EXPECT_EQ(seen.beeps, std::vector<int>{1});
    EXPECT_EQ(seen.pictures, std::vector<std::string>{"Z:\\powerOff_Halvorn.jpg"});
    EXPECT_EQ(a.gflags & 0x107u, 0x107u);
    EXPECT_EQ(seen.offs, 0) << "the power waits for the file jobs";
    EXPECT_TRUE(registered(TIMER_1HZ, poweroff_wait_tick));

    APP_DESC& b = power_off_app();
    seen.picture_rc = 0;
    t0 = now_ms();
    b.start();
    EXPECT_GE(now_ms() - t0, 1500u) << "the picture stays 1.5 s";
  });
  EXPECT_NE(r.tap.find("======= Power Off ======="), std::string::npos) << r.tap;
  EXPECT_NE(r.tap.find("power-off picture Z:\\powerOff_Halvorn.jpg: not shown"),
            std::string::npos);
}

struct MessageCase {
  const char* name;
  bool started, ready;
  uint32_t msg;
  int rc;
  int offs;
};

class PowerOffMessages : public testing::TestWithParam<MessageCase> {};

// Only the file jobs' answer cuts the power, and only once the start has finished; a failed
// finishing job cuts it too (after writing the drives' caches out), so the device never stays
// on with its panel dark. Any other message leaves it on.
TEST_P(PowerOffMessages, WhatCutsThePower) {
  const MessageCase& c = GetParam();
  const ktest::Result r = ktest::run([&c] {
    APP_DESC& a = power_off_app();
    a.start();
    if (!c.ready) a.gflags &= ~APP_READY;
    if (!c.started) a.gflags &= ~(APP_STARTED | APP_READY);
    EXPECT_EQ(a.on_message(c.msg, 0, 0), c.rc);
    EXPECT_EQ(seen.offs, c.offs);
    // Once off, nothing more is cut.
    if (c.offs) {
      EXPECT_EQ(a.gflags & (APP_READY | APP_BUSY), 0u);
      EXPECT_FALSE(registered(TIMER_1HZ, poweroff_wait_tick));
      a.on_message(0x40060000, 0, 0);
      EXPECT_EQ(seen.offs, 1);
    }
  });
  if (!c.started) {
    EXPECT_NE(r.tap.find("PowerOff handles message for other application!"), std::string::npos);
  }
  if (c.msg == 0x40060001) {
    EXPECT_NE(r.tap.find("the file jobs failed: flushing the drives and powering off"),
              std::string::npos)
        << r.tap;
  }
}

const MessageCase MESSAGE_CASES[] = {
    {"JobsDone", true, true, 0x40060000, 0, 1},
    {"JobsFailed", true, true, 0x40060001, 0, 1},
    {"RecKey", true, true, 0xFFFE000C, 0, 0},
    {"CardRemoved", true, true, 0xF0010001, 0, 0},
    {"UsbIn", true, true, 0x00030001, 0, 0},
    {"JobsDoneBeforeTheStartFinished", true, false, 0x40060000, 0, 0},
    {"NotStarted", false, false, 0x40060000, -1, 0},
};
INSTANTIATE_TEST_SUITE_P(PowerOff, PowerOffMessages, testing::ValuesIn(MESSAGE_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// No answer from the file jobs: the power goes after the bound, not before, and once only.
TEST(PowerOff, NoAnswerFromTheFileJobsPowersOffAfterTheBound) {
  const ktest::Result r = ktest::run([] {
    APP_DESC& a = power_off_app();
    a.start();
    for (int s = 1; s < POWEROFF_BOUND_S; ++s) {
      app_timer_handler(TIMER_1HZ);
      EXPECT_EQ(seen.offs, 0) << s << " s";
    }
    app_timer_handler(TIMER_1HZ);
    EXPECT_EQ(seen.offs, 1);
    app_timer_handler(TIMER_1HZ);
    EXPECT_EQ(seen.offs, 1);
  });
  EXPECT_NE(r.tap.find("no word from the file jobs: flushing the drives and powering off"),
            std::string::npos)
      << r.tap;
}

// The positions kept in the block: with 0x63 at 0 the stored ids stay; at 1 an id the media-file
// layer cannot give (none runs here) keeps the stored one rather than writing a failure.
TEST(PowerOff, FilePositionsStayUnlessTheLayerGivesThem) {
  ktest::run([] {
    for (const uint8_t keep : {0, 1}) {
      power_off_app();
      user_pref.set8(PREF_KEEP_FILE_IDS, keep);
      user_pref.set32(PREF_FILE_ID_2, 0x1234);
      user_pref.set32(PREF_FILE_ID_0, 0x56);
      user_pref.set32(PREF_FILE_ID_1, 0x78);
      app_table[APP_POWEROFF]->start();
      EXPECT_EQ(user_pref.u32(PREF_FILE_ID_2), 0x1234u) << int{keep};
      EXPECT_EQ(user_pref.u32(PREF_FILE_ID_0), 0x56u);
      EXPECT_EQ(user_pref.u32(PREF_FILE_ID_1), 0x78u);
    }
  });
}
