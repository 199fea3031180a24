// reboot, poweroff and reset: restarting the chip, powering the system off, and resetting the
// terminal.
#include <cstring>

#include "arch/cpu.h"
#include "cmds.h"
#include "rct.h"
#include "syscmd.h"

namespace {

// What follows a restart or power-off request: nothing runs on until the chip acts on it.
[[noreturn]] void wait_for_the_end() {
  for (;;) arch_wait_for_interrupt();
}

}  // namespace

int cmd_reboot(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: reboot [yes]\n");
    return -1;
  }
  if (std::strcmp(argv[1], "yes") != 0) return 0;
  qovsh_printf(env, "rebooting...\r\n\r\n\r\n");
  arch_cpsr_set(arch_cpsr_get() | CPSR_I | CPSR_F);
  syscmd_flush_d_cache();
  arch_cp15_write(1, 0, 0, arch_cp15_read(1, 0, 0) & ~(CP15_CR_C | CP15_CR_M));
  rct_reset_chip();
  wait_for_the_end();
}

int cmd_poweroff(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: poweroff [yes]\n");
    return -1;
  }
  if (std::strcmp(argv[1], "yes") != 0) return 0;
  qovsh_printf(env, "powering off...\r\n\r\n\r\n");
  rct_power_off();
  wait_for_the_end();
}

int cmd_reset(qovsh_env* env, int argc, char** argv) {
  if (argc != 1) {
    qovsh_printf(env, "usage: %s\n", argv[0]);
    return -1;
  }
  if (!(env->out_flags & QOVSH_CH_CONSOLE)) return 0;
  static constexpr char RIS[] = "          \033c";
  static_assert(sizeof RIS - 1 == 12);
  qovsh_write(env, RIS, sizeof RIS - 1);
  for (int i = 0; i < 100; ++i) qovsh_write(env, "\r\n", 2);
  qovsh_write(env, "\033c", 2);
  return 0;
}
