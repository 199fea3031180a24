#include "sim/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sim {

void board_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("[board] ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

void board_fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("[board] fatal: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
  std::fflush(nullptr);
  std::abort();
}

}  // namespace sim
