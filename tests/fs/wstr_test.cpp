// The UTF-16 string helpers: comparisons with their case folding, bounded copies, the
// whole-string tokenizer and the number appender.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wstr.h"

namespace {

// A null result becomes visible text, so a comparison fails with a readable message instead of
// building a string from a null pointer.
std::u16string S(const char16_t* s) { return s ? std::u16string(s) : u"<null>"; }

struct CmpCase {
  const char16_t* a;
  const char16_t* b;
  int n;  // for the bounded forms
  int cmp, ncmp, casecmp, ncasecmp;
};

// The results are exactly -1, 0 or 1, not just a sign. The bounded forms look at one unit even
// when n is 0 or negative: "abc" against "ABD" with n = 0 gives 1, and 0 with case ignored.
// Ignoring case also equates '_' with '?' and '[' with ';', which lie 0x20 apart as 'a' and 'A'
// do.
TEST(Wstr, ComparisonsTable) {
  const CmpCase cases[] = {
      {u"abc", u"abc", 3, 0, 0, 0, 0},
      {u"abc", u"abd", 2, -1, 0, -1, 0},
      {u"abc", u"ABD", 0, 1, 1, -1, 0},
      {u"file_1", u"FILE?1", 6, 1, 1, 0, 0},
      {u"", u"", 0, 0, 0, 0, 0},
      {u"", u"x", 1, -1, -1, -1, -1},
      {u"x", u"", 1, 1, 1, 1, 1},
      {u"[", u";", 1, 1, 1, 0, 0},
      {u"\u00e9", u"\u00c9", 1, 1, 1, 1, 1},  // both shifted: no folding beyond ASCII
      {u"ab", u"abc", 5, -1, -1, -1, -1},
      {u"B", u"a", -3, -1, -1, 1, 1},
  };
  for (const CmpCase& c : cases) {
    EXPECT_EQ(wstrcmp(c.a, c.b), c.cmp) << "cmp " << int(c.a[0]);
    EXPECT_EQ(wstrncmp(c.a, c.b, c.n), c.ncmp) << "ncmp " << int(c.a[0]);
    EXPECT_EQ(wstrcasecmp(c.a, c.b), c.casecmp) << "casecmp " << int(c.a[0]);
    EXPECT_EQ(wstrncasecmp(c.a, c.b, c.n), c.ncasecmp) << "ncasecmp " << int(c.a[0]);
  }
}

TEST(Wstr, CopiesAndAppends) {
  char16_t buf[32];
  // The filler shows which units a copy left alone.
  for (auto& u : buf) u = u'#';
  char16_t* end = wstrncpy(buf, u"ABCDEF", 3);
  EXPECT_EQ(end, buf + 3);
  EXPECT_EQ(buf[3], u'#') << "no terminator when n is reached";
  end = wstrncpy(buf, u"AB", 5);
  EXPECT_EQ(end, buf + 2);
  EXPECT_EQ(S(buf), u"AB");
  EXPECT_EQ(wstrncpy(buf, u"ZZ", 0), buf);
  EXPECT_EQ(S(buf), u"AB");

  wstrcpy(buf, u"DSC");
  wstrcat(buf, u"_");
  EXPECT_EQ(S(buf), u"DSC_");
  wstrcpy(buf, u"");
  // A count of 0 still appends one unit, so the buffer becomes "X". The count of 2 below then adds
  // "XY".
  wstrncat(buf, u"XY", 0);
  EXPECT_EQ(S(buf), u"X");
  wstrncat(buf, u"XYZ", 2);
  EXPECT_EQ(S(buf), u"XXY");
  EXPECT_EQ(wstrlen(buf), 3u);

  char narrow[16];
  wstrtostr(u"A\u00e9\u4e2d", narrow);
  // Each unit keeps its low byte only: 0x4E2D becomes 0x2D.
  EXPECT_EQ(std::string(narrow), std::string("A\xe9\x2d"));
  // Bounded: a name longer than the buffer is cut, never written past it.
  char four[5] = {'#', '#', '#', '#', '!'};
  wstrntostr(u"DCIM\\100MEDIA", four, 4);
  EXPECT_EQ(std::string(four), "DCI");
  EXPECT_EQ(four[4], '!');
  wstrntostr(u"", four, 4);
  EXPECT_EQ(four[0], 0);
  strtowstr("a\xe9z", buf);
  // Byte 0xE9 widens to 0x00E9, without sign extension.
  EXPECT_EQ(S(buf), u"a\u00e9z");
}

TEST(Wstr, Searches) {
  const char16_t* s = u"D:\\DCIM\\100MEDIA\\A.MP4";
  EXPECT_EQ(wstrchr(s, u'\\'), s + 2);
  EXPECT_EQ(wstrrchr(s, u'\\'), s + 16);
  EXPECT_EQ(wstrrchr(s, 0x1005C), s + 16) << "the low 16 bits count";
  // Unlike the standard strchr, a search for 0 does not find the terminator. An empty search
  // string likewise finds nothing.
  EXPECT_EQ(wstrchr(s, 0), nullptr);
  EXPECT_EQ(wstrrchr(s, 0), nullptr);
  EXPECT_EQ(wstrchr(s, u'?'), nullptr);
  EXPECT_EQ(wstrstr(s, u"MEDIA"), s + 11);
  EXPECT_EQ(wstrstr(s, u""), nullptr);
  EXPECT_EQ(wstrstr(u"", u"A"), nullptr);
  EXPECT_EQ(wstrstr(s, u"MP5"), nullptr);
  EXPECT_EQ(wstratoi(u"0042abc"), 42);
  // No sign is understood, so parsing stops at the '-' with 0. The next value is 2^32 + 1, which
  // leaves 1.
  EXPECT_EQ(wstratoi(u"-42"), 0);
  EXPECT_EQ(wstratoi(u"4294967297"), 1) << "wraps";
}

// The text is taken by value because the tokenizer ends tokens inside it. It must outlive the
// loop, as later calls pass null and go on from a saved position.
std::vector<std::u16string> tokens(std::u16string text, const char16_t* delim) {
  std::vector<std::u16string> out;
  for (char16_t* t = wstrtok(text.data(), delim); t; t = wstrtok(nullptr, delim)) out.push_back(t);
  return out;
}

// The delimiter is matched as a whole string, not as a set of characters. Adjacent delimiters give
// an empty token, but one at the very end gives none.
TEST(Wstr, TokenizerSplitsAtTheWholeDelimiterAndKeepsTheLastToken) {
  using V = std::vector<std::u16string>;
  EXPECT_EQ(tokens(u"a\r\nb\r\nc", u"\r\n"), (V{u"a", u"b", u"c"}));
  EXPECT_EQ(tokens(u"a\r\nb\r\n", u"\r\n"), (V{u"a", u"b"}));
  EXPECT_EQ(tokens(u"one", u"\r\n"), (V{u"one"}));
  EXPECT_EQ(tokens(u"", u"\r\n"), V{});
  EXPECT_EQ(tokens(u"x\ry\r\nz", u"\r\n"), (V{u"x\ry", u"z"})) << "a lone CR is text";
  EXPECT_EQ(tokens(u"p,q,,r", u","), (V{u"p", u"q", u"", u"r"}));
  // Depends on the calls above having run to the end.
  EXPECT_EQ(wstrtok(nullptr, u","), nullptr) << "nothing saved after the end";
}

// A positive width keeps exactly that many characters, so 12345 at width 4 gives "2345" and -5
// gives "00-5", the zeros going before the sign. Width 0 writes the whole number and a negative
// width nothing. The result is the length of the whole string: 3 + 4 = 7.
TEST(Wstr, NumberAppenderTable) {
  struct Case {
    int value, width;
    const char16_t* want;
    int len;
  } cases[] = {
      {7, 4, u"DSC0007", 7},   {12345, 4, u"DSC2345", 7}, {-5, 4, u"DSC00-5", 7},
      {-5, 0, u"DSC-5", 5},    {42, -1, u"DSC", 3},       {42, 2, u"DSC42", 5},
      {0, 1, u"DSC0", 4},      {-2147483647 - 1, 0, u"DSC-2147483648", 14},
  };
  for (const Case& c : cases) {
    char16_t buf[32] = u"DSC";
    EXPECT_EQ(wstrnumcat(buf, c.value, c.width), c.len) << c.value << "/" << c.width;
    EXPECT_EQ(S(buf), S(c.want)) << c.value << "/" << c.width;
  }
}

}  // namespace
