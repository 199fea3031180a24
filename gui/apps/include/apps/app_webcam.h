// The web camera (application 52 "USB"): the video class in the variant the boot line asks for,
// the host's controls handed to the image pipeline, the recorder's encoder started and stopped
// as the host opens and closes the stream.
#pragma once
#include <cstdint>

// {stream, width, height, scan, frames per second}: the encoder set-up of a host's size choice.
struct webcam_size_t {
  uint32_t stream, width, height, scan, fps;
};
static_assert(sizeof(webcam_size_t) == 20);
inline constexpr int WEBCAM_SIZES = 8;
extern const webcam_size_t webcam_sizes[WEBCAM_SIZES];

// The camera's own words, cleared at every start.
struct webcam_state_t {
  uint32_t vout_mode;   // 5 while encoding
  uint32_t power_line;  // an explicit anti-flicker request + 1; 0 follows the video system
  uint32_t xu9;         // the class's extension control 9 read at start
  uint32_t video_system;
  uint32_t raw_h264;    // 1 while the raw H.264 stream is encoded
  uint32_t aux;
};
extern webcam_state_t webcam_state;

void usb_start_encode();
void usb_stop_encode();
// The anti-flicker mode of the class's video system, or of an explicit request 0 to 3.
void webcam_apply_power_line();
// The display's preview window and the recorder's at the host's size choice.
void webcam_preview_window();

int app_webcam(uint32_t msg, uint32_t p1, uint32_t p2);
int app_webcam_start();
int app_webcam_stop();
void app_webcam_install();
