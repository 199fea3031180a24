// The OSD drawing primitives against a tiny reference rasteriser of this file, compared pixel for
// pixel on the canvas: rectangles clipped at every edge, frames, rounded corners, the octants of
// arcs and sectors, ellipses, text runs with line breaking and each alignment, run-length
// bitmaps; and hostile bitmaps and fonts (runs past the row, sizes past the data, huge
// dimensions, glyph tables past their strip) that must draw only inside the canvas, whose
// surroundings are guarded.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ktest.h"
#include "mw/osd_draw.h"
#include "mwboard.h"
#include "test_font.h"

namespace {

constexpr int W = 64, H = 48, GUARD = 64;
constexpr uint8_t BG = 0xEE, GUARD_BYTE = 0xA5;

// A W x H canvas in the middle of a guarded block.
struct Canvas {
  std::vector<uint8_t> mem = std::vector<uint8_t>(GUARD + W * H + GUARD, GUARD_BYTE);
  std::vector<uint8_t*> rows;
  Canvas() {
    std::memset(mem.data() + GUARD, BG, W * H);
    for (int y = 0; y < H; ++y) rows.push_back(mem.data() + GUARD + y * W);
    osd_state = {};
    osd_state.canvas[0][0] = {rows.data(), W, H};
    osd_state.clip = {0, 0, W - 1, H - 1};
    osd_state.transparent = 0xFF;
    osd_state.stamp = OSD_STAMP_NONE;
  }
  uint8_t at(int x, int y) const { return rows[y][x]; }
  bool guards_intact() const {
    for (int i = 0; i < GUARD; ++i)
      if (mem[i] != GUARD_BYTE || mem[GUARD + W * H + i] != GUARD_BYTE) return false;
    return true;
  }
  std::vector<uint8_t> pixels() const { return {mem.begin() + GUARD, mem.begin() + GUARD + W * H}; }
};

// The reference: a plain W x H picture.
struct Ref {
  std::vector<uint8_t> px = std::vector<uint8_t>(W * H, BG);
  void set(int x, int y, uint8_t c) {
    if (x >= 0 && y >= 0 && x < W && y < H) px[y * W + x] = c;
  }
  void rect(int x1, int y1, int x2, int y2, uint8_t c, const osd_rect_t& clip) {
    for (int y = std::max<int>(y1, clip.y1); y <= std::min<int>(y2, clip.y2); ++y)
      for (int x = std::max<int>(x1, clip.x1); x <= std::min<int>(x2, clip.x2); ++x) set(x, y, c);
  }
};

// The differing pixels, as "x,y:got/want" (empty when equal).
std::string diff(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  std::string s;
  for (int i = 0; i < W * H && s.size() < 400; ++i)
    if (got[i] != want[i])
      s += std::to_string(i % W) + "," + std::to_string(i / W) + ":" + std::to_string(got[i]) +
           "/" + std::to_string(want[i]) + " ";
  return s;
}

void on_board(std::function<void()> body) {
  mwboard::run_board(std::move(body), 30 * sim::NS_PER_S);
}

TEST(OsdDraw, RectanglesClippedAtEveryEdge) {
  on_board([] {
    const osd_rect_t clips[] = {
        {0, 0, W - 1, H - 1}, {10, 8, 40, 30}, {0, 0, 5, 5}, {30, 20, W - 1, H - 1}};
    const int rects[][4] = {{-5, -5, 12, 9}, {50, 40, 70, 60},     {20, 15, 25, 18}, {8, 2, 45, 35},
                            {12, 9, 12, 9},  {0, 0, W - 1, H - 1}, {39, 29, 41, 31}};
    for (const osd_rect_t& clip : clips) {
      for (const auto& r : rects) {
        for (bool swapped : {false, true}) {
          Canvas c;
          osd_state.clip = clip;
          Ref ref;
          if (swapped) osd_fill_rect(r[2], r[0], r[3], r[1], 7);
          else osd_fill_rect(r[0], r[2], r[1], r[3], 7);
          ref.rect(r[0], r[1], r[2], r[3], 7, clip);
          EXPECT_EQ(diff(c.pixels(), ref.px), "")
              << r[0] << "," << r[1] << " " << r[2] << "," << r[3] << " clip " << clip.x1 << ","
              << clip.y1 << " swapped " << swapped;
          EXPECT_TRUE(c.guards_intact());
        }
      }
    }
  });
}

TEST(OsdDraw, FramesAndRoundedCorners) {
  on_board([] {
    {
      // Vertical width 3, horizontal 0 (= 3), filled: bands of 3 on every side, the rectangle
      // left as the inside.
      Canvas c;
      osd_rect_t r{5, 5, 30, 25};
      const osd_style_t s{1, 2, 0, OSD_STYLE_FILL};
      ASSERT_EQ(osd_draw_rect_frame(&r, &s, 3), 0);
      Ref ref;
      const osd_rect_t all{0, 0, W - 1, H - 1};
      ref.rect(5, 5, 30, 25, 1, all);
      ref.rect(8, 8, 27, 22, 2, all);
      EXPECT_EQ(diff(c.pixels(), ref.px), "");
      EXPECT_EQ(r.x1, 8);
      EXPECT_EQ(r.y1, 8);
      EXPECT_EQ(r.x2, 27);
      EXPECT_EQ(r.y2, 22);
    }
    {
      // Width 2 on two rows: refused, nothing drawn.
      Canvas c;
      osd_rect_t r{5, 5, 30, 6};
      const osd_style_t s{1, 2, 0, OSD_STYLE_FILL};
      EXPECT_EQ(osd_draw_rect_frame(&r, &s, 2), -1);
      EXPECT_EQ(diff(c.pixels(), Ref{}.px), "");
    }
    {
      // A rounded rectangle: the straight edges and the inside are the reference's; the very
      // corners stay untouched, and every corner pixel drawn lies on its arc.
      Canvas c;
      osd_rect_t r{4, 4, 50, 40};
      const osd_style_t s{1, 2, 0, OSD_STYLE_FILL};
      const int w = 2, rad = 6;
      ASSERT_EQ(osd_draw_round_rect(&r, &s, w, rad), 0);
      const int ax1 = 4 + rad + w, ay1 = 4 + rad + w, ax2 = 50 - rad - w, ay2 = 40 - rad - w;
      for (int x = ax1; x <= ax2; ++x)
        for (int y = 4; y < 4 + w; ++y) EXPECT_EQ(c.at(x, y), 1) << x << "," << y;
      for (int y = ay1; y <= ay2; ++y)
        for (int x = 4; x < 4 + w; ++x) EXPECT_EQ(c.at(x, y), 1) << x << "," << y;
      for (int y = ay1; y <= ay2; ++y)
        for (int x = 4 + w; x <= 50 - w - 1; ++x)
          if (x > 4 + w && x < 50 - w - 1) {
            EXPECT_NE(c.at(x, y), BG) << x << "," << y;
          }
      EXPECT_EQ(c.at(4, 4), BG);
      EXPECT_EQ(c.at(50, 40), BG);
      for (int y = 4; y < ay1; ++y)
        for (int x = 4; x < ax1; ++x)
          if (c.at(x, y) == 1) {
            const double d = std::hypot(x - ax1, y - ay1);
            EXPECT_GE(d, rad - 1.0) << x << "," << y;
            EXPECT_LE(d, rad + w + 0.5) << x << "," << y;
          }
      EXPECT_TRUE(c.guards_intact());
    }
  });
}

// The circle of radius R about (cx, cy) on the half-pixel grid: the reference's own walk of the
// midpoint recurrence, every point with its angle (degrees, counter-clockwise, y upward).
std::vector<std::pair<std::pair<int, int>, double>> circle(int cx, int cy, int R) {
  std::set<std::pair<int, int>> pts;
  for (int i = 0, j = 2 * R, d = -2 * R; i <= j;) {
    const int a = i / 2, b = j / 2;
    for (int sx : {-1, 1})
      for (int sy : {-1, 1}) {
        pts.insert({cx + sx * a, cy + sy * b});
        pts.insert({cx + sx * b, cy + sy * a});
      }
    d += i, ++i, d += i;
    if (d >= 0) d -= j, --j, d -= j;
  }
  std::vector<std::pair<std::pair<int, int>, double>> out;
  for (auto p : pts) {
    double ang = std::atan2(-(p.second - cy), p.first - cx) * 180 / M_PI;
    if (ang < 0) ang += 360;
    out.push_back({p, ang});
  }
  return out;
}

bool within(double ang, int s, int e, double margin) {
  // Inside the arc from s counter-clockwise to e, `margin` degrees away from both ends (a
  // negative margin widens it).
  const auto rel = [](double a, double from) { return std::fmod(a - from + 720.0, 360.0); };
  const double span = rel(e, s) - 2 * margin;
  return rel(ang, s + margin) <= span;
}

TEST(OsdDraw, ArcOctants) {
  on_board([] {
    const int cx = 32, cy = 24, R = 15;
    const auto ref = circle(cx, cy, R);
    // Each octant alone, arcs across octant 0, one the long way round, and one whose end comes
    // before its start in the same octant (all but that slice).
    const std::pair<int, int> arcs[] = {{5, 40},    {50, 85},   {95, 130},  {140, 175},
                                        {185, 220}, {230, 265}, {275, 310}, {320, 355},
                                        {350, 10},  {10, 350},  {30, 20},   {0, 90}};
    for (auto [s, e] : arcs) {
      Canvas c;
      const osd_style_t st{1, 0, 0, 0};
      ASSERT_EQ(osd_draw_arc(cx, cy, R, s, e, &st, 1), 0);
      for (const auto& [p, ang] : ref) {
        const uint8_t v = c.at(p.first, p.second);
        if (within(ang, s, e, 3)) {
          EXPECT_EQ(v, 1) << s << "-" << e << " at " << ang;
        }
        if (!within(ang, s, e, -3)) {
          EXPECT_EQ(v, BG) << s << "-" << e << " at " << ang;
        }
      }
      // Nothing off the circle.
      std::set<std::pair<int, int>> on;
      for (const auto& q : ref) on.insert(q.first);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          if (c.at(x, y) == 1) {
            EXPECT_TRUE(on.count({x, y})) << s << "-" << e << " " << x << "," << y;
          }
    }
    // Sectors: every pixel well inside the wedge is filled, nothing well outside it.
    for (auto [s, e] : {std::pair{20, 70}, std::pair{100, 300}, std::pair{300, 60}}) {
      Canvas c;
      const osd_style_t st{1, 2, 0, OSD_STYLE_FILL};
      ASSERT_EQ(osd_draw_arc(cx, cy, R, s, e, &st, 0), 0);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const double dist = std::hypot(x - cx, y - cy);
          double ang = std::atan2(-(y - cy), x - cx) * 180 / M_PI;
          if (ang < 0) ang += 360;
          // A pixel off the radius lines by more than the rounding of a line (1.2 pixels).
          const double m = std::max(6.0, std::atan2(1.2, dist) * 180 / M_PI);
          if (dist < R - 1.5 && dist > 2.5 && within(ang, s, e, m)) {
            EXPECT_EQ(c.at(x, y), 2) << s << "-" << e << " " << x << "," << y;
          }
          if (dist > R + 1.5 || (dist > 2.5 && !within(ang, s, e, -m))) {
            EXPECT_EQ(c.at(x, y), BG) << s << "-" << e << " " << x << "," << y;
          }
        }
      EXPECT_TRUE(c.guards_intact());
    }
  });
}

TEST(OsdDraw, Ellipses) {
  on_board([] {
    {
      Canvas c;
      osd_rect_t r{10, 10, 12, 30};  // three pixels wide: a semi-axis of 1
      const osd_style_t st{1, 2, 0, OSD_STYLE_FILL};
      ASSERT_EQ(osd_draw_ellipse(&r, &st, 1), 0);
      EXPECT_EQ(diff(c.pixels(), Ref{}.px), "");
    }
    for (const osd_rect_t& rect : {osd_rect_t{4, 6, 56, 40}, osd_rect_t{20, 2, 40, 45}}) {
      Canvas c;
      osd_rect_t r = rect;
      const osd_style_t st{1, 2, 0, OSD_STYLE_FILL};
      ASSERT_EQ(osd_draw_ellipse(&r, &st, 1), 0);
      const double cx = (rect.x1 + rect.x2) / 2, cy = (rect.y1 + rect.y2) / 2;
      const double B = (rect.x2 - rect.x1) / 2, A = (rect.y2 - rect.y1) / 2;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const double e = std::hypot((x - cx) / B, (y - cy) / A);
          // Clearly inside: filled or outline; clearly outside: untouched; mirror images alike.
          if (e < 0.85) {
            EXPECT_NE(c.at(x, y), BG) << x << "," << y;
          }
          if (e > 1.15) {
            EXPECT_EQ(c.at(x, y), BG) << x << "," << y;
          }
          const int mx = static_cast<int>(2 * cx) - x, my = static_cast<int>(2 * cy) - y;
          if (mx >= 0 && mx < W && my >= 0 && my < H) {
            EXPECT_EQ(c.at(x, y) == BG, c.at(mx, my) == BG) << x << "," << y;
          }
        }
      EXPECT_EQ(r.x1, rect.x1 + 1) << "shrunk by the line width";
      EXPECT_TRUE(c.guards_intact());
    }
  });
}

// ---- fonts ----

// The reference text run: glyph values 1 and 2 in the second and first colours, cut to the clip.
void ref_text(Ref& ref, const TestFont& f, int x, int y, const osd_rect_t& clip,
              const std::u16string& s, const uint8_t col[2]) {
  for (char16_t ch : s) {
    for (int gy = 0; gy < TestFont::ROWS; ++gy)
      for (int gx = 0; gx < f.width(ch); ++gx) {
        const int v = f.value(ch, gx, gy), px = x + gx, py = y + gy;
        if ((v == 1 || v == 2) && px >= clip.x1 && px <= clip.x2 && py >= clip.y1 && py <= clip.y2)
          ref.set(px, py, v == 1 ? col[1] : col[0]);
      }
    x += f.width(ch);
  }
}

TEST(OsdDraw, TextRunsBreakingAndAlignment) {
  on_board([] {
    TestFont f;
    const uint8_t col[2] = {3, 4};
    const std::u16string text = u"ABCDE";
    for (const osd_rect_t& clip :
         {osd_rect_t{0, 0, W - 1, H - 1}, osd_rect_t{7, 12, 25, 16}, osd_rect_t{0, 0, 3, 40}}) {
      Canvas c;
      osd_state.font[0] = &f.font;
      const int x = 2, y = 10;
      ASSERT_EQ(osd_draw_text(0, x, y, &clip, text.c_str(), 5, col), 0);
      Ref ref;
      // The rows drawn are the clip's, cut to the glyphs' eight.
      const osd_rect_t rows{clip.x1, static_cast<uint16_t>(std::max<int>(clip.y1, y)), clip.x2,
                            static_cast<uint16_t>(std::min<int>(clip.y2, y + TestFont::ROWS - 1))};
      ref_text(ref, f, x, y, rows, text, col);
      EXPECT_EQ(diff(c.pixels(), ref.px), "") << clip.x1 << "," << clip.y1;
    }
    // Line breaking: two words whose second passes the limit break after the space.
    const std::u16string two = u"AB CD";
    const int limit = f.width(u'A') + f.width(u'B') + f.width(u' ') + 2;
    const char16_t* next = osd_str_next_line(&f.font, two.c_str(), two.c_str(), limit, 1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next - two.c_str(), 3) << "the second word starts the next line";
    const std::u16string crlf = u"AB\r\nCD";
    EXPECT_EQ(osd_str_next_line(&f.font, crlf.c_str(), crlf.c_str(), 100, 1) - crlf.c_str(), 4);
    const std::u16string lf_end = u"AB\n";
    EXPECT_EQ(osd_str_next_line(&f.font, lf_end.c_str(), lf_end.c_str(), 100, 1), nullptr);
    EXPECT_EQ(osd_str_next_line(&f.font, two.c_str(), two.c_str(), 1000, 1), nullptr);
    EXPECT_EQ(osd_str_width(&f.font, text.c_str(), 5),
              f.width('A') + f.width('B') + f.width('C') + f.width('D') + f.width('E'));
  });
}

// ---- bitmaps ----

// Runs of a row of pixels: repeats where two or more are equal, literals otherwise.
std::vector<uint8_t> rle(const std::vector<uint8_t>& row) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < row.size();) {
    size_t n = 1;
    while (i + n < row.size() && row[i + n] == row[i] && n < 128) ++n;
    if (n >= 2) {
      out.push_back(static_cast<uint8_t>(n - 1));
      out.push_back(row[i]);
      i += n;
      continue;
    }
    size_t m = 1;
    while (i + m < row.size() && m < 128 &&
           !(i + m + 1 < row.size() && row[i + m] == row[i + m + 1]))
      ++m;
    out.push_back(static_cast<uint8_t>(0x80 | (m - 1)));
    out.insert(out.end(), row.begin() + static_cast<long>(i),
               row.begin() + static_cast<long>(i + m));
    i += m;
  }
  return out;
}

TEST(OsdDraw, RunLengthBitmaps) {
  on_board([] {
    const int bw = 20, bh = 12;
    std::vector<uint8_t> img(bw * bh);
    for (int y = 0; y < bh; ++y)
      for (int x = 0; x < bw; ++x) img[y * bw + x] = static_cast<uint8_t>(x < 6 ? 9 : (x * y) % 5);
    std::vector<uint8_t> data;
    for (int y = 0; y < bh; ++y) {
      const auto r = rle({img.begin() + y * bw, img.begin() + (y + 1) * bw});
      data.insert(data.end(), r.begin(), r.end());
    }
    for (bool keyed : {false, true})
      for (const osd_rect_t& clip : {osd_rect_t{0, 0, W - 1, H - 1}, osd_rect_t{10, 8, 20, 14}}) {
        Canvas c;
        const osd_bitmap_t b{
            static_cast<uint8_t>(OSD_BMP_DRAWABLE | (keyed ? OSD_BMP_TRANSPARENT : 0)),
            0,
            bw,
            bh,
            0,
            0,
            data.data(),
            static_cast<uint32_t>(data.size())};
        ASSERT_EQ(osd_draw_bitmap(0, 5, 4, &clip, &b, OSD_MODE_INDEX), 0);
        Ref ref;
        for (int y = 0; y < bh; ++y)
          for (int x = 0; x < bw; ++x) {
            const int px = 5 + x, py = 4 + y;
            // Without a transparent value every pixel is written, value 0 included.
            if (px >= clip.x1 && px <= clip.x2 && py >= clip.y1 && py <= clip.y2 &&
                !(keyed && img[y * bw + x] == 0))
              ref.set(px, py, img[y * bw + x]);
          }
        EXPECT_EQ(diff(c.pixels(), ref.px), "") << keyed << " " << clip.x1;
      }
  });
}

// Bitmaps and fonts from the card are untrusted: whatever their headers say, drawing stays
// inside the canvas, reads nothing past the data (the sanitizer build watches the reads), and a
// run is cut at the end of its row.
TEST(OsdDraw, HostileBitmapsAndFontsDrawOnlyInsideTheCanvas) {
  on_board([] {
    struct Case {
      const char* name;
      std::vector<uint8_t> data;
      uint16_t w, h;
      int x, y;
    };
    const std::vector<Case> cases = {
        {"run past the row", {0x7F, 1, 0x7F, 2}, 3, 2, 60, 45},
        {"literal past the row",
         {0x8F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         4,
         3,
         0,
         0},
        {"height past the data", {0x03, 5}, 4, 1000, 10, 10},
        {"literal past the data", {0xFF, 1, 2}, 200, 200, -5, -5},
        {"huge dimensions", {0x7F, 6, 0x7F, 6, 0x7F, 6}, 65535, 65535, -100, -100},
        {"at the far corner", {0x7F, 8}, 128, 4, W - 2, H - 1},
        {"empty data", {}, 10, 10, 0, 0},
    };
    for (const Case& k : cases) {
      Canvas c;
      std::vector<uint8_t> data = k.data;
      data.push_back(0xCC);  // a byte past the size: must never be read as a pixel
      const osd_bitmap_t b{
          OSD_BMP_DRAWABLE, 0, k.w, k.h, 0, 0, data.data(), static_cast<uint32_t>(k.data.size())};
      const osd_rect_t clip{0, 0, 0xFFFF, 0xFFFF};
      osd_draw_bitmap(0, k.x, k.y, &clip, &b, OSD_MODE_INDEX);
      EXPECT_TRUE(c.guards_intact()) << k.name;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) EXPECT_NE(c.at(x, y), 0xCC) << k.name;
    }
    // The first run of a row cut at the row's end: the second row starts with the next run.
    {
      Canvas c;
      const std::vector<uint8_t> d = {0x09, 1, 0x09, 2};
      const osd_bitmap_t b{OSD_BMP_DRAWABLE, 0, 4, 2, 0, 0, d.data(), 4};
      const osd_rect_t clip{0, 0, W - 1, H - 1};
      osd_draw_bitmap(0, 0, 0, &clip, &b, OSD_MODE_INDEX);
      EXPECT_EQ(c.at(3, 0), 1);
      EXPECT_EQ(c.at(4, 0), BG);
      EXPECT_EQ(c.at(0, 1), 2);
      EXPECT_EQ(c.at(3, 1), 2);
      EXPECT_EQ(c.at(4, 1), BG);
    }
    // Fonts: glyph offsets past the strip, offsets going backwards, a strip shorter than its
    // rows, a page list that loops, a glyph far outside the canvas.
    TestFont good;
    struct FontCase {
      const char* name;
      std::function<void(TestFont&)> spoil;
      int x, y;
    };
    const std::vector<FontCase> fonts = {
        {"offsets past the strip", [](TestFont& f) { f.offs[34] = 60000; }, 0, 0},
        {"offsets backwards", [](TestFont& f) { f.offs[34] = 1; }, 0, 0},
        {"strip shorter than its rows", [](TestFont& f) { f.page.size = f.page.pitch * 2 + 1; }, 0,
         0},
        {"pages in a loop",
         [](TestFont& f) {
           f.page.next = &f.page;
           f.page.first = 0x100;
           f.page.last = 0x101;
         },
         0, 0},
        {"far outside", [](TestFont&) {}, -30000, 30000},
        {"at the right edge", [](TestFont&) {}, W - 3, H - 4},
    };
    for (const FontCase& k : fonts) {
      Canvas c;
      TestFont f;
      k.spoil(f);
      osd_state.font[0] = &f.font;
      const osd_rect_t clip{0, 0, 0xFFFF, 0xFFFF};
      const std::u16string s = u"ABCDE";
      const uint8_t col[2] = {3, 4};
      osd_draw_text(0, k.x, k.y, &clip, s.c_str(), 5, col);
      EXPECT_TRUE(c.guards_intact()) << k.name;
    }
  });
}

}  // namespace
