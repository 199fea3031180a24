#include "board_hooks.h"

#include "arch/io.h"
#include "arch/memmap.h"
#include "key_input.h"

namespace {
constexpr uint32_t RCT_BOARD_CLOCK = RCT_BASE + 0x9c;
}  // namespace

void board_clock_setup() { writel(RCT_BOARD_CLOCK, 0x00010006); }

void board_ui_start() { hmi_input_start(); }
