// The non-volatile object store: five numbered binary objects per instance, each with its CRC-32,
// in a partition of 512-byte sectors behind a meta area (header, object table, sector
// allocation table). Instance 0 "nvd-pref" keeps the preferences on translation-layer partition
// 0, instance 1 "nvd-calib" the calibration data on partition 1 (sector-media partitions 11 and
// 12 when the system boots from a card).
//
// Partition format, words little-endian: with N sectors and M = ceil((108 + 4N) / 512) meta
// sectors, sector 0 begins with the header (NVD_META), the allocation table of N words follows
// at byte 108 (0 free, 0xFFFFFFFE meta, 0xFFFFFFF8 an object's last sector, else the next
// sector of the object), zeros up to M sectors; objects lie in sectors M to N - 1.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int NVD_INSTANCES = 2;
inline constexpr int NVD_OBJECTS = 5;
inline constexpr uint32_t NVD_SECTOR = 512;
inline constexpr uint32_t NVD_OAT_FREE = 0;
inline constexpr uint32_t NVD_OAT_META = 0xFFFFFFFEu;
inline constexpr uint32_t NVD_OAT_LAST = 0xFFFFFFF8u;

enum : int {
  NVD_ERR_READ = -21,
  NVD_ERR_WRITE = -22,
  NVD_ERR_META_WRITE = -23,
  NVD_ERR_NOMEM = -24,
  NVD_ERR_FULL = -25,
  NVD_ERR_META_RESET = -27,
  NVD_ERR_INSTANCE = -28,
  NVD_ERR_PART_INIT = -29,
  NVD_ERR_SMALL = -30,
  NVD_ERR_ID = -31,
  NVD_ERR_ABSENT = -32,
  NVD_ERR_POOL = -33,
  NVD_ERR_NODE = -34,
  NVD_ERR_CRC = -60,
  NVD_ERR_ERASE = -100,
};

struct NVD_OBJ {
  uint32_t size;   // bytes, 0 absent
  uint32_t first;  // first sector
  uint32_t count;  // sectors
  uint32_t crc;    // CRC-32 of the size bytes
};
static_assert(sizeof(NVD_OBJ) == 16);

struct NVD_META {
  uint32_t magic;  // "NVD0" or "NVD1"
  uint32_t reserved;
  uint32_t meta_size;  // 108 + 4N
  NVD_OBJ obj[NVD_OBJECTS];
  uint32_t first_meta;
  uint32_t meta_sectors;
  uint32_t free;
  uint32_t crc;  // over meta_size bytes with this field 0
};
static_assert(sizeof(NVD_META) == 108);
static_assert(offsetof(NVD_META, obj) == 12 && offsetof(NVD_META, first_meta) == 92);
static_assert(offsetof(NVD_META, crc) == 104);

struct NVD_INFO {
  uint32_t meta_sectors;
  uint32_t objects;
  uint32_t present;
  uint32_t free;
  NVD_OBJ obj[NVD_OBJECTS];
};
static_assert(sizeof(NVD_INFO) == 96);

int nvd_init_lock(int inst);
int nvd_deinit_lock(int inst);
int nvd_api_init(int inst);
int nvd_api_deinit(int inst);
int nvd_api_load(int inst, int id, void* buf, uint32_t size);
// Writes the object into an open file of the file API.
int nvd_api_load_to_file(int inst, int id, uint32_t size, void* file);
int nvd_api_save(int inst, int id, const void* buf, uint32_t size);
int nvd_api_erase(int inst, int id);
int nvd_api_get_size(int inst, int id);
int nvd_api_erase_all(int inst);
int nvd_api_get_info(int inst, NVD_INFO* info);

// Fills the storage layer's object-store entries.
void nvd_storage_link();
