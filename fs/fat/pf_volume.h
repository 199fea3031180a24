// The FAT library's volumes: partition tables, boot sector and BPB, the records of entries, chains,
// open files and directories a volume holds, the volume record and the library state with its
// thirteen volumes, partition access.
// Everything here runs in the file-system server task and takes no locks.
#pragma once
#include <cstdint>

#include "pf_base.h"

// ---- partition tables ----
struct PF_PART_ENTRY {
  uint8_t boot;
  uint8_t type;
  uint16_t start_cyl;
  uint8_t start_head;
  uint8_t start_sec;
  uint16_t end_cyl;
  uint8_t end_head;
  uint8_t end_sec;
  uint32_t first;
  uint32_t count;
};
struct PF_PART_TABLE {
  uint32_t sector;
  uint32_t ext_base;
  PF_PART_ENTRY entry[4];
};
enum : int32_t { PF_PT_NOTABLE = 5, PF_PT_EBR_NOTABLE = 6, PF_PT_NOEXT = 7 };
void pf_ptable_parse(const uint8_t* img, uint32_t sector, PF_PART_TABLE* t);
void pf_ptable_build(PF_PART_TABLE* t, uint32_t sector, uint8_t* img);
int32_t pf_ptable_check(uint32_t disk, const uint8_t* img, int* is_table);
int32_t pf_mbr_read(uint32_t disk, PF_PART_TABLE* t);
int32_t pf_ebr_read(uint32_t disk, PF_PART_TABLE* t);
int32_t pf_ptable_write(uint32_t disk, const PF_PART_TABLE* t);
int32_t pf_ptable_clear(uint32_t disk, uint32_t sector);

// ---- boot sector and BPB ----
struct PF_BPB {
  char oem[8];
  uint16_t bytes_per_sector;
  uint8_t sectors_per_cluster;
  uint8_t num_fats;
  uint16_t reserved;
  uint16_t root_entries;
  uint16_t total16;
  uint16_t fat16_size;
  uint16_t sectors_per_track;
  uint32_t hidden;
  uint32_t total32;
  uint16_t heads;
  uint8_t media;
  uint8_t drive_number;
  uint32_t serial;
  uint8_t boot_sig;
  char label[11];
  char fs_type[8];
  uint32_t fat32_size;
  uint16_t ext_flags;
  uint16_t version;
  uint32_t root_cluster;
  uint16_t fsinfo_sector;
  uint16_t backup_boot;
  uint8_t jump[3];
  // derived
  uint8_t fat_copies;
  int8_t fat_type;
  uint8_t sector_shift;
  uint8_t cluster_shift;
  uint16_t root_sectors;
  uint32_t first_fat_sector;
  uint32_t root_start;
  uint32_t first_data_sector;
  uint32_t clusters;
  uint32_t total_sectors;
  uint32_t sectors_per_fat;
};
enum : int8_t { PF_FAT12 = 0, PF_FAT16 = 1, PF_FAT32 = 2 };

// What pf_bpb_from_format builds a BPB from.
struct PF_FORMAT_DESC {
  uint8_t jump[3];
  char oem[8];
  uint16_t bytes_per_sector;
  uint8_t sectors_per_cluster;
  uint8_t num_fats;
  uint16_t reserved;
  uint16_t root_entries;
  uint32_t total_sectors;
  uint8_t media;
  uint16_t sectors_per_track;
  uint16_t heads;
  uint32_t hidden;
  uint32_t serial;
  char label[11];
  char fs_type[8];
  int8_t fat_type;
  uint32_t root_cluster;   // FAT32
  uint16_t fsinfo_sector;  // FAT32
  uint16_t backup_boot;    // FAT32
};

struct PF_VOLUME;
struct PF_HANDLE;
int pf_boot_check(const uint8_t* img, int* valid);
int32_t pf_bpb_parse(const uint8_t* img, PF_BPB* bpb);
int32_t pf_bpb_build(const PF_BPB* bpb, uint8_t* img);
void pf_bpb_derive(PF_BPB* bpb);
int32_t pf_bpb_from_format(const PF_FORMAT_DESC* desc, PF_BPB* bpb);
int pf_fsinfo_check(const uint8_t* img, int* valid);
void pf_fsinfo_values(const uint8_t* img, uint32_t pair[2]);
void pf_fsinfo_build(const uint32_t pair[2], uint8_t* img);
int32_t pf_read_boot(PF_VOLUME* vol);
int32_t pf_fsinfo_read(PF_VOLUME* vol);
int32_t pf_fsinfo_write(PF_VOLUME* vol);
int32_t pf_write_label_sectors(PF_VOLUME* vol, const char* label);

// ---- directory entry record (the name layer builds on it) ----
struct PF_DIRENT {
  pf_wchar long_name[261];
  uint8_t lfn_count;
  uint8_t ordinal;
  uint8_t checksum;
  uint8_t spare;
  char short_name[13];
  uint8_t case_byte;
  uint8_t attr;
  uint8_t ctime_fine;
  uint16_t ctime;
  uint16_t cdate;
  uint16_t adate;
  uint16_t wtime;
  uint16_t wdate;
  uint32_t size;
  PF_VOLUME* vol;
  int32_t path_len;
  uint32_t start_cluster;  // 1 = the root
  uint32_t sector;         // PF_NO_SECTOR for the root
  uint16_t offset;
};
int32_t pf_root_entry(PF_VOLUME* vol, PF_DIRENT* ent);

// ---- cluster chains ----
// A position in a chain: the cluster at a 0-based index.
struct PF_PAIR {
  uint32_t index;
  uint32_t cluster;
};

// The cluster-chain cursor of one file or directory.
struct PF_CHAIN {
  uint32_t reserved;
  uint32_t* start;        // the owner's start-cluster word: 1 the root, 0 an empty file
  uint32_t last;          // last cluster of the chain, 0 while unknown
  uint32_t last_index;
  PF_PAIR remembered;     // where the last transfer ended
  uint32_t* links;        // cluster-link buffer, or null
  uint16_t interval_m1;   // link interval minus one
  uint16_t walked;        // clusters walked since the last recorded link
  uint32_t links_used;
  uint32_t links_cap;
  uint32_t covered;       // highest index the link buffer covers
  PF_PAIR* pair;          // current position of the operation in progress
  PF_VOLUME* vol;
};

// Known places in the chains of a volume: walks start from the nearest one at or before their
// target instead of the chain's first cluster (files closed and opened again between appends,
// directory cursors made afresh for every step of a listing). A place stays true while its chain
// only grows; every free or edit of a chain forgets them all (clusters added at its end keep them).
inline constexpr int PF_HINTS = 8;
struct PF_CHAIN_HINT {
  uint32_t start;   // the chain's first cluster, 0 for an unused slot
  PF_PAIR near[3];  // the furthest place known, the latest one before it, and a lower one
};
// The FAT sector an operation carries through a walk: the sector asked for (the copy in use),
// the sector actually held (another copy after a read error), and the buffer mode (1: write a
// dirty sector back before moving on).
struct PF_FATBUF {
  uint32_t want;
  uint32_t have;
  uint32_t mode;
};

// ---- open files ----
inline constexpr int PF_FILES = 10;
inline constexpr int PF_DIRS = 3;

// Flags of a shared file record.
inline constexpr uint32_t PF_FN_USED = 0x1;
inline constexpr uint32_t PF_FN_VALID = 0x2;
inline constexpr uint32_t PF_FN_SIZE = 0x4;    // size or write time changed
inline constexpr uint32_t PF_FN_ACCESS = 0x8;  // access date changed
inline constexpr uint32_t PF_FN_TAKEN = 0x10000003;

struct PF_LOCK {
  uint16_t flags;   // bit 0 shared, bit 1 exclusive
  uint16_t count;
  uint32_t waiting;
  PF_HANDLE* owner;
  uint32_t sem;
};

struct PF_FNODE {
  uint32_t flags;
  PF_CHAIN chain;
  PF_DIRENT ent;
  PF_LOCK lock;
  uint16_t handles;
};

inline constexpr uint32_t PF_H_USED = 0x1;
inline constexpr uint32_t PF_H_MARK = 0x20000000;

struct PF_HANDLE {
  uint32_t flags;
  uint32_t mode;        // bit 0 w, 1 r, 2 a, 3 +, 4 create only
  PF_FNODE* fnode;
  PF_PAIR walk;
  PF_PAIR pos_pair;
  int32_t last_error;
  uint32_t position;
  uint32_t sector;      // volume sector of the position, PF_NO_SECTOR when not known
  uint32_t sector_index;
  uint16_t offset;
  uint16_t reserved;
  uint16_t locks;
  uint16_t reserved2;
};

// ---- open directories ----
struct PF_DNODE {
  uint32_t flags;       // 0x40000003 in use
  uint16_t refs;
  PF_CHAIN chain;
  PF_DIRENT ent;
};

struct PF_DIR_HANDLE {
  uint32_t flags;       // 0x80000001 in use
  PF_DNODE* dnode;
  PF_PAIR pair;
  uint32_t next;
  uint32_t delivered;
  uint32_t requested;
};

// ---- the cluster plug-in of a volume ----
struct PF_PLUGIN_OPS {
  int32_t (*open)(uint32_t ctx);
  int32_t (*close)(uint32_t ctx);
  int32_t (*mount)(uint32_t ctx, uint32_t mode);
  int32_t (*unmount)(uint32_t ctx, uint32_t mode);
  int32_t (*event)(uint32_t ctx, uint32_t event);
  int32_t (*sixth)(uint32_t ctx);
  int32_t (*allocate)(uint32_t ctx, uint32_t wanted, uint32_t* hint, uint32_t* first,
                      uint32_t* count);
  int32_t (*used)(uint32_t ctx, uint32_t first, uint32_t count);
  int32_t (*freed)(uint32_t ctx, uint32_t first, uint32_t count);
  intptr_t (*request)(uint32_t ctx, uint32_t word, void* record);
};
uint32_t pf_stamp_next(uint32_t stamp, uint8_t low);
uint16_t pf_u16_make(uint16_t word, uint8_t high, uint8_t low);

// ---- the volume record ----
using pf_drverr_fn = int32_t (*)(int32_t code);

// Volume flags.
inline constexpr uint16_t PF_VOL_ATTACHED = 0x1;
inline constexpr uint16_t PF_VOL_MOUNTED = 0x2;
inline constexpr uint16_t PF_VOL_FORMAT_AT_MOUNT = 0x10;
inline constexpr uint16_t PF_VOL_FORMAT_COMPLETE = 0x20;
inline constexpr uint16_t PF_VOL_DISCARD = 0x40;
// A move cut short could not be settled at mount: FAT[1] stays marked unclean.
inline constexpr uint16_t PF_VOL_UNSETTLED = 0x80;
// FSInfo flags.
inline constexpr uint16_t PF_FSI_READ = 0x1;
inline constexpr uint16_t PF_FSI_KEEP = 0x2;
inline constexpr uint16_t PF_FSI_VALID = 0x4;
inline constexpr uint16_t PF_FSI_STALE = 0x100;  // the sector's count is behind the FAT
// Cache mode bits.
inline constexpr uint32_t PF_CACHE_WT_ALL = 0x1;
inline constexpr uint32_t PF_CACHE_OWNERS = 0x2;
inline constexpr uint32_t PF_CACHE_WT_FAT = 0x4;
enum : uint16_t { PF_RING_FAT = 0, PF_RING_DATA = 1 };

struct PF_VOLUME {
  // geometry from the boot sector
  uint16_t bytes_per_sector;
  uint16_t reserved;
  uint16_t root_entries;
  uint8_t sectors_per_cluster;
  uint8_t num_fats;
  uint32_t total_sectors;
  uint32_t sectors_per_fat;
  uint32_t root_cluster;
  uint16_t fsinfo_sector;
  uint16_t backup_boot;
  uint16_t ext_flags;
  uint8_t media;
  int8_t fat_type;
  uint8_t sector_shift;
  uint8_t cluster_shift;
  uint8_t fat_copies;
  uint16_t root_sectors;
  uint32_t first_fat_sector;
  uint32_t root_start;
  uint32_t first_data_sector;
  uint32_t clusters;
  uint32_t free_count;
  uint32_t next_free;
  PF_CHAIN_HINT hints[PF_HINTS];
  uint32_t hint_next;  // the slot a new chain takes
  // open files and directories
  PF_FNODE fnodes[PF_FILES];
  PF_HANDLE handles[PF_FILES];
  PF_DNODE dnodes[PF_DIRS];
  PF_DIR_HANDLE dir_handles[PF_DIRS];
  uint32_t open_files;
  uint32_t open_dirs;
  // sector cache
  uint32_t cache_mode;
  uint16_t fat_units;
  uint16_t data_units;
  PF_BUF* bufs;
  PF_BUF* fat_head;
  PF_BUF* data_head;
  uint16_t ring;
  uint32_t stats[4];   // FAT read, FAT written, data read, data written
  uint8_t* mem;
  uint32_t fat_size;
  uint32_t data_size;
  const void* owner;
  uint32_t page_bytes[2];  // memory of one page of each ring as built; 0 = no ring yet
  char label[12];
  // current directory of context 0
  uint32_t cwd_flags;
  PF_DIRENT cwd;
  // numeric-tail bitmap
  uint32_t tail_words;
  uint32_t tail_word;
  uint32_t* tail_bitmap;
  int32_t last_error;
  int32_t last_driver_error;
  uint32_t config;
  uint16_t flags;
  uint8_t letter;
  uint16_t fsi_flags;
  // cluster-link buffer of the volume
  uint16_t clink_flags;
  uint16_t clink_interval;
  uint32_t* clink_entries;
  uint32_t clink_count;
  uint32_t part;
  pf_drverr_fn drverr;
  uint32_t format_param;
  // cluster plug-in
  int32_t plugin_tid;
  const PF_PLUGIN_OPS* plugin;
  uint32_t plugin_ctx;
  uintptr_t plugin_word;
};

// ---- the library state ----
inline constexpr uint32_t PF_CFG_NOCHECK = 0x10000;
inline constexpr uint32_t PF_CFG_CHECK = 0x20000;

struct PF_CONTEXT {
  PF_VOLUME* cur_vol;
};

struct PF_SYSTEM {
  uint32_t flags;  // bit 0 initialised
  PF_CONTEXT ctx[1];
  uint32_t attached;
  uint32_t mounted;
  uint32_t config;
  uint32_t param;
  int32_t last_error;
  int32_t last_driver_error;
  PF_CODEPAGE_OPS cp;
  uint32_t sfn_mode;
  int32_t (*free_hook)(int32_t drive, uint32_t arg);  // fast free-cluster count
  uint32_t mixed_volume;  // volume labels stored as given, not upper-cased
  PF_VOLUME vol[PF_VOLUMES];
};
extern PF_SYSTEM pf_lib;

// ---- volumes ----
int32_t pf_lib_init(uint32_t config, uint32_t param);
PF_VOLUME* pf_volume_of_letter(int letter);
PF_VOLUME* pf_volume_of_handle(uint32_t handle);
uint32_t pf_volume_handle(const PF_VOLUME* vol);
int32_t pf_check_read(PF_VOLUME* vol);
int32_t pf_check_write(PF_VOLUME* vol);
int32_t pf_media_check(PF_VOLUME* vol);
int32_t pf_attach_drive(PF_DRIVE* drive);
int32_t pf_detach_core(int letter);
int32_t pf_mount_core(int letter);
int32_t pf_unmount_core(int letter, uint32_t mode);
int32_t pf_mount_volume(PF_VOLUME* vol, uint32_t mode);
int32_t pf_unmount_volume(PF_VOLUME* vol, uint32_t mode);
void pf_drop_volume(PF_VOLUME* vol);
void pf_set_current_volume(PF_VOLUME* vol);
PF_VOLUME* pf_get_current_volume();
int32_t pf_get_cwd(PF_VOLUME* vol, PF_DIRENT* out);
int32_t pf_set_cwd(PF_VOLUME* vol, const PF_DIRENT* in);
int32_t pf_is_cwd(PF_VOLUME* vol, uint32_t cluster);
int32_t pf_volume_geometry(uint32_t handle, PF_GEOMETRY* out);
int32_t pf_handle_owner(uint32_t handle);
int32_t pf_last_error();
int32_t pf_last_driver_error(int letter);
int32_t pf_set_plugin(int letter, const PF_PLUGIN_OPS* ops, uintptr_t word);
intptr_t pf_plugin_request(int letter, uint32_t word, void* record);
void pf_media_event(uint32_t event, uintptr_t arg);
void pf_record_error(PF_VOLUME* vol, int32_t err);

// ---- partition access ----
int32_t pf_part_map(PF_VOLUME* vol, int32_t pdm_result);
int32_t pf_part_read(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t count, uint32_t* done);
int32_t pf_part_write(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t count,
                      uint32_t* done);
int32_t pf_part_close(PF_VOLUME* vol, uint32_t mode);
int32_t pf_part_format(PF_VOLUME* vol, uintptr_t param);
int32_t pf_part_discard(PF_VOLUME* vol, uint32_t sector, uint32_t count);
int32_t pf_part_set_event(PF_VOLUME* vol, pdm_event_fn fn, uintptr_t arg);
uint32_t pf_media_present(PF_VOLUME* vol);
uint32_t pf_media_changed(PF_VOLUME* vol);
uint32_t pf_write_protected(PF_VOLUME* vol);
int32_t pf_discard_mode(PF_VOLUME* vol);
void pf_set_error_callback(PF_VOLUME* vol, pf_drverr_fn fn);
int32_t pf_part_detach(PF_VOLUME* vol);

// ---- FAT entries: the parts the volume layer and the cache need ----
int32_t pf_fat_mirror(PF_VOLUME* vol, const void* data, uint32_t first, uint32_t count);
int32_t pf_fat_get_raw(PF_VOLUME* vol, uint32_t cluster, uint32_t* value);
int32_t pf_fat_put_raw(PF_VOLUME* vol, uint32_t cluster, uint32_t value);
int32_t pf_fat_init(PF_VOLUME* vol);
int32_t pf_fat_mark_root(PF_VOLUME* vol);
int32_t pf_clear_root(PF_VOLUME* vol);
void pf_cache_label(PF_VOLUME* vol, const char* label);

// ---- request layer ----
int32_t pf_errnum_of(int32_t err);
