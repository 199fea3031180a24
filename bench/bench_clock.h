// The clocks the timed benchmark programs read, in seconds.
#pragma once

#include <time.h>

namespace bench {

inline double clock_s(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The whole process's CPU time: every firmware and board thread.
inline double cpu_now() { return clock_s(CLOCK_PROCESS_CPUTIME_ID); }

inline double wall_now() { return clock_s(CLOCK_MONOTONIC); }

}  // namespace bench
