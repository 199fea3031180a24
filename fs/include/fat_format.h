// The FAT formatter: building blocks that a block driver's format operation calls, in order,
// to lay a FAT12, FAT16 or FAT32 volume onto a raw partition through its own sector writes.
#pragma once
#include <cstddef>
#include <cstdint>

struct FAT_FORMAT_PARAM {
  uint32_t first_sector;    // the boot sector; also hidden sectors and the MBR entry's start
  uint32_t boot_sector;     // asked for with bs= (0 = none)
  uint32_t last_sector;     // the partition's last sector (MBR entry end)
  uint32_t reserved;        // 0 = default (32 for FAT32, 1 otherwise)
  uint32_t sectors;         // sectors in the volume
  uint16_t heads;
  uint16_t sectors_per_track;
  uint16_t caller_word;     // set by the caller, not read here
  uint16_t sectors_per_cluster;  // 0xFFFF = choose
  uint32_t sectors_per_fat;
  uint16_t root_entries;    // 0 = default 256
  uint16_t fat_width;       // 12, 16 or 32
  uint16_t part_type;       // 0xFFFF = choose; 1, 4, 6 or 0x0B
  uint16_t drive_selector;  // low-level options act only for 0 and 5
};
static_assert(sizeof(FAT_FORMAT_PARAM) == 40);
static_assert(offsetof(FAT_FORMAT_PARAM, sectors_per_fat) == 28);
static_assert(offsetof(FAT_FORMAT_PARAM, drive_selector) == 38);

inline constexpr uint16_t FAT_CHOOSE = 0xFFFF;

// The caller's sector write: (memory, first sector, count) -> negative on failure.
using fat_write_fn = int32_t (*)(const void* mem, uint32_t first, uint32_t count);

int32_t fat_format_options(uint32_t size_mb, const char* options, FAT_FORMAT_PARAM* p);
uint32_t fat_size_by_count(uint32_t width, uint32_t clusters, uint32_t spc);
uint32_t fat_size_by_iteration(uint32_t width, uint32_t total, uint32_t reserved,
                               uint32_t root_sectors, uint32_t spc);
int32_t fat_get_type(const uint8_t* boot);
void fat_build_mbr(const FAT_FORMAT_PARAM* p, uint8_t* img);
void fat_build_boot_sector(const FAT_FORMAT_PARAM* p, uint8_t* img);
void fat_build_fsinfo(const void* unused1, const void* unused2, uint8_t* img);
// Refuses (-1, with a message) a parameter record whose volume would contradict its FAT width:
// a cluster count outside the width's range, or more clusters than the FAT can hold.
int32_t fat_format_check(const FAT_FORMAT_PARAM* p);
int32_t fat_write_boot_sectors(const FAT_FORMAT_PARAM* p, fat_write_fn write);
int32_t create_fat(const FAT_FORMAT_PARAM* p, const uint8_t* boot, fat_write_fn write);
