// The music player's lyric table and the five-row list's arithmetic, as plain functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/file_list.h"
#include "apps/pb_sound.h"
#include "ktest.h"

namespace {

std::vector<pb_lyric_t> parse(const std::string& s, size_t room = PB_LYRIC_MAX) {
  std::vector<pb_lyric_t> t(room);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  t.resize(pb_music_lyrics_parse(std::span<const uint8_t>(p, s.size()), t));
  return t;
}

std::string line_at(const std::string& s, int32_t ms) {
  const std::vector<pb_lyric_t> t = parse(s);
  const int32_t k = pb_music_lyric_line(t, ms);
  if (k < 0) return "<none>";
  char16_t out[PB_LYRIC_UNITS];
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  pb_music_lyric_text(std::span<const uint8_t>(p, s.size()), t[k].offset, out);
  std::string r;
  for (const char16_t* c = out; *c; ++c) r += static_cast<char>(*c);
  return r;
}

// A stamp of eight characters is taken at its time; one of seven is not a stamp; two stamps on
// one line give an empty line at the first; the last line holds to the end; tags in '<' '>' and
// control bytes leave the text.
TEST(Lyrics, LineShownAtEachTime) {
  const std::string lrc =
      "[ti:Song]\r\n[00:01.00]one\r\n[1:02.00]seven\r\n[00:10.00][00:20.00]double\r\n"
      "[01:02.50]six<12>ty\tt\r\n";
  struct Row {
    int32_t ms;
    const char* line;
  };
  const Row rows[] = {{0, "<none>"},      {999, "<none>"},      {1000, "one"},
                      {9990, "one"},      {10000, ""},          {19990, ""},
                      {20000, "double"},  {62490, "double"},    {62500, "sixtyt"},
                      {3600000, "sixtyt"}};
  for (const Row& r : rows) EXPECT_EQ(line_at(lrc, r.ms), r.line) << r.ms;
  const std::vector<pb_lyric_t> t = parse(lrc);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[3].time_ms, 62500);
  EXPECT_EQ(parse("[99:59.99]x")[0].time_ms, 99 * 60000 + 59990);
}

// Inputs that end early or never close, and more stamps than the table holds: bounded reads,
// bounded table, terminated texts.
TEST(Lyrics, BadInputsStayInBounds) {
  const std::string inputs[] = {"",
                                "[",
                                "[00:01.00",
                                "[00:01.0",
                                "]]]][[[[",
                                "no brackets at all",
                                "[00:01.00]" + std::string(5000, 'x'),
                                "[00:01.00]<unclosed tag" + std::string(300, 'y'),
                                std::string(100, '[')};
  for (const std::string& s : inputs) {
    const std::vector<pb_lyric_t> t = parse(s);
    for (const pb_lyric_t& e : t) EXPECT_LE(e.offset, s.size());
    for (int32_t ms : {0, 1000, 100000}) {
      const std::string l = line_at(s, ms);
      EXPECT_LT(l.size(), PB_LYRIC_UNITS);
    }
  }
  EXPECT_TRUE(parse("[00:01.00").empty()) << "a stamp never closed holds no line";
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "[00:01.00]";
  EXPECT_EQ(parse(many).size(), PB_LYRIC_MAX);
  EXPECT_EQ(parse(many, 7).size(), 7u);
  char16_t one[1];
  EXPECT_EQ(pb_music_lyric_text(std::span<const uint8_t>(), 0, one), 0u);
  EXPECT_EQ(one[0], 0);
}

}  // namespace

namespace {

// The five-row list over 5 and 7 entries, its cursor moved outside the list applications (the
// names stay as they are): the entry, its page and row after each move, with the wraps.
TEST(FileList, FiveRowArithmetic) {
  struct Step {
    int (*move)();
    int32_t index, page, row, on_page, pages;
  };
  struct Case {
    int32_t count, start;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // One page: page down from any row goes to the first row; L (down) wraps at the end,
      // R (up) at the start.
      {5, 2, {{file_list_page_down, 0, 0, 0x59, 5, 1}, {file_list_up, 4, 0, 0x5D, 5, 1},
              {file_list_down, 0, 0, 0x59, 5, 1}, {file_list_page_up, 4, 0, 0x5D, 5, 1}}},
      // Two pages: page down shows entries 6 and 7 in the first two rows, counter 2 of 2.
      {7, 0, {{file_list_page_down, 5, 1, 0x59, 2, 2}, {file_list_down, 6, 1, 0x5A, 2, 2},
              {file_list_down, 0, 0, 0x59, 5, 2}, {file_list_up, 6, 1, 0x5A, 2, 2},
              {file_list_page_up, 4, 0, 0x5D, 5, 2}, {file_list_page_up, 6, 1, 0x5A, 2, 2}}},
  };
  ktest::run([&cases] {
  for (const Case& c : cases) {
    FILE_LIST = {};
    FILE_LIST.count = c.count;
    FILE_LIST.index = c.start;
    file_list_page_calc();
    FILE_LIST.row = FILE_LIST.prev_row = FILE_LIST.first_row + c.start - FILE_LIST.page_first;
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(testing::Message() << c.count << " entries, step " << n++);
      s.move();
      EXPECT_EQ(FILE_LIST.index, s.index);
      EXPECT_EQ(FILE_LIST.page, s.page);
      EXPECT_EQ(FILE_LIST.row, s.row);
      EXPECT_EQ(FILE_LIST.on_page, s.on_page);
      EXPECT_EQ(FILE_LIST.pages, s.pages);
      EXPECT_EQ(FILE_LIST.last_row, 0x58 + s.on_page);
    }
  }
  });
}

}  // namespace
