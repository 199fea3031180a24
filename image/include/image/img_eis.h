// The stabiliser's status as the control commands read it. The board's gyro information names
// no stabilisation input, so the stabiliser never runs: the status stays zero but for the byte
// that says whether the board has a gyro at all.
#pragma once
#include <cstdint>

struct eis_status {
  uint8_t running, gyro, transition, msg_bits;  // gyro: 1 when the board has one
  uint16_t speed[2];
  int16_t offset[2];
};
static_assert(sizeof(eis_status) == 12);

// 0xB60008D2.
int img_get_eis_status(eis_status* out);
