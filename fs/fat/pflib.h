// The FAT library's own records and operations: the library state with its thirteen volume
// records, the sector cache, partition access, boot sector and BPB, string descriptors and the
// code-page hooks. Everything here runs in the file-system server task and takes no locks; what
// the library needs of the operating system goes through pf_os (one small table of operations).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "arch/le.h"
#include "pdm.h"
#include "pf.h"

// ---- result codes of the library ----
enum : int32_t {
  PF_OK = 0,
  PF_E_BADPATH = 1,
  PF_E_BADNAME = 2,
  PF_E_NOTFOUND = 3,
  PF_E_NOVOLSLOT = 4,
  PF_E_DIRFULL = 5,
  PF_E_FULL = 6,
  PF_E_NOTFAT = 7,
  PF_E_EXISTS = 8,
  PF_E_NOTMOUNTED = 9,
  PF_E_ARG = 10,
  PF_E_WP = 11,
  PF_E_NOTFAT32 = 12,
  PF_E_CHAIN = 13,
  PF_E_CLUSTER = 14,
  PF_E_FATTYPE = 15,
  PF_E_RANGE = 16,
  PF_E_IO = 17,
  PF_E_LETTER = 18,
  PF_E_OPEN = 19,
  PF_E_NOTDIR = 20,
  PF_E_NORECORD = 21,
  PF_E_NOHANDLE = 22,
  PF_E_ISDIR = 23,
  PF_E_RDONLY = 24,
  PF_E_ACCESS = 25,
  PF_E_NOTSUP = 26,
  PF_E_EOF = 28,
  PF_E_NOTEMPTY = 29,
  PF_E_NOCACHE = 30,
  PF_E_OTHERVOL = 31,
  PF_E_OTHERDIR = 32,
  PF_E_LFN = 33,
  PF_E_NOSECTOR = 34,
  PF_E_NOLETTER = 35,
  PF_E_FSIOFF = 36,
  PF_E_TOOBIG = 37,
  PF_E_BADHANDLE = 38,
  PF_E_LOCK = 39,
  PF_E_NOPLUGIN = 40,
  PF_E_PLUGIN = 41,
  PF_E_DRIVER = 4096,
  PF_E_PDM = -1,
};

inline constexpr int PF_VOLUMES = 13;
inline constexpr uint32_t PF_VOLUME_KIND = 0x600;
inline constexpr uint32_t PF_UNKNOWN = 0xFFFFFFFFu;

// ---- the operating system as the library sees it ----
struct PF_OS_OPS {
  int32_t (*get_tid)(int32_t* id);   // the calling task; 0 or a negative error
  void (*cpu_lock)();                // short sections shared with other tasks
  void (*cpu_unlock)();
  void (*pause)();                   // let other tasks run for a moment
  void* (*mem_get)(uint32_t size);   // a block of the cached heap, or null
  int32_t (*mem_rel)(void* block);   // 0, or negative
  void (*print)(const char* line);   // one line of the debug print
  // The clock: {full year, month, day} and {hour, minute, second, 1}.
  void (*get_clock)(uint16_t date[3], uint16_t time[4]);
  // The semaphore behind a file lock (initial and maximum count 1): id or negative; taking it
  // never waits.
  int32_t (*sem_create)();
  int32_t (*sem_take)(uint32_t id);
  int32_t (*sem_give)(uint32_t id);
  int32_t (*sem_delete)(uint32_t id);
};
// Installs the operations of a kernel (null: a single task and no kernel, as on the host).
void pf_os_install(const PF_OS_OPS* ops);
int32_t pf_os_get_tid(int32_t* id);
void pf_os_lock();
void pf_os_unlock();
void pf_os_pause();
void* pf_os_mem_get(uint32_t size);
void pf_os_get_clock(uint16_t date[3], uint16_t time[4]);
int32_t pf_os_sem_create();
int32_t pf_os_sem_take(uint32_t id);
int32_t pf_os_sem_give(uint32_t id);
int32_t pf_os_sem_delete(uint32_t id);
int32_t pf_os_mem_rel(void* block);
void pf_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The last line printed (kept for diagnostics and tests).
const char* pf_last_print();

// ---- string and memory routines ----
int pf_toupper(int c);
void pf_memcpy(void* dst, const void* src, uint32_t n);
void pf_memset(void* dst, int value, uint32_t n);
int pf_memcmp(const void* a, const void* b, uint32_t n);
uint32_t pf_strlen(const char* s);
uint32_t pf_strnlen(const char* s, uint32_t n);
void pf_strcpy(char* dst, const char* src);
void pf_strncpy(char* dst, const char* src, uint32_t n);
const char* pf_strchr(const char* s, int c);
void pf_strcat(char* dst, const char* src);
int pf_strcmp(const char* a, const char* b);
int pf_strncmp(const char* a, const char* b, uint32_t n);
uint32_t pf_wcslen(const pf_wchar* s);
void pf_wcscpy(pf_wchar* dst, const pf_wchar* src);
void pf_wcsncpy(pf_wchar* dst, const pf_wchar* src, uint32_t n);
int pf_wcscmp(const pf_wchar* a, const pf_wchar* b);
int pf_wcsncmp(const pf_wchar* a, const pf_wchar* b, uint32_t n);

// ---- code-page hooks ----
struct PF_CODEPAGE_OPS {
  uint32_t (*to_ucs)(const uint8_t* bytes, pf_wchar* out);     // bytes taken << 16 | 2
  uint32_t (*from_ucs)(const pf_wchar* unit, uint8_t* out);    // bytes written << 16 | 2
  int (*charlen)(const uint8_t* bytes);                        // 1 or 2
  int (*byte_class)(uint8_t byte, int cls);                    // 1 lead, 2 trail
  int (*maxlen)();
  int (*sixth)();
};
extern const PF_CODEPAGE_OPS pf_cp932_ops;
uint32_t pf_cp932_to_ucs(const uint8_t* bytes, pf_wchar* out);
uint32_t pf_cp932_from_ucs(const pf_wchar* unit, uint8_t* out);
int pf_cp932_charlen(const uint8_t* bytes);
int pf_cp932_byte_class(uint8_t byte, int cls);
int pf_cp932_maxlen();
int pf_cp932_sixth();
int32_t pf_lib_init_entry(uint32_t config, uint32_t param);
// The double-byte part of code page 932: 45 rows (lead bytes) x 189 columns (trail 0x40-0xFC).
inline constexpr int CP932_ROWS = 45;
inline constexpr int CP932_COLS = 189;
extern const uint16_t pf_cp932_table[CP932_ROWS][CP932_COLS];
extern const uint8_t pf_cp932_leads[CP932_ROWS];

// ---- string descriptors ----
struct PF_STR {
  const uint8_t* head;
  const uint8_t* tail;
  uint32_t mode;  // 1 = 8-bit code-page text, 2 = UTF-16
};
inline constexpr uint32_t PF_STR_8BIT = 1;
inline constexpr uint32_t PF_STR_WIDE = 2;
int32_t pf_str_init(PF_STR* s, const void* p, uint32_t mode);
void pf_str_set_mode(PF_STR* s, uint32_t mode);
uint32_t pf_str_mode(const PF_STR* s);
const uint8_t* pf_str_ptr(const PF_STR* s, int which);
uint16_t pf_str_bytes(const PF_STR* s);
uint16_t pf_str_chars(const PF_STR* s, int which);
const uint8_t* pf_str_skip(PF_STR* s, int16_t n);
int pf_str_cmp_ascii(const PF_STR* s, const char* lit);
int pf_str_cmp_wide(const PF_STR* s, const pf_wchar* lit);
int pf_str_ncmp_ascii(const PF_STR* s, const char* lit, int which, uint32_t offset, uint32_t n);
void pf_str_upper_copy(const PF_STR* s, uint32_t n, uint8_t* out);
uint32_t pf_open_mode(const char* mode);
uint32_t pf_open_mode_wide(const pf_wchar* mode);
int pf_copy_bytes(const void* src, uint32_t len, void* dst);
uint32_t pf_make_pair(uint32_t high, uint32_t low);
void pf_split_pair(uint32_t word, uint16_t* high, uint16_t* low);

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

// ---- sector cache ----
void pf_cache_layout(PF_VOLUME* vol, PF_BUF* bufs, uint8_t* mem, uint16_t fat_units,
                     uint16_t data_units);
void pf_cache_set_fat_size(PF_VOLUME* vol, uint32_t s);
void pf_cache_set_data_size(PF_VOLUME* vol, uint32_t s);
int32_t pf_cache_init(PF_VOLUME* vol);
int32_t pf_get_page(PF_VOLUME* vol, uint16_t ring, uint32_t sector, PF_BUF** page, int* found);
int32_t pf_fat_get_page(PF_VOLUME* vol, uint32_t sector, PF_BUF** page);
int32_t pf_data_get_page(PF_VOLUME* vol, uint32_t sector, PF_BUF** page);
// Bytes of memory behind a page (what a scratch user may fill).
uint32_t pf_page_capacity(const PF_VOLUME* vol, const PF_BUF* page);
int32_t pf_fat_fetch(PF_VOLUME* vol, uint32_t sector, PF_BUF** page);
int32_t pf_data_fetch(PF_VOLUME* vol, uint32_t sector, PF_BUF** page, int owner_flag);
int32_t pf_data_fetch_owned(PF_VOLUME* vol, uint32_t sector, PF_BUF** page, int owner_flag);
int32_t pf_data_fetch_for_write(PF_VOLUME* vol, uint32_t sector, PF_BUF** page, int owner_flag);
void pf_page_dirty(PF_VOLUME* vol, PF_BUF* page, uint32_t n);
int32_t pf_fat_page_done(PF_VOLUME* vol, PF_BUF* page);
int32_t pf_data_page_done(PF_VOLUME* vol, PF_BUF* page, int owner_flag);
int32_t pf_page_write_back(PF_VOLUME* vol, PF_BUF* page);
void pf_page_release(PF_BUF** ring, PF_BUF* page);
void pf_fat_release(PF_VOLUME* vol, PF_BUF* page);
void pf_data_release(PF_VOLUME* vol, PF_BUF* page);
int32_t pf_cache_flush_fat(PF_VOLUME* vol);
int32_t pf_cache_flush_data(PF_VOLUME* vol);
int32_t pf_cache_flush(PF_VOLUME* vol);
int32_t pf_cache_flush_owner(PF_VOLUME* vol, const void* owner);
int32_t pf_cache_write_through_on(PF_VOLUME* vol);
void pf_cache_write_through_off(PF_VOLUME* vol);
void pf_cache_invalidate(PF_VOLUME* vol);
PF_BUF* pf_data_find(PF_VOLUME* vol, uint32_t sector);
// Copies bytes of a sector that the most recently used data page holds; 0 when it holds none.
int pf_data_peek(PF_VOLUME* vol, uint32_t sector, uint32_t offset, void* out, uint32_t len);
int32_t pf_fat_write_sector(PF_VOLUME* vol, const void* mem, uint32_t sector);
int32_t pf_data_write_sector(PF_VOLUME* vol, const void* mem, uint32_t sector);
int32_t pf_read_direct(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t count,
                       uint32_t* done);
int32_t pf_write_direct(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t count,
                        uint32_t* done);
int32_t pf_fat_read_bytes(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t offset,
                          uint32_t len);
int32_t pf_fat_write_bytes(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t offset,
                           uint32_t len);
int32_t pf_data_read_part(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t offset,
                          uint32_t len, uint32_t* done, int owner_flag);
int32_t pf_data_write_part(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t offset,
                           uint32_t len, uint32_t* done, int owner_flag, int partial);
int32_t pf_data_read(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t bytes,
                     uint32_t* done, int owner_flag);
int32_t pf_data_write(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t bytes,
                      uint32_t* done, int owner_flag, int partial);
void pf_cache_stats(PF_VOLUME* vol, uint32_t* fat_read, uint32_t* fat_written,
                    uint32_t* data_read, uint32_t* data_written);
void pf_cache_stats_reset(PF_VOLUME* vol);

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

// ---- names ----
inline constexpr uint32_t PF_NAME_UNITS = 260;

// The 32-byte short entry and long-name entry as they lie in a directory.
struct FAT_SFN_ENTRY {
  uint8_t name[11];
  uint8_t attr;
  uint8_t case_byte;
  uint8_t ctime_fine;
  uint8_t ctime[2];
  uint8_t cdate[2];
  uint8_t adate[2];
  uint8_t cluster_hi[2];
  uint8_t wtime[2];
  uint8_t wdate[2];
  uint8_t cluster_lo[2];
  uint8_t size[4];
};
static_assert(sizeof(FAT_SFN_ENTRY) == 32);
static_assert(offsetof(FAT_SFN_ENTRY, cluster_hi) == 20 && offsetof(FAT_SFN_ENTRY, size) == 28);
struct FAT_LFN_ENTRY {
  uint8_t ordinal;
  uint8_t name1[10];
  uint8_t attr;
  uint8_t type;
  uint8_t checksum;
  uint8_t name2[12];
  uint8_t cluster[2];
  uint8_t name3[4];
};
static_assert(sizeof(FAT_LFN_ENTRY) == 32);
static_assert(offsetof(FAT_LFN_ENTRY, checksum) == 13 && offsetof(FAT_LFN_ENTRY, name3) == 28);

// A name or pattern made ready for matching: upper-cased UTF-16.
struct PF_PATTERN {
  pf_wchar text[PF_NAME_UNITS + 2];
  uint16_t len;
  uint8_t wild;
  uint8_t star_dot;  // "*.": short names without an extension
};

int pf_char_ok(uint32_t c, int bit);
void pf_pack_sfn(const char* text, uint8_t attr, uint8_t out[11]);
int32_t pf_unpack_sfn(const uint8_t in[11], uint8_t attr, char out[13]);
uint8_t pf_sfn_checksum(const char* text);
uint8_t pf_sfn_checksum_raw(const uint8_t name[11]);
void pf_lfn_clear(PF_DIRENT* ent);
int32_t pf_lfn_gather(PF_DIRENT* ent, const uint8_t e[32], int backwards);
void pf_lfn_build(const PF_DIRENT* ent, uint32_t k, uint8_t out[32]);
bool pf_lfn_valid(const PF_DIRENT* ent);
void pf_lfn_from_case(PF_DIRENT* ent);
uint32_t pf_str_to_wide(const PF_STR* s, pf_wchar* out, uint32_t max);
uint32_t pf_str_to_8bit(const PF_STR* s, uint8_t* out, uint32_t max);
uint32_t pf_str_units(const PF_STR* s);
int32_t pf_make_short_name(const PF_STR* name, char out[13], int* needs_long);
int pf_parse_tail(const char* text, uint32_t* n, int* tilde, int* last);
int32_t pf_set_tail(char* text, uint32_t n);
void pf_pattern_init(PF_PATTERN* pat, const PF_STR* s);
void pf_pattern_star(PF_PATTERN* pat);
int pf_pattern_match_units(const PF_PATTERN* pat, const pf_wchar* name, uint32_t n);
int pf_name_match(const PF_DIRENT* ent, const PF_PATTERN* pat);
int pf_wild_match(const pf_wchar* pattern, const pf_wchar* name);
int pf_attr_match(uint32_t mask, uint8_t attr);
void pf_clock_date(uint16_t* date, uint16_t* time);
uint16_t pf_date_encode(uint32_t year, uint32_t month, uint32_t day);
void pf_date_decode(uint16_t date, uint16_t* year, uint16_t* month, uint16_t* day);
void pf_dirent_from_sfn(PF_DIRENT* ent, const uint8_t e[32]);
void pf_sfn_from_dirent(const PF_DIRENT* ent, uint8_t e[32]);

// ---- FAT entries and cluster chains ----
uint32_t pf_fat_bad_value(const PF_VOLUME* vol);
uint32_t pf_fat_eoc_min(const PF_VOLUME* vol);
uint32_t pf_fat_eoc_value(const PF_VOLUME* vol);
uint32_t pf_fat_mask(const PF_VOLUME* vol);
int32_t pf_fat_load_sector(PF_VOLUME* vol, uint32_t sector, PF_BUF** page, uint32_t* held);
void pf_fatbuf_init(PF_FATBUF* buf, uint32_t mode);
int32_t pf_fat_load(PF_VOLUME* vol, PF_FATBUF* buf, uint32_t cluster);
int32_t pf_fat_get(PF_VOLUME* vol, uint32_t cluster, uint32_t* value, PF_FATBUF* buf);
int32_t pf_fat_put(PF_VOLUME* vol, uint32_t cluster, uint32_t value, PF_FATBUF* buf);
int32_t pf_fatbuf_flush(PF_VOLUME* vol, PF_FATBUF* buf);

void pf_pair_clear(PF_PAIR* p);
void pf_chain_init(PF_CHAIN* ch, PF_PAIR* pair, PF_VOLUME* vol, uint32_t* start);
void pf_chain_reset(PF_CHAIN* ch, uint32_t* start);
void pf_chain_bind(PF_CHAIN* ch, PF_PAIR* pair);
void pf_chain_remember(PF_CHAIN* ch, const PF_PAIR* pair);
// Clusters from `index` on were freed: what the cursor knew about them is forgotten.
void pf_chain_forget_from(PF_CHAIN* ch, uint32_t index);
int32_t pf_chain_next(PF_CHAIN* ch, uint32_t c, uint32_t i, uint32_t* next, PF_FATBUF* buf);
int32_t pf_chain_set(PF_CHAIN* ch, uint32_t c, uint32_t i, uint32_t value, int update,
                     PF_FATBUF* buf);
int32_t pf_chain_walk(PF_CHAIN* ch, uint32_t target, int mode, uint32_t extra,
                      uint32_t* first_new, uint32_t* out);
int32_t pf_chain_map(PF_CHAIN* ch, uint32_t s, int mode, uint32_t bytes, uint32_t* sector,
                     uint32_t* count, uint32_t* fresh);
int32_t pf_chain_sector(PF_CHAIN* ch, uint32_t s, int extend, uint32_t* sector,
                        uint32_t* fresh);
int32_t pf_chain_sector_alloc(PF_CHAIN* ch, uint32_t s, uint32_t bytes, uint32_t* sector,
                              uint32_t* count);
int32_t pf_chain_run(PF_CHAIN* ch, uint32_t s, uint32_t bytes, uint32_t* sector, uint32_t* nsec);
int32_t pf_chain_count(PF_CHAIN* ch, uint32_t bytes, uint32_t* n);
int32_t pf_chain_length(PF_CHAIN* ch, uint32_t* n);
int32_t pf_chain_advance(PF_CHAIN* ch, uint32_t a, uint32_t b, uint32_t* last, uint32_t* next);
int32_t pf_chain_free(PF_CHAIN* ch, uint32_t first, uint32_t index, uint32_t bytes);
int32_t pf_cluster_alloc(PF_CHAIN* ch, uint32_t n, uint32_t x, uint32_t* first, uint32_t* last);
int32_t pf_alloc_bytes(PF_CHAIN* ch, uint32_t bytes, uint32_t* first, uint32_t* last,
                       uint32_t* got);
int32_t pf_search_free(PF_VOLUME* vol, uint32_t start, uint32_t end, uint32_t n, uint32_t* first,
                       uint32_t* last);
int32_t pf_chain_find_prev(PF_VOLUME* vol, uint32_t c, uint32_t v, uint32_t* out);
int32_t pf_prev_sector(uint32_t* out, PF_VOLUME* vol, uint32_t s);
int32_t pf_clink_lookup(PF_CHAIN* ch, uint32_t index, uint32_t* out, int* found);
int32_t pf_free_count(PF_VOLUME* vol, uint32_t* out);
// True only when the FAT itself has no free cluster (a cached count of 0 is checked).
bool pf_known_full(PF_VOLUME* vol);
int32_t pf_fsinfo_update(PF_VOLUME* vol);
// Writes the FSInfo count when the FAT changed since it was last written.
int32_t pf_fsinfo_flush(PF_VOLUME* vol);
int32_t pf_read_fat_entries(uint32_t handle, uint32_t start, uint32_t count, int32_t* values,
                            uint32_t* done);
int32_t pf_find_free_run(uint32_t handle, uint32_t start, uint32_t count, uint32_t* first,
                         uint32_t* length);

// ---- directories ----
inline constexpr uint32_t PF_DIR_NOINDEX = 999999;

// A cursor over the entries of one directory.
struct PF_DIR_CURSOR {
  uint32_t index;
  PF_VOLUME* vol;
  PF_CHAIN chain;
  int32_t sec_index;   // directory sector of the current entry, -1 none
  uint32_t sector;     // its volume sector, PF_NO_SECTOR beyond the end
  uint16_t offset;
  uint16_t mask;       // entries per sector - 1
  uint8_t entry[32];   // the current entry as last read
  uint8_t shift;       // log2 of entries per sector
  uint32_t start;      // the directory's start cluster, which the chain walks from
  PF_PAIR pair;
};

int32_t pf_dir_init(PF_DIR_CURSOR* cur, PF_VOLUME* vol, uint32_t start, uint32_t index);
// A cursor standing on a known entry (for deletion): it can step back, not forward.
void pf_dir_at(PF_DIR_CURSOR* cur, PF_VOLUME* vol, uint32_t sector, uint16_t offset);
int32_t pf_dir_seek(PF_DIR_CURSOR* cur, uint32_t index, int extend);
int32_t pf_dir_next(PF_DIR_CURSOR* cur, int extend);
int32_t pf_dir_reread(PF_DIR_CURSOR* cur);
int32_t pf_dir_prev(PF_DIR_CURSOR* cur);
int pf_dir_at_end(PF_DIR_CURSOR* cur);
// The at-end test that also reports a read failure of the next sector.
int32_t pf_dir_end_check(PF_DIR_CURSOR* cur, int* end);
// Steps the cursor over the entries from where it stands up to the directory's end or its first
// never-used entry, deleted and long-name entries included, until `visit` returns true for one.
template <typename Visit>
int32_t pf_dir_each(PF_DIR_CURSOR* cur, Visit visit) {
  for (;;) {
    int end = 0;
    int32_t rc = pf_dir_end_check(cur, &end);
    if (rc) return rc;
    if (end || cur->entry[0] == 0) return PF_OK;
    if (visit(cur->entry)) return PF_OK;
    rc = pf_dir_next(cur, 0);
    if (rc == PF_E_RANGE) return PF_OK;
    if (rc) return rc;
  }
}
// A live file's or directory's short entry: neither deleted, nor a long-name part, nor a label.
inline bool pf_is_file_entry(const uint8_t* e) {
  return e[0] != 0xE5 && (e[11] & 0x0F) != 0x0F && !(e[11] & 0x08);
}
void pf_dir_fill_entry(PF_DIR_CURSOR* cur, PF_DIRENT* ent);
int32_t pf_dir_search(PF_DIR_CURSOR* cur, PF_DIRENT* out, const PF_PATTERN* pat, uint32_t mask,
                      int* found, uint32_t* index, uint32_t* count, int start_mode);
int32_t pf_dir_lookup(PF_VOLUME* vol, uint32_t start, PF_DIRENT* out, uint32_t from,
                      const PF_PATTERN* pat, uint32_t mask, uint32_t* count, uint32_t* index);
int32_t pf_find_by_cluster(PF_DIR_CURSOR* cur, PF_DIRENT* out, uint32_t cluster, int* found);
PF_VOLUME* pf_volume_of_path(const PF_STR* path);
const uint8_t* pf_path_after_drive(const PF_STR* path);
int32_t pf_next_component(const PF_STR* path, const uint8_t** pos, PF_STR* comp, int wild);
int32_t pf_split_path(const PF_STR* path, PF_STR* dir, PF_STR* last, int wild);
int32_t pf_walk_path(PF_DIRENT* out, PF_VOLUME* vol, const PF_STR* path, int wild,
                     int stop_before_last, PF_STR* last);
int32_t pf_find_entry(PF_DIRENT* out, PF_VOLUME* vol, const PF_STR* path);
int32_t pf_find_parent(PF_DIRENT* out, PF_VOLUME* vol, const PF_STR* path, PF_STR* last);
int32_t pf_find_free_slots(PF_DIRENT* out, uint32_t n, PF_VOLUME* vol, uint32_t dir_start,
                           uint32_t sectors[2], const PF_PATTERN* name, uint32_t mask,
                           uint32_t* index);
PF_DNODE* pf_find_open_dir(const PF_DIRENT* ent);
void pf_dir_reset(PF_VOLUME* vol);

// ---- entries, mkdir and rmdir ----
// What a mkdir reports about the directory it made.
struct PF_MKDIR_INFO {
  int32_t parent_len;
  uint32_t parent_start;
  uint32_t slot;
  PF_DIRENT ent;
};
int32_t pf_unique_tail(char* text, uint32_t dir_start, PF_VOLUME* vol);
int32_t pf_new_entry(PF_DIRENT* rec, const PF_STR* name, uint8_t attr, int set_times,
                     const PF_DIRENT* parent, PF_VOLUME* vol);
int32_t pf_write_sfn(PF_DIRENT* rec, int set_archive);
int32_t pf_write_entry(PF_DIRENT* rec, const uint32_t sectors[2], int set_archive);
int32_t pf_delete_entry(PF_DIRENT* rec, PF_DIR_CURSOR* cur);
int32_t pf_init_dir_cluster(PF_VOLUME* vol, uint32_t first, uint32_t n, int dots,
                            const PF_DIRENT* rec, const PF_DIRENT* parent);
int32_t pf_mkdir_core(PF_VOLUME* vol, const PF_STR* path, PF_MKDIR_INFO* info);
int32_t pf_mkdir_path(const PF_STR* path, PF_MKDIR_INFO* info);
int32_t pf_rmdir_empty(PF_VOLUME* vol, PF_DIRENT* rec, PF_DIR_CURSOR* at);
int32_t pf_rmdir_core(const PF_STR* path);
int32_t pf_set_attr_core(PF_DIRENT* rec, uint32_t word);

// ---- open files ----
// The cluster-link buffer a caller hands to a file.
struct PF_CLINK_DESC {
  uint32_t* entries;
  uint32_t count;
  uint16_t interval_m1;
};
// The state of an open file.
struct PF_FSTAT {
  uint32_t size;
  uint32_t position;
  uint32_t allocated_beyond;  // bytes allocated beyond the size
  uint32_t whole_slack;       // whole clusters after the one holding the last byte, in bytes
  uint32_t lock_flags;
  PF_HANDLE* owner;
  uint32_t handle_locks;
  uint32_t file_locks;
};
bool pf_handle_valid(const PF_HANDLE* h);
int32_t pf_handle_check(PF_HANDLE* h);
void pf_handle_record(PF_HANDLE* h, int32_t rc);
void pf_handle_seek_raw(PF_HANDLE* h, uint32_t pos);
void pf_handle_pair_clear(PF_HANDLE* h);
void pf_handle_bind(PF_HANDLE* h);
void pf_handle_unbind(PF_HANDLE* h);
void pf_fnode_forget(PF_FNODE* fn, uint32_t index);
PF_FNODE* pf_fnode_get(PF_VOLUME* vol, const PF_DIRENT* ent);
int32_t pf_file_is_open(const PF_DIRENT* ent);
const PF_DIRENT* pf_find_open(const PF_DIRENT* ent);
int32_t pf_open_entry(PF_DIRENT* ent, uint32_t mode, PF_HANDLE** out);
int32_t pf_open_core(const PF_STR* path, uint32_t mode, PF_HANDLE** out);
int32_t pf_close_core(PF_HANDLE* h);
int32_t pf_remove_entry(PF_DIRENT* ent);
int32_t pf_remove_entry_checked(PF_VOLUME* vol, PF_DIRENT* ent);
int32_t pf_remove_core(const PF_STR* path);
int32_t pf_handle_error(PF_HANDLE* h);
int32_t pf_feof_core(PF_HANDLE* h);
int32_t pf_ftell_core(PF_HANDLE* h, uint32_t* pos);
int32_t pf_fsetclstlink_core(PF_HANDLE* h, uint32_t mode, const PF_CLINK_DESC* desc);
int32_t pf_flock_acquire(PF_HANDLE* h, PF_HANDLE* owner);
void pf_flock_release(PF_HANDLE* h);
void pf_flock_reset();
int32_t pf_flock_count();
int32_t pf_lock_core(PF_HANDLE* h, uint32_t mode);
int32_t pf_fstat_handle(PF_HANDLE* h, PF_FSTAT* out);
void pf_volume_files_reset(PF_VOLUME* vol);

// ---- file data ----
int32_t pf_read_core(void* buf, uint32_t size, uint32_t count, PF_HANDLE* h, uint32_t* items);
int32_t pf_write_core(const void* buf, uint32_t size, uint32_t count, PF_HANDLE* h,
                      uint32_t* items);
int32_t pf_write_bytes(PF_HANDLE* h, const void* buf, uint32_t n, uint32_t* written);
int32_t pf_alloc_at_end(PF_HANDLE* h, uint32_t n, uint32_t* bytes, uint32_t* first_sector);
int32_t pf_seek_core(PF_HANDLE* h, int32_t offset, int32_t origin);
int32_t pf_setpos_core(PF_HANDLE* h, const uint64_t* pos);
int32_t pf_fsync_core(PF_HANDLE* h);
int32_t pf_prealloc_core(PF_HANDLE* h, uint32_t n, uint32_t* reserved);
int32_t pf_trim_clusters(PF_HANDLE* h);
int32_t pf_trim_core(PF_HANDLE* h);
int32_t pf_extend_to(PF_VOLUME* vol, PF_HANDLE* h, uint32_t s, int flush);
int32_t pf_setsize_core(PF_HANDLE* h, uint32_t s);
int32_t pf_setsize_path(const PF_STR* path, uint32_t s);
int32_t pf_slack_bytes(PF_HANDLE* h, uint32_t* out);

// ---- rename, attributes, time stamps, status, current directory ----
// Time stamps: creation, write and access, full years; 0xFFFF in a field keeps the stored value.
struct PF_TIMES {
  uint16_t c_year, c_month, c_day, c_hour, c_minute, c_second, c_fine;
  uint16_t w_year, w_month, w_day, w_hour, w_minute, w_second, w_spare;
  uint16_t a_year, a_month, a_day;
};
static_assert(sizeof(PF_TIMES) == 34);
// The status of a path.
struct PF_STAT {
  uint32_t size;
  uint16_t adate;
  uint16_t wtime;
  uint16_t wdate;
  uint16_t ctime;
  uint16_t cdate;
  uint16_t fine;
  uint8_t attr;
};
int32_t pf_is_ancestor(PF_VOLUME* vol, uint32_t d, uint32_t target, int* inside);
int32_t pf_rename_core(const PF_STR* from, const PF_STR* to, int move);
int32_t pf_attrib_core(const PF_STR* path, uint32_t word);
int32_t pf_attribdir_core(const PF_STR* path, uint32_t word);
int32_t pf_stat_core(const PF_STR* path, PF_STAT* out);
int32_t pf_get_times_core(const PF_STR* path, PF_TIMES* out);
int32_t pf_set_times_core(const PF_STR* path, const PF_TIMES* in);
int32_t pf_chdir_core(const PF_STR* path);

// ---- cluster editing ----
int32_t pf_cinsert_core(const PF_STR* path, uint32_t a, uint32_t b, uint32_t* out);
int32_t pf_cdelete_core(const PF_STR* path, uint32_t a, uint32_t b, uint32_t* out);
int32_t pf_divide_core(const PF_STR* path1, const PF_STR* path2, uint32_t n);
int32_t pf_combine_core(const PF_STR* path1, const PF_STR* path2);

// ---- search records, directory handles, tree operations ----
// The search record of findfirst and findnext.
struct PF_DTA {
  uint32_t spare;
  void* handle;          // a file or directory handle opened through the record
  PF_VOLUME* vol;        // null: no valid search
  uint32_t dir_start;
  uint32_t next;         // index of the next entry to examine
  uint32_t pattern_flags;  // 1: 8-bit pattern, 2: UTF-16 pattern (both forms kept)
  uint32_t lengths;      // low half: name length of the match; high half: the directory's path length
  uint8_t lfn_count;
  uint8_t ordinal;
  uint8_t checksum;
  uint8_t mask;
  char pattern8[520];
  uint16_t wtime;
  uint16_t wdate;
  uint32_t size;
  uint8_t attr;
  char short_name[13];
  char long8[522];
  pf_wchar pattern16[260];
  pf_wchar short16[13];
  pf_wchar long16[256];
};
int32_t pf_findfirst_core(const PF_STR* path, uint32_t mask, PF_DTA* d);
int32_t pf_findnext_core(PF_DTA* d);
int32_t pf_opendir_core(const PF_STR* path, PF_DIR_HANDLE** out);
int32_t pf_closedir_core(PF_DIR_HANDLE* h);
int32_t pf_readdir_core(PF_DIR_HANDLE* h, char* buf);
int32_t pf_telldir_core(PF_DIR_HANDLE* h, uint32_t* pos);
int32_t pf_seekdir_core(PF_DIR_HANDLE* h, int32_t pos);
int32_t pf_fchdir_core(PF_DIR_HANDLE* h);
int32_t pf_remove_pattern_core(const PF_STR* dir, const PF_STR* pattern, uint32_t flags,
                               uint32_t* count);
int32_t pf_rmtree_core(const PF_STR* path);
int32_t pf_chmoddir_core(const PF_STR* dir, const PF_STR* pattern, uint32_t flags, uint32_t attr,
                         uint32_t* count);

// ---- volume operations ----
struct PF_LABEL_INFO {
  char name[12];
  uint8_t attr;
  uint32_t date;
  uint32_t time;
};
int32_t pf_getdev_core(int letter, PF_DEVINFO* out);
int32_t pf_setvol_core(int letter, const PF_STR* label);
int32_t pf_getvol_core(int letter, PF_LABEL_INFO* out);
int32_t pf_remove_label(int letter);
int32_t pf_setbufmode_core(int letter, uint32_t mode);
int32_t pf_setupfsi_core(int letter, uint32_t flags);
int32_t pf_sync_core(int letter, uint32_t mode);
int32_t pf_setvolcfg_core(int letter, const PF_VOLCFG* cfg);
int32_t pf_getvolcfg_core(int letter, PF_VOLCFG* out);
int32_t pf_set_tail_bitmap(int letter, uint32_t words, uint32_t* buf);
int32_t pf_set_name_mode(uint32_t mode);
int32_t pf_set_codepage(const PF_CODEPAGE_OPS* ops);
void pf_copy_label(const PF_VOLUME* vol, char out[12]);
int32_t pf_dta_op(PF_DTA* d, uint32_t op, uint32_t arg);
void pf_dta_from_mkdir(PF_DTA* d, PF_VOLUME* vol, const PF_MKDIR_INFO* info, const PF_STR* name);
// The cluster-link pool of a volume: ten slices of `per_file` entries, one per file record.
struct PF_VOLLINK {
  uint32_t* entries;
  uint32_t per_file;
  uint16_t interval;  // link interval minus one
};
int32_t pf_set_volume_link(int letter, uint32_t mode, const PF_VOLLINK* rec);
int32_t pf_format_volume(int letter, uintptr_t param);
