#include <algorithm>
#include <cstdlib>

#include "aac_enc/sbr.h"
#include "aac_enc/sbr_books.h"

namespace aacenc {

namespace {

// Stereo bins in QMF bands: bins 0..7 are the low bins the decoder's hybrid filters split out of QMF
// bands 0..2 (four from band 0, two each from bands 1 and 2); they are measured on those whole QMF
// bands. Bins 8..19 are QMF band ranges.
constexpr std::array<std::array<int8_t, 2>, 20> kBins{{
    {0, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 2}, {1, 2}, {2, 3}, {2, 3}, {3, 4}, {4, 5},
    {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 11}, {11, 14}, {14, 18}, {18, 23}, {23, 35}, {35, 48},
}};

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

void shift_matrix(qmf_matrix& m, int s) {
  if (s <= 0) return;
  for (auto& row : m)
    for (int16_t& v : row) v = static_cast<int16_t>(s >= 16 ? (v < 0 ? -1 : 0) : v >> s);
}

int64_t rescale(int64_t v, int s) { return s >= 0 ? (s >= 62 ? 0 : v >> s) : (s <= -20 ? v : v << -s); }

}  // namespace

int aacenc_ps_open(aacenc_ps_t& ps, int flags) {
  ps = aacenc_ps_t{};
  ps.flags = flags;
  ps.band_mode = (flags & kPsTenBands) ? 0 : 1;
  ps.n_bands = ps.band_mode ? 20 : 10;
  aacenc_sbr_bitbuf_init(ps.bw, ps.buf.data(), static_cast<int>(ps.buf.size()));
  return 0;
}

void aacenc_ps_analyse(aacenc_ps_t& ps, qmf_matrix& lr, qmf_matrix& li, qmf_matrix& rr, qmf_matrix& ri,
                       int32_t& l_scale, int32_t& r_scale) {
  // 1. Both channels at one exponent.
  const int32_t f = std::min(l_scale, r_scale);
  shift_matrix(lr, l_scale - f);
  shift_matrix(li, l_scale - f);
  shift_matrix(rr, r_scale - f);
  shift_matrix(ri, r_scale - f);
  l_scale = r_scale = f;
  // 2. Half-frame sums per bin.
  std::array<std::array<std::array<int64_t, 4>, 20>, 2> half{};
  for (int h = 0; h < 2; ++h)
    for (size_t b = 0; b < 20; ++b)
      for (int s = 16 * h; s < 16 * h + 16; ++s)
        for (int k = kBins[b][0]; k < kBins[b][1]; ++k) {
          const int64_t a = lr[static_cast<size_t>(s)][static_cast<size_t>(k)], c = li[static_cast<size_t>(s)][static_cast<size_t>(k)];
          const int64_t x = rr[static_cast<size_t>(s)][static_cast<size_t>(k)], y = ri[static_cast<size_t>(s)][static_cast<size_t>(k)];
          half[static_cast<size_t>(h)][b][0] += (a * a + c * c) >> 6;
          half[static_cast<size_t>(h)][b][1] += (x * x + y * y) >> 6;
          half[static_cast<size_t>(h)][b][2] += (a * x + c * y) >> 6;  // Re(L R*)
          half[static_cast<size_t>(h)][b][3] += (c * x - a * y) >> 6;  // Im(L R*)
        }
  // 3. The parameters cover the previous frame's second half and this frame's first.
  const int d = 2 * (ps.scale - f);  // previous sums -> this frame's exponent
  std::array<std::array<int64_t, 4>, 20> sum{};
  for (size_t b = 0; b < 20; ++b)
    for (size_t i = 0; i < 4; ++i) sum[b][i] = half[0][b][i] + rescale(ps.prev_half[b][i], d);
  ps.prev_half = half[1];
  ps.scale = f;
  // 4. Per parameter band.
  for (int p = 0; p < ps.n_bands; ++p) {
    std::array<int64_t, 4> v{};
    const int b0 = ps.band_mode ? p : 2 * p, b1 = ps.band_mode ? p : 2 * p + 1;
    for (size_t i = 0; i < 4; ++i) v[i] = sum[static_cast<size_t>(b0)][i] + (b1 != b0 ? sum[static_cast<size_t>(b1)][i] : 0);
    ps.iid[static_cast<size_t>(p)] = static_cast<int8_t>(iid_index(v[0], v[1]));
    ps.icc[static_cast<size_t>(p)] = static_cast<int8_t>(icc_index(v[0], v[1], v[2], v[3], b0 < 12));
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
