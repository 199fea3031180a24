// The image's reset path, from the boot loader's jump to the kernel start.
#include "arch/cpu.h"
#include "arch/io.h"
#include "early_console.h"
#include "kernel.h"
#include "system.h"

uint32_t boot_arg_r1;
uint32_t boot_arg_r2;

namespace {
constexpr uint32_t INTC = 0x60003000;
}

extern "C" void fw_reset_entry(uint32_t, uint32_t r1, uint32_t r2) {
  // Caches, MMU and the processor-mode stacks have no counterpart on the host: the CPU model
  // enters here in supervisor mode with interrupts masked, on a stack of its own.
  boot_arg_r1 = r1;
  boot_arg_r2 = r2;
  // Every source disabled, every latched edge cleared.
  writel(INTC + 0x24, 0);
  writel(INTC + 0x28, 0);
  writel(INTC + 0x2c, 0);
  writel(INTC + 0x0c, 0);
  writel(INTC + 0x14, 0xFFFFFFFF);
  writel(INTC + 0x38, 0xFFFFFFFF);
  early_puts("reset: entering the kernel\n");
  kernel_start();
}
