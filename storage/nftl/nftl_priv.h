// The translation layer's partition record and what its two sources share: the core
// (nftl.cpp) and the table area with its ring of saved tables (nftl_tbl.cpp).
#pragma once
#include <cstdint>

#include "kernel.h"
#include "nand.h"
#include "nftl.h"

namespace nftl_impl {

inline constexpr uint16_t NONE = 0xFFFF;
inline constexpr uint32_t TBL_BAD_MAX = 16;
inline constexpr uint32_t ZONES_MAX = 256;
inline constexpr uint32_t BB_BYTES = 4096;
inline constexpr uint32_t SPARE_BYTES = 4096;
inline constexpr uint32_t PAGE_BYTES = 2048;

// Per physical block of the translated area.
inline constexpr uint8_t BLK_BAD = 0x1;    // listed (or could not be listed): never handed out
inline constexpr uint8_t BLK_CLEAN = 0x2;  // erased in this mount and not written since

// A write split at logical block boundaries (nine 16-bit fields): a leading partial page, whole
// pages and a trailing partial page in the first block, whole blocks, then whole pages and a
// partial page at the start of the last block. Each step of a write is journalled as one before
// it starts, so that a failed program can be retried from the journal.
struct NFTL_REQ {
  uint16_t sec;         // sector of the leading partial page inside its page
  uint16_t page;        // first page
  uint16_t lblock;      // logical block
  uint16_t lead;        // sectors of the leading partial page
  uint16_t pages;       // whole pages in the first block
  uint16_t trail;       // sectors of a trailing partial page in the first block
  uint16_t blocks;      // whole blocks
  uint16_t last_pages;  // whole pages in the last block
  uint16_t last_secs;   // sectors of the last partial page
};
static_assert(sizeof(NFTL_REQ) == 18, "nine 16-bit fields");

// Operation types of a journalled step.
inline constexpr uint8_t STEP_FIRST_IN_PLACE = 0;
inline constexpr uint8_t STEP_FIRST_MOVE = 1;
inline constexpr uint8_t STEP_WHOLE_BLOCK = 2;
inline constexpr uint8_t STEP_LAST_IN_PLACE = 3;
inline constexpr uint8_t STEP_LAST_MOVE = 4;
inline constexpr uint32_t JOURNAL_ENTRIES = 16;

struct NFTL_PART {
  uint8_t init;
  uint32_t options;
  int part;
  NAND_HOST* host;
  // The table area.
  uint32_t tbl_first;
  uint32_t tbl_blocks;
  uint32_t tbl_bad[TBL_BAD_MAX];
  uint32_t tbl_bad_count;
  uint32_t tchunk_cur;
  uint32_t tchunks;
  uint8_t loaded;
  uint8_t armed;
  uint8_t tbl_in_use;
  uint8_t* tbuf;
  void* tbuf_raw;
  uint32_t tpages;      // pages per tchunk
  uint32_t tdata;       // data pages per tchunk
  uint32_t tl_pages;    // pages of the logical-table image
  uint32_t tv_pages;    // pages of the bad-list image
  uint32_t cursor_page;
  uint32_t marker_page;
  // Geometry.
  uint16_t page_size;
  uint16_t spare_size;
  uint8_t spp;  // sectors per page
  uint16_t ppb;
  uint16_t spb;
  uint32_t trl_blocks;
  uint32_t sectors;
  uint8_t mode;
  // Tables.
  uint16_t* ltbl;
  void* ltbl_raw;
  uint16_t* ptbl;
  void* ptbl_raw;
  uint8_t* blk;
  void* blk_raw;
  uint16_t lpz;
  uint16_t ppz;
  uint32_t zones;
  uint32_t trl_first;
  uint32_t cursor[ZONES_MAX];
  // Bad blocks and buffers.
  uint32_t bb_count;
  uint32_t* bb;
  void* bb_raw;
  uint8_t* page_buf;
  void* page_raw;
  uint8_t* spare_buf;  // the spares of one block
  void* spare_raw;
  uint8_t* mark_buf;   // spares being programmed
  void* mark_raw;
  // Write state: the retry journal, one entry per nesting depth, and the step in hand.
  NFTL_REQ journal[JOURNAL_ENTRIES];
  const uint8_t* j_data;
  const uint64_t* j_map;  // the old block's page-use map as the step found it
  uint16_t j_old;         // the old physical block (relative), 0xFFFF when none
  uint8_t j_type;
  uint8_t depth;
  uint64_t j_used;
  uint8_t read_only;
  uint32_t handler_calls;
  uint32_t prog_errors;
  uint32_t read_errors;
  uint32_t erase_errors;
  // Kept across initialisations.
  ID mtx;
  uint32_t locked;
};

NFTL_PART& part_of(int part);
const char* name(const NFTL_PART& p);

int reclaim_bad_block(NFTL_PART& p, uint32_t mask);
int build_tables(NFTL_PART& p);

// Table area (nftl_tbl.cpp).
int load_tchunks(NFTL_PART& p);
int flush(NFTL_PART& p);
int validate_next(NFTL_PART& p);
void release_tchunk(NFTL_PART& p);
// Before the first change of the flash after a save: the saved copy no longer holds.
void before_change(NFTL_PART& p);

}  // namespace nftl_impl
