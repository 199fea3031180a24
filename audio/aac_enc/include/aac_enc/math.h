// The AAC encoder's numeric helpers: Q31 fractional division, square root, coarse logarithm,
// powers of two, headroom, sorting and small vector operations. No library division, no floating
// point: every routine is integer arithmetic that is defined for all the inputs it accepts.
#pragma once

#include <cstdint>
#include <span>

namespace aacenc {

// a / b in Q31 for |a| < |b| (four Goldschmidt steps from an eight-entry reciprocal seed).
int32_t aacenc_frac_div(int32_t a, int32_t b);
// aacenc_frac_div(a, b) when a < b, else 0x7FFFFFFF.
int32_t aacenc_ratio_sat(int32_t a, int32_t b);
// a * b / c through a normalised fractional division (used with b = 2048 for Q11 ratios).
int32_t aacenc_div_norm(int32_t a, int32_t b, int32_t c);
// Square root of a Q31 value, in Q31 (0 for 0).
int32_t aacenc_sqrt(int32_t x);
// sqrt(a / b) in Q31 for sums a, b >= 0 of any size, saturating at 1 (a >= b, or b negligible).
int32_t aacenc_sqrt_ratio(int64_t a, int64_t b);
// Coarse 4 log2(x / 2^31): never above -1 for positive x, -128 for x <= 0.
int32_t aacenc_ilog4(int32_t x);
// 2^(a / b) in Q31 for a <= 0 and b > 0; the whole-octave shift stops at 31.
int32_t aacenc_pow2_frac(int32_t a, int32_t b);
// Bits to perceptual entropy: bits * 118 / 100.
constexpr int32_t aacenc_bits_to_pe(int32_t bits) { return bits * 118 / 100; }
// log2(x) in Q8 for x > 0 (eight bits of fraction by repeated squaring); -2^20 for x <= 0.
int32_t aacenc_log2_q8(int64_t x);
// log2 table difference table[b] - table[a] (Q12), 0 <= a, b <= 64.
int32_t aacenc_sbr_log2_ratio(int a, int b);

// Headroom of 16-bit samples: redundant sign bits of the OR of their magnitudes placed in the
// upper half of a word, 31 for all zeros.
int aacenc_headroom_pcm(const int16_t* samples, int count, int stride);
int aacenc_headroom_16(std::span<const int16_t> values);
// Headroom of 32-bit values: redundant sign bits of the OR of their magnitudes.
int headroom_32(std::span<const int32_t> values);

// Ascending shell sort (increments 1, 4, 13, 40, ...), in place.
void aacenc_sbr_sort(std::span<int32_t> values);

// Small vectors with a separate count: append, insert at the front, and put `source` in order in
// front (one element at a time, last first). Each raises the count.
void aacenc_vec_push(int32_t* vector, int& count, int32_t v);
void aacenc_vec_push_front(int32_t* vector, int& count, int32_t v);
void aacenc_vec_prepend_rev(int32_t* vector, int& count, const int32_t* source, int n);

}  // namespace aacenc
