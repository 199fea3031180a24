// The shared system utilities: CRC-32 (checked against zlib), the string and path helpers, the
// number parser, byte comparison, elapsed time, the module versions and the test-target chain.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crc32.h"
#include "ktest.h"
#include "sysutil.h"
#include "systest.h"
#include "test_target.h"
#include "version.h"

namespace {

// The register form splits the work in two: crc32_update only carries the register on, so the
// caller presets it to 0xFFFFFFFF, and crc32_final makes the finished value of it. An update over
// zero bytes returns the register unchanged, whatever the pointer holds.
TEST(Crc32, CheckValue) {
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32("", 0), 0u);
  EXPECT_EQ(crc32_final(crc32_update("123456789", 9, 0xFFFFFFFF)), 0xCBF43926u);
  EXPECT_EQ(crc32_update("abc", 0, 0x12345678), 0x12345678u);
}

// The fixed seed gives the same buffers on every run, so a failing length can be repeated. The
// lengths include both sides of 256 and one past 65536.
TEST(Crc32, AgreesWithZlibOverRandomBuffers) {
  std::mt19937 rng(5);
  for (size_t len : {1u, 2u, 3u, 7u, 64u, 255u, 256u, 1000u, 4096u, 65537u}) {
    std::vector<uint8_t> buf(len);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    const uint32_t want = static_cast<uint32_t>(::crc32(0L, buf.data(), static_cast<uInt>(len)));
    EXPECT_EQ(crc32(buf.data(), len), want) << len;
    // The same in pieces through the register.
    const size_t cut = len / 3;
    // For lengths 1 and 2 the cut is 0, so the first update gets no bytes and must leave the
    // preset register for the second one.
    uint32_t reg = crc32_update(buf.data(), cut, 0xFFFFFFFF);
    reg = crc32_update(buf.data() + cut, len - cut, reg);
    EXPECT_EQ(crc32_final(reg), want) << len;
  }
}

// One replacement and what it leaves in the buffer. The result is 1 when something was replaced,
// however often, 0 when nothing matched and -1 when the call was refused.
struct ReplaceCase {
  const char* in;
  const char* pattern;
  const char* replacement;
  int result;
  const char* out;
};

TEST(StrReplaceAll, Cases) {
  // The table keeps bare pointers into these two strings, so they have to outlive it. Replacing x
  // by x in the first keeps its 200 characters; the second would grow from 100 to 300.
  const std::string fits(200, 'x'), too_long(100, 'a');
  const ReplaceCase cases[] = {
      // Every position is tested, also inside an occurrence just replaced.
      {"aaa", "aa", "b", 1, "bba"},
      {"hello world", "o", "0", 1, "hell0 w0rld"},
      {"a:\\dcim\\x", "\\", "/", 1, "a:/dcim/x"},
      {"abc", "x", "y", 0, "abc"},
      {"abc", "", "y", 0, "abc"},
      {"", "a", "b", 0, ""},
      // The scan goes on inside a replaced occurrence: its later characters are kept.
      {"abcabc", "abc", "", 1, "bcbc"},
      {fits.c_str(), "x", "x", 1, fits.c_str()},
      // 100 times 3 characters do not stay below 256: refused, the string unchanged.
      {too_long.c_str(), "a", "bcd", -1, too_long.c_str()},
  };
  // With "aaa", "aa" matches at index 0 and again at index 1, each giving a "b", and the last "a"
  // matches nothing and is kept: "bba".
  for (const ReplaceCase& c : cases) {
    char buf[STR_REPLACE_MAX] = {};
    // The replacement works in place, so each input is copied from its constant into a writable
    // buffer.
    std::snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_EQ(str_replace_all(buf, c.pattern, c.replacement), c.result) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  // A result of 255 characters fits, one of 256 does not.
  char buf[STR_REPLACE_MAX];
  // 253 + 1 characters become 253 + 2 = 255, which leaves room for the terminator in 256 bytes.
  std::snprintf(buf, sizeof buf, "%s", (std::string(253, 'a') + "x").c_str());
  EXPECT_EQ(str_replace_all(buf, "x", "yz"), 1);
  EXPECT_EQ(std::strlen(buf), 255u);
  // One "a" more makes the result 256. The length and the "x" still at index 254 show that the
  // refusal came before anything was written.
  std::snprintf(buf, sizeof buf, "%s", (std::string(254, 'a') + "x").c_str());
  EXPECT_EQ(str_replace_all(buf, "x", "yz"), -1);
  EXPECT_EQ(std::strlen(buf), 255u);
  EXPECT_EQ(buf[254], 'x');
  EXPECT_EQ(str_replace_all(nullptr, "a", "b"), -1);
  EXPECT_EQ(str_replace_all(buf, nullptr, "b"), -1);
  EXPECT_EQ(str_replace_all(buf, "a", nullptr), -1);
}

// Each row goes through the narrow and the wide helpers, which must agree. The name offset is one
// past the last backslash: in the first path that backslash is at index 16, so the name starts at
// 17. A colon does not count as a separator ("d:" gives 0), and a path ending in a backslash gives
// its own length.
TEST(PathHelpers, NarrowAndWide) {
  struct Case {
    const char* s;
    const char16_t* w;
    int star, name, no_drive;
  };
  const Case cases[] = {
      {"a:\\dcim\\100media\\*.mp4", u"a:\\dcim\\100media\\*.mp4", 17, 17, 0},
      {"*", u"*", 0, 0, 1},
      {"", u"", -1, 0, 1},
      {"d:", u"d:", -1, 0, 0},
      {"file.txt", u"file.txt", -1, 0, 1},
      {"\\", u"\\", -1, 1, 1},
      {"x", u"x", -1, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str_find_star(c.s), c.star) << c.s;
    EXPECT_EQ(wstr_find_star(c.w), c.star) << c.s;
    EXPECT_EQ(path_name_offset(c.s), c.name) << c.s;
    EXPECT_EQ(wpath_name_offset(c.w), c.name) << c.s;
    EXPECT_EQ(path_no_drive(c.s), c.no_drive) << c.s;
    EXPECT_EQ(wpath_no_drive(c.w), c.no_drive) << c.s;
  }
  // Null gives 0 here, not the -1 of a string without a star, so the result alone does not tell
  // null from a star at index 0.
  EXPECT_EQ(str_find_star(nullptr), 0);
  EXPECT_EQ(wstr_find_star(nullptr), 0);
  EXPECT_EQ(path_name_offset(nullptr), 0);
  EXPECT_EQ(wpath_name_offset(nullptr), 0);
  EXPECT_EQ(path_no_drive(nullptr), 1);
}

// Letters of either case are taken, while the way back gives small letters.
TEST(DriveLetters, BothWays) {
  EXPECT_EQ(drive_letter_to_id('a'), 0);
  EXPECT_EQ(drive_letter_to_id('D'), 3);
  EXPECT_EQ(drive_letter_to_id('z'), 25);
  for (int i = 0; i < 26; ++i) EXPECT_EQ(drive_letter_to_id(drive_id_to_letter(i)), i);
  EXPECT_EQ(drive_id_to_letter(11), 'l');
}

// The prefix picks the base: "0x" or "0X" is hexadecimal, a leading 0 octal, so "017" is 8 + 7 =
// 15. The value goes out through the pointer and the return tells success.
TEST(StrToU32, Bases) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"123", 123}, {"0x1F", 31}, {"0X1f", 31}, {"017", 15}, {"0", 0}, {"4294967295", 0xFFFFFFFF}};
  for (auto& c : cases) {
    // Preset to a value no row expects, so that a call that stores nothing is noticed even for
    // "0".
    uint32_t v = 7;
    EXPECT_EQ(str_to_u32(c.first, &v), 0);
    EXPECT_EQ(v, c.second) << c.first;
  }
}

// The arrays differ at indexes 2 and 7. Only that comparison prints: equal data and a length of 0
// leave the console silent, so the captured text is a single line.
TEST(DataCompare, CountsDifferingBytes) {
  auto r = ktest::run([] {
    const uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t b[8] = {1, 2, 0, 4, 5, 6, 7, 0};
    EXPECT_EQ(data_compare(a, a, 8), 0);
    EXPECT_EQ(data_compare(a, b, 8), 2);
    EXPECT_EQ(data_compare(a, b, 0), 0);
  });
  EXPECT_EQ(r.tap, "(data error byte counts 2)\r\n");
}

TEST(ElapsedTime, MillisecondsAndWrap) {
  auto r = ktest::run([] {
    SYSTIM start{}, end{};
    EXPECT_EQ(get_time_start(&start), E_OK);
    dly_tsk(250);
    const uint32_t ms = get_time_end(&start, &end);
    // The delay may end one tick late, hence the range.
    EXPECT_GE(ms, 250u);
    EXPECT_LE(ms, 251u);
    // A start just before the low word wrapped.
    SYSTIM before{0, 0xFFFFFF00};
    // The difference is taken modulo 2^32: an end of 250 less 0xFFFFFF00 is 250 + 256 = 506.
    EXPECT_EQ(get_time_end(&before, &end), end.ltime + 0x100);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// The table is filled by version_init, so it runs before any lookup. A name can be listed and
// still have no version, as "lwip" shows.
TEST(Versions, Table) {
  version_init();
  const char* const names[] = {"zozavi", "rtkv4", "rividu", "rividu2", "ziru",
                               "rizov",  "saiudf", "iozone", "lwip",   "tcldsp"};
  ASSERT_EQ(version_count(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_STREQ(version_name(i), names[i]);
  EXPECT_EQ(version_name(10), nullptr);
  EXPECT_EQ(version_name(-1), nullptr);
  // The image's build stamp, "Mmm dd yyyy hh:mm:ss", and its date as yyyymmdd.
  const char* built = version_get("zozavi");
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(std::strlen(built), 20u);
  const uint32_t date = version_get_date("zozavi");
  // In the stamp the day starts at index 4 and the year at index 7. atoi skips the blank that pads
  // a one-digit day and stops at the next space. The month is not compared.
  EXPECT_EQ(date / 10000, static_cast<uint32_t>(std::atoi(built + 7)));
  EXPECT_EQ(date % 100, static_cast<uint32_t>(std::atoi(built + 4)));
  // Modules not in the build keep zeros; unknown names give nothing.
  EXPECT_EQ(version_get("lwip"), nullptr);
  EXPECT_EQ(version_get_date("lwip"), 0u);
  EXPECT_EQ(version_get("nosuch"), nullptr);
  EXPECT_EQ(version_get(nullptr), nullptr);
  EXPECT_EQ(version_get_date("nosuch"), 0u);
}

// ---- test targets ----

int t_one(qovsh_env*, int, char**) { return 1; }
// A second handler, distinct from t_one, so that a target can be looked up with the right name and
// the wrong handler.
int t_two(qovsh_env*, int, char**) { return 2; }

// The names as the "t" command walks them.
std::string chain() {
  std::string s;
  // The walk ends at a null link or at the first record without the magic, so a damaged record
  // would cut the chain short here.
  for (const test_target* t = cmd_list_head(); t && t->magic == TEST_TARGET_MAGIC; t = t->next) {
    if (!s.empty()) s += ' ';
    s += t->name;
  }
  return s;
}

// A new target is linked in directly behind the last compiled-in one, ahead of those registered
// earlier: adc, then gpio in front of it, then app in front of both.
TEST(TestTargets, RegisteredFollowTheCompiledInNewestFirst) {
  auto r = ktest::run([] {
    systest::system_start();
    EXPECT_EQ(chain(), "help");
    cmd_static_link();
    EXPECT_EQ(chain(), "help iavinfo app img");
    EXPECT_EQ(cmd_register("adc", t_one), 0);
    EXPECT_EQ(cmd_register("gpio", t_two), 0);
    // A name already in the chain is accepted, even that of a compiled-in target, and appears
    // twice.
    EXPECT_EQ(cmd_register("app", t_one), 0);
    EXPECT_EQ(chain(), "help iavinfo app img app gpio adc");
    // The name is a copy.
    char name[] = "pwm";
    EXPECT_EQ(cmd_register(name, t_two), 0);
    name[0] = 'x';
    EXPECT_EQ(chain(), "help iavinfo app img pwm app gpio adc");
    EXPECT_EQ(cmd_unregister("gpio", t_one), -1) << "the handler must match too";
    EXPECT_EQ(cmd_unregister("gpio", t_two), 0);
    EXPECT_EQ(cmd_unregister("gpio", t_two), -1);
    EXPECT_EQ(cmd_unregister("img", nullptr), -1) << "compiled-in targets stay";
    EXPECT_EQ(cmd_unregister("adc", t_one), 0);
    EXPECT_EQ(chain(), "help iavinfo app img pwm app");
    // A missing name gives -1 and a missing handler -2; the chain stays as it was.
    EXPECT_EQ(cmd_register(nullptr, t_one), -1);
    EXPECT_EQ(cmd_register("x", nullptr), -2);
    EXPECT_EQ(cmd_unregister(nullptr, t_one), -1);
    EXPECT_EQ(chain(), "help iavinfo app img pwm app");
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// Before the link "help" is the only compiled-in target, so registrations go right behind it. The
// link then puts its targets between "help" and them.
TEST(TestTargets, WithoutTheLinkRegisteredFollowHelp) {
  auto r = ktest::run([] {
    systest::system_start();
    EXPECT_EQ(cmd_register("adc", t_one), 0);
    EXPECT_EQ(cmd_register("gpio", t_one), 0);
    EXPECT_EQ(chain(), "help gpio adc");
    // A link after registrations keeps them behind the compiled-in targets.
    cmd_static_link();
    EXPECT_EQ(chain(), "help iavinfo app img gpio adc");
    // A repeated link changes nothing: no target is doubled and no registration lost.
    cmd_static_link();
    EXPECT_EQ(chain(), "help iavinfo app img gpio adc");
    // After the link the insertion point has moved from "help" to "img".
    EXPECT_EQ(cmd_register("sd", t_one), 0);
    EXPECT_EQ(chain(), "help iavinfo app img sd gpio adc");
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// Registering takes memory for a record and for a copy of the name, so it can fail at either step.
// Both give -3 and must leave the chain untouched.
TEST(TestTargets, NoMemoryRegistersNothingAndSaysSo) {
  auto r = ktest::run([] {
    systest::system_start();
    cmd_static_link();
    T_RMPL before{};
    ref_mpl(HEAP_MPLID, &before);
    // Leave pool 1 a few kilobytes: the record fits, a long name does not.
    VP hog = nullptr;
    // The request is sized by the largest free block, not by the total free size, since one
    // allocation has to fit in one block.
    ASSERT_EQ(get_mpl(HEAP_MPLID, before.fblksz - 4096, &hog), E_OK);
    T_RMPL low{};
    ref_mpl(HEAP_MPLID, &low);
    // 8000 characters cannot fit in the 4096 bytes left of that block.
    const std::string long_name(8000, 'n');
    EXPECT_EQ(cmd_register(long_name.c_str(), t_one), -3);
    T_RMPL after{};
    ref_mpl(HEAP_MPLID, &after);
    EXPECT_EQ(after.fmplsz, low.fmplsz) << "the record was given back";
    // Nothing at all left.
    VP rest = nullptr;
    // The polling call returns an error once the pool is empty, which ends the loop; a waiting
    // get_mpl would block the task here.
    while (pget_mpl(HEAP_MPLID, 16, &rest) == E_OK) {
    }
    EXPECT_EQ(cmd_register("adc", t_one), -3);
    EXPECT_EQ(chain(), "help iavinfo app img");
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

}  // namespace
