// The boot programs' polled NAND driver: chip identification from the chip table, chip counting
// on the chip selects, the controller's timing words, the boot partitions' block runs, page,
// spare-area and block operations by DMA, and the bad-block marks. Pages are transferred in the
// controller's ECC mode; the programs compute no ECC themselves. Blocks count over all chips.
#pragma once
#include <cstdint>

#include "arch/memmap.h"

namespace boot {

namespace nandreg {
inline constexpr uint32_t FIO_CTR = FIO_BASE + 0x000, FIO_DONE = FIO_BASE + 0x004,
                          DMA_CTR = FIO_BASE + 0x080, DMA_ADDR = FIO_BASE + 0x084,
                          DMA_STA = FIO_BASE + 0x08c, CTRL = FIO_BASE + 0x120,
                          CMD = FIO_BASE + 0x124, TIM0 = FIO_BASE + 0x128,
                          STATUS = FIO_BASE + 0x140, ID = FIO_BASE + 0x144,
                          DONE_CLR = FIO_BASE + 0x150, CS_CTRL = HDMI_BASE + 0x4c;
// The system DMA engine's channel 0.
inline constexpr uint32_t CH_CTL = DMA_BASE + 0x300, CH_SRC = DMA_BASE + 0x304,
                          CH_DST = DMA_BASE + 0x308, CH_STA = DMA_BASE + 0x30c,
                          CH_DESC = DMA_BASE + 0x380, CH_DONE = DMA_BASE + 0x3f0;
inline constexpr uint32_t CMD_RESET = 2, CMD_ERASE = 9, CMD_ID = 0xa, CMD_STATUS = 0xc;
inline constexpr uint32_t XFER_DONE = 1u << 24, XFER_ERR = 3u << 25;
inline constexpr uint32_t WP_PIN = 39;
inline constexpr uint8_t CS_PINS[3] = {47, 52, 53};
}  // namespace nandreg

// A chip of the table: its name and the words 1 to 51 of its record (`w[n - 1]` is word n).
struct nand_chip {
  const char* name;
  uint32_t w[51];
};
inline constexpr int NAND_CHIPS = 42;
// The table, null-terminated, and the built-in chip the driver falls back on.
extern const nand_chip* const nand_chip_table[NAND_CHIPS + 1];
extern const nand_chip nand_builtin_chip;

// Partition ids of the boot interfaces.
enum : int {
  PART_BST = 0,
  PART_PTB,
  PART_BLD,
  PART_PBA,
  PART_PRI,
  PART_BAK,
  PART_RMD,
  PART_ROM,
  PART_DSP,
  PART_RAW,
  PART_STG,
  PART_PRF,
  PART_CAL,
  PART_ALL = 14
};
inline constexpr int BOOT_PARTS = 9;
// The sizes of the boot partitions on the medium, ids 0 to 8.
inline constexpr uint32_t PART_SIZE[BOOT_PARTS] = {0x800, 0x40000, 0x40000,  0,       0x500000,
                                                   0,     0,       0x500000, 0x200000};

struct nand_run {
  uint32_t start, count;
};

// The driver's state, one per program.
struct nand_dev {
  uint32_t control;
  uint32_t timing[6];
  uint32_t chips;
  uint32_t blocks_per_chip;
  uint32_t page_size;
  uint32_t spare_size;
  uint32_t pages_per_block;
  uint32_t addr_mode;
  nand_run part[BOOT_PARTS];
  const nand_chip* chip;  // the record chosen (for the programs' listings)
};
const nand_dev& nand_get_dev();

// The timing words of the 23 timing values (ns) for a controller clock.
void nand_timing_words(const uint32_t t[23], uint32_t hz, uint32_t out[6]);
// The boot partitions' runs for a block size.
void nand_layout(uint32_t block_bytes, nand_run out[BOOT_PARTS]);

int nand_init();
void nand_setup_controller();
uint32_t nand_count_chips(uint32_t id, const nand_chip* chip);
uint32_t nand_page_addr(uint32_t block, uint32_t page);

int nand_read_pages(uint32_t block, uint32_t page, uint32_t count, uint8_t* buf);
int nand_prog_pages(uint32_t block, uint32_t page, uint32_t count, const uint8_t* buf);
int nand_load_pages(uint32_t block, uint32_t page, uint32_t count, uint8_t* buf);
int nand_read_page(uint32_t block, uint32_t page, uint8_t* buf);
int nand_prog_page(uint32_t block, uint32_t page, const uint8_t* buf);
int nand_read_spare(uint32_t block, uint32_t page, uint32_t count, uint8_t* buf);
int nand_prog_spare(uint32_t block, uint32_t page, uint32_t count, const uint8_t* buf);
int nand_erase_block(uint32_t block);
// `bytes` from page 0 of a block, in ECC mode when `ecc` is not 0, else raw.
int nand_read_block(uint32_t block, uint32_t bytes, uint8_t* buf, int ecc);
int nand_prog_block(uint32_t block, uint32_t bytes, const uint8_t* buf, int ecc);

// 0 good, 1 initial (a mark on page 0 or 1, or unreadable spares), 2 late developed (page 2 or 3).
int nand_check_bad_block(uint32_t block);
int nand_mark_bad_block(uint32_t block);
void nand_report_bad_block(uint32_t block, int kind);
int nand_mask_bad_block(uint32_t block);

}  // namespace boot
