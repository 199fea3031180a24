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
  std::array<int, kMaxFlatBands>& sf;
  std::array<int, kMaxFlatBands> lowest;
  std::array<int32_t, kMaxFlatBands> dist;
  std::array<int, kMaxFlatBands> o;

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
        std::array<int, kMaxFlatBands> old = m.sf;
        std::array<int32_t, kMaxFlatBands> nd{};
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

int quantize_line(int32_t x, int s) {
  const int64_t ax = std::llabs(static_cast<int64_t>(x));
  if (ax == 0) return 0;
  const int32_t a = static_cast<int32_t>(std::min<int64_t>(ax, fx::kMax32));
  const int sh = fx::norm32(a) & ~1;
  const int32_t m = a << sh;
  const int32_t r2 = aacenc_sqrt(m);
  const int32_t m34 = fx::mul_q31(r2, aacenc_sqrt(r2));
  const int u = 12 * sh + 3 * s;
  const int f = u >> 4;
  const int32_t v = fx::mul_q31(m34, pow2_sixteenth_q31[static_cast<size_t>(u & 15)]);
  int64_t t;
  if (f >= 0) t = f > 40 ? 0 : int64_t{v} >> f;
  else if (-f > 24) return 8191;
  else t = int64_t{v} << -f;
  return static_cast<int>(std::min<int64_t>((t + kRounding) >> 31, 8191));
}

int aacenc_quantize_band(int s, int n, const int32_t* lines, int16_t* out) {
  int mx = 0;
  for (int i = 0; i < n; ++i) {
    const int q = quantize_line(lines[i], s);
    out[i] = static_cast<int16_t>(lines[i] < 0 ? -q : q);
    mx = std::max(mx, q);
  }
  return mx;
}

int64_t dequantize(int q, int s) {
  if (q == 0) return 0;
  const int c = -s;
  const int a = c >= 0 ? c / 4 : -((-c + 3) / 4);  // floor(c / 4)
  const int b = c - 4 * a;
  const uint64_t t = uint64_t{pow43_q13[static_cast<size_t>(std::min(q, 8191))]} *
                     static_cast<uint64_t>(pow2_quarter_q31[static_cast<size_t>(b)]);
  const int shift = 13 + a;
  if (shift >= 0) return shift > 62 ? 0 : static_cast<int64_t>(t >> shift);
  if (-shift > 8) return int64_t{1} << 62;
  return static_cast<int64_t>(t << -shift);
}

int32_t aacenc_band_distortion(const int32_t* lines, int n, int s) {
  if (n <= 0) return fx::kMax32;
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t ax = std::llabs(static_cast<int64_t>(lines[i]));
    const int64_t d = ax - dequantize(quantize_line(lines[i], s), s);
    const int64_t ad = std::min<int64_t>(std::llabs(d), int64_t{1} << 40);
    sum += (ad * ad) >> 31;
    if (sum >= fx::kMax32) return fx::kMax32;
  }
  return static_cast<int32_t>(sum);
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

void aacenc_estimate_scf(ch_view& v, qc_ch& q, int quality) {
  const int nb = v.groups * v.bands;
  int smin = 1 << 20, smax = kNoScf;
  std::array<int, kMaxFlatBands> sf{};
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
    merge_ctx m{v, nb, sf, {}, {}, {}};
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
