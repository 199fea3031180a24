// Parametric stereo: reads ps_data() from the SBR extended data and decodes its level-difference
// (IID) and coherence (ICC) parameters per envelope onto the 20-band grid.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "audio/sbr_tables.h"
#include "cx_math.h"
#include "sbr/sbr_internal.h"
#include "audio/fixed.h"

namespace {

// Code trees in the SBR parser's node format: node n has entries [2n] (bit 0) and [2n + 1]
// (bit 1); an entry of 0 or more is the next node, a negative entry a leaf whose value is
// entry + 64.
enum : int { T_IID_DF, T_IID_DT, T_IID_FINE_DF, T_IID_FINE_DT, T_ICC_DF, T_ICC_DT, T_COUNT };

struct ps_trees {
  int8_t nodes[T_COUNT][2 * 64];
};

constexpr ps_trees build_trees() {
  ps_trees t{};
  const sbr_huff_book* books[T_COUNT] = {&ps_iid_df, &ps_iid_dt, &ps_iid_fine_df,
                                         &ps_iid_fine_dt, &ps_icc_df, &ps_icc_dt};
  for (int bk = 0; bk < T_COUNT; ++bk) {
    int used = 1;
    int8_t* n = t.nodes[bk];
    for (size_t i = 0; i < books[bk]->codes.size(); ++i) {
      const aac_huff_code c = books[bk]->codes[i];
      int node = 0;
      for (int bit = c.length - 1; bit >= 0; --bit) {
        const int b = static_cast<int>((c.code >> bit) & 1);
        int8_t& e = n[2 * node + b];
        if (bit == 0) {
          e = static_cast<int8_t>(static_cast<int>(i) - books[bk]->lav - 64);
        } else {
          if (e == 0) e = static_cast<int8_t>(used++);
          node = e;
        }
      }
    }
  }
  return t;
}
constexpr ps_trees kTrees = build_trees();

int huff(aacdec_bits* b, int tree) {
  const int8_t* n = kTrees.nodes[tree];
  int node = 0;
  for (int guard = 0; guard < 32; ++guard) {
    const int8_t e = n[2 * node + static_cast<int>(aacdec_bits_get(b, 1))];
    if (e < 0) return e + 64;
    node = e;
  }
  return 0;
}

constexpr int kBands[3] = {10, 20, 34};
constexpr int kFixedEnvelopes[4] = {0, 1, 2, 4};

// Averages the 34-band parameters onto the 20-band grid.
void map34(int8_t* v) {
  int t[20];
  t[0] = (2 * v[0] + v[1]) / 3;
  t[1] = (v[1] + 2 * v[2]) / 3;
  t[2] = (2 * v[3] + v[4]) / 3;
  t[3] = (v[4] + 2 * v[5]) / 3;
  t[4] = (v[6] + v[7]) / 2;
  t[5] = (v[8] + v[9]) / 2;
  t[6] = v[10];
  t[7] = v[11];
  t[8] = (v[12] + v[13]) / 2;
  t[9] = (v[14] + v[15]) / 2;
  t[10] = v[16];
  t[11] = v[17];
  t[12] = v[18];
  t[13] = v[19];
  t[14] = (v[20] + v[21]) / 2;
  t[15] = (v[22] + v[23]) / 2;
  t[16] = (v[24] + v[25]) / 2;
  t[17] = (v[26] + v[27]) / 2;
  t[18] = (v[28] + v[29] + v[30] + v[31]) / 4;
  t[19] = (v[32] + v[33]) / 2;
  for (int i = 0; i < 20; ++i) v[i] = static_cast<int8_t>(t[i]);
}

// Delta-decodes one parameter of one envelope in place: v holds the coded deltas on entry.
void delta(int8_t* v, const int8_t* prev, bool enabled, bool dt, int n, int lo, int hi) {
  if (!enabled) {
    std::memset(v, 0, 34);
    return;
  }
  int acc = 0;
  for (int b = 0; b < n; ++b) {
    acc = dt ? prev[b] + v[b] : acc + v[b];
    acc = std::clamp(acc, lo, hi);
    v[b] = static_cast<int8_t>(acc);
  }
}

// sin over a quarter turn in 512 steps (the angle over pi in 10-bit steps), Q30.
constexpr std::array<int32_t, 513> make_quarter_sine() {
  std::array<int32_t, 513> t{};
  for (int i = 0; i <= 512; ++i) {
    const double v = cx::sin(cx::kPi * i / 1024.0) * 1073741824.0;
    t[static_cast<size_t>(i)] = static_cast<int32_t>(v + 0.5);
  }
  return t;
}
constexpr std::array<int32_t, 513> kQuarterSine = make_quarter_sine();

// The processing bands are the ten hybrid bands and the runs of QMF bands that share a parameter.
constexpr std::array<uint8_t, 22> make_groups() {
  std::array<uint8_t, 22> g{};
  int n = 0;
  for (size_t k = 0; k < ps_band_to_param20.size(); ++k) {
    if (k < 10 || ps_band_to_param20[k] != ps_band_to_param20[k - 1]) g[static_cast<size_t>(n++)] = ps_band_to_param20[k];
  }
  return g;
}
static_assert([] {
  int n = 0;
  for (size_t k = 0; k < ps_band_to_param20.size(); ++k) n += k < 10 || ps_band_to_param20[k] != ps_band_to_param20[k - 1];
  return n;
}() == 22);

int64_t mul30(int64_t a, int64_t b) { return (a * b) >> 30; }

constexpr int32_t q31(double v) {
  const double s = v * 2147483648.0;
  if (s >= 2147483647.0) return 0x7FFFFFFF;
  return static_cast<int32_t>(s < 0 ? s - 0.5 : s + 0.5);
}

// The hybrid analysis of QMF band 0: the 8-band complex filters g(n) exp(i 2 pi (q + 1/2) (n - 6) / 8)
// in the output order of the 20-band configuration, q = 6, 7, 0, 1, then 2 + 5 and 3 + 4 summed
// (each pair is a frequency and its mirror image below zero: one parameter band). Q31.
struct hybrid8_filters {
  int32_t re[6][13], im[6][13];
};
constexpr hybrid8_filters make_hybrid8() {
  hybrid8_filters f{};
  constexpr int kOrder[6][2] = {{6, -1}, {7, -1}, {0, -1}, {1, -1}, {2, 5}, {3, 4}};
  for (int b = 0; b < 6; ++b)
    for (int n = 0; n < 13; ++n) {
      double r = 0, i = 0;
      for (int j = 0; j < 2; ++j) {
        const int q = kOrder[b][j];
        if (q < 0) continue;
        const double g = ps_hybrid8_q31[static_cast<size_t>(n)] / 2147483648.0;
        const double w = 2 * cx::kPi * (q + 0.5) * (n - 6) / 8;
        r += g * cx::cos(w);
        i += g * cx::sin(w);
      }
      f.re[b][n] = q31(r);
      f.im[b][n] = q31(i);
    }
  return f;
}
constexpr hybrid8_filters kHybrid8 = make_hybrid8();
static_assert([] {
  for (int n = 0; n < 13; ++n) {
    if (kHybrid8.re[0][n] != kHybrid8.re[3][n] || kHybrid8.im[0][n] != -kHybrid8.im[3][n]) return false;
    if (kHybrid8.re[1][n] != kHybrid8.re[2][n] || kHybrid8.im[1][n] != -kHybrid8.im[2][n]) return false;
    if (kHybrid8.im[4][n] != 0 || kHybrid8.im[5][n] != 0) return false;
  }
  return true;
}());

static_assert(
    [] {
      for (int b = 0; b < 6; ++b)
        for (int n = 0; n < 13; ++n)
          if (kHybrid8.re[b][n] != kHybrid8.re[b][12 - n] ||
              kHybrid8.im[b][n] != -kHybrid8.im[b][12 - n])
            return false;
      for (size_t n = 0; n < 13; ++n)
        if (ps_hybrid2_q31[n] != ps_hybrid2_q31[12 - n] ||
            (n % 2 == 0 && n != 6 && ps_hybrid2_q31[n] != 0))
          return false;
      return true;
    }(),
    "the hybrid prototypes are symmetric, the 2-band one zero at the even taps off the centre");

// Decorrelator constants per processing band: the fractional-delay phase factor of the input
// (0.39 of a slot at the band's centre frequency), the three all-pass links' phase factors
// (0.43, 0.75, 0.347) and their coefficients (0.651439, 0.564718, 0.489542) times the band's decay
// slope (1 up to QMF band 3, then 0.05 less per band). Q31.
struct decorrelator_tables {
  int32_t phi_re[kPsAllpassBands], phi_im[kPsAllpassBands];
  int64_t phi_sum[kPsAllpassBands], phi_dif[kPsAllpassBands];  // re + im, im - re
  int32_t q_re[3][kPsAllpassBands], q_im[3][kPsAllpassBands];  // per link, band by band
  int64_t q_sum[3][kPsAllpassBands], q_dif[3][kPsAllpassBands];
  int32_t a[3][kPsAllpassBands];
};
// Centre frequencies of the ten hybrid bands in QMF bands (eighths); QMF band k is centred at k + 1/2.
constexpr int kHybridCentre8[10] = {-3, -1, 1, 3, 5, 7, 10, 14, 18, 22};
constexpr decorrelator_tables make_decorrelator() {
  decorrelator_tables t{};
  constexpr double kFrac = 0.39;
  constexpr double kLinkFrac[3] = {0.43, 0.75, 0.347};
  constexpr double kLinkA[3] = {0.65143905753106, 0.56471812200776, 0.48954165955695};
  for (int k = 0; k < kPsAllpassBands; ++k) {
    const double f = k < 10 ? kHybridCentre8[k] / 8.0 : k - 6.5;
    t.phi_re[k] = q31(cx::cos(-cx::kPi * kFrac * f));
    t.phi_im[k] = q31(cx::sin(-cx::kPi * kFrac * f));
    t.phi_sum[k] = int64_t{t.phi_re[k]} + t.phi_im[k];
    t.phi_dif[k] = int64_t{t.phi_im[k]} - t.phi_re[k];
    double slope = k < 10 ? 1.0 : 1.0 - 0.05 * (k - 10);
    if (slope < 0) slope = 0;
    for (int m = 0; m < 3; ++m) {
      t.q_re[m][k] = q31(cx::cos(-cx::kPi * kLinkFrac[m] * f));
      t.q_im[m][k] = q31(cx::sin(-cx::kPi * kLinkFrac[m] * f));
      t.q_sum[m][k] = int64_t{t.q_re[m][k]} + t.q_im[m][k];
      t.q_dif[m][k] = int64_t{t.q_im[m][k]} - t.q_re[m][k];
      t.a[m][k] = q31(kLinkA[m] * slope);
    }
  }
  return t;
}
constexpr decorrelator_tables kDecorr = make_decorrelator();
constexpr int kLinkDelay[3] = {3, 4, 5};
constexpr int64_t kPeakDecay = 0x6209F096;  // 0.76592834, Q31
constexpr int kPowerShift = 4;              // QMF values lose 4 bits before they are squared

// Processing group (index into the mixing coefficients) of each processing band.
constexpr std::array<uint8_t, kPsBands> make_band_groups() {
  std::array<uint8_t, kPsBands> g{};
  for (int k = 0; k < kPsBands; ++k)
    g[static_cast<size_t>(k)] = static_cast<uint8_t>(k < 10 ? k : ps_band_to_param20[static_cast<size_t>(k)] + 2);
  return g;
}
constexpr std::array<uint8_t, kPsBands> kBandGroup = make_band_groups();
static_assert(kBandGroup[10] == 10 && kBandGroup[kPsBands - 1] == 21);

// The decorrelator's lines are kept position by position: the lines of one length (the delay of
// the all-pass bands, the long delay, the one-slot delay, each all-pass link) form one region of
// rows, a row holding that position of every band of the region (complex, real then imaginary), so
// that one slot reads and writes whole rows.
struct line_region {
  int first, bands;  // processing bands
  int len, delay;    // entries per line (a power of two) and the delay in slots
  int offset;        // words into the delay or link memory
};
constexpr line_region kDelayRegion[3] = {
    {0, kPsAllpassBands, 4, 2, 0},
    {kPsAllpassBands, kPsShortDelayBand - kPsAllpassBands, 16, 14, 2 * 4 * kPsAllpassBands},
    {kPsShortDelayBand, kPsBands - kPsShortDelayBand, 2, 1,
     2 * 4 * kPsAllpassBands + 2 * 16 * (kPsShortDelayBand - kPsAllpassBands)},
};
static_assert(kDelayRegion[2].offset + 2 * kDelayRegion[2].len * kDelayRegion[2].bands ==
              kPsDelayWords);
constexpr line_region kLinkRegion[3] = {
    {0, kPsAllpassBands, 4, 3, 0},
    {0, kPsAllpassBands, 8, 4, 2 * 4 * kPsAllpassBands},
    {0, kPsAllpassBands, 8, 5, 2 * (4 + 8) * kPsAllpassBands},
};
static_assert(kLinkRegion[2].offset + 2 * kLinkRegion[2].len * kLinkRegion[2].bands ==
              kPsLinkWords);
static_assert(kLinkRegion[0].delay == kLinkDelay[0] && kLinkRegion[1].delay == kLinkDelay[1] &&
              kLinkRegion[2].delay == kLinkDelay[2]);
static_assert([] {
  for (const line_region& r : kDelayRegion)
    if (r.len <= r.delay || (r.len & (r.len - 1))) return false;
  for (const line_region& r : kLinkRegion)
    if (r.len <= r.delay || (r.len & (r.len - 1))) return false;
  return kDelayRegion[1].first == kDelayRegion[0].first + kDelayRegion[0].bands &&
         kDelayRegion[2].first == kDelayRegion[1].first + kDelayRegion[1].bands;
}());

// Row `pos` (taken modulo the length) of a region.
inline int32_t* line_row(int32_t* mem, const line_region& r, uint32_t pos) {
  return mem + r.offset + 2 * r.bands * static_cast<int>(pos & static_cast<uint32_t>(r.len - 1));
}

// Clears every position of processing band k in the regions that hold it.
void clear_band(int32_t* mem, const line_region* regions, int k) {
  for (int i = 0; i < 3; ++i) {
    const line_region& r = regions[i];
    if (k < r.first || k >= r.first + r.bands) continue;
    for (int p = 0; p < r.len; ++p) {
      int32_t* v = line_row(mem, r, static_cast<uint32_t>(p)) + 2 * (k - r.first);
      v[0] = v[1] = 0;
    }
  }
}

// The QMF bands from 3 on (processing bands from 10) in runs that share a parameter band and a
// kind of decorrelation: one gain and one set of mixing coefficients per run.
struct band_run {
  uint8_t k0, k1, param;
};
constexpr int count_runs() {
  int n = 0;
  for (int k = kPsHybridBands; k < kPsBands; ++k)
    n += k == kPsHybridBands ||
         ps_band_to_param20[static_cast<size_t>(k)] !=
             ps_band_to_param20[static_cast<size_t>(k - 1)] ||
         k == kPsAllpassBands || k == kPsShortDelayBand;
  return n;
}
constexpr int kRuns = count_runs();
constexpr std::array<band_run, kRuns> make_runs() {
  std::array<band_run, kRuns> r{};
  int n = -1;
  for (int k = kPsHybridBands; k < kPsBands; ++k) {
    const uint8_t p = ps_band_to_param20[static_cast<size_t>(k)];
    if (k == kPsHybridBands || p != ps_band_to_param20[static_cast<size_t>(k - 1)] ||
        k == kPsAllpassBands || k == kPsShortDelayBand)
      r[static_cast<size_t>(++n)] = {static_cast<uint8_t>(k), static_cast<uint8_t>(k), p};
    r[static_cast<size_t>(n)].k1 = static_cast<uint8_t>(k + 1);
  }
  return r;
}
constexpr std::array<band_run, kRuns> kBandRuns = make_runs();
static_assert(kBandRuns[kRuns - 1].k1 == kPsBands);
static_assert([] {
  for (const band_run& r : kBandRuns)
    if (kBandGroup[r.k0] != r.param + 2) return false;
  return true;
}());

// x 2^s for a 64-bit power, saturating.
int64_t shift64(int64_t v, int s) {
  if (s <= 0) return v >> (-s > 63 ? 63 : -s);
  if (v == 0) return 0;
  if (s > 62) return v > 0 ? INT64_MAX : INT64_MIN;
  const int64_t lim = INT64_MAX >> s;
  if (v > lim) return INT64_MAX;
  if (v < -lim) return INT64_MIN;
  return v * (int64_t{1} << s);
}

// aacdec_sat, or where the value is known to fit, the plain conversion.
template <bool kChecked>
inline int32_t fit(int64_t v) {
  if constexpr (kChecked) return aacdec_sat(v);
  else return static_cast<int32_t>(v);
}

inline int32_t mul31(int32_t a, int32_t b) { return static_cast<int32_t>((int64_t{a} * b) >> 31); }
// (ar + i ai)(br + i bi) with Q31 b, given as br, br + bi and bi - br, in three products:
// br (ar + ai) - ai (br + bi) and br (ar + ai) + ar (bi - br). The terms may pass 2^63, so they
// wrap (unsigned); the two results are below 2^63 in magnitude (each product of two 32-bit values
// is below 2^62), so the wrapped sums are exactly those of the four-product form.
template <bool kChecked = true>
inline void cmul31(int32_t ar, int32_t ai, int32_t br, int64_t bsum, int64_t bdif, int32_t& r,
                   int32_t& i) {
  const uint64_t k1 = static_cast<uint64_t>(br) * static_cast<uint64_t>(int64_t{ar} + ai);
  const uint64_t k2 = static_cast<uint64_t>(ar) * static_cast<uint64_t>(bdif);
  const uint64_t k3 = static_cast<uint64_t>(ai) * static_cast<uint64_t>(bsum);
  r = fit<kChecked>(static_cast<int64_t>(k1 - k3) >> 31);
  i = fit<kChecked>(static_cast<int64_t>(k1 + k2) >> 31);
}

}  // namespace

const std::array<uint8_t, 22> aacdec_ps_group_param = make_groups();

int32_t aacdec_ps_sin_pi(int32_t x) {
  // x / pi in Q31 is a fraction of half a turn: as an unsigned word, one turn is 2^32.
  const uint32_t u = static_cast<uint32_t>(x);
  const uint32_t quadrant = u >> 30;
  const uint32_t in = u & 0x3FFFFFFFu;
  // 512 steps per quarter with linear interpolation between them.
  const uint32_t idx = in >> 21, frac = in & 0x1FFFFFu;
  auto at = [&](uint32_t i) { return static_cast<int64_t>(kQuarterSine[(quadrant & 1) ? 512 - i : i]); };
  const int64_t a = at(idx), b = at(idx + 1);
  const int64_t v = a + (((b - a) * static_cast<int64_t>(frac)) >> 21);
  return static_cast<int32_t>(quadrant & 2 ? -v : v);
}

int32_t aacdec_ps_cos_pi(int32_t x) {
  return aacdec_ps_sin_pi(static_cast<int32_t>(static_cast<uint32_t>(x) + 0x40000000u));
}

int aacdec_ps_init(aacdec_ps_t* ps, int32_t* delay_mem, int32_t* link_mem) {
  std::memset(ps, 0, sizeof *ps);
  ps->delay = delay_mem;
  ps->links = link_mem;
  ps->exp = 31;  // an empty state: any exponent the channel brings leaves it empty
  aacdec_ps_clear_lines(ps);
  return 0;
}

void aacdec_ps_clear_lines(aacdec_ps_t* ps) {
  std::memset(ps->delay, 0, kPsDelayWords * sizeof(int32_t));
  std::memset(ps->links, 0, kPsLinkWords * sizeof(int32_t));
}

void aacdec_ps_align(aacdec_ps_t* ps, aacdec_sbr_exponents_t* e) {
  int h = aacdec_headroom(ps->delay, kPsDelayWords);
  h = std::min(h, aacdec_headroom(ps->links, kPsLinkWords));
  h = std::min(h, aacdec_headroom(&ps->hyb_re[0][0], 3 * 13));
  h = std::min(h, aacdec_headroom(&ps->hyb_im[0][0], 3 * 13));
  // Two bits below the lowest region: the mixing may add up to twice a band's level.
  const int32_t ne = std::min({e->ana, e->ovl_low, e->high, ps->exp + h}) - 2;
  const int s = ne - ps->exp;
  if (s != 0) {
    aacdec_shift_array(ps->delay, kPsDelayWords, s);
    aacdec_shift_array(ps->links, kPsLinkWords, s);
    aacdec_shift_array(&ps->hyb_re[0][0], 3 * 13, s);
    aacdec_shift_array(&ps->hyb_im[0][0], 3 * 13, s);
    for (int i = 0; i < 20; ++i) {
      ps->peak[i] = shift64(ps->peak[i], 2 * s);
      ps->smooth[i] = shift64(ps->smooth[i], 2 * s);
      ps->peak_diff[i] = shift64(ps->peak_diff[i], 2 * s);
    }
  }
  ps->exp = ne;
  e->ps = ne;
}

void aacdec_ps_envelope_start(aacdec_ps_t* ps, int env, int bands_in_use) {
  if (env == 0) {
    // Bands that come into use carry whatever they held when they last were: cleared.
    bands_in_use = std::clamp(bands_in_use, 3, 64);
    for (int q = std::max(ps->prev_bands, 3); q < bands_in_use; ++q) {
      const int k = q + 7;
      clear_band(ps->delay, kDelayRegion, k);
      clear_band(ps->links, kLinkRegion, k);
    }
    ps->prev_bands = bands_in_use;
  }
  const int len = std::max(1, ps->borders[env + 1] - ps->borders[env]);
  const int32_t* scale = ps->fine_iid ? ps_iid_scale_fine_q30.data() : ps_iid_scale_coarse_q30.data();
  const int off = ps->fine_iid ? 15 : 7;
  for (int g = 0; g < 22; ++g) {
    const int p = aacdec_ps_group_param[static_cast<size_t>(g)];
    const int iid = ps->iid[env][p];
    const int64_t c1 = scale[off + iid], c2 = scale[off - iid];
    // alpha and beta as fractions of pi, Q31 (the table holds alpha / 2).
    const int64_t alpha = 2 * static_cast<int64_t>(ps_icc_half_alpha_q31[static_cast<size_t>(ps->icc[env][p])]);
    const int64_t beta = mul30(alpha, mul30(c1 - c2, 759250125));  // 1 / sqrt(2) in Q30
    const int32_t sum = static_cast<int32_t>(beta + alpha), diff = static_cast<int32_t>(beta - alpha);
    const int32_t target[4] = {
        static_cast<int32_t>(mul30(c2, aacdec_ps_cos_pi(sum))), static_cast<int32_t>(mul30(c1, aacdec_ps_cos_pi(diff))),
        static_cast<int32_t>(mul30(c2, aacdec_ps_sin_pi(sum))), static_cast<int32_t>(mul30(c1, aacdec_ps_sin_pi(diff)))};
    for (int i = 0; i < 4; ++i) {
      ps->dh[g][i] = (target[i] - ps->h[g][i]) / len;
    }
  }
}

int aacdec_ps_parse(aacdec_ps_t* ps, aacdec_bits* b, int32_t bits_left) {
  if (!ps) return 0;
  const int32_t start = b->consumed;
  auto get = [&](int n) { return static_cast<int>(aacdec_bits_get(b, n)); };
  if (get(1)) {
    // A disabled parameter keeps no mode: an undecodable one of an earlier header must not
    // outlive it.
    uint8_t enable_iid = static_cast<uint8_t>(get(1)), iid_mode = 0, fine = 0;
    if (enable_iid) {
      const int m = get(3);
      fine = m > 2;
      iid_mode = static_cast<uint8_t>(m > 2 ? m - 3 : m);
    }
    uint8_t enable_icc = static_cast<uint8_t>(get(1)), icc_mode = 0;
    if (enable_icc) {
      const int m = get(3);
      icc_mode = static_cast<uint8_t>(m > 2 ? m - 3 : m);
    }
    const uint8_t enable_ext = static_cast<uint8_t>(get(1));
    if ((enable_iid && iid_mode > 2) || (enable_icc && icc_mode > 2)) {
      // Modes 6 and 7 are not decodable: the rest of the extension is skipped and the previous
      // parameters hold, read as before.
      ps->present = 0;
      for (int32_t rest = bits_left - (b->consumed - start); rest >= 8; rest -= 8) aacdec_bits_skip(b, 8);
      return b->consumed - start;
    }
    ps->enable_iid = enable_iid;
    ps->iid_mode = iid_mode;
    ps->fine_iid = fine;
    ps->enable_icc = enable_icc;
    ps->icc_mode = icc_mode;
    ps->enable_ext = enable_ext;
  }
  ps->frame_class = static_cast<uint8_t>(get(1));
  if (ps->frame_class) {
    ps->n_env = static_cast<uint8_t>(get(2) + 1);
    for (int e = 1; e <= ps->n_env; ++e) ps->borders[e] = static_cast<uint8_t>(get(5) + 1);
  } else {
    ps->n_env = static_cast<uint8_t>(kFixedEnvelopes[get(2)]);
  }
  // Every envelope's IID data, then every envelope's ICC data.
  const int fine = ps->fine_iid ? 2 : 0;
  for (int e = 0; e < ps->n_env && ps->enable_iid; ++e) {
    ps->iid_dt[e] = static_cast<uint8_t>(get(1));
    const int tree = (ps->iid_dt[e] ? T_IID_DT : T_IID_DF) + fine;
    for (int k = 0; k < kBands[ps->iid_mode]; ++k) ps->iid[e][k] = static_cast<int8_t>(huff(b, tree));
  }
  for (int e = 0; e < ps->n_env && ps->enable_icc; ++e) {
    ps->icc_dt[e] = static_cast<uint8_t>(get(1));
    const int tree = ps->icc_dt[e] ? T_ICC_DT : T_ICC_DF;
    for (int k = 0; k < kBands[ps->icc_mode]; ++k) ps->icc[e][k] = static_cast<int8_t>(huff(b, tree));
  }
  if (ps->enable_ext) {
    int n = get(4);
    if (n == 15) n += get(8);
    for (int i = 0; i < n; ++i) get(8);
  }
  ps->present = 1;
  return b->consumed - start;
}

void aacdec_ps_decode(aacdec_ps_t* ps) {
  if (!ps->present) ps->n_env = 0;
  const int iid_max = ps->fine_iid ? 15 : 7;
  for (int e = 0; e < ps->n_env; ++e) {
    const int8_t* iid_prev = e ? ps->iid[e - 1] : ps->iid_prev;
    const int8_t* icc_prev = e ? ps->icc[e - 1] : ps->icc_prev;
    delta(ps->iid[e], iid_prev, ps->enable_iid, ps->iid_dt[e], kBands[std::min<int>(ps->iid_mode, 2)], -iid_max,
          iid_max);
    delta(ps->icc[e], icc_prev, ps->enable_icc, ps->icc_dt[e], kBands[std::min<int>(ps->icc_mode, 2)], 0, 7);
  }
  if (ps->n_env == 0) {
    // No envelope: one envelope over the frame holding the previous values.
    ps->n_env = 1;
    ps->frame_class = 0;
    // The previous values may come from the other IID grid: held to this frame's range.
    for (int k = 0; k < 34; ++k) {
      ps->iid[0][k] = static_cast<int8_t>(std::clamp<int>(ps->iid_prev[k], -iid_max, iid_max));
      ps->icc[0][k] = static_cast<int8_t>(std::clamp<int>(ps->icc_prev[k], 0, 7));
    }
    if (!ps->enable_iid) std::memset(ps->iid[0], 0, 34);
    if (!ps->enable_icc) std::memset(ps->icc[0], 0, 34);
  }
  std::memcpy(ps->iid_prev, ps->iid[ps->n_env - 1], 34);
  std::memcpy(ps->icc_prev, ps->icc[ps->n_env - 1], 34);
  // Borders.
  int n = ps->n_env;
  if (ps->frame_class) {
    ps->borders[0] = 0;
    if (ps->borders[n] < 32 && n < 5) {
      std::memcpy(ps->iid[n], ps->iid[n - 1], 34);
      std::memcpy(ps->icc[n], ps->icc[n - 1], 34);
      ps->borders[++n] = 32;
      ps->n_env = static_cast<uint8_t>(n);
    }
    for (int e = 1; e <= n; ++e) {
      const int lo = ps->borders[e - 1] + 1, hi = 32 - (n - e);
      ps->borders[e] = static_cast<uint8_t>(std::clamp<int>(ps->borders[e], lo, hi));
    }
  } else {
    for (int e = 0; e <= n; ++e) ps->borders[e] = static_cast<uint8_t>(32 * e / n);
  }
  // Onto the 20-band grid: 10 bands repeat each value, 34 bands are averaged.
  for (int e = 0; e < n; ++e) {
    for (int p = 0; p < 2; ++p) {
      int8_t* v = p ? ps->icc[e] : ps->iid[e];
      const int mode = p ? ps->icc_mode : ps->iid_mode;
      if (mode == 0) {
        for (int k = 19; k >= 0; --k) v[k] = v[k / 2];
      } else if (mode == 2) {
        map34(v);
      }
    }
  }
}

void aacdec_ps_hybrid_analysis(aacdec_ps_t* ps, const int32_t* re, const int32_t* im, int32_t* out_re,
                               int32_t* out_im) {
  // The history moves through a copy of fixed size: the compiler keeps it in registers, where an
  // overlapping move would be a library call.
  for (int q = 0; q < 3; ++q) {
    int32_t t[2][12];
    std::memcpy(t[0], ps->hyb_re[q] + 1, sizeof t[0]);
    std::memcpy(t[1], ps->hyb_im[q] + 1, sizeof t[1]);
    std::memcpy(ps->hyb_re[q], t[0], sizeof t[0]);
    std::memcpy(ps->hyb_im[q], t[1], sizeof t[1]);
    ps->hyb_re[q][12] = re[q];
    ps->hyb_im[q][12] = im[q];
  }
  // QMF band 0: y(l) = sum of h(n) x(l + 6 - n), x(l + 6 - n) at history index 12 - n. The
  // prototype is symmetric, so taps n and 12 - n share their product: the real parts of the
  // filters are even and the imaginary parts odd around the centre.
  const int32_t* xr = ps->hyb_re[0];
  const int32_t* xi = ps->hyb_im[0];
  int64_t sr[6], dr[6], si[6], di[6];
  for (int n = 0; n < 6; ++n) {
    sr[n] = int64_t{xr[12 - n]} + xr[n];
    dr[n] = int64_t{xr[12 - n]} - xr[n];
    si[n] = int64_t{xi[12 - n]} + xi[n];
    di[n] = int64_t{xi[12 - n]} - xi[n];
  }
  // Bands 0 and 3, 1 and 2 have conjugate filters: the four partial sums of one give both. The
  // summed pairs 4 and 5 are real filters.
  auto partial = [&](const int32_t* h, const int64_t* s, int32_t centre) {
    int64_t acc = int64_t{h[6]} * centre;
    for (int k = 0; k < 6; ++k) acc += h[k] * s[k];
    return acc;
  };
  constexpr int kConj[2][2] = {{2, 1}, {3, 0}};
  for (const auto& pair : kConj) {
    const int b = pair[0], c = pair[1];
    const int64_t a = partial(kHybrid8.re[b], sr, xr[6]), bb = partial(kHybrid8.im[b], di, xi[6]);
    const int64_t cc = partial(kHybrid8.re[b], si, xi[6]), d = partial(kHybrid8.im[b], dr, xr[6]);
    out_re[b] = aacdec_sat((a - bb) >> 31);
    out_im[b] = aacdec_sat((cc + d) >> 31);
    out_re[c] = aacdec_sat((a + bb) >> 31);
    out_im[c] = aacdec_sat((cc - d) >> 31);
  }
  for (int b = 4; b < 6; ++b) {
    out_re[b] = aacdec_sat(partial(kHybrid8.re[b], sr, xr[6]) >> 31);
    out_im[b] = aacdec_sat(partial(kHybrid8.re[b], si, xi[6]) >> 31);
  }
  // QMF bands 1 and 2: the real 2-band filter, centre tap +-(odd taps), the odd taps symmetric.
  // Odd QMF bands are mirrored, so there the high half comes first.
  for (int q = 1; q < 3; ++q) {
    const int32_t* hr = ps->hyb_re[q];
    const int32_t* hi = ps->hyb_im[q];
    const int64_t cr = int64_t{ps_hybrid2_q31[6]} * hr[6], ci = int64_t{ps_hybrid2_q31[6]} * hi[6];
    int64_t orr = 0, oi = 0;
    for (int n = 1; n < 6; n += 2) {
      orr += int64_t{ps_hybrid2_q31[static_cast<size_t>(n)]} * (int64_t{hr[12 - n]} + hr[n]);
      oi += int64_t{ps_hybrid2_q31[static_cast<size_t>(n)]} * (int64_t{hi[12 - n]} + hi[n]);
    }
    const int lo = q == 1 ? 7 : 8, hib = q == 1 ? 6 : 9;
    out_re[lo] = aacdec_sat((cr + orr) >> 31);
    out_im[lo] = aacdec_sat((ci + oi) >> 31);
    out_re[hib] = aacdec_sat((cr - orr) >> 31);
    out_im[hib] = aacdec_sat((ci - oi) >> 31);
  }
}

void aacdec_ps_slot(aacdec_ps_t* ps, int32_t* re, int32_t* im, int32_t* right_re, int32_t* right_im,
                    const int32_t* ahead_re, const int32_t* ahead_im, int bands_in_use,
                    const aacdec_sbr_exponents_t* e, int slot, int kx) {
  const int nq = std::clamp(bands_in_use, 3, 64);
  const int nk = nq + 7;  // processing bands in use
  const uint32_t n = ps->pos++;
  // The slot to the PS exponent: low bands from the overlap's or the analysis exponent, high
  // bands from the high band's; the row ahead is a new row (analysis exponent, bands 0..2 < kx).
  {
    const int split = std::min(kx, nq);
    auto to_ps = [](int32_t* v, int k0, int k1, int s) {
      if (s == 0) return;
      if (s > 0) {
        for (int k = k0; k < k1; ++k) v[k] = fx::shl_sat(v[k], s);
      } else {
        const int r = -s > 31 ? 31 : -s;
        for (int k = k0; k < k1; ++k) v[k] >>= r;
      }
    };
    const int s_lo = e->ps - (slot < 6 ? e->ovl_low : e->ana), s_hi = e->ps - e->high;
    to_ps(re, 0, split, s_lo);
    to_ps(im, 0, split, s_lo);
    to_ps(re, split, nq, s_hi);
    to_ps(im, split, nq, s_hi);
  }
  int32_t ahr[3], ahi[3];
  {
    const int s = e->ps - e->ana;
    for (int q = 0; q < 3; ++q) {
      ahr[q] = fx::shl_sat(ahead_re[q], s);
      ahi[q] = fx::shl_sat(ahead_im[q], s);
    }
  }
  // The mono signal per processing band: ten hybrid bands (their filters centred on this slot
  // with the row 6 slots ahead as the newest input), then QMF bands 3 and up, read in place.
  int32_t mr[kPsHybridBands], mi[kPsHybridBands];
  aacdec_ps_hybrid_analysis(ps, ahr, ahi, mr, mi);
  // QMF band of processing band k >= 10.
  auto row_re = [re](int k) -> int32_t& { return re[k - (kPsHybridBands - 3)]; };
  auto row_im = [im](int k) -> int32_t& { return im[k - (kPsHybridBands - 3)]; };
  // Transient reduction: power per parameter band against its decaying peak.
  int64_t power[20] = {};
  for (int k = 0; k < kPsHybridBands; ++k) {
    const int64_t a = mr[k] >> kPowerShift, b = mi[k] >> kPowerShift;
    power[ps_band_to_param20[static_cast<size_t>(k)]] += a * a + b * b;
  }
  // QMF bands 3 and up: the squares as products of magnitudes (below 2^27 after the shift), which
  // the compiler does two at a time, then summed run by run.
  uint64_t band_power[64];
  for (int q = 3; q < nq; ++q) {
    const uint32_t sa = static_cast<uint32_t>(re[q] >> 31), sb = static_cast<uint32_t>(im[q] >> 31);
    const uint32_t ua = (static_cast<uint32_t>(re[q] >> kPowerShift) ^ sa) - sa;
    const uint32_t ub = (static_cast<uint32_t>(im[q] >> kPowerShift) ^ sb) - sb;
    band_power[q] = uint64_t{ua} * ua + uint64_t{ub} * ub;
  }
  for (const band_run& run : kBandRuns) {
    if (run.k0 >= nk) break;
    const int k1 = std::min<int>(run.k1, nk);
    uint64_t acc = 0;
    for (int k = run.k0; k < k1; ++k) acc += band_power[k - (kPsHybridBands - 3)];
    power[run.param] += static_cast<int64_t>(acc);
  }
  int32_t gain[20];
  for (int i = 0; i < 20; ++i) {
    const int64_t decayed = static_cast<int64_t>((static_cast<__int128>(ps->peak[i]) * kPeakDecay) >> 31);
    ps->peak[i] = std::max(decayed, power[i]);
    ps->smooth[i] += (power[i] - ps->smooth[i]) >> 2;
    ps->peak_diff[i] += (ps->peak[i] - power[i] - ps->peak_diff[i]) >> 2;
    // 1.5 x the smoothed peak difference above the smoothed power ducks the decorrelated signal.
    const int64_t denom = ps->peak_diff[i] + (ps->peak_diff[i] >> 1);
    const int64_t sm = ps->smooth[i];
    if (denom <= sm) {
      gain[i] = 0x40000000;
    } else if (sm >= 0 && sm < (int64_t{1} << 33)) {
      gain[i] = static_cast<int32_t>((sm << 30) / denom);  // the same quotient in 64 bits
    } else {
      gain[i] = static_cast<int32_t>((static_cast<__int128>(sm) << 30) / denom);
    }
  }
  for (int g = 0; g < 22; ++g)
    for (int j = 0; j < 4; ++j) ps->h[g][j] += ps->dh[g][j];
  // The rows of this slot in every line: written at position n, read `delay` positions back.
  int32_t* dw[3];
  const int32_t* dr[3];
  for (int i = 0; i < 3; ++i) {
    dw[i] = line_row(ps->delay, kDelayRegion[i], n);
    dr[i] = line_row(ps->delay, kDelayRegion[i], n - static_cast<uint32_t>(kDelayRegion[i].delay));
  }
  int32_t* lw[3];
  const int32_t* lrd[3];
  for (int m = 0; m < 3; ++m) {
    lw[m] = line_row(ps->links, kLinkRegion[m], n);
    lrd[m] = line_row(ps->links, kLinkRegion[m], n - static_cast<uint32_t>(kLinkRegion[m].delay));
  }
  // The all-pass bands, band by band through the fractional delay and the three links, the
  // value passed from stage to stage kept in registers.
  // No value of a band's chain can leave the 32-bit range when every word the band reads (the
  // delayed row and the three delayed link rows) is at most B = 2^27 in magnitude: a Q31 complex
  // product gives at most |re| + |im| <= 2B per part, a Q31 product at most its other factor, so
  // the stages' outputs are at most 4B, 6B and 8B and the values written to the links 6B, 10B
  // and 14B < 2^31. Such bands (nearly all) run without the range tests, with the same results.
  const int n_ap = std::min(nk, kPsAllpassBands);
  int32_t ur[kPsAllpassBands], ui[kPsAllpassBands];
  auto allpass_band = [&](int k, auto checked) {
    constexpr bool kChecked = decltype(checked)::value;
    int32_t vr, vi;
    cmul31<kChecked>(dr[0][2 * k], dr[0][2 * k + 1], kDecorr.phi_re[k], kDecorr.phi_sum[k], kDecorr.phi_dif[k],
                     vr, vi);
    for (int m = 0; m < 3; ++m) {
      int32_t yr, yi;
      cmul31<kChecked>(lrd[m][2 * k], lrd[m][2 * k + 1], kDecorr.q_re[m][k], kDecorr.q_sum[m][k],
                       kDecorr.q_dif[m][k], yr, yi);
      const int32_t a = kDecorr.a[m][k];
      yr = fit<kChecked>(int64_t{yr} - mul31(a, vr));
      yi = fit<kChecked>(int64_t{yi} - mul31(a, vi));
      lw[m][2 * k] = fit<kChecked>(int64_t{vr} + mul31(a, yr));
      lw[m][2 * k + 1] = fit<kChecked>(int64_t{vi} + mul31(a, yi));
      vr = yr;
      vi = yi;
    }
    ur[k] = vr;
    ui[k] = vi;
  };
  // |w| <= 2^27 for every word read: w ^ (w >> 31) is |w| or |w| - 1.
  constexpr int kChainBoundBits = 27;
  static_assert(14 * (int64_t{1} << kChainBoundBits) <= INT32_MAX);
  auto mag = [](int32_t w) { return static_cast<uint32_t>(w ^ (w >> 31)); };
  for (int k = 0; k < n_ap; ++k) {
    const uint32_t big = mag(dr[0][2 * k]) | mag(dr[0][2 * k + 1]) | mag(lrd[0][2 * k]) |
                         mag(lrd[0][2 * k + 1]) | mag(lrd[1][2 * k]) | mag(lrd[1][2 * k + 1]) |
                         mag(lrd[2][2 * k]) | mag(lrd[2][2 * k + 1]);
    if (__builtin_expect((big >> kChainBoundBits) == 0, 1)) allpass_band(k, std::false_type{});
    else allpass_band(k, std::true_type{});
    dw[0][2 * k] = k < kPsHybridBands ? mr[k] : row_re(k);
    dw[0][2 * k + 1] = k < kPsHybridBands ? mi[k] : row_im(k);
  }
  // Mixing of one band: left = H11 mono + H21 decorrelated, right = H12 mono + H22 decorrelated.
  struct out4 {
    int32_t lr, li, rr, ri;
  };
  auto mix = [](const int32_t* h, int64_t xr, int64_t xi, int64_t sr, int64_t si) {
    return out4{aacdec_sat((h[0] * xr + h[2] * sr) >> 30), aacdec_sat((h[0] * xi + h[2] * si) >> 30),
                aacdec_sat((h[1] * xr + h[3] * sr) >> 30), aacdec_sat((h[1] * xi + h[3] * si) >> 30)};
  };
  // At gain 1 (Q30) the ducking product gives the value itself.
  auto duck = [](int32_t u, int64_t gk) -> int64_t {
    return gk == 0x40000000 ? u : (u * gk) >> 30;
  };
  // Decorrelation, mixing and hybrid synthesis.
  int32_t lr[kPsHybridBands], li[kPsHybridBands], rr[kPsHybridBands], ri[kPsHybridBands];
  for (int k = 0; k < kPsHybridBands; ++k) {
    const int64_t gk = gain[ps_band_to_param20[static_cast<size_t>(k)]];
    const out4 o = mix(ps->h[kBandGroup[static_cast<size_t>(k)]], mr[k], mi[k], duck(ur[k], gk),
                       duck(ui[k], gk));
    lr[k] = o.lr;
    li[k] = o.li;
    rr[k] = o.rr;
    ri[k] = o.ri;
  }
  // The QMF bands run by run: one gain and one set of coefficients each. The decorrelated input
  // comes from the all-pass output or the delay line; at gain 1 the ducking is left out.
  auto mix_run = [&](int k0, int k1, const int32_t* h, const int32_t* sr_, const int32_t* si_, int stride,
                     int64_t gk) {
    int32_t* out_re = re + (k0 - (kPsHybridBands - 3));
    int32_t* out_im = im + (k0 - (kPsHybridBands - 3));
    int32_t* rt_re = right_re + (k0 - (kPsHybridBands - 3));
    int32_t* rt_im = right_im + (k0 - (kPsHybridBands - 3));
    const int64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
    const int count = k1 - k0;
    // One range test for the four words of a band; the clamps only when one does not fit.
    auto put = [&](int j, int64_t xr, int64_t xi, int64_t dr_, int64_t di_) {
      const int64_t a = (h0 * xr + h2 * dr_) >> 30, b = (h0 * xi + h2 * di_) >> 30;
      const int64_t c = (h1 * xr + h3 * dr_) >> 30, d = (h1 * xi + h3 * di_) >> 30;
      constexpr uint64_t kBias = uint64_t{1} << 31;  // a word fits when adding 2^31 leaves it below 2^32
      const uint64_t out_of_range = (static_cast<uint64_t>(a) + kBias) | (static_cast<uint64_t>(b) + kBias) |
                                    (static_cast<uint64_t>(c) + kBias) | (static_cast<uint64_t>(d) + kBias);
      if (__builtin_expect((out_of_range >> 32) == 0, 1)) {
        out_re[j] = static_cast<int32_t>(a);
        out_im[j] = static_cast<int32_t>(b);
        rt_re[j] = static_cast<int32_t>(c);
        rt_im[j] = static_cast<int32_t>(d);
      } else {
        out_re[j] = aacdec_sat(a);
        out_im[j] = aacdec_sat(b);
        rt_re[j] = aacdec_sat(c);
        rt_im[j] = aacdec_sat(d);
      }
    };
    if (gk == 0x40000000) {
      for (int j = 0; j < count; ++j) put(j, out_re[j], out_im[j], sr_[stride * j], si_[stride * j]);
    } else {
      for (int j = 0; j < count; ++j)
        put(j, out_re[j], out_im[j], (sr_[stride * j] * gk) >> 30, (si_[stride * j] * gk) >> 30);
    }
  };
  for (const band_run& run : kBandRuns) {
    if (run.k0 >= nk) break;
    const int k1 = std::min<int>(run.k1, nk);
    const int64_t gk = gain[run.param];
    const int32_t* h = ps->h[run.param + 2];
    if (run.k0 < kPsAllpassBands) {
      mix_run(run.k0, k1, h, ur + run.k0, ui + run.k0, 1, gk);
      continue;
    }
    const int region = run.k0 < kPsShortDelayBand ? 1 : 2;
    // This slot's input goes in first: the row it replaces is not the one read (the lines are
    // longer than their delays).
    const int j0 = 2 * (run.k0 - kDelayRegion[region].first);
    int32_t* w = dw[region] + j0;
    for (int k = run.k0; k < k1; ++k) {
      w[2 * (k - run.k0)] = row_re(k);
      w[2 * (k - run.k0) + 1] = row_im(k);
    }
    mix_run(run.k0, k1, h, dr[region] + j0, dr[region] + j0 + 1, 2, gk);
  }
  // Each QMF band is the sum of its hybrid bands.
  constexpr int kFirst[4] = {0, 6, 8, 10};
  for (int q = 0; q < 3; ++q) {
    int64_t a = 0, b = 0, c = 0, d = 0;
    for (int k = kFirst[q]; k < kFirst[q + 1]; ++k) {
      a += lr[k];
      b += li[k];
      c += rr[k];
      d += ri[k];
    }
    re[q] = aacdec_sat(a);
    im[q] = aacdec_sat(b);
    right_re[q] = aacdec_sat(c);
    right_im[q] = aacdec_sat(d);
  }
  for (int q = nq; q < 64; ++q) right_re[q] = right_im[q] = re[q] = im[q] = 0;
}
