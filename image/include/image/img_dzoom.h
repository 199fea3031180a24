// The digital zoom's record as the control commands read it. The zoom's steps (the four stages
// of the "Digital Zoom" task) are not part of this build: the zoom stays at its first step,
// never busy, so that the waits of the recorder and the applications end at once.
#pragma once
#include <cstdint>

struct img_dzoom_report {
  uint8_t state, busy;
  uint16_t step;
};
static_assert(sizeof(img_dzoom_report) == 4);

// 0xB60008A2: word 0 the step count with the maximum ratio above it, word 1 the record's next
// word.
int img_get_dzoom_info(uint32_t out[2]);
// 0xB60008A5.
int img_get_dzoom_status(img_dzoom_report* out);
// 0xB60008A4: a stop with no move running returns at once.
int img_dzoom_stop();
