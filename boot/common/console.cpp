// The boot programs' polled console, memory, checksum and string routines.
#include "boot/console.h"

#include "arch/io.h"
#include "boot/hal.h"

namespace boot {

namespace {

constexpr uint8_t LSR_READY = 0x01, LSR_TX_EMPTY = 0x40;
constexpr uint8_t CR = 0x0d, LF = 0x0a, BS = 0x08, ESC = 0x1b;

// The table for the reflected CRC-32 polynomial, computed at compile time: each entry is the
// effect of shifting one byte value through eight bit steps.
constexpr auto CRC_TABLE = [] {
  struct {
    uint32_t v[256];
  } t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t.v[i] = c;
  }
  return t;
}();
static_assert(CRC_TABLE.v[1] == 0x77073096 && CRC_TABLE.v[255] == 0x2D02EF8D);

// Timer 1 counts 100 ms periods: a time-out of s seconds ends once it passed 10 x s.
bool timed_out(int seconds) {
  // Zero or negative seconds mean no limit at all.
  return seconds > 0 && timer_get_count(1) > 10u * static_cast<uint32_t>(seconds);
}

// One received byte, or -1 once the call's time ran out.
int next_byte(int seconds) {
  // The receiver is looked at before the clock, so a byte already waiting is returned even when
  // the time is up. The caller restarts timer 1, which makes the limit cover its whole call and
  // not each byte.
  for (;;) {
    if (uart_rx_ready()) return readb(UART_DATA);
    if (timed_out(seconds)) return -1;
  }
}

}  // namespace

// Rounds to the nearest divisor by working in tenths: a ratio of 13.56 gives q = 135 and returns
// 14, while 13.02 gives 130 and returns 13.
uint32_t uart_divisor(uint32_t hz) {
  const uint32_t q = static_cast<uint32_t>(uint64_t{hz} * 10 / (16 * UART_BAUD));
  return q / 10 + (q % 10 >= 5 ? 1 : 0);
}

void uart_init() {
  rct_set_uart_clk_div();
  const uint32_t d = uart_divisor(rct_get_uart_freq());
  // On a 16550-style UART this bit turns the data register and the one above it into the divisor
  // latch; writing 0x03 afterwards turns them back and selects 8 data bits, no parity, one stop
  // bit.
  writeb(UART_LCR, 0x80);
  writeb(UART_DATA, d & 0xff);
  writeb(UART_DIV_HI, (d >> 8) & 0xff);
  writeb(UART_LCR, 0x03);
}

void uart_putc(uint8_t c) {
  while (!(readb(UART_LSR) & LSR_TX_EMPTY)) {}
  writeb(UART_DATA, c);
}

int uart_puts(const char* s) {
  if (!s) return 0;
  int n = 0;
  for (; s[n]; ++n) uart_putc(static_cast<uint8_t>(s[n]));
  return n;
}

void uart_puthex32(uint32_t v) {
  for (int shift = 28; shift >= 0; shift -= 4) uart_putc("0123456789abcdef"[(v >> shift) & 0xf]);
}

void uart_puthex8(uint32_t v) {
  uart_putc("0123456789abcdef"[(v >> 4) & 0xf]);
  uart_putc("0123456789abcdef"[v & 0xf]);
}

// Finds each digit by repeated addition, from the highest place down, which needs PUTDEC_MAX to be
// a power of ten. For 205 the higher places print nothing, then come 2, the inner 0 and 5.
void uart_putdec(uint32_t v) {
  if (v > PUTDEC_MAX) {
    uart_putc('?');
    return;
  }
  bool leading = true;
  for (uint32_t place = PUTDEC_MAX; place; place /= 10) {
    uint32_t digit = 0, sum = place;
    while (sum <= v) {
      ++digit;
      // Another addition would wrap past 32 bits and keep the loop going.
      if (sum > UINT32_MAX - place) break;
      sum += place;
    }
    v -= digit * place;
    if (digit) leading = false;
    // The last place is printed even when it is 0, so that zero shows as "0".
    if (!leading || place == 1) uart_putc(static_cast<uint8_t>('0' + digit));
  }
}

uint32_t uart_rx_ready() { return readb(UART_LSR) & LSR_READY; }

void uart_getc(uint8_t* c) {
  while (!uart_rx_ready()) {}
  *c = readb(UART_DATA);
}

int uart_trygetc() { return uart_rx_ready() ? static_cast<int>(readl(UART_DATA)) : -1; }

void uart_drain_rx() {
  while (uart_rx_ready()) (void)readb(UART_DATA);
}

// Waits for CR, LF or ESC until timer 2 reaches `ms`. Other keys are read and dropped without
// ending or extending the wait.
int uart_wait_key(uint32_t ms) {
  timer_reset_count(2);
  timer_enable(2);
  int got = 0;
  while (timer_get_count(2) < ms) {
    if (!uart_rx_ready()) continue;
    const uint8_t c = readb(UART_DATA);
    if (c == CR || c == LF || c == ESC) {
      got = 1;
      break;
    }
  }
  timer_disable(2);
  return got;
}

namespace {

// The line input behind both line calls: the editor echoes and takes Backspace; the raw line
// skips the line ends that come before its first byte.
int read_line(char* buf, int size, int seconds, bool editor) {
  // One byte is kept for the terminator. With a size of 1 or less nothing is read and the buffer
  // is left untouched.
  const int m = size - 1;
  if (m <= 0) return 0;
  // Reset once per line, so the time limit is for the whole line, however steadily bytes come in.
  timer_reset_count(1);
  int n = 0;
  while (n < m) {
    const int c = next_byte(seconds);
    if (c < 0) break;
    if (c == CR || c == LF) {
      // The LF left over from an earlier CR LF pair would otherwise be returned as an empty line.
      if (!editor && n == 0) continue;
      if (editor) uart_puts("\r\n");
      break;
    }
    if (editor && c == BS) {
      if (n > 0) {
        --n;
        // Steps back, blanks the character and steps back again; on an empty line Backspace does
        // nothing.
        uart_puts("\b \b");
      }
      continue;
    }
    buf[n++] = static_cast<char>(c);
    if (editor) uart_putc(static_cast<uint8_t>(c));
  }
  // Reached on a line end, a time-out or a full buffer alike; what came in so far is kept and
  // terminated.
  buf[n] = 0;
  return n;
}

}  // namespace

int uart_getline(char* buf, int size, int seconds) { return read_line(buf, size, seconds, true); }

int uart_getline_raw(char* buf, int size, int seconds) {
  return read_line(buf, size, seconds, false);
}

// Takes raw bytes, line ends included, and adds no terminator; a result below `count` means the
// time ran out.
int uart_read(uint8_t* buf, int count, int seconds) {
  timer_reset_count(1);
  int n = 0;
  while (n < count) {
    const int c = next_byte(seconds);
    if (c < 0) break;
    buf[n++] = static_cast<uint8_t>(c);
  }
  return n;
}

// ---- memory and checksum ----

void* mem_copy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  // Copies upwards, so overlapping areas come out right only when `dst` lies below `src`.
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}

// Whole words where the address allows them: a record's fields sit at any byte offset.
void mem_zero(void* dst, size_t n) {
  auto* b = static_cast<uint8_t*>(dst);
  // Ten bytes from an address ending in 3 are cleared as one byte up to the boundary, two words
  // and one last byte.
  for (; n && (reinterpret_cast<uintptr_t>(b) & 3); --n) *b++ = 0;
  auto* w = reinterpret_cast<uint32_t*>(b);
  for (size_t i = 0; i < n / 4; ++i) w[i] = 0;
  b += n & ~size_t{3};
  for (size_t i = 0; i < (n & 3); ++i) b[i] = 0;
}

void mem_fill(void* dst, int value, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(value);
}

int mem_compare(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

// Applies neither the initial value nor the final inversion, so a long buffer can be fed in pieces
// by passing each result to the next call.
uint32_t crc32_update(uint32_t crc, const void* buf, size_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  for (size_t i = 0; i < len; ++i) crc = CRC_TABLE.v[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

uint32_t crc32(const void* buf, size_t len) {
  if (len == 0) return 0;
  return ~crc32_update(0xFFFFFFFF, buf, len);
}

// ---- strings ----

size_t string_len(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

int string_ncmp(const char* a, const char* b, size_t n) {
  if (a == b) return 0;
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII whatever the signedness of
    // char.
    const auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x - y;
    if (!x) return 0;
  }
  return 0;
}

int string_cmp(const char* a, const char* b) { return string_ncmp(a, b, SIZE_MAX); }

// Unlike strncpy it does not pad the rest, and a source of n or more characters leaves `dst`
// without a terminator.
void string_ncpy(char* dst, const char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    dst[i] = src[i];
    if (!src[i]) break;
  }
}

void string_lcpy(char* dst, const char* src, size_t n) {
  string_ncpy(dst, src, n);
  // With n = 4, "abcdef" ends up as "abc".
  if (n) dst[n - 1] = 0;
}

// Reads decimal, or hex after "0x" with lower-case digits only. Empty text gives 0 and success,
// values past 32 bits wrap, and on -1 `*value` holds the digits read so far.
int parse_number(const char* text, uint32_t* value) {
  *value = 0;
  const bool hex = text[0] == '0' && text[1] == 'x';
  for (const char* p = hex ? text + 2 : text; *p; ++p) {
    uint32_t digit;
    if (*p >= '0' && *p <= '9') digit = static_cast<uint32_t>(*p - '0');
    else if (hex && *p >= 'a' && *p <= 'f') digit = static_cast<uint32_t>(*p - 'a' + 10);
    else return -1;
    *value = *value * (hex ? 16 : 10) + digit;
  }
  return 0;
}

void join_words(char* dst, size_t size, int count, const char* const* words) {
  // The zero fill also supplies the terminator, since the loops below stop before the last byte:
  // size 8 with "boot" and "now" gives "boot no".
  mem_fill(dst, 0, size);
  if (size == 0) return;
  size_t n = 0;
  for (int w = 0; w < count && n < size - 1; ++w) {
    if (w > 0) dst[n++] = ' ';
    for (const char* p = words[w]; *p && n < size - 1; ++p) dst[n++] = *p;
  }
}

}  // namespace boot
