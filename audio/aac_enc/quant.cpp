#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "aac_enc/math.h"
#include "aac_enc/qc.h"
#include "aac_enc/tables.h"
#include "audio/fixed.h"

namespace aacenc {
namespace {

constexpr int32_t kRounding = 0x33E425C0;  // 0.4054
constexpr int kNoScf = -32768;

// 0.8 x a distortion.
int64_t d08(int32_t d) { return int64_t{d} * 4 / 5; }

// Local search around the estimated scale factor for the one of least distortion.
int local_search(const int32_t* lines, int n, int s, int lowest, int32_t thr) {
  const int32_t d0 = band_distortion(lines, n, s);
  if (d08(d0) > thr) {
    int best = s;
    int32_t best_d = d0;
    for (int t = s + 1; t <= s + 3; ++t) {
      const int32_t d = band_distortion(lines, n, t);
      if (d < best_d) {
        best_d = d;
        best = t;
      }
      if (d08(d) <= thr) break;
    }
    if (d08(best_d) > thr && s - 1 >= lowest) {
      const int32_t d = band_distortion(lines, n, s - 1);
      if (d < best_d) best = s - 1;
    }
    return best;
  }
  const int64_t limit = std::min<int64_t>(d0, d08(thr));
  int cur = s;
  for (int t = s + 1; t <= s + 3; ++t)
    if (d08(band_distortion(lines, n, t)) < limit) cur = t;
  return cur;
}

}  // namespace

void make_view(const psy_out_ch& psy, int32_t* spectrum, ch_view& v) {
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
  int32_t natural[1024];
  if (is_short) std::memcpy(natural, spectrum, sizeof natural);
  v.lines = spectrum;
  int pos = 0, w0 = 0;
  for (int g = 0; g < v.groups; ++g) {
    const int glen = v.group_len[static_cast<size_t>(g)];
    for (int b = 0; b < v.bands; ++b) {
      const size_t i = static_cast<size_t>(g * v.bands + b);
      const size_t src = static_cast<size_t>((is_short ? 16 * g : 0) + b);
      v.off[i] = static_cast<int16_t>(pos);
      const int lo = psy.offset[b], hi = psy.offset[b + 1];
      if (is_short) {
        for (int w = w0; w < w0 + glen; ++w)
          for (int k = lo; k < hi; ++k) v.lines[pos++] = natural[128 * w + k];
      } else {
        pos = hi;
      }
      v.energy[i] = psy.energy[src];
      v.thr[i] = psy.threshold[src];
      v.spread[i] = psy.spread[src];
      v.min_snr[i] = psy.min_snr[src];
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
  const int32_t r2 = sqrt_q31(m);
  const int32_t m34 = fx::mul_q31(r2, sqrt_q31(r2));
  const int u = 12 * sh + 3 * s;
  const int f = u >> 4;
  const int32_t v = fx::mul_q31(m34, pow2_sixteenth_q31[static_cast<size_t>(u & 15)]);
  int64_t t;
  if (f >= 0) t = f > 40 ? 0 : int64_t{v} >> f;
  else if (-f > 24) return 8191;
  else t = int64_t{v} << -f;
  return static_cast<int>(std::min<int64_t>((t + kRounding) >> 31, 8191));
}

int quantize_band(int s, int n, const int32_t* lines, int16_t* out) {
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

int32_t band_distortion(const int32_t* lines, int n, int s) {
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
      ff += sqrt_q31(ax) >> 8;
    }
    v.ff[bi] = fx::sat32(ff);
    // Relevant lines: ff / (sqrt(sqrt(E / width)) >> 8).
    const int32_t root = sqrt_q31(sqrt_q31(v.energy[bi] / width)) >> 8;
    const int64_t nl = root > 0 ? ff / root : width;
    v.nl[bi] = static_cast<int16_t>(std::clamp<int64_t>(nl, 1, width));
  }
}

void estimate_scf(ch_view& v, qc_ch& q, int quality) {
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
    int s = ((ilog4(v.thr[bi]) + 11) - (ilog4(v.ff[bi]) + 32)) * 8 / 12;
    const int lowest = ilog4(mx) - 68;
    s = std::max(s, lowest);
    if (quality > 0) s = local_search(v.lines + v.off[bi], v.off[bi + 1] - v.off[bi], s, lowest, v.thr[bi]);
    sf[bi] = s;
    smin = std::min(smin, s);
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

int quantize_channel(const ch_view& v, qc_ch& q) {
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
    const int m = quantize_band(q.global_gain - q.scf[bi], n, v.lines + lo, q.quant + lo);
    q.maxv[bi] = static_cast<uint16_t>(m);
    mx = std::max(mx, m);
  }
  q.max_q = mx;
  return mx;
}

}  // namespace aacenc
