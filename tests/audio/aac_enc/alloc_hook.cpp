/*
 * Replaces the global operator new and delete with malloc and free; between arm and disarm, each
 * request is counted and refused with std::bad_alloc.
 */
#include "alloc_hook.h"

#include <cstdlib>
#include <new>

namespace {
bool g_armed = false;
int g_count = 0;
}  // namespace

namespace aactest {
void alloc_hook_arm() {
  g_count = 0;
  g_armed = true;
}
int alloc_hook_disarm() {
  g_armed = false;
  return g_count;
}
}  // namespace aactest

void* operator new(std::size_t n) {
  if (g_armed) {
    ++g_count;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which operator new must not.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwarding counts an array request once.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
