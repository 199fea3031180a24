// The file interface of every task: drives by letter, open files by handle, directory and
// management operations by path, and copies and moves built on them. Each call asks the drive's
// file system and hands the operation to the FAT library's requests (names of the caller's
// width, see ffuc.h). Drives are whatever the block drivers hand the FAT library at the start.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pf.h"

inline constexpr int FF_FILES = 20;
inline constexpr int FF_DRIVES = 26;        // letters a to z
inline constexpr int FF_DRIVE_SLOTS = 13;   // a to m: the FAT library's volumes
inline constexpr int FF_PATH_MAX = 256;

// File-system types of a drive; a slot of type FF_FS_GONE belongs to a medium that went away
// and stays taken until its owner closes it.
enum : int32_t {
  FF_FS_NONE = 0,
  FF_FS_FAT = 1,
  FF_FS_UDF = 2,
  FF_FS_ROMFS = 3,
  FF_FS_DEV = 4,  // a file of the device layer's name space (a path beginning with '/')
  FF_FS_GONE = -1,
};

// Results.
enum : int {
  FF_ERR_INTERNAL = -1,
  FF_ERR_PARAM = -2,
  FF_ERR_UDFIF = -3,
  FF_ERR_UNKNOWN = -4,
  FF_ERR_FSTYPE = -5,
  FF_ERR_ROMFS = -6,
};

// Sources of the last-error record.
enum : uint32_t { FF_SRC_NONE = 0, FF_SRC_FAT = 1, FF_SRC_ROMFS = 2, FF_SRC_FF = 3 };

// Seek origins.
enum : int { FF_SEEK_SET = 0, FF_SEEK_CUR = 1, FF_SEEK_END = 2 };

// The write-through mode of ff_setbufmode: the drive is synchronised whenever a file opened for
// writing is closed.
inline constexpr uint32_t FF_WRITE_THROUGH = 0x80;

// One open file; a handle is a pointer to its slot.
struct FF_FILE {
  uint32_t drive;  // index 0 ('a') to 25 ('z')
  int32_t type;    // 0 free
  union {
    PF_HANDLE* pf;      // FAT: the library's open file
    int32_t fd;         // device layer: its descriptor
    uint8_t rom[1080];  // the ROM file system's file state
  };
};
static_assert(sizeof(FF_FILE) == 1088);

// The current directory of one drive.
struct FF_DRIVE_DIR {
  uint32_t flags;          // bit 0: the current drive
  char cwd[FF_PATH_MAX];   // 8-bit text, ending in a backslash
  char16_t wcwd[FF_PATH_MAX];  // UTF-16 text, empty until a UTF-16 change on the drive
};

// What the FAT library's search and status requests fill, kept whole in the records below.
inline constexpr size_t FF_PF_DTA_SIZE = 2168;
inline constexpr size_t FF_PF_STAT_SIZE = 20;

struct FF_DTA {
  alignas(8) uint8_t pf[FF_PF_DTA_SIZE];
  int32_t type;
  uint16_t wtime;
  uint16_t wdate;
  uint64_t size;
  char name[514];       // short name, of the caller's width
  char long_name[514];  // long name, of the caller's width; empty when none
  uint8_t attr;         // 0x40 when no attribute is set
  int32_t rom_mode;
  void* rom_next;
};

struct FF_STAT {
  alignas(4) uint8_t pf[FF_PF_STAT_SIZE];
  int32_t type;
  uint64_t size;
  uint16_t adate;
  uint16_t wtime;
  uint16_t wdate;
  uint16_t ctime;
  uint16_t cdate;
  uint16_t fine;
  uint16_t attr;
};

struct FF_DEVINFO {
  // The FAT library's answer.
  uint32_t pf_clusters;
  uint32_t pf_free;
  uint32_t pf_bytes_per_sector;
  uint32_t pf_sectors_per_cluster;
  int32_t type;
  uint64_t total_clusters;
  uint64_t empty_clusters;
  uint32_t bytes_per_sector;
  uint32_t sectors_per_cluster;
};

// The FAT library's volume-label answer.
struct FF_PF_VOLINFO {
  char label[12];
  uint8_t attr;
  uint32_t date;
  uint32_t time;
};
static_assert(sizeof(FF_PF_VOLINFO) == 24 && offsetof(FF_PF_VOLINFO, date) == 16);

struct FF_VOLINFO {
  FF_PF_VOLINFO pf;
  int32_t type;
  char label[256];
  uint8_t attr;
  uint8_t date;
  uint8_t time;
};

// The block drivers and storage services the file layer starts and installs. Each entry is
// filled by its module before the storage bring-up; an empty entry stands for a module that is
// not part of the build: its drive slot stays out of the list handed to the FAT library, its
// service is not installed, and a format through it fails.
struct FF_LINKS {
  PF_DRIVE* (*flfs_init)();               // the NAND block driver, drive a
  PF_DRIVE* (*sdfs_init)(int host);       // the SD block drivers: host 0 drive d, host 2 drive l
  PF_DRIVE* (*nullfs_init_drive)(int slot);  // a slot without a medium
  int (*stg_format_drive)(char letter, const char* options);
  int32_t (*stg_count_free_clusters)(int32_t drive, uint32_t sectors);
  int32_t (*stg_clear_dir_clusters)(int32_t drive, uint32_t cluster, uint32_t count);
  void (*stg_set_fast_count)(int on);
  void (*stg_set_fsi_flag)(int index, int flag);
  // The card manager's format word of a drive (SCM_CARD_INFO::format): 0 or more, or negative
  // when the manager does not know the drive.
  int (*stg_card_format)(int index, int32_t* format);
};
extern FF_LINKS ff_links;

// The ROM file system's side of the calls on a drive of type FF_FS_ROMFS, installed by the ROM
// reader's module; names are 8-bit ('/' or '\\' separated). `state` is FF_FILE::rom.
struct FF_ROM_OPS {
  int (*open)(const char* path, const char* mode, void* state);
  int (*close)(void* state);
  uint32_t (*read)(void* buf, uint32_t size, uint32_t count, void* state);
  int (*seek)(void* state, int32_t offset, int origin);
  int64_t (*tell)(void* state);
  int (*eof)(void* state);
  int (*stat)(const char* path, struct FF_STAT* st);
  int (*findfirst)(const char* pattern, uint8_t attr, struct FF_DTA* dta);
  int (*findnext)(struct FF_DTA* dta);
  int (*chdir)(const char* path);
  int (*getvol)(char letter, struct FF_VOLINFO* info);
  int (*getdev)(char letter, struct FF_DEVINFO* info);
};
extern FF_ROM_OPS ff_rom_ops;

// ---- start-up ----
int ff_init();
int ff_init_tables();
// 1 when the boot option "zod2" lists "mixedvol": volume labels are stored as given.
uint32_t ff_mixed_volume();

// ---- open files ----
// A path beginning with '/' names a file of the device layer ("/host/...", "/dev/vtty"): the
// handle then reads and writes through the layer's descriptor.
FF_FILE* ff_fopen(const char* path, const char* mode);
int ff_fclose(FF_FILE* f);
// Files of the drives opened since start (a count that only grows).
uint32_t ff_open_count();
uint32_t ff_fread(void* buf, uint32_t size, uint32_t count, FF_FILE* f);
uint32_t ff_fwrite(const void* buf, uint32_t size, uint32_t count, FF_FILE* f);
int ff_fseek(FF_FILE* f, int64_t offset, int origin);
int64_t ff_ftell(FF_FILE* f);
int ff_feof(FF_FILE* f);
int ff_fsync(FF_FILE* f);
// The clusters of the file's chain beyond its size freed (a write cut by a power loss may have
// linked them on before the size followed).
int ff_ftrim(FF_FILE* f);

// ---- drives ----
int ff_sync(char letter, uint32_t mode);
int ff_setbufmode(char letter, uint32_t mode);
int ff_get_fstype(char letter);
int ff_invalidate_drive_files(int index);
int ff_get_cur_drive();

// ---- errors ----
// ff_errnum, the FAT library's last error number, is the request stub of pf.h.
void ff_set_error(uint32_t source, int32_t code);
void ff_get_error(uint32_t* source, int32_t* code);
const char* ff_strerror(int code);

// ---- current directories (of the calling task's width) ----
int ff_cwd_read(char* buf);
int ff_cwd_write(const char* text);
void ff_cwd_make_current(int index);

// ---- directory, information and management operations ----
int ff_mkdir(const char* path);
int ff_rmdir(const char* path);
int ff_remove(const char* path);
int ff_rename(const char* old_path, const char* new_path);
int ff_move(const char* path, const char* new_path);
int ff_attrib(const char* path, uint32_t attr);
int ff_attrib_dir(const char* path, uint32_t attr);
int ff_deletedir(const char* path);
int ff_remove_pattern(const char* dir, const char* pattern, uint32_t flags, uint32_t* count);
int ff_chmoddir(const char* dir, const char* pattern, uint32_t flags, uint32_t attr,
                uint32_t* count);
int ff_cinsert(const char* path, uint32_t offset, uint32_t count);
int ff_cdelete(const char* path, uint32_t offset, uint32_t count);
int ff_divide(const char* path, const char* new_path, uint32_t offset);
int ff_combine(const char* path, const char* second);
int ff_fstat(const char* path, FF_STAT* st);
int ff_chdir(const char* path);
int ff_findfirst(const char* pattern, uint8_t attr, FF_DTA* dta);
int ff_findnext(FF_DTA* dta);
int ff_chmod(FF_DTA* dta, uint32_t op, uint8_t arg);
int ff_getdev(char letter, FF_DEVINFO* info);
int ff_getvol(char letter, FF_VOLINFO* info);
int ff_setvol(char letter, const char* label);
int ff_format(char letter, const char* options);

// ---- copy, move and removal of matching files ----
int ff_copy(const char* src, const char* dst);
int ff_remove_matching(const char* pattern);
int ff_move_any(const char* src, const char* dst);

// ---- checks ----
// The CRC-32 of `length` bytes of an open file from `offset` on, read through the file API in
// 64 KB steps; -1 when the file cannot be read that far or no buffer can be had.
int64_t crc32_file(FF_FILE* file, uint64_t offset, uint64_t length);
