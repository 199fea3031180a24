// The interrupt controller hooks (numbers 0 to 127; larger numbers are ignored).
#pragma once
#include "kernel.h"

void intc_enable(INTNO n);
void intc_disable(INTNO n);
void intc_clear(INTNO n);
// 0 rising edge, 1 falling edge, 2 both edges, 3 low level, 4 high level.
void intc_set_trigger(INTNO n, uint32_t trigger);
// Reads the enabled sources, disables them all, returns the old mask.
uint32_t intc_disable_all();
// Writes a saved mask back to the enable-set register.
void intc_restore(uint32_t mask);

ER dis_int(INTNO intno);
ER ena_int(INTNO intno);
ER clr_int(INTNO intno);
