// The complex gain application. One slot against a plain 64-bit model of it: gains with their
// exponents, noise from the standard's table, sinusoids by phase, saturation at the extremes.
// Whole envelopes through the adjuster: the smoothed gains of an envelope's first rows, and
// sinusoids and noise in transient and other envelopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "audio/sbr_tables.h"
#include "sbr/sbr_internal.h"

namespace {

int32_t clamp32(__int128 v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// floor(x * m * 2^e), clamped.
int32_t scaled(int32_t x, sbr_sf g) {
  const __int128 p = static_cast<__int128>(x) * g.m;
  if (g.e >= 0) return clamp32(p << (g.e > 40 ? 40 : g.e));
  if (-g.e >= 100) return p < 0 ? -1 : 0;
  return clamp32(p >> -g.e);
}

struct slot_io {
  std::vector<int32_t> re, im;
  uint16_t noise_index;
};

// The slot as written out step by step: gain, then per subband either the sinusoid (by phase,
// the imaginary one's sign alternating with the absolute subband's parity) or, outside transient
// envelopes, noise from the table entry the index has advanced to.
slot_io model(const std::vector<int32_t>& re, const std::vector<int32_t>& im, int kx, const std::vector<sbr_sf>& gain,
              const std::vector<int32_t>& noise, const std::vector<int32_t>& sine, bool transient, int phase,
              uint16_t ni) {
  const size_t n = re.size();
  slot_io o{std::vector<int32_t>(n), std::vector<int32_t>(n), ni};
  for (size_t m = 0; m < n; ++m) {
    const int32_t yr = scaled(re[m], gain[m]), yi = scaled(im[m], gain[m]);
    o.noise_index = static_cast<uint16_t>((o.noise_index + 1) & 511);
    const auto& w = sbr_noise_table[o.noise_index];
    const __int128 s = sine[m];
    const int sign = ((kx + static_cast<int>(m)) & 1) ? -1 : 1;
    o.re[m] = yr;
    o.im[m] = yi;
    if (s != 0) {
      switch (phase) {
        case 0: o.re[m] = clamp32(__int128{yr} + s); break;
        case 1: o.im[m] = clamp32(__int128{yi} + sign * s); break;
        case 2: o.re[m] = clamp32(__int128{yr} - s); break;
        default: o.im[m] = clamp32(__int128{yi} - sign * s); break;
      }
    } else if (!transient) {
      o.re[m] = clamp32(__int128{yr} + ((int64_t{noise[m]} * w[0]) >> 31));
      o.im[m] = clamp32(__int128{yi} + ((int64_t{noise[m]} * w[1]) >> 31));
    }
  }
  return o;
}

struct slot_case {
  const char* name;
  int kx, phase;
  bool transient;
  uint16_t ni0;
  sbr_sf gain;        // subband m takes exponent gain.e + (m % 3) - 1
  int32_t x_amp;      // inputs drawn from -x_amp .. x_amp
  int32_t fill;       // else (x_amp 0) every real part fill, imaginary parts fill and ~fill in turn
  int32_t noise;      // subband m: noise >> (m & 3)
  std::vector<std::pair<int, int32_t>> sines;
  bool clamps;        // the model clamps at least one value
};

constexpr sbr_sf kUnity{0x40000000, -30};  // with the -1 of subband 0: gains 0.5, 1, 2

const slot_case kCases[] = {
    // Each phase at both parities of kx; two neighbouring sinusoids show the alternating sign,
    // their subbands take no noise, all others do.
    {"phase0_even", 20, 0, false, 0, kUnity, 1 << 24, 0, 1 << 22, {{2, 1 << 21}, {3, 3 << 20}}, false},
    {"phase1_even", 20, 1, false, 7, kUnity, 1 << 24, 0, 1 << 22, {{2, 1 << 21}, {3, 3 << 20}}, false},
    {"phase2_even", 20, 2, false, 100, kUnity, 1 << 24, 0, 1 << 22, {{2, 1 << 21}, {3, 3 << 20}}, false},
    {"phase3_even", 20, 3, false, 300, kUnity, 1 << 24, 0, 1 << 22, {{2, 1 << 21}, {3, 3 << 20}}, false},
    {"phase0_odd", 21, 0, false, 0, kUnity, 1 << 24, 0, 1 << 22, {{0, 5 << 19}, {5, 1 << 23}, {6, 7}}, false},
    {"phase1_odd", 21, 1, false, 33, kUnity, 1 << 24, 0, 1 << 22, {{0, 5 << 19}, {5, 1 << 23}, {6, 7}}, false},
    {"phase2_odd", 21, 2, false, 63, kUnity, 1 << 24, 0, 1 << 22, {{0, 5 << 19}, {5, 1 << 23}, {6, 7}}, false},
    {"phase3_odd", 21, 3, false, 400, kUnity, 1 << 24, 0, 1 << 22, {{0, 5 << 19}, {5, 1 << 23}, {6, 7}}, false},
    // A transient envelope: sinusoids, but no noise anywhere.
    {"transient_phase1", 12, 1, true, 5, kUnity, 1 << 24, 0, 1 << 22, {{4, 1 << 22}}, false},
    {"transient_phase2", 13, 2, true, 5, kUnity, 1 << 24, 0, 1 << 22, {{1, 1 << 22}}, false},
    // Noise only, its index running over the end of the table.
    {"noise_wraps", 32, 0, false, 506, kUnity, 1 << 20, 0, 0x7FFFFFFF, {}, false},
    // Odd gains and small values: the right shift rounds towards minus infinity.
    {"gain_floor", 16, 0, false, 0, {0x5A82799A, -40}, 1000, 0, 0, {}, false},
    // A gain far below one leaves 0 or -1.
    {"gain_vanishing", 16, 2, false, 0, {0x40000000, -90}, 1 << 30, 0, 0, {{3, 9}}, false},
    // Gains above 2^31: every non-zero value clamps.
    {"gain_clamps", 16, 0, true, 0, {0x40000000, 3}, 1 << 20, 0, 0, {}, true},
    // A large gain on large values: some clamp, some do not.
    {"gain_some_clamp", 17, 1, false, 0, {0x7FFFFFFF, -31 + 2}, 1 << 30, 0, 1 << 28, {{1, 1 << 30}}, true},
    // Full-scale inputs at gain 1 (subbands 1, 4 and 7): sinusoids and noise clamp at both ends.
    {"sine_clamps_phase0", 24, 0, false, 0, {0x40000000, -30}, 0, INT32_MAX, INT32_MAX,
     {{1, 0x7FFFFFFF}, {4, 1}, {7, 1 << 30}}, true},
    {"sine_clamps_phase1", 24, 1, false, 0, {0x40000000, -30}, 0, INT32_MAX, INT32_MAX,
     {{1, 0x7FFFFFFF}, {4, 1}, {7, 1 << 30}}, true},
    {"sine_clamps_phase2", 25, 2, false, 0, {0x40000000, -30}, 0, INT32_MIN, INT32_MAX,
     {{1, 0x7FFFFFFF}, {4, 1}, {7, 1 << 30}}, true},
    {"sine_clamps_phase3", 25, 3, false, 0, {0x40000000, -30}, 0, INT32_MIN, INT32_MAX,
     {{1, 0x7FFFFFFF}, {4, 1}, {7, 1 << 30}}, true},
};

void PrintTo(const slot_case& c, std::ostream* os) { *os << c.name; }

class SbrComplexSlot : public ::testing::TestWithParam<slot_case> {};

TEST_P(SbrComplexSlot, EqualsTheModel) {
  const slot_case& c = GetParam();
  constexpr int n = 8;
  std::vector<int32_t> re(n), im(n), noise(n), sine(n, 0);
  std::vector<sbr_sf> gain(n);
  uint32_t seed = static_cast<uint32_t>(c.kx * 977 + c.phase * 31 + c.ni0);
  auto draw = [&] {
    seed = seed * 1664525u + 1013904223u;
    const int64_t span = 2 * int64_t{c.x_amp} + 1;
    return static_cast<int32_t>(static_cast<int64_t>(seed % static_cast<uint64_t>(span)) - c.x_amp);
  };
  for (int m = 0; m < n; ++m) {
    re[m] = c.x_amp ? draw() : c.fill;
    im[m] = c.x_amp ? draw() : (m & 1) ? ~c.fill : c.fill;
    gain[m] = sbr_sf{c.gain.m, c.gain.e + m % 3 - 1};
    noise[m] = c.noise >> (m & 3);
  }
  for (const auto& [m, level] : c.sines) sine[static_cast<size_t>(m)] = level;
  const slot_io want = model(re, im, c.kx, gain, noise, sine, c.transient, c.phase, c.ni0);

  // The row around the slot's subbands: neighbours outside kx .. kx + n stay as they are.
  int32_t row_re[64], row_im[64];
  for (int k = 0; k < 64; ++k) row_re[k] = row_im[k] = 0x1234567 + k;
  std::copy(re.begin(), re.end(), row_re + c.kx);
  std::copy(im.begin(), im.end(), row_im + c.kx);
  uint16_t ni = c.ni0;
  aacdec_sbr_slot_t slot{row_re + c.kx, row_im + c.kx, c.kx, n, gain.data(), noise.data(), sine.data(),
                         c.transient, c.phase, &ni, 0};
  aacdec_sbr_apply_slot_cplx(&slot);

  int clamped = 0;
  for (int m = 0; m < n; ++m) {
    EXPECT_EQ(row_re[c.kx + m], want.re[m]) << "re " << m;
    EXPECT_EQ(row_im[c.kx + m], want.im[m]) << "im " << m;
    for (int32_t v : {want.re[m], want.im[m]}) clamped += v == INT32_MAX || v == INT32_MIN;
  }
  for (int k = 0; k < 64; ++k) {
    if (k >= c.kx && k < c.kx + n) continue;
    EXPECT_EQ(row_re[k], 0x1234567 + k) << k;
    EXPECT_EQ(row_im[k], 0x1234567 + k) << k;
  }
  EXPECT_EQ(ni, want.noise_index);
  EXPECT_EQ(clamped > 0, c.clamps) << clamped;
}

INSTANTIATE_TEST_SUITE_P(Cases, SbrComplexSlot, ::testing::ValuesIn(kCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

// The sinusoid's sign by phase, spelled out for one case: level 2^20 in subbands 2 and 3 of kx
// 20 (absolute subbands 22 and 23) at gain 1 on a zero row, transient (no noise).
TEST(SbrComplexSet, SinusoidSignsByPhase) {
  struct phase_case {
    int phase;
    int32_t re22, im22, re23, im23;
  };
  const int32_t s = 1 << 20;
  const phase_case cases[] = {{0, s, 0, s, 0}, {1, 0, s, 0, -s}, {2, -s, 0, -s, 0}, {3, 0, -s, 0, s}};
  for (const phase_case& c : cases) {
    int32_t re[8] = {}, im[8] = {}, noise[8] = {}, sine[8] = {};
    sbr_sf gain[8];
    for (auto& g : gain) g = sbr_sf{0x40000000, -30};
    sine[2] = sine[3] = s;
    uint16_t ni = 0;
    aacdec_sbr_slot_t slot{re, im, 20, 8, gain, noise, sine, true, c.phase, &ni, 0};
    aacdec_sbr_apply_slot_cplx(&slot);
    EXPECT_EQ(re[2], c.re22) << c.phase;
    EXPECT_EQ(im[2], c.im22) << c.phase;
    EXPECT_EQ(re[3], c.re23) << c.phase;
    EXPECT_EQ(im[3], c.im23) << c.phase;
  }
}

// ---- the slots of whole envelopes through the adjuster ---------------------------------------------
// Two envelopes of 8 time slots (16 QMF rows each) over a constant high band: envelope 1 asks for
// four times the energy of envelope 0, so its gain is twice envelope 0's. No limiting.
struct adjust_run {
  int kx, kmax;
  int sine_band;  // subband (absolute) that carries a sinusoid, or -1
  int32_t re[32][64], im[32][64];
};

struct adjust_setup {
  uint8_t smoothing_mode;
  int8_t transient;   // the frame's transient envelope, -1 for none
  bool signal;        // a constant high band, else zero (only noise and sinusoids come out)
  bool sine;          // one sinusoid in the middle high band
  int32_t noise;      // noise floor value, Q31 (0 for none)
};

void run_adjust(const adjust_setup& s, adjust_run& out) {
  aacdec_sbr_install_routines(1);
  static aacdec_sbr_header_t h;
  aacdec_sbr_header_init(&h, 22050, 1024);
  ASSERT_EQ(aacdec_sbr_build_freq_tables(&h), 0);
  static int32_t overlap[6 * kSbrSlotWords];
  static aacdec_sbr_channel_t c;
  static aacdec_sbr_prev_t prev;
  c.overlap = overlap;
  ASSERT_EQ(aacdec_sbr_channel_create(&c, &h, &prev), 0);
  ASSERT_EQ(aacdec_sbr_channel_reset(&c, &h, &prev), 0);
  h.smoothing_mode = s.smoothing_mode;
  h.limiter_gains = 3;
  h.interpol_freq = 1;
  const aacdec_sbr_freq_bands_t& t = *h.bands;
  out.kx = t.kx;
  out.kmax = t.kmax;

  static aacdec_sbr_frame_t f;
  f = aacdec_sbr_frame_t{};
  f.info.n_env = 2;
  f.info.borders[0] = 0;
  f.info.borders[1] = 8;
  f.info.borders[2] = 16;
  f.info.freq_res[0] = f.info.freq_res[1] = 1;
  f.info.transient = s.transient;
  f.info.n_noise = 1;
  f.info.noise_borders[0] = 0;
  f.info.noise_borders[1] = 16;
  f.n_values = 2 * t.n_hi;
  for (int i = 0; i < t.n_hi; ++i) {
    f.env[i] = sbr_pack(0x40000000, 10);          // 2^40
    f.env[t.n_hi + i] = sbr_pack(0x40000000, 12);  // 2^42
  }
  for (int q = 0; q < 5; ++q) f.noise[q] = s.noise ? sbr_pack(s.noise, -31) : 0;
  out.sine_band = -1;
  if (s.sine) {
    const int i = t.n_hi / 2;
    f.harmonic[i] = 1;
    out.sine_band = (t.high[i] + t.high[i + 1]) >> 1;
  }

  static int32_t store[kSbrRows][kSbrSlotWords];
  static aacdec_sbr_qmf_t x;
  for (int b = 0; b < kSbrRows; ++b) {
    std::fill(std::begin(store[b]), std::end(store[b]), 0);
    x.re[b] = store[b];
    x.im[b] = store[b] + 64;
  }
  for (int r = 0; r < 32; ++r)
    for (int k = t.kx; k < t.kmax; ++k) {
      const bool on = s.signal && k != out.sine_band;
      x.re[r + 2][k] = on ? (1 << 20) + 4096 * k : 0;
      x.im[r + 2][k] = on ? -(1 << 19) - 1000 * k : 0;
    }
  aacdec_sbr_exponents_t e{0, 0, 0, 0, 0, kSbrSynExp, 0};
  aacdec_sbr_adjust(&c.adj, &h, &f, &x, &e, c.alias_deg, 0);
  for (int r = 0; r < 32; ++r)
    for (int k = 0; k < 64; ++k) {
      out.re[r][k] = x.re[r + 2][k];
      out.im[r][k] = x.im[r + 2][k];
    }
}

// The first four rows of a smoothed envelope apply r x the previous envelope's gain + (1 - r) x
// its own, r = 2/3, 0.365, 0.147, 0.032; without smoothing (mode 1, or a transient envelope) the
// gain changes at the border. The first envelope after a reset is smoothed towards itself.
TEST(SbrComplexSet, SmoothingAcrossTheEnvelopeBorder) {
  struct smooth_case {
    uint8_t mode;
    int8_t transient;
    bool smoothed;  // envelope 1
  };
  const smooth_case cases[] = {{0, -1, true}, {0, 0, true}, {1, -1, false}, {0, 1, false}, {1, 1, false}};
  const double ratio[4] = {0x55555555 / 2147483648.0, 0x2EBDB043 / 2147483648.0, 0x12D0B5DB / 2147483648.0,
                           0x04130598 / 2147483648.0};
  for (const smooth_case& sc : cases) {
    static adjust_run o;
    run_adjust({sc.mode, sc.transient, true, false, 0}, o);
    // The high band leaves shifted left to its headroom: one step of the slot's arithmetic is
    // 2^(the trailing zeros all values share).
    uint32_t bits = 0;
    for (int r = 0; r < 32; ++r)
      for (int k = o.kx; k < o.kmax; ++k) bits |= static_cast<uint32_t>(o.re[r][k]) | static_cast<uint32_t>(o.im[r][k]);
    ASSERT_NE(bits, 0u);
    const double lsb = std::ldexp(1.0, __builtin_ctz(bits));
    for (int k = o.kx; k < o.kmax; ++k) {
      for (const auto* part : {&o.re, &o.im}) {
        const auto& v = *part;
        const double g0 = v[15][k], g1 = v[31][k];
        ASSERT_NE(g0, 0.0) << k;
        EXPECT_NEAR(g1 / g0, 2.0, 0.01) << k;
        // Envelope 0 holds its gain from its first row (start-up: its own gains are the history).
        for (int r = 0; r < 16; ++r) EXPECT_NEAR(v[r][k], g0, lsb) << "row " << r << " band " << k;
        for (int r = 16; r < 32; ++r) {
          const int i = r - 16;
          const double want = sc.smoothed && i < 4 ? ratio[i] * g0 + (1 - ratio[i]) * g1 : g1;
          EXPECT_NEAR(v[r][k], want, 3 * lsb) << "mode " << int(sc.mode) << " transient " << int(sc.transient) << " row "
                                        << r << " band " << k;
        }
      }
    }
  }
}

// Zero input: what comes out is noise and the sinusoid. The subband with the sinusoid carries it
// alone (its other part exactly 0) in every row, smoothed or not, at one level per envelope, on
// the part and with the sign its phase and parity give. The other subbands carry noise, except in
// a transient envelope; so does the sinusoid's subband before a new sinusoid starts.
TEST(SbrComplexSet, SinusoidSubbandTakesNoNoise) {
  struct noise_case {
    uint8_t mode;
    int8_t transient;
  };
  const noise_case cases[] = {{0, -1}, {1, -1}, {0, 1}, {1, 1}};
  for (const noise_case& nc : cases) {
    static adjust_run o;
    run_adjust({nc.mode, nc.transient, false, true, 0x20000000}, o);
    const int k = o.sine_band;
    ASSERT_GT(k, o.kx);
    // A sinusoid new in this frame starts at the transient envelope (envelope 0 without one).
    const int first = nc.transient > 0 ? nc.transient : 0;
    for (int env = first; env < 2; ++env) {
      const int32_t level = o.re[16 * env][k];  // phase 0 in the envelope's first row
      ASSERT_GT(level, 0) << env;
      for (int r = 16 * env; r < 16 * env + 16; ++r) {
        const int phase = r & 3;
        const int32_t sign = (phase == 1) == ((k & 1) == 0) ? 1 : -1;
        const int32_t want_re = phase == 0 ? level : phase == 2 ? -level : 0;
        const int32_t want_im = phase == 1 || phase == 3 ? sign * level : 0;
        EXPECT_EQ(o.re[r][k], want_re) << "row " << r;
        EXPECT_EQ(o.im[r][k], want_im) << "row " << r;
      }
    }
    // Every other subband: noise in each row of a non-transient envelope, nothing in a transient one.
    for (int r = 0; r < 32; ++r) {
      const bool transient = nc.transient == r / 16;
      int noisy = 0, silent = 0;
      for (int b = o.kx; b < o.kmax; ++b) {
        if (b == k && r / 16 >= first) continue;
        (o.re[r][b] != 0 && o.im[r][b] != 0 ? noisy : silent) += 1;
        if (transient) {
          EXPECT_EQ(o.re[r][b], 0) << "row " << r << " band " << b;
          EXPECT_EQ(o.im[r][b], 0) << "row " << r << " band " << b;
        }
      }
      if (!transient) {
        EXPECT_EQ(silent, 0) << "row " << r;
      }
    }
  }
}

}  // namespace
