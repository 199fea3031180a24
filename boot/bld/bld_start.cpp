// The boot loader's start-up at its reset vector: the processor, the exception vectors, the
// memory map's translation tables, the zero-initialised data, then the main routine.
#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/le.h"
#include "boot/bld.h"
#include "boot/console.h"
#include "boot/hal.h"
#include "boot/ptb.h"

namespace boot {

namespace {

constexpr uint32_t CTL_MMU = 1u << 0, CTL_DCACHE = 1u << 2, CTL_WB = 1u << 3,
                   CTL_SYSTEM = 1u << 8, CTL_ROM = 1u << 9, CTL_ICACHE = 1u << 12,
                   CTL_HIGH_VECTORS = 1u << 13;

// The exception vectors other than reset and IRQ stop the boot loader with their blink code.
template <uint32_t CODE>
void stopped() {
  static constexpr const char* WHAT[10] = {"",     "",           "",       "undefined instruction",
                                           "software interrupt",    "prefetch abort",
                                           "data abort",            "reserved vector",
                                           "",                      "FIQ"};
  blink_forever(CODE, WHAT[CODE]);
}

}  // namespace

void bld_build_tables() {
  uint8_t* l1 = dram_at<uint8_t>(BLD_TTB);
  for (uint32_t i = 0; i < 4096; ++i) {
    uint32_t d = 0;
    if (i >= 0x600 && i <= 0x7ff) d = i << 20 | 0xc12;  // peripherals: not cached, not buffered
    else if (i >= 0xc00 && i <= 0xc7f) d = i << 20 | 0xc1e;  // DRAM: cached, buffered
    else if (i == 0xfff) d = BLD_TTB_L2 | 0x11;
    put_le32(l1 + 4 * i, d);
  }
  // The page of the high vectors is the boot loader's own first page.
  uint8_t* l2 = dram_at<uint8_t>(BLD_TTB_L2);
  for (uint32_t i = 0; i < 256; ++i) put_le32(l2 + 4 * i, i == 0xf0 ? 0xc000000e : 0);
}

void bld_entry(uint32_t, uint32_t, uint32_t) {
  arch_cp15_write(1, 0, 0,
                  (arch_cp15_read(1, 0, 0) | CTL_ICACHE) & ~(CTL_MMU | CTL_HIGH_VECTORS));
  arch_cp15_write(3, 0, 0, 1);
  irq_fiq_disable();
  // Each mode's stack pointer lies at its top in BLD_STACKS; host code keeps its own stack.
  arch_set_vector(ARCH_VEC_UNDEF, stopped<3>);
  arch_set_vector(ARCH_VEC_SWI, stopped<4>);
  arch_set_vector(ARCH_VEC_PABT, stopped<5>);
  arch_set_vector(ARCH_VEC_DABT, stopped<6>);
  arch_set_vector(ARCH_VEC_RESERVED, stopped<7>);
  arch_set_vector(ARCH_VEC_FIQ, stopped<9>);
  arch_set_vector(ARCH_VEC_IRQ, irq_dispatch);
  gpio_init();
  early_board_hook();
  uint32_t ctl = arch_cp15_read(1, 0, 0) | CTL_HIGH_VECTORS;
  arch_cp15_write(1, 0, 0, ctl);
  bld_build_tables();
  arch_cp15_write(1, 0, 0, ctl &= ~CTL_MMU);
  arch_cp15_write(2, 0, 0, BLD_TTB);
  arch_cp15_write(7, 6, 0, 0);  // invalidate the data cache
  arch_cp15_write(8, 6, 0, 0);  // and the data TLB
  arch_cp15_write(3, 0, 0, 1);
  ctl = (ctl & ~CTL_SYSTEM) | CTL_ROM;
  arch_cp15_write(1, 0, 0, ctl |= CTL_MMU);
  arch_cp15_write(1, 0, 0, ctl | CTL_DCACHE | CTL_WB);
  mem_zero(dram_at<uint8_t>(BLD_BSS_START), BLD_BSS_END - BLD_BSS_START);
  bld_main();
  // An unknown boot device: the chip would restart the boot loader from its reset vector for
  // ever, printing the same line each time.
  boot_stop("boot loader: unknown boot device");
}

}  // namespace boot
