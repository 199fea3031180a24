/*
 * Runs the tick timer, two general timers, the table of clock-change handlers and the watchdog,
 * with the software state of them all in hwt. hwtimer_init starts timer 1, whose interrupt counts
 * milliseconds and drives the kernel's time, and it has to run first because it clears hwt, the
 * handler slots included. Timers 2 and 3 are loaded and enabled by id, and their interrupts set an
 * event flag that a task can wait on. When the core clock changes, clk_change_notify calls the
 * matching handlers, and the one registered here reloads timer 1 so the tick stays at one
 * millisecond.
 */
#include "hwtimer.h"

#include <initializer_list>

#include "arch/io.h"
#include "arch/memmap.h"
#include "intc.h"
#include "rct.h"

namespace {

constexpr uint32_t TMR = TMR_BASE;
// Counter, reload and the two matches of timer n (0, 1, 2) at TMR + 0x10 n.
constexpr uint32_t TMR_COUNTER = 0x00, TMR_RELOAD = 0x04, TMR_MATCH1 = 0x08, TMR_MATCH2 = 0x0c;
constexpr uint32_t TMR_CONTROL = TMR + 0x30;
constexpr uint32_t CTL_T1 = 0x5, CTL_T2 = 0x10, CTL_T3 = 0x100, CTL_SETUP = 0x600;
constexpr INTNO LINE_T1 = 12, LINE_T2 = 13, LINE_T3 = 14;

constexpr uint32_t WDT = WDT_BASE;
constexpr uint32_t WDT_COUNTER = WDT + 0x00, WDT_RELOAD = WDT + 0x04, WDT_RESTART = WDT + 0x08,
                   WDT_CONTROL = WDT + 0x0c, WDT_STATUS = WDT + 0x10, WDT_STATUS_CLR = WDT + 0x14,
                   WDT_PULSE = WDT + 0x18;
constexpr uint32_t WDT_KEY = 0x4755;
constexpr uint32_t RCT_WDT_RESET = RCT_BASE + 0x78, RCT_SOFT_RESET = RCT_BASE + 0x68;

uint32_t tmr(unsigned n, uint32_t reg) { return TMR + 0x10 * n + reg; }

struct ClkChange {
  clk_change_fn handler;
  VP_INT arg;
  uint32_t mask;
};

struct {
  uint32_t ticks;
  ID flg[2];  // timers 2 and 3
  ClkChange clk[CLK_CHANGE_SLOTS];
  uint8_t wdt_mode;
} hwt;

void tick_isr(INTNO) {
  intc_disable(LINE_T1);
  ++hwt.ticks;
  clr_int(LINE_T1);
  isig_tim();
  intc_enable(LINE_T1);
}

void timer_isr(INTNO line) {
  intc_disable(line);
  iset_flg(hwt.flg[line - LINE_T2], 1);
  clr_int(line);
  intc_enable(line);
}

// Timer 1 re-loaded for one tick per millisecond at the new APB clock (half the core clock).
void tick_clk_change(VP_INT, uint32_t, uint32_t freq) {
  uint32_t reload = (freq / 2) / 1000;
  writel(tmr(0, TMR_COUNTER), reload);
  writel(tmr(0, TMR_RELOAD), reload);
  writel(tmr(0, TMR_MATCH1), 0);
  writel(tmr(0, TMR_MATCH2), 0);
}

// The registers of timer id 1 or 2 (timers 2 and 3); 0 for another id.
unsigned timer_of(int id) { return id == 1 || id == 2 ? static_cast<unsigned>(id) : 0; }
// Every id but 1 gives timer 3's bit, so callers check the id with timer_of first.
uint32_t enable_bit(int id) { return id == 1 ? CTL_T2 : CTL_T3; }

uint32_t apb_khz() { return rct_get_apb_freq() / 1000; }

}  // namespace

uint32_t hwtimer_tick_count() { return hwt.ticks; }
ID hwtimer_flag(int id) { return timer_of(id) ? hwt.flg[id - 1] : 0; }

void hwtimer_init() {
  hwt = {};
  uint32_t apb = rct_get_apb_freq();
  T_DINH tick{0, tick_isr}, t23{0, timer_isr};
  def_inh(LINE_T1, &tick);
  def_inh(LINE_T2, &t23);
  def_inh(LINE_T3, &t23);

  intc_disable(LINE_T1);
  // All timers are stopped before timer 1 is loaded, so it doesn't count from a half-written
  // setup.
  writel(TMR_CONTROL, 0);
  writel(tmr(0, TMR_COUNTER), apb / 1000);
  writel(tmr(0, TMR_RELOAD), apb / 1000);
  writel(tmr(0, TMR_MATCH1), 0);
  writel(tmr(0, TMR_MATCH2), 0);
  writel(TMR_CONTROL, CTL_T1);
  intc_set_trigger(LINE_T1, 0);
  intc_enable(LINE_T1);

  T_CFLG cflg{TA_CLR, 0};
  hwt.flg[0] = acre_flg(&cflg);
  hwt.flg[1] = acre_flg(&cflg);

  intc_disable(LINE_T2);
  intc_disable(LINE_T3);
  for (unsigned n = 1; n <= 2; ++n)
    for (uint32_t reg : {TMR_COUNTER, TMR_RELOAD, TMR_MATCH1, TMR_MATCH2}) writel(tmr(n, reg), 0);
  // The OR keeps timer 1 running: 0x5 becomes 0x605. The enable bits 0x10 and 0x100 stay clear
  // until hwtimer_enable sets them.
  writel(TMR_CONTROL, readl(TMR_CONTROL) | CTL_SETUP);
  intc_set_trigger(LINE_T2, 0);
  intc_set_trigger(LINE_T3, 0);
  intc_enable(LINE_T2);
  intc_enable(LINE_T3);

  // Has to come after hwt is cleared, or the slot would be lost; mask 1 means only notifications
  // with bit 0 set reach the handler.
  clk_change_register(tick_clk_change, 0, 1);
}

int hwtimer_enable(int id) {
  if (!timer_of(id)) return -1;
  writel(TMR_CONTROL, readl(TMR_CONTROL) | enable_bit(id));
  return 0;
}

int hwtimer_disable(int id) {
  if (!timer_of(id)) return -1;
  writel(TMR_CONTROL, readl(TMR_CONTROL) & ~enable_bit(id));
  return 0;
}

int hwtimer_set(int id, uint32_t count, uint32_t reload) {
  unsigned n = timer_of(id);
  if (!n) return -1;
  writel(tmr(n, TMR_COUNTER), count);
  writel(tmr(n, TMR_RELOAD), reload);
  return 0;
}

int hwtimer_get(int id, uint32_t* out) {
  unsigned n = timer_of(id);
  if (!n || !out) return -1;
  *out = readl(tmr(n, TMR_COUNTER));
  return 0;
}

int clk_change_register(clk_change_fn handler, VP_INT arg, uint32_t mask) {
  // A null handler marks a free slot, so it can't be registered. The same pair registered twice
  // takes two slots, and each unregister frees one.
  if (!handler) return -1;
  for (ClkChange& c : hwt.clk) {
    if (c.handler) continue;
    c = ClkChange{handler, arg, mask};
    return 0;
  }
  return -1;
}

int clk_change_unregister(clk_change_fn handler, VP_INT arg) {
  for (ClkChange& c : hwt.clk) {
    if (c.handler != handler || c.arg != arg || !handler) continue;
    c = ClkChange{};
    return 0;
  }
  return -1;
}

void clk_change_notify(uint32_t mask, uint32_t freq) {
  for (const ClkChange& c : hwt.clk)
    if (c.handler && (c.mask & mask)) c.handler(c.arg, mask, freq);
}

// ---- watchdog ----

int wdt_set_mode(int mode) {
  // Only stores the mode; the hardware sees it at the next wdt_start_ticks.
  if (mode != WDT_MODE_RESET && mode != WDT_MODE_IRQ) return -1;
  hwt.wdt_mode = static_cast<uint8_t>(mode);
  return 0;
}

int wdt_get_mode() { return hwt.wdt_mode; }

void wdt_start_ticks(uint32_t ticks) {
  writel(WDT_RELOAD, ticks);
  writel(WDT_RESTART, WDT_KEY);
  if (hwt.wdt_mode == WDT_MODE_RESET) {
    writel(RCT_WDT_RESET, 1);
    writel(RCT_SOFT_RESET, 2);
    writel(WDT_CONTROL, 3);
  } else {
    writel(WDT_CONTROL, 5);
  }
  (void)readl(WDT_CONTROL);
}

namespace {
// Milliseconds in APB ticks; a time longer than the 32-bit reload can hold takes the longest.
uint32_t ms_to_ticks(uint32_t ms) {
  // The product is formed in 64 bits: at an APB clock of 66 MHz a millisecond is 66000 ticks, so
  // anything above 65075 ms is capped.
  uint64_t t = uint64_t{ms} * apb_khz();
  return t > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(t);
}
}  // namespace

void wdt_start(uint32_t ms) { wdt_start_ticks(ms_to_ticks(ms)); }
void wdt_restart() { writel(WDT_RESTART, WDT_KEY); }

void wdt_reload(uint32_t ms) {
  writel(WDT_RELOAD, ms_to_ticks(ms));
  writel(WDT_RESTART, WDT_KEY);
}

void wdt_stop() {
  writel(WDT_CONTROL, 0);
  // Returns only once the control register reads back zero.
  while (readl(WDT_CONTROL) != 0) {
  }
}

uint32_t wdt_get_remaining() {
  uint32_t khz = apb_khz();
  // Rounds down, so less than a millisecond left reads as 0; a clock below 1 kHz also gives 0
  // rather than a division by zero.
  return khz ? readl(WDT_COUNTER) / khz : 0;
}

int wdt_is_expired() { return readl(WDT_STATUS) & 1; }
void wdt_clear_status() { writel(WDT_STATUS_CLR, 1); }
int wdt_get_reset_flag() { return readl(RCT_WDT_RESET) & 1; }
void wdt_set_reset_width(uint8_t width) { writel(WDT_PULSE, width); }
