// The software Hamming code: a single flipped bit is located from the syndrome of the stored and
// recomputed codes, two flipped bits are detected (the codes themselves are judged against the
// Python reference, nand_ecc_python).
#include <gtest/gtest.h>

#include <random>

#include "nand.h"

namespace {

// 0 clean, 1 single flip located at (byte, bit), -1 uncorrectable.
int locate(const uint8_t stored[3], const uint8_t calc[3], unsigned* byte, unsigned* bit) {
  const uint32_t syn = uint32_t(stored[0] ^ calc[0]) | uint32_t(stored[1] ^ calc[1]) << 8 |
                       uint32_t((stored[2] ^ calc[2]) >> 2) << 16;
  if (!syn) return 0;
  if ((((syn >> 1) ^ syn) & 0x155555) != 0x155555) return -1;
  *byte = *bit = 0;
  for (unsigned k = 0; k < 8; ++k) *byte |= ((syn >> (2 * k + 1)) & 1) << k;
  for (unsigned k = 0; k < 3; ++k) *bit |= ((syn >> (17 + 2 * k)) & 1) << k;
  return 1;
}

TEST(NandEcc, SingleFlipsLocatedDoubleDetected) {
  std::mt19937 g(3);
  uint8_t data[256], code[3], again[3];
  for (int round = 0; round < 50; ++round) {
    for (uint8_t& b : data) b = static_cast<uint8_t>(g());
    nand_ecc_calc(data, code);
    EXPECT_EQ(code[2] & 3, 3);
    const unsigned byte = g() % 256, bit = g() % 8;
    data[byte] ^= static_cast<uint8_t>(1u << bit);
    nand_ecc_calc(data, again);
    unsigned at = 0, b = 0;
    ASSERT_EQ(locate(code, again, &at, &b), 1);
    EXPECT_EQ(at, byte);
    EXPECT_EQ(b, bit);
    unsigned byte2 = g() % 256, bit2 = g() % 8;
    if (byte2 == byte && bit2 == bit) bit2 = (bit2 + 1) % 8;
    data[byte2] ^= static_cast<uint8_t>(1u << bit2);
    nand_ecc_calc(data, again);
    EXPECT_EQ(locate(code, again, &at, &b), -1);
  }
}

TEST(NandEcc, ErasedDataHasAllOnesCode) {
  uint8_t data[512], code[3];
  std::fill(std::begin(data), std::end(data), 0xFF);
  nand_ecc_calc(data, code);
  EXPECT_EQ(code[0], 0xFF);
  EXPECT_EQ(code[1], 0xFF);
  EXPECT_EQ(code[2], 0xFF);
  nand_ecc_parity(data, code);
  EXPECT_EQ(code[0], 0xFF);
  EXPECT_EQ(code[1], 0xFF);
}

}  // namespace
