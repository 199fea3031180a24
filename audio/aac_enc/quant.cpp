#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "aac_enc/math.h"
#include "aac_enc/qc.h"
#include "aac_enc/tables.h"
#include "audio/aac_tables.h"
#include "audio/fixed.h"

namespace aacenc {
namespace {

constexpr int32_t kRounding = 0x33E425C0;  // 0.4054
constexpr int kNoScf = -32768;

// 0.8 x a distortion.
int64_t d08(int32_t d) { return int64_t{d} * 4 / 5; }

// Local search around the estimated scale factor for the one of least distortion.
int local_search(const int32_t* lines, int n, int s, int lowest, int32_t thr) {
  const int32_t d0 = aacenc_band_distortion(lines, n, s);
  if (d08(d0) > thr) {
    int best = s;
    int32_t best_d = d0;
    for (int t = s + 1; t <= s + 3; ++t) {
      const int32_t d = aacenc_band_distortion(lines, n, t);
      if (d < best_d) {
        best_d = d;
        best = t;
      }
      if (d08(d) <= thr) break;
    }
    if (d08(best_d) > thr && s - 1 >= lowest) {
      const int32_t d = aacenc_band_distortion(lines, n, s - 1);
      if (d < best_d) best = s - 1;
    }
    return best;
  }
  const int64_t limit = std::min<int64_t>(d0, d08(thr));
  int cur = s;
  for (int t = s + 1; t <= s + 3; ++t)
    if (d08(aacenc_band_distortion(lines, n, t)) < limit) cur = t;
  return cur;
}

int g_bits(int v) { return v >= 24 ? v : (v + 21) >> 1; }

int scf_len(int diff) {
  return aac_scalefactor_book[static_cast<size_t>(std::clamp(diff, -60, 60) + 60)].length;
}

// Bands of one channel during the merging passes of the scale factors.
struct merge_ctx {
  const ch_view& v;
  int nb;
  std::array<int32_t, kMaxFlatBands>& sf;
  std::array<int32_t, kMaxFlatBands>& lowest;
  std::array<int32_t, kMaxFlatBands>& dist;
  std::array<int32_t, kMaxFlatBands>& o;
  std::array<int32_t, kMaxFlatBands>& old;
  std::array<int32_t, kMaxFlatBands>& nd;

  // Estimated spectral bits of a band going from scale factor a to b.
  int spec_delta(int i, int a, int b) const {
    const size_t bi = static_cast<size_t>(i);
    return v.nl[bi] * (g_bits(8 * o[bi] - 3 * b) - g_bits(8 * o[bi] - 3 * a)) * 7 / 80;
  }
  // Scale-factor bits of the whole difference chain.
  int chain_bits() const {
    int bits = 0, last = kNoScf;
    for (int i = 0; i < nb; ++i) {
      const int x = sf[static_cast<size_t>(i)];
      if (x == kNoScf) continue;
      if (last != kNoScf) bits += scf_len(last - x);
      last = x;
    }
    return bits;
  }
  int32_t distortion(int i, int s) const {
    const size_t bi = static_cast<size_t>(i);
    return aacenc_band_distortion(v.lines + v.off[bi], v.off[bi + 1] - v.off[bi], s);
  }
};

void aacenc_assimilate_single_scf(merge_ctx& m) {
  for (int i = 0; i < m.nb; ++i) {
    const size_t bi = static_cast<size_t>(i);
    const int cur = m.sf[bi];
    if (cur == kNoScf) continue;
    int prev = kNoScf, next = kNoScf;
    for (int j = i - 1; j >= 0 && prev == kNoScf; --j) prev = m.sf[static_cast<size_t>(j)];
    for (int j = i + 1; j < m.nb && next == kNoScf; ++j) next = m.sf[static_cast<size_t>(j)];
    int floor_v = m.lowest[bi];
    int neigh = std::min(prev == kNoScf ? cur : prev, next == kNoScf ? cur : next);
    floor_v = std::max(floor_v, neigh);
    const int base_bits = m.chain_bits();
    for (int t = cur - 1; t >= floor_v; --t) {
      m.sf[bi] = t;
      const int delta = m.spec_delta(i, cur, t) + m.chain_bits() - base_bits;
      if (delta > 9) break;
      const int32_t d = m.distortion(i, t);
      if (d < m.dist[bi]) {
        m.dist[bi] = d;
        i = -1;  // a kept change restarts the pass
        break;
      }
      m.sf[bi] = cur;
    }
    if (i >= 0) m.sf[bi] = cur;
  }
}

void aacenc_assimilate_multiple_scf(merge_ctx& m) {
  int smax = kNoScf, smin = 1 << 20;
  for (int i = 0; i < m.nb; ++i) {
    const int x = m.sf[static_cast<size_t>(i)];
    if (x == kNoScf) continue;
    smax = std::max(smax, x);
    smin = std::min(smin, x);
  }
  for (int c = smax - 1; c > smin; --c) {
    int i = 0;
    while (i < m.nb) {
      // A maximal run of bands above c (bands without a scale factor are passed over).
      if (m.sf[static_cast<size_t>(i)] == kNoScf || m.sf[static_cast<size_t>(i)] <= c) { ++i; continue; }
      int j = i;
      bool eligible = true;
      while (j < m.nb && (m.sf[static_cast<size_t>(j)] == kNoScf || m.sf[static_cast<size_t>(j)] > c)) {
        if (m.sf[static_cast<size_t>(j)] != kNoScf && m.lowest[static_cast<size_t>(j)] > c) eligible = false;
        ++j;
      }
      if (eligible) {
        auto& old = m.old;
        auto& nd = m.nd;
        old = m.sf;
        nd.fill(0);
        const int base = m.chain_bits();
        int spec = 0;
        int64_t old_sum = 0, new_sum = 0;
        bool ok = true;
        for (int k = i; k < j && ok; ++k) {
          const size_t bk = static_cast<size_t>(k);
          if (old[bk] == kNoScf) continue;
          spec += m.spec_delta(k, old[bk], c);
          m.sf[bk] = c;
          nd[bk] = m.distortion(k, c);
          ok = nd[bk] <= m.v.thr[bk];
          old_sum += m.dist[bk];
          new_sum += nd[bk];
        }
        if (ok && spec + m.chain_bits() - base <= 9 && new_sum < old_sum) {
          for (int k = i; k < j; ++k)
            if (old[static_cast<size_t>(k)] != kNoScf) m.dist[static_cast<size_t>(k)] = nd[static_cast<size_t>(k)];
        } else {
          m.sf = old;
        }
      }
      i = j;
    }
  }
}

}  // namespace

void make_view(aacenc_psy_out_ch& psy, int32_t* spectrum, ch_view& v, int32_t* scratch) {
  v.groups = psy.groups;
  v.bands = psy.band_count;
  v.max_sfb = psy.coded_bands;
  v.window_seq = psy.window_seq;
  v.window_shape = psy.window_shape;
  v.grouping = psy.grouping;
  v.exp = psy.exp;
  v.group_len = psy.group_len;
  v.tns = psy.tns;
  const bool is_short = psy.window_seq == EIGHT_SHORT;
  int32_t* natural = scratch;
  if (is_short) std::memcpy(natural, spectrum, 1024 * sizeof(int32_t));
  v.energy = psy.energy.data();
  v.thr = psy.threshold.data();
  v.spread = psy.spread.data();
  v.min_snr = psy.min_snr.data();
  v.lines = spectrum;
  int pos = 0, w0 = 0;
  for (int g = 0; g < v.groups; ++g) {
    const int glen = v.group_len[static_cast<size_t>(g)];
    for (int b = 0; b < v.bands; ++b) {
      const size_t i = static_cast<size_t>(g * v.bands + b);
      v.off[i] = static_cast<int16_t>(pos);
      const int lo = psy.offset[b], hi = psy.offset[b + 1];
      if (is_short) {
        for (int w = w0; w < w0 + glen; ++w)
          for (int k = lo; k < hi; ++k) v.lines[pos++] = natural[128 * w + k];
      } else {
        pos = hi;
      }
    }
    w0 += glen;
  }
  v.off[static_cast<size_t>(v.groups * v.bands)] = static_cast<int16_t>(pos);
}

namespace {

// Half the reconstruction levels q^(4/3) 2^(-3 - k/4), q = 1 .. 4, in Q31 (row k for scale
// factors with (-s) mod 4 = k): their sums are the decision limits between neighbouring levels.
constexpr int32_t kRecon[4][4] = {
    {0x10000000, 0x285145D8, 0x453A5D29, 0x6597FA5D},
    {0x0D744FCD, 0x21E71F26, 0x3A36ABD9, 0x556E0424},
    {0x0B504F33, 0x1C823E07, 0x30F39A55, 0x47D66B0F},
    {0x09837F05, 0x17F910D7, 0x2929C7A9, 0x3C686FCE},
};
// m^(3/4) on [0.5, 1) in Q28 from the Q15 mantissa: two multiply-adds.
constexpr int32_t kPowC2 = -149203943, kPowC1 = 0x20935979, kPowC0 = 0x01EE3822;
// m / 2 from t = m^(3/4) / 2 - 1/4, all Q31: the reconstruction in the mantissa's scale.
constexpr int32_t kRecC3 = static_cast<int32_t>(0xF001F751u), kRecC2 = 0x293122B8,
                  kRecC1 = 0x43D74928, kRecC0 = 0x196AA088;

// Levels and decision limits of one scale factor.
struct band_levels {
  std::array<int32_t, 4> level;  // half levels
  std::array<int32_t, 4> limit;
};

band_levels levels_of(int s) {
  band_levels b{};
  const int k = (-s) & 3;
  const int j = ((-s) >> 2) - 2;
  for (size_t i = 0; i < 4; ++i) b.level[i] = fx::shr(kRecon[k][i], j);  // left shifts saturate
  b.limit = {b.level[0], fx::add_sat(b.level[0], b.level[1]), fx::add_sat(b.level[1], b.level[2]),
             fx::add_sat(b.level[2], b.level[3])};
  return b;
}

// A magnitude above the fourth limit: |x|^(3/4) 2^(-3s/16) + 0.4054, truncated.
struct big_q {
  int q;
  int n;       // normalising shift
  int32_t m;   // mantissa in [0.5, 1), Q31
  int e_int;   // e / 16
  int e_frac;  // e mod 16
};

big_q quantize_big(int32_t ax, int s) {
  big_q r{};
  r.n = fx::norm32(ax);
  r.m = ax << r.n;
  const int32_t m16 = r.m >> 16;
  const int32_t p = kPowC0 + static_cast<int32_t>(
      (int64_t{kPowC1 + static_cast<int32_t>((int64_t{kPowC2} * m16) >> 16)} * m16) >> 16);
  const int e = 3 * (s + 4 * r.n) + 496;
  r.e_int = e >> 4;
  r.e_frac = e & 15;
  const int64_t scaled = (int64_t{p} * 8 * (pow2_sixteenth_q31[static_cast<size_t>(r.e_frac)] >> 16)) >> 16;
  // Only a full-scale line under a saturated fourth limit comes here with e / 16 above 32.
  const int64_t rounding = r.e_int > 32 ? int64_t{kRounding} << std::min(r.e_int - 32, 30)
                                        : fx::shr(kRounding, 32 - r.e_int);
  const int64_t q = (scaled + rounding) >> std::clamp(r.e_int - 1, 0, 62);
  // The polynomial's error may lift the top of the range a step: the bitstream stops at 8191.
  r.q = static_cast<int>(std::min<int64_t>(q, 8191));
  return r;
}

int quantize_with(const band_levels& b, int32_t ax, int s) {
  // At the finest scale factors the levels shift out to 0: a zero line must still give 0.
  if (ax == 0 || ax < b.limit[0]) return 0;
  if (ax < b.limit[1]) return 1;
  if (ax < b.limit[2]) return 2;
  if (ax < b.limit[3]) return 3;
  return quantize_big(ax, s).q;
}

// mulhi16(a, b) = (a (b >> 16)) >> 16; an error's square is twice that of itself, saturating.
constexpr int32_t mulhi16(int32_t a, int32_t b) {
  return static_cast<int32_t>((int64_t{a} * (b >> 16)) >> 16);
}
constexpr int32_t square_err(int32_t d) { return fx::sat32(int64_t{mulhi16(d, d)} * 2); }

}  // namespace

int quantize_line(int32_t x, int s) {
  return quantize_with(levels_of(s), fx::abs_sat(x), s);
}

int aacenc_quantize_band(int s, int n, const int32_t* lines, int16_t* out) {
  const band_levels b = levels_of(s);
  int mx = 0;
  for (int i = 0; i < n; ++i) {
    const int q = quantize_with(b, fx::abs_sat(lines[i]), s);
    out[i] = static_cast<int16_t>(lines[i] < 0 ? -q : q);
    mx = std::max(mx, q);
  }
  return mx;
}

int32_t aacenc_band_distortion(const int32_t* lines, int n, int s) {
  if (n <= 0) return fx::kMax32;
  const band_levels b = levels_of(s);
  int32_t sum = 0;
  for (int i = 0; i < n; ++i) {
    const int32_t ax = fx::abs_sat(lines[i]);
    int32_t term;
    if (ax == 0 || ax < b.limit[0]) {
      term = square_err(ax);
    } else if (ax < b.limit[3]) {
      const size_t lv = ax < b.limit[1] ? 0 : ax < b.limit[2] ? 1 : 2;
      term = square_err(fx::sub_sat(ax, fx::shl_sat(b.level[lv], 1)));
    } else {
      // Reconstruct in the mantissa's scale: v = q^(4/3)-domain value / 4, t = 2v - 1/4, and a
      // cubic in t gives the reconstructed mantissa / 2.
      const big_q r = quantize_big(ax, s);
      const int32_t qs = fx::shl_sat(r.q, r.e_int - 1);
      const int32_t v = fx::shl_sat(mulhi16(qs, pow2_sixteenth_q31[static_cast<size_t>(16 - r.e_frac)]), 1);
      const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(v) * 2u + 0xE0000000u);
      const int32_t y1 = fx::add_sat(mulhi16(kRecC3, t) * 2, kRecC2);
      const int32_t y2 = fx::add_sat(mulhi16(y1, t) * 2, kRecC1);
      const int32_t y = fx::add_sat(mulhi16(y2, fx::shl_sat(t, 1)) * 2, kRecC0);
      // (m/2 - y) is half the error in the mantissa's scale: its square is a quarter of the
      // error energy, so it is brought back to the line scale by 2n - 2, as the small levels are.
      term = fx::shl_sat(fx::shr(fx::shr(square_err(fx::sub_sat(r.m >> 1, y)), r.n), r.n), 2);
    }
    sum = fx::add_sat(sum, term);
  }
  return sum;
}

void form_factors(ch_view& v) {
  const int nb = v.groups * v.bands;
  for (int i = 0; i < nb; ++i) {
    const size_t bi = static_cast<size_t>(i);
    const int lo = v.off[bi], hi = v.off[bi + 1], width = hi - lo;
    if (v.energy[bi] <= v.thr[bi] || width == 0) {
      v.ff[bi] = 0;
      v.nl[bi] = 1;
      continue;
    }
    int64_t ff = 0;
    for (int k = lo; k < hi; ++k) {
      const int32_t ax = fx::abs_sat(v.lines[k]);
      ff += aacenc_sqrt(ax) >> 8;
    }
    v.ff[bi] = fx::sat32(ff);
    // Relevant lines: ff / (sqrt(sqrt(E / width)) >> 8).
    const int32_t root = aacenc_sqrt(aacenc_sqrt(v.energy[bi] / width)) >> 8;
    const int64_t nl = root > 0 ? ff / root : width;
    v.nl[bi] = static_cast<int16_t>(std::clamp<int64_t>(nl, 1, width));
  }
}

void aacenc_estimate_scf(ch_view& v, qc_ch& q, scf_work& w, int quality) {
  const int nb = v.groups * v.bands;
  int smin = 1 << 20, smax = kNoScf;
  auto& sf = w.sf;
  for (int i = 0; i < nb; ++i) {
    const size_t bi = static_cast<size_t>(i);
    sf[bi] = kNoScf;
    if (i % v.bands >= v.max_sfb) continue;
    int32_t mx = 0;
    for (int k = v.off[bi]; k < v.off[bi + 1]; ++k) mx = std::max(mx, fx::abs_sat(v.lines[k]));
    if (mx == 0 || v.energy[bi] <= v.thr[bi] || v.ff[bi] <= 0) continue;
    int s = ((aacenc_ilog4(v.thr[bi]) + 11) - (aacenc_ilog4(v.ff[bi]) + 32)) * 8 / 12;
    const int lowest = aacenc_ilog4(mx) - 68;
    s = std::max(s, lowest);
    if (quality > 0) s = local_search(v.lines + v.off[bi], v.off[bi + 1] - v.off[bi], s, lowest, v.thr[bi]);
    sf[bi] = s;
    smin = std::min(smin, s);
  }
  if (quality > 1) {
    merge_ctx m{v, nb, sf, w.lowest, w.dist, w.o, w.old, w.nd};
    for (int i = 0; i < nb; ++i) {
      const size_t bi = static_cast<size_t>(i);
      if (sf[bi] == kNoScf) continue;
      int32_t mx = 0;
      for (int k = v.off[bi]; k < v.off[bi + 1]; ++k) mx = std::max(mx, fx::abs_sat(v.lines[k]));
      m.lowest[bi] = aacenc_ilog4(mx) - 68;
      m.dist[bi] = m.distortion(i, sf[bi]);
      m.o[bi] = (aacenc_ilog4(v.energy[bi]) - aacenc_ilog4(v.ff[bi]) - 21) / 4;
    }
    aacenc_assimilate_single_scf(m);
    aacenc_assimilate_multiple_scf(m);
    smin = 1 << 20;
    for (int i = 0; i < nb; ++i)
      if (sf[static_cast<size_t>(i)] != kNoScf) smin = std::min(smin, sf[static_cast<size_t>(i)]);
  }
  for (int i = 0; i < nb; ++i) {
    const size_t bi = static_cast<size_t>(i);
    if (sf[bi] == kNoScf) continue;
    sf[bi] = std::min(sf[bi], smin + 60);
    smax = std::max(smax, sf[bi]);
  }
  q.global_gain = smax == kNoScf ? 0 : smax;
  for (int i = 0; i < nb; ++i) {
    const size_t bi = static_cast<size_t>(i);
    if (sf[bi] == kNoScf) {
      q.scf[bi] = 0;
      for (int k = v.off[bi]; k < v.off[bi + 1]; ++k) v.lines[k] = 0;
    } else {
      q.scf[bi] = static_cast<int16_t>(q.global_gain - sf[bi]);
    }
  }
}

int aacenc_quantize_channel(const ch_view& v, qc_ch& q) {
  const int nb = v.groups * v.bands;
  int mx = 0;
  for (int i = 0; i < nb; ++i) {
    const size_t bi = static_cast<size_t>(i);
    const int lo = v.off[bi], n = v.off[bi + 1] - lo;
    if (i % v.bands >= v.max_sfb) {
      std::fill_n(q.quant + lo, n, int16_t{0});
      q.maxv[bi] = 0;
      continue;
    }
    const int m = aacenc_quantize_band(q.global_gain - q.scf[bi], n, v.lines + lo, q.quant + lo);
    q.maxv[bi] = static_cast<uint16_t>(m);
    mx = std::max(mx, m);
  }
  q.max_q = mx;
  return mx;
}

}  // namespace aacenc
