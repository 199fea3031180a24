// The clocks the timed benchmark programs read, in seconds, their own and their peers'.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

namespace bench {

inline double clock_s(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The whole process's CPU time: every firmware and board thread.
inline double cpu_now() { return clock_s(CLOCK_PROCESS_CPUTIME_ID); }

inline double wall_now() { return clock_s(CLOCK_MONOTONIC); }

// CPU time of every child process waited for so far: the peers run as outside commands.
inline double children_cpu() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

// CPU seconds of one run of a command (its children included), its output dropped; -1 when it
// fails.
inline double command_cpu(const std::string& cmd) {
  const double c0 = children_cpu();
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return -1;
  return children_cpu() - c0;
}

// The least process CPU time of `rounds` rounds of `reps` calls; -1 when a call fails.
inline double best_of(int rounds, int reps, const std::function<bool()>& once) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = cpu_now();
    for (int k = 0; k < reps; ++k)
      if (!once()) return -1;
    best = std::min(best, cpu_now() - t0);
  }
  return best;
}

// The CPU time of the calling thread alone (the firmware task that does the work on a board).
inline double thread_now() { return clock_s(CLOCK_THREAD_CPUTIME_ID); }

// The least thread CPU time per call of five rounds of `reps` calls.
template <class F>
double thread_best_per_call(int reps, F once) {
  double best = 1e9;
  for (int r = 0; r < 5; ++r) {
    const double t0 = thread_now();
    for (int k = 0; k < reps; ++k) once();
    best = std::min(best, thread_now() - t0);
  }
  return best / reps;
}

}  // namespace bench
