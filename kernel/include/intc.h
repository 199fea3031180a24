// The interrupt controller hooks (numbers 0 to 127; larger numbers are ignored).
#pragma once
#include "kernel.h"

// The controller's registers, as offsets from INTC_BASE; a source's bit is 1 << its number.
inline constexpr uint32_t INTC_STATUS = 0x00;      // the sources asserted and enabled
inline constexpr uint32_t INTC_RESET_CLR = 0x0c;
inline constexpr uint32_t INTC_ENABLE_SET = 0x10;  // a 1 enables the source
inline constexpr uint32_t INTC_ENABLE_CLR = 0x14;  // a 1 disables the source
inline constexpr uint32_t INTC_SENSE = 0x24;       // 1 level, 0 edge
inline constexpr uint32_t INTC_BOTH = 0x28;        // 1 both edges
inline constexpr uint32_t INTC_EVENT = 0x2c;       // 1 rising edge or high level
inline constexpr uint32_t INTC_EDGE_CLR = 0x38;    // a 1 clears the latched edge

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
