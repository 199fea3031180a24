// The encoder's FFTs against a double-precision DFT divided by N.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "aac_enc/fft.h"
#include "aac_enc/tables.h"

namespace {

using namespace aacenc;

// Takes n interleaved re, im pairs and uses the kernel e^(+i 2 pi m k / n), so the sign of the
// sine terms fixes the transform direction the encoder must match.
std::vector<double> dft_over_n(const std::vector<int32_t>& x, int n) {
  std::vector<double> out(2 * static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    double re = 0, im = 0;
    for (int m = 0; m < n; ++m) {
      const double a = 2 * std::numbers::pi * m * k / n;
      re += x[2 * m] * std::cos(a) - x[2 * m + 1] * std::sin(a);
      im += x[2 * m] * std::sin(a) + x[2 * m + 1] * std::cos(a);
    }
    out[2 * k] = re / n;
    out[2 * k + 1] = im / n;
  }
  return out;
}

TEST(AacEncFft, MatchesTheDftOverN) {
  std::mt19937 rng(124);
  for (int n : {4, 8, 16, 32, 64, 128, 512}) {
    SCOPED_TRACE(n);
    // Full-scale input less log2(N) bits of headroom, as the callers leave it.
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    // For n = 512, bits is 9 and values stay within 4194303 either way, so 512 real parts of one
    // sign still sum to less than 2^31.
    std::uniform_int_distribution<int32_t> d(-(INT32_MAX >> bits), INT32_MAX >> bits);
    std::vector<int32_t> src(2 * static_cast<size_t>(n)), dst(src.size());
    for (auto& v : src) v = d(rng);
    const auto ref = dft_over_n(src, n);
    ASSERT_EQ(aacenc_fft_r8(src.data(), dst.data(), n), 0);
    double max_ref = 0, err = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      max_ref = std::max(max_ref, std::fabs(ref[i]));
      // Real and imaginary parts count separately. The 8 * bits term in the bound below keeps it
      // above zero for small outputs: 16 at n = 4, 72 at n = 512.
      err = std::max(err, std::fabs(ref[i] - dst[i]));
    }
    // Truncation of each pass and the Q14 twiddles: about 2^-13 of the largest output.
    EXPECT_LT(err, max_ref / 4096 + 8 * bits) << "max " << max_ref;
  }
}

TEST(AacEncFft, ConstantGivesOnlyBinZero) {
  for (int n : {16, 32, 64, 512}) {
    std::vector<int32_t> src(2 * static_cast<size_t>(n)), dst(src.size());
    // Imaginary parts stay zero from the vector's construction. Dividing by N makes bin 0 equal
    // 2^20 at each length, while the other bins cancel.
    for (int i = 0; i < n; ++i) src[2 * i] = 1 << 20;
    ASSERT_EQ(aacenc_fft_r8(src.data(), dst.data(), n), 0);
    EXPECT_NEAR(dst[0], 1 << 20, 8);
    for (int k = 1; k < n; ++k) {
      EXPECT_NEAR(dst[2 * k], 0, 8) << k;
      EXPECT_NEAR(dst[2 * k + 1], 0, 8) << k;
    }
  }
}

TEST(AacEncFft, RefusedLengthsLeaveDstUntouched) {
  // 4096 words hold 2048 complex points, more than either length asked for below, and the fill
  // pattern exposes a write made before the refusal.
  std::vector<int32_t> src(4096, 7), dst(4096, 0x5A5A5A5A);
  EXPECT_EQ(aacenc_fft_r8(src.data(), dst.data(), 1024), 1);
  EXPECT_EQ(aacenc_fft_r4(src.data(), dst.data(), 128), 1);
  for (int32_t v : dst) ASSERT_EQ(v, 0x5A5A5A5A);
}

TEST(AacEncFft, SmallDfts) {
  std::mt19937 rng(8);
  std::uniform_int_distribution<int32_t> d(-(1 << 27), 1 << 27);
  for (int n : {4, 8}) {
    for (int scale : {0, 1}) {
      std::vector<int32_t> x(2 * static_cast<size_t>(n));
      for (auto& v : x) v = d(rng);
      // The reference must be taken first, because the small DFTs overwrite x in place.
      auto ref = dft_over_n(x, n);
      if (n == 4) aacenc_fft4(x.data(), scale); else aacenc_fft8(x.data(), scale);
      // These kernels do not divide by N, so ref is multiplied back by n; a scale of 1 leaves a
      // quarter of that. The tolerance is n * 16384, such as 65536 for n = 4.
      for (size_t i = 0; i < ref.size(); ++i)
        EXPECT_NEAR(x[i], ref[i] * n / (scale ? 4 : 1), n * double{1 << 27} / 8192);
    }
  }
}

}  // namespace

// The stage tables: their largest length first, then W^k, W^2k, W^3k per butterfly, the 16- and
// 32-point stages first, cos and sin of multiples of 2 pi / N in Q14.
TEST(AacEncFft, StageTwiddleTables) {
  // Cosine sits in the high half and sine in the low; the int16_t casts restore the sign, needed
  // since W^3k reaches angles past 90 degrees.
  auto cs = [](uint32_t w) { return std::pair<int, int>{static_cast<int16_t>(w >> 16), static_cast<int16_t>(w & 0xFFFF)}; };
  EXPECT_EQ(aacenc::fft_tw_r8_q14[0], 512u);
  EXPECT_EQ(aacenc::fft_tw_r4_q14[0], 64u);
  for (int m = 0; m < 3; ++m) {
    EXPECT_EQ(cs(aacenc::fft_tw_r4_q14[1 + m]), (std::pair<int, int>{16384, 0}));
    EXPECT_EQ(cs(aacenc::fft_tw_r8_q14[1 + m]), (std::pair<int, int>{16384, 0}));
  }
  // Index 4 is 1 length word plus the 3 words of butterfly 0, hence butterfly 1.
  EXPECT_EQ(cs(aacenc::fft_tw_r4_q14[4]), (std::pair<int, int>{15137, 6270}));   // 16-point W^1
  EXPECT_EQ(cs(aacenc::fft_tw_r4_q14[5]), (std::pair<int, int>{11585, 11585}));  // W^2
  EXPECT_EQ(cs(aacenc::fft_tw_r8_q14[4]), (std::pair<int, int>{16069, 3196}));   // 32-point W^1
  EXPECT_EQ(cs(aacenc::fft_tw_r8_q14[6]), (std::pair<int, int>{13623, 9102}));   // W^3
  // Every word against the double formula.
  auto check = [&](const auto& table, std::initializer_list<int> lens) {
    size_t i = 1;
    // Here len is the butterfly count, a quarter of the stage's length.
    for (int len : lens)
      for (int k = 0; k < len; ++k)
        for (int m = 1; m <= 3; ++m, ++i) {
          const double a = 2 * M_PI * m * k / (4 * len);
          EXPECT_EQ(cs(table[i]), (std::pair<int, int>{static_cast<int>(std::lround(std::cos(a) * 16384)),
                                                       static_cast<int>(std::lround(std::sin(a) * 16384))}));
        }
    // Also proves there are no surplus words: 1 + 3 * (8 + 32 + 128) = 505 for the radix-8 table.
    EXPECT_EQ(i, table.size());
  };
  check(aacenc::fft_tw_r8_q14, {8, 32, 128});
  check(aacenc::fft_tw_r4_q14, {4, 16});
}
