// The first configuration routine of the kernel start: boot options, the memory map and
// translation tables, the task-name table.
#include "bootparam.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

void sys_early_init() {
  bp_load();
  mmu_setup();
  tsk_name_init();
}
