// Static task 2: brings the system up in its fixed order, then ends.
#include "kernel.h"
#include "peripheral.h"
#include "printk.h"
#include "scm.h"
#include "sysmem.h"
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

void print_banner() {
  printk("   ____           ____  __     __");
  printk("  / ___|__ _ _ __|  _ \\ \\ \\   / /");
  printk(" | |   / _` | '__| | | | \\ \\ / / ");
  printk(" | |__| (_| | |  | |_| |  \\ V /  ");
  printk("  \\____\\__,_|_|  |____/    \\_/   ");
  printk("System software running on the RTK uITRON 4.0 real-time kernel");
  printk("----------------------------------------------------------------");
  printk("Branch: %s", "HEAD");
}

}  // namespace

void main_task(VP_INT) {
  wait_for_init_task();
  set_tsk_name(TSK_SELF, "main_task");
  chg_pri(TSK_SELF, 5);
  rtksys_init();
  print_banner();
  mem_map_print();
  cpu_id_print();
  peripheral_init();
  // Storage is brought up whatever the boot options say.
  storage_init();
  ext_tsk();
}
