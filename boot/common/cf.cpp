// The boot programs' CompactFlash driver and its stress tests.
#include "boot/cf.h"

#include <cstdlib>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/io.h"
#include "boot/console.h"
#include "boot/hal.h"
#include "boot/nand.h"

namespace boot {

using namespace cfreg;

namespace {

// Each wait in this driver ends on ST_DONE and then writes ST_CLEAR to STATUS, so that the next
// wait does not end on the completion of the phase before it.
constexpr uint32_t ST_DONE = 1u << 0, ST_CLEAR = 0x30, ST_PRESENT = 1u << 31;
constexpr uint32_t FIO_XFER_DONE = 1u << 24, BUSY = 1u << 31;
// An ATA command with an 8-bit sector count moves at most 256 sectors, which at 512 bytes each
// makes 128 KiB per transfer.
constexpr uint32_t SECTOR = 512, MAX_SECTORS = 256;
// The three buffers must not overlap: the identify data fills the 0x200 bytes below DATA_AT, and
// BACK_AT lies 0x100000 bytes above DATA_AT, more than the 0x20000 bytes of the largest transfer.
constexpr uint32_t IDENTIFY_AT = 0xc0100000, DATA_AT = 0xc0100200, BACK_AT = 0xc0200200;
constexpr uint32_t PATTERN_BYTES = 128 * 1024, VERIFY_STEP = 48;

// The cycle and active times (ns) of each mode code; the layout of the timing registers is the
// cycle count in the upper half of the first and the active count in its lower half, the mode
// code in the second.
struct mode_time {
  uint32_t code, cycle, active;
};
constexpr mode_time MODE_TIMES[] = {
    {0x10, 600, 165}, {0x13, 180, 80}, {0x14, 120, 70},  {0x20, 480, 215},
    {0x21, 150, 80},  {0x22, 120, 70}, {0x40, 235, 114}, {0x41, 156, 75},
    {0x42, 117, 55},  {0x43, 86, 39},  {0x44, 57, 25},
};

void wait_status_done() {
  while (!(readl(STATUS) & ST_DONE)) {}
  writel(STATUS, ST_CLEAR);
}

// The end of a command: the completion phase, and the controller's verdict.
int complete() {
  // The verdict is read only after this phase has finished; any bit set in ERROR makes the command
  // a failure.
  writel(START, 0x21);
  wait_status_done();
  return readl(ERROR) ? -1 : 0;
}

// Loads the ATA registers for one command. Only LBA bits 0 to 23 go in here; a caller with a
// larger address puts bits 24 to 27 into `device`.
void task_file(uint32_t features, uint32_t count, uint32_t lba, uint32_t device, uint32_t cmd) {
  writel(FEATURES, features);
  // A count of 256 is stored as 0, which ATA defines as 256 sectors.
  writel(COUNT, count & 0xff);
  writel(LBA0, lba & 0xff);
  writel(LBA1, (lba >> 8) & 0xff);
  writel(LBA2, (lba >> 16) & 0xff);
  writel(DEVICE, device);
  writel(COMMAND, 0x100 | cmd);
  // The start comes last, once the command's registers have all been loaded.
  writel(START, 0x100 | cmd);
}

// Waits for the data phase: the interface, the DMA channel and the flash FIFO all done and idle.
void wait_transfer() {
  while (!(readl(STATUS) & ST_DONE) || !(readl(nandreg::CH_DONE) & 1) ||
         !(readl(FIO_DMA_STA) & FIO_XFER_DONE) || (readl(FIO_DMA_CTR) & BUSY) ||
         (readl(nandreg::CH_CTL) & BUSY)) {}
  // The three status registers are cleared together, so that the next transfer's wait starts from
  // a clean state.
  writel(STATUS, ST_CLEAR);
  writel(nandreg::CH_STA, 0);
  writel(FIO_DMA_STA, 0);
}

// Moves sectors in either direction through a DMA chain with one descriptor per sector; the FIFO
// is the destination of a write and the source of a read.
int sectors(uint32_t lba, uint32_t count, uint8_t* buf, bool write) {
  // A zero count has to be refused here, since the card would take it as 256 sectors.
  if (count == 0 || count > MAX_SECTORS) return -1;
  const uint32_t mem = dram_phys(buf);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* d = dram_at<uint8_t>(DESC_CHAIN + i * DESC_SIZE);
    const bool last = i + 1 == count;
    // In order: source, destination, link to the next descriptor, address of the word at offset 24
    // of this descriptor, byte count and control word. With three sectors, descriptor 0 links to
    // 1, 1 links to 2, and 2 has link 0 and the control word for the last one.
    const uint32_t words[6] = {
        write ? mem + i * SECTOR : NAND_FIFO_BASE,
        write ? NAND_FIFO_BASE : mem + i * SECTOR,
        last ? 0 : DESC_CHAIN + (i + 1) * DESC_SIZE,
        DESC_CHAIN + i * DESC_SIZE + 24,
        SECTOR,
        write ? (last ? 0x01760007u : 0x00760003u) : (last ? 0x01b60007u : 0x00b60003u)};
    for (int w = 0; w < 6; ++w) {
      for (int k = 0; k < 4; ++k) d[4 * w + k] = static_cast<uint8_t>(words[w] >> (8 * k));
    }
    mem_zero(d + 24, 4);
  }
  // The DMA engine reads DRAM, not the CPU's cache, so the descriptors must be written back before
  // the channel starts.
  clean_d_cache_region(DESC_CHAIN, count * DESC_SIZE);
  // Data to be written is pushed out to DRAM for the DMA to fetch; for a read the buffer's lines
  // leave the cache, so that old contents do not hide or overwrite what the DMA stores.
  if (write) clean_d_cache_region(mem, count * SECTOR);
  else flush_d_cache_region(mem, count * SECTOR);
  // The device register selects LBA addressing and carries the top four address bits: LBA
  // 0x01234567 gives 0xe1 here and 0x23, 0x45, 0x67 in the LBA registers. 0x30 and 0x20 are the
  // ATA commands to write and read sectors.
  task_file(0, count, lba, 0xe0 | ((lba >> 24) & 0x0f), write ? 0x30 : 0x20);
  writel(FIO_DMA_CTR, count * SECTOR | (write ? 0xe6800000 : 0xa6800000));
  writel(nandreg::CH_STA, 0);
  writel(nandreg::CH_DESC, DESC_CHAIN);
  // The channel starts with this write, so its status and descriptor address have to be set before
  // it.
  writel(nandreg::CH_CTL, 0xc0000000);
  wait_transfer();
  return complete();
}

void opening() {
  uart_puts("running cf stress test ...\r\n");
  uart_puts("press any key to terminate!\r\n");
}

void closing() { uart_puts("\r\ndone!\r\n"); }

// Identify words 60 and 61, the card's number of LBA sectors, stored low byte first.
uint32_t card_size(const uint8_t* id) {
  return id[120] | id[121] << 8 | id[122] << 16 | uint32_t{id[123]} << 24;
}

void progress(uint32_t step, uint32_t sector, uint32_t size) {
  uart_puts(".");
  // Steps 15, 31, 47 and so on print the position; the closing carriage return lets the next dots
  // overwrite the line.
  if (step % 16 != 15) return;
  uart_puts(" ");
  uart_putdec(sector);
  uart_puts("/");
  uart_putdec(size);
  uart_puts(" (");
  // The product needs 64 bits, as sector * 100 passes 32 bits above sector 42949672. `size` is not
  // zero here, because sweep does not enter its loop for an empty card.
  uart_putdec(static_cast<uint32_t>(uint64_t{sector} * 100 / size));
  uart_puts("%)\t\t\r");
}

// The sweep of the stress tests over the card, again from sector 0 at its end, until a key:
// `step` runs one transfer of up to `per` sectors and returns its result.
template <class Step>
int sweep(uint32_t size, uint32_t per, Step step) {
  int r = 0;
  uint32_t sector = 0;
  for (uint32_t i = 0; size && !uart_rx_ready(); ++i) {
    // `sector` stays below `size`, so the subtraction cannot wrap. A card of 1000 sectors in steps
    // of 256 gives 256, 256, 256 and 232, then starts over.
    const uint32_t n = size - sector < per ? size - sector : per;
    // A failed step is printed and the sweep goes on, so the value returned at the end belongs to
    // the last step alone.
    r = step(sector, n);
    if (r < 0) {
      uart_puts("failed at sector ");
      uart_putdec(sector);
      uart_puts("\r\n");
    }
    progress(i, sector, size);
    sector += n;
    if (sector >= size) sector = 0;
  }
  return r;
}

}  // namespace

// Takes the fastest mode the card's identify words offer: UDMA from word 88, then multiword DMA
// from word 63, both only if word 49 reports DMA, and otherwise PIO from word 64. With DMA
// reported and word 88 equal to 0x07, bit 2 is the highest one set and the result is 0x42.
cf_mode cf_choose_mode(const uint16_t id[256]) {
  const bool dma = id[49] & (1u << 8);
  static constexpr cf_mode UDMA[5] = {{0x40, "CF in UDMA mode 0"}, {0x41, "CF in UDMA mode 1"},
                                      {0x42, "CF in UDMA mode 2"}, {0x43, "CF in UDMA mode 3"},
                                      {0x44, "CF in UDMA mode 4"}};
  static constexpr cf_mode MDMA[3] = {
      {0x20, "CF in MDMA mode 0"}, {0x21, "CF in MDMA mode 1"}, {0x22, "CF in MDMA mode 2"}};
  if (dma) {
    for (int n = 4; n >= 0; --n)
      if (id[88] & (1u << n)) return UDMA[n];
    for (int n = 2; n >= 0; --n)
      if (id[63] & (1u << n)) return MDMA[n];
  }
  if (id[64] & 2) return {0x0c, "CF in TRUE IDE PIO4"};
  if (id[64] & 1) return {0x0b, "CF in TRUE IDE PIO3"};
  return {0x00, "CF in TRUE IDE PIO0"};
}

int cf_present() { return (readl(STATUS) & ST_PRESENT) ? 1 : 0; }

void cf_reset(uint32_t power) {
  if (power == 1) gpio_set(POWER_PIN);
  else gpio_clr(POWER_PIN);
  writel(CTRL, (readl(CTRL) & ~0xf00u) | 0x500);
  gpio_set(RESET_PIN);
  // Holds the reset pin set for a while before it is cleared below.
  arch_spin(0xfffff);
  writel(CTRL, (readl(CTRL) & ~0xf00u) | (power == 1 ? 0x500u : 0u));
  gpio_clr(RESET_PIN);
  writel(STATUS, ST_CLEAR);
}

// ATA SET FEATURES takes the subcommand in the features register and its argument in the count
// register.
int cf_set_features(uint32_t value, uint32_t feature) {
  task_file(feature, value, 0, 0xa0, 0xef);
  wait_status_done();
  return complete();
}

// Rounds up, so that a time is not cut short, then takes off one clock for kind 0 and two for
// others. At 100 MHz, 55 ns is 5.5 clocks, rounded to 6, and kind 1 returns 4.
uint32_t cf_ns_to_clk(uint32_t kind, uint32_t ns) {
  const uint32_t khz = rct_get_nand_freq() / 1000;
  const uint32_t cycles =
      static_cast<uint32_t>((uint64_t{ns} * khz + 999999) / 1000000);
  const uint32_t less = kind == 0 ? 1 : 2;
  return cycles > less ? cycles - less : 0;
}

// A mode without a row in MODE_TIMES leaves both timing registers as they were.
void cf_set_timing(uint32_t mode) {
  for (const mode_time& t : MODE_TIMES) {
    if (t.code != mode) continue;
    writel(TIMING0, cf_ns_to_clk(0, t.cycle) << 16 | cf_ns_to_clk(1, t.active));
    writel(TIMING1, mode);
    return;
  }
}

int cf_init(uint8_t* identify) {
  gpio_config_out(RESET_PIN);
  gpio_set(RESET_PIN);
  gpio_config_out(POWER_PIN);
  gpio_set(POWER_PIN);
  gpio_config_hw(32);
  gpio_config_hw(36);
  if (!cf_present()) return -1;
  writel(CTRL, 0x00100000);
  writel(FIO_BASE, 1);
  // IDENTIFY runs with the table's slowest cycle, because the card's abilities are not known yet.
  cf_set_timing(0x10);
  cf_reset(1);
  flush_d_cache_region(dram_phys(identify), SECTOR);
  task_file(0, 0, 0, 0xa0, 0xec);
  writel(FIO_DMA_CTR, 0xa6800200);
  writel(nandreg::CH_STA, 0);
  // A single block needs no descriptor chain: source and destination go straight into the
  // channel's registers.
  writel(nandreg::CH_SRC, NAND_FIFO_BASE);
  writel(nandreg::CH_DST, dram_phys(identify));
  writel(nandreg::CH_CTL, 0xae800200);
  wait_transfer();
  const int r = complete();
  uint16_t words[256];
  for (int i = 0; i < 256; ++i)
    words[i] = static_cast<uint16_t>(identify[2 * i] | identify[2 * i + 1] << 8);
  const cf_mode m = cf_choose_mode(words);
  // Subcommand 3 sets the transfer mode. The card is switched while the slow timing still holds,
  // and the controller follows on the next line.
  cf_set_features(m.value, 0x03);
  // DMA codes are used as they are; PIO codes map to the table's 0x10 group by their low three
  // bits, so 0x0c becomes 0x14 and 0x0b becomes 0x13.
  cf_set_timing(m.value >= 0x20 ? m.value : 0x10 + (m.value & 0x7));
  uart_puts("\r\n");
  uart_puts(m.text);
  uart_puts("\r\r");
  return r;
}

int cf_read(uint32_t lba, uint32_t count, uint8_t* buf) { return sectors(lba, count, buf, false); }

int cf_write(uint32_t lba, uint32_t count, const uint8_t* buf) {
  // The cast only lets both directions share one function; on a write the buffer is just the DMA's
  // source.
  return sectors(lba, count, const_cast<uint8_t*>(buf), true);
}

int cf_stress_read() {
  opening();
  uint8_t* id = dram_at<uint8_t>(IDENTIFY_AT);
  int r = cf_init(id);
  if (r == 0) {
    uart_puts("start to read sectors\r\n");
    r = sweep(card_size(id), MAX_SECTORS,
              [](uint32_t s, uint32_t n) { return cf_read(s, n, dram_at<uint8_t>(DATA_AT)); });
  }
  closing();
  return r;
}

int cf_stress_prog() {
  opening();
  uint8_t* id = dram_at<uint8_t>(IDENTIFY_AT);
  int r = cf_init(id);
  if (r == 0) {
    uint8_t* p = dram_at<uint8_t>(DATA_AT);
    // The pattern repeats every 256 bytes, and each transfer of the sweep writes it from its
    // start, overwriting the card's contents.
    for (uint32_t i = 0; i < PATTERN_BYTES; ++i) p[i] = static_cast<uint8_t>(i);
    uart_puts("start to program sectors\r\n");
    r = sweep(card_size(id), MAX_SECTORS, [p](uint32_t s, uint32_t n) { return cf_write(s, n, p); });
  }
  closing();
  return r;
}

int cf_stress_verify() {
  opening();
  uint8_t* id = dram_at<uint8_t>(IDENTIFY_AT);
  // Counts differing bytes, not failed transfers; those are printed by sweep.
  int errors = 0;
  if (cf_init(id) == 0) {
    uint8_t* p = dram_at<uint8_t>(DATA_AT);
    uint8_t* back = dram_at<uint8_t>(BACK_AT);
    for (uint32_t i = 0; i < PATTERN_BYTES; ++i) p[i] = static_cast<uint8_t>(std::rand() / 256);
    uart_puts("start to write and verify sectors\r\n");
    sweep(card_size(id), VERIFY_STEP, [&](uint32_t s, uint32_t n) {
      int r = cf_write(s, n, p);
      if (r == 0) r = cf_read(s, n, back);
      int diff = 0;
      // After a failed write or read `back` does not hold this step's data, so the comparison is
      // skipped.
      for (uint32_t k = 0; r == 0 && k < n * SECTOR; ++k) {
        if (p[k] == back[k]) continue;
        ++diff;
        uart_puts("sector ");
        // A difference at k = 1000 is reported as sector s + 1, byte 488.
        uart_putdec(s + k / SECTOR);
        uart_puts(" byte ");
        uart_putdec(k % SECTOR);
        uart_puts(" of sectors ");
        uart_putdec(n);
        uart_puts(" failed data origin: 0x");
        uart_puthex8(p[k]);
        uart_puts(" data: 0x");
        uart_puthex8(back[k]);
        uart_puts("\r\n");
      }
      if (diff) {
        uart_puts("write and verify error counts ");
        uart_putdec(static_cast<uint32_t>(diff));
        uart_puts("\r\n");
        errors += diff;
      }
      return r;
    });
  }
  closing();
  return errors;
}

}  // namespace boot
