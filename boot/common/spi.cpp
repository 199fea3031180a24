// The boot programs' polled SPI master and the NOR stubs.
#include "boot/spi.h"

#include "arch/io.h"
#include "boot/console.h"
#include "boot/hal.h"

namespace boot {

namespace {

spi_cfg S[spi::IDS];

constexpr uint32_t TMOD_TXRX = 0, TMOD_TX = 1, TMOD_RX = 2;

bool microwire(const spi_cfg& c) { return c.format == SPI_MICROWIRE; }

// Waits while the controller is busy, at most the poll limit; reports a controller that stays
// busy (the caller goes on).
void wait_not_busy(bool tx_empty_too, bool line_end) {
  for (uint32_t i = 0; i < spi::BUSY_POLLS; ++i) {
    const uint32_t sr = readl(spi::STATUS);
    if (!(sr & spi::SR_BUSY) && (!tx_empty_too || (sr & spi::SR_TX_EMPTY))) return;
  }
  uart_puts(line_end ? "SPI hanged!\r\n" : "SPI hanged!");
  uart_puts("Disable the SPI module!\r\n");
}

// The set-up at the start of every transfer; -1 for a bad id.
int spi_set_reg(uint8_t id, uint32_t tmod, uint16_t count, uint32_t rx_thresh, uint32_t int_mask,
                bool write, bool whole_fifo = false) {
  if (id >= spi::IDS) {
    uart_puts("Invalid SPI ID!\r\n");
    return -1;
  }
  const spi_cfg& c = S[id];
  uint32_t tx_thresh = count < spi::FIFO ? static_cast<uint32_t>(count) - 1 : 15;
  if (tx_thresh > 15) uart_puts("arguement wrong setting in spi_set_reg!\r\n");
  // A receive keeps the whole FIFO as its transmit threshold.
  if (whole_fifo) tx_thresh = 15;
  wait_not_busy(false, false);
  writel(spi::ENABLE, 0);
  writel(spi::CTRL0, uint32_t{c.ctrl_size} << 12 | tmod << 8 | uint32_t{c.polarity} << 7 |
                         uint32_t{c.phase} << 6 | uint32_t{c.format} << 4 | c.data_size);
  if (microwire(c))
    writel(spi::MW_CTRL,
           uint32_t{c.mw_handshake} << 2 | uint32_t{write ? 1u : 0u} << 1 | c.mw_sequential);
  writel(spi::BAUD, c.divider);
  writel(spi::TX_THRESH, tx_thresh);
  writel(spi::RX_THRESH, rx_thresh);
  writel(spi::INT_MASK, int_mask);
  writel(spi::ENABLE, 1);
  return 0;
}

void select(uint8_t id) { writel(spi::SLAVE_SEL, 1u << id); }

// The end of every transfer: clear, deselect, disable.
void finish() {
  (void)readl(spi::INT_CLEAR);
  writel(spi::SLAVE_SEL, 0);
  writel(spi::ENABLE, 0);
}

// Full-duplex clocking shared by the two transmit-and-receive transfers: `total` frames go out
// (the given frames, then 0xFFFF); received frame i is offered to `keep` (false once collecting
// gave up). Returns false when the idle limit ended the collecting.
template <class Keep>
bool clock_frames(uint8_t id, const uint16_t* out, uint16_t count_out, uint32_t total,
                  uint32_t wanted, Keep keep) {
  uint32_t sent = 0, got = 0, idle = 0;
  auto feed = [&] {
    while (sent < total && (readl(spi::STATUS) & spi::SR_TX_NOT_FULL)) {
      writel(spi::DATA, sent < count_out ? out[sent] : 0xFFFF);
      ++sent;
    }
  };
  // Motorola and TI: select, then load.
  select(id);
  while (got < wanted) {
    feed();
    if ((readl(spi::STATUS) & spi::SR_RX_NOT_EMPTY) && readl(spi::RX_LEVEL)) {
      keep(got++, static_cast<uint16_t>(readl(spi::DATA)));
      idle = 0;
    } else if (++idle >= spi::IDLE_POLLS) {
      return false;
    }
  }
  feed();
  return true;
}

}  // namespace

const spi_cfg* spi_record(uint8_t id) { return id < spi::IDS ? &S[id] : nullptr; }

void spi_init() {
  writel(spi::SLAVE_SEL, 0);
  writel(spi::ENABLE, 0);
  rct_set_spi_clk_div();
}

void spi_config(uint8_t id, uint8_t mode, uint8_t frame_sizes, uint32_t speed_hz) {
  if (id >= spi::IDS) {
    uart_puts("Invalid SPI ID!\r\n");
    return;
  }
  if (mode > spi::MAX_MODE) {
    uart_puts("Invalid SPI Mode!\r\n");
    return;
  }
  spi_cfg& c = S[id];
  c.mode = mode;
  c.polarity = (mode >> 1) & 1;
  c.phase = mode & 1;
  c.format = mode <= 3 ? SPI_MOTOROLA : mode == 4 ? SPI_TI_SSP : SPI_MICROWIRE;
  c.data_size = frame_sizes & 0xf;
  c.ctrl_size = frame_sizes >> 4;
  if (speed_hz == 0xFFFFFFFFu || speed_hz == 0) c.divider = 0;
  else c.divider = static_cast<uint16_t>((rct_get_spi_freq() / speed_hz + 1) & ~1u);
  if (mode >= 5) {
    c.mw_handshake = static_cast<uint8_t>((mode - 5) >> 1);
    c.mw_sequential = static_cast<uint8_t>((mode - 5) & 1);
    c.mw_direction = 0;
  }
  gpio_config_hw(spi::CS_PIN[id]);
  if (id == 2) setbitsl(spi::PIN_FUNCTION, 1u << 22);
  if (id >= 4) clrbitsl(spi::PIN_FUNCTION, 1u << (id + 14));
}

int spi_write(uint8_t id, const uint16_t* frames, uint16_t count) {
  if (id < spi::IDS && microwire(S[id]) && (count & 1)) {
    uart_puts("Invalid size!\r\n");
    return -1;
  }
  if (spi_set_reg(id, TMOD_TX, count, 7, 3, true) < 0) return -1;
  if (microwire(S[id])) S[id].mw_direction = 1;
  const bool select_first = !microwire(S[id]);
  if (select_first) select(id);
  uint32_t sent = 0;
  while (sent < count && sent < spi::FIFO) writel(spi::DATA, frames[sent++]);
  if (!select_first) select(id);
  while (sent < count)
    if (readl(spi::STATUS) & spi::SR_TX_NOT_FULL) writel(spi::DATA, frames[sent++]);
  wait_not_busy(true, true);
  const int r = (readl(spi::INT_STATUS) & 2) ? -1 : 0;
  finish();
  return r;
}

int spi_read(uint8_t id, uint16_t* frames, uint16_t count) {
  if (id < spi::IDS && microwire(S[id])) return -1;
  if (id < spi::IDS) writel(spi::CTRL1, static_cast<uint32_t>(count) - 1);
  if (spi_set_reg(id, TMOD_RX, count, 0, 0x1C, false, true) < 0) return -1;
  writel(spi::DATA, 0xFFFF);
  select(id);
  uint32_t got = 0, idle = 0;
  bool gave_up = false;
  while (got < count) {
    if ((readl(spi::STATUS) & spi::SR_RX_NOT_EMPTY) && readl(spi::RX_LEVEL)) {
      frames[got++] = static_cast<uint16_t>(readl(spi::DATA));
      idle = 0;
    } else if (++idle >= spi::IDLE_POLLS) {
      gave_up = true;
      break;
    }
  }
  wait_not_busy(true, true);
  const int r = (readl(spi::INT_STATUS) & 0x1C) || gave_up ? -1 : 0;
  finish();
  return r;
}

int spi_transfer(uint8_t id, const uint16_t* out, uint16_t* in, uint16_t count_out,
                 uint16_t count_in) {
  if (id < spi::IDS && microwire(S[id])) return -1;
  const uint32_t total = count_out > count_in ? count_out : count_in;
  if (spi_set_reg(id, TMOD_TXRX, static_cast<uint16_t>(total), 7, 3, false) < 0) return -1;
  // Every clocked frame comes back; the first count_in are kept, the rest read and dropped.
  const bool all = clock_frames(id, out, count_out, total, total, [&](uint32_t i, uint16_t f) {
    if (i < count_in) in[i] = f;
  });
  if (!all) uart_puts("IFP lost - SPI Time out\r\n");
  wait_not_busy(true, true);
  const int r = (readl(spi::INT_STATUS) & 2) ? -1 : 0;
  finish();
  return r;
}

int spi_write_read(uint8_t id, const uint16_t* out, uint8_t* in, uint16_t count_out,
                   uint16_t count_in) {
  if (id < spi::IDS && microwire(S[id])) return -1;
  const uint32_t total = uint32_t{count_out} + count_in;
  if (spi_set_reg(id, TMOD_TXRX, static_cast<uint16_t>(total), 7, 3, false) < 0) return -1;
  // The answers to the command frames are dropped; those to the 0xFFFF frames are the reply.
  clock_frames(id, out, count_out, total, total, [&](uint32_t i, uint16_t f) {
    if (i >= count_out) in[i - count_out] = static_cast<uint8_t>(f);
  });
  wait_not_busy(true, true);
  const int r = (readl(spi::INT_STATUS) & 2) ? -1 : 0;
  finish();
  return r;
}

// ---- NOR flash: the board has none ----

int nor_init() { return 0; }
int nor_erase(uint32_t) { return -1; }
int nor_program(uint32_t, const void*, uint32_t) { return -1; }
int nor_read(uint32_t, void*, uint32_t) { return -1; }
int nor_get_info(uint32_t* size) {
  *size = 0;
  return -1;
}
void nor_reset() {}

}  // namespace boot
