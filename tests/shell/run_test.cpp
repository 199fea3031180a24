// The run command's console: a script of lines typed at quiet prompts, keys at scenario times,
// and a person at a pseudo-terminal (driven by pexpect).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include "match.h"
#include <string>

#include "shellrig.h"
#include "tools.h"

namespace {

std::string write_file(const fstest::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.file(name);
  std::ofstream f(path, std::ios::binary);
  f << text;
  return path;
}


std::string card_option() {
  return " --card '" + shelltest::card_image() + "',speed=instant" + hosttest::own_nand_option();
}

// The car recorder, once in live view, logs on the board's tap in the middle of the console's
// echoes: the tests that read the console's lines in order run the board without it.
const std::string NO_RECORDER =
    " --cmdline 'mmc8=disable vireo=cardv_type vireo=dcf_type_cardv app=disable'";

TEST(ShellRun, ConsoleInputTypesEachLineAtAPromptAndEndsAfterTheLast) {
  fstest::TempDir dir;
  const std::string in = write_file(dir, "in.txt", "echo first\nsleep 3\nfalse; echo second\n");
  const fstest::Cmd r = fstest::run(std::string(CARDV_BINARY) + " --console-input '" + in + "'" +
                                    card_option() + NO_RECORDER + " 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  // The first line waits for the recorder's drives: on a new chip the storage task's line that
  // drive A: has been formatted comes after the first prompt.
  // The application's start-up lines come after the first prompt as well.
  const std::string out = hosttest::regex_replace(
      r.out,
      hosttest::regex(R"((A drive is not formatted: format a|app_switch_to.*|curapp->.*|newapp->.*|)"
                 R"(Recorder \(20\) start|@@@@.* --- [0-9]+|Vireo DCF .*|reset max time\n\r?|)"
                 R"(Fail to MW_DMF_[A-Z_]+ \(-?[0-9]+\)\n\r?)\r?\n)"),
      "");
  const char* const expected[] = {
      "qovsh ;)",
      "type 'help' for help\r\n\r\na:\\> echo first\r\nfirst\r\n",
      "a:\\> sleep 3\r\n",
      "a:\\> false; echo second\r\nsecond\r\na:\\> ",
      "[board] power off after ",
  };
  size_t at = 0;
  for (const char* e : expected) {
    const size_t found = out.find(e, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << e << "\n" << r.out;
    at = found + std::strlen(e);
  }
}

TEST(ShellRun, ScenarioKeysTypeAtTheirTimes) {
  fstest::TempDir dir;
  const std::string sc = write_file(dir, "keys.sc",
                                    "3s console echo one\\r\n"
                                    "3.5s console sleep 100; echo two\\r\n"
                                    "5s console \\x03\n"
                                    "6s console echo \\x27a  b\\x27\\r\n"
                                    "6.5s console echo ab\\033[Dx\\r\n"
                                    "8s power-off\n");
  const fstest::Cmd r = fstest::run(std::string(CARDV_BINARY) + " --until 20s --scenario '" + sc +
                                    "'" + card_option() + NO_RECORDER + " 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  // The board logs each event it fires on standard error, in the middle of the console's lines;
  // so does the storage task when the new chip's drive A: has been formatted.
  const std::string out = hosttest::regex_replace(
      r.out, hosttest::regex(R"((\[board\] [0-9.]+ s: [^\n]*|A drive is not formatted: format a\r?)\n)"), "");
  for (const char* e : {"echo one\r\none\r\n", "sleep 100; echo two\r\ntwo\r\n", "a  b\r\n", "axb\r\n",
                        "[board] power off after 8.000 s"})
    EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << r.out;
}

// A gate holds the events after it until a program on the host makes its file: with no file the
// rest of the scenario never fires; with the file there it fires at its own times.
TEST(ShellRun, ScenarioWaitsForAFileTheHostMakes) {
  fstest::TempDir dir;
  const std::string made = write_file(dir, "made", "");
  for (const std::string& file : {dir.file("never"), made}) {
    const std::string sc = write_file(dir, "gate.sc",
                                      "1s wait-for " + file + "\n3s console echo gate passed\\r\n"
                                      "3.5s power-off\n");
    const fstest::Cmd r = fstest::run(std::string(CARDV_BINARY) + " --until 5s --scenario '" + sc +
                                      "'" + card_option() + NO_RECORDER + " 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("[board] 1.000 s: the scenario waits for " + file), std::string::npos) << r.out;
    const bool held = file != made;
    EXPECT_EQ(r.out.find("\ngate passed\r") == std::string::npos, held) << file << "\n" << r.out;
    EXPECT_EQ(r.out.find("[board] power off after 3.500 s") == std::string::npos, held) << r.out;
  }
}

TEST(ShellRun, APersonAtAPseudoTerminal) {
  const fstest::Cmd r = fstest::run("/usr/bin/python3 '" + std::string(SHELL_TEST_DIR) +
                                    "/pty_run.py' '" + CARDV_BINARY + "' --card '" +
                                    shelltest::card_image() + "',speed=instant" + hosttest::own_nand_option() + " 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("exit 0"), std::string::npos) << r.out;
}

}  // namespace
