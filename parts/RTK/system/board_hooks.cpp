/*
 * Sets up the board clock with one fixed register write.
 */
#include "board_hooks.h"

#include "arch/io.h"

namespace {
constexpr uint32_t RCT_BOARD_CLOCK = 0x70170000 + 0x9c;
}  // namespace

void board_clock_setup() { writel(RCT_BOARD_CLOCK, 0x00010006); }
