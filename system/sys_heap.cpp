// The C-library heap. Free chunks of a region are kept in address order, each chunk's first two
// words being {next chunk, free units}; allocated blocks carry a 16-byte header and hang in one
// ring through the heap's head. Everything lies in DRAM, so links are physical addresses.
#include "sys_heap.h"

#include <cstring>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "kernel.h"
#include "system.h"

const sys_heap_cfg sys_heap_regions[] = {
    {0xC0718000, 0x8000, 128},
    {0xC0720000, 0x8000, 1024},
    {0xC0728000, 0x8000, 1024},
    {0, 0, 0},
};

namespace {

struct Region {
  Region* next_addr;
  Region* next_unit;  // ring through the head, ascending unit size
  Region* prev_unit;
  uint32_t free_head;  // first free chunk, 0 when none
  uint32_t start;
  uint32_t end;
  uint32_t total_units;
  uint32_t free_units;
  uint32_t unit;
};

struct HeapState {
  Region regions[SYS_HEAP_MAX_REGIONS];
  int nregions;
  Region* by_addr;
  Region unit_ring;      // sentinel of the unit-size ring
  sys_heap_hdr blocks;   // sentinel of the allocated ring (its prev and next)
  int irq_nest;
};
HeapState hs;
FW_BSS(hs);

struct Chunk {
  uint32_t next;
  uint32_t units;
};

template <class T>
T* at(uint32_t phys) {
  return dram_at<T>(phys);
}

sys_heap_hdr* hdr_at(uint32_t phys) { return phys ? at<sys_heap_hdr>(phys) : &hs.blocks; }

using HeapLock = IrqLockNested;

uint32_t round_up4(uint32_t v) { return (v + 3) & ~3u; }

// Takes n consecutive units from the region, cut from the end of the first chunk that has them.
uint32_t take_units(Region* r, uint32_t n) {
  uint32_t* link = &r->free_head;
  for (uint32_t c = r->free_head; c; c = at<Chunk>(c)->next) {
    Chunk* ch = at<Chunk>(c);
    if (ch->units > n) {
      ch->units -= n;
      r->free_units -= n;
      return c + ch->units * r->unit;
    }
    if (ch->units == n) {
      *link = ch->next;
      r->free_units -= n;
      return c;
    }
    link = &ch->next;
  }
  return 0;
}

bool allocated(uint32_t h) {
  for (uint32_t b = hs.blocks.next; b; b = at<sys_heap_hdr>(b)->next)
    if (b == h) return true;
  return false;
}

Region* region_of(uint32_t h, uint32_t size) {
  for (Region* r = hs.by_addr; r; r = r->next_addr)
    if (h >= r->start && uint64_t{h} + size <= r->end) return r;
  return nullptr;
}

// The header of a live block, else 0.
uint32_t block_of(const void* p) {
  if (!p || (reinterpret_cast<uintptr_t>(p) & 3) || !dram_contains(p, 1)) return 0;
  const uint32_t a = dram_phys(p);
  if (a - DRAM_PHYS_BASE < SYS_HEAP_HDR) return 0;
  const uint32_t h = a - SYS_HEAP_HDR;
  const Region* r = region_of(h, SYS_HEAP_HDR);
  if (!r || (h - r->start) % r->unit) return 0;
  const uint32_t size = at<sys_heap_hdr>(h)->size;
  if (!size || size % r->unit || region_of(h, size) != r) return 0;
  // Only a block of the allocated ring is given back: a pointer into the middle of a block or
  // a block freed already is refused.
  return allocated(h) ? h : 0;
}

int add_region(const sys_heap_cfg& c) {
  const uint32_t start = round_up4(c.start);
  const uint32_t end = (c.start + c.size) & ~3u;
  if (!start || !end) return SYS_HEAP_ERR;
  if (hs.nregions == SYS_HEAP_MAX_REGIONS) return SYS_HEAP_ERR;
  const uint32_t unit = round_up4(c.unit);
  if (!unit || end <= start || (end - start) / unit == 0) return 0;
  for (Region* r = hs.by_addr; r; r = r->next_addr)
    if (start < r->end && r->start < end) return 0;
  Region* r = &hs.regions[hs.nregions++];
  *r = Region{};
  r->start = start;
  r->end = end;
  r->unit = unit;
  r->total_units = r->free_units = (end - start) / unit;
  *at<Chunk>(start) = Chunk{0, r->total_units};
  r->free_head = start;
  Region** pa = &hs.by_addr;
  while (*pa && (*pa)->start < start) pa = &(*pa)->next_addr;
  r->next_addr = *pa;
  *pa = r;
  Region* pos = hs.unit_ring.next_unit;
  while (pos != &hs.unit_ring && pos->unit <= unit) pos = pos->next_unit;
  r->next_unit = pos;
  r->prev_unit = pos->prev_unit;
  pos->prev_unit->next_unit = r;
  pos->prev_unit = r;
  return 0;
}

}  // namespace

void irq_lock_nested() {
  if (hs.irq_nest++ == 0) arch_cpsr_set(arch_cpsr_get() | CPSR_I);
}

void irq_unlock_nested() {
  if (hs.irq_nest == 0) return;
  if (--hs.irq_nest == 0) arch_cpsr_set(arch_cpsr_get() & ~CPSR_I);
}

int sys_heap_init_with(const sys_heap_cfg* table) {
  const int nest = hs.irq_nest;
  hs = HeapState{};
  hs.irq_nest = nest;
  hs.unit_ring.next_unit = hs.unit_ring.prev_unit = &hs.unit_ring;
  for (const sys_heap_cfg* c = table; c->start; ++c)
    if (add_region(*c) != 0) return SYS_HEAP_ERR;
  return 0;
}

int sys_heap_init() { return sys_heap_init_with(sys_heap_regions); }

bool sys_heap_ready() { return hs.unit_ring.next_unit != nullptr; }

void* sys_heap_alloc(size_t size) {
  if (size == 0 || size > 0x7FFFFFFF) return nullptr;
  ID owner = 0;
  get_tid(&owner);  // before the lock: a kernel service unmasks IRQ on its way out
  const auto sz = static_cast<uint32_t>(size);
  HeapLock lk;
  Region* r = nullptr;
  uint32_t n = 0, blk = 0;
  for (Region* p = hs.unit_ring.next_unit; p != &hs.unit_ring; p = p->next_unit) {
    if (p->unit >= uint64_t{sz} + SYS_HEAP_HDR && p->free_units > 0) {
      r = p;
      n = 1;
      blk = take_units(r, 1);
      break;
    }
  }
  if (!blk) {
    for (Region* p = hs.unit_ring.prev_unit; p != &hs.unit_ring; p = p->prev_unit) {
      n = static_cast<uint32_t>((uint64_t{sz} + 15) / p->unit + 1);
      if (n > p->free_units) continue;
      if ((blk = take_units(p, n)) != 0) {
        r = p;
        break;
      }
    }
  }
  if (!blk) return nullptr;
  sys_heap_hdr* h = at<sys_heap_hdr>(blk);
  h->prev = hs.blocks.prev;
  h->next = 0;
  h->size = n * r->unit;
  h->owner = static_cast<uint32_t>(owner);
  hdr_at(hs.blocks.prev)->next = blk;
  hs.blocks.prev = blk;
  return at<uint8_t>(blk) + SYS_HEAP_HDR;
}

int sys_heap_free(void* p) {
  HeapLock lk;
  const uint32_t h = block_of(p);
  if (!h) return SYS_HEAP_ERR;
  sys_heap_hdr* hd = at<sys_heap_hdr>(h);
  Region* r = region_of(h, hd->size);
  const uint32_t units = hd->size / r->unit;
  // The insertion point in the address-ordered free list; an overlap is a double free.
  uint32_t prev = 0, next = r->free_head;
  while (next && next < h) {
    prev = next;
    next = at<Chunk>(next)->next;
  }
  if (prev && prev + at<Chunk>(prev)->units * r->unit > h) return SYS_HEAP_ERR;
  if (next && h + hd->size > next) return SYS_HEAP_ERR;
  hdr_at(hd->prev)->next = hd->next;
  hdr_at(hd->next)->prev = hd->prev;
  Chunk* c = at<Chunk>(h);
  *c = Chunk{next, units};
  if (prev) at<Chunk>(prev)->next = h;
  else r->free_head = h;
  r->free_units += units;
  if (next && h + c->units * r->unit == next) {
    c->units += at<Chunk>(next)->units;
    c->next = at<Chunk>(next)->next;
  }
  if (prev) {
    Chunk* pc = at<Chunk>(prev);
    if (prev + pc->units * r->unit == h) {
      pc->units += c->units;
      pc->next = c->next;
    }
  }
  return 0;
}

void* clib_malloc(size_t size) { return sys_heap_alloc(size); }

void clib_free(void* p) {
  if (p) sys_heap_free(p);
}

void* clib_realloc(void* p, size_t size) {
  if (!p) return sys_heap_alloc(size);
  if (size == 0) {
    sys_heap_free(p);
    return nullptr;
  }
  uint32_t old_data;
  {
    HeapLock lk;
    const uint32_t h = block_of(p);
    if (!h) return nullptr;
    old_data = at<sys_heap_hdr>(h)->size - SYS_HEAP_HDR;
  }
  void* n = sys_heap_alloc(size);
  if (!n) return nullptr;
  std::memcpy(n, p, old_data < size ? old_data : size);
  sys_heap_free(p);
  return n;
}

int32_t sys_heap_free_units(uint32_t phys) {
  for (Region* r = hs.by_addr; r; r = r->next_addr)
    if (phys >= r->start && phys < r->end) return static_cast<int32_t>(r->free_units);
  return -1;
}
