// Recording set-up: the encode format that belongs to the recording resolution and the video
// system, the video input, the GOP structure, the rate control, the file split by loop length,
// pre-recording, and whether a movie can be played back.
#pragma once
#include <array>
#include <cstdint>

#include "vireo/amp_rec.h"  // enc_format_t and the encode format table

inline constexpr uint32_t REC_RES_COUNT = 29;  // recording resolutions 0 to 28

// Entry of the encode format table for a resolution: [res][0] NTSC, [res][1] PAL.
extern const std::array<std::array<uint8_t, 2>, REC_RES_COUNT> app_enc_index_table;
// Bit rate in kbit/s by resolution and quality preference (0, 1, 2).
extern const std::array<std::array<uint16_t, 3>, REC_RES_COUNT> app_bitrate_table;

// The recording resolution (32-bit preference 0x0C).
uint32_t app_get_video_res();
// Sensor modes: video input 1 to 19; YUV input modes 100 to 131.
bool app_vin_is_sensor(uint32_t vin);
bool app_vin_is_yuv(uint32_t vin);

// The table entry for the current video input; -1 with "The YUV input is not supported !!!".
int app_get_enc_format_index(uint32_t res);
// The same choice for `vin`, then the encode format to the recorder (0xBA001277); -1 for an
// unsupported input (nothing sent).
int app_set_video_encode_format(uint32_t vin, uint32_t scan, uint32_t res);
int app_setup_video_input(int start);
// The GOP structure {type, M, N, IDR interval} sent with 0xBA00121E; `out` receives it.
int app_set_gop_structure(std::array<uint8_t, 4>* out = nullptr);

// The rate control: mode 1 CBR, 2 and 3 the manual kinds.
struct app_rc_state_t {
  uint8_t mode;
  uint32_t bitrate;  // bit/s
  uint32_t param;
  uint8_t byte_param;  // 50 by default
};
extern app_rc_state_t app_rc_state;
// -1 while pre-recording or recording; else 0 (the rate and the bit-stream buffers are set).
int app_rc_qmode_selector();

// Split set-up: mode, kind, time (s) and size sent to the recorder.
struct app_split_state_t {
  uint32_t mode;
  uint32_t kind;
  uint32_t time_s;
  uint32_t size;
};
extern app_split_state_t app_split_state;
// Split mode codes of the loop lengths 1 to 5 (60, 120, 300, 600, 900 s).
enum : uint32_t {
  SPLIT_LOOP_1MIN = 0xF0,
  SPLIT_LOOP_5MIN = 0xF1,
  SPLIT_LOOP_10MIN = 0xF2,
  SPLIT_LOOP_15MIN = 0xF3,
  SPLIT_LOOP_2MIN = 0xF4,
};
// The split mode chosen (and applied) from the bit rate, the project and the loop length.
uint32_t app_set_split_mode();
// Applies one split mode (kind, time, size); used also to cut a recording into one file.
int app_apply_split_mode(uint32_t mode);

// Pre-recording of application `app_id` on or off: -1 when the preference is off.
int app_precord_onoff(int app_id, int on);
// Time lapse off clears recorder flag 0xBA001221; dual stream per preference 0x12.
int app_set_time_lapse_flag();
int app_set_dual_stream();

// What a player knows of a movie.
struct app_movie_info {
  uint32_t width, height;
  uint32_t fps;
  uint8_t cavlc;  // the movie is coded with CAVLC
};
// 0 when the system can decode the movie, -1 (with its line) when not.
int app_check_play_capability(const app_movie_info& m);

// What the set-up reaches outside the application, replaceable by tests and the board's owners.
struct app_enc_hooks_t {
  uint32_t (*core_freq)();                         // Hz
  int (*yuv_setup)(uint32_t res, uint32_t input);  // the board's YUV decoder; -1 none
  int (*color_style)(uint32_t style);              // the sensor's colour style
};
extern app_enc_hooks_t app_enc_hooks;
