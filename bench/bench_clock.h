// The clocks the timed benchmark programs read, in seconds, their own and their peers'.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <cstdlib>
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

}  // namespace bench
