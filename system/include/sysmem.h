// The memory of the main firmware: the memory map, the translation tables, the two heap pools
// and the aligned buffers taken from them, cache maintenance and the CPU identification.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"

// Variable pool 1, the cached heap, and pool 2, the non-cached heap for buffers that hardware
// reads or writes.
inline constexpr ID HEAP_MPLID = 1;
inline constexpr ID NC_HEAP_MPLID = 2;

// One region of the map: physical addresses, end inclusive; size 0 for an unused region.
struct mem_region {
  uint32_t start;
  uint32_t end;
  uint32_t size;
};

struct sys_mem_map_t {
  mem_region fios_dma;
  mem_region unused1;
  mem_region unused2;
  mem_region rtos_app;
  mem_region ramdisk;
  mem_region dsp;
  mem_region noncached_heap;
  mem_region cached_heap;
  mem_region cached_heap2;
  mem_region noncached_heap2;
  uint32_t total;
};
extern sys_mem_map_t sys_mem_map;

// This build's layout. The image (code, data, zero-initialised data) starts at
// KERNEL_RAM_START and its zero-initialised data end at FW_BSS_END.
inline constexpr uint32_t FIOS_DMA_START = 0xC0000000;
inline constexpr uint32_t FIOS_DMA_SIZE = 0x80000;
inline constexpr uint32_t FW_IMAGE_START = 0xC0100000;
inline constexpr uint32_t FW_BSS_END = 0xC0750000;
// Code and constant data at the start of the image: mapped read-only.
inline constexpr uint32_t FW_TEXT_SIZE = 0x366000;
inline constexpr uint32_t IDSP_RAM_START = 0xC3500000;
inline constexpr uint32_t IDSP_RAM_SIZE = 0x04B00000;
inline constexpr uint32_t NC_HEAP_SIZE = 0x60000;
inline constexpr uint32_t TOTAL_MEM_SIZE = 0x8000000;

// The translation tables, data of the image: the 16 KB first-level table, then the 1 KB coarse
// tables handed out in order.
inline constexpr uint32_t MMU_TTB_PHYS = 0xC0700000;
inline constexpr uint32_t MMU_COARSE_MAX = 54;
inline constexpr uint32_t MMU_COARSE_PHYS = MMU_TTB_PHYS + 0x4000;
// ARMv5 descriptor bits of this build's mappings.
inline constexpr uint32_t MMU_SECT_IO = 0xC12;     // section, uncached, unbuffered, full access
inline constexpr uint32_t MMU_COARSE_DESC = 0x11;  // coarse page table, domain 0
inline constexpr uint32_t MMU_PAGE_CB = 0xFFE;     // small page, write-back, full access
inline constexpr uint32_t MMU_PAGE_NCNB = 0xFF2;   // small page, uncached, full access
inline constexpr uint32_t MMU_PAGE_RO_WT = 0x00A;  // small page, write-through, read-only
inline constexpr uint32_t HIGH_VECTORS = 0xFFFF0000;

void mmu_setup();
void mmu_enable();
void mmu_disable();
void mem_map_print();
// How many coarse tables mmu_setup handed out.
uint32_t mmu_coarse_used();

// The CPU-load statistics, pools 1 and 2, the context-check switch, the HMI queue and the
// message-queue library.
void rtksys_init();

int get_align_buf(void** aligned, void** raw, uint32_t size, uint32_t align, int cached);
int rel_align_buf(void* raw, int cached);

// Cache maintenance; 32-byte lines.
inline constexpr uint32_t CACHE_LINE = 32;
inline constexpr uint32_t CACHE_WHOLE_THRESHOLD = 0x10000;
void clean_d_cache_region(const void* addr, uint32_t len);
void flush_d_cache_region(const void* addr, uint32_t len);
void inv_d_cache_region(const void* addr, uint32_t len);
int32_t lock_i_cache_region(const void* addr, uint32_t len);
void unlock_i_cache(uint32_t ways);
int icache_is_on();
int dcache_is_on();

struct cpu_id_t {
  uint32_t implementer;
  uint32_t architecture;
  uint32_t part_number;
  uint32_t revision;
  uint32_t ctype;
  uint32_t separate;
  struct {
    uint32_t size_kb;
    uint32_t assoc;
    uint32_t multiplier;
    uint32_t line_len;
  } dcache, icache;
};
void cpu_id_read(cpu_id_t* id);
void cpu_id_print();
