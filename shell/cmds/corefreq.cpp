// corefreq and dll: the core clock and the DRAM delay lines.
#include "arch/io.h"
#include "arch/memmap.h"
#include "cmds.h"
#include "rct.h"
#include "syscmd.h"

int cmd_corefreq(qovsh_env* env, int argc, char** argv) {
  uint32_t target = 0;
  // A word that is no number, or a clock of 0, would only drive the PLL to its lowest step.
  if (argc > 2 || (argc == 2 && (!syscmd_number(argv[1], &target) || target == 0))) {
    qovsh_printf(env, "Usage: %s [freq]!\n", argv[0]);
    return -1;
  }
  if (argc == 2) corefreq_set(target);
  qovsh_printf(env, "core freq: %d\n", static_cast<int>(rct_get_core_freq()));
  return 0;
}

int cmd_dll(qovsh_env* env, int argc, char** argv) {
  uint32_t dll0 = 0, dll1 = 0;
  if ((argc != 1 && argc != 3) ||
      (argc == 3 && (!syscmd_number(argv[1], &dll0) || !syscmd_number(argv[2], &dll1)))) {
    qovsh_printf(env, "Usage: %s [dll0] [dll1]\n", argv[0]);
    return -1;
  }
  if (argc == 3) return dram_dll_set(dll0, dll1, 0, 0);
  qovsh_printf(env, "dll0: 0x%.8x\n", readl(RCT_BASE + 0x090));
  qovsh_printf(env, "dll1: 0x%.8x\n", readl(RCT_BASE + 0x094));
  return 0;
}
