// The C-library system-call layer: the hooks through which the firmware's C library does its
// input, output, allocation and start-up, the exit handlers, the static constructors, the
// console device "/dev/vtty", the file-operation dispatcher and the firmware's own standard
// streams. The host process's C library, allocator and streams are never touched.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Mode bits of the open hook.
inline constexpr uint32_t CLIB_MODE_PLUS = 0x2, CLIB_MODE_W = 0x4, CLIB_MODE_A = 0x8;
// The mode bits of an fopen mode text ("r", "w+", "ab", ...).
uint32_t clib_mode_bits(const char* mode);

// ---- the hooks ----
// The open hook's POSIX flags for the mode bits.
uint32_t clib_open_flags(uint32_t mode_bits);
int clib_open(const char* name, uint32_t mode_bits);
int clib_close(int fd);
// 0 when all was written, the bytes not written when fewer, -1 when nothing was.
int clib_write(int fd, const void* buf, size_t len, int mode);
int32_t clib_seek(int fd, int32_t pos);
int clib_flush(int fd);
int32_t clib_length(int fd);
int clib_istty(int fd);
int32_t* clib_errno_addr();
size_t clib_heap_descriptor_size();
void* clib_heap_init(void* desc);
void* clib_heap_provide(void* desc, void* base, size_t size);
void* clib_heap_alloc(void* desc, size_t size);
void clib_heap_free(void* desc, void* p);
void* clib_heap_realloc(void* desc, void* p, size_t size);
size_t clib_heap_extend(void* desc, void** base, size_t size);

// Exit handlers: register pushes (1, or 0 when no memory); run pops every record and calls those
// of the key (all for key 0), newest first.
using clib_exit_fn = void (*)(void* arg);
int clib_exit_register(clib_exit_fn fn, void* arg, uintptr_t key);
void clib_exit_run(uintptr_t key);

// The C-library start: every locale category (mask 31) to "C".
inline constexpr int CLIB_LOCALE_CATEGORIES = 5;
void clib_start();
// The locale name of a category, null before the start.
const char* clib_locale(int category);

// The image's static constructors (none in this build), and a table given by its address and
// size in bytes: each 32-bit entry holds its constructor's address relative to the entry.
void run_constructors();
void run_constructors_table(const int32_t* table, size_t bytes);

// ---- the standard streams ----
// Opens "/dev/vtty" as standard input ("r+"), output and error ("w+"), the last two
// unbuffered, as FILE objects of the firmware's own over descriptors of the device layer.
int clib_streams_open();
extern FILE* clib_stdin;
extern FILE* clib_stdout;
extern FILE* clib_stderr;

// ---- the console "/dev/vtty" ----
inline constexpr int VTTY_LINE = 80;
inline constexpr size_t VTTY_XBUF_MAX = 0x578;
inline constexpr uint32_t VTTY_XFER_WRITE = 1, VTTY_XFER_READ = 2;
// A transfer request to the host's virtual terminal.
struct vtty_xfer {
  uint32_t op;
  int32_t tid;
  int32_t* count;
  void* buf;
};
// The virtual-terminal transfer: 3 when done; a result whose two low bits are not both set is a
// failure. The debugger agents install it; without one the service counts as closed (5).
using vtty_transfer_fn = int (*)(vtty_xfer* req, void* xbuf);
void console_set_transfer(vtty_transfer_fn fn);
// The device handle of "/dev/vtty", or 0 with the error (117 when it is registered already).
uintptr_t vtty_register();
// The console device's handler (device requests of the "/dev" driver).
int console_handler(uintptr_t* req);

// ---- the file-operation dispatcher ----
enum : int {
  SFR_RESET = 0, SFR_CREATE = 1, SFR_MKDIR = 2, SFR_REMOVE = 3, SFR_RMDIR = 4, SFR_STAT = 5,
  SFR_RENAME = 8, SFR_OPS = 13,
};
// 0, or the failure's classic error number (the layer's number stays in the error cell).
int sys_file_request(int op, const char* path, uintptr_t a2, uintptr_t a3, uintptr_t a4);
