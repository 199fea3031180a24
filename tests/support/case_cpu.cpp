// Every test program reports the CPU time it spends: each case its own (the property "cpu" in
// the case's XML result) and the whole process its total (the attribute "cpu" of the results'
// root, start-up, fixtures and boots included). CPU seconds are user plus system time of every
// thread of the program and of the processes it ran and waited for (outside tools, the run
// command, death tests), so that the figures mean the same on a busy machine as on an idle one;
// scripts/test_times.py reads them. A program that judges through the verdict store also reports
// what the store did for it (the attributes "verdicts_taken", "verdicts_judged" and
// "verdicts_kept" of the root; see verdict_counts.h).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "verdict_counts.h"

// Weak: a program without the host helpers has no store, and its address is null.
namespace hosttest {
[[gnu::weak]] VerdictCounts& verdict_counts();
}  // namespace hosttest

namespace {

double cpu_seconds() {
  double s = 0;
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
