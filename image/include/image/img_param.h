// The remaining image-parameter operations: the video source and its video-input information,
// the lens moves and queries, the AF capability and areas, the two control blocks, the clock
// hooks, the IDSP memory print and the small records beside them.
#pragma once
#include <cstdint>

#include "image/img_types.h"

// The video-input information record of the current source.
struct img_vin_info {
  uint8_t zero[2];
  uint8_t bayer;
  uint8_t info_tail;
  uint8_t readout_type;
  uint8_t readout_byte;
  uint8_t info_a;
  uint8_t info_b;
  uint16_t width, height;
  uint16_t type_a, type_b;
  uint16_t info_w, info_h;
  uint16_t readout_word;
  uint32_t info_word;
  uint8_t source;
};

// 1..16 a sensor read-out the pipeline serves, 100..131 a YUV input.
bool img_is_sensor_source(uint32_t s);
int img_set_video_source(uint8_t s);
uint8_t img_get_video_source();
// The sensor mode a sensor source reads out in (-1: not a sensor source).
int img_sensor_mode_of(uint8_t source);
int img_get_vin_info(img_vin_info* out);
// 0xB6000849: select the video source (byte a, byte b).
int img_select_video_source(uint8_t source, uint8_t b);
// The encode size the application configured for the still stream, kept beside the image
// manager for the captures that take their size from it: width, height and the two words that
// follow them in the encoder configuration (its option word and its frame-rate and stream bytes).
struct img_encode_size {
  uint32_t width, height, option, rate;
};
static_assert(sizeof(img_encode_size) == 16);
void img_set_encode_size(const img_encode_size& size);
img_encode_size img_get_encode_size();
// Message 54: the 10-byte window record of pipeline mode 0..4; any other mode is refused (-1)
// and nothing is written.
int img_set_mode_window(uint8_t mode, const uint8_t* rec);
// Message 48: {byte direction 1 far, 2 near, 0 absolute; 16-bit speed; 32-bit steps or position}.
int img_lens_focus_move(const uint8_t* rec);
// Lens queries: zoom {capability bit 0, range, PI, wide, tele, speed, micro}, focus {capability
// bit 1, range, PI, infinity, end, speed, micro}, iris {supported, second, four points}.
int img_get_lens_zoom_info(uint16_t out[7]);
int img_get_lens_focus_info(uint16_t out[7]);
int img_get_lens_iris_info(uint8_t out[10]);
int img_clock_hook_on();
int img_clock_hook_off();
int img_print_idsp_mem(uint32_t addr);
// The first (0) or second (1) 764-byte control block.
const uint8_t* img_ctl_block(int i);
int img_get_ctl_block(uint8_t* out);
// The 3A callback table's defaults, the cleared 3A bytes and the EXIF defaults (initialisation
// step 12).
void img_aaa_defaults();
// 0xB6000900: every setting of the current source to the DSP before live view begins.
int img_preview_start();
// How often the preview start has reset the image adjustment.
uint32_t img_preview_adj_resets();
