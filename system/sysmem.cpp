// The memory map and translation tables, the heap pools and aligned buffers, cache maintenance
// and the CPU identification.
#include "sysmem.h"
#include "arch/memmap.h"
#include "system.h"

#include <cstring>
#include <initializer_list>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "bootparam.h"
#include "cpu_stat.h"
#include "hmi.h"
#include "kernel_cfg.h"
#include "mqueue.h"
#include "printk.h"

// Lays out physical memory as a set of regions, builds one-to-one ARM translation tables from it
// and turns the MMU and caches on. The region map drives the rest: the tables take cached,
// non-cached and read-only pages from it, the two heap pools are created over its ranges, and the
// cache routines use it to skip memory that is never cached. So mmu_setup has to run before
// rtksys_init, and the pools must exist before an aligned buffer is requested. The cache and
// identification routines work directly on coprocessor 15.
sys_mem_map_t sys_mem_map;
FW_BSS(sys_mem_map);

namespace {

// Control-register bits.
constexpr uint32_t CR_M = 1u << 0, CR_A = 1u << 1, CR_C = 1u << 2, CR_W = 1u << 3,
                   CR_S = 1u << 8, CR_R = 1u << 9, CR_I = 1u << 12, CR_V = 1u << 13;

struct SysMemState {
  // Index of the next free table slot. build_tables resets it, so a rebuild reuses the same
  // memory.
  uint32_t coarse_used;  // coarse tables handed out
  cpu_id_t cpu;
};
SysMemState sm;
FW_BSS(sm);

// The end is inclusive. A zero size would put it one below the start, so users test size, not the
// addresses, to tell an empty region.
constexpr mem_region region(uint32_t start, uint32_t size) {
  return mem_region{start, start + size - 1, size};
}

uint32_t* l1_table() { return dram_at<uint32_t>(MMU_TTB_PHYS); }

// The low ten bits of the entry are descriptor bits, since a coarse table is 1 KB and aligned to
// its size.
uint32_t* coarse_of(uint32_t l1_entry) {
  return dram_at<uint32_t>(l1_entry & ~0x3FFu);
}

// A fresh coarse table for the section at `va`, every page entry set by `page`.
void map_coarse(uint32_t va, uint32_t (*page)(uint32_t va, uint32_t i)) {
  // 256 entries of 4 bytes take 0x400 bytes, so the third table handed out starts 0x800 above the
  // base.
  const uint32_t phys = MMU_COARSE_PHYS + sm.coarse_used * 0x400;
  ++sm.coarse_used;
  auto* t = dram_at<uint32_t>(phys);
  for (uint32_t i = 0; i < 256; ++i) t[i] = page(va, i);
  l1_table()[va >> 20] = phys | MMU_COARSE_DESC;
}

// Re-marks the pages of [start, end] inside the page-mapped range. Sections that are not
// mapped by pages are left alone.
void remark(uint32_t start, uint32_t end, uint32_t bits) {
  for (uint64_t pg = start >> 12; pg <= (end >> 12); ++pg) {
    const uint32_t va = static_cast<uint32_t>(pg << 12);
    const uint32_t l1 = l1_table()[va >> 20];
    // Type 1 in the low two bits is a coarse table. A section or fault entry holds no table
    // address, and following it would write into unrelated memory.
    if ((l1 & 3) != 1) continue;
    coarse_of(l1)[(va >> 12) & 0xFF] = (va & ~0xFFFu) | bits;
  }
}

void fill_map() {
  sys_mem_map_t& m = sys_mem_map;
  m = sys_mem_map_t{};
  m.fios_dma = region(FIOS_DMA_START, FIOS_DMA_SIZE);
  m.rtos_app = region(FW_IMAGE_START, FW_BSS_END - FW_IMAGE_START);
  m.dsp = region(IDSP_RAM_START, IDSP_RAM_SIZE);
  m.noncached_heap = region(IDSP_RAM_START - NC_HEAP_SIZE, NC_HEAP_SIZE);
  // Moves to the next 64 KB boundary strictly above the BSS: an end of 0xC0712345 gives
  // 0xC0720000, and so does 0xC0710000, which is already aligned. The cached heap then fills
  // everything up to the non-cached one.
  const uint32_t ch = (FW_BSS_END + 0x10000) & ~0xFFFFu;
  m.cached_heap = region(ch, m.noncached_heap.start - ch);
  m.cached_heap2 = mem_region{0xC8000000, 0xC7FFFFFF, 0};
  m.noncached_heap2 = mem_region{0xC7FFFFFF, 0xC7FFFFFF, 0};
  m.total = TOTAL_MEM_SIZE;
}

void build_tables() {
  uint32_t* l1 = l1_table();
  sm.coarse_used = 0;
  // Needs fill_map's result. The non-cached heap lies directly below the DSP RAM, so its last byte
  // closes the page-mapped range.
  const uint32_t paged_end = sys_mem_map.noncached_heap.end;  // the cached range's last byte
  for (uint32_t s = 0; s < 4096; ++s) {
    const uint32_t va = s << 20;
    if (va >= IO_WINDOW_FIRST && va <= IO_WINDOW_LAST) {
      l1[s] = va | MMU_SECT_IO;
    } else if (va >= DRAM_PHYS_BASE && va <= paged_end) {
      map_coarse(va, [](uint32_t sva, uint32_t i) { return (sva + (i << 12)) | MMU_PAGE_CB; });
    } else if (va >= IDSP_RAM_START && va <= sys_mem_map.dsp.end) {
      l1[s] = va | MMU_SECT_IO;
    } else if (va == 0xFFF00000) {
      map_coarse(va, [](uint32_t, uint32_t i) {
        // The high vectors see the image's first page.
        if (i == ((HIGH_VECTORS >> 12) & 0xFF)) return FW_IMAGE_START | MMU_PAGE_RO_WT;
        return (FW_IMAGE_START + (i << 12)) | MMU_PAGE_RO_WT;
      });
    } else {
      // A zero entry is a fault descriptor, so an access outside the mapped windows aborts.
      l1[s] = 0;
    }
  }
  const sys_mem_map_t& m = sys_mem_map;
  for (const mem_region* r : {&m.fios_dma, &m.noncached_heap, &m.noncached_heap2})
    if (r->size) remark(r->start, r->end, MMU_PAGE_NCNB);
  // Comes after the loop because remark only changes pages that already have a coarse table. It
  // works on whole pages, so a partly used last page changes too.
  remark(FW_IMAGE_START, FW_IMAGE_START + FW_TEXT_SIZE - 1, MMU_PAGE_RO_WT);
}

bool in_noncached_heap(uint32_t a) {
  return a >= sys_mem_map.noncached_heap.start && a <= sys_mem_map.noncached_heap.end;
}

// The address the cache sees: physical for DRAM (mapped one to one), else the pointer itself.
uint32_t mva_of(const void* p) {
  if (dram_contains(p, 1)) return dram_phys(p);
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

void drain_write_buffer() { arch_cp15_write(7, 10, 4, 0); }

// The kernel's whole-cache routines: test and clean (and invalidate) until nothing is dirty.
void clean_d_cache_all() {
  // The read itself cleans a line. Bit 30 arrives in the Z flag's position and is set once no
  // dirty line is left, so the empty body is intended.
  while (!(arch_cp15_read(7, 10, 3) & (1u << 30))) {
  }
}
void flush_d_cache_all() {
  while (!(arch_cp15_read(7, 14, 3) & (1u << 30))) {
  }
}

// Widens the range to whole lines; crm picks the operation, 10 for clean and 14 for clean and
// invalidate. With 32-byte lines, 0x1010 and length 0x20 cover 0x1000 to 0x1040, two lines. The
// 64-bit bounds keep a range at the top of the address space from wrapping.
void by_lines(uint32_t a, uint32_t len, unsigned crm) {
  const uint64_t lo = a & ~(CACHE_LINE - 1);
  const uint64_t hi = (uint64_t{a} + len + CACHE_LINE - 1) & ~uint64_t{CACHE_LINE - 1};
  for (uint64_t l = lo; l < hi; l += CACHE_LINE) arch_cp15_write(7, crm, 1, static_cast<uint32_t>(l));
}

// Field 3 gives 4 KB and 8 gives 128 KB; values outside that range report 0.
uint32_t kb_of(uint32_t field) { return field >= 3 && field <= 8 ? 1u << (field - 1) : 0; }

}  // namespace

uint32_t mmu_coarse_used() { return sm.coarse_used; }

// The tables must be complete before this runs. Stale cache and TLB contents go first, and the
// control register is written last because that write starts translation. Execution carries on
// across it since DRAM is mapped one to one.
void mmu_enable() {
  arch_cp15_write(2, 0, 0, MMU_TTB_PHYS);
  arch_cp15_write(7, 6, 0, 0);  // invalidate the data cache
  arch_cp15_write(8, 6, 0, 0);  // invalidate the data TLB
  arch_cp15_write(3, 0, 0, 1);  // domain 0: client
  uint32_t cr = arch_cp15_read(1, 0, 0);
  // With S clear and R set, pages whose access bits are 00 are read-only in every mode. Domain 0
  // being a client is what makes those bits count.
  cr = (cr & ~(CR_S | CR_A)) | CR_R;
  // V moves the exception vectors to the high addresses, which is why build_tables maps the
  // topmost section.
  cr |= CR_I | CR_V | CR_M | CR_C | CR_W;
  arch_cp15_write(1, 0, 0, cr);
}

void mmu_disable() { arch_cp15_write(1, 0, 0, arch_cp15_read(1, 0, 0) & ~CR_M); }

void mmu_setup() {
  fill_map();
  build_tables();
  mmu_enable();
}

void mem_map_print() {
  const sys_mem_map_t& m = sys_mem_map;
  struct Line {
    const char* fmt;
    const mem_region* r;
  };
  const Line lines[] = {
      {"fios/dma:           0x%08x - 0x%08x [0x%08x]", &m.fios_dma},
      {"rtos + app:         0x%08x - 0x%08x [0x%08x]", &m.rtos_app},
      {"cached heap:        0x%08x - 0x%08x [0x%08x]", &m.cached_heap},
      {"non-cached heap:    0x%08x - 0x%08x [0x%08x]", &m.noncached_heap},
      {"ramdisk:            0x%08x - 0x%08x [0x%08x]", &m.ramdisk},
      {"dsp:                0x%08x - 0x%08x [0x%08x]", &m.dsp},
      {"cached_heap2:       0x%08x - 0x%08x [0x%08x]", &m.cached_heap2},
      {"non-cached_heap2:   0x%08x - 0x%08x [0x%08x]", &m.noncached_heap2},
  };
  printk("Memory Usage:");
  for (const Line& l : lines)
    if (l.r->size) printk(l.fmt, l.r->start, l.r->end, l.r->size);
  printk("total memory: 0x%08x", m.total);
}

// Takes the pool addresses and sizes from the map, so fill_map must have run; a zeroed map would
// describe empty pools.
void rtksys_init() {
  cpu_id_read(&sm.cpu);
  cpu_stat_init();
  const sys_mem_map_t& m = sys_mem_map;
  const T_CMPL heap{TA_TFIFO, m.cached_heap.size, dram_ptr(m.cached_heap.start)};
  const T_CMPL nc_heap{TA_TFIFO, m.noncached_heap.size, dram_ptr(m.noncached_heap.start)};
  cre_mpl(HEAP_MPLID, &heap);
  cre_mpl(NC_HEAP_MPLID, &nc_heap);
  if (bp_exists("rtksys_assert", "on")) kernel_set_ctx_check(1);
  hmi_init();
  mqueue_init();
}

int get_align_buf(void** aligned, void** raw, uint32_t size, uint32_t align, int cached) {
  VP blk = nullptr;
  // The offset computed below runs from 1 to align, never 0: with align 0x20, an address ending in
  // 0x10 moves by 0x10 and one already aligned by 0x20. The extra two alignments cover that. The
  // align argument must not be zero, and on failure neither output is written.
  if (pget_mpl(cached ? HEAP_MPLID : NC_HEAP_MPLID, size + 2 * align, &blk) != E_OK) {
    printk("pget_mpl() failed in get_align_buf");
    return -1;
  }
  // The alignment is what the hardware sees: that of the physical address.
  const uint32_t off = align - dram_phys(blk) % align;
  *raw = blk;
  *aligned = static_cast<uint8_t*>(blk) + off;
  return 0;
}

// Takes the raw pointer, not the aligned one, and the same cached choice as the allocation, since
// that selects the pool.
int rel_align_buf(void* raw, int cached) {
  if (rel_mpl(cached ? HEAP_MPLID : NC_HEAP_MPLID, raw) != E_OK) {
    printk("rel_mpl() failed in rel_align_buf");
    return -1;
  }
  return 0;
}

void clean_d_cache_region(const void* addr, uint32_t len) {
  const uint32_t a = mva_of(addr);
  if (in_noncached_heap(a)) return;
  // From the threshold on, the whole cache is cleaned instead of stepping through the range line
  // by line.
  if (len >= CACHE_WHOLE_THRESHOLD) clean_d_cache_all();
  else by_lines(a, len, 10);
  // Cleaned lines may still sit in the write buffer; draining it gets them to memory before the
  // caller goes on, for instance to start a DMA transfer.
  drain_write_buffer();
}

void flush_d_cache_region(const void* addr, uint32_t len) {
  const uint32_t a = mva_of(addr);
  if (in_noncached_heap(a)) return;
  if (len >= CACHE_WHOLE_THRESHOLD) flush_d_cache_all();
  else by_lines(a, len, 14);
  drain_write_buffer();
}

void inv_d_cache_region(const void* addr, uint32_t len) {
  const uint32_t a = mva_of(addr);
  if (in_noncached_heap(a)) return;
  // Invalidating discards dirty data, so the length is rounded down: with 32-byte lines, 100 bytes
  // cover three lines and the tail is left alone.
  for (uint32_t i = 0; i < len / CACHE_LINE; ++i) arch_cp15_write(7, 6, 1, a + i * CACHE_LINE);
}

// Loads code into one instruction-cache way and locks it there. Returns the way's bit (1, 2 or 4),
// -1 when the range spans more than 128 lines, or 8 when those three ways are taken. The fourth
// way is never chosen, so ordinary code can still be cached.
int32_t lock_i_cache_region(const void* addr, uint32_t len) {
  const uint32_t a = mva_of(addr);
  const uint64_t lo = a & ~(CACHE_LINE - 1);
  const uint64_t hi = (uint64_t{a} + len + CACHE_LINE - 1) & ~uint64_t{CACHE_LINE - 1};
  if ((hi - lo) / CACHE_LINE > 128) return -1;
  const uint32_t locked = arch_cp15_read(9, 0, 1) & 0xF;
  uint32_t way = 0;
  for (uint32_t bit : {1u, 2u, 4u}) {
    if (!(locked & bit)) {
      way = bit;
      break;
    }
  }
  if (!way) return 8;
  // A set bit closes a way to allocation. If way 1 is already locked, way 2 is chosen: 0xD is
  // written for the fill, then 3 to keep both locked.
  arch_cp15_write(9, 0, 1, 0xF & ~way);  // allocation into the chosen way only
  for (uint64_t l = lo; l < hi; l += CACHE_LINE) arch_cp15_write(7, 13, 1, static_cast<uint32_t>(l));
  arch_cp15_write(9, 0, 1, locked | way);
  return static_cast<int32_t>(way);
}

// The argument becomes the complete lock mask: a way whose bit is set stays closed, and 0 opens
// them all.
void unlock_i_cache(uint32_t ways) { arch_cp15_write(9, 0, 1, ways); }

int icache_is_on() { return (arch_cp15_read(1, 0, 0) & CR_I) ? 1 : 0; }
int dcache_is_on() { return (arch_cp15_read(1, 0, 0) & CR_C) ? 1 : 0; }

void cpu_id_read(cpu_id_t* id) {
  // For example, 0x41069265 splits into implementer 0x41, architecture 6, part 0x926 and revision
  // 5.
  const uint32_t midr = arch_cp15_read(0, 0, 0);
  const uint32_t ct = arch_cp15_read(0, 0, 1);
  *id = cpu_id_t{};
  id->implementer = midr >> 24;
  id->architecture = (midr >> 16) & 0xF;
  id->part_number = (midr >> 4) & 0xFFF;
  id->revision = midr & 0xF;
  id->ctype = (ct >> 25) & 0xF;
  id->separate = (ct >> 24) & 1;
  // Both caches use the same 12-bit layout. A field of 0x152 decodes to 16 KB, 4 ways, multiplier
  // 0 and 32-byte lines. Only associativity code 2 is translated; other codes are stored as read.
  auto decode = [](uint32_t f, auto& c) {
    c.size_kb = kb_of((f >> 6) & 0xF);
    const uint32_t assoc = (f >> 3) & 7;
    c.assoc = assoc == 2 ? 4 : assoc;
    c.multiplier = (f >> 2) & 1;
    c.line_len = 8u << (f & 3);
  };
  decode((ct >> 12) & 0xFFF, id->dcache);
  decode(ct & 0xFFF, id->icache);
}

void cpu_id_print() {
  // Reads the registers afresh, so it does not depend on rtksys_init having run.
  cpu_id_read(&sm.cpu);
  const cpu_id_t& c = sm.cpu;
  printk("cache id trademark: 0x%x", c.implementer);
  printk("cache id architecture: 0x%x", c.architecture);
  if (c.architecture == 6) printk("Architecture (ARMv5TEJ)");
  printk("cache id part number: 0x%x", c.part_number);
  printk("cache id revision: 0x%x", c.revision);
  printk(c.ctype == 0xE ? "cache type: write back" : "cache type: write through");
  printk(c.separate ? "separate i-cache and d-cache" : "unified cache");
  printk("cache type d-cache size: %d KB", static_cast<int>(c.dcache.size_kb));
  printk("cache type d-cache associativities: 0x%x", c.dcache.assoc);
  printk("cache type d-cache multiplier: 0x%x", c.dcache.multiplier);
  printk("cache type d-cache line size: %d byte", static_cast<int>(c.dcache.line_len));
  printk("cache type i-cache size: %d KB", static_cast<int>(c.icache.size_kb));
  printk("cache type i-cache associativities: 0x%x", c.icache.assoc);
  printk("cache type i-cache multiplier: 0x%x", c.icache.multiplier);
  printk("cache type i-cache line size: %d byte", static_cast<int>(c.icache.line_len));
}
