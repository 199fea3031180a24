// The OSD canvas scaler against a reference written here: nearest source pixel by the ratio of
// the canvas sizes for the periodic path; the turned path against the unturned picture turned by
// a plain rotation.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "appfw/gscale.h"

namespace {

// The canvas descriptor points into rows, and rows points into px. Moving a canvas keeps those
// heap blocks, so returning one by value is fine, but a copy's pointers would still lead to the
// source's pixels.
struct canvas {
  std::vector<uint8_t> px;
  std::vector<uint8_t*> rows;
  osd_canvas_t c{};
  canvas(int w, int h, uint8_t fill = 0xEE) : px(size_t(w) * h, fill), rows(h) {
    for (int y = 0; y < h; ++y) rows[y] = &px[size_t(y) * w];
    c = {rows.data(), uint16_t(w), uint16_t(h)};
  }
  uint8_t at(int x, int y) const { return px[size_t(y) * c.width + x]; }
};

// The modulus keeps values within 0 to 250, so 0xFF occurs only where a test writes it. The fill
// value 0xEE can occur in the pattern.
canvas pattern(int w, int h) {
  canvas s(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) s.rows[y][x] = uint8_t((x * 7 + y * 13 + x * y) % 251);
  return s;
}

TEST(Scaler, PeriodicIsNearestByTheCanvasRatio) {
  const struct {
    int sw, sh, dw, dh;
  } cases[] = {{960, 480, 720, 540}, {360, 240, 720, 480},  {960, 480, 960, 480},
               {720, 480, 360, 240}, {960, 480, 1280, 720}, {100, 60, 30, 90}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.sw) + "x" + std::to_string(k.sh) + " to " + std::to_string(k.dw) +
                 "x" + std::to_string(k.dh));
    const canvas s = pattern(k.sw, k.sh);
    canvas d(k.dw, k.dh);
    GOBJ_RECT out{};
    // Rectangles include their last column and row, hence the minus one here and in the expected
    // result.
    ASSERT_EQ(gobj_scale_periodic(s.c, {0, 0, uint16_t(k.sw - 1), uint16_t(k.sh - 1)}, d.c, &out),
              0);
    EXPECT_EQ(out.x2, k.dw - 1);
    EXPECT_EQ(out.y2, k.dh - 1);
    int bad = 0;
    // The quotient rounds down: from 960 to 720 columns, destination column 5 reads source column
    // 5 * 960 / 720 = 6.
    for (int y = 0; y < k.dh; ++y)
      for (int x = 0; x < k.dw; ++x)
        bad += d.at(x, y) != s.at(int(int64_t(x) * k.sw / k.dw), int(int64_t(y) * k.sh / k.dh));
    EXPECT_EQ(bad, 0);
  }
}

TEST(Scaler, PeriodicRedrawsOnlyTheWidenedRectangle) {
  const canvas s = pattern(960, 480);
  canvas d(720, 540);
  GOBJ_RECT out{};
  ASSERT_EQ(gobj_scale_periodic(s.c, {101, 50, 210, 97}, d.c, &out), 0);
  // 4:3 across, 8:9 down: x 100..211 and y 48..103 in whole periods.
  EXPECT_EQ(out.x1, 75);
  // The first column past the widened source, 212, times 3/4 is 159, so the inclusive end is 158;
  // downwards, 104 times 9/8 is 117, giving 116.
  EXPECT_EQ(out.x2, 158);
  EXPECT_EQ(out.y1, 54);
  EXPECT_EQ(out.y2, 116);
  for (int y = 0; y < 540; ++y)
    for (int x = 0; x < 720; ++x) {
      const bool in = x >= out.x1 && x <= out.x2 && y >= out.y1 && y <= out.y2;
      ASSERT_EQ(d.at(x, y), in ? s.at(x * 960 / 720, y * 480 / 540) : 0xEE) << x << "," << y;
    }
}

TEST(Scaler, RepeatTablesReachTheSize) {
  const int pairs[][2] = {{360, 960}, {960, 720},  {480, 540}, {720, 480},
                          {240, 480}, {960, 1280}, {480, 720}, {100, 100}};
  for (const auto& p : pairs) {
    std::vector<int8_t> t(p[0]);
    ASSERT_EQ(gobj_repeat_table(p[0], p[1], t.data()), 0);
    // Each entry says how often its source pixel is repeated, zero dropping it when shrinking, so
    // the entries must add up to the destination size.
    EXPECT_EQ(std::accumulate(t.begin(), t.end(), 0), p[1]) << p[0] << " to " << p[1];
    for (int8_t e : t) EXPECT_GE(e, 0);
  }
  int8_t t[4];
  EXPECT_EQ(gobj_repeat_table(0, 4, t), -1);
}

TEST(Scaler, TurnedEqualsTheUnturnedPictureRotated) {
  // 48 x 32 shown at 72 x 48, with see-through pixels that are never written.
  canvas s = pattern(48, 32);
  // One see-through pixel per row, stepping five columns and wrapping: row 10 has it at 50 % 48 =
  // 2.
  for (int y = 0; y < 32; ++y) s.rows[y][(y * 5) % 48] = 0xFF;
  canvas u(72, 48);
  ASSERT_EQ(gobj_scale_turned(s.c, {0, 0, 47, 31}, u.c, 72, 48, 0, 0, 0, 0xFF), 0);
  // Unturned: each source pixel as a block of its column and row entries.
  std::vector<int8_t> col(48), row(32);
  gobj_repeat_table(48, 72, col.data());
  gobj_repeat_table(32, 48, row.data());
  std::vector<int> cx, ry;
  // Expands the repeat counts into a lookup from destination column to source column; a count of 2
  // for column x appends x twice.
  for (int x = 0; x < 48; ++x) cx.insert(cx.end(), col[x], x);
  for (int y = 0; y < 32; ++y) ry.insert(ry.end(), row[y], y);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 72; ++x) {
      const uint8_t v = s.at(cx[x], ry[y]);
      ASSERT_EQ(u.at(x, y), v == 0xFF ? 0xEE : v) << x << "," << y;
    }
  // The offsets say where the unturned picture's top left corner lands, as an edge: at 90 degrees
  // x is 48, so the first pixel goes into column 47.
  const struct {
    int rot, w, h, ox, oy;
  } turns[] = {{90, 48, 72, 48, 0}, {180, 72, 48, 72, 48}, {270, 48, 72, 0, 72}};
  for (const auto& t : turns) {
    canvas d(t.w, t.h);
    ASSERT_EQ(gobj_scale_turned(s.c, {0, 0, 47, 31}, d.c, 72, 48, t.rot, t.ox, t.oy, 0xFF), 0);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 72; ++x) {
        // Clockwise by 90: the top row becomes the right column.
        const int px = t.rot == 90 ? 47 - y : t.rot == 180 ? 71 - x : y;
        // At 270 degrees pixel (0, 0) lands at (0, 71), the bottom left.
        const int py = t.rot == 90 ? x : t.rot == 180 ? 47 - y : 71 - x;
        // Unwritten pixels hold 0xEE in both canvases, so the see-through holes must turn too.
        ASSERT_EQ(d.at(px, py), u.at(x, y)) << t.rot << ": " << x << "," << y;
      }
  }
  canvas d(72, 48);
  EXPECT_EQ(gobj_scale_turned(s.c, {0, 0, 47, 31}, d.c, 72, 48, 45, 0, 0, 0xFF), -1);
}

TEST(Scaler, RotationOffsets) {
  int32_t x = -5, y = -5;
  gobj_rotation_offsets(0, 3, 720, 480, 480, 720, &x, &y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  gobj_rotation_offsets(180, 0, 720, 480, 480, 720, &x, &y);
  EXPECT_EQ(x, 720);
  EXPECT_EQ(y, 480);
  // Modes 1, 5 and 9 put the turned 300 x 600 picture at the start, middle and end of 720 x 480.
  // For 90 degrees x is its right edge: 300, (720 + 300) / 2 = 510, 720. For 270 degrees y is its
  // bottom edge: 600, (480 + 600) / 2 = 540, 480.
  const struct {
    int rot;
    uint32_t mode;
    int x, y;
  } cases[] = {{90, 1, 300, 0},  {90, 5, 510, -60},  {90, 9, 720, -120},
               {270, 1, 0, 600}, {270, 5, 210, 540}, {270, 9, 420, 480}};
  for (const auto& k : cases) {
    gobj_rotation_offsets(k.rot, k.mode, 720, 480, 300, 600, &x, &y);
    EXPECT_EQ(x, k.x) << k.rot << " " << k.mode;
    EXPECT_EQ(y, k.y) << k.rot << " " << k.mode;
  }
  x = y = 7;
  gobj_rotation_offsets(90, 11, 720, 480, 300, 600, &x, &y);  // left as it was
  EXPECT_EQ(x, 7);
}

}  // namespace
