// The graphics manager on the panel: a layout registered, an object shown, moved, recoloured and
// hidden, each step captured from the output model; hit tests at object edges and through
// layers; rotation; double buffering, whose flushes write only the buffer not on screen; text
// objects with their alignment.
#include <gtest/gtest.h>

#include <vector>

#include "arch/dram.h"
#include "display_rig.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_vout.h"
#include "lcd.h"
#include "mw/graphics.h"
#include "test_font.h"

namespace {

using namespace display_rig;
using mwboard::count_of;

int32_t gfx(uint32_t c, uintptr_t a1 = 0, uintptr_t a2 = 0) { return AMP_graphics_cmd(c, a1, a2); }
template <class T>
uintptr_t p(T* v) {
  return reinterpret_cast<uintptr_t>(v);
}

// A 320 x 240 layout: the canvas, a red box, a blue box on a higher layer.
gobj_t canvas{GOBJ_KIND_BOX, 0, 0, 0, 0, 320, 240, 0, 0};
gobj_t red{GOBJ_KIND_BOX | 0x100, 0x0101, 0, 40, 40, 80, 60, 0, 0};
gobj_t blue{GOBJ_KIND_BOX | 0x300, 0x0202, 0, 200, 100, 60, 60, 0, 0};
gobj_t* const objs[] = {&canvas, &red, &blue};
const gfx_layout_t layout{3, objs};

// The panel at 360 x 240 showing the OSD (320 x 240, centred: 20 pixels in), the graphics
// manager installed with the OSD sized to the layout.
void start_panel(bool double_buffered = false) {
  start_display();
  set_palette();
  red = {GOBJ_KIND_BOX | 0x100, 0x0101, 0, 40, 40, 80, 60, 0, 0};
  blue = {GOBJ_KIND_BOX | 0x300, 0x0202, 0, 200, 100, 60, 60, 0, 0};
  ASSERT_GE(gfx(GFX_INSTALL, p(&gfx_graphics_desc)), 0);
  ASSERT_EQ(gfx(GFX_SET, GFX_PARAM_OSD_SCALING, 0), 0);
  if (double_buffered) {
    ASSERT_EQ(gfx(GFX_DOUBLE_BUFFER_ON), 0);
  }
  const d1_vout_key_t lcd{D1_DEV_LCD, LCD_MODE_360, 0, 0};
  ASSERT_EQ(AMP_display_cmd(D1_CONFIG_VOUT, 0, p(&lcd)), 0);
  ASSERT_EQ(gfx(GFX_REGISTER_LAYOUTS, 1, p(&layout)), 0);
  ASSERT_EQ(AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_OSD), 0);
}

sim::Picture shot() {
  settle();
  return sim::capture(ktest::board(), sim::Screen::Panel);
}

TEST(Graphics, ShowMoveRecolourHideCaptured) {
  std::vector<Box> reds, blues;
  run_board([&] {
    start_panel();
    const auto step = [&] {
      const sim::Picture pic = shot();
      reds.push_back(find(pic, true));
      blues.push_back(find(pic, false));
    };
    step();
    ASSERT_EQ(gfx(GFX_SHOW, 0, 1), 0);
    step();
    const uint16_t xs[] = {100}, ys[] = {120};
    const gfx_move_t mv{1, xs, ys};
    ASSERT_EQ(gfx(GFX_MOVE, 0, p(&mv)), 0);
    step();
    const uint32_t colours[] = {2, 2};
    ASSERT_EQ(gfx(GFX_SET_COLOR, 1, p(colours)), 0);
    step();
    ASSERT_EQ(gfx(GFX_HIDE, 0, 1), 0);
    step();
  });
  const Box none;
  // The canvas's x + 20 on the panel.
  EXPECT_EQ(reds, (std::vector<Box>{none, {60, 40, 140, 100}, {120, 120, 200, 180}, none, none}));
  EXPECT_EQ(blues, (std::vector<Box>{none, none, none, {120, 120, 200, 180}, none}));
}

TEST(Graphics, HitTestsAtEdgesAndThroughLayers) {
  std::vector<int32_t> hits;
  int32_t bad_channel = 9, ch1 = 9, off_again = 9, on_again = 9;
  const std::string tap = run_board([&] {
    start_panel();
    ASSERT_EQ(gfx(GFX_SHOW, 0, 1), 0);
    ASSERT_EQ(gfx(GFX_SHOW, 0, 2), 0);
    // The red box 40..119 x 40..99; the blue box 200..259 x 100..159 on layer 3.
    const uint16_t xs[] = {180}, ys[] = {80};
    const gfx_move_t mv{1, xs, ys};  // now 180..259 x 80..139, under the blue one
    const gfx_point_t pts[] = {{180, 80},  {259, 139}, {260, 139}, {179, 80},
                               {200, 100}, {199, 99},  {259, 159}, {259, 160}};
    ASSERT_EQ(gfx(GFX_MOVE, 0, p(&mv)), 0);
    for (const gfx_point_t& pt : pts) hits.push_back(gfx(GFX_HIT_TEST, 0, p(&pt)));
    ASSERT_EQ(gfx(GFX_LAYER_OFF, 0, 3), 0);
    off_again = gfx(GFX_LAYER_OFF, 0, 3);
    hits.push_back(gfx(GFX_HIT_TEST, 0, p(&pts[4])));
    on_again = gfx(GFX_LAYER_ON, 0, 1);
    bad_channel = gfx(GFX_HIT_TEST, 3, p(&pts[0]));
    ch1 = gfx(GFX_SHOW, 1, 2);
  });
  EXPECT_EQ(hits, (std::vector<int32_t>{1, 2, -1, -1, 2, 1, 2, -1, 1}));
  EXPECT_EQ(off_again, -1) << "a layer already off";
  EXPECT_EQ(on_again, -1) << "a layer already on";
  EXPECT_EQ(bad_channel, -1);
  EXPECT_EQ(count_of(tap, "Graphics implementation dose not support this channel, 3"), 1u);
  EXPECT_EQ(ch1, 0) << "channel 1 is drawn by the copy from channel 0";
}

TEST(Graphics, RotationAndItsRefusal) {
  int32_t ch1 = 9;
  std::vector<int32_t> rcs;
  Box after;
  const std::string tap = run_board([&] {
    start_panel();
    ASSERT_EQ(gfx(GFX_SHOW, 0, 1), 0);
    for (int32_t a : {-90, 100, 359, 720}) {
      const gfx_rotate_t r{a, 0, 0, 0};
      rcs.push_back(gfx(GFX_ROTATE, 0, p(&r)));
    }
    const gfx_rotate_t r{90, 0, 0, 0};
    ch1 = gfx(GFX_ROTATE, 1, p(&r));
    after = find(shot(), true);
  });
  EXPECT_EQ(rcs, (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(ch1, 0) << "channel 1 runs nothing";
  // The OSD is cleared to the background after a rotation; the next redraw brings it back.
  EXPECT_EQ(after, Box{});
}

// Double buffered: every flush writes the buffer not on screen and then swaps, so captures taken
// between the swaps show whole frames, and scribbling into the back buffer never shows.
TEST(Graphics, DoubleBufferingShowsOnlyWholeFrames) {
  std::vector<Box> reds;
  std::vector<uint32_t> shown;
  std::vector<bool> addr_is_shown;
  bool garbage_hidden = false;
  run_board([&] {
    start_panel(true);
    const auto look = [&] {
      const sim::Picture pic = shot();
      reds.push_back(find(pic, true));
      d1_osd_t o{};
      AMP_display_cmd(D1_GET_OSD_CONFIG, 0, p(&o));
      shown.push_back(o.shown);
      const uint32_t addr = iav_vout_ctrl_get()->data[0].OSD1_addr;
      uint8_t* front = o.shown == 2 ? o.buf2 : o.buf1;
      addr_is_shown.push_back(addr == dsp_addr_of(dram_phys(front + o.start)));
    };
    ASSERT_EQ(gfx(GFX_SHOW, 0, 1), 0);
    look();
    const uint16_t xs[] = {100}, ys[] = {120};
    const gfx_move_t mv{1, xs, ys};
    ASSERT_EQ(gfx(GFX_MOVE, 0, p(&mv)), 0);
    look();
    // A frame being drawn in the back buffer: not on screen.
    d1_osd_t o{};
    AMP_display_cmd(D1_GET_OSD_CONFIG, 0, p(&o));
    uint8_t* back = o.shown == 1 ? o.buf2 : o.buf1;
    std::memset(back, 1, o.pitch * 100);
    clean_d_cache_region(back, o.pitch * 100);
    garbage_hidden = find(shot(), true) == Box{120, 120, 200, 180};
    ASSERT_EQ(gfx(GFX_HIDE, 0, 1), 0);
    look();
  });
  EXPECT_EQ(reds, (std::vector<Box>{{60, 40, 140, 100}, {120, 120, 200, 180}, {}}));
  // One swap for the show, two for the move (hidden, then shown again), one for the hide.
  EXPECT_EQ(shown, (std::vector<uint32_t>{2, 2, 1}));
  EXPECT_EQ(addr_is_shown, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(garbage_hidden);
}

// A text object in each alignment: the canvas holds the glyphs at the place the alignment gives,
// pixel for pixel.
TEST(Graphics, TextObjectsInEachAlignment) {
  TestFont f;
  const osd_font_t* fonts[] = {&f.font};
  const gfx_fonts_t font_table{1, fonts};
  const char16_t* lang0[] = {u"ABC"};
  const char16_t* const* langs[] = {lang0};
  const gfx_strings_t strings{1, langs, 1};
  const gfx_load_t load{0x3000, 1, &font_table, &strings, nullptr};
  const std::u16string text = u"ABC";
  int tw = 0;
  for (char16_t c : text) tw += f.width(c);
  constexpr int X1 = 20, Y1 = 30, BW = 100, BH = 40;
  const struct {
    uint32_t align;
    int x, y;
  } cases[] = {
      {0x00, X1, Y1},
      {0x40, X1, Y1 + (BH - TestFont::ROWS) / 2},
      {0x60, X1, Y1 + BH - TestFont::ROWS},
      {0x70, X1 + (BW - tw) / 2, Y1 + (BH - TestFont::ROWS) / 2},
      {0x80, X1 + (BW - tw) / 2, Y1},
      {0x90, X1 + (BW - tw) / 2, Y1 + BH - TestFont::ROWS},
      {0xA0, X1 + BW - tw, Y1 + (BH - TestFont::ROWS) / 2},
      {0xB0, X1 + BW - tw, Y1},
      {0xC0, X1 + BW - tw, Y1 + BH - TestFont::ROWS},
  };
  for (const auto& k : cases) {
    std::vector<uint8_t> got, want;
    run_board([&] {
      start_display();
      ASSERT_GE(gfx(GFX_INSTALL, p(&gfx_graphics_desc)), 0);
      ASSERT_EQ(gfx(GFX_SET, GFX_PARAM_OSD_SCALING, 0), 0);
      ASSERT_EQ(gfx(GFX_LOAD, p(&load)), 0);
      gobj_t txt{GOBJ_KIND_TEXT | 0x100 | k.align, 0x0304, 0, X1, Y1, BW, BH, 0, 0};
      gobj_t* const tobjs[] = {&canvas, &txt};
      const gfx_layout_t tl{2, tobjs};
      ASSERT_EQ(gfx(GFX_REGISTER_LAYOUTS, 1, p(&tl)), 0);
      ASSERT_EQ(gfx(GFX_SHOW, 0, 1), 0);
      const osd_canvas_t& c = osd_state.canvas[0][0];
      for (int y = 0; y < c.height; ++y) got.insert(got.end(), c.rows[y], c.rows[y] + c.width);
      want.assign(got.size(), 0);
      int x = k.x;
      for (char16_t ch : text) {
        for (int gy = 0; gy < TestFont::ROWS; ++gy)
          for (int gx = 0; gx < f.width(ch); ++gx) {
            const int v = f.value(ch, gx, gy);
            // Value 1 in the colour word's low byte, 2 in its high byte.
            if (v == 1 || v == 2)
              want[static_cast<size_t>((k.y + gy) * c.width + x + gx)] = v == 1 ? 4 : 3;
          }
        x += f.width(ch);
      }
    });
    EXPECT_EQ(got, want) << "alignment 0x" << std::hex << k.align;
  }
}

}  // namespace
