// The FAT library's own records and operations: the library state with its thirteen volume
// records, the sector cache, partition access, boot sector and BPB, string descriptors and the
// code-page hooks. Everything here runs in the file-system server task and takes no locks; what
// the library needs of the operating system goes through pf_os (one small table of operations).
#pragma once
#include <cstdarg>
#include <cstdint>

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
  PF_E_NOTSUP = 26,
  PF_E_NOCACHE = 30,
  PF_E_NOSECTOR = 34,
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
};
// Installs the operations of a kernel (null: a single task and no kernel, as on the host).
void pf_os_install(const PF_OS_OPS* ops);
int32_t pf_os_get_tid(int32_t* id);
void pf_os_lock();
void pf_os_unlock();
void pf_os_pause();
void* pf_os_mem_get(uint32_t size);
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
  // The open-file and open-directory tables of the file layer join here.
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
