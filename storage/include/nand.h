// The NAND flash: the controller driver (requests by DMA through the flash I/O controller's
// FIFO, completion by interrupts 16 and 17), block-relative page, span and sector operations
// with bad-block marking, the software Hamming codes, the chip table with the chip detection,
// and the layout of the translation layer's partitions behind the firmware partitions.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"

// Results of the NAND operations.
inline constexpr int NAND_OP_DRIVER_ER = -1;
inline constexpr int NAND_OP_ERASE_ER = -2;
inline constexpr int NAND_OP_PROG_ER = -3;
inline constexpr int NAND_OP_READ_ER = -4;
inline constexpr int NAND_OP_WP_ER = -5;
inline constexpr int NAND_OP_NOT_READY_ER = -6;
inline constexpr int NAND_OP_MARK_BBLK_ER = -7;

// Area and ECC of a page transfer.
inline constexpr int NAND_MAIN = 0;
inline constexpr int NAND_SPARE = 1;
inline constexpr int NAND_MAIN_ECC = 2;
inline constexpr int NAND_SPARE_ECC = 3;

inline constexpr int NAND_PARTS = 5;  // the translation layer's partitions

// Where one translation-layer partition lies (all 0: no blocks).
struct NAND_LAYOUT {
  uint32_t part_first;
  uint32_t tbl_first;
  uint32_t tbl_blocks;
  uint32_t tchunk_pages;
  uint32_t trl_first;
  uint32_t trl_blocks;
  uint32_t zones;
  uint32_t blocks;
  uint32_t phys_per_zone;
  uint32_t log_per_zone;
  uint32_t reserve;
};
static_assert(sizeof(NAND_LAYOUT) == 44, "eleven words");

// One entry of the partition plan.
struct NAND_PLAN {
  uint32_t first;
  uint32_t blocks;
  uint32_t reserve;
  uint32_t zones;
  uint32_t table_factor;
};

struct NAND_HOST;

// The operation table, in slot order.
struct NAND_OPS {
  int (*reset)(NAND_HOST* h);
  int (*read_id)(NAND_HOST* h, uint64_t addr, uint32_t* id);
  int (*read_id_pre)(NAND_HOST* h, uint64_t addr, uint32_t* id);
  int (*read_status)(NAND_HOST* h, uint64_t addr, uint32_t* status);
  int (*unsupported)(NAND_HOST* h);
  int (*last_status)(NAND_HOST* h, uint32_t* status);
  int (*copy_back)(NAND_HOST* h, uint64_t src, uint64_t dst);
  int (*erase)(NAND_HOST* h, uint64_t addr);
  int (*read)(NAND_HOST* h, uint64_t addr, void* buf, uint32_t len, int type);
  int (*read_pages)(NAND_HOST* h, uint64_t addr, void* buf, uint32_t len, int type, uint8_t pages);
  int (*program)(NAND_HOST* h, uint64_t addr, const void* buf, uint32_t len, int type);
  int (*set_timing)(NAND_HOST* h);
};

struct NAND_HOST {
  char name[64];
  uint32_t id;
  uint32_t banks;
  uint32_t control;
  uint32_t flag;  // w4
  uint32_t main_size;
  uint32_t spare_size;
  uint32_t page_size;  // main + spare
  uint32_t sector_size;
  uint32_t sectors_per_page;
  uint32_t sectors_per_block;
  uint32_t pages_per_block;
  uint32_t blocks_per_plane;
  uint32_t max_blocks_zone;
  uint32_t blocks_per_device;
  uint32_t planes;
  uint32_t geo[4];  // w17 to w19 and the capacity in blocks
  uint32_t plane_mask;
  uint32_t cb_mode;
  uint32_t words[7];  // w22 to w28
  uint32_t timing[6];
  NAND_LAYOUT layout[NAND_PARTS];
  NAND_PLAN plan[NAND_PARTS];  // the plan the layout was made from
  NAND_OPS ops;
  uint8_t present;
  uint8_t error;
  uint32_t total_blocks() const { return geo[3]; }
};

// ---- the controller ----
void nand_host_init();          // "Initialize QOV flash host controller"
NAND_HOST* nand_get_host();
void nand_cmd_done();           // interrupt 16
void nand_xfer_done();          // interrupt 17
// Statistics: reads that needed an ECC retry, and the largest retry count seen.
uint32_t nand_ecc_retry_reads();
uint32_t nand_ecc_retry_max();
const char* nand_op_err_text(int code);
int nand_drv_setup();
void nand_drv_teardown();
void nand_timing_words(const uint32_t t[23], uint32_t freq, uint32_t out[6]);

// ---- block-relative operations ----
int nand_read_blk_pages(uint32_t block, uint32_t page, uint32_t pages, void* buf, int type);
int nand_prog_blk_pages(uint32_t block, uint32_t page, uint32_t pages, const void* buf, int type);
int nand_read_span(uint32_t block, uint32_t page, uint32_t pages, void* buf, int type);
int nand_prog_span(uint32_t block, uint32_t page, uint32_t pages, const void* buf, int type);
int nand_oread(uint32_t base, uint32_t block, uint32_t page, uint32_t pages, void* buf, int type);
int nand_owrite(uint32_t base, uint32_t block, uint32_t page, uint32_t pages, const void* buf, int type);
int nand_sread(uint32_t base, uint32_t block, uint32_t page, uint32_t sector, uint32_t count,
               void* buf, int type);
int nand_swrite(uint32_t base, uint32_t block, uint32_t page, uint32_t sector, uint32_t count,
                const void* buf, int type);
int nand_read_raw(uint32_t block, uint32_t page, uint32_t pages, void* buf, int type);
int nand_prog_raw(uint32_t block, uint32_t page, uint32_t pages, const void* buf, int type);
int nand_erase_block(uint32_t block);
int nand_erase_at(uint32_t block);
int nand_erase_rel(uint32_t base, uint32_t block);
int nand_copy_page(uint32_t base, uint32_t src_block, uint32_t page, uint32_t dst_block);
// Keeps the chip for the calling task across several operations: another task's operations
// (a whole-partition erase, one block at a time) wait for the whole of them instead of each of
// them waiting for one of theirs. True when this call took the hold (false when the task already
// had it); nand_release gives back only a hold that was taken.
bool nand_hold();
void nand_release(bool held);
// Pages [page, page + pages) copied as nand_copy_page does, under one hold of the chip: another
// task's operations wait for the run instead of each page waiting for theirs.
int nand_copy_pages(uint32_t base, uint32_t src_block, uint32_t page, uint32_t pages,
                    uint32_t dst_block);
int nand_mark_bad_markers(uint32_t block);
int nand_mark_bad_markers_val(uint32_t block, uint8_t marker);
int nand_is_bad_block(uint32_t block);
int nand_reset_chip();
int nand_status_at(uint32_t block, uint32_t* status);
int nand_id_at(uint32_t block, uint8_t* first);
int nand_mark_bad_blk(int part);

// ---- software ECC ----
void nand_ecc_calc(const uint8_t* data, uint8_t code[3]);
void nand_ecc_sector(const uint8_t* data, uint8_t code[3]);
void nand_ecc_parity(const uint8_t* data, uint8_t code[2]);

// ---- NOR (no device in this system) ----
int nor_media_register();
int nor_read_sector(uint32_t sector, void* buf, uint32_t count);
int nor_prog_sector(uint32_t sector, const void* buf, uint32_t count);
int nor_erase_sector(uint32_t sector);

// ---- chip table, detection and layout ----
inline constexpr int NAND_CHIP_ROWS = 42;
struct NAND_CHIP_ROW {
  const char* name;   // w0
  uint32_t w[51];     // w1 to w51
};
extern const NAND_CHIP_ROW nand_chip_table[NAND_CHIP_ROWS + 1];
// The row of an ID word as the table search picks it (without the bank probe); -1 for none.
int nand_find_row(uint32_t id);
int nftl_media_register(NAND_HOST* h);
int nand_detect_chip(NAND_HOST* h);
int nand_part_layout(NAND_HOST* h, NAND_PLAN plan[NAND_PARTS], uint32_t first_free);
int nand_part_apply(NAND_HOST* h, const NAND_PLAN plan[NAND_PARTS]);
void nand_zone_reserve(uint32_t blocks, uint32_t zone_max, uint32_t per_mille, uint32_t floor,
                       uint32_t* zones, uint32_t* reserve);

// Wires the NAND host into the storage bring-up's link table.
void nand_storage_link();
