#include "irq.h"

#include "arch/cpu.h"
#include "cpu_helpers.h"
#include "intc.h"
#include "printk.h"

namespace {

irq_entry irq_table[IRQ_LINES];

// IRQ and FIQ masked in the processor for the scope; the previous mask bits come back at the
// end.
class IrqFiqOff {
 public:
  IrqFiqOff() : saved_(arch_cpsr_get()) { cpsr_irq_fiq_off(); }
  ~IrqFiqOff() { cpsr_restore(saved_); }
  IrqFiqOff(const IrqFiqOff&) = delete;
  IrqFiqOff& operator=(const IrqFiqOff&) = delete;

 private:
  uint32_t saved_;
};

irq_slot* find_slot(irq_entry& e, irq_handler_t h) {
  for (irq_slot& s : e.slot)
    if (s.handler == h) return &s;
  return nullptr;
}

bool any_enabled(const irq_entry& e) {
  for (const irq_slot& s : e.slot)
    if (s.handler && s.enabled) return true;
  return false;
}

// The handler's slot of the line marked disabled, and the line masked in the controller once no
// enabled handler is left; the slot, or null where the handler is not installed. Called with
// IRQ and FIQ masked.
irq_slot* disable_slot(uint32_t line, irq_handler_t handler) {
  irq_entry& e = irq_table[line];
  irq_slot* s = find_slot(e, handler);
  if (!s) return nullptr;
  s->enabled = 0;
  if (!any_enabled(e)) dis_int(line);
  return s;
}

}  // namespace

void irq_table_init() {
  for (irq_entry& e : irq_table) e = irq_entry{};
}

int request_irq(uint32_t line, uint32_t flags, irq_handler_t handler, VP_INT arg) {
  if (line >= IRQ_LINES) return -1;
  IrqFiqOff off;
  irq_entry& e = irq_table[line];
  if (e.count >= IRQ_SLOTS) {
    printk("irq %d already has %d handlers!", static_cast<int>(line), static_cast<int>(e.count));
    return -2;
  }
  if (flags & IRQF_SHARED) {
    if (e.count && !e.shared) {
      printk("irq %d was requested without sharing!", static_cast<int>(line));
      return -3;
    }
    e.shared = 1;
  } else if (e.count || e.shared) {
    printk("irq %d was requested with sharing!", static_cast<int>(line));
    return -4;
  }
  if (flags & IRQF_EXTRA) e.extra = 1;
  for (irq_slot& s : e.slot) {
    if (s.handler) continue;
    s = irq_slot{0, flags & IRQF_MASK_LINE, handler, arg};
    break;
  }
  ++e.count;
  if (!e.installed) {
    dis_int(line);
    T_DINH dinh{0, irq_dispatch};
    def_inh(line, &dinh);
    e.installed = 1;
  }
  return 0;
}

void enable_irq(uint32_t line, irq_handler_t handler) {
  if (line >= IRQ_LINES || !handler) return;
  IrqFiqOff off;
  irq_slot* s = find_slot(irq_table[line], handler);
  if (!s) return;
  s->enabled = 1;
  ena_int(line);
}

void disable_irq(uint32_t line, irq_handler_t handler) {
  if (line >= IRQ_LINES || !handler) return;
  IrqFiqOff off;
  disable_slot(line, handler);
}

void free_irq(uint32_t line, irq_handler_t handler) {
  if (line >= IRQ_LINES || !handler) return;
  IrqFiqOff off;
  if (irq_slot* s = disable_slot(line, handler)) {
    *s = irq_slot{};
    --irq_table[line].count;
  }
}

void clear_irq(uint32_t line, uint32_t do_clear) {
  if (do_clear) intc_clear(line);
}

int irq_get_info(irq_info* records, int capacity, int first, int end) {
  if (!records) return -1;
  if (capacity < 1) return -2;
  if (end > capacity) return -3;
  if (first < 0 || first > 127) return -4;
  if (first + end > 128) return -5;
  IrqFiqOff off;
  for (int line = first; line < end; ++line) {
    const irq_entry& e = irq_table[line];
    uint32_t flags = 0, enabled = 0;
    for (const irq_slot& s : e.slot) {
      if (!s.handler) continue;
      if (s.mask_line) flags |= 1;
      if (s.enabled) ++enabled;
    }
    if (e.shared) flags |= 2;
    if (e.extra) flags |= 4;
    records[line] = irq_info{static_cast<uint32_t>(line), e.installed, flags, enabled,
                             e.irq_count_hi, e.irq_count_lo};
  }
  return end;
}

void irq_stat_reset() {
  IrqFiqOff off;
  for (irq_entry& e : irq_table) e.irq_count_hi = e.irq_count_lo = 0;
}

void irq_dispatch(INTNO line) {
  if (line >= IRQ_LINES) return;
  irq_entry& e = irq_table[line];
  if (++e.irq_count_lo == 0) ++e.irq_count_hi;
  unsigned ran = 0;
  // Every slot is visited, not only the first `count`: a handler behind a freed slot of a shared
  // line is still called.
  for (irq_slot& s : e.slot) {
    if (!s.handler || !s.enabled) continue;
    irq_handler_t h = s.handler;
    VP_INT arg = s.arg;
    bool mask = s.mask_line;
    if (mask) intc_disable(line);
    h(arg);
    if (mask) intc_enable(line);
    ++ran;
  }
  if (!ran) {
    printk("spurious interrupt on %d ...!", static_cast<int>(line));
    printk_flush();
  }
}
