/*
 * Passes text in DRAM to a sink: an ADDR write only latches the address, and a nonzero LEN write
 * then hands over that span, or counts and logs a refusal.
 */
#include "sim/dbgport.h"

#include <cinttypes>

#include "arch/dram.h"
#include "sim/dram_model.h"
#include "sim/log.h"

namespace sim {

void DebugPort::reset() {
  addr_ = 0;
  tapped_ = 0;
  refused_ = 0;
}

uint32_t DebugPort::read(uint32_t offset, unsigned) { return offset == ADDR ? addr_ : 0; }

void DebugPort::write(uint32_t offset, uint32_t value, unsigned) {
  if (offset == ADDR) {
    addr_ = value;
    return;
  }
  if (offset != LEN || value == 0) return;
  // Widened to 64 bits so address plus length cannot wrap past the range check.
  const uint64_t lo = addr_, len = value;
  if (lo < DRAM_PHYS_BASE || lo - DRAM_PHYS_BASE + len > DRAM_SIZE) {
    ++refused_;
    board_log("dbgport: text at 0x%08" PRIx32 " (+%" PRIu32 ") is not in DRAM", addr_, value);
    return;
  }
  tapped_ += len;
  if (sink_) sink_(reinterpret_cast<const char*>(dram_base() + (lo - DRAM_PHYS_BASE)), len);
}

}  // namespace sim
