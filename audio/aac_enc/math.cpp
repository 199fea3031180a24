/*
 * Supplies the encoder's fixed-point helpers: saturating Q31 quotients and roots, base-2
 * logarithms and powers, headroom measures and small array operations. No state is kept between
 * calls. The ratio helpers end in aacenc_frac_div, and aacenc_sqrt_ratio feeds its quotient to
 * aacenc_sqrt, so a zero divisor or a quotient of 1 or more comes out as full scale.
 */
#include "aac_enc/math.h"

#include <array>

#include "aac_enc/tables.h"
#include "audio/fixed.h"

namespace aacenc {
namespace {

// 1 / (1 + (k + 1) / 8) in Q15.
constexpr std::array<int16_t, 8> kRecipSeed{29127, 26214, 23831, 21845, 20164, 18724, 17476, 16384};

constexpr int clz32(uint32_t v) { return v == 0 ? 32 : __builtin_clz(v); }

// (x * y) >> 32 of two non-negative values, then doubled twice (kept unsigned: x and y are
// magnitudes below 2^32).
constexpr uint32_t mul_top_x4(uint32_t x, uint32_t y) {
  return static_cast<uint32_t>(((uint64_t{x} * y) >> 32) << 2);
}

}  // namespace

// Goldschmidt division: numerator and denominator take the same factors until the denominator
// nears 1 and the numerator is the Q31 quotient. 0 / 0 gives 0 because a is tested first. 1 / 2
// starts from x = 0.444, y = 0.889 and converges to 0.5.
int32_t aacenc_frac_div(int32_t a, int32_t b) {
  if (a == 0) return 0;
  const bool negative = (a < 0) != (b < 0);
  uint32_t ua = a == INT32_MIN ? 0x7FFFFFFFu : static_cast<uint32_t>(a < 0 ? -a : a);
  uint32_t ub = b == INT32_MIN ? 0x7FFFFFFFu : static_cast<uint32_t>(b < 0 ? -b : b);
  if (ub == 0 || ua >= ub) return negative ? -fx::kMax32 : fx::kMax32;
  const int shift = clz32(ub) - 1;
  ua <<= shift;
  ub <<= shift;
  // The three bits below the leading one pick the reciprocal of their interval's upper end, which
  // keeps y below 1.
  const uint32_t r = static_cast<uint32_t>(kRecipSeed[(ub >> 27) & 7]);
  uint32_t x = static_cast<uint32_t>(((uint64_t{ua} * r) >> 16) << 2);
  uint32_t y = static_cast<uint32_t>(((uint64_t{ub} * r) >> 16) << 2);
  for (int step = 0; step < 4; ++step) {
    // f is 2 - y in Q30; the error 1 - y squares with each step.
    const uint32_t f = 0x7FFFFFFFu - (y >> 1);
    x = mul_top_x4(x, f);
    if (step < 3) y = mul_top_x4(y, f);
  }
  const int32_t q = static_cast<int32_t>(x > 0x7FFFFFFFu ? 0x7FFFFFFFu : x);
  return negative ? -q : q;
}

int32_t aacenc_ratio_sat(int32_t a, int32_t b) { return a < b ? aacenc_frac_div(a, b) : fx::kMax32; }

// Raising b and c by the same shift cancels in the quotient and keeps more bits of the product.
int32_t aacenc_div_norm(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return fx::kMax32;
  const int s = fx::norm32(c);
  return aacenc_frac_div(fx::mul_q31(a, fx::shl(b, s)), fx::shl(c, s));
}

int32_t aacenc_sqrt(int32_t x) {
  if (x <= 0) return 0;
  // Normalise by an even shift so that x lies in [1/4, 1) and the root needs only a shift back.
  const int e = fx::norm32(x) / 2;
  const int32_t xn = x << (2 * e);
  // Inverse root r ~ 1 / (2 sqrt(x)) from a quadratic seed, then Newton steps r += r (1/2 - 2 x r^2).
  const int32_t t = static_cast<int32_t>(((int64_t{xn} * 0x39D9) >> 16) * 2 +
                                         static_cast<int32_t>(0x900EBEE0u));
  int32_t r = fx::shl_sat(fx::add_sat(fx::shl_sat(fx::mul_hi(t, xn), 1), 0x573B645A), 1);
  for (int step = 0; step < 3; ++step) {
    const int32_t xr2 = fx::shl_sat(fx::mul_hi(xn, fx::mul_q31(r, r)), 2);
    // At x = 1/4 the target r is 1, just past Q31, hence the saturating sums.
    r = fx::add_sat(r, fx::shl_sat(fx::mul_hi(r, fx::sub_sat(0x40000000, xr2)), 1));
  }
  // x r = sqrt(x) / 2; undo the halving and the normalisation together.
  const int32_t root = fx::shl_sat(fx::mul_hi(xn, r), 1);
  // For x = 1/16, e is 1 and root is already the answer 1/4, so the shift is e - 1.
  return e == 0 ? fx::shl_sat(root, 1) : root >> (e - 1);
}

// Floor of 4 log2(x / 2^31): the mantissa's fourth power turns quarter octaves into leading zeros.
// 2^30 gives -4 and 1 gives -124, still above the -128 of non-positive input.
int32_t aacenc_ilog4(int32_t x) {
  if (x <= 0) return -128;
  const int s = clz32(static_cast<uint32_t>(x)) - 1;
  const int32_t m = x << s;
  const int32_t m2 = static_cast<int32_t>(((int64_t{m} * m) >> 32) * 2);
  const int32_t m4 = static_cast<int32_t>(((int64_t{m2} * m2) >> 32) * 2);
  return -(4 * s + clz32(static_cast<uint32_t>(m4)));
}

int32_t aacenc_sqrt_ratio(int64_t a, int64_t b) {
  // Both sums within 31 bits by one shift.
  while (a > INT32_MAX || b > INT32_MAX) {
    a >>= 1;
    b >>= 1;
  }
  if (b <= 0) return fx::kMax32;
  return aacenc_sqrt(aacenc_ratio_sat(static_cast<int32_t>(a), static_cast<int32_t>(b)));
}

// 2^(a / b) in Q31: the quotient becomes a shift, the remainder a table index. For -3 / 2 that is
// entry 128 shifted by 1, about 0.354.
int32_t aacenc_pow2_frac(int32_t a, int32_t b) {
  if (b <= 0) return 0;
  if (a >= 0) return fx::kMax32;
  const int64_t na = -int64_t{a};
  int64_t q = na / b;
  const int64_t r = na - q * b;
  if (q > 31) q = 31;
  return pow2_table[static_cast<size_t>((256 * r) / b)] >> q;
}

int32_t aacenc_sbr_log2_ratio(int a, int b) { return log2_table_q12[b] - log2_table_q12[a]; }

// Floor of 256 log2 x; 3 gives 256 + 149 = 405.
int32_t aacenc_log2_q8(int64_t x) {
  if (x <= 0) return -(1 << 20);
  const int n = 63 - __builtin_clzll(static_cast<uint64_t>(x));
  // The mantissa in [1, 2), Q30; each squaring gives one more bit of the logarithm.
  uint64_t m = n >= 30 ? static_cast<uint64_t>(x) >> (n - 30) : static_cast<uint64_t>(x) << (30 - n);
  int32_t frac = 0;
  for (int i = 0; i < 8; ++i) {
    m = (m * m) >> 30;
    frac <<= 1;
    if (m >= (uint64_t{1} << 31)) {
      m >>= 1;
      frac |= 1;
    }
  }
  return n * 256 + frac;
}

// ORing the sign-folded samples leaves the largest magnitude's top bit leading, so no maximum is
// needed. A peak of 1000 gives 5 (1000 << 5 = 32000); silence or no samples give 31.
int aacenc_headroom_pcm(const int16_t* samples, int count, int stride) {
  uint32_t acc = 0;
  for (int i = 0; i < count; ++i) {
    const int32_t s = samples[i * stride];
    acc |= static_cast<uint32_t>((static_cast<uint32_t>(s) << 16) ^ static_cast<uint32_t>(s >> 15));
  }
  return clz32(acc) - 1;
}

int aacenc_headroom_16(std::span<const int16_t> values) {
  return aacenc_headroom_pcm(values.data(), static_cast<int>(values.size()), 1);
}

int headroom_32(std::span<const int32_t> values) {
  uint32_t acc = 0;
  for (int32_t v : values) acc |= static_cast<uint32_t>(v ^ (v >> 31));
  return acc == 0 ? 31 : clz32(acc) - 1;
}

// Ascending Shell sort in place with gaps ..., 13, 4, 1; dividing by 3 steps exactly down that
// series.
void aacenc_sbr_sort(std::span<int32_t> values) {
  const size_t n = values.size();
  size_t h = 1;
  while (3 * h + 1 < n) h = 3 * h + 1;
  for (; h > 0; h /= 3) {
    for (size_t i = h; i < n; ++i) {
      const int32_t v = values[i];
      size_t j = i;
      for (; j >= h && values[j - h] > v; j -= h) values[j] = values[j - h];
      values[j] = v;
    }
  }
}

void aacenc_vec_push(int32_t* vector, int& count, int32_t v) { vector[count++] = v; }

void aacenc_vec_push_front(int32_t* vector, int& count, int32_t v) {
  for (int i = count; i > 0; --i) vector[i] = vector[i - 1];
  vector[0] = v;
  ++count;
}

// Pushing from the last entry back keeps the source's order: {1, 2} before {9} gives {1, 2, 9}.
void aacenc_vec_prepend_rev(int32_t* vector, int& count, const int32_t* source, int n) {
  for (int i = n - 1; i >= 0; --i) aacenc_vec_push_front(vector, count, source[i]);
}

}  // namespace aacenc
