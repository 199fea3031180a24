// The FAT library's base: its result codes, the operating system as it sees it (one small table
// of operations), its string and memory routines, the code-page hooks and the string descriptors
// that carry names and paths.
// Everything here runs in the file-system server task and takes no locks.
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
static_assert(PF_E_TOOBIG == PF_ERRNUM_TOOBIG);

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
