/*
 * Turns blocks of PCM into AAC raw data blocks while steering the bit rate through a bit
 * reservoir. aacenc_core_open must succeed before the first core_encode; aacenc_core_reset changes
 * settings but keeps layout and history. A frame runs in fixed order: analysis, frame budget,
 * threshold adaptation with quantisation per element, fill, writing, reservoir update. Perceptual
 * entropy (PE) links thresholds to bits: aacenc_adjust_thresholds derives a PE target from the
 * budget and raises thresholds until the estimate meets it. core_state carries reservoir level, PE
 * bounds and correction to the next frame, so the order of these steps matters.
 */
#include "aac_enc/core.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "aac_enc/math.h"
#include "audio/aac_tables.h"
#include "audio/fixed.h"

namespace aacenc {
namespace {

constexpr int kValidRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000};
// Equals 12288 bits, the same figure as 6144 bits for two channels in aacenc_qc.max_bits.
constexpr int kFrameMaxBytes = 1536;

// Settings for the bit factor in aacenc_adjust_thresholds. The clip pairs limit the reservoir
// fullness in percent; the other pairs are the percentages reached at those two ends.
struct thr_params {
  int clip_save_low, clip_save_high, save_low, save_high;
  int clip_spend_low, clip_spend_high, spend_low, spend_high;
};
constexpr thr_params kParamsLong{20, 95, -5, 30, 10, 95, -10, 50};
constexpr thr_params kParamsShort{20, 75, 0, 20, 10, 75, -5, 60};

// The hex constants passed in are fractions of 2^31: 0x66666680 is 0.8, 0x40000000 is 0.5 and
// 0x0CCCCCD0 is 0.1.
int32_t mulq(int32_t a, int32_t b) { return fx::mul_q31(a, b); }


// Estimates PE from energies and thresholds. Besides pe it stores a constant part and an
// active-line count, so that pe is about constant - active * log2(thr); adapt_thresholds inverts
// that line to find thresholds for a wanted PE. The offset goes into d.pe but not into ch_pe or
// the band values. Calling it again overwrites the whole estimate.
void compute_pe(const ch_view* v, int channels, int32_t offset, pe_work& d) {
  d.pe = offset;
  d.constant = 0;
  d.active = 0;
  for (int c = 0; c < channels; ++c) {
    const ch_view& cv = v[c];
    int32_t cpe = 0;
    for (int i = 0; i < cv.groups * cv.bands; ++i) {
      const size_t bi = static_cast<size_t>(i);
      int32_t pe = 0, cst = 0, act = 0;
      // Bands from max_sfb up, and bands whose energy does not exceed the threshold, stay at zero
      // in all three values. Raising a threshold above the energy therefore removes a band from
      // the PE.
      if (i % cv.bands < cv.max_sfb && cv.energy[bi] > cv.thr[bi]) {
        const int32_t le = aacenc_ilog4(cv.energy[bi]);
        const int32_t dd = le - aacenc_ilog4(cv.thr[bi]);
        const int32_t n = cv.nl[bi];
        // The two branches meet at 12: (573 * 12 + 5415) / 4096 is about 3.0 per line, and so is
        // 12 / 4. Below that the slope drops to 573 / 1024, about 0.56 active lines per line.
        if (dd < 12) {
          pe = (n * (573 * dd + 5415) + 2048) >> 12;
          cst = (n * (573 * le + 5415) + 2048) >> 12;
          act = (573 * n + 512) >> 10;
        } else {
          pe = (n * dd + 2) >> 2;
          cst = (n * le) >> 2;
          act = n;
        }
      }
      d.band_pe[static_cast<size_t>(c)][bi] = pe;
      d.band_const[static_cast<size_t>(c)][bi] = cst;
      d.band_active[static_cast<size_t>(c)][bi] = act;
      cpe += pe;
      d.constant += cst;
      d.active += act;
    }
    d.ch_pe[static_cast<size_t>(c)] = cpe;
    d.pe += cpe;
  }
}

// 2^(a / b) for the reduction value, saturating to 1 when the exponent is not negative.
int32_t pow2_or_one(int64_t a, int64_t b) {
  // A divisor of zero or less yields 0, so a reduction built from two such terms is zero and
  // changes nothing.
  if (b <= 0) return 0;
  if (a >= 0) return fx::kMax32;
  // Clamping the exponent at -31 also lets the numerator fit the 32-bit argument when b is small.
  const int64_t lim = int64_t{31} * b;
  if (-a > lim) a = -lim;
  return aacenc_pow2_frac(static_cast<int32_t>(a), static_cast<int32_t>(b));
}

// 2^(-num / den) in Q31 for num >= 0, den > 0 of any size.
int32_t pow2_neg_ratio(int64_t num, int64_t den) {
  if (den <= 0) return 0;
  // The 128-bit product keeps a numerator near INT64_MAX from overflowing. The exponent is kept in
  // 1/65536 steps: num 3 and den 2 give 98304, which is 1.5, and thus 2^-1.5.
  const __int128 e16 = static_cast<__int128>(num) * 65536 / den;
  if (e16 >= 31 * 65536) return 0;
  return aacenc_pow2_frac(-static_cast<int32_t>(e16), 65536);
}

// Weak bands of a channel (below a tenth of the average band energy) get a relaxed minimum SNR.
void reduce_min_snr(ch_view& v) {
  const int nb = v.groups * v.bands;
  if (nb == 0) return;
  int64_t sum = 0;
  for (int i = 0; i < nb; ++i) sum += v.energy[static_cast<size_t>(i)];
  const int32_t avg = static_cast<int32_t>(std::min<int64_t>(sum / nb, fx::kMax32));
  const int32_t lim = mulq(avg, 0x0CCCCCD0);
  for (int i = 0; i < nb; ++i) {
    const size_t bi = static_cast<size_t>(i);
    if (v.energy[bi] >= lim) continue;
    // k scales the logarithm of min_snr, so a smaller k moves the result towards 1, which is less
    // strict. A log distance of 13 gives 110 - 29 = 81; a distance of 40 gives 110 - 90 = 20, the
    // floor. The result never exceeds 0.8.
    int k = 110 - ((9 * (aacenc_ilog4(avg) - aacenc_ilog4(v.energy[bi]))) >> 2);
    if (k <= 20) k = 20;
    v.min_snr[bi] = std::min<int32_t>(0x66666680, aacenc_pow2_frac(k * aacenc_ilog4(v.min_snr[bi]), 320));
  }
}

}  // namespace

// Band i is flat over the groups (group * bands + band), while the flags of short windows are
// stored 16 per group. With 14 bands, i = 30 is group 2, band 2, and reads flag 34.
static int32_t ms_flag_of(const ch_view& v, const psy_out_el& el, int i) {
  const int g = i / v.bands, b = i % v.bands;
  return el.ms_flags[static_cast<size_t>((v.window_seq == EIGHT_SHORT ? 16 * g : 0) + b)];
}

// Prepares spread, min_snr and hole_flag for adaptation. min_snr is the largest threshold allowed
// as a fraction of band energy, so smaller means stricter. The flags come last because they depend
// on the final spread and min_snr. It scales spread and min_snr in place, so running it twice on
// one view would apply the changes twice.
void aacenc_init_ah_flags(ch_view* v, int channels, bool holes, const psy_out_el& el, pe_work& d) {
  for (int c = 0; c < channels; ++c) {
    ch_view& cv = v[c];
    const bool is_short = cv.window_seq == EIGHT_SHORT;
    const int nb = cv.groups * cv.bands;
    for (int i = 0; i < nb; ++i) {
      const size_t bi = static_cast<size_t>(i);
      cv.spread[bi] = mulq(cv.spread[bi], is_short ? 0x50C49BA6 : 0x40000000);
      // Hole avoidance: a band standing out of its neighbours keeps a tighter minimum SNR, one
      // well below them a looser one.
      if (holes && i % cv.bands < cv.max_sfb && i > 0 && i + 1 < nb) {
        const int32_t e = cv.energy[bi];
        const int32_t avg = static_cast<int32_t>((int64_t{cv.energy[bi - 1]} + cv.energy[bi + 1]) / 2);
        if (e > avg && e > 0) {
          // The ratio is 0.8 * avg / e. For e = 1.6 * avg it is 0.5; for e = 4 * avg it is 0.2,
          // which the floor lifts to about 0.316 for long windows and 0.5 for short ones. An
          // already stricter min_snr is kept.
          const int32_t rel = aacenc_frac_div(mulq(avg, 0x66666680), e);
          cv.min_snr[bi] = std::min(cv.min_snr[bi], std::max(is_short ? 0x40000000 : 0x28793DD9, rel));
        } else if (e < avg / 2) {
          cv.min_snr[bi] = mulq(cv.min_snr[bi], 0x6532617C);
        }
      }
    }
  }
  // M/S bands of a pair: the noise of either coded channel lands in both output channels, so each
  // channel's allowed noise is measured against the larger energy; and a channel that stands above
  // its spread energy lets the other be masked only below 0.9 of its own energy.
  if (channels == 2 && v[0].window_seq == v[1].window_seq && v[0].groups == v[1].groups) {
    // Equal window sequence and group count let one flat index address the same band in both
    // channels.
    const int nb = v[0].groups * v[0].bands;
    for (int i = 0; i < nb; ++i) {
      const size_t bi = static_cast<size_t>(i);
      if (i % v[0].bands >= v[0].max_sfb || !ms_flag_of(v[0], el, i)) continue;
      const int32_t emax = std::max(v[0].energy[bi], v[1].energy[bi]);
      for (int c = 0; c < 2; ++c) {
        const int32_t e = v[c].energy[bi];
        if (e <= 0) continue;
        const int32_t allowed = mulq(v[c].min_snr[bi], emax);
        // With min_snr 0.25 in both channels and energies 4 and 1, the strong channel keeps 0.25 *
        // 4 / 4 = 0.25, while the weak one gets 0.25 * 4 / 1 = 1 and is capped at 0.8. Testing the
        // cap first means the division runs just for quotients below 1.
        v[c].min_snr[bi] = allowed >= mulq(e, 0x66666680) ? 0x66666680 : aacenc_frac_div(allowed, e);
      }
      // Both tests are taken before either spread is written; otherwise the first write could
      // change the outcome of the second test.
      const bool unmasked0 = v[0].spread[bi] < v[0].energy[bi];
      const bool unmasked1 = v[1].spread[bi] < v[1].energy[bi];
      if (unmasked0) v[1].spread[bi] = mulq(v[0].energy[bi], 0x73333333);
      if (unmasked1) v[0].spread[bi] = mulq(v[1].energy[bi], 0x73333333);
    }
  }
  for (int c = 0; c < channels; ++c) {
    const ch_view& cv = v[c];
    for (int i = 0; i < cv.groups * cv.bands; ++i) {
      const size_t bi = static_cast<size_t>(i);
      // Flag 0 means the band may vanish under its threshold, 1 means it is protected by min_snr.
      // Value 2, set later by adapt_thresholds, marks a protected band that has reached its limit.
      // A min_snr at the 0.8 cap counts as no protection.
      d.hole_flag[static_cast<size_t>(c)][bi] =
          (i % cv.bands >= cv.max_sfb || cv.energy[bi] < cv.spread[bi] || cv.min_snr[bi] >= 0x66666680) ? 0 : 1;
    }
  }
}

namespace {

// Threshold adaptation towards a PE target.
void adapt_thresholds(ch_view* v, int channels, int32_t target, pe_work& d, int32_t offset,
                      bool holes, const psy_out_el& el, adapt_work& work) {
  // Must run before aacenc_init_ah_flags, which adjusts min_snr further and derives the flags from
  // it.
  for (int c = 0; c < channels; ++c) reduce_min_snr(v[c]);
  auto& root = work.root;
  auto& flag = d.hole_flag;
  // Thresholds as they were on entry. They decide which bands take part and set the lowest value a
  // band can be pinned at.
  auto& before = work.before;
  for (int c = 0; c < channels; ++c)
    for (int i = 0; i < v[c].groups * v[c].bands; ++i)
      root[static_cast<size_t>(c)][static_cast<size_t>(i)] = aacenc_sqrt(aacenc_sqrt(v[c].thr[static_cast<size_t>(i)]));
  aacenc_init_ah_flags(v, channels, holes, el, d);
  for (int c = 0; c < channels; ++c) std::copy_n(v[c].thr, kMaxFlatBands, before[static_cast<size_t>(c)].begin());
  int32_t red = 0;
  // Rebuilds thresholds from the stored roots and the accumulated red, so repeated calls do not
  // compound. Flags persist between calls: a band pinned with 2 stays where it is even if red
  // shrinks later.
  auto apply = [&]() {
    for (int c = 0; c < channels; ++c)
      for (int i = 0; i < v[c].groups * v[c].bands; ++i) {
        const size_t bi = static_cast<size_t>(i);
        const size_t ci = static_cast<size_t>(c);
        if (v[c].energy[bi] <= before[ci][bi]) continue;
        if (flag[ci][bi] == 2) continue;
        int32_t x = fx::add_sat(root[ci][bi], red);
        // Squaring twice gives the fourth power, which undoes the double square root taken for
        // root.
        x = mulq(x, x);
        x = mulq(x, x);
        const int32_t limit = mulq(v[c].energy[bi], v[c].min_snr[bi]);
        if (x <= limit || flag[ci][bi] == 0) {
          v[c].thr[bi] = x;
        } else {
          flag[ci][bi] = 2;
          // The limit may lie below the entry threshold; taking the larger keeps adaptation from
          // making a band costlier than it was.
          v[c].thr[bi] = std::max(limit, before[ci][bi]);
        }
      }
  };
  const int64_t a4 = 4 * int64_t{std::max(d.active, 1)};
  // Solving the PE line for the threshold gives thr^(1/4) = 2^((constant - pe) / (4 * active)).
  // The difference between that value at the target and at the present PE is the amount to add to
  // the roots.
  red = fx::sub_sat(pow2_or_one(int64_t{d.constant} - target, a4), pow2_or_one(int64_t{d.constant} - d.pe, a4));
  apply();
  compute_pe(v, channels, offset, d);
  // Stops within 5 percent of the target: for 1000, any PE from 950 to 1050 ends the loop.
  for (int round = 0; round < 2 && std::llabs(int64_t{d.pe} - target) * 100 > 5LL * target; ++round) {
    int64_t p2 = offset, c2 = 0, a2 = 0;
    for (int c = 0; c < channels; ++c)
      for (int i = 0; i < v[c].groups * v[c].bands; ++i) {
        const size_t bi = static_cast<size_t>(i), ci = static_cast<size_t>(c);
        // Pinned bands no longer react to red, so the line is refitted over the others alone.
        if (flag[ci][bi] >= 2) continue;
        p2 += d.band_pe[ci][bi];
        c2 += d.band_const[ci][bi];
        a2 += d.band_active[ci][bi];
      }
    // The PE of the pinned bands is taken off the target. With pe 1200, target 1000 and p2 900,
    // the pinned bands hold 300 and the rest must come down to 700.
    const int64_t t2 = std::max<int64_t>(0, target - (d.pe - p2));
    if (a2 <= 0) break;
    red = fx::add_sat(red, fx::sub_sat(pow2_or_one(c2 - t2, 4 * a2), pow2_or_one(c2 - p2, 4 * a2)));
    apply();
    compute_pe(v, channels, offset, d);
  }
  // Share what is left of the target out over the bands, by weight.
  if (100LL * d.pe < 115LL * target) {
    const int64_t diff = int64_t{target} - d.pe;
    auto& w = work.weight;
    for (int c = 0; c < channels; ++c) w[static_cast<size_t>(c)].fill(0);
    // Starting at 1 keeps the divisor below from being zero when no band gets a weight.
    int64_t total = 1;
    for (int c = 0; c < channels; ++c)
      for (int i = 0; i < v[c].groups * v[c].bands; ++i) {
        const size_t bi = static_cast<size_t>(i), ci = static_cast<size_t>(c);
        const int32_t base = fx::add_sat(root[ci][bi], red);
        if (i % v[c].bands >= v[c].max_sfb || base <= 0 || (flag[ci][bi] == 2 && diff <= 0)) continue;
        // The weight is active lines divided by the reduced fourth root, so bands with low
        // thresholds take a larger part of the difference.
        w[ci][bi] = int64_t{fx::kMax32 / base} * d.band_active[ci][bi];
        total += w[ci][bi];
      }
    for (int c = 0; c < channels; ++c)
      for (int i = 0; i < v[c].groups * v[c].bands; ++i) {
        const size_t bi = static_cast<size_t>(i), ci = static_cast<size_t>(c);
        const int32_t act = d.band_active[ci][bi];
        if (act <= 0) continue;
        const __int128 sw = static_cast<__int128>(w[ci][bi]) * diff;
        // A band should change its PE by w * diff / total, and PE moves by the active count for
        // each halving of the threshold. With a weight share of 1/4, diff 40 and 20 active lines,
        // the exponent is 10 / 20, so the threshold is multiplied by 2^-0.5.
        const int64_t den = total * act;
        const int32_t t = v[c].thr[bi];
        int32_t nt;
        if (sw >= 0) {
          nt = mulq(t, pow2_neg_ratio(static_cast<int64_t>(std::min<__int128>(sw, INT64_MAX)), den));
        } else {
          const int32_t p = pow2_neg_ratio(static_cast<int64_t>(std::min<__int128>(-sw, INT64_MAX)), den);
          // For a negative diff the threshold is divided by the power instead. When p is not
          // larger than t the quotient would reach 1 or more, so it saturates.
          nt = p <= t ? fx::kMax32 : aacenc_frac_div(t, p);
        }
        const int32_t limit = mulq(v[c].energy[bi], v[c].min_snr[bi]);
        if (nt > limit && flag[ci][bi] == 1) {
          flag[ci][bi] = 2;
          nt = std::max(limit, t);
        }
        v[c].thr[bi] = nt;
      }
    compute_pe(v, channels, offset, d);
  }
  if (100LL * d.pe >= 115LL * target) {
    // Far above the target: give up the minimum SNR of flagged bands from the top down.
    int max_nb = 0;
    for (int c = 0; c < channels; ++c) max_nb = std::max(max_nb, v[c].groups * v[c].bands);
    for (int i = max_nb - 1; i >= 0 && 100LL * d.pe > 105LL * target; --i)
      for (int c = 0; c < channels; ++c) {
        const size_t bi = static_cast<size_t>(i), ci = static_cast<size_t>(c);
        if (i >= v[c].groups * v[c].bands || flag[ci][bi] != 1 || v[c].min_snr[bi] >= 0x66666680) continue;
        v[c].min_snr[bi] = 0x66666680;
        v[c].thr[bi] = mulq(v[c].energy[bi], 0x66666680);
        // PE is corrected by estimate rather than recomputed. At 0.8 of the energy a line costs
        // about 1.5: compute_pe gives 1.32 for a log distance of 0 and 1.46 for 1.
        d.pe -= d.band_pe[ci][bi] - 3 * v[c].nl[bi] / 2;
      }
  }
  // Holes are the last resort, after all means that keep the bands have been used.
  if (holes && d.pe > target) aacenc_allow_more_holes(v, channels, target, d, el);
}

}  // namespace

// Removes protected bands until d.pe fits the target or the candidates run out. A removed band
// gets flag 0 and twice its energy as threshold, which puts it under its threshold and makes its
// PE zero. d.pe is reduced by the stored band_pe, so d must come from a compute_pe on these views.
void aacenc_allow_more_holes(ch_view* v, int channels, int32_t target, pe_work& d, const psy_out_el& el) {
  auto& flag = d.hole_flag;
  // In M/S bands of a pair, a channel far weaker than the other's masked level loses its band.
  if (channels == 2 && v[0].window_seq == v[1].window_seq) {
    const bool is_short = v[0].window_seq == EIGHT_SHORT;
    for (int i = 0; i < v[0].groups * v[0].bands && d.pe > target; ++i) {
      const int g = i / v[0].bands, b = i % v[0].bands;
      if (!el.ms_flags[static_cast<size_t>((is_short ? 16 * g : 0) + b)]) continue;
      for (int c = 0; c < 2 && d.pe > target; ++c) {
        const size_t bi = static_cast<size_t>(i), ci = static_cast<size_t>(c);
        const ch_view& o = v[1 - c];
        // The bar is 0.4 of the other channel's largest allowed noise. With energy 1000 and
        // min_snr 0.5 there, a band below 200 here is dropped.
        const int32_t other = mulq(mulq(o.min_snr[bi], o.energy[bi]), 0x33333333);
        if (flag[ci][bi] == 0 || v[c].energy[bi] >= other) continue;
        flag[ci][bi] = 0;
        v[c].thr[bi] = fx::add_sat(v[c].energy[bi], v[c].energy[bi]);
        d.pe -= d.band_pe[ci][bi];
      }
    }
  }
  if (d.pe <= target) return;
  // One set of energy limits for the whole element, from its flagged bands at or above
  // each channel's first hole band, so the weakest bands of either channel go first.
  std::array<int, 2> first{};
  int64_t sum = 0;
  int count = 0;
  int32_t emin = fx::kMax32;
  int max_nb = 0;
  for (int c = 0; c < channels; ++c) {
    const ch_view& cv = v[c];
    const size_t ci = static_cast<size_t>(c);
    // Lower bands than these are exempt from the passes below, which protects the low end of the
    // spectrum. In short windows the test applies within each group.
    first[ci] = cv.window_seq == EIGHT_SHORT ? 3 : 15;
    max_nb = std::max(max_nb, cv.groups * cv.bands);
    for (int i = 0; i < cv.groups * cv.bands; ++i) {
      const size_t bi = static_cast<size_t>(i);
      if (flag[ci][bi] != 1 || i % cv.bands < first[ci]) continue;
      sum += cv.energy[bi];
      ++count;
      emin = std::min(emin, cv.energy[bi]);
    }
  }
  // Without candidates there is no average to divide for, and a zero minimum has no usable
  // logarithm.
  if (count == 0 || emin <= 0) return;
  const int32_t avg = static_cast<int32_t>(std::min<int64_t>(sum / count, fx::kMax32));
  const int32_t span = aacenc_ilog4(avg) - aacenc_ilog4(emin);
  // Each pass walks from the highest band down, both channels at each band, and stops
  // the moment the PE fits.
  for (int k = 0; k < 4 && d.pe > target; ++k) {
    // The limit rises with each pass, so the weakest bands go first. For a span of 56 the
    // exponents are -3, -2, -1 and 0, which puts the limits at about 1/8, 1/4, 1/2 and the full
    // average.
    const int32_t limit = mulq(avg, aacenc_pow2_frac(-span * (6 - 2 * k), 4 * 28));
    for (int i = max_nb - 1; i >= 0 && d.pe > target; --i)
      for (int c = 0; c < channels && d.pe > target; ++c) {
        ch_view& cv = v[c];
        const size_t bi = static_cast<size_t>(i), ci = static_cast<size_t>(c);
        if (i >= cv.groups * cv.bands || flag[ci][bi] != 1 || i % cv.bands < first[ci] ||
            cv.energy[bi] >= limit)
          continue;
        flag[ci][bi] = 0;
        cv.thr[bi] = fx::add_sat(cv.energy[bi], cv.energy[bi]);
        d.pe -= d.band_pe[ci][bi];
      }
  }
}

namespace {

// Truncates towards zero and returns 0 for a zero divisor, so equal PE bounds simply add nothing
// to the bit factor.
int clamp_div(int64_t num, int64_t den) { return den == 0 ? 0 : static_cast<int>(num / den); }

// Bit-reservoir factor, PE bounds, desired PE and correction; returns the per-mille split.
void aacenc_adjust_thresholds(core_state& c, pe_work& d, int e, ch_view* v, int channels, const psy_out_el& el,
                       int32_t avail, int32_t stat_ext, std::array<int, 2>& permille, adapt_work& work) {
  aacenc_bitres_elem& br = c.qc.br[static_cast<size_t>(e)];
  aacenc_adj_thr_elem& at = c.qc.at[static_cast<size_t>(e)];
  compute_pe(v, channels, at.pe_offset, d);
  bool is_short = false;
  for (int ch = 0; ch < channels; ++ch) is_short = is_short || v[ch].window_seq == EIGHT_SHORT;
  // One short-window channel is enough to put the whole element on the short settings.
  const thr_params& p = is_short ? kParamsShort : kParamsLong;
  const int32_t pe = d.pe + 5 * stat_ext;
  // Reservoir fullness in percent of the element's maximum, taken as 0 when no maximum is set.
  const int32_t f = br.max_bits ? 100 * br.level / br.max_bits : 0;
  const int fs = std::clamp(f, p.clip_save_low, p.clip_save_high);
  const int fp = std::clamp(f, p.clip_spend_low, p.clip_spend_high);
  // A full reservoir means less saving and more spending. With long windows and fullness 50, save
  // is 30 - 35 * 30 / 75 = 16 and spend is -10 + 60 * 40 / 85 = 18.
  const int save = p.save_high - (p.save_high - p.save_low) * (fs - p.clip_save_low) / (p.clip_save_high - p.clip_save_low);
  const int spend = p.spend_low + (p.spend_high - p.spend_low) * (fp - p.clip_spend_low) / (p.clip_spend_high - p.clip_spend_low);
  const int32_t pc = std::clamp(pe, at.pe_min, at.pe_max);
  // Runs from 100 - save at the lower PE bound to 100 + spend at the upper one, so 84 to 118
  // percent for the values above. It uses the bounds left by earlier frames, which is why they are
  // updated afterwards.
  int factor = 100 - save + clamp_div(int64_t{spend + save} * (pc - at.pe_min), at.pe_max - at.pe_min);
  // The second cap ties spending to what is stored: level 600 against 2000 available bits allows
  // 70 + 30 = 100 percent.
  factor = std::min({factor, 70 + clamp_div(100LL * br.level, std::max(avail, 1)), c.qc.max_bitres_factor});

  // PE bounds.
  if (pe > at.pe_max) {
    // pe_min moves first because it needs the old pe_max. From bounds 1000 and 2000, a PE of 2200
    // gives 1060 and 2200, while a PE of 1500 takes the last branch and gives 1150 and 1965.
    at.pe_min += (pe - at.pe_max) * 30 / 100;
    at.pe_max = pe;
  } else if (pe < at.pe_min) {
    const int32_t diff = at.pe_min - pe;
    at.pe_min -= diff * 14 / 100;
    at.pe_max -= diff * 7 / 100;
  } else {
    at.pe_min += (pe - at.pe_min) * 30 / 100;
    at.pe_max -= (at.pe_max - pe) * 7 / 100;
  }
  // Keeps the bounds at least about a sixth of the PE apart, so the factor does not jump on tiny
  // changes. For pe 600 with bounds 590 and 610, the spread of 100 is split evenly and gives 550
  // and 650.
  if (at.pe_max - at.pe_min < pe / 6) {
    const int32_t up = std::max(at.pe_max - pe, 0), down = std::max(pe - at.pe_min, 0);
    if (up + down > 0) {
      const int32_t spread = pe / 6;
      at.pe_max = pe + clamp_div(int64_t{spread} * up, up + down);
      at.pe_min = std::max(0, pe - clamp_div(int64_t{spread} * down, up + down));
    }
  }
  // Bits become PE at 1.18 to one: 1000 available bits at a factor of 110 percent make 1298.
  const int32_t desired = static_cast<int32_t>(int64_t{avail} * 118 / 100 * factor / 100);

  // PE correction from the last frame's outcome.
  int corr = 100;
  const int64_t last = at.last_desired_pe, used = int64_t{at.last_dyn_bits} * 118 / 100;
  const int64_t cur = 100LL * std::min(desired, d.pe);
  // Learns from the last frame just when it is comparable: it used bits, the PE wanted now is
  // between 70 and 150 percent of the last one, and prediction and result were not too far apart.
  // The first frame has last_dyn_bits 0 and skips this.
  if (used > 0 && cur > 70 * last && cur < 150 * last && 100 * last > 65 * used && 100 * last < 120 * used) {
    const int64_t ratio = 100 * last / used;
    // Below 100 the last frame cost more bits than its PE promised, so the target has to shrink.
    // The 110 and 90 percent factors leave a dead zone: ratios 91 to 112 give 100, 80 gives 88 and
    // 115 gives 103.
    if (ratio < 100) {
      corr = static_cast<int>(std::max<int64_t>(85, 110 * ratio / 100));
      if (corr >= 100) corr = 100;
    } else {
      corr = 90 * ratio <= 10099 ? 100 : static_cast<int>(std::min<int64_t>(115, 90 * ratio / 100));
    }
  }
  int32_t& cs = at.correction;
  // A change of direction restarts from neutral. After that, growing deviations are taken in at 15
  // percent and shrinking ones at 30, so the correction builds slowly and fades faster: 100 with
  // corr 88 becomes 98.
  if ((corr - 100) * (cs - 100) < 0) cs = 100;
  if (std::abs(corr - 100) > std::abs(cs - 100))
    cs = (85 * cs + 15 * corr) / 100;
  else
    cs = (70 * cs + 30 * corr) / 100;
  cs = std::clamp(cs, 85, 115);

  const int32_t target = static_cast<int32_t>(int64_t{desired} * cs / 100);
  if (target < d.pe && d.constant < d.pe) {
    // A channel pair opens holes at every rate: at 20 kbit/s a channel and below its bits run out
    // long before its estimated PE does, and without holes the global gain is then raised over
    // every band alike, so that the strong low bands lose 2 to 4 dB of their level.
    adapt_thresholds(v, channels, target, d, at.pe_offset, channels == 2 || br.bitrate_per_ch > 20000, el, work);
  }

  for (int ch = 0; ch < channels; ++ch)
    permille[static_cast<size_t>(ch)] = d.pe == d.constant ? 200
        : 200 + clamp_div(int64_t{1000 - 200 * channels} * d.ch_pe[static_cast<size_t>(ch)], d.pe - d.constant);
  if (channels == 1) permille[0] = 1000;
  c.eb[static_cast<size_t>(e)].pe = d.pe;
  // Stores the value before correction, so that the next ratio does not already contain the
  // correction it is meant to find.
  at.last_desired_pe = desired;
}

}  // namespace

// Sets up the reservoir per element for layouts 1 (one single channel), 3 (a pair) and 2 (two
// single channels); returns 1 for another layout. Layout, bitrate and qc.frame_bits must be set
// beforehand.
int aacenc_bitres_init(core_state& c) {
  const int32_t fb = c.qc.frame_bits;
  switch (c.layout) {
    case 1:
    case 3: {
      aacenc_bitres_elem& b = c.qc.br[0];
      const int32_t max_bits = c.layout == 1 ? 6144 : 12288;
      b.bitrate_per_ch = c.layout == 1 ? c.bitrate : c.bitrate / 2;
      b.average = fb - 3;
      b.max_bits = max_bits;
      // The reservoir starts full, at the room between the maximum and an average frame, rounded
      // down to whole bytes. A pair at 128000 bit/s and 44100 Hz has 2972 bits a frame, so 12288 -
      // 2972 = 9316 becomes 9312.
      b.max_level = b.level = std::max(0, (max_bits - fb) & ~7);
      b.share = 0x7FFF;
      return 0;
    }
    case 2:
      for (int e = 0; e < 2; ++e) {
        aacenc_bitres_elem& b = c.qc.br[static_cast<size_t>(e)];
        b.bitrate_per_ch = c.bitrate / 2;
        // The second element takes the odd bit, so the two averages add up to fb - 3.
        b.average = e == 0 ? (fb - 3) / 2 : (fb - 3) - (fb - 3) / 2;
        b.max_bits = 6144;
        b.max_level = b.level = std::max(0, (6144 - fb / 2) & ~7);
        b.share = 0x4000;
      }
      return 0;
    default:
      return 1;
  }
}

// Needs bitrate_per_ch, so aacenc_bitres_init has to run first.
void aacenc_adj_thr_init(std::array<aacenc_adj_thr_elem, 3>& at, int32_t pe_base,
                         const std::array<aacenc_bitres_elem, 3>& br, int elements) {
  for (int e = 0; e < elements; ++e) {
    aacenc_adj_thr_elem& a = at[static_cast<size_t>(e)];
    a.pe_min = pe_base * 80 / 100;
    a.pe_max = pe_base * 120 / 100;
    const int32_t rate = br[static_cast<size_t>(e)].bitrate_per_ch;
    // Low rates per channel lean on a fixed PE offset so the first frames are not starved.
    a.pe_offset = rate < 32000 ? std::max(50, 100 - 100 * rate / 32000) : 0;
    a.correction = 100;
    a.last_desired_pe = 0;
    a.last_dyn_bits = 0;
  }
}

// Settings other than these two default to 0; a new one with another neutral value needs its own
// line here.
void aacenc_core_cfg_defaults(std::array<int32_t, kCoreCfgWords>& cfg) {
  cfg.fill(0);
  cfg[CORE_CFG_BITRATE] = 128000;
  cfg[CORE_CFG_ANALYSIS] = 3;
}

// Sets the bits of the coming frame and splits them over the elements. Frames are whole bytes, so
// the fraction is carried in qc.padding and paid out as an extra byte now and then; call it once
// per frame.
void aacenc_qc_frame_budget(core_state& c, int header_bits) {
  int32_t q = static_cast<int32_t>(int64_t{c.bitrate} * 128 / c.rate);
  const int32_t r = static_cast<int32_t>(int64_t{c.bitrate} * 128 % c.rate);
  // At 128000 bit/s and 44100 Hz, q is 371 and r is 22900. Starting from 0, padding goes to 21200,
  // 42400 and 19500, and the frames get 372, 372 and 371 bytes.
  c.qc.padding -= r;
  if (c.qc.padding <= 0) {
    c.qc.padding += c.rate;
    ++q;
  }
  c.qc.frame_bits = 8 * q;
  const int32_t avail = c.qc.frame_bits - header_bits - 3;
  int32_t given = 0;
  for (int e = c.n_el - 1; e >= 0; --e) {
    aacenc_bitres_elem& b = c.qc.br[static_cast<size_t>(e)];
    // share is a fraction of 32768, so 0x4000 of 2965 bits gives 1482. Element 0 is overwritten
    // below with the remaining 1483, which makes the averages add up to avail without rounding
    // loss.
    b.average = static_cast<int32_t>((int64_t{b.share} * (avail & 0xFFFF) * 2) >> 16);
    if (e > 0) given += b.average;
  }
  c.qc.br[0].average = avail - given;
}

// Counts the side information that does not depend on quantisation. It has to agree bit for bit
// with what aacenc_write_raw_block emits, since that function compares its tally with this sum.
int static_bits(const ch_view* v, int channels, const psy_out_el& el) {
  const bool is_short = v[0].window_seq == EIGHT_SHORT;
  if (channels == 1) return (is_short ? 33 : 29) + tns_side_bits(v[0]);
  int bits;
  if (el.common_window) {
    bits = 32 + (is_short ? 15 : 11);
    // Mode 1 is the one that sends a flag per group and band, as the writer does.
    if (el.ms_mode == 1) bits += v[0].groups * v[0].max_sfb;
  } else {
    bits = 30 + (v[0].window_seq == EIGHT_SHORT ? 15 : 11) + (v[1].window_seq == EIGHT_SHORT ? 15 : 11);
  }
  return bits + tns_side_bits(v[0]) + tns_side_bits(v[1]);
}

// Shared by open and reset. Bad arguments return 1 before c is touched. A reset keeps layout,
// elements, channel history and qc.padding, so it should use the channel count and layout option
// the state was opened with.
static int core_setup(core_state& c, int rate, int bitrate, int in_ch, int coded_ch, int bandwidth,
               int analysis, int layout_option, int stereo_disable, int quality, bool reset) {
  if (in_ch < 1 || in_ch > 2 || coded_ch < 1 || coded_ch > 2) return 1;
  // A bitrate of 0 passes this check; the average frame size is then guarded against zero where it
  // divides.
  if (bitrate != 0 && (bitrate / coded_ch < 8000 || bitrate / coded_ch > 160000)) return 1;
  if (std::find(std::begin(kValidRates), std::end(kValidRates), rate) == std::end(kValidRates)) return 1;
  // At most 5400 bits per channel in a frame of 1024 samples: two channels at 48000 Hz may reach
  // 506250 bit/s.
  if (int64_t{bitrate} > 5400LL * coded_ch * rate / 1024) return 1;
  if (!reset) {
    // Clears everything in one go, so core_state must stay a type that plain zero bytes may fill.
    std::memset(&c, 0, sizeof c);
    c.layout = coded_ch == 1 ? 1 : (layout_option == 0 ? 3 : 2);
    if (c.layout == 1) {
      c.n_el = 1;
      c.el[0] = {ID_SCE, 0, 1, 0, 0};
    } else if (c.layout == 2) {
      c.n_el = 2;
      c.el[0] = {ID_SCE, 0, 1, 0, 0};
      c.el[1] = {ID_SCE, 1, 1, 1, 1};
    } else {
      c.n_el = 1;
      c.el[0] = {ID_CPE, 0, 2, 0, 1};
    }
  }
  c.rate = rate;
  c.bitrate = bitrate;
  c.in_ch = in_ch;
  c.coded_ch = coded_ch;
  c.analysis = analysis;
  c.layout_option = layout_option;
  c.stereo_disable = stereo_disable;
  c.quality = quality;
  // Coded bandwidth from the bit rate per channel.
  const int64_t per_ch = bitrate / coded_ch;
  // x is the bit rate per channel over 8 * rate, and d the ratio at which the full band is coded.
  // For a pair at 48000 Hz with 24000 bit/s per channel, 0.0625 / 0.125 is one half, which gives
  // 12000 Hz. The bandwidth argument is an upper bound, not a request to widen.
  const int64_t x = (per_ch << 31) / (8LL * rate);  // Q31 ratio
  const int64_t d = c.layout == 1 ? 0x129AD42C : c.layout == 2 ? 0x11C710CB : 0x10000000;
  const int64_t frac = std::min<int64_t>(x * 2048 / d, 2048);  // min(1, x / d) in 1/2048
  c.bandwidth = static_cast<int32_t>(std::min<int64_t>({bandwidth, 20000, int64_t{rate / 2} * frac / 2048}));

  const int tns_option = analysis ? 3 : 0;
  psy_cfg_init(c.lcfg, rate, static_cast<int>(per_ch), c.bandwidth, coded_ch, tns_option, false);
  psy_cfg_init(c.scfg, rate, static_cast<int>(per_ch), c.bandwidth, coded_ch, tns_option, true);
  // The spectrum pointers stay unset here; core_encode attaches them on each call.
  if (!reset)
    for (int ch = 0; ch < 2; ++ch) psy_channel_init(c.ch[static_cast<size_t>(ch)], nullptr);

  // Quantiser control.
  aacenc_qc& qc = c.qc;
  qc.max_bits = 6144 * coded_ch;
  qc.end_bits = 3;
  qc.channels = coded_ch;
  qc.elements = c.n_el;
  const int32_t avg = static_cast<int32_t>(int64_t{bitrate} * 1024 / rate);
  qc.frame_bits = avg;
  qc.quality = quality;
  // Percentage that lets a frame reach 5400 bits per channel: a pair averaging 2972 bits gets
  // 1080000 / 2972 = 363.
  qc.max_bitres_factor = 540000 * coded_ch / std::max(avg, 1);
  qc.pe_base = static_cast<int32_t>(int64_t{c.bandwidth} * 10240 / (rate / 2));
  // Order matters: the reservoir reads frame_bits, and the threshold setup reads pe_base and the
  // rates the reservoir stored.
  if (aacenc_bitres_init(c)) return 1;
  aacenc_adj_thr_init(qc.at, qc.pe_base, qc.br, c.n_el);
  qc.fullness = 0;
  for (int e = 0; e < c.n_el; ++e) qc.fullness += qc.br[static_cast<size_t>(e)].level;

  // Stereo pre-processing for a channel pair at low rates.
  const int limit = rate > 24000 ? 120000 : 60000;
  c.prepro_on = c.layout == 3 && stereo_disable == 0 && 2 * bitrate / coded_ch < limit;
  if (c.prepro_on) {
    // Converts a spectral line to Hz, as 1024 lines cover half the sample rate.
    const int wbw = c.lcfg.lowpass_line * rate / 2048;
    aacenc_stereo_prepro_init(c.sp, bitrate, rate, wbw, c.lcfg.coded_bands, c.lcfg.band_count, reset);
  }
  return 0;
}

// Rounds the requested fill to sizes fill elements can have, finds the byte alignment and charges
// the extra bits back to the elements. That way the reservoir update accounts for the whole frame.
// Needs the final bit counts of all elements.
void aacenc_qc_fill(core_state& c) {
  int32_t stat = 3, dyn = 0, ext = 0, fill = 0;
  for (int e = 0; e < c.n_el; ++e) {
    const elem_bits& b = c.eb[static_cast<size_t>(e)];
    stat += b.stat;
    dyn += b.dyn;
    ext += b.ext;
    fill += b.fill;
  }
  int32_t f = fill;
  if (f > 0) {
    // One fill element takes 7 bits plus whole bytes and at most 2167 bits, so the request is
    // split into full ones and a rest. A request of 20 becomes 7 + 2 * 8 = 23.
    const int32_t full = (f - 1) / 2167;
    int32_t rest = f - full * 2167;
    rest = std::max(rest, 7);
    rest = 7 + ((rest - 7 + 7) / 8) * 8;
    f = full * 2167 + rest;
  }
  int32_t align = 7 - ((stat + dyn + ext + f - 1) % 8 + 8) % 8;
  // When rounding and alignment together add exactly a byte, one byte less of fill ends on the
  // same boundary.
  if (align + f - fill == 8 && f > 8) f -= 8;
  align = 7 - ((stat + dyn + ext + f - 1) % 8 + 8) % 8;
  const int32_t diff = align + f - fill;
  if (diff > 0) {
    int with_fill = 0, last = -1;
    for (int e = 0; e < c.n_el; ++e)
      if (c.eb[static_cast<size_t>(e)].fill > 0) { ++with_fill; last = e; }
    if (with_fill > 0) {
      const int32_t share = diff / with_fill;
      for (int e = 0; e < c.n_el; ++e)
        if (c.eb[static_cast<size_t>(e)].fill > 0) c.eb[static_cast<size_t>(e)].fill += share;
      // The division remainder goes to one element, so that the shares add up to diff.
      c.eb[static_cast<size_t>(last)].fill += diff - share * with_fill;
    } else {
      const int32_t share = diff / c.n_el;
      for (int e = 0; e < c.n_el; ++e) c.eb[static_cast<size_t>(e)].fill += share;
      c.eb[0].fill += diff - share * c.n_el;
    }
  }
  c.frame_fill = f;
  c.align_bits = align;
}

// Must run after fill is final. Bits an element did not use raise its level, bits beyond its
// average lower it.
void aacenc_qc_update_bitres(core_state& c) {
  c.qc.fullness = 0;
  for (int e = 0; e < c.n_el; ++e) {
    aacenc_bitres_elem& b = c.qc.br[static_cast<size_t>(e)];
    const elem_bits& eb = c.eb[static_cast<size_t>(e)];
    if (b.average <= 0) {
      b.level = b.max_bits;
    } else {
      b.level += b.average - eb.stat - eb.dyn - eb.ext - eb.fill;
    }
    // The level stays within 0 and its maximum, so that no element is ever refused.
    b.level = std::clamp(b.level, 0, b.max_level);
    c.qc.fullness += b.level;
  }
}

namespace {

// Quantises and counts one channel at its global gain, raising the gain until it fits.
int code_channel(ch_view& v, qc_ch& q, int limit, int max_gain, section_work& work) {
  int bits = 0;
  for (;;) {
    aacenc_quantize_channel(v, q);
    bits = aacenc_count_channel_bits(v, q, work);
    // A higher gain means coarser steps and fewer bits. Quantised values must stay below 8192, the
    // range AAC can code, whatever the bit count. At max_gain the loop ends regardless, so the
    // returned count can exceed the limit.
    if ((bits < limit && q.max_q < 8192) || q.global_gain >= max_gain) break;
    ++q.global_gain;
  }
  return bits;
}

}  // namespace

// Codes one element: builds the views, counts side bits, adapts thresholds, estimates scale
// factors, then quantises within the limits. It leaves views, quantised data and bit counts in c
// for the writer. Returns -1 without coding if the reservoir level is out of range.
int aacenc_qc_element(core_state& c, int e, int sbr_bytes, int32_t room, core_scratch_a& sa,
                      core_scratch_b& sb) {
  const element& el = c.el[static_cast<size_t>(e)];
  const int n = el.channels;
  ch_view* v = &c.view[static_cast<size_t>(el.ch0)];
  qc_ch* q = &c.q[static_cast<size_t>(el.ch0)];
  const psy_out_el& eo = c.el_out[static_cast<size_t>(e)];
  aacenc_bitres_elem& br = c.qc.br[static_cast<size_t>(e)];
  elem_bits& eb = c.eb[static_cast<size_t>(e)];
  if (br.level < 0 || br.level > br.max_level) return -1;
  for (int ch = 0; ch < n; ++ch) {
    const int idx = el.ch0 + ch;
    make_view(c.psy_out[static_cast<size_t>(idx)], sb.spectrum[static_cast<size_t>(idx)].data(), v[ch],
              sb.transform.data());
    form_factors(v[ch]);
  }
  eb.stat = static_bits(v, n, eo);
  // The payload travels in a fill element: 7 bits, the bytes, and 8 more bits for the longer count
  // from 15 bytes on. So 14 bytes cost 119 bits and 20 bytes cost 175.
  eb.ext = sbr_bytes == 0 ? 0 : 8 * sbr_bytes + 7 + (sbr_bytes >= 15 ? 8 : 0);
  eb.dyn = 0;
  std::array<int, 2> permille{1000, 0};
  aacenc_adjust_thresholds(c, sb.pe, e, v, n, eo, br.average - eb.stat - eb.ext, eb.stat + eb.ext, permille,
                           sb.adapt);
  // What the reservoir allows, less 7 bits, the longest byte alignment.
  const int32_t pool = br.average + br.level - eb.stat - eb.ext - 7;
  // What the element may take at most: its own maximum and what the frame has left.
  const int32_t hard = std::min(br.max_bits, room) - eb.stat - eb.ext;
  // All channels' scale factors before any quantisation: the estimation works where the
  // quantised spectra will go.
  for (int ch = 0; ch < n; ++ch) aacenc_estimate_scf(v[ch], q[ch], sa.scf, c.quality);
  for (int ch = 0; ch < n; ++ch) {
    const int32_t share = permille[static_cast<size_t>(ch)];
    // Each channel gets its per-mille part of the tighter bound: 600 of pool 3000 and hard 2500
    // gives min(1800, 1500) = 1500.
    const int32_t limit = std::max<int32_t>(1, std::min<int64_t>(int64_t{share} * pool / 1000, int64_t{share} * hard / 1000));
    // The 8-bit global_gain field bounds the gain.
    const int max_gain = 255 - 164 - 4 * v[ch].exp;
    eb.dyn += code_channel(v[ch], q[ch], limit, max_gain, sb.sections);
  }
  // A pair whose channels together still pass the hard limit: raise both further.
  while (eb.dyn > hard) {
    bool raised = false;
    eb.dyn = 0;
    for (int ch = 0; ch < n; ++ch) {
      if (q[ch].global_gain < 255 - 164 - 4 * v[ch].exp) {
        ++q[ch].global_gain;
        raised = true;
      }
      aacenc_quantize_channel(v[ch], q[ch]);
      eb.dyn += aacenc_count_channel_bits(v[ch], q[ch], sb.sections);
    }
    if (!raised) break;
  }
  c.qc.at[static_cast<size_t>(e)].last_dyn_bits = eb.dyn;
  // Fill is what the reservoir has no room for. With average 2965, 2000 bits used and 12 bits of
  // room left, 953 have to be filled.
  eb.fill = std::max(0, br.average - (eb.stat + eb.dyn + eb.ext) - (br.max_level - br.level));
  // Runs after threshold adjustment because it needs eb.pe; the state it updates is applied to the
  // PCM of the next frame.
  if (el.type == ID_CPE && c.prepro_on)
    aacenc_stereo_prepro_update(c.sp, c.psy_out[0].win_energy, c.psy_out[1].win_energy,
                                c.psy_out[0].hp_energy, c.psy_out[1].hp_energy, v[0].exp, v[1].exp, eb.pe,
                                eo.activity);
  return 0;
}

// Writes the elements, fill, end marker and padding, counting bits as it goes. Returns 0 when the
// count matches the budgeted sum, -1 when it does not, and 1 for an unknown element type, in which
// case bytes is not set.
int aacenc_write_raw_block(const core_state& c, uint8_t* buffer, int start_bit, int& bytes, const uint8_t* sbr_payload) {
  aacenc_core_bw bw{};
  aacenc_core_bw_init(bw, buffer, kFrameMaxBytes, start_bit);
  int written = 0;
  int32_t expected = 3 + c.frame_fill + c.align_bits;
  for (int e = 0; e < c.n_el; ++e) {
    const element& el = c.el[static_cast<size_t>(e)];
    const elem_bits& eb = c.eb[static_cast<size_t>(e)];
    expected += eb.stat + eb.dyn + eb.ext;
    const ch_view* v = &c.view[static_cast<size_t>(el.ch0)];
    const qc_ch* q = &c.q[static_cast<size_t>(el.ch0)];
    const psy_out_el& eo = c.el_out[static_cast<size_t>(e)];
    if (el.type != ID_SCE && el.type != ID_CPE) return 1;
    written += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(el.type), 3);
    written += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(el.tag), 4);
    if (el.type == ID_SCE) {
      written += aacenc_write_ics(0, v[0], q[0], bw);
      if (eb.ext > 0 && sbr_payload) written += aacenc_write_fill(sbr_payload, eb.ext, bw);
      continue;
    }
    written += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(eo.common_window), 1);
    if (eo.common_window) {
      written += write_ics_info(v[0], bw);
      written += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(eo.ms_mode), 2);
      if (eo.ms_mode == 1) {
        const bool is_short = v[0].window_seq == EIGHT_SHORT;
        for (int g = 0; g < v[0].groups; ++g)
          for (int b = 0; b < v[0].max_sfb; ++b)
            written += aacenc_sbr_bits_put(bw, eo.ms_flags[static_cast<size_t>((is_short ? 16 * g : 0) + b)], 1);
      }
    }
    written += aacenc_write_ics(eo.common_window, v[0], q[0], bw);
    written += aacenc_write_ics(eo.common_window, v[1], q[1], bw);
    if (eb.ext > 0 && sbr_payload) written += aacenc_write_fill(sbr_payload, eb.ext, bw);
  }
  written += aacenc_write_fill(nullptr, c.frame_fill, bw);
  written += aacenc_sbr_bits_put(bw, 7, 3);
  // Aligns the block's own length, which differs from the buffer position when start_bit is not on
  // a byte boundary.
  const int pad = (8 - written % 8) % 8;
  written += aacenc_sbr_bits_put(bw, 0, pad);
  // Up to the next byte of the buffer when the block began inside one; not part of the block.
  const int phys = bw.write_bit == 7 ? 0 : bw.write_bit + 1;
  aacenc_sbr_bits_put(bw, 0, phys);
  bytes = written / 8;
  return written == expected ? 0 : -1;
}

// Encodes one frame and returns the size of the raw block in bytes, header not included. The PCM
// may be changed in place by the stereo pre-processing.
int core_encode(core_state& c, core_scratch_a& sa, core_scratch_b& sb, const int16_t* pcm,
                uint8_t* buffer, int start_bit, int header_bits, const uint8_t* sbr_payload, int sbr_bytes) {
  // The buffers belong to the scratch areas passed in, so the pointers are set anew on each call
  // and hold just for its duration.
  for (int ch = 0; ch < 2; ++ch) {
    c.ch[static_cast<size_t>(ch)].spectrum = sb.spectrum[static_cast<size_t>(ch)].data();
    c.q[static_cast<size_t>(ch)].quant = sa.quant[static_cast<size_t>(ch)].data();
  }
  int16_t* mut = const_cast<int16_t*>(pcm);  // the library's own PCM buffer
  // Analysis of every element.
  for (int e = 0; e < c.n_el; ++e) {
    const element& el = c.el[static_cast<size_t>(e)];
    // Has to come before psy_analyse, which should see the processed samples.
    if (el.type == ID_CPE && c.prepro_on) aacenc_stereo_prepro_apply(c.sp, mut, 1024);
    psy_channel* chs[2] = {&c.ch[static_cast<size_t>(el.ch0)], &c.ch[static_cast<size_t>(el.ch1)]};
    const int16_t* p[2] = {pcm + el.ch0, pcm + el.ch1};
    psy_analyse(c.lcfg, c.scfg, chs, el.channels, p, 2, el.type == ID_CPE,
                &c.psy_out[static_cast<size_t>(el.ch0)], c.el_out[static_cast<size_t>(e)], sb.transform.data());
  }
  // The payload starts behind what the transport reserved: that is the header to budget, also
  // where the transport's own count leaves it out (the first ADIF frame).
  const int reserved = start_bit > header_bits + 48 ? start_bit : header_bits;
  aacenc_qc_frame_budget(c, reserved);

  // The frame, header included, must fit both its bit maximum and the 1536-byte unit; the
  // writer never wraps onto the frame's start.
  const int32_t frame_cap = std::min(c.qc.max_bits, 8 * kFrameMaxBytes - std::max(start_bit, header_bits)) - 3 - 7;
  int32_t used_by_earlier = 0;
  if (!sbr_payload) sbr_bytes = 0;
  const int share = c.n_el > 0 ? sbr_bytes / c.n_el : 0;
  int remaining = sbr_bytes;
  for (int e = 0; e < c.n_el; ++e) {
    aacenc_qc_element(c, e, std::min(share, remaining), frame_cap - used_by_earlier, sa, sb);
    remaining -= share;
    const elem_bits& eb = c.eb[static_cast<size_t>(e)];
    // Later elements get as room what the earlier ones left of the cap.
    used_by_earlier += eb.stat + eb.dyn + eb.ext;
  }
  aacenc_qc_fill(c);
  // Fill never takes the frame past its cap.
  int32_t total = 3 + c.align_bits;
  for (int e = 0; e < c.n_el; ++e)
    total += c.eb[static_cast<size_t>(e)].stat + c.eb[static_cast<size_t>(e)].dyn + c.eb[static_cast<size_t>(e)].ext;
  // The actual alignment is already in total, so the 7 bits reserved for it are given back.
  int32_t fill_room = frame_cap + 7 - total;
  if (c.frame_fill > fill_room) {
    // Cuts to a size one fill element can have: room for 30 bits gives 7 + 2 * 8 = 23, and less
    // than 7 gives none.
    c.frame_fill = fill_room >= 7 ? 7 + ((fill_room - 7) / 8) * 8 : 0;
    int32_t rest = c.frame_fill;
    for (int e = 0; e < c.n_el; ++e) {
      elem_bits& b = c.eb[static_cast<size_t>(e)];
      // Splits the reduced fill over the elements again, so that the reservoir update charges the
      // new amount.
      b.fill = e == c.n_el - 1 ? rest : std::min(b.fill, rest);
      rest -= b.fill;
    }
  }

  int bytes = 0;
  aacenc_write_raw_block(c, buffer, start_bit, bytes, sbr_payload);  // a mismatch is not the caller's to see
  aacenc_qc_update_bitres(c);
  return bytes;
}

// Starts from a cleared state. Returns 0 on success and 1 if a setting is rejected, leaving c as
// it was.
int aacenc_core_open(core_state& c, int rate, int bitrate, int in_ch, int coded_ch, int bandwidth,
                     int analysis, int layout_option, int stereo_disable, int quality) {
  return core_setup(c, rate, bitrate, in_ch, coded_ch, bandwidth, analysis, layout_option,
                    stereo_disable, quality, false);
}

// Applies new settings to an open state: reservoir, PE bounds and correction start afresh, while
// the channel history carries on.
int aacenc_core_reset(core_state& c, int rate, int bitrate, int in_ch, int coded_ch, int bandwidth,
                      int analysis, int layout_option, int stereo_disable, int quality) {
  return core_setup(c, rate, bitrate, in_ch, coded_ch, bandwidth, analysis, layout_option,
                    stereo_disable, quality, true);
}

}  // namespace aacenc
