// The menu's editors opened over the menu as the menu's SET does: the list pop-up's value list,
// the time, encoder and day-EV pop-ups, the sliders, the format and default-setting pop-ups and
// the print applications with a test client. Judged by the GUI objects and texts, the clock,
// the preference block, the codec's volume register and the image commands.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "appfw/amp_gfx.h"
#include "appfw/gobj.h"
#include "apps/app_dialog.h"
#include "apps/app_menu.h"
#include "apps/app_mpopup.h"
#include "apps/app_msel.h"
#include "apps/apps.h"
#include "audio/aud_hw.h"
#include "drv_time.h"
#include "ktest.h"
#include "mw/mw.h"
#include "peripheral.h"
#include "sim/board.h"
#include "nvd.h"
#include "standin.h"
#include "vireo/app_pref.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"

namespace itemtest {
std::string text(uint32_t id);  // the English text of gui/strings.txt (menu_items_test.cpp)
}

namespace popuptest {

using namespace standin;

constexpr uint32_t UP = 0xFFFE0000, DOWN = 0xFFFE0001, L = 0xFFFE0002, R = 0xFFFE0003,
                   DEL = 0xFFFE0010, SET = 0xFFFE0011;

struct Obj {
  bool shown = false;
  uint32_t str = 0, c1 = 0;
  uint16_t w[3] = {};
};
std::map<uint32_t, Obj> gui;
std::map<uint32_t, std::string> texts;  // run-time strings by id

int32_t gfx_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  switch (cmd) {
    case GFX_SHOW: gui[static_cast<uint32_t>(a2)].shown = true; break;
    case GFX_HIDE: gui[static_cast<uint32_t>(a2)].shown = false; break;
    case GFX_CLEAR_LAYERS:
      for (auto& [id, o] : gui) o.shown = false;
      break;
    case GFX_SET_STRING: gui[static_cast<uint32_t>(a1)].str = static_cast<uint32_t>(a2); break;
    case GFX_SET_COLOR:
      gui[static_cast<uint32_t>(a1)].c1 = reinterpret_cast<const uint32_t*>(a2)[0];
      break;
    case GFX_RESIZE: {
      const auto* m = reinterpret_cast<const gfx_move_t*>(a2);
      for (int l = 0; l < 3; ++l) gui[m->object].w[l] = m->a[l];
      break;
    }
    case GFX_GET_STRING: {
      static std::u16string table_text;
      const std::string t = itemtest::text(static_cast<uint32_t>(a1));
      table_text.assign(t.begin(), t.end());
      *reinterpret_cast<const char16_t**>(a2) = table_text.c_str();
      break;
    }
    case 0xB5000011: {
      const auto* t = reinterpret_cast<const GOBJ_STR_TEXT*>(a2);
      std::string s;
      for (const char16_t* c = t->text; *c; ++c) s += static_cast<char>(*c);
      texts[t->string] = s;
      break;
    }
    default: break;
  }
  return 0;
}
int32_t ok() { return 0; }
int32_t ok2(uintptr_t, uintptr_t) { return 0; }
const MW_MODULE_DESC GFX{ok, ok2, ok2, ok2, ok2, gfx_func, ok2};

// What an object shows: its string's run-time text.
std::string shows(uint32_t obj) { return texts[gui[obj].str]; }

std::vector<std::pair<uint32_t, int32_t>> img_calls;
int record_img(uint32_t what, int32_t v) {
  img_calls.emplace_back(what, v);
  return 0;
}

uint8_t dac_volume() { return ktest::board().codec.reg(43); }

// Menu items with three or seven values for the list pop-up.
uint32_t set_calls[2];
uint32_t str_of(menu_item_t*, uint32_t i) { return 0x700 + i; }
int set_of(menu_item_t* it, uint32_t v) {
  it->cur = v;
  set_calls[0] = v;
  ++set_calls[1];
  return 0;
}
menu_item_t item3{0x50, {}, 0x501, 0, 3, 0, 0, 0, nullptr, str_of, set_of, nullptr};
menu_item_t item7{0x51, {}, 0x502, 0, 7, 0, 0, 0, nullptr, str_of, set_of, nullptr};

// The car recorder (a stand-in) with the menu open over it on the setup tab, the item in slot 0.
struct Rig {
  ktest::Trace t;
  MW_CONTEXT saved = mw_ctx;
  app_setting_hooks_t saved_hooks = app_setting_hooks;
  std::array<menu_item_t*, MENU_TAB_ITEMS + 1> setup_items = menu_tabs[MENU_TAB_SETUP]->items;
  explicit Rig(menu_item_t* it = &item3, int tab = MENU_TAB_SETUP) {
    apps_link();
    fresh(t);
    mw_ctx.graphics = &GFX;
    gui.clear();
    texts.clear();
    img_calls.clear();
    app_setting_hooks.img = record_img;
    set_calls[0] = set_calls[1] = 0;
    stand_in<20>(1);
    t0 = ktest::now_ms();
    app_switch(APP_CAR_RECORDER);
    menu_tabs_enable(1u << tab);
    app_switch(APP_MENU);
    menu_tab_cur = static_cast<uint16_t>(tab);
    menu_tabs[tab]->cur = 0;
    if (it) menu_tabs[tab]->items[0] = it;
  }
  ~Rig() {
    menu_tabs[MENU_TAB_SETUP]->items = setup_items;
    mw_ctx = saved;
    app_setting_hooks = saved_hooks;
  }
  void open(int id) { app_switch(id); }
  int key(uint32_t msg) { return app_cur()->on_message(msg, 0, 0); }
  void keys(const std::vector<uint32_t>& ks) {
    for (uint32_t k : ks) key(k);
  }
};

uint32_t lit_row(uint32_t first_bg) {
  for (uint32_t r = 0; r < 5; ++r)
    if (gui[first_bg + r].c1 == 0x24) return r;
  return 99;
}


// The value list: five rows at most, L and R wrap, a long list scrolls, DEL restores the value
// the pop-up opened with, SET stores through the item and goes back to the menu.
TEST(MenuPopup, ValueListWrapsScrollsAndRestores) {
  struct row {
    menu_item_t* item;
    uint32_t cur0;
    std::vector<uint32_t> keys;
    uint32_t cur, lit, first_text;
  } rows[] = {
      {&item3, 0, {R}, 2, 2, 0x700},               // wrap back to the last of three
      {&item3, 2, {L}, 0, 0, 0x700},               // and forward to the first
      {&item7, 0, {L, L, L, L, L}, 5, 4, 0x701},   // row 4 kept, the texts shift
      {&item7, 0, {R}, 6, 4, 0x702},               // wrap to the last of seven: its page
      {&item7, 6, {L}, 0, 0, 0x700},               // and back to the first page
      {&item7, 6, {}, 6, 4, 0x702},                // opened on a value past row 4
  };
  ktest::run([&rows] {
    for (const row& r : rows) {
      Rig rig(r.item);
      r.item->cur = r.cur0;
      rig.open(APP_MSEL);
      ASSERT_EQ(app_cur_id, APP_MSEL);
      rig.keys(r.keys);
      EXPECT_EQ(r.item->cur, r.cur);
      EXPECT_EQ(lit_row(0xC3), r.lit);
      EXPECT_EQ(gui[0xC8].str, r.first_text);
      uint32_t rows_shown = 0;
      for (uint32_t o = 0xC8; o <= 0xCC; ++o) rows_shown += gui[o].shown;
      EXPECT_EQ(rows_shown, std::min<uint32_t>(r.item->count, 5));
      rig.key(DEL);
      EXPECT_EQ(r.item->cur, r.cur0) << "DEL restores";
      EXPECT_EQ(app_cur_id, APP_MENU);
      EXPECT_EQ(set_calls[1], 0u);
    }
    Rig rig(&item7);
    item7.cur = 1;
    rig.open(APP_MSEL);
    rig.keys({L, L, SET});
    EXPECT_EQ(set_calls[0], 3u);
    EXPECT_EQ(set_calls[1], 1u);
    EXPECT_EQ(app_cur_id, APP_MENU);
    // The edit flag sends the SET on to the selection of the files instead.
    rig.open(APP_MSEL);
    app_table[APP_MSEL]->app_flags |= 0x200;
    rig.key(SET);
    EXPECT_EQ(app_table[APP_MSEL]->app_flags & 0x200, 0u);
    EXPECT_EQ(app_cur_id, 36);
  });
}

// Time setting: 29 February stands in a leap year and is cut to the 28th in the next; SET
// writes the clock, DEL leaves it.
TEST(MenuPopup, TimeSettingLeapYears) {
  struct row {
    int year, month, day;  // the clock when opened
    std::vector<uint32_t> keys;
    int want_year, want_month, want_day;
  } rows[] = {
      {2012, 3, 31, {R, R, R, R, UP}, 2012, 2, 29},            // month down from March, 2012
      {2013, 3, 31, {R, R, R, R, UP}, 2013, 2, 28},            // and in 2013
      {2012, 2, 29, {DOWN}, 2013, 2, 28},                      // the year on from a leap day
      {2012, 2, 28, {L, L, DOWN}, 2012, 2, 29},                // the day up to the 29th
      {2013, 2, 28, {L, L, DOWN}, 2013, 2, 1},                 // wraps to the 1st
      {2037, 12, 31, {DOWN}, 2008, 12, 31},                    // the years wrap
      {2000, 6, 1, {}, 2014, 6, 1},                            // a clock before 2008 shows 2014
      {2012, 1, 31, {L, L, L, DOWN, L, UP}, 2012, 1, 31},      // hour and minute wrap
  };
  ktest::run([&rows] {
    for (const row& r : rows) {
      Rig rig;
      time_tm tm{0, 30, 12, r.day, r.month - 1, r.year, 0, 0, 0};
      time_set(&tm);
      rig.open(APP_MTIME);
      rig.keys(r.keys);
      rig.key(SET);
      EXPECT_EQ(app_cur_id, APP_MENU);
      time_tm got{};
      time_get(&got);
      EXPECT_EQ(got.tm_year, r.want_year) << r.year << "-" << r.month;
      EXPECT_EQ(got.tm_mon + 1, r.want_month) << r.year << "-" << r.month;
      EXPECT_EQ(got.tm_mday, r.want_day) << r.year << "-" << r.month;
    }
    EXPECT_EQ(mtime_days_of_month(2000, 2), 29);
    EXPECT_EQ(mtime_days_of_month(1900, 2), 28);
    EXPECT_EQ(mtime_days_of_month(2012, 4), 30);
    // DEL leaves the clock.
    Rig rig;
    time_tm tm{0, 0, 8, 5, 4, 2020, 0, 0, 0};
    time_set(&tm);
    rig.open(APP_MTIME);
    rig.keys({UP, UP, DEL});
    time_tm got{};
    time_get(&got);
    EXPECT_EQ(got.tm_year, 2020);
    EXPECT_EQ(shows(0x10F), "2018");
    EXPECT_EQ(shows(0x115), "Time Setup");
    EXPECT_EQ(shows(0x122), "Year");
  });
}

// The encoder rows: M carries N and IDR with their factors, N steps by M, IDR by N, the bit
// rate's steps widen with the value, every range wraps.
TEST(MenuPopup, EncoderCoupling) {
  struct row {
    int item, row, dir;
    std::vector<int32_t> in;  // GOP M, N, IDR or the row's value
    std::vector<int32_t> out;
  } rows[] = {
      {0, 1, +1, {1, 2, 4}, {2, 4, 8}},     // M 1 -> 2: N = 2 x 2, IDR = N x 2
      {0, 1, +1, {8, 16, 16}, {1, 2, 2}},   // M wraps to 1, factors kept
      {0, 1, -1, {2, 16, 80}, {1, 8, 40}},  // factor 8 and 5 kept
      {0, 2, +1, {2, 4, 8}, {2, 6, 12}},    // N by M, IDR keeps its factor
      {0, 2, +1, {2, 16, 16}, {2, 2, 2}},   // N past 8M wraps to M
      {0, 3, -1, {2, 4, 4}, {2, 4, 20}},    // IDR below N wraps to 5N
      {0, 3, +1, {2, 4, 8}, {2, 4, 12}},
  };
  for (const row& r : rows) {
    int32_t f[MENC_FIELDS] = {};
    f[0x1E - 0x13] = r.in[0];
    f[0x1F - 0x13] = r.in[1];
    f[0x20 - 0x13] = r.in[2];
    menc_step(r.item, r.row, r.dir, f);
    EXPECT_EQ(f[0x1E - 0x13], r.out[0]) << r.row << " " << r.dir;
    EXPECT_EQ(f[0x1F - 0x13], r.out[1]) << r.row << " " << r.dir;
    EXPECT_EQ(f[0x20 - 0x13], r.out[2]) << r.row << " " << r.dir;
  }
  struct one {
    int item, row, dir, field, in, out;
  } ones[] = {
      {2, 2, +1, 0x16, 14, 15}, {2, 2, +1, 0x16, 15, 20},   {2, 2, +1, 0x16, 75, 80},
      {2, 2, +1, 0x16, 80, 90}, {2, 2, +1, 0x16, 210, 220}, {2, 2, +1, 0x16, 211, 231}, {2, 2, +1, 0x16, 300, 1},
      {2, 2, -1, 0x16, 1, 300}, {2, 2, -1, 0x16, 20, 15},   {1, 0, -1, 0x21, -6, 6},
      {1, 2, +1, 0x23, 2, 0},   {2, 1, +1, 0x15, 3, 1},     {3, 0, +1, 0x35, 0, 255},
      {2, 5, +1, 0x1A, 100, 0},
  };
  for (const one& o : ones) {
    int32_t f[MENC_FIELDS] = {};
    f[o.field - 0x13] = o.in;
    EXPECT_EQ(menc_step(o.item, o.row, o.dir, f), o.out) << std::hex << o.field << std::dec << " " << o.in;
  }
  int32_t f[MENC_FIELDS] = {};
  EXPECT_EQ(menc_step(4, 0, 1, f), -1);
}

// The bar pop-up: the bar is the layout's full width times the values up to the current one,
// divided by the number of values, in each layout; R and DOWN move on, UP and L back, stopping
// at both ends; an item whose values start above 0 fills the same.
TEST(MenuPopup, BarWidthFollowsTheValue) {
  uint16_t full[2];
  for (uint32_t l = 0; l < 2; ++l) full[l] = gobj_builtin_layout(l)[0xE8]->w;
  ASSERT_GT(full[0], 0);
  ASSERT_GT(full[1], 0);
  static menu_item_t shifted{0x52, {}, 0x503, 2, 3, 0, 0, 0, [](menu_item_t*) { return 3; },
                             str_of, set_of, nullptr};
  struct row {
    menu_item_t* item;
    std::vector<uint32_t> keys;
    int filled;  // of the item's three values
  } rows[] = {
      {&item3, {}, 1},       {&item3, {DOWN}, 2},        {&item3, {R, R, R}, 3},
      {&item3, {UP}, 1},     {&item3, {R, L, L}, 1},     {&shifted, {}, 2},
      {&shifted, {DOWN}, 3}, {&shifted, {UP, UP, L}, 1},
  };
  ktest::run([&] {
    for (const row& r : rows) {
      Rig rig(r.item);
      r.item->cur = 0;
      rig.open(APP_MBAR);
      rig.keys(r.keys);
      for (uint32_t l = 0; l < 2; ++l)
        EXPECT_EQ(gui[0xE8].w[l], full[l] * r.filled / 3) << r.item->id << " " << r.keys.size();
      EXPECT_TRUE(gui[0xE8].shown);
    }
  });
}

// The sliders: wrap or stop at the ends, the preview on every step, the stored byte on SET, and
// on DEL the codec and the contrast back at the stored values.
TEST(MenuPopup, SlidersWrapStopStoreAndCancel) {
  struct row {
    int app;
    uint16_t off;
    uint8_t stored;  // the byte before
    std::vector<uint32_t> keys;
    uint32_t value_obj;
    const char* shown;
    uint8_t want;  // the byte after SET
  } rows[] = {
      {APP_MADJ_VOLUME, 0x4C, 64, {DOWN}, 0x131, "  0", 0},            // 8 wraps to 0
      {APP_MADJ_VOLUME, 0x4C, 0, {UP}, 0x131, "  8", 64},              // 0 wraps to 8
      {APP_MADJ_NIGHT_EV, 0x6A, 12, {DOWN}, 0x131, "+2.0 EV", 12},     // stops at 12
      {APP_MADJ_NIGHT_EV, 0x6A, 0, {UP, L, R}, 0x131, "-2.0 EV", 0},   // and at 0
      {APP_MADJ_CONTRAST, 0x45, 84, {DOWN}, 0x131, "-20", 44},          // +20 wraps to -20
      {APP_MADJ_CONTRAST, 0x45, 64, {DOWN, DOWN}, 0x131, "+4", 68},
      {APP_MADJ_SHARPNESS, 0x46, 1, {UP}, 0x131, "+2", 5},               // -2 wraps to +2
      {APP_MADJ_SHARPNESS, 0x46, 5, {DOWN}, 0x131, "-2", 1},
      {APP_MADJ_TIME_ZONE, 0xB6, 0xF4, {UP}, 0x131, "+12", 12},         // -12 wraps to +12
      {APP_MADJ_BW, 0xA3, 7, {DOWN}, 0x131, "  1", 1},
      {APP_MADJ_GSENSOR, 0x95, 10, {L, DOWN}, 0x132, "  0", 0},         // the second axis
  };
  ktest::run([&rows] {
    for (const row& r : rows) {
      Rig rig;
      if (r.off == 0x6A) user_pref.set16(0x6A, r.stored);
      else user_pref.set8(r.off, r.stored);
      rig.open(r.app);
      ASSERT_EQ(app_cur_id, r.app);
      rig.keys(r.keys);
      EXPECT_EQ(shows(r.value_obj), r.shown) << r.app;
      rig.key(SET);
      EXPECT_EQ(user_pref.u8(r.off), r.want) << r.app;
      EXPECT_TRUE(app_cur_id == APP_MENU || app_cur_id == APP_CAR_RECORDER) << app_cur_id;
    }
    // Volume: the codec follows the preview; DEL puts the stored volume back on the codec.
    {
      Rig rig;
      peripheral_init();  // the codec's bus
      user_pref.set8(0x4C, 32);
      app_set_volume(32);
      const uint8_t stored = dac_volume();
      rig.open(APP_MADJ_VOLUME);
      rig.keys({DOWN, DOWN});
      EXPECT_EQ(menu_live.live_volume, 48);
      EXPECT_EQ(dac_volume(), app_volume_to_dac(48));
      EXPECT_NE(dac_volume(), stored);
      rig.key(DEL);
      EXPECT_EQ(app_cur_id, APP_MENU);
      EXPECT_EQ(user_pref.u8(0x4C), 32);
      EXPECT_EQ(menu_live.live_volume, 32);
      EXPECT_EQ(dac_volume(), stored) << "the codec back at the stored volume";
    }
    // Contrast: every step previewed, cancel sends the stored contrast again.
    {
      Rig rig;
      user_pref.set8(0x45, 64);
      rig.open(APP_MADJ_CONTRAST);
      rig.keys({DOWN, DOWN, UP});
      ASSERT_EQ(img_calls.size(), 3u);
      EXPECT_EQ(img_calls[1], std::make_pair(uint32_t{IMG_CONTRAST}, 68));
      EXPECT_EQ(img_calls[2].second, 66);
      rig.key(DEL);
      EXPECT_EQ(user_pref.u8(0x45), 64);
      ASSERT_FALSE(img_calls.empty());
      EXPECT_EQ(img_calls.back(), std::make_pair(uint32_t{IMG_CONTRAST}, 64));
    }
  });
}

// The format pop-up's questions and results: "No" on either question formats nothing and
// leaves to the recorder; no card leaves; the car recorder on a YUV input keeps the pop-up; a
// card pulled while formatting gives "Card absent. Operation failed."; the job's end gives
// "Format successful." whose OK clears the told flag.
TEST(MenuPopup, FormatQuestionsAndResults) {
  struct row {
    uint8_t vin_mode, advice;
    int8_t card_act;
    std::vector<uint32_t> keys;
    const char* title;  // the first question
    int app;            // where it ends
  } rows[] = {
      {1, 0, 4, {SET}, "Format memory card?", APP_CAR_RECORDER},
      {1, 0, 4, {UP, SET, SET}, "Format memory card?", APP_CAR_RECORDER},
      {1, 0, 0, {UP, SET, UP, SET}, "Format memory card?", APP_CAR_RECORDER},
      {0, 0, 4, {SET}, "Format memory card?", APP_MFORMAT},
      {1, 1, 4, {SET}, "FORMAT PARAMETER IS NOT OPTIMUM? FORMAT?", APP_CAR_RECORDER},
  };
  ktest::run([&rows] {
    for (const row& r : rows) {
      Rig rig;
      user_pref.set8(PREF_PROJECT, 2);
      user_pref.set8(PREF_START_MODE, 0);
      sys_status.vin_mode = r.vin_mode;
      sys_status.card_act = r.card_act;
      sys_status.format_advice = r.advice;
      rig.open(APP_MFORMAT);
      ASSERT_EQ(app_cur_id, APP_MFORMAT);
      ASSERT_NE(gui_dialog_shown(), nullptr);
      EXPECT_STREQ(gui_dialog_shown()->title, r.title);
      rig.keys(r.keys);
      EXPECT_EQ(app_cur_id, r.app) << r.title;
    }
    Rig rig;
    user_pref.set8(PREF_PROJECT, 2);
    sys_status.vin_mode = 1;
    rig.open(APP_MFORMAT);
    APP_DESC& a = *app_table[APP_MFORMAT];
    a.app_flags = 0x4;  // formatting
    rig.key(0xF0020003);
    ASSERT_NE(gui_dialog_shown(), nullptr);
    EXPECT_STREQ(gui_dialog_shown()->title, "Card absent. Operation failed.");
    rig.key(SET);
    EXPECT_EQ(app_cur_id, APP_CAR_RECORDER);
    rig.open(APP_MENU);
    rig.open(APP_MFORMAT);
    user_pref.set8(0xB2, 1);
    a.app_flags = 0x4;
    rig.key(0x40060000);
    ASSERT_NE(gui_dialog_shown(), nullptr);
    EXPECT_STREQ(gui_dialog_shown()->title, "Format successful.");
    rig.key(SET);
    EXPECT_EQ(user_pref.u8(0xB2), 0);
    EXPECT_EQ(app_cur_id, APP_CAR_RECORDER);
  });
}

// The test client: what the printer reports, and the calls it was given.
struct {
  print_status_t status;
  print_progress_t progress;
  int print_rc;
  int calls;
  print_job_t job;
  int cancels, resumes;
} cl;
int t_print(const print_job_t* j) {
  cl.job = *j;
  ++cl.calls;
  return cl.print_rc;
}
int t_status(print_status_t* s) { return *s = cl.status, 0; }
int t_progress(print_progress_t* p) { return *p = cl.progress, 0; }
int t_cancel(int) { return ++cl.cancels, 0; }
int t_resume() { return ++cl.resumes, 0; }

// The capability report: masks to lists, no bit gives the N/A text and one value, only bit 255
// of the layouts gives "Layout: Borderless" (standing for layout 255).
TEST(MenuPopup, PrintCapabilityLists) {
  struct row {
    print_cat cat;
    std::vector<uint32_t> mask;
    std::vector<std::string> want;
  } rows[] = {
      {PC_QUALITY, {0}, {"Quality : N/A"}},
      {PC_QUALITY, {0xF}, {"Quality : Default ", "Quality : Normal", "Quality : Draft", "Quality : Fine"}},
      {PC_QUALITY, {0xA}, {"Quality : Normal", "Quality : Fine"}},
      {PC_PAPER_TYPE, {0x5}, {"Paper type: Default", "Paper type: Photo"}},
      {PC_DATE, {0}, {"Date    : N/A"}},
      {PC_DATE, {0x6}, {"Date    : Off", "Date    : On"}},
      {PC_FNAME, {0x1}, {"Filename: Default"}},
      {PC_OPTIMIZE, {0}, {"Optimize: N/A"}},
      {PC_PAPER_SIZE, {0, 0}, {"Paper size: N/A"}},
      {PC_PAPER_SIZE, {0x3, 0x2}, {"Paper size: Default", "Paper size: 3x5", "Paper size: 210MMR"}},
      {PC_LAYOUT, {0, 0, 0, 0, 0, 0, 0, 0x80000000}, {"Layout: Borderless"}},
      {PC_LAYOUT, {0x5, 0, 0, 0, 0, 0, 0, 0x40000000}, {"Layout: Default", "Layout: 2 up", "Layout: Index"}},
      {PC_CROP, {0}, {"Crop N/A"}},
  };
  ktest::run([&rows] {
    Rig rig(nullptr);
    for (const row& r : rows) {
      const int n = print_report(r.cat, r.mask.data());
      ASSERT_EQ(n, static_cast<int>(r.want.size())) << r.cat;
      for (int i = 0; i < n; ++i) EXPECT_EQ(print_str(print_lists[r.cat].id[i]), r.want[i]) << r.cat;
    }
    const uint32_t types = 0x9;  // default and 3
    EXPECT_EQ(print_report(PC_FTYPE, &types), 2);
    EXPECT_EQ(print_settings.print_ftype_num, 2u);
    const uint32_t none = 0;
    EXPECT_EQ(print_report(PC_FTYPE, &none), 0);
    // The layout item's SET stores the layout the entry stands for.
    const uint32_t only255[8] = {0, 0, 0, 0, 0, 0, 0, 0x80000000};
    print_report(PC_LAYOUT, only255);
    menu_item_t* layout = menu_tabs[MENU_TAB_PRINTER]->items[2];
    ASSERT_NE(layout, nullptr);
    layout->set(layout, 0);
    EXPECT_EQ(print_settings.print_layout, 255u);
  });
}

// The job record by kind: print now carries the copies, the crop, the file name when asked for
// and the layout (0xFF: none); index and all carry the folder, one copy and no crop or layout.
TEST(MenuPopup, PrintJobRecord) {
  ktest::run([] {
    print_settings = {};
    print_settings_t& s = print_settings;
    s.print_copies = 3;
    s.print_crop_x = 10, s.print_crop_y = 20, s.print_crop_w = 300, s.print_crop_h = 200;
    s.print_paper_size = 4, s.print_paper_type = 2, s.print_quality = 1, s.print_optimize = 2;
    s.print_fname = 2, s.print_layout = 0xFF;
    const char16_t* path = u"D:\\DCIM\\100MEDIA\\IMG_0007.JPG";
    print_job_t j{};
    print_job_make(3, path, &j);
    EXPECT_EQ(std::u16string(j.path), path);
    EXPECT_EQ(j.one, 1u);
    EXPECT_EQ(j.copies, 3u);
    EXPECT_EQ(j.crop_x, 10u);
    EXPECT_EQ(j.crop_y, 20u);
    EXPECT_EQ(j.crop_w, 300u);
    EXPECT_EQ(j.crop_h, 200u);
    EXPECT_EQ(j.paper_size, 4u);
    EXPECT_EQ(j.paper_type, 2u);
    EXPECT_EQ(j.zero, 0u);
    EXPECT_STREQ(j.date, "");
    EXPECT_STREQ(j.name, "IMG_0007.JPG");
    EXPECT_EQ(j.layout_present, 0u);
    EXPECT_EQ(j.layout, 1u);
    EXPECT_EQ(j.quality, 1u);
    EXPECT_EQ(j.optimize, 2u);
    s.print_fname = 1, s.print_layout = 3;
    print_job_make(3, path, &j);
    EXPECT_STREQ(j.name, "");
    EXPECT_EQ(j.layout_present, 1u);
    EXPECT_EQ(j.layout, 3u);
    for (uint32_t kind : {4u, 5u}) {
      print_job_make(kind, path, &j);
      EXPECT_EQ(std::u16string(j.path), u"D:\\DCIM\\100MEDIA");
      EXPECT_EQ(j.copies, 1u);
      EXPECT_EQ(j.crop_x + j.crop_y + j.crop_w + j.crop_h, 0u);
      EXPECT_EQ(j.layout_present + j.layout, 0u);
      EXPECT_STREQ(j.name, "");
      EXPECT_EQ(j.paper_size, 4u);
      EXPECT_EQ(j.quality, 1u);
    }
  });
}

// Error texts by class and detail; an unknown class or detail has none.
TEST(MenuPopup, PrintErrorTexts) {
  struct row {
    int32_t cls, detail;
    const char* want;
  } rows[] = {
      {0, 0, "Error:No reason"},     {1, 5, "Error:Paper jam"},          {2, 2, "Error:Ink low"},
      {3, 6, "Error:HW cover open"}, {3, 9, "Error:HW no ink cartridge"}, {4, 2, "Error:File decode"},
      {5, 0, nullptr},               {-1, 0, nullptr},                    {1, 8, nullptr},
      {4, 3, nullptr},
  };
  for (const row& r : rows) {
    const char* got = print_error_text(r.cls, r.detail);
    if (!r.want) EXPECT_EQ(got, nullptr) << r.cls << "/" << r.detail;
    else EXPECT_STREQ(got, r.want);
  }
}

// The printing application over the test client: without accepted file types nothing is sent;
// the client's failure, the progress and the printer's errors as texts; DEL after an error goes
// back to the preview. Without a client the preview stays at "USB connecting".
TEST(MenuPopup, PrintingWithATestClient) {
  ktest::run([] {
    Rig rig(nullptr, MENU_TAB_PRINTER);
    print_client_reset();
    app_switch(APP_PICTB_PRE);
    ASSERT_EQ(app_cur_id, APP_PICTB_PRE);
    EXPECT_EQ(shows(0x150), "USB connecting");
    rig.key(SET);
    EXPECT_EQ(app_cur_id, APP_PICTB_PRE) << "no printer: no menu";
    EXPECT_EQ(shows(0x150), "USB connecting");
    // A printer: the test client answers.
    cl = {};
    print_client.print = t_print;
    print_client.status = t_status;
    print_client.progress = t_progress;
    print_client.cancel = t_cancel;
    print_client.resume = t_resume;
    rig.key(0x00091002);
    rig.key(SET);
    EXPECT_EQ(app_cur_id, APP_PICTB_PRE) << "no picture yet: no menu";
    // The players configured: the picture is shown; the OSD key cycles the display mode.
    rig.key(0x00000007);
    const uint8_t osd = sys_status.osd_mode;
    rig.key(0xFFFE001C);
    EXPECT_NE(sys_status.osd_mode, osd);
    // The zoom words: 10 % a press from 100 % up to 800 % and no further; SET on a zoomed
    // picture shows it whole; below 100 % nothing moves.
    for (int i = 0; i < 75; ++i) rig.keys({0xFFFE0008, 0xFFFEA008});
    EXPECT_EQ(texts[0x15], "x8.0");
    rig.keys({0xFFFE0009, 0xFFFEA009});
    EXPECT_EQ(texts[0x15], "x7.9");
    rig.key(SET);
    EXPECT_EQ(app_cur_id, APP_PICTB_PRE) << "SET on a zoomed picture only shows it whole";
    EXPECT_EQ(texts[0x15], "x1.0");
    rig.keys({0xFFFE0009, 0xFFFEA009});
    EXPECT_EQ(texts[0x15], "x1.0");
    rig.key(SET);
    ASSERT_EQ(app_cur_id, APP_MENU);
    // Only the two print tabs; the printer tab's fourth item, "Print now", opens printing.
    uint32_t tabs = 0;
    for (int n = 0; n < MENU_TABS; ++n)
      if (menu_tabs[n]->enabled) tabs |= 1u << n;
    EXPECT_EQ(tabs, (1u << MENU_TAB_PRINT) | (1u << MENU_TAB_PRINTER));
    while (menu_tab_cur != MENU_TAB_PRINTER) rig.key(DOWN);
    rig.keys({L, L, L});
    ASSERT_EQ(menu_tabs[MENU_TAB_PRINTER]->cur, 3u);
    // No file type reported: the file error, the client not called.
    rig.key(SET);
    ASSERT_EQ(app_cur_id, APP_PRINTING);
    EXPECT_EQ(shows(0x150), "Error:File related");
    EXPECT_EQ(shows(0x151), "File unavailable");
    EXPECT_EQ(cl.calls, 0);
    rig.key(DEL);
    EXPECT_EQ(app_cur_id, APP_PICTB_PRE);
    // The printer's status and progress reach the screen while the application is open.
    rig.key(SET);
    app_switch(APP_PRINTING);
    cl.progress = {3, 10, 0};
    rig.key(0x00091005);
    EXPECT_EQ(shows(0x151), "3 / 10");
    struct st {
      print_status_t s;
      const char* line1;
      const char* line2;
      uint32_t flags;
    } sts[] = {
        {{0, 0, 0, 0}, "Printing...", "", 0x1},
        {{1, 0, 0, 0}, "Printing...", "", 0x2},
        {{1, 0, 0, 0}, "Idle", "", 0x2},
        {{2, 1, 9, 0}, "Idle", "", 0x4},  // a class out of range shows no error
        {{2, 1, 1, 5}, "Error:Paper jam", "Select action", 0xC},
    };
    for (const st& s : sts) {
      cl.status = s.s;
      rig.key(0x00091007);
      EXPECT_EQ(shows(0x150), s.line1) << s.s.state;
      EXPECT_EQ(shows(0x151), s.line2) << s.s.state;
      EXPECT_EQ(app_table[APP_PRINTING]->app_flags, s.flags) << s.s.state;
    }
    rig.key(SET);
    EXPECT_EQ(cl.resumes, 1) << "paused: SET continues";
    cl.status = {0, 0, 0, 0};
    rig.key(0x00091007);
    rig.key(DEL);
    EXPECT_EQ(cl.cancels, 1) << "DEL while printing cancels";
    EXPECT_NE(app_cur_id, APP_PRINTING);
  });
}

}  // namespace popuptest
