// The name layer: short names made from long ones, numeric tails, long-name entries, broken
// long-name runs, wildcards, attribute selection and dates.
#include <gtest/gtest.h>

#include <string>

#include "imgdisk.h"
#include "pflib.h"

namespace {

// One row of the short-name table: `name` is the 8-bit input, `expect` the dotted short name, and
// `needs_long` the exact flag value, 0 or 1, that the call must report.
struct ShortCase {
  const char* name;
  const char* expect;
  int needs_long;
};

class FsName : public ::testing::Test {
 protected:
  void SetUp() override { pf_lib_init(0, 0); }
};

TEST_F(FsName, ShortNamesFromLongNames) {
  // The first two rows give the same short name; only the lost lower case asks for a long name.
  // Dropped or replaced characters force a tail even when the base is short: `a+b.c` becomes
  // `A_B~1.C`, and `a.b.c` splits at its last dot. `x.jpeg` gets a tail because its extension is
  // cut to three characters, and `ABCDEFGHI` keeps six of its nine so that `~1` fits in eight.
  const ShortCase cases[] = {
      {"readme.txt", "README.TXT", 1},
      {"README.TXT", "README.TXT", 0},
      {"Long File Name.html", "LONGFI~1.HTM", 1},
      {".profile", "PROFIL~1", 1},
      {"a+b.c", "A_B~1.C", 1},
      {"a.b.c", "AB~1.C", 1},
      {"ABCDEFGHI", "ABCDEF~1", 1},
      {"abc.", "ABC~1", 1},
      {"x.jpeg", "X~1.JPE", 1},
      {"NO EXT", "NOEXT~1", 1},
      {"[1].TXT", "_1_~1.TXT", 1},
      {"SEVENCH.TXT", "SEVENCH.TXT", 0},
  };
  for (const ShortCase& c : cases) {
    SCOPED_TRACE(c.name);
    PF_STR s;
    ASSERT_EQ(pf_str_init(&s, c.name, PF_STR_8BIT), 0);
    // Thirteen bytes hold the longest result: eight for the base, a dot, three for the extension
    // and the terminator.
    char out[13];
    // Starting at -1, which no row expects, shows up a call that leaves the flag unset.
    int nl = -1;
    ASSERT_EQ(pf_make_short_name(&s, out, &nl), 0);
    EXPECT_STREQ(out, c.expect);
    EXPECT_EQ(nl, c.needs_long);
  }
  // UTF-16 input always takes a long name.
  PF_STR w;
  pf_str_init(&w, u"README.TXT", PF_STR_WIDE);
  char out[13];
  // Zero here, so the 1 expected below has to come from the call; the same text as 8-bit input
  // gave 0 in the table.
  int nl = 0;
  ASSERT_EQ(pf_make_short_name(&w, out, &nl), 0);
  EXPECT_STREQ(out, "README.TXT");
  EXPECT_EQ(nl, 1);
}

TEST_F(FsName, DoubleByteCharactersStayWhole) {
  // U+6F22 U+5B57 (two double-byte characters in code page 932) and full-width small letters.
  struct {
    const char16_t* name;
    // In the first row 8ABF and 8E9A are the two characters, and 2E545854 is `.TXT`. The second
    // row has ten bytes of base, so it keeps three whole characters (six bytes) and then 7E31,
    // which is `~1`.
    const char* expect_hex;  // bytes of the short name, hex
  } cases[] = {
      {u"\u6F22\u5B57.txt", "8ABF8E9A2E545854"},
      // Four double-byte characters fill the base; a fifth makes it lossy: tail at 6.
      {u"\u6F22\u5B57\u6F22\u5B57\u6F22.txt", "8ABF8E9A8ABF7E312E545854"},
      // Full-width small a becomes full-width capital A.
      {u"\uFF41.txt", "82602E545854"},
  };
  for (const auto& c : cases) {
    PF_STR s;
    pf_str_init(&s, c.name, PF_STR_WIDE);
    char out[13];
    int nl = 0;
    ASSERT_EQ(pf_make_short_name(&s, out, &nl), 0);
    std::string hex;
    char b[3];
    for (const char* p = out; *p; ++p) {
      // The cast matters where char is signed: 0x8A would otherwise widen to a negative int and
      // print as FFFFFF8A, cut to FF by the three-byte buffer.
      snprintf(b, sizeof b, "%02X", static_cast<uint8_t>(*p));
      hex += b;
    }
    EXPECT_EQ(hex, c.expect_hex);
    EXPECT_EQ(nl, 1);
  }
}

TEST_F(FsName, NumericTails) {
  // The base gives up characters only when the longer number no longer fits in eight: `LONGFI~1`
  // with 10 becomes `LONGF~10`, while `AB~1` has room and becomes `AB~10`. Six digits leave one
  // base character, as in `P~999999`.
  struct {
    const char* text;
    uint32_t n;
    const char* expect;
  } cases[] = {
      {"LONGFI~1.HTM", 2, "LONGFI~2.HTM"},
      {"LONGFI~1.HTM", 10, "LONGF~10.HTM"},
      {"ABCDEF~9.TXT", 10, "ABCDE~10.TXT"},
      {"AB~1.C", 10, "AB~10.C"},
      {"PROFIL~1", 123, "PROF~123"},
      {"PROFIL~1", 999999, "P~999999"},
      {"A_B~1.C", 1, "A_B~1.C"},
      {"README.TXT", 5, "README.TXT"},  // no tail: unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char t[13];
    pf_strcpy(t, c.text);
    ASSERT_EQ(pf_set_tail(t, c.n), 0);
    EXPECT_STREQ(t, c.expect);
    uint32_t n = 0;
    int tilde = 0, last = 0;
    // The number is read back from the rewritten name; `README.TXT` has no tail, so there is none
    // to compare.
    if (pf_parse_tail(t, &n, &tilde, &last)) {
      EXPECT_EQ(n, c.n);
    }
  }
  char t[13] = "X~1";
  // Zero and 1000000 lie just outside the accepted range; seven digits and the tilde would fill
  // all eight places and leave no base.
  EXPECT_EQ(pf_set_tail(t, 0), PF_E_ARG);
  EXPECT_EQ(pf_set_tail(t, 1000000), PF_E_ARG);
}

TEST_F(FsName, PackUnpackAndChecksum) {
  uint8_t p[11];
  pf_pack_sfn(".", 0x10, p);
  // The packed form has no terminator, so the length is given. The dots of `.` and `..` are kept
  // as name characters here, not taken as the start of an extension.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 11), ".          ");
  pf_pack_sfn("..", 0x10, p);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 11), "..         ");
  char t[13];
  ASSERT_EQ(pf_unpack_sfn(p, 0x10, t), 0);
  EXPECT_STREQ(t, "..");
  pf_pack_sfn("A B.C", 0, p);
  // The space inside the base is kept and the padding after it is not, so unpacking gives `A B.C`
  // again.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 11), "A B     C  ");
  ASSERT_EQ(pf_unpack_sfn(p, 0, t), 0);
  EXPECT_STREQ(t, "A B.C");
  // An extension without a base is no name, so unpacking must refuse it.
  const uint8_t blank[11] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 'X', ' ', ' '};
  EXPECT_EQ(pf_unpack_sfn(blank, 0, t), PF_E_ARG);
  // The checksum of the published example name.
  pf_pack_sfn("THEQUI~1.FOX", 0, p);
  uint8_t sum = 0;
  // The sum is rotated right by one bit before each byte is added, modulo 256: `T` gives 0x54,
  // which rotates to 0x2A, and adding `H` (0x48) gives 0x72. It runs over the eleven packed bytes,
  // without the dot.
  for (uint8_t b : p) sum = static_cast<uint8_t>(((sum & 1) << 7 | sum >> 1) + b);
  EXPECT_EQ(pf_sfn_checksum("THEQUI~1.FOX"), sum);
  // 0xE5 as first character is stored as 0x05 and reads back as 0xE5.
  PF_DIRENT d{};
  pf_strcpy(d.short_name, "\xE5XY.TXT");
  uint8_t e[32];
  pf_sfn_from_dirent(&d, e);
  // In a FAT directory a first byte of 0xE5 marks a deleted entry, so storing it unchanged would
  // make the file vanish.
  EXPECT_EQ(e[0], 0x05);
  PF_DIRENT back{};
  pf_dirent_from_sfn(&back, e);
  EXPECT_STREQ(back.short_name, "\xE5XY.TXT");
}

// Long-name entries of `name` (UTF-16) built and gathered back.
std::u16string round_trip(const std::u16string& name, int* entries) {
  PF_DIRENT d{};
  pf_strcpy(d.short_name, "X~1");
  for (size_t i = 0; i < name.size(); ++i) d.long_name[i] = name[i];
  // Rounds up to whole entries of 13 units: 13 units give 25 / 13 = 1, and 14 give 26 / 13 = 2.
  d.lfn_count = static_cast<uint8_t>((name.size() + 12) / 13);
  d.checksum = pf_sfn_checksum(d.short_name);
  *entries = d.lfn_count;
  PF_DIRENT g{};
  // Entries are gathered from the highest ordinal down to 1, the order in which they stand before
  // the short entry in a directory.
  for (int k = d.lfn_count; k >= 1; --k) {
    uint8_t e[32];
    pf_lfn_build(&d, static_cast<uint32_t>(k), e);
    if (pf_lfn_gather(&g, e, 0) != 0) return u"<broken>";
  }
  // The short name must be in place before the validity check, which compares its checksum with
  // the one carried by the entries.
  pf_strcpy(g.short_name, "X~1");
  if (!pf_lfn_valid(&g)) return u"<invalid>";
  return std::u16string(g.long_name);
}

TEST_F(FsName, LongNameEntries) {
  // The lengths sit around the 13-unit boundary; 260 fills twenty entries exactly, and 255 needs
  // twenty with the last one partly filled.
  for (size_t len : {1u, 12u, 13u, 14u, 26u, 255u, 260u}) {
    SCOPED_TRACE(len);
    std::u16string n;
    for (size_t i = 0; i < len; ++i) n += static_cast<char16_t>(u'a' + i % 26);
    int entries = 0;
    EXPECT_EQ(round_trip(n, &entries), n);
    EXPECT_EQ(entries, static_cast<int>((len + 12) / 13));
  }
  // 14 units: the second entry holds one unit, the terminator and eleven 0xFFFF units.
  PF_DIRENT d{};
  std::u16string n = u"abcdefghijklmn";
  for (size_t i = 0; i < n.size(); ++i) d.long_name[i] = n[i];
  d.lfn_count = 2;
  uint8_t e[32];
  pf_lfn_build(&d, 2, e);
  // 0x40 marks the entry with the highest ordinal, which comes first on the medium; the low bits
  // hold the ordinal, 2.
  EXPECT_EQ(e[0], 0x42);
  EXPECT_EQ(get_le16(e + 1), u'n');
  EXPECT_EQ(get_le16(e + 3), 0);
  EXPECT_EQ(get_le16(e + 5), 0xFFFF);
  EXPECT_EQ(get_le16(e + 30), 0xFFFF);
  // 13 units: one entry, no terminator.
  d = PF_DIRENT{};
  for (int i = 0; i < 13; ++i) d.long_name[i] = u'a';
  d.lfn_count = 1;
  pf_lfn_build(&d, 1, e);
  EXPECT_EQ(e[0], 0x41);
  EXPECT_EQ(get_le16(e + 30), u'a');
}

TEST_F(FsName, BrokenLongNameRunsFallBackToTheShortName) {
  PF_DIRENT d{};
  // Thirty units leave four for the third entry, so its last unit, at byte 30, is padding that the
  // bad-padding case can spoil.
  for (int i = 0; i < 30; ++i) d.long_name[i] = static_cast<char16_t>(u'a' + i % 26);
  d.lfn_count = 3;
  pf_strcpy(d.short_name, "ABCDEF~1");
  d.checksum = pf_sfn_checksum(d.short_name);
  uint8_t e3[32], e2[32], e1[32];
  pf_lfn_build(&d, 3, e3);
  pf_lfn_build(&d, 2, e2);
  pf_lfn_build(&d, 1, e1);
  struct {
    const char* what;
    // Counts gather calls, not ordinals: 1 is the first entry fed, which has ordinal 3, and 2 is
    // the one with ordinal 2.
    int broken_at;  // 0: valid run
    void (*damage)(uint8_t*, uint8_t*, uint8_t*);
  } cases[] = {
      {"intact", 0, [](uint8_t*, uint8_t*, uint8_t*) {}},
      {"ordinal jump", 2, [](uint8_t*, uint8_t* b, uint8_t*) { b[0] = 1; }},
      {"checksum mismatch", 2, [](uint8_t*, uint8_t* b, uint8_t*) { b[13] ^= 1; }},
      {"bad padding", 1, [](uint8_t* a, uint8_t*, uint8_t*) { a[30] = 0x41; }},
      {"ordinal above 20", 1, [](uint8_t* a, uint8_t*, uint8_t*) { a[0] = 0x40 | 21; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t a[32], b[32], x[32];
    pf_memcpy(a, e3, 32);
    pf_memcpy(b, e2, 32);
    pf_memcpy(x, e1, 32);
    c.damage(a, b, x);
    PF_DIRENT g{};
    int32_t rc1 = pf_lfn_gather(&g, a, 0);
    // Once an entry is refused, the rest are not fed and count as failed, so the state checked
    // below is the one the refusal left.
    int32_t rc2 = rc1 ? -1 : pf_lfn_gather(&g, b, 0);
    int32_t rc3 = (rc1 || rc2) ? -1 : pf_lfn_gather(&g, x, 0);
    pf_strcpy(g.short_name, "ABCDEF~1");
    if (c.broken_at == 0) {
      EXPECT_EQ(rc1 | rc2 | rc3, 0);
      EXPECT_TRUE(pf_lfn_valid(&g));
    } else {
      EXPECT_EQ(c.broken_at == 1 ? rc1 : rc2, PF_E_LFN);
      EXPECT_FALSE(pf_lfn_valid(&g));
    }
  }
  // A run whose checksum belongs to another short name is not used.
  PF_DIRENT g{};
  // All three entries are sound here, so the mismatch can only show in the final check against the
  // short name.
  pf_lfn_gather(&g, e3, 0);
  pf_lfn_gather(&g, e2, 0);
  pf_lfn_gather(&g, e1, 0);
  pf_strcpy(g.short_name, "OTHER~1");
  EXPECT_FALSE(pf_lfn_valid(&g));
}

TEST_F(FsName, WildcardsAgainstLongAndShortNames) {
  // A pattern may match either name: `*.HTML` fits only the long name and `*.HTM` only the short
  // one. `*.` takes names without an extension, and `?` needs a character, so `A?` refuses `A`.
  struct {
    const char16_t* pattern;
    const char* sfn;
    const char16_t* lfn;  // null: no long name
    bool match;
  } cases[] = {
      {u"*.*", "README", nullptr, true},
      {u"*.", "README", nullptr, true},
      {u"*.", "README.TXT", nullptr, false},
      {u"A?", "A", nullptr, false},
      {u"A?", "AB", nullptr, true},
      {u"*", "X.Y", nullptr, true},
      {u"read*.txt", "README.TXT", nullptr, true},
      {u"*name*", "LONGFI~1.HTM", u"Long File Name.html", true},
      {u"LONGFI~1.*", "LONGFI~1.HTM", u"Long File Name.html", true},
      {u"*.HTML", "LONGFI~1.HTM", u"Long File Name.html", true},
      {u"*.HTM", "LONGFI~1.HTM", u"Long File Name.html", true},
      {u"L*g*e.h?ml", "LONGFI~1.HTM", u"Long File Name.html", true},
      {u"*.jpg", "LONGFI~1.HTM", u"Long File Name.html", false},
      {u"**?*", "A", nullptr, true},
      {u"\uFF41*", "X", u"\uFF21bc", true},
  };
  for (const auto& c : cases) {
    PF_DIRENT d{};
    pf_strcpy(d.short_name, c.sfn);
    if (c.lfn) {
      std::u16string l(c.lfn);
      for (size_t i = 0; i < l.size(); ++i) d.long_name[i] = l[i];
      d.lfn_count = static_cast<uint8_t>((l.size() + 12) / 13);
      d.ordinal = 1;
      // The checksum has to be that of this row's short name, or the long name would be ignored.
      d.checksum = pf_sfn_checksum(c.sfn);
    }
    PF_STR s;
    pf_str_init(&s, c.pattern, PF_STR_WIDE);
    PF_PATTERN p;
    pf_pattern_init(&p, &s);
    pf_pattern_star(&p);
    EXPECT_EQ(pf_name_match(&d, &p) != 0, c.match) << c.sfn << " against pattern " << p.len;
  }
}

TEST_F(FsName, AttributeMasks) {
  // In these rows a plain mask such as 0x10 needs a shared bit, though 0x77 also takes attribute
  // 0. With 0x80 all the mask's attribute bits must be set, so 0x12 refuses 0x10; with 0x1000 they
  // must be equal, so 0x20 refuses 0x21. Rows with 0x100 refuse directories (0x10).
  struct {
    uint32_t mask;
    uint8_t attr;
    bool match;
  } cases[] = {
      {0x77, 0x00, true},  {0x77, 0x20, true},  {0x77, 0x10, true}, {0x77, 0x08, false},
      {0x10, 0x10, true},  {0x10, 0x20, false}, {0x10, 0x00, false}, {0x7F, 0x08, true},
      {0x80 | 0x10, 0x10, true}, {0x80 | 0x12, 0x10, false}, {0x80 | 0x12, 0x12, true},
      {0x1000 | 0x20, 0x20, true}, {0x1000 | 0x20, 0x21, false},
      {0x1000 | 0x120, 0x20, true}, {0x1000 | 0x110, 0x10, false},
      {0x100, 0x20, true}, {0x100, 0x10, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pf_attr_match(c.mask, c.attr) != 0, c.match) << std::hex << c.mask << " " << int(c.attr);
}

// A settable clock: the test writes the static arrays and the library reads them through `get`, a
// plain function with no object to carry state.
struct Clock {
  static uint16_t d[3], t[4];
  static void get(uint16_t date[3], uint16_t time[4]) {
    for (int i = 0; i < 3; ++i) date[i] = d[i];
    for (int i = 0; i < 4; ++i) time[i] = t[i];
  }
};
uint16_t Clock::d[3];
uint16_t Clock::t[4];

TEST_F(FsName, DatesFrom1980To2107) {
  PF_OS_OPS ops{};
  ops.get_clock = Clock::get;
  pf_os_install(&ops);
  struct {
    uint16_t y, m, d, h, mi, s;
    // The date is year - 1980, month and day in 7, 4 and 5 bits, so 2010 gives 30 and 2107 gives
    // 127, the largest year that fits. The time keeps seconds halved: 56 gives 28, and 59 gives
    // 29, losing the odd second.
    uint16_t date, time;
  } cases[] = {
      {1980, 1, 1, 0, 0, 0, 0x0021, 0x0000},
      {2010, 4, 7, 12, 34, 56, static_cast<uint16_t>(30 << 9 | 4 << 5 | 7),
       static_cast<uint16_t>(12 << 11 | 34 << 5 | 28)},
      {2107, 12, 31, 23, 59, 59, static_cast<uint16_t>(127 << 9 | 12 << 5 | 31),
       static_cast<uint16_t>(23 << 11 | 59 << 5 | 29)},
  };
  for (const auto& c : cases) {
    Clock::d[0] = c.y, Clock::d[1] = c.m, Clock::d[2] = c.d;
    Clock::t[0] = c.h, Clock::t[1] = c.mi, Clock::t[2] = c.s, Clock::t[3] = 1;
    uint16_t date = 0, time = 0;
    pf_clock_date(&date, &time);
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(time, c.time);
    uint16_t y = 0, m = 0, d = 0;
    pf_date_decode(date, &y, &m, &d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
  // Without this, later tests in the same process would still run with this test's clock.
  pf_os_install(nullptr);
}

}  // namespace
