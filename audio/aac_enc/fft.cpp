#include "aac_enc/fft.h"

#include "aac_enc/tables.h"
#include "audio/fixed.h"

namespace aacenc {
namespace {

constexpr int32_t kRootHalfQ14 = 11585;  // 1/sqrt(2)

// Wrapping 32-bit result of a 64-bit sum: the transform leaves the headroom to its caller.
constexpr int32_t w32(int64_t v) { return static_cast<int32_t>(static_cast<uint64_t>(v)); }
// 32 x 16 product keeping the top 32 of 48 bits.
constexpr int64_t m16(int32_t a, int32_t b) { return (int64_t{a} * b) >> 16; }
constexpr int64_t m14(int32_t a, int32_t b) { return (int64_t{a} * b) >> 14; }

int log2_of(int n) {
  int l = 0;
  while ((1 << l) < n) ++l;
  return (1 << l) == n ? l : -1;
}

int digit_reverse4(int g, int digits) {
  int r = 0;
  for (int i = 0; i < digits; ++i) {
    r = (r << 2) | (g & 3);
    g >>= 2;
  }
  return r;
}

// 4-point DFT (+j convention) of x[0..3] at stride `step` words, each input shifted right by 2.
void bfly4_first(const int32_t* src, int stride, int32_t* out) {
  int64_t ar = src[0] >> 2, ai = src[1] >> 2;
  int64_t br = src[stride] >> 2, bi = src[stride + 1] >> 2;
  int64_t cr = src[2 * stride] >> 2, ci = src[2 * stride + 1] >> 2;
  int64_t dr = src[3 * stride] >> 2, di = src[3 * stride + 1] >> 2;
  out[0] = w32(ar + br + cr + dr);
  out[1] = w32(ai + bi + ci + di);
  out[2] = w32((ar - cr) - (bi - di));
  out[3] = w32((ai - ci) + (br - dr));
  out[4] = w32((ar + cr) - (br + dr));
  out[5] = w32((ai + ci) - (bi + di));
  out[6] = w32((ar - cr) + (bi - di));
  out[7] = w32((ai - ci) - (br - dr));
}

// 8-point DFT of x[0..7] at stride `stride` words, scaled by 1/8.
void bfly8_first(const int32_t* src, int stride, int32_t* out) {
  int64_t xr[8], xi[8];
  for (int m = 0; m < 8; ++m) {
    xr[m] = src[m * stride] >> 3;
    xi[m] = src[m * stride + 1] >> 3;
  }
  // Even and odd 4-point halves.
  int64_t er[4], ei[4], orr[4], oi[4];
  auto dft4 = [](const int64_t* r, const int64_t* i, int64_t* Rr, int64_t* Ri, int o) {
    int64_t a_r = r[o], a_i = i[o], b_r = r[o + 2], b_i = i[o + 2];
    int64_t c_r = r[o + 4], c_i = i[o + 4], d_r = r[o + 6], d_i = i[o + 6];
    Rr[0] = a_r + b_r + c_r + d_r; Ri[0] = a_i + b_i + c_i + d_i;
    Rr[1] = (a_r - c_r) - (b_i - d_i); Ri[1] = (a_i - c_i) + (b_r - d_r);
    Rr[2] = (a_r + c_r) - (b_r + d_r); Ri[2] = (a_i + c_i) - (b_i + d_i);
    Rr[3] = (a_r - c_r) + (b_i - d_i); Ri[3] = (a_i - c_i) - (b_r - d_r);
  };
  dft4(xr, xi, er, ei, 0);
  dft4(xr, xi, orr, oi, 1);
  // Twiddles e^(+j pi k / 4) on the odd half.
  int64_t tr[4], ti[4];
  tr[0] = orr[0]; ti[0] = oi[0];
  tr[1] = m14(w32(orr[1] - oi[1]), kRootHalfQ14); ti[1] = m14(w32(orr[1] + oi[1]), kRootHalfQ14);
  tr[2] = -oi[2]; ti[2] = orr[2];
  tr[3] = m14(w32(-orr[3] - oi[3]), kRootHalfQ14); ti[3] = m14(w32(orr[3] - oi[3]), kRootHalfQ14);
  for (int k = 0; k < 4; ++k) {
    out[2 * k] = w32(er[k] + tr[k]);
    out[2 * k + 1] = w32(ei[k] + ti[k]);
    out[2 * (k + 4)] = w32(er[k] - tr[k]);
    out[2 * (k + 4) + 1] = w32(ei[k] - ti[k]);
  }
}

// Radix-4 passes in place from block length `len` up to n; `tw` points at the first stage's
// twiddles of its table.
void radix4_passes(int32_t* d, int n, int len, const uint32_t* tw) {
  for (; len < n; tw += 3 * len, len *= 4) {
    for (int base = 0; base < n; base += 4 * len) {
      for (int k = 0; k < len; ++k) {
        int32_t* p0 = d + 2 * (base + k);
        int32_t* p1 = p0 + 2 * len;
        int32_t* p2 = p1 + 2 * len;
        int32_t* p3 = p2 + 2 * len;
        const uint32_t* w = tw + 3 * k;
        auto twiddled = [](const int32_t* p, uint32_t word, int64_t& re, int64_t& im) {
          const int32_t c = static_cast<int16_t>(word >> 16), s = static_cast<int16_t>(word & 0xFFFF);
          re = m16(p[0], c) - m16(p[1], s);
          im = m16(p[0], s) + m16(p[1], c);
        };
        const int64_t ar = p0[0] >> 2, ai = p0[1] >> 2;
        int64_t br, bi, cr, ci, dr, di;
        twiddled(p1, w[0], br, bi);
        twiddled(p2, w[1], cr, ci);
        twiddled(p3, w[2], dr, di);
        p0[0] = w32(ar + br + cr + dr);
        p0[1] = w32(ai + bi + ci + di);
        p1[0] = w32((ar - cr) - (bi - di));
        p1[1] = w32((ai - ci) + (br - dr));
        p2[0] = w32((ar + cr) - (br + dr));
        p2[1] = w32((ai + ci) - (bi + di));
        p3[0] = w32((ar - cr) + (bi - di));
        p3[1] = w32((ai - ci) - (br - dr));
      }
    }
  }
}

}  // namespace

int aacenc_fft_r4(const int32_t* src, int32_t* dst, int n) {
  const int l = log2_of(n);
  if (n > static_cast<int>(fft_tw_r4_q14[0]) || l < 2 || (l & 1)) return 1;
  const int groups = n / 4;
  const int digits = (l - 2) / 2;
  for (int g = 0; g < groups; ++g)
    bfly4_first(src + 2 * digit_reverse4(g, digits), 2 * groups, dst + 8 * g);
  radix4_passes(dst, n, 4, fft_tw_r4_q14.data() + 1);
  return 0;
}

int aacenc_fft_r8(const int32_t* src, int32_t* dst, int n) {
  if (n > static_cast<int>(fft_tw_r8_q14[0])) return 1;
  const int l = log2_of(n);
  if (l < 3 || !(l & 1)) return aacenc_fft_r4(src, dst, n);
  const int groups = n / 8;
  const int digits = (l - 3) / 2;
  for (int g = 0; g < groups; ++g)
    bfly8_first(src + 2 * digit_reverse4(g, digits), 2 * groups, dst + 16 * g);
  radix4_passes(dst, n, 8, fft_tw_r8_q14.data() + 1);
  return 0;
}

namespace {

// cos of k eighths of a turn (sin is cos six eighths further).
constexpr int32_t kEighthTurn[8] = {16384, kRootHalfQ14, 0, -kRootHalfQ14, -16384, -kRootHalfQ14, 0, kRootHalfQ14};

void small_dft(int32_t* data, int n, int scale) {
  int64_t out[16];
  for (int k = 0; k < n; ++k) {
    int64_t re = 0, im = 0;
    for (int m = 0; m < n; ++m) {
      // e^(+j 2 pi m k / n) in eighths of a turn: 1, 1/sqrt(2) and 0 in Q14.
      const int idx = ((m * k) % n) * (8 / n);
      const int32_t c = kEighthTurn[idx], s = kEighthTurn[(idx + 6) & 7];
      re += (int64_t{data[2 * m]} * c - int64_t{data[2 * m + 1]} * s) >> 14;
      im += (int64_t{data[2 * m]} * s + int64_t{data[2 * m + 1]} * c) >> 14;
    }
    out[2 * k] = scale ? re >> 2 : re;
    out[2 * k + 1] = scale ? im >> 2 : im;
  }
  for (int i = 0; i < 2 * n; ++i) data[i] = fx::sat32(out[i]);
}

}  // namespace

void aacenc_fft4(int32_t* data, int scale) { small_dft(data, 4, scale); }
void aacenc_fft8(int32_t* data, int scale) { small_dft(data, 8, scale); }

}  // namespace aacenc
