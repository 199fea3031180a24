// The shared widgets: tables of their texts (times, the 12-hour clock, bit-rate labels, file
// labels by label mode with names too short for the offsets, the play-speed icons), the status
// message's eight blinks on the application timer, and golden panel frames of every status
// message, the card-state box and the three-button dialog, compared by ImageMagick's
// `compare -metric AE` with the checked-in frames (CARDV_GOLDEN_UPDATE=1 writes them anew). And
// the recording stamp's layout as a table worked out by hand, and its video pass's areas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appfw/amp_gfx.h"
#include "appfw/gengine.h"
#include "apps/app_dialog.h"
#include "apps/app_keywin.h"
#include "apps/app_stamp.h"
#include "gui_board.h"
#include "drv_time.h"
#include "host.h"
#include "vireo/app_gui.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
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
  EXPECT_EQ(gui_status_msg_string(GUI_STATUS_FORMAT_ADVICE), 0x5u);  // "Format card?"
  EXPECT_EQ(gui_status_msg_string(15), 0x11u);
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
  ASSERT_EQ(gui_board::start(app_gui_palette(), app_gui_alpha()), 0);
  ASSERT_EQ(AMP_gobj_set_osd_param(APP_OSD_TRANSPARENT), 0);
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

// Each frame against its checked-in golden PNG (CARDV_GOLDEN_UPDATE=1 writes them anew); and each
// a picture of its own: no two frames in a row alike.
void judge_golden(const std::vector<std::string>& frames) {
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
  for (size_t i = 1; i < frames.size(); ++i)
    EXPECT_NE(differing(frames[i - 1], frames[i]), "0") << frames[i];
}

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
  judge_golden(frames);
}

// ---- the recording stamp's layout ----

// One row: the layout's inputs, and the object's place worked out by hand from the layout rules
// for the picture of that resolution choice (W x H): offsets, draw size as a factor of the text's
// width t in the font, and x, y as "W - offset_x - draw_w" and "H - offset_y - draw_h - lift".
struct layout_row {
  const char* name;
  int type;
  uint8_t style;
  uint32_t res;  // resolution choice
  char rule;     // 'g' generic, 't' time and seconds, 'p' plate
  uint32_t photo_size;
  int32_t W, H, font;
  int32_t offset_x, offset_y;
  double tw;     // draw width = trunc(tw x t)
  int32_t draw_h;
  int32_t lift;
};

TEST(StampLayout, TableOfPlacesByTypeStyleResolutionAndWidth) {
  const layout_row rows[] = {
      // generic (date, GPS line): offset_y H/15, offset_x W/15 (offset_y below 848)
      {"R2 1920 date", 1, 1, 2, 'g', 0, 1920, 1080, 35, 128, 72, 1, 35, 0},
      {"R9 1280 date", 1, 1, 9, 'g', 0, 1280, 720, 35, 85, 48, 1, 35, 0},
      {"R13 848 date", 1, 1, 13, 'g', 0, 848, 480, 35, 56, 32, 0.75, 35, 0},
      {"R15 640 date", 1, 1, 15, 'g', 0, 640, 480, 35, 32, 32, 0.75, 35, 0},
      {"R5 1440 date", 1, 1, 5, 'g', 0, 1440, 1080, 35, 96, 72, 0.75, 35, 0},
      {"R5 type 3 on HDMI: 1920", 3, 1, 5, 'g', 0, 1920, 1080, 35, 128, 72, 1, 35, 0},
      // time and seconds, style 3: R 15 -30 / +20, R 13 -55 / W/15 - 30, R 9 -90 / +90, else -100 / +95
      {"R2 style 3 time", 1, 3, 2, 't', 0, 1920, 1080, 35, 67, -28, 1, 35, 0},
      {"R9 style 3 time", 1, 3, 9, 't', 0, 1280, 720, 35, 48, -42, 1, 35, 0},
      {"R13 style 3 time", 1, 3, 13, 't', 0, 848, 480, 35, 26, -23, 1, 35, 0},
      {"R15 style 3 time", 1, 3, 15, 't', 0, 640, 480, 35, 22, 2, 0.75, 35, 0},
      // time and seconds, styles 0-2: R 15 +5, else -30; offset_x W/15 (offset_y below 848)
      {"R15 style 1 time", 1, 1, 15, 't', 0, 640, 480, 35, 37, 37, 0.75, 35, 0},
      {"R9 style 1 time", 1, 1, 9, 't', 0, 1280, 720, 35, 85, 18, 1, 35, 0},
      // plate, style 3: R 2 -140 / +140, R 9 -80 / +80, R 13 -60 / W/15 - 30, R 15 -40 / +30;
      // lift by width: 640, 848, 1440 80; 1280 100; others 150
      {"R2 style 3 plate", 1, 3, 2, 'p', 0, 1920, 1080, 35, 72, -68, 1, 35, 150},
      {"R9 style 3 plate", 1, 3, 9, 'p', 0, 1280, 720, 35, 48, -32, 1, 35, 100},
      {"R13 style 3 plate", 1, 3, 13, 'p', 0, 848, 480, 35, 26, -28, 1, 35, 80},
      {"R15 style 3 plate", 1, 3, 15, 'p', 0, 640, 480, 35, 22, -8, 0.75, 35, 80},
      // plate, styles 0-2: R 15 -50, R 2 -110, else -70; W/15, and offset_y + 50 below 848 at R 15
      {"R15 style 1 plate", 1, 1, 15, 'p', 0, 640, 480, 35, 32, -18, 0.75, 35, 80},
      {"R2 style 1 plate", 1, 1, 2, 'p', 0, 1920, 1080, 35, 128, -38, 1, 35, 150},
      {"R9 style 0 plate", 1, 0, 9, 'p', 0, 1280, 720, 35, 85, -22, 1, 35, 100},
      // a small picture (type 8, 432 x 240): font 12 at 0.6
      {"type 8 date", 8, 1, 2, 'g', 0, 432, 240, 12, 16, 16, 0.6, 7, 0},
      // a still picture (type 2, 2592 x 1944): scale (1944/27)/35 = 2.057 (at least 1.2)
      {"type 2 date", 2, 1, 2, 'g', 0, 2592, 1944, 35, 172, 129, 72.0 / 35, 72, 0},
      // still time and plate: replaced by (t, font), 0.75 of it with photo_size 1; lift 20 / 150
      {"type 2 time, photo_size 1", 2, 1, 2, 't', 1, 2592, 1944, 35, 172, 99, 0.75, 26, 20},
      {"type 2 plate", 2, 1, 2, 'p', 0, 2592, 1944, 35, 172, 19, 1, 35, 150},
  };
  struct got_t {
    osd_blend_obj_t o;
    int32_t t;
  };
  std::vector<got_t> got;
  run_board([&] {
    start_gui();
    sys_status.vin_mode = 1;
    stamp_status.small_pic_w = 432;
    stamp_status.small_pic_h = 240;
    stamp_status.vout_dev = 2;
    app_stamp_hooks.still_size = [](uint32_t, uint32_t* w, uint32_t* h) {
      *w = 2592;
      *h = 1944;
      return 0;
    };
    AMP_gobj_set_str_text(0, 7, u"02/01/2014 03:04:05");
    for (const layout_row& r : rows) {
      user_pref.set32(PREF_VIDEO_RES, r.res);
      user_pref.set8(PREF_STAMP, r.style);
      user_pref.set32(PREF_PHOTO_SIZE, r.photo_size);
      osd_blend_obj_t o{};
      if (r.rule == 'g') app_stamp_obj_layout(r.type, &o, 7);
      else if (r.rule == 't') app_stamp_str_dimension(r.type, &o, 7);
      else app_stamp_blend_obj_setup(r.type, &o, 7);
      got.push_back({o, AMP_gobj_cmd1e(7, static_cast<uint32_t>(r.font))});
    }
  });
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) {
    const layout_row& r = rows[i];
    const osd_blend_obj_t& o = got[i].o;
    const int32_t t = got[i].t;
    SCOPED_TRACE(r.name);
    ASSERT_GT(t, 100);
    const auto dw = static_cast<int32_t>(r.tw * t);
    EXPECT_EQ(o.encode_w, r.W);
    EXPECT_EQ(o.encode_h, r.H);
    EXPECT_EQ(o.layout_id, r.font);
    EXPECT_EQ(o.w, t + 6);
    EXPECT_EQ(o.offset_x, r.offset_x);
    EXPECT_EQ(o.offset_y, r.offset_y);
    EXPECT_EQ(o.draw_w, dw);
    EXPECT_EQ(o.draw_h, r.draw_h);
    EXPECT_EQ(o.x, r.W - r.offset_x - dw);
    EXPECT_EQ(o.y, r.H - r.offset_y - r.draw_h - r.lift);
    EXPECT_EQ(o.valid, 1);
  }
}

// The video pass on the car recorder's screen: style 1 with an unchanged date draws nothing new
// and requests its area again with the same buffers; style 3 with an empty plate starts the line
// with the date, draws the logo into slot 0 and moves every text one slot up (three areas); a
// clock in 2040 shows 2014 and is set back.
TEST(StampVideoPass, UnchangedDateReusesItsBuffersAndStyleThreeTakesThreeSlots) {
  uint32_t draws[3] = {}, addr[2] = {}, count[3] = {};
  stamp_blend_area logo{}, line{}, gps{};
  osd_blend_obj_t date{};
  std::u16string text;
  time_tm after{};
  run_board([&] {
    start_gui();
    ASSERT_EQ(AMP_gobj_gblend_config(APP_GBLEND_POOL), 0);
    sys_status.vin_mode = 1;
    app_cur_id = APP_CAR_RECORDER;
    user_pref.set32(PREF_VIDEO_RES, 9);
    user_pref.set8(PREF_STAMP, 1);
    user_pref.set8(0xA4, 0);  // no plate
    user_pref.set8(0xB4, 0);  // no logo
    const time_tm t{5, 4, 3, 2, 0, 2014, 0, 0, 0};
    time_set(&t);
    app_stamp_reset_video();
    stamp_status.stamp_relayout = 1;
    app_stamp_date_time(1);
    draws[0] = app_stamp_draws();
    addr[0] = app_stamp_area(0).y_addr;
    count[0] = app_stamp_config().count;
    app_stamp_date_time(1);  // the same date: nothing drawn
    draws[1] = app_stamp_draws();
    addr[1] = app_stamp_area(0).y_addr;
    count[1] = app_stamp_config().count;

    user_pref.set8(PREF_STAMP, 3);
    std::memset(&user_pref.b[0xA6], 0, 12);
    const time_tm late{5, 4, 3, 2, 0, 2040, 0, 0, 0};
    time_set(&late);
    user_pref.set32(PREF_VIDEO_RES, 2);
    app_stamp_reset_video();
    stamp_status.stamp_relayout = 1;
    app_stamp_date_time(1);
    draws[2] = app_stamp_draws();
    count[2] = app_stamp_config().count;
    logo = app_stamp_area(0);
    line = app_stamp_area(1);
    gps = app_stamp_area(2);
    date = app_stamp_obj(STAMP_DATE);
    const char16_t* s = nullptr;
    AMP_gobj_get_str(7, &s);
    if (s) text = s;
    time_get(&after);
  });
  EXPECT_GT(draws[0], 0u);
  EXPECT_EQ(draws[1], draws[0]) << "an unchanged date is not drawn again";
  EXPECT_EQ(addr[1], addr[0]) << "and is handed over with its last buffers";
  EXPECT_NE(addr[0], 0u);
  EXPECT_EQ(count[0], 1u);
  EXPECT_EQ(count[1], 1u);
  EXPECT_EQ(count[2], 3u);
  EXPECT_EQ(text, u"02/01/2014 03:04:05") << "an empty plate: the line starts with the date";
  EXPECT_EQ(after.tm_year, 2014);
  // The logo of the car recorder at R 2: drawn 150 x 57 at (1720, 60).
  EXPECT_EQ(logo.enable, 1);
  EXPECT_EQ(logo.x, 1720u);
  EXPECT_EQ(logo.y, 60u);
  // The line at (x + 2h, y + h) (no move at R 2), inside the 1920 x 1080 picture.
  const int32_t h = date.draw_h;
  EXPECT_EQ(line.enable, 1);
  EXPECT_EQ(static_cast<int32_t>(line.x), std::min(date.x + 2 * h, (1920 - line.width) & ~1));
  EXPECT_EQ(static_cast<int32_t>(line.y), std::min(date.y + h, (1080 - line.height) & ~1));
  EXPECT_EQ(gps.enable, 1);
  EXPECT_GE(draws[2], draws[1] + 3) << "logo, line and GPS line";
}

// The still pass of a photo (type 2, style 1 with the plate): the video pass's mode 4, then the
// still layout (the date for the small picture, the plate for the still) and mode 5 with the
// date in slot 0 at its laid-out place and the plate's slot 1.
TEST(StampStillPass, DateAndPlateAtTheStillLayoutWithModeFive) {
  rec_gblend_arg_t config{};
  stamp_blend_area date_area{}, plate_area{};
  osd_blend_obj_t date{}, plate{};
  run_board([&] {
    start_gui();
    ASSERT_EQ(AMP_gobj_gblend_config(APP_GBLEND_POOL), 0);
    sys_status.vin_mode = 1;
    app_cur_id = APP_PHOTO;
    stamp_status.small_pic_w = 432;
    stamp_status.small_pic_h = 240;
    app_stamp_hooks.still_size = [](uint32_t, uint32_t* w, uint32_t* h) {
      *w = 2592;
      *h = 1944;
      return 0;
    };
    user_pref.set32(PREF_VIDEO_RES, 2);
    user_pref.set32(PREF_PHOTO_SIZE, 0);
    user_pref.set8(PREF_STAMP, 1);
    user_pref.set8(0xA4, 1);
    user_pref.set8(0xB4, 0);
    std::memset(&user_pref.b[0xA6], 0, 12);
    std::memcpy(&user_pref.b[0xA6], "AB123", 5);
    app_stamp_reset_photo();
    stamp_status.stamp_relayout = 1;
    app_stamp_date_time(2);
    config = app_stamp_config();
    date_area = app_stamp_area(0);
    plate_area = app_stamp_area(1);
    date = app_stamp_obj(STAMP_DATE);
    plate = app_stamp_obj(STAMP_PLATE);
  });
  EXPECT_EQ(config.target, 5);
  EXPECT_EQ(config.count, 2);
  EXPECT_EQ(date.encode_w, 432);
  EXPECT_EQ(date.layout_id, 12);
  EXPECT_EQ(plate.encode_w, 2592);
  EXPECT_EQ(plate.layout_id, 35);
  EXPECT_EQ(date_area.enable, 1);
  EXPECT_EQ(static_cast<int32_t>(date_area.x), std::min(date.x, (432 - date_area.width) & ~1));
  EXPECT_EQ(static_cast<int32_t>(date_area.y), std::min(date.y, (240 - date_area.height) & ~1));
  // The plate at the still's 35-pixel font is drawn whole into the large buffer, at its
  // laid-out place.
  EXPECT_EQ(plate_area.enable, 1);
  EXPECT_NE(plate_area.y_addr, 0u);
  EXPECT_GE(static_cast<int32_t>(plate_area.width), plate.draw_w);
  EXPECT_EQ(plate.x, 2592 - 172 - plate.draw_w);
}


// ---- the player's widgets ----

bool shown_any(uint32_t id) {
  for (uint32_t l = 0; l < 8; ++l)
    if (gobj_layer_find(0, l, id) >= 0) return true;
  return false;
}
const GOBJ& obj(uint32_t layout, uint32_t id) { return *gobj_builtin_layout(layout)[id]; }
std::string str_of(uint32_t id) {
  std::string out;
  if (const char16_t* u = gobj_get_str(id))
    for (; *u; ++u) out += static_cast<char>(*u);
  return out;
}

// A media information record with a movie's or a picture's date texts.
std::vector<uint32_t> media_record(uint32_t type, const char* date, const char* time_text,
                                   uint32_t ms = 0) {
  std::vector<uint32_t> info(GUI_MEDIA_INFO_WORDS, 0);
  info[0] = type;
  auto* b = reinterpret_cast<char*>(info.data());
  if (type == 2) {
    std::strncpy(b + 24, date, 35);
  } else {
    std::strncpy(b + 64, date, 23);
    std::strncpy(b + 88, time_text, 11);
    info[25] = static_cast<uint32_t>(std::strlen(date));
    info[26] = static_cast<uint32_t>(std::strlen(time_text));
    info[4] = ms;
  }
  return info;
}

TEST(PlayerWidgets, FileDatesFromPicturesAndMoviesAndTextsTooShort) {
  struct row {
    uint32_t type;
    const char* date;
    const char* time_text;
    const char* want;
  } rows[] = {
      {2, "2014:01:02 03:04:05", "", "01.02 03:04"},
      {2, "2014:12:31 23:59", "", "12.31 23:59"},
      {2, "2014:0", "", "0"},        // a short date: what it holds
      {2, "", "", ""},
      {1, "2014-01-02", "03:04:05", "01.02 03:04"},
      {1, "2014-01-02", "03", "01.02 03"},
      {1, "2014-0", "03:04:05", "0 03:04"},
      {1, "2014-01-02 with a long tail", "03:04:05", ""},  // the two texts reach 32
      {3, "2014-01-02", "03:04:05", ""},
  };
  for (const row& r : rows) {
    const std::vector<uint32_t> info = media_record(r.type, r.date, r.time_text);
    char out[24];
    app_gui_file_date_text(info.data(), out);
    EXPECT_STREQ(out, r.want) << r.type << " " << r.date;
  }
}

std::vector<uint32_t> fake_info;
uint32_t fake_size;
int32_t fake_cur_file(uint32_t, char16_t* out, uint32_t) {
  const char16_t name[] = u"A:\\DCIM\\100MEDIA\\FILE0001.MP4";
  std::copy(std::begin(name), std::end(name), out);
  return fake_info.empty() ? -1 : 0;
}
int32_t fake_media_info(const char16_t*, uint32_t* info) {
  if (fake_info.empty()) return -1;
  std::copy(fake_info.begin(), fake_info.end(), info);
  return 0;
}
int32_t fake_file_size(uint32_t, const char16_t*, uint32_t* size) {
  *size = fake_size;
  return fake_size ? 0 : -1;
}

TEST(PlayerWidgets, TheFilePageShowsDateSizeAndDurationAndHidesWithoutInformation) {
  const gui_file_hooks_t saved = gui_file_hooks;
  gui_file_hooks = {fake_cur_file, fake_media_info, fake_file_size};
  struct seen {
    int rc;
    bool date, size, dur;
    std::string d, s, t;
  } movie{}, picture{}, unread{}, none{};
  int32_t secs = 0;
  run_board([&] {
    start_gui();
    const auto look = [&](seen& v) {
      v.rc = app_gui_filesize_str(2);
      v.date = shown_any(0x54), v.size = shown_any(0x55), v.dur = shown_any(0x56);
      v.d = str_of(0x3EA), v.s = str_of(0x3EB), v.t = str_of(3);
    };
    fake_info = media_record(1, "2014-01-02", "03:04:05", 3661500);
    fake_size = 25u << 20 | 12345;
    look(movie);
    secs = gui_file_duration();
    fake_info = media_record(2, "2014:05:06 07:08:09", "");
    fake_size = 0;  // the size cannot be read
    look(picture);
    fake_info.clear();
    look(none);
    unread = none;
  });
  gui_file_hooks = saved;
  EXPECT_EQ(movie.rc, 0);
  EXPECT_TRUE(movie.date && movie.size && movie.dur);
  EXPECT_EQ(movie.d, "01.02 03:04");
  EXPECT_EQ(movie.s, "25MB");
  EXPECT_EQ(movie.t, "01:01:01");
  EXPECT_EQ(secs, 3661);
  EXPECT_EQ(picture.rc, 0);
  EXPECT_TRUE(picture.date && picture.size);
  EXPECT_FALSE(picture.dur);
  EXPECT_EQ(picture.d, "05.06 07:08");
  EXPECT_EQ(picture.s, "0MB");
  EXPECT_EQ(none.rc, -1);
  EXPECT_FALSE(none.date);
}

TEST(PlayerWidgets, EditBarPlacesToTheNearestPixelPerLayout) {
  struct row {
    uint32_t layout, p, t;
    uint16_t want;
  } rows[] = {
      {0, 0, 100, 180},  {0, 50, 100, 480}, {0, 100, 100, 780}, {0, 1, 3, 380},
      {0, 2, 7, 351},    {0, 5, 7, 609},    {1, 1, 3, 142},     {1, 1, 8, 95},
      {1, 3, 16, 109},   {0, 7, 0, 180},    {0, 9, 4, 780},     {2, 1, 2, 480},
  };
  for (const row& r : rows)
    EXPECT_EQ(gui_edit_bar_x(r.layout, r.p, r.t), r.want) << r.layout << " " << r.p << "/" << r.t;
  uint16_t knob = 0, in = 0, out = 0, range_x = 0, range_w = 0;
  bool all = false, hidden = true;
  run_board([&] {
    start_gui();
    gui_edit_knob_draw(30, 60);
    gui_edit_mark_draw(0, 10, 60);
    gui_edit_mark_draw(1, 40, 60);
    gui_edit_range_draw(40, 10, 60);  // in either order
    knob = obj(0, 0x148).x, in = obj(0, 0x14A).x, out = obj(0, 0x14B).x;
    range_x = obj(0, 0x149).x, range_w = obj(0, 0x149).w;
    all = shown_any(0x148) && shown_any(0x149) && shown_any(0x14A) && shown_any(0x14B);
    gui_edit_bar_hide();
    for (uint32_t o = 0x148; o <= 0x14B; ++o) hidden &= !shown_any(o);
  });
  EXPECT_EQ(knob, 480);
  EXPECT_EQ(in, 280);
  EXPECT_EQ(out, 580);
  EXPECT_EQ(range_x, 280);
  EXPECT_EQ(range_w, 300);
  EXPECT_TRUE(all);
  EXPECT_TRUE(hidden);
}

int32_t zoom_total, zoom_cur;
int fake_zoom(int32_t* total, int32_t* cur) {
  *total = zoom_total;
  *cur = zoom_cur;
  return 0;
}

TEST(PlayerWidgets, TheZoomBarFollowsTheStepAndGoesAfterFiveSeconds) {
  const gui_dzoom_hooks_t saved = gui_dzoom_hooks;
  gui_dzoom_hooks = {fake_zoom};
  struct row {
    int32_t total, cur;
    uint16_t x;
  } rows[] = {
      {10, 0, 330 + 300 - 51},  // all the way: pulled back inside the bar
      {10, 5, 330 + 150},
      {10, 10, 330},
      {10, -3, 330 + 300 - 51},
      {0, 0, 330},  // no steps
  };
  std::vector<uint16_t> xs;
  uint16_t hl_w = 0;
  int shown_until = -1;
  bool removed = false;
  run_board([&] {
    start_gui();
    for (const row& r : rows) {
      zoom_total = r.total, zoom_cur = r.cur;
      gui_dzoom_bar_draw();
      xs.push_back(obj(0, 0xF0).x);
    }
    hl_w = obj(0, 0xF0).w;
    app_timer_register(TIMER_4HZ, gui_dzoom_bar_tick);
    for (int tick = 1; tick <= 21; ++tick) {
      app_timer_handler(TIMER_4HZ);
      if (shown_any(0xF0) && shown_any(0xEC)) shown_until = tick;
    }
    removed = true;
    for (auto cb : app_timer_get(TIMER_4HZ).callbacks) removed &= cb != gui_dzoom_bar_tick;
  });
  gui_dzoom_hooks = saved;
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(xs[i], rows[i].x) << i;
  EXPECT_EQ(hl_w, 51);
  EXPECT_EQ(shown_until, 19);  // 20 ticks of 250 ms
  EXPECT_TRUE(removed);
}

TEST(PlayerWidgets, MeterBarsStandOnTheirBaseLine) {
  uint16_t y0 = 0, h0 = 0, y1 = 0, h1 = 0, x1 = 0;
  bool third = true, ninth = true, first = false;
  run_board([&] {
    start_gui();
    const uint8_t levels[10] = {100, 50, 0, 250, 10, 10, 10, 10, 10, 10};
    gui_audio_meter_draw(10, levels);  // more bars than the meter has
    y0 = obj(0, 0x27).y, h0 = obj(0, 0x27).h;
    y1 = obj(0, 0x28).y, h1 = obj(0, 0x28).h, x1 = obj(0, 0x28).x;
    first = shown_any(0x27);
    third = shown_any(0x29);
    ninth = shown_any(0x27 + 8);
  });
  EXPECT_TRUE(first);
  EXPECT_EQ(h0, 120);
  EXPECT_EQ(y0, 340);
  EXPECT_EQ(h1, 60);
  EXPECT_EQ(y1, 400);
  EXPECT_EQ(x1, 870);
  EXPECT_FALSE(third);  // level 0
  EXPECT_FALSE(ninth);
}

uint16_t picture[4];
int32_t fake_picture(uint16_t out[4]) {
  std::copy(std::begin(picture), std::end(picture), out);
  return picture[2] ? 0 : -1;
}

TEST(PlayerWidgets, PictureFramesFollowThePlayersGeometryOrHide) {
  const gui_player_hooks_t saved = gui_player_hooks;
  gui_player_hooks = {fake_picture};
  bool on = false, off = true, no_player = true;
  uint16_t c88 = 0, c89 = 0;
  run_board([&] {
    start_gui();
    picture[0] = 40, picture[1] = 30, picture[2] = 280, picture[3] = 180;
    app_gui_show_objs_136_137(1);
    on = shown_any(0x88) && shown_any(0x89);
    c88 = obj(0, 0x88).colour, c89 = obj(0, 0x89).colour;
    app_gui_show_objs_136_137(0);
    off = shown_any(0x88) || shown_any(0x89);
    picture[2] = 0;
    app_gui_show_objs_136_137(1);
    no_player = shown_any(0x88) || shown_any(0x89);
  });
  gui_player_hooks = saved;
  EXPECT_TRUE(on);
  EXPECT_EQ(c89, 36 << 8 | 60);
  EXPECT_EQ(c88, 11 << 8 | 60);
  EXPECT_FALSE(off);
  EXPECT_FALSE(no_player);
}

// ---- the dialog's keys and closing messages, the busy animation ----

std::vector<uint32_t> parent_msgs;
int parent_on_message(uint32_t msg, uint32_t, uint32_t) {
  parent_msgs.push_back(msg);
  return 5;
}
int item_result[3] = {10, 11, 12};
int item0() { return item_result[0]; }
int item1() { return item_result[1]; }
int item2() { return item_result[2]; }

TEST(Dialog, KeysByKindAndClosingMessagesGoToTheParent) {
  struct step_row {
    uint32_t kind, sel;
    uint32_t msg;
    uint32_t want_sel;
  } steps[] = {
      {1, 0, 0xFFFE0001, 0}, {1, 0, 0xFFFE0000, 0},  // kind 1: arrows ignored
      {2, 0, 0xFFFE0001, 2}, {2, 2, 0xFFFE0001, 2}, {2, 2, 0xFFFE0000, 0},
      {3, 0, 0xFFFE0001, 1}, {3, 1, 0xFFFE0001, 2}, {3, 2, 0xFFFE0001, 2},
      {3, 0, 0xFFFE0000, 0}, {3, 1, 0xFFFE0002, 1}, {3, 1, 0xFFFE0003, 1},
  };
  APP_DESC parent{}, child{}, cal{};
  parent.on_message = parent_on_message;
  child.parent = 40;
  std::vector<uint32_t> sels;
  std::vector<int> results;
  std::vector<bool> open_after;
  run_board([&] {
    start_gui();
    APP_DESC* old[3] = {app_table[40], app_table[41], app_table[APP_CAL_POPUP]};
    const int32_t old_cur = app_cur_id;
    app_table[40] = &parent;
    app_table[41] = &child;
    app_table[APP_CAL_POPUP] = &cal;
    cal.parent = 40;
    app_cur_id = 41;
    for (const step_row& r : steps) {
      gui_dialog_t d{r.kind, "Delete?", 0, r.sel, r.sel, {{"Yes", item0}, {"No", item1}, {"Cancel", item2}}};
      results.push_back(gui_dialog_on_key(&d, r.msg));
      sels.push_back(d.sel);
    }
    gui_dialog_t d{3, "Delete?", 0, 1, 1, {{"Yes", item0}, {"No", item1}, {"Cancel", item2}}};
    const auto key = [&](uint32_t msg) {
      results.push_back(gui_dialog_on_key(&d, msg));
      open_after.push_back(gui_dialog_shown() == &d && shown_any(0x136));
    };
    key(0xFFFE0011);  // SET: item 1's result, closed
    key(0xFFFE0010);  // the menu key: item 2
    key(0xF0010001);  // to the parent
    key(0xF0020004);
    app_cur_id = APP_CAL_POPUP;
    key(0xF0010001);  // not from the calibration pop-up
    app_cur_id = 41;
    key(0xF0020001);  // not busy: ignored, still open
    child.gflags |= APP_BUSY;
    key(0xF0020001);  // busy: closed, refused
    key(0x12345678);
    app_table[40] = old[0];
    app_table[41] = old[1];
    app_table[APP_CAL_POPUP] = old[2];
    app_cur_id = old_cur;
    gui_dialog_hide();
  });
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(sels[i], steps[i].want_sel) << i;
    EXPECT_EQ(results[i], 0) << i;
  }
  const std::vector<int> want = {11, 12, 5, 5, -1, 0, -1, -1};
  EXPECT_EQ(std::vector<int>(results.begin() + std::size(steps), results.end()), want);
  EXPECT_EQ(open_after, (std::vector<bool>{false, false, false, false, false, true, false, true}));
  EXPECT_EQ(parent_msgs, (std::vector<uint32_t>{0xF0010001, 0xF0020004}));
}

TEST(Busy, ProcessingDotsStepsAndStop) {
  std::vector<std::string> texts;
  std::vector<int> shown_steps;
  bool frame = false, box = false, second = false, gone = true;
  uint32_t steps_after = 99;
  run_board([&] {
    start_gui();
    gui_busy_t b{0x3F1, 3, 7, 4, 1, 0x3F4, 0};
    gui_busy_start(&b);
    frame = shown_any(0x136) && shown_any(0x137) && shown_any(0x138) && shown_any(0x139);
    box = shown_any(0x13D);
    second = shown_any(0x13C) && !shown_any(0x13A);
    for (int i = 0; i < 5; ++i) {
      gui_busy_text_step(&b);
      texts.push_back(str_of(0x3F1));
    }
    for (int i = 0; i < 5; ++i) {
      gui_busy_step(&b);
      int n = 0;
      for (uint32_t o = 0x13E; o < 0x13E + 3; ++o) n += shown_any(o);
      shown_steps.push_back(n);
    }
    gui_busy_stop(&b);
    steps_after = b.step;
    for (uint32_t o = 0x136; o <= 0x141; ++o) gone &= !shown_any(o);
  });
  EXPECT_TRUE(frame);
  EXPECT_TRUE(box);
  EXPECT_TRUE(second);
  EXPECT_EQ(texts, (std::vector<std::string>{"Processing.", "Processing..", "Processing...",
                                             "Processing", "Processing."}));
  EXPECT_EQ(shown_steps, (std::vector<int>{1, 2, 3, 0, 1}));
  EXPECT_EQ(steps_after, 0u);
  EXPECT_TRUE(gone);
}

TEST(PlayerWidgets, GoldenPanelFrames) {
  hosttest::TempDir dir;
  std::vector<std::string> frames;
  const gui_file_hooks_t saved_file = gui_file_hooks;
  const gui_dzoom_hooks_t saved_zoom = gui_dzoom_hooks;
  const gui_player_hooks_t saved_player = gui_player_hooks;
  gui_file_hooks = {fake_cur_file, fake_media_info, fake_file_size};
  gui_dzoom_hooks = {fake_zoom};
  gui_player_hooks = {fake_picture};
  run_board([&] {
    start_gui();
    fake_info = media_record(1, "2014-01-02", "03:04:05", 3661500);
    fake_size = 25u << 20;
    app_gui_filesize_str(2);
    frames.push_back(shot(dir, "player_filepage"));
    for (uint32_t o = 0x54; o <= 0x56; ++o) AMP_gobj_hide(o);
    gui_edit_range_draw(10, 40, 60);
    gui_edit_mark_draw(0, 10, 60);
    gui_edit_mark_draw(1, 40, 60);
    gui_edit_knob_draw(25, 60);
    frames.push_back(shot(dir, "player_editbar"));
    gui_edit_bar_hide();
    const uint8_t levels[8] = {90, 70, 50, 30, 10, 30, 50, 70};
    gui_audio_meter_draw(8, levels);
    frames.push_back(shot(dir, "player_meter"));
    gui_audio_meter_draw(0, nullptr);
    zoom_total = 10, zoom_cur = 4;
    gui_dzoom_bar_draw();
    frames.push_back(shot(dir, "player_zoombar"));
    for (uint32_t o = 0xEC; o <= 0xF0; ++o) AMP_gobj_hide(o);
    picture[0] = 60, picture[1] = 40, picture[2] = 240, picture[3] = 160;
    app_gui_show_objs_136_137(1);
    frames.push_back(shot(dir, "player_frames"));
    app_gui_show_objs_136_137(0);
    gui_busy_t b{0x3F1, 3, 0, 4, 0, 0, 2};
    gui_busy_start(&b);
    gui_busy_text_step(&b);  // "Processing..."
    gui_busy_step(&b);
    gui_busy_step(&b);
    frames.push_back(shot(dir, "busy"));
    gui_busy_stop(&b);
  });
  gui_file_hooks = saved_file;
  gui_dzoom_hooks = saved_zoom;
  gui_player_hooks = saved_player;
  judge_golden(frames);
}


// The keyboards on the panel: every key with its bitmap, the key under the cursor highlighted,
// the typed text above them.
TEST(Keyboards, GoldenPanelFrames) {
  hosttest::TempDir dir;
  std::vector<std::string> frames;
  run_board([&] {
    start_gui();
    std::memset(&user_pref.b[0xA6], 0, 12);
    std::memcpy(&user_pref.b[0xA6], "A12", 3);
    plate_window_start();
    frames.push_back(shot(dir, "keys_plate"));
    for (uint32_t k : {0xFFFE0002u, 0xFFFE0001u, 0xFFFE0001u, 0xFFFE0011u})  // down, right, right, set
      plate_window_on_msg(k);
    frames.push_back(shot(dir, "keys_plate_typed"));
    plate_window_on_msg(0xFFFE0026);  // closed, nothing kept
    std::memset(&user_pref.b[0xB8], 0, 5);
    std::memcpy(&user_pref.b[0xB8], "80", 2);
    over_speed_window_start();
    frames.push_back(shot(dir, "keys_speed"));
    over_speed_window_on_msg(0xFFFE0026);
    frames.push_back(shot(dir, "keys_closed"));
  });
  judge_golden(frames);
}

}  // namespace
