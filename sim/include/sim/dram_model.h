// The board side of DRAM: the host mapping behind the firmware's dram_phys/dram_ptr helpers.
#pragma once
#include <cstdint>

namespace sim {
uint8_t* dram_base();
// All of DRAM reads as zero again (power-on).
void dram_clear();
}  // namespace sim
