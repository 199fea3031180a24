// SBR HF generation: the patches that map low source bands onto the high band, the chirp
// factors from the inverse-filtering modes, a second-order complex predictor per source band by
// the covariance method, and the filtered copy into the high band.
#include <cstring>

#include "sbr_internal.h"

aacdec_sbr_hf_settings_t aacdec_sbr_hf_settings;

int aacdec_sbr_patches(aacdec_sbr_hf_settings_t* s, int kx, const uint8_t* master, int n_master,
                       int kmax, int rate) {
  const int k0 = master[0];
  if (k0 < 5) return -1;
  int goal;
  switch (rate) {
    case 16000: case 22050: case 24000: case 32000: goal = 64; break;
    case 44100: goal = 46; break;
    case 48000: goal = 43; break;
    default: return -1;
  }
  if (k0 >= goal) {
    goal = k0;
  } else if (master[n_master] > goal) {
    int i = 0;
    while (master[i] < goal) ++i;
    goal = master[i];
  } else {
    // A goal beyond the SBR range would size the first patch past the highest subband and take it
    // from the wrong source bands; the range's end is as far as any patch may reach.
    goal = master[n_master];
  }
  int src = kx - k0 + 1, target = kx, n = 0;
  for (int guard = 0; target < kmax; ++guard) {
    // Seven candidates fit the list; the count is judged once the last may have been dropped.
    if (n > 6 || guard > 64) return -1;
    aacdec_sbr_patch_t& p = s->patch[n];
    p.guard = static_cast<uint8_t>(target);
    p.target = static_cast<uint8_t>(target);
    int bands = goal - target;
    if (bands >= k0 - src) {
      int distance = (target - src) & ~1;
      bands = k0 - (target - distance);
      int want = target + bands, snap;
      if (want < master[0]) {
        snap = master[0];
      } else if (want > master[n_master]) {
        snap = master[n_master];
      } else {
        int i = n_master;
        while (i > 0 && master[i] > want) --i;
        snap = master[i];
      }
      bands = snap - target;
    }
    const int distance = (bands + target - k0 + 1) & ~1;
    if (bands > 0) {
      p.src_start = static_cast<uint8_t>(target - distance);
      p.src_end = static_cast<uint8_t>(target - distance + bands);
      p.offset = static_cast<uint8_t>(distance);
      p.bands = static_cast<uint8_t>(bands);
      target += bands;
      ++n;
    }
    if (goal - target < 3) goal = kmax;
    src = 1;
  }
  if (n >= 2 && s->patch[n - 1].bands < 3) --n;
  if (n == 0 || n - 1 >= 6) return -1;
  s->n_patches = n;
  int lo = target, hi = 0;
  for (int i = 0; i < n; ++i) {
    if (s->patch[i].src_start < lo) lo = s->patch[i].src_start;
    if (s->patch[i].src_end > hi) hi = s->patch[i].src_end;
  }
  s->src_low = lo;
  s->src_high = hi;
  return 0;
}

int32_t aacdec_sbr_chirp(int mode, int prev_mode, int32_t prev_bw) {
  int32_t bw;
  switch (mode) {
    case 1: bw = prev_mode == 0 ? 0x4CCCCCCD : 0x60000000; break;
    case 2: bw = 0x73333333; break;
    case 3: bw = 2104533975; break;
    default: bw = prev_mode == 1 ? 0x4CCCCCCD : 0; break;
  }
  if (bw < prev_bw) {
    bw = fx::add_sat(fx::mul_q31(bw, 0x60000000), fx::mul_q31(prev_bw, 0x20000000));
  } else {
    bw = fx::add_sat(fx::mul_q31(bw, 0x74000000), fx::mul_q31(prev_bw, 0x0C000000));
  }
  if (bw < 0x2000000) bw = 0;
  if (bw > 0x7F800000) bw = 0x7F800000;
  return bw;
}

namespace {


// |v| without a branch on the sign (the signs of QMF values do not predict); INT32_MIN gives
// 2^31. peak_bits of the OR of these is the bit length of the largest magnitude, held to 31 as
// fx::abs_sat holds INT32_MIN to INT32_MAX.
inline uint32_t wrap_abs(int32_t v) {
  const uint32_t m = static_cast<uint32_t>(v >> 31);
  return (static_cast<uint32_t>(v) ^ m) - m;
}
inline int peak_bits(uint32_t peak) {
  const int bits = 32 - __builtin_clz(peak);
  return bits > 31 ? 31 : bits;
}

struct cplx_sf {
  sbr_sf re, im;
};
cplx_sf cmul(cplx_sf a, cplx_sf b) {
  return {sf_add(sf_mul(a.re, b.re), sbr_sf{-sf_mul(a.im, b.im).m, sf_mul(a.im, b.im).e}),
          sf_add(sf_mul(a.re, b.im), sf_mul(a.im, b.re))};
}
sbr_sf neg(sbr_sf a) { return {a.m == INT32_MIN ? INT32_MAX : -a.m, a.e}; }

}  // namespace

// The predictor of one source band over buffer rows 0..39; coefficients in Q29.
void aacdec_sbr_predictor_cplx(const aacdec_sbr_qmf_t* x, int k, int32_t a0[2], int32_t a1[2], int32_t* /*rc*/) {
  a0[0] = a0[1] = a1[0] = a1[1] = 0;
  int32_t zr[kSbrRows], zi[kSbrRows];
  uint32_t peak = 0;
  for (int b = 0; b < kSbrRows; ++b) {
    zr[b] = x->re[b][k];
    zi[b] = x->im[b][k];
    peak |= wrap_abs(zr[b]) | wrap_abs(zi[b]);
  }
  if (peak == 0) return;
  const int bits = peak_bits(peak);
  const int sh = bits > 15 ? bits - 15 : 0;
  for (int b = 0; b < kSbrRows; ++b) {
    zr[b] >>= sh;
    zi[b] >>= sh;
  }
  // phi(i, j) = sum over n = 0..37 of z[n + 2 - i] conj(z[n + 2 - j]). phi22 and phi01 are phi11
  // and phi12 slid back by one row. The values are at most 2^15 in magnitude: every product fits
  // 32 bits (a sum of two may not).
  int64_t r11 = 0, r02r = 0, r02i = 0, r12r = 0, r12i = 0;
  for (int n = 0; n < 38; ++n) {
    const int32_t z0r = zr[n + 2], z0i = zi[n + 2], z1r = zr[n + 1], z1i = zi[n + 1], z2r = zr[n],
                  z2i = zi[n];
    r11 += int64_t{z1r * z1r} + int64_t{z1i * z1i};
    r02r += int64_t{z0r * z2r} + int64_t{z0i * z2i};
    r02i += int64_t{z0i * z2r} - int64_t{z0r * z2i};
    r12r += int64_t{z1r * z2r} + int64_t{z1i * z2i};
    r12i += int64_t{z1i * z2r} - int64_t{z1r * z2i};
  }
  auto mag = [&](int b) { return int64_t{zr[b] * zr[b]} + int64_t{zi[b] * zi[b]}; };
  // z[b] conj(z[b - 1]), real and imaginary.
  auto lag_re = [&](int b) { return int64_t{zr[b] * zr[b - 1]} + int64_t{zi[b] * zi[b - 1]}; };
  auto lag_im = [&](int b) { return int64_t{zi[b] * zr[b - 1]} - int64_t{zr[b] * zi[b - 1]}; };
  const int64_t r22 = r11 - mag(38) + mag(0);
  const int64_t r01r = r12r - lag_re(1) + lag_re(39);
  const int64_t r01i = r12i - lag_im(1) + lag_im(39);
  const sbr_sf p11 = sf_norm64(r11, 0), p22 = sf_norm64(r22, 0);
  const cplx_sf p01{sf_norm64(r01r, 0), sf_norm64(r01i, 0)};
  const cplx_sf p02{sf_norm64(r02r, 0), sf_norm64(r02i, 0)};
  const cplx_sf p12{sf_norm64(r12r, 0), sf_norm64(r12i, 0)};
  // det = phi11 phi22 - |phi12|^2 / (1 + 1e-6)
  sbr_sf mag12 = sf_add(sf_mul(p12.re, p12.re), sf_mul(p12.im, p12.im));
  mag12 = sf_mul(mag12, sbr_sf{0x7FFFDE9D, -31});  // x (1 - 1e-6)
  const sbr_sf det = sf_add(sf_mul(p11, p22), neg(mag12));
  cplx_sf al1{{0, -200}, {0, -200}}, al0{{0, -200}, {0, -200}};
  if (det.m > 0) {
    const cplx_sf t = cmul(p01, p12);
    const sbr_sf nr = sf_add(t.re, neg(sf_mul(p02.re, p11)));
    const sbr_sf ni = sf_add(t.im, neg(sf_mul(p02.im, p11)));
    al1 = {sf_div(nr, det), sf_div(ni, det)};
  }
  if (p11.m > 0) {
    // alpha0 = -(phi01 + alpha1 conj(phi12)) / phi11
    const cplx_sf c12{p12.re, neg(p12.im)};
    const cplx_sf t = cmul(al1, c12);
    al0 = {sf_div(neg(sf_add(p01.re, t.re)), p11), sf_div(neg(sf_add(p01.im, t.im)), p11)};
  }
  const sbr_sf four{0x40000000, -28};  // 4
  const sbr_sf m0 = sf_add(sf_mul(al0.re, al0.re), sf_mul(al0.im, al0.im));
  const sbr_sf m1 = sf_add(sf_mul(al1.re, al1.re), sf_mul(al1.im, al1.im));
  const sbr_sf sixteen{0x40000000, -26};
  (void)four;
  if (!sf_less(m0, sixteen) || !sf_less(m1, sixteen)) return;
  a0[0] = sf_fixed(al0.re, 29);
  a0[1] = sf_fixed(al0.im, 29);
  a1[0] = sf_fixed(al1.re, 29);
  a1[1] = sf_fixed(al1.im, 29);
}

// The real-valued predictor over the real parts, and the band's reflection coefficient
// -phi01 / phi11 (Q31, saturated to +-1) that gives the aliasing degrees.
void aacdec_sbr_predictor_real(const aacdec_sbr_qmf_t* x, int k, int32_t a0[2], int32_t a1[2], int32_t* rc) {
  a0[0] = a0[1] = a1[0] = a1[1] = 0;
  *rc = 0;
  int32_t z[kSbrRows];
  uint32_t peak = 0;
  for (int b = 0; b < kSbrRows; ++b) {
    z[b] = x->re[b][k];
    peak |= wrap_abs(z[b]);
  }
  if (peak == 0) return;
  const int bits = peak_bits(peak);
  const int sh = bits > 15 ? bits - 15 : 0;
  for (int b = 0; b < kSbrRows; ++b) z[b] >>= sh;
  // As in the complex predictor: phi22 and phi01 slid from phi11 and phi12, 32-bit products.
  int64_t r11 = 0, r02 = 0, r12 = 0;
  for (int n = 0; n < 38; ++n) {
    const int32_t z0 = z[n + 2], z1 = z[n + 1], z2 = z[n];
    r11 += z1 * z1;
    r02 += z0 * z2;
    r12 += z1 * z2;
  }
  const int64_t r22 = r11 - z[38] * z[38] + z[0] * z[0];
  const int64_t r01 = r12 - z[1] * z[0] + z[39] * z[38];
  const sbr_sf p11 = sf_norm64(r11, 0), p22 = sf_norm64(r22, 0), p01 = sf_norm64(r01, 0),
               p02 = sf_norm64(r02, 0), p12 = sf_norm64(r12, 0);
  if (r11 != 0) {
    if ((r01 < 0 ? -r01 : r01) >= r11) {
      *rc = r01 > 0 ? -0x7FFFFFFF : 0x7FFFFFFF;
    } else {
      *rc = sf_fixed(sf_div(neg(p01), p11), 31);
    }
  }
  sbr_sf mag12 = sf_mul(sf_mul(p12, p12), sbr_sf{0x7FFFDE9D, -31});
  const sbr_sf det = sf_add(sf_mul(p11, p22), neg(mag12));
  sbr_sf al1{0, -200}, al0{0, -200};
  if (det.m > 0) al1 = sf_div(sf_add(sf_mul(p01, p12), neg(sf_mul(p02, p11))), det);
  if (p11.m > 0) al0 = sf_div(neg(sf_add(p01, sf_mul(al1, p12))), p11);
  const sbr_sf sixteen{0x40000000, -26};
  if (!sf_less(sf_mul(al0, al0), sixteen) || !sf_less(sf_mul(al1, al1), sixteen)) return;
  a0[0] = sf_fixed(al0, 29);
  a1[0] = sf_fixed(al1, 29);
}

namespace {

// Aliasing degree of each source band from the reflection coefficients of it and the two bands
// below (the real-valued bank's neighbours alias into each other where their spectra slope).
void aliasing_degrees(const int32_t* rc, int lo, int hi, int32_t* deg) {
  for (int k = lo; k < hi; ++k) {
    deg[k] = 0;
    if (k < 2) continue;
    const bool odd = k & 1;
    if (!((odd && rc[k] > 0) || (!odd && rc[k] < 0))) continue;
    const int32_t one_minus = 0x7FFFFFFF - fx::mul_q31(rc[k - 1], rc[k - 1]);
    const bool same = odd ? rc[k - 1] > 0 : rc[k - 1] < 0;
    const bool opposite = odd ? rc[k - 2] < 0 : rc[k - 2] > 0;
    if (same) {
      deg[k] = 0x7FFFFFFF;
      if (opposite) deg[k - 1] = one_minus;
    } else if (opposite) {
      deg[k] = one_minus;
    }
  }
}

}  // namespace

void aacdec_sbr_hf_generate(aacdec_sbr_hf_state_t* st, const aacdec_sbr_hf_settings_t* s,
                            const aacdec_sbr_freq_bands_t* t, aacdec_sbr_qmf_t* x, aacdec_sbr_exponents_t* e,
                            int32_t* alias_deg, int first_row, int end_row, const uint8_t* invf,
                            const uint8_t* prev_invf, int real) {
  // The predictor runs over the saved, overlap and new rows together: their low bands go to the
  // smaller of the two exponents.
  const int common = e->ana < e->ovl_low ? e->ana : e->ovl_low;
  const auto rescale = aacdec_sbr_routines.rescale;
  if (e->ana > common) rescale(x, 0, t->kx, 6, 38, common - e->ana);
  if (e->ovl_low > common) rescale(x, 0, t->kx, -2, 6, common - e->ovl_low);
  e->ana = e->ovl_low = common;
  e->high = common - 2;
  int32_t bw[5];
  for (int i = 0; i < t->n_q; ++i) bw[i] = aacdec_sbr_chirp(invf[i], prev_invf[i], st->bw_prev[i]);
  int top = t->kx;
  for (int p = 0; p < s->n_patches; ++p) top = s->patch[p].target + s->patch[p].bands;
  for (int r = first_row; r < end_row; ++r) {
    std::memset(&x->re[r + 2][t->kx], 0, (64 - t->kx) * sizeof(int32_t));
    std::memset(&x->im[r + 2][t->kx], 0, (64 - t->kx) * sizeof(int32_t));
  }
  (void)top;
  const auto predictor = aacdec_sbr_routines.predictor;
  int32_t rc[64] = {}, src_deg[64] = {};
  int32_t a0s[64][2], a1s[64][2];
  const int rc_lo = real && s->src_low >= 2 ? s->src_low - 2 : s->src_low;
  for (int k = rc_lo; k < s->src_high; ++k) predictor(x, k, a0s[k], a1s[k], &rc[k]);
  if (real) {
    aliasing_degrees(rc, s->src_low, s->src_high, src_deg);
    for (int k = 0; k < 64; ++k) alias_deg[k] = 0;
  }
  // The source column of each band is read once for all its patches (the targets lie above kx,
  // the sources below it).
  const int row0 = first_row, row1 = end_row + 2;  // buffer rows the filter reads
  for (int k = s->src_low; k < s->src_high; ++k) {
    const int32_t* a0 = a0s[k];
    const int32_t* a1 = a1s[k];
    int32_t zr[kSbrRows], zi[kSbrRows];
    for (int b = row0; b < row1; ++b) zr[b] = x->re[b][k];
    int64_t zsum[kSbrRows];
    if (!real)
      for (int b = row0; b < row1; ++b) {
        zi[b] = x->im[b][k];
        zsum[b] = int64_t{zr[b]} + zi[b];
      }
    for (int p = 0; p < s->n_patches; ++p) {
      const aacdec_sbr_patch_t& pt = s->patch[p];
      if (k < pt.src_start || k >= pt.src_end) continue;
      const int tb = k + pt.offset;
      if (tb >= 64) continue;
      int g = 0;
      while (g + 1 < t->n_q && tb >= t->noise[g + 1]) ++g;
      const int32_t b1 = bw[g];
      const int32_t b2 = fx::mul_q31(b1, b1);
      const int64_t c0r = fx::mul_q31(a0[0], b1), c0i = fx::mul_q31(a0[1], b1);
      const int64_t c1r = fx::mul_q31(a1[0], b2), c1i = fx::mul_q31(a1[1], b2);
      if (real) {
        alias_deg[tb] = src_deg[k];
        for (int b = row0 + 2; b < row1; ++b) {
          const int64_t y = (c0r * zr[b - 1] + c1r * zr[b - 2]) >> 29;
          x->re[b][tb] = aacdec_sat((zr[b] + y) >> 2);
        }
        continue;
      }
      // c x = cr (xr + xi) - xi (cr + ci) + i (cr (xr + xi) + xr (ci - cr)): three products per
      // complex product, summed in wrapping arithmetic, which gives the four-product sums exactly.
      const uint64_t s0 = static_cast<uint64_t>(c0r + c0i), d0 = static_cast<uint64_t>(c0i - c0r);
      const uint64_t s1 = static_cast<uint64_t>(c1r + c1i), d1 = static_cast<uint64_t>(c1i - c1r);
      const uint64_t u0 = static_cast<uint64_t>(c0r), u1 = static_cast<uint64_t>(c1r);
      for (int b = row0 + 2; b < row1; ++b) {
        const uint64_t x1r = static_cast<uint64_t>(int64_t{zr[b - 1]}),
                       x1i = static_cast<uint64_t>(int64_t{zi[b - 1]});
        const uint64_t x2r = static_cast<uint64_t>(int64_t{zr[b - 2]}),
                       x2i = static_cast<uint64_t>(int64_t{zi[b - 2]});
        const uint64_t k0 = u0 * static_cast<uint64_t>(zsum[b - 1]),
                       k1 = u1 * static_cast<uint64_t>(zsum[b - 2]);
        const int64_t yr = static_cast<int64_t>((k0 - x1i * s0) + (k1 - x2i * s1)) >> 29;
        const int64_t yi = static_cast<int64_t>((k0 + x1r * d0) + (k1 + x2r * d1)) >> 29;
        x->re[b][tb] = aacdec_sat((zr[b] + yr) >> 2);
        x->im[b][tb] = aacdec_sat((zi[b] + yi) >> 2);
      }
    }
  }
  for (int i = 0; i < t->n_q; ++i) st->bw_prev[i] = bw[i];
}
