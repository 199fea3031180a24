// The IRQ entry with its source decoding, the handler and exception tables, and sns_ctx.
#include "arch/io.h"
#include "arch/memmap.h"
#include "intc.h"
#include "kernel_cfg.h"
#include "kernel_impl.h"

namespace kernel {

using inthdr_fn = void (*)(INTNO);
using exchdr_fn = void (*)();

inthdr_fn inh_table[128];
exchdr_fn exc_table[8];

// Interrupt numbers the default handler has reported, one bit each.
uint32_t unexpected_seen[4];

// An interrupt nobody registered for: nothing would ever clear its source, so the line is
// disabled (else a level source, or a latched edge, interrupts for ever) and reported once.
void default_inthdr(INTNO intno) {
  if (intno > 127) return;
  intc_disable(intno);
  uint32_t& word = unexpected_seen[intno / 32];
  const uint32_t bit = 1u << (intno % 32);
  if (word & bit) return;
  word |= bit;
  if (kernel_print_hook)
    kernel_print_hook("default_inthdr: interrupt %u has no handler, disabled", intno);
}
void default_exchdr() {}

namespace {

constexpr uint32_t INTC = INTC_BASE;
constexpr const uint32_t (&GPIO_BANK)[3] = GPIO_BANK_BASE;
constexpr const unsigned (&GPIO_SOURCE)[3] = GPIO_BANK_IRQ;
constexpr uint32_t GPIO_STATUS = 0x20;

int lowest_bit(uint32_t v) { return v ? __builtin_ctz(v) : -1; }

// Which source interrupts: the lowest controller bit, or for a cascaded GPIO bank its lowest
// pending pin.
int decode_source() {
  int src = lowest_bit(readl(INTC + INTC_STATUS));
  for (int b = 0; b < 3; ++b) {
    if (src == static_cast<int>(GPIO_SOURCE[b])) {
      int pin = lowest_bit(readl(GPIO_BANK[b] + GPIO_STATUS));
      return pin < 0 ? -1 : 32 * (b + 1) + pin;
    }
  }
  return src;
}

}  // namespace

// Exception vector 6. Runs on the interrupted context with IRQ masked.
void irq_entry() {
  ++ks.nest;
  int intno = decode_source();
  if (intno >= 0) {
    const auto n = static_cast<INTNO>(intno);
    if (kernel_irq_enter_hook) kernel_irq_enter_hook(n);
    inh_table[intno](n);
    if (kernel_irq_exit_hook) kernel_irq_exit_hook(n);
  }
  --ks.nest;
  if (ks.nest == 0 && ks.cur) dispatch_check();
}

}  // namespace kernel

using namespace kernel;

void (*kernel_irq_enter_hook)(INTNO intno) = nullptr;
void (*kernel_irq_exit_hook)(INTNO intno) = nullptr;

ER def_inh(INTNO intno, const T_DINH* pk_dinh) {
  KSVC_TASK(def_inh, 50);
  if (intno > 127) return E_PAR;
  inh_table[intno] = pk_dinh && pk_dinh->inthdr ? pk_dinh->inthdr : default_inthdr;
  return E_OK;
}

ER def_exc(EXCNO excno, const T_DEXC* pk_dexc) {
  KSVC_TASK(def_exc, 50);
  if (excno > 7) return E_PAR;
  exc_table[excno] = pk_dexc && pk_dexc->exchdr ? pk_dexc->exchdr : default_exchdr;
  return E_OK;
}

BOOL sns_ctx() { return ks.nest != 0 ? 1 : 0; }
