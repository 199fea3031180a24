// The generated AAC tables: band structure per rate and the codebooks' code properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "audio/aac_tables.h"

namespace {

// The lookup must match a rate exactly: 44000 is close to 44100 but still gives -1, as does 0.
TEST(AacTables, RateIndexes) {
  struct Case { uint32_t rate; int index; };
  constexpr Case kCases[] = {{96000, 0}, {48000, 3}, {44100, 4}, {24000, 6}, {8000, 11},
                             {7350, 12}, {44000, -1}, {0, -1}};
  for (const Case& c : kCases) EXPECT_EQ(aac_rate_index(c.rate), c.index) << c.rate;
}

TEST(AacTables, BandOffsetsCoverTheWindow) {
  // Both arrays are indexed by rate index and hold 12 entries, so kAacRateCount must not exceed
  // 12.
  constexpr int kLongBands[] = {41, 41, 47, 49, 49, 51, 47, 47, 43, 43, 43, 40};
  constexpr int kShortBands[] = {12, 12, 12, 14, 14, 14, 15, 15, 15, 15, 15, 15};
  for (int i = 0; i < kAacRateCount; ++i) {
    for (int shortw = 0; shortw < 2; ++shortw) {
      const aac_swb_table& t = shortw ? aac_swb_short[i] : aac_swb_long[i];
      SCOPED_TRACE(testing::Message() << "index " << i << (shortw ? " short" : " long"));
      EXPECT_EQ(t.num_swb, shortw ? kShortBands[i] : kLongBands[i]);
      // This must stop the test on failure, because the loop below reads offset[b + 1] up to b =
      // num_swb - 1.
      ASSERT_EQ(t.offset.size(), static_cast<size_t>(t.num_swb) + 1);
      EXPECT_EQ(t.offset.front(), 0);
      EXPECT_EQ(t.offset.back(), shortw ? 128 : 1024);
      for (int b = 0; b < t.num_swb; ++b) {
        EXPECT_LT(t.offset[b], t.offset[b + 1]);
        // Widths divisible by 4 let a band be filled by whole quads or pairs of coefficients.
        EXPECT_EQ((t.offset[b + 1] - t.offset[b]) % 4, 0);
      }
      EXPECT_LE(shortw ? aac_tns_max_bands_short[i] : aac_tns_max_bands_long[i], t.num_swb);
    }
  }
  // Spot values: 44.1 kHz long band 40 starts at line 672, 48 kHz short band 6 at 28.
  EXPECT_EQ(aac_swb_long[4].offset[40], 672);
  EXPECT_EQ(aac_swb_short[3].offset[6], 28);
}

// Prefix-free and complete (Kraft sum exactly 1).
void expect_complete_prefix_code(std::span<const aac_huff_code> codes) {
  uint64_t kraft = 0;
  for (const aac_huff_code& c : codes) {
    ASSERT_GE(c.length, 1);
    ASSERT_LE(c.length, 32);
    EXPECT_LT(uint64_t{c.code}, uint64_t{1} << c.length);
    // Each code adds its share of 2^40 as an exact integer: two 1-bit codes add 2^39 each and
    // reach the total. The length limits asserted above keep this shift between 8 and 39.
    kraft += uint64_t{1} << (40 - c.length);
  }
  EXPECT_EQ(kraft, uint64_t{1} << 40);
  for (size_t a = 0; a < codes.size(); ++a)
    for (size_t b = 0; b < codes.size(); ++b) {
      // Equal lengths are still compared, so duplicate codes fail too. With a = 0 (1 bit) and b =
      // 010 (3 bits), b >> 2 is 0, which equals a and fails.
      if (a == b || codes[a].length > codes[b].length) continue;
      EXPECT_NE(codes[b].code >> (codes[b].length - codes[a].length), codes[a].code)
          << a << " prefixes " << b;
    }
}

TEST(AacTables, SpectralBooks) {
  constexpr size_t kSizes[] = {0, 81, 81, 81, 81, 81, 81, 64, 64, 169, 169, 289};
  for (int n = 1; n <= 11; ++n) {
    SCOPED_TRACE(n);
    const aac_spectral_book& b = aac_spectral_books[n];
    ASSERT_EQ(b.codes.size(), kSizes[n]);
    size_t entries = 1;
    for (int d = 0; d < b.dim; ++d) entries *= static_cast<size_t>(b.mod);
    EXPECT_EQ(entries, b.codes.size());
    // Signed books cover -lav to lav, unsigned ones 0 to lav: three values per coefficient mean
    // lav 1 or lav 2, and four coefficients then give 3^4 = 81 entries.
    EXPECT_EQ(b.mod, b.is_signed ? 2 * b.lav + 1 : b.lav + 1);
    expect_complete_prefix_code(b.codes);
  }
  // Book 1's all-zero quad (index 40) is the single bit 0; book 11 escape pair (16,16) last.
  EXPECT_EQ(aac_spectral_books[1].codes[40].length, 1);
  EXPECT_EQ(aac_spectral_books[1].codes[40].code, 0u);
  EXPECT_TRUE(aac_spectral_books[0].codes.empty());
}

TEST(AacTables, ScalefactorBook) {
  expect_complete_prefix_code(aac_scalefactor_book);
  // Entry 60 stands for a scalefactor difference of zero, since indexes are offset by 60.
  EXPECT_EQ(aac_scalefactor_book[60].length, 1);
  EXPECT_EQ(aac_scalefactor_book[60].code, 0u);
  uint8_t longest = 0;
  for (const aac_huff_code& c : aac_scalefactor_book) longest = std::max(longest, c.length);
  EXPECT_EQ(longest, 19);
}

}  // namespace
