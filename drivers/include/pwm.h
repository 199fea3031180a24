// Five pulse-width channels: channel 0 in its own block (PWM0_BASE), channels 1 to 4 in pairs
// inside the channel block (CHBLK_BASE + 0x300 and + 0x310), each pair able to drive a
// complementary output. The PWM clock is the sensor clock over the channel's clock divider.
#pragma once
#include <cstdint>

inline constexpr uint32_t PWM_CHANNELS = 5;

struct pwm_cfg {
  uint16_t on_ticks;
  uint16_t off_ticks;
  uint16_t total_levels;
  uint32_t clk_div;    // 0 means 1
  uint32_t pulse_div;  // 0 means 1
  uint8_t sync_vin;
  uint16_t complementary;  // 1 = on
};

void pwm_init();
void pwm_config(uint32_t ch, const pwm_cfg* cfg);
void pwm_get_config(uint32_t ch, pwm_cfg* out);
void pwm_config_levels(uint32_t ch, uint16_t on, uint16_t off, uint16_t total);
void pwm_config_clocks(uint32_t ch, uint32_t clk_div, uint32_t pulse_div, uint8_t sync);
void pwm_enable(uint32_t ch);
void pwm_disable(uint32_t ch);
// The level is kept within 1 .. total - 1 so that neither the on nor the off field is 0 ticks
// (which would wrap into the other field).
void pwm_set_lvl(uint32_t ch, uint32_t level);
uint32_t pwm_get_lvl(uint32_t ch);
// The level words the channel registers take.
constexpr uint32_t pwm_level_word0(uint32_t on, uint32_t off) {
  return ((off - 1) & 0xFFFF) | ((on - 1) & 0xFFFF) << 16;
}
constexpr uint32_t pwm_level_word_pair(uint32_t on, uint32_t off) {
  return ((off - 1) & 0x3FF) | ((on - 1) & 0x3FF) << 10;
}
