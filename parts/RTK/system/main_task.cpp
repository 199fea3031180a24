// Static task 2: brings the system up in its fixed order, then ends.
#include "early_console.h"
#include "kernel.h"
#include "system.h"

namespace {

// Waits until static task 1 has ended, sleeping at least once.
void wait_for_init_task() {
  T_RTSK rtsk{};
  ER er;
  do {
    er = ref_tsk(1, &rtsk);
    if (er == E_OK) dly_tsk(50);
  } while (rtsk.tskstat != TTS_DMT);
}

}  // namespace

void main_task(VP_INT) {
  wait_for_init_task();
  chg_pri(TSK_SELF, 5);
  early_puts("main_task: bring-up done\n");
  ext_tsk();
}
