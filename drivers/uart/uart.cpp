/*
 * Drives the console port, the only one accepted: calls for a port other than 0 do nothing or
 * return a failure or zero. The interrupt handler hands each received byte to the registered
 * callbacks and, unless callbacks_only is set, stores it in a ring and sets an event flag. Readers
 * try the ring first and wait on the flag when it is empty. Output is polled, with a mutex keeping
 * whole strings together.
 */
#include "uart.h"

#include <array>

#include "arch/io.h"
#include "arch/memmap.h"
#include "drv_sys.h"
#include "gpio.h"
#include "intc.h"
#include "irq.h"
#include "kernel.h"
#include "peri_task.h"
#include "rct.h"

namespace {

constexpr uint32_t UART = UART0_BASE;
constexpr uint32_t DATA = UART + 0x00, IER = UART + 0x04, IIR = UART + 0x08, LCR = UART + 0x0c,
                   LSR = UART + 0x14;
constexpr uint8_t LSR_DR = 0x01, LSR_TEMT = 0x40;
constexpr INTNO UART_LINE = UART0_IRQ;
constexpr uint32_t CONSOLE_BAUD = 115200;

struct {
  std::array<uart_rx_cb, UART_RX_CALLBACKS> cb;
  std::array<uint8_t, UART_RX_RING> ring;
  // rd equal to wr means empty, so the ring holds at most UART_RX_RING - 1 bytes.
  uint32_t rd;
  uint32_t wr;
  uint32_t callbacks_only;
  ID flg;
  ID mtx;
} uart;

class Locked {
 public:
  Locked() { loc_mtx(uart.mtx); }
  ~Locked() { unl_mtx(uart.mtx); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

void put_raw(uint8_t b) {
  for (;;) {
    uint8_t lsr = readb(LSR);
    // A status of zero also ends the wait, so a port whose registers read as zero doesn't hang the
    // caller.
    if (lsr == 0 || (lsr & LSR_TEMT)) break;
  }
  writeb(DATA, b);
}

void echo(const char* s) {
  Locked l;
  for (; *s; ++s) put_raw(static_cast<uint8_t>(*s));
}

// One byte from the ring, or -1 when it is empty. The handler may overwrite the oldest byte at
// any register access, so the index moves under the CPU lock.
int take() {
  // The mutex comes first because taking it may block, which isn't allowed under the CPU lock; the
  // destructors release them in reverse.
  Locked l;
  DrvCpuLock lock;
  if (uart.rd == uart.wr) return -1;
  uint8_t b = uart.ring[uart.rd];
  uart.rd = (uart.rd + 1) % UART_RX_RING;
  return b;
}

void uart_isr(VP_INT) {
  uint8_t iir = readb(IIR);
  uint8_t lsr = readb(LSR);
  if ((iir & 0x06) && (lsr & LSR_DR)) {
    uint8_t b = readb(DATA);
    for (uart_rx_cb cb : uart.cb)
      if (cb) peri_task_dispatch_uart(cb, b);
    if (!uart.callbacks_only) {
      uart.ring[uart.wr] = b;
      uart.wr = (uart.wr + 1) % UART_RX_RING;
      // When the ring is full the oldest byte is dropped to make room for the new one.
      if (uart.wr == uart.rd) uart.rd = (uart.rd + 1) % UART_RX_RING;
      // Bit 0x1000 keeps the pattern non-zero, so that a received 0x00 still wakes a reader.
      iset_flg(uart.flg, b | 0x1000u);
    }
  }
  clear_irq(UART_LINE, 1);
}

}  // namespace

uint32_t uart_divisor(uint32_t clock, uint32_t baud) {
  if (!baud) return 0;
  // Works in tenths to round to nearest: 27 MHz at 115200 gives 146 tenths, so the divisor is 15.
  uint64_t tenths = uint64_t{clock} * 10 / baud / 16;
  return static_cast<uint32_t>(tenths / 10 + (tenths % 10 >= 5 ? 1 : 0));
}

void uart_init() {
  uart = {};
  gpio_config(14, GPIO_FUNC_HW);
  gpio_config(15, GPIO_FUNC_HW);
  T_CFLG cflg{TA_CLR, 0};
  uart.flg = acre_flg(&cflg);
  T_CMTX cmtx{TA_TFIFO, 0};
  uart.mtx = acre_mtx(&cmtx);
  rct_set_uart_div(2);
  uart_set_baud(0, CONSOLE_BAUD, 0, 8, 1);
  intc_set_trigger(UART_LINE, 4);
  request_irq(UART_LINE, IRQF_MASK_LINE | IRQF_EXTRA, uart_isr, 0);
  enable_irq(UART_LINE, uart_isr);
  // Receive interrupts are enabled last, after the flag exists and the handler is installed;
  // uart_set_baud also writes this register, as a divisor byte.
  writeb(IER, 5);
}

void uart_set_baud(int port, uint32_t baud, uint32_t parity, uint32_t data_bits, uint32_t stop_bits) {
  if (port != 0) return;
  uint32_t div = uart_divisor(rct_get_uart_freq(), baud);
  uint8_t lcr = static_cast<uint8_t>((data_bits >= 5 && data_bits <= 8 ? data_bits - 5 : 3) |
                                     (stop_bits == 2 ? 4 : 0) |
                                     (parity == 1 ? 0x18 : parity == 2 ? 0x10 : 0));
  // Bit 7 turns DATA and IER into the low and high divisor bytes. The final LCR write clears it
  // again, so 7 data bits with parity 1 and one stop bit end as 0x1A.
  writeb(LCR, 0x80);
  writeb(DATA, static_cast<uint8_t>(div));
  writeb(IER, static_cast<uint8_t>(div >> 8));
  writeb(LCR, lcr);
}

void uart_set_baud_8n1(int port, uint32_t baud) { uart_set_baud(port, baud, 0, 8, 1); }
void uart_set_baud_7bit(int port, uint32_t baud) { uart_set_baud(port, baud, 1, 7, 1); }

void uart_add_rx_callback(int port, uart_rx_cb cb) {
  if (port != 0 || !cb) return;
  // With every slot taken the callback is silently not added. One added twice is called twice, and
  // uart_del_rx_callback removes both.
  for (uart_rx_cb& slot : uart.cb) {
    if (slot) continue;
    slot = cb;
    return;
  }
}

void uart_rx_callbacks_only(int port, int on) {
  if (port != 0) return;
  DrvCpuLock lock;
  uart.callbacks_only = on ? 1 : 0;
}

void uart_del_rx_callback(int port, uart_rx_cb cb) {
  if (port != 0) return;
  for (uart_rx_cb& slot : uart.cb)
    if (slot == cb) slot = nullptr;
}

void uart_putc(int port, uint8_t byte) {
  if (port != 0) return;
  Locked l;
  put_raw(byte);
}

void uart_puts(int port, const char* s) {
  if (port != 0 || !s) return;
  echo(s);
}

// Takes no mutex, so its bytes can mix with those of uart_puts from another task.
int uart_write_polled(int port, int count, const char* data) {
  if (port != 0 || !data || count < 0) return 0;
  for (int i = 0; i < count; ++i) put_raw(static_cast<uint8_t>(data[i]));
  return count;
}

int uart_getc_wait(int port) {
  if (port != 0) return -1;
  for (;;) {
    int b = take();
    // The flag can still be set for bytes already taken, so a wake-up only means looking at the
    // ring again.
    if (b >= 0) return b;
    FLGPTN p = 0;
    wai_flg(uart.flg, 0xffffffff, TWF_ORW, &p);
  }
}

int uart_getc(int port, int tmo_ms) {
  if (port != 0) return -1;
  for (;;) {
    int b = take();
    if (b >= 0) return b;
    FLGPTN p = 0;
    // The timeout applies to each wait, so a wake-up that finds the ring empty starts it afresh.
    if (twai_flg(uart.flg, 0xffffffff, TWF_ORW, &p, tmo_ms) != E_OK) return -1;
  }
}

// Returns the length of the line, always terminated, and stops at size - 1 characters without
// waiting for a line end. A byte of 0x80 or more ends the input and is itself returned; Ctrl-C
// replaces the text with a newline and returns 1.
int uart_gets(int port, char* buf, int size, int echo_on) {
  if (port != 0 || !buf || size < 1) return 0;
  int n = 0;
  while (n < size - 1) {
    int c = uart_getc_wait(port);
    if (c < 0) break;
    if (c >= 0x80) {
      buf[n] = 0;
      if (echo_on) echo("\n");
      return c;
    }
    if (c == '\r' || c == '\n') {
      buf[n] = 0;
      if (echo_on) echo("\r\n");
      return n;
    }
    if (c == 3) {
      if (size >= 2) {
        buf[0] = '\n';
        buf[1] = 0;
      }
      return 1;
    }
    if (c == 8) {
      if (n > 0) {
        --n;
        if (echo_on) echo("\b \b");
      }
      continue;
    }
    if (c >= 0x20) {
      buf[n++] = static_cast<char>(c);
      if (echo_on) {
        char s[2] = {static_cast<char>(c), 0};
        echo(s);
      }
    }
  }
  buf[n] = 0;
  return n;
}

// Empties the hardware only; bytes already in the ring stay there.
void uart_drain_rx() {
  while (readb(LSR) & LSR_DR) (void)readb(DATA);
}
