// The kernel start: globals, the configuration routines, then the first dispatch.
#include "exc.h"
#include "intc.h"
#include "kernel_cfg.h"
#include "kernel_impl.h"

namespace kernel {

void ctx_check_failed(const char* name, int line) {
  // The report first: printing takes and leaves the CPU lock itself. Then everything is masked
  // and locked, and the processor stops.
  if (kernel_print_hook)
    kernel_print_hook("RTKSYS CONTEXT ASSERTION!(RTK\\kernel\\kw\\%s:%d)", name, line);
  if (kernel_flush_hook) kernel_flush_hook();
  const uint32_t cpsr = arch_cpsr_get();
  arch_cpsr_set(cpsr | CPSR_I | CPSR_F);
  if (!(ks.flags & KS_LOCKED)) {
    ks.lock_cpsr = cpsr & (CPSR_I | CPSR_F);
    ks.lock_mask = intc_disable_all();
    ks.flags |= KS_LOCKED;
  }
  arch_halt();
}

}  // namespace kernel

using namespace kernel;

const char* kernel_halt_message = nullptr;
int (*kernel_print_hook)(const char* fmt, ...) = nullptr;
void (*kernel_flush_hook)() = nullptr;

void kernel_set_ctx_check(int on) { ks.ctx_check = on; }

void kernel_halt(const char* msg) {
  arch_cpsr_set(arch_cpsr_get() | CPSR_I | CPSR_F);
  kernel_halt_message = msg;
  arch_halt();
}

void kernel_start() {
  ks = KernelState{};
  ks.flags = KS_DSP;
  ks.nest = 1;
  ks.ready.link.init();
  ks.ready.wait_kind = WK_READY;
  ks.ready.atr = TA_TPRI;
  ks.tmo_queue.init();
  ks.tev_queue.init();
  exc_vectors_init();
  // Whoever wants the hooks installs them during this boot.
  kernel_switch_hook = nullptr;
  kernel_irq_enter_hook = nullptr;
  kernel_irq_exit_hook = nullptr;
  for (kcfg_init_fn* f = kcfg_init_routines; *f; ++f) (*f)();
  ks.nest = 0;
  ks.systim = 0;
  exit_dispatch(nullptr);
}
