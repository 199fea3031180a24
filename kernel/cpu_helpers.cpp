// The processor helpers that are called functions rather than inline sequences.
#include "cpu_helpers.h"

void irq_fiq_disable() { cpsr_irq_fiq_off(); }
void irq_fiq_enable() { cpsr_irq_fiq_on(); }

namespace {
void copy_blocks(void* dst, const void* src, size_t bytes) {
  std::memmove(dst, src, bytes & ~size_t{31});
}
}  // namespace

void blk_copy_w2w(void* dst, const void* src, size_t bytes) { copy_blocks(dst, src, bytes); }
void blk_copy_w2h(void* dst, const void* src, size_t bytes) { copy_blocks(dst, src, bytes); }
void blk_copy_w2b(void* dst, const void* src, size_t bytes) { copy_blocks(dst, src, bytes); }
void blk_copy_h2w(void* dst, const void* src, size_t bytes) { copy_blocks(dst, src, bytes); }
void blk_copy_b2w(void* dst, const void* src, size_t bytes) { copy_blocks(dst, src, bytes); }
