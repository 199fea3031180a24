// The flash programmer: placed in DRAM at 0xC0100000 with its images and their layout table
// behind its own code, it writes every image it carries to the boot medium, records each in the
// partition table, prints a report and leaves the result block for the tool that started it.
#include "arch/dram.h"
#include "arch/le.h"
#include "boot/bufs.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/hal.h"
#include "boot/hostimg.h"
#include "boot/sm.h"
#include "boot/spi.h"

namespace boot {

namespace {

constexpr const char* FOUND[FW_SLOTS] = {
    "BST code found in firmware!\r\n",         "\r\nBLD code found in firmware!\r\n",
    "\r\nPBA code found in firmware!\r\n",     "\r\nkernel image found in firmware!\r\n",
    "\r\nramdisk found in firmware!\r\n",      "\r\nromfs found in firmware!\r\n",
    "\r\nDSP microcode found in firmware!\r\n"};

constexpr char RULE[] = "------------------------------------------------------\r\n";
static_assert(sizeof RULE - 3 == 54);

int program_bst_sm(uint8_t* sector) {
  mem_zero(sector, SM_SECTOR);
  if (fwprog_sm_boot_param(PART_BLD, sector) < 0) return -1;
  uart_puts("program sm boot parameters\r\n");
  const int r = sm_write_bytes(1, sector, SM_SECTOR);
  uart_puts(r == 0 ? "done\r\n" : "failed\r\n");
  return r == 0 ? 0 : -1;
}

}  // namespace

int fwprog_main() {
  const uint32_t kind = rct_get_flash_type();
  rct_set_sd_clk_div();
  rct_storage_reset_pulse();
  fio_clear_mode_bit();
  board_hook();
  uart_init();
  uart_puts("\x1b[4l\r\n");
  uart_puts("\r\n");
  uart_puts(RULE);
  uart_puts("In-memory Firmware Flash Programming Utility\r\n");
  uart_puts(RULE);
  rct_storage_reset_pulse();
  if (kind & BOOT_PROM) spi_init();
  // The sector-media layer is set up before its first transfer.
  boot_medium_setup(kind);
  uint8_t* sector = buf_at(BUF_SECTOR);
  mem_zero(sector, SM_SECTOR);
  fwprog_result* res = dram_at<fwprog_result>(FWPROG_RESULT_AT);
  mem_zero(res->b, FWPROG_RESULT_SIZE);
  put_le32(res->b + 32, FWPROG_RESULT_MAGIC);

  const uint8_t* base = dram_at<uint8_t>(FWPROG_BASE);
  const uint32_t at = get_le32(base + HI_LAYOUT);
  const uint8_t* layout = base + at;
  // Without its layout table the file's offsets are not to be trusted: nothing is programmed.
  const bool whole = at % 4 == 0 && at < BUF_SECTOR - FWPROG_BASE &&
                     get_le32(layout + 4 * FW_SLOTS * 2) == FW_LAYOUT_MAGIC;
  if (!whole) fwprog_print_result(FWPROG_MAGIC);
  for (int i = 0; i < FW_SLOTS && whole; ++i) {
    const uint32_t start = get_le32(layout + 8 * i), end = get_le32(layout + 8 * i + 4);
    if (end <= start) continue;
    const int id = FW_SLOT_ID[i];
    const uint32_t len = end - start;
    const img_header* h = reinterpret_cast<const img_header*>(base + start);
    uart_puts(FOUND[i]);
    int r;
    // On sector media the chip reads the boot parameter block, not a bootstrap: the strap's
    // sector-media flag comes with a NAND bit, and the block is written all the same.
    if (id == PART_BST && (boot_sector_media(kind) || !(kind & (BOOT_NAND | BOOT_NOR | BOOT_PROM)))) {
      r = boot_sector_media(kind) ? program_bst_sm(sector) : -1;
    } else {
      fwprog_print_header(h);
      r = fwprog_program(id, base + start, len);
    }
    put_le32(res->b + 4 * result_index(id), result_word(len, r));
    fwprog_print_result(r);
  }
  fwprog_report(res);
  uart_puts("\r\n\t- Program Terminated -\r\n");
  return 0;
}

}  // namespace boot
