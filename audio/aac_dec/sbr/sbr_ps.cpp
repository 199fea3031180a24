// Parametric stereo: reads ps_data() from the SBR extended data and decodes its level-difference
// (IID) and coherence (ICC) parameters per envelope onto the 20-band grid.
#include <algorithm>
#include <cstring>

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

// Decorrelator constants per processing band: the fractional-delay phase factor of the input
// (0.39 of a slot at the band's centre frequency), the three all-pass links' phase factors
// (0.43, 0.75, 0.347) and their coefficients (0.651439, 0.564718, 0.489542) times the band's decay
// slope (1 up to QMF band 3, then 0.05 less per band). Q31.
struct decorrelator_tables {
  int32_t phi_re[kPsAllpassBands], phi_im[kPsAllpassBands];
  int32_t q_re[kPsAllpassBands][3], q_im[kPsAllpassBands][3];
  int32_t a[kPsAllpassBands][3];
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
    double slope = k < 10 ? 1.0 : 1.0 - 0.05 * (k - 10);
    if (slope < 0) slope = 0;
    for (int m = 0; m < 3; ++m) {
      t.q_re[k][m] = q31(cx::cos(-cx::kPi * kLinkFrac[m] * f));
      t.q_im[k][m] = q31(cx::sin(-cx::kPi * kLinkFrac[m] * f));
      t.a[k][m] = q31(kLinkA[m] * slope);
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

// Delay line of processing band k: its length (a power of two) and its offset in the lines.
constexpr int delay_len(int k) { return k < kPsAllpassBands ? 4 : k < kPsShortDelayBand ? 16 : 2; }
constexpr std::array<uint16_t, kPsBands + 1> make_delay_offsets() {
  std::array<uint16_t, kPsBands + 1> o{};
  for (int k = 0; k < kPsBands; ++k) o[static_cast<size_t>(k + 1)] = static_cast<uint16_t>(o[static_cast<size_t>(k)] + 2 * delay_len(k));
  return o;
}
constexpr std::array<uint16_t, kPsBands + 1> kDelayOffset = make_delay_offsets();
static_assert(kDelayOffset[kPsBands] == kPsDelayWords);
// The three link lines of an all-pass band: offsets and lengths.
constexpr int kLinkOffset[3] = {0, 8, 24};
constexpr int kLinkLen[3] = {4, 8, 8};
static_assert(kLinkOffset[2] + 2 * kLinkLen[2] == kPsLinkBandWords);
static_assert(kLinkLen[0] > kLinkDelay[0] && kLinkLen[1] > kLinkDelay[1] && kLinkLen[2] > kLinkDelay[2]);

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

inline int32_t mul31(int32_t a, int32_t b) { return static_cast<int32_t>((int64_t{a} * b) >> 31); }
// (ar + i ai)(br + i bi) with Q31 b.
inline void cmul31(int32_t ar, int32_t ai, int32_t br, int32_t bi, int32_t& r, int32_t& i) {
  r = fx::sat32((int64_t{ar} * br - int64_t{ai} * bi) >> 31);
  i = fx::sat32((int64_t{ar} * bi + int64_t{ai} * br) >> 31);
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
      std::memset(ps->delay + kDelayOffset[static_cast<size_t>(k)], 0, 2 * delay_len(k) * sizeof(int32_t));
      if (k < kPsAllpassBands) std::memset(ps->links + k * kPsLinkBandWords, 0, kPsLinkBandWords * sizeof(int32_t));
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
  for (int q = 0; q < 3; ++q) {
    std::memmove(ps->hyb_re[q], ps->hyb_re[q] + 1, 12 * sizeof(int32_t));
    std::memmove(ps->hyb_im[q], ps->hyb_im[q] + 1, 12 * sizeof(int32_t));
    ps->hyb_re[q][12] = re[q];
    ps->hyb_im[q][12] = im[q];
  }
  // QMF band 0: y(l) = sum of h(n) x(l + 6 - n), x(l + 6 - n) at history index 12 - n.
  const int32_t* xr = ps->hyb_re[0];
  const int32_t* xi = ps->hyb_im[0];
  for (int b = 0; b < 6; ++b) {
    int64_t r = 0, i = 0;
    for (int n = 0; n < 13; ++n) {
      const int64_t hr = kHybrid8.re[b][n], hi = kHybrid8.im[b][n];
      r += hr * xr[12 - n] - hi * xi[12 - n];
      i += hr * xi[12 - n] + hi * xr[12 - n];
    }
    out_re[b] = fx::sat32(r >> 31);
    out_im[b] = fx::sat32(i >> 31);
  }
  // QMF bands 1 and 2: the real 2-band filter, centre tap +-(odd taps). Odd QMF bands are
  // mirrored, so there the high half comes first.
  for (int q = 1; q < 3; ++q) {
    const int32_t* hr = ps->hyb_re[q];
    const int32_t* hi = ps->hyb_im[q];
    const int64_t cr = int64_t{ps_hybrid2_q31[6]} * hr[6], ci = int64_t{ps_hybrid2_q31[6]} * hi[6];
    int64_t orr = 0, oi = 0;
    for (int n = 1; n < 13; n += 2) {
      orr += int64_t{ps_hybrid2_q31[static_cast<size_t>(n)]} * hr[12 - n];
      oi += int64_t{ps_hybrid2_q31[static_cast<size_t>(n)]} * hi[12 - n];
    }
    const int lo = q == 1 ? 7 : 8, hib = q == 1 ? 6 : 9;
    out_re[lo] = fx::sat32((cr + orr) >> 31);
    out_im[lo] = fx::sat32((ci + oi) >> 31);
    out_re[hib] = fx::sat32((cr - orr) >> 31);
    out_im[hib] = fx::sat32((ci - oi) >> 31);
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
  // with the row 6 slots ahead as the newest input), then QMF bands 3 and up.
  int32_t mr[kPsBands], mi[kPsBands];
  aacdec_ps_hybrid_analysis(ps, ahr, ahi, mr, mi);
  for (int q = 3; q < nq; ++q) {
    mr[q + 7] = re[q];
    mi[q + 7] = im[q];
  }
  // Transient reduction: power per parameter band against its decaying peak.
  int64_t power[20] = {};
  for (int k = 0; k < nk; ++k) {
    const int64_t a = mr[k] >> kPowerShift, b = mi[k] >> kPowerShift;
    power[ps_band_to_param20[static_cast<size_t>(k)]] += a * a + b * b;
  }
  int32_t gain[20];
  for (int i = 0; i < 20; ++i) {
    const int64_t decayed = static_cast<int64_t>((static_cast<__int128>(ps->peak[i]) * kPeakDecay) >> 31);
    ps->peak[i] = std::max(decayed, power[i]);
    ps->smooth[i] += (power[i] - ps->smooth[i]) >> 2;
    ps->peak_diff[i] += (ps->peak[i] - power[i] - ps->peak_diff[i]) >> 2;
    // 1.5 x the smoothed peak difference above the smoothed power ducks the decorrelated signal.
    const int64_t denom = ps->peak_diff[i] + (ps->peak_diff[i] >> 1);
    gain[i] = denom > ps->smooth[i]
                  ? static_cast<int32_t>((static_cast<__int128>(ps->smooth[i]) << 30) / denom)
                  : 0x40000000;
  }
  // Decorrelation, mixing and hybrid synthesis.
  int32_t lr[kPsHybridBands], li[kPsHybridBands], rr[kPsHybridBands], ri[kPsHybridBands];
  for (int g = 0; g < 22; ++g)
    for (int j = 0; j < 4; ++j) ps->h[g][j] += ps->dh[g][j];
  for (int k = 0; k < nk; ++k) {
    int32_t* d = ps->delay + kDelayOffset[static_cast<size_t>(k)];
    const uint32_t mask = static_cast<uint32_t>(delay_len(k) - 1);
    d[2 * (n & mask)] = mr[k];
    d[2 * (n & mask) + 1] = mi[k];
    int32_t ur, ui;
    if (k < kPsAllpassBands) {
      const uint32_t t = (n - 2) & mask;
      cmul31(d[2 * t], d[2 * t + 1], kDecorr.phi_re[k], kDecorr.phi_im[k], ur, ui);
      for (int m = 0; m < 3; ++m) {
        int32_t* w = ps->links + k * kPsLinkBandWords + kLinkOffset[m];
        const uint32_t lm = static_cast<uint32_t>(kLinkLen[m] - 1);
        const uint32_t old = (n - static_cast<uint32_t>(kLinkDelay[m])) & lm;
        int32_t yr, yi;
        cmul31(w[2 * old], w[2 * old + 1], kDecorr.q_re[k][m], kDecorr.q_im[k][m], yr, yi);
        const int32_t a = kDecorr.a[k][m];
        yr = fx::sub_sat(yr, mul31(a, ur));
        yi = fx::sub_sat(yi, mul31(a, ui));
        w[2 * (n & lm)] = fx::add_sat(ur, mul31(a, yr));
        w[2 * (n & lm) + 1] = fx::add_sat(ui, mul31(a, yi));
        ur = yr;
        ui = yi;
      }
    } else {
      const uint32_t t = (n - (k < kPsShortDelayBand ? 14u : 1u)) & mask;
      ur = d[2 * t];
      ui = d[2 * t + 1];
    }
    const int64_t gk = gain[ps_band_to_param20[static_cast<size_t>(k)]];
    const int64_t sr = (ur * gk) >> 30, si = (ui * gk) >> 30;
    const int32_t* h = ps->h[kBandGroup[static_cast<size_t>(k)]];
    const int32_t l_re = fx::sat32((h[0] * int64_t{mr[k]} + h[2] * sr) >> 30);
    const int32_t l_im = fx::sat32((h[0] * int64_t{mi[k]} + h[2] * si) >> 30);
    const int32_t r_re = fx::sat32((h[1] * int64_t{mr[k]} + h[3] * sr) >> 30);
    const int32_t r_im = fx::sat32((h[1] * int64_t{mi[k]} + h[3] * si) >> 30);
    if (k < kPsHybridBands) {
      lr[k] = l_re;
      li[k] = l_im;
      rr[k] = r_re;
      ri[k] = r_im;
    } else {
      re[k - 7] = l_re;
      im[k - 7] = l_im;
      right_re[k - 7] = r_re;
      right_im[k - 7] = r_im;
    }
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
    re[q] = fx::sat32(a);
    im[q] = fx::sat32(b);
    right_re[q] = fx::sat32(c);
    right_im[q] = fx::sat32(d);
  }
  for (int q = nq; q < 64; ++q) right_re[q] = right_im[q] = re[q] = im[q] = 0;
}
