// Static task 1: the system set-up that must precede every other task, then it ends.
#include "early_console.h"
#include "hwtimer.h"
#include "kernel.h"
#include "system.h"

void system_init() {
  hwtimer_init();
}

void init_task(VP_INT) {
  early_puts("init_task: system set-up\n");
  system_init();
  ext_tsk();
}
