// The setup menu over stand-in parents, the zoom keys with their bar and the indicator icons,
// judged by what reaches the GUI objects (shown, bitmap, string, colours, size), the pipeline's
// zoom commands and the VOUT's colour table. Tables of key sequences in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arch/io.h"
#include "arch/memmap.h"
#include "appfw/amp_gfx.h"
#include "apps/app_enc.h"
#include "apps/app_icons.h"
#include "apps/app_menu.h"
#include "apps/app_status.h"
#include "apps/app_zoom.h"
#include "apps/apps.h"
#include "hmi.h"
#include "host.h"
#include "ktest.h"
#include "mw/graphics.h"
#include "mw/mw.h"
#include "standin.h"
#include "systest.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "drv_time.h"
#include "vout.h"

namespace menutest {

using namespace standin;

constexpr uint32_t UP = 0xFFFE0000, DOWN = 0xFFFE0001, L = 0xFFFE0002, R = 0xFFFE0003,
                   MENU = 0xFFFE0010, SET = 0xFFFE0011;

// What the GUI objects were last given, by object id.
struct Obj {
  bool shown = false;
  uint32_t bmp = 0, str = 0, c1 = 0, c2 = 0;
  uint16_t w = 0, h = 0;
};
std::map<uint32_t, Obj> gui;
std::vector<uint32_t> dzoom_cmds;
std::vector<zoom_move_t> moves;
std::string last_text;
int32_t dz_step, dz_busy;

int32_t gfx_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  switch (cmd) {
    case GFX_SHOW: gui[static_cast<uint32_t>(a2)].shown = true; break;
    case GFX_HIDE: gui[static_cast<uint32_t>(a2)].shown = false; break;
    case GFX_CLEAR_LAYERS:
      for (auto& [id, o] : gui) o.shown = false;
      break;
    case GFX_SET_BITMAP: gui[static_cast<uint32_t>(a1)].bmp = static_cast<uint32_t>(a2); break;
    case GFX_SET_STRING: gui[static_cast<uint32_t>(a1)].str = static_cast<uint32_t>(a2); break;
    case GFX_SET_COLOR: {
      const auto* c = reinterpret_cast<const uint32_t*>(a2);
      gui[static_cast<uint32_t>(a1)].c1 = c[0];
      gui[static_cast<uint32_t>(a1)].c2 = c[1];
      break;
    }
    case 0xB5000011: {
      const auto* t = reinterpret_cast<const GOBJ_STR_TEXT*>(a2);
      last_text.clear();
      for (const char16_t* c = t->text; *c; ++c) last_text += static_cast<char>(*c);
      break;
    }
    case GFX_RESIZE: {
      const auto* m = reinterpret_cast<const gfx_move_t*>(a2);
      gui[m->object].w = m->a[0];
      gui[m->object].h = m->b[0];
      break;
    }
    default: break;
  }
  return 0;
}
int32_t sensor_func(uint32_t cmd, uintptr_t a1, uintptr_t) {
  dzoom_cmds.push_back(cmd);
  if (cmd == 0xB60008A3) moves.push_back(*reinterpret_cast<const zoom_move_t*>(a1));
  if (cmd == 0xB60008A5) {
    auto* r = reinterpret_cast<uint8_t*>(a1);
    r[0] = 0;
    r[1] = static_cast<uint8_t>(dz_busy);
    r[2] = static_cast<uint8_t>(dz_step);
    r[3] = static_cast<uint8_t>(dz_step >> 8);
  }
  return 0;
}
int32_t ok() { return 0; }
int32_t ok2(uintptr_t, uintptr_t) { return 0; }
const MW_MODULE_DESC GFX{ok, ok2, ok2, ok2, ok2, gfx_func, ok2};
const MW_MODULE_DESC SENSOR{ok, ok2, ok2, ok2, ok2, sensor_func, ok2};

int beeps;
int count_beep(int) { return ++beeps, 0; }

// The application table with stand-ins for the parents, the menu and the zoom installed, the
// middleware's graphics and sensor modules replaced by the recorders above; `parent` current.
struct Rig {
  ktest::Trace t;
  MW_CONTEXT saved = mw_ctx;
  explicit Rig(int parent = APP_CAR_RECORDER) {
    apps_link();
    fresh(t);
    mw_ctx.graphics = &GFX;
    mw_ctx.sensor_img = &SENSOR;
    gui.clear();
    dzoom_cmds.clear();
    moves.clear();
    dz_step = dz_busy = 0;
    beeps = 0;
    app_hooks.beep = count_beep;
    for (menu_tab_t* tab : menu_tabs) tab->built = tab->cur = tab->row = 0;
    stand_in<20>(1);
    stand_in<21>(1);
    stand_in<22>(1);
    stand_in<23>(1);
    stand_in<24>(1);
    stand_in<25>(1);
    stand_in<28>(1);
    t0 = ktest::now_ms();
    app_switch(parent);
  }
  ~Rig() { mw_ctx = saved; }
  void open() { app_switch(APP_MENU); }
  int key(uint32_t msg) { return app_table[APP_MENU]->on_message(msg, 0, 0); }
};

menu_tab_t& tab() { return *menu_tabs[menu_tab_cur]; }
std::string rows_shown() {
  std::string s;
  for (uint32_t r = 0; r < 6; ++r) s += gui[0xAE + r].shown ? '1' : '0';
  return s;
}
uint32_t highlighted_row() {
  for (uint32_t r = 0; r < 6; ++r)
    if (gui[0xA8 + r].c1 == 0x24) return r;
  return 99;
}

struct MenuCase {
  const char* name;
  uint32_t tabs;  // enabled before the menu opens
  int start_tab;
  std::vector<uint32_t> keys;
  int tab, cur, row, page;
  const char* rows;  // row icons shown
};

const MenuCase MENU_CASES[] = {
    // With one tab, UP and DOWN keep it; its row is highlighted again.
    {"OneTabKeepsItsTab", 0x20, 5, {UP, DOWN, UP}, 5, 0, 0, 0, "111111"},
    // L on the last of four items wraps to the first and redraws page 0.
    {"LWrapsToTheFirst", 0x1, 0, {L, L, L, L}, 0, 0, 0, 0, "111100"},
    // R from the first goes to the last row of the last page (eighteen setup items).
    {"RGoesToTheLastRowOfTheLastPage", 0x20, 5, {R}, 5, 17, 5, 2, "111111"},
    // Six L to the second page, then back over the edge by R.
    {"PagesBySix", 0x20, 5, {L, L, L, L, L, L}, 5, 6, 0, 1, "111111"},
    {"PagesBackBySix", 0x20, 5, {L, L, L, L, L, L, R}, 5, 5, 5, 0, "111111"},
    // UP from the video tab wraps to the setup tab, DOWN from it to the video tab.
    {"UpWrapsOverTheTabs", 0x25, 0, {UP}, 5, 0, 0, 0, "111111"},
    {"DownWrapsOverTheTabs", 0x25, 5, {DOWN}, 0, 0, 0, 0, "111100"},
    {"DownToTheImageTab", 0x25, 0, {DOWN}, 2, 0, 0, 0, "111111"},
};

}  // namespace menutest

using namespace menutest;

class MenuKeys : public testing::TestWithParam<MenuCase> {};

TEST_P(MenuKeys, Sequence) {
  const MenuCase& c = GetParam();
  ktest::run([&c] {
    Rig rig;
    menu_tabs_enable(c.tabs);
    menu_tab_cur = static_cast<uint16_t>(c.start_tab);
    rig.open();
    ASSERT_EQ(app_cur_id, APP_MENU);
    const int beeps_at_open = beeps;
    for (uint32_t k : c.keys) EXPECT_EQ(rig.key(k), 0);
    EXPECT_EQ(beeps - beeps_at_open, static_cast<int>(c.keys.size())) << "a click a key";
    EXPECT_EQ(menu_tab_cur, c.tab);
    EXPECT_EQ(tab().cur, static_cast<uint32_t>(c.cur));
    EXPECT_EQ(tab().row, static_cast<uint32_t>(c.row));
    EXPECT_EQ(menu_focus.page, c.page);
    EXPECT_EQ(rows_shown(), c.rows);
    if (tab().count) {
      EXPECT_EQ(highlighted_row(), static_cast<uint32_t>(c.row));
      EXPECT_EQ(gui[0xB4 + tab().row].c1, 0x24u);
      EXPECT_EQ(gui[0xAE + tab().row].bmp, tab().items[tab().cur]->bmp[2]) << "the lit icon";
    }
    // The current tab's icon lit, the others not.
    for (int n = 0; n < MENU_TABS; ++n) {
      if (menu_tabs[n]->enabled) {
        EXPECT_EQ(gui[menu_tabs[n]->icon_obj].bmp,
                  n == c.tab ? menu_tabs[n]->bmp_hl : menu_tabs[n]->bmp)
            << n;
      }
    }
    EXPECT_TRUE(menu_focus.has_focus);
  });
}
INSTANTIATE_TEST_SUITE_P(Apps, MenuKeys, testing::ValuesIn(MENU_CASES),
                         [](const testing::TestParamInfo<MenuCase>& i) { return i.param.name; });

// The tabs each parent's start enables, the menu's own rules on top: the photo tab never over
// the car recorder, the setup tab never over a player, the encoder tab by the boot option.
TEST(Menu, TabsByParentAndTheAdvancedMenu) {
  struct row {
    int parent;
    uint32_t enabled;  // what the parent's start set
    uint8_t adv;
    uint32_t want;
  } rows[] = {
      {20, 0x67, 0, 0x25}, {20, 0x67, 1, 0x65}, {21, 0x65, 0, 0x25}, {22, 0x67, 1, 0x67},
      {23, 0x63, 0, 0x23}, {24, 0x28, 0, 0x28}, {25, 0x66, 1, 0x66}, {28, 0x30, 0, 0x10},
  };
  ktest::run([&rows] {
    for (const row& r : rows) {
      Rig rig(r.parent);
      sys_status.adv_menu = r.adv;
      menu_tabs_enable(r.enabled);
      rig.open();
      uint32_t got = 0, icons = 0;
      for (int n = 0; n < MENU_TABS; ++n)
        if (menu_tabs[n]->enabled) got |= 1u << n;
      for (uint32_t o = 0xA0; o <= 0xA5; ++o) icons += gui[o].shown;
      EXPECT_EQ(got, r.want) << r.parent << " adv " << int(r.adv);
      EXPECT_EQ(icons, static_cast<uint32_t>(__builtin_popcount(r.want))) << r.parent;
      EXPECT_TRUE(gui[0xA6].shown);
      rig.key(MENU);
      EXPECT_EQ(app_cur_id, r.parent);
      EXPECT_FALSE(gui[0xA6].shown);
    }
  });
}

// Errors and card messages close the menu and reach the parent; the menu's own keys do not.
TEST(Menu, CardAndErrorMessagesCloseItAndReachTheParent) {
  ktest::run([] {
    for (uint32_t msg : {0xF0010001u, 0xF0020004u, 0x40060003u, 0x4006000Cu}) {
      Rig rig;
      menu_tabs_enable(0x25);
      rig.open();
      rig.t.text.clear();
      rig.key(msg);
      EXPECT_EQ(app_cur_id, APP_CAR_RECORDER);
      char want[32];
      std::snprintf(want, sizeof want, "20:%X@0", msg);
      EXPECT_NE(rig.t.text.find(want), std::string::npos) << rig.t.text;
    }
    Rig rig;
    rig.open();
    rig.t.text.clear();
    for (uint32_t k : {0xFFFE001Cu, 0xFFFE000Cu}) EXPECT_EQ(rig.key(k), 0);
    EXPECT_EQ(rig.t.text, "") << "consumed";
    EXPECT_EQ(app_cur_id, APP_MENU);
    // The lock of the zoom keys released a held zoom key when the menu opened.
    HMI_MSG m = 0;
    bool released = false;
    while (hmi_trcv_msg(&m, 0) == E_OK) released |= m == 0xFFFEA008;
    EXPECT_TRUE(released);
    app_table[APP_MENU]->gflags &= ~APP_STARTED;
    EXPECT_EQ(rig.key(UP), -1) << "refused once stopped";
  });
}

namespace menutest {
int chosen = -1;
menu_item_t many[20];
int no_end(menu_tab_t* t) {
  if (t->built) return 0;
  for (int i = 0; i < MENU_TAB_ITEMS + 1; ++i) t->items[static_cast<size_t>(i)] = &many[i];
  t->items[2] = nullptr;
  return 0;
}
struct ZoomRig : Rig {
  explicit ZoomRig(int app = APP_DSC_RECORDER, uint8_t pref = 1) : Rig(app) {
    user_pref.set8(0x65, pref);
    sys_status.dz_total_steps = 40;
    app_rec_status = {};
    zoom_bar_state = {};
  }
};
const int32_t ARGS[3] = {0, 0, 0};
uint32_t clut_alpha(uint32_t index) { return readl(VOUT_BASE + VO_CLUT + 4 * index) >> 28; }
}  // namespace menutest

// The menu's dialog: UP and DOWN step by two within the three options, the menu key takes
// option 2, SET runs the highlighted one; shown again it keeps the stored choice.
TEST(Menu, DialogStepsAndKeepsItsChoice) {
  ktest::run([] {
    Rig rig;
    rig.open();
    menu_dialog_b.opt[0] = {870u, [] { return chosen = 0, 0; }};  // "Yes"
    menu_dialog_b.opt[1] = {0u, [] { return chosen = 1, 0; }};
    menu_dialog_b.opt[2] = {861u, [] { return chosen = 2, 0; }};  // "No"
    menu_dialog_open(239);  // "Format"
    EXPECT_EQ(menu_dialog_b.sel, 2u);
    // The title and the options are the table's strings, as the record holds them.
    EXPECT_EQ(gui[0x139].str, 239u);
    EXPECT_EQ(gui[0x13A].str, 870u);
    EXPECT_EQ(gui[0x13C].str, 861u);
    EXPECT_TRUE(gui[0x136].shown);
    EXPECT_EQ(gui[0x13C].c1, 0x24u) << "option 2 highlighted";
    for (uint32_t o = 0xA0; o <= 0xA5; ++o) EXPECT_FALSE(gui[o].shown);
    rig.key(DOWN);
    EXPECT_EQ(menu_dialog_b.sel, 2u) << "no step beyond 2";
    rig.key(UP);
    EXPECT_EQ(menu_dialog_b.sel, 0u);
    rig.key(UP);
    EXPECT_EQ(menu_dialog_b.sel, 0u);
    rig.key(SET);
    EXPECT_EQ(chosen, 0);
    EXPECT_FALSE(gui[0x136].shown);
    // Shown again: the stored choice.
    gui_dialog_show(&menu_dialog_b);
    EXPECT_EQ(gui[0x13A].c1, 0x24u);
    rig.key(MENU);
    EXPECT_EQ(chosen, 2);
    EXPECT_EQ(menu_dialog_b.sel, 2u);
    menu_dialog_close();
    EXPECT_EQ(app_table[APP_MENU]->app_flags & MENU_DIALOG_B, 0u);
    EXPECT_EQ(app_cur_id, APP_MENU);
  });
}

// A tab whose list an initialisation rewrote without an end: read no further than 18 slots; a
// gap among the first six filled from after it.
TEST(Menu, ListReadNoFurtherThanEighteen) {
  ktest::run([] {
    Rig rig;
    menu_tab_t& t = *menu_tabs[MENU_TAB_2];
    const menu_tab_t keep = t;
    for (menu_item_t& it : many) it = *menu_tabs[0]->items[0];
    t.on_init = no_end;
    menu_tabs_enable(0x4);
    menu_tab_cur = 2;
    rig.open();
    EXPECT_EQ(t.count, 17u) << "one gap among 18";
    EXPECT_EQ(t.items[2], &many[3]);
    for (int i = 0; i < 4; ++i) rig.key(R);
    EXPECT_EQ(t.cur, 13u);
    EXPECT_EQ(menu_focus.page, 2);
    t = keep;
  });
}

// ---- the zoom keys and the bar ----

TEST(Zoom, KeysMoveTheRemainingStepsAndReleaseStops) {
  ktest::run([] {
    {
      ZoomRig z(APP_DSC_RECORDER, 0);
      EXPECT_EQ(rec_dzoom_on_key(ARGS, ZOOM_IN_PRESS), 1) << "zoom off: handed back";
      EXPECT_TRUE(moves.empty());
    }
    {
      ZoomRig z;
      app_rec_status.time_lapse_active = 1;
      EXPECT_EQ(rec_dzoom_on_key(ARGS, ZOOM_IN_PRESS), 1);
    }
    struct row {
      uint32_t key;
      int32_t step;
      uint8_t dir;
      uint32_t distance;
      uint16_t fill;
    } rows[] = {{ZOOM_IN_PRESS, 0, 0, 40, 0}, {ZOOM_IN_PRESS, 10, 0, 30, 62},
                {ZOOM_OUT_PRESS, 10, 1, 10, 62}, {ZOOM_OUT_PRESS, 40, 1, 40, 250}};
    for (const row& r : rows) {
      ZoomRig z;
      dz_step = r.step;
      EXPECT_EQ(rec_dzoom_on_key(ARGS, r.key), 0);
      ASSERT_EQ(moves.size(), 1u);
      EXPECT_EQ(moves[0].direction, r.dir);
      EXPECT_EQ(moves[0].distance, r.distance);
      EXPECT_EQ(gui[ZOOM_OBJ_FILL].w, r.fill);
      EXPECT_EQ(gui[ZOOM_OBJ_FILL].h, 40);
      EXPECT_TRUE(gui[0xEF].shown && gui[ZOOM_OBJ_FILL].shown);
      EXPECT_EQ(rec_dzoom_on_key(ARGS, r.key | 0xA000), 0);
      EXPECT_EQ(dzoom_cmds.back(), 0xB60008A4u) << "the release stops it";
      EXPECT_EQ(dzoom_move.direction, 2);
    }
    // The step's report resizes the fill; other messages are not the zoom's.
    ZoomRig z;
    dz_step = 20;
    EXPECT_EQ(rec_dzoom_on_key(ARGS, ZOOM_STEP_DONE), 0);
    EXPECT_EQ(gui[ZOOM_OBJ_FILL].w, 125);
    EXPECT_EQ(rec_dzoom_on_key(ARGS, 0xFFFE0001), -1);
    // No zoom for an application that does not zoom.
    ZoomRig other(APP_LINEIN_RECORDER);
    EXPECT_EQ(rec_dzoom_on_key(ARGS, ZOOM_IN_PRESS), 0);
    EXPECT_TRUE(moves.empty());
  });
}

// Without zoom steps there is no fill to size: nothing drawn, nothing divided by zero.
TEST(Zoom, NoStepsNoFill) {
  ktest::run([] {
    ZoomRig z;
    sys_status.dz_total_steps = 0;
    dz_step = 3;
    EXPECT_EQ(app_zoom_bar_update(), 0);
    EXPECT_EQ(gui[ZOOM_OBJ_FILL].w, 0);
    EXPECT_EQ(rec_dzoom_on_key(ARGS, ZOOM_IN_PRESS), 0);
    EXPECT_FALSE(gui[ZOOM_OBJ_FILL].shown);
  });
}

// After the release the bar fades over fifteen ticks of 100 ms, alpha 15 down to 1 in the
// colour table, and is then hidden; with the fade off it is hidden at the first tick.
TEST(Zoom, BarFadesOutOverFifteenTicks) {
  ktest::run([] {
    vout_init();
    ZoomRig z;
    app_table[APP_DSC_RECORDER]->app_flags |= 0x80;
    app_table[APP_DSC_RECORDER]->gflags |= 0x40;
    rec_dzoom_on_key(ARGS, ZOOM_IN_PRESS);
    rec_dzoom_on_key(ARGS, ZOOM_IN_RELEASE);
    std::vector<uint32_t> alphas;
    for (int tick = 0; tick < 15; ++tick) {
      EXPECT_TRUE(gui[ZOOM_OBJ_FILL].shown) << tick;
      app_timer_handler(TIMER_10HZ);
      alphas.push_back(clut_alpha(8));
      for (uint32_t i : {7u, 9u, 15u}) EXPECT_EQ(clut_alpha(i), alphas.back());
    }
    EXPECT_EQ(alphas, (std::vector<uint32_t>{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    for (uint32_t o : {0xEDu, 0xEFu, 0xEAu, 0xEBu, 0xF0u, 0xF1u}) EXPECT_FALSE(gui[o].shown) << o;
    EXPECT_EQ(app_table[APP_DSC_RECORDER]->app_flags & 0x80, 0u);
    EXPECT_EQ(app_table[APP_DSC_RECORDER]->gflags & 0x40, 0u);
    EXPECT_EQ(app_timer_handler(TIMER_10HZ), -1) << "the fade removed itself";

    ZoomRig off;
    app_rec_status.zoom_fade_off = 1;
    rec_dzoom_on_key(ARGS, ZOOM_OUT_PRESS);
    rec_dzoom_on_key(ARGS, ZOOM_OUT_RELEASE);
    app_timer_handler(TIMER_10HZ);
    EXPECT_FALSE(gui[ZOOM_OBJ_FILL].shown);
    EXPECT_EQ(clut_alpha(8), 15u) << "not faded";
  });
}

// The car recorder's L and R release words: the first starts a zoom, the next stops it.
TEST(Zoom, CarRecorderWordsStartAndStop) {
  ktest::run([] {
    ZoomRig z(APP_CAR_RECORDER);
    EXPECT_EQ(rec_car_zoom_key(0xFFFEA002, ARGS), 0);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].direction, 0);
    EXPECT_EQ(app_table[APP_CAR_RECORDER]->app_flags & 0x80, 0x80u);
    EXPECT_EQ(rec_car_zoom_key(0xFFFEA002, ARGS), 0);
    EXPECT_EQ(dzoom_cmds.back(), 0xB60008A4u);
    EXPECT_EQ(moves.size(), 1u);
  });
}

// ---- the indicator icons ----

TEST(Icons, SizesRatesAndPreferencesToBitmaps) {
  struct size_row {
    uint32_t w, h, bmp;
  } sizes[] = {{1920, 1080, 90}, {1440, 1080, 91}, {1440, 810, 92}, {1280, 720, 93},
               {1280, 960, 94}, {720, 480, 97},   {720, 576, 98},  {320, 240, 104},
               {1920, 1088, ICON_BLANK}, {0, 0, ICON_BLANK}};
  for (const size_row& r : sizes) EXPECT_EQ(gui_size_icon(r.w, r.h), r.bmp) << r.w << "x" << r.h;
  struct rate_row {
    uint32_t scan, code, bmp;
  } rates[] = {{1, 3, 112}, {2, 0, 110}, {1, 25, 114}, {2, 25, 115}, {1, 50, 116},
               {2, 50, 116}, {1, 7, ICON_BLANK}};
  for (const rate_row& r : rates) EXPECT_EQ(gui_rate_icon(r.scan, r.code), r.bmp) << r.code;
  ktest::run([] {
    Rig rig;
    struct pref_row {
      uint16_t off;
      uint8_t value;
      int (*draw)(uint32_t);
      uint32_t bmp;
    } prefs[] = {
        {0x4F, 0, gui_icon_photo_quality, 162}, {0x4F, 1, gui_icon_photo_quality, 160},
        {0x4F, 2, gui_icon_photo_quality, 161}, {0x4F, 3, gui_icon_photo_quality, 159},
        {0x14, 0, gui_icon_video_quality, 0x9C}, {0x14, 1, gui_icon_video_quality, 0x9A},
        {0x14, 2, gui_icon_video_quality, 0x9B},
    };
    for (const pref_row& p : prefs) {
      gui.clear();
      user_pref.set8(p.off, p.value);
      p.draw(0x40);
      EXPECT_EQ(gui[0x40].bmp, p.bmp) << p.off << "=" << int(p.value);
      EXPECT_TRUE(gui[0x40].shown);
    }
    for (uint8_t fd : {0, 1, 2}) {
      user_pref.set8(0x4A, fd);
      gui_icon_face_detect(0x41, 0);
      constexpr uint32_t WANT[3] = {ICON_BLANK, 0xE6, 0xE7};
      EXPECT_EQ(gui[0x41].bmp, WANT[fd]);
    }
    gui_icon_face_detect(0x41, 1);
    EXPECT_EQ(gui[0x41].bmp, 0xE6u);
    gui_icon_indexed(0x42, 11);
    EXPECT_EQ(gui[0x42].bmp, 141u);
    gui_icon_indexed(0x42, 12);
    EXPECT_EQ(gui[0x42].bmp, ICON_BLANK);
    // The encode format the resolution chooses, for each resolution of the sensor input.
    user_pref.set8(PREF_START_MODE, 0);
    sys_status.vin_mode = 1;
    int formats = 0;
    for (uint32_t res = 0; res < 32; ++res) {
      user_pref.set32(0x0C, res);
      enc_format_t f{};
      const int index = app_get_enc_format_index(res);
      if (index < 0 || app_get_enc_format(index, &f) != 0 || f.width == 0) continue;
      ++formats;
      gui_icon_video_size(0x43);
      gui_icon_frame_rate(0x44);
      EXPECT_NE(gui[0x43].bmp, ICON_BLANK) << res << ": " << f.width << "x" << f.height;
      EXPECT_EQ(gui[0x43].bmp, gui_size_icon(f.width, f.height)) << res;
      EXPECT_NE(gui[0x44].bmp, ICON_BLANK) << res;
    }
    EXPECT_GT(formats, 5);
    user_pref.set8(PREF_START_MODE, 3);
    app_icon_status = {720, 576, 2, 25, 0, 0};
    gui_icon_video_size(0x43);
    gui_icon_frame_rate(0x44);
    EXPECT_EQ(gui[0x43].bmp, 98u);
    EXPECT_EQ(gui[0x44].bmp, 115u);
  });
}

// Every bitmap the indicators and the menu may show is in the ROM's resource, as the tests'
// own reader of bitmaps.bin finds it, in both tables.
TEST(Icons, EveryBitmapIsInTheRom) {
  const hosttest::Cmd r = hosttest::run("python3 " GRES_READ_PY " bitmaps " CARDV_ROMFS_BUILD);
  ASSERT_EQ(r.rc, 0) << r.out;
  std::istringstream in(r.out);
  std::vector<std::set<uint32_t>> tables;
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    tables.emplace_back();
    for (uint32_t id; l >> id;) tables.back().insert(id);
  }
  ASSERT_EQ(tables.size(), 2u);
  std::vector<uint32_t> ids = {ICON_BLANK, 0x9A, 0x9B, 0x9C, 159, 160, 161, 162, 0xE6, 0xE7};
  for (uint32_t w : {1920, 1440, 1280, 960, 848, 720, 640, 432, 352, 320, 2304, 2560})
    for (uint32_t h : {1080, 810, 720, 960, 540, 480, 576, 360, 240, 288, 1296, 1440})
      if (gui_size_icon(w, h) != ICON_BLANK) ids.push_back(gui_size_icon(w, h));
  for (uint32_t code : {0, 1, 3, 15, 25, 50, 120, 180, 240, 300})
    for (uint32_t scan : {1, 2}) ids.push_back(gui_rate_icon(scan, code));
  for (uint32_t v = 0; v < 12; ++v) ids.push_back(130 + v);
  for (const menu_tab_t* t : menu_tabs) {
    ids.push_back(t->bmp);
    ids.push_back(t->bmp_hl);
    for (const menu_item_t* it : t->items)
      if (it) ids.insert(ids.end(), {it->bmp[1], it->bmp[2]});
  }
  EXPECT_GE(ids.size(), 17u + 10u);
  for (const auto& table : tables)
    for (uint32_t id : ids) EXPECT_TRUE(table.count(id)) << "bitmap " << id;
}

TEST(Icons, SliderValueTexts) {
  ktest::run([] {
    Rig rig;
    struct row {
      int32_t value;
      uint32_t slot;
      bool sign;
      const char* want;
      uint32_t id;
    } rows[] = {{-1, 0, false, " -1", 0x12D}, {0, 1, false, "  0", 0x12E}, {5, 2, false, "  5", 0x12F},
                {-1, 0, true, "-1", 0x12D},   {0, 1, true, "+0", 0x12E},   {5, 2, true, "+5", 0x12F},
                {5, 3, true, nullptr, 0},     {5, 3, false, nullptr, 0}};
    for (const row& r : rows) {
      last_text.clear();
      const uint32_t id = r.sign ? menu_madj_show_signed_value(r.value, r.slot)
                                 : menu_madj_show_value(r.value, r.slot);
      EXPECT_EQ(id, r.id) << r.value;
      EXPECT_EQ(last_text, r.want ? r.want : "") << r.value << " slot " << r.slot;
    }
    char narrow[8];
    utf16_to_narrow(narrow, u"+5\u0141");
    EXPECT_STREQ(narrow, "+5A");
  });
}

// The mode pictures the menu opens in the photo player are in the ROM, JPEGs ffprobe reads.
TEST(Menu, ModePicturesInTheRom) {
  for (int n = 0; n <= 8; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, CARDV_ROMFS_BUILD "/mode_menu%02d.jpg", n);
    const hosttest::Cmd r = hosttest::run(std::string("ffprobe -v error -show_entries "
                                                      "stream=codec_name,width -of csv=p=0 ") +
                                          name);
    EXPECT_EQ(r.out, "mjpeg,320\n") << name;
  }
}

// Opened hidden, the menu shows nothing and posts the menu key that closes it again.
TEST(Menu, HiddenStartPostsTheMenuKey) {
  ktest::run([] {
    Rig rig;
    HMI_MSG m = 0;
    while (hmi_trcv_msg(&m, 0) == E_OK) {
    }
    menu_start_hidden = 1;
    rig.open();
    EXPECT_EQ(menu_start_hidden, 0);
    for (uint32_t o = 0xA0; o <= 0xB9; ++o) EXPECT_FALSE(gui[o].shown) << o;
    std::vector<HMI_MSG> posted;
    while (hmi_trcv_msg(&m, 0) == E_OK) posted.push_back(m);
    EXPECT_NE(std::find(posted.begin(), posted.end(), MENU), posted.end());
    rig.key(MENU);
    EXPECT_EQ(app_cur_id, APP_CAR_RECORDER);
  });
}

// SET hands the highlighted item to the tab's selection handler.
namespace menutest {
int selected = -1;
int on_select(menu_tab_t*, uint32_t cur) { return selected = static_cast<int>(cur), 0; }
}  // namespace menutest
TEST(Menu, SetGoesToTheTabsSelection) {
  ktest::run([] {
    Rig rig;
    menu_tab_t& t = *menu_tabs[MENU_TAB_SETUP];
    const auto keep = t.on_select;
    t.on_select = on_select;
    menu_tabs_enable(0x20);
    menu_tab_cur = MENU_TAB_SETUP;
    rig.open();
    rig.key(L);
    rig.key(L);
    selected = -1;
    EXPECT_EQ(rig.key(SET), 0);
    EXPECT_EQ(selected, 2);
    t.on_select = keep;
  });
}

// The lens first: a lens short of its end moves and is watched; at its end with the digital zoom
// at step 0 the watch posts the press once, which the digital zoom then takes.
namespace menutest {
int lens_pos, lens_moves, lens_stops;
int lens_at() { return lens_pos; }
int lens_move(const zoom_move_t* m) { return lens_moves += static_cast<int>(m->distance), 0; }
int lens_stop() { return ++lens_stops, 0; }
}  // namespace menutest
TEST(Zoom, LensFirstThenTheDigitalZoom) {
  ktest::run([] {
    ZoomRig z(APP_DV_RECORDER);
    const app_lens_zoom_t keep = app_lens_zoom;
    app_lens_zoom = {0, 10, lens_at, lens_move, lens_stop};
    lens_pos = 4;
    lens_moves = lens_stops = 0;
    HMI_MSG m = 0;
    while (hmi_trcv_msg(&m, 0) == E_OK) {
    }
    EXPECT_EQ(rec_zoom_on_key(ARGS, ZOOM_IN_PRESS, 0), 0);
    EXPECT_EQ(lens_moves, 6) << "to the lens's end";
    EXPECT_TRUE(moves.empty()) << "the digital zoom waits";
    lens_pos = 10;
    app_timer_handler(TIMER_4HZ);
    std::vector<HMI_MSG> posted;
    while (hmi_trcv_msg(&m, 0) == E_OK) posted.push_back(m);
    EXPECT_EQ(posted, std::vector<HMI_MSG>{ZOOM_IN_PRESS});
    // The posted press served: the digital zoom moves on from the lens's end, and while it
    // runs the watch posts no more.
    EXPECT_EQ(rec_zoom_on_key(ARGS, ZOOM_IN_PRESS, 0), 0);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].distance, 40u);
    dz_busy = 1;
    app_timer_handler(TIMER_4HZ);
    EXPECT_NE(hmi_trcv_msg(&m, 0), E_OK);
    EXPECT_EQ(rec_zoom_on_key(ARGS, ZOOM_IN_RELEASE, 0), 0);
    EXPECT_EQ(lens_stops, 1);
    EXPECT_EQ(dzoom_cmds.back(), 0xB60008A4u);
    app_lens_zoom = keep;
  });
}

// The clock's tick redraws the page only when the minute has changed.
TEST(Menu, ClockTickRedrawsOnANewMinute) {
  ktest::run([] {
    Rig rig;
    menu_tabs_enable(0x1);
    menu_tab_cur = 0;
    rig.open();
    time_tm t{0, 10, 9, 2, 0, 2014, 4, 1, 0};
    rtc_set_time(&t);
    menu_clock_tick(APP_TIMER_TICK);  // the minute taken
    gui[0xAE].shown = false;
    menu_clock_tick(APP_TIMER_TICK);
    EXPECT_FALSE(gui[0xAE].shown) << "the same minute";
    menu_clock_tick(APP_TIMER_REMOVED);
    EXPECT_FALSE(gui[0xAE].shown);
    t.tm_min = 11;
    rtc_set_time(&t);
    menu_clock_tick(APP_TIMER_TICK);
    EXPECT_TRUE(gui[0xAE].shown) << "a new minute";
    EXPECT_EQ(gui[0xA8].c1, 0x24u) << "the row lit again";
  });
}
