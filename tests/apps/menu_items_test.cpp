// The setup menu's tabs and items: what each choice writes into the preference block, the lists
// each tab shows by project, input and opener, the refusals and where SET leads, and the value
// tables and texts, judged by the block's bytes, the texts of gui/strings.txt and the run-time
// texts loaded into the GUI.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appfw/amp_gfx.h"
#include "apps/app_menu.h"
#include "apps/app_mpopup.h"
#include "apps/app_msel.h"
#include "apps/app_status.h"
#include "apps/app_vinsrc.h"
#include "apps/apps.h"
#include "apps/thumb.h"
#include "drv_time.h"
#include "hmi.h"
#include "ktest.h"
#include "mw/graphics.h"
#include "mw/mw.h"
#include "standin.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

namespace itemtest {

using namespace standin;



// The English texts of the string table, by id.
std::map<uint32_t, std::string> load_strings() {
  std::map<uint32_t, std::string> m;
  std::ifstream in(STRINGS_TXT);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string lang;
    uint32_t id;
    if (!(ls >> lang >> id) || lang != "0") continue;
    std::string rest;
    std::getline(ls, rest);
    m[id] = rest.empty() ? "" : rest.substr(1);
  }
  return m;
}
const std::map<uint32_t, std::string>& strings() {
  static const auto m = load_strings();
  return m;
}
std::string text(uint32_t id) {
  const auto it = strings().find(id);
  return it == strings().end() ? "#" + std::to_string(id) : it->second;
}

// The run-time texts loaded, by string id.
std::map<uint32_t, std::string> loaded;
uint32_t dialog_title_obj_str;
std::set<uint32_t> shown_objs;
int32_t item_gfx(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  if (cmd == GFX_GET_STRING) {
    static std::u16string table_text;
    const std::string t = text(static_cast<uint32_t>(a1));
    table_text.assign(t.begin(), t.end());
    *reinterpret_cast<const char16_t**>(a2) = table_text.c_str();
  }
  if (cmd == GFX_SHOW) shown_objs.insert(static_cast<uint32_t>(a2));
  if (cmd == GFX_HIDE) shown_objs.erase(static_cast<uint32_t>(a2));
  if (cmd == GFX_CLEAR_LAYERS) shown_objs.clear();
  if (cmd == 0xB5000011) {
    const auto* t = reinterpret_cast<const GOBJ_STR_TEXT*>(a2);
    std::string s;
    for (const char16_t* c = t->text; *c; ++c) s += static_cast<char>(*c);
    loaded[t->string] = s;
  }
  return 0;
}
std::vector<uint32_t> sensor_cmds;
std::vector<std::vector<int>> aeb_sent;  // the bracketing records the pipeline was given
int32_t item_sensor(uint32_t cmd, uintptr_t a1, uintptr_t) {
  sensor_cmds.push_back(cmd);
  if (cmd == 0xB6000847) {
    const auto* r = reinterpret_cast<const int8_t*>(a1);
    aeb_sent.emplace_back(r, r + 6);
  }
  return 0;
}
int32_t item_ok() { return 0; }
int32_t item_ok2(uintptr_t, uintptr_t) { return 0; }
const MW_MODULE_DESC ITEM_GFX{item_ok, item_ok2, item_ok2, item_ok2, item_ok2, item_gfx, item_ok2};
const MW_MODULE_DESC ITEM_SENSOR{item_ok, item_ok2, item_ok2, item_ok2, item_ok2, item_sensor, item_ok2};

// The menu over a stand-in car recorder with stand-in editors; car-recorder preferences, the
// sensor's lists filled.
struct ItemRig {
  ktest::Trace t;
  MW_CONTEXT saved = mw_ctx;
  explicit ItemRig(int parent = APP_CAR_RECORDER) {
    apps_link();
    fresh(t);
    mw_ctx.graphics = &ITEM_GFX;
    mw_ctx.sensor_img = &ITEM_SENSOR;
    loaded.clear();
    shown_objs.clear();
    sensor_cmds.clear();
    user_pref.b = USER_PREF_DEFAULT;
    user_pref.set8(PREF_PROJECT, 2);
    sys_status.vin_mode = 1;
    sys_status.card_act = ACT_CARD_SD;
    sys_status.card_format = 1;
    app_vin_lists = {};
    app_vin_lists.res_count = 3;
    app_vin_lists.res[0] = {122, 2, 0};
    app_vin_lists.res[1] = {126, 9, 0};
    app_vin_lists.res[2] = {127, 13, 0};
    app_vin_lists.photo_count = 2;
    app_vin_lists.photo[0] = {394, 1, 2};
    app_vin_lists.photo[1] = {395, 2, 15};
    thumb_status = {};
    app_rec_status = {};
    for (menu_tab_t* tab : menu_tabs) tab->built = tab->cur = tab->row = 0;
    stand_in<20>(1);
    stand_in<27>(1);
    stand_in<34>(1);
    stand_in<46>(1);
    stand_in<5>(3);
    stand_in<7>(3);
    stand_in<8>(3);
    stand_in<9>(3);
    stand_in<10>(3);
    stand_in<13>(3);
    stand_in<14>(3);
    stand_in<15>(2);
    stand_in<16>(2);
    stand_in<43>(3);
    stand_in<44>(3);
    stand_in<45>(3);
    t0 = ktest::now_ms();
    app_switch(parent);
  }
  ~ItemRig() { mw_ctx = saved; }
  void open(int tab) {
    menu_tabs_enable(0x7F);
    menu_tab_cur = static_cast<uint16_t>(tab);
    app_switch(APP_MENU);
  }
};

menu_item_t& item(int tab, uint32_t id) {
  menu_item_t* it = menu_item_find(tab, id);
  EXPECT_NE(it, nullptr) << tab << "/" << id;
  static menu_item_t none{};
  return it ? *it : none;
}

void camcorder() { user_pref.set8(PREF_PROJECT, 0); }

std::vector<uint32_t> ids(const menu_tab_t& t) {
  std::vector<uint32_t> v;
  for (const menu_item_t* it : t.items)
    if (it) v.push_back(it->id);
  return v;
}

}  // namespace itemtest

using namespace itemtest;

// SET on each choice writes exactly the listed bytes of the block (the value, or the value the
// item stores for it) and nothing else; the item's `cur` follows.
TEST(MenuItems, EachChoiceWritesItsByte) {
  struct row {
    int tab;
    uint32_t id;
    uint16_t off;
    std::vector<uint8_t> stored;  // by choice
    std::set<uint16_t> also = {};  // bytes the item may write besides
  };
  const std::vector<uint8_t> n2{0, 1}, n3{0, 1, 2}, n4{0, 1, 2, 3}, n5{0, 1, 2, 3, 4},
      n6{0, 1, 2, 3, 4, 5};
  const row rows[] = {
      {0, 1, 0x14, n3},
      {0, 2, 0xA5, n6},
      {0, 3, 0x9B, n2},
      {0, 5, 0xA0, n2},
      {0, 8, 0x9A, n5},
      {0, 9, 0xC1, n2},
      {0, 10, 0x10, n2},
      {0, 11, 0x11, n4},
      {1, 0, 0x4F, n3},
      {1, 2, 0x54, n3},
      {1, 3, 0x49, n3},
      {3, 0, 0x7C, n3},
      {3, 1, 0x7D, {0, 1, 2, 3, 4, 5, 6, 7}},
      {2, 0, 0x3B, n3},
      {2, 2, 0x42, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {2, 3, 0x43, {0, 1, 2, 3, 4, 5, 8, 13, 14}, {0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41}},
      {2, 4, 0x44, n6},
      {2, 7, 0x47, n3},
      {2, 8, 0x48, {0, 2, 3, 4, 5, 6}},
      {2, 11, 0x65, n2},
      {2, 14, 0xBF, n3},
      {2, 15, 0xC0, n3},
      {4, 1, 0x5C, n4},
      {4, 2, 0x7E, n2},
      {5, 7, 0x64, n4},
      {5, 8, 0x55, n3, {0x56, 0x57}},
      {5, 11, 0x97, n2, {0x98}},
      {5, 12, 0x04, {0, 5}},
      {5, 14, 0xA1, n5},
      {5, 19, 0xBD, n2},
      {5, 20, 0xBE, n2},
  };
  ktest::run([&rows] {
    ItemRig rig;
    if (user_pref.u8(PREF_WHITE_BALANCE) != 14) {
      // Preset gains already kept: choosing the preset stores nothing of its own.
      user_pref.set16(PREF_WB_GAINS, 0x100);
    }
    for (const row& r : rows) {
      menu_item_t& it = item(r.tab, r.id);
      if (r.tab == 2) menu_image_enter(menu_tabs[2]);
      for (uint32_t v = 0; v < r.stored.size(); ++v) {
        const USER_PREF before = user_pref;
        user_pref.set8(r.off, static_cast<uint8_t>(r.stored[v] ^ 0x40));  // something else
        const USER_PREF was = user_pref;
        it.cur = 99;
        EXPECT_EQ(it.set(&it, v), 0) << r.tab << "/" << r.id << " " << v;
        EXPECT_EQ(user_pref.u8(r.off), r.stored[v]) << r.tab << "/" << r.id << " choice " << v;
        for (uint16_t o = 0; o < USER_PREF_SIZE; ++o)
          if (o != r.off && !r.also.count(o)) {
            EXPECT_EQ(user_pref.u8(o), was.u8(o)) << r.tab << "/" << r.id << " wrote 0x" << std::hex << o;
          }
        EXPECT_EQ(it.cur, r.id == 12 && r.tab == 5 ? r.stored[v] : v) << r.tab << "/" << r.id;
        // Read back: the item names the choice it stored.
        EXPECT_EQ(static_cast<uint32_t>(it.get_cur(&it)), r.tab == 5 && r.id == 12 ? v : v);
        (void)before;
      }
    }
    // The power-off hold follows the choice; the language switches the GUI's table at once.
    menu_item_t& off = item(5, 8);
    off.set(&off, 0);
    EXPECT_EQ(user_pref.u16(0x56), 1);
    off.set(&off, 2);
    EXPECT_EQ(user_pref.u16(0x56), 0);
    // Any Flashlight Setting choice turns the light off.
    menu_item_t& flash = item(5, 9);
    for (uint32_t v : {1u, 2u}) {
      user_pref.set8(0x8B, 2);
      user_pref.set8(0x5D, 1);
      flash.set(&flash, v);
      EXPECT_EQ(user_pref.u8(0x8B), 0);
      EXPECT_EQ(user_pref.u8(0x5D), 0);
      EXPECT_EQ(flash.cur, 0u);
    }
  });
}

// The lists each tab shows, by project, input and the application that opened the Menu.
TEST(MenuTabs, ListsByProjectInputAndOpener) {
  struct row {
    const char* what;
    int tab;
    int opener;
    uint8_t project;
    uint8_t vin;
    uint16_t thumb_tab;
    std::vector<uint32_t> ids;
  } rows[] = {
      {"car video", 0, 20, 2, 1, 0, {0, 1, 2, 3, 5, 8, 9}},
      {"camcorder video", 0, 20, 0, 1, 0, {0, 1, 10, 11}},
      {"video over the tuning app", 0, 46, 2, 1, 0, {0}},
      {"car image", 2, 20, 2, 1, 0, {0, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15}},
      {"camcorder image", 2, 20, 0, 1, 0, {0, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 11}},
      {"image with YUV input", 2, 20, 2, 100, 0, {0, 2, 3, 4, 5, 6, 7, 8}},
      // The car recorder's boot line names its type: no bracketing.
      {"photo", 1, 20, 2, 1, 0, {0, 1, 2}},
      {"audio", 3, 20, 2, 1, 0, {0, 1}},
      {"playback over protection", 4, 34, 2, 1, 0, {0}},
      {"playback photos", 4, 27, 2, 1, THUMB_TAB_PHOTO, {3, 6, 7, 8, 9}},
      {"playback multi-files", 4, 27, 2, 1, THUMB_TAB_MULTI, {1, 2, 3, 6, 7, 8, 9}},
      {"playback movies", 4, 27, 2, 1, THUMB_TAB_MOVIE, {1, 3, 6, 7, 8, 9}},
      {"car setup", 5, 20, 2, 1, 0, {2, 4, 5, 7, 8, 10, 11, 12, 13, 14, 15, 18, 19, 20, 21, 22}},
      {"camcorder setup",
       5,
       20,
       0,
       1,
       0,
       {1, 2, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 18, 19, 20, 21, 22}},
      {"encoder", 6, 20, 2, 1, 0, {0, 1, 2, 3}},
  };
  ktest::run([&rows] {
    for (const row& r : rows) {
      ItemRig rig(r.opener);
      user_pref.set8(PREF_PROJECT, r.project);
      sys_status.vin_mode = r.vin;
      thumb_status.thumb_tab = r.thumb_tab;
      app_table[APP_MENU]->parent = r.opener;
      menu_tab_t& t = *menu_tabs[r.tab];
      t.on_init(&t);
      EXPECT_EQ(ids(t), r.ids) << r.what;
    }
    // Shown through the Menu: the count the rows page over.
    ItemRig rig;
    rig.open(MENU_TAB_SETUP);
    EXPECT_EQ(menu_tabs[MENU_TAB_SETUP]->count, 16u);
  });
}

// SET on an item: a refusal shows its message and stays in the Menu, otherwise the item's editor
// opens; the write-protected card sends the Menu back to the recorder with the recorder's key.
TEST(MenuTabs, RefusalsAndEditors) {
  struct row {
    const char* what;
    int tab;
    uint32_t id;
    void (*prepare)();
    uint32_t refusal;  // 0: none
    int app;           // current afterwards
  } rows[] = {
      {"resolution", 0, 0, [] {}, 0, APP_MSEL},
      {"recycle", 0, 2, [] {}, 0, APP_MSEL},
      {"busy recorder", 0, 2,
       [] {
         app_table[20]->gflags |= APP_BUSY;
         user_pref.set8(PREF_START_MODE, 1);
       },
       0x64, APP_MENU},
      {"pre-recording under time lapse", 0, 10, [] { camcorder(), user_pref.set8(0x11, 1); }, 0xA9,
       APP_MENU},
      {"time lapse under pre-recording", 0, 11, [] { camcorder(), user_pref.set8(0x10, 1); }, 0xA7,
       APP_MENU},
      {"time lapse under dual streams", 0, 11, [] { camcorder(), user_pref.set8(0x12, 1); }, 0xAA,
       APP_MENU},
      {"time lapse", 0, 11, [] { camcorder(); }, 0, APP_MSEL},
      {"contrast", 2, 5, [] {}, 0, 44},
      {"sharpness", 2, 6, [] {}, 0, 45},
      {"day EV", 2, 12, [] {}, 0, 9},
      {"night EV", 2, 13, [] {}, 0, 10},
      {"white balance", 2, 3, [] {}, 0, APP_MSEL},
      {"busy image", 2, 3,
       [] {
         app_table[20]->gflags |= APP_BUSY;
         user_pref.set8(PREF_START_MODE, 1);
       },
       0x64, APP_MENU},
      {"time setup", 5, 2, [] {}, 0, 7},
      {"format", 5, 4, [] {}, 0, 15},
      {"format while busy", 5, 4, [] { app_table[20]->gflags |= APP_BUSY; }, 0x64, APP_MENU},
      {"format without a card", 5, 4, [] { sys_status.card_act = 0; }, 0, APP_MENU},
      {"default setting", 5, 5, [] {}, 0, 16},
      {"volume", 5, 10, [] {}, 0, 14},
      {"g-sensor", 5, 13, [] {}, 0, 13},
      {"time zone", 5, 18, [] {}, 0, 43},
      {"plate", 5, 15, [] {}, 0, APP_MSEL},
      {"stamp", 5, 7, [] {}, 0, APP_MSEL},
      {"stamp under EIS", 5, 7, [] { user_pref.set8(PREF_EIS, 1); }, 0x78, APP_MENU},
      {"version", 5, 22, [] {}, 0, APP_MENU},
      {"encoder", 6, 1, [] {}, 0, 8},
  };
  ktest::run([&rows] {
    for (const row& r : rows) {
      ItemRig rig;
      rig.open(r.tab);
      r.prepare();
      menu_tab_t& t = *menu_tabs[r.tab];
      menu_tab_draw(&t);
      menu_status.refusal = 0;
      uint32_t index = 99;
      for (uint32_t i = 0; i < t.count; ++i)
        if (t.items[i]->id == r.id) index = i;
      ASSERT_NE(index, 99u) << r.what;
      t.on_select(&t, index);
      EXPECT_EQ(menu_status.refusal, r.refusal) << r.what;
      EXPECT_EQ(app_cur_id, r.app) << r.what;
      if (r.refusal) {
        EXPECT_TRUE(app_table[APP_MENU]->app_flags & 0x80) << r.what;
        ASSERT_NE(gui_dialog_shown(), nullptr);
        EXPECT_EQ(gui_dialog_shown()->title.id, r.refusal) << r.what << ": the string id held";
        EXPECT_EQ(std::string(gui_dialog_shown()->title), text(r.refusal)) << r.what;
        EXPECT_FALSE(shown_objs.count(0xA0)) << r.what << ": the dialog over the tab bar";
        // OK closes the Menu's own dialog: its flag goes and the tab bar is drawn again.
        EXPECT_EQ(app_cur()->on_message(0xFFFE0011, 0, 0), 0) << r.what;
        EXPECT_EQ(gui_dialog_shown(), nullptr) << r.what;
        EXPECT_FALSE(app_table[APP_MENU]->app_flags & 0x80) << r.what;
        EXPECT_TRUE(shown_objs.count(0xA0)) << r.what;
        EXPECT_EQ(app_cur_id, APP_MENU) << r.what;
      }
    }
    // The flashlight refused while capturing several pictures (a list the camcorder shows).
    {
      ItemRig rig;
      user_pref.set8(PREF_PROJECT, 0);
      user_pref.set8(PREF_CAPTURE_MODE, 2);
      rig.open(MENU_TAB_SETUP);
      menu_tab_t& t = *menu_tabs[MENU_TAB_SETUP];
      t.on_select(&t, 6);
      EXPECT_EQ(t.items[6]->id, 9u);
      EXPECT_EQ(menu_status.refusal, 0x378u);
    }
    // A write-protected card: back to the recorder, which gets its key.
    ItemRig rig;
    sys_status.card_wp = 1;
    rig.open(MENU_TAB_SETUP);
    menu_tab_t& t = *menu_tabs[MENU_TAB_SETUP];
    t.on_select(&t, 1);
    EXPECT_EQ(app_cur_id, APP_CAR_RECORDER);
    HMI_MSG m = 0;
    bool key = false;
    while (hmi_trcv_msg(&m, 0) == E_OK) key |= m == 0xFFFE000C;
    EXPECT_TRUE(key);
  });
}

// The texts of every item with a fixed list are those of the table, in value order.
TEST(MenuItems, ValueTexts) {
  struct row {
    int tab;
    uint32_t id;
    std::vector<std::string> texts;
  } rows[] = {
      {0, 2, {"Recycle: no", "Recycle: 1 min", "Recycle: 2 min", "Recycle: 5 min",
              "Recycle: 10 min", "Recycle: 15 min"}},
      {0, 8, {"Usb out: power off", "Usb out: Keep recording", "Usb out: 1 min", "Usb out: 5 min",
              "Usb out: 15 min"}},
      {0, 1, {"Quality: S.Fine", "Quality: Fine", "Quality: Normal"}},
      {2, 3, {"WB: Auto", "WB: Incandescent", "WB: D4000", "WB: D5000", "WB: Sunny",
              "WB: Cloudy", "WB: Flash", "WB: Water", "WB: Preset"}},
      {2, 8, {"ISO: Auto", "ISO: 100", "ISO: 200", "ISO: 400", "ISO: 800", "ISO: 1600"}},
      {2, 2, {"AE: Auto", "AE: Night scene", "AE: Sports", "AE: Landscape", "AE: Portrait",
              "AE: Sunset", "AE: Sand snow", "AE: Skin", "AE: Spotlight", "AE: Water"}},
      {5, 14, {"Screen save : OFF", "Screen save : 5 sec", "Screen save : 15 sec",
               "Screen save : 30 sec", "Screen save : 1 min"}},
      {5, 7, {"Stamp: Off", "Stamp: Date", "Stamp: Time", "Stamp: Date/Time"}},
      {5, 12, {"Language: English", "Русский"}},
  };
  ktest::run([&rows] {
    ItemRig rig;
    menu_image_enter(menu_tabs[2]);
    for (const row& r : rows) {
      menu_item_t& it = item(r.tab, r.id);
      for (uint32_t v = 0; v < r.texts.size(); ++v)
        EXPECT_EQ(text(it.choice_string(&it, v)), r.texts[v]) << r.tab << "/" << r.id << " " << v;
      EXPECT_EQ(it.choice_string(&it, static_cast<uint32_t>(r.texts.size() + 4)), 0u);
    }
    // Manual rate control: one choice, its own text, and choosing it changes nothing.
    user_pref.set8(0x13, 1);
    menu_item_t& q = item(0, 1);
    EXPECT_EQ(q.get_cur(&q), 0);
    EXPECT_EQ(q.count, 1u);
    EXPECT_EQ(text(q.choice_string(&q, 0)), "Quality: Manual control");
    user_pref.set8(0x14, 2);
    q.set(&q, 0);
    EXPECT_EQ(user_pref.u8(0x14), 2);
    // White balance Water and Preset open on themselves; ISO's stored values back to choices.
    menu_item_t& wb = item(2, 3);
    for (auto [stored, index] : {std::pair{13, 7}, {14, 8}, {8, 6}, {0, 0}}) {
      user_pref.set8(PREF_WHITE_BALANCE, static_cast<uint8_t>(stored));
      EXPECT_EQ(wb.get_cur(&wb), index) << stored;
    }
    menu_item_t& iso = item(2, 8);
    for (int stored = 0; stored <= 6; ++stored) {
      user_pref.set8(PREF_ISO, static_cast<uint8_t>(stored));
      EXPECT_EQ(iso.get_cur(&iso), std::vector<int>({0, 1, 1, 2, 3, 4, 5})[stored]) << stored;
    }
  });
}

// Texts with numbers: contrast and sharpness as a sign and digits after the title, cut to three
// characters; the EV texts by the stored index; zone, plate, speed limit and version.
TEST(MenuItems, ComposedTexts) {
  ktest::run([] {
    ItemRig rig;
    menu_item_t& c = item(2, 5);
    for (auto [byte, want] : {std::pair<int, const char*>{64, "Contrast: 0"}, {70, "Contrast: +6"},
                              {0, "Contrast: -64"}, {200, "Contrast: +13"}, {255, "Contrast: +19"}}) {
      user_pref.set8(PREF_CONTRAST, static_cast<uint8_t>(byte));
      EXPECT_EQ(c.choice_string(&c, 0), 0x3FFu);
      EXPECT_EQ(loaded[0x3FF], want) << byte;
    }
    menu_item_t& s = item(2, 6);
    for (auto [byte, want] : {std::pair<int, const char*>{3, "Sharpness: 0"}, {0, "Sharpness: -3"},
                              {7, "Sharpness: +4"}}) {
      user_pref.set8(PREF_SHARPNESS, static_cast<uint8_t>(byte));
      EXPECT_EQ(s.choice_string(&s, 0), 0x3FEu);
      EXPECT_EQ(loaded[0x3FE], want);
    }
    menu_item_t& day = item(2, 12);
    menu_item_t& night = item(2, 13);
    user_pref.set16(0x68, 0);
    user_pref.set16(0x6A, 12);
    EXPECT_EQ(text(day.choice_string(&day, 0)), "Day EV: -2.0");
    EXPECT_EQ(text(night.choice_string(&night, 0)), "Night EV: +2.0");
    user_pref.set16(0x68, 6);
    EXPECT_EQ(text(day.choice_string(&day, 0)), "Day EV: 0.0");

    menu_item_t& zone = item(5, 18);
    for (auto [z, want] : {std::pair<int, const char*>{4, "Time Zone: +4"}, {0, "Time Zone: 0"},
                           {-11, "Time Zone: -11"}}) {
      user_pref.set8(PREF_TIME_ZONE, static_cast<uint8_t>(z));
      EXPECT_EQ(zone.choice_string(&zone, 0), 0x40Eu);
      EXPECT_EQ(loaded[0x40E], want);
    }
    menu_item_t& plate = item(5, 15);
    EXPECT_EQ(plate.choice_string(&plate, 0), 0x3D3u) << "no plate yet";
    EXPECT_EQ(loaded[0x3D3], "Plate set:");
    const char* number = "A123BC77RUS9";
    for (int i = 0; i < 12; ++i) user_pref.set8(static_cast<uint16_t>(0xA6 + i), static_cast<uint8_t>(number[i]));
    EXPECT_EQ(plate.choice_string(&plate, 0), 0x3D1u);
    EXPECT_EQ(loaded[0x3D1], "Plate set:A123BC77RUS") << "eleven characters of it";
    menu_item_t& speed = item(5, 21);
    for (int i = 0; i < 5; ++i) user_pref.set8(static_cast<uint16_t>(0xB8 + i), static_cast<uint8_t>("1100\0"[i]));
    EXPECT_EQ(speed.choice_string(&speed, 0), 0x3F7u);
    EXPECT_EQ(loaded[0x3F7], "Over speed: 110");
    menu_item_t& version = item(5, 22);
    EXPECT_EQ(version.choice_string(&version, 0), 0x3DDu);
    EXPECT_EQ(loaded[0x3DD].rfind("version:", 0), 0u) << loaded[0x3DD];
    // Every composed text fits the room the string table keeps for it.
    for (const auto& [id, s2] : loaded)
      EXPECT_LE(s2.size(), text(id).size()) << "string " << id << " '" << s2 << "'";
  });
}

// The print items' texts are the string table's own: every print id there holds its text (the
// numbered layouts 1 to 250 included, none taken by another screen's run-time text). The layout
// item shows its numbered entries with their table text, 20 up too after the plate window has
// written its typed text into that string.
TEST(MenuItems, PrintTextsAreTheStringTables) {
  for (uint32_t id = 0x1D0; id < 0x340; ++id) {
    if (!*print_str(id)) continue;
    EXPECT_EQ(text(id), print_str(id)) << "string " << id;
  }
  EXPECT_EQ(text(0x239), "Layout: 1 up");
  EXPECT_EQ(text(0x332), "Layout: 250 up");
  ktest::run([] {
    ItemRig rig;
    loaded[588] = "A123BC";
    // Default, 1, 20, 250 up, index and borderless.
    const uint32_t mask[8] = {0x100003, 0, 0, 0, 0, 0, 0, 0xC4000000};
    print_report(PC_LAYOUT, mask);
    menu_item_t* layout = menu_tabs[MENU_TAB_PRINTER]->items[2];
    ASSERT_NE(layout, nullptr);
    const std::vector<std::string> want = {"Layout: Default", "Layout: 1 up",   "Layout: 20 up",
                                           "Layout: 250 up",  "Layout: Index", "Layout: Borderless"};
    ASSERT_EQ(print_lists[PC_LAYOUT].n, want.size());
    for (uint32_t v = 0; v < want.size(); ++v) {
      const uint32_t id = layout->choice_string(layout, v);
      EXPECT_EQ(loaded.count(id) ? loaded[id] : text(id), want[v]) << v;
    }
  });
}

// Exposure bracketing: the table, and the record the AEB item's SET sends to the pipeline for
// each choice (the shot count, then the offsets, the unused ones 0).
TEST(MenuItems, BracketingRecords) {
  const menu_aeb_record* off = menu_aeb_record_of(0);
  const menu_aeb_record* three = menu_aeb_record_of(1);
  const menu_aeb_record* five = menu_aeb_record_of(2);
  ASSERT_TRUE(off && three && five);
  EXPECT_EQ(off->shots, 0);
  EXPECT_EQ(three->shots, 3);
  EXPECT_EQ(std::vector<int>(three->offset, three->offset + 3), (std::vector<int>{32, 0, -32}));
  EXPECT_EQ(five->shots, 5);
  EXPECT_EQ(std::vector<int>(five->offset, five->offset + 5),
            (std::vector<int>{64, 32, 0, -32, -64}));
  EXPECT_EQ(menu_aeb_record_of(3), nullptr);
  ktest::run([] {
    ItemRig rig;
    menu_item_t& aeb = item(MENU_TAB_PHOTO, 3);
    for (uint32_t v : {1u, 2u, 0u}) {
      aeb_sent.clear();
      ASSERT_EQ(aeb.set(&aeb, v), 0) << v;
      const menu_aeb_record& r = *menu_aeb_record_of(static_cast<uint8_t>(v));
      std::vector<int> want{r.shots};
      want.insert(want.end(), r.offset, r.offset + 5);
      ASSERT_EQ(aeb_sent.size(), 1u) << v;
      EXPECT_EQ(aeb_sent[0], want) << v;
      EXPECT_EQ(user_pref.u8(PREF_BRACKETING), v);
    }
  });
}

// The resolution: the same value changes nothing, photo mode only stores, a busy recorder keeps
// the old code for later, otherwise the input is set again; a negative YUV index stands for the
// first entry.
TEST(MenuItems, ResolutionSequence) {
  ktest::run([] {
    ItemRig rig;
    user_pref.set32(PREF_VIDEO_RES, 9);
    rig.open(MENU_TAB_VIDEO);
    menu_item_t& res = item(0, 0);
    EXPECT_EQ(res.cur, 1u) << "the stored code's entry";
    EXPECT_EQ(res.count, 3u);
    EXPECT_EQ(res.choice_string(&res, 2), 127u);
    // The same value.
    res.cur = 7;
    user_pref.set8(0xB2, 1);
    EXPECT_EQ(res.set(&res, 1), 0);
    EXPECT_EQ(res.cur, 7u);
    EXPECT_EQ(user_pref.u8(0xB2), 1);
    // Photo mode: stored, nothing reconfigured.
    app_rec_status.photo_mode = 1;
    sensor_cmds.clear();
    EXPECT_EQ(res.set(&res, 2), 0);
    EXPECT_EQ(user_pref.u32(PREF_VIDEO_RES), 13u);
    EXPECT_EQ(res.cur, 2u);
    EXPECT_EQ(user_pref.u8(0xB2), 0);
    EXPECT_TRUE(sensor_cmds.empty());
    app_rec_status.photo_mode = 0;
    // A busy recorder in video start mode keeps the old code.
    app_table[20]->gflags |= APP_BUSY;
    user_pref.set8(PREF_START_MODE, 1);
    EXPECT_EQ(res.set(&res, 0), 0);
    EXPECT_EQ(menu_status.pending_res_code, 13u);
    EXPECT_EQ(user_pref.u32(PREF_VIDEO_RES), 2u);
    EXPECT_EQ(res.cur, 0u);
    // A YUV input with an index that is not valid.
    sys_status.vin_mode = 100;
    app_vin_lists.yuv_mask = (1u << 19) | (1u << 20);
    menu_yuv_list_build();
    menu_status.res_index_yuv = -3;
    menu_item_t& yuv = item(0, 0);
    menu_tabs[0]->on_init(menu_tabs[0]);
    menu_item_t* shown = menu_tabs[0]->items[0];
    ASSERT_NE(shown, nullptr);
    EXPECT_NE(shown, &yuv) << "the YUV variant";
    EXPECT_EQ(shown->get_cur(shown), 0);
    EXPECT_EQ(shown->count, 2u);
    EXPECT_NE(shown->choice_string(shown, 0), 0u);
    EXPECT_EQ(shown->choice_string(shown, 2), 0u);
  });
}

// Time Setup's text: a clock outside 2008 to 2037 goes to 1 January 2014; the date as the menu
// shows it.
TEST(MenuItems, TimeSetupResetsAClockOutOfRange) {
  ktest::run([] {
    ItemRig rig;
    menu_item_t& t = item(5, 2);
    time_tm tm{7, 30, 12, 5, 2, 2007, 0, 0, 0};
    time_set(&tm);
    EXPECT_EQ(t.choice_string(&t, 0), 0x51u);
    time_tm now{};
    time_get(&now);
    EXPECT_EQ(now.tm_year, 2014);
    EXPECT_EQ(now.tm_mon, 0);
    EXPECT_EQ(now.tm_mday, 1);
    EXPECT_EQ(now.tm_hour, 0);
    EXPECT_EQ(now.tm_min, 0);
    EXPECT_EQ(loaded[0x51], "1.1.2014 00:00");
    tm = {0, 5, 9, 29, 1, 2012, 0, 0, 0};
    time_set(&tm);
    t.choice_string(&t, 0);
    EXPECT_EQ(loaded[0x51], "29.2.2012 09:05");
  });
}

// Memory: the second choice of the same medium posts nothing; File lock leaves its byte at 0;
// the setup tab's clock refresh runs only while the tab is shown.
TEST(MenuItems, MemoryLockAndTheClockRefresh) {
  ktest::run([] {
    ItemRig rig;
    menu_item_t& mem = item(4, 7);
    HMI_MSG m = 0;
    while (hmi_trcv_msg(&m, 0) == E_OK) {
    }
    auto posted = [] {
      std::vector<HMI_MSG> v;
      HMI_MSG x = 0;
      while (hmi_trcv_msg(&x, 0) == E_OK) v.push_back(x);
      return v;
    };
    mem.set(&mem, 1);
    EXPECT_EQ(posted(), std::vector<HMI_MSG>{0x00010302});
    EXPECT_EQ(sys_status.card_act, ACT_CARD_NAND);
    mem.set(&mem, 1);
    EXPECT_TRUE(posted().empty()) << "the same medium again";
    EXPECT_EQ(mem.get_cur(&mem), 1);
    mem.set(&mem, 0);
    EXPECT_EQ(posted(), std::vector<HMI_MSG>{0x00010301});
    EXPECT_EQ(sys_status.card_act, ACT_CARD_SD);

    menu_item_t& lock = item(4, 9);
    for (uint32_t v : {0u, 1u}) {
      lock.set(&lock, v);
      EXPECT_EQ(user_pref.u8(0xB5), 0) << v;
      EXPECT_EQ(lock.cur, 0u);
    }

    rig.open(MENU_TAB_SETUP);
    EXPECT_EQ(app_timer_handler(TIMER_1HZ), 0) << "registered by the tab";
    menu_tab_t& t = *menu_tabs[MENU_TAB_SETUP];
    t.on_leave(&t);
    EXPECT_EQ(app_timer_handler(TIMER_1HZ), -1) << "removed on leaving";
    t.on_init(&t);
    t.on_select(&t, 0);  // Time Setup: its editor opens, the refresh stops
    EXPECT_EQ(app_timer_handler(TIMER_1HZ), -1);
  });
}
