// The outside tools run by hosttest::run: a plain command line runs without the shell, and says
// and returns what it says and returns through the shell.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "host.h"

namespace {

hosttest::Cmd through_shell(const std::string& cmd) {
  hosttest::Cmd r{0, {}};
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  const int st = pclose(f);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(HostRun, SaysAndReturnsWhatTheShellDoes) {
  for (const char* cmd : {
           "printf '%s|' a 'b c' \"d  e\" f''g h'i'\"j\" ''",  // quotes of both kinds, empty words
           "  printf   '%s\\n'   spaced\tout  ",                 // blanks around and between words
           "HOSTRUN_A=1 HOSTRUN_B='two words' printenv HOSTRUN_A HOSTRUN_B",  // settings in front
           "HOME=/nowhere printenv HOME",                        // a setting replaces the variable
           "printf a=b",                                         // '=' after the command's name
           "ls /no/such/folder",                                 // standard error, a failure
           "sh -c 'exit 3'",
           "no-such-program-anywhere --help",                    // not found: the shell says so
           "printf '%s' a | tr a b",                             // the shell's own syntax
           "printf x >/dev/null; printf y",
           "printf '%s' \"$HOME\"",
           "printf '%s' *.no-such-files",
       }) {
    SCOPED_TRACE(cmd);
    const hosttest::Cmd shell = through_shell(cmd), direct = hosttest::run(cmd);
    EXPECT_EQ(direct.rc, shell.rc);
    EXPECT_EQ(direct.out, shell.out);
  }
}

// The shell adds its own line about the signal ("Killed"); the status is the same.
TEST(HostRun, AProgramEndedByASignalReturns128AndTheSignal) {
  EXPECT_EQ(hosttest::run("sh -c 'kill -9 $$'").rc, 128 + 9);
  EXPECT_EQ(through_shell("sh -c 'kill -9 $$'").rc, 128 + 9);
}

TEST(HostRun, LongOutputComesWhole) {
  const hosttest::Cmd r = hosttest::run("head -c 1000000 /dev/zero");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, std::string(1000000, '\0'));
}

}  // namespace
