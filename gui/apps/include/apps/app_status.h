// The recorder applications' share of the status record: what the car recorder, the set-up
// services, the output selection and the zoom read and write while the device runs (cleared at
// start, never stored).
#pragma once
#include <cstdint>

struct app_rec_status_t {
  uint8_t rec_state;    // 0 not in live view, 1 live view, 2 pre-recording, 3 recording
  uint8_t rec_bitrate;  // current bit rate, whole Mbit/s (0 below 1 Mbit/s)
  uint32_t rec_kbps;    // the same in kbit/s: what estimates divide by
  uint8_t photo_mode;   // the recorder is in still-capture mode
  uint8_t cavlc;        // the system records CAVLC
  uint8_t usb_busy;     // a USB connection holds the device
  uint8_t zoom_on;      // the zoom keys have effect
  uint8_t zoom_fade_off;
  uint8_t zoom_reset_req;  // a running zoom is reset to step 0 before a state change
  uint8_t time_lapse_active;
  uint8_t start_flag;       // the button layer's start flag (the USB menu skips its player set-up)
  uint8_t color_style = 3;  // the sensor's colour style setting (3: by project)
  uint8_t audio_input;  // the audio input setting (0 on a slow core: one channel)  // the sensor's
                        // colour style setting (3: by project)
};
extern app_rec_status_t app_rec_status;

// The recorder state values of `rec_state`.
enum : uint8_t {
  REC_STATE_OFF = 0,
  REC_STATE_LIVE = 1,
  REC_STATE_PRERECORD = 2,
  REC_STATE_RECORD = 3,
};
