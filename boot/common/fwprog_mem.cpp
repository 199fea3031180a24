// Programming every image of a firmware image held in memory, its layout table at its start.
#include "arch/dram.h"
#include "arch/le.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/hal.h"

namespace boot {

namespace {

// Both message tables are indexed by layout slot, so their order must follow FW_SLOT_ID.
constexpr const char* FOUND[FW_SLOTS] = {
    "BST code found in firmware!\r\n",     "BLD code found in firmware!\r\n",
    "\r\nPBA code found in firmware!\r\n", "kernel image found in firmware!\r\n",
    "ramdisk found in firmware!\r\n",      "romfs found in firmware!\r\n",
    "DSP microcode found in firmware!\r\n"};
constexpr const char* WRONG[FW_SLOTS] = {
    "BST code is not correct!\r\n",     "BLD code is not correct!\r\n",
    "PBA code is not correct!\r\n",     "kernel code is not correct!\r\n",
    "ramdisk code is not correct!\r\n", "romfs code is not correct!\r\n",
    "DSP code is not correct!\r\n"};

}  // namespace

// Works in two passes: the first checks every range, the second programs, so one bad range ends
// the run before fwprog_program is called. A failed image does not stop the second pass; its code
// goes into the result block and the return value stays 0.
int fwprog_from_memory(const uint8_t* fw, uint32_t length) {
  uart_puts("\x1b[4l");
  uint32_t start[FW_SLOTS], end[FW_SLOTS];
  for (int i = 0; i < FW_SLOTS; ++i) {
    start[i] = get_le32(fw + 8 * i);
    end[i] = get_le32(fw + 8 * i + 4);
  }
  // Without its layout table the image's offsets are not to be trusted.
  if (length < 4 * 15 || get_le32(fw + 4 * 14) != FW_LAYOUT_MAGIC) {
    fwprog_print_result(FWPROG_MAGIC);
    return -1;
  }
  const uint32_t kind = rct_get_flash_type();
  const bool bst_rule = (kind & (BOOT_NAND | BOOT_NOR)) && !boot_sector_media(kind);
  int bad = 0;
  for (int i = 0; i < FW_SLOTS; ++i) {
    // An empty slot has end <= start; skipping it also keeps the later end - start from wrapping.
    if (end[i] <= start[i] || (i == 0 && !bst_rule)) continue;
    uart_puts(FOUND[i]);
    // Offsets below 256 would reach into the area of the layout table; end is exclusive and may
    // equal length.
    if (start[i] < 256 || end[i] > length) {
      uart_puts(WRONG[i]);
      ++bad;
    }
  }
  if (bad) return -bad;
  fwprog_result res{};
  for (int i = 0; i < FW_SLOTS; ++i) {
    const int id = FW_SLOT_ID[i];
    if (end[i] <= start[i] || (i == 0 && !bst_rule)) continue;
    const uint32_t len = end[i] - start[i];
    const img_header* h = reinterpret_cast<const img_header*>(fw + start[i]);
    fwprog_print_header(h);
    // PBA and RMD are refused here whatever their length, and BST is exempt from the partition
    // size limit.
    int r;
    if (id == PART_PBA || id == PART_RMD || (id != PART_BST && len > PART_SIZE[id]))
      r = FWPROG_LENGTH;
    else r = fwprog_program(id, fw + start[i], len);
    // For example, length 0x1234 with FWPROG_LENGTH (-2) is stored as 0x02001234.
    put_le32(res.b + 4 * result_index(id), result_word(len, r));
    fwprog_print_result(r);
  }
  put_le32(res.b + 32, FWPROG_RESULT_MAGIC);
  fwprog_report(&res);
  uart_puts("\r\n\t- Program Terminated -\r\n");
  return 0;
}

}  // namespace boot
