// The board's DRAM as the firmware sees it. Physical addresses (what the DSP, DMA engines,
// descriptors and media hold) and host pointers (what the CPU dereferences) are kept apart:
// every conversion goes through these helpers, which stop the program for an address or a
// pointer outside DRAM.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t DRAM_PHYS_BASE = 0xC0000000u;
inline constexpr uint32_t DRAM_SIZE = 128u * 1024u * 1024u;

// Physical address of a pointer into DRAM. A pointer outside DRAM (a stack buffer, a host
// allocation) stops the program with a message naming the caller's pointer.
uint32_t dram_phys(const void* p);
// Host pointer of a physical DRAM address; an address outside DRAM stops the program.
void* dram_ptr(uint32_t phys);
// True when [p, p + len) lies wholly inside DRAM.
bool dram_contains(const void* p, size_t len);

// One 32-bit access of the processor to a DRAM word as the memory bus carries it, where the
// board's faulty cells show (the memory test reaches DRAM through these).
uint32_t dram_read32(uint32_t phys);
void dram_write32(uint32_t phys, uint32_t value);

template <class T>
inline T* dram_at(uint32_t phys) {
  return static_cast<T*>(dram_ptr(phys));
}
