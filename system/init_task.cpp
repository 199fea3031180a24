// Static task 1: the system set-up that must precede every other task, then it ends.
#include "arch/cpu.h"
#include "hwtimer.h"
#include "kernel.h"
#include "sys_heap.h"
#include "system.h"

// Kept beside the start-up tasks, so that a program can set it whichever main task it links.
void (*main_task_step_hook)(const char* step) = nullptr;

void system_init() {
  // The next kernel service unmasks IRQ again on its way out.
  arch_cpsr_set(arch_cpsr_get() | CPSR_I);
  sys_heap_init();
  hwtimer_init();
}

void init_task(VP_INT) {
  system_init();
  ext_tsk();
}
