// Output selection: the recording mode of a resolution stepped down through what an HDMI sink
// supports (none at all gives the LCD and its line), TV kinds, the resolution-limit flag, one
// display configuration per change, the live-view windows and the car recorder's plug messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/app_status.h"
#include "apps/app_vout.h"
#include "ktest.h"
#include "vireo/app_boot.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_switch.h"

namespace {

struct Config {
  uint32_t dev, mode, scan, tv_kind;
};
std::vector<Config> configs;
int config(uint32_t dev, uint32_t mode, uint32_t scan, uint32_t tv_kind) {
  configs.push_back({dev, mode, scan, tv_kind});
  return 0;
}
int nothing() { return 0; }

struct Guard {
  app_vout_hooks_t saved = app_vout_hooks;
  Guard(uint8_t tv_system = 0) {
    configs.clear();
    user_pref.b = USER_PREF_DEFAULT;
    user_pref.set8(PREF_TV_TYPE, tv_system);
    sys_status = SYS_STATUS{};
    sys_status.vin_mode = 1;
    app_rec_status = {};
    app_vout = {};
    app_vout.override_mode = 0xFF;
    app_vout_hooks = {config, nothing, nothing, nothing};
    user_pref.set8(PREF_START_MODE, 2);  // no windows at the table's set-up
    app_vout_mode_table_init();
  }
  ~Guard() { app_vout_hooks = saved; }
};

uint32_t bit(uint8_t mode) { return uint32_t{1} << mode; }

}  // namespace

// The mode ids of each TV system.
TEST(Vout, ModeIdsByTvSystem) {
  ktest::run([] {
    Guard ntsc(0);
    EXPECT_EQ(app_vout_modes.a, 0);
    EXPECT_EQ(app_vout_modes.b, 3);
    EXPECT_EQ(app_vout_modes.c, 12);
    EXPECT_EQ(app_vout_modes.d, 1);
    EXPECT_EQ(app_vout_modes.e, 2);
    EXPECT_EQ(app_vout_modes.tv_default, 5);
    Guard pal(1);
    EXPECT_EQ(app_vout_modes.a, 9);
    EXPECT_EQ(app_vout_modes.b, 8);
    EXPECT_EQ(app_vout_modes.c, 11);
    EXPECT_EQ(app_vout_modes.d, 7);
    EXPECT_EQ(app_vout_modes.e, 4);
    EXPECT_EQ(app_vout_modes.tv_default, 6);
  });
}

// An HDMI sink's capability mask steps the recording mode down: B, D, E, the TV default; a sink
// with none of them gives the LCD mode and the line.
TEST(Vout, HdmiMasksStepDown) {
  const auto log = ktest::run([] {
    struct Row {
      uint32_t res;
      uint32_t mask;  // in NTSC mode ids
      uint8_t want;
      uint8_t scan;
    };
    const uint8_t LCD = 38;
    const Row ROWS[] = {
        {1, 0xFFFFFFFF, 3, 2},       // 1080p: A becomes B on HDMI
        {1, bit(1), 1, 2},           // D only: a 1080p recording shows in D
        {1, bit(2), 2, 2},           // E only
        {1, bit(5), 5, 1},           // the TV default only
        {1, 0, LCD, 0},              // nothing: the LCD
        {2, bit(12), 12, 2},         // C kept when supported
        {2, bit(3) | bit(1), 3, 2},  // C unsupported becomes B
        {8, bit(1), 1, 2},           // D asked and supported
        {0, bit(5), 5, 1},           // resolutions of the TV default
        // A mode the sink does not list is replaced by the nearest one it does.
        {0, bit(1) | bit(2), 2, 2},  // the TV default asked of a 720p and 480p monitor: E
        {0, bit(3), 3, 2},           // of a 1080i monitor: B
        {1, bit(12), 12, 2},         // a 1080p recording on a monitor of C alone
    };
    for (const Row& r : ROWS) {
      Guard g;
      app_vout.dev = VOUT_HDMI;
      app_vout.hdmi_mask = r.mask;
      user_pref.set32(PREF_VIDEO_RES, r.res);
      EXPECT_EQ(app_select_vout_mode(app_get_rec_vout_mode()), r.want) << r.res << " " << r.mask;
      EXPECT_EQ(app_vout.scan, r.scan) << r.res << " " << r.mask;
    }
  });
  EXPECT_NE(log.tap.find("HDMI capability does not meet requirement, use LCD"), std::string::npos);
}

TEST(Vout, TvKindsAndTheLcd) {
  ktest::run([] {
    Guard g;
    user_pref.set32(PREF_VIDEO_RES, 1);
    app_vout.dev = VOUT_TV;
    app_vout.tv_kind = 0;
    EXPECT_EQ(app_select_vout_mode(0), 5) << "a plain TV takes the TV default";
    app_vout.tv_kind = 1;
    EXPECT_EQ(app_select_vout_mode(0), 3) << "A becomes B";
    EXPECT_EQ(app_vout.scan, 2);
    EXPECT_EQ(app_select_vout_mode(12), 3) << "C becomes B";
    app_vout.dev = VOUT_LCD;
    EXPECT_EQ(app_select_vout_mode(0), 38);
    // The limit flag: only the LCD, TV default and E modes are limited; with HDMI the 1080 and
    // 720 resolutions are not.
    app_vout_set_res_limit_flag(38);
    EXPECT_EQ(app_vout.res_limit, 1);
    app_vout_set_res_limit_flag(3);
    EXPECT_EQ(app_vout.res_limit, 0);
    app_vout.dev = VOUT_HDMI;
    app_vout_set_res_limit_flag(5);
    EXPECT_EQ(app_vout.res_limit, 0);
    user_pref.set32(PREF_VIDEO_RES, 12);
    app_vout_set_res_limit_flag(5);
    EXPECT_EQ(app_vout.res_limit, 1);
  });
}

// The same mode on the same output configures the display once; a change configures again.
TEST(Vout, SameModeTwiceConfiguresOnce) {
  ktest::run([] {
    Guard g;
    app_vout.dev = VOUT_HDMI;
    app_vout.scan = 2;
    EXPECT_EQ(app_set_vout_mode(3), 0);
    EXPECT_EQ(app_set_vout_mode(3), 0);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].dev, VOUT_HDMI);
    EXPECT_EQ(configs[0].mode, 3u);
    EXPECT_EQ(configs[0].scan, 2u);
    EXPECT_EQ(app_vout.configured, 1u);
    EXPECT_EQ(app_vout.gui_layout, 0);
    app_set_vout_mode(1);
    EXPECT_EQ(configs.size(), 2u);
    app_vout.scan = 1;  // the same mode with another scan flag is a change
    app_set_vout_mode(1);
    EXPECT_EQ(configs.size(), 3u);
    // The LCD mode goes to the panel whatever the device.
    app_set_vout_mode(38);
    ASSERT_EQ(configs.size(), 4u);
    EXPECT_EQ(configs[3].dev, VOUT_LCD);
    EXPECT_EQ(app_vout.gui_layout, 1);
    // No device: nothing is configured.
    app_vout.dev = VOUT_NONE;
    app_set_vout_mode(5);
    EXPECT_EQ(configs.size(), 4u);
  });
}

// A movie's mode asked while the panel is the output (the player's choice by the movie's width,
// or a monitor just pulled): the panel in its own mode, never a TV mode the panel refuses.
TEST(Vout, AMoviesModeOnThePanelIsThePanelsMode) {
  ktest::run([] {
    Guard g;
    app_vout.dev = VOUT_HDMI;
    app_vout.scan = 2;
    app_set_vout_mode(2);
    app_vout.dev = VOUT_LCD;
    app_set_vout_mode(2);
    app_set_vout_mode(app_vout_modes.lcd2);
    ASSERT_EQ(configs.size(), 3u);
    EXPECT_EQ(configs[0].dev, VOUT_HDMI);
    EXPECT_EQ(configs[0].mode, 2u);
    EXPECT_EQ(configs[1].dev, VOUT_LCD);
    EXPECT_EQ(configs[1].mode, app_vout_modes.lcd);
    EXPECT_EQ(configs[1].scan, app_vout_modes.lcd_param);
    EXPECT_EQ(app_vout.gui_layout, 1);
    EXPECT_EQ(configs[2].mode, app_vout_modes.lcd2);
    EXPECT_EQ(configs[2].scan, app_vout_modes.lcd2_param);
  });
}

TEST(Vout, PlaybackModesAndWindows) {
  ktest::run([] {
    Guard g;
    EXPECT_EQ(app_get_play_vout_mode(1920, 1, 30), 12);
    EXPECT_EQ(app_get_play_vout_mode(1920, 1, 60), 0);
    EXPECT_EQ(app_get_play_vout_mode(1440, 0, 30), 3);
    EXPECT_EQ(app_get_play_vout_mode(1280, 1, 60), 1);
    EXPECT_EQ(app_get_play_vout_mode(640, 1, 30), 2);
    EXPECT_EQ(app_get_play_vout_mode(720, 0, 30), 5);
    EXPECT_EQ(app_get_vout_mode_720p(), 1);
    app_win_rect a{}, b{};
    ASSERT_TRUE(app_rec_window_row(15, &a, &b));
    EXPECT_EQ(a.x, 40);
    EXPECT_EQ(b.y, 48);
    EXPECT_EQ(b.w, 640);
    ASSERT_TRUE(app_rec_window_row(22, &a, &b));
    EXPECT_EQ(b.y, 49);
    user_pref.set8(PREF_VIDEO_SYSTEM, 1);
    sys_status.vin_mode = 115;
    ASSERT_TRUE(app_rec_window_row(22, &a, &b));
    EXPECT_EQ(b.y, 48) << "PAL with a PAL decoder input";
    EXPECT_FALSE(app_rec_window_row(1, &a, &b));
    EXPECT_EQ(app_vout_res_class(12), 2);
    EXPECT_EQ(app_vout_res_class(28), 1);
  });
}

// The car recorder's line-in plug keeps the resolution and its removal restores it.
TEST(Vout, LineInPlugKeepsAndRestoresTheResolution) {
  ktest::run([] {
    Guard g;
    app_table_init();
    user_pref.set32(PREF_VIDEO_RES, 7);
    rec_car_plug(0x00120000);
    EXPECT_EQ(user_pref.u32(0x8C), 7u);
    user_pref.set32(PREF_VIDEO_RES, 13);
    sys_status.mode_changed = 23;
    rec_car_plug(0x00120001);
    EXPECT_EQ(user_pref.u32(PREF_VIDEO_RES), 7u);
    EXPECT_EQ(sys_status.mode_changed, 0);
  });
}

// An HDMI plug while the car recorder runs: the mirror goes off and the output is chosen again
// for the sink (D only here); the same plug again configures nothing new.
TEST(Vout, HdmiPlugReselectsTheOutput) {
  ktest::run([] {
    Guard g;
    app_table_init();
    const app_service_hooks_t saved = app_service_hooks;
    app_service_hooks.hdmi_sink = [](uint32_t* mask) {
      *mask = bit(1);
      return 0;
    };
    user_pref.set32(PREF_VIDEO_RES, 1);
    app_vout.mirror[0] = 1;
    sys_status.hdmi_plugin_flag = 1;
    EXPECT_EQ(rec_car_plug(0x0012000A), 0);
    EXPECT_EQ(app_vout.mirror[0], 0);
    EXPECT_EQ(app_vout.dev, VOUT_HDMI);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].dev, VOUT_HDMI);
    EXPECT_EQ(configs[0].mode, 1u);
    rec_car_plug(0x0012000A);
    EXPECT_EQ(configs.size(), 1u);
    // Unplugged: back to the panel.
    sys_status.hdmi_plugin_flag = 0;
    rec_car_plug(0x0012000B);
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[1].dev, VOUT_LCD);
    EXPECT_EQ(configs[1].mode, 38u);
    app_service_hooks = saved;
  });
}
