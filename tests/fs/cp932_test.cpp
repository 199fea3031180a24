// Code page 932 hooks, compared exhaustively with Python's cp932 codec.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "pflib.h"
#include "tools.h"

namespace {

using fstest::must;
using fstest::TempDir;

// The high half is the number of CP932 bytes taken or written, the low half is 2 in both
// directions: 0x10002 for a single byte, 0x20002 for a pair. An undefined character also reports
// ONE.
constexpr uint32_t ONE = 1u << 16 | 2, TWO = 2u << 16 | 2;

// These ranges hold 4 + 25 + 11 + 2 + 3 = 45 lead bytes and must stay the same as the list in the
// Python script below.
bool is_table_lead(int b) {
  return (b >= 0x81 && b <= 0x84) || (b >= 0x87 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEA) ||
         (b >= 0xED && b <= 0xEE) || (b >= 0xFA && b <= 0xFC);
}

// Python's decoding of every pair of the table's lead bytes: (lead << 8 | trail) -> unit, 0 for
// pairs the codec refuses.
std::map<int, int> python_pairs(const TempDir& dir) {
  // Trail bytes run from 0x40 to 0xFC, 189 for each lead. Bytes 0x82 0xA0, for example, become key
  // 0x82A0 with value 0x3042.
  const std::string out = dir.file("cp932.txt");
  must("python3 -c '\n"
       "import sys\n"
       "leads=[*range(0x81,0x85),*range(0x87,0xA0),*range(0xE0,0xEB),0xED,0xEE,0xFA,0xFB,0xFC]\n"
       "for l in leads:\n"
       "  for t in range(0x40,0xFD):\n"
       "    try:\n"
       "      s=bytes([l,t]).decode(\"cp932\")\n"
       "      v=ord(s) if len(s)==1 else 0\n"
       "    except UnicodeDecodeError:\n"
       "      v=0\n"
       "    print(l,t,v)\n"
       "' > " + out);
  std::map<int, int> m;
  std::ifstream in(out);
  int l, t, v;
  while (in >> l >> t >> v) m[l << 8 | t] = v;
  return m;
}

TEST(Cp932, DecodingMatchesPythonForEveryPair) {
  TempDir dir;
  const auto py = python_pairs(dir);
  // Without this check an empty result from Python would let the loop pass without comparing
  // anything.
  ASSERT_EQ(py.size(), 45u * 189u);
  for (const auto& [pair, unit] : py) {
    const uint8_t bytes[3] = {static_cast<uint8_t>(pair >> 8), static_cast<uint8_t>(pair), 0};
    pf_wchar u = 0;
    const uint32_t a = pf_cp932_to_ucs(bytes, &u);
    if (unit == 0) {
      // A refused pair uses up one byte, which leaves the second to be decoded on its own.
      ASSERT_EQ(a, ONE) << std::hex << pair;
      ASSERT_EQ(u, u'_') << std::hex << pair;
    } else {
      ASSERT_EQ(a, TWO) << std::hex << pair;
      ASSERT_EQ(u, unit) << std::hex << pair;
    }
  }
}

TEST(Cp932, EncodingPicksTheFirstPairInTableOrder) {
  TempDir dir;
  const auto py = python_pairs(dir);
  // The map runs through the pairs in ascending order, so the lowest pair of a unit is kept.
  // U+2170 is found at 0xEEEF and at 0xFA40, and 0xEEEF wins. Python's encoder chooses the other
  // one, which is why the expectation is built from its decoder.
  std::map<int, int> first;  // unit -> first pair in lead, trail order
  for (const auto& [pair, unit] : py)
    if (unit && !first.count(unit)) first[unit] = pair;
  for (int u = 1; u <= 0xFFFF; ++u) {
    const pf_wchar w = static_cast<pf_wchar>(u);
    uint8_t out[2] = {};
    const uint32_t a = pf_cp932_from_ucs(&w, out);
    if (u < 0x80) {
      ASSERT_EQ(a, ONE);
      ASSERT_EQ(out[0], u);
    } else if (u >= 0xFF61 && u <= 0xFF9F) {
      ASSERT_EQ(a, ONE);
      // Half-width katakana keep their order: 0xFF71 lies 0x10 above 0xFF61 and gives 0xA1 + 0x10
      // = 0xB1.
      ASSERT_EQ(out[0], 0xA1 + (u - 0xFF61));
    } else if (auto it = first.find(u); it != first.end()) {
      ASSERT_EQ(a, TWO) << std::hex << u;
      ASSERT_EQ(out[0] << 8 | out[1], it->second) << std::hex << u;
    } else {
      ASSERT_EQ(a, ONE) << std::hex << u;
      ASSERT_EQ(out[0], '_') << std::hex << u;
    }
  }
}

TEST(Cp932, SingleBytesAndRefusedLeads) {
  TempDir dir;
  // Python agrees on ASCII and half-width katakana.
  const std::string out = dir.file("single.txt");
  must("python3 -c 'print(*[ord(bytes([b]).decode(\"cp932\")) for b in "
       "[*range(0,0x80),*range(0xA1,0xE0)]])' > " + out);
  std::ifstream in(out);
  std::vector<int> py;
  for (int v; in >> v;) py.push_back(v);
  ASSERT_EQ(py.size(), 0x80u + 0x3Fu);
  size_t k = 0;
  for (int b = 0; b < 0x100; ++b) {
    // 0x40 is a valid trail byte, so an unlisted lead such as 0x85 is refused for itself and not
    // for what follows it. Listed leads fall through both branches, as the pair test covers them.
    const uint8_t bytes[2] = {static_cast<uint8_t>(b), 0x40};
    pf_wchar u = 0;
    const uint32_t a = pf_cp932_to_ucs(bytes, &u);
    if (b < 0x80 || (b >= 0xA1 && b <= 0xDF)) {
      EXPECT_EQ(a, ONE);
      // The index moves on in this branch alone, in the order in which Python printed its 128 + 63
      // values.
      EXPECT_EQ(u, py[k++]) << b;
    } else if (!is_table_lead(b)) {
      EXPECT_EQ(a, ONE) << b;
      EXPECT_EQ(u, u'_') << b;
    }
  }
}

TEST(Cp932, HooksOfTheLibrary) {
  const uint8_t a[] = {0x82, 0xA0};
  pf_wchar u;
  EXPECT_EQ(pf_cp932_to_ucs(a, &u), TWO);
  EXPECT_EQ(u, 0x3042);
  uint8_t back[2];
  EXPECT_EQ(pf_cp932_from_ucs(&u, back), TWO);
  EXPECT_EQ(back[0], 0x82);
  EXPECT_EQ(back[1], 0xA0);
  const uint8_t yen[] = {0x81, 0x5F};
  pf_cp932_to_ucs(yen, &u);
  EXPECT_EQ(u, 0xFF3C);
  // The ASCII backslash keeps its single byte and is not merged with the full-width U+FF3C above.
  const pf_wchar bs = 0x5C;
  EXPECT_EQ(pf_cp932_from_ucs(&bs, back), ONE);
  EXPECT_EQ(back[0], 0x5C);
  const uint8_t undefined[] = {0x81, 0x7F};
  EXPECT_EQ(pf_cp932_to_ucs(undefined, &u), ONE);
  EXPECT_EQ(u, u'_');
  const pf_wchar yen_sign = 0xA5;
  EXPECT_EQ(pf_cp932_from_ucs(&yen_sign, back), ONE);
  EXPECT_EQ(back[0], '_');
  const pf_wchar roman = 0x2170;
  pf_cp932_from_ucs(&roman, back);
  EXPECT_EQ(back[0], 0xEE);
  EXPECT_EQ(back[1], 0xEF);
  const uint8_t kana[] = {0xB1};
  EXPECT_EQ(pf_cp932_to_ucs(kana, &u), ONE);
  EXPECT_EQ(u, 0xFF71);
  EXPECT_EQ(pf_cp932_charlen(a), 2);
  EXPECT_EQ(pf_cp932_charlen(kana), 1);
  // The second argument is the position of the byte in a character: 1 asks for a lead, 2 for a
  // trail, and position 3 does not exist.
  EXPECT_EQ(pf_cp932_byte_class(0x81, 1), 1);
  EXPECT_EQ(pf_cp932_byte_class(0xA0, 1), 0);
  EXPECT_EQ(pf_cp932_byte_class(0x7F, 2), 0);
  EXPECT_EQ(pf_cp932_byte_class(0x40, 2), 1);
  EXPECT_EQ(pf_cp932_byte_class(0x81, 3), 0);
  EXPECT_EQ(pf_cp932_maxlen(), 2);
  EXPECT_EQ(pf_cp932_sixth(), 0);
}

}  // namespace
