// dramcfg, dramfreq, idspfreq: the DRAM controller's settings and the DRAM and image-DSP clocks.
#include "arch/io.h"
#include "arch/memmap.h"
#include "cmds.h"
#include "rct.h"

namespace {

struct DramReg {
  const char* line;
  uint32_t offset;
};
constexpr DramReg DRAM_REGS[] = {
    {"DRAM_CFG:     0x%.8x\n", 0x00}, {"DRAM_TIMING:  0x%.8x\n", 0x04},
    {"DRAM_TIMING2: 0x%.8x\n", 0x08}, {"DRAM_MODE:    0x%.8x\n", 0x10},
    {"DRAM_EMR1:    0x%.8x\n", 0x14}, {"DRAM_EMR2:    0x%.8x\n", 0x18},
    {"DRAM_EMR3:    0x%.8x\n", 0x1C},
};

// Both clocks run from the core clock on this chip; a wanted frequency does not change them.
int clock_cmd(qovsh_env* env, int argc, char** argv, const char* line, uint32_t (*get)()) {
  if (argc > 2) {
    qovsh_printf(env, "Usage: %s [freq]\n", argv[0]);
    return -1;
  }
  qovsh_printf(env, line, static_cast<int>(get()));
  return 0;
}

}  // namespace

int cmd_dramcfg(qovsh_env* env, int, char**) {
  for (const DramReg& r : DRAM_REGS) qovsh_printf(env, r.line, readl(DRAMC_BASE + r.offset));
  return 0;
}

int cmd_dramfreq(qovsh_env* env, int argc, char** argv) {
  return clock_cmd(env, argc, argv, "dram freq: %d\n", rct_get_core_freq);
}

int cmd_idspfreq(qovsh_env* env, int argc, char** argv) {
  return clock_cmd(env, argc, argv, "idsp freq: %d\n", rct_get_idsp_freq);
}
