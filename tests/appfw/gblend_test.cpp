// G-blending: an object drawn into an area's planes on a board with the graphics module and the
// object engine, the built-in fonts and layouts. Padding, the alternating plane sets, the text
// widening the planes unless the size is fixed, the 2 x 2 chroma rule, the shortage reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "appfw/amp_gfx.h"
#include "appfw/gblend.h"
#include "appfw/gengine.h"
#include "arch/dram.h"
#include "gui_board.h"

namespace {

using namespace display_rig;

constexpr uint32_t OBJ_DATE = 12, STR_DATE = 7;

// The engine with the built-in resources and layouts; white text (0x1F) outlined dark (0x16).
void start_gui() {
  std::memset(palette, 0, sizeof palette);
  std::memset(alpha, 0, sizeof alpha);
  palette[0x1F] = {255, 255, 255};
  palette[0x16] = {40, 40, 40};
  alpha[0x1F] = alpha[0x16] = 15;
  ASSERT_EQ(gui_board::start(palette, alpha), 0);
  ASSERT_EQ(AMP_gobj_set_color(OBJ_DATE, 0x16, 0x1F), 0);
  ASSERT_EQ(AMP_gobj_set_str(OBJ_DATE, STR_DATE), 0);
}

void text(uint32_t str, const char16_t* s) { AMP_gobj_set_str_text(0, str, s); }

// The video areas of the recorders: background see-through, glyphs covering, chroma 2 x 2.
constexpr gblend_cfg_t VIDEO[GBLEND_AREAS] = {
    {0x0000FF00, 0x6FDA0}, {0x0000FF00, 0x6FDA0}, {0x0000FF00, 0xD860},
    {0x0000FF00, 0x12060}, {0x0000FF00, 0xF060},  {0x0000FF00, 0x6000},
    {0x0000FF00, 0x6FDA0}, {0x0000FF00, 0},       {0x0000FF00, 0}};

TEST(GBlend, PaddingToThirtyTwoWithAtLeastSixtyFour) {
  const uint32_t cases[][2] = {{20, 64}, {32, 64}, {33, 64}, {64, 64}, {65, 96}, {100, 128}};
  for (const auto& c : cases) EXPECT_EQ(gblend_pad_width(c[0]), c[1]) << c[0];
  EXPECT_EQ(gblend_pad_height(20), 32u);
  EXPECT_EQ(gblend_pad_height(35), 64u);
}

TEST(GBlend, ChromaReductionKeepsEdges) {
  struct row {
    uint8_t a, b, c, d, want;
  } rows[] = {
      {10, 10, 10, 90, 10},     // three equal
      {0x80, 0x80, 30, 30, 30},  // top pair neutral: the bottom pair
      {30, 0x80, 30, 0x80, 30},  // columns
      {30, 0x80, 0x80, 30, 30},  // diagonals
      {20, 20, 40, 40, 30},      // two pairs, none neutral: the mean
      {1, 2, 3, 6, 3},           // all different: the mean rounded down
  };
  for (const row& r : rows) EXPECT_EQ(gblend_reduce(r.a, r.b, r.c, r.d), r.want);
}

TEST(GBlend, DrawsAlternateSetsAndTextWidensThePlanes) {
  uint32_t p1[3] = {}, s1[2] = {}, p2[3] = {}, s2[2] = {}, p3[3] = {}, s3[2] = {}, s4[2] = {};
  int32_t rc[6] = {};
  int32_t width = 0;
  uint32_t covered = 0, white = 0, stray = 0;
  run_board([&] {
    start_gui();
    ASSERT_EQ(AMP_gobj_gblend_config(0x200000), 0);
    ASSERT_EQ(AMP_gobj_cmd25(GBLEND_AREAS, VIDEO), 0);
    text(STR_DATE, u"02/01/2014 03:04:05");
    width = AMP_gobj_cmd1e(STR_DATE, 35);
    const gblend_desc_t d{OBJ_DATE, 35, static_cast<uint32_t>(width + 6), 35, 0};
    rc[0] = AMP_gobj_gblend_draw(1, &d, p1, s1);
    rc[1] = AMP_gobj_gblend_draw(1, &d, p2, s2);
    rc[2] = AMP_gobj_gblend_draw(1, &d, p3, s3);
    // A descriptor narrower than the text: widened; fixed: exactly the descriptor.
    const gblend_desc_t narrow{OBJ_DATE, 35, 40, 35, 0}, fixed{OBJ_DATE, 35, 40, 35, 1};
    uint32_t p[3];
    rc[3] = AMP_gobj_gblend_draw(1, &narrow, p, s4);
    rc[4] = static_cast<int32_t>(s4[0]);
    AMP_gobj_gblend_draw(1, &fixed, p, s4);
    rc[5] = static_cast<int32_t>(s4[0]);
    // The planes of the first draw: glyph pixels cover and are light, the background shows the
    // video (coverage 0).
    const uint8_t* Y = static_cast<const uint8_t*>(dram_ptr(p1[0]));
    const uint8_t* A = static_cast<const uint8_t*>(dram_ptr(p1[2]));
    for (uint32_t i = 0; i < s1[0] * s1[1]; ++i) {
      covered += A[i] == 255;
      white += A[i] == 255 && Y[i] > 200;
      stray += A[i] != 255 && A[i] != 0;
    }
  });
  EXPECT_EQ(rc[0], 0);
  EXPECT_EQ(s1[0], gblend_pad_width(static_cast<uint32_t>(width + 6)));
  EXPECT_EQ(s1[1], 64u);
  EXPECT_NE(p1[0], p2[0]);
  EXPECT_NE(p1[1], p2[1]);
  EXPECT_NE(p1[2], p2[2]);
  EXPECT_EQ(p1[0], p3[0]);  // the third draw is back in the first set
  EXPECT_EQ(p1[0] > p2[0] ? p1[0] - p2[0] : p2[0] - p1[0], s1[0] * s1[1]);
  EXPECT_EQ(rc[3], 0);
  EXPECT_EQ(rc[4], static_cast<int32_t>(gblend_pad_width(static_cast<uint32_t>(width))));
  EXPECT_EQ(rc[5], 64);
  EXPECT_GT(covered, 200u);
  EXPECT_GT(white, 100u);
  EXPECT_EQ(stray, 0u);
}

TEST(GBlend, ShortagesAreReported) {
  int32_t small_cfg = -1, config_rc = -1, draw_rc = 0, max_rc = 0, valid = -1;
  const std::string tap = run_board([&] {
    start_gui();
    // A pool too small for the areas: each area that finds no room is reported and stays
    // invalid; what is left goes to the major planes.
    ASSERT_EQ(AMP_gobj_gblend_config(0x1000), 0);
    small_cfg = AMP_gobj_cmd25(GBLEND_AREAS, VIDEO);
    valid = gblend_area(0)->valid;
    text(STR_DATE, u"02/01/2014 03:04:05");
    uint32_t p[3] = {}, s[2] = {};
    const gblend_desc_t d{OBJ_DATE, 35, 100, 35, 0};
    // An area too small for the text: the draw fails and draws nothing.
    ASSERT_EQ(AMP_gobj_gblend_config(0x58000), 0);
    const gblend_cfg_t tiny[1] = {{0x0000FF00, 0x3000}};
    config_rc = AMP_gobj_cmd25(1, tiny);
    draw_rc = AMP_gobj_gblend_draw(0, &d, p, s);
    // An area that takes nearly the whole pool: the major planes are too small for the text.
    const gblend_cfg_t big[1] = {{0x0000FF00, 0x50000}};
    ASSERT_EQ(AMP_gobj_cmd25(1, big), 0);
    max_rc = AMP_gobj_gblend_draw(0, &d, p, s);
  });
  EXPECT_EQ(small_cfg, 0);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(config_rc, 0);
  EXPECT_NE(tap.find("Gblend_Config Shortage Report"), std::string::npos);
  EXPECT_NE(tap.find("[G_BLEND 0]"), std::string::npos);
  EXPECT_NE(tap.find("[G_BLEND 6]"), std::string::npos);
  EXPECT_NE(tap.find("Gblend_Set_Max_Size Shortage Report"), std::string::npos);
  EXPECT_NE(tap.find("(G-Blending Buffer) Remain HEAP_MPLID"), std::string::npos);
  EXPECT_EQ(draw_rc, -1);
  EXPECT_EQ(max_rc, -1);
}

}  // namespace
