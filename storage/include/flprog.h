// The partition table block and the programming of firmware images into the firmware partitions:
// one image from a file, or every image of a firmware file (a 408-byte head, then images each
// behind a 256-byte header), each checked by its header and CRC-32, written with read-back
// verification and recorded in the partition table.
//
// A firmware file is checked whole before anything is erased or programmed: its head (offsets,
// magic, a layout this chip can hold), every image's header, length and CRC-32. A file that
// fails any check is refused with that check's result and the flash stays as it was.
//
// The partition table is kept in each of the first two good blocks of its partition, written one
// after the other, so that a power cut while one copy is rewritten leaves the other; a copy
// counts only when it reads without error and carries the device block's magic.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ff.h"
#include "fw_part.h"
#include "nand.h"

// Results of the programming operations.
enum : int {
  FLPROG_OK = 0,
  FLPROG_ERR_MAGIC = -1,
  FLPROG_ERR_LENGTH = -2,
  FLPROG_ERR_CRC = -3,
  FLPROG_ERR_VER_NUM = -4,
  FLPROG_ERR_VER_DATE = -5,
  FLPROG_ERR_PROG = -6,
  FLPROG_ERR_GET_PTB = -7,
  FLPROG_ERR_SET_PTB = -8,
  FLPROG_ERR_FILE = -9,
  FLPROG_ERR_FLAG = -10,
  FLPROG_ERR_NOMEM = -11,
  FLPROG_ERR_HEAD = -15,          // the head's offsets or layout are not usable
  FLPROG_ERR_NO_PART_INFO = -16,  // the head carries no partition information
};

// ---- the image header (256 bytes before every image) ----
inline constexpr uint32_t IMG_MAGIC = 0xA324EB90;
inline constexpr uint32_t IMG_HEADER_SIZE = 256;
struct img_header {
  uint32_t crc32;     // of the img_len bytes after the header
  uint32_t ver_num;   // major in bits 31-16, minor in 15-0
  uint32_t ver_date;  // year in bits 31-16, month 15-8, day 7-0
  uint32_t img_len;
  uint32_t mem_addr;
  uint32_t flag;
  uint32_t magic;
  uint32_t zero[57];
};
static_assert(sizeof(img_header) == IMG_HEADER_SIZE);
static_assert(offsetof(img_header, img_len) == 12 && offsetof(img_header, magic) == 24);
img_header img_header_from(const uint8_t* p);
void img_header_to(const img_header& h, uint8_t* p);

// ---- the firmware file's head ----
inline constexpr uint32_t FWPROG_MAGIC = 0x33219FBD;
inline constexpr uint32_t FWPROG_HEAD_SIZE = 408;
inline constexpr int FWPROG_IMAGES = 7;  // bst, bld, pba, pri, rmd, rom, dsp
struct FWPROG_PAIR {
  uint32_t first;
  uint32_t count;
};
struct FWPROG_NFTL_PARAM {
  uint32_t zone_max;
  uint32_t per_mille;
  uint32_t floor;
  uint32_t table_factor;
};
struct FWPROG_HEAD {
  FWPROG_PAIR image[FWPROG_IMAGES];  // {start, end} file offsets; start >= end: absent
  uint32_t magic;
  FWPROG_PAIR nand[FW_PARTS];        // first block, block count
  FWPROG_PAIR nor[FW_PARTS];         // first unit, unit count
  FWPROG_PAIR sm[FW_PARTS];          // first sector, sector count
  uint32_t part_size[FW_PARTS];      // bytes, ids 0 to 8
  uint32_t nftl_size[4];             // bytes: pref, calib, raw, stg2
  FWPROG_NFTL_PARAM nftl_param[5];   // pref, calib, raw, stg, stg2
};
static_assert(sizeof(FWPROG_HEAD) == FWPROG_HEAD_SIZE);
static_assert(offsetof(FWPROG_HEAD, magic) == 14 * 4 && offsetof(FWPROG_HEAD, nand) == 15 * 4);
static_assert(offsetof(FWPROG_HEAD, nor) == 33 * 4 && offsetof(FWPROG_HEAD, sm) == 51 * 4);
static_assert(offsetof(FWPROG_HEAD, part_size) == 69 * 4);
static_assert(offsetof(FWPROG_HEAD, nftl_size) == 78 * 4);
static_assert(offsetof(FWPROG_HEAD, nftl_param) == 82 * 4);
FWPROG_HEAD fwprog_head_from(const uint8_t* p);
void fwprog_head_to(const FWPROG_HEAD& h, uint8_t* p);

// The partition id of each image slot of the head, in head order.
inline constexpr int FWPROG_IMAGE_ID[FWPROG_IMAGES] = {FW_BST, FW_BLD, FW_PBA, FW_PRI,
                                                        FW_RMD, FW_ROM, FW_DSP};

// ---- the partition table ----
inline constexpr uint32_t PTB_DEV_AT = 224;
inline constexpr uint32_t PTB_DEV_SIZE = 688;
inline constexpr uint32_t PTB_USBDL_AT = 256;
inline constexpr uint32_t PTB_AUTO_BOOT_AT = 257;
inline constexpr uint32_t PTB_CMDLINE_AT = 258;
inline constexpr uint32_t PTB_CMDLINE_MAX = 511;
inline constexpr char PTB_DEFAULT_CMDLINE[] = "mmc8=disable vireo=cardv_type vireo=dcf_type_cardv";
// The table entry of a partition id (-1 for the table itself).
int ptb_entry_of(int id);
PTB_ENTRY ptb_entry_from(const uint8_t* p);

int flprog_set_ptb(uint8_t* table);

// ---- programming ----
using flprog_progress = void (*)(int percent, void* arg);

int flprog_prog_blocks(const uint8_t* buf, uint32_t length, uint32_t first, uint32_t count,
                       flprog_progress progress, void* arg);
int flprog_prog_nand(int id, FF_FILE* file, uint32_t offset, uint32_t img_len, uint32_t first,
                     uint32_t count, flprog_progress progress, void* arg);
int flprog_erase_part(int id, int verbose);
int flprog_prog_image(int id, FF_FILE* file, uint32_t offset, uint32_t length,
                      flprog_progress progress, void* arg);
int flprog_prog_file(FF_FILE* file, uint32_t length, flprog_progress progress, void* arg);
// Checks a whole firmware file against this chip without writing anything: 0, or the result
// that refuses it.
int flprog_check_file(FF_FILE* file, uint32_t length, FWPROG_HEAD* head);
int flprog_load_layout(const FWPROG_HEAD& head);
// The translation layer's partition plan a head gives this chip, with the firmware partitions
// ending before block `first_free`: 0, or -1 when the chip cannot hold it.
int flprog_plan_nand(const FWPROG_HEAD& head, const NAND_HOST* host, uint32_t first_free,
                     NAND_PLAN plan[NAND_PARTS]);

void flprog_print_header(const img_header& h, uint32_t length);
void flprog_print_result(int result);
void flprog_report_bad_block(uint32_t block, int kind);

// The boot medium of the flash kind.
enum class FlMedium { None, Nand, Nor, Sm };
FlMedium flprog_medium();
