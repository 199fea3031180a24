// Register accessors: the only way firmware reaches a chip block. Each access is an interrupt
// point and costs a little simulated time, so that polling loops end.
#pragma once
#include <cstdint>

uint32_t readl(uint32_t addr);
uint16_t readw(uint32_t addr);
uint8_t readb(uint32_t addr);
void writel(uint32_t addr, uint32_t value);
void writew(uint32_t addr, uint16_t value);
void writeb(uint32_t addr, uint8_t value);

// Whether a chip block answers at the address (an access elsewhere is a bus error).
bool io_claimed(uint32_t addr);

inline void setbitsl(uint32_t addr, uint32_t bits) { writel(addr, readl(addr) | bits); }
inline void clrbitsl(uint32_t addr, uint32_t bits) { writel(addr, readl(addr) & ~bits); }
