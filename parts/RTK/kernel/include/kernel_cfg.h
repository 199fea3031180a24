// The build-time configuration of the kernel: limits, static object records, the table of
// initialisation routines that the kernel start runs, and the creation cores they call.
#pragma once
#include "kernel.h"

// The ten object limits, then how many objects of each kind are created statically, both in the
// order tasks, semaphores, flags, data queues, mailboxes, mutexes, fixed pools, variable pools,
// cyclic and alarm handlers.
extern const int16_t kcfg_limits[10];
extern const int16_t kcfg_static_counts[10];

// A static task record.
struct KCFG_TSK {
  uint16_t id;
  uint8_t atr;
  uint8_t ipri;
  TASK_FP task;
  VP stk;
  size_t stksz;
  VP_INT exinf;
};
extern const KCFG_TSK kcfg_static_tasks[];

using kcfg_init_fn = void (*)();
// Null-terminated, run in order by the kernel start.
extern kcfg_init_fn kcfg_init_routines[];

// Configuration routines the kernel provides.
void kernel_tables_init();
void kcfg_create_tasks();

// The kernel's halt: interrupts masked, the processor stops. The message is handed over, not
// printed.
[[noreturn]] void kernel_halt(const char* msg);
extern const char* kernel_halt_message;
// The context-check switch: every checked service tests its context while it is on.
void kernel_set_ctx_check(int on);
