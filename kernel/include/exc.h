// The CPU exceptions as the kernel enters them: exception numbers of the handler table, the
// register-save areas (one per kind) and the two trap entries of the C library.
#pragma once
#include <cstdint>

#include "arch/cpu.h"
#include "kernel.h"

// Exception numbers, the order of the vectors.
inline constexpr EXCNO EXC_RESET = 0;
inline constexpr EXCNO EXC_UNDEF = 1;
inline constexpr EXCNO EXC_SWI = 2;
inline constexpr EXCNO EXC_PABT = 3;
inline constexpr EXCNO EXC_DABT = 4;
inline constexpr EXCNO EXC_RESERVED = 5;
inline constexpr EXCNO EXC_IRQ = 6;
inline constexpr EXCNO EXC_FIQ = 7;

// The register-save areas: r0 to r12, the interrupted mode's sp and lr, the return address and
// the saved status word.
enum exc_area : unsigned {
  EXC_AREA_UNDEF,
  EXC_AREA_SWI,
  EXC_AREA_PABT,
  EXC_AREA_DABT,
  EXC_AREA_RESERVED,
  EXC_AREA_DIV0,
  EXC_AREA_FP,
  EXC_AREA_COUNT
};
const arch_exc_frame* exc_save_area(exc_area area);

// Sets the processor's vectors to the kernel's entries (the kernel start).
void exc_vectors_init();

// Where the trap entries go once the registers are saved: the exception reports (of the system
// layer), which the reset path installs before the kernel starts. With none installed the
// processor halts.
void exc_div0_trapped();
void exc_fp_trapped(uint32_t cause);
extern void (*exc_div0_trapped_hook)();
extern void (*exc_fp_trapped_hook)(uint32_t cause);
