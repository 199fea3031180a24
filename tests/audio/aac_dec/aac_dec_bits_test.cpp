// Bit reader and CRC unit.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "aacdec_driver.h"

namespace {

// avail is set here to the full bit count, so the tests can check it against the size of the
// buffer: 2 bytes start at 16.
aacdec_bits reader(const std::vector<uint8_t>& buf) {
  aacdec_bits b;
  aacdec_bits_init(&b, buf.data(), static_cast<int32_t>(buf.size() * 8));
  b.avail = static_cast<int32_t>(buf.size() * 8);
  return b;
}

TEST(AacDecBits, WorkedCases) {
  std::vector<uint8_t> buf{0xFF, 0xF1};
  aacdec_bits b = reader(buf);
  EXPECT_EQ(aacdec_bits_get(&b, 12), 0xFFFu);
  // The second byte, 0xF1, gives four ones to the 12-bit read and leaves 0001, so the 13th bit is
  // 0 and 16 - 13 = 3 bits remain.
  EXPECT_EQ(aacdec_bits_get(&b, 1), 0u);
  EXPECT_EQ(b.avail, 3);
  EXPECT_EQ(b.consumed, 13);
}

TEST(AacDecBits, SkipBackAndForthReturnsToTheSamePosition) {
  std::vector<uint8_t> buf(64);
  // The factor 37 is odd, so the 64 bytes all differ and a wrong landing position is likely to
  // show in the 16 bits compared.
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 37 + 11);
  for (int first : {0, 3, 8, 13}) {
    for (int n : {1, 7, 8, 9, 100, 257}) {
      aacdec_bits b = reader(buf);
      aacdec_bits_get(&b, first);
      // The expected bits are read through a copy, so b itself stays at the position under test.
      aacdec_bits ref = b;
      uint32_t expect = aacdec_bits_get(&ref, 16);
      aacdec_bits_skip(&b, n);
      aacdec_bits_skip(&b, -n);
      EXPECT_EQ(b.avail, 64 * 8 - first);
      EXPECT_EQ(aacdec_bits_get(&b, 16), expect) << first << " " << n;
      // Reads of n bits in pieces, then a skip back of n.
      aacdec_bits c = reader(buf);
      aacdec_bits_get(&c, first);
      // Pieces of five with a shorter last one: n = 7 is read as 5 + 2, so the skip back crosses
      // several reads.
      for (int left = n; left > 0; left -= 5) aacdec_bits_get(&c, left < 5 ? left : 5);
      aacdec_bits_skip(&c, -n);
      EXPECT_EQ(aacdec_bits_get(&c, 16), expect);
    }
  }
}

TEST(AacDecBits, ReadsWrapAroundTheBufferAndAvailGoesNegative) {
  std::vector<uint8_t> buf{0x12, 0x34, 0x56, 0x78};
  aacdec_bits b = reader(buf);
  EXPECT_EQ(aacdec_bits_get(&b, 24), 0x123456u);
  // Only 0x78 is left after 24 bits, so the read goes on at the first byte, 0x12; 32 - 40 makes
  // avail -8.
  EXPECT_EQ(aacdec_bits_get(&b, 16), 0x7812u);
  EXPECT_EQ(b.avail, -8);
  EXPECT_EQ(aacdec_bits_get(&b, 32), 0x34567812u);
  // 72 bits are read by now; 48 back is bit 24, the start of 0x78, so the skip crosses the wrap
  // too.
  aacdec_bits_skip(&b, -48);
  EXPECT_EQ(aacdec_bits_get(&b, 8), 0x78u);
}

TEST(AacDecBits, ByteAlignmentRelativeToAReference) {
  std::vector<uint8_t> buf(8, 0xA5);
  struct { int consumed, reads; } cases[] = {{13, 3}, {16, 0}, {1, 7}, {8, 0}};
  for (auto c : cases) {
    aacdec_bits b = reader(buf);
    int32_t ref = b.avail;
    aacdec_bits_get(&b, c.consumed);
    int32_t before = b.avail;
    // ref is both input and output: the distance is counted from it, and it then moves to the
    // aligned position. After 13 bits, 3 more reach 16.
    aacdec_bits_byte_align(&b, &ref);
    EXPECT_EQ(before - b.avail, c.reads) << c.consumed;
    EXPECT_EQ(ref, b.avail);
  }
}

TEST(AacDecCrc, TableByteAndBitStepsGiveTheCatalogueCheckValue) {
  const char* msg = "123456789";
  uint16_t by_byte = 0xFFFF, by_bit = 0xFFFF, by_table = 0xFFFF;
  const uint16_t* t = aacdec_crc_table();
  for (const char* p = msg; *p; ++p) {
    uint8_t c = static_cast<uint8_t>(*p);
    by_byte = aacdec_crc_byte(by_byte, c);
    by_table = static_cast<uint16_t>(t[(c ^ (by_table >> 8)) & 0xFF] ^ (by_table << 8));
    for (int i = 7; i >= 0; --i) by_bit = aacdec_crc_bit(by_bit, (c >> i) & 1);
  }
  EXPECT_EQ(by_byte, 0xAEE7);  // CRC-16/CMS
  EXPECT_EQ(by_bit, 0xAEE7);
  EXPECT_EQ(by_table, 0xAEE7);
  EXPECT_EQ(aacdec_crc_byte(0xFFFF, 0x00), t[0xFF] ^ 0xFF00);
}

TEST(AacDecCrc, ShortElementIsPaddedWithZeroBitsToItsRegion) {
  std::vector<uint8_t> buf(40);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(0x3C ^ (i * 91));
  aacdec_bits b = reader(buf);
  aacdec_crc crc;
  aacdec_crc_init(&crc);
  crc.active = 1;
  int r = aacdec_crc_region_begin(&crc, &b, 192);
  ASSERT_EQ(r, 0);
  // The reader's position at region_end gives the element's length: 150 bits, 42 short of the 192
  // declared.
  aacdec_bits_skip(&b, 150);
  aacdec_crc_region_end(&crc, &b, r);
  // The expected value: 150 bits of the element, then 42 zero bits.
  uint16_t expect = 0xFFFF;
  for (int i = 0; i < 150; ++i) expect = aacdec_crc_bit(expect, (buf[i / 8] >> (7 - i % 8)) & 1);
  for (int i = 0; i < 42; ++i) expect = aacdec_crc_bit(expect, 0);
  aacdec_crc_set_check(&crc, expect);
  EXPECT_EQ(aacdec_crc_check(&crc), 0);
  EXPECT_EQ(crc.region_count, 0);
  // A whole-element region hashes the element alone.
  aacdec_bits c = reader(buf);
  r = aacdec_crc_region_begin(&crc, &c, 0);
  aacdec_bits_skip(&c, 150);
  aacdec_crc_region_end(&crc, &c, r);
  // The same padded value must now fail, because length 0 adds no zero bits after the 150.
  aacdec_crc_set_check(&crc, expect);
  EXPECT_EQ(aacdec_crc_check(&crc), AACDEC_CRC_CHECK_ERROR);
}

TEST(AacDecCrc, ASixthRegionIsRefused) {
  std::vector<uint8_t> buf(8);
  aacdec_bits b = reader(buf);
  aacdec_crc crc;
  aacdec_crc_init(&crc);
  // No region is closed in between, so the five slots, 0 to 4, stay taken.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(aacdec_crc_region_begin(&crc, &b, 0), i);
  EXPECT_EQ(aacdec_crc_region_begin(&crc, &b, 0), -1);
}

}  // namespace
