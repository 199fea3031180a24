// Static task 1: the system set-up that must precede every other task, then it ends.
#include "arch/cpu.h"
#include "clib.h"
#include "dbg.h"
#include "dbg_agent.h"
#include "hwtimer.h"
#include "kernel.h"
#include "pfd.h"
#include "posix.h"
#include "serial.h"
#include "sys_heap.h"
#include "system.h"

// Kept beside the start-up tasks, so that a program can set it whichever main task it links.
void (*main_task_step_hook)(const char* step) = nullptr;
void (*init_task_step_hook)(const char* step) = nullptr;

namespace {

void step(const char* name) {
  if (init_task_step_hook) init_task_step_hook(name);
}

// The debugger's target agents: their shared record, their tasks (made through the OS
// abstraction layer) and their time base and channels are started here, in these three places.
void dbg_agents_record_init() {}
void dbg_agents_start() {
  if (port_start() != 0) return;
  vtty_start();
  dbg_agent_start();
}
void dbg_agents_timebase_init() {}

}  // namespace

void system_init() {
  // The next kernel service unmasks IRQ again on its way out.
  arch_cpsr_set(arch_cpsr_get() | CPSR_I);
  step("sys_heap_init");
  sys_heap_init();
  dbg_agents_record_init();
  dbg_agents_start();
  step("hwtimer_init");
  hwtimer_init();
  dbg_agents_timebase_init();
  step("posix_init");
  posix_init();
  step("vtty_register");
  vtty_register();
  step("sys_file_request");
  sys_file_request(SFR_RESET, nullptr, 0, 0, 0);
  step("clib_start");
  clib_start();
  step("clib_streams_open");
  clib_streams_open();
  step("srl_register");
  srl_register();
  step("pfd_init");
  pfd_init();
  step("run_constructors");
  run_constructors();
}

void init_task(VP_INT) {
  system_init();
  ext_tsk();
}
