/*
 * Routes the program's heap allocations through count_one, which adds to one shared counter only
 * while an AllocationWatch exists, whichever thread allocates. Under the sanitizer a hook does the
 * counting, otherwise the replaced C and C++ entry points do. GuardedBuffer is independent of
 * this: it takes its memory straight from mmap.
 */
#include "adpcm_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace {

std::atomic<long> g_allocations{0};
std::atomic<int> g_watching{0};

void count_one() {
  if (g_watching.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

#ifdef CARDV_SANITIZE
// The sanitizer owns the C allocator: its allocation hook sees every malloc, calloc and realloc,
// operator new's below among them.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
void on_malloc(const volatile void*, size_t) { count_one(); }
void on_free(const volatile void*) {}
// The variable exists for its initialiser, which registers the hooks during static initialisation.
[[maybe_unused]] const int g_hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif

void* counted(size_t n) {
#ifndef CARDV_SANITIZE
  count_one();
#endif
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

// The C allocator too, where no sanitizer owns it: glibc's own entry points do the work.
#ifndef CARDV_SANITIZE
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  count_one();
  // Calling malloc here would come back into this function without end.
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  count_one();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  count_one();
  return __libc_realloc(p, n);
}
}
#endif

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace adpcmtest {

AllocationWatch::AllocationWatch() {
  // The count restarts before watching begins, so no allocation seen by this watch is wiped.
  g_allocations = 0;
  ++g_watching;
}
AllocationWatch::~AllocationWatch() { --g_watching; }
long AllocationWatch::count() const { return g_allocations.load(); }

GuardedBuffer::GuardedBuffer(size_t size) : size_(size) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages, then the data is pushed against the guard page. With 4096-byte
  // pages, size 5000 gives body 8192, a map of 12288 and data at offset 3192. The start is
  // therefore only as aligned as the size allows.
  const size_t body = (size + page - 1) / page * page;
  map_size_ = body + page;
  map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map_ == MAP_FAILED) throw std::runtime_error("mmap");
  uint8_t* base = static_cast<uint8_t*>(map_);
  if (mprotect(base + body, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
  data_ = base + body - size;
}

GuardedBuffer::~GuardedBuffer() { munmap(map_, map_size_); }

}  // namespace adpcmtest
