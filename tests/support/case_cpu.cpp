// Every test program reports the CPU time it spends: each case its own (the property "cpu" in
// the case's XML result) and the whole process its total (the attribute "cpu" of the results'
// root, start-up, fixtures and boots included). CPU seconds are user plus system time of every
// thread of the program and of the processes it ran and waited for (outside tools, the run
// command, death tests), so that the figures mean the same on a busy machine as on an idle one;
// scripts/test_times.py reads them. A program that judges through the verdict store also reports
// what the store did for it (the attributes "verdicts_taken", "verdicts_judged" and
// "verdicts_kept" of the root; see verdict_counts.h).
//
// The outside judges ffmpeg and ffprobe run through their fork server (support/judge_fork.cpp):
// this program puts judgebin/ first on PATH, and as the server, not this program, is the runs'
// parent, each run's client adds the run's CPU time to a file this program counts as its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "verdict_counts.h"

// Weak: a program without the host helpers has no store, and its address is null.
namespace hosttest {
[[gnu::weak]] VerdictCounts& verdict_counts();
}  // namespace hosttest

namespace {

constexpr const char* JUDGE_CPU_ENV = "CARDV_JUDGE_CPU";

// The file this process created for its judges' CPU time (a process started by another test
// program adds to its starter's file instead).
std::string& own_judge_file() {
  static std::string f;
  return f;
}

[[maybe_unused]] const bool judges_forked = [] {
#ifdef CARDV_JUDGE_BIN
  const char* off = std::getenv("CARDV_JUDGE_FORK");
  if ((off && std::string(off) == "0") || access(CARDV_JUDGE_BIN "/ffmpeg", X_OK) != 0)
    return false;
  // Only where the PATH given leads to the installed ffmpeg: a test that hides the tools from a
  // process of its own keeps them hidden.
  const char* path = std::getenv("PATH");
  const std::string bin = CARDV_JUDGE_BIN;
  std::string dirs = path ? path : "";
  bool installed = false, there = false;
  for (size_t at = 0; at <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = dirs.substr(at, end - at);
    there = there || dir == bin;  // put there by the process that started this one
    if (!dir.empty() && access((dir + "/ffmpeg").c_str(), X_OK) == 0) installed = true;
    at = end + 1;
  }
  if (!installed) return false;
  if (!there) setenv("PATH", (bin + ":" + dirs).c_str(), 1);
  if (!std::getenv(JUDGE_CPU_ENV)) {
    const char* tmp = std::getenv("TMPDIR");
    own_judge_file() = std::string(tmp && *tmp ? tmp : "/tmp") + "/cardv-judge-cpu." +
                       std::to_string(getpid());
    unlink(own_judge_file().c_str());
    setenv(JUDGE_CPU_ENV, own_judge_file().c_str(), 1);
    std::atexit([] { unlink(own_judge_file().c_str()); });
  }
  return true;
#else
  return false;
#endif
}();

// CPU seconds of the judges this process and its children ran through the fork server.
double judge_seconds() {
  const char* file = std::getenv(JUDGE_CPU_ENV);
  if (!file || own_judge_file() != file) return 0;
  std::ifstream in(file);
  long long us = 0, total = 0;
  while (in >> us) total += us;
  return static_cast<double>(total) / 1e6;
}

double cpu_seconds() {
  double s = judge_seconds();
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    s += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return s;
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

class CaseCpu : public testing::EmptyTestEventListener {
  double at_start_ = 0;
  void OnTestStart(const testing::TestInfo&) override { at_start_ = cpu_seconds(); }
  // Still within the case: the property lands in its result.
  void OnTestEnd(const testing::TestInfo&) override {
    testing::Test::RecordProperty("cpu", seconds(cpu_seconds() - at_start_));
  }
  // After the last case, before the results are written; outside any case the property lands
  // on the results' root.
  void OnEnvironmentsTearDownStart(const testing::UnitTest&) override {
    testing::Test::RecordProperty("cpu", seconds(cpu_seconds()));
    if (&hosttest::verdict_counts == nullptr) return;
    const hosttest::VerdictCounts& v = hosttest::verdict_counts();
    if (v.taken + v.judged + v.kept == 0) return;
    testing::Test::RecordProperty("verdicts_taken", std::to_string(v.taken));
    testing::Test::RecordProperty("verdicts_judged", std::to_string(v.judged));
    testing::Test::RecordProperty("verdicts_kept", std::to_string(v.kept));
  }
};

[[maybe_unused]] const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new CaseCpu);
  return true;
}();

}  // namespace
