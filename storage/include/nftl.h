// The NAND translation layer: five partitions of the NAND, each a disk of 512-byte logical
// sectors that can be rewritten at will ("nftl_prf", "nftl_cal", "nftl_raw", "nftl_stg",
// "nftl_stg2"). Per partition it keeps the logical-to-physical block table and its inverse,
// rebuilds them from the spare areas at mount (or loads a saved copy from the partition's table
// area), writes in place into free pages or out of place into a fresh block, and retires failing
// blocks with a bounded retry of failed programs.
//
// Spare-area format (bytes of the NFTL; the controller's ECC takes its own):
//   512-byte pages (mode 1, 16-byte spare): 0-1 zone-relative logical block, little-endian,
//     with every data page; 5 bad-block marker; page 0 only: 9 copy counter, 11-14 page-use map
//     (bit i = page i used, stored inverted), 15 completion mark (0x00: the block is whole).
//   2 KiB pages (mode 2, four 16-byte sub-spares): byte 0 bad-block marker; 2-3 of each
//     sub-spare the logical block; byte 5 page used or consumed (0x00); page 0 only: byte 1 copy
//     counter, byte 63 completion mark.
// A block written out of place gets the old copy's counter plus one (modulo 255) when it is
// taken, and its completion mark once every page it inherits and the new data are in; only then
// is the old copy erased. At mount, of two copies of one logical block the newer complete one
// wins and a block without its completion mark never does. A block marked bad (pages 2 and 3)
// while it held a copy, after a read that failed, keeps serving that copy across boots until a
// write moves the pages that still read or the logical block is erased; a copy in a good block
// beats it.
#pragma once
#include <cstdint>

#include "nand.h"

inline constexpr int NFTL_PARTS = 5;
inline constexpr int NFTL_WRITE_FAILED = -11;  // a write could not be completed
inline constexpr int NFTL_NO_ROOM = -12;       // no room, no block, tables inconsistent
inline constexpr uint32_t NFTL_OPT_TABLE = 0x1;  // keep the tables in the table area
inline constexpr uint32_t NFTL_BB_MAX = 1024;
inline constexpr uint32_t NFTL_MAX_RETRY = 15;

struct NFTL_INFO {
  uint32_t tbl_first;
  uint32_t tbl_blocks;
  uint32_t trl_first;
  uint32_t trl_blocks;
  uint16_t log_per_zone;
  uint16_t phys_per_zone;
  uint32_t bb_count;
  uint32_t sectors;
  uint32_t zones;
};

struct NFTL_BB_INFO {
  uint32_t count;
  const uint32_t* list;
  uint32_t handler_calls;
  uint32_t prog_errors;
  uint32_t read_errors;
  uint32_t erase_errors;
};

// A sector holding data where the page-use map says none should be.
struct NFTL_STRAY {
  uint16_t block;
  uint16_t page;
  uint16_t sector;
};

// The partition's name ("nftl_prf" ...), null outside 0 to 4.
const char* nftl_part_name(int part);

int nftl_api_init_lock(int part);
int nftl_api_deinit_lock(int part);
int nftl_api_is_init(int part);
int nftl_api_init(int part, uint32_t options);
int nftl_api_deinit(int part);
int nftl_api_erase_partition(int part, int kind);
int32_t nftl_api_erase_partition(uint32_t part, uint32_t kind);
int nftl_api_flush(int part);
int nftl_api_read(int part, void* buf, uint32_t sector, uint32_t count);
int nftl_api_write(int part, const void* buf, uint32_t sector, uint32_t count);
int nftl_api_erase_lba(int part, uint32_t first, uint32_t count);
uint32_t nftl_api_get_sectors(int part);
int nftl_api_get_info(int part, NFTL_INFO* info);
int nftl_api_reclaim(int part, uint32_t mask);
int nftl_api_check(int part, NFTL_STRAY* list, uint32_t size);
int nftl_api_get_bb_info(int part, NFTL_BB_INFO* info);

// One entry of the partition's maps, under its lock: the physical block (relative) of logical
// block `block` (physical false) or the logical block of physical block `block` (physical true),
// 0xFFFF when none. -1 when the partition is not initialised or the block lies past its maps.
int nftl_api_map(int part, bool physical, uint32_t block, uint16_t* entry);
// Whether relative physical block `block` is held bad: 1 bad, 0 good, -1 not initialised or out of
// range.
int nftl_api_is_bad(int part, uint32_t block);
// Marks relative physical block `block` bad by hand: 0 done, 1 already bad, -1 not initialised or
// out of range, -2 the mark could not be written. A block holding a copy keeps serving it until a
// write moves it, so no sector is lost.
int nftl_api_mark_bad(int part, uint32_t block);
// What a mount did: 1 when the tables came from a saved copy, 0 after a scan.
int nftl_tables_loaded(int part);
// The table area's current tchunk and the number of tchunks (-1 without a table area).
int nftl_tchunk_current(int part);
int nftl_tchunk_count(int part);
// Whether the partition refuses writes because a failing block could not be listed.
int nftl_read_only(int part);
