// The shared widgets: tables of their texts (times, the 12-hour clock, bit-rate labels, file
// labels by label mode with names too short for the offsets, the play-speed icons), the status
// message's eight blinks on the application timer, and golden panel frames of every status
// message, the card-state box and the three-button dialog, compared by ImageMagick's
// `compare -metric AE` with the checked-in frames (CARDV_GOLDEN_UPDATE=1 writes them anew).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appfw/amp_gfx.h"
#include "appfw/gengine.h"
#include "apps/app_dialog.h"
#include "display_rig.h"
#include "gres_host_io.h"
#include "host.h"
#include "lcd.h"
#include "mw/graphics.h"
#include "vireo/app_gui.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

namespace {

using namespace display_rig;

TEST(Widgets, TimesAndTheTwelveHourClock) {
  struct row {
    uint32_t s;
    const char* want;
  } rows[] = {{0, "00:00:00"}, {59, "00:00:59"}, {3661, "01:01:01"}, {86399, "23:59:59"},
              {359999, "99:59:59"}, {360000, "00:00:00"}};
  for (const row& r : rows) {
    char t[12];
    gui_time_text(t, r.s);
    EXPECT_STREQ(t, r.want) << r.s;
  }
  struct clock_row {
    int hour, min;
    const char* want;
  } clocks[] = {{0, 5, "12:05AM"}, {1, 0, "01:00AM"}, {11, 59, "11:59AM"},
                {12, 0, "12:00PM"}, {13, 7, "01:07PM"}, {23, 59, "11:59PM"}};
  for (const clock_row& c : clocks) {
    char d[16], t[16];
    EXPECT_EQ(app_gui_datetime_format(d, t, 0, c.min, c.hour, 2, 1, 2014), 0);
    EXPECT_STREQ(t, c.want) << c.hour;
    EXPECT_STREQ(d, "2014/01/02");
  }
  char d[16], t[16];
  EXPECT_EQ(app_gui_datetime_format(d, t, 0, 0, 0, 1, 1, 2007), -1);  // the clock's reset value
  EXPECT_EQ(app_gui_datetime_format(d, t, 1, 0, 0, 1, 1, 2007), 0);
}

TEST(Widgets, BitRateLabels) {
  struct row {
    uint8_t mode, quality, rc;
    uint32_t rate;
    const char* want;
  } rows[] = {
      {0, 0, 0, 80, "Quality: S.Fine"},  {0, 2, 3, 80, "Quality: Normal"},
      {0, 4, 0, 80, "Quality: Auto"},    {1, 0, 2, 125, "PCBR 12.5 Mbps"},
      {1, 0, 3, 80, "VBR  8.0 Mbps"},    {1, 0, 1, 7, "CBR  0.7 Mbps"},
      {1, 0, 0, 240, "CBR 24.0 Mbps"},
  };
  for (const row& r : rows) {
    user_pref.set8(0x13, r.mode);
    user_pref.set8(0x14, r.quality);
    user_pref.set8(0x15, r.rc);
    char t[32];
    app_gui_bitrate_text(t, r.rate);
    EXPECT_STREQ(t, r.want);
  }
}

TEST(Widgets, FileLabelsByKindAndNamesTooShortForTheOffsets) {
  const char* path = "A:\\DCIM\\100MEDIA\\FILE0042.MP4";  // folder 17 before the '.'
  struct row {
    const char* name;
    int prefix;
    gui_label_kind kind;
    const char* want;
  } rows[] = {
      {path, 0, GUI_LABEL_A, "100-0042"},
      {"A:\\DCIM\\100MEDIA\\XFILE0042.MP4", 2, GUI_LABEL_A, "100-0042"},
      {"A:\\DCIM\\100MEDIA\\XYZABFILE0042.MP4", 3, GUI_LABEL_A, "100-0042"},
      {path, 0, GUI_LABEL_B, "00MEDIA\\F"},
      {path, 0, GUI_LABEL_C, "0042"},
      {path, 0, GUI_LABEL_D, "E0042"},
      {path, 0, GUI_LABEL_NONE, ""},
      // Names shorter than the offsets: what lies inside the name, never past it.
      {"AB.MP4", 0, GUI_LABEL_A, "AB"},
      {"AB.MP4", 0, GUI_LABEL_C, "AB"},
      {"ABC.MP4", 0, GUI_LABEL_D, "ABC"},
      {"SHORT.MP4", 0, GUI_LABEL_B, ""},
      {"A:\\ABCDEFGHIJ.MP4", 0, GUI_LABEL_B, "GHIJ.MP4"},
      {".MP4", 0, GUI_LABEL_D, ""},
      {"NODOT", 0, GUI_LABEL_C, ""},
  };
  for (const row& r : rows) {
    char out[32];
    gui_file_label(out, r.name, r.prefix, r.kind);
    EXPECT_STREQ(out, r.want) << r.name << " kind " << r.kind;
  }
  // The kind by application, browser, label mode and play source.
  struct kind_row {
    int app;
    uint32_t browse;
    uint8_t mode;
    uint16_t src;
    gui_label_kind want;
  } kinds[] = {
      {47, 32, 0, 0, GUI_LABEL_A}, {34, 32, 0, 0, GUI_LABEL_A}, {27, 38, 0, 0, GUI_LABEL_A},
      {33, 32, 0, 0, GUI_LABEL_B}, {27, 32, 0, 0, GUI_LABEL_C}, {27, 32, 0, 1, GUI_LABEL_B},
      {27, 32, 0, 5, GUI_LABEL_A}, {27, 32, 0, 6, GUI_LABEL_NONE}, {47, 32, 1, 0, GUI_LABEL_A},
      {33, 32, 1, 0, GUI_LABEL_B}, {34, 32, 1, 0, GUI_LABEL_D}, {27, 32, 1, 0, GUI_LABEL_C},
      {27, 32, 1, 2, GUI_LABEL_A}, {27, 32, 1, 3, GUI_LABEL_D}, {27, 32, 2, 0, GUI_LABEL_NONE},
  };
  for (const kind_row& k : kinds)
    EXPECT_EQ(gui_label_kind_of(k.app, k.browse, k.mode, k.src), k.want)
        << k.app << " " << int(k.mode) << " " << k.src;
}

TEST(Widgets, PlaySpeedIconsAndSmallTexts) {
  EXPECT_EQ(gui_play_speed_bitmap(1, 0, 0x100), 0xF2);
  EXPECT_EQ(gui_play_speed_bitmap(2, 0, 0x100), 0xF3);
  EXPECT_EQ(gui_play_speed_bitmap(1, 0, 0x400), 0xEE);   // 4x forward
  EXPECT_EQ(gui_play_speed_bitmap(1, 0, 0x40), 0xFD);    // 1/4 forward
  EXPECT_EQ(gui_play_speed_bitmap(2, 0, 0x4000), 0x104); // 64x backward
  EXPECT_EQ(gui_play_speed_bitmap(2, 0, 0x8), 0xF6);     // 1/32 backward
  EXPECT_EQ(gui_play_speed_bitmap(1, 0, 0x300), -1);     // 3x: no icon
  EXPECT_EQ(gui_play_speed_bitmap(1, 0, 0), -1);
  EXPECT_EQ(gui_play_speed_bitmap(3, 0, 0x100), -1);
  EXPECT_EQ(gui_play_speed_bitmap(1, 1, 0x100), 0xF1);
  EXPECT_EQ(gui_play_speed_bitmap(1, 2, 0x100), 0x106);
  EXPECT_EQ(gui_play_speed_bitmap(2, 2, 0x100), 0x107);
  char16_t u[8];
  EXPECT_EQ(gui_str_to_ustr(u, "A\xE9"), 2);
  EXPECT_EQ(u[1], 0xE9);
  EXPECT_EQ(u[2], 0);
  char t[8];
  gui_enc_setting_str(GUI_ENC_RC, 2, t);
  EXPECT_STREQ(t, "PCBR");
  gui_enc_setting_str(GUI_ENC_TENTHS, 125, t);
  EXPECT_STREQ(t, "12.5");
  EXPECT_EQ(gui_status_msg_string(1), 0u);
  EXPECT_EQ(gui_status_msg_string(14), 0x11u);
  EXPECT_EQ(gui_status_msg_string(-3), 0x11u);
  EXPECT_EQ(gui_status_msg_string(8), 0x19u);
}

// ---- on the panel ----

std::vector<int> beeps;
int count_beep(int n) {
  beeps.push_back(n);
  return 0;
}

// The application's screen: its colour table, the built-in resources and layouts, the panel at
// 360 x 240 (the small layout).
void start_gui() {
  start_display();
  ASSERT_EQ(AMP_display_cmd(D1_SET_PALETTE, reinterpret_cast<uintptr_t>(app_gui_palette()),
                            reinterpret_cast<uintptr_t>(app_gui_alpha())),
            0);
  ASSERT_GE(AMP_graphics_cmd(GFX_INSTALL, reinterpret_cast<uintptr_t>(&gfx_graphics_desc), 0), 0);
  gobj_graphics_install();
  gres_host::use(CARDV_ROMFS_BUILD);
  gres_reset();
  gobj_builtin_reset();
  ASSERT_EQ(AMP_gobj_set_osd_param(APP_OSD_TRANSPARENT), 0);
  ASSERT_EQ(AMP_display_config_vout(0, D1_DEV_LCD, LCD_MODE_360, 0), 0);
  ASSERT_EQ(AMP_gobj_load_res(0x7000 | GOBJ_SRC_ROM), 0);
  ASSERT_EQ(AMP_gobj_set_layouts(gobj_builtin_layouts.count, gobj_builtin_layouts.layouts), 0);
  ASSERT_EQ(AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_OSD), 0);
  app_timer_init();
  beeps.clear();
  app_hooks.beep = count_beep;
}

bool shown(uint32_t id) { return gobj_layer_find(0, 5, id) >= 0; }

TEST(Widgets, AStatusMessageBlinksEightTimesWithABeepThenGoes) {
  std::vector<int> seen;
  int removed_after = -1, shown_at_start = 0, id1_shown = 0;
  run_board([&] {
    start_gui();
    EXPECT_EQ(gui_status_msg_show(1, 1), 0);  // nothing, and no blinking
    id1_shown = shown(0x39) || app_timer_get(TIMER_2HZ).callbacks[0] != nullptr;
    gui_status_msg_show(8, 1);
    shown_at_start = shown(0x39);
    for (int tick = 1; tick <= 20; ++tick) {
      app_timer_handler(TIMER_2HZ);
      seen.push_back(shown(0x39));
      bool still = false;
      for (auto cb : app_timer_get(TIMER_2HZ).callbacks) still |= cb == gui_status_blink_tick;
      if (!still && removed_after < 0) removed_after = tick;
    }
  });
  EXPECT_EQ(id1_shown, 0);
  EXPECT_EQ(shown_at_start, 1);
  for (int tick = 1; tick < 16; ++tick) EXPECT_EQ(seen[tick - 1], tick % 2 == 0) << tick;
  EXPECT_EQ(seen[15], 0);
  EXPECT_EQ(removed_after, 16);
  EXPECT_EQ(beeps, std::vector<int>(8, 4));
}

std::string shot(const hosttest::TempDir& dir, const std::string& name) {
  settle();
  const std::string f = dir / (name + ".png");
  EXPECT_TRUE(sim::capture_png(ktest::board(), sim::Screen::Panel, f));
  return f;
}

// Pixels that differ by more than a small colour distance (the panel's scaling and dithering
// may move a channel by a step).
std::string differing(const std::string& a, const std::string& b) {
  return hosttest::run("compare -fuzz 3% -metric AE '" + a + "' '" + b + "' null: 2>&1").out;
}

int dialog_option() { return 0; }

TEST(Widgets, GoldenPanelFrames) {
  hosttest::TempDir dir;
  std::vector<std::string> frames;
  run_board([&] {
    start_gui();
    for (int id = 0; id <= 13; ++id) {
      if (id == 1) continue;
      gui_status_msg_show(id, 1);
      frames.push_back(shot(dir, "status" + std::to_string(id)));
    }
    gui_status_msg_hide();
    struct card {
      int8_t act, state;
      const char* name;
    } cards[] = {{0, 0, "nocard"}, {-1, -2, "invalidcard"}, {4, 0, "notformatted"},
                 {4, -3, "invalidformat"}};
    for (const card& c : cards) {
      sys_status.card_act = c.act;
      sys_status.card_state = c.state;
      gui_card_state_msg_show();
      frames.push_back(shot(dir, std::string("card_") + c.name));
    }
    gui_msg_box_hide();
    gui_dialog_t d{3, "Delete this file?", 0, 1, 1,
                   {{"Yes", dialog_option}, {"No", dialog_option}, {"Cancel", dialog_option}}};
    gui_dialog_show(&d);
    frames.push_back(shot(dir, "dialog"));
    gui_dialog_hide();
  });
  const bool update = std::getenv("CARDV_GOLDEN_UPDATE") != nullptr;
  for (const std::string& f : frames) {
    const std::string name = f.substr(f.rfind('/') + 1);
    const std::string golden = std::string(GOLDEN_DIR) + "/" + name;
    if (update) {
      hosttest::run("cp '" + f + "' '" + golden + "'");
      continue;
    }
    EXPECT_EQ(differing(f, golden), "0") << name;
  }
  // Each message is a picture of its own: no two frames alike.
  for (size_t i = 1; i < frames.size(); ++i)
    EXPECT_NE(differing(frames[i - 1], frames[i]), "0") << frames[i];
}

}  // namespace
