// The GUI object engine on the panel through the graphics wrappers: golden frames after show, hide,
// move and recolour sequences (hold on and off, single and double buffered) equal, by
// ImageMagick's `compare -metric AE`, the frame of the final set drawn once on a fresh board; the
// wrappers' channel rules, hit tests through layers, background colour over what is shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "appfw/amp_gfx.h"
#include "appfw/gengine.h"
#include "display_rig.h"
#include "gres_host_io.h"
#include "host.h"
#include "lcd.h"
#include "mw/graphics.h"

namespace {

using namespace display_rig;
using mwboard::count_of;

// A 320 x 240 layout of filled boxes: 1 red on layer 1, 2 blue on layer 3, 3 red on layer 2.
constexpr GOBJ box(uint32_t layer, uint16_t colour, uint16_t x, uint16_t y, uint16_t w,
                   uint16_t h) {
  return {static_cast<uint16_t>(GOBJ_TYPE_SHAPE | layer << 8 | 5), colour, 0, x, y, w, h, 0, 0};
}
GOBJ screen{GOBJ_TYPE_SCREEN, 0, 0, 0, 0, 320, 240, 0, 0};
GOBJ boxes[3];
GOBJ* const objs[] = {&screen, &boxes[0], &boxes[1], &boxes[2], nullptr};
const GOBJ_LAYOUT layouts[] = {objs};

void reset_boxes() {
  boxes[0] = box(1, 0x0101, 40, 40, 80, 60);
  boxes[1] = box(3, 0x0202, 200, 100, 60, 60);
  boxes[2] = box(2, 0x0101, 200, 150, 60, 40);
}

int32_t set_param(uint32_t id, uint32_t v) { return AMP_graphics_cmd(GFX_SET, id, v); }

// The display manager and the graphics module with the object engine, the boxes as stored.
void start_engine() {
  start_display();
  set_palette();
  reset_boxes();
  ASSERT_GE(AMP_graphics_cmd(GFX_INSTALL, reinterpret_cast<uintptr_t>(&gfx_graphics_desc), 0), 0);
  gobj_graphics_install();
}

// The panel at 360 x 240 showing the 320 x 240 OSD (20 pixels in) drawn by the object engine.
void start_panel(bool hold, bool double_buffered) {
  start_engine();
  ASSERT_EQ(AMP_gobj_set_scaling(0), 0);
  ASSERT_EQ(set_param(0xB5008001, hold ? 1 : 0), 0);
  if (double_buffered) {
    ASSERT_EQ(AMP_gobj_enable_osd(), 0);
  }
  ASSERT_EQ(AMP_display_config_vout(0, D1_DEV_LCD, LCD_MODE_360, 0), 0);
  ASSERT_EQ(AMP_gobj_set_layouts(1, layouts), 0);
  ASSERT_EQ(AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_OSD), 0);
}

std::string shot(const hosttest::TempDir& dir, const std::string& name) {
  settle();
  const std::string f = dir / name;
  EXPECT_TRUE(sim::capture_png(ktest::board(), sim::Screen::Panel, f));
  return f;
}

// ImageMagick's count of differing pixels ("0" for equal pictures).
std::string differing(const std::string& a, const std::string& b) {
  const auto r = hosttest::run("compare -metric AE '" + a + "' '" + b + "' null: 2>&1");
  return r.out;
}

TEST(GuiOnPanel, SequencesGiveTheGoldenFrame) {
  hosttest::TempDir dir;
  // The final set drawn once: box 1 moved, box 3 moved over it and turned blue.
  Box golden_red, golden_blue;
  run_board([&] {
    start_panel(true, false);
    boxes[0] = box(1, 0x0101, 150, 100, 80, 60);
    boxes[2] = box(2, 0x0202, 180, 130, 60, 40);
    ASSERT_EQ(AMP_gobj_show(1), 0);
    ASSERT_EQ(AMP_gobj_show(3), 0);
    ASSERT_EQ(AMP_gobj_update(), 0);
    shot(dir, "golden.png");
    const sim::Picture pic = sim::capture(ktest::board(), sim::Screen::Panel);
    golden_red = find(pic, true);
    golden_blue = find(pic, false);
  });
  // Box 3 lies on top of box 1 (its layer is higher), 20 pixels in on the panel.
  EXPECT_EQ(golden_blue, (Box{200, 130, 260, 170}));
  EXPECT_EQ(golden_red, (Box{170, 100, 250, 160}));

  const struct {
    const char* name;
    bool hold, double_buffered;
  } cases[] = {{"hold", true, false},
               {"nohold", false, false},
               {"hold-db", true, true},
               {"nohold-db", false, true}};
  for (const auto& c : cases) {
    std::vector<int32_t> rcs;
    run_board([&] {
      start_panel(c.hold, c.double_buffered);
      const uint16_t x1[] = {150}, y1[] = {100}, x3[] = {180}, y3[] = {130};
      rcs = {AMP_gobj_show(1),
             AMP_gobj_show(2),
             AMP_gobj_show(3),
             AMP_gobj_show(3),
             AMP_gobj_set_pos(1, x1, y1),
             AMP_gobj_hide(2),
             AMP_gobj_hide(2),
             AMP_gobj_set_pos(3, x3, y3),
             AMP_gobj_set_color(3, 2, 2),
             AMP_gobj_update()};
      shot(dir, std::string(c.name) + ".png");
    });
    EXPECT_EQ(rcs, (std::vector<int32_t>{0, 0, 0, -1, 0, 0, -1, 0, 0, 0})) << c.name;
    EXPECT_EQ(differing(dir / "golden.png", dir / (std::string(c.name) + ".png")), "0") << c.name;
  }
}

TEST(GuiOnPanel, ChannelsHitTestsAndBackground) {
  std::vector<int32_t> got;
  Box red_after_bg, blue_after_bg;
  const std::string tap = run_board([&] {
    start_panel(true, false);
    const uint16_t xs[] = {180}, ys[] = {80};
    got.push_back(AMP_gobj_show(1));
    got.push_back(AMP_gobj_show(2));
    got.push_back(AMP_gobj_set_pos_vout1(1, xs, ys));  // channel 1: nothing
    got.push_back(boxes[0].x);
    got.push_back(AMP_gobj_set_pos(1, xs, ys));  // now under box 2 (layer 3)
    got.push_back(AMP_gobj_hit_test(200, 100));
    got.push_back(AMP_gobj_hit_test(190, 90));
    got.push_back(AMP_gobj_hit_test(10, 10));
    got.push_back(AMP_gobj_set_color(2, 1, 1));  // a box: recoloured
    got.push_back(boxes[1].colour);
    got.push_back(AMP_gobj_hide_layer(3));
    got.push_back(AMP_gobj_hide_layer(3));
    got.push_back(AMP_gobj_hit_test(200, 100));
    got.push_back(AMP_gobj_show_layer(3));
    got.push_back(AMP_gobj_hide_layer(8));
    got.push_back(AMP_graphics_cmd(GFX_SHOW, 3, 1));
    ASSERT_EQ(AMP_gobj_set_color(2, 2, 2), 0);
    // A new clear colour under what is shown: both boxes come back over it.
    ASSERT_EQ(AMP_gobj_set_bg_color(0x100), 0);
    ASSERT_EQ(AMP_gobj_update(), 0);
    settle();
    const sim::Picture pic = sim::capture(ktest::board(), sim::Screen::Panel);
    red_after_bg = find(pic, true);
    blue_after_bg = find(pic, false);
    const int32_t* saved = gobj_listing(GOBJ_LISTINGS - 1);
    got.push_back(saved[0]);
    got.push_back(saved[1]);
    got.push_back(saved[2]);
    got.push_back(static_cast<int32_t>(boxes[0].state & gobj_saved_bit(0)));
  });
  EXPECT_EQ(got, (std::vector<int32_t>{0, 0,  0, 40, 0,  2,  1, -1, 0,  0x0101,
                                       0, -1, 1, 0,  -1, -1, 1, 2,  -1, 8}));
  EXPECT_EQ(count_of(tap, "Graphics implementation dose not support this channel, 3"), 1u);
  EXPECT_EQ(red_after_bg, (Box{200, 80, 280, 140}));
  EXPECT_EQ(blue_after_bg, (Box{220, 100, 280, 160}));
}

// The red pixels of VOUT 0's OSD buffer on screen: {x0, y0, x1, y1}, ends exclusive.
Box osd_red() {
  d1_osd_t o{};
  AMP_display_cmd(D1_GET_OSD_CONFIG, 0, reinterpret_cast<uintptr_t>(&o));
  const uint8_t* b = o.shown == 2 ? o.buf2 : o.buf1;
  Box r;
  for (int y = 0; y < int(o.height); ++y)
    for (int x = 0; x < int(o.width); ++x) {
      if (b[y * o.pitch + x] != 1) continue;
      if (r.x0 < 0) r = {x, y, x + 1, y + 1};
      r = {std::min(r.x0, x), std::min(r.y0, y), std::max(r.x1, x + 1), std::max(r.y1, y + 1)};
    }
  return r;
}

// With OSD scaling the 320 x 240 layout is drawn apart and scaled into the panel's 360 x 240 OSD
// by the flush, turned half round when the OSD is rotated by 180 degrees (-180 and 200 are
// brought to it); a rotation of channel 1 is refused unless allowed.
TEST(GuiOnPanel, ScaledAndTurnedByTheFlush) {
  Box straight, turned;
  uint32_t w = 0, h = 0;
  std::vector<int32_t> rcs;
  const std::string tap = run_board([&] {
    start_engine();
    ASSERT_EQ(AMP_display_config_vout(0, D1_DEV_LCD, LCD_MODE_360, 0), 0);
    ASSERT_EQ(AMP_gobj_set_layouts(1, layouts), 0);
    d1_osd_t o{};
    AMP_display_cmd(D1_GET_OSD_CONFIG, 0, reinterpret_cast<uintptr_t>(&o));
    w = o.width;
    h = o.height;
    ASSERT_EQ(AMP_gobj_show(1), 0);
    ASSERT_EQ(AMP_gobj_update(), 0);
    straight = osd_red();
    rcs.push_back(AMP_gobj_set_rotation(-180, 0, 0, 0));
    rcs.push_back(AMP_gobj_update());
    turned = osd_red();
    rcs.push_back(AMP_gobj_set_rotation(200, 0, 0, 0));
    rcs.push_back(AMP_gobj_update());
    rcs.push_back(osd_red() == turned);
    const gfx_rotate_t r{90, 0, 0, 0};
    rcs.push_back(AMP_graphics_cmd(GFX_ROTATE, 1, reinterpret_cast<uintptr_t>(&r)));
    // A largest OSD height of 100: the panel's 240 lines divided by 3, made even: 4.
    rcs.push_back(AMP_gobj_set_rotation(0, 0, 0, 0));
    rcs.push_back(AMP_gobj_set_osd_max(1280, 100));
    rcs.push_back(AMP_gobj_cmd0b(0));
    AMP_display_cmd(D1_GET_OSD_CONFIG, 0, reinterpret_cast<uintptr_t>(&o));
    rcs.push_back(static_cast<int32_t>(o.width));
    rcs.push_back(static_cast<int32_t>(o.height));
  });
  EXPECT_EQ(w, 360u);
  EXPECT_EQ(h, 240u);
  // The box 40..119 x 40..99 at 9/8 across.
  EXPECT_EQ(straight, (Box{45, 40, 135, 100}));
  EXPECT_EQ(turned, (Box{360 - 135, 240 - 100, 360 - 45, 240 - 40}));
  EXPECT_EQ(rcs, (std::vector<int32_t>{0, 0, 0, 0, 1, -1, 0, 0, 0, 360, 60}));
  EXPECT_EQ(count_of(tap, "Daul vout rotation is not supported!"), 1u);
}

// Objects shown while the panel was off are drawn whole at the first update after it came on,
// though nothing changed in between.
TEST(GuiOnPanel, AnOutputComingOnIsDrawnWhole) {
  Box red;
  uint32_t redraws = 0;
  run_board([&] {
    start_engine();
    ASSERT_EQ(AMP_gobj_set_scaling(0), 0);
    ASSERT_EQ(AMP_gobj_set_layouts(1, layouts), 0);
    ASSERT_EQ(AMP_gobj_show(1), 0);
    ASSERT_EQ(AMP_gobj_update(), 0);
    // What an output that starts afresh holds: nothing.
    d1_osd_t o{};
    AMP_display_cmd(D1_GET_OSD_CONFIG, 0, reinterpret_cast<uintptr_t>(&o));
    std::memset(o.buf1, 0, o.height * o.pitch);
    ASSERT_EQ(AMP_display_config_vout(0, D1_DEV_LCD, LCD_MODE_360, 0), 0);
    ASSERT_EQ(AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_OSD), 0);
    const uint32_t before = gobj_engine_redraws(0);
    ASSERT_EQ(AMP_gobj_update(), 0);
    ASSERT_EQ(AMP_gobj_update(), 0);
    redraws = gobj_engine_redraws(0) - before;
    settle();
    red = find(sim::capture(ktest::board(), sim::Screen::Panel), true);
  });
  EXPECT_EQ(red, (Box{60, 40, 140, 100}));
  EXPECT_EQ(redraws, 1u) << "once, at the first update after it came on";
}

// Double buffered through the display manager: after each flush both OSD buffers are equal and
// the one drawn is on screen; a flush with nothing changed draws and swaps nothing.
TEST(GuiOnPanel, DoubleBuffersStayEqual) {
  std::vector<uint32_t> shown;
  std::vector<bool> equal;
  std::vector<uint32_t> redraws;
  run_board([&] {
    start_panel(true, true);
    const auto look = [&] {
      d1_osd_t o{};
      AMP_display_cmd(D1_GET_OSD_CONFIG, 0, reinterpret_cast<uintptr_t>(&o));
      shown.push_back(o.shown);
      equal.push_back(o.buf2 && std::equal(o.buf1, o.buf1 + o.height * o.pitch, o.buf2));
      redraws.push_back(gobj_engine_redraws(0));
    };
    ASSERT_EQ(AMP_gobj_show(1), 0);
    ASSERT_EQ(AMP_gobj_update(), 0);
    look();
    ASSERT_EQ(AMP_gobj_update(), 0);
    look();
    const uint16_t xs[] = {100}, ys[] = {120};
    ASSERT_EQ(AMP_gobj_set_pos(1, xs, ys), 0);
    ASSERT_EQ(AMP_gobj_show(2), 0);
    ASSERT_EQ(AMP_gobj_update(), 0);
    look();
    // Switched off: buffer 0 takes what is shown and stays on screen.
    ASSERT_EQ(AMP_gobj_double_buffer(0), 0);
    ASSERT_EQ(AMP_gobj_hide(2), 0);
    ASSERT_EQ(AMP_gobj_update(), 0);
    settle();
    EXPECT_EQ(find(sim::capture(ktest::board(), sim::Screen::Panel), true),
              (Box{120, 120, 200, 180}));
    EXPECT_EQ(find(sim::capture(ktest::board(), sim::Screen::Panel), false), Box{});
  });
  EXPECT_EQ(shown, (std::vector<uint32_t>{2, 2, 1}));
  EXPECT_EQ(equal, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(redraws, (std::vector<uint32_t>{1, 1, 2}));
}

// The built-in layouts and resource files on the panel: layout 0 (960 x 480) scaled into the
// 360 x 240 OSD; a text object drawn in the default font, then taller after the font-heights
// command; string widths by height; no layout for a second output the display does not have.
TEST(GuiOnPanel, BuiltInLayoutsAndFontHeights) {
  std::vector<int32_t> rcs;
  uint32_t before = 0, after = 0, height = 0;
  std::u16string text;
  run_board([&] {
    start_engine();
    gres_host::use(CARDV_ROMFS_BUILD);
    gres_reset();
    gobj_builtin_reset();
    ASSERT_EQ(AMP_display_config_vout(0, D1_DEV_LCD, LCD_MODE_360, 0), 0);
    ASSERT_EQ(AMP_gobj_load_res(0x7000 | GOBJ_SRC_ROM), 0);
    ASSERT_EQ(AMP_gobj_set_layouts(gobj_builtin_layouts.count, gobj_builtin_layouts.layouts), 0);
    // Object 1, string 0, at 230, 210 (500 x 55) in layout 0: 86..274 x 105..132 in the OSD.
    const auto inked = [] {
      d1_osd_t o{};
      AMP_display_cmd(D1_GET_OSD_CONFIG, 0, reinterpret_cast<uintptr_t>(&o));
      uint32_t n = 0;
      for (uint32_t y = 105; y < 133; ++y)
        for (uint32_t x = 86; x < 275; ++x) n += o.buf1[y * o.pitch + x] != 0;
      return n;
    };
    rcs.push_back(AMP_gobj_set_layout_vout1(1));
    rcs.push_back(AMP_gobj_show(1));
    rcs.push_back(AMP_gobj_update());
    before = inked();
    const uint32_t heights[] = {35, 25};
    rcs.push_back(AMP_gobj_set_font_heights(heights));
    rcs.push_back(AMP_gobj_update());
    after = inked();
    height = gobj_get_font(0)->head[3];
    rcs.push_back(static_cast<int32_t>(gobj_builtin_layout(0)[0]->id));
    rcs.push_back(AMP_gobj_cmd1e(1, 35) > AMP_gobj_cmd1e(1, 12));
    rcs.push_back(AMP_gobj_cmd1e(1, 99));
    const char16_t* s = nullptr;
    rcs.push_back(AMP_gobj_get_str(0, &s));
    text = s;
    gres_reset();
    gres_set_io(nullptr);
  });
  EXPECT_EQ(rcs, (std::vector<int32_t>{-1, 0, 0, 0, 0, 35, 1, -1, 0}));
  EXPECT_GT(before, 100u);
  EXPECT_GT(after, 100u);
  EXPECT_NE(after, before) << "drawn again in the 35-pixel font";
  EXPECT_EQ(height, 35u);
  EXPECT_EQ(text, u"Please wait...");
}

// Strings and bitmaps handed in from memory: a string missing in language 1 shows language 0's,
// a run-time text is cut to the stored string, and a bitmap object of source 1 draws its table's
// run-length rows into the OSD. Fonts are only read from files: asked from memory, -1.
TEST(GuiOnPanel, ResourcesFromMemory) {
  static const uint8_t rows[] = {0x03, 1, 0x81, 2, 1, 0x01, 1};  // 4 x 2: red; blue, red
  static const osd_bitmap_t pic{OSD_BMP_DRAWABLE, 0, 4, 2, 0, 0, rows, sizeof rows};
  static const osd_bitmap_t* const table[] = {&pic, nullptr};
  static const osd_bitmap_t* const* const tables[] = {table};
  static const char16_t* const lang0[] = {u"Zero", u"One", nullptr};
  static const char16_t* const lang1[] = {u"Null", nullptr};
  static const char16_t* const* const langs[] = {lang0, lang1};
  std::vector<std::u16string> strs;
  std::vector<int32_t> rcs;
  std::vector<uint8_t> px;
  run_board([&] {
    start_panel(true, false);
    boxes[0] = {GOBJ_TYPE_BITMAP | 0x100 | GOBJ_SRC_MEMORY, 0, 0, 10, 20, 8, 8, 0, 0};
    rcs.push_back(AMP_gobj_strings_from_mem(2, langs));
    rcs.push_back(AMP_gobj_bitmaps_from_mem(1, tables));
    rcs.push_back(AMP_gobj_fonts_from_mem(0, nullptr, nullptr));
    rcs.push_back(AMP_gobj_set_language(1));
    const char16_t* out = nullptr;
    for (uint32_t id : {0u, 1u, 2u}) {
      rcs.push_back(AMP_gobj_get_str(id, &out));
      strs.emplace_back(out);
    }
    rcs.push_back(AMP_gobj_set_str_text(1, 0, u"Nothing"));
    AMP_gobj_get_str(0, &out);
    strs.emplace_back(out);
    rcs.push_back(AMP_gobj_show(1));
    rcs.push_back(AMP_gobj_set_color(1, 5, 5));  // a bitmap keeps its colour word
    rcs.push_back(boxes[0].colour);
    rcs.push_back(AMP_gobj_update());
    d1_osd_t o{};
    AMP_display_cmd(D1_GET_OSD_CONFIG, 0, reinterpret_cast<uintptr_t>(&o));
    for (uint32_t y = 20; y < 23; ++y)
      for (uint32_t x = 10; x < 15; ++x) px.push_back(o.buf1[y * o.pitch + x]);
    // Stretched to its 8 x 4 box (extra kind 2) through the scratch canvas; extra kind 1 is drawn
    // at its natural size while the OSD is neither scaled nor double buffered.
    ASSERT_EQ(AMP_gobj_set_param0d(1), 0);
    ASSERT_EQ(AMP_gobj_set_layouts(1, layouts), 0);
    boxes[1] = {GOBJ_TYPE_BITMAP | 0x100 | GOBJ_SRC_MEMORY, 0, 0, 100, 50, 8, 4, 0, 0x02000000};
    boxes[2] = {GOBJ_TYPE_BITMAP | 0x100 | GOBJ_SRC_MEMORY, 0, 0, 100, 60, 8, 4, 0, 0x0100C864};
    rcs.push_back(AMP_gobj_show(2));
    rcs.push_back(AMP_gobj_show(3));
    rcs.push_back(AMP_gobj_update());
    for (uint32_t y = 50; y < 64; ++y)
      for (uint32_t x = 100; x < 109; ++x) px.push_back(o.buf1[y * o.pitch + x]);
  });
  EXPECT_EQ(rcs, (std::vector<int32_t>{0, 0, -1, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(strs, (std::vector<std::u16string>{u"Null", u"One", u"", u"Noth"}));
  const std::vector<uint8_t> stretched = {1, 1, 1, 1, 1, 1, 1, 1, 0,  // y 50
                                          1, 1, 1, 1, 1, 1, 1, 1, 0,  //
                                          2, 2, 1, 1, 1, 1, 1, 1, 0,  //
                                          2, 2, 1, 1, 1, 1, 1, 1, 0,  //
                                          0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          1, 1, 1, 1, 0, 0, 0, 0, 0,  // y 60: natural size
                                          2, 1, 1, 1, 0, 0, 0, 0, 0,  //
                                          0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> expect = {1, 1, 1, 1, 0, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0};
  expect.insert(expect.end(), stretched.begin(), stretched.end());
  EXPECT_EQ(px, expect);
  // (the box is 8 x 8; the bitmap sits in its top left corner)
}

}  // namespace

namespace {

d1_vout_t vout0() {
  d1_vout_t c{};
  AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&c));
  return c;
}

bool operator==(const d1_rect_t& a, const d1_rect_t& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

// The window wrappers reach the panel's windows through its key: the OSD layer's window and the
// video window with their rounding, the sub-windows, and an OSD size for the key until deleted.
TEST(GuiOnPanel, WindowWrappersSetTheOutputsWindows) {
  d1_vout_t after_osd{}, after_video{}, after_update{}, after_multi{};
  d1_rect_t osd_rect{3, 10, 101, 50}, video_rect{0, 0, 200, 120};
  d1_rect_t subs[2] = {{0, 0, 180, 120}, {181, 0, 178, 120}};
  d1_size_t sized{}, unsized{};
  int32_t sized_r = -2, unsized_r = -2;
  d1_vout_key_t other{D1_DEV_TV, 0, 0, 0};
  d1_rect_t other_rect{8, 8, 16, 16};
  d1_vout_t after_other{};
  run_board([&] {
    start_panel(true, false);
    const d1_vout_t c = vout0();
    const d1_vout_key_t key{c.device, c.mode, c.submode, c.flag};
    ASSERT_EQ(AMP_display_set_win1(&key, 0, &osd_rect), 0);
    after_osd = vout0();
    ASSERT_EQ(AMP_display_set_win(&key, 1, &video_rect), 0);
    after_video = vout0();
    ASSERT_EQ(AMP_display_update_win(&key), 0);
    after_update = vout0();
    ASSERT_EQ(AMP_display_set_win(&key, 2, subs), 0);
    after_multi = vout0();
    ASSERT_EQ(AMP_display_set_win_size(&key, 318, 200), 0);
    sized_r = AMP_display_cmd(D1_GET_OSD_SIZE, 0, reinterpret_cast<uintptr_t>(&sized));
    ASSERT_EQ(AMP_display_del_win(&key), 0);
    unsized_r = AMP_display_cmd(D1_GET_OSD_SIZE, 0, reinterpret_cast<uintptr_t>(&unsized));
    // Another output's key is kept for it and leaves the panel alone.
    ASSERT_EQ(AMP_display_set_win1(&other, 0, &other_rect), 0);
    after_other = vout0();
  });
  // An odd x moves right by one and a width goes up to a multiple of 4, in the caller's record.
  EXPECT_TRUE(osd_rect == (d1_rect_t{4, 10, 104, 50}));
  EXPECT_TRUE(after_osd.layer_win[1] == osd_rect);
  EXPECT_EQ(after_osd.win_set[1], 1);
  EXPECT_TRUE(after_video.layer_win[0] == video_rect);
  EXPECT_EQ(after_video.win_set[0], 1);
  // The update takes the video window back to the whole output.
  EXPECT_TRUE(after_update.layer_win[0] ==
              (d1_rect_t{0, 0, after_update.width, after_update.height}));
  EXPECT_EQ(after_update.win_set[0], 0);
  EXPECT_EQ(after_multi.sub_count, 2u);
  EXPECT_TRUE(after_multi.sub_win[1] == (d1_rect_t{182, 0, 180, 120}));
  EXPECT_EQ(sized_r, 1);
  EXPECT_EQ(sized.width, 320u);
  EXPECT_EQ(sized.height, 200u);
  EXPECT_EQ(unsized_r, 0);
  EXPECT_EQ(unsized.width, after_update.width);
  EXPECT_TRUE(after_other.layer_win[1] == after_osd.layer_win[1]);
}
