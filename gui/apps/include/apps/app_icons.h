// The recorders' indicator icons (sizes, frame rates, qualities, face detection, a twelve-valued
// setting) and the slider applications' value texts.
#pragma once
#include <cstdint>

inline constexpr uint32_t ICON_BLANK = 0x9D;

// What the size and rate icons show in start mode 3: the recorded format kept with the status.
struct app_icon_status_t {
  uint16_t rec_w, rec_h;
  uint8_t rec_scan;
  uint16_t rec_rate;
  uint16_t photo_w, photo_h;
};
extern app_icon_status_t app_icon_status;

// Each shows the GUI object `obj` with the bitmap its setting chooses.
int gui_icon_video_size(uint32_t obj);
int gui_icon_frame_rate(uint32_t obj);
int gui_icon_photo_size(uint32_t obj);
int gui_icon_photo_quality(uint32_t obj);
int gui_icon_video_quality(uint32_t obj);
int gui_icon_face_detect(uint32_t obj, uint32_t mode);
int gui_icon_indexed(uint32_t obj, uint32_t value);
// The bitmap of a picture size and of a frame-rate code (scan 1 progressive, 2 interlaced); the
// blank for one without an icon.
uint32_t gui_size_icon(uint32_t width, uint32_t height);
uint32_t gui_rate_icon(uint32_t scan, uint32_t rate_code);
// The value as text into run-time string 0x12D + slot; its string id, or 0 for a slot above 2
// (nothing changed).
uint32_t menu_madj_show_value(int32_t value, uint32_t slot);
uint32_t menu_madj_show_signed_value(int32_t value, uint32_t slot);
// The low byte of each UTF-16 character, then the 0.
void utf16_to_narrow(char* dst, const char16_t* src);
