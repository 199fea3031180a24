// The lens interface: what the image pipeline, the AF engines and the still sequences may ask of
// a lens. This board's lens is fixed-focus without motors, iris or shutter: it reports lens id
// 0x80 (no AF engine runs) and answers every move with -1.
#pragma once
#include <cstdint>

struct lens_info {
  uint8_t capability;  // bit 0 zoom, bit 1 focus, bit 3 iris, bit 4 second iris capability
  uint8_t reserved;
  uint8_t zoom_ratio;
  uint8_t lens_id;
  uint32_t focal_wide, focal_tele, f_wide, f_tele, aperture, flash, shutter_delay;
  uint16_t zoom_range, zoom_pi, zoom_wide, zoom_tele, zoom_speed, zoom_micro;
  uint16_t focus_range, focus_pi, focus_inf, focus_end, focus_speed, focus_micro;
  uint16_t iris_range, iris_open, iris_small, iris_double;
  uint16_t iris_current;
};

struct lens_zoom_status {
  uint32_t focal_length;
  uint16_t position, target, speed, status;
};
struct lens_focus_status {
  uint16_t position, target, speed, status;
};

inline constexpr uint8_t LENS_ID_FIXED = 0x80;

void lens_get_info(lens_info* out);
int lens_init(const void* rec);
int lens_park();
int lens_get_zoom_status(lens_zoom_status* out);
int lens_zoom_to(uint32_t position);
int lens_zoom_in(uint32_t speed, uint32_t steps);
int lens_zoom_out(uint32_t speed, uint32_t steps);
int lens_zoom_stop();
int lens_get_focus_status(lens_focus_status* out);
int lens_focus_query(uint32_t a);
int lens_focus_hook(uint32_t a);
int lens_focus_to(int32_t position);
int lens_focus_far(uint32_t speed, uint32_t steps);
int lens_focus_near(uint32_t speed, uint32_t steps);
int lens_focus_stop();
int lens_calc_focus_pos(uint32_t index, uint32_t value, uint32_t* out);
int lens_read_record_stub(void* rec);
// Five 16-bit values.
int lens_get_iris_status(uint16_t out[5]);
int lens_set_iris(uint32_t value);
void lens_frame_hook();
void lens_frame_rate_hook();
int lens_shutter(uint32_t close);
int lens_set_iris_value(uint16_t value);
void lens_hook(uint32_t which, uint8_t value);
void lens_ctrl(uint32_t code, uint32_t arg);
void lens_get_mode(uint8_t out[5]);
