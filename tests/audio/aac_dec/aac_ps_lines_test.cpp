// Parametric stereo decorrelator lines when the QMF bands in use grow: the bands that come into
// use start from empty lines, whatever they held when they were last in use, while the bands that
// stayed in use carry their delayed signal on.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <vector>

#include "sbr/sbr_internal.h"

namespace {

struct growth_case {
  const char* name;
  int old_bands, new_bands;
  int carrier;  // a QMF band in use before and after
  // What the carrier's delayed signal looks like in the silent slots: a one-slot delay (QMF
  // bands 35 and up) ends after slot 0, the long delay (bands 23 to 34) after slot 13; the
  // all-pass bands ring on (-1).
  int last_nonzero;
};

// Bands 3 to 22 run through the all-pass links, 23 to 34 a delay of 14 slots, 35 to 63 a delay
// of one slot: the cases cross those borders.
const growth_case kCases[] = {
    {"allpass_into_every_kind", 20, 64, 19, -1},
    {"allpass_into_long_delay", 10, 26, 5, -1},
    {"long_delay_into_short", 28, 40, 25, 13},
    {"short_into_short", 40, 64, 38, 0},
};

constexpr int kSilent = 20;

struct outputs {
  // [silent slot][band]: left real, left imaginary, right real, right imaginary.
  std::vector<std::array<int32_t, 64>> lr, li, rr, ri;
};

// All 64 bands carry signal for 20 slots, then the old bands for 20 more, then the bands grow and
// 20 silent slots follow. With `at_frame_start` the growth comes at an envelope 0 (the lines of
// the new bands are cleared), else at envelope 1 of the frame (they keep what they held).
outputs run(const growth_case& c, bool at_frame_start) {
  static aacdec_ps_t ps;
  static int32_t delay[kPsDelayWords], links[kPsLinkWords];
  aacdec_ps_init(&ps, delay, links);
  ps.n_env = 2;
  ps.borders[0] = 0;
  ps.borders[1] = 16;
  ps.borders[2] = 32;
  // Equal levels, opposite phase coherence: left is the decorrelated signal alone, right its
  // negative; both held from the first slot on.
  for (int e = 0; e < 2; ++e) {
    std::memset(ps.iid[e], 0, 34);
    std::memset(ps.icc[e], 7, 34);
  }
  auto hold = [&] {
    for (int g = 0; g < 22; ++g)
      for (int i = 0; i < 4; ++i) {
        ps.h[g][i] += (ps.borders[1] - ps.borders[0]) * ps.dh[g][i];
        ps.dh[g][i] = 0;
      }
  };
  aacdec_sbr_exponents_t e{0, 0, 0, 0, 0, kSbrSynExp, 0};
  int32_t re[64], im[64], rr[64], ri[64], ahead_re[64] = {}, ahead_im[64] = {};
  uint32_t seed = 99;
  auto draw = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int32_t>(seed) >> 7;  // +-2^24
  };
  int slot = 0;
  auto feed = [&](int bands, bool signal) {
    for (int k = 0; k < 64; ++k) {
      re[k] = signal && k < bands ? draw() : 0;
      im[k] = signal && k < bands ? draw() : 0;
      ahead_re[k] = signal && k < 3 ? draw() : 0;
      ahead_im[k] = signal && k < 3 ? draw() : 0;
    }
    aacdec_ps_slot(&ps, re, im, rr, ri, ahead_re, ahead_im, bands, &e, slot % 32, 8);
    ++slot;
  };
  aacdec_ps_envelope_start(&ps, 0, 64);
  hold();
  for (int i = 0; i < 20; ++i) feed(64, true);
  aacdec_ps_envelope_start(&ps, 0, c.old_bands);
  hold();
  for (int i = 0; i < 20; ++i) feed(c.old_bands, true);
  aacdec_ps_envelope_start(&ps, at_frame_start ? 0 : 1, c.new_bands);
  hold();
  outputs o;
  for (int i = 0; i < kSilent; ++i) {
    feed(c.new_bands, false);
    std::array<int32_t, 64> a, b, d, f;
    std::copy(re, re + 64, a.begin());
    std::copy(im, im + 64, b.begin());
    std::copy(rr, rr + 64, d.begin());
    std::copy(ri, ri + 64, f.begin());
    o.lr.push_back(a);
    o.li.push_back(b);
    o.rr.push_back(d);
    o.ri.push_back(f);
  }
  return o;
}

bool any(const outputs& o, int slot, int band) {
  const auto s = static_cast<size_t>(slot);
  return o.lr[s][band] | o.li[s][band] | o.rr[s][band] | o.ri[s][band];
}

void PrintTo(const growth_case& c, std::ostream* os) { *os << c.name; }

class PsLines : public ::testing::TestWithParam<growth_case> {};

TEST_P(PsLines, NewBandsStartEmptyOldBandsCarryOn) {
  const growth_case& c = GetParam();
  const outputs o = run(c, true);
  for (int s = 0; s < kSilent; ++s)
    for (int k = c.old_bands; k < c.new_bands; ++k) {
      EXPECT_EQ(o.lr[s][k], 0) << "slot " << s << " band " << k;
      EXPECT_EQ(o.li[s][k], 0) << "slot " << s << " band " << k;
      EXPECT_EQ(o.rr[s][k], 0) << "slot " << s << " band " << k;
      EXPECT_EQ(o.ri[s][k], 0) << "slot " << s << " band " << k;
    }
  // The band that stayed in use: its delayed signal comes out for as long as its delay, and (a
  // pure delay) nothing after it.
  if (c.last_nonzero < 0) {
    int carried = 0;
    for (int s = 0; s < 6; ++s) carried += any(o, s, c.carrier);
    EXPECT_EQ(carried, 6) << "band " << c.carrier;
  } else {
    EXPECT_TRUE(any(o, c.last_nonzero, c.carrier)) << "band " << c.carrier;
    for (int s = c.last_nonzero + 1; s < kSilent; ++s) EXPECT_FALSE(any(o, s, c.carrier)) << "slot " << s;
  }
  // Left is the decorrelated signal, right its negative (within the rounding of the products).
  for (int s = 0; s < kSilent; ++s) {
    EXPECT_NEAR(o.lr[static_cast<size_t>(s)][c.carrier], -o.rr[static_cast<size_t>(s)][c.carrier], 2) << s;
    EXPECT_NEAR(o.li[static_cast<size_t>(s)][c.carrier], -o.ri[static_cast<size_t>(s)][c.carrier], 2) << s;
  }
  // Bands above those in use stay silent.
  for (int s = 0; s < kSilent; ++s)
    for (int k = c.new_bands; k < 64; ++k) EXPECT_FALSE(any(o, s, k)) << "slot " << s << " band " << k;
}

// The same growth inside a frame (envelope 1) leaves the lines as they were: the new bands bring
// out what they held when they were last in use. This shows that the lines did hold something for
// the test above to clear.
TEST_P(PsLines, InsideAFrameTheLinesAreKept) {
  const growth_case& c = GetParam();
  const outputs o = run(c, false);
  int stale = 0;
  for (int s = 0; s < kSilent; ++s)
    for (int k = c.old_bands; k < c.new_bands; ++k) stale += any(o, s, k);
  EXPECT_GT(stale, 0);
}

INSTANTIATE_TEST_SUITE_P(Growth, PsLines, ::testing::ValuesIn(kCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
