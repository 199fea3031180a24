// The test rig's motor lens: the lens calls of image/lens.h answered by a lens with zoom and focus
// motors (positions, speeds and ends), a lens id chosen per test and an optional mechanical
// shutter. It tells the board's optics where its motors stand, so the pictures the DSP model
// measures are sharp at the optics' in-focus position. Until a test fits one, it answers as the
// board's fixed lens.
#pragma once
#include <cstdint>

namespace motor_lens {

struct Config {
  uint8_t lens_id = 0x80;
  uint8_t capability = 2;      // bit 0 zoom, bit 1 focus, bit 2 mechanical shutter
  uint8_t sub_type = '@';      // 'A' or '@' for the lens ids 64..127
  int zoom_end = 1400;         // zoom steps 0..zoom_end
  int focus_end = 4000;        // focus positions 0..focus_end (the near end)
  int pulses_per_position = 1; // focus motor pulses per optics focus position
  double zoom_scale = 1.0;     // optics zoom position per zoom step
  uint32_t shutter_delay = 0;
};

// A motor lens with `c` in place of the fixed lens; its motors at 0.
void fit(const Config& c);
// Back to the fixed lens.
void remove();
// Motor positions now (focus in pulses).
int focus_pulses();
int zoom_steps();
// The optics' focus position of a focus motor position, and the motor position of the optics'
// in-focus position at a zoom step and subject distance.
int optics_position(int pulses);
int in_focus_pulses(int zoom_step, double metres);
// Moves made since fitting (focus and zoom).
uint32_t moves();
// The lens driver's last mechanical-shutter delay and close count.
uint32_t shutter_closes();

}  // namespace motor_lens
