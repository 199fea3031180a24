// The SD block drivers: sector requests of the two card slots of SD host 0 turned into card
// commands. Each slot has one instance with two faces: the file-system face ("sdfs2"), the disk
// driver the FAT library mounts as drive D: (instance 0, slot 0) or L: (instance 2, slot 1), and
// the raw face ("sd"), the sector operations of the card manager's drives "SD/MMC" (index 3) and
// "SDIO" (index 11). Beside the transfers an instance keeps a RAM copy of its volume's FAT32
// FSInfo sector, statistics of its requests, and formats its card with the SD card file-system
// layout.
//
// Instance N addresses host N & 1 and slot (N >> 1) & 1. This board has one host: instances 0
// and 2 exist, instance 1 (a second host, drive index 4) has no record.
#pragma once
#include <cstdint>

#include "pdm.h"
#include "pf.h"

struct STG_DRIVE;

inline constexpr int SDFS_INSTANCES = 3;
// Drive kinds of the formatter's parameter record for instances 0, 1 and 2.
inline constexpr uint16_t SDFS_DRIVE_KIND[SDFS_INSTANCES] = {3, 4, 9};
// The FSInfo sector reaches the card once per this many cached writes (or from the flusher).
inline constexpr uint32_t SDFS_FSI_DEFER = 30000;
// Histogram buckets of the statistics: bucket i counts requests of at most 2^i sectors that did
// not fit a smaller bucket; the last one also counts every larger request.
inline constexpr int SDFS_HIST = 16;

// What get_iostat reports.
struct SDFS_IOSTAT {
  uint64_t rd_bytes;
  uint64_t wr_bytes;
  uint32_t rd_ms;
  uint32_t wr_ms;
  uint32_t rd_hist[SDFS_HIST];
  uint32_t wr_hist[SDFS_HIST];
};

// The default file-system cache: FAT pages, data pages (512-byte units of page memory) and the
// sectors per FAT and per data buffer. "sdfs2_cache" on the boot command line replaces them
// (exactly four numbers, buffers not above pages).
inline constexpr uint16_t SDFS_FAT_PAGES = 64;
inline constexpr uint16_t SDFS_DATA_PAGES = 32;
inline constexpr uint32_t SDFS_FAT_BUFS = 4;
inline constexpr uint32_t SDFS_DATA_BUFS = 8;

// ---- start ----
// Initialises instance 0 or 2 for the file system (the file API's start-up): the disk with the
// disk manager, its partition 0, the cache memory. The drive record to attach, null for another
// instance.
PF_DRIVE* sdfs_init(int n);
// The drive index of an instance: 3, 4 or 11 for instances 0, 1 and 2; -1 otherwise.
int sdfs_drive_index(int n);
// The instance of a drive index (3 -> 0, 11 -> 2), -1 for another index.
int sdfs_instance_of(int index);
// The cache configuration the instance handed to the file system.
const PF_CACHE_CFG* sdfs_cache_cfg(int n);

// ---- the raw face: 0 or -1 ----
int sd_pread(int n, void* buf, uint32_t sector, uint32_t count);
int sd_pwrite(int n, const void* buf, uint32_t sector, uint32_t count);
int sdfs_iostat_enable(int n, int on);
int sdfs_get_iostat(int n, SDFS_IOSTAT* out);
// A raw write under the FSInfo-cache lock, only while the cache is on (-1 otherwise).
int sdfs_locked_write(int n, const void* buf, uint32_t sector, uint32_t count);
// Mode 0 off, anything else on; 0.
// The bus speed of the slot's card (0 as set up, 2 high speed forced), between its transfers; 0
// or -1.
int sdfs_set_card_speed(int n, int mode);
int sdfs_fsi_cache_set(int n, int on);
int sdfs_fsi_cache_status(int n);
// The free-cluster count of the cached FSInfo sector of a FAT32 card, -1 when there is none.
int sdfs_fsi_free_clusters(int n);
// Posts the changed FSInfo copy to the flusher (in the form of the context); 0.
int sdfs_fsi_flush(int n, int from_handler);
int sdfs_get_boot_sector(int n, uint8_t* buf512);

// ---- the file-system face (the disk manager's operations of the instance) ----
int32_t sdfs2_pread(int n, uint32_t disk, void* buf, uint32_t sector, uint32_t count,
                    uint32_t* done);
int32_t sdfs2_pwrite(int n, uint32_t disk, const void* buf, uint32_t sector, uint32_t count,
                     uint32_t* done);
int32_t sdfs_disk_info(int n, uint32_t disk, PDM_DISK_INFO* info);
// Formats the card: the SD card file-system layout without options, else the formatter's
// choice from the option text. 0 or -1.
int sdfs_format(int n, uint32_t disk, const char* options);

// ---- the medium ----
// Re-reads sector 0 and the volume's boot sector and sets the card's format state.
void sdfs_check_format(int n);
// The storage task handled an insertion or a removal of the instance's card.
void sdfs_media_change(int n);
// Unmounts, formats and re-examines the card; the format's result.
int sdfs_format_drive(int n, const char* options);
// The format entries of drives 'd' and 'l'.
int sd1zod2_format_drive(const char* options);
int sdiofs2_format_drive(const char* options);

// The SD layout's choice for a card of `sectors` 512-byte sectors (what sdfs_format without
// options lays down).
struct SDFS_LAYOUT {
  uint32_t hidden;       // sectors before the partition
  uint32_t sectors;      // sectors of the partition
  uint32_t reserved;
  uint32_t fat_sectors;  // per FAT
  uint16_t heads;
  uint16_t spt;
  uint16_t cylinders;
  uint16_t spc;
  uint16_t fat_bits;
  uint16_t part_type;
  uint16_t root_entries;
};
int sdfs_sd_layout(uint32_t sectors, SDFS_LAYOUT* out);

// ---- the per-slot operation sets ----
// Every entry calls the operation of the same place with its instance first. The card
// manager's drive records and the file system's disk table hold them.
struct SDFS_SLOT_OPS {
  int instance;
  int index;    // the card manager's drive index
  char letter;  // the file system's drive letter
  // The disk driver of the file system.
  PDM_DRIVER_OPS disk;
  int32_t (*disk_init)(PDM_DRIVER_AREA* area, uint32_t word);
  // The card manager's drive operations.
  int (*read)(void* buf, uint32_t sector, uint32_t count);
  int (*write)(const void* buf, uint32_t sector, uint32_t count);
  int (*iostat_enable)(int on);
  int (*get_iostat)(void* stat);
  int (*locked_write)(const void* buf, uint32_t sector, uint32_t count);
  int (*fsi_cache_set)(int on);
  int (*fsi_cache_status)();
  int (*fsi_free_clusters)();
  int (*fsi_flush)(int from_handler);
  int (*get_boot_sector)(uint8_t* buf);
  // The medium.
  void (*check_format)();
  void (*media_change)();
  int (*format_drive)(const char* options);
};
// The set of instance 0 (drive d) or 2 (drive l); null for another instance.
const SDFS_SLOT_OPS* sdfs_slot_ops(int n);
// Fills the block driver's operations of a card manager drive record.
void sdfs_fill_drive(int n, STG_DRIVE* drive);
