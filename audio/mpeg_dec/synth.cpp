// The synthesis sub-band filterbank: a 32-point DCT (matrixing) into a ring of 16 V vectors kept
// as two halves, then the 512-tap window, to 16-bit PCM.
//
// Of each 64-value V vector the standard's windowing reads the first 32 values of the even
// (newer by 0, 2, ...) vectors and the last 32 of the odd ones. With X the DCT of the sub-band
// samples, V[0..16] = X[16..31], 0 and V[48 - k] = V[48 + k] = -X[k], V[32 - i] = -V[i], so the
// even vectors need A = X[16..31], 0 and the odd ones B = -X[16..0]: 17 values each. Every new
// vector stores A in one buffer and B in the other; the buffers swap roles with the offset's
// parity, so the windowing reads a single buffer in which column (bo1 + n) mod 16 holds the n-th
// newest vector's needed half and row j the values that output sample j (and 32 - j) needs.
#include <algorithm>
#include <cstdint>

#include "audio/fixed.h"

#include "internal.h"

namespace mpegdec {
namespace {

// Lee's fast DCT-II of N points: sums feed the even outputs, differences scaled by
// 1 / (2 cos((2i + 1) pi / 2N)) the odd ones; X[2k + 1] = H[k] + H[k + 1]. The sums are kept in
// 64 bits (they cannot overflow there), each difference saturated to 32 bits, each product keeps
// the upper word of the Q27 factor's product scaled back by 32. With T = int32_t the caller has
// made sure that no value leaves 32 bits, so that no saturation can act: the same values,
// in half the width.
template <int N, typename T>
[[gnu::always_inline]] inline void lee(const T* x, T* X, const int32_t* fac) {
  if constexpr (N == 1) {
    X[0] = x[0];
  } else {
    T gsum[N / 2], hdif[N / 2], G[N / 2], H[N / 2];
    for (int n = 0; n < N / 2; ++n) {
      gsum[n] = x[n] + x[N - 1 - n];
      const int32_t d =
          sizeof(T) == 8 ? fx::sat32(x[n] - x[N - 1 - n]) : int32_t(x[n] - x[N - 1 - n]);
      hdif[n] = T(((int64_t{d} * fac[n]) >> 32) * 32);
    }
    lee<N / 2>(gsum, G, fac + N / 2);
    lee<N / 2>(hdif, H, fac + N / 2);
    for (int k = 0; k < N / 2; ++k) {
      X[2 * k] = G[k];
      X[2 * k + 1] = k + 1 < N / 2 ? H[k] + H[k + 1] : H[k];
    }
  }
}

// Every value of the transform is a sum of the inputs with weights whose magnitudes add up to
// at most 50.71 (the deepest difference of the odd part; the outputs' to 32), plus the products'
// rounding, far below 2^16. Inputs (Q29, before the pre-shift) below 0.3125 therefore keep every
// value inside 32 bits.
constexpr int32_t kNarrowLimit = 5 << 25;

// The matrixing works on a quarter of the Q29 input (Q27 in the buffers): the odd-part factors
// reach 10.2, and a loud sample high in the band would otherwise saturate inside the transform
// instead of at the output. The window sum's upper word is then Q25.
constexpr int kPreShift = 2;

void put(int16_t* o, int64_t sum) {
  const int32_t s = int32_t(sum >> 32);
  constexpr int32_t kOne = 1 << (27 - kPreShift);
  *o = s >= kOne ? int16_t(32767) : s < -kOne ? int16_t(-32768) : int16_t(s >> (12 - kPreShift));
}

// The windowing of one block: 32 samples from the buffer read (rows of 16 words, row j for
// samples j and 32 - j) with the window at offset bo1, into every other 16-bit slot of o.
MPEGDEC_PORTABLE void window(const int32_t* b0, int bo1, int16_t* o) {
  const int32_t* w = kWindow.data() + 16 - bo1;
  // Samples 0 to 15: row j, taps alternating in sign.
  for (int j = 0; j < 16; ++j, w += 32, b0 += 16, o += 2) {
    uint64_t sum = 0;
    for (int t = 0; t < 16; t += 2) {
      sum += uint64_t(int64_t{w[t]} * b0[t]);
      sum -= uint64_t(int64_t{w[t + 1]} * b0[t + 1]);
    }
    put(o, int64_t(sum));
  }
  // Sample 16: only the odd vectors contribute (the even ones hold 0 there), on the even taps.
  {
    uint64_t sum = 0;
    for (int t = 0; t < 16; t += 2) sum += uint64_t(int64_t{w[t]} * b0[t]);
    put(o, int64_t(sum));
    o += 2;
  }
  // Samples 17 to 31 mirror rows 15 to 1; the window's symmetry D[512 - i] = -D[i] turns the
  // alternating signs into one, reading the row backwards.
  for (int r = 15; r >= 1; --r, o += 2) {
    const int32_t* wr = kWindow.data() + 32 * r + 15 + bo1;
    const int32_t* br = b0 - 16 * (16 - r);
    uint64_t sum = 0;
    for (int t = 0; t < 16; ++t) sum += uint64_t(int64_t{wr[-t]} * br[t]);
    put(o, int64_t(sum));
  }
}

#if defined(__x86_64__)
// The same windowing four products at a time where the host has AVX2 (chosen when the program
// loads). The 64-bit lanes add modulo 2^64 like the sums above, so the samples are the same
// bit for bit. Of 16 words a multiply takes the even ones; shifted down by 32, the odd ones.
[[gnu::target("avx2")]] inline int64_t lanes_sum(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return _mm_cvtsi128_si64(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s)));
}

[[gnu::target("avx2")]] inline __m256i load8(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Products of the even taps of 16 window and buffer words (w0, x0 the first eight), and of the odd
// ones, in four 64-bit lanes.
[[gnu::target("avx2")]] inline __m256i even(__m256i w0, __m256i w1, __m256i x0, __m256i x1) {
  return _mm256_add_epi64(_mm256_mul_epi32(w0, x0), _mm256_mul_epi32(w1, x1));
}

[[gnu::target("avx2")]] inline __m256i odd(__m256i w0, __m256i w1, __m256i x0, __m256i x1) {
  return _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(w0, 32), _mm256_srli_epi64(x0, 32)),
                          _mm256_mul_epi32(_mm256_srli_epi64(w1, 32), _mm256_srli_epi64(x1, 32)));
}

// Four vectors of four 64-bit lanes to the vector of their four lane sums, in order.
[[gnu::target("avx2")]] inline __m256i sums4(__m256i v0, __m256i v1, __m256i v2, __m256i v3) {
  const __m256i t0 = _mm256_add_epi64(_mm256_unpacklo_epi64(v0, v1), _mm256_unpackhi_epi64(v0, v1));
  const __m256i t1 = _mm256_add_epi64(_mm256_unpacklo_epi64(v2, v3), _mm256_unpackhi_epi64(v2, v3));
  return _mm256_add_epi64(_mm256_permute2x128_si256(t0, t1, 0x20), _mm256_permute2x128_si256(t0, t1, 0x31));
}

// put() on four sums at once: the upper words shifted down, saturated to 16 bits by the pack
// (the same limits as put's), written to o[0], o[step], o[2 step], o[3 step].
[[gnu::target("avx2")]] inline void put4(int16_t* o, int step, __m256i s) {
  const __m256i hi = _mm256_permutevar8x32_epi32(s, _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7));
  const __m128i v = _mm_srai_epi32(_mm256_castsi256_si128(hi), 12 - kPreShift);
  const __m128i p = _mm_packs_epi32(v, v);
  o[0] = int16_t(_mm_extract_epi16(p, 0));
  o[step] = int16_t(_mm_extract_epi16(p, 1));
  o[2 * step] = int16_t(_mm_extract_epi16(p, 2));
  o[3 * step] = int16_t(_mm_extract_epi16(p, 3));
}

[[gnu::target("avx2")]] void window(const int32_t* b0, int bo1, int16_t* o) {
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  for (int j0 = 0; j0 < 16; j0 += 4) {
    __m256i f[4], m[4];
    for (int i = 0; i < 4; ++i) {
      const int j = j0 + i;
      const int32_t* row = b0 + 16 * j;
      const __m256i x0 = load8(row), x1 = load8(row + 8);
      const int32_t* w = kWindow.data() + 16 - bo1 + 32 * j;
      const __m256i w0 = load8(w), w1 = load8(w + 8);
      f[i] = _mm256_sub_epi64(even(w0, w1, x0, x1), odd(w0, w1, x0, x1));
      // Row j also gives sample 32 - j (row 0 has no mirror; its lanes are left out below).
      const int32_t* wr = kWindow.data() + 32 * j + bo1;  // read backwards from wr[15]
      const __m256i r0 = _mm256_permutevar8x32_epi32(load8(wr + 8), reverse);
      const __m256i r1 = _mm256_permutevar8x32_epi32(load8(wr), reverse);
      m[i] = j == 0 ? _mm256_setzero_si256() : _mm256_add_epi64(even(r0, r1, x0, x1), odd(r0, r1, x0, x1));
    }
    put4(o + 2 * j0, 2, sums4(f[0], f[1], f[2], f[3]));
    const __m256i ms = sums4(m[0], m[1], m[2], m[3]);
    if (j0 == 0) {
      // Samples 31, 30, 29 from rows 1 to 3.
      const __m256i hi = _mm256_permutevar8x32_epi32(ms, _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7));
      const __m128i p = _mm_packs_epi32(_mm_srai_epi32(_mm256_castsi256_si128(hi), 12 - kPreShift), _mm_setzero_si128());
      o[2 * 31] = int16_t(_mm_extract_epi16(p, 1));
      o[2 * 30] = int16_t(_mm_extract_epi16(p, 2));
      o[2 * 29] = int16_t(_mm_extract_epi16(p, 3));
    } else {
      put4(o + 2 * (32 - j0), -2, ms);
    }
  }
  const int32_t* row = b0 + 16 * 16;
  const int32_t* w = kWindow.data() + 16 - bo1 + 32 * 16;
  put(o + 32, lanes_sum(even(load8(w), load8(w + 8), load8(row), load8(row + 8))));
}
#endif

// The narrow transform (every value inside 32 bits) of 32 sub-band samples, pre-shifted, to X;
// false, with nothing done, when a sample reaches the limit.
MPEGDEC_PORTABLE bool narrow_dct(const int32_t* band, int32_t* X) {
  int32_t m = 0;
  for (int n = 0; n < 32; ++n) m = std::max(m, band[n] ^ (band[n] >> 31));
  if (m >= kNarrowLimit) return false;
  int32_t x[32];
  for (int n = 0; n < 32; ++n) x[n] = band[n] >> kPreShift;
  lee<32>(x, X, kDctFactor.data());
  return true;
}

#if defined(__x86_64__)
// The same transform eight lanes at a time, stage by stage over all blocks of a stage (Lee's
// recursion taken breadth first: each stage turns every block of N values into its N/2 sums and
// N/2 scaled differences, all blocks of a stage using the same factors), then the odd outputs
// recombined from the innermost blocks outwards. Lanes wrap like the 32-bit scalar words, which
// never leave their range here, so the values are the same bit for bit.
// ((d * f) >> 32) * 32 on each 32-bit lane, as the scalar difference step computes it.
[[gnu::target("avx2")]] inline __m256i scaled(__m256i d, __m256i f) {
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(d, f), 32);
  const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(d, 32), _mm256_srli_epi64(f, 32));
  return _mm256_slli_epi32(_mm256_blend_epi32(even, odd, 0xAA), 5);
}

// The factor f replicated in the lanes of a mask-selected pattern.
[[gnu::target("avx2")]] inline __m256i facs(const int32_t* f, int i0, int i1, int i2, int i3, int i4, int i5,
                                            int i6, int i7) {
  const int32_t v[8] = {f[i0], f[i1], f[i2], f[i3], f[i4], f[i5], f[i6], f[i7]};
  return load8(v);
}

// One block of 2N values in lanes: G (its first half) interleaved with H[k] + H[k + 1] (H[last]
// alone), within a vector for N of 2 and 4.
[[gnu::target("avx2")]] inline __m256i recombine_in(__m256i v, __m256i g_idx, __m256i h_idx, __m256i hn_idx,
                                                    __m256i hn_mask) {
  const __m256i gl = _mm256_permutevar8x32_epi32(v, g_idx);
  const __m256i hl = _mm256_permutevar8x32_epi32(v, h_idx);
  const __m256i hn = _mm256_and_si256(_mm256_permutevar8x32_epi32(v, hn_idx), hn_mask);
  return _mm256_blend_epi32(gl, _mm256_add_epi32(hl, hn), 0xAA);
}

// Eight G and eight sums of H into the 16 outputs G0, Hs0, G1, Hs1, ...
[[gnu::target("avx2")]] inline void interleave(__m256i g, __m256i hs, __m256i& o0, __m256i& o1) {
  const __m256i lo = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3), hi = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  o0 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(g, lo), _mm256_permutevar8x32_epi32(hs, lo), 0xAA);
  o1 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(g, hi), _mm256_permutevar8x32_epi32(hs, hi), 0xAA);
}

[[gnu::target("avx2")]] inline __m256i mag(__m256i v) { return _mm256_xor_si256(v, _mm256_srai_epi32(v, 31)); }

[[gnu::target("avx2")]] bool narrow_dct(const int32_t* band, int32_t* X) {
  const int32_t* F = kDctFactor.data();
  const __m256i rev = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  __m256i v0 = load8(band), v1 = load8(band + 8), v2 = load8(band + 16), v3 = load8(band + 24);
  {
    // x ^ (x >> 31) against the limit, as the portable form takes it.
    const __m256i m = _mm256_max_epi32(_mm256_max_epi32(mag(v0), mag(v1)), _mm256_max_epi32(mag(v2), mag(v3)));
    if (!_mm256_testz_si256(_mm256_cmpgt_epi32(m, _mm256_set1_epi32(kNarrowLimit - 1)), _mm256_set1_epi32(-1)))
      return false;
  }
  v0 = _mm256_srai_epi32(v0, kPreShift), v1 = _mm256_srai_epi32(v1, kPreShift);
  v2 = _mm256_srai_epi32(v2, kPreShift), v3 = _mm256_srai_epi32(v3, kPreShift);
  // N = 32: pairs n, 31 - n.
  {
    const __m256i r3 = _mm256_permutevar8x32_epi32(v3, rev), r2 = _mm256_permutevar8x32_epi32(v2, rev);
    const __m256i g0 = _mm256_add_epi32(v0, r3), g1 = _mm256_add_epi32(v1, r2);
    const __m256i h0 = scaled(_mm256_sub_epi32(v0, r3), load8(F));
    const __m256i h1 = scaled(_mm256_sub_epi32(v1, r2), load8(F + 8));
    v0 = g0, v1 = g1, v2 = h0, v3 = h1;
  }
  // N = 16: blocks (v0, v1) and (v2, v3), pairs n, 15 - n.
  {
    const __m256i f = load8(F + 16);
    const __m256i r1 = _mm256_permutevar8x32_epi32(v1, rev), r3 = _mm256_permutevar8x32_epi32(v3, rev);
    const __m256i s0 = _mm256_add_epi32(v0, r1), d0 = scaled(_mm256_sub_epi32(v0, r1), f);
    const __m256i s1 = _mm256_add_epi32(v2, r3), d1 = scaled(_mm256_sub_epi32(v2, r3), f);
    v0 = s0, v1 = d0, v2 = s1, v3 = d1;
  }
  // N = 8, 4 and 2: blocks inside each vector.
  __m256i* v[4] = {&v0, &v1, &v2, &v3};
  {
    const __m256i lo = _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3), hi = _mm256_setr_epi32(7, 6, 5, 4, 7, 6, 5, 4);
    const __m256i f = facs(F + 24, 0, 1, 2, 3, 0, 1, 2, 3);
    for (__m256i* p : v) {
      const __m256i a = _mm256_permutevar8x32_epi32(*p, lo), b = _mm256_permutevar8x32_epi32(*p, hi);
      *p = _mm256_blend_epi32(_mm256_add_epi32(a, b), scaled(_mm256_sub_epi32(a, b), f), 0xF0);
    }
  }
  {
    const __m256i lo = _mm256_setr_epi32(0, 1, 0, 1, 4, 5, 4, 5), hi = _mm256_setr_epi32(3, 2, 3, 2, 7, 6, 7, 6);
    const __m256i f = facs(F + 28, 0, 1, 0, 1, 0, 1, 0, 1);
    for (__m256i* p : v) {
      const __m256i a = _mm256_permutevar8x32_epi32(*p, lo), b = _mm256_permutevar8x32_epi32(*p, hi);
      *p = _mm256_blend_epi32(_mm256_add_epi32(a, b), scaled(_mm256_sub_epi32(a, b), f), 0xCC);
    }
  }
  {
    const __m256i lo = _mm256_setr_epi32(0, 0, 2, 2, 4, 4, 6, 6), hi = _mm256_setr_epi32(1, 1, 3, 3, 5, 5, 7, 7);
    const __m256i f = _mm256_set1_epi32(F[30]);
    for (__m256i* p : v) {
      const __m256i a = _mm256_permutevar8x32_epi32(*p, lo), b = _mm256_permutevar8x32_epi32(*p, hi);
      *p = _mm256_blend_epi32(_mm256_add_epi32(a, b), scaled(_mm256_sub_epi32(a, b), f), 0xAA);
    }
  }
  // Recombination of N = 2 leaves [G0, H0]. N = 4 (blocks of 4 lanes: G0 G1 H0 H1) and N = 8.
  {
    const __m256i gi = _mm256_setr_epi32(0, 0, 1, 1, 4, 4, 5, 5), hi = _mm256_setr_epi32(2, 2, 3, 3, 6, 6, 7, 7);
    const __m256i ni = _mm256_setr_epi32(3, 3, 3, 3, 7, 7, 7, 7), nm = _mm256_setr_epi32(0, -1, 0, 0, 0, -1, 0, 0);
    for (__m256i* p : v) *p = recombine_in(*p, gi, hi, ni, nm);
  }
  {
    const __m256i gi = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3), hi = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    const __m256i ni = _mm256_setr_epi32(5, 5, 6, 6, 7, 7, 7, 7), nm = _mm256_setr_epi32(0, -1, 0, -1, 0, -1, 0, 0);
    for (__m256i* p : v) *p = recombine_in(*p, gi, hi, ni, nm);
  }
  // N = 16 (G in one vector, H in the next) and N = 32 (G in v0 v1, H in v2 v3).
  const __m256i next = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
  const __m256i last0 = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, -1, 0);
  for (int b = 0; b < 4; b += 2) {
    __m256i& g = *v[b];
    __m256i& h = *v[b + 1];
    const __m256i hs = _mm256_add_epi32(h, _mm256_and_si256(_mm256_permutevar8x32_epi32(h, next), last0));
    interleave(g, hs, g, h);
  }
  // v0 v1 now hold G[0..15], v2 v3 H[0..15].
  const __m256i hn0 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(v2, next),
                                         _mm256_permutevar8x32_epi32(v3, _mm256_setzero_si256()), 0x80);
  const __m256i hn1 = _mm256_and_si256(_mm256_permutevar8x32_epi32(v3, next), last0);
  const __m256i hs0 = _mm256_add_epi32(v2, hn0), hs1 = _mm256_add_epi32(v3, hn1);
  __m256i o[4];
  interleave(v0, hs0, o[0], o[1]);
  interleave(v1, hs1, o[2], o[3]);
  for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(X + 8 * k), o[k]);
  return true;
}
#endif
}  // namespace
}  // namespace mpegdec

using namespace mpegdec;

void mpeg_dec_dct64(int32_t* out0, int32_t* out1, std::span<const int32_t, 32> band) {
  if (int32_t X[32]; narrow_dct(band.data(), X)) {
    for (int k = 0; k < 16; ++k) out1[16 * k] = X[16 + k];
    out1[16 * 16] = 0;
    for (int k = 0; k <= 16; ++k) out0[16 * k] = -X[16 - k];
    return;
  }
  int64_t x[32], X[32];
  for (int n = 0; n < 32; ++n) x[n] = band[size_t(n)] >> kPreShift;
  lee<32>(x, X, kDctFactor.data());
  for (int k = 0; k < 16; ++k) out1[16 * k] = fx::sat32(X[16 + k]);
  out1[16 * 16] = 0;
  for (int k = 0; k <= 16; ++k) out0[16 * k] = fx::sat32(-X[16 - k]);
}

int mpeg_dec_synth(mpegdec_synth_state& st, std::span<const int32_t, 32> band, int channel, int16_t* out,
                   uint32_t& counter) {
  int bo = st.bo;
  if (channel == 0) {
    bo = (bo - 1) & 15;
    st.bo = bo;
  }
  int32_t* buf0 = st.buf[channel][0];
  int32_t* buf1 = st.buf[channel][1];
  const int32_t* b0;
  int bo1;
  if (bo & 1) {
    b0 = buf0;
    bo1 = bo;
    mpeg_dec_dct64(buf1 + ((bo + 1) & 15), buf0 + bo, band);
  } else {
    b0 = buf1;
    bo1 = bo + 1;
    mpeg_dec_dct64(buf0 + bo, buf1 + bo + 1, band);
  }

  window(b0, bo1, out + (counter >> 1) + (channel ? 1 : 0));
  counter += 128;
  return 0;
}

void mpeg_dec_synth_mono(mpegdec_synth_state& st, std::span<const int32_t, 32> band, int16_t* out,
                         uint32_t& counter) {
  int16_t tmp[64];
  uint32_t c = 0;
  mpeg_dec_synth(st, band, 0, tmp, c);
  int16_t* o = out + (counter >> 1);
  for (int i = 0; i < 32; ++i) o[2 * i] = o[2 * i + 1] = tmp[2 * i];
  counter += 128;
}
