// Layer III units against the values they are built on: the quoted factors, requantisation,
// middle/side, alias reduction, the IMDCTs and windows against the standard's formulas in
// double, the overlap, region boundaries and hostile side information.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "internal.h"
#include "audio/mpeg_dec.h"
#include "mpeg_writer.h"

using namespace mpegdec;

namespace {

// Writes side-information bits into the current reservoir buffer and parses them as the frame
// with header word h.
SideInfo parse_side(uint32_t h, const std::function<void(mpegtest::BitWriter&)>& fill) {
  mpeg_dec_setup();
  g.hdr = parse(h);
  mpegtest::BitWriter w;
  fill(w);
  w.pad_to(40);
  std::copy(w.bytes().begin(), w.bytes().end(), g.res[size_t(g.bsnum)].begin() + kLookBack);
  set_bitpos(kLookBack * 8);
  layer3_side_info();
  return g.l3.si;
}

// One granule's side information of a single channel (LSF layout when lsf).
void granule_bits(mpegtest::BitWriter& w, bool lsf, int big_values, int ws, int bt, int r0 = 0, int r1 = 0,
                  int t0 = 1, int t1 = 1) {
  w.put(100, 12);
  w.put(uint32_t(big_values), 9);
  w.put(150, 8);
  w.put(0, lsf ? 9 : 4);
  w.put(uint32_t(ws), 1);
  if (ws) {
    w.put(uint32_t(bt), 2);
    w.put(0, 1);
    w.put(uint32_t(t0), 5);
    w.put(uint32_t(t1), 5);
    w.put(0, 9);
  } else {
    w.put(uint32_t(t0), 5);
    w.put(uint32_t(t1), 5);
    w.put(1, 5);
    w.put(uint32_t(r0), 4);
    w.put(uint32_t(r1), 3);
  }
  if (!lsf) w.put(0, 1);
  w.put(0, 2);
}

constexpr uint32_t kMono8k = 0xFFE00000u | 0u << 19 | 1u << 17 | 1u << 16 | 8u << 12 | 2u << 10 | 3u << 6;
constexpr uint32_t kMono44 = 0xFFE00000u | 3u << 19 | 1u << 17 | 1u << 16 | 9u << 12 | 0u << 10 | 3u << 6;

}  // namespace

TEST(MpegL3Units, QuotedFactors) {
  EXPECT_EQ(kIsLeft[1], 28363543);
  EXPECT_EQ(kIsLeft[6], 134217728);
  EXPECT_EQ(kIsLsf[1], 112863206);
  EXPECT_EQ(kAliasCs[0], 1841452036);
  EXPECT_EQ(kImdctWin[36 + 20], 67108863);  // the flat part of the start window: 0.5 in Q27
  EXPECT_EQ(kPow43Mant[1], 1 << 30);
  EXPECT_EQ(kPow43Exp[1], -30);
  EXPECT_NEAR(kPow43Mant[2] / double(1 << 30), 0.62996, 1e-5);
  EXPECT_EQ(kPow43Exp[2], -28);
  // Requantisation: 1 at global gain 210 (index 46) is 1.0 in Q29; 8206 saturates.
  EXPECT_EQ(layer3_requant(1, 46), 1 << 29);
  EXPECT_EQ(layer3_requant(-1, 46), -(1 << 29));
  EXPECT_EQ(layer3_requant(8206, 0), INT32_MAX);
  EXPECT_EQ(layer3_requant(3, 378), 0);
  // The middle/side gain index + 2 carries 2^(-1/2).
  for (int x : {1, 7, 100, 3000}) {
    const double a = layer3_requant(x, 120), b = layer3_requant(x, 122);
    EXPECT_NEAR(b, a * std::sqrt(0.5), 2) << x;
  }
}

TEST(MpegL3Units, MiddleSideWithoutSideGivesEqualChannels) {
  mpeg_dec_setup();
  g.hdr = parse((kMono44 & ~(3u << 6)) | 1u << 6 | 2u << 4);  // joint stereo, middle/side
  std::mt19937 rng(1);
  for (int i = 0; i < 576; ++i) {
    g.l3.xr[0][i] = int32_t(rng() % 200001) - 100000;
    g.l3.xr[1][i] = 0;
  }
  Granule gi{};
  layer3_stereo(gi);
  for (int i = 0; i < 576; ++i) ASSERT_EQ(g.l3.xr[0][i], g.l3.xr[1][i]);
}

TEST(MpegL3Units, ShortBlocksAreNotAliasReducedAndOverlapIsReleased) {
  mpeg_dec_setup();
  g.hdr = parse(kMono44);
  std::mt19937 rng(2);
  Granule shortg{};
  shortg.window_switching = 1;
  shortg.block_type = 2;
  int32_t copy[576];
  for (int i = 0; i < 576; ++i) copy[i] = g.l3.xr[0][i] = int32_t(rng() % 2000001) - 1000000;
  layer3_hybrid(shortg, 0);
  EXPECT_TRUE(std::equal(copy, copy + 576, g.l3.xr[0]));
  Granule longg{};
  for (int i = 0; i < 576; ++i) g.l3.xr[0][i] = copy[i];
  layer3_hybrid(longg, 0);
  EXPECT_FALSE(std::equal(copy, copy + 576, g.l3.xr[0]));
  // Silence after the loud granule: its overlap comes out in the next 18 blocks, then nothing.
  for (int i = 0; i < 576; ++i) g.l3.xr[0][i] = 0;
  layer3_hybrid(longg, 0);
  int nonzero = 0;
  for (int t = 0; t < 18; ++t)
    for (int sb = 0; sb < 32; ++sb) nonzero += g.l3.hybrid[0][t][sb] != 0;
  EXPECT_GT(nonzero, 18 * 32 / 2);
  layer3_hybrid(longg, 0);
  for (int t = 0; t < 18; ++t)
    for (int sb = 0; sb < 32; ++sb) ASSERT_EQ(g.l3.hybrid[0][t][sb], 0);
}

// The IMDCTs and windows of every block type against the standard's formulas in double, in an
// even and an odd sub-band (whose time samples alternate in sign).
TEST(MpegL3Units, ImdctAgainstTheFormula) {
  std::mt19937 rng(3);
  for (int bt = 0; bt < 4; ++bt)
    for (int sb : {0, 1}) {
      mpeg_dec_setup();
      g.hdr = parse(kMono44);
      Granule gi{};
      gi.window_switching = bt != 0;
      gi.block_type = bt;
      double x[18] = {};
      for (int k = 0; k < 18; ++k) {
        // Long blocks: only the values that alias reduction leaves alone.
        const bool take = bt == 2 || (sb == 0 ? k < 10 : (k == 8 || k == 9));
        const int32_t v = take ? int32_t(rng() % 20000001) - 10000000 : 0;
        g.l3.xr[0][18 * sb + k] = v;
        x[k] = v;
      }
      double z[36] = {};
      if (bt != 2) {
        for (int i = 0; i < 36; ++i) {
          double w = std::sin(M_PI / 36 * (i + 0.5));
          if (bt == 1) w = i < 18 ? w : i < 24 ? 1 : i < 30 ? std::sin(M_PI / 12 * (i - 18 + 0.5)) : 0;
          if (bt == 3) w = i < 6 ? 0 : i < 12 ? std::sin(M_PI / 12 * (i - 6 + 0.5)) : i < 18 ? 1 : w;
          double acc = 0;
          for (int k = 0; k < 18; ++k) acc += x[k] * std::cos(M_PI / 72 * (2 * i + 1 + 18) * (2 * k + 1));
          z[i] = acc * w;
        }
      } else {
        for (int w = 0; w < 3; ++w)
          for (int i = 0; i < 12; ++i) {
            double acc = 0;
            for (int k = 0; k < 6; ++k) acc += x[3 * k + w] * std::cos(M_PI / 24 * (2 * i + 1 + 6) * (2 * k + 1));
            z[6 + 6 * w + i] += acc * std::sin(M_PI / 12 * (i + 0.5));
          }
      }
      if (sb & 1)
        for (int i = 1; i < 36; i += 2) z[i] = -z[i];
      layer3_hybrid(gi, 0);
      for (int t = 0; t < 18; ++t) EXPECT_NEAR(g.l3.hybrid[0][t][sb], z[t], 64) << bt << " " << sb << " " << t;
      for (int i = 0; i < 576; ++i) g.l3.xr[0][i] = 0;
      layer3_hybrid(gi, 0);
      for (int t = 0; t < 18; ++t) EXPECT_NEAR(g.l3.hybrid[0][t][sb], z[18 + t], 64) << bt << " " << sb << " " << t;
    }
}

// The 36-point IMDCT alone over its whole input range, against the formula in double (with the
// table's window, saturated to 32 bits before windowing as the decoder does): from quiet values
// through full scale to the largest values taking the factored path, and saturated ones (Q29
// steps; a 16-bit output step is 16384).
TEST(MpegL3Units, Imdct36AcrossItsRange) {
  std::mt19937 rng(7);
  struct Case {
    int64_t amplitude;
    double tolerance;
  };
  constexpr Case kCases[] = {{1000, 4}, {10000000, 4}, {1 << 29, 48}, {(1 << 30) - 1, 96}, {INT32_MAX, 96}};
  for (const Case& c : kCases)
    for (int type : {0, 1, 3}) {
      const int32_t* win = &kImdctWin[size_t(type * 36)];
      double worst = 0;
      for (int run = 0; run < 300; ++run) {
        int32_t x[18];
        for (int k = 0; k < 18; ++k) {
          // Half the runs put one loud value among quiet ones, as tonal sound does.
          const int64_t a = run % 2 && k != run % 18 ? c.amplitude / 64 : c.amplitude;
          x[k] = int32_t(int64_t(rng() % uint64_t(2 * a + 1)) - a);
        }
        int32_t z[36];
        layer3_imdct36(x, z, win);
        for (int i = 0; i < 36; ++i) {
          double acc = 0;
          for (int k = 0; k < 18; ++k) acc += x[k] * std::cos(M_PI / 72 * (2 * i + 1 + 18) * (2 * k + 1));
          acc = std::clamp(acc, double(INT32_MIN), double(INT32_MAX));
          const double ref = std::clamp(acc * win[i] / 67108864.0, double(INT32_MIN), double(INT32_MAX));
          worst = std::max(worst, std::abs(z[i] - ref));
        }
      }
      EXPECT_LE(worst, c.tolerance) << c.amplitude << " " << type;
    }
}

// The IMDCT's values are pinned to the portable code's, bit for bit, whichever version the host
// runs (the vector one on AVX-512 hosts): 20,000 transforms from 1 to 2^31 in amplitude, some
// sparse, through all eight windows, hashed.
TEST(MpegL3Units, Imdct36ValuesArePinnedBitForBit) {
  std::mt19937 rng(11);
  uint64_t h = 1469598103934665603ull;
  constexpr int64_t kAmp[] = {1, 300, 70000, 1 << 20, 1 << 26, 1 << 29, (1 << 30) - 1, INT32_MAX};
  for (int run = 0; run < 20000; ++run) {
    const int64_t a = kAmp[run % 8];
    int32_t x[18];
    for (int k = 0; k < 18; ++k)
      x[k] = run % 3 == 1 && k != run % 18 ? 0 : int32_t(int64_t(rng() % uint64_t(2 * a + 1)) - a);
    int32_t z[36];
    layer3_imdct36(x, z, &kImdctWin[size_t((run % 8) * 36)]);
    for (int32_t v : z) h = (h ^ uint32_t(v)) * 1099511628211ull;
  }
  EXPECT_EQ(h, 0x52b8d322b653aa0dull);
}

TEST(MpegL3Units, RegionBoundariesAndHostileSideInformation) {
  // 8000 Hz window switching: region 1 at 36 pairs for short blocks, 54 for the others.
  SideInfo si = parse_side(kMono8k, [](mpegtest::BitWriter& w) {
    w.put(0, 8);
    w.put(0, 1);
    granule_bits(w, true, 100, 1, 2);
  });
  EXPECT_EQ(si.gr[0][0].region1, 72);
  si = parse_side(kMono8k, [](mpegtest::BitWriter& w) {
    w.put(0, 9);
    granule_bits(w, true, 100, 1, 1);
  });
  EXPECT_EQ(si.gr[0][0].region1, 108);
  si = parse_side(kMono44, [](mpegtest::BitWriter& w) {
    w.put(0, 9 + 5 + 4);
    granule_bits(w, false, 100, 1, 3);
    granule_bits(w, false, 100, 1, 2);
  });
  EXPECT_EQ(si.gr[0][0].region1, 36);
  EXPECT_EQ(si.gr[1][0].region1, 36);
  // big_values above 288 is taken as 288; region counts past the last band end at 576.
  si = parse_side(kMono44, [](mpegtest::BitWriter& w) {
    w.put(0, 9 + 5 + 4);
    granule_bits(w, false, 400, 0, 0, 15, 7);
    granule_bits(w, false, 10, 0, 0, 3, 2);
  });
  EXPECT_EQ(si.gr[0][0].big_values, 288);
  EXPECT_EQ(si.gr[0][0].region1, kSfbLong[0][16]);
  EXPECT_EQ(si.gr[0][0].region2, 576);
  EXPECT_EQ(si.gr[1][0].region1, kSfbLong[0][4]);
  EXPECT_EQ(si.gr[1][0].region2, kSfbLong[0][7]);
  EXPECT_FALSE(si.bad);
  // Block type 0 with window switching is no frame to decode.
  si = parse_side(kMono44, [](mpegtest::BitWriter& w) {
    w.put(0, 9 + 5 + 4);
    granule_bits(w, false, 10, 1, 0);
    granule_bits(w, false, 10, 0, 0);
  });
  EXPECT_TRUE(si.bad);
}

// Intensity positions: MPEG-1 position 7 and the largest value of an LSF factor are no
// positions (the band stays as coded); legal ones split the left values by their factors.
TEST(MpegL3Units, IllegalIntensityPositions) {
  for (bool lsf : {false, true}) {
    mpeg_dec_setup();
    const uint32_t h = lsf ? 0xFFF20000u | 4u << 12 | 1u << 10 | 1u << 6 | 1u << 4   // LSF 24 kHz joint, intensity
                           : 0xFFFA0000u | 9u << 12 | 1u << 10 | 1u << 6 | 1u << 4;  // MPEG-1 48 kHz joint, intensity
    g.hdr = parse(h);
    ASSERT_EQ(g.hdr.lsf, lsf ? 1 : 0);
    for (int i = 0; i < 576; ++i) {
      g.l3.xr[0][i] = 1000000 + i;
      g.l3.xr[1][i] = i < 12 ? 5000 : 0;  // right channel: values in the first bands only
    }
    const auto& lb = kSfbLong[size_t(g.hdr.sr_index)];
    for (int sfb = 0; sfb < 22; ++sfb) {
      g.l3.scl[1][sfb] = uint8_t(sfb % 2 ? (lsf ? 3 : 7) : 0);  // odd bands illegal
      g.l3.illegal[1][sfb] = 3;                                 // LSF: slen 2
    }
    Granule right{};
    layer3_stereo(right);
    for (int sfb = 4; sfb < 21; ++sfb) {
      const int i = lb[size_t(sfb)];
      if (sfb % 2) {
        EXPECT_EQ(g.l3.xr[0][i], 1000000 + i) << lsf << " " << sfb;
        EXPECT_EQ(g.l3.xr[1][i], 0) << lsf << " " << sfb;
      } else if (lsf) {  // position 0: both channels the left value
        EXPECT_EQ(g.l3.xr[0][i], 1000000 + i) << sfb;
        EXPECT_EQ(g.l3.xr[1][i], 1000000 + i) << sfb;
      } else {  // position 0: all left
        EXPECT_EQ(g.l3.xr[0][i], 0) << sfb;
        EXPECT_EQ(g.l3.xr[1][i], 1000000 + i) << sfb;
      }
    }
  }
}
