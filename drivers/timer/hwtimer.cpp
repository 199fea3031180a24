#include "hwtimer.h"

#include "arch/io.h"
#include "intc.h"
#include "kernel.h"

namespace {

constexpr uint32_t TMR = 0x7000b000;
constexpr uint32_t TMR1_COUNTER = TMR + 0x00, TMR1_RELOAD = TMR + 0x04, TMR1_MATCH1 = TMR + 0x08,
                   TMR1_MATCH2 = TMR + 0x0c, TMR_CONTROL = TMR + 0x30;
constexpr unsigned TICK_LINE = 12;
constexpr uint32_t APB_HZ = 108000000;  // until the clock driver reports it

struct {
  uint32_t ticks;
} hwt;

void tick_isr(INTNO) {
  intc_disable(TICK_LINE);
  ++hwt.ticks;
  clr_int(TICK_LINE);
  isig_tim();
  intc_enable(TICK_LINE);
}

}  // namespace

uint32_t hwtimer_tick_count() { return hwt.ticks; }

void hwtimer_init() {
  hwt = {};
  T_DINH dinh{0, tick_isr};
  def_inh(TICK_LINE, &dinh);
  intc_disable(TICK_LINE);
  writel(TMR_CONTROL, 0);
  writel(TMR1_COUNTER, APB_HZ / 1000);
  writel(TMR1_RELOAD, APB_HZ / 1000);
  writel(TMR1_MATCH1, 0);
  writel(TMR1_MATCH2, 0);
  writel(TMR_CONTROL, 5);
  intc_set_trigger(TICK_LINE, 0);
  intc_enable(TICK_LINE);
}
