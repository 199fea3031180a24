// Slow shutter: the sensor frame rate lowered in low light and raised again, spread over a few
// frames, with the recorder told the frame-rate divider.
#pragma once
#include <cstdint>

// The recorder words: the divider message and the end of the start-up announcement. The divider
// message is a pipe word sent to every pipe (pipe 0); its record is the recorder's slow-shutter
// setting {enable (low byte), up-sampling rate (low byte)}: the request's reference byte and the
// frame-rate divider.
inline constexpr uint32_t IMG_REC_FRAME_DIVIDER = 0xBA00122E;
inline constexpr uint32_t IMG_REC_FRAME_DIVIDER_DONE = 0xBA00122D;
struct img_rec_divider_msg {
  uint32_t ref, divider;
};
static_assert(sizeof(img_rec_divider_msg) == 8);

struct img_slowshutter_status {
  uint8_t fps, in_progress, done, pad;
  uint16_t counter;
  uint8_t length;
};

// Message 67: 1 when nothing had to start (same rate, zoom running, queued), -1 when refused
// ("Not support the frame rate" and nothing changed), 0 when a change starts.
int img_set_slowshutter(uint8_t mode, uint8_t fps);
// The per-frame part, run by the 3A frame step.
void img_slowshutter_step();
void img_init_slowshutter();
int img_get_slowshutter_status(img_slowshutter_status* out);
// A change running: its frame counter and the frame at which the sensor switches.
bool img_slowshutter_running(uint16_t* counter, uint16_t* switch_frame);
uint8_t img_slowshutter_divider();
uint8_t img_slowshutter_fps();
uint16_t img_slowshutter_length();
uint32_t img_get_slowshutter_word();
void img_set_slowshutter_word(uint32_t w);
int img_slowshutter_hook();
// The sensor mode a selected video source started the sensor in.
void img_slowshutter_set_mode(uint8_t mode);
