// The hardware timers (TMR_BASE) and the watchdog (WDT_BASE), both clocked from the APB
// clock. Timer 1 gives the kernel its 1 ms tick; timers 2 and 3 (ids 1 and 2 here) are free for
// drivers, each with an event flag that its interrupt sets (bit 0). Clock-change handlers let
// the users of the APB clock re-program themselves when the core clock changes.
#pragma once
#include <cstdint>

#include "kernel.h"

void hwtimer_init();
// Timer-1 interrupts taken since the set-up.
uint32_t hwtimer_tick_count();
// The event flag of timer id 1 (timer 2) or 2 (timer 3); 0 for another id.
ID hwtimer_flag(int id);
int hwtimer_enable(int id);
int hwtimer_disable(int id);
int hwtimer_set(int id, uint32_t count, uint32_t reload);
int hwtimer_get(int id, uint32_t* out);

using clk_change_fn = void (*)(VP_INT arg, uint32_t mask, uint32_t freq);
inline constexpr unsigned CLK_CHANGE_SLOTS = 8;
int clk_change_register(clk_change_fn handler, VP_INT arg, uint32_t mask);
int clk_change_unregister(clk_change_fn handler, VP_INT arg);
void clk_change_notify(uint32_t mask, uint32_t freq);

// Watchdog modes.
inline constexpr int WDT_MODE_RESET = 0;
inline constexpr int WDT_MODE_IRQ = 1;
int wdt_set_mode(int mode);
int wdt_get_mode();
void wdt_start(uint32_t ms);
void wdt_start_ticks(uint32_t ticks);
void wdt_restart();
void wdt_reload(uint32_t ms);
void wdt_stop();
uint32_t wdt_get_remaining();
int wdt_is_expired();
void wdt_clear_status();
// 1 when the chip came out of a watchdog reset.
int wdt_get_reset_flag();
void wdt_set_reset_width(uint8_t width);
