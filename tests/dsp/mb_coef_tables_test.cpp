// The AC Huffman tables of the macroblock coefficient layer equal the standard AC tables in the
// DHT segments of a JPEG that libjpeg writes (cjpeg without -optimize uses them).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/mb_coef_tables.h"
#include "host.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The canonical codes of one DHT table (T.81 Annex C) by symbol.
std::array<mb_huff_code_t, 256> canonical(const uint8_t* bits, const uint8_t* vals) {
  std::array<mb_huff_code_t, 256> t{};
  // Codes of one length count up; going one bit longer doubles the counter. With no codes of
  // length 1 and two of length 2, those get 00 and 01, then length 3 starts at 100. Symbols the
  // table lacks keep length 0 and code 0.
  uint32_t code = 0;
  size_t k = 0;
  for (uint8_t len = 1; len <= 16; len++) {
    for (uint8_t i = 0; i < bits[len - 1]; i++) t[vals[k++]] = {static_cast<uint16_t>(code++), len};
    code <<= 1;
  }
  return t;
}

TEST(MbCoefTables, EqualLibjpegsStandardAcTables) {
  const hosttest::TempDir dir;
  const std::string ppm = dir / "in.ppm", jpg = dir / "out.jpg";
  {
    // The inner scope closes and flushes the file before cjpeg opens it. The picture is in colour
    // so that the JPEG has chroma tables as well as luma ones.
    std::ofstream f(ppm, std::ios::binary);
    f << "P6 16 16 255\n";
    for (int i = 0; i < 16 * 16 * 3; i++) f.put(static_cast<char>(i * 37));
  }
  ASSERT_EQ(std::system(("cjpeg -quality 90 -outfile " + jpg + " " + ppm).c_str()), 0);
  std::ifstream f(jpg, std::ios::binary);
  Bytes j((std::istreambuf_iterator<char>(f)), {});
  int found = 0;
  // Starts past the two-byte SOI. A segment's big-endian length counts its own two bytes but not
  // the marker, hence the step of 2 + len.
  for (size_t i = 2; i + 4 < j.size() && j[i] == 0xFF;) {
    uint8_t marker = j[i + 1];
    size_t len = static_cast<size_t>(j[i + 2]) << 8 | j[i + 3];
    // Entropy-coded data follows SOS, so the walk by segment lengths ends here.
    if (marker == 0xDA) break;
    if (marker == 0xC4) {
      // One DHT segment may hold several tables, each a class and id byte, 16 counts and then n
      // symbols: 17 + n bytes.
      for (size_t p = i + 4; p < i + 2 + len;) {
        uint8_t tc_th = j[p];
        const uint8_t* bits = &j[p + 1];
        size_t n = 0;
        for (int b = 0; b < 16; b++) n += bits[b];
        auto t = canonical(bits, &j[p + 17]);
        if (tc_th >> 4 == 1) {
          const auto& mine = (tc_th & 15) == 0 ? MB_AC_TABLE_K5 : MB_AC_TABLE_K6;
          // All 256 symbols are compared, so those without a code must be zero in our table too.
          for (int s = 0; s < 256; s++) {
            EXPECT_EQ(mine[s].length, t[s].length) << "table " << (tc_th & 15) << " symbol " << s;
            EXPECT_EQ(mine[s].code, t[s].code) << "table " << (tc_th & 15) << " symbol " << s;
          }
          found++;
        }
        p += 17 + n;
      }
    }
    i += 2 + len;
  }
  // Without this count, an empty or unparsed file would pass with nothing compared.
  EXPECT_EQ(found, 2);
}

TEST(MbCoefTables, EobAndEscapeCodes) {
  EXPECT_EQ(MB_AC_TABLE_K5[0x00].code, 0b1010);
  EXPECT_EQ(MB_AC_TABLE_K5[0x00].length, 4);
  EXPECT_EQ(MB_AC_TABLE_K5[0xF0].code, 0b11111111001);
  EXPECT_EQ(MB_AC_TABLE_K5[0xF0].length, 11);
  EXPECT_EQ(MB_AC_TABLE_K6[0xF0].code, 0b1111111010);
  EXPECT_EQ(MB_AC_TABLE_K6[0xF0].length, 10);
}

}  // namespace

// ---- the coefficient layer: blocks coded and read back ----

#include <random>

#include "dsp/mb_exchange.h"

namespace {

struct BlockCase {
  const char* name;
  std::vector<int16_t> coef;  // scan order
  uint32_t bits;              // expected coded length, 0 when not checked
};

TEST(MbCoefBlocks, RoundTripAndEobRule) {
  // Coding runs from the last position down to DC. A lone -1 at position 15 costs 2 bits for
  // symbol 0x01, 1 for the sign and 4 for the EOB; a nonzero DC ends the block without an EOB.
  std::vector<BlockCase> cases = {
      {"all zero: a lone EOB", std::vector<int16_t>(16, 0), 4},
      {"DC only: no EOB", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"last position only", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1}, 2 + 1 + 4},
      {"size 10 is coded", {511, -1023, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"size 11 escapes", {0, 1024, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"negative escape", {-2048, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 0},
      {"largest", {32767, -32768, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"AC block of 15", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3}, 0},
      {"dense", {9, -8, 7, -6, 5, -4, 3, -2, 1, -1, 2, -3, 4, -5, 6, -7}, 0},
  };
  std::mt19937 rng(45);
  for (int i = 0; i < 300; i++) {
    // Alternates blocks of 16 and 15 coefficients. Values span -2000 to 2000, so both
    // Huffman-coded sizes and escapes (magnitude 1024 and up) occur.
    BlockCase c{"random", std::vector<int16_t>(i % 2 ? 15 : 16, 0), 0};
    for (auto& v : c.coef)
      if (rng() % 3 == 0) v = static_cast<int16_t>(static_cast<int32_t>(rng() % 4001) - 2000);
    cases.push_back(c);
  }
  for (const auto* table : {&MB_AC_TABLE_K5, &MB_AC_TABLE_K6}) {
    for (const BlockCase& c : cases) {
      // Room for the worst case: 16 escapes of at most 31 bits are 496 bits of the 1024.
      std::array<uint8_t, 128> buf{};
      mb_bits_t w{buf.data(), buf.size(), 0, false};
      mb_coef_write_block(&w, c.coef, *table);
      ASSERT_FALSE(w.overrun);
      // The expected lengths hold for K5 only; K6 has an EOB of 2 bits.
      if (c.bits && table == &MB_AC_TABLE_K5) {
        EXPECT_EQ(w.pos, c.bits) << c.name;
      }
      // A block is followed by other bits: the reader must stop at its end.
      mb_bits_put(&w, 0x5, 3);
      mb_bits_t r{buf.data(), buf.size(), 0, false};
      // Prefilled with 99 so that a zero the reader fails to write shows up.
      std::vector<int16_t> back(c.coef.size(), 99);
      ASSERT_EQ(mb_coef_read_block(&r, back, *table), 0) << c.name;
      EXPECT_EQ(back, c.coef) << c.name;
      EXPECT_EQ(r.pos + 3, w.pos) << c.name;
    }
  }
}

TEST(MbCoefBlocks, EscapeIsZrlRunAndSixteenBits) {
  std::array<uint8_t, 16> buf{};
  mb_bits_t w{buf.data(), buf.size(), 0, false};
  std::vector<int16_t> c(16, 0);
  c[13] = -1500;  // two zeros above it
  mb_coef_write_block(&w, c, MB_AC_TABLE_K5);
  mb_bits_t r{buf.data(), buf.size(), 0, false};
  // An escape is the 0xF0 code, a 4-bit run and the value as plain 16-bit two's complement: here
  // run 2, then 0xFA24 for -1500.
  EXPECT_EQ(mb_bits_get(&r, 11), 0b11111111001u);
  EXPECT_EQ(mb_bits_get(&r, 4), 2u);
  EXPECT_EQ(mb_bits_get(&r, 16), static_cast<uint16_t>(-1500));
  EXPECT_EQ(mb_bits_get(&r, 4), 0b1010u);  // EOB: position 0..12 are zero
}

TEST(MbCoefBlocks, BadInputIsRefused) {
  // A run past the block's start, and a stream cut short.
  std::array<uint8_t, 8> buf{};
  mb_bits_t w{buf.data(), buf.size(), 0, false};
  // Symbol 0x01 fills position 15. 0xF1 then skips 15 zeros, positions 14 to 0, which leaves its
  // coefficient at -1, outside the block.
  for (uint32_t sym : {0x01u, 0xF1u}) {
    mb_bits_put(&w, MB_AC_TABLE_K5[sym].code, MB_AC_TABLE_K5[sym].length);
    mb_bits_put(&w, 1, 1);
  }
  std::vector<int16_t> back(16);
  mb_bits_t r{buf.data(), buf.size(), 0, false};
  EXPECT_EQ(mb_coef_read_block(&r, back, MB_AC_TABLE_K5), -1);
  // Eight one bits are only the beginning of a longer code, so the input ends inside a symbol.
  std::array<uint8_t, 1> one{0xff};
  mb_bits_t s{one.data(), one.size(), 0, false};
  EXPECT_EQ(mb_coef_read_block(&s, back, MB_AC_TABLE_K5), -1);
}

TEST(MbExchange, HeaderFields) {
  uint32_t w = MB_HDR_INTRA.put(1) | MB_HDR_ONE_PART.put(1) | MB_HDR_CBP_CHROMA.put(2) |
               MB_HDR_I16_PRED.put(3) | MB_HDR_QPD.put(static_cast<uint32_t>(-26)) |
               MB_HDR_CHROMA_PRED.put(1) | MB_HDR_REF0.put(6);
  EXPECT_EQ(w, 0x6B261060u);
  // -26 is stored in six bits as 38 (0x26); get returns it unsigned, and mb_signed restores the
  // sign from the given width.
  EXPECT_EQ(mb_signed(MB_HDR_QPD.get(w), 6), -26);
  // CBP was never put: it overlaps the chroma and I16 prediction fields, so it reads 2 << 4 | 3 <<
  // 2 = 0x2c.
  EXPECT_EQ(MB_HDR_CBP.get(w), 0x2cu);
  uint32_t mv = MB_MV_X.put(static_cast<uint32_t>(-3)) | MB_MV_Y.put(static_cast<uint32_t>(-2048));
  EXPECT_EQ(mb_signed(MB_MV_X.get(mv), 15), -3);
  EXPECT_EQ(mb_signed(MB_MV_Y.get(mv), 12), -2048);
  // The casts set all the upper bits, so put must cut each value to its field; otherwise the
  // unused bits 31 and 12 to 15 would be set.
  EXPECT_EQ(mv & 0x8000f000u, 0u);
}

}  // namespace
