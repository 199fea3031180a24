// The playback applications' own arithmetic and the two start-up screens served by the
// application's loop in virtual time: the browser's pages and its chapter tab's title, VIO's
// mode choice and its two lists, the boot splash's two pictures before the boot application.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "apps/app_vio.h"
#include "apps/pick_edit.h"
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

// The notice each result event of the movie editor gives; an event of no edit keeps the title.
TEST(MovieEditNotices, EditorEventsNameTheirNotice) {
  struct Row {
    uint32_t event;
    const char* title;
  };
  const Row rows[] = {{0x40090000, "Operation done."},
                      {0x40090001, "Operation fail."},
                      {0x40090002, "Operation fail. List full."},
                      {0x40090003, "Operation fail. Disk full."},
                      {0x40090004, "Operation fail. Unknown format."},
                      {0x40090005, "Operation fail. Illegal interval."},
                      {0x40090006, "Operation fail."},
                      {0x40090007, "Operation fail."},
                      {0x40090008, "kept"},
                      {0x40040001, "kept"}};
  for (const Row& r : rows) EXPECT_STREQ(edit_result_title(r.event, "kept"), r.title) << r.event;
}

// The editor instance by preference byte 0x4D, the chapters tab and the AVI recordings.
TEST(MovieEditNotices, EditorInstanceType) {
  struct Row {
    uint8_t pref;
    bool chapters, avi;
    uint32_t type;
  };
  const Row rows[] = {{0, false, false, 0}, {0, true, false, 2}, {0, false, true, 5},
                      {0, true, true, 2},   {1, false, false, 1}, {1, true, false, 3},
                      {2, false, true, 1}};
  for (const Row& r : rows)
    EXPECT_EQ(edit_instance_type(r.pref, r.chapters, r.avi), r.type)
        << int(r.pref) << r.chapters << r.avi;
}

// Two movies go together by their picture format (group 1) and, for the playlists, the further
// format values and the names' extensions (group 2); the first difference names the check.
TEST(PickUpChecks, FormatComparison) {
  uint32_t base[36] = {};
  base[0] = 1, base[2] = 1280, base[3] = 720, base[11] = 0, base[12] = 0x01020010;
  base[13] = 3, base[14] = 48000, base[15] = 2;
  const double rate = 30000.0 / 1001;
  std::memcpy(base + 6, &rate, sizeof rate);
  reinterpret_cast<uint8_t*>(base)[117] = 9;
  struct Row {
    const char* what;
    void (*change)(uint32_t* w);
    const char16_t* name;
    int merge, playlist;
  };
  const Row rows[] = {
      {"same", [](uint32_t*) {}, u"B.MP4", 0, 0},
      {"height only", [](uint32_t* w) { w[3] = 480; }, u"B.MP4", 0, 0},
      {"width", [](uint32_t* w) { w[2] = 720; }, u"B.MP4", 2, 2},
      {"aspect", [](uint32_t* w) { reinterpret_cast<uint8_t*>(w)[117] = 3; }, u"B.MP4", 2, 2},
      {"byte before aspect", [](uint32_t* w) { reinterpret_cast<uint8_t*>(w)[116] = 1; }, u"B.MP4", 2, 2},
      {"rate", [](uint32_t* w) { const double r = 25; std::memcpy(w + 6, &r, sizeof r); }, u"B.MP4", 2, 2},
      {"scan", [](uint32_t* w) { w[11] = 1; }, u"B.MP4", 2, 2},
      {"byte after aspect", [](uint32_t* w) { reinterpret_cast<uint8_t*>(w)[118] = 1; }, u"B.MP4", 0, 3},
      {"structure", [](uint32_t* w) { w[12] = 0x01040010; }, u"B.MP4", 0, 3},
      {"sound rate", [](uint32_t* w) { w[14] = 44100; }, u"B.MP4", 0, 3},
      {"extension", [](uint32_t*) {}, u"B.MOV", 0, 3},
      {"extension case", [](uint32_t*) {}, u"b.mp4", 0, 0},
  };
  for (const Row& r : rows) {
    uint32_t other[36];
    std::memcpy(other, base, sizeof other);
    r.change(other);
    EXPECT_EQ(pick_format_check(base, u"A.MP4", other, r.name, false), r.merge) << r.what;
    EXPECT_EQ(pick_format_check(base, u"A.MP4", other, r.name, true), r.playlist) << r.what;
  }
}

// The middle movie's thumbnail time: a second on at each tick, back to 100 ms past the end.
TEST(CarouselCells, MotionTimesOfAShortMovie) {
  uint32_t t = 100;
  std::vector<uint32_t> seen;
  for (int i = 0; i < 4; ++i) {
    seen.push_back(t);
    t = carousel_motion_next(t, 2500);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{100, 1100, 2100, 100}));
  EXPECT_EQ(carousel_motion_next(1100, 2100), 2100u);
  EXPECT_EQ(carousel_motion_next(100, 0), 100u);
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

// On the tab bar UP and DOWN walk the enabled tabs (the browser's set: Playlist, Photo, Movie);
// with only one enabled (the pick-up's movie tab, the chapter tab) they keep it and the cursor
// stays on the bar.
TEST(BrowserPages, OneTabKeepsTheTabBarWhereItIs) {
  ktest::run([] {
    ktest::Trace t;
    up(t);
    struct Row {
      int (*set)();
      int from, left, right;
    };
    const Row rows[] = {{thumb_tabs_set_movie, 3, 3, 3},
                        {thumb_tabs_set_chapter, 4, 4, 4},
                        {thumb_tabs_set_default, 3, 0, 2}};
    for (const Row& r : rows) {
      SCOPED_TRACE(r.from);
      r.set();
      using step = std::pair<int (*)(), int>;
      for (auto [key, want] : {step{&thumb_on_left, r.left}, step{&thumb_on_right, r.right}}) {
        thumb_status.thumb_tab = static_cast<uint16_t>(r.from);
        for (THUMB_TAB& tab : thumb_tabs) tab.on_tab_bar = 0;
        thumb_tabs[r.from].on_tab_bar = 1;
        EXPECT_GE(key(), -1);
        EXPECT_EQ(thumb_status.thumb_tab, want);
        if (want == r.from) {
          EXPECT_EQ(thumb_tabs[r.from].on_tab_bar, 1) << "still on the bar";
        }
      }
    }
  });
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
