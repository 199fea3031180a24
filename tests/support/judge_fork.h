// The request and answer between judge_client.cpp and the fork server in judge_fork.cpp.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t JUDGE_MAGIC = 0x4a464b31;  // "JFK1"
inline constexpr uint32_t JUDGE_MAX_PAYLOAD = 1u << 22;
// Set in the real tool's environment when it starts as a server: the socket to listen on, and the
// descriptor to say "listening" on.
inline constexpr const char* JUDGE_SERVE_ENV = "CARDV_JUDGE_SERVE";
inline constexpr const char* JUDGE_READY_ENV = "CARDV_JUDGE_READY";

struct JudgeHeader {
  uint32_t magic;
  uint32_t bytes;  // of the payload that follows
};

// The answer's status when the server ran nothing (it is full, or could not fork): the client
// then runs the installed tool itself.
inline constexpr int32_t JUDGE_REFUSED = INT32_MIN;

struct JudgeAnswer {
  int32_t status;   // as wait() gives it
  int64_t cpu_us;   // user and system time of the run, its children included
};
static_assert(sizeof(JudgeHeader) == 8 && sizeof(JudgeAnswer) == 16);

// Reads all n bytes, through interruptions. False at an error or an end before them.
inline bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
