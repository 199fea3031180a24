// The infrared receiver: the FIFO's widths go into a ring, and the selected decoder turns them
// into codes for the callbacks. The interrupt handler and the 250 ms clean-up (which catches
// widths that never reached the FIFO's interrupt) run the same routine in handler context.
#include "ir.h"

#include <array>

#include "arch/io.h"
#include "arch/memmap.h"
#include "drv_sys.h"
#include "gpio.h"
#include "intc.h"
#include "irq.h"
#include "printk.h"
#include "rct.h"
#include "system.h"

namespace {

constexpr uint32_t IR_CTRL = IR_BASE + 0x00;
constexpr uint32_t IR_COUNT = IR_BASE + 0x04;
constexpr uint32_t IR_DATA = IR_BASE + 0x08;
constexpr uint32_t CTRL_OVERFLOW = 1u << 3;
constexpr uint32_t CTRL_REARM = 1u << 12;
constexpr uint32_t CTRL_RESET = 0x4000;
constexpr uint32_t CTRL_RUN = 0x2000 | 0x184;
constexpr uint32_t IR_CLK_DIV = 0x800;
constexpr uint32_t IR_GPIO = 35;
constexpr uint32_t IR_IRQ_FLAGS = IRQF_MASK_LINE | IRQF_EXTRA;
constexpr uint32_t TRIGGER_HIGH_LEVEL = 4;

struct IrState {
  uint32_t initialised;
  uint32_t rd, wr;
  std::array<ir_callback, IR_CALLBACKS> callbacks;
  ir_decoder decoder;
  uint32_t protocol;
  std::array<uint16_t, IR_RING_SIZE> ring;
  ID cyc_id;
  uint32_t dropped;  // widths lost to a full ring
};
IrState ir;
FW_BSS(ir);

bool initialised() {
  if (ir.initialised) return true;
  printk("IR is not initialized!");
  return false;
}

// The decoder of a protocol; null for an unknown one.
ir_decoder decoder_of(uint32_t protocol) {
  switch (protocol) {
    case IR_PROTO_NEC: return ir_decode_nec;
    case IR_PROTO_AEHA: return ir_decode_aeha;
    case IR_PROTO_SIRC: return ir_decode_sirc;
    case IR_PROTO_RC5: return ir_decode_rc5;
    default: return nullptr;
  }
}

void receiver_run() {
  writel(IR_CTRL, CTRL_RESET);
  writel(IR_CTRL, readl(IR_CTRL) | CTRL_RUN);
}

void rearm() { writel(IR_CTRL, readl(IR_CTRL) | CTRL_REARM); }

// A full ring keeps what it holds: the width is dropped and counted, so that the write index
// never catches up with the read index (which would make a full ring look empty).
void ring_put(uint16_t w) {
  const uint32_t next = (ir.wr + 1) % IR_RING_SIZE;
  if (next == ir.rd) {
    ++ir.dropped;
    return;
  }
  ir.ring[ir.wr] = w;
  ir.wr = next;
}

void cleanup(VP_INT arg) { ir_isr(arg); }

}  // namespace

uint16_t ir_peek(const ir_cursor& c, uint32_t ahead) {
  return ir_avail(c, ahead + 1) ? ir.ring[(c.pos + ahead) % IR_RING_SIZE] : 0;
}

bool ir_avail(const ir_cursor& c, uint32_t n) {
  return (ir.wr + IR_RING_SIZE - c.pos) % IR_RING_SIZE >= n;
}

void ir_isr(VP_INT) {
  clear_irq(IR_IRQ, 1);
  if (readl(IR_CTRL) & CTRL_OVERFLOW) {
    // The FIFO lost widths: what it holds is no whole frame.
    for (uint32_t n = readl(IR_COUNT); n > 0; --n) (void)readl(IR_DATA);
    rearm();
    return;
  }
  for (uint32_t n = readl(IR_COUNT); n > 0; --n) ring_put(static_cast<uint16_t>(readl(IR_DATA)));
  rearm();
  if (!ir.decoder) return;
  while (ir.rd != ir.wr) {
    ir_cursor c{ir.rd};
    uint32_t code = IR_BAD_CODE;
    const int r = ir.decoder(c, &code);
    if (r >= 0) {
      ir.rd = c.pos;
      for (ir_callback cb : ir.callbacks)
        if (cb) peri_task_dispatch_ir(cb, code);
    } else if (r == IR_INCOMPLETE) {
      break;  // the rest of the frame is still on its way
    } else {
      ir.rd = (ir.rd + 1) % IR_RING_SIZE;
    }
  }
}

void ir_init() {
  rct_set_ir_div(IR_CLK_DIV);
  gpio_config(IR_GPIO, GPIO_FUNC_HW);
  ir = IrState{};
  ir.protocol = IR_PROTO_NEC;
  ir.decoder = ir_decode_nec;
  writel(IR_CTRL, CTRL_RESET);
  intc_set_trigger(IR_IRQ, TRIGGER_HIGH_LEVEL);
  request_irq(IR_IRQ, IR_IRQ_FLAGS, ir_isr, 0);
  writel(IR_CTRL, readl(IR_CTRL) | CTRL_RUN);
  const T_CCYC ccyc{TA_STA, 0, cleanup, IR_CLEANUP_MS, 0};
  const ER_ID id = acre_cyc(&ccyc);
  ir.cyc_id = id > 0 ? id : 0;
  enable_irq(IR_IRQ, ir_isr);
  ir.initialised = 1;
}

void ir_set_protocol(uint32_t protocol) {
  if (!ir.initialised) {
    printk("IR is not initialized!");
    printk("IR is not initialized!");
    return;
  }
  disable_irq(IR_IRQ, ir_isr);
  {
    DrvCpuLock lock;
    ir.ring.fill(0);
    ir.rd = ir.wr = 0;
    if (ir_decoder d = decoder_of(protocol)) {
      ir.decoder = d;
      ir.protocol = protocol;
    }
  }
  receiver_run();
  enable_irq(IR_IRQ, ir_isr);
}

void ir_add_callback(ir_callback cb) {
  if (!initialised()) return;
  for (ir_callback& slot : ir.callbacks) {
    if (slot) continue;
    slot = cb;
    return;
  }
}

void ir_del_callback(ir_callback cb) {
  if (!initialised()) return;
  for (ir_callback& slot : ir.callbacks)
    if (slot == cb) slot = nullptr;
}

void ir_disable() {
  if (!initialised()) return;
  disable_irq(IR_IRQ, ir_isr);
}

void ir_restart() {
  if (!initialised()) return;
  receiver_run();
  enable_irq(IR_IRQ, ir_isr);
}

uint32_t ir_get_protocol() { return ir.protocol; }
uint32_t ir_ring_count() { return (ir.wr + IR_RING_SIZE - ir.rd) % IR_RING_SIZE; }
uint32_t ir_ring_dropped() { return ir.dropped; }
