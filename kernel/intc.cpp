// The interrupt controller hooks and the interrupt services: sources 0 to 31 at the controller,
// 32 to 127 the pins of the three cascaded GPIO banks.
#include "arch/io.h"
#include "arch/memmap.h"
#include "intc.h"
#include "kernel_impl.h"

namespace {

constexpr uint32_t INTC = INTC_BASE;
constexpr const uint32_t (&GPIO_BANK)[3] = GPIO_BANK_BASE;
constexpr uint32_t GPIO_SENSE = 0x08, GPIO_BOTH = 0x0c, GPIO_EVENT = 0x10, GPIO_MASK = 0x14,
                   GPIO_CLEAR = 0x24;

// The register block and bit of an interrupt number.
struct Source {
  uint32_t base;
  uint32_t bit;
  bool gpio;
};

// Numbers from 32 up pick bank n / 32 - 1 and pin n % 32: 70 gives bank 1, bit 6. Callers reject n
// above 127 first, since 128 would index past the third bank.
Source source(INTNO n) {
  if (n < 32) return {INTC, 1u << n, false};
  return {GPIO_BANK[n / 32 - 1], 1u << (n % 32), true};
}

// Rewrites the whole register to change one bit, so a change made by an interrupt between the read
// and the write would be lost.
void set_bit(uint32_t addr, uint32_t bit, bool on) {
  uint32_t v = readl(addr);
  writel(addr, on ? v | bit : v & ~bit);
}

}  // namespace

void intc_enable(INTNO n) {
  if (n > 127) return;
  Source s = source(n);
  if (s.gpio) set_bit(s.base + GPIO_MASK, s.bit, true);
  else writel(INTC + INTC_ENABLE_SET, s.bit);
}

void intc_disable(INTNO n) {
  if (n > 127) return;
  Source s = source(n);
  if (s.gpio) {
    set_bit(s.base + GPIO_MASK, s.bit, false);
    // A pin's clear bit is written too, after masking, so that an edge already latched is not left
    // over for the next enable. Controller sources get no such clear here.
    writel(s.base + GPIO_CLEAR, s.bit);
  } else {
    writel(INTC + INTC_ENABLE_CLR, s.bit);
  }
}

void intc_clear(INTNO n) {
  if (n > 127) return;
  Source s = source(n);
  writel(s.gpio ? s.base + GPIO_CLEAR : INTC + INTC_EDGE_CLR, s.bit);
}

void intc_set_trigger(INTNO n, uint32_t trigger) {
  if (n > 127 || trigger > 4) return;
  // sense, both edges, event
  static constexpr bool table[5][3] = {
      {false, false, true}, {false, false, false}, {false, true, false},
      {true, false, false}, {true, false, true}};
  Source s = source(n);
  const uint32_t sense = s.gpio ? GPIO_SENSE : INTC_SENSE;
  const uint32_t both = s.gpio ? GPIO_BOTH : INTC_BOTH;
  const uint32_t event = s.gpio ? GPIO_EVENT : INTC_EVENT;
  // Each setting is its own register write, so the source briefly has a mix of old and new ones.
  // Trigger 2 ends with both edges on, sense and event off.
  set_bit(s.base + sense, s.bit, table[trigger][0]);
  set_bit(s.base + both, s.bit, table[trigger][1]);
  set_bit(s.base + event, s.bit, table[trigger][2]);
}

// The enables must be read before they are cleared, as the caller hands them back to intc_restore.
// GPIO mask registers stay as they are; their pins reach the processor through controller sources.
uint32_t intc_disable_all() {
  uint32_t mask = readl(INTC + INTC_ENABLE_SET);
  writel(INTC + INTC_ENABLE_CLR, 0xFFFFFFFF);
  return mask;
}

// Writing the set register only adds enables: a source enabled since intc_disable_all stays
// enabled even if its bit in the mask is 0.
void intc_restore(uint32_t mask) { writel(INTC + INTC_ENABLE_SET, mask); }

ER dis_int(INTNO intno) {
  KSVC_NOCHECK();
  if (intno > 191) return E_PAR;
  intc_disable(intno);
  return E_OK;
}

ER ena_int(INTNO intno) {
  KSVC_NOCHECK();
  if (intno > 191) return E_PAR;
  intc_enable(intno);
  return E_OK;
}

ER clr_int(INTNO intno) {
  KSVC_NOCHECK();
  if (intno >= 191) return E_PAR;
  intc_clear(intno);
  return E_OK;
}
