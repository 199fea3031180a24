// SBR QMF banks: 32-band complex analysis of the core signal and 64-band complex synthesis at
// twice the rate, with the standard's 640-coefficient prototype window. The modulation matrices
// are constants built at compile time; the banks run in integer arithmetic with 64-bit sums.
//
// Scales: the core input is 16-bit PCM x 2^15; the QMF values are the standard's subband samples
// x 2^6; the synthesis output is 16-bit PCM x 2^16 (full-scale Q31).
#include <cstring>

#include "../cx_math.h"
#include "audio/sbr_dec_tables.h"
#include "sbr_internal.h"

namespace {

constexpr int32_t qn(double v, int bits) {
  double s = v * static_cast<double>(int64_t{1} << bits);
  if (s >= 2147483647.0) return 0x7FFFFFFF;
  if (s <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(s < 0 ? s - 0.5 : s + 0.5);
}

struct analysis_matrix {
  int32_t c[32][64], s[32][64];  // 2 exp(i pi (k + 0.5)(2n - 0.5) / 64) in Q29
};
constexpr analysis_matrix kAna = [] {
  analysis_matrix m{};
  for (int k = 0; k < 32; ++k)
    for (int n = 0; n < 64; ++n) {
      double a = cx::kPi * (k + 0.5) * (2 * n - 0.5) / 64;
      m.c[k][n] = qn(2 * cx::cos(a), 29);
      m.s[k][n] = qn(2 * cx::sin(a), 29);
    }
  return m;
}();

struct synthesis_matrix {
  int32_t c[128][64], s[128][64];  // exp(i pi (k + 0.5)(2n - 255) / 128) in Q30
};
constexpr synthesis_matrix kSyn = [] {
  synthesis_matrix m{};
  for (int n = 0; n < 128; ++n)
    for (int k = 0; k < 64; ++k) {
      double a = cx::kPi * (k + 0.5) * (2 * n - 255) / 128;
      m.c[n][k] = qn(cx::cos(a), 30);
      m.s[n][k] = qn(cx::sin(a), 30);
    }
  return m;
}();

int32_t sat(int64_t v) { return fx::sat32(v); }

}  // namespace

void aacdec_sbr_qmf_analysis(aacdec_sbr_analysis_t* a, const int32_t* in, aacdec_sbr_qmf_t* x, int /*real*/) {
  const int32_t* c = sbr_dec_qmf_window.data();
  int32_t* st = a->state;
  for (int l = 0; l < 32; ++l) {
    std::memmove(st + 32, st, 288 * sizeof(int32_t));
    for (int j = 0; j < 32; ++j) st[31 - j] = in[32 * l + j];
    int32_t u[64];
    for (int n = 0; n < 64; ++n) {
      int64_t acc = 0;
      for (int j = 0; j < 5; ++j) acc += int64_t{st[n + 64 * j]} * c[2 * (n + 64 * j)];
      u[n] = static_cast<int32_t>(acc >> 35);  // 16-bit PCM x 2^11
    }
    int32_t* re = x->re[8 + l];
    int32_t* im = x->im[8 + l];
    for (int k = 0; k < 32; ++k) {
      int64_t sr = 0, si = 0;
      const int32_t* mc = kAna.c[k];
      const int32_t* ms = kAna.s[k];
      for (int n = 0; n < 64; ++n) {
        sr += int64_t{u[n]} * mc[n];
        si += int64_t{u[n]} * ms[n];
      }
      re[k] = sat(sr >> 34);
      im[k] = sat(si >> 34);
    }
  }
}

void aacdec_sbr_qmf_synthesis(aacdec_sbr_synthesis_t* s, const aacdec_sbr_qmf_t* x, int32_t* out,
                              int bands, int /*real*/) {
  const int32_t* c = sbr_dec_qmf_window.data();
  int32_t* v = s->v;
  for (int l = 0; l < 32; ++l) {
    std::memmove(v + 128, v, 1152 * sizeof(int32_t));
    int32_t xr[64], xi[64];
    for (int k = 0; k < 64; ++k) {
      xr[k] = k < bands ? x->re[2 + l][k] >> 2 : 0;
      xi[k] = k < bands ? x->im[2 + l][k] >> 2 : 0;
    }
    for (int n = 0; n < 128; ++n) {
      int64_t acc = 0;
      const int32_t* mc = kSyn.c[n];
      const int32_t* ms = kSyn.s[n];
      for (int k = 0; k < bands; ++k) acc += int64_t{xr[k]} * mc[k] - int64_t{xi[k]} * ms[k];
      v[n] = sat(acc >> 25);  // 16-bit PCM x 2^15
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
}
