// The exception entries. Each saves the interrupted registers into its kind's area and calls the
// handler that def_exc defined through the common exception call, which keeps every interrupt
// source quiet while the handler runs: the kernel services it calls unmask the processor on
// their way out, the controller's enables stay cleared. The division-by-zero and floating-point
// trap entries save the same way and go to the exception reports.
//
// A faulting host instruction cannot be stepped over: when an entry returns, the processor
// stops.
#include "exc.h"
#include "intc.h"
#include "kernel_impl.h"

namespace kernel {

extern void (*exc_table[8])();
void irq_entry();

namespace {

arch_exc_frame save_areas[EXC_AREA_COUNT];

void save(exc_area area) { save_areas[area] = *arch_exception_frame(); }

void exc_common_call(void (*handler)()) {
  ++ks.nest;
  const bool locked = ks.flags & KS_LOCKED;
  const uint32_t mask = locked ? 0 : intc_disable_all();
  handler();
  arch_cpsr_set(arch_cpsr_get() | CPSR_I);
  if (!locked) intc_restore(mask);
  --ks.nest;
  if (ks.nest == 0 && ks.cur) dispatch_check();
}

template <EXCNO N, exc_area A>
void exc_entry() {
  save(A);
  exc_common_call(exc_table[N]);
}

void reset_entry() { exc_common_call(exc_table[EXC_RESET]); }

void reserved_entry() {
  save(EXC_AREA_RESERVED);
  exc_common_call(exc_table[EXC_RESERVED]);
  arch_halt();
}

void fiq_entry() { exc_table[EXC_FIQ](); }

void trap_div0_entry() {
  save(EXC_AREA_DIV0);
  if (!exc_div0_trapped_hook) arch_halt();
  exc_common_call(exc_div0_trapped_hook);
}

void trap_fp_entry() {
  save(EXC_AREA_FP);
  if (!exc_fp_trapped_hook) arch_halt();
  exc_common_call([] { exc_fp_trapped_hook(arch_fp_trap_cause()); });
}

}  // namespace

}  // namespace kernel

using namespace kernel;

void (*exc_div0_trapped_hook)() = nullptr;
void (*exc_fp_trapped_hook)(uint32_t cause) = nullptr;

const arch_exc_frame* exc_save_area(exc_area area) {
  return area < EXC_AREA_COUNT ? &save_areas[area] : nullptr;
}

void exc_vectors_init() {
  for (auto& a : save_areas) a = arch_exc_frame{};
  arch_set_vector(ARCH_VEC_RESET, reset_entry);
  arch_set_vector(ARCH_VEC_UNDEF, exc_entry<EXC_UNDEF, EXC_AREA_UNDEF>);
  arch_set_vector(ARCH_VEC_SWI, exc_entry<EXC_SWI, EXC_AREA_SWI>);
  arch_set_vector(ARCH_VEC_PABT, exc_entry<EXC_PABT, EXC_AREA_PABT>);
  arch_set_vector(ARCH_VEC_DABT, exc_entry<EXC_DABT, EXC_AREA_DABT>);
  arch_set_vector(ARCH_VEC_RESERVED, reserved_entry);
  arch_set_vector(ARCH_VEC_IRQ, irq_entry);
  arch_set_vector(ARCH_VEC_FIQ, fiq_entry);
  arch_set_vector(ARCH_TRAP_DIV0, trap_div0_entry);
  arch_set_vector(ARCH_TRAP_FP, trap_fp_entry);
}
