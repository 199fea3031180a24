// Video stabilisation's control: which stabiliser the board has (none, the gyro or the DSP's
// motion vectors), the per-mode windows, switching on and off (a three-job transition that the
// "Image Stabilizer" task runs, one job a frame), and an offset applied to the read-out window.
#pragma once
#include <cstdint>

#include "adc.h"
#include "kernel.h"

struct eis_status {
  uint8_t running, gyro, transition, msg_bits;  // gyro: 1 when the board has one
  uint16_t speed[2];
  int16_t offset[2];
};
static_assert(sizeof(eis_status) == 12);

// 0xB60008D2.
int img_get_eis_status(eis_status* out);
// 0xB60008D1: on (non-zero) or off; -1 in the movie pipe's states 0, 7 and 8.
int sensor_img_set_eis(uint8_t on);

// Everything as a boot finds it (no buffers, no flags): the image manager's start.
void img_eis_reset();
void img_eis_init();
void img_eis_mode_setup();
// After a video-source change: the mode's set-up, and the stabiliser back on when it was asked.
void img_eis_source_changed();
int img_eis_enable();
int img_eis_disable();
// Moves the stabilised window by {x, y} in 1/256 pixel; -1 while off or switching.
int img_eis_capwin_ctrl(const int32_t off[2]);
void img_eis_set_state(uint8_t supported);
uint8_t img_eis_get_state();
void img_eis_set_request(uint8_t pending, int32_t frame);
void img_eis_get_request(uint8_t* pending, int32_t* frame);
int img_eis_check_off();
void img_eis_set_log(uint8_t on, adc_acq* acq);
int eis_enable_dsp_msgs(uint8_t on);
int eis_set_mctf_strength(uint8_t coherence, uint8_t selection);
int eis_get_min_margin(int32_t out[2]);
void eis_task_step();
void dis_task_step();
// The transition's event flag (bit 0 set when a transition ends).
ID img_eis_flag();
uint8_t img_eis_running();
// The image manager's side: the task (created when the board has a stabilisation input), its
// wake-up from every pass of the zoom task, and the per-frame hook of video frames.
int img_eis_start_task();
void img_eis_wake();
void img_eis_frame(uint32_t frame);

// The offset that stands, in pixels.
void img_eis_applied(int32_t out[2]);
// The two roundings of an offset (Q8 in, whole pixels out): to an even pixel (odd halves
// towards zero), and to the nearest pixel (a half downwards) with the direction it went.
int32_t eis_round_even(int32_t q8);
int32_t eis_round_whole(int32_t q8, int* dir);

// The stabilised window inside a zoom window {x, y, w, h} when the read-out has no spare border,
// and its margins (pixels).
void eis_fixed_margin_window(const uint16_t zoom[4], uint16_t out[4], int32_t margin[2]);

// The windows as they stand, for tests and the shell.
struct eis_window_view {
  uint16_t zoom[4], stab[4];  // x, y, w, h
  int32_t limit[2];           // Q8
  uint8_t fixed, mode, running, changing, pending;
  int32_t cell[2];
};
eis_window_view img_eis_window();
