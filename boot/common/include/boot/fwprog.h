// The programming routines the flash programmer and the boot loader share: programming an image
// into its partition and recording it in the table, the NAND and sector-media writers, erasing a
// partition, the NAND data partitions' layout, the result block and the report.
#pragma once
#include <cstdint>

#include "boot/nand.h"
#include "boot/ptb.h"

namespace boot {

enum : int {
  FWPROG_OK = 0,
  FWPROG_MAGIC = -1,
  FWPROG_LENGTH = -2,
  FWPROG_CRC = -3,
  FWPROG_VERSION = -4,
  FWPROG_DATE = -5,
  FWPROG_PROGRAM = -6,
  FWPROG_GET_PTB = -7,
  FWPROG_SET_PTB = -8
};

// The layout table of a firmware file: seven {start, end} offsets (bst, bld, pba, pri, rmd, rom,
// dsp), then its magic.
inline constexpr uint32_t FW_LAYOUT_MAGIC = 0x33219fbd;
inline constexpr int FW_SLOTS = 7;
inline constexpr int FW_SLOT_ID[FW_SLOTS] = {PART_BST, PART_BLD, PART_PBA, PART_PRI,
                                             PART_RMD, PART_ROM, PART_DSP};

// The result block the tool reads: eight words (BST, BLD, PBA, PRI, BAK, RMD, ROM, DSP), then
// its magic. A word is the image's length (header included) in bits 0-23 and the absolute
// value of its result in bits 24-31.
inline constexpr uint32_t FWPROG_RESULT_AT = 0xc00a0000, FWPROG_RESULT_MAGIC = 0xb0329ac3;
inline constexpr uint32_t FWPROG_RESULT_SIZE = 36;
struct fwprog_result {
  uint8_t b[FWPROG_RESULT_SIZE];
};
static_assert(sizeof(fwprog_result) == 36);
// The result word index of a partition id (0 to 8), -1 for ptb.
int result_index(int id);
inline uint32_t result_word(uint32_t length, int code) {
  return (length & 0xffffff) | static_cast<uint32_t>(code < 0 ? -code : code) << 24;
}

// Where the programmer's own image is placed, and where the build puts its layout table.
inline constexpr uint32_t FWPROG_BASE = 0xc0100000;

using progress_fn = void (*)(int percent);
void fwprog_progress(int percent);
const char* fwprog_result_text(int code);
void fwprog_print_result(int code);
void fwprog_report_line(const char* name, uint32_t word);
void fwprog_report(const fwprog_result* r);

int fwprog_program(int id, const uint8_t* image, uint32_t length);
int fwprog_nand_write(const uint8_t* data, uint32_t length, uint32_t first, uint32_t count,
                      progress_fn progress);
int fwprog_nand_write_bst(const uint8_t* data, uint32_t length, uint32_t first, uint32_t count,
                          progress_fn progress);
// Whether a block carries an initial bad-block mark (reported: the caller passes over it).
bool nand_skip_initial(uint32_t block);
// The writer behind fwprog_nand_write; `last` receives the last block written.
int nand_write_run(const uint8_t* data, uint32_t length, uint32_t first, uint32_t count,
                   progress_fn progress, uint32_t* last);
int fwprog_sm_write(const uint8_t* data, uint32_t length, uint32_t first, uint32_t count,
                    progress_fn progress);
int fwprog_from_memory(const uint8_t* firmware, uint32_t length);
int fwprog_main();

// The NAND data partitions (raw, stg, prf, cal) behind the image partitions.
struct data_part {
  uint32_t start, count, reserve, groups, extra;
};
struct data_layout {
  data_part raw, stg, prf, cal;
  bool fits;
};
data_layout nand_data_layout(uint32_t total_blocks, uint32_t block_bytes,
                             const nand_run image_runs[BOOT_PARTS]);
int fwprog_erase(int id);

}  // namespace boot
