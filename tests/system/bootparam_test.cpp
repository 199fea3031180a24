// Boot options: command lines taken from the boot loader's tag list and the four queries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "ktest.h"
#include "system.h"
#include "systest.h"

namespace {

// A query and its answer as text: "count:KEY", "value:KEY:N", "exists:KEY:WORD", "cmdline".
// A missing KEY or WORD is the null pointer; "-" stands for it.
std::string ask(const std::string& q) {
  std::vector<std::string> f;
  size_t p = 0;
  // Splits at each colon, so a trailing one adds an empty field: "count:" passes the empty string
  // as KEY, while "count:-" passes the null pointer.
  for (;;) {
    size_t c = q.find(':', p);
    // For the last field c is npos, so c - p is a huge count, which substr cuts at the end of the
    // string.
    f.push_back(q.substr(p, c - p));
    if (c == std::string::npos) break;
    p = c + 1;
  }
  // The pointer leads into f, so it holds only until ask returns. A field that was not given reads
  // as null too.
  auto arg = [&](size_t i) -> const char* {
    return i < f.size() && f[i] != "-" ? f[i].c_str() : nullptr;
  };
  if (f[0] == "count") return std::to_string(bp_get_count(arg(1)));
  // A value query must carry its number, as f[2] is read directly. The quotes keep an empty value
  // visible among the joined answers.
  if (f[0] == "value") return std::string("'") + bp_get_value(arg(1), std::stoi(f[2])) + "'";
  if (f[0] == "exists") return std::to_string(bp_exists(arg(1), arg(2)));
  if (f[0] == "cmdline") return std::string("'") + bp_get_cmdline() + "'";
  return "?";
}

struct Row {
  const char* cmdline;
  std::vector<std::string> queries;
  const char* answers;  // joined by spaces
};

// Empty words count: "k=a,,b" has 3 and its second value is empty, yet asking whether the empty
// word exists gives 0. A key without "=" counts 0, an absent key -1. When a key comes twice, as in
// "k=a k=b,c", count and value answer from the first entry, while exists finds the words of both.
const Row rows[] = {
    {sim::DEFAULT_CMDLINE,
     {"count:vireo", "value:vireo:1", "value:vireo:2", "exists:vireo:dcf_type_cardv",
      "exists:vireo:cardv_type", "exists:mmc8:disable", "count:mmc8", "exists:usb:disable"},
     "1 'cardv_type' '' 1 1 1 1 0"},
    {"k=", {"count:k", "value:k:1", "value:k:2", "exists:k:"}, "1 '' '' 0"},
    {"k=a,,b", {"count:k", "value:k:1", "value:k:2", "value:k:3", "exists:k:b", "exists:k:"},
     "3 'a' '' 'b' 1 0"},
    {"k=a,", {"count:k", "value:k:1", "value:k:2"}, "2 'a' ''"},
    {"k=a=b", {"count:k", "value:k:1", "exists:k:a=b", "exists:k:a", "count:a"},
     "1 'a=b' 1 0 -1"},
    {"k=a k=b,c", {"count:k", "value:k:1", "value:k:2", "exists:k:b", "exists:k:c"},
     "1 'a' '' 1 1"},
    {"MMC8=disable", {"exists:mmc8:disable", "exists:MMC8:disable", "count:mmc8"}, "0 1 -1"},
    {"mmc8=disable", {"exists:MMC8:disable", "exists:mmc8:Disable", "exists:mmc8:disable"},
     "0 0 1"},
    {"debug", {"count:debug", "exists:debug:debug", "value:debug:1"}, "0 0 ''"},
    {"  a=1    b=2,3  ", {"count:a", "count:b", "value:b:2", "cmdline"},
     "1 2 '3' '  a=1    b=2,3  '"},
    {"usb=x,disable", {"exists:usb:disable", "value:usb:0", "value:usb:-1"}, "1 '' ''"},
    {"k=v", {"count:-", "count:", "value:-:1", "exists:-:v", "exists:k:-", "exists::v"},
     "-1 -1 '' 0 0 0"},
    {"", {"count:mmc8", "value:mmc8:1", "exists:mmc8:disable", "cmdline"}, "-1 '' 0 ''"},
};

TEST(BootOptions, QueriesAgainstCommandLines) {
  for (const Row& r : rows) {
    std::string got;
    // Each row boots its own board, because the command line is given at boot. A body still
    // running after 10 simulated seconds leaves the answers short, and the comparison fails.
    ktest::run(
        [&] {
          systest::system_start();
          for (const std::string& q : r.queries) got += (got.empty() ? "" : " ") + ask(q);
        },
        10 * sim::NS_PER_S, r.cmdline);
    EXPECT_EQ(got, r.answers) << "command line \"" << r.cmdline << "\"";
  }
}

// Where the tests lay their own tag lists.
constexpr uint32_t TAGS = 0xC00E0000;

// The size word is a parameter of its own so that a case can state a size that does not fit the
// text.
std::vector<uint32_t> cmdline_tag(const std::string& s, uint32_t size_word) {
  std::vector<uint32_t> w{size_word, 0x54410009};
  std::string padded = s;
  // Room for the text and its NUL, rounded up to whole words: 3 characters take 4 bytes, 4 take 8.
  // resize fills the rest with zeros.
  padded.resize((s.size() + 1 + 3) / 4 * 4, '\0');
  std::vector<uint32_t> body(padded.size() / 4);
  std::memcpy(body.data(), padded.data(), padded.size());
  w.insert(w.end(), body.begin(), body.end());
  return w;
}
// The usual size is the character count plus 3, so "a=b c" gets 8 and an empty string 3.
std::vector<uint32_t> cmdline_tag(const std::string& s) {
  return cmdline_tag(s, static_cast<uint32_t>(s.size() + 3));
}

// The first word of CORE and MEM is their length in words, itself included.
const std::vector<uint32_t> CORE = {5, 0x54410001, 1, 0x1000, 0};
const std::vector<uint32_t> MEM = {4, 0x54410002, 0x8000000, 0xC0000000};
const std::vector<uint32_t> END = {0, 0};

std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Lays the tag list at TAGS, points the boot loader's register at `where`, and returns the
// command line that bp_load takes.
std::string load(const std::vector<uint32_t>& tags, uint32_t where = TAGS) {
  // Most refusals end in an empty command line, so this text keeps a body that never ran from
  // passing as one.
  std::string got = "(not run)";
  ktest::run([&] {
    std::memcpy(dram_ptr(TAGS), tags.data(), tags.size() * 4);
    // Only the register follows `where`; the list itself stays at TAGS, so a bad address is tested
    // without writing there.
    boot_arg_r2 = where;
    bp_load();
    got = bp_get_cmdline();
  });
  return got;
}

TEST(BootOptions, TagListShapes) {
  // The two sides of the length limit: 1023 characters and the NUL fill 1024 bytes, one more is
  // refused.
  const std::string s1023(1023, 'x'), s1024(1024, 'y');
  std::string tab = "mmc8=disable\tusb=disable";
  std::string high = "a=b";
  // Replaces the "=" by the first byte past 0x7E.
  high[1] = static_cast<char>(0x7F);
  struct Case {
    const char* name;
    std::vector<uint32_t> tags;
    uint32_t where;
    std::string expect;
  } cases[] = {
      {"the boot loader's list", cat({CORE, MEM, cmdline_tag("a=b c"), END}), TAGS, "a=b c"},
      {"a skipped initrd tag first", cat({CORE, {4, 0x54420005, 0, 0}, cmdline_tag("z"), END}),
       TAGS, "z"},
      {"1023 characters", cat({CORE, cmdline_tag(s1023), END}), TAGS, s1023},
      {"1024 characters", cat({CORE, cmdline_tag(s1024), END}), TAGS, ""},
      {"a tab byte", cat({CORE, cmdline_tag(tab), END}), TAGS, ""},
      {"a byte above 0x7E", cat({CORE, cmdline_tag(high), END}), TAGS, ""},
      {"no command-line tag", cat({CORE, MEM, END}), TAGS, ""},
      {"an unknown tag before it", cat({CORE, {3, 0x12345678, 0}, cmdline_tag("a=b"), END}),
       TAGS, ""},
      {"the core tag not first", cat({MEM, CORE, cmdline_tag("a=b"), END}), TAGS, ""},
      {"command-line size 0", cat({CORE, cmdline_tag("a=b", 0), END}), TAGS, ""},
      {"command-line size 1", cat({CORE, cmdline_tag("a=b", 1), END}), TAGS, ""},
      {"command-line size 3 (empty string)", cat({CORE, cmdline_tag("", 3), END}), TAGS, ""},
      {"a skipped tag of size 0", cat({CORE, {0, 0x54410002}, cmdline_tag("a=b"), END}), TAGS,
       ""},
      {"an address below DRAM", cat({CORE, cmdline_tag("a=b"), END}), 0x10000000, ""},
      {"an address above the window", cat({CORE, cmdline_tag("a=b"), END}), 0xC8000000, ""},
      {"an address at DRAM's last word", cat({CORE, cmdline_tag("a=b"), END}), 0xC7FFFFFC, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(load(c.tags, c.where), c.expect) << c.name;
}

TEST(BootOptions, CommandLineTagRunningOffTheEndOfDram) {
  // The command-line tag's header fits below DRAM's end, its string would not: refused without
  // reading beyond DRAM.
  std::string got = "(not run)";
  ktest::run([&] {
    // Seven words are 28 bytes, so the list ends exactly at DRAM's end and the command-line tag's
    // header takes the last 8.
    const uint32_t at = 0xC8000000 - 28;
    // Size 1003 announces 1000 characters, which is below the length limit, so the refusal has to
    // come from the end of DRAM.
    const uint32_t tags[7] = {5, 0x54410001, 1, 0x1000, 0, 1003, 0x54410009};
    std::memcpy(dram_ptr(at), tags, sizeof tags);
    boot_arg_r2 = at;
    bp_load();
    got = bp_get_cmdline();
  });
  EXPECT_EQ(got, "");
}

TEST(BootOptions, SplitKeepsWorkingWhenTheBootLineIsLong) {
  // 44 keys of 9 words each: every entry and word is a block of pool 1.
  std::string line;
  // That makes 44 entries and 396 words, 440 blocks in all.
  for (int k = 0; k < 44; ++k) {
    if (k) line += ' ';
    line += "k" + std::to_string(k) + "=1,2,3,4,5,6,7,8,9";
  }
  // The line has 957 characters: 10 keys of 20, 34 of 21 and 43 spaces. A longer one could be
  // refused for its length before the split is tested.
  ASSERT_LT(line.size(), 1024u);
  std::string got;
  ktest::run(
      [&] {
        systest::system_start();
        got = std::to_string(bp_get_count("k43")) + " " + bp_get_value("k27", 9) + " " +
              std::to_string(bp_exists("k0", "5"));
      },
      10 * sim::NS_PER_S, line);
  EXPECT_EQ(got, "9 9 1");
}

}  // namespace
