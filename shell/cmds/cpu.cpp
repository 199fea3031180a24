// cpu: shows or switches the instruction and data caches through the control register.
#include <strings.h>

#include "arch/cpu.h"
#include "cmds.h"
#include "kernel.h"
#include "syscmd.h"

void syscmd_flush_d_cache() {
  // Test, clean and invalidate until no line is dirty.
  while (!(arch_cp15_read(7, 14, 3) & (1u << 30))) {
  }
}

int cmd_cpu(qovsh_env* env, int argc, char** argv) {
  if (argc == 1) {
    const uint32_t cr = arch_cp15_read(1, 0, 0);
    qovsh_printf(env, "icache = %s\n", cr & CP15_CR_I ? "on" : "off");
    qovsh_printf(env, "dcache = %s\n", cr & CP15_CR_C ? "on" : "off");
    return 0;
  }
  if (argc != 3) {
    qovsh_printf(env, "Usage: %s [icache|dcache] [on|off]\n", argv[0]);
    return -1;
  }
  uint32_t bit;
  if (strcasecmp(argv[1], "icache") == 0) bit = CP15_CR_I;
  else if (strcasecmp(argv[1], "dcache") == 0) bit = CP15_CR_C;
  else {
    qovsh_printf(env, "Usage: %s [icache|dcache] [on|off]\n", argv[0]);
    return -2;
  }
  bool on;
  if (strcasecmp(argv[2], "on") == 0) on = true;
  else if (strcasecmp(argv[2], "off") == 0) on = false;
  else {
    qovsh_printf(env, "Usage: %s [icache|dcache] [on|off]\n", argv[0]);
    return -3;
  }
  loc_cpu();
  // Dirty lines go back to memory before the data cache stops serving them.
  if (bit == CP15_CR_C && !on) syscmd_flush_d_cache();
  const uint32_t cr = arch_cp15_read(1, 0, 0);
  arch_cp15_write(1, 0, 0, on ? cr | bit : cr & ~bit);
  unl_cpu();
  return 0;
}
