// The image's reset path, from the boot loader's jump to the kernel start.
#include <cstring>

#include "arch/cpu.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "exc.h"
#include "intc.h"
#include "kernel.h"
#include "printk.h"
#include "system.h"

uint32_t boot_arg_r1;
uint32_t boot_arg_r2;

namespace {
constexpr uint32_t INTC = INTC_BASE;

struct BssRecord {
  void* p;
  size_t n;
};
constexpr int BSS_RECORDS = 1024;

struct BssTable {
  BssRecord rec[BSS_RECORDS];
  int count;
};
BssTable& bss() {
  static BssTable t;
  return t;
}

}  // namespace

void fw_bss_register(void* p, size_t n) {
  BssTable& t = bss();
  if (t.count == BSS_RECORDS) __builtin_trap();  // raise BSS_RECORDS
  t.rec[t.count++] = BssRecord{p, n};
}

void fw_bss_clear() {
  const BssTable& t = bss();
  for (int i = 0; i < t.count; ++i) std::memset(t.rec[i].p, 0, t.rec[i].n);
}

extern "C" void fw_reset_entry(uint32_t, uint32_t r1, uint32_t r2) {
  // Caches, MMU and the processor-mode stacks have no counterpart on the host: the CPU model
  // enters here in supervisor mode with interrupts masked, on a stack of its own.
  boot_arg_r1 = r1;
  boot_arg_r2 = r2;
  fw_bss_clear();
  kernel_print_hook = printk;
  kernel_flush_hook = printk_flush;
  exc_div0_trapped_hook = exc_div0_trapped;
  exc_fp_trapped_hook = exc_fp_trapped;
  // Every source disabled, every latched edge cleared.
  writel(INTC + INTC_SENSE, 0);
  writel(INTC + INTC_BOTH, 0);
  writel(INTC + INTC_EVENT, 0);
  writel(INTC + INTC_RESET_CLR, 0);
  writel(INTC + INTC_ENABLE_CLR, 0xFFFFFFFF);
  writel(INTC + INTC_EDGE_CLR, 0xFFFFFFFF);
  kernel_start();
}
