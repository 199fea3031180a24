// The flash block driver: the translation layer's FAT partition ("nftl_stg") as drive A: of the
// file system, with its cache settings, its formatter and a RAM copy of the FAT32 FSInfo sector;
// storage drive 0 "NFTL Media" of the card manager; and the null block driver of the drive
// letters no device takes.
#pragma once
#include <cstdint>

#include "pdm.h"
#include "pf.h"

struct STG_DRIVE;

inline constexpr int FLFS_NFTL_PART = 3;
// Of this many consecutive FSInfo writes the last reaches the flash.
inline constexpr uint32_t FLFS_FSI_DEFER = 100;
inline constexpr int FLFS_HIST = 16;

// The default file-system cache ("flfs2_cache" replaces it: four numbers, FAT pages, data
// pages, FAT buffers, data buffers, buffers not above their pages).
inline constexpr uint16_t FLFS_FAT_PAGES = 32;
inline constexpr uint16_t FLFS_DATA_PAGES = 32;
inline constexpr uint32_t FLFS_FAT_BUFS = 4;
inline constexpr uint32_t FLFS_DATA_BUFS = 8;

struct FLFS_IOSTAT {
  uint64_t rd_bytes;
  uint64_t wr_bytes;
  uint32_t rd_ms;
  uint32_t wr_ms;
  uint32_t rd_hist[FLFS_HIST];
  uint32_t wr_hist[FLFS_HIST];
};

// Drive A: for the file system's start-up.
PF_DRIVE* flfs_init();
const PF_CACHE_CFG* flfs_cache_cfg();
// The file-system face: 0 and the count, or -1.
int32_t flfs_pread(uint32_t disk, void* buf, uint32_t sector, uint32_t count, uint32_t* done);
int32_t flfs_pwrite(uint32_t disk, const void* buf, uint32_t sector, uint32_t count,
                    uint32_t* done);
int32_t flfs_disk_info(uint32_t disk, PDM_DISK_INFO* info);
int flfs_format(int drive, uint32_t disk, const char* options);
int flfs2_format_drive(const char* options);
void flfs_media_change();
void flfs_check_format();

// Storage drive 0.
int flfs_read(void* buf, uint32_t sector, uint32_t count);
int flfs_write(const void* buf, uint32_t sector, uint32_t count);
int flfs_iostat_enable(int on);
int flfs_get_iostat(FLFS_IOSTAT* out);
int flfs_locked_write(const void* buf, uint32_t sector, uint32_t count);
int flfs_fsi_cache_set(int on);
int flfs_fsi_cache_status();
int flfs_fsi_free_clusters();
int flfs_fsi_flush(int from_handler);
int flfs_get_boot_sector(uint8_t* buf);
// The drive's format word (the partition type found, 0 none, negative states of the storage task).
int flfs_get_format();
void flfs_set_format(int format);
// Fills the block driver's operations of storage drive 0.
void flfs_fill_drive(STG_DRIVE* d);

// The null block driver of slot 0 to 12.
PF_DRIVE* nullfs_init_drive(int slot);
// Slot N's null drive descriptor once initialised, else null.
PF_DRIVE* nullfs_drive(int slot);

// Fills the storage layer's NAND entries and the file API's drive A: and null drives.
void flfs_storage_link();
