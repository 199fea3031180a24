// The exception reports: what the system prints when the processor takes an exception it cannot
// recover from or a division by zero is trapped, then it flushes the log and stops. The
// floating-point traps and their signal handler.
#pragma once
#include <array>
#include <cstdint>

#include "arch/cpu.h"
#include "kernel.h"

// The handlers of exceptions 0 to 5 (reset, undefined instruction, software interrupt, prefetch
// abort, data abort, reserved), in the order the main task defines them.
extern const std::array<void (*)(), 6> exc_report_handlers;

// "Oops: CPU Exception!" and the registers of a saved frame.
void exc_dump_regs(const arch_exc_frame* frame);
// Follows the frame-pointer chain from `fp` (at most BACKTRACE_MAX_FRAMES frames, each frame
// record in DRAM, each frame pointer above the one before).
inline constexpr int BACKTRACE_MAX_FRAMES = 32;
void backtrace(uint32_t fp, uint32_t cpsr);

// The C library's floating-point status word: bits 8 to 12 enable the traps of invalid
// operation, division by zero, overflow, underflow and inexact result. Sets the bits of `mask`
// to those of `flags` and returns the word before.
inline constexpr uint32_t FP_TRAP_ENABLE_MASK = 0x1F00;
inline constexpr uint32_t FP_TRAP_DIVBYZERO = 0x200;
uint32_t fp_ieee_status(uint32_t mask, uint32_t flags);

// The C library's floating-point signal and its handler, called with the signal and the cause
// bits of the trap.
inline constexpr int CLIB_SIGFPE = 2;
using sigfpe_fn = void (*)(int sig, uint32_t cause);
sigfpe_fn fp_signal(int sig, sigfpe_fn handler);

// Enables the division-by-zero trap and installs sigfpe_handler.
void fp_traps_init();
[[noreturn]] void sigfpe_handler(int sig, uint32_t cause);
