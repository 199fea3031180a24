// Interrupt registration and dispatch: drivers register a handler and its argument for an
// interrupt line (0..31 the interrupt controller's sources, 32..127 the GPIO pins), and one
// common dispatcher per line calls every enabled handler of the line, so that drivers can share a
// line.
#pragma once
#include <cstdint>

#include "kernel.h"

inline constexpr unsigned IRQ_LINES = 128;
inline constexpr unsigned IRQ_SLOTS = 5;

// Request flags.
inline constexpr uint32_t IRQF_MASK_LINE = 1u << 0;  // the line is masked while the handler runs
inline constexpr uint32_t IRQF_SHARED = 1u << 1;
inline constexpr uint32_t IRQF_EXTRA = 1u << 2;  // kept and reported only

using irq_handler_t = void (*)(VP_INT arg);

struct irq_slot {
  uint32_t enabled;
  uint32_t mask_line;
  irq_handler_t handler;
  VP_INT arg;
};

struct irq_entry {
  uint32_t installed;
  uint32_t shared;
  uint32_t extra;
  uint32_t count;  // handlers registered
  irq_slot slot[IRQ_SLOTS];
  uint32_t irq_count_hi;
  uint32_t irq_count_lo;
};

// Per-line statistics for the shell; flags: bit 0 some slot masks the line, bit 1 shared, bit 2
// the extra flag.
struct irq_info {
  uint32_t line;
  uint32_t installed;
  uint32_t flags;
  uint32_t enabled;
  uint32_t count_hi;
  uint32_t count_lo;
};

void irq_table_init();
// 0, or -1 a bad line, -2 five handlers already, -3 a shared request on an exclusive line, -4 an
// exclusive request on a line in use or shared. The handler starts disabled.
int request_irq(uint32_t line, uint32_t flags, irq_handler_t handler, VP_INT arg);
void enable_irq(uint32_t line, irq_handler_t handler);
void disable_irq(uint32_t line, irq_handler_t handler);
void free_irq(uint32_t line, irq_handler_t handler);
void clear_irq(uint32_t line, uint32_t do_clear);
int irq_get_info(irq_info* records, int capacity, int first, int end);
void irq_stat_reset();
// The common handler of every requested line (interrupt context).
void irq_dispatch(INTNO line);
