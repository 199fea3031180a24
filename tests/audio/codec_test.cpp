/*
 * Checks looking up a codec library by name and copying its version texts, then the limits of the
 * fixed-point helpers, where plain C++ arithmetic would overflow or shift too far.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "audio/codec.h"
#include "audio/fixed.h"

TEST(CodecVersion, SetupTwiceLeavesTheSameTexts) {
  codec_version v{};
  const codec_library* lib = codec_library_find("AAC_ENC");
  ASSERT_NE(lib, nullptr);
  codec_version_copy(v, *lib);
  codec_version first = v;
  codec_version_copy(v, *lib);
  // Compares whole records, so bytes beyond the texts must match as well.
  EXPECT_EQ(std::memcmp(&first, &v, sizeof v), 0);
  EXPECT_STREQ(v.revision, "1392");
  EXPECT_STREQ(v.source, "cardv/audio/aac_enc");
  EXPECT_EQ(codec_library_find("nothing"), nullptr);
  EXPECT_EQ(codec_libraries().size(), 9u);
}

TEST(Fixed, SaturationAndClampedShifts) {
  using namespace fx;
  EXPECT_EQ(add_sat(kMax32, 1), kMax32);
  EXPECT_EQ(sub_sat(kMin32, 1), kMin32);
  EXPECT_EQ(neg_sat(kMin32), kMax32);
  // In Q31 this is -1 times -1, and +1 lies one step above kMax32.
  EXPECT_EQ(mul_q31(kMin32, kMin32), kMax32);
  EXPECT_EQ(mul_q31(0x40000000, 0x40000000), 0x20000000);
  EXPECT_EQ(mul_32x16(0x40000000, 0x4000), 0x4000 << 14);
  EXPECT_EQ(mul_q15(-32768, -32768), 32767);
  EXPECT_EQ(norm32(0), 31);
  EXPECT_EQ(norm32(-1), 31);
  EXPECT_EQ(norm32(1), 30);
  EXPECT_EQ(norm32(kMax32), 0);
  EXPECT_EQ(norm32(kMin32), 0);
  // Counts past the word width leave only the sign.
  EXPECT_EQ(shr(-5, 40), -1);
  EXPECT_EQ(shr(5, 32), 0);
  EXPECT_EQ(shl_sat(1, 40), kMax32);
  EXPECT_EQ(shl_sat(-1, 31), kMin32);
  EXPECT_EQ(shl_sat(0x40000000, 1), kMax32);
  EXPECT_EQ(shl(1, 32), 0);
  EXPECT_EQ(shr(4, -1), 8);
  // 1.5 rounds up to 2.
  EXPECT_EQ(shr_round(3, 1), 2);
}
