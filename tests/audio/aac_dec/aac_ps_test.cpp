// The parametric-stereo parameter layer: ps_data() written by hand over the shared Huffman books,
// read back and decoded onto the 20-band grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aac_ps_writer.h"
#include "aacdec_driver.h"
#include "audio/sbr_tables.h"
#include "sbr/sbr_internal.h"

namespace {

using aactest::bit_writer;
using aactest::ps_frame;
using aactest::write_ps;

// Parses and decodes one frame; returns the bits read.
int run(aacdec_ps_t& ps, const bit_writer& w, int32_t extension_bits = -1) {
  std::vector<uint8_t> buf = w.out;
  buf.resize(buf.size() + 8, 0);
  aacdec_bits b;
  aacdec_bits_init(&b, buf.data(), static_cast<int32_t>(buf.size() * 8));
  const int n = aacdec_ps_parse(&ps, &b, extension_bits < 0 ? static_cast<int32_t>(w.bits) : extension_bits);
  aacdec_ps_decode(&ps);
  return n;
}

std::vector<int> repeat(int v, int n) { return std::vector<int>(static_cast<size_t>(n), v); }

TEST(PsParse, NoRecordReadsNothing) {
  aacdec_bits b;
  uint8_t buf[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  aacdec_bits_init(&b, buf, 32);
  EXPECT_EQ(aacdec_ps_parse(nullptr, &b, 32), 0);
}

struct decode_case {
  const char* name;
  ps_frame frame;
  int n_env;
  std::vector<int> borders;
  std::vector<int> iid_first_env;  // 20-band values of the first envelope
  std::vector<int> icc_first_env;
};

class PsDecode : public ::testing::TestWithParam<decode_case> {};

TEST_P(PsDecode, ReadsAllBitsAndDecodesOnto20Bands) {
  const decode_case& c = GetParam();
  aacdec_ps_t ps{};
  const bit_writer w = write_ps(c.frame);
  EXPECT_EQ(run(ps, w), static_cast<int>(w.bits));
  EXPECT_TRUE(ps.present);
  ASSERT_EQ(ps.n_env, c.n_env);
  for (int e = 0; e <= ps.n_env; ++e) EXPECT_EQ(ps.borders[e], c.borders[static_cast<size_t>(e)]) << e;
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(ps.iid[0][k], c.iid_first_env[static_cast<size_t>(k)]) << "iid " << k;
    EXPECT_EQ(ps.icc[0][k], c.icc_first_env[static_cast<size_t>(k)]) << "icc " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PsDecode,
    ::testing::Values(
        // 20 bands, one fixed envelope, a constant level difference.
        decode_case{"fixed20", {1, 1, false, {}, 1, {{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                                {repeat(0, 20)}}, 1, {0, 32}, repeat(3, 20), repeat(0, 20)},
        // 10 bands repeat each value; frequency deltas accumulate.
        decode_case{"ten_bands", {0, 0, false, {}, 2, {repeat(1, 10), repeat(0, 10)}, {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                 repeat(0, 10)}}, 2, {0, 16, 32},
                    {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7}, repeat(2, 20)},
        // IID disabled: equal levels with the coded coherence.
        decode_case{"iid_off", {-1, 1, false, {}, 1, {}, {{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
                    1, {0, 32}, repeat(0, 20), repeat(5, 20)},
        // Fine IID (mode 4 = 20 bands): the running sum is held to -15..15.
        decode_case{"fine_clamped", {4, -1, false, {}, 1, {{20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -30}}, {}},
                    1, {0, 32}, [] { auto v = repeat(15, 20); v[19] = -15; return v; }(), repeat(0, 20)},
        // Variable class with the last border below 32 gains a closing envelope.
        decode_case{"variable_closing", {1, -1, true, {10, 20}, 1, {repeat(0, 20), repeat(0, 20)}, {}, {}, {}, 3}, 3,
                    {0, 10, 20, 32}, repeat(0, 20), repeat(0, 20)},
        // 34 bands averaged onto 20: bands 0-2 hold 3, the rest 6.
        decode_case{"map34", {2, -1, false, {}, 1, {[] { auto v = repeat(0, 34); v[0] = 3; v[3] = 3; return v; }()}, {}},
                    1, {0, 32},
                    [] { auto v = repeat(6, 20); v[0] = v[1] = 3; return v; }(), repeat(0, 20)}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(PsDecode, UndecodableModesKeepThePreviousParameters) {
  aacdec_ps_t ps{};
  ps_frame f;
  f.iid_mode = 1;
  f.iid = {repeat(0, 20)};
  f.iid[0][0] = 4;
  run(ps, write_ps(f));
  ASSERT_TRUE(ps.present);
  // IID mode 6: the rest of the extension is skipped in bytes.
  bit_writer w;
  w.put(1, 1);
  w.put(1, 1);
  w.put(6, 3);
  w.put(0, 1);
  w.put(0, 1);
  for (int i = 0; i < 4; ++i) w.put(0xFF, 8);
  const int n = run(ps, w, 39);
  EXPECT_EQ(n, 7 + 32);
  EXPECT_FALSE(ps.present);
  EXPECT_EQ(ps.n_env, 1);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(ps.iid[0][k], 4) << k;
}

TEST(PsDecode, NoEnvelopeRepeatsAndTimeDeltasAddToThePreviousFrame) {
  aacdec_ps_t ps{};
  ps_frame f;
  f.iid_mode = 1;
  f.iid = {repeat(0, 20)};
  f.iid[0][0] = -2;
  run(ps, write_ps(f));
  f.fixed_env = 0;  // no envelope
  f.iid.clear();
  run(ps, write_ps(f));
  ASSERT_EQ(ps.n_env, 1);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(ps.iid[0][k], -2) << k;
  f.fixed_env = 1;
  f.iid = {repeat(-7, 20)};
  f.iid_dt = {true};
  run(ps, write_ps(f));
  for (int k = 0; k < 20; ++k) EXPECT_EQ(ps.iid[0][k], -7) << k;  // -9 clamped to -7
}

TEST(PsMixing, SineTableFollowsTheCircle) {
  for (int i = -1000; i <= 1000; ++i) {
    const double x = i / 1000.0;  // angle over pi
    const auto q = static_cast<int32_t>(std::lround(x * 2147483647.0));
    EXPECT_NEAR(aacdec_ps_sin_pi(q) / 1073741824.0, std::sin(x * M_PI), 2e-6) << x;
    EXPECT_NEAR(aacdec_ps_cos_pi(q) / 1073741824.0, std::cos(x * M_PI), 2e-6) << x;
  }
}

TEST(PsMixing, EnvelopeCoefficientsFollowTheLevelDifferenceAndCoherence) {
  const double iid_db[15] = {-25, -18, -14, -10, -7, -4, -2, 0, 2, 4, 7, 10, 14, 18, 25};
  const double rho[8] = {1, 0.937, 0.84118, 0.60092, 0.36764, 0, -0.589, -1};
  for (int iid = -7; iid <= 7; iid += 3) {
    for (int icc = 0; icc < 8; ++icc) {
      static aacdec_ps_t ps;
      static int32_t delay[kPsDelayWords], links[kPsLinkWords];
      aacdec_ps_init(&ps, delay, links);
      ps.n_env = 1;
      ps.borders[1] = 32;
      std::memset(ps.iid[0], iid, 34);
      std::memset(ps.icc[0], icc, 34);
      aacdec_ps_envelope_start(&ps, 0, 64);
      const double c = std::pow(10.0, iid_db[iid + 7] / 20.0);
      const double c1 = std::sqrt(2.0 / (1.0 + c * c)), c2 = std::sqrt(2.0 * c * c / (1.0 + c * c));
      const double alpha = std::acos(rho[icc]) / 2.0, beta = alpha * (c1 - c2) / std::sqrt(2.0);
      const double want[4] = {c2 * std::cos(beta + alpha), c1 * std::cos(beta - alpha), c2 * std::sin(beta + alpha),
                              c1 * std::sin(beta - alpha)};
      for (int g = 0; g < 22; ++g) {
        for (int i = 0; i < 4; ++i) {
          // Starting from zero, 32 steps reach the target within the step's rounding.
          EXPECT_NEAR(32.0 * ps.dh[g][i] / 1073741824.0, want[i], 1e-4) << iid << " " << icc << " " << g << " " << i;
        }
      }
    }
  }
}

TEST(PsDecode, RandomPayloadsStayWithinTheLimits) {
  uint32_t seed = 12345;
  aacdec_ps_t ps{};
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<uint8_t> buf(1 + trial % 40);
    for (auto& byte : buf) {
      seed = seed * 1664525u + 1013904223u;
      byte = static_cast<uint8_t>(seed >> 24);
    }
    aacdec_bits b;
    aacdec_bits_init(&b, buf.data(), static_cast<int32_t>(buf.size() * 8));
    aacdec_ps_parse(&ps, &b, static_cast<int32_t>(buf.size() * 8));
    aacdec_ps_decode(&ps);
    ASSERT_GE(ps.n_env, 1);
    ASSERT_LE(ps.n_env, 5);
    ASSERT_EQ(ps.borders[0], 0);
    ASSERT_EQ(ps.borders[ps.n_env], 32);
    const int lim = ps.fine_iid ? 15 : 7;
    for (int e = 0; e < ps.n_env; ++e) {
      ASSERT_LT(ps.borders[e], ps.borders[e + 1]);
      for (int k = 0; k < 20; ++k) {
        ASSERT_LE(std::abs(ps.iid[e][k]), lim);
        ASSERT_GE(ps.icc[e][k], 0);
        ASSERT_LE(ps.icc[e][k], 7);
      }
    }
  }
}


TEST(PsHybrid, TonesLandInTheirBands) {
  // At a 24 kHz core rate QMF bands are 375 Hz wide; band 0 gives six hybrid bands (the first two
  // from its mirrored negative side), bands 1 and 2 two each.
  struct tone {
    double hz;
    int band;
  } tones[] = {{47, 2}, {141, 3}, {234, 4}, {328, 5}, {469, 6}, {656, 7}, {844, 8}, {1031, 9}};
  aacdec_sbr_install_routines(1);
  static int32_t store[kSbrRows][kSbrSlotWords];
  static aacdec_sbr_qmf_t x;
  for (int b = 0; b < kSbrRows; ++b) {
    x.re[b] = store[b];
    x.im[b] = store[b] + 64;
  }
  for (const tone& t : tones) {
    static aacdec_sbr_analysis_t ana;
    static aacdec_ps_t ps;
    static int32_t delay[kPsDelayWords], links[kPsLinkWords];
    aacdec_sbr_exponents_t e{};
    std::memset(&ana, 0, sizeof ana);
    aacdec_ps_init(&ps, delay, links);
    double p[10] = {};
    std::vector<int32_t> in(1024);
    for (int f = 0; f < 3; ++f) {
      for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int32_t>(std::lround(12000 * 32768.0 * std::sin(2 * M_PI * t.hz * static_cast<double>(i + 1024 * f) / 24000)));
      aacdec_sbr_qmf_analysis(&ana, in.data(), &x, &e);
      for (int s = 0; s < 32; ++s) {
        int32_t hr[10], hi[10];
        aacdec_ps_hybrid_analysis(&ps, x.re[8 + s], x.im[8 + s], hr, hi);
        if (f == 0) continue;
        for (int b = 0; b < 10; ++b) p[b] += double(hr[b]) * hr[b] + double(hi[b]) * hi[b];
      }
    }
    EXPECT_EQ(std::max_element(p, p + 10) - p, t.band) << t.hz << " Hz";
  }
}

// The state follows the channel's regions: two bits below the lowest of them or of what the
// state's own headroom allows, every line, history and power moved with it.
TEST(PsExponents, AlignBringsTheStateBelowEveryRegion) {
  static aacdec_ps_t ps;
  static int32_t delay[kPsDelayWords], links[kPsLinkWords];
  struct step {
    int32_t ana, ovl_low, high;
    int32_t want_exp, want_value;
  } steps[] = {
      {5, 7, 9, 3, 1 << 23},     // from 0: the lowest region (5) - 2
      {20, 20, 20, 8, 1 << 28},  // the state's headroom (3 + 7 bits) - 2
      {4, 30, 30, 2, 1 << 22},   // down again: right shifts
  };
  aacdec_ps_init(&ps, delay, links);
  ps.exp = 0;
  delay[0] = 1 << 20;
  links[kPsLinkWords - 1] = -(1 << 20);
  ps.hyb_re[2][12] = 1 << 20;
  ps.smooth[0] = int64_t{1} << 40;
  int32_t exp = 0;
  for (const step& s : steps) {
    aacdec_sbr_exponents_t e{s.ana, 0, s.ovl_low, s.high, 31, kSbrSynExp, 31};
    aacdec_ps_align(&ps, &e);
    EXPECT_EQ(e.ps, s.want_exp);
    EXPECT_EQ(ps.exp, s.want_exp);
    EXPECT_EQ(delay[0], s.want_value);
    EXPECT_EQ(links[kPsLinkWords - 1], -s.want_value);
    EXPECT_EQ(ps.hyb_re[2][12], s.want_value);
    EXPECT_EQ(ps.smooth[0], (int64_t{1} << 40) << (2 * (s.want_exp)));
    exp = s.want_exp;
  }
  EXPECT_EQ(exp, 2);
  // An empty state takes the regions' exponent whatever it held.
  aacdec_ps_init(&ps, delay, links);
  aacdec_sbr_exponents_t e{12, 0, 10, 11, 31, kSbrSynExp, 31};
  aacdec_ps_align(&ps, &e);
  EXPECT_EQ(e.ps, 8);
}

}  // namespace
