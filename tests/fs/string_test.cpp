// The library's string and memory routines and its string descriptors.
#include <gtest/gtest.h>

#include <cstring>

#include "pflib.h"

namespace {

// The two unchanged inputs sit at the edges: '[' (0x5B) is the code directly after 'Z', and 0xE9
// is a letter in Latin-1 but lies outside ASCII.
TEST(FsString, ToupperTouchesOnlyAsciiLetters) {
  EXPECT_EQ(pf_toupper('z'), 'Z');
  EXPECT_EQ(pf_toupper('a'), 'A');
  EXPECT_EQ(pf_toupper(0xE9), 0xE9);
  EXPECT_EQ(pf_toupper('['), '[');
}

// The field starts full of 'x', so the two that survive show that the copy ends with its NUL. The
// standard strncpy would have padded both with zeros.
TEST(FsString, StrncpyStopsAfterNulWithoutFilling) {
  char field[5] = {'x', 'x', 'x', 'x', 'x'};
  pf_strncpy(field, "AB", 5);
  EXPECT_EQ(field[0], 'A');
  EXPECT_EQ(field[1], 'B');
  EXPECT_EQ(field[2], 0);
  EXPECT_EQ(field[3], 'x');
  EXPECT_EQ(field[4], 'x');
}

TEST(FsString, ComparisonsAnswerUnsignedByteDifferences) {
  // At index 2 the shorter string supplies its NUL, so the answer is 0 - 99 = -99: the exact
  // difference, not just a sign.
  EXPECT_EQ(pf_strcmp("ab", "abc"), 0 - 'c');
  EXPECT_EQ(pf_strcmp("abc", "abc"), 0);
  const uint8_t a[] = {0x80}, b[] = {0x01};
  // 0x80 counts as 128 here. Compared as signed char it would be -128 and the sign would flip.
  EXPECT_GT(pf_memcmp(a, b, 1), 0);
  EXPECT_EQ(pf_strncmp("abX", "abY", 2), 0);
  EXPECT_EQ(pf_strncmp("abX", "abY", 0), 0);
  EXPECT_LT(pf_strncmp("abX", "abY", 3), 0);
  EXPECT_EQ(pf_wcscmp(u"ab", u"abc"), 0 - u'c');
  EXPECT_EQ(pf_wcsncmp(u"abX", u"abY", 2), 0);
  EXPECT_EQ(pf_wcslen(u"hello"), 5u);
}

TEST(FsString, StrchrNeverFindsTheTerminator) {
  const char* s = "abc";
  // The standard strchr answers a pointer to the terminator when asked for 0; this one answers
  // null.
  EXPECT_EQ(pf_strchr(s, 0), nullptr);
  EXPECT_EQ(pf_strchr(s, 'b'), s + 1);
  EXPECT_EQ(pf_strnlen("abcdef", 3), 3u);
}

TEST(FsString, MemoryRoutinesMatchTheCLibraryAtEveryAlignment) {
  alignas(8) uint8_t src[64], dst[64], ref[64];
  // Multiplying by an odd number keeps all 64 byte values distinct, so a copy taken from the wrong
  // offset cannot pass by chance.
  for (int i = 0; i < 64; ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
  // The loops cover the 16 pairings of source and destination offset with lengths 0 to 39. The
  // furthest byte touched is 3 + 39 = 42, which leaves a tail of filler in the 64-byte buffers.
  for (int so = 0; so < 4; ++so)
    for (int d = 0; d < 4; ++d)
      for (uint32_t n = 0; n < 40; n += 3) {
        // Both buffers get the same filler and are compared whole, so a byte written before or
        // after the requested range fails too.
        std::memset(dst, 0xEE, sizeof dst);
        std::memset(ref, 0xEE, sizeof ref);
        pf_memcpy(dst + d, src + so, n);
        std::memcpy(ref + d, src + so, n);
        ASSERT_EQ(std::memcmp(dst, ref, sizeof dst), 0);
        pf_memset(dst + d, 0x5A, n);
        std::memset(ref + d, 0x5A, n);
        ASSERT_EQ(std::memcmp(dst, ref, sizeof dst), 0);
        ASSERT_EQ(pf_memcmp(dst, ref, sizeof dst), 0);
      }
  char cat[16] = "ab";
  pf_strcat(cat, "cd");
  EXPECT_STREQ(cat, "abcd");
  pf_wchar w[8];
  pf_wcscpy(w, u"xyz");
  EXPECT_EQ(pf_wcscmp(w, u"xyz"), 0);
}

class FsStr : public ::testing::Test {
 protected:
  void SetUp() override { pf_lib_init(0, 0); }
};

TEST_F(FsStr, InitMeasuresBothModes) {
  PF_STR s;
  ASSERT_EQ(pf_str_init(&s, u"ab", PF_STR_WIDE), 0);
  // Lengths are in bytes without the terminator: two UTF-16 units make 4, three 8-bit characters
  // make 3.
  EXPECT_EQ(pf_str_bytes(&s), 4);
  EXPECT_EQ(pf_str_chars(&s, 1), 2);
  ASSERT_EQ(pf_str_init(&s, "abc", PF_STR_8BIT), 0);
  EXPECT_EQ(pf_str_bytes(&s), 3);
  EXPECT_EQ(pf_str_init(&s, nullptr, 1), PF_E_ARG);
  EXPECT_EQ(pf_str_init(&s, "x", 3), PF_E_ARG);
  EXPECT_EQ(pf_str_init(nullptr, "x", 1), PF_E_ARG);
}

TEST_F(FsStr, SkipTakesDoubleByteCharactersWhole) {
  const char text[] = "\x82\xA0xy";  // a hiragana character, then two letters
  PF_STR s;
  pf_str_init(&s, text, PF_STR_8BIT);
  EXPECT_EQ(pf_str_chars(&s, 1), 3);
  // Two characters are the 2-byte pair and 'x', so the pointer moves 2 + 1 = 3 bytes and lands on
  // 'y'.
  const uint8_t* head = pf_str_skip(&s, 2);
  EXPECT_EQ(head, reinterpret_cast<const uint8_t*>(text) + 3);
}

TEST_F(FsStr, ComparisonsConvertTheOtherSide) {
  PF_STR s;
  pf_str_init(&s, u"Abc", PF_STR_WIDE);
  EXPECT_EQ(pf_str_cmp_ascii(&s, "Abd"), 'c' - 'd');
  EXPECT_EQ(pf_str_cmp_ascii(&s, "Abc"), 0);
  // The sign is the reverse of pf_str_cmp_ascii: the argument's character minus the descriptor's,
  // here 'd' - 'c' = 1.
  EXPECT_EQ(pf_str_cmp_wide(&s, u"Abd"), 'd' - 'c');
  PF_STR n;
  pf_str_init(&n, "\x82\xA0Z", PF_STR_8BIT);
  EXPECT_EQ(pf_str_cmp_wide(&n, u"\u3042Z"), 0);
  EXPECT_EQ(pf_str_cmp_wide(&n, u"\u3042Y"), 'Y' - 'Z');
  // The comparison starts at the 'b' of "Abc", and the last argument limits its length: one
  // character matches, a second sets 'c' against 'X'.
  EXPECT_EQ(pf_str_ncmp_ascii(&s, "bX", 1, 1, 1), 0);
  EXPECT_NE(pf_str_ncmp_ascii(&s, "bX", 1, 1, 2), 0);
}

TEST_F(FsStr, UpperCopyLeavesAccentsAndTrailBytesAlone) {
  PF_STR s;
  pf_str_init(&s, u"e\u00E9z", PF_STR_WIDE);
  uint8_t out[16];
  pf_str_upper_copy(&s, 16, out);
  EXPECT_EQ(out[0], 'E');
  // Bytes 2 and 3 are U+00E9 in little-endian order, unchanged; bytes 6 and 7 are the two-byte
  // terminator.
  EXPECT_EQ(out[2], 0xE9);
  EXPECT_EQ(out[3], 0x00);
  EXPECT_EQ(out[4], 'Z');
  EXPECT_EQ(out[6], 0);
  EXPECT_EQ(out[7], 0);
  // 0x83 0x61 is a katakana character whose trail byte reads as 'a'.
  pf_str_init(&s, "\x83\x61" "a", PF_STR_8BIT);
  pf_str_upper_copy(&s, 16, out);
  EXPECT_EQ(out[0], 0x83);
  EXPECT_EQ(out[1], 0x61);
  EXPECT_EQ(out[2], 'A');
  EXPECT_EQ(out[3], 0);
}

// The expected bits add up: 'w' is 1, 'r' is 2, 'a' is 4 and '+' is 8, so "wb+" gives 9. A 'b'
// adds nothing and must stand before the '+', which is why "r+b" gives 0.
TEST(FsOpenMode, AcceptsOnlyTheDocumentedForms) {
  struct Case {
    const char* mode;
    uint32_t bits;
  } cases[] = {{"r", 2}, {"rb", 2}, {"r+", 10}, {"rb+", 10}, {"w", 1}, {"wb+", 9}, {"a", 4},
               {"a+", 12}, {"r+b", 0}, {"rw", 0}, {"", 0}, {"x", 0}, {"r++", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(pf_open_mode(c.mode), c.bits) << c.mode;
    std::u16string w(c.mode, c.mode + std::strlen(c.mode));
    EXPECT_EQ(pf_open_mode_wide(w.c_str()), c.bits) << c.mode;
  }
  EXPECT_EQ(pf_open_mode(nullptr), 0u);
  EXPECT_EQ(pf_open_mode_wide(nullptr), 0u);
}

TEST(FsPairs, MakeAndSplit) {
  EXPECT_EQ(pf_make_pair(0x1234, 0x5678), 0x12345678u);
  uint16_t h, l;
  pf_split_pair(0xABCD0123, &h, &l);
  EXPECT_EQ(h, 0xABCD);
  EXPECT_EQ(l, 0x0123);
  uint8_t dst[4] = {};
  EXPECT_EQ(pf_copy_bytes("abcd", 4, dst), 0);
  EXPECT_EQ(dst[3], 'd');
  // A null source and a zero length are both refused with 1.
  EXPECT_EQ(pf_copy_bytes(nullptr, 4, dst), 1);
  EXPECT_EQ(pf_copy_bytes("a", 0, dst), 1);
}

}  // namespace
