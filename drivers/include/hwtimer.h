// The hardware timers: timer 1 gives the kernel its 1 ms tick.
#pragma once
#include <cstdint>

void hwtimer_init();
// Timer-1 interrupts taken since the set-up.
uint32_t hwtimer_tick_count();
