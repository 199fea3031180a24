// The playback applications' own arithmetic and the two start-up screens served by the
// application's loop in virtual time: the browser's pages and its chapter tab's title, VIO's
// mode choice and its two lists, the boot splash's two pictures before the boot application.
#include <gtest/gtest.h>

#include <string>

#include "apps/app_vio.h"
#include "apps/apps.h"
#include "apps/thumb.h"
#include "ktest.h"
#include "standin.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

namespace {

using namespace standin;

TEST(BrowserPages, PagesOfSix) {
  struct Row {
    int32_t count, pages;
  };
  for (const Row& r : {Row{0, 0}, Row{1, 1}, Row{6, 1}, Row{7, 2}, Row{12, 2}, Row{13, 3}})
    EXPECT_EQ(thumb_pages_of(r.count), r.pages) << r.count;
}

// The chapter tab's title takes the four units before ".ext" of a name like "PLAY0012.TXT"; a
// name too short for them gives no digits, never units from before its start.
TEST(BrowserPages, ChapterTitleDigits) {
  struct Row {
    const char16_t* name;
    bool found;
    const char16_t* digits;
  };
  const Row rows[] = {{u"D:\\PLAYLIST\\PLAY0012.TXT", true, u"0012"},
                      {u"0034.TXT", true, u"0034"},
                      {u"34.TXT", false, u""},
                      {u"", false, u""}};
  for (const Row& r : rows) {
    char16_t out[5] = {};
    EXPECT_EQ(thumb_chapter_digits(r.name, out), r.found);
    if (r.found) {
      EXPECT_EQ(std::u16string(out), std::u16string(r.digits));
    }
  }
}

// The "Sensor" choice's entry of the input-mode table by resolution and sensor code.
TEST(Vio, SensorModeEntries) {
  struct Row {
    uint32_t res, sensor;
    int entry;
    uint32_t res_after;
  };
  const Row rows[] = {{1, 4, 0, 1},   {3, 28, 0, 3},  {5, 5, 2, 8},   {2, 27, 0, 2},
                      {6, 15, 1, 6},  {2, 5, -1, 2},  {8, 1, 2, 8},   {9, 1, 3, 9},
                      {14, 1, 3, 14}, {13, 1, 4, 13}, {16, 1, 5, 16}, {4, 1, -1, 4}};
  for (const Row& r : rows) {
    uint32_t res = r.res;
    EXPECT_EQ(vio_mode_entry(&res, r.sensor), r.entry) << r.res << " " << r.sensor;
    EXPECT_EQ(res, r.res_after);
  }
}

void up(ktest::Trace& t) {
  apps_link();
  fresh(t);
  stand_in<APP_CAR_RECORDER>(1);
  // The car recorder's project with the sensor: the boot application is the car recorder.
  user_pref.set8(PREF_PROJECT, 2);
  sys_status.vin_mode = 1;
  t0 = ktest::now_ms();
}

// VIO is done once both lists are confirmed with SET, in either order: one list alone leaves it
// busy; R and DEL do nothing; the output chosen sets its flag; then the boot application.
TEST(Vio, BothListsThenTheBootApplication) {
  ktest::run([] {
    ktest::Trace t;
    up(t);
    vio_status = {};
    for (uint32_t& m : vio_status.mode_table) m = 1;
    app_switch(3);
    ASSERT_EQ(app_cur_id, 3);
    APP_DESC* vio = app_table[3];
    auto key = [vio](uint32_t k) { return vio->on_message(k, 0, 0); };
    EXPECT_EQ(key(7), 0);
    EXPECT_TRUE(vio->gflags & APP_BUSY);
    key(0xFFFE0011);  // open the input list
    key(0xFFFE0011);  // "Sensor"
    EXPECT_EQ(vio_status.vio_chosen, 1);
    EXPECT_TRUE(vio->gflags & APP_BUSY) << "one list alone";
    EXPECT_EQ(key(0xFFFE0003), 0);
    EXPECT_EQ(key(0xFFFE0010), 0);
    key(0xFFFE0001);  // focus on the output list
    EXPECT_EQ(vio_status.vio_focus, 2);
    key(0xFFFE0002);  // open it
    key(0xFFFE0002);  // cursor on "TV Component"
    key(0xFFFE0011);
    EXPECT_EQ(vio_status.vio_chosen, 0xF);
    EXPECT_EQ(vio_status.vio_configured, 1);
    EXPECT_EQ(vio_status.component_plugin_flag, 1);
    EXPECT_EQ(sys_status.hdmi_plugin_flag, 0);
    EXPECT_EQ(app_cur_id, APP_CAR_RECORDER);
  });
}

// The boot splash refuses messages before it starts, ignores everything but the middleware's
// message 7, and after it shows its two pictures two seconds each before the boot application.
TEST(BootSplash, TwoPicturesThenTheBootApplication) {
  ktest::run([] {
    ktest::Trace t;
    up(t);
    APP_DESC* splash = app_table[2];
    EXPECT_EQ(splash->on_message(7, 0, 0), -1) << "not started";
    app_switch(2);
    ASSERT_EQ(app_cur_id, 2);
    EXPECT_EQ(splash->on_message(0xFFFE0011, 0, 0), 0);
    EXPECT_EQ(app_cur_id, 2);
    const uint64_t before = ktest::now_ms();
    splash->on_message(7, 0, 0);
    EXPECT_GE(ktest::now_ms() - before, 4000u);
    EXPECT_EQ(app_cur_id, APP_CAR_RECORDER);
    splash->on_message(7, 0, 0);
    EXPECT_EQ(app_cur_id, APP_CAR_RECORDER) << "once";
  });
}

}  // namespace
