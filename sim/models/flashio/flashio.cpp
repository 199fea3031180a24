/*
 * Stores the register words of a block that routes shared pins, and passes its two interrupt lines
 * to the interrupt controller. A write is merged into its word and stored before listeners and
 * on_write are called, so they see the new state. The claim functions test the routing for a
 * caller that wants the pins, and count each refusal.
 */
#include "sim/flashio.h"

#include <cstring>

#include "sim/intc.h"
#include "sim/log.h"

namespace sim {

// Clears the words directly, so neither the listeners nor on_write are called, and the violation
// count carries on.
void FlashIo::reset() {
  std::memset(regs_, 0, sizeof regs_);
  intc_.set_line(LINE_CMD, false);
  intc_.set_line(LINE_DMA, false);
}

uint32_t FlashIo::read(uint32_t offset, unsigned size) {
  const uint32_t word = reg(offset & ~3u);
  const unsigned shift = (offset & 3u) * 8;
  if (size == 4) return word;
  if (size == 2) return (word >> shift) & 0xFFFF;
  return (word >> shift) & 0xFF;
}

void FlashIo::write(uint32_t offset, uint32_t value, unsigned size) {
  const uint32_t at = offset & ~3u;
  uint32_t word = reg(at);
  if (size == 4) {
    word = value;
  } else {
    const unsigned shift = (offset & 3u) * 8;
    // A byte 0xAB written at offset 2 over 0x11223344 has shift 16 and mask 0x00FF0000, which
    // gives 0x11AB3344.
    const uint32_t mask = (size == 2 ? 0xFFFFu : 0xFFu) << shift;
    word = (word & ~mask) | ((value << shift) & mask);
  }
  set(at, word);
  if (at == CTR || at == DMA_CTR)
    for (auto& l : listeners_) l(reg(CTR), reg(DMA_CTR));
  if (on_write) on_write(at, word);
}

void FlashIo::set_line(unsigned line, bool high) {
  if (line == LINE_CMD || line == LINE_DMA) intc_.set_line(line, high);
}

bool FlashIo::claim(bool ok, const char* who, const char* want) {
  if (ok) return true;
  // The first few are shown; all are counted.
  if (++violations_ > 3) return false;
  board_log("flashio: %s drives the pins while they are routed elsewhere (wants %s; +0x000 "
            "0x%08x, +0x080 0x%08x)",
            who, want, reg(CTR), reg(DMA_CTR));
  return false;
}

bool FlashIo::claim_nand(const char* who) { return claim(selects_nand(), who, "the NAND"); }

bool FlashIo::claim_sd(unsigned slot, const char* who) {
  return claim(selects_sd(slot), who, slot ? "SD slot 1" : "SD slot 0");
}

}  // namespace sim
