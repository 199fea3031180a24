// The small heap behind the C library's malloc, free and realloc: a few regions, each cut into
// units of one size; a request takes one unit of the smallest unit size that holds it, else a
// run of consecutive units.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr int SYS_HEAP_MAX_REGIONS = 10;
inline constexpr uint32_t SYS_HEAP_HDR = 16;
inline constexpr int SYS_HEAP_ERR = -100;

// A configured region: physical start, size and unit size; a start of 0 ends the table.
struct sys_heap_cfg {
  uint32_t start;
  uint32_t size;
  uint32_t unit;
};
// This build's regions, in the image's zero-initialised data.
extern const sys_heap_cfg sys_heap_regions[];

// The 16-byte header before every block: the allocated ring's links (physical addresses, 0 for
// the ring's head), the block size in bytes (header included) and the owner task.
struct sys_heap_hdr {
  uint32_t prev;
  uint32_t next;
  uint32_t size;
  uint32_t owner;
};
static_assert(sizeof(sys_heap_hdr) == SYS_HEAP_HDR);

int sys_heap_init();
// Starts the heap over a table of its own (tests).
int sys_heap_init_with(const sys_heap_cfg* table);
void* sys_heap_alloc(size_t size);
int sys_heap_free(void* p);
// Whether the heap was started (programs built without the system's start-up have none).
bool sys_heap_ready();

// The C library's allocation entries, retargeted to this heap.
void* clib_malloc(size_t size);
void clib_free(void* p);
void* clib_realloc(void* p, size_t size);

// Interrupt masking that nests: the first lock masks IRQ, the last unlock unmasks it.
void irq_lock_nested();
void irq_unlock_nested();
// The nesting interrupt lock held for a scope.
class IrqLockNested {
 public:
  IrqLockNested() { irq_lock_nested(); }
  ~IrqLockNested() { irq_unlock_nested(); }
  IrqLockNested(const IrqLockNested&) = delete;
  IrqLockNested& operator=(const IrqLockNested&) = delete;
};

// Free units of the region that contains the physical address (tests and the shell); -1 when
// no region does.
int32_t sys_heap_free_units(uint32_t phys);
