// The board side of DRAM: the host mapping behind the firmware's dram_phys/dram_ptr helpers.
#pragma once
#include <cstdint>

#include "arch/dram.h"
#include "arch/le.h"

namespace sim {
uint8_t* dram_base();
// All of DRAM reads as zero again (power-on).
void dram_clear();

// Fault injection: the bits of `mask` in the word at `phys` are stuck at those of `value` for
// the processor's word accesses (dram_read32/dram_write32), across power-ons, until cleared.
void dram_inject_stuck(uint32_t phys, uint32_t mask, uint32_t value);
void dram_clear_faults();

// What a model's DMA engine reaches of DRAM: whether [phys, phys + len) lies inside it, the host
// byte behind a physical address, and little-endian words there.
inline bool dram_in_range(uint32_t phys, uint32_t len) {
  return phys >= DRAM_PHYS_BASE && len <= DRAM_SIZE && phys - DRAM_PHYS_BASE <= DRAM_SIZE - len;
}
inline uint8_t* dram_host(uint32_t phys) { return dram_base() + (phys - DRAM_PHYS_BASE); }
inline uint32_t dram_get32(uint32_t phys) { return get_le32(dram_host(phys)); }
inline void dram_put32(uint32_t phys, uint32_t v) { put_le32(dram_host(phys), v); }
}  // namespace sim
