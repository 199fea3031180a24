// What the outside judges' verdict store (VerdictStore, judge.h) did for a test process: verdicts
// taken from it, judged by the tool where it held none for those bytes (in the build that takes),
// and kept in it (in the build that keeps). Every test program records them in its results
// (case_cpu.cpp) and scripts/test_times.py adds them up per program: a verdict judged in the
// sanitizer build is a firmware or a test that wrote other bytes there than in the normal build,
// or a judge the normal build never ran.
#pragma once
#include <cstdint>

namespace hosttest {

struct VerdictCounts {
  uint64_t taken = 0, judged = 0, kept = 0;
};
VerdictCounts& verdict_counts();

}  // namespace hosttest
