// The channel block (CHBLK_BASE): channels of 256 bytes clocked at 27 MHz over the clock
// controller's divider. Its set-up runs at start-up; registers +0x300 and +0x310 hold PWM
// channels 1 to 4 (pwm.h).
#pragma once
#include <cstdint>

inline constexpr uint32_t CHBLK_CLK_HZ = 2048;
inline constexpr uint32_t CHBLK_DIV_MAX = 0xFFF;

struct chblk_settings {
  uint8_t first;          // goes into bits 23..16 of the channel's first register
  uint32_t pairs[5][2];   // the channel's next ten registers
};

void chblk_init();
int chblk_config(uint32_t ch, const chblk_settings* s, uint32_t freq, uint32_t flag, uint32_t a,
                 uint32_t b);
int chblk_start(uint32_t ch, uint32_t value);
int chblk_stop(uint32_t ch);
// (clock + frequency / 2) / frequency - 1, at most 0xFFF.
uint32_t chblk_divider(uint32_t clock, uint32_t freq);
