/*
 * Drives a single SPI controller shared by several slaves, with polled transfers. Configuration
 * only stores each slave's settings and sets up its pins; every read or write then programs the
 * controller afresh from the stored entry, so slaves with different formats can alternate. One
 * semaphore guards the settings and the transfers, and spi_init must create it first. Transfers
 * run under a CPU lock from slave select to deselect and leave the controller disabled.
 */
#include "spi.h"

#include <array>

#include "arch/cpu.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "drv_sys.h"
#include "gpio.h"
#include "kernel.h"
#include "printk.h"
#include "rct.h"

namespace {

constexpr uint32_t CTRLR0 = 0x00, CTRLR1 = 0x04, SSIENR = 0x08, MWCR = 0x0c, SER = 0x10,
                   BAUDR = 0x14, TXFTLR = 0x18, RXFTLR = 0x1c, TXFLR = 0x20, RXFLR = 0x24,
                   SR = 0x28, IMR = 0x2c, ISR = 0x30, ICR = 0x48, DR = 0x60;
constexpr uint32_t SR_BUSY = 1u << 0, SR_TFNF = 1u << 1, SR_RFNE = 1u << 3;
constexpr uint32_t ISR_TXO = 2;

constexpr std::array<uint32_t, SPI_SLAVES> CS_PIN = {5, 6, 48, 49, 77, 78, 79, 80};

struct SpiState {
  ID sem = 0;
  std::array<spi_slave_cfg, SPI_SLAVES> slave{};
};
SpiState spi;

uint32_t reg(uint32_t off) { return SPI_BASE + off; }

// Holds the semaphore for a scope, so each return path releases it.
class SemGuard {
 public:
  SemGuard() { wai_sem(spi.sem); }
  ~SemGuard() { sig_sem(spi.sem); }
  SemGuard(const SemGuard&) = delete;
  SemGuard& operator=(const SemGuard&) = delete;
};

// Modes 0 to 3 differ only in clock polarity and phase; 5 to 8 share the format that MWCR refines.
uint32_t frf_of(uint32_t mode) { return mode <= 3 ? 0 : mode == 4 ? 1 : 2; }

// Programs the controller for a slave and a transfer mode, leaving it enabled.
void program(const spi_slave_cfg& s, uint32_t tmod, uint32_t count) {
  // The setup is changed with the controller disabled, and enabling it comes last.
  writel(reg(SSIENR), 0);
  writel(reg(CTRLR0), uint32_t(s.cfs) << 12 | tmod << 8 | uint32_t(s.cpol) << 7 |
                          uint32_t(s.cpha) << 6 | uint32_t(s.frf) << 4 | s.dfs);
  if (s.mode >= 5 && s.mode <= 8)
    writel(reg(MWCR), uint32_t(s.mw_mode) << 2 | uint32_t(s.mw_dir) << 1);
  writel(reg(BAUDR), s.baudr);
  // The threshold is one below the frame count, capped by the FIFO: 5 frames give 4, and an empty
  // transfer gives 0.
  writel(reg(TXFTLR), count < SPI_FIFO_DEPTH ? (count ? count - 1 : 0) : SPI_FIFO_DEPTH - 1);
  writel(reg(RXFTLR), 7);
  writel(reg(IMR), 3);
  writel(reg(SSIENR), 1);
}

// Waits until the transmit FIFO is empty and the controller idle; a controller that never gets
// there stops the system, as nothing sent after it could be trusted.
void wait_idle() {
  uint32_t polls = 0;
  while ((readl(reg(TXFLR)) != 0 || (readl(reg(SR)) & SR_BUSY)) && polls < SPI_HANG_POLLS) ++polls;
  // Only a busy controller halts the system; a FIFO left filled on an idle one is just logged.
  if (readl(reg(SR)) & SR_BUSY) {
    printk("SPI hanged!");
    printk_flush();
    arch_halt();
  }
  if (readl(reg(TXFLR)) != 0) printk("TX FIFO not Empty!");
}

bool bad(uint32_t controller, uint32_t slave) { return controller != 0 || slave >= SPI_SLAVES; }

}  // namespace

// Rounds the truncated quotient up to an even divider: 48 MHz at 5 MHz gives 9, then 10, so the
// clock runs at 4.8 MHz. The baud must not be 0.
uint16_t spi_divider(uint32_t spi_hz, uint32_t baud) {
  uint32_t d = (spi_hz / baud + 1) & ~1u;
  return static_cast<uint16_t>(d > 0xFFFE ? 0xFFFE : d);
}

void spi_init() {
  T_CSEM csem{TA_TFIFO, 1, 1};
  spi.sem = acre_sem(&csem);
  spi.slave = {};
  rct_set_spi_div(1);
}

int spi_config(uint32_t controller, uint32_t slave, uint32_t mode, uint32_t frame_size,
               uint32_t baud) {
  // A baud rate of 0 would divide by zero.
  if (bad(controller, slave) || mode > 8 || baud == 0) return -1;
  SemGuard g;
  spi_slave_cfg& s = spi.slave[slave];
  s.mode = static_cast<uint8_t>(mode);
  // Bit 1 is the phase and bit 0 the polarity, so mode 1 sets polarity alone, the reverse of the
  // usual SPI numbering.
  s.cpha = (mode >> 1) & 1;
  s.cpol = mode & 1;
  s.frf = static_cast<uint8_t>(frf_of(mode));
  s.dfs = frame_size & 0xF;
  s.cfs = (frame_size >> 4) & 0xF;
  if (mode >= 5) {
    // Modes 5 and 6 give 0, 7 and 8 give 1; the even modes set the direction bit.
    s.mw_mode = static_cast<uint8_t>((mode - 5) / 2);
    s.mw_dir = static_cast<uint8_t>(~mode & 1);
  }
  if (baud != SPI_BAUD_KEEP) s.baudr = spi_divider(rct_get_spi_freq(), baud);
  gpio_config(CS_PIN[slave], GPIO_FUNC_HW);
  uint32_t func2 = GPIO2_BASE + 0x18;
  if (slave == 2) setbitsl(func2, 1u << 22);
  // Slaves 4 to 7 map to bits 18 to 21.
  if (slave >= 4) clrbitsl(func2, 1u << (slave + 14));
  return 0;
}

int spi_get_slave_cfg(uint32_t controller, uint32_t slave, spi_slave_cfg* out) {
  if (bad(controller, slave) || !out) return -1;
  *out = spi.slave[slave];
  return 0;
}

int spi_write(uint32_t controller, const uint16_t* data, uint32_t count, uint32_t slave) {
  if (bad(controller, slave) || (!data && count)) return -1;
  SemGuard g;
  program(spi.slave[slave], SPI_TMOD_TX, count);
  uint32_t i = 0;
  // The FIFO is filled before the slave is selected, so data is ready when the clock starts.
  for (; i < count && i < SPI_FIFO_DEPTH; ++i) writel(reg(DR), data[i]);
  uint32_t status;
  {
    DrvCpuLock lock;
    writel(reg(SER), 1u << slave);
    while (i < count) {
      if (readl(reg(SR)) & SR_TFNF) writel(reg(DR), data[i++]);
    }
    wait_idle();
    // The overflow flag has to be taken before the ICR read, which clears it.
    status = readl(reg(ISR)) & ISR_TXO;
    (void)readl(reg(ICR));
    writel(reg(SER), 0);
    writel(reg(SSIENR), 0);
  }
  return status ? -1 : 0;
}

int spi_read(uint32_t controller, uint32_t slave, uint16_t* data, uint32_t count) {
  if (bad(controller, slave) || !data || count == 0) return -1;
  SemGuard g;
  writel(reg(SSIENR), 0);
  // The receive length is set here because program() does not write it.
  writel(reg(CTRLR1), count - 1);
  program(spi.slave[slave], SPI_TMOD_RX, count);
  uint32_t got = 0;
  bool timed_out = false;
  {
    DrvCpuLock lock;
    writel(reg(SER), 1u << slave);
    writel(reg(DR), 0);  // the dummy frame starts the clock
    uint32_t polls = 0;
    while (got < count) {
      if (readl(reg(SR)) & SR_RFNE) {
        data[got++] = static_cast<uint16_t>(readl(reg(DR)));
        // The limit applies to the wait for each frame, not to the whole transfer. After a timeout
        // the buffer keeps the frames received so far.
        polls = 0;
      } else if (++polls >= SPI_HANG_POLLS) {
        timed_out = true;
        break;
      }
    }
    (void)readl(reg(ICR));
    writel(reg(SER), 0);
    writel(reg(SSIENR), 0);
  }
  return timed_out ? -1 : 0;
}
