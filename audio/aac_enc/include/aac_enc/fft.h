// Fixed-point complex FFTs of the AAC encoder. Data are N complex values as pairs of 32-bit words
// (real, imaginary). The transforms compute X[k] = (1/N) sum x[n] e^(+j 2 pi n k / N) without
// saturation: the caller leaves log2(N) bits of headroom.
#pragma once

#include <cstdint>

namespace aacenc {

// N = 8, 32, 128 or 512: a radix-8 pass then radix-4 passes; other N go to aacenc_fft_r4.
// Returns 0, or 1 (dst untouched) when N exceeds 512.
int aacenc_fft_r8(const int32_t* src, int32_t* dst, int n);
// N = 4, 16 or 64: radix-4 passes only. Returns 0, or 1 (dst untouched) when N exceeds 64 or is
// not such a length.
int aacenc_fft_r4(const int32_t* src, int32_t* dst, int n);
// In-place 4- and 8-point DFTs with saturating additions; scale non-zero divides every output by 4.
void aacenc_fft4(int32_t* data, int scale);
void aacenc_fft8(int32_t* data, int scale);

}  // namespace aacenc
