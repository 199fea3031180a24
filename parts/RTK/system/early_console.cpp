/*
 * Sends text to the UART by polling the line status before each byte, so it needs no interrupts.
 * The formatted variants build their text in a 256-byte stack buffer, which cuts longer output at
 * 255 characters.
 */
#include "early_console.h"

#include <cstdarg>
#include <cstdio>

#include "arch/io.h"
#include "kernel_cfg.h"

namespace {
constexpr uint32_t UART0 = 0x70005000;
constexpr uint32_t UART_LSR = UART0 + 0x14;
constexpr uint8_t LSR_TEMT = 0x40;
}  // namespace

void early_puts(const char* s) {
  for (; *s; ++s) {
    // A newline goes out as CR, then LF.
    if (*s == '\n') {
      while (!(readb(UART_LSR) & LSR_TEMT)) {
      }
      writeb(UART0, '\r');
    }
    while (!(readb(UART_LSR) & LSR_TEMT)) {
    }
    writeb(UART0, static_cast<uint8_t>(*s));
  }
}

void early_printf(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  early_puts(buf);
}

void kcfg_report(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  early_puts(buf);
  early_puts("\n");
}
