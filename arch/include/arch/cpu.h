// The processor as the kernel sees it: the status word's interrupt masks, interrupt points,
// the wait-for-interrupt of the idle loop, execution contexts (one per task incarnation, each on
// its own host thread, exactly one running at a time), the exception vectors and the halt.
#pragma once
#include <cstdint>

// Status-word bits that the kernel uses.
inline constexpr uint32_t CPSR_I = 0x80;  // IRQ masked
inline constexpr uint32_t CPSR_F = 0x40;  // FIQ masked
inline constexpr uint32_t CPSR_MODE_SVC = 0x13;

uint32_t arch_cpsr_get();
void arch_cpsr_set(uint32_t cpsr);

// An interrupt point: pending simulated events are processed and, when IRQ is unmasked and the
// interrupt controller asserts its output, the IRQ vector runs on the current context.
void arch_interrupt_point();
// Sleep until something happened: simulated time jumps to the next event, which runs, and a
// pending interrupt is taken (IRQ must be unmasked). Returns after each step; the caller loops.
void arch_wait_for_interrupt();

// Execution contexts.
struct arch_ctx;
using arch_entry_fn = void (*)(intptr_t arg);
// A new context that, when first switched to, calls start(arg) with the status word `cpsr`.
// When start returns, or the context is unwound by arch_ctx_unwind, on_exit(arg) runs on the same
// context; it must leave through arch_ctx_exit_to.
arch_ctx* arch_ctx_new(arch_entry_fn start, arch_entry_fn on_exit, intptr_t arg, uint32_t cpsr,
                       const char* name);
// The running context.
arch_ctx* arch_ctx_self();
// Hands the CPU to `to` and returns when some context hands it back to this one.
void arch_ctx_switch(arch_ctx* to);
// Hands the CPU to `to`; the calling context ends and is freed.
[[noreturn]] void arch_ctx_exit_to(arch_ctx* to);
// Abandons the calling context's call stack: control reaches its on_exit. While the stack is
// being abandoned arch_ctx_dying() is true and kernel services must do nothing.
[[noreturn]] void arch_ctx_unwind();
bool arch_ctx_dying();
// Ends a context that is not running (parked in arch_ctx_switch, or never started): its call
// stack is abandoned as by arch_ctx_unwind, without running its on_exit, and it is freed.
void arch_ctx_kill(arch_ctx* victim);

// Exception vectors, as the vector page of the image holds them, then the two trap entries the C
// library calls: integer division by zero and the floating-point trap.
enum arch_vector { ARCH_VEC_RESET, ARCH_VEC_UNDEF, ARCH_VEC_SWI, ARCH_VEC_PABT, ARCH_VEC_DABT,
                   ARCH_VEC_RESERVED, ARCH_VEC_IRQ, ARCH_VEC_FIQ, ARCH_TRAP_DIV0, ARCH_TRAP_FP,
                   ARCH_VEC_COUNT };
using arch_vector_fn = void (*)();
void arch_set_vector(arch_vector v, arch_vector_fn fn);

// The registers an exception entry saves: r0 to r12, sp, lr, pc, cpsr.
struct arch_exc_frame {
  uint32_t r[13];
  uint32_t sp, lr, pc, cpsr;
};
static_assert(sizeof(arch_exc_frame) == 17 * 4);
// The frame of the exception being handled. On the host the registers are the host's, cut to
// 32 bits; the status word is the simulated one.
const arch_exc_frame* arch_exception_frame();
// Why the floating-point trap was taken, as the C library's cause bits: 0x4000000 invalid
// operation, 0x8000000 divide by zero, 0x10000000 overflow, 0x20000000 underflow, 0x40000000
// inexact result.
uint32_t arch_fp_trap_cause();
// Enables the floating-point traps in the cause bits above for every firmware context (and never
// for the board's own threads); 0 disables them.
void arch_fp_traps_enable(uint32_t causes);

// Stops the program with a report when called from a thread that is not a firmware context (the
// host thread that drives the board): `what` names the firmware code that was called there.
void arch_require_firmware_context(const char* what);

// Takes exception v on the calling firmware context, as the instruction that raises it would
// (a branch to address 0, an abort, an undefined or SWI instruction): the frame holds the
// caller's registers and the vector's entry runs; when the entry returns the processor stops.
[[noreturn]] void arch_raise(arch_vector v);

// The processor stops for good with interrupts masked (the halt routine, the crash paths).
[[noreturn]] void arch_halt();
// The same stop for a program that would otherwise loop forever where nobody can see it (a blink
// code, a stop on a bad argument): the board reports `why` and keeps it as the halt's reason.
[[noreturn]] void arch_halt_because(const char* why);

// A busy-wait of `counts` passes of a count-down loop, as the programs without a kernel time
// their delays: the simulated time such a loop takes passes (events fall due on the way), and
// the host does not spin.
void arch_spin(uint32_t counts);

// The end of a program that hands the processor to an image in memory (the boot chain's jump):
// the calling program ends, its exception vectors are forgotten, and the image the board knows at
// `entry` starts with the three argument registers, IRQ and FIQ masked. With no image there the
// processor halts, and the reason names the address.
[[noreturn]] void arch_jump(uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r2);

// The image's entry point: the CPU jumps here at reset with the boot loader's three argument
// registers. Provided by the firmware; the board is handed it at power-on, so that the board's
// library does not name the image it runs.
extern "C" [[noreturn]] void fw_reset_entry(uint32_t r0, uint32_t r1, uint32_t r2);
using arch_reset_entry_t = void (*)(uint32_t r0, uint32_t r1, uint32_t r2);

// Coprocessor 15, the system control coprocessor, addressed as in MRC/MCR p15, 0, Rd, c<crn>,
// c<crm>, <op2>: the ID and cache-type registers, the control register, the translation-table
// base, the domain access control, the cache and write-buffer operations (c7) and the cache
// lock-down registers (c9). Caches and translation have no effect on the host; the registers
// keep their values and the operations are counted by the board.
uint32_t arch_cp15_read(unsigned crn, unsigned crm, unsigned op2);
void arch_cp15_write(unsigned crn, unsigned crm, unsigned op2, uint32_t value);

// Coprocessor 14's debug communications channel, addressed as in MRC/MCR p14, 0, Rd, c<crn>, c0:
// c0 the control register (bit 0 a word from the debug probe waits in the read register, bit 1
// the write register holds a word the probe has not taken), c1 the data register (read: the
// probe's next word; write: the next word to the probe). Each access is an interrupt point.
inline constexpr uint32_t DCC_CTRL_RFULL = 0x1, DCC_CTRL_WBUSY = 0x2;
uint32_t arch_cp14_read(unsigned crn);
void arch_cp14_write(unsigned crn, uint32_t value);
// Whether a debug probe is wired to the processor's debug port: without one the channel's words
// go nowhere and nobody will ever send one.
bool arch_debug_probe_attached();
