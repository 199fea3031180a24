// The AC Huffman tables of the macroblock coefficient layer equal the standard AC tables in the
// DHT segments of a JPEG that libjpeg writes (cjpeg without -optimize uses them).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/mb_coef_tables.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The canonical codes of one DHT table (T.81 Annex C) by symbol.
std::array<mb_huff_code_t, 256> canonical(const uint8_t* bits, const uint8_t* vals) {
  std::array<mb_huff_code_t, 256> t{};
  uint32_t code = 0;
  size_t k = 0;
  for (uint8_t len = 1; len <= 16; len++) {
    for (uint8_t i = 0; i < bits[len - 1]; i++) t[vals[k++]] = {static_cast<uint16_t>(code++), len};
    code <<= 1;
  }
  return t;
}

TEST(MbCoefTables, EqualLibjpegsStandardAcTables) {
  char dir[] = "/tmp/mb_coef_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string ppm = std::string(dir) + "/in.ppm", jpg = std::string(dir) + "/out.jpg";
  {
    std::ofstream f(ppm, std::ios::binary);
    f << "P6 16 16 255\n";
    for (int i = 0; i < 16 * 16 * 3; i++) f.put(static_cast<char>(i * 37));
  }
  ASSERT_EQ(std::system(("cjpeg -quality 90 -outfile " + jpg + " " + ppm).c_str()), 0);
  std::ifstream f(jpg, std::ios::binary);
  Bytes j((std::istreambuf_iterator<char>(f)), {});
  int found = 0;
  for (size_t i = 2; i + 4 < j.size() && j[i] == 0xFF;) {
    uint8_t marker = j[i + 1];
    size_t len = static_cast<size_t>(j[i + 2]) << 8 | j[i + 3];
    if (marker == 0xDA) break;
    if (marker == 0xC4) {
      for (size_t p = i + 4; p < i + 2 + len;) {
        uint8_t tc_th = j[p];
        const uint8_t* bits = &j[p + 1];
        size_t n = 0;
        for (int b = 0; b < 16; b++) n += bits[b];
        auto t = canonical(bits, &j[p + 17]);
        if (tc_th >> 4 == 1) {
          const auto& mine = (tc_th & 15) == 0 ? MB_AC_TABLE_K5 : MB_AC_TABLE_K6;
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
  EXPECT_EQ(found, 2);
  std::system(("rm -rf " + std::string(dir)).c_str());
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
