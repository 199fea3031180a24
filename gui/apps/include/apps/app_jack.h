// The AV jack's pop-up: what the plugged jack is used for, asked once it is plugged in.
#pragma once
#include <cstdint>

inline constexpr int APP_JACK = 53;

struct jack_state_t {
  uint8_t selected;  // the answer chosen (0 to 2), kept between openings
  uint8_t drawn;     // the answer drawn last
};
extern jack_state_t jack_state;

int app_jack(uint32_t msg, uint32_t p1, uint32_t p2);
int app_jack_start();
int app_jack_stop();
void app_jack_install();
