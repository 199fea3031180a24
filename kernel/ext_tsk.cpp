#include "kernel_impl.h"

// The calling task ends: its call stack is abandoned and the incarnation's exit (releasing its
// mutexes, restarting it when activations are pending) runs on the same context.
void ext_tsk() {
  if (!arch_ctx_dying()) arch_interrupt_point();
  arch_ctx_unwind();
}
