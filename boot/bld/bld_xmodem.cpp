// The XMODEM receiver on the console: 128-byte (SOH) and 1024-byte (STX) blocks, CRC-16 or the
// 8-bit checksum, repeated blocks acknowledged once more, and the cancel after five failures in
// a row.
#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/io.h"
#include "boot/bld.h"
#include "boot/console.h"
#include "boot/hal.h"

namespace boot {

namespace {

constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18,
                  BS = 0x08, CRC_REQUEST = 'C';
constexpr int WAIT_S = 10, ERRORS_IN_A_ROW = 5;

// CRC-16 with the polynomial 0x1021 and initial value 0 (XMODEM's).
constexpr uint16_t crc16(const uint8_t* p, uint32_t n) {
  uint16_t c = 0;
  for (uint32_t i = 0; i < n; ++i) {
    c = static_cast<uint16_t>(c ^ (p[i] << 8));
    for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
  }
  return c;
}
constexpr uint8_t CHECK_TEXT[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc16(CHECK_TEXT, 9) == 0x31c3);

// One byte within the wait, or -1. Between bytes the processor waits for the board's next event
// rather than poll an empty receiver for seconds on end.
int byte_in_time() {
  timer_reset_count(1);
  while (!uart_rx_ready()) {
    if (timer_get_count(1) > 10u * WAIT_S) return -1;
    arch_wait_for_interrupt();
  }
  return readb(UART_DATA);
}

// The receiver's state during one download.
struct xm_state {
  uint8_t block[1024];
};
xm_state X;

}  // namespace

int bld_xmodem_receive(uint32_t dest, uint32_t maximum) {
  uart_drain_rx();
  uart_putc(CRC_REQUEST);
  uint8_t request = CRC_REQUEST;
  bool crc_mode = true;
  uint8_t expected = 1;
  int errors = 0;
  uint32_t count = 0;
  for (;;) {
    const int head = byte_in_time();
    bool good = false;
    if (head >= 0) request = NAK;  // the sender is there: from now on failures are answered NAK
    if (head == EOT) {
      uart_putc(ACK);
      return static_cast<int>(count);
    }
    if (head == SOH || head == STX) {
      const uint32_t len = head == SOH ? 128 : 1024;
      const int num = byte_in_time(), inv = byte_in_time();
      bool whole = num >= 0 && inv >= 0;
      for (uint32_t i = 0; whole && i < len; ++i) {
        const int b = byte_in_time();
        whole = b >= 0;
        X.block[i] = static_cast<uint8_t>(b);
      }
      bool check = false;
      if (whole && crc_mode) {
        const int hi = byte_in_time(), lo = byte_in_time();
        check = hi >= 0 && lo >= 0 && crc16(X.block, len) == (hi << 8 | lo);
      } else if (whole) {
        uint8_t sum = 0;
        for (uint32_t i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + X.block[i]);
        const int s = byte_in_time();
        check = s >= 0 && s == sum;
      }
      if (check && num + inv == 255) {
        if (num == expected && count + len <= maximum) {
          mem_copy(dram_at<uint8_t>(dest), X.block, len);
          dest += len;
          count += len;
          ++expected;
          errors = 0;
          uart_putc(ACK);
          good = true;
        } else if (num == static_cast<uint8_t>(expected - 1)) {
          // Our ACK of it was lost: acknowledge again, keep it once.
          uart_putc(ACK);
          good = true;
        }
      }
    }
    if (good) continue;
    if (++errors >= ERRORS_IN_A_ROW) {
      if (request != CRC_REQUEST) {
        for (int i = 0; i < 5; ++i) uart_putc(CAN);
        for (int i = 0; i < 5; ++i) uart_putc(BS);
        return -1;
      }
      // Five requests for CRC went unanswered: a sender that knows only the checksum.
      crc_mode = false;
      request = NAK;
      errors = 1;
    }
    uart_drain_rx();
    uart_putc(request);
  }
}

}  // namespace boot
