#include <algorithm>
#include <cstdlib>

#include "aac_enc/sbr.h"
#include "aac_enc/fft.h"
#include "aac_enc/sbr_books.h"
#include "aac_enc/math.h"
#include "audio/fixed.h"

namespace aacenc {

namespace {

// Downmix gains are Q27: up to 16 (24 dB), enough for channels far out of phase (R = -0.7 L
// leaves the mid 15 dB below the channels' mean power) while the rounding of the 16-bit QMF and
// PCM values stays some 70 dB below the signal. Exactly opposite channels still mix to 0.
constexpr int kGainBits = 27;
constexpr int32_t kUnitGain = 1 << kGainBits;

// Stereo bins 8..19: QMF band ranges (read 6 slots late, aligned with the hybrid sub-bands).
// Bins 0..7 are the hybrid sub-bands kHybridBins.
constexpr std::array<std::array<int8_t, 2>, 20> kBins{{
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {3, 4}, {4, 5},
    {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 11}, {11, 14}, {14, 18}, {18, 23}, {23, 35}, {35, 48},
}};
// The positive-frequency halves of QMF band 0 (sub-bands 0..3) and the halves of bands 1 and 2
// that the 20-band grid keeps (band 1 is mirrored: its low half is sub-bands 10 and 11).
constexpr std::array<int8_t, 8> kHybridBins{0, 1, 2, 3, 10, 11, 12, 13};

// Hybrid filters as complex taps h(n) e^(i pi r / N) with r the tap's residue, so that the N
// sub-bands are an N-point DFT (e^(+i 2 pi q r / N)) of the residue sums. Q31.
// QMF band 0: the 8-band prototype g(n), r = n - 6.
constexpr double kCosEighth[7] = {1.0, 0.92387953251129, 0.70710678118655, 0.38268343236509, 0.0,
                                  -0.38268343236509, -0.70710678118655};
constexpr int32_t q31(double v) { return static_cast<int32_t>(v * 2147483648.0 + (v < 0 ? -0.5 : 0.5)); }
struct hybrid_taps {
  std::array<int32_t, 13> re, im;
  std::array<int8_t, 13> slot;  // DFT input index of each tap
};
constexpr hybrid_taps make_taps8() {
  hybrid_taps t{};
  for (int n = 0; n < 13; ++n) {
    const int m = n - 6, a = m < 0 ? -m : m;
    const double g = ps_hybrid8_q31[static_cast<size_t>(n)] / 2147483648.0;
    t.re[static_cast<size_t>(n)] = q31(g * kCosEighth[a]);
    t.im[static_cast<size_t>(n)] = q31((m < 0 ? -g : g) * kCosEighth[4 - a < 0 ? a - 4 : 4 - a]);
    t.slot[static_cast<size_t>(n)] = static_cast<int8_t>((m + 8) % 8);
  }
  return t;
}
// QMF bands 1 and 2: the 4-band filter with the signs of its tap sums folded in, residues r in
// -1..2 of n - 6, rotated by e^(i pi r / 4) (1/sqrt(2) for the odd residues).
constexpr double kHybrid4[13] = {-0.003052, 0.007949, 0, -0.043189, -0.125424, 0.212278, 0.25,
                                 0.212278,  0.125424, -0.043189, 0, 0.007949, 0.003052};
constexpr hybrid_taps make_taps4() {
  hybrid_taps t{};
  for (int n = 0; n < 13; ++n) {
    const int r = ((n - 6 + 1 + 8) % 4) - 1;
    const double h = kHybrid4[n];
    double c = 1, sn = 0;
    if (r == 1) c = sn = 0.70710678118655;
    if (r == -1) c = 0.70710678118655, sn = -0.70710678118655;
    if (r == 2) c = 0, sn = 1;
    t.re[static_cast<size_t>(n)] = q31(h * c);
    t.im[static_cast<size_t>(n)] = q31(h * sn);
    t.slot[static_cast<size_t>(n)] = static_cast<int8_t>((r + 4) % 4);
  }
  return t;
}
constexpr hybrid_taps kTaps8 = make_taps8();
constexpr hybrid_taps kTaps4 = make_taps4();
constexpr int kTapShift = 19;  // residue sums keep 12 bits below the QMF values' 16

// One slot of one QMF band: x holds the band's last 13 samples, oldest first.
template <int N>
void hybrid_slot(const int16_t* xr, const int16_t* xi, const hybrid_taps& t, int16_t* out_re, int16_t* out_im) {
  std::array<int64_t, 2 * N> acc{};
  for (int n = 0; n < 13; ++n) {
    const int64_t hr = t.re[static_cast<size_t>(n)], hi = t.im[static_cast<size_t>(n)];
    const int64_t a = xr[12 - n], b = xi[12 - n];
    const size_t s = static_cast<size_t>(t.slot[static_cast<size_t>(n)]);
    acc[2 * s] += hr * a - hi * b;
    acc[2 * s + 1] += hr * b + hi * a;
  }
  std::array<int32_t, 2 * N> d{};
  for (size_t i = 0; i < 2 * N; ++i) d[i] = static_cast<int32_t>(acc[i] >> kTapShift);
  if constexpr (N == 8) {
    aacenc_fft8(d.data(), 0);
  } else {
    aacenc_fft4(d.data(), 0);
  }
  constexpr int kOut = 31 - kTapShift;
  for (int q = 0; q < N; ++q) {
    auto round16 = [](int32_t v) {
      const int32_t r = (v + (1 << (kOut - 1))) >> kOut;
      return static_cast<int16_t>(std::clamp(r, -32768, 32767));
    };
    out_re[q] = round16(d[2 * static_cast<size_t>(q)]);
    out_im[q] = round16(d[2 * static_cast<size_t>(q) + 1]);
  }
}

// IID power-ratio thresholds (Q23): 1, 3, 5.5, 8.5, 12, 16, 21.5 dB and their negatives.
constexpr std::array<int64_t, 7> kIidUp{10560687, 16737722, 29762647, 59385187, 132958430, 333983116, 1184967216};
constexpr std::array<int64_t, 7> kIidDown{6663274, 4204200, 2364331, 1184955, 529254, 210695, 59385};
// ICC thresholds on the signed squared coherence (Q31).
constexpr std::array<int64_t, 8> kIccThr{2080132118, 1717820703, 1159000146, 517632035, 80237140, -166827332,
                                         -1335186147, -2147483648LL};

int iid_index(int64_t pl, int64_t pr) {
  using i128 = __int128;
  // ratio = pl / pr in Q23, compared without dividing.
  if (pr <= 0) return pl > 0 ? 7 : 0;
  const i128 l = i128{pl} << 23;
  if (l >= i128{kIidDown[0]} * pr && l <= i128{kIidUp[0]} * pr) return 0;
  if (l > i128{kIidUp[0]} * pr) {
    int k = 0;
    for (int i = 0; i < 7; ++i)
      if (i128{kIidUp[static_cast<size_t>(i)]} * pr <= l) k = i + 1;
    return k;
  }
  int k = 0;
  for (int i = 0; i < 7; ++i)
    if (i128{kIidDown[static_cast<size_t>(i)]} * pr >= l) k = i;
  return -(k + 1);
}

int icc_index(int64_t pl, int64_t pr, int64_t cre, int64_t cim, bool real_only) {
  using i128 = __int128;
  if (pl <= 0 || pr <= 0) return 0;
  // Signed squared coherence a / u in Q31.
  // Bring the four sums into 31 bits so that the products fit.
  int64_t mx = std::max({pl, pr, std::abs(cre), std::abs(cim)});
  int sh = 0;
  while ((mx >> sh) >= (int64_t{1} << 30)) ++sh;
  pl >>= sh; pr >>= sh; cre >>= sh; cim >>= sh;
  const i128 u = i128{pl} * pr;
  if (u <= 0) return 0;
  const i128 a = real_only ? (cre < 0 ? -(i128{cre} * cre) : i128{cre} * cre) : i128{cre} * cre + i128{cim} * cim;
  i128 v = (a << 31) / u;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  int idx = 0;
  for (int64_t t : kIccThr)
    if (t > static_cast<int64_t>(v)) ++idx;
  return std::min(idx, 7);
}

// Right shift of 16-bit values by s (s > 0) with rounding, or left shift by -s with saturation.
int16_t shift16(int16_t v, int s) {
  if (s == 0) return v;
  if (s > 0) return static_cast<int16_t>(s >= 16 ? 0 : (int32_t{v} + (1 << (s - 1))) >> s);
  const int32_t r = s <= -16 ? (v ? (v < 0 ? -32768 : 32767) : 0) : int32_t{v} * (1 << -s);
  return static_cast<int16_t>(std::clamp(r, -32768, 32767));
}

void shift_matrix(qmf_matrix& m, int s) {
  if (s <= 0) return;
  for (auto& row : m)
    for (int16_t& v : row) v = static_cast<int16_t>(s >= 16 ? (v < 0 ? -1 : 0) : v >> s);
}

int64_t rescale(int64_t v, int s) { return s >= 0 ? (s >= 62 ? 0 : v >> s) : (s <= -20 ? v : v << -s); }

// Bits every delay-line value can move left without overflowing 16 bits.
int delay_headroom(const aacenc_ps_t& ps) {
  int32_t m = 0;
  for (const auto& ch : ps.delay_old)
    for (const auto& row : ch)
      for (int16_t v : row) m |= v < 0 ? ~int32_t{v} : v;
  for (const auto& ch : ps.delay_new)
    for (const auto& row : ch)
      for (int16_t v : row) m |= v < 0 ? ~int32_t{v} : v;
  if (m == 0) return 64;  // silent lines take any exponent
  int h = 0;
  while (h < 15 && (m << (h + 1)) < 0x8000) ++h;
  return h;
}

}  // namespace

void aacenc_ps_hybrid(const std::array<std::array<int16_t, 3>, 6>& old_re,
                      const std::array<std::array<int16_t, 3>, 6>& old_im,
                      const std::array<std::array<int16_t, kQmfBands>, 6>& new_re,
                      const std::array<std::array<int16_t, kQmfBands>, 6>& new_im, const qmf_matrix& re,
                      const qmf_matrix& im, ps_hybrid_matrix& out_re, ps_hybrid_matrix& out_im) {
  for (int q = 0; q < 3; ++q) {
    // The band's 44 samples: 12 delay slots, then the frame's 32.
    std::array<int16_t, 44> xr{}, xi{};
    for (size_t s = 0; s < 6; ++s) {
      xr[s] = old_re[s][static_cast<size_t>(q)];
      xi[s] = old_im[s][static_cast<size_t>(q)];
      xr[6 + s] = new_re[s][static_cast<size_t>(q)];
      xi[6 + s] = new_im[s][static_cast<size_t>(q)];
    }
    for (size_t s = 0; s < 32; ++s) {
      xr[12 + s] = re[s][static_cast<size_t>(q)];
      xi[12 + s] = im[s][static_cast<size_t>(q)];
    }
    for (size_t s = 0; s < 32; ++s) {
      if (q == 0) {
        hybrid_slot<8>(&xr[s], &xi[s], kTaps8, out_re[s].data(), out_im[s].data());
      } else {
        hybrid_slot<4>(&xr[s], &xi[s], kTaps4, out_re[s].data() + 4 + 4 * q, out_im[s].data() + 4 + 4 * q);
      }
    }
  }
}

int aacenc_ps_open(aacenc_ps_t& ps, int flags) {
  ps = aacenc_ps_t{};
  ps.flags = flags;
  ps.band_mode = (flags & kPsTenBands) ? 0 : 1;
  ps.n_bands = ps.band_mode ? 20 : 10;
  aacenc_sbr_bitbuf_init(ps.bw, ps.buf.data(), static_cast<int>(ps.buf.size()));
  ps.mix_gain.fill(kUnitGain);
  ps.core_gain = ps.core_gain_prev = kUnitGain;
  return 0;
}

namespace {

// sqrt(2 lr / mid) in Q27 for the power lr of L and R together and the power mid of L + R (the
// mid's own power being mid / 4), held to 1 .. 16: mid never exceeds 2 lr, and falls far below
// it only where the channels are nearly opposite, whose mean power the mid must still carry.
int32_t mix_gain_of(int64_t lr, int64_t mid) {
  if (lr <= 0 || mid <= 0) return kUnitGain;
  // sqrt(g^2 / 256) = sqrt(lr / (128 mid)) in Q31 is g in Q27.
  return std::max(kUnitGain, aacenc_sqrt_ratio(lr, 128 * mid));
}

// round(v g), v a sum of two 16-bit values, g in Q27 with the halving of the mid folded in.
inline int16_t mid_of(int32_t sum, int32_t g) {
  return fx::sat16(
      static_cast<int32_t>((int64_t{sum} * g + (int64_t{1} << kGainBits)) >> (kGainBits + 1)));
}

}  // namespace

void aacenc_ps_downmix(aacenc_ps_t& ps, qmf_matrix& lr, qmf_matrix& li, const qmf_matrix& rr, const qmf_matrix& ri,
                       int kx) {
  std::array<int64_t, kQmfBands> p_lr{}, p_mid{};
  for (size_t s = 0; s < kQmfSlots; ++s)
    for (size_t k = 0; k < kQmfBands; ++k) {
      const int32_t l0 = lr[s][k], l1 = li[s][k], r0 = rr[s][k], r1 = ri[s][k];
      const int32_t m0 = l0 + r0, m1 = l1 + r1;
      p_lr[k] += int64_t{l0 * l0} + l1 * l1 + r0 * r0 + r1 * r1;
      p_mid[k] += int64_t{m0} * m0 + int64_t{m1} * m1;
    }
  int64_t core_lr = 0, core_mid = 0;
  for (size_t k = 0; k < kQmfBands; ++k) {
    const int32_t g = mix_gain_of(p_lr[k], p_mid[k]);
    const int64_t g0 = ps.mix_gain[k];
    for (size_t s = 0; s < kQmfSlots; ++s) {
      const auto gs = static_cast<int32_t>(g0 + (g - g0) * static_cast<int64_t>(s + 1) / kQmfSlots);
      lr[s][k] = mid_of(int32_t{lr[s][k]} + rr[s][k], gs);
      li[s][k] = mid_of(int32_t{li[s][k]} + ri[s][k], gs);
    }
    ps.mix_gain[k] = g;
    if (static_cast<int>(k) < kx) {
      core_lr += p_lr[k];
      core_mid += p_mid[k];
    }
  }
  ps.core_gain_prev = ps.core_gain;
  ps.core_gain = mix_gain_of(core_lr, core_mid);
}

void aacenc_ps_core_mid(aacenc_ps_t& ps, int16_t* pairs, int count) {
  const int64_t g0 = ps.core_gain_prev, dg = ps.core_gain - g0;
  for (int i = 0; i < count; ++i) {
    const auto g = static_cast<int32_t>(g0 + dg * (i + 1) / count);
    pairs[2 * i] = mid_of(int32_t{pairs[2 * i]} + pairs[2 * i + 1], g);
  }
}

void aacenc_ps_analyse(aacenc_ps_t& ps, qmf_matrix& lr, qmf_matrix& li, qmf_matrix& rr, qmf_matrix& ri,
                       int32_t& l_scale, int32_t& r_scale) {
  // 1. Both channels and the delay lines at one exponent.
  int32_t f = std::min(l_scale, r_scale);
  if (ps.delay_scale < f) f = std::min(f, ps.delay_scale + delay_headroom(ps));
  const int d_shift = ps.delay_scale - f;  // > 0: the delay lines move right
  for (auto& ch : ps.delay_old)
    for (auto& row : ch)
      for (int16_t& v : row) v = shift16(v, d_shift);
  for (auto& ch : ps.delay_new)
    for (auto& row : ch)
      for (int16_t& v : row) v = shift16(v, d_shift);
  shift_matrix(lr, l_scale - f);
  shift_matrix(li, l_scale - f);
  shift_matrix(rr, r_scale - f);
  shift_matrix(ri, r_scale - f);
  l_scale = r_scale = f;
  ps.delay_scale = f;
  // 2. Hybrid analysis of both channels, 6 slots late.
  const std::array<const qmf_matrix*, 4> m{&lr, &li, &rr, &ri};
  std::array<ps_hybrid_matrix, 4> hy;
  aacenc_ps_hybrid(ps.delay_old[0], ps.delay_old[1], ps.delay_new[0], ps.delay_new[1], lr, li, hy[0], hy[1]);
  aacenc_ps_hybrid(ps.delay_old[2], ps.delay_old[3], ps.delay_new[2], ps.delay_new[3], rr, ri, hy[2], hy[3]);
  // QMF value of channel part c (0..3) at slot s of the delayed signal, band k.
  auto late = [&](size_t c, size_t s, size_t k) -> int64_t {
    return s < 6 ? ps.delay_new[c][s][k] : (*m[c])[s - 6][k];
  };
  // 3. Half-frame sums per bin.
  std::array<std::array<std::array<int64_t, 4>, 20>, 2> half{};
  auto add = [](std::array<int64_t, 4>& acc, int64_t a, int64_t c, int64_t x, int64_t y) {
    acc[0] += (a * a + c * c) >> 6;
    acc[1] += (x * x + y * y) >> 6;
    acc[2] += (a * x + c * y) >> 6;  // Re(L R*)
    acc[3] += (c * x - a * y) >> 6;  // Im(L R*)
  };
  for (size_t h = 0; h < 2; ++h)
    for (size_t s = 16 * h; s < 16 * h + 16; ++s) {
      for (size_t b = 0; b < 8; ++b) {
        const size_t q = static_cast<size_t>(kHybridBins[b]);
        add(half[h][b], hy[0][s][q], hy[1][s][q], hy[2][s][q], hy[3][s][q]);
      }
      for (size_t b = 8; b < 20; ++b)
        for (int k = kBins[b][0]; k < kBins[b][1]; ++k) {
          const size_t kk = static_cast<size_t>(k);
          add(half[h][b], late(0, s, kk), late(1, s, kk), late(2, s, kk), late(3, s, kk));
        }
    }
  // 4. The parameters cover the previous frame's second half and this frame's first.
  const int d = 2 * (ps.scale - f);  // previous sums -> this frame's exponent
  std::array<std::array<int64_t, 4>, 20> sum{};
  for (size_t b = 0; b < 20; ++b)
    for (size_t i = 0; i < 4; ++i) sum[b][i] = half[0][b][i] + rescale(ps.prev_half[b][i], d);
  ps.prev_half = half[1];
  ps.scale = f;
  // 5. Per parameter band.
  for (int p = 0; p < ps.n_bands; ++p) {
    std::array<int64_t, 4> v{};
    const int b0 = ps.band_mode ? p : 2 * p, b1 = ps.band_mode ? p : 2 * p + 1;
    for (size_t i = 0; i < 4; ++i) v[i] = sum[static_cast<size_t>(b0)][i] + (b1 != b0 ? sum[static_cast<size_t>(b1)][i] : 0);
    ps.iid[static_cast<size_t>(p)] = static_cast<int8_t>(iid_index(v[0], v[1]));
    ps.icc[static_cast<size_t>(p)] = static_cast<int8_t>(icc_index(v[0], v[1], v[2], v[3], b0 < 12));
  }
  // 6. The delay lines take the frame's last 12 slots.
  for (size_t c = 0; c < 4; ++c)
    for (size_t s = 0; s < 6; ++s) {
      for (size_t k = 0; k < 3; ++k) ps.delay_old[c][s][k] = (*m[c])[20 + s][k];
      ps.delay_new[c][s] = (*m[c])[26 + s];
    }
}

int aacenc_ps_write(aacenc_ps_t& ps, int header_frame) {
  if (ps.bits > 0) return -1;
  aacenc_core_bw& bw = ps.bw;
  aacenc_sbr_bitbuf_reset(bw, ps.buf.data(), static_cast<int>(ps.buf.size()));
  const int n = ps.n_bands;
  int bits = aacenc_sbr_bits_put(bw, 2, 2);  // bs_extension_id: parametric stereo
  const sbr_book iid_f = sbr_book::of(ps_iid_df), iid_t = sbr_book::of(ps_iid_dt);
  const sbr_book icc_f = sbr_book::of(ps_icc_df), icc_t = sbr_book::of(ps_icc_dt);
  // Costs of both directions; time coding needs a previous frame with the same bands.
  auto costs = [&](const std::array<int8_t, 20>& cur, const std::array<int8_t, 20>& prev, const sbr_book& fb,
                   const sbr_book& tb, int& fc, int& tc) {
    fc = fb.length(static_cast<size_t>(cur[0] + fb.lav));
    for (int b = 1; b < n; ++b) fc += fb.length(static_cast<size_t>(cur[static_cast<size_t>(b)] - cur[static_cast<size_t>(b - 1)] + fb.lav));
    tc = 0;
    for (int b = 0; b < n; ++b) tc += tb.length(static_cast<size_t>(cur[static_cast<size_t>(b)] - prev[static_cast<size_t>(b)] + tb.lav));
  };
  bool iid_on = false, icc_on = false, changed = false;
  for (int b = 0; b < n; ++b) {
    iid_on = iid_on || ps.iid[static_cast<size_t>(b)] != 0;
    icc_on = icc_on || ps.icc[static_cast<size_t>(b)] != 0;
    changed = changed || ps.iid[static_cast<size_t>(b)] != ps.prev_iid[static_cast<size_t>(b)] ||
              ps.icc[static_cast<size_t>(b)] != ps.prev_icc[static_cast<size_t>(b)];
  }
  const bool header = header_frame || !ps.started || iid_on != (ps.prev_iid_on != 0) || icc_on != (ps.prev_icc_on != 0);
  bits += aacenc_sbr_bits_put(bw, header ? 1 : 0, 1);
  if (header) {
    bits += aacenc_sbr_bits_put(bw, iid_on, 1);
    if (iid_on) bits += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(ps.band_mode), 3);
    bits += aacenc_sbr_bits_put(bw, icc_on, 1);
    if (icc_on) bits += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(ps.band_mode), 3);
    bits += aacenc_sbr_bits_put(bw, 0, 1);  // enable_ext
    ps.started = 1;
  }
  const bool unchanged = !changed && !header_frame;
  bits += aacenc_sbr_bits_put(bw, 0, 1);                  // frame_class
  bits += aacenc_sbr_bits_put(bw, unchanged ? 0 : 1, 2);  // num_env_idx: 0 repeats the last parameters
  if (!unchanged) {
    auto code = [&](const std::array<int8_t, 20>& cur, std::array<int8_t, 20>& prev, const sbr_book& fb,
                    const sbr_book& tb) {
      int fc = 0, tc = 0;
      costs(cur, prev, fb, tb, fc, tc);
      const bool time = !header && !header_frame && tc < fc;
      int w = aacenc_sbr_bits_put(bw, time ? 1 : 0, 1);
      for (int b = 0; b < n; ++b) {
        const int d = time ? cur[static_cast<size_t>(b)] - prev[static_cast<size_t>(b)]
                           : cur[static_cast<size_t>(b)] - (b ? cur[static_cast<size_t>(b - 1)] : 0);
        const sbr_book& bk = time ? tb : fb;
        w += aacenc_sbr_bits_put(bw, bk.code(static_cast<size_t>(d + bk.lav)), bk.length(static_cast<size_t>(d + bk.lav)));
      }
      return w;
    };
    if (iid_on) bits += code(ps.iid, ps.prev_iid, iid_f, iid_t);
    if (icc_on) bits += code(ps.icc, ps.prev_icc, icc_f, icc_t);
  }
  // What the decoder holds now: disabled parameters count as zero.
  for (int b = 0; b < 20; ++b) {
    ps.prev_iid[static_cast<size_t>(b)] = b < n ? ps.iid[static_cast<size_t>(b)] : 0;
    ps.prev_icc[static_cast<size_t>(b)] = b < n ? ps.icc[static_cast<size_t>(b)] : 0;
  }
  ps.prev_iid_on = iid_on;
  ps.prev_icc_on = icc_on;
  // Flush the partial byte so that the caller reads whole bytes.
  aacenc_sbr_bits_put(bw, 0, (8 - bits % 8) % 8);
  ps.bits = bits;
  return bits;
}

}  // namespace aacenc
