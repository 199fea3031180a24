// The shell's jobs on the full image, as console lines: redirections, pipes, lists and
// compounds, Ctrl-C, background jobs and their reports, start scripts; files read back with
// mtools and the volume judged by fsck.fat.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "shellrig.h"
#include "tools.h"

namespace {

using shelltest::Shell;

constexpr sim::ns_t S = sim::NS_PER_S;
constexpr sim::ns_t MS = sim::NS_PER_MS;

// Returns what mtype printed and ignores its exit code, so a missing file gives the tool's message
// and not an empty string; the check on never.txt depends on that. Callers let the shell unmount
// first, since this reads the card image from the host side.
std::string mtype(const std::string& name) {
  return fstest::run("MTOOLS_SKIP_CHECK=1 mtype -i " + shelltest::mtools_volume(shelltest::card_image()) +
                     " ::" + name).out;
}

void mdel(const std::string& name) {
  fstest::run("MTOOLS_SKIP_CHECK=1 mdel -i " + shelltest::mtools_volume(shelltest::card_image()) +
              " ::" + name);
}

void mput(const std::string& name, const std::string& text) {
  fstest::TempDir dir;
  const std::string f = dir.file("put");
  {
    std::FILE* fp = std::fopen(f.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), fp);
    std::fclose(fp);
  }
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + shelltest::mtools_volume(shelltest::card_image()) +
               " '" + f + "' ::" + name);
}

// The counters "yyinfo" prints, by name.
std::map<std::string, int> yyinfo(Shell& sh) {
  const std::string out = sh.line("yyinfo");
  std::map<std::string, int> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // For "env mallocs:\t12" the name is what stands before the colon and the number starts two
    // characters after it. atoi stops at the carriage return that getline leaves on the line. The
    // echo and the prompt hold no such pair and are skipped.
    const size_t tab = line.find(":\t");
    if (tab != std::string::npos) m[line.substr(0, tab)] = std::atoi(line.c_str() + tab + 2);
  }
  // expect_balanced reads the map with [], where a missing name counts as 0 and 0 equals 0, so a
  // lost or renamed counter has to show up here.
  EXPECT_EQ(m.size(), 8u) << out;
  return m;
}

// Nothing left over: the console and the yyinfo job are the only job records, every node but
// yyinfo's own line is freed, every pipe and redirection file released.
void expect_balanced(Shell& sh) {
  auto m = yyinfo(sh);
  EXPECT_EQ(m["env mallocs"] - m["env frees"], 2);
  EXPECT_EQ(m["cmd mallocs"] - m["cmd frees"], 1);
  EXPECT_EQ(m["pipe mallocs"], m["pipe frees"]);
  EXPECT_EQ(m["file opens"], m["file closes"]);
}

// The output of a line without the echo of the line itself and the next prompt.
std::string result(const std::string& out) {
  // For "echo a\r\na\r\na:\> " start is 6 and prompt is 11, which leaves the 3 characters "a\r\n"
  // from position 8. A line that prints nothing has its prompt at start + 2 and gives an empty
  // string; so does output without an echo or a prompt.
  const size_t start = out.find("\r\n");
  const size_t prompt = out.rfind("a:\\> ");
  if (start == std::string::npos || prompt == std::string::npos || prompt < start + 2) return "";
  return out.substr(start + 2, prompt - start - 2);
}

struct LineCase {
  const char* line;
  const char* output;
};

// The rows run in order in one shell and build on each other: the >> row appends to the file the
// first row made. Console text ends its lines with \r\n, while the files checked at the end hold a
// bare \n.
TEST(ShellJobs, RedirectionsPipesListsAndCompounds) {
  mdel("o.txt");
  mdel("g.txt");
  const LineCase cases[] = {
      {"echo a > d:\\o.txt", ""},
      {"echo b >> d:\\o.txt", ""},
      {"echo x > /dev/null", ""},
      {"echo y < \\dev\\null > d:\\never.txt", ""},
      {"(echo 1; echo 2) > d:\\g.txt", ""},
      {"echo a | echo b", "b\r\n"},
      {"true; false; echo s", "s\r\n"},
      {"if true; then echo t; else echo f; fi", "t\r\n"},
      {"if false; then echo t; else echo f; fi", "f\r\n"},
      {"if false; then echo t; fi; echo after", "after\r\n"},
      {"while false; do echo a; done; echo w", "w\r\n"},
      {"until true; do echo a; done", ""},
      {"if nosuchcmd; then echo a; else echo b; fi",
       "-qovsh: nosuchcmd: command not found!\r\nb\r\n"},
      {".ash", "-qovsh: .ash: command not found!\r\n"},
      // The console's directory a:\ is offline: a script there is not even looked for.
      {"missing.ash", ""},
      {"BP", "-qovsh: BP: command not found!\r\n"},
      {"morph", "-qovsh: morph: command not found!\r\n"},
      {"ls", "cwd 'a:\\' is offline!\r\n"},
      {"echo %s 'a  b' ''", "%s a  b \r\n"},
      {"echo", "\r\n"},
      {"sleep", "Usage: sleep [sec]\r\n"},
      {"echo x > d:\\nodir\\f.txt", "cannot open 'd:\\nodir\\f.txt'!\r\n"},
      {"echo 'open", "\r\n"},
      {"ls;", "line 2: syntax error '\r\n'\r\n"},
      {"(echo in group) | echo piped", "piped\r\n"},
      {"(echo 1; echo 2) > d:\\g2.txt | echo p", "p\r\n"},
      {"echo one > d:\\o2.txt >> d:\\o3.txt", ""},
  };
  {
    Shell sh;
    ASSERT_TRUE(sh.booted());
    for (const LineCase& c : cases) EXPECT_EQ(result(sh.line(c.line)), c.output) << c.line;
    expect_balanced(sh);
    // The card is unmounted and the shell gone before mtools and fsck.fat read the image, so they
    // see finished files and directory entries.
    sh.unmount();
  }
  EXPECT_EQ(mtype("o.txt"), "a\nb\n");
  EXPECT_EQ(mtype("g.txt"), "1\n2\n");
  EXPECT_EQ(mtype("o2.txt"), "one\n");
  EXPECT_EQ(mtype("g2.txt"), "1\n2\n");
  EXPECT_EQ(mtype("o3.txt"), "one\n");
  EXPECT_NE(mtype("never.txt").find("not found"), std::string::npos);
  EXPECT_EQ(shelltest::fsck_card(shelltest::card_image()), "");
}

TEST(ShellJobs, HelpListsTheCommandsInListOrder) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  // Four names to a row. A name of eight or more letters is followed by one tab and a shorter one
  // by two, except that the last in a row gets one.
  EXPECT_EQ(result(sh.line("help")),
            "supported built-in commands:\r\n"
            "\tbp\t\tcardmgr\t\tcat\t\tcd\t\r\n"
            "\tchmod\t\tconfig\t\tcp\t\tcpu\t\r\n"
            "\tdate\t\tdeletedir\tdmesg\t\tdramcfg\t\r\n"
            "\tdrives\t\tdsputil\t\techo\t\teeprom\t\r\n"
            "\teval\t\tfalse\t\tffuc\t\tformat\t\r\n"
            "\thelp\t\thistory\t\tioerr\t\tjobs\t\r\n"
            "\tkill\t\tls\t\tmd5\t\tmesg\t\r\n"
            "\tmkboot\t\tmkdir\t\tmv\t\tnanddb\t\r\n"
            "\tnice\t\tpoweroff\tpref\t\tps\t\r\n"
            "\tpwd\t\tramdisk\t\treadb\t\treadl\t\r\n"
            "\treadw\t\treboot\t\treset\t\tresume\t\r\n"
            "\trm\t\trmdir\t\tsavebin\t\tsleep\t\r\n"
            "\tsuspend\t\tsysmon\t\tt\t\ttest\t\r\n"
            "\ttime\t\ttouch\t\ttrap\t\ttrue\t\r\n"
            "\tvol\t\twriteb\t\twritel\t\twritew\t\r\n"
            "\tyyinfo\t\tver\t\tvin\t\tsm\t\r\n"
            "\tcorefreq\tdramfreq\tidspfreq\tdll\t\r\n"
            "\tcleandir\tvolcfg\t\tfirmfl\t\tnvd\t\r\n"
            "\tnftl\t\tromfs\t\r\n");
}

TEST(ShellJobs, WithoutTheUserInterfaceStepOnlyTheFirstCommandIsFound) {
  Shell sh("ui=disable");
  ASSERT_TRUE(sh.booted());
  EXPECT_EQ(result(sh.line("bp exists ui disable")), "found\r\n");
  EXPECT_EQ(result(sh.line("cardmgr")), "-qovsh: cardmgr: command not found!\r\n");
  EXPECT_EQ(result(sh.line("echo found")), "-qovsh: echo: command not found!\r\n");
  EXPECT_EQ(result(sh.line("true")), "-qovsh: true: command not found!\r\n");
}

TEST(ShellJobs, CtrlCEndsTheForegroundJob) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  struct CtrlCCase {
    const char* line;
    sim::ns_t after;
    const char* output;
  };
  // after is how long the line runs before the key is sent; 2500 ms lands inside the third sleep
  // of the loop. In a plain list the key ends the current element and the next one still runs, so
  // x is printed, while a group ends as a whole. With an if, the rest of the line is dropped too.
  const CtrlCCase cases[] = {
      {"while true; do sleep 1; done", 2500 * MS, ""},
      {"if true; then sleep 100; fi; echo x", 1 * S, ""},
      {"sleep 100; echo x", 1 * S, "x\r\n"},
      {"(sleep 100; echo x); echo y", 1 * S, "y\r\n"},
      {"sleep 100 | sleep 100", 1 * S, ""},
  };
  for (const CtrlCCase& c : cases) {
    const size_t mark = sh.console().size();
    sh.send(std::string(c.line) + "\r");
    sh.run_for(c.after);
    const sim::ns_t sent = sh.board().now();
    sh.send("\x03");
    EXPECT_TRUE(sh.wait_prompt(5 * S)) << c.line;
    EXPECT_LT(sh.board().now() - sent, 1 * S) << c.line;
    EXPECT_EQ(result(sh.console().substr(mark)), c.output) << c.line;
  }
  EXPECT_EQ(result(sh.line("jobs")), "[1] jobs \r\n");
  expect_balanced(sh);
}

// How many files the file API lets the shell hold open at once: groups nested n deep, each
// with an input file, run their innermost echo only when every open succeeded.
int open_capacity(Shell& sh) {
  for (int n = 1; n <= 20; ++n) {
    std::string line = "echo ok";
    // With n = 2 this builds ((echo ok)<d:\r)<d:\r, so n files are open when echo runs. The caller
    // must have created d:\r.
    for (int i = 0; i < n; ++i) line = "(" + line + ")<d:\\r";
    // The first depth that fails is one too many: a failure at 9 returns 8.
    if (result(sh.line(line)) != "ok\r\n") return n - 1;
  }
  return 20;
}

TEST(ShellJobs, CtrlCOverAndOverWhileWritingLeaksNothing) {
  mdel("l.txt");
  {
    Shell sh;
    ASSERT_TRUE(sh.booted());
    sh.line("echo r > d:\\r");
    // Measured before and after the rounds: a file slot lost to an interrupted write would make
    // the second figure smaller.
    const int capacity = open_capacity(sh);
    EXPECT_GE(capacity, 8);
    for (int round = 0; round < 25; ++round) {
      sh.send("while true; do echo x >> d:\\l.txt; done\r");
      // * and % bind alike from the left, so this is 3 + (round * 7) % 23: 3, 10, 17, 24, 8 ms and
      // so on, between 3 and 25. The key thus falls at varying points of the loop's work.
      sh.run_for((3 + round * 7 % 23) * MS);
      sh.send("\x03");
      ASSERT_TRUE(sh.wait_prompt(10 * S)) << round;
    }
    expect_balanced(sh);
    EXPECT_EQ(open_capacity(sh), capacity);
    sh.unmount();
  }
  const std::string text = mtype("l.txt");
  EXPECT_GT(text.size(), 10u);
  EXPECT_EQ(text.find_first_not_of("x\n"), std::string::npos);
  EXPECT_EQ(shelltest::fsck_card(shelltest::card_image()), "");
}

TEST(ShellJobs, BackgroundJobsReportWhenDone) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  sim::ns_t t0 = sh.board().now();
  EXPECT_EQ(result(sh.line("sleep 5 &")), "");
  EXPECT_LT(sh.board().now() - t0, 200 * MS);
  EXPECT_EQ(result(sh.line("jobs")), "[1] sleep 5 \r\n[2] jobs \r\n");
  // A job that ends takes down only the jobs it started: the foreground sleep runs to its end.
  t0 = sh.board().now();
  // sleep 5 ends while this one is running, yet its report waits for the end of the foreground
  // line and comes just before the next prompt.
  const std::string out = sh.line("sleep 10");
  EXPECT_GE(sh.board().now() - t0, 10 * S);
  EXPECT_EQ(result(out), "[1] Done\tsleep 5 \r\n");
  // Only the first element of a pipeline goes to the background; the console waits for the rest.
  t0 = sh.board().now();
  EXPECT_EQ(result(sh.line("sleep 3 | echo b &")), "b\r\n");
  EXPECT_LT(sh.board().now() - t0, 200 * MS);
  sh.run_for(3500 * MS);
  EXPECT_EQ(result(sh.line("true")), "[1] Done\tsleep 3 \r\n");
  // Trees shared between the console's line and its background jobs.
  sh.line("echo a; sleep 1 &");
  sh.line("sleep 1 &; sleep 2 &");
  sh.run_for(3 * S);
  EXPECT_EQ(result(sh.line("echo b")), "b\r\n[1] Done\tsleep 1 \r\n[2] Done\tsleep 1 \r\n"
                                       "[3] Done\tsleep 2 \r\n");
  expect_balanced(sh);
}

TEST(ShellJobs, AHundredBackgroundJobsRunOutOfTasksAndTheConsoleStillAnswers) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    // An accepted background job prints nothing, so any text here is a refusal. Which of the two
    // messages comes depends on whether tasks or memory run out first.
    const std::string r = result(sh.line("sleep 1000 &"));
    if (!r.empty()) {
      ++refused;
      EXPECT_TRUE(r == "cannot create task!\r\n" || r == "out of memory!\r\n") << r;
    }
  }
  EXPECT_GT(refused, 0);
  const std::string r = result(sh.line("echo alive"));
  EXPECT_TRUE(r == "cannot create task!\r\n" || r == "out of memory!\r\n") << r;
  // The background jobs end; the report before the next prompt releases them all, and the
  // console runs commands again.
  sh.run_for(1001 * S);
  // The records are released only after this line has been tried, so it is still refused and the
  // reports follow. rfind with position 0 tests for a prefix, as the number of reports is not
  // fixed.
  const std::string done = result(sh.line("echo alive"));
  EXPECT_EQ(done.rfind("cannot create task!\r\n[1] Done\tsleep 1000 \r\n", 0), 0u) << done;
  EXPECT_EQ(result(sh.line("echo alive")), "alive\r\n");
  expect_balanced(sh);
}

struct StartScriptCase {
  const char* text;
  const char* expected;  // what the console shows before the banner
};

TEST(ShellJobs, StartScriptRunsBeforeTheBannerInItsDrive) {
  const StartScriptCase cases[] = {
      {"echo started\necho relative > rel.txt\n", "started\r\n"},
      {"echo (\n", "-qovsh: d:\\autoexec.ash: command not found!\r\n"},
      {"", "-qovsh: d:\\autoexec.ash: command not found!\r\n"},
  };
  for (const StartScriptCase& c : cases) {
    mdel("rel.txt");
    mput("autoexec.ash", c.text);
    {
      Shell sh;
      ASSERT_TRUE(sh.booted());
      const std::string& con = sh.console();
      const size_t banner = con.find("\033[4h*****");
      ASSERT_NE(banner, std::string::npos);
      // rfind takes the last match at or before the banner, and the match must then end right
      // where the banner starts: "started\r\n" has 9 characters, so it has to begin at banner - 9.
      // Extra text between the two fails the test.
      const size_t at = con.rfind(c.expected, banner);
      EXPECT_NE(at, std::string::npos) << c.text << "\n" << con.substr(0, banner);
      if (at != std::string::npos) {
        EXPECT_EQ(at + std::strlen(c.expected), banner);
      }
      sh.unmount();
    }
    // Only the first script writes a file. Its relative name has to end up in the root of d:,
    // which shows the directory the script ran in.
    if (std::strstr(c.text, "relative")) {
      EXPECT_EQ(mtype("rel.txt"), "relative\n");
    }
  }
  // A script left on the card would run at the next boot from it and change what the console
  // shows.
  mdel("autoexec.ash");
}

}  // namespace
