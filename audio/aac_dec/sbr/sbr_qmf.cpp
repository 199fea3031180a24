// SBR QMF banks: 32-band complex analysis of the core signal and 64-band complex synthesis at
// twice the rate, with the standard's 640-coefficient prototype window. The modulation matrices
// are constants built at compile time; the banks run in integer arithmetic with 64-bit sums.
//
// Scales: the core input is 16-bit PCM x 2^15; the QMF values are the standard's subband samples
// x 2^6; the synthesis output is 16-bit PCM x 2^16 (full-scale Q31).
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

// In-place inverse complex FFT of n = 2^m points (m = 6 or 7), each stage halving: the result is
// the sum over k of x(k) exp(i 2 pi n k / N), divided by N.
void ifft_scaled(int32_t* re, int32_t* im, int m) {
  const int n = 1 << m;
  for (int i = 1, j = 0; i < n; ++i) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int len = 2; len <= n; len <<= 1) {
    const int half = len >> 1;
    const int tstep = 128 / len;  // exp(i 2 pi k / len) in the 128-point table
    for (int i = 0; i < n; i += len)
      for (int k = 0; k < half; ++k) {
        const int32_t wc = kFft.c[k * tstep], ws = kFft.s[k * tstep];
        int32_t* ar = re + i + k; int32_t* ai = im + i + k;
        int32_t* br = re + i + k + half; int32_t* bi = im + i + k + half;
        const int32_t tr = static_cast<int32_t>((int64_t{*br} * wc - int64_t{*bi} * ws) >> 32);
        const int32_t ti = static_cast<int32_t>((int64_t{*br} * ws + int64_t{*bi} * wc) >> 32);
        const int32_t xr = *ar >> 1, xi = *ai >> 1;
        *ar = xr + tr; *ai = xi + ti;
        *br = xr - tr; *bi = xi - ti;
      }
  }
}

int headroom_of(const int32_t* a, const int32_t* b, int n) {
  int32_t m = 0;
  for (int i = 0; i < n; ++i) m |= (a[i] ^ (a[i] >> 31)) | (b[i] ^ (b[i] >> 31));
  return m == 0 ? 0 : __builtin_clz(static_cast<uint32_t>(m)) - 2;  // keep one guard bit
}

}  // namespace

void aacdec_sbr_qmf_analysis(aacdec_sbr_analysis_t* a, const int32_t* in, aacdec_sbr_qmf_t* x, int /*real*/) {
  const int32_t* c = sbr_qmf_window_q31.data();
  for (int l = 0; l < 32; ++l) {
    int32_t* st = a->state + 32 * (31 - l);
    for (int j = 0; j < 32; ++j) st[31 - j] = in[32 * l + j];
    int32_t wr[64], wi[64];
    for (int n = 0; n < 64; ++n) {
      int64_t acc = 0;
      for (int j = 0; j < 5; ++j) acc += int64_t{st[n + 64 * j]} * c[2 * (n + 64 * j)];
      const int32_t u = static_cast<int32_t>(acc >> 33);  // 16-bit PCM x 2^13
      wr[n] = mq(u, kFft.ac[n]);
      wi[n] = mq(u, kFft.as[n]);
    }
    // X(k) = 2 exp(-i pi (k / 2 + 1 / 4) / 64) sum of u(n) exp(i pi n / 64) exp(i 2 pi n k / 64).
    const int h = headroom_of(wr, wi, 64);
    for (int n = 0; n < 64; ++n) {
      wr[n] <<= h;
      wi[n] <<= h;
    }
    ifft_scaled(wr, wi, 6);
    int32_t* re = x->re[8 + l];
    int32_t* im = x->im[8 + l];
    for (int k = 0; k < 32; ++k) {
      const int64_t yr = int64_t{wr[k]} * kFft.pc[k] - int64_t{wi[k]} * kFft.ps[k];
      const int64_t yi = int64_t{wr[k]} * kFft.ps[k] + int64_t{wi[k]} * kFft.pc[k];
      re[k] = sat(yr >> (31 + h));
      im[k] = sat(yi >> (31 + h));
    }
  }
  std::memmove(a->state + 32 * 32, a->state, 320 * sizeof(int32_t));
}

namespace {
// The down-sampled bank: 32 bands into 32 samples per slot at the core rate,
// v(n) = Re{exp(i pi n / 64) sum of X(k) exp(-i pi (127 k + 63.5) / 64) exp(i 2 pi n k / 64)} / 64,
// which keeps the level of the 64-band bank.
void synthesis32(aacdec_sbr_synthesis_t* s, const aacdec_sbr_qmf_t* x, int32_t* out) {
  const int32_t* c = sbr_qmf_window_q31.data();
  for (int l = 0; l < 32; ++l) {
    int32_t* v = s->v + 64 * (31 - l);
    int32_t zr[64], zi[64];
    for (int k = 0; k < 32; ++k) {
      const int32_t ar = x->re[2 + l][k], ai = x->im[2 + l][k];
      zr[k] = static_cast<int32_t>((int64_t{ar} * kFft.dc[k] - int64_t{ai} * kFft.ds[k]) >> 32);
      zi[k] = static_cast<int32_t>((int64_t{ar} * kFft.ds[k] + int64_t{ai} * kFft.dc[k]) >> 32);
    }
    for (int k = 32; k < 64; ++k) zr[k] = zi[k] = 0;
    const int h = headroom_of(zr, zi, 32);
    if (h)
      for (int k = 0; k < 32; ++k) {
        zr[k] <<= h;
        zi[k] <<= h;
      }
    ifft_scaled(zr, zi, 6);
    for (int n = 0; n < 64; ++n) {
      const int64_t p = int64_t{zr[n]} * kFft.ac[n] - int64_t{zi[n]} * kFft.as[n];
      v[n] = sat(p >> (31 - 10 + h));
    }
    int32_t* o = out + 32 * l;
    for (int j = 0; j < 32; ++j) {
      int64_t acc = 0;
      for (int i = 0; i < 5; ++i) {
        acc += int64_t{v[128 * i + j]} * c[2 * (64 * i + j)];
        acc += int64_t{v[128 * i + 96 + j]} * c[2 * (64 * i + 32 + j)];
      }
      o[j] = sat(acc >> 30);
    }
  }
  std::memmove(s->v + 32 * 64, s->v, 576 * sizeof(int32_t));
}
}  // namespace

void aacdec_sbr_qmf_synthesis(aacdec_sbr_synthesis_t* s, const aacdec_sbr_qmf_t* x, int32_t* out,
                              int bands, int /*real*/) {
  if (bands == 32) {
    synthesis32(s, x, out);
    return;
  }
  const int32_t* c = sbr_qmf_window_q31.data();
  for (int l = 0; l < 32; ++l) {
    int32_t* v = s->v + 128 * (31 - l);
    // v(n) = Re{exp(i pi n / 128) sum of X(k) exp(-i pi (255 k + 127.5) / 128) exp(i 2 pi n k / 128)} / 64.
    int32_t zr[128], zi[128];
    for (int k = 0; k < bands; ++k) {
      const int32_t ar = x->re[2 + l][k], ai = x->im[2 + l][k];
      zr[k] = static_cast<int32_t>((int64_t{ar} * kFft.zc[k] - int64_t{ai} * kFft.zs[k]) >> 32);
      zi[k] = static_cast<int32_t>((int64_t{ar} * kFft.zs[k] + int64_t{ai} * kFft.zc[k]) >> 32);
    }
    for (int k = bands; k < 128; ++k) zr[k] = zi[k] = 0;
    const int h = headroom_of(zr, zi, bands);
    if (h)
      for (int k = 0; k < bands; ++k) {
        zr[k] <<= h;
        zi[k] <<= h;
      }
    ifft_scaled(zr, zi, 7);
    // Z was X / 2 (2^-h); the transform divided by 128: v = 2^(h'...) with 2^10 for 16-bit PCM x 2^15.
    for (int n = 0; n < 128; ++n) {
      const int64_t p = int64_t{zr[n]} * kFft.qc[n] - int64_t{zi[n]} * kFft.qs[n];
      v[n] = sat(p >> (31 - 11 + h));
    }
    int32_t* o = out + 64 * l;
    for (int j = 0; j < 64; ++j) {
      int64_t acc = 0;
      for (int i = 0; i < 5; ++i) {
        acc += int64_t{v[256 * i + j]} * c[128 * i + j];
        acc += int64_t{v[256 * i + 192 + j]} * c[128 * i + 64 + j];
      }
      o[j] = sat(acc >> 30);
    }
  }
  std::memmove(s->v + 32 * 128, s->v, 1152 * sizeof(int32_t));
}
