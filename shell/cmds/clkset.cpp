// The core-clock stepping and DRAM delay-line routines behind corefreq and dll.
#include "arch/cpu.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "hwtimer.h"
#include "kernel.h"
#include "rct.h"
#include "syscmd.h"
#include "sysmem.h"

namespace {

constexpr uint32_t CORE_PLL = RCT_BASE + 0x000;
constexpr uint32_t PLL_MUL_SHIFT = 24, PLL_MUL_MAX = 0x7F;
constexpr uint32_t PLL_KEPT = 0x000FFFFE;  // post and pre dividers, bits 1 to 11
constexpr uint32_t PLL_ALWAYS = 1u << 20, PLL_LOAD = 1u << 0;
constexpr uint32_t DLL_REGS[4] = {RCT_BASE + 0x090, RCT_BASE + 0x094, RCT_BASE + 0x0F0,
                                  RCT_BASE + 0x0F4};

// A counting delay of the CPU.
void spin(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) __asm__ volatile("");
}

// The delay-line routine and its four parameter words, kept together so that locking the routine
// into the instruction cache takes its words too.
struct DllRoutine {
  uint32_t code[24];  // the routine's room in the locked lines
  uint32_t words[4];
};
static_assert(sizeof(DllRoutine) == 112);
DllRoutine dll_routine;

void dll_routine_run() {
  for (int i = 0; i < 4; ++i) writel(DLL_REGS[i], dll_routine.words[i]);
  spin(4096);
}

// Caches and MMU off with everything written back, then on again.
void caches_off() {
  syscmd_flush_d_cache();
  arch_cp15_write(7, 5, 0, 0);  // invalidate the instruction cache
  arch_cp15_write(1, 0, 0, arch_cp15_read(1, 0, 0) & ~(CP15_CR_I | CP15_CR_C | CP15_CR_M));
}
void caches_on() {
  arch_cp15_write(1, 0, 0, arch_cp15_read(1, 0, 0) | CP15_CR_I | CP15_CR_C | CP15_CR_M);
}

}  // namespace

uint32_t corefreq_set(uint32_t target) {
  uint32_t now = rct_get_core_freq();
  if (now != target) {
    loc_cpu();
    const bool up = now < target;
    for (;;) {
      const uint32_t ctl = readl(CORE_PLL);
      const uint32_t mul = ctl >> PLL_MUL_SHIFT & PLL_MUL_MAX;
      // The multiplier's field ends the stepping rather than wrapping round.
      if (up ? mul == PLL_MUL_MAX : mul == 0) break;
      const uint32_t word =
          (up ? mul + 1 : mul - 1) << PLL_MUL_SHIFT | (ctl & PLL_KEPT) | PLL_ALWAYS;
      writel(CORE_PLL, word);
      writel(CORE_PLL, word | PLL_LOAD);
      spin(3000000);
      now = rct_get_core_freq();
      if (up ? now >= target : now <= target) break;
    }
    unl_cpu();
  }
  clk_change_notify(1, now);
  return now;
}

int dram_dll_set(uint32_t dll0, uint32_t dll1, uint32_t word3, uint32_t word4) {
  loc_cpu();
  caches_off();
  dll_routine.words[0] = dll0;
  dll_routine.words[1] = dll1;
  dll_routine.words[2] = word3;
  dll_routine.words[3] = word4;
  caches_on();
  // No instruction fetch may reach DRAM while its delay lines change.
  const int32_t way = lock_i_cache_region(&dll_routine, sizeof dll_routine);
  dll_routine_run();
  if (way == 1 || way == 2 || way == 4) unlock_i_cache(arch_cp15_read(9, 0, 1) & 0xF & ~static_cast<uint32_t>(way));
  caches_off();
  caches_on();
  unl_cpu();
  return 0;
}
