// Constant tables of the AAC encoder that follow from formulas (generated into enc_tables.cpp).
#pragma once

#include <array>
#include <cstdint>

namespace aacenc {

// 2^(-i/256) in Q31, entry 0 0x7FFFFFFF.
extern const std::array<int32_t, 256> pow2_table;
// Entry 0 -16384, entry k round(4096 log2 k).
extern const std::array<int16_t, 65> log2_table_q12;
// Radix-4 stage twiddles for the lengths after a radix-8 first pass (32, 128, 512) and after a
// radix-4 one (16, 64): the largest length, then per stage (smallest first) and butterfly k the
// packed words W^k, W^2k, W^3k, cos in the high and sin in the low half, Q14.
extern const std::array<uint32_t, 1 + 3 * (8 + 32 + 128)> fft_tw_r8_q14;
extern const std::array<uint32_t, 1 + 3 * (4 + 16)> fft_tw_r4_q14;
// First halves of the analysis windows in Q15: Kaiser-Bessel-derived (alpha 4) of 2048 points,
// sine of 256 and 2048 points.
extern const std::array<int16_t, 1024> kbd_long_q15;
extern const std::array<int16_t, 128> sine_short_q15;
extern const std::array<int16_t, 1024> sine_long_q15;
// (cos, sin) of pi (k + 1/4) / N in Q15, k = 0 .. N/2 - 1, for the DCT-IV of N lines.
extern const std::array<int16_t, 1024> mdct_twiddle_long_q15;
extern const std::array<int16_t, 128> mdct_twiddle_short_q15;
// (cos, sin) of pi k / N in Q15, k = 0 .. N/2 - 1: the DCT-IV post-twiddles.
extern const std::array<int16_t, 1024> mdct_post_long_q15;
extern const std::array<int16_t, 128> mdct_post_short_q15;
// TNS coefficients of resolution 3 and 4 bits, index i + 2^(r-1): inverse-quantised values and
// the lower decision threshold of each index, Q31.
extern const std::array<int32_t, 8> tns_iq3_q31;
extern const std::array<int32_t, 8> tns_thr3_q31;
extern const std::array<int32_t, 16> tns_iq4_q31;
extern const std::array<int32_t, 16> tns_thr4_q31;
// 2^(-i/16), i = 0 .. 16, in Q31.
extern const std::array<int32_t, 17> pow2_sixteenth_q31;
// Spectral code lengths, two codebooks per entry (the first in the high byte), and book 11's.
extern const std::array<uint16_t, 81> packed_len_1_2;
extern const std::array<uint16_t, 81> packed_len_3_4;
extern const std::array<uint16_t, 81> packed_len_5_6;
extern const std::array<uint16_t, 64> packed_len_7_8;
extern const std::array<uint16_t, 169> packed_len_9_10;
extern const std::array<uint8_t, 289> len_11;
// log2(1 + 2^-k) in Q31, k = 1 .. 31.
extern const std::array<int32_t, 31> log2_one_plus_q31;

}  // namespace aacenc
