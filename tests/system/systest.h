// Helpers of the system-service tests: running code in an interrupt handler, and the start-up
// that the firmware's first configuration routine and the main task do before the services are
// used.
#pragma once
#include <functional>
#include <string>

#include "arch/cpu.h"
#include "bootparam.h"
#include "intc.h"
#include "kernel.h"
#include "printk.h"
#include "sim/board.h"
#include "sysmem.h"

namespace systest {

// A controller source no device of the test board drives.
inline constexpr INTNO TEST_LINE = 5;

inline std::function<void()>& isr_body() {
  static std::function<void()> f;
  return f;
}

inline void isr_trampoline(INTNO) {
  sim::Board::current()->intc.set_line(TEST_LINE, false);
  isr_body()();
}

// Runs fn in an interrupt handler, now.
inline void in_isr(std::function<void()> fn) {
  isr_body() = std::move(fn);
  const T_DINH dinh{0, isr_trampoline};
  def_inh(TEST_LINE, &dinh);
  intc_set_trigger(TEST_LINE, 4);  // high level
  ena_int(TEST_LINE);
  sim::Board::current()->intc.set_line(TEST_LINE, true);
  arch_interrupt_point();
}

// What the firmware's routine 1 and the main task's system set-up do.
inline void system_start() {
  bp_load();
  mmu_setup();
  tsk_name_init();
  rtksys_init();
}

}  // namespace systest
