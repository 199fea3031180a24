#include "drv_sys.h"

#include <cstdarg>
#include <cstdio>

int drv_early_printk(const char* fmt, ...) {
  if (!fmt) return 0;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  early_puts(buf);
  early_puts("\n");
  return n < 0 ? 0 : n + 2;
}

void drv_printk_flush() {
  // The early console writes synchronously: nothing is pending.
}

void drv_set_tsk_name(ID, const char*) {
  // Task names are kept by the print service, which is not part of this build yet.
}
