// The bootstrap. It runs before DRAM works, with no stack, no console and no interrupts, and
// talks to the NAND only through the controller and its DMA channel. Where the chip would loop
// for ever with nothing to show, the board halts with the reason.
#include "boot/bst.h"

#include <initializer_list>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/io.h"

namespace boot {

namespace {

constexpr uint32_t RCT = 0x70170000, DRAMC = 0x60004000, NAND = 0x60001000, DMA = 0x60005000;
constexpr uint32_t STRAP = RCT + 0x034;
constexpr uint32_t STRAP_OTHER_DEVICE = 1u << 0, STRAP_LARGE_PAGES = 1u << 5;
constexpr uint32_t PLL_ON = 0x0f100100;
constexpr uint32_t ENTRY_MAGIC = 0x8732dfe6;
constexpr uint32_t BLD_AT = 0xc0000000;
// Where the table's first page lands: the entry magics of bst and bld and bld's length.
constexpr uint32_t BST_ENTRY_MAGIC = BLD_AT + 0x18, BLD_ENTRY_MAGIC = BLD_AT + 0x34,
                   BLD_LENGTH = BLD_AT + 0x28;
constexpr uint32_t FIFO = 0x60000000;

enum konst : uint32_t { PAGE, SPARE, PPB, BLD_FIRST, BLD_BLOCKS, CONTROL };

uint32_t word_at(uint32_t phys) {
  const uint8_t* p = dram_at<uint8_t>(phys);
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}
void put_word(uint32_t phys, uint32_t v) {
  uint8_t* p = dram_at<uint8_t>(phys);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void wait_set(uint32_t reg, uint32_t bits) {
  while ((readl(reg) & bits) != bits) {}
}
void wait_clear(uint32_t reg, uint32_t bits) {
  while (readl(reg) & bits) {}
}

// ---- first half ----

void set_core_pll() {
  if (readl(RCT + 0x000) == PLL_ON) return;
  writel(RCT + 0x104, 0x00068300);
  writel(RCT + 0x100, 0x3f710000);
  writel(RCT + 0x000, PLL_ON);
  writel(RCT + 0x000, PLL_ON | 1);
}

void set_up_dram() {
  arch_spin(0x600000);
  writel(DRAMC + 0x00, 0x10000012);
  writel(DRAMC + 0x04, 0x365b663a);
  writel(DRAMC + 0x08, 0x0000002a);
  writel(DRAMC + 0x00, readl(DRAMC + 0x00) | 1u << 29);
  arch_spin(64);
  for (uint32_t r : {0x0cu, 0x18u, 0x1cu, 0x14u}) {
    writel(DRAMC + r, r == 0x0c ? 1 : 0);
    wait_clear(DRAMC + r, 1u << 31);
  }
  writel(RCT + 0x090, 0x00100620);
  writel(RCT + 0x094, 0x00100620);
  writel(RCT + 0x158, 0x00005ef2);
  writel(RCT + 0x15c, 0x00010202);
  writel(DRAMC + 0x24, 1);
  writel(DRAMC + 0x10, 0x1752);
  wait_clear(DRAMC + 0x24, 1);
  wait_clear(DRAMC + 0x10, 1u << 31);
  writel(DRAMC + 0x0c, 1);
  wait_clear(DRAMC + 0x0c, 1u << 31);
  for (int i = 0; i < 3; ++i) {
    writel(DRAMC + 0x20, 0x80000000);
    if (i == 2) arch_spin(16);
    wait_clear(DRAMC + 0x20, 0xff000000);
  }
  writel(DRAMC + 0x10, 0x1652);
  wait_clear(DRAMC + 0x10, 1u << 31);
  writel(DRAMC + 0x20, 0x8d2f);
  writel(DRAMC + 0x14, readl(DRAMC + 0x14) | 0x380);
  wait_clear(DRAMC + 0x14, 1u << 31);
  writel(DRAMC + 0x14, (readl(DRAMC + 0x14) & ~0x380u) | 1u << 2);
  wait_clear(DRAMC + 0x14, 1u << 31);
  writel(DRAMC + 0x28, 1);
  wait_clear(DRAMC + 0x28, 1);
  writel(DRAMC + 0x00, readl(DRAMC + 0x00) | 1u << 31);
}

// ---- second half, running from its copy in DRAM with its constants beside it ----

struct second_half {
  uint32_t base;  // where the copy lies
  uint32_t k(konst c) const { return word_at(base + BST_CONSTANTS - BST_SECOND_HALF + 4 * c); }
  void patch(konst c, uint32_t v) const {
    put_word(base + BST_CONSTANTS - BST_SECOND_HALF + 4 * c, v);
  }
};

// One page (main area) or one spare area of block `b`, page `p`, to `dest`.
void read_nand(const second_half& h, uint32_t b, uint32_t p, uint32_t dest, bool spare) {
  const uint32_t page = h.k(PAGE), count = spare ? h.k(SPARE) : page;
  writel(NAND + 0x000, spare ? 0x11 : 0x15);
  writel(NAND + 0x120, h.k(CONTROL) | 0x04000000 | (spare ? 0x08000000 : 0x00080000));
  const uint32_t desc[6] = {
      FIFO, dest, 0, BST_DESC_STATUS, count, spare ? 0x01b00003u : 0x01b60003u};
  for (int i = 0; i < 6; ++i) put_word(BST_DESC + 4 * i, desc[i]);
  put_word(BST_DESC_STATUS, 0);
  writel(DMA + 0x380, BST_DESC);
  writel(DMA + 0x300, 0xc0000000);
  writel(NAND + 0x084, (b * h.k(PPB) + p) * page);
  writel(NAND + 0x080, spare ? 0x80800000 | count : 0x86800000 | page);
  wait_set(NAND + 0x150, 1);
  wait_set(NAND + 0x08c, 1u << 24);
  wait_set(DMA + 0x3f0, 1);
  while (!(word_at(BST_DESC_STATUS) & 1u << 22)) arch_spin(1);
  writel(NAND + 0x150, 0);
  writel(NAND + 0x08c, 0);
  writel(DMA + 0x3f0, 0);
  writel(DMA + 0x30c, 0);
}

bool bad_block(const second_half& h, uint32_t b, uint32_t dest) {
  for (uint32_t p = 0; p < 4; ++p) {
    read_nand(h, b, p, dest, true);
    if (*dram_at<uint8_t>(dest) != 0xff) return true;
  }
  return false;
}

[[noreturn]] void run_second_half(uint32_t base) {
  const second_half h{base};
  writel(NAND + 0x000, 1);
  writel(NAND + 0x08c, 0);
  writel(NAND + 0x150, 0);
  const uint32_t strap = readl(STRAP);
  if (strap & STRAP_OTHER_DEVICE)
    arch_halt_because("bootstrap: the boot strap names another boot device");
  if (strap & STRAP_LARGE_PAGES) {
    for (konst c : {PAGE, SPARE, PPB, BLD_FIRST, BLD_BLOCKS, CONTROL})
      h.patch(c, BST_LARGE_PAGES[c]);
  }
  // The table lies in partition ptb, which ends where bld begins: a search past it would take
  // some other partition's page for the table. The table is kept twice, so that a copy being
  // rewritten gives way to the next whole one: a block whose bst and bld entries lack their
  // magic is passed over. An update empties bld's entry in both copies before it erases the
  // boot loader and records it again only once it is whole, so a copy with an empty entry is
  // passed over too, and with none left nothing half-written is entered.
  bool found = false;
  uint32_t length = 0;
  for (uint32_t b = 1; b < h.k(BLD_FIRST) && !found; ++b) {
    if (bad_block(h, b, BLD_AT)) continue;
    read_nand(h, b, 0, BLD_AT, false);
    length = word_at(BLD_LENGTH);
    found = word_at(BST_ENTRY_MAGIC) == ENTRY_MAGIC && word_at(BLD_ENTRY_MAGIC) == ENTRY_MAGIC &&
            length != 0 && length != 0xffffffff;
  }
  if (!found)
    arch_halt_because(
        "bootstrap: partition ptb holds no table whose bld entry records a boot loader");
  uint32_t dest = BLD_AT, count = 0;
  const uint32_t first = h.k(BLD_FIRST), end = first + h.k(BLD_BLOCKS);
  for (uint32_t b = first; b < end; ++b) {
    if (bad_block(h, b, dest)) continue;
    for (uint32_t p = 0; p < h.k(PPB); ++p) {
      read_nand(h, b, p, dest, false);
      count += h.k(PAGE);
      if (count > length) arch_jump(BLD_AT, 0, 0, 0);
      dest += h.k(PAGE);
    }
  }
  // The run's good blocks ended first: a boot loader cut short is not entered.
  if (count >= length) arch_jump(BLD_AT, 0, 0, 0);
  arch_halt_because("bootstrap: the boot loader's run holds fewer bytes than its length");
}

}  // namespace

void bst_entry(uint32_t, uint32_t, uint32_t) {
  // Instruction cache on (bit 12), MMU off (bit 0), low vectors (bit 13); domain access 1.
  arch_cp15_write(1, 0, 0, (arch_cp15_read(1, 0, 0) | 1u << 12) & ~(1u | 1u << 13));
  arch_cp15_write(3, 0, 0, 1);
  set_core_pll();
  set_up_dram();
  arch_spin(86400);
  // The second half goes to the top of DRAM in 32-byte bursts, as the words at the image's start
  // say; the last burst may take up to 32 bytes beyond its end.
  const uint32_t from = readl(BST_SECOND_HALF_AT), end = readl(BST_END_AT),
                 to = readl(BST_COPY_TO_AT);
  if (from != BST_SECOND_HALF || end != BST_END || to != BST_COPY_TO)
    arch_halt_because("bootstrap: its image's layout words are not its own");
  for (uint32_t src = from; src <= end; src += 32)
    for (uint32_t i = 0; i < 32; i += 4) put_word(to + (src - from) + i, readl(src + i));
  run_second_half(to);
}

}  // namespace boot
