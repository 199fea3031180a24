// The circular bit buffer: worked cases and seeded write/read round trips across the wrap.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "aac_enc/bitbuf.h"

namespace {

using namespace aacenc;

TEST(AacEncBitbuf, WorkedCases) {
  std::array<uint8_t, 16> area{};
  aacenc_core_bw bw{};
  aacenc_sbr_bitbuf_init(bw, area.data(), 16);
  // Twelve bits fill byte 0 and the top half of byte 1, so the next free bit is bit 3 of byte 1,
  // counting bit 7 as the first.
  EXPECT_EQ(aacenc_sbr_bits_put(bw, 0xABC, 12), 12);
  EXPECT_EQ(bw.write, area.data() + 1);
  EXPECT_EQ(bw.write_bit, 3);
  EXPECT_EQ(bw.count, 12);
  EXPECT_EQ(area[0], 0xAB);
  EXPECT_EQ(area[1], 0xC0);
  EXPECT_EQ(aacenc_sbr_bits_put(bw, 0, 0), 0);

  const aacenc_core_bw before = bw;
  // A refused read returns 0 and must leave the position and count alone, so that the 12 bits can
  // still be read below.
  EXPECT_EQ(aacenc_sbr_bits_get(bw, 25), 0u);
  EXPECT_EQ(bw.read, before.read);
  EXPECT_EQ(bw.count, before.count);
  EXPECT_EQ(aacenc_sbr_bits_get(bw, 12), 0xABCu);
  EXPECT_EQ(bw.count, 0);

  std::array<uint8_t, 1536> core{};
  aacenc_core_bw c{};
  // Start bit 13 is 8 + 5: byte 1, bit 7 - 5 = 2. The size is what remains after those 13 bits.
  aacenc_core_bw_init(c, core.data(), 1536, 13);
  EXPECT_EQ(c.write, core.data() + 1);
  EXPECT_EQ(c.write_bit, 2);
  EXPECT_EQ(c.size, 8 * 1536 - 13);
}

TEST(AacEncBitbuf, WriteKeepsNeighbouringBitsAndWraps) {
  std::array<uint8_t, 4> area{0xFF, 0xFF, 0xFF, 0xFF};
  aacenc_core_bw bw{};
  aacenc_core_bw_init(bw, area.data(), 4, 3);
  aacenc_sbr_bits_put(bw, 0, 2);
  EXPECT_EQ(area[0], 0xE7);  // bits 3 and 4 from the top cleared, the others kept
  aacenc_sbr_bits_put(bw, 0x1FFFFFF, 25);
  aacenc_sbr_bits_put(bw, 0, 6);  // passes the last byte: continues at `start`
  // 3 + 2 + 25 = 30 bits are passed before the last write, so two of its six bits end the 32-bit
  // area and four go to the first byte.
  EXPECT_EQ(bw.write, area.data());
  EXPECT_EQ(bw.write_bit, 7 - 4);
}

TEST(AacEncBitbuf, SeededRoundTripsAcrossTheWrap) {
  std::mt19937 rng(135);
  std::array<uint8_t, 37> area{};
  aacenc_core_bw bw{};
  aacenc_sbr_bitbuf_init(bw, area.data(), 37);
  std::vector<std::pair<uint32_t, int>> pending;
  size_t head = 0;
  for (int step = 0; step < 20000; ++step) {
    // Writes only when the largest value, 24 bits, still fits in the 296-bit area, so unread bits
    // are not overwritten.
    if (bw.count + 24 <= 8 * 37 && (rng() & 1)) {
      const int n = 1 + static_cast<int>(rng() % 24);
      const uint32_t v = rng() & ((1u << n) - 1);
      aacenc_sbr_bits_put(bw, v, n);
      pending.emplace_back(v, n);
    } else if (head < pending.size()) {
      // Values must come back in the order written; head marks the oldest one not yet read.
      const auto [v, n] = pending[head++];
      ASSERT_EQ(aacenc_sbr_bits_get(bw, n), v) << step;
    }
  }
  aacenc_core_bw copy{};
  std::array<uint8_t, 37> other{};
  // The copy is given only its own storage; the unread values must then come out of it in the same
  // order.
  copy.start = other.data();
  aacenc_sbr_bitbuf_copy(bw, copy);
  while (head < pending.size()) {
    const auto [v, n] = pending[head++];
    ASSERT_EQ(aacenc_sbr_bits_get(copy, n), v);
  }
}

}  // namespace
