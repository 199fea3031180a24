// The C library's hooks over the device layer and the system heap, the exit handlers, the
// locale start, the static constructors and the firmware's standard streams.
#include <stdio_ext.h>

#include <cstring>

#include "clib.h"
#include "posix.h"
#include "sys_heap.h"
#include "system.h"

FILE* clib_stdin;
FILE* clib_stdout;
FILE* clib_stderr;

namespace {

struct ExitRec {
  ExitRec* next;
  void* arg;
  clib_exit_fn fn;
  uintptr_t key;
};

struct ClibState {
  ExitRec* exits;
  const char* locale[CLIB_LOCALE_CATEGORIES];
};
ClibState cs;
FW_BSS(cs);

// The stream objects belong to the host's C library and outlive a board reset; a cookie carries
// the generation of the streams it belongs to, so that an old stream never reaches a new boot's
// descriptors.
uint32_t stream_gen;

intptr_t cookie_of(int fd) { return (intptr_t{stream_gen} << 8) | fd; }
bool cookie_live(void* c) {
  return (reinterpret_cast<intptr_t>(c) >> 8) == static_cast<intptr_t>(stream_gen);
}
int fd_of(void* c) { return static_cast<int>(reinterpret_cast<intptr_t>(c) & 0xFF); }

ssize_t stream_read(void* c, char* buf, size_t size) {
  if (!cookie_live(c)) return -1;
  const int n = posix::read(fd_of(c), buf, static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size));
  return n < 0 ? -1 : n;
}

ssize_t stream_write(void* c, const char* buf, size_t size) {
  if (!cookie_live(c)) return -1;
  const int left = clib_write(fd_of(c), buf, size, 0);
  if (left < 0) return -1;
  return static_cast<ssize_t>(size) - left;
}

int stream_seek(void* c, off64_t* pos, int whence) {
  if (!cookie_live(c)) return -1;
  const int32_t np = posix::lseek(fd_of(c), static_cast<int32_t>(*pos), whence);
  if (np < 0) return -1;
  *pos = np;
  return 0;
}

// Standard input, output and error stay open for the whole run.
int stream_close(void*) { return 0; }

FILE* make_stream(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  const cookie_io_functions_t io{stream_read, stream_write, stream_seek, stream_close};
  FILE* f = fopencookie(reinterpret_cast<void*>(cookie_of(fd)), mode, io);
  // Firmware tasks never run at once; a host lock held by a task that sleeps in a driver would
  // stop every other task's thread.
  if (f) __fsetlocking(f, FSETLOCKING_BYCALLER);
  return f;
}

void drop_stream(FILE*& f) {
  if (f) fclose(f);
  f = nullptr;
}

}  // namespace

uint32_t clib_mode_bits(const char* mode) {
  uint32_t bits = 0;
  if (!mode) return 0;
  if (mode[0] == 'w') bits |= CLIB_MODE_W;
  if (mode[0] == 'a') bits |= CLIB_MODE_A;
  if (std::strchr(mode, '+')) bits |= CLIB_MODE_PLUS;
  return bits;
}

uint32_t clib_open_flags(uint32_t bits) {
  uint32_t flags = (bits & CLIB_MODE_W) ? (PX_O_TRUNC | PX_O_RDWR) : PX_O_RDONLY;
  if (bits & CLIB_MODE_A) flags |= PX_O_WRONLY | PX_O_APPEND;
  if (bits & CLIB_MODE_PLUS) flags |= PX_O_RDWR;
  if (bits & (CLIB_MODE_W | CLIB_MODE_A)) flags |= PX_O_CREAT;
  return flags;
}

int clib_open(const char* name, uint32_t bits) { return posix::open(name, clib_open_flags(bits), 0x1FF); }

int clib_close(int fd) { return posix::close(fd); }

int clib_write(int fd, const void* buf, size_t len, int) {
  if (len == 0) return 0;
  const int32_t want = static_cast<int32_t>(len > INT32_MAX ? INT32_MAX : len);
  const int n = posix::write(fd, buf, want);
  if (n <= 0) return -1;
  return static_cast<int>(len - static_cast<size_t>(n));
}

int32_t clib_seek(int fd, int32_t pos) { return posix::lseek(fd, pos, 0); }

int clib_flush(int) { return 0; }

int32_t clib_length(int fd) {
  posix_stat st;
  if (posix::fstat(fd, &st)) return -1;
  return static_cast<int32_t>(st.size);
}

int clib_istty(int fd) {
  // A character device whose type has the terminal bit: the console, not "/dev/null".
  return posix::isatty(fd);
}

int32_t* clib_errno_addr() { return &sys_errno; }

size_t clib_heap_descriptor_size() { return 4; }
void* clib_heap_init(void* desc) { return desc; }
void* clib_heap_provide(void* desc, void*, size_t) { return desc; }
void* clib_heap_alloc(void*, size_t size) { return clib_malloc(size); }
void clib_heap_free(void*, void* p) { clib_free(p); }
void* clib_heap_realloc(void*, void* p, size_t size) { return clib_realloc(p, size); }

size_t clib_heap_extend(void*, void** base, size_t size) {
  void* p = clib_malloc(size);
  if (base) *base = p;
  return p ? size : 0;
}

int clib_exit_register(clib_exit_fn fn, void* arg, uintptr_t key) {
  auto* r = static_cast<ExitRec*>(sys_heap_alloc(sizeof(ExitRec)));
  if (!r) return 0;
  *r = {cs.exits, arg, fn, key};
  cs.exits = r;
  return 1;
}

void clib_exit_run(uintptr_t key) {
  while (ExitRec* r = cs.exits) {
    cs.exits = r->next;
    if (key == 0 || key == r->key) r->fn(r->arg);
    sys_heap_free(r);
  }
}

void clib_start() {
  constexpr uint32_t all = (1u << CLIB_LOCALE_CATEGORIES) - 1;  // 31
  for (int c = 0; c < CLIB_LOCALE_CATEGORIES; ++c)
    if (all & (1u << c)) cs.locale[c] = "C";
}

const char* clib_locale(int category) {
  return category >= 0 && category < CLIB_LOCALE_CATEGORIES ? cs.locale[category] : nullptr;
}

void run_constructors_table(const int32_t* table, size_t bytes) {
  if (!table || !bytes) return;
  for (size_t i = 0; i < bytes / 4; ++i) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(&table[i]) + static_cast<intptr_t>(table[i]);
    reinterpret_cast<void (*)()>(at)();
  }
}

// This image has no static constructor table: the host's loader runs the program's own.
void run_constructors() { run_constructors_table(nullptr, 0); }

int clib_streams_open() {
  ++stream_gen;
  drop_stream(clib_stdin);
  drop_stream(clib_stdout);
  drop_stream(clib_stderr);
  const int in = clib_open("/dev/vtty", clib_mode_bits("r+"));
  const int out = clib_open("/dev/vtty", clib_mode_bits("w+"));
  const int err = clib_open("/dev/vtty", clib_mode_bits("w+"));
  clib_stdin = make_stream(in, "r+");
  clib_stdout = make_stream(out, "w+");
  clib_stderr = make_stream(err, "w+");
  if (clib_stdout) setvbuf(clib_stdout, nullptr, _IONBF, 0);
  if (clib_stderr) setvbuf(clib_stderr, nullptr, _IONBF, 0);
  return clib_stdin && clib_stdout && clib_stderr ? 0 : -1;
}
