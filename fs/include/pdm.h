// The disk manager: block drivers register their disks here and open partitions of them; the FAT
// library reaches every medium through partition handles only.
#pragma once
#include <cstdint>

// Result codes of the disk manager (its own numbering).
enum : int32_t {
  PDM_OK = 0,
  PDM_EBADARG = 1,      // null argument or invalid handle
  PDM_ENOPART = 7,      // no usable partition entry
  PDM_ENODISK = 8,      // no free handle entry or disk record
  PDM_ENOPARTREC = 10,  // no free handle entry or partition record
  PDM_ENOTOPEN = 12,    // partition not open
  PDM_EBUSY = 13,       // still mounted, or disk not open
  PDM_ENOTMOUNTED = 14,
  PDM_ERANGE = 18,      // sector beyond the partition
  PDM_EDRIVER = 21,     // the driver failed; its own code is booked on the using partition
  PDM_ESECTOR = 22,     // sector size not a multiple of 512
};

inline constexpr int PDM_MAX = 13;
inline constexpr uint32_t PDM_DISK_KIND = 0x300;
inline constexpr uint32_t PDM_PART_KIND = 0x400;

// Media flags of the disk information.
inline constexpr uint32_t PDM_MEDIA_WP = 0x1;
inline constexpr uint32_t PDM_MEDIA_FORMAT_AT_MOUNT = 0x2;
inline constexpr uint32_t PDM_MEDIA_FORMAT_COMPLETE = 0x8;

struct PDM_DISK_INFO {
  uint32_t total_sectors;
  uint16_t cylinders;
  uint8_t heads;
  uint8_t sectors_per_track;
  uint16_t bytes_per_sector;
  uint16_t reserved;
  uint32_t media_flags;
  uint32_t format_param;
};
static_assert(sizeof(PDM_DISK_INFO) == 20);

// The eight operations of a block driver; each answers 0 or the driver's own error code. Sectors
// and counts of the transfers are 512-byte units.
struct PDM_DRIVER_OPS {
  int32_t (*init)(uint32_t disk);
  int32_t (*finalize)(uint32_t disk);
  int32_t (*mount)(uint32_t disk);
  int32_t (*unmount)(uint32_t disk);
  int32_t (*format)(uint32_t disk, uintptr_t param);
  int32_t (*read)(uint32_t disk, void* buf, uint32_t sector, uint32_t count, uint32_t* done);
  int32_t (*write)(uint32_t disk, const void* buf, uint32_t sector, uint32_t count,
                   uint32_t* done);
  int32_t (*info)(uint32_t disk, PDM_DISK_INFO* info);
};

// What the disk table's init function fills in.
struct PDM_DRIVER_AREA {
  const PDM_DRIVER_OPS* ops;
  uint32_t word;
};

// The table a driver opens its disk with; two tables with equal words are the same disk.
struct PDM_DISK_TABLE {
  int32_t (*init)(PDM_DRIVER_AREA* area, uint32_t word);
  uint32_t word;
};

// Where a partition lies: start relative to the table sector that describes it.
struct PDM_PART_INFO {
  uint32_t start;
  uint32_t count;
  uint8_t type;
};

using pdm_discard_fn = int32_t (*)(uint32_t sector, uint32_t count);
using pdm_event_fn = void (*)(uint32_t event, uintptr_t arg);
inline constexpr uint32_t PDM_EVENT_EJECTED = 2;

int32_t pdm_init_diskmanager(uint32_t, uint32_t);

// Disk level.
int32_t pdm_open_disk(const PDM_DISK_TABLE* table, uint32_t* handle);
int32_t pdm_close_disk(uint32_t handle);
int32_t pdm_disk_mount(uint32_t handle);
int32_t pdm_disk_mount_seen(uint32_t handle);
int32_t pdm_disk_unmount(uint32_t handle, uint32_t mode);
int32_t pdm_disk_read(uint32_t handle, void* buf, uint32_t sector, uint32_t count,
                      uint32_t* done);
int32_t pdm_disk_write(uint32_t handle, const void* buf, uint32_t sector, uint32_t count,
                       uint32_t* done);
int32_t pdm_disk_format(uint32_t handle, uintptr_t param);
int32_t pdm_disk_discard(uint32_t handle, uint32_t sector, uint32_t count);
int32_t pdm_set_disk_discard(uint32_t handle, pdm_discard_fn fn);
int32_t pdm_disk_can_discard(uint32_t handle, uint32_t* flag);
int32_t pdm_disk_info(uint32_t handle, PDM_DISK_INFO* info);
int32_t pdm_disk_sector_size(uint32_t handle, uint16_t* size);
int32_t pdm_disk_to_512(uint32_t handle, uint32_t sector, uint32_t count, uint32_t* out_sector,
                        uint32_t* out_count);
int32_t pdm_disk_from_512(uint32_t handle, uint32_t value, uint32_t* out);
int32_t pdm_disk_write_protected(uint32_t handle, uint32_t* flag);
int32_t pdm_disk_media_state(uint32_t handle, uint32_t* flag);
int32_t pdm_disk_media_changed(uint32_t handle, uint32_t* flag);
int32_t pdm_disk_in_use(uint32_t handle, uint32_t* flag);
int32_t pdm_disk_set_user(uint32_t handle, uint32_t part);
uint32_t pdm_disk_driver_word(uint32_t handle);
uint32_t pdm_disk_block(uint32_t handle);
// Media reports of the block drivers, from their own tasks.
void pdm_disk_media_inserted(uint32_t handle);
void pdm_disk_media_ejected(uint32_t handle);
void pdm_notify(uint32_t disk, uint32_t event);

// Partition level.
int32_t pdm_open_partition(uint32_t disk, uint32_t number, uint32_t* handle);
int32_t pdm_close_partition(uint32_t handle);
int32_t pdm_part_mount(uint32_t handle);
int32_t pdm_part_unmount(uint32_t handle, uint32_t mode);
int32_t pdm_part_format(uint32_t handle, uintptr_t param);
int32_t pdm_part_read(uint32_t handle, void* buf, uint32_t sector, uint32_t count,
                      uint32_t sector_size, uint32_t* done);
int32_t pdm_part_write(uint32_t handle, const void* buf, uint32_t sector, uint32_t count,
                       uint32_t sector_size, uint32_t* done);
int32_t pdm_part_discard(uint32_t handle, uint32_t sector, uint32_t count, uint32_t sector_size);
int32_t pdm_part_disk_info(uint32_t handle, PDM_DISK_INFO* info);
int32_t pdm_part_info(uint32_t handle, PDM_PART_INFO* info);
int32_t pdm_part_disk(uint32_t handle, uint32_t* disk);
int32_t pdm_part_write_protected(uint32_t handle, uint32_t* flag);
int32_t pdm_part_media_state(uint32_t handle, uint32_t* flag);
int32_t pdm_part_media_changed(uint32_t handle, uint32_t* flag);
int32_t pdm_part_can_discard(uint32_t handle, uint32_t* flag);
int32_t pdm_part_set_event(uint32_t handle, pdm_event_fn fn, uintptr_t arg);
void pdm_part_set_error(uint32_t handle, int32_t code);
int32_t pdm_part_get_error(uint32_t handle);
