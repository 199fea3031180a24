/*
 * Writes board messages to standard error, one line a call; board_log then returns, while
 * board_fatal ends the process.
 */
#include "sim/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

void vlog(const char* prefix, const char* fmt, va_list ap) {
  std::fputs(prefix, stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
}

}  // namespace

void board_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog("[board] ", fmt, ap);
  va_end(ap);
}

void board_fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog("[board] fatal: ", fmt, ap);
  va_end(ap);
  // abort need not flush stdio, so output buffered in other streams is pushed out first.
  std::fflush(nullptr);
  std::abort();
}

}  // namespace sim
