/*
 * Measures how well each QMF band follows a two-tap linear prediction and turns these tonality
 * quotas into the tool settings of a frame. Open prepares the state once; then each frame needs
 * the tonality call first, because the frame call only reads the quotas it left. Four estimates
 * are held: inverse filtering and the noise floor read the older pair, while harmonic detection
 * starts from the newer one. Both sides of a band are compared, the input's own quota and that of
 * the QMF band the patch copies from. The noise floor comes last, as it depends on the chosen
 * filter modes and the harmonic flag.
 */
#include <algorithm>
#include <cstdlib>

#include "aac_enc/math.h"
#include "aac_enc/sbr.h"

namespace aacenc {

// The four rising limits of a step list cut a value into five regions, hence 5 by 5 mode tables
// (row: patch source region, column: input region) and five energy corrections.
constinit const std::array<aacenc_sbr_invf_params_t, 2> aacenc_sbr_invf_params{{
    {{1, 10, 14, 19}, {0, 3, 7, 10}, {25, 30, 35, 40},
     {{{2, 1, 0, 0, 0}, {2, 1, 0, 0, 0}, {3, 2, 1, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}}},
     {{{1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}}},
     {-4, -3, -2, -1, 0}},
    {{1, 10, 14, 19}, {0, 3, 7, 10}, {25, 30, 35, 40},
     {{{2, 2, 1, 0, 0}, {2, 2, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}}},
     {{{2, 2, 1, 0, 0}, {2, 2, 1, 0, 0}, {3, 2, 2, 0, 0}, {3, 3, 2, 0, 0}, {3, 3, 2, 0, 0}}},
     {-4, -3, -2, -1, 0}},
}};

namespace {

// 1.0 in the Q11 format of quotas and their ratios.
constexpr int32_t kOneQ11 = 2048;
constexpr int32_t kOne31 = 0x7FFFFFFF;

int32_t sat32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
int bits64(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

// 4 log2(v) for v > 0 (coarse, through aacenc_ilog4 of the normalised value); -128 for 0.
int32_t log4_64(int64_t v) {
  if (v <= 0) return -128;
  // Shifts v until it fits a positive 32-bit value: 2^40 has 41 bits, so s = 10 and 2^30 is passed
  // on. Adding 4 * (31 + s) puts the shift and the Q31 reference of aacenc_ilog4 back.
  const int s = std::max(0, bits64(static_cast<uint64_t>(v)) - 31);
  return aacenc_ilog4(static_cast<int32_t>(v >> s)) + 4 * (31 + s);
}

// a / b in Q11 for non-negative a and positive b, saturating.
int32_t ratio_q11(int64_t a, int64_t b) {
  // A zero divisor counts as an unbounded ratio. Otherwise 4096 over 2048 gives 4096, which is
  // 2.0.
  if (b <= 0) return INT32_MAX;
  const __int128 q = (static_cast<__int128>(a) << 11) / b;
  return q > INT32_MAX ? INT32_MAX : static_cast<int32_t>(q);
}

int region_of(int32_t value, const std::array<int8_t, 4>& steps, int prev, bool hysteresis) {
  std::array<int32_t, 4> s{};
  for (size_t i = 0; i < 4; ++i) s[i] = steps[i];
  // Widens the previous region by one on both sides so that a value near a border does not flip
  // between frames. With steps 1, 10, 14, 19 and prev = 1 the borders become 0 and 11, so both 0
  // and 10 stay in region 1.
  if (hysteresis) {
    if (prev < 4) s[static_cast<size_t>(prev)] += 1;
    if (prev > 0) s[static_cast<size_t>(prev - 1)] -= 1;
  }
  // The result is the number of borders reached, 0 to 4, and can index the five-entry tables
  // directly.
  int r = 0;
  while (r < 4 && value >= s[static_cast<size_t>(r)]) ++r;
  return r;
}

// 3 (log4(x / 2048)) / 4: about 10 log10 of a Q11 quota.
int32_t quota_db(int32_t q) { return q <= 0 ? -96 : (3 * (log4_64(q) - 44)) / 4; }

}  // namespace

// This is 4 - log2(level) rounded to nearest, for a Q31 level: the 18 is 4 * 4 plus 2 for
// rounding. A level of 0.25 has a fourfold log2 of -8, so 26 >> 2 gives 6. Very small levels stop
// at 30.
int aacenc_sbr_noise_index(int32_t level) { return std::min(30, (18 - aacenc_ilog4(level)) >> 2); }

int aacenc_sbr_toncorr_open(aacenc_sbr_toncorr_t& tc, const aacenc_sbr_bands_t& b, int sbr_rate, int noise_bands,
                            int noise_max_level, int noise_offset, int variant, int invf_word, int mh_word) {
  // Drops all quotas, histories and guides of earlier use, so this must not be called between
  // frames of one stream.
  tc = aacenc_sbr_toncorr_t{};
  tc.invf_enabled = invf_word == 4;
  // Word 4 selects the adaptive choice per band; the 2 is then only the default for entries that
  // inverse_filtering does not write. Other words are used directly as the mode.
  tc.fixed_mode = invf_word == 4 ? 2 : invf_word;
  tc.mh_enabled = mh_word == 2;
  // On failure the noise band borders and filter parameters below are not set, so no frame may be
  // run on tc.
  if (aacenc_sbr_patches(tc.patches, 2, b.high[0], b.master.data(), b.n_master, sbr_rate, 64)) return 1;
  tc.invf.params = &aacenc_sbr_invf_params[variant ? 1 : 0];
  tc.invf.n_bands = b.n_noise;
  tc.invf.borders = b.noise;
  tc.mh.n_bands = b.n_high;
  aacenc_sbr_nfe_t& n = tc.nfe;
  const int x = noise_max_level / 3;
  // Each step of 3 doubles or halves the cap, starting from 0.25 in Q31 at 0: an input of 3 gives
  // 0.5 and -3 gives 0.125. From 6 on it saturates, since 0x20000000 << 2 would not fit. The shift
  // count is held at 31 to stay valid.
  n.max_level = x >= 2 ? kOne31 : x >= 0 ? (0x20000000 << x) : (0x20000000 >> std::min(31, -x));
  n.weight = variant ? kOne31 : 0x20000000;
  const int y = noise_offset / 3;
  // Negative offsets halve the factor per step of 3; zero and positive ones leave it at full
  // scale.
  n.offset = y < 0 ? (kOne31 >> std::min(31, -y)) : kOne31;
  n.n_bands = b.n_noise;
  n.noise_bands = noise_bands;
  n.borders = b.noise;
  n.variant_const = variant ? 1 : 2;
  return 0;
}

void aacenc_sbr_tonality(aacenc_sbr_toncorr_t& tc, const qmf_matrix& re, const qmf_matrix& im, int k2,
                         int qmf_scale) {
  // The last frame's new pair becomes the old pair, so this must run exactly once per frame.
  // Estimates 2 and 3 are then filled from the current matrices.
  tc.quota[0] = tc.quota[2];
  tc.quota[1] = tc.quota[3];
  tc.energy[0] = tc.energy[2];
  tc.energy[1] = tc.energy[3];
  tc.energy[2] = tc.energy[3] = 0;
  for (int est = 0; est < 2; ++est) {
    // The two estimates cover slots 0 to 15 and 16 to 31, so the matrices must hold 32 slots.
    const int s = 2 + 16 * est;
    std::array<int32_t, 64>& q = tc.quota[static_cast<size_t>(2 + est)];
    q.fill(0);
    for (int k = 0; k < std::min(k2, 64); ++k) {
      // x(n) = slot s - 2 + n, n = 0 .. 15
      int64_t r00 = 0, r11 = 0, r22 = 0, r01r = 0, r01i = 0, r02r = 0, r02i = 0, r12r = 0, r12i = 0;
      auto xr = [&](int n) -> int64_t { return re[static_cast<size_t>(s - 2 + n)][static_cast<size_t>(k)]; };
      auto xi = [&](int n) -> int64_t { return im[static_cast<size_t>(s - 2 + n)][static_cast<size_t>(k)]; };
      // Starts at 2 because the prediction looks two slots back, leaving 14 products per sum;
      // inverse_filtering divides by the same 14.
      for (int n = 2; n < 16; ++n) {
        const int64_t a = xr(n), b = xi(n), c = xr(n - 1), d = xi(n - 1), e = xr(n - 2), f = xi(n - 2);
        r00 += a * a + b * b;
        r11 += c * c + d * d;
        r22 += e * e + f * f;
        r01r += a * c + b * d;  // x(n) x*(n-1)
        r01i += b * c - a * d;
        r02r += a * e + b * f;
        r02i += b * e - a * f;
        r12r += c * e + d * f;  // x(n-1) x*(n-2)
        r12i += d * e - c * f;
      }
      // Added before the weakness test, so bands that get no quota still count towards the frame's
      // energy.
      tc.energy[static_cast<size_t>(2 + est)] += r00;
      const int64_t mx = std::max({r00, r11, r22, std::abs(r01r), std::abs(r01i), std::abs(r02r), std::abs(r02i),
                                   std::abs(r12r), std::abs(r12i)});
      if (mx < 128) continue;  // too weak to measure: quota 0
      // One common shift brings all nine sums to at most 30 bits while keeping their ratios, which
      // is all the quota depends on. A maximum of 2^34 has 35 bits and gives sh = 5.
      const int sh = std::max(0, bits64(static_cast<uint64_t>(mx)) - 30);
      r00 >>= sh; r11 >>= sh; r22 >>= sh; r01r >>= sh; r01i >>= sh; r02r >>= sh; r02i >>= sh; r12r >>= sh; r12i >>= sh;
      using i128 = __int128;
      // Determinant of the two-tap normal equations. It approaches zero when the two delayed
      // signals are multiples of each other, as for a single steady complex tone.
      const i128 det = i128{r11} * r22 - (i128{r12r} * r12r + i128{r12i} * r12i);
      i128 num, den;  // explained energy = num / den
      // Below about a millionth of r11 * r22 the two-tap solution is ill-conditioned, so the
      // one-tap predictor is used instead.
      if (det > (i128{r11} * r22 >> 20)) {
        // r22 |r01|^2 + r11 |r02|^2 - 2 Re(r12 r01 conj(r02)), over det
        const i128 m01 = i128{r01r} * r01r + i128{r01i} * r01i;
        const i128 m02 = i128{r02r} * r02r + i128{r02i} * r02i;
        // r12 r01
        const i128 pr = (i128{r12r} * r01r - i128{r12i} * r01i) >> 30;
        const i128 pi = (i128{r12r} * r01i + i128{r12i} * r01r) >> 30;
        const i128 cross = pr * r02r + pi * r02i;  // Re(p conj(r02)), scaled by 2^-30
        num = ((m01 >> 30) * r22 + (m02 >> 30) * r11) - 2 * cross;
        // The terms of num were already scaled by 2^-30, so den takes the same factor and the
        // quotient is unchanged. A det below 2^30 gives den = 0, and the quota stays 0.
        den = det >> 30;
      } else {
        // With one tap the explained energy is |r01|^2 / r11.
        num = i128{r01r} * r01r + i128{r01i} * r01i;
        den = r11;
      }
      if (den <= 0 || num <= 0 || r00 <= 0) continue;
      // quota = P / (r00 - P), P clamped to r00, with a tiny relaxation against division by 0.
      i128 o = i128{r00} * den;
      // Rounding can push the explained energy above the total; without this clamp rest could turn
      // negative.
      if (num > o) num = o;
      // If half the energy is explained, the quota is about 1.0, or 2048. If all of it is, only
      // the relaxation term remains and the quota ends just below 2^30, a bound that later
      // products rely on.
      const i128 rest = o - num + (o >> 19) + 1;
      const i128 qq = (num << 11) / rest;
      q[static_cast<size_t>(k)] = qq > INT32_MAX ? INT32_MAX : static_cast<int32_t>(qq);
    }
    // Energies in units of input samples squared: the matrices hold X 2^scale.
    const int e2 = 2 * qmf_scale;
    int64_t& en = tc.energy[static_cast<size_t>(2 + est)];
    // Energy carries the scale twice: a scale of 3 needs a right shift by 6. Shifts of 63 or more
    // give 0, and left shifts stop at 20 so that the sum over 64 bands still fits 64 bits.
    en = e2 >= 0 ? (e2 >= 63 ? 0 : en >> e2) : (en << std::min(20, -e2));
  }
}

namespace {

void inverse_filtering(aacenc_sbr_toncorr_t& tc, bool transient, std::array<uint8_t, 5>& modes) {
  aacenc_sbr_invf_t& f = tc.invf;
  const aacenc_sbr_invf_params_t& p = *f.params;
  // This covers the whole spectrum, so every noise band gets the same energy region.
  const int64_t energy = (tc.energy[0] + tc.energy[1]) / 2;
  for (int b = 0; b < f.n_bands; ++b) {
    const int lo = f.borders[static_cast<size_t>(b)], hi = f.borders[static_cast<size_t>(b + 1)];
    int64_t so = 0, ss = 0;
    int n = 0, n_sbr = 0;
    for (int j = lo; j < hi; ++j) {
      so += (int64_t{tc.quota[0][static_cast<size_t>(j)]} + tc.quota[1][static_cast<size_t>(j)]) / 2;
      ++n;
      const int src = tc.patches.index[static_cast<size_t>(j)];
      // A negative index marks a QMF band without a patch source; it is left out of the source
      // mean but still counts for the input.
      if (src >= 0) {
        ss += (int64_t{tc.quota[0][static_cast<size_t>(src)]} + tc.quota[1][static_cast<size_t>(src)]) / 2;
        ++n_sbr;
      }
    }
    const int32_t mo = n ? sat32(so / n) : 0, ms = n_sbr ? sat32(ss / n_sbr) : 0;
    // Histories run from oldest to newest, the order in which smooth applies its weights.
    auto push = [](std::array<int32_t, 3>& h, int32_t v) { h[0] = h[1]; h[1] = h[2]; h[2] = v; };
    push(f.hist_orig[static_cast<size_t>(b)], mo);
    push(f.hist_sbr[static_cast<size_t>(b)], ms);
    auto smooth = [](const std::array<int32_t, 3>& h) {
      return sat32((int64_t{h[0]} + 3 * int64_t{h[1]} + 4 * int64_t{h[2]}) / 8);  // 0.125, 0.375, 0.5
    };
    f.smooth_orig[static_cast<size_t>(b)] = smooth(f.hist_orig[static_cast<size_t>(b)]);
    f.smooth_sbr[static_cast<size_t>(b)] = smooth(f.hist_sbr[static_cast<size_t>(b)]);
    const int32_t db_orig = quota_db(f.smooth_orig[static_cast<size_t>(b)]);
    const int32_t db_sbr = quota_db(f.smooth_sbr[static_cast<size_t>(b)]);
    // Mean energy per QMF sample, on a half-dB-like scale (1.5 log2).
    const int32_t db_energy = (3 * log4_64(std::max<int64_t>(1, energy / (14 * 64)))) / 8;
    f.energy_db[static_cast<size_t>(b)] = db_energy;
    // The previous regions must be read here before they are replaced below. Energy is classified
    // without hysteresis and keeps no region.
    const int rs = region_of(db_sbr, p.sbr_steps, f.prev_sbr_region[static_cast<size_t>(b)], true);
    const int ro = region_of(db_orig, p.orig_steps, f.prev_orig_region[static_cast<size_t>(b)], true);
    const int re = region_of(db_energy, p.energy_borders, 0, false);
    f.prev_sbr_region[static_cast<size_t>(b)] = rs;
    f.prev_orig_region[static_cast<size_t>(b)] = ro;
    const auto& table = transient ? p.regions_transient : p.regions;
    // The lowest energy region adds -4, which outweighs the largest table entry of 3, so quiet
    // frames end at mode 0 after the clamp. The loudest region adds nothing.
    const int mode = table[static_cast<size_t>(rs)][static_cast<size_t>(ro)] + p.energy_comp[static_cast<size_t>(re)];
    modes[static_cast<size_t>(b)] = static_cast<uint8_t>(std::clamp(mode, 0, 3));
  }
}

// The largest quota of the band's QMF bands, of the input and of the patch source.
void band_max(const aacenc_sbr_toncorr_t& tc, int est, int lo, int hi, int32_t& mo, int32_t& ms) {
  // A band with no patch source leaves ms at 0, which the caller handles as a source below 1.0.
  mo = ms = 0;
  for (int j = lo; j < hi; ++j) {
    mo = std::max(mo, tc.quota[static_cast<size_t>(est)][static_cast<size_t>(j)]);
    const int src = tc.patches.index[static_cast<size_t>(j)];
    if (src >= 0) ms = std::max(ms, tc.quota[static_cast<size_t>(est)][static_cast<size_t>(src)]);
  }
}

// log2 of the spectral flatness (geometric over arithmetic mean) of quotas [lo, hi), Q8; 0 where
// the band is flat, far below 0 where one line stands out. src maps through the patch when set.
int32_t log2_flatness(const aacenc_sbr_toncorr_t& tc, int est, int lo, int hi, bool patched) {
  int64_t sum = 0, logs = 0;
  int n = 0;
  for (int j = lo; j < hi; ++j) {
    const int k = patched ? tc.patches.index[static_cast<size_t>(j)] : j;
    if (k < 0) continue;
    // The floor of 1 keeps the logarithm defined for bands with quota 0.
    const int32_t q = std::max(tc.quota[static_cast<size_t>(est)][static_cast<size_t>(k)], 1);
    sum += q;
    logs += aacenc_log2_q8(q);
    ++n;
  }
  if (n < 2) return 0;
  // Mean of the logs minus log of the mean. Quotas 2^20 and 1 give 2560 - 4864 = -2304, that is -9
  // in Q8.
  return static_cast<int32_t>(logs / n - aacenc_log2_q8(sum / n));
}

// A diff of 1.0 is 2^11, whose fourfold log2 relative to 2^31 is -80, so the sum is the distance
// from 1.0 in quarter octaves. Rounded to whole octaves, 2.0 and 0.5 both give 1, and anything
// from about 4.0 up gives 2.
int32_t comp_of(int32_t diff) { return std::min(2, (std::abs(aacenc_ilog4(diff) + 80) + 2) >> 2); }

void missing_harmonics(aacenc_sbr_toncorr_t& tc, const aacenc_sbr_bands_t& bands,
                       const aacenc_sbr_frame_info_t& info, const aacenc_sbr_tran_vec& tv,
                       aacenc_sbr_toncorr_out_t& out) {
  aacenc_sbr_mhdet_t& m = tc.mh;
  const int n = std::min<int>(bands.n_high, kSbrMaxHiBands);
  const uint8_t* hi = bands.high.data();
  // 1. Transient bookkeeping.
  const bool tran_frame = tv[1] ? tv[0] + 4 < info.borders[static_cast<size_t>(info.n_env)]
                                : (m.prev_transient && !m.prev_tran_frame);
  // New harmonics may start in a transient frame or shortly after one. With a first border of 0,
  // an earlier position of 10 gives |16 - 10 - 4| = 2 and is allowed, while 3 gives 9 and is not.
  const bool allowed = tran_frame || (m.prev_tran_frame && std::abs(info.borders[0] + 16 - m.prev_tran_pos - 4) < 9);
  // Stored only after both tests above have read last frame's values. A transient too late for its
  // own frame leaves prev_transient set and prev_tran_frame clear, so that the next frame can take
  // it over.
  m.prev_transient = tv[1];
  m.prev_tran_frame = tran_frame;
  m.prev_tran_pos = tv[0];
  // 2., 3. The estimates move on; this frame's differences.
  m.diff[0] = m.diff[2];
  m.diff[1] = m.diff[3];
  m.detected[0] = m.detected[2];
  m.detected[1] = m.detected[3];
  for (int e = 2; e < 4; ++e)
    for (int i = 0; i < n; ++i) {
      int32_t mo, ms;
      band_max(tc, e, hi[i], hi[i + 1], mo, ms);
      // Input tonality relative to the patch: 10.0 over 2.0 gives 5.0. A source below 1.0 is
      // treated as 1.0, so a tiny divisor cannot inflate the result.
      m.diff[static_cast<size_t>(e)][static_cast<size_t>(i)] = ms >= kOneQ11 ? ratio_q11(mo, ms) : mo;
    }
  // 4. Detection over the estimates examined, each guided by the one before.
  const int first = allowed ? 2 : 0;
  // Detection starts from the guides the last frame left; each estimate then replaces them for the
  // next.
  std::array<int32_t, kSbrMaxHiBands> gd = m.guide_diff, go = m.guide_orig;
  for (int e = first; e < 4; ++e) {
    std::array<uint8_t, kSbrMaxHiBands>& det = m.detected[static_cast<size_t>(e)];
    det.fill(0);
    std::array<int32_t, kSbrMaxHiBands> nd{}, no{};
    for (int i = 0; i < n; ++i) {
      const int32_t d = m.diff[static_cast<size_t>(e)][static_cast<size_t>(i)];
      // Without a guide a band must exceed 20.0. With one, half the guide is enough, within 1.26
      // and 20.0, so a line already found is easier to keep: a guide of 10.0 lowers the threshold
      // to 5.0.
      const int32_t thr = gd[static_cast<size_t>(i)] ? std::clamp(gd[static_cast<size_t>(i)] / 2, 2580, 40960) : 40960;
      if (d > thr) {
        det[static_cast<size_t>(i)] = 1;
        nd[static_cast<size_t>(i)] = d;
      } else if (gd[static_cast<size_t>(i)]) {
        // The difference has fallen too low to track, so the next estimate follows the input's
        // quota alone, starting from the lowest threshold.
        no[static_cast<size_t>(i)] = 2580;
      }
      // A strong line in a wide band whose input is peaky where the patch would be flat.
      if (hi[i + 1] - hi[i] >= 2) {
        constexpr int32_t kLog2Sbr = -445, kLog2Orig = -850;  // log2 0.3 and log2 0.1, Q8
        if (log2_flatness(tc, e, hi[i], hi[i + 1], true) > kLog2Sbr &&
            log2_flatness(tc, e, hi[i], hi[i + 1], false) < kLog2Orig)
          for (int j = hi[i]; j < hi[i + 1]; ++j)
            if (tc.quota[static_cast<size_t>(e)][static_cast<size_t>(j)] > 30720) {
              // The limit of 30720 is 15.0 in Q11. Since the flatness of fewer than two values is
              // 0, one-QMF-band widths take the other branch, which looks for a neighbour with
              // almost no difference.
              det[static_cast<size_t>(i)] = 1;
              no[static_cast<size_t>(i)] = tc.quota[static_cast<size_t>(e)][static_cast<size_t>(j)];
            }
      } else if (i + 1 < n && tc.quota[static_cast<size_t>(e)][hi[i]] > 30720 &&
                 (m.diff[static_cast<size_t>(e)][static_cast<size_t>(i + 1)] < 137 ||
                  (i > 0 && m.diff[static_cast<size_t>(e)][static_cast<size_t>(i - 1)] < 137))) {
        det[static_cast<size_t>(i)] = 1;
        no[static_cast<size_t>(i)] = tc.quota[static_cast<size_t>(e)][hi[i]];
      }
      if (go[static_cast<size_t>(i)]) {
        // The line is kept while it holds 30 percent of its guide, within 1.26 and 15.0: a guide
        // of 30.0 asks for more than 9.0.
        const int32_t othr = std::clamp(sat32(int64_t{go[static_cast<size_t>(i)]} * 3 / 10), 2580, 30720);
        for (int j = hi[i]; j < hi[i + 1]; ++j)
          if (tc.quota[static_cast<size_t>(e)][static_cast<size_t>(j)] > othr) {
            det[static_cast<size_t>(i)] = 1;
            no[static_cast<size_t>(i)] = tc.quota[static_cast<size_t>(e)][static_cast<size_t>(j)];
          }
      }
    }
    // Both new guides began at zero, so a band that set neither loses its tracking here.
    gd = nd;
    go = no;
  }
  // 5. Neighbours less than two QMF bands apart keep the stronger.
  std::array<uint8_t, kSbrMaxHiBands> any{};
  for (int e = first; e < 4; ++e)
    for (int i = 0; i < n; ++i) any[static_cast<size_t>(i)] |= m.detected[static_cast<size_t>(e)][static_cast<size_t>(i)];
  auto peak = [&](int i, int& at, int32_t& val) {
    at = hi[i];
    // Starting at -1 lets even a quota of 0 set the position. The strict comparison keeps the
    // first of equal peaks.
    val = -1;
    for (int e = first; e < 4; ++e)
      for (int j = hi[i]; j < hi[i + 1]; ++j)
        if (tc.quota[static_cast<size_t>(e)][static_cast<size_t>(j)] > val) {
          val = tc.quota[static_cast<size_t>(e)][static_cast<size_t>(j)];
          at = j;
        }
  };
  if (allowed)
    for (int i = 0; i + 1 < n; ++i) {
      if (!any[static_cast<size_t>(i)] || !any[static_cast<size_t>(i + 1)]) continue;
      int a, b;
      int32_t va, vb;
      peak(i, a, va);
      peak(i + 1, b, vb);
      // Peaks in adjoining QMF bands are taken as one line seen on both sides of a border. On a
      // tie the lower band stays.
      if (b - a < 2) {
        const int loser = va >= vb ? i + 1 : i;
        // Cleared at once so that the next pair sees it: if band 1 loses to band 0, band 2 is no
        // longer compared with it.
        any[static_cast<size_t>(loser)] = 0;
        for (int e = 0; e < 4; ++e) m.detected[static_cast<size_t>(e)][static_cast<size_t>(loser)] = 0;
        gd[static_cast<size_t>(loser)] = go[static_cast<size_t>(loser)] = 0;
      }
    }
  // 6. The frame's add-harmonic vector.
  out.add_harmonic.fill(0);
  out.compensation.fill(0);
  out.add_harmonic_flag = 0;
  for (int i = 0; i < n; ++i) {
    uint8_t v = any[static_cast<size_t>(i)];
    // Away from transients a line may continue but not begin, so only bands signalled in the last
    // frame survive.
    if (!allowed && v && !m.prev_add[static_cast<size_t>(i)]) v = 0;
    out.add_harmonic[static_cast<size_t>(i)] = v;
    out.add_harmonic_flag |= v;
  }
  // 7. Compensation of the neighbours of detected bands.
  for (int i = 0; i < n; ++i) {
    if (!out.add_harmonic[static_cast<size_t>(i)]) continue;
    int at;
    int32_t val;
    peak(i, at, val);
    const int32_t di = m.diff[3][static_cast<size_t>(i)];
    // A peak on the lower edge may leak into the band below. If that band has no harmonic of its
    // own and its nearest quota exceeds a tenth of the peak, it gets a negative compensation.
    if (at == hi[i] && i > 0 && !out.add_harmonic[static_cast<size_t>(i - 1)] &&
        sat32(int64_t{val} / 10) < tc.quota[3][static_cast<size_t>(std::max(0, at - 1))])
      out.compensation[static_cast<size_t>(i - 1)] = static_cast<int8_t>(-comp_of(m.diff[3][static_cast<size_t>(i - 1)]));
    // The same test at the upper edge, where the neighbour above gets a positive value.
    if (at == hi[i + 1] - 1 && i + 1 < n && !out.add_harmonic[static_cast<size_t>(i + 1)] &&
        sat32(int64_t{val} / 10) < tc.quota[3][static_cast<size_t>(std::min(63, at + 1))])
      out.compensation[static_cast<size_t>(i + 1)] = static_cast<int8_t>(comp_of(m.diff[3][static_cast<size_t>(i + 1)]));
    if (i > 0 && i < n - 1) {
      // Tests whether 0.75 times the product of both differences is below 1.0: 2.0 and 0.5 give
      // 0.75 and pass. Differences stay below 2^30 like the quotas, so the triple product fits 64
      // bits.
      if ((int64_t{3} * di * m.diff[3][static_cast<size_t>(i - 1)] / 4) >> 11 < kOneQ11 && !out.add_harmonic[static_cast<size_t>(i - 1)])
        out.compensation[static_cast<size_t>(i - 1)] = static_cast<int8_t>(-comp_of(m.diff[3][static_cast<size_t>(i - 1)]));
      if ((int64_t{3} * di * m.diff[3][static_cast<size_t>(i + 1)] / 4) >> 11 < kOneQ11 && !out.add_harmonic[static_cast<size_t>(i + 1)])
        out.compensation[static_cast<size_t>(i + 1)] = static_cast<int8_t>(comp_of(m.diff[3][static_cast<size_t>(i + 1)]));
    }
  }
  // Compensation follows the same rule as the harmonics: outside the allowed frames it may
  // continue but not begin.
  if (!allowed)
    for (int i = 0; i < n; ++i)
      if (m.prev_comp[static_cast<size_t>(i)] == 0) out.compensation[static_cast<size_t>(i)] = 0;
  // 8. Carried on.
  m.prev_comp = out.compensation;
  m.prev_add = out.add_harmonic;
  // A band that was not signalled must meet the full 20.0 threshold again in the next frame.
  for (int i = 0; i < n; ++i)
    if (!out.add_harmonic[static_cast<size_t>(i)]) gd[static_cast<size_t>(i)] = go[static_cast<size_t>(i)] = 0;
  m.guide_diff = gd;
  m.guide_orig = go;
}

void noise_floor(aacenc_sbr_toncorr_t& tc, const aacenc_sbr_frame_info_t& info, int mh_flag,
                 const std::array<uint8_t, 5>& modes, aacenc_sbr_toncorr_out_t& out) {
  aacenc_sbr_nfe_t& nf = tc.nfe;
  for (int e = 0; e < info.n_noise; ++e) {
    // A single noise envelope averages estimates 0 and 1; with two, each takes its own.
    const int e0 = info.n_noise == 1 ? 0 : e, e1 = info.n_noise == 1 ? 1 : e;
    std::array<int32_t, 5> level{};
    for (int b = 0; b < nf.n_bands; ++b) {
      const int lo = nf.borders[static_cast<size_t>(b)], hi = nf.borders[static_cast<size_t>(b + 1)];
      int64_t so = 0, ss = 0, mo = 0, ms = 0;
      int cnt = 0;
      for (int j = lo; j < hi; ++j) {
        int64_t qo = 0, qs = 0;
        for (int k = e0; k <= e1; ++k) qo += tc.quota[static_cast<size_t>(k)][static_cast<size_t>(j)];
        const int src = tc.patches.index[static_cast<size_t>(j)];
        if (src >= 0)
          for (int k = e0; k <= e1; ++k) qs += tc.quota[static_cast<size_t>(k)][static_cast<size_t>(src)];
        qo /= (e1 - e0 + 1);
        qs /= (e1 - e0 + 1);
        so += qo; ss += qs; mo = std::max(mo, qo); ms = std::max(ms, qs);
        ++cnt;
      }
      // When harmonics are signalled, the strongest QMF band sets the noise level instead of the
      // mean, so a lone line is not averaged away.
      int64_t orig = cnt ? (mh_flag ? mo : so / cnt) : 0, sbr = cnt ? (mh_flag ? ms : ss / cnt) : 0;
      // Quotas this small mean nothing was measured, as in silence. The substitute of about 101.6
      // gives a level near 0.0025, where the floor of 1.0 below would give 0.25.
      if (cnt == 0 || (orig < 3 && sbr < 3)) orig = sbr = 208064;
      orig = std::max<int64_t>(orig, kOneQ11);
      sbr = std::max<int64_t>(sbr, kOneQ11);
      int64_t diff = kOneQ11;
      // Only the strongest filter mode can raise the noise, and only if the weighted ratio of
      // source to input tonality exceeds 1.0.
      if (!mh_flag && modes[static_cast<size_t>(b)] == 3)
        diff = std::max<int64_t>(kOneQ11, (int64_t{nf.weight} * ratio_q11(sbr, orig)) >> 31);
      // diff / (4 orig), Q31, at most 1.
      const int64_t num = diff, den = 4 * orig;
      // An input quota of 2.0 with diff at 1.0 gives 2048 / 16384 = 0.125. Handling num >= den
      // first keeps the quotient within Q31.
      const int32_t lv = num >= den ? kOne31 : sat32((num << 31) / den);
      level[static_cast<size_t>(b)] = std::min(sat32((int64_t{lv} * nf.offset) >> 31), nf.max_level);
    }
    // Smoothing over the last four levels: 0.0585786, 0.2, 0.3414214, 0.4 (oldest first).
    nf.hist[0] = nf.hist[1];
    // The history moves once per noise envelope, so a frame with two envelopes advances it twice.
    nf.hist[1] = nf.hist[2];
    nf.hist[2] = nf.hist[3];
    nf.hist[3] = level;
    static constexpr std::array<int32_t, 4> kFilter{125796750, 429496730, 733196710, 858993459};
    for (int b = 0; b < nf.n_bands; ++b) {
      int64_t acc = 0;
      // The weights add up to one within rounding, so a steady level passes through almost
      // unchanged.
      for (size_t k = 0; k < 4; ++k) acc += (int64_t{kFilter[k]} * nf.hist[k][static_cast<size_t>(b)]) >> 31;
      out.noise[static_cast<size_t>(e)][static_cast<size_t>(b)] = sat32(acc);
    }
  }
}

}  // namespace

void aacenc_sbr_toncorr_frame(aacenc_sbr_toncorr_t& tc, const aacenc_sbr_bands_t& b,
                              const aacenc_sbr_frame_info_t& info, const aacenc_sbr_tran_vec& tv,
                              aacenc_sbr_toncorr_out_t& out) {
  // Fills every entry first, since the adaptive choice writes just the bands in use.
  out.invf_mode.fill(static_cast<uint8_t>(tc.fixed_mode));
  if (tc.invf_enabled) inverse_filtering(tc, tv[1] != 0, out.invf_mode);
  if (tc.mh_enabled) {
    missing_harmonics(tc, b, info, tv, out);
  } else {
    // Cleared explicitly because noise_floor reads the flag next and out may still hold the last
    // frame's values.
    out.add_harmonic_flag = 0;
    out.add_harmonic.fill(0);
    out.compensation.fill(0);
  }
  noise_floor(tc, info, out.add_harmonic_flag, out.invf_mode, out);
}

}  // namespace aacenc
