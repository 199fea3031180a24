// The encoder's fixed-point helpers against double references and their worked values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "aac_enc/math.h"

namespace {

using namespace aacenc;

TEST(AacEncMath, WorkedValues) {
  // Quotients are Q31 fractions, so 1/2 is 2^30 = 0x40000000. The tolerance is in units of the
  // last bit, and the negative case checks that the sign survives.
  EXPECT_NEAR(aacenc_frac_div(1, 2), 0x40000000, 4);
  EXPECT_NEAR(aacenc_frac_div(-1, 2), -0x40000000, 4);
  EXPECT_NEAR(aacenc_sqrt(0x40000000), 0x5A82799A, 2);
  EXPECT_EQ(aacenc_ilog4(0x7FFFFFFF), -1);
  // The result is about 4 log2(x / 2^31) rounded down: one half gives 4 x -1 = -4. Zero has no
  // logarithm and returns the fixed floor of -128.
  EXPECT_EQ(aacenc_ilog4(0x40000000), -4);
  EXPECT_EQ(aacenc_ilog4(0), -128);
  EXPECT_EQ(aacenc_bits_to_pe(100), 118);
  EXPECT_EQ(aacenc_bits_to_pe(-100), -118);
  EXPECT_EQ(aacenc_pow2_frac(0, 7), 0x7FFFFFFF);
  // One is not representable in Q31, so 2^0 is the saturated 0x7FFFFFFF, and 2^-1 is that value
  // shifted right once, 0x3FFFFFFF rather than 0x40000000.
  EXPECT_EQ(aacenc_pow2_frac(-7, 7), 0x3FFFFFFF);
  EXPECT_EQ(aacenc_pow2_frac(-31 * 5, 5), 0);          // 0x7FFFFFFF >> 31
  EXPECT_EQ(aacenc_pow2_frac(-40 * 5, 5), 0);          // the shift stops at 31
  EXPECT_EQ(aacenc_pow2_frac(-31 * 256 - 1, 256), 0);  // 0x7FA76580 >> 31
  EXPECT_EQ(aacenc_ratio_sat(5, 5), 0x7FFFFFFF);
  const std::array<int16_t, 4> zeros{};
  EXPECT_EQ(aacenc_headroom_16(zeros), 31);
  const std::array<int16_t, 3> full{0, 0x4000, 3};
  EXPECT_EQ(aacenc_headroom_16(full), 0);
  const std::array<int16_t, 2> neg{-0x4000, 1};
  // The headroom of a negative value differs from that of its positive twin: -0x4000 doubles to
  // -0x8000, which still fits 16 bits, while 0x4000 doubled would not.
  EXPECT_EQ(aacenc_headroom_16(neg), 1);
  EXPECT_EQ(aacenc_log2_q8(1), 0);
  EXPECT_EQ(aacenc_log2_q8(2), 256);
  EXPECT_NEAR(aacenc_log2_q8(3), 405.7, 1.0);
  EXPECT_EQ(aacenc_log2_q8(int64_t{1} << 40), 40 * 256);
  EXPECT_NEAR(aacenc_log2_q8(1000000007), 256 * std::log2(1000000007.0), 1.0);
  // Q8 logarithm, 256 per octave. Zero returns -(1 << 20), that is -4096 octaves, far below the
  // logarithm of a positive 64-bit input.
  EXPECT_EQ(aacenc_log2_q8(0), -(1 << 20));
  EXPECT_EQ(aacenc_sbr_log2_ratio(1, 2), 4096);
  // Here an octave counts 4096: log2(64) = 6 gives 24576, and a zero first argument adds four more
  // octaves, 16384, instead of dividing by zero.
  EXPECT_EQ(aacenc_sbr_log2_ratio(0, 64), 24576 + 16384);
}

TEST(AacEncMath, FracDivAgainstDouble) {
  std::mt19937 rng(40);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  for (int i = 0; i < 20000; ++i) {
    int32_t a = any(rng), b = any(rng);
    if (b == 0) continue;
    // The quotient has to stay below one in magnitude to fit Q31, so the larger operand becomes
    // the divisor. Pairs of equal magnitude are dropped by the next line, as is a divisor of
    // INT32_MIN, whose magnitude does not fit int32_t.
    if (std::llabs(a) >= std::llabs(b)) std::swap(a, b);
    if (std::llabs(a) >= std::llabs(b) || b == 0 || b == INT32_MIN) continue;
    const double ref = static_cast<double>(a) / b * 2147483648.0;
    ASSERT_NEAR(aacenc_frac_div(a, b), ref, 32.0) << a << " / " << b;
  }
}

TEST(AacEncMath, SqrtAgainstDouble) {
  std::mt19937 rng(41);
  std::uniform_int_distribution<int32_t> pos(1, INT32_MAX);
  for (int i = 0; i < 20000; ++i) {
    // The varying shift spreads the inputs over all magnitudes; unshifted draws would nearly all
    // be large. A shift can leave 0, which is lifted to 1, and zero gets its own check after the
    // loop.
    int32_t x = pos(rng) >> (i % 31);
    if (x <= 0) x = 1;
    const double ref = std::sqrt(x / 2147483648.0) * 2147483648.0;
    // The error bound is relative, 2^-23 of the root, with a floor of 2 units. For x = 1 the root
    // is about 46341 and the relative part alone would be under 0.01 of a unit.
    ASSERT_NEAR(aacenc_sqrt(x), ref, std::max(ref / (1 << 23), 2.0)) << x;
  }
  EXPECT_EQ(aacenc_sqrt(0), 0);
}

// The seed polynomial and the three Newton steps are fixed, so the roots are too: values of a
// step-by-step model of the same integer arithmetic.
TEST(AacEncMath, SqrtExactValues) {
  struct Case { int32_t x, root; };
  // These are bit-exact, not the nearest roots: 0x40000000 gives 0x5A82799C, 2 above the true
  // value. A change of rounding or step count that stays inside the tolerances above still fails
  // here.
  constexpr Case kCases[] = {
      {0x40000000, 0x5A82799C}, {0x7FFFFFFF, 0x7FFFFFFC}, {0x10000000, 0x2D413CCE},
      {0x1, 0xB504},           {0x3, 0x13988},           {0x3039, 0x4E90B4},
      {0x5000000, 0x194C583B}, {0x12345678, 0x3045962E},
  };
  for (const Case& c : kCases) EXPECT_EQ(aacenc_sqrt(c.x), c.root) << std::hex << c.x;
}

// Ratios of 64-bit power sums, as the level-keeping gains take them: small and huge sums alike,
// saturating at 1.
TEST(AacEncMath, SqrtRatioOfLargeSums) {
  struct Case {
    int64_t a, b;
    double want;
  };
  // The last three cases end at 1: equal sums, a numerator far above the denominator, and a zero
  // denominator, which has to saturate rather than divide.
  const Case cases[] = {{1, 4, 0.5},
                        {int64_t{1} << 50, int64_t{1} << 52, 0.5},
                        {3 * (int64_t{1} << 40), 4 * (int64_t{1} << 40), std::sqrt(0.75)},
                        {0, 1000, 0.0},
                        {5, 5, 1.0},
                        {int64_t{1} << 60, 7, 1.0},
                        {7, 0, 1.0}};
  for (const Case& c : cases)
    EXPECT_NEAR(aacenc_sqrt_ratio(c.a, c.b) / 2147483648.0, c.want, 1e-4) << c.a << " / " << c.b;
}

TEST(AacEncMath, Ilog4AndPow2ByDefinition) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int32_t> pos(1, INT32_MAX);
  // __builtin_clz is undefined for 0, hence the explicit 32.
  auto clz = [](uint32_t v) { return v ? __builtin_clz(v) : 32; };
  for (int i = 0; i < 5000; ++i) {
    const int32_t x = pos(rng) >> (i % 31);
    if (x <= 0) continue;
    // The shift s brings x into [2^30, 2^31). Squaring twice in Q31 then gives the fourth power,
    // whose leading zeros (1 to 4) supply the quarter-octave part. For x = 0x20000000, s = 1, m4 =
    // 2^27 with 4 leading zeros, and the result is -(4 + 4) = -8.
    const int s = clz(static_cast<uint32_t>(x)) - 1;
    const int64_t m = int64_t{x} << s;
    const int64_t m2 = ((m * m) >> 32) * 2;
    const int64_t m4 = ((m2 * m2) >> 32) * 2;
    ASSERT_EQ(aacenc_ilog4(x), -(4 * s + clz(static_cast<uint32_t>(m4)))) << x;
    const double l = 4 * std::log2(x / 2147483648.0);
    ASSERT_LE(aacenc_ilog4(x), -1);
    ASSERT_NEAR(aacenc_ilog4(x), l, 4.0);
  }
  std::uniform_int_distribution<int32_t> den(1, 5000);
  for (int i = 0; i < 5000; ++i) {
    const int32_t b = den(rng);
    const int32_t a = -static_cast<int32_t>(rng() % static_cast<uint32_t>(40 * b));
    // The exponent splits into whole octaves q, capped at 31, and a remainder turned into a
    // 1/256-octave index. For a = -3, b = 2: q = 1, r = 1, idx = 128, entry 0x5A827980, result
    // 0x2D413CC0.
    const int64_t q = std::min<int64_t>((-int64_t{a}) / b, 31);
    const int64_t r = -int64_t{a} - ((-int64_t{a}) / b) * b;
    const int64_t idx = 256 * r / b;
    // Entries are rounded to multiples of 128, except entry 0, which is the saturated one.
    const double entry = idx == 0 ? 2147483647.0
                                  : std::round(std::pow(2.0, -idx / 256.0) * 2147483648.0 / 128) * 128;
    ASSERT_EQ(aacenc_pow2_frac(a, b), static_cast<int32_t>(static_cast<int64_t>(entry) >> q)) << a << "/" << b;
  }
}

TEST(AacEncMath, DivNormGivesTheQuotient) {
  struct Case { int32_t a, b, c; };
  constexpr Case kCases[] = {{1000, 2048, 4000}, {123456, 2048, 1000000}, {300000, 2048, 1000000}, {5, 3, 100}};
  for (const Case& c : kCases)
    EXPECT_NEAR(aacenc_div_norm(c.a, c.b, c.c), static_cast<double>(c.a) * c.b / c.c, 8.0);
}

TEST(AacEncMath, SortAndVectors) {
  std::mt19937 rng(43);
  // Lengths 0 and 1 check that nothing is read or swapped out of range; the values span the full
  // int32_t range, negatives included.
  for (int n : {0, 1, 2, 5, 14, 41, 100}) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (auto& x : v) x = static_cast<int32_t>(rng());
    auto ref = v;
    std::sort(ref.begin(), ref.end());
    aacenc_sbr_sort(v);
    EXPECT_EQ(v, ref);
  }
  std::array<int32_t, 8> vec{};
  int count = 0;
  aacenc_vec_push(vec.data(), count, 5);
  aacenc_vec_push_front(vec.data(), count, 4);
  const int32_t src[] = {1, 2, 3};
  // The three pushes build {5}, {4, 5} and {1, 2, 3, 4, 5}: the prepended block ends up in source
  // order, and count advances with each call.
  aacenc_vec_prepend_rev(vec.data(), count, src, 3);
  EXPECT_EQ(count, 5);
  EXPECT_EQ((std::vector<int32_t>(vec.begin(), vec.begin() + 5)), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

}  // namespace
