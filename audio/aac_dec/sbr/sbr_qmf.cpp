// SBR QMF banks: 32-band complex analysis of the core signal and 64-band complex synthesis at
// twice the rate, with the standard's 640-coefficient prototype window. The modulation matrices
// are constants built at compile time; the banks run in integer arithmetic with 64-bit sums.
//
// Scales: the core input is 16-bit PCM x 2^15; the analysis writes the standard's subband samples
// x 2^6 (exponent 0), which the channel then rescales region by region, each region's exponent
// telling the synthesis how to take it back; the synthesis output is 16-bit PCM x 2^16
// (full-scale Q31). Alongside: the headroom and rescale routines of a matrix region.
#include <algorithm>
#include <array>
#include <cstring>

#include "../cx_math.h"
#include "audio/sbr_tables.h"
#include "sbr_internal.h"

namespace {

constexpr int32_t qn(double v, int bits) {
  double s = v * static_cast<double>(int64_t{1} << bits);
  if (s >= 2147483647.0) return 0x7FFFFFFF;
  if (s <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(s < 0 ? s - 0.5 : s + 0.5);
}

int32_t sat(int64_t v) { return fx::sat32(v); }

// exp(i 2 pi k / 128) for k = 0..63 (Q31), the inverse transform's twiddles for 64 and 128 points.
struct fft_tables {
  int32_t c[64], s[64];
  // Analysis: pre-rotation exp(i pi n / 64), post-rotation exp(-i pi (k / 2 + 1 / 4) / 64).
  int32_t ac[64], as[64], pc[32], ps[32];
  // Synthesis: pre-rotation exp(-i pi (255 k + 127.5) / 128), post-rotation exp(i pi n / 128).
  int32_t zc[64], zs[64], qc[128], qs[128];
  // Down-sampled synthesis: pre-rotation exp(-i pi (127 k + 63.5) / 64).
  int32_t dc[32], ds[32];
  // 64-point DCT-IV through a 32-point transform: pre-rotation exp(-i pi (m + 1/4) / 64).
  int32_t fc[32], fs[32];
  // Analysis through a 32-point transform: exp(i pi (k + 1/2) / 32).
  int32_t gc[32], gs[32];
};
constexpr fft_tables kFft = [] {
  fft_tables t{};
  for (int k = 0; k < 64; ++k) {
    t.c[k] = qn(cx::cos(2 * cx::kPi * k / 128), 31);
    t.s[k] = qn(cx::sin(2 * cx::kPi * k / 128), 31);
    t.ac[k] = qn(cx::cos(cx::kPi * k / 64), 31);
    t.as[k] = qn(cx::sin(cx::kPi * k / 64), 31);
    t.zc[k] = qn(cx::cos(-cx::kPi * (255.0 * k + 127.5) / 128), 31);
    t.zs[k] = qn(cx::sin(-cx::kPi * (255.0 * k + 127.5) / 128), 31);
  }
  for (int k = 0; k < 32; ++k) {
    t.gc[k] = qn(cx::cos(cx::kPi * (k + 0.5) / 32), 31);
    t.gs[k] = qn(cx::sin(cx::kPi * (k + 0.5) / 32), 31);
    t.fc[k] = qn(cx::cos(cx::kPi * (k + 0.25) / 64), 31);
    t.fs[k] = qn(cx::sin(cx::kPi * (k + 0.25) / 64), 31);
    t.dc[k] = qn(cx::cos(-cx::kPi * (127.0 * k + 63.5) / 64), 31);
    t.ds[k] = qn(cx::sin(-cx::kPi * (127.0 * k + 63.5) / 64), 31);
    t.pc[k] = qn(cx::cos(-cx::kPi * (k / 2.0 + 0.25) / 64), 31);
    t.ps[k] = qn(cx::sin(-cx::kPi * (k / 2.0 + 0.25) / 64), 31);
  }
  for (int n = 0; n < 128; ++n) {
    t.qc[n] = qn(cx::cos(cx::kPi * n / 128), 31);
    t.qs[n] = qn(cx::sin(cx::kPi * n / 128), 31);
  }
  return t;
}();

inline int32_t mq(int32_t a, int32_t b) { return static_cast<int32_t>((int64_t{a} * b) >> 31); }

// Bit-reversal swap pairs (i < j) for 16, 32, 64 and 128 points.
struct bitrev_pairs {
  uint8_t a[4][64], b[4][64];
  int n[4];
};
constexpr bitrev_pairs kBitrev = [] {
  bitrev_pairs t{};
  for (int m = 4; m <= 7; ++m) {
    const int n = 1 << m;
    int c = 0;
    for (int i = 0; i < n; ++i) {
      int j = 0;
      for (int b = 0; b < m; ++b)
        if (i & (1 << b)) j |= 1 << (m - 1 - b);
      if (i < j) {
        t.a[m - 4][c] = static_cast<uint8_t>(i);
        t.b[m - 4][c] = static_cast<uint8_t>(j);
        ++c;
      }
    }
    t.n[m - 4] = c;
  }
  return t;
}();

inline void butterfly(int32_t* ar, int32_t* ai, int32_t* br, int32_t* bi, int32_t wc, int32_t ws) {
  const int32_t tr = static_cast<int32_t>((int64_t{*br} * wc - int64_t{*bi} * ws) >> 32);
  const int32_t ti = static_cast<int32_t>((int64_t{*br} * ws + int64_t{*bi} * wc) >> 32);
  const int32_t xr = *ar >> 1, xi = *ai >> 1;
  *ar = xr + tr;
  *ai = xi + ti;
  *br = xr - tr;
  *bi = xi - ti;
}

// In-place inverse complex FFT of n = 2^m points (m = 4 to 7), each stage halving: the result
// is the sum over k of x(k) exp(i 2 pi n k / N), divided by N. With `upper_zero` the inputs from
// n / 2 on are known to be 0, so the first stage only halves (the same values it would compute).
// The size is a template argument so that every stage's loops have fixed counts the compiler can
// unroll; ifft_scaled picks the instance.
template <int m>
void ifft_fixed(int32_t* re, int32_t* im, bool upper_zero) {
  constexpr int n = 1 << m;
  const int cnt = kBitrev.n[m - 4];
  const uint8_t* pa = kBitrev.a[m - 4];
  const uint8_t* pb = kBitrev.b[m - 4];
  for (int c = 0; c < cnt; ++c) {
    std::swap(re[pa[c]], re[pb[c]]);
    std::swap(im[pa[c]], im[pb[c]]);
  }
  // First stage: the twiddle is (0x7FFFFFFF, 0).
  constexpr int32_t kOne = 0x7FFFFFFF;
  if (upper_zero) {
    for (int i = 0; i < n; i += 2) {
      const int32_t xr = re[i] >> 1, xi = im[i] >> 1;
      re[i] = re[i + 1] = xr;
      im[i] = im[i + 1] = xi;
    }
  } else {
    for (int i = 0; i < n; i += 2) {
      const int32_t tr = static_cast<int32_t>((int64_t{re[i + 1]} * kOne) >> 32);
      const int32_t ti = static_cast<int32_t>((int64_t{im[i + 1]} * kOne) >> 32);
      const int32_t xr = re[i] >> 1, xi = im[i] >> 1;
      re[i] = xr + tr;
      im[i] = xi + ti;
      re[i + 1] = xr - tr;
      im[i + 1] = xi - ti;
    }
  }
  for (int len = 4; len <= n; len <<= 1) {
    const int half = len >> 1;
    const int tstep = 128 / len;  // exp(i 2 pi k / len) in the 128-point table
    for (int k = 0; k < half; ++k) {
      const int32_t wc = kFft.c[k * tstep], ws = kFft.s[k * tstep];
      for (int i = k; i < n; i += len) butterfly(re + i, im + i, re + i + half, im + i + half, wc, ws);
    }
  }
}

// The 32-point transform is the one every slot runs two or three times. Same butterflies, same
// rounding as ifft_fixed<5>, but each twiddle of a fourth or eighth turn is known where it is
// used: a product by 0x7FFFFFFF is a shift and a subtraction, and an eighth turn's two equal
// parts take one product each of the sum and the difference.
constexpr int32_t kOneQ31 = 0x7FFFFFFF;
constexpr int32_t kW8 = kFft.c[16];  // cos(pi / 4)
static_assert(kFft.c[0] == kOneQ31 && kFft.s[0] == 0);
static_assert(kFft.c[32] == 0 && kFft.s[32] == kOneQ31);
static_assert(kFft.s[16] == kW8 && kFft.c[48] == -kW8 && kFft.s[48] == kW8);

inline int64_t times_one(int32_t x) { return (int64_t{x} << 31) - x; }  // x * 0x7FFFFFFF
inline int32_t hi_word(int64_t p) { return static_cast<int32_t>(p >> 32); }

enum twiddle_kind { kTwOne, kTwEighth, kTwQuarter, kTwThreeEighths, kTwAny };

// a, b <- a / 2 + w b, a / 2 - w b, the product's high word as in butterfly().
template <twiddle_kind kind>
inline void bfly(int32_t& ar, int32_t& ai, int32_t& br, int32_t& bi, int t = 0) {
  int32_t tr, ti;
  if constexpr (kind == kTwOne) {
    tr = hi_word(times_one(br));
    ti = hi_word(times_one(bi));
  } else if constexpr (kind == kTwEighth) {
    tr = hi_word((int64_t{br} - bi) * kW8);
    ti = hi_word((int64_t{br} + bi) * kW8);
  } else if constexpr (kind == kTwQuarter) {
    tr = hi_word(-times_one(bi));
    ti = hi_word(times_one(br));
  } else if constexpr (kind == kTwThreeEighths) {
    tr = hi_word(-(int64_t{br} + bi) * kW8);
    ti = hi_word((int64_t{br} - bi) * kW8);
  } else {
    const int64_t wc = kFft.c[t], ws = kFft.s[t];
    tr = hi_word(br * wc - bi * ws);
    ti = hi_word(br * ws + bi * wc);
  }
  const int32_t xr = ar >> 1, xi = ai >> 1;
  ar = xr + tr;
  ai = xi + ti;
  br = xr - tr;
  bi = xi - ti;
}

// Two passes: four 8-point transforms that read their inputs in bit-reversed order (stages of
// 2, 4 and 8 points), then eight columns of four values (stages of 16 and 32 points).
void ifft32(int32_t* re, int32_t* im) {
  int32_t tr[32], ti[32];
  constexpr uint8_t kRev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  constexpr uint8_t kRev2[4] = {0, 2, 1, 3};
  for (int g = 0; g < 4; ++g) {
    int32_t xr[8], xi[8];
    for (int q = 0; q < 8; ++q) {
      xr[q] = re[4 * kRev3[q] + kRev2[g]];
      xi[q] = im[4 * kRev3[q] + kRev2[g]];
    }
    for (int q = 0; q < 8; q += 2) bfly<kTwOne>(xr[q], xi[q], xr[q + 1], xi[q + 1]);
    for (int q = 0; q < 8; q += 4) {
      bfly<kTwOne>(xr[q], xi[q], xr[q + 2], xi[q + 2]);
      bfly<kTwQuarter>(xr[q + 1], xi[q + 1], xr[q + 3], xi[q + 3]);
    }
    bfly<kTwOne>(xr[0], xi[0], xr[4], xi[4]);
    bfly<kTwEighth>(xr[1], xi[1], xr[5], xi[5]);
    bfly<kTwQuarter>(xr[2], xi[2], xr[6], xi[6]);
    bfly<kTwThreeEighths>(xr[3], xi[3], xr[7], xi[7]);
    for (int q = 0; q < 8; ++q) {
      tr[8 * g + q] = xr[q];
      ti[8 * g + q] = xi[q];
    }
  }
  // Column k: 16-point twiddle exp(i 2 pi k / 16), 32-point exp(i 2 pi k / 32) and k + 8.
  auto column = [&]<twiddle_kind k16, twiddle_kind k32a, twiddle_kind k32b>(int k) {
    int32_t a0r = tr[k], a0i = ti[k], a1r = tr[k + 8], a1i = ti[k + 8];
    int32_t a2r = tr[k + 16], a2i = ti[k + 16], a3r = tr[k + 24], a3i = ti[k + 24];
    bfly<k16>(a0r, a0i, a1r, a1i, 8 * k);
    bfly<k16>(a2r, a2i, a3r, a3i, 8 * k);
    bfly<k32a>(a0r, a0i, a2r, a2i, 4 * k);
    bfly<k32b>(a1r, a1i, a3r, a3i, 4 * k + 32);
    re[k] = a0r, im[k] = a0i, re[k + 8] = a1r, im[k + 8] = a1i;
    re[k + 16] = a2r, im[k + 16] = a2i, re[k + 24] = a3r, im[k + 24] = a3i;
  };
  column.template operator()<kTwOne, kTwOne, kTwQuarter>(0);
  column.template operator()<kTwAny, kTwAny, kTwAny>(1);
  column.template operator()<kTwEighth, kTwAny, kTwAny>(2);
  column.template operator()<kTwAny, kTwAny, kTwAny>(3);
  column.template operator()<kTwQuarter, kTwEighth, kTwThreeEighths>(4);
  column.template operator()<kTwAny, kTwAny, kTwAny>(5);
  column.template operator()<kTwThreeEighths, kTwAny, kTwAny>(6);
  column.template operator()<kTwAny, kTwAny, kTwAny>(7);
}

inline void ifft_scaled(int32_t* re, int32_t* im, int m, bool upper_zero = false) {
  switch (m) {
    case 4: ifft_fixed<4>(re, im, upper_zero); break;
    case 5:
      if (upper_zero) ifft_fixed<5>(re, im, true);
      else ifft32(re, im);
      break;
    case 6: ifft_fixed<6>(re, im, upper_zero); break;
    default: ifft_fixed<7>(re, im, upper_zero); break;
  }
}

// Complex products (a + ib)(c + id) in three products: c (a + b) - b (c + d) and c (a + b) +
// a (d - c). Equal to the four-product sums modulo 2^64, so exactly equal wherever those fit; the
// parts run unsigned so that a wrapping partial sum is defined.
struct cmul_tw {
  int64_t c, d_minus_c, c_plus_d;
};
inline void cmul3(int64_t a, int64_t b, const cmul_tw& w, int64_t& re, int64_t& im) {
  const uint64_t k1 = static_cast<uint64_t>(w.c) * static_cast<uint64_t>(a + b);
  const uint64_t k2 = static_cast<uint64_t>(a) * static_cast<uint64_t>(w.d_minus_c);
  const uint64_t k3 = static_cast<uint64_t>(b) * static_cast<uint64_t>(w.c_plus_d);
  re = static_cast<int64_t>(k1 - k3);
  im = static_cast<int64_t>(k1 + k2);
}
inline int64_t wrap_neg(int64_t x) { return static_cast<int64_t>(0 - static_cast<uint64_t>(x)); }
constexpr cmul_tw tw(int32_t c, int32_t d) { return {c, int64_t{d} - c, int64_t{c} + d}; }
struct rot_tables {
  cmul_tw f[32];  // exp(i pi (m + 1/4) / 64)
  cmul_tw a[32];  // exp(i pi k / 64)
};
constexpr rot_tables kRot = [] {
  rot_tables t{};
  for (int k = 0; k < 32; ++k) {
    t.f[k] = tw(kFft.fc[k], kFft.fs[k]);
    t.a[k] = tw(kFft.ac[k], kFft.as[k]);
  }
  return t;
}();

// p x 2^-s as 32 bits with saturation, s of either sign.
inline int32_t shift_sat(int64_t p, int s) {
  if (s >= 0) return sat(p >> (s > 63 ? 63 : s));
  if (p == 0) return 0;
  if (s < -31) return p > 0 ? INT32_MAX : INT32_MIN;
  const int64_t lim = int64_t{INT32_MAX} >> -s;
  if (p > lim) return INT32_MAX;
  if (p < -lim) return INT32_MIN;
  return static_cast<int32_t>(p * (int64_t{1} << -s));
}

int headroom_of(const int32_t* a, const int32_t* b, int n) {
  int32_t m = 0;
  for (int i = 0; i < n; ++i) m |= (a[i] ^ (a[i] >> 31)) | (b[i] ^ (b[i] >> 31));
  return m == 0 ? 0 : __builtin_clz(static_cast<uint32_t>(m)) - 2;  // keep one guard bit
}

}  // namespace

// Complex kernel: X(k) = 2 exp(-i pi (k + 1/2) / 128) G(k), G(k) = sum of u(n) exp(i pi (k + 1/2)
// n / 32) over the 64 real values, bands 0..31 into both rows. The real input takes one 32-point
// transform: Z(k) = sum of (u(2m) + i u(2m + 1)) exp(i pi m / 32) exp(i 2 pi k m / 32) holds the
// even and odd halves E + iO, E = (Z(k) + conj Z(31 - k)) / 2, O = (Z(k) - conj Z(31 - k)) / 2i,
// and G = E + exp(i pi (k + 1/2) / 32) O.
namespace {
// The complex kernel for bands 0..n-1 only: every band takes the whole transform, but the
// post-rotation of the bands the channel discards is not computed.
inline void ana_kernel_cplx_bands(const int32_t* u, int32_t* re, int32_t* im, int n) {
  int32_t zr[32], zi[32];
  for (int m = 0; m < 32; ++m) {
    const int64_t a = u[2 * m], b = u[2 * m + 1], c = kFft.ac[2 * m], s = kFft.as[2 * m];
    zr[m] = static_cast<int32_t>((a * c - b * s) >> 32);
    zi[m] = static_cast<int32_t>((a * s + b * c) >> 32);
  }
  const int h = headroom_of(zr, zi, 32);
  if (h)
    for (int m = 0; m < 32; ++m) {
      zr[m] <<= h;
      zi[m] <<= h;
    }
  ifft_scaled(zr, zi, 5);
  for (int k = 0; k < n; ++k) {
    const int j = 31 - k;
    const int64_t a = zr[k], b = zi[k], c = zr[j], d = zi[j];
    const int64_t er2 = a + c, ei2 = b - d;  // 2E
    const int64_t or2 = b + d, oi2 = c - a;  // 2O
    const int64_t wc = kFft.gc[k], ws = kFft.gs[k];
    // G / 2, at most 2^31 in modulus.
    const int64_t gr = (er2 + ((or2 * wc - oi2 * ws) >> 31)) >> 2;
    const int64_t gi = (ei2 + ((oi2 * wc + or2 * ws) >> 31)) >> 2;
    re[k] = sat((gr * kFft.pc[k] - gi * kFft.ps[k]) >> (30 + h));
    im[k] = sat((gr * kFft.ps[k] + gi * kFft.pc[k]) >> (30 + h));
  }
}
}  // namespace

void aacdec_sbr_ana_kernel_cplx(const int32_t* u, int32_t* re, int32_t* im) {
  ana_kernel_cplx_bands(u, re, im, 32);
}

// Real-valued kernel: X(k) = 2 sum of u(n) cos(pi (k + 1/2) (2n - 32) / 64), the cosine-modulated
// bank whose synthesis partner reconstructs the input from the real parts alone. The 64 values
// fold into 32 (halved), then a 32-point DCT-III through a 32-point complex transform; the real
// row only.
void aacdec_sbr_ana_kernel_real(const int32_t* u, int32_t* re, int32_t* im) {
  int32_t w[32];
  w[0] = u[16] >> 1;
  for (int j = 1; j <= 16; ++j) w[j] = (u[16 + j] >> 1) + (u[16 - j] >> 1);
  for (int j = 17; j < 32; ++j) w[j] = (u[16 + j] >> 1) - (u[80 - j] >> 1);
  // DCT-III: Re of the forward transform of w(m) exp(-i pi m / 64), taken as the conjugate of
  // the inverse transform of the conjugate.
  int32_t wr[32], wi[32];
  for (int m = 0; m < 32; ++m) {
    wr[m] = mq(w[m], kFft.ac[m]);
    wi[m] = mq(w[m], kFft.as[m]);
  }
  const int h = headroom_of(wr, wi, 32);
  for (int m = 0; m < 32; ++m) {
    wr[m] <<= h;
    wi[m] <<= h;
  }
  ifft_scaled(wr, wi, 5);
  for (int n = 0; n < 16; ++n) {
    re[2 * n] = wr[n] >> h;
    re[2 * n + 1] = wr[31 - n] >> h;
  }
  // The rows lie on reused memory: the unused imaginary half is cleared, not left as it was.
  std::memset(im, 0, 32 * sizeof(int32_t));
}

namespace {

template <bool kComplex>
int headroom_rows(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1) {
  int32_t m = 0;
  for (int r = r0; r < r1; ++r) {
    const int32_t* re = x->re[r + 2];
    const int32_t* im = x->im[r + 2];
    for (int k = k0; k < k1; ++k) {
      m |= re[k] ^ (re[k] >> 31);
      if (kComplex) m |= im[k] ^ (im[k] >> 31);
    }
  }
  return m == 0 ? 31 : __builtin_clz(static_cast<uint32_t>(m)) - 1;
}

// a x 2^s saturated, 0 < s < 32, without branches: the shifted word is kept where shifting it
// back gives a again.
inline int32_t shl_sat_small(int32_t a, int s) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) << s);
  return (t >> s) == a ? t : (a < 0 ? INT32_MIN : INT32_MAX);
}

template <bool kComplex>
void rescale_rows(aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, int s) {
  if (s == 0 || k1 <= k0) return;
  for (int r = r0; r < r1; ++r) {
    int32_t* re = x->re[r + 2];
    int32_t* im = x->im[r + 2];
    if (s > 0 && s < 32) {
      for (int k = k0; k < k1; ++k) re[k] = shl_sat_small(re[k], s);
      if (kComplex)
        for (int k = k0; k < k1; ++k) im[k] = shl_sat_small(im[k], s);
    } else if (s > 0) {
      for (int k = k0; k < k1; ++k) re[k] = fx::shl_sat(re[k], s);
      if (kComplex)
        for (int k = k0; k < k1; ++k) im[k] = fx::shl_sat(im[k], s);
    } else {
      const int n = -s > 31 ? 31 : -s;
      for (int k = k0; k < k1; ++k) re[k] >>= n;
      if (kComplex)
        for (int k = k0; k < k1; ++k) im[k] >>= n;
    }
  }
}

}  // namespace

int aacdec_sbr_headroom_cplx(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1) {
  return headroom_rows<true>(x, k0, k1, r0, r1);
}
int aacdec_sbr_headroom_real(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1) {
  return headroom_rows<false>(x, k0, k1, r0, r1);
}
void aacdec_sbr_rescale_cplx(aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, int s) {
  rescale_rows<true>(x, k0, k1, r0, r1, s);
}
void aacdec_sbr_rescale_real(aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, int s) {
  rescale_rows<false>(x, k0, k1, r0, r1, s);
}

namespace {
// |v| as an unsigned value (INT32_MIN gives 2^31), for the OR of magnitudes.
inline uint32_t sbr_magnitude(int32_t v) {
  const uint32_t m = static_cast<uint32_t>(v >> 31);
  return (static_cast<uint32_t>(v) ^ m) - m;
}
// The input is taken up by the bits its peak leaves unused, 16 at most. A silent input is taken a
// few bits up as well: its exponent is where the next frames' low-band exponents start from, and
// at the plain scale a high band built over a silent core keeps too few bits.
constexpr int kSbrAnaSilentLift = 4;
constexpr int kSbrAnaMaxLift = 16;
}  // namespace

void aacdec_sbr_qmf_analysis(aacdec_sbr_analysis_t* a, const int32_t* in, aacdec_sbr_qmf_t* x,
                             aacdec_sbr_exponents_t* e) {
  // A quiet core (a high band built from a nearly silent low band takes gains of 2^16 and more)
  // would leave the windowed sums a few bits: they keep the bits the frame's input leaves unused,
  // so that the values carry the precision of loud ones, and the exponent says how many.
  uint32_t peak = 0;
  for (int i = 0; i < 1024; ++i) peak |= sbr_magnitude(in[i]);
  for (int i = 1024; i < 1024 + 320; ++i) peak |= sbr_magnitude(a->state[i]);
  const int bits = peak ? 32 - __builtin_clz(peak) : 0;
  int lift = bits == 0 ? kSbrAnaSilentLift : bits < 31 ? 31 - bits : 0;
  if (lift > kSbrAnaMaxLift) lift = kSbrAnaMaxLift;
  e->ana = kSbrAnaExp + lift;
  e->ana2 = 0;
  const int down = 33 - lift;
  const int32_t* c = sbr_qmf_window_q31.data();
  const auto kernel = aacdec_sbr_routines.ana_kernel;
  const bool cplx = kernel == &aacdec_sbr_ana_kernel_cplx;
  const int used = a->bands_used > 0 && a->bands_used < 32 ? a->bands_used : 32;
  for (int l = 0; l < 32; ++l) {
    int32_t* st = a->state + 32 * (31 - l);
    for (int j = 0; j < 32; ++j) st[31 - j] = in[32 * l + j];
    int32_t u[64];
    for (int n = 0; n < 64; ++n) {
      int64_t acc = 0;
      for (int j = 0; j < 5; ++j) acc += int64_t{st[n + 64 * j]} * c[2 * (n + 64 * j)];
      u[n] = static_cast<int32_t>(acc >> down);  // 16-bit PCM x 2^13, x 2^lift
    }
    if (cplx) ana_kernel_cplx_bands(u, x->re[8 + l], x->im[8 + l], used);
    else kernel(u, x->re[8 + l], x->im[8 + l]);
  }
  std::memmove(a->state + 32 * 32, a->state, 320 * sizeof(int32_t));
}

// The synthesis kernels turn one slot's subband values into the 128 (64 in the down-sampled
// bank) new values of the synthesis state, in the state's units (16-bit PCM x 2^15 x 2^-6).
//
// Complex, 64 bands: v(n) = Re{exp(i pi n / 128) sum of X(k) exp(-i pi (255 k + 127.5) / 128)
// exp(i 2 pi n k / 128)} / 64. Down-sampled, 32 bands: v(n) = Re{exp(i pi n / 64) sum of X(k)
// exp(-i pi (127 k + 63.5) / 64) exp(i 2 pi n k / 64)} / 64, which keeps the level of the
// 64-band bank.
// The kernels take the bands below kx and those above with shifts of their own: each band is
// brought to the larger of the two scales (no bits are lost to an early right shift), and the
// output shift takes back the difference.
namespace {
struct band_shifts {
  int base, lo, hi;
};
inline band_shifts make_shifts(int sh_low, int sh_high) {
  const int base = sh_low > sh_high ? sh_low : sh_high;
  const int lo = base - sh_low, hi = base - sh_high;
  return {base, lo > 31 ? 31 : lo, hi > 31 ? 31 : hi};
}
}  // namespace

namespace {

// The 64-band complex synthesis as two 64-point DCT-IVs: with phi = pi (k + 1/2) (n + 1/2) / 64,
// Re{sum of X(k) exp(i pi (k + 1/2) (2n - 255) / 128)} = -(C(n) - S(n)) for n < 64 and
// C(127 - n) + S(127 - n) above, C the DCT-IV of the real parts, S(n) = sum of Im X(k) sin(phi)
// = (-1)^n times the DCT-IV of the imaginary parts in reverse order. Each DCT-IV: the pairs
// x(2m) + i x(63 - 2m) rotated by exp(-i pi (m + 1/4) / 64), a 32-point forward transform (the
// inverse one of the conjugate), rotated by exp(-i pi k / 64): its real part is y(2k), its
// imaginary part -y(63 - 2k).
template <bool kShifts>
void syn_kernel_cplx64(const int32_t* re, const int32_t* im, int kx, const band_shifts& bs, int32_t* v) {
  int32_t cr[32], ci[32], sr[32], si[32];
  // Each product is scaled by its own band's shift before the sum (with one exponent for every
  // band the shifts are all zero and left out).
  uint8_t sh[64];
  if constexpr (kShifts) {
    const int split = kx < 64 ? kx : 64;
    std::memset(sh, bs.lo, static_cast<size_t>(split));
    std::memset(sh + split, bs.hi, static_cast<size_t>(64 - split));
  }
  auto scaled = [&sh](int64_t p, int k) -> int64_t {
    if constexpr (kShifts) return p >> sh[k];
    else return p;
  };
  // The bands above the SBR range are zero in every slot: where one band of a pair is one of
  // them its products are left out of the sums, which stay the same. Pairs m < m0 have a zero
  // upper band 63 - 2m, pairs from m1 on a zero lower band 2m.
  int top = 64;
  while (top > 0 && (re[top - 1] | im[top - 1]) == 0) --top;
  const int m0 = top < 64 ? (63 - top) / 2 + 1 : 0;
  const int m1 = std::max((top + 1) / 2, m0);
  for (int m = 0; m < m0; ++m) {
    const int64_t c = kFft.fc[m], s = kFft.fs[m];
    const int k1 = 2 * m;
    const int64_t x1c = scaled(re[k1] * c, k1), x1s = scaled(re[k1] * s, k1);
    cr[m] = static_cast<int32_t>(x1c >> 32);
    ci[m] = static_cast<int32_t>(x1s >> 32);
    const int64_t x2c = scaled(im[k1] * c, k1), x2s = scaled(im[k1] * s, k1);
    sr[m] = static_cast<int32_t>(x2s >> 32);
    si[m] = static_cast<int32_t>((-x2c) >> 32);
  }
  for (int m = m1; m < 32; ++m) {
    const int64_t c = kFft.fc[m], s = kFft.fs[m];
    const int k2 = 63 - 2 * m;
    const int64_t x2c = scaled(re[k2] * c, k2), x2s = scaled(re[k2] * s, k2);
    cr[m] = static_cast<int32_t>(x2s >> 32);
    ci[m] = static_cast<int32_t>((-x2c) >> 32);
    const int64_t x1c = scaled(im[k2] * c, k2), x1s = scaled(im[k2] * s, k2);
    sr[m] = static_cast<int32_t>(x1c >> 32);
    si[m] = static_cast<int32_t>(x1s >> 32);
  }
  if constexpr (kShifts) {
    for (int m = m0; m < m1; ++m) {
      const int64_t c = kFft.fc[m], s = kFft.fs[m];
      const int k1 = 2 * m, k2 = 63 - 2 * m;
      {
        const int64_t x1c = (re[k1] * c) >> sh[k1], x1s = (re[k1] * s) >> sh[k1];
        const int64_t x2c = (re[k2] * c) >> sh[k2], x2s = (re[k2] * s) >> sh[k2];
        cr[m] = static_cast<int32_t>((x1c + x2s) >> 32);
        ci[m] = static_cast<int32_t>((x1s - x2c) >> 32);  // conjugated for the inverse transform
      }
      {
        // Reversed imaginary parts: element j is Im X(63 - j).
        const int64_t x1c = (im[k2] * c) >> sh[k2], x1s = (im[k2] * s) >> sh[k2];
        const int64_t x2c = (im[k1] * c) >> sh[k1], x2s = (im[k1] * s) >> sh[k1];
        sr[m] = static_cast<int32_t>((x1c + x2s) >> 32);
        si[m] = static_cast<int32_t>((x1s - x2c) >> 32);
      }
    }
  } else {
    // No shifts: (x1 - i x2)(c + i s), the same sums in three products.
    for (int m = m0; m < m1; ++m) {
      const cmul_tw& w = kRot.f[m];
      const int k1 = 2 * m, k2 = 63 - 2 * m;
      int64_t pr, pi;
      cmul3(re[k1], -int64_t{re[k2]}, w, pr, pi);
      cr[m] = static_cast<int32_t>(pr >> 32);
      ci[m] = static_cast<int32_t>(pi >> 32);
      cmul3(im[k2], -int64_t{im[k1]}, w, pr, pi);
      sr[m] = static_cast<int32_t>(pr >> 32);
      si[m] = static_cast<int32_t>(pi >> 32);
    }
  }
  int h = headroom_of(cr, ci, 32);
  const int hs = headroom_of(sr, si, 32);
  if (hs < h) h = hs;
  if (h)
    for (int m = 0; m < 32; ++m) {
      cr[m] <<= h;
      ci[m] <<= h;
      sr[m] <<= h;
      si[m] <<= h;
    }
  ifft32(cr, ci);
  ifft32(sr, si);
  // Each transform's output is rotated, (R - iI) exp(-i pi k / 64), into y(2k) (real part) and
  // -y(63 - 2k) (imaginary part); with the sign of S alternating, the outputs want C - S at even
  // and C + S at odd positions and the opposite pair at the mirrored ones, so the sum and the
  // difference of the two transforms are rotated instead of each on its own.
  // The products carry 2^(25 + h) of the sums; the state wants 8 times the sums.
  const int shift = 22 + h - bs.base;
  auto put = [&](int n, int64_t a, int64_t b) {  // a = -(C - S) at n, b = C + S at 127 - n
    v[n] = shift_sat(a, shift);
    v[127 - n] = shift_sat(b, shift);
  };
  if (shift >= 0) {
    // Saturation is rare: one test of the four words that a pair of rotations gives, and the
    // clamps only when one of them does not fit.
    for (int k = 0; k < 32; ++k) {
      const cmul_tw& w = kRot.a[k];
      const int64_t cr_ = cr[k], ci_ = ci[k], sr_ = sr[k], si_ = si[k];
      int64_t pr, pi, dr, di;
      cmul3(cr_ + sr_, ci_ + si_, w, pr, pi);
      cmul3(cr_ - sr_, ci_ - si_, w, dr, di);
      const int64_t a0 = wrap_neg(dr) >> shift, b0 = pr >> shift;
      const int64_t a1 = wrap_neg(pi) >> shift, b1 = di >> shift;
      constexpr uint64_t kBias = uint64_t{1} << 31;  // a word fits when adding 2^31 leaves it below 2^32
      const uint64_t out_of_range = (static_cast<uint64_t>(a0) + kBias) | (static_cast<uint64_t>(b0) + kBias) |
                                    (static_cast<uint64_t>(a1) + kBias) | (static_cast<uint64_t>(b1) + kBias);
      const int n0 = 2 * k, n1 = 63 - 2 * k;
      if ((out_of_range >> 32) == 0) {
        v[n0] = static_cast<int32_t>(a0);
        v[127 - n0] = static_cast<int32_t>(b0);
        v[n1] = static_cast<int32_t>(a1);
        v[127 - n1] = static_cast<int32_t>(b1);
      } else {
        v[n0] = sat(a0);
        v[127 - n0] = sat(b0);
        v[n1] = sat(a1);
        v[127 - n1] = sat(b1);
      }
    }
    return;
  }
  for (int k = 0; k < 32; ++k) {
    const cmul_tw& w = kRot.a[k];
    const int64_t cr_ = cr[k], ci_ = ci[k], sr_ = sr[k], si_ = si[k];
    int64_t pr, pi, dr, di;
    cmul3(cr_ + sr_, ci_ + si_, w, pr, pi);  // C + S at 2k, -(C - S) at 63 - 2k
    cmul3(cr_ - sr_, ci_ - si_, w, dr, di);  // C - S at 2k, C + S at 63 - 2k
    put(2 * k, wrap_neg(dr), pr);
    put(63 - 2 * k, wrap_neg(pi), di);
  }
}

}  // namespace

void aacdec_sbr_syn_kernel_cplx(const int32_t* re, const int32_t* im, int bands, int kx, int sh_low,
                                int sh_high, int32_t* v) {
  const band_shifts bs = make_shifts(sh_low, sh_high);
  if (bands == 64) {
    if (bs.lo == 0 && bs.hi == 0) syn_kernel_cplx64<false>(re, im, kx, bs, v);
    else syn_kernel_cplx64<true>(re, im, kx, bs, v);
    return;
  }
  const int32_t* tc = bands == 32 ? kFft.dc : kFft.zc;
  const int32_t* ts = bands == 32 ? kFft.ds : kFft.zs;
  int32_t zr[128], zi[128];
  const int split = kx < bands ? kx : bands;
  for (int k = 0; k < bands; ++k) {
    const int32_t ar = re[k], ai = im[k];
    const int x = 32 + (k < split ? bs.lo : bs.hi);
    zr[k] = static_cast<int32_t>((int64_t{ar} * tc[k] - int64_t{ai} * ts[k]) >> x);
    zi[k] = static_cast<int32_t>((int64_t{ar} * ts[k] + int64_t{ai} * tc[k]) >> x);
  }
  for (int k = bands; k < 2 * bands; ++k) zr[k] = zi[k] = 0;
  const int h = headroom_of(zr, zi, bands);
  if (h)
    for (int k = 0; k < bands; ++k) {
      zr[k] <<= h;
      zi[k] <<= h;
    }
  if (bands == 32) {
    ifft_scaled(zr, zi, 6, true);
    const int sh = 31 - 10 + h - bs.base;
    for (int n = 0; n < 64; ++n)
      v[n] = shift_sat(int64_t{zr[n]} * kFft.ac[n] - int64_t{zi[n]} * kFft.as[n], sh);
    return;
  }
  ifft_scaled(zr, zi, 7, true);
  // Z was X / 2 (2^-h); the transform divided by 128: v = 2^(h'...) with 2^10 for 16-bit PCM x 2^15.
  const int sh = 31 - 11 + h - bs.base;
  if (sh >= 0) {
    for (int n = 0; n < 128; ++n)
      v[n] = sat((int64_t{zr[n]} * kFft.qc[n] - int64_t{zi[n]} * kFft.qs[n]) >> sh);
  } else {
    for (int n = 0; n < 128; ++n)
      v[n] = shift_sat(int64_t{zr[n]} * kFft.qc[n] - int64_t{zi[n]} * kFft.qs[n], sh);
  }
}

namespace {

// exp(i 2 pi m / N) for m = 0..N/2 as three-product twiddles, N = 64 or 32.
template <int nb>
constexpr std::array<cmul_tw, nb / 2 + 1> kRealTw = [] {
  std::array<cmul_tw, nb / 2 + 1> t{};
  constexpr int step = 128 / nb;
  for (int m = 0; m < nb / 2; ++m) t[m] = tw(kFft.c[m * step], kFft.s[m * step]);
  t[nb / 2] = tw(-0x7FFFFFFF, 0);  // exp(i pi) = -1
  return t;
}();

// The size is a template argument so that the index arithmetic of the reorderings folds away.
template <int nb>
void syn_kernel_real_fixed(const int32_t* re, const band_shifts& bs, int kx, int32_t* v) {
  constexpr int half = nb / 2;
  // Halved on the way in: values may fill all 32 bits, the transform wants a guard bit.
  const int lo = bs.lo < 31 ? bs.lo + 1 : 31, hi = bs.hi < 31 ? bs.hi + 1 : 31;
  auto band = [&](int k) { return re[k] >> (k < kx ? lo : hi); };
  // The even/odd reordering of the bands, packed two real values to a complex one: even
  // positions in the real parts, odd ones in the imaginary parts.
  int32_t zr[32], zi[32];
  for (int n = 0; n < half; ++n) {
    const int a = 2 * n, b = 2 * n + 1;  // reordered positions
    zr[n] = a < half ? band(2 * a) : band(2 * (nb - 1 - a) + 1);
    zi[n] = b < half ? band(2 * b) : band(2 * (nb - 1 - b) + 1);
  }
  const int h = headroom_of(zr, zi, half);
  if (h)
    for (int n = 0; n < half; ++n) {
      zr[n] <<= h;
      zi[n] <<= h;
    }
  if constexpr (nb == 64) ifft32(zr, zi);
  else ifft_fixed<4>(zr, zi, false);
  // G(m) = (E(m) + exp(i 2 pi m / N) O(m)) / 2 with E = (Z(m) + conj Z(N/2 - m)) / 2 and
  // O = (Z(m) - conj Z(N/2 - m)) / 2i, for m = 0..N/2; G(N - m) = conj G(m).
  int32_t gr[half + 1], gi[half + 1];
  for (int m = 0; m <= half; ++m) {
    const int a = m & (half - 1), b = (half - m) & (half - 1);
    const int32_t er = (zr[a] >> 1) + (zr[b] >> 1), ei = (zi[a] >> 1) - (zi[b] >> 1);
    const int32_t or_ = (zi[a] >> 1) + (zi[b] >> 1), oi = (zr[b] >> 1) - (zr[a] >> 1);
    int64_t pr, pi;
    cmul3(or_, oi, kRealTw<nb>[m], pr, pi);
    gr[m] = (er >> 1) + (static_cast<int32_t>(pr >> 31) >> 1);
    gi[m] = (ei >> 1) + (static_cast<int32_t>(pi >> 31) >> 1);
  }
  // y(m) = N Re{exp(-i pi m / 2N) conj(G(m))}; exp(i pi m / 128) is qc/qs at m, at 2m for N = 32.
  int32_t y[nb + 1];
  constexpr int step = nb == 32 ? 2 : 1;
  const int shift = 31 - (nb == 32 ? 9 : 10) + h - bs.base - 1;
  auto out = [&](int m, int32_t r, int32_t i) {
    const int64_t p = int64_t{r} * kFft.qc[step * m] - int64_t{i} * kFft.qs[step * m];
    y[m] = shift >= 0 ? sat(p >> shift) : shift_sat(p, shift);
  };
  for (int m = 0; m <= half; ++m) out(m, gr[m], gi[m]);
  for (int m = half + 1; m < nb; ++m) out(m, gr[nb - m], -gi[nb - m]);
  y[nb] = 0;
  constexpr int q = nb / 2;
  // n < N/2: -y(N/2 + n); N/2 <= n < 3N/2: y(3N/2 - n); n >= 3N/2: y(n - 3N/2).
  for (int n = 0; n < q; ++n) v[n] = y[q + n] == INT32_MIN ? INT32_MAX : -y[q + n];
  for (int n = q; n < 3 * q; ++n) v[n] = y[3 * q - n];
  for (int n = 3 * q; n < 2 * nb; ++n) v[n] = y[n - 3 * q];
}

}  // namespace

// Real-valued: v(n) = sum of X(k) cos(pi (k + 1/2) (2n - 192) / 128) / 32 for 64 bands (n < 128),
// or cos(pi (k + 1/2) (2n - 96) / 64) / 32 for 32 bands (n < 64): one DCT-II y(m) of the bands
// (through a complex transform of their even/odd reordering) read out by its symmetries
// y(-m) = y(m), y(2N - m) = -y(m), y(N) = 0.
void aacdec_sbr_syn_kernel_real(const int32_t* re, const int32_t* /*im*/, int bands, int kx, int sh_low,
                                int sh_high, int32_t* v) {
  const band_shifts bs = make_shifts(sh_low, sh_high);
  if (bands == 32) syn_kernel_real_fixed<32>(re, bs, kx, v);
  else syn_kernel_real_fixed<64>(re, bs, kx, v);
}

void aacdec_sbr_qmf_synthesis_slot(aacdec_sbr_synthesis_t* s, const int32_t* re, const int32_t* im,
                                   int32_t* out, int bands, int l, int kx, int sh_low, int sh_high) {
  const int32_t* c = sbr_qmf_window_q31.data();
  const auto kernel = aacdec_sbr_routines.syn_kernel;
  if (bands == 32) {
    // The down-sampled bank: 32 bands into 32 samples per slot at the core rate.
    int32_t* v = s->v + 64 * (31 - l);
    kernel(re, im, 32, kx, sh_low, sh_high, v);
    int32_t* o = out + 32 * l;
    for (int j = 0; j < 32; ++j) {
      int64_t acc = 0;
      for (int i = 0; i < 5; ++i) {
        acc += int64_t{v[128 * i + j]} * c[2 * (64 * i + j)];
        acc += int64_t{v[128 * i + 96 + j]} * c[2 * (64 * i + 32 + j)];
      }
      o[j] = sat(acc >> 30);
    }
    return;
  }
  int32_t* v = s->v + 128 * (31 - l);
  kernel(re, im, 64, kx, sh_low, sh_high, v);
  int32_t* o = out + 64 * l;
  // Four samples at a time, with one range test for the four and the clamps only on a miss.
  for (int j = 0; j < 64; j += 4) {
    int64_t acc[4] = {};
    for (int i = 0; i < 5; ++i)
      for (int q = 0; q < 4; ++q) {
        acc[q] += int64_t{v[256 * i + j + q]} * c[128 * i + j + q];
        acc[q] += int64_t{v[256 * i + 192 + j + q]} * c[128 * i + 64 + j + q];
      }
    uint64_t out_of_range = 0;
    for (int q = 0; q < 4; ++q) out_of_range |= static_cast<uint64_t>(acc[q] >> 30) + (uint64_t{1} << 31);
    if ((out_of_range >> 32) == 0)
      for (int q = 0; q < 4; ++q) o[j + q] = static_cast<int32_t>(acc[q] >> 30);
    else
      for (int q = 0; q < 4; ++q) o[j + q] = sat(acc[q] >> 30);
  }
}

void aacdec_sbr_qmf_synthesis_end(aacdec_sbr_synthesis_t* s, int bands) {
  if (bands == 32)
    std::memmove(s->v + 32 * 64, s->v, 576 * sizeof(int32_t));
  else
    std::memmove(s->v + 32 * 128, s->v, 1152 * sizeof(int32_t));
}

void aacdec_sbr_qmf_synthesis(aacdec_sbr_synthesis_t* s, const aacdec_sbr_qmf_t* x, int32_t* out,
                              int bands, const aacdec_sbr_exponents_t* e, int kx) {
  const int sh_high = e->syn - e->high;
  for (int l = 0; l < 32; ++l)
    aacdec_sbr_qmf_synthesis_slot(s, x->re[2 + l], x->im[2 + l], out, bands, l, kx,
                                  e->syn - (l < 6 ? e->ovl_low : e->ana), sh_high);
  aacdec_sbr_qmf_synthesis_end(s, bands);
}
