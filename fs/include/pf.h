// The FAT file system's request interface: the request packet, the function codes, the client
// functions that pack a request and wait for the file-system server "rividu2", and the records
// that block drivers hand to the library (drive record, cache configuration, page descriptors).
#pragma once
#include <cstddef>
#include <cstdint>

// UTF-16 text of the library: NUL-terminated 16-bit units.
using pf_wchar = char16_t;

// The request packet. Only this firmware reads it, so its reference fields are pointer-sized.
struct PF_REQ {
  int32_t tid;       // requesting task; written by pf_request
  uint32_t code;     // function code
  uint8_t drive;     // byte argument: drive letter, or the mode byte of codes 38, 113, 238
  uint8_t pad[3];
  uint32_t value1;
  uint32_t value2;
  uintptr_t ref1;
  uintptr_t ref2;
  uintptr_t ref3;
  uintptr_t ref4;    // codes 72 and 73 only
  uintptr_t ref5;
  intptr_t result;   // written by the server
};

// Function codes.
enum : uint32_t {
  PF_CODE_CREATE = 0, PF_CODE_FOPEN = 1, PF_CODE_FCLOSE = 2, PF_CODE_FREAD = 3,
  PF_CODE_FWRITE = 4, PF_CODE_FSEEK = 5, PF_CODE_RESERVED = 6, PF_CODE_REMOVE = 7,
  PF_CODE_RENAME = 8, PF_CODE_MKDIR = 9, PF_CODE_RMDIR = 10, PF_CODE_CHDIR = 11,
  PF_CODE_FSTAT = 12, PF_CODE_ATTRIB = 13, PF_CODE_MOUNT = 14, PF_CODE_FORMAT = 15,
  PF_CODE_SETBUFMODE = 16, PF_CODE_FERRNUM = 17, PF_CODE_FEOF = 18, PF_CODE_ERRNUM = 19,
  PF_CODE_GETDEV = 20, PF_CODE_SETVOL = 21, PF_CODE_GETVOL = 22, PF_CODE_RMVOL = 23,
  PF_CODE_ATTRIBDIR = 24, PF_CODE_COMBINE2 = 25, PF_CODE_REJECTED = 26, PF_CODE_ATTACH = 27,
  PF_CODE_FINDFIRST = 28, PF_CODE_FINDNEXT = 29, PF_CODE_SETUPFSI = 30, PF_CODE_VOLCLINK = 31,
  PF_CODE_FSETCLSTLINK = 32, PF_CODE_SYNC = 33, PF_CODE_FSYNC = 34, PF_CODE_RESERVE = 35,
  PF_CODE_TAILBITMAP = 36, PF_CODE_DRVERR = 37, PF_CODE_CHMOD = 38, PF_CODE_UNMOUNT = 39,
  PF_CODE_COMBINE = 40, PF_CODE_DETACH = 41, PF_CODE_DIVIDE = 42, PF_CODE_DIVIDE2 = 43,
  PF_CODE_TRUNCATE_CLUSTERS = 44, PF_CODE_FHSTAT = 45, PF_CODE_MOVE = 46, PF_CODE_CINSERT = 47,
  PF_CODE_CINSERT_ALL = 48, PF_CODE_CDELETE = 49, PF_CODE_CDELETE_ONE = 50,
  PF_CODE_SETVOLCFG = 51, PF_CODE_GETVOLCFG = 52, PF_CODE_CODEPAGE = 53, PF_CODE_OPENDIR = 54,
  PF_CODE_CLOSEDIR = 55, PF_CODE_READDIR = 56, PF_CODE_TELLDIR = 57, PF_CODE_SEEKDIR = 58,
  PF_CODE_REWINDDIR = 59, PF_CODE_FCHDIR = 60, PF_CODE_REFUSED1 = 61, PF_CODE_REFUSED2 = 62,
  PF_CODE_LOCK = 63, PF_CODE_SFNMODE = 64, PF_CODE_MKDIR_FIND = 65, PF_CODE_REMOVE_PATTERN = 66,
  PF_CODE_RMTREE = 67, PF_CODE_SETSIZE = 68, PF_CODE_FSETSIZE = 69, PF_CODE_GETTIMES = 70,
  PF_CODE_SETTIMES = 71, PF_CODE_GETTIMES_F = 72, PF_CODE_SETTIMES_F = 73, PF_CODE_FGETPOS = 74,
  PF_CODE_FSETPOS = 75, PF_CODE_CHMODDIR = 76, PF_CODE_SETPLUGIN = 77, PF_CODE_PLUGINREQ = 78,
  PF_CODE_LAST8 = 78,
  PF_CODE_WIDE = 100, PF_CODE_WLAST = 129,
  PF_CODE_POSIX = 200, PF_CODE_POSIX_LAST = 271,
  PF_CODE_GEOMETRY = 300, PF_CODE_FATENTRIES = 301, PF_CODE_FREERUN = 302,
};

// Opaque records of the library that clients only pass around.
struct PF_HANDLE;      // an open file
struct PF_DIR_HANDLE;  // an open directory

// A page descriptor of the sector cache; the block driver supplies an array of them.
struct PF_BUF {
  uint16_t flags;      // PF_BUF_VALID, PF_BUF_DIRTY, PF_BUF_FAT
  uint16_t spare;
  uint8_t* mem;        // page memory
  uint8_t* cur;        // the sector last looked up
  uint8_t* dirty_first;
  uint8_t* dirty_last;
  uint32_t count;      // sectors in the page
  uint32_t first;      // first sector; PF_NO_SECTOR = none, or a scratch page lent out
  const void* owner;   // open-file record the page was filled or written for; null = shared
  PF_BUF* next;
  PF_BUF* prev;
};
inline constexpr uint16_t PF_BUF_VALID = 0x1;
inline constexpr uint16_t PF_BUF_DIRTY = 0x2;
inline constexpr uint16_t PF_BUF_FAT = 0x4;
inline constexpr uint32_t PF_NO_SECTOR = 0xFFFFFFFFu;

// The cache configuration a block driver hands in with its drive record: one descriptor per
// 512-byte unit of page memory, the FAT ring's units first.
struct PF_CACHE_CFG {
  PF_BUF* bufs;
  uint8_t* mem;
  uint16_t fat_units;
  uint16_t data_units;
  uint32_t fat_size;   // sectors per FAT page
  uint32_t data_size;  // sectors per data page
};

// The drive record of a block driver, listed for pf_attach.
struct PF_DRIVE {
  uint32_t part;               // disk-manager partition handle
  const PF_CACHE_CFG* cache;
  int8_t letter;               // in: wanted letter (0 = any); out: given letter (0 = none)
  uint8_t status;              // out: PF_DRIVE_ATTACHED, PF_DRIVE_MOUNTED, PF_DRIVE_PRESENT
  uint8_t pad[2];
};
inline constexpr uint8_t PF_DRIVE_ATTACHED = 0x1;
inline constexpr uint8_t PF_DRIVE_MOUNTED = 0x2;
inline constexpr uint8_t PF_DRIVE_PRESENT = 0x4;

// The geometry a volume handle serves (code 300).
struct PF_GEOMETRY {
  uint32_t total_sectors;
  uint32_t clusters;
  uint32_t sectors_per_fat;
  uint16_t bytes_per_sector;
  uint8_t sectors_per_cluster;
  uint8_t fat_type;        // 0 FAT12, 1 FAT16, 2 FAT32
  uint32_t root_cluster;   // FAT32; 0xFFFFFFFF otherwise
};

// ---- start ----
int pf_init_rividu2(uint32_t config, uint32_t param);
int pf_server_start();
void pf_server_stop();

// ---- the request ----
int pf_request(PF_REQ* req);
// Calls off the work of task `tid` (on) or lets it request again (off): from its next request
// on, every request fails at once but those that close files and directories or write them
// back, so that the work ends at a request boundary and leaves its files closed.
void pf_request_cancel(int32_t tid, int on);

// ---- client functions (8-bit names) ----
PF_HANDLE* pf_fopen(const char* path, const char* mode);
int pf_fclose(PF_HANDLE* file);
uint32_t pf_fread(void* buf, uint32_t size, uint32_t count, PF_HANDLE* file);
uint32_t pf_fwrite(const void* buf, uint32_t size, uint32_t count, PF_HANDLE* file);
int pf_fseek(PF_HANDLE* file, int32_t offset, int32_t origin);
int pf_remove(const char* path);
int pf_rename(const char* old_path, const char* new_path);
int pf_mkdir(const char* path);
int pf_rmdir(const char* path);
int pf_chdir(const char* path);
int pf_fstat(const char* path, void* stat);
int pf_attrib(const char* path, uint32_t attr);
int pf_mount(char letter);
int pf_format(char letter, uintptr_t param);
int pf_setbufmode(char letter, uint32_t mode);
int pf_feof(PF_HANDLE* file);
int ff_errnum();
// The last error number when a write would take a file past 4 GB.
inline constexpr int PF_ERRNUM_TOOBIG = 37;
// The records of pf_getdev and of pf_getvolcfg/pf_setvolcfg.
struct PF_DEVINFO {
  uint32_t clusters;
  uint32_t free_clusters;
  uint32_t bytes_per_sector;
  uint32_t sectors_per_cluster;
};
struct PF_VOLCFG {
  uint32_t mode;
  uint32_t flags;
  uint32_t fat_size;
  uint32_t data_size;
};
int pf_getdev(char letter, void* info);
int pf_setvol(char letter, const char* label);
int pf_getvol(char letter, void* info);
int pf_attribdir(const char* path, uint32_t attr);
int pf_attach(PF_DRIVE* const* drives);
int pf_findfirst(const char* pattern, uint32_t attr, void* dta);
int pf_findnext(void* dta);
int pf_setupfsi(char letter, uint32_t flags);
int pf_fsetclstlink(PF_HANDLE* file, uint32_t mode, void* buf);
int pf_sync(char letter, uint32_t mode);
int pf_fsync(PF_HANDLE* file);
// Frees the clusters of the file's chain beyond its size.
int pf_ftrim(PF_HANDLE* file);
int pf_chmod(void* dta, uint32_t op, uint8_t mode);
int pf_unmount(char letter, uint32_t mode);
int pf_combine(const char* first, const char* second);
int pf_detach(char letter);
int pf_divide(const char* path, const char* new_path, uint32_t offset);
int pf_move(const char* path, const char* new_path);
uint32_t pf_cinsert(const char* path, uint32_t offset, uint32_t count);
uint32_t pf_cdelete(const char* path, uint32_t offset, uint32_t count);
int pf_setvolcfg(char letter, void* cfg);
int pf_getvolcfg(char letter, void* cfg);
int pf_remove_pattern(const char* dir, const char* pattern, uint32_t flags, uint32_t* count);
int pf_rmtree(const char* path);
int pf_fsetpos(PF_HANDLE* file, const uint64_t* pos);
int pf_chmoddir(const char* dir, const char* pattern, uint32_t flags, uint32_t attr,
                uint32_t* count);

// ---- client functions (UTF-16 names) ----
PF_HANDLE* pf_wfopen(const pf_wchar* path, const pf_wchar* mode);
int pf_wremove(const pf_wchar* path);
int pf_wrename(const pf_wchar* old_path, const pf_wchar* new_path);
int pf_wmkdir(const pf_wchar* path);
int pf_wrmdir(const pf_wchar* path);
int pf_wchdir(const pf_wchar* path);
int pf_wfstat(const pf_wchar* path, void* stat);
int pf_wattrib(const pf_wchar* path, uint32_t attr);
int pf_wattribdir(const pf_wchar* path, uint32_t attr);
int pf_wfindfirst(const pf_wchar* pattern, uint32_t attr, void* dta);
int pf_wfindnext(void* dta);
int pf_wchmod(void* dta, uint32_t op, uint8_t mode);
int pf_wcombine(const pf_wchar* first, const pf_wchar* second);
int pf_wdivide(const pf_wchar* path, const pf_wchar* new_path, uint32_t offset);
int pf_wmove(const pf_wchar* path, const pf_wchar* new_path);
uint32_t pf_wcinsert(const pf_wchar* path, uint32_t offset, uint32_t count);
uint32_t pf_wcdelete(const pf_wchar* path, uint32_t offset, uint32_t count);
int pf_wremove_pattern(const pf_wchar* dir, const pf_wchar* pattern, uint32_t flags,
                       uint32_t* count);
int pf_wrmtree(const pf_wchar* path);
int pf_wchmoddir(const pf_wchar* dir, const pf_wchar* pattern, uint32_t flags, uint32_t attr,
                 uint32_t* count);

// ---- the POSIX-style file driver's requests: public error numbers, objects through out
// pointers ----
int pf_posix_req201(const char* path, const char* mode, PF_HANDLE** file);
int pf_posix_req202(PF_HANDLE* file);
int pf_posix_req203(void* buf, uint32_t size, uint32_t count, PF_HANDLE* file, uint32_t* done);
int pf_posix_req204(const void* buf, uint32_t size, uint32_t count, PF_HANDLE* file,
                    uint32_t* done);
int pf_posix_req205(PF_HANDLE* file, int32_t offset, int32_t origin);
int pf_posix_req207(const char* path);
int pf_posix_req208(const char* old_path, const char* new_path);
int pf_posix_req209(const char* path);
int pf_posix_req210(const char* path);
int pf_posix_req212(const char* path, void* stat);
int pf_posix_req218(PF_HANDLE* file, int32_t* eof);
int pf_posix_req228(const char* pattern, uint32_t attr, void* dta);
int pf_posix_req234(PF_HANDLE* file);
int pf_posix_req238(void* dta, uint32_t op, uint8_t mode);
int pf_posix_req254(const char* path, PF_DIR_HANDLE** dir);
int pf_posix_req255(PF_DIR_HANDLE* dir);
int pf_posix_req256(PF_DIR_HANDLE* dir, void* entry);
int pf_posix_req258(PF_DIR_HANDLE* dir, uint32_t pos);
int pf_posix_req269(PF_HANDLE* file, uint32_t size);
int pf_posix_req270(const char* path, void* times);
int pf_posix_req271(const char* path, void* times);

// ---- volume-handle requests of a cluster plug-in ----
int pf_geometry_by_handle(uint32_t handle, PF_GEOMETRY* geometry);
int pf_fat_entries_by_handle(uint32_t handle, uint32_t start, uint32_t count, int32_t* values,
                             uint32_t* done);
int pf_free_run_by_handle(uint32_t handle, uint32_t start, uint32_t count, uint32_t* first,
                          uint32_t* length);

// The library's build description, date (YYYYMMDD) and time (seconds since 1970).
void pf_version(const char** text, uint32_t* date, uint32_t* time);

// ---- hooks the drive services install ----
// The free-cluster count of a drive, asked for in place of the library's own scan of the FAT.
void pf_set_free_hook(int32_t (*hook)(int32_t drive, uint32_t arg));
void pf_clear_free_hook();
// The clearing of the clusters a directory grows by, in place of the library's own.
void pf_set_dirext_hook(int32_t (*hook)(int32_t drive, uint32_t cluster, uint32_t index));
void pf_clear_dirext_hook();
