// The encoder library: configuration rules, memory, set-up, quantiser and coding worked cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "aac_enc/aacenc.h"
#include "aac_enc/core.h"
#include "aac_enc/math.h"
#include "aac_enc/qc.h"
#include "aac_enc_harness.h"
#include "alloc_hook.h"
#include "audio/aac_tables.h"

namespace {

using namespace aacenc;

TEST(AacEncConfig, CheckTable) {
  struct Case { int mode, channels, rate, bitrate, result; };
  constexpr Case kCases[] = {
      {0, 2, 48000, 32000, 0},  {0, 2, 48000, 320000, 0}, {0, 2, 48000, 31999, 5},
      {0, 2, 48000, 320001, 5}, {0, 3, 44100, 1, 4},      {0, 3, 7, 1, 4},
      {0, 1, 8000, 8000, 0},    {0, 1, 8000, 40001, 5},   {0, 1, 24000, 80000, 0},
      {0, 1, 96000, 64000, 3},  {0, 1, 22050, 15999, 5},  {3, 1, 48000, 32000, 6},
      {3, 2, 24000, 32000, 3},  {3, 2, 48000, 64000, 0},  {3, 2, 48000, 64001, 5},
      {1, 1, 48000, 14000, 0},  {1, 1, 48000, 64000, 0},  {1, 1, 48000, 13999, 5},
      {1, 1, 48000, 64001, 5},  {2, 1, 48000, 64000, 6},  {1, 2, 16000, 32000, 3},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(aacenc_check_config(c.rate, c.channels, c.bitrate, c.mode), c.result)
        << c.mode << " " << c.channels << " " << c.rate << " " << c.bitrate;
}

TEST(AacEncConfig, MemoryQueryAndOpen) {
  aacenc_handle_t h{};
  ASSERT_EQ(aacenc_query_mem(&h, 48000, 2, 128000, 0), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h.scratch_a), 1024u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h.scratch_b), 3922u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h.persistent), 9320u);
  // The SBR modes: scratch B holds the QMF matrices (16 KB) before the core reuses it.
  ASSERT_EQ(aacenc_query_mem(&h, 48000, 1, 32000, 1), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h.scratch_a), 1024u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h.scratch_b), 4096u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h.persistent), 21078u);

  std::vector<uint32_t> a(2048), b(4096), p(21078);
  h = {a.data(), b.data(), p.data()};
  EXPECT_EQ(aacenc_open(&h, 48000, 1, 32000, 1, 0, 1, 0), 0);
  EXPECT_EQ(aacenc_bandwidth(&h) < 12000, true);  // the core stops at the SBR crossover
  EXPECT_EQ(aacenc_open(&h, 48000, 2, 32000, 3, 0, 1, 0), 0);
  EXPECT_EQ(aacenc_open(&h, 48000, 1, 32000, 3, 0, 1, 0), 6);
  EXPECT_EQ(aacenc_open(&h, 48000, 2, 128000, 0, 2, 1, 0), 6);
  EXPECT_EQ(aacenc_open(&h, 48000, 2, 128000, 0, 0, 1, 4), 6);
  aacenc_handle_t nul{nullptr, b.data(), p.data()};
  EXPECT_EQ(aacenc_open(&nul, 48000, 2, 128000, 0, 0, 1, 0), 1);
  ASSERT_EQ(aacenc_open(&h, 48000, 2, 128000, 0, 0, 1, 0), 0);
  EXPECT_EQ(aacenc_reconfigure(&h, 48000, 2, 64000, 1, 0, 1, 0), 0);
  EXPECT_EQ(aacenc_reconfigure(&h, 48000, 2, 128000, 0, 0, 1, 0), 0);

  std::vector<uint8_t> out(1636);
  aacenc_out_desc_t d{out.data(), 77, 56, 99};
  EXPECT_EQ(aacenc_encode_frame(&h, nullptr, &d, 56, 1000), 1);
  EXPECT_EQ(d.capacity, 77u);
  EXPECT_EQ(d.start_bit, 56u);
  EXPECT_EQ(d.end_bit, 99u);

  uint8_t ver[16] = {};
  EXPECT_EQ(aacenc_get_version(nullptr), 1);
  EXPECT_EQ(aacenc_get_version(ver), 0);
  EXPECT_EQ(ver[0], 1);
  EXPECT_EQ(ver[1], 2);
  EXPECT_STREQ(reinterpret_cast<char*>(ver + 3), "Jan  8 2010");
  EXPECT_EQ(aacenc_rate_to_sfi(44100), 4);
  EXPECT_EQ(aacenc_rate_to_sfi(0), 15);
  EXPECT_EQ(aacenc_sfi_to_rate(3), 48000);
}

TEST(AacEncCore, BandwidthAndRefusedSetUps) {
  auto c = std::make_unique<core_state>();
  ASSERT_EQ(aacenc_core_open(*c, 44100, 96000, 2, 2, 15300, 1, 0, 0, 0), 0);
  EXPECT_EQ(c->layout, 3);
  EXPECT_EQ(c->el[0].type, ID_CPE);
  EXPECT_EQ(c->bandwidth, 15300);
  ASSERT_EQ(aacenc_core_open(*c, 44100, 32000, 2, 2, 15300, 1, 0, 0, 0), 0);
  EXPECT_NEAR(c->bandwidth, 8000, 1);
  EXPECT_EQ(aacenc_core_open(*c, 64000, 64000, 2, 2, 15300, 1, 0, 0, 0), 1);
  EXPECT_EQ(aacenc_core_open(*c, 48000, 5400 * 2 * 48000 / 1024 + 1, 2, 2, 15300, 1, 0, 0, 0), 1);
}

TEST(AacEncCore, FrameBudgetFollowsThePaddingAccumulator) {
  auto c = std::make_unique<core_state>();
  ASSERT_EQ(aacenc_core_open(*c, 44100, 64000, 2, 2, 15300, 1, 0, 0, 0), 0);
  int big = 0;
  const int frames = 44100;
  for (int f = 0; f < frames; ++f) {
    aacenc_qc_frame_budget(*c, 56);
    ASSERT_TRUE(c->qc.frame_bits == 8 * 185 || c->qc.frame_bits == 8 * 186);
    big += c->qc.frame_bits == 8 * 186;
  }
  EXPECT_NEAR(big, 33500, 1);
}

// The raw data block of each frame matches the rate control's accounting, whichever bit the
// transport leaves it: written again from the same state it reports success and the same bytes.
TEST(AacEncCore, RawBlockMatchesItsAccounting) {
  struct Case { int channels, bitrate, start_bit; };
  constexpr Case kCases[] = {{2, 128000, 56}, {1, 32000, 0}, {2, 32000, 3}, {2, 320000, 56}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(testing::Message() << k.channels << " ch " << k.bitrate << " at bit " << k.start_bit);
    auto c = std::make_unique<core_state>();
    auto sa = std::make_unique<core_scratch_a>();
    auto sb = std::make_unique<core_scratch_b>();
    ASSERT_EQ(aacenc_core_open(*c, 48000, k.bitrate, 2, k.channels, 15300, 1, 0, 0, 1), 0);
    std::vector<int16_t> pcm(2048);
    std::mt19937 rng(112);
    std::vector<uint8_t> out(1536), again(1536);
    for (int f = 0; f < 6; ++f) {
      for (size_t i = 0; i < 1024; ++i) {
        const double t = static_cast<double>(f * 1024 + static_cast<int>(i)) / 48000;
        pcm[2 * i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t) + static_cast<int>(rng() % 2000) - 1000);
        pcm[2 * i + 1] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 1250 * t));
      }
      std::fill(out.begin(), out.end(), 0);
      const int n = core_encode(*c, *sa, *sb, pcm.data(), out.data(), k.start_bit, k.start_bit);
      ASSERT_GT(n, 0);
      std::fill(again.begin(), again.end(), 0);
      int bytes = -1;
      EXPECT_EQ(aacenc_write_raw_block(*c, again.data(), k.start_bit, bytes), 0) << "frame " << f;
      EXPECT_EQ(bytes, n);
      EXPECT_EQ(out, again);
    }
  }
}

TEST(AacEncCore, ElementRefusedOutsideItsReservoirAndSetUpDefaults) {
  auto c = std::make_unique<core_state>();
  auto sa = std::make_unique<core_scratch_a>();
  auto sb = std::make_unique<core_scratch_b>();
  ASSERT_EQ(aacenc_core_open(*c, 48000, 128000, 2, 2, 15300, 1, 0, 0, 0), 0);
  for (int32_t level : {-8, c->qc.br[0].max_level + 8}) {
    c->qc.br[0].level = level;
    EXPECT_EQ(aacenc_qc_element(*c, 0, 0, 12288, *sa, *sb), -1) << level;
  }
  // Threshold records: PE bounds at 80 % and 120 % of the base, an offset only below 32 kbit/s
  // per channel, a neutral correction.
  std::array<aacenc_bitres_elem, 3> br{};
  br[0].bitrate_per_ch = 16000;
  br[1].bitrate_per_ch = 31000;
  br[2].bitrate_per_ch = 64000;
  std::array<aacenc_adj_thr_elem, 3> at{};
  aacenc_adj_thr_init(at, 1000, br, 3);
  const int32_t offsets[3] = {50, 50, 0};
  for (size_t e = 0; e < 3; ++e) {
    EXPECT_EQ(at[e].pe_min, 800);
    EXPECT_EQ(at[e].pe_max, 1200);
    EXPECT_EQ(at[e].pe_offset, offsets[e]);
    EXPECT_EQ(at[e].correction, 100);
  }
  br[0].bitrate_per_ch = 8000;
  aacenc_adj_thr_init(at, 1000, br, 1);
  EXPECT_EQ(at[0].pe_offset, 75);
  std::array<int32_t, kCoreCfgWords> cfg;
  cfg.fill(7);
  aacenc_core_cfg_defaults(cfg);
  for (int i = 0; i < kCoreCfgWords; ++i)
    EXPECT_EQ(cfg[static_cast<size_t>(i)], i == CORE_CFG_BITRATE ? 128000 : i == CORE_CFG_ANALYSIS ? 3 : 0) << i;
}

TEST(AacEncQuant, MatchesTheFormulaWithinOneStep) {
  std::mt19937 rng(110);
  std::uniform_int_distribution<int32_t> mag(0, INT32_MAX);
  for (int trial = 0; trial < 20000; ++trial) {
    const int32_t x = mag(rng) >> (rng() % 28);
    const int lowest = aacenc_ilog4(std::max(x, 1)) - 68;
    const int s = lowest + static_cast<int>(rng() % 80);
    const double ref = std::floor(std::pow(x / 2147483648.0, 0.75) * std::pow(2.0, -3.0 * s / 16) + 0.4054);
    const int q = quantize_line(x, s);
    ASSERT_LE(q, 8191);
    // Up to the fourth level the limits decide exactly; above, the 3/4 power comes from a
    // quadratic whose relative error stays below 5.3e-4.
    if (ref <= 8191) {
      ASSERT_NEAR(q, ref, 1.0 + ref * 5.3e-4) << x << " s " << s;
    }
  }
  // The lowest allowed scale factor of a full-scale line stays within 8191.
  for (int32_t x : {INT32_MAX, 0x7FFF0000, 0x40000000}) {
    EXPECT_LE(quantize_line(x, aacenc_ilog4(x) - 68), 8191);
    const int32_t line = x;
    int16_t out = 0;
    EXPECT_LE(aacenc_quantize_band(aacenc_ilog4(x) - 68, 1, &line, &out), 8191);
  }
  // Full scale over every scale factor, the coarse ones included, where the decision limits
  // saturate.
  for (int s = aacenc_ilog4(INT32_MAX) - 68; s <= 120; ++s) {
    const double ref = std::floor(std::pow(2.0, -3.0 * s / 16) + 0.4054);
    ASSERT_NEAR(quantize_line(INT32_MAX, s), ref, 1.0 + ref * 5.3e-4) << s;
  }
  // A band below the first decision level quantises to zeros.
  const int32_t small[4] = {100, -100, 50, 0};
  int16_t q4[4];
  EXPECT_EQ(aacenc_quantize_band(0, 4, small, q4), 0);
}

// The integer quantiser and distortion are fixed step by step, so their values are too: a model
// of the same arithmetic gives these (the line of each case, then a third and a seventh of it).
TEST(AacEncQuant, ExactValuesOfTheIntegerArithmetic) {
  struct Case { int32_t lines[3]; int s, q; int32_t dist; };
  constexpr Case kCases[] = {
      {{2147483647, -715827882, 306783378}, -69, 7842, 1152},
      {{300000000, -100000000, 42857142}, -40, 41, 8508},
      {{30000000, -10000000, 4285714}, -40, 7, 2608},
      {{123456789, -41152263, 17636684}, -30, 6, 79870},
      {{5000000, -1666666, 714285}, -50, 7, 26},
      {{1073741824, -357913941, 153391689}, -20, 8, 2238510},
      {{77777, -25925, 11111}, -70, 4, 0},
      {{2000000, -666666, 285714}, -44, 2, 296},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(quantize_line(c.lines[0], c.s), c.q) << c.lines[0];
    EXPECT_EQ(aacenc_band_distortion(c.lines, 3, c.s), c.dist) << c.lines[0];
  }
  EXPECT_EQ(aacenc_band_distortion(nullptr, 0, 0), INT32_MAX);
}

// The distortion follows the squared error against the reconstruction q^(4/3) 2^(s/4) of the
// standard, in the lines' Q31 scale, for small and large levels alike.
TEST(AacEncQuant, DistortionAgainstDouble) {
  std::mt19937 rng(111);
  std::uniform_int_distribution<int32_t> mag(1 << 20, INT32_MAX);
  for (int trial = 0; trial < 4000; ++trial) {
    const int32_t x = mag(rng) >> (rng() % 8);
    const int s = aacenc_ilog4(x) - 68 + static_cast<int>(rng() % 60);
    const int q = quantize_line(x, s);
    const double rec = std::pow(q, 4.0 / 3.0) * std::pow(2.0, s / 4.0) * 2147483648.0;
    const double err = x - rec;
    const double ref = err * err / 2147483648.0;
    const double d = aacenc_band_distortion(&x, 1, s);
    if (ref >= INT32_MAX || d >= INT32_MAX) continue;
    // The reconstruction polynomial errs by up to 5e-4 of the line; truncated products add a
    // floor of a few units of the square.
    ASSERT_NEAR(std::sqrt(d * 2147483648.0), std::abs(err), x * 5e-4 + (1 << 17))
        << x << " s " << s << " q " << q;
  }
}

// A channel view of one long window with the given quantised values per band.
struct Fixture {
  ch_view v{};
  qc_ch q{};
  std::array<int16_t, 1024> quant{};
  std::array<int32_t, 1024> lines{};
  std::array<int32_t, kMaxFlatBands> energy{}, thr{}, spread{}, min_snr{};
  tns_data tns{};
  section_work work{};
  Fixture() {
    v.energy = energy.data();
    v.thr = thr.data();
    v.spread = spread.data();
    v.min_snr = min_snr.data();
    v.groups = 1;
    v.bands = 49;
    v.max_sfb = 49;
    v.window_seq = ONLY_LONG;
    v.window_shape = 1;
    v.group_len = {1, 0, 0, 0, 0, 0, 0, 0};
    v.lines = lines.data();
    v.tns = &tns;
    for (int b = 0; b <= 49; ++b) v.off[static_cast<size_t>(b)] = static_cast<int16_t>(aac_swb_long[3].offset[static_cast<size_t>(b)]);
    q.quant = quant.data();
  }
  void set_max() {
    for (int b = 0; b < v.bands; ++b) {
      int m = 0;
      for (int k = v.off[static_cast<size_t>(b)]; k < v.off[static_cast<size_t>(b) + 1]; ++k) m = std::max(m, std::abs(int{quant[static_cast<size_t>(k)]}));
      q.maxv[static_cast<size_t>(b)] = static_cast<uint16_t>(m);
    }
  }
};

TEST(AacEncCoding, CountedBitsEqualWrittenBits) {
  std::mt19937 rng(111);
  for (int trial = 0; trial < 200; ++trial) {
    Fixture f;
    const int limit = std::array<int, 6>{1, 2, 4, 7, 12, 300}[static_cast<size_t>(trial % 6)];
    for (int k = 0; k < 1024; ++k) {
      const int r = static_cast<int>(rng() % 7);
      f.quant[static_cast<size_t>(k)] = r < 3 ? 0 : static_cast<int16_t>(static_cast<int>(rng() % (2 * limit + 1)) - limit);
    }
    f.v.max_sfb = 1 + static_cast<int>(rng() % 49);
    f.set_max();
    for (int b = 0; b < 49; ++b) f.q.scf[static_cast<size_t>(b)] = static_cast<int16_t>(rng() % 20);
    f.q.global_gain = 0;
    f.v.exp = 0;
    const int counted = aacenc_count_channel_bits(f.v, f.q, f.work);
    error_clear();
    std::vector<uint8_t> buf(1536 * 2);
    aacenc_core_bw bw{};
    aacenc_core_bw_init(bw, buf.data(), static_cast<int>(buf.size()), 0);
    const int written = aacenc_write_ics(0, f.v, f.q, bw);
    EXPECT_EQ(written, counted + 8 + 11 + 3) << trial;  // global gain, ics_info, three flags
    EXPECT_STREQ(error_text(), "") << trial;
  }
}

TEST(AacEncCoding, PackedKernelsCountLikeTheCodebooks) {
  std::mt19937 rng(1111);
  for (int maxv : {1, 2, 3, 4, 6, 7, 9, 12, 14, 15, 16, 40, 300, 8191}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::array<int16_t, 32> q{};
      for (auto& x : q) x = static_cast<int16_t>(static_cast<int>(rng() % (2 * maxv + 1)) - maxv);
      q[0] = static_cast<int16_t>(maxv);
      int32_t lookup[12];
      aacenc_band_bit_lookup(q.data(), 32, maxv, lookup);
      for (int cb = 1; cb <= 11; ++cb) {
        const auto& b = aac_spectral_books[static_cast<size_t>(cb)];
        if (maxv > b.lav && cb != 11) {
          EXPECT_EQ(lookup[cb], 0x1FFFFFFF);
          continue;
        }
        int bits = 0;
        for (int i = 0; i < 32; i += b.dim) {
          int idx = 0;
          for (int j = 0; j < b.dim; ++j) {
            const int v = q[static_cast<size_t>(i + j)];
            idx = idx * b.mod + (b.is_signed ? v + b.lav : std::min(std::abs(v), 16));
            if (!b.is_signed && v) ++bits;
            if (cb == 11 && std::abs(v) >= 16) {
              int n = 0;
              for (int t = std::abs(v) >> 5; t; t >>= 1) ++n;
              bits += 2 * n + 5;
            }
          }
          bits += b.codes[static_cast<size_t>(idx)].length;
        }
        EXPECT_EQ(lookup[cb], bits) << "book " << cb << " max " << maxv;
      }
    }
  }
}

TEST(AacEncCoding, EscapeAndSectionCosts) {
  // Magnitude 17 only fits codebook 11, with the escape "0" and 4 bits.
  std::array<int16_t, 4> q{17, 0, 0, 0};
  int32_t lookup[12];
  aacenc_band_bit_lookup(q.data(), 4, 17, lookup);
  for (int cb = 0; cb < 11; ++cb) EXPECT_EQ(lookup[cb], 0x1FFFFFFF) << cb;
  const auto& b11 = aac_spectral_books[11];
  const int expect = b11.codes[16 * 17].length + b11.codes[0].length + 1 + 5;
  EXPECT_EQ(lookup[11], expect);
  // A long section of 31 bands of one codebook: 4 + 5 + 5 side bits.
  Fixture f;
  for (int k = 0; k < f.v.off[31]; ++k) f.quant[static_cast<size_t>(k)] = 1;
  f.v.max_sfb = 31;
  f.set_max();
  aacenc_count_channel_bits(f.v, f.q, f.work);
  ASSERT_EQ(f.q.sd.count, 1);
  EXPECT_EQ(f.q.sd.sec[0].len, 31);
  EXPECT_EQ(f.q.sd.side_bits, 14);
  // An all-zero channel: one section of codebook 0, no scale factors, no spectral bits.
  Fixture z;
  z.v.max_sfb = 49;
  z.set_max();
  aacenc_count_channel_bits(z.v, z.q, z.work);
  ASSERT_EQ(z.q.sd.count, 1);
  EXPECT_EQ(z.q.sd.sec[0].cb, 0);
  EXPECT_EQ(z.q.sd.scf_bits, 0);
  EXPECT_EQ(z.q.sd.spec_bits, 0);
}

TEST(AacEncCoding, FillElements) {
  struct Case { int bits; int written; uint8_t first_count; };
  // 14 bytes: count 14 (119 bits); 15 bytes: count 15, esc 1 (135 bits); 2167: count 15, esc 255.
  constexpr Case kCases[] = {{119, 119, 14}, {135, 135, 15}, {2167, 2167, 15}, {7, 7, 0}, {2174, 2174, 15}};
  for (const Case& c : kCases) {
    std::vector<uint8_t> buf(1536);
    aacenc_core_bw bw{};
    aacenc_core_bw_init(bw, buf.data(), 1536, 0);
    EXPECT_EQ(aacenc_write_fill(nullptr, c.bits, bw), c.written) << c.bits;
    EXPECT_EQ(buf[0] >> 5, 6);
    EXPECT_EQ((buf[0] >> 1) & 15, c.first_count);
  }
  std::vector<uint8_t> buf(1536);
  aacenc_core_bw bw{};
  aacenc_core_bw_init(bw, buf.data(), 1536, 0);
  aacenc_write_fill(nullptr, 2167, bw);
  EXPECT_EQ(((buf[0] & 1) << 7) | (buf[1] >> 1), 255);  // esc_count
}

TEST(AacEncCoding, SilenceGivesGlobalGainZero) {
  Fixture f;
  f.v.max_sfb = 49;
  for (int b = 0; b < 49; ++b) {
    f.v.energy[static_cast<size_t>(b)] = 0;
    f.v.thr[static_cast<size_t>(b)] = 10;
  }
  form_factors(f.v);
  f.q.global_gain = 77;
  scf_work w;
  aacenc_estimate_scf(f.v, f.q, w);
  EXPECT_EQ(f.q.global_gain, 0);
  for (int b = 0; b < 49; ++b) EXPECT_EQ(f.q.scf[static_cast<size_t>(b)], 0);
}

TEST(AacEncCoding, IdenticalChannelsCodeAllBandsMidSide) {
  // At 8 kHz and 40 kbit/s per channel every band is coded, so identical channels put every
  // band in M/S.
  std::vector<int16_t> pcm(2 * 8 * 2048);
  std::mt19937 rng(5);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const int16_t v = static_cast<int16_t>(static_cast<int>(rng() % 20000) - 10000);
    pcm[2 * i] = pcm[2 * i + 1] = v;
  }
  aacenc_handle_t h{};
  aacenc_query_mem(&h, 8000, 2, 80000, 0);
  std::vector<uint32_t> a(1024), b(3922), p(9320);
  h = {a.data(), b.data(), p.data()};
  ASSERT_EQ(aacenc_open(&h, 8000, 2, 80000, 0, 0, 1, 0), 0);
  std::vector<uint8_t> out(1636);
  for (int f = 0; f < 6; ++f) {
    aacenc_out_desc_t d{out.data(), 0, 0, 0};
    ASSERT_EQ(aacenc_encode_frame(&h, pcm.data() + 2048 * f, &d, 0, 0), 0);
    // CPE, tag 0, common window, ics_info (11 bits), then ms_mask_present.
    const uint32_t bits = static_cast<uint32_t>(out[0]) << 24 | out[1] << 16 | out[2] << 8 | out[3];
    EXPECT_EQ(bits >> 29, 1u);
    EXPECT_EQ((bits >> 24) & 1, 1u);
    const int window_seq = static_cast<int>((bits >> 21) & 3);
    if (window_seq != EIGHT_SHORT && f > 1) {
      EXPECT_EQ((bits >> 11) & 3, 2u) << f;
    }
  }
}

TEST(AacEncAlloc, EncodingAllocatesNothing) {
  std::vector<int16_t> pcm(2048);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 7919) % 30000 - 15000);
  aacenc_handle_t h{};
  std::vector<uint32_t> a(1024), b(3922), p(9320);
  std::vector<uint8_t> out(1636);
  aactest::alloc_hook_arm();
  aacenc_query_mem(&h, 44100, 2, 96000, 0);
  h = {a.data(), b.data(), p.data()};
  const int open_rc = aacenc_open(&h, 44100, 2, 96000, 0, 0, 1, 0);
  int rc = 0;
  for (int f = 0; f < 4; ++f) {
    aacenc_out_desc_t d{out.data(), 0, 56, 56};
    rc |= aacenc_encode_frame(&h, pcm.data(), &d, 56, 6000);
    aacenc_get_fullness(&h);
  }
  rc |= aacenc_reconfigure(&h, 44100, 2, 64000, 0, 0, 1, 0);
  const int allocations = aactest::alloc_hook_disarm();
  EXPECT_EQ(open_rc, 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(allocations, 0);
}

// Hole flags of a channel pair, one long window of four bands, hole avoidance off so that only the
// M/S coupling moves the minimum SNRs.
struct FlagPair {
  std::array<std::array<int32_t, kMaxFlatBands>, 2> energy{}, thr{}, spread{}, min_snr{};
  std::array<ch_view, 2> v{};
  psy_out_el el{};
  pe_work w{};
  FlagPair() {
    for (size_t c = 0; c < 2; ++c) {
      ch_view& cv = v[c];
      cv.groups = 1;
      cv.bands = 4;
      cv.max_sfb = 4;
      cv.window_seq = ONLY_LONG;
      cv.energy = energy[c].data();
      cv.thr = thr[c].data();
      cv.spread = spread[c].data();
      cv.min_snr = min_snr[c].data();
    }
  }
  void run() { aacenc_init_ah_flags(v.data(), 2, false, el, w); }
};

TEST(AacEncAdjThr, MsBandsCoupleMinimumSnrAndSpreadEnergy) {
  constexpr int32_t kTenth = 0x0CCCCCCD, kMax = 0x66666680;
  struct Case {
    int32_t e0, e1, s0, s1;  // energies and spread energies (before the 0.5 scaling)
    bool ms;
    int32_t snr1;             // expected minimum SNR of channel 1 (0 for "about 0.2")
    int flag0, flag1;
  };
  constexpr Case kCases[] = {
      // Channel 1's noise may reach a tenth of channel 0's energy: more than 0.8 of its own.
      {100000000, 1000000, 1000, 1000, true, kMax, 1, 0},
      // The same band coded L/R keeps both minimum SNRs.
      {100000000, 1000000, 1000, 1000, false, kTenth, 1, 1},
      // Half the energy: the minimum SNR doubles; channel 0 unmasked lifts channel 1's spread
      // energy to 0.9 of channel 0's, above channel 1's energy.
      {100000000, 50000000, 1000, 1000, true, 0, 1, 0},
      // Channel 0 masked by its own spread energy keeps channel 1's; unmasked channel 1 sets
      // channel 0's to 0.9 of its own energy, below channel 0's: both flagged.
      {100000000, 50000000, 400000000, 1000, true, 0, 1, 1},
      // The same band coded L/R: channel 0 stays masked.
      {100000000, 50000000, 400000000, 1000, false, kTenth, 0, 1},
  };
  for (const Case& c : kCases) {
    FlagPair f;
    for (size_t b = 0; b < 4; ++b) {
      f.energy[0][b] = c.e0;
      f.energy[1][b] = c.e1;
      f.spread[0][b] = c.s0;
      f.spread[1][b] = c.s1;
      f.min_snr[0][b] = f.min_snr[1][b] = kTenth;
    }
    f.el.ms_flags.fill(0);
    f.el.ms_flags[2] = c.ms ? 1 : 0;
    f.run();
    SCOPED_TRACE(testing::Message() << c.e0 << " " << c.e1 << " " << c.s0 << " ms " << c.ms);
    if (c.snr1 == 0) {
      EXPECT_NEAR(f.min_snr[1][2], 2 * kTenth, 64);
    } else {
      EXPECT_NEAR(f.min_snr[1][2], c.snr1, 64);
    }
    EXPECT_NEAR(f.min_snr[0][2], kTenth, 64);  // the stronger channel keeps its own
    EXPECT_EQ(f.w.hole_flag[0][2], c.flag0);
    EXPECT_EQ(f.w.hole_flag[1][2], c.flag1);
    // Bands without M/S are untouched by the coupling.
    EXPECT_EQ(f.min_snr[1][1], kTenth);
    EXPECT_EQ(f.w.hole_flag[1][1], c.s1 / 2 < c.e1 ? 1 : 0);
  }
}

// More holes in a channel pair of 20 long bands: each case makes one weak band per channel
// above the first hole band and asks for a PE cut of a given size.
TEST(AacEncAdjThr, MoreHolesGoFromTheTopBandDownAcrossChannels) {
  struct Case {
    int weak0, weak1;  // the weak band of each channel
    int excess;        // PE above the target; every band carries a PE of 10
    int holed0, holed1;  // expected holes (-1 none)
  };
  constexpr Case kCases[] = {
      // One band suffices: the higher one, in the second channel, goes first.
      {15, 19, 5, -1, 19},
      {18, 16, 5, 18, -1},
      // Two bands needed: both weak bands go, no strong one.
      {15, 19, 15, 15, 19},
      // A weak band below the first hole band is never opened.
      {14, 19, 15, -1, 19},
  };
  for (const Case& k : kCases) {
    std::array<std::array<int32_t, kMaxFlatBands>, 2> energy{}, thr{}, min_snr{};
    std::array<ch_view, 2> v{};
    psy_out_el el{};
    el.ms_flags.fill(0);
    pe_work w{};
    for (size_t c = 0; c < 2; ++c) {
      v[c].groups = 1;
      v[c].bands = 20;
      v[c].max_sfb = 20;
      v[c].window_seq = ONLY_LONG;
      v[c].energy = energy[c].data();
      v[c].thr = thr[c].data();
      v[c].min_snr = min_snr[c].data();
      for (size_t b = 0; b < 20; ++b) {
        energy[c][b] = 100000000;
        thr[c][b] = 1000000;
        min_snr[c][b] = 0x0CCCCCCD;
        w.hole_flag[c][b] = 1;
        w.band_pe[c][b] = 10;
      }
    }
    energy[0][static_cast<size_t>(k.weak0)] = 10000;
    energy[1][static_cast<size_t>(k.weak1)] = 10000;
    constexpr int32_t kTarget = 1000;
    w.pe = kTarget + k.excess;
    aacenc_allow_more_holes(v.data(), 2, kTarget, w, el);
    SCOPED_TRACE(testing::Message() << k.weak0 << " " << k.weak1 << " excess " << k.excess);
    const int holed[2] = {k.holed0, k.holed1};
    int opened = 0;
    for (size_t c = 0; c < 2; ++c)
      for (size_t b = 0; b < 20; ++b) {
        const bool hole = static_cast<int>(b) == holed[c];
        EXPECT_EQ(w.hole_flag[c][b], hole ? 0 : 1) << "channel " << c << " band " << b;
        if (hole) {
          EXPECT_EQ(thr[c][b], 2 * energy[c][b]);
          ++opened;
        }
      }
    EXPECT_EQ(w.pe, kTarget + k.excess - 10 * opened);
  }
}

}  // namespace
