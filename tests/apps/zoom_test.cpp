// The wait for the digital zoom to stop (11 polls of 33 ms at most, the reset of a zoom that has
// to start again from step 0) and the lock of the zoom keys, which stops a held key; the menu
// tab records the applications enable.
#include <gtest/gtest.h>

#include <string>

#include "apps/app_menu.h"
#include "apps/app_status.h"
#include "apps/app_zoom.h"
#include "hmi.h"
#include "ktest.h"
#include "systest.h"
#include "vireo/app_pref.h"

namespace {

int polls, resets, running_for;
int status(app_dzoom_info* out) {
  ++polls;
  *out = {polls <= running_for ? 1 : 0, 4};
  return 0;
}
int reset() { return ++resets, 0; }
int none() { return 0; }

struct Guard {
  app_zoom_hooks_t saved = app_zoom_hooks;
  explicit Guard(int run) {
    polls = resets = 0;
    running_for = run;
    app_zoom_hooks = {status, reset, none};
    app_rec_status = {};
    user_pref.b = USER_PREF_DEFAULT;
  }
  ~Guard() { app_zoom_hooks = saved; }
};

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(Zoom, StopWaitGivesUpAfterElevenPolls) {
  const auto log = ktest::run([] {
    Guard g(1000);
    const uint64_t t = ktest::now_ms();
    EXPECT_EQ(app_check_dzoom_stop(), -1);
    const uint64_t waited = ktest::now_ms() - t;
    EXPECT_TRUE(waited >= 11 * 33 && waited <= 11 * 35) << waited << " ms: eleven waits of 33";
    EXPECT_EQ(polls, 11);
    app_rec_status.zoom_on = 1;
    polls = 0;
    EXPECT_EQ(rec_dzoom_wait_stop(), -1);
    EXPECT_EQ(polls, 11);
  });
  EXPECT_EQ(count(log.tap, "app_check_dzoom_stop: while loop, dzoom still running"), 11u);
  EXPECT_EQ(count(log.tap, "Something wrong in the dzoom stop, abort"), 2u);
}

TEST(Zoom, StopWaitEndsWhenTheZoomStops) {
  ktest::run([] {
    Guard g(3);
    app_rec_status.zoom_on = 1;
    app_rec_status.time_lapse_active = 1;
    const uint64_t t = ktest::now_ms();
    EXPECT_EQ(app_check_dzoom_stop(), 0);
    // The first read is the step; two more polls find it running, the third stopped.
    const uint64_t waited = ktest::now_ms() - t;
    EXPECT_TRUE(waited >= 2 * 33 && waited <= 2 * 35) << waited;
    EXPECT_EQ(resets, 0) << "no reset asked for";
    EXPECT_EQ(app_rec_status.time_lapse_active, 0);
    // A zoom away from step 0 is reset when asked for, or in start mode 1.
    Guard g2(0);
    app_rec_status.zoom_on = 1;
    app_rec_status.zoom_reset_req = 1;
    EXPECT_EQ(app_check_dzoom_stop(), 0);
    EXPECT_EQ(resets, 1);
    app_rec_status.zoom_reset_req = 0;
    user_pref.set8(PREF_START_MODE, 1);
    app_check_dzoom_stop();
    EXPECT_EQ(resets, 2);
    // Without the zoom enabled the recorders' wait does not poll at all.
    app_rec_status.zoom_on = 0;
    polls = 0;
    EXPECT_EQ(rec_dzoom_wait_stop(), 0);
    EXPECT_EQ(polls, 0);
  });
}

// The lock posts the zoom-in release, so that a key held while the menu opens stops.
TEST(Zoom, KeyLockPostsTheRelease) {
  ktest::run([] {
    systest::system_start();
    EXPECT_EQ(rec_zoom_keys_lock(), 0);
    HMI_MSG m = 0;
    ASSERT_EQ(hmi_trcv_msg(&m, 100), E_OK);
    EXPECT_EQ(m, 0xFFFEA008u);
    EXPECT_EQ(rec_zoom_keys_unlock(), 0);
    EXPECT_NE(hmi_trcv_msg(&m, 100), E_OK) << "the unlock posts nothing";
  });
}

TEST(MenuTabs, RecordsAndEnabling) {
  ASSERT_EQ(menu_tabs.size(), 9u);
  for (int i = 0; i < MENU_TABS; ++i) EXPECT_EQ(menu_tabs[i]->mask, 1u << i);
  EXPECT_EQ(menu_tabs[MENU_TAB_3]->enabled, 0u) << "off in the static data";
  EXPECT_EQ(menu_tabs[MENU_TAB_ENCODER]->enabled, 0u);
  EXPECT_EQ(menu_tabs[MENU_TAB_VIDEO]->items[0], menu_item_find(MENU_TAB_VIDEO, 0));
  EXPECT_EQ(menu_tabs[MENU_TAB_SETUP]->items[menu_tabs[MENU_TAB_SETUP]->items.size() - 1], nullptr)
      << "null-terminated";
  EXPECT_STREQ(menu_item_title(menu_tabs[MENU_TAB_PRINTER]->items[5]), "PictBridge");
  // The car recorder's start: tabs 0, 1, 2, 5 and 6 on, 3, 4, 7 and 8 off.
  menu_tabs_enable(0x1 | 0x2 | 0x4 | 0x20 | 0x40);
  for (int i = 0; i < MENU_TABS; ++i)
    EXPECT_EQ(menu_tabs[i]->enabled, (i <= 2 || i == 5 || i == 6) ? 1u : 0u) << i;
}
