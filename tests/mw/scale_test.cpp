// The picture scaler: golden pictures from a small model of the same repeat-table rule (doubling,
// halving, equal and odd ratios, for byte pairs, interleaved channels and single bytes), the
// tables of the rule's own examples, and the requests it refuses without writing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mw/mw.h"
#include "mw/scale.h"

namespace {

// ---- the model ----

// Repeat counts of [0, n) onto [0, big): the periods spread the difference over the source.
std::vector<int> model_table(int n, int big) {
  std::vector<int> t(static_cast<size_t>(n), 1);
  if (n == big) return t;
  std::vector<int> periods;
  for (int d = big - n;;) {
    if (n % d == 0) {
      periods.push_back(n / d);
      break;
    }
    int g = n, e = d < 0 ? -1 : 1;
    while (g >= std::abs(d)) g /= 2, e *= 2;
    periods.push_back(e);
    d += d < 0 ? g : -g;
  }
  for (int p : periods) {
    for (int i = 0; i < n; i += std::abs(p)) {
      if (p > 0) {
        ++t[static_cast<size_t>(i)];
      } else {
        int j = i;
        while (j < n && t[static_cast<size_t>(j)] == 0) ++j;
        if (j < n) --t[static_cast<size_t>(j)];
      }
    }
  }
  return t;
}

// The source unit behind each destination unit, from `start` (the sum before the rectangle).
std::vector<int> expand(const std::vector<int>& t, int from, int to, int* start) {
  *start = 0;
  for (int i = 0; i < from; ++i) *start += t[static_cast<size_t>(i)];
  std::vector<int> out;
  for (int i = from; i < to; ++i)
    for (int k = 0; k < t[static_cast<size_t>(i)]; ++k) out.push_back(i);
  return out;
}

struct Pic {
  uint32_t pitch, rows;
  std::vector<uint8_t> px;
  Pic(uint32_t p, uint32_t r, uint8_t fill) : pitch(p), rows(r), px(size_t{p} * r, fill) {}
  uint8_t& at(uint32_t x, uint32_t y) { return px[size_t{y} * pitch + x]; }
};

struct Rect {
  uint32_t x, y, w, h;
};

// What the scaler should leave in `dst`: every destination sample of a unit column `c` (units
// of `unit` bytes; kind 1 keeps its two channels apart) is the source sample its table names.
void model(uint32_t kind, Pic& src, Rect s, Pic& dst, Rect d) {
  const int unit = kind == MW_SCALE_PLANE ? 1 : 2;
  const int sx = static_cast<int>(s.x) / unit, send = kind == MW_SCALE_INTERLEAVED
                                                          ? sx + static_cast<int>(s.w) / unit
                                                          : static_cast<int>(s.x + s.w) / unit;
  const int dend = kind == MW_SCALE_INTERLEAVED
                       ? static_cast<int>(d.x) / unit + static_cast<int>(d.w) / unit
                       : static_cast<int>(d.x + d.w) / unit;
  int c0 = 0, r0 = 0;
  const auto cols = expand(model_table(send, dend), sx, send, &c0);
  const auto rows = expand(model_table(static_cast<int>(s.y + s.h), static_cast<int>(d.y + d.h)),
                           static_cast<int>(s.y), static_cast<int>(s.y + s.h), &r0);
  for (size_t j = 0; j < rows.size() && r0 + j < dst.rows; ++j) {
    for (size_t c = 0; c < cols.size(); ++c) {
      for (int b = 0; b < unit; ++b) {
        const size_t x = (c0 + c) * unit + static_cast<size_t>(b);
        if (x >= dst.pitch) continue;
        dst.at(static_cast<uint32_t>(x), static_cast<uint32_t>(r0 + j)) =
            src.at(static_cast<uint32_t>(cols[c] * unit + b), static_cast<uint32_t>(rows[j]));
      }
    }
  }
}

Pic pattern(uint32_t pitch, uint32_t rows) {
  Pic p(pitch, rows, 0);
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < pitch; ++x) p.at(x, y) = static_cast<uint8_t>(x * 7 + y * 31 + 1);
  return p;
}

mw_scale_record record(uint32_t kind, Pic& src, Rect s, Pic& dst, Rect d) {
  return {src.px.data(), src.pitch, src.rows, dst.px.data(), dst.pitch, dst.rows, s.x,  s.y,
          s.w,           s.h,       d.x,      d.y,           d.w,       d.h,      kind, 1};
}

struct GoldenCase {
  const char* name;
  uint32_t kind;
  uint32_t spitch, srows;
  Rect s;
  uint32_t dpitch, drows;
  Rect d;
};
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }
class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, MatchesTheModel) {
  const GoldenCase& c = GetParam();
  Pic src = pattern(c.spitch, c.srows);
  Pic got(c.dpitch, c.drows, 0xEE), want(c.dpitch, c.drows, 0xEE);
  mw_scale_record r = record(c.kind, src, c.s, got, c.d);
  ASSERT_EQ(AMP_system_cmd(0xB0000091, reinterpret_cast<uintptr_t>(&r), 0), 0);
  model(c.kind, src, c.s, want, c.d);
  for (uint32_t y = 0; y < c.drows; ++y)
    for (uint32_t x = 0; x < c.dpitch; ++x)
      ASSERT_EQ(got.at(x, y), want.at(x, y)) << "at " << x << "," << y;
  // The written rectangle comes back where the model put it.
  EXPECT_LE(r.dst_x + r.dst_w, c.dpitch);
  EXPECT_LE(r.dst_y + r.dst_h, c.drows);
  if (c.s.w == c.d.w && c.s.h == c.d.h && c.s.x == c.d.x && c.s.y == c.d.y) {
    EXPECT_EQ(r.dst_x, c.s.x);
    EXPECT_EQ(r.dst_w, c.s.w);
    EXPECT_EQ(r.dst_h, c.s.h);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, Golden,
    ::testing::Values(
        GoldenCase{"plane_equal", MW_SCALE_PLANE, 20, 10, {2, 1, 16, 8}, 20, 10, {2, 1, 16, 8}},
        GoldenCase{"plane_double", MW_SCALE_PLANE, 16, 8, {0, 0, 16, 8}, 32, 16, {0, 0, 32, 16}},
        GoldenCase{"plane_halve", MW_SCALE_PLANE, 32, 16, {4, 2, 28, 14}, 16, 8, {2, 1, 14, 7}},
        GoldenCase{"plane_odd_up", MW_SCALE_PLANE, 15, 9, {0, 0, 15, 9}, 22, 13, {0, 0, 22, 13}},
        GoldenCase{"plane_odd_down", MW_SCALE_PLANE, 22, 13, {0, 0, 22, 13}, 15, 9, {0, 0, 15, 9}},
        GoldenCase{"pairs_equal", MW_SCALE_PAIRS, 24, 6, {4, 1, 16, 4}, 24, 6, {4, 1, 16, 4}},
        GoldenCase{"pairs_double", MW_SCALE_PAIRS, 16, 6, {0, 0, 16, 6}, 32, 12, {0, 0, 32, 12}},
        GoldenCase{"pairs_halve", MW_SCALE_PAIRS, 32, 12, {0, 0, 32, 12}, 16, 6, {0, 0, 16, 6}},
        GoldenCase{"pairs_odd", MW_SCALE_PAIRS, 30, 9, {0, 0, 30, 9}, 44, 13, {0, 0, 44, 13}},
        GoldenCase{"inter_equal", MW_SCALE_INTERLEAVED, 24, 6, {4, 1, 16, 4}, 24, 6, {4, 1, 16, 4}},
        GoldenCase{
            "inter_double", MW_SCALE_INTERLEAVED, 16, 6, {0, 0, 16, 6}, 32, 12, {0, 0, 32, 12}},
        GoldenCase{
            "inter_halve", MW_SCALE_INTERLEAVED, 32, 12, {0, 0, 32, 12}, 16, 6, {0, 0, 16, 6}},
        GoldenCase{"inter_odd", MW_SCALE_INTERLEAVED, 30, 9, {0, 0, 30, 9}, 44, 13, {0, 0, 44, 13}},
        // The table asks for more than the destination line holds: the line stops at its pitch.
        GoldenCase{"plane_clipped", MW_SCALE_PLANE, 16, 8, {0, 0, 16, 8}, 31, 16, {0, 0, 32, 16}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ScaleTables, TheRuleExamples) {
  std::vector<int8_t> cols(16), rows(16);
  ASSERT_EQ(mw_scale_pattern(4, 8, 8, 4, cols, rows), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cols[i], 2) << "doubling: every entry 2";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rows[i], i % 2) << "halving: 0, 1, 0, 1";
  // A list longer than the period list holds is refused.
  EXPECT_EQ(mw_scale_pattern(2, 2, 1000, 2, cols, rows), -1);
  // A table shorter than its extent is refused.
  EXPECT_EQ(mw_scale_pattern(17, 2, 20, 2, cols, rows), -1);
}

struct RefuseCase {
  const char* name;
  uint32_t kind;
  uint32_t spitch, srows;
  Rect s;
};
void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }
class Refused : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(Refused, WritesNothing) {
  const RefuseCase& c = GetParam();
  Pic src = pattern(c.spitch, c.srows);
  Pic dst(64, 16, 0xEE);
  mw_scale_record r = record(c.kind, src, c.s, dst, {0, 0, 32, 8});
  EXPECT_EQ(mw_scale_image(&r), -1);
  for (uint8_t b : dst.px) ASSERT_EQ(b, 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Refused,
    ::testing::Values(
        RefuseCase{"kind3", 3, 16, 8, {0, 0, 16, 8}},
        RefuseCase{"width1", MW_SCALE_PLANE, 16, 8, {0, 0, 1, 8}},
        RefuseCase{"height1", MW_SCALE_PLANE, 16, 8, {0, 0, 16, 1}},
        // The last column and the last line of the rectangle must lie inside the picture.
        RefuseCase{"pitch_short", MW_SCALE_PLANE, 16, 8, {1, 0, 16, 8}},
        RefuseCase{"rows_short", MW_SCALE_PLANE, 16, 8, {0, 1, 16, 8}},
        RefuseCase{"pairs_pitch_short", MW_SCALE_PAIRS, 16, 8, {2, 0, 16, 8}},
        RefuseCase{"inter_pitch_short", MW_SCALE_INTERLEAVED, 16, 8, {2, 0, 16, 8}},
        // Rectangles beyond the fixed tables.
        RefuseCase{"columns", MW_SCALE_PLANE, 1949, 2, {0, 0, 1949, 2}},
        RefuseCase{"pairs", MW_SCALE_PAIRS, 3842, 2, {0, 0, 3842, 2}},
        RefuseCase{"rows", MW_SCALE_PLANE, 4, 1081, {0, 0, 4, 1081}},
        RefuseCase{"inter_columns", MW_SCALE_INTERLEAVED, 3898, 2, {0, 0, 3898, 2}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
