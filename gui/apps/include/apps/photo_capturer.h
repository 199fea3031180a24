// The still camera's photo application (application 25): live view on the photo pipe, the photo
// preview on the half press, one picture or a burst on the full press or REC, the self-timer, the
// flash mode, the digital zoom on the zoom keys and on L and R, the face-detection shot, and the
// remaining pictures on the panel.
#pragma once
#include <array>
#include <cstdint>

#include "vireo/app_switch.h"

struct photo_capturer_state_t {
  int32_t selftimer_count;
  uint32_t last_capture;  // 2 after a capture
  uint32_t face_detect_on;
  std::array<int32_t, 3> zoom_args;
  uint32_t capture_start_ms, capture_end_ms;  // the clock at the capture and at its preview
};

struct photo_capturer_t {
  APP_DESC desc;
  photo_capturer_state_t st;
  uint8_t zoom_state;  // the L/R zoom: 1 moving, 0 idle
};
extern photo_capturer_t photo_capturer;

int photo_capturer_on_message(uint32_t msg, uint32_t p1, uint32_t p2);
int photo_capturer_start();
int photo_capturer_stop();
void photo_capturer_selftimer_tick(int32_t reason);
// Mode 3: the remaining pictures into the dynamic string of object 9, shown.
int photo_capturer_gui(int mode);
// The L and R zoom: a press moves the digital zoom to its far end (L) or back (R), a release
// stops it; the zoom state follows.
int appfx_dzoom(uint32_t msg);
void photo_capturer_install();
