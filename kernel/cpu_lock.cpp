// The CPU lock shared by the task and interrupt forms. Besides the processor's mask bits the
// lock clears every enable of the interrupt controller, because each kernel service unmasks
// the processor on its way out: a locked section thus stays locked across service calls.
#include "intc.h"
#include "objects.h"

namespace kernel {

// `cpsr` is the status word before the calling service masked it.
void cpu_lock_from(uint32_t cpsr) {
  if (ks.flags & KS_LOCKED) return;
  ks.lock_cpsr = cpsr & (CPSR_I | CPSR_F);
  arch_cpsr_set(arch_cpsr_get() | CPSR_I | CPSR_F);
  ks.lock_mask = intc_disable_all();
  ks.flags |= KS_LOCKED;
}

void cpu_unlock() {
  if (!(ks.flags & KS_LOCKED)) return;
  ks.flags &= static_cast<uint8_t>(~KS_LOCKED);
  // The sources enabled at the lock are enabled again, whatever happened meanwhile.
  intc_restore(ks.lock_mask);
  arch_cpsr_set((arch_cpsr_get() & ~(CPSR_I | CPSR_F)) | ks.lock_cpsr);
  dispatch_check();
}

}  // namespace kernel
