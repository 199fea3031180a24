// Naming sets of the media files, the container and audio codec choices, and the small utilities
// the recorder applications share: option masks, input-mode helpers, the flashlight setting and
// the face-detection hooks.
#pragma once
#include <cstdint>

// ---- naming sets (each returns 0) ----
int app_dcf_config_type1();
int app_dcf_config_type2();
int app_dcf_config_cardv();  // date-named files: MMDDHHMM_NNNN.ext
int app_dcf_config_type3();
// The set chosen by the boot line (1 to 3, 4 the car recorder's): the configuration's hook.
int app_dcf_install_set(int set);

// ---- container and audio codec ----
enum app_dcf_format : uint8_t {
  DCF_FMT_MP4_AAC,
  DCF_FMT_MOV_AAC,
  DCF_FMT_MOV_ADPCM,
  DCF_FMT_TS_AAC,
  DCF_FMT_TS_PCM,
  DCF_FMT_TS_AC3,
  DCF_FMT_AVI_AAC,
  DCF_FMT_AVI_AC3,
  DCF_FMT_AVI_ADPCM,
  DCF_FMT_AVCHD_AAC,
  DCF_FMT_AVCHD_AC3,
  DCF_FMT_AVCHD_LPCM,
  DCF_FMT_COUNT
};
struct app_dcf_format_row {
  const char* message;
  uint32_t container;  // the mux-format code
  uint32_t codec;      // audio codec word of 0xBA001216
  uint8_t mono_slow;   // one channel on a core of 180 MHz or less
  uint8_t codec_byte;  // the status record's audio-codec byte
};
extern const app_dcf_format_row app_dcf_formats[DCF_FMT_COUNT];
// Prints the choice's message, selects the container and sets up the audio encoding; the
// channels used (1 or 2), or -1 when the container is refused.
int app_dcf_set_format(app_dcf_format f);
// The choice the boot line's words ask for ("dcf_avi_aac", "dcf_avi_ac3", "dcf_avi_adpcm", the
// AVCHD audio) with MP4/AAC by default.
app_dcf_format app_dcf_format_of_boot();
int app_dcf_set_temp_file_format(uint8_t premux_type);

// ---- utilities ----
// 0 and `mask` replaced by the position of `cur` among the set bits when its bit is set; else
// `cur` becomes the first set bit, `mask` 0 and the result 1.
int app_bitmask_get_index(uint32_t* cur, uint32_t* mask);
int app_yuv_input_setup();
int app_update_sensor_mode();
uint32_t yuv_flags_to_mode(uint32_t flags);
// Kind 3 alternates 2 and 3 (2 on odd calls); other kinds come back unchanged.
int app_capture_kind_next(int kind);
int app_linein_redetect();
int app_flashlight_set();

// ---- face detection (no detector in this configuration: every hook answers 0) ----
int app_fd_preview_proc(uint32_t width, uint32_t height);
int app_fd_prepare();
int app_fd_start(int kind);
int app_fd_stop();
int app_fd_register();
void app_fd_timer(int32_t reason);
