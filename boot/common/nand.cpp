// The boot programs' NAND driver. Everything polls the controller; the state is one record.
#include "boot/nand.h"

#include "arch/dram.h"
#include "arch/io.h"
#include "boot/bufs.h"
#include "boot/console.h"
#include "boot/hal.h"

namespace boot {

using namespace nandreg;

// Drives the NAND controller with register writes and busy-wait loops, keeping the chosen chip
// record and the geometry taken from it in the static S. nand_init fills S from the ID the chip
// answers; nand_setup_controller then writes the resulting control and timing words, so both run
// in that order before a transfer. Page, spare and block operations get their flash address from
// nand_page_addr, set up a DMA channel and wait for the done bits. Operations that change the
// flash raise WP_PIN and lower it before they return. The bad-block functions work through the
// spare-area transfers.
uint8_t* buf_at(uint32_t phys) { return dram_at<uint8_t>(phys); }

namespace {

#define NAND_CHIP(name, ...) {name, {__VA_ARGS__}},
constexpr nand_chip CHIPS[NAND_CHIPS] = {
#include "arch/nand_chips.def"
};
#undef NAND_CHIP

constexpr const nand_chip* table_of(int i) { return i < NAND_CHIPS ? &CHIPS[i] : nullptr; }

// These bits are ORed into the control word for one transfer. The two read forms differ in bit 10
// alone: the register-driven reads set it, the descriptor reads don't.
constexpr uint32_t OP_READ_CHECKED = 0x04080400, OP_READ = 0x04080000, OP_PROG = 0x04020000,
                   OP_SPARE = 0x0c000000;
constexpr uint32_t FIO_PAGE_READ = 0x15, FIO_PAGE_PROG = 0x11, FIO_SPARE = 0x10, FIO_RAW = 0x01;
// The byte count is ORed into the low bits of these words, so a transfer must stay below 0x800000
// bytes. 64 pages of 2048 bytes give 0xae820000.
constexpr uint32_t DMA_FROM_FLASH = 0xae800000, DMA_TO_FLASH = 0x9e800000;
constexpr uint32_t FDMA_READ = 0x86800000, FDMA_PROG = 0xc6800000;
constexpr uint32_t ATTR_FROM = 0x01b60003, ATTR_TO = 0x01760003;
// Either of the two bits ends the wait in desc_xfer.
constexpr uint32_t DESC_FINISHED = (1u << 22) | (1u << 27);

// dev.chip points into this same record, so a copy of the state would still refer to the
// original's chip.
struct state {
  nand_dev dev;
  nand_chip chip;  // the chosen record, its word 2 the chips found
};
state S;

// Packs the ID bytes with the first on top, the order in which the ID register is compared: 0xAD,
// 0xDA, 0x90, 0x95 become 0xadda9095.
uint32_t row_id(const nand_chip& c) { return c.w[4] << 24 | c.w[5] << 16 | c.w[6] << 8 | c.w[7]; }

// The done bit is cleared after the wait so that the next operation can't take it for its own.
void wait_done() {
  while (!(readl(FIO_DONE) & 1)) {}
  writel(DONE_CLR, 0);
}

void command(uint32_t word) {
  writel(CMD, word);
  wait_done();
}

// Bit 0 of a NAND status byte is the fail flag of the last program or erase.
int status_check() {
  command(CMD_STATUS);
  return (readl(STATUS) & 1) ? -1 : 0;
}

// Offset of the bad-block mark inside one page's spare area. It depends on the page size, so
// nand_init must have run.
uint32_t marker_at() { return S.dev.page_size == 512 ? 5 : 0; }

// Nonzero rejects the call. A run may end at the block's last page but not cross it: with 64
// pages, page 60 takes a count of 4 but not 5. Both values are bounded before they are added, so
// the sum can't wrap.
int bad_params(uint32_t page, uint32_t count, const void* buf) {
  const uint32_t ppb = S.dev.pages_per_block;
  return page >= ppb || count == 0 || count > ppb || !buf || page + count > ppb;
}

// One transfer by the descriptor: `flash` 1 reads from the flash.
int desc_xfer(uint32_t addr, uint8_t* buf, uint32_t bytes, bool read, uint32_t fio, uint32_t op) {
  uint8_t* d = buf_at(BUF_DESC);
  const uint32_t mem = dram_phys(buf);
  const uint32_t words[8] = {read ? NAND_FIFO_BASE : mem,
                             read ? mem : NAND_FIFO_BASE,
                             0,
                             BUF_DESC + 0x20,
                             bytes,
                             read ? ATTR_FROM : ATTR_TO,
                             0,
                             0};
  // The descriptor is stored byte by byte, in little-endian order.
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) d[i * 4 + k] = static_cast<uint8_t>(words[i] >> (8 * k));
  }
  // A status left by the previous transfer would end the wait below at once, so it is zeroed
  // before the cache is written out.
  mem_zero(d + 0x20, 4);
  // This follows the filling of the descriptor, because the DMA engine reads memory and not the
  // cache. For a program the data has to be there too.
  if (read) flush_d_cache();
  else clean_d_cache();
  if (!read) gpio_set(WP_PIN);
  writel(FIO_CTR, fio);
  writel(CTRL, S.dev.control | op);
  writel(CH_STA, 0);
  writel(CH_DESC, BUF_DESC);
  writel(CH_CTL, 0xc0000000);
  writel(DMA_ADDR, addr);
  writel(DMA_CTR, bytes | (read ? FDMA_READ : FDMA_PROG));
  for (;;) {
    // The engine writes its status to memory, so the cache is flushed each round; otherwise the
    // loop could keep reading an old cached copy.
    flush_d_cache();
    const uint32_t st = d[0x20] | d[0x21] << 8 | d[0x22] << 16 | uint32_t{d[0x23]} << 24;
    if ((readl(FIO_DONE) & 1) && readl(DMA_STA) && (st & DESC_FINISHED) && (readl(CH_DONE) & 1))
      break;
  }
  // The error bits have to be taken before DMA_STA is reset below.
  const int r = (readl(DMA_STA) & XFER_ERR) ? -1 : 0;
  writel(DONE_CLR, 0);
  writel(DMA_STA, 0);
  writel(CH_STA, 0);
  if (read) return r;
  gpio_clr(WP_PIN);
  // A transfer error is returned as it is; the chip's own verdict is asked for only when the
  // transfer went through.
  return r < 0 ? r : status_check();
}

// Asks up to four chip positions for their ID and stops at the first that answers differently, so
// a gap ends the count. CTRL and CS_CTRL keep the probing values until nand_setup_controller sets
// the final ones.
uint32_t chips_on_selects(uint32_t id, const nand_chip& c) {
  // gpio_config_hw changes the pins' function, so the bank's settings are saved here and put back
  // after the count.
  const uint32_t fsel = readl(GPIO1_BASE + GPIO_AFSEL), mask = readl(GPIO1_BASE + GPIO_MASK);
  setbitsl(CS_CTRL, 4);
  for (uint8_t pin : CS_PINS) gpio_config_hw(pin);
  uint32_t n = 0;
  for (uint32_t j = 0; j < 4; ++j) {
    // First byte of chip j, as blocks times pages times page size. For 2048 blocks of 64 pages of
    // 2048 bytes, chip 1 starts at 0x10000000.
    const uint32_t a = j * c.w[14] * c.w[11] * c.w[8];
    // Bits 28 to 31 of the control word are set once the address reaches bit 31, as for the third
    // chip of 0x40000000 bytes.
    writel(CTRL, (c.w[2] & ~0xf000000cu) | ((a & 0x80000000u) ? 0xf0000000u : 0) | 0x00800000 | 8);
    command(a | CMD_ID);
    if (readl(ID) != id) break;
    ++n;
  }
  writel(GPIO1_BASE + GPIO_AFSEL, fsel);
  writel(GPIO1_BASE + GPIO_MASK, mask);
  return n;
}

}  // namespace

const nand_chip* const nand_chip_table[NAND_CHIPS + 1] = {
    table_of(0),  table_of(1),  table_of(2),  table_of(3),  table_of(4),  table_of(5),
    table_of(6),  table_of(7),  table_of(8),  table_of(9),  table_of(10), table_of(11),
    table_of(12), table_of(13), table_of(14), table_of(15), table_of(16), table_of(17),
    table_of(18), table_of(19), table_of(20), table_of(21), table_of(22), table_of(23),
    table_of(24), table_of(25), table_of(26), table_of(27), table_of(28), table_of(29),
    table_of(30), table_of(31), table_of(32), table_of(33), table_of(34), table_of(35),
    table_of(36), table_of(37), table_of(38), table_of(39), table_of(40), table_of(41),
    nullptr};

// Held in the code apart from the table, so that a damaged table still leaves a chip.
const nand_chip nand_builtin_chip = {
    "HYNIX HY27U2G8F2C_256MB_PG2K",
    {1, 1, 0x3E00150, 0,  0xAD, 0xDA, 0x90, 0x95, 2048, 64, 2112, 64, 1024, 1024, 2048, 2,   2048,
     2, 2, 0x1,       1,  2,    3,    4,    8,    256,  8,  1,    12, 12,   20,   12,   5,   5,
     5, 5, 12,        10, 100,  20,   12,   10,   100,  30, 23,   10, 60,   0,    100,  100, 10}};

const nand_dev& nand_get_dev() { return S.dev; }

// Turns nanoseconds into controller clock cycles and packs them four to a word. The clock must lie
// between 1 Hz and 1 GHz, or the period is zero or can't be computed. The period is cut to whole
// nanoseconds, which makes the cycle counts longer rather than shorter: 48 MHz gives 20 ns.
void nand_timing_words(const uint32_t t[23], uint32_t hz, uint32_t out[6]) {
  const uint32_t p = 1000000000u / hz;
  uint32_t c[23];
  for (int i = 0; i < 23; ++i) {
    const uint32_t n = (t[i] + p - 1) / p;
    // k is the value's word number in the chip record, 29 to 51.
    const int k = 29 + i;
    const bool rule_b = k == 39 || k == 43 || k == 44 || k == 45 || k == 50 || k == 51;
    // Counts are rounded up and a plain zero becomes 1. The listed words are programmed one cycle
    // lower, but 1 stays 1: word 39 with 100 ns at a 20 ns period is 5 cycles and becomes 4. The
    // mask keeps a value out of its neighbour's byte.
    c[i] = (rule_b ? (n == 1 ? 1 : n - 1) : (n ? n : 1)) & 0xff;
  }
  auto w = [&](int a, int b, int cc, int d) {
    return c[a - 29] << 24 | c[b - 29] << 16 | c[cc - 29] << 8 | c[d - 29];
  };
  out[0] = w(29, 30, 31, 32);
  out[1] = w(33, 34, 35, 36);
  out[2] = w(37, 38, 39, 40);
  out[3] = w(41, 42, 43, 44);
  out[4] = w(45, 46, 47, 48);
  out[5] = c[49 - 29] << 16 | c[50 - 29] << 8 | c[51 - 29];
}

// Lays the partitions end to end in id order, each rounded up to whole blocks. With 128 KB blocks,
// bst takes block 0, ptb 1 and 2, bld 3 and 4, and pri the 40 blocks from 5.
void nand_layout(uint32_t bs, nand_run out[BOOT_PARTS]) {
  uint32_t next = 0;
  for (int id = 0; id < BOOT_PARTS; ++id) {
    const uint32_t n = (PART_SIZE[id] + bs - 1) / bs;
    // An empty partition starts at 0, except pba, which keeps the position where it would lie.
    out[id] = {n || id == PART_PBA ? next : 0, n};
    next += n;
  }
}

uint32_t nand_count_chips(uint32_t id, const nand_chip* chip) {
  return chips_on_selects(id, *chip);
}

int nand_init() {
  S = {};
  setbitsl(CTRL, 0x00800000);
  command(CMD_RESET);
  uint32_t id = 0;
  // The ID is asked for up to five times, as long as it reads zero.
  for (int i = 0; i < 5 && id == 0; ++i) {
    command(CMD_ID);
    id = readl(ID);
  }
  const nand_chip* pick = nullptr;
  uint32_t chips = 1;
  // Chips whose first two ID bytes are those of the built-in record skip the table and take that
  // record.
  if (id != 0xadda9095 && (id >> 16) != 0xadda) {
    bool four = false;
    // A match of all four ID bytes goes before one of the first two bytes alone; within each pass
    // the first record wins.
    for (int i = 0; i < NAND_CHIPS && !pick; ++i)
      if (row_id(CHIPS[i]) == id) pick = &CHIPS[i], four = true;
    for (int i = 0; i < NAND_CHIPS && !pick; ++i)
      if ((row_id(CHIPS[i]) >> 16) == (id >> 16)) pick = &CHIPS[i];
    // For these two IDs the number of chips that answer decides between records with the same ID.
    // If no record has that number, a single-chip one is taken, and without that pick turns null
    // and the built-in chip is used.
    if (pick && four && (id == 0xecdcc115 || id == 0xecd35195)) {
      const uint32_t n = chips_on_selects(id, *pick);
      const nand_chip* by_count = nullptr;
      const nand_chip* single = nullptr;
      for (int i = 0; i < NAND_CHIPS; ++i) {
        if (row_id(CHIPS[i]) != id) continue;
        if (!by_count && CHIPS[i].w[1] == n) by_count = &CHIPS[i];
        if (!single && CHIPS[i].w[1] == 1) single = &CHIPS[i];
      }
      pick = by_count ? by_count : single;
    }
  }
  if (pick) {
    S.chip = *pick;
    // Zero answers make nand_init return -1. The built-in chip is not probed and counts as one.
    chips = chips_on_selects(id, S.chip);
  } else {
    S.chip = nand_builtin_chip;
  }
  S.chip.w[1] = chips;
  nand_dev& d = S.dev;
  d.chip = &S.chip;
  d.control = S.chip.w[2];
  d.chips = chips;
  d.blocks_per_chip = S.chip.w[14];
  d.page_size = S.chip.w[8];
  d.spare_size = S.chip.w[9];
  d.pages_per_block = S.chip.w[11];
  d.addr_mode = S.chip.w[3];
  // The timing values begin at word 29 of the record, which is w[28].
  nand_timing_words(&S.chip.w[28], rct_get_nand_freq(), d.timing);
  nand_layout(d.page_size * d.pages_per_block, d.part);
  return chips ? 0 : -1;
}

void nand_setup_controller() {
  const uint32_t fio = readl(FIO_CTR);
  if (fio & 2) writel(FIO_CTR, (fio & ~2u) | 1);
  writel(DMA_STA, 0);
  writel(DMA_CTR, 0x00800000);
  nand_dev& d = S.dev;
  // Puts the select code into control bits 2 and 3 and gives the first `pins` select pins to the
  // controller. The first chip needs no pin from the list, so there is one pin fewer than chips.
  auto selects = [&](uint32_t bits, int pins) {
    d.control = (d.control & ~0xcu) | bits << 2;
    setbitsl(CS_CTRL, 4);
    for (int i = 0; i < pins; ++i) gpio_config_hw(CS_PINS[i]);
  };
  switch (d.chips) {
    case 1:
      d.control &= ~0xcu;
      // Counting the chips sets this bit, so a single chip has to clear it again.
      clrbitsl(CS_CTRL, 4);
      break;
    case 2: selects(1, 1); break;
    case 3: selects(2, 2); break;
    case 4: selects(2, 3); break;
    default: break;
  }
  gpio_config_out(WP_PIN);
  // The write-protect pin rests low; each program or erase raises it for its own duration.
  gpio_clr(WP_PIN);
  writel(CTRL, d.control);
  writel(DONE_CLR, 0);
  for (uint32_t i = 0; i < 6; ++i) writel(TIM0 + 4 * i, d.timing[i]);
}

uint32_t nand_page_addr(uint32_t block, uint32_t page) {
  const nand_dev& d = S.dev;
  if (d.addr_mode == 1) return ((block & 3) | ((block >> 2) << 3) | (page << 2)) * d.page_size;
  // Pages are numbered straight through all blocks: block 3, page 5 with 64 pages of 2048 bytes is
  // page 197, at 0x62800. The result is a multiple of the page size, which leaves the low bits
  // free for a command code.
  return (block * d.pages_per_block + page) * d.page_size;
}

int nand_read_pages(uint32_t block, uint32_t page, uint32_t count, uint8_t* buf) {
  if (bad_params(page, count, buf)) {
    uart_puts("ERR: parameter error in nand_read_pages()");
    return -1;
  }
  const uint32_t bytes = count * S.dev.page_size;
  // Cached lines of the buffer must be gone before the DMA fills it, or the caller could read old
  // data.
  flush_d_cache_region(dram_phys(buf), bytes);
  writel(FIO_CTR, FIO_PAGE_READ);
  writel(CTRL, S.dev.control | OP_READ_CHECKED);
  writel(CH_STA, 0);
  writel(CH_SRC, NAND_FIFO_BASE);
  writel(CH_DST, dram_phys(buf));
  writel(CH_CTL, bytes | DMA_FROM_FLASH);
  writel(DMA_ADDR, nand_page_addr(block, page));
  writel(DMA_CTR, bytes | FDMA_READ);
  while (!(readl(CH_DONE) & 1)) {}
  writel(CH_STA, 0);
  // The controller posts the transfer's status with its done bit.
  while (!(readl(FIO_DONE) & 1)) {}
  const uint32_t st = readl(DMA_STA);
  writel(DMA_STA, 0);
  writel(DONE_CLR, 0);
  return (st & XFER_ERR) ? -1 : 0;
}

int nand_prog_pages(uint32_t block, uint32_t page, uint32_t count, const uint8_t* buf) {
  if (bad_params(page, count, buf)) {
    uart_puts("ERR: parameter error in nand_prog_pages()");
    return -1;
  }
  const uint32_t bytes = count * S.dev.page_size;
  // The DMA only reads this buffer, so writing dirty lines back to memory is enough.
  clean_d_cache_region(dram_phys(buf), bytes);
  gpio_set(WP_PIN);
  writel(FIO_CTR, FIO_PAGE_PROG);
  writel(CTRL, S.dev.control | OP_PROG);
  writel(CH_STA, 0);
  writel(CH_SRC, dram_phys(buf));
  writel(CH_DST, NAND_FIFO_BASE);
  writel(CH_CTL, bytes | DMA_TO_FLASH);
  writel(DMA_ADDR, nand_page_addr(block, page));
  writel(DMA_CTR, bytes | FDMA_PROG);
  // The program counts as over only when the flash side and the DMA channel both report done and
  // neither still has its top bit set.
  while (!(readl(FIO_DONE) & 1) || !(readl(CH_DONE) & 1) || (readl(CH_CTL) & 0x80000000u) ||
         !(readl(DMA_STA) & XFER_DONE) || (readl(DMA_CTR) & 0x80000000u)) {}
  const uint32_t st = readl(DMA_STA);
  writel(DONE_CLR, 0);
  writel(DMA_STA, 0);
  writel(CH_STA, 0);
  gpio_clr(WP_PIN);
  return (st & XFER_ERR) ? -1 : status_check();
}

// The block transfers of the diagnostics: `bytes` from page 0, in the controller's ECC mode or
// raw. Unlike the page transfers they end with the chip's status and leave the transfer's error
// bits to the caller's read-back.
int nand_read_block(uint32_t block, uint32_t bytes, uint8_t* buf, int ecc) {
  flush_d_cache_region(dram_phys(buf), bytes);
  // Raw mode uses the control word without operation bits. `bytes` is not checked against the
  // block size, so the caller has to keep it inside the block.
  writel(FIO_CTR, ecc ? FIO_PAGE_READ : FIO_RAW);
  writel(CTRL, ecc ? S.dev.control | OP_READ_CHECKED : S.dev.control);
  writel(CH_STA, 0);
  writel(CH_SRC, NAND_FIFO_BASE);
  writel(CH_DST, dram_phys(buf));
  writel(CH_CTL, bytes | DMA_FROM_FLASH);
  writel(DMA_ADDR, nand_page_addr(block, 0));
  writel(DMA_CTR, bytes | FDMA_READ);
  while (!(readl(FIO_DONE) & 1) || !(readl(CH_DONE) & 1)) {}
  writel(DONE_CLR, 0);
  writel(DMA_STA, 0);
  writel(CH_STA, 0);
  return status_check();
}

int nand_prog_block(uint32_t block, uint32_t bytes, const uint8_t* buf, int ecc) {
  clean_d_cache_region(dram_phys(buf), bytes);
  gpio_set(WP_PIN);
  writel(FIO_CTR, ecc ? FIO_PAGE_PROG : FIO_RAW);
  writel(CTRL, ecc ? S.dev.control | OP_PROG : S.dev.control);
  writel(CH_STA, 0);
  writel(CH_SRC, dram_phys(buf));
  writel(CH_DST, NAND_FIFO_BASE);
  writel(CH_CTL, bytes | DMA_TO_FLASH);
  writel(DMA_ADDR, nand_page_addr(block, 0));
  writel(DMA_CTR, bytes | FDMA_PROG);
  while (!(readl(FIO_DONE) & 1) || !(readl(CH_DONE) & 1) || (readl(CH_CTL) & 0x80000000u) ||
         !(readl(DMA_STA) & XFER_DONE) || (readl(DMA_CTR) & 0x80000000u)) {}
  writel(DONE_CLR, 0);
  writel(DMA_STA, 0);
  writel(CH_STA, 0);
  gpio_clr(WP_PIN);
  return status_check();
}

int nand_load_pages(uint32_t block, uint32_t page, uint32_t count, uint8_t* buf) {
  // An empty request succeeds without touching the flash, whereas nand_read_pages rejects it.
  if (!buf || !count) return 0;
  return desc_xfer(nand_page_addr(block, page), buf, count * S.dev.page_size, true, FIO_PAGE_READ,
                   OP_READ);
}

int nand_read_page(uint32_t block, uint32_t page, uint8_t* buf) {
  return desc_xfer(nand_page_addr(block, page), buf, S.dev.page_size, true, FIO_PAGE_READ, OP_READ);
}

int nand_prog_page(uint32_t block, uint32_t page, const uint8_t* buf) {
  // desc_xfer serves both directions and so takes a writable pointer; when programming, the buffer
  // is only the source.
  return desc_xfer(nand_page_addr(block, page), const_cast<uint8_t*>(buf), S.dev.page_size, false,
                   FIO_PAGE_PROG, OP_PROG);
}

// The spare areas land one behind another: with 64-byte spares, page p of the run begins at byte
// 64 * p of the buffer.
int nand_read_spare(uint32_t block, uint32_t page, uint32_t count, uint8_t* buf) {
  return desc_xfer(nand_page_addr(block, page), buf, count * S.dev.spare_size, true, FIO_SPARE,
                   OP_SPARE);
}

int nand_prog_spare(uint32_t block, uint32_t page, uint32_t count, const uint8_t* buf) {
  return desc_xfer(nand_page_addr(block, page), const_cast<uint8_t*>(buf), count * S.dev.spare_size,
                   false, FIO_SPARE, OP_SPARE);
}

int nand_erase_block(uint32_t block) {
  gpio_set(WP_PIN);
  writel(FIO_CTR, FIO_RAW);
  writel(CTRL, S.dev.control);
  // The done bit is cleared beforehand, so that the wait below ends on this erase.
  writel(DONE_CLR, 0);
  writel(CMD, nand_page_addr(block, 0) | CMD_ERASE);
  while (!(readl(FIO_DONE) & 1)) {}
  const uint32_t st = readl(DMA_STA);
  writel(DONE_CLR, 0);
  writel(DMA_STA, 0);
  gpio_clr(WP_PIN);
  return (st & XFER_ERR) ? -1 : status_check();
}

int nand_check_bad_block(uint32_t block) {
  uint8_t* sp = buf_at(BUF_SPARE);
  if (nand_read_spare(block, 0, 4, sp) < 0) {
    uart_puts("check bad block failed >> read spare data error.\r\n");
    return 1;
  }
  // Pages are tested in order, so a mark on page 0 or 1 outranks one on page 2 or 3.
  for (uint32_t p = 0; p < 4; ++p)
    if (sp[p * S.dev.spare_size + marker_at()] != 0xff) return p < 2 ? 1 : 2;
  return 0;
}

int nand_mark_bad_block(uint32_t block) {
  uint8_t* sp = buf_at(BUF_MARK);
  // Marking pages 2 and 3 makes nand_check_bad_block report the block as late developed and leaves
  // the initial marks' pages untouched.
  for (uint32_t page = 2; page < 4; ++page) {
    // Programming can only turn ones into zeros, so 0xff leaves the other spare bytes as they are.
    // The read-back below reuses the buffer, hence the refill for each page.
    mem_fill(sp, 0xff, S.dev.spare_size);
    sp[marker_at()] = 0;
    if (int r = nand_prog_spare(block, page, 1, sp); r < 0) {
      uart_puts("mark bad block failed >> write spare data error.\r\n");
      return r;
    }
    if (int r = nand_read_spare(block, page, 1, sp); r < 0) {
      uart_puts("mark bad block failed >> read spare data error.\r\n");
      return r;
    }
    if (sp[marker_at()] == 0xff) {
      uart_puts("mark bad block failed >> verify failed at block ");
      uart_putdec(block);
      uart_puts("\r\n");
      return -1;
    }
  }
  return 0;
}

void nand_report_bad_block(uint32_t block, int kind) {
  // The kind is tested bit by bit, with initial first: 3 would be told as initial.
  uart_puts((kind & 1)   ? "initial bad block. <block "
            : (kind & 2) ? "late developed bad block. <block "
                         : "other bad block. <block ");
  uart_putdec(block);
  uart_puts(">\r\n");
  uart_puts("Try next block...\r\n");
}

// Writes zeros over the spare area of every page in the block, so that nand_check_bad_block finds
// a mark already on page 0.
int nand_mask_bad_block(uint32_t block) {
  const nand_dev& d = S.dev;
  const uint32_t bs = d.page_size * d.pages_per_block;
  // The buffer lies two block sizes past a fixed address, at 0xc0140000 for 128 KB blocks.
  uint8_t* all = buf_at(0xc0100000 + 2 * bs);
  mem_zero(all, d.pages_per_block * d.spare_size);
  for (uint32_t p = 0; p < d.pages_per_block; ++p)
    nand_prog_spare(block, p, 1, all + p * d.spare_size);
  uint8_t* one = buf_at(BUF_MARK);
  for (uint32_t p = 0; p < d.pages_per_block; ++p) nand_read_spare(block, p, 1, one);
  if (one[marker_at()] != 0xff) return 0;
  uart_puts("\r\nmask bad block verify failed at block ");
  uart_putdec(block);
  uart_puts("\r\n");
  return -1;
}

}  // namespace boot
