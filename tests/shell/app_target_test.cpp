// The application's "t" target "app" on the full image without the application running: its
// handler called as the application's registration would, with the words and batch files a
// person could type or put on the card; every wrong word and hostile file gets its answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "qovsh.h"
#include "shellrig.h"
#include "test_target.h"
#include "tools.h"
#include "vireo/app_test.h"

namespace appshell {

using shelltest::Job;
using shelltest::Shell;

struct Answer {
  int rc;
  std::string out, tap;
};

// The line through "t", the job's output and the core log meanwhile.
Answer app(Shell& sh, Job& job, const std::string& line) {
  const size_t from = sh.board().log_tap().size();
  const shelltest::Result r = shelltest::run(sh, job, "t " + line);
  std::string tap;
  for (char c : sh.board().log_tap().substr(from))
    if (c != '\r') tap += c;
  return {r.rc, r.out, tap};
}

bool has(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

void put_on_card(const std::string& name, const std::string& bytes) {
  fstest::TempDir dir;
  const std::string f = dir.file(name);
  std::FILE* h = std::fopen(f.c_str(), "wb");
  ASSERT_TRUE(h);
  std::fwrite(bytes.data(), 1, bytes.size(), h);
  std::fclose(h);
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " +
               shelltest::mtools_volume(shelltest::card_image()) + " '" + f + "' '::" + name + "'");
}

// Words and batch files, good and hostile: each answer as the target gives it, nothing stored
// from a refused word.
TEST(ShellApp, WordsAndBatchFiles) {
  put_on_card("empty.txt", "");
  put_on_card("nolf.txt", "# no final line feed\nloop 2\nsleep 10\nloop 3\nend\nsleep 7");
  put_on_card("long.txt", std::string(20000, 'k') + "\nhmi\nkey\n" + std::string(3000, '#'));
  Shell sh;
  ASSERT_TRUE(sh.booted());
  // The application registers its target at its start; it does not run on this board.
  int registered = -1;
  ASSERT_TRUE(sh.on_task([&] { registered = cmd_register("app", app_test_target); }));
  ASSERT_EQ(registered, 0);
  Job job;
  struct Case {
    const char* line;
    int rc;
    const char* out;  // on the job's output (the console)
    const char* tap;  // on the core log
  };
  const Case cases[] = {
      {"app", 25, "t app command parameters\n", ""},
      {"app nosuch", -1, "", ""},
      {"app key", -1, "", ""},
      {"app hmi", -1, "", ""},
      {"app ptk_lv 5", 0, "", " Don't have this level!"},
      {"app ptk_lv 99999999999999999999", 0, "", " Don't have this level!"},
      {"app aqp", 0, "", "t app aqp command list:\n"},
      {"app aqp set 1 2 3", 0, "", "Not enough parameters: [intra16x16_bias]"},
      {"app aqp bogus", -1, "", "Unknown command"},
      {"app nvd wr lens 1 2", 0, "The FW didn't contain app_adj_wr implementation.\n", ""},
      {"app nvd", 0, "", ""},
      {"app stream_thruput file h 65536", -1, "Usage: stream_thruput [slot] [bs]\nWhere\n", ""},
      {"app stream_thruput file dd 65536", -1, "Usage: stream_thruput [slot] [bs]", ""},
      {"app stream_thruput file d 0", -1, "Usage: stream_thruput [slot] [bs]", ""},
      {"app stream_thruput file d", -1, "Usage: stream_thruput [slot] [bs]", ""},
      {"app stream_thruput nosuch d 512", 0, "", ""},
      {"app batch d:\\none.txt", -1, "Fatal error! d:\\none.txt does not exist (", ""},
      {"app batch d:\\empty.txt", -1, "batch d:\\empty.txt is empty\n", ""},
      {"app batch d:\\nolf.txt", 0,
       "batch d:\\nolf.txt has 5 lines\nbatch d:\\nolf.txt is starting\n"
       "batch d:\\nolf.txt completed\n",
       "t app didn't support nest loop"},
      {"app batch d:\\long.txt", 0, "batch d:\\long.txt has 3 lines\n", ""},
  };
  for (const Case& c : cases) {
    const Answer a = app(sh, job, c.line);
    EXPECT_EQ(a.rc, c.rc) << c.line << "\n" << a.out;
    EXPECT_TRUE(has(a.out, c.out)) << c.line << "\n" << a.out;
    EXPECT_TRUE(has(a.tap, c.tap)) << c.line << "\n" << a.tap;
  }
  // The refused "aqp set" stored nothing; a whole one stores its ten values in order.
  EXPECT_EQ(app_aqp.v[0], 0);
  app(sh, job, "app aqp set 1 2 3 4 5 6 7 8 -1 0x10");
  app(sh, job, "app aqp enable");
  EXPECT_EQ(std::vector<int>(app_aqp.v, app_aqp.v + 10),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 255, 16}));
  EXPECT_EQ(app_aqp.on, 1u);
}

}  // namespace appshell
