// The processor's small helpers that drivers and system services call: status-word masks,
// block copies, cache maintenance and the wait for an interrupt. Unmasking is an interrupt
// point, as on the processor, where a pending interrupt is taken as soon as its mask bit
// clears.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "arch/cpu.h"

// Sets the IRQ and FIQ mask bits; returns the new status word.
inline uint32_t cpsr_irq_fiq_off() {
  const uint32_t v = arch_cpsr_get() | CPSR_I | CPSR_F;
  arch_cpsr_set(v);
  return v;
}

// Clears the IRQ and FIQ mask bits; returns the new status word.
inline uint32_t cpsr_irq_fiq_on() {
  const uint32_t v = arch_cpsr_get() & ~(CPSR_I | CPSR_F);
  arch_cpsr_set(v);
  arch_interrupt_point();
  return v;
}

// The same as called functions.
void irq_fiq_disable();
void irq_fiq_enable();

// IRQ only; FIQ stays as it is. Return the new status word.
inline uint32_t cpsr_irq_off() {
  const uint32_t v = arch_cpsr_get() | CPSR_I;
  arch_cpsr_set(v);
  return v;
}

inline uint32_t cpsr_irq_on() {
  const uint32_t v = arch_cpsr_get() & ~CPSR_I;
  arch_cpsr_set(v);
  arch_interrupt_point();
  return v;
}

// Stores the status word through `saved` (when not null), masks IRQ and returns the old word;
// cpsr_restore writes such a word back.
inline uint32_t cpsr_save_irq_off(uint32_t* saved) {
  const uint32_t old = arch_cpsr_get();
  if (saved) *saved = old;
  arch_cpsr_set(old | CPSR_I);
  return old;
}

inline void cpsr_restore(uint32_t cpsr) {
  const bool unmasks = (arch_cpsr_get() & ~cpsr) & (CPSR_I | CPSR_F);
  arch_cpsr_set(cpsr);
  if (unmasks) arch_interrupt_point();
}

// Block copies in whole 32-byte blocks (a remainder below 32 bytes is not copied). The names
// give the access widths of the source and the destination; memory holds the same bytes
// whichever width moved them.
void blk_copy_w2w(void* dst, const void* src, size_t bytes);
void blk_copy_w2h(void* dst, const void* src, size_t bytes);
void blk_copy_w2b(void* dst, const void* src, size_t bytes);
void blk_copy_h2w(void* dst, const void* src, size_t bytes);
void blk_copy_b2w(void* dst, const void* src, size_t bytes);

// Whole-cache operations. The host has no caches to maintain: memory is always coherent with
// the models, so each of these does nothing.
inline void inv_idcache_all() {}
inline void inv_icache_all() {}
inline void inv_dcache_all() {}
inline void clean_dcache_all() {}
inline void clean_inv_dcache_all() {}
inline void drain_write_buffer() {}

// Sleeps until an interrupt: simulated time moves on to the next event, which may raise one.
inline void wait_for_interrupt() { arch_wait_for_interrupt(); }
