// The DSP operation API: the mode-checked calls through which the recorder, the players and the
// audio set-ups ask the DSP to act. A refused call sends nothing and returns -1; a call that sent
// commands returns the OR of their queueing results (0 when all were queued).
#pragma once
#include <cstddef>
#include <cstdint>

#include "dsp/dsp_cmd_dec.h"
#include "dsp/dsp_cmd_enc.h"
#include "dsp/dsp_cmd_idsp.h"
#include "dsp/dsp_cmd_still.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/iav_boot.h"

// The module record. Records kept by reference must stay valid until the call that uses them.
inline constexpr uint32_t IAV_STAT_BLOCK_SIZE = 2560;
inline constexpr uint32_t IAV_STAT_HISTORY_SIZE = 9984;
struct iav_api_state_t {
  uint32_t jpeg_obj;        // JPEG-encode object of the last JPEG encode set-up
  uint8_t interval_active;  // an interval capture started with an encode start runs
  uint8_t play_state;       // 0 nothing played yet, 1 playing, 2 paused
  const iav_video_preproc_rec* preproc_rec;
  uint32_t video_obj;       // video bits object of the last encode set-up
  uint32_t audio_enc_obj;
  const iav_capture_video_picture_rec* capture_video_rec;
  const iav_capture_still_picture_rec* capture_still_rec;
  uint32_t stat_index;      // next slot of the statistics history (0 to 3)
  uint8_t stat_history[IAV_STAT_HISTORY_SIZE];
};
const iav_api_state_t* iav_api_state_get();

// How long an operation waits for the DSP to report a state before it gives up with -1.
inline constexpr uint32_t IAV_API_WAIT_MS = 3000;

// ---- the audio records the audio set-ups read ----
struct iav_audio_encode_rec {
  uint8_t reserved;
  uint8_t format;  // the audio codec's format code
  uint8_t reserved2[22];
  uint32_t bits_obj;
  uint32_t in_sample_rate;
};
static_assert(offsetof(iav_audio_encode_rec, format) == 1);
static_assert(offsetof(iav_audio_encode_rec, bits_obj) == 24);

struct iav_ext_audio_encode_rec {
  uint32_t format;
  uint32_t sample_rate;
  uint32_t unit;  // the external codec's bit-stream unit in bytes
  uint32_t bitrate;
  uint32_t bits_obj;
};
static_assert(offsetof(iav_ext_audio_encode_rec, unit) == 8);
static_assert(offsetof(iav_ext_audio_encode_rec, bits_obj) == 16);

struct iav_audio_decode_rec {
  uint8_t format;
  uint8_t bits_obj;  // the object's id
  uint8_t reserved[2];
  uint32_t out_sample_rate;
};
static_assert(offsetof(iav_audio_decode_rec, bits_obj) == 1);

struct iav_audio_freq_rec {
  uint32_t reserved;
  uint32_t sample_freq;
};
static_assert(offsetof(iav_audio_freq_rec, sample_freq) == 4);

// ---- encode side ----
int dsp_jpeg_encode_setup(const iav_jpeg_encode_setup_rec* rec, int no_fifo);
int dsp_jpeg_encode_setup_nofifo(const iav_jpeg_encode_setup_rec* rec);
int dsp_raw_encode_obj_setup(const uint32_t* rec);
int dsp_still_capture(const iav_still_capture_rec* rec, int no_fifo);
int dsp_mjpeg_capture(const iav_mjpeg_capture_rec* rec);
int dsp_mjpeg_with_h264_capture(const uint32_t* rec);
int dsp_jpeg_with_h264_capture(const uint32_t* rec);
int dsp_still_processing_from_memory(const iav_still_processing_rec* rec);
int dsp_still_processing_from_raw(const iav_still_capture_rec* src);
int dsp_jpeg_stop();
int dsp_h264_encode_stop();
int dsp_set_sensor_repeat_frame(const uint32_t* rec);
int dsp_enable_second_stream(const iav_second_stream_rec* rec);
int dsp_video_preprocessing();
int set_video_preproc(const iav_video_preproc_rec* rec);
int iav_setup_video_encode(const iav_encode_setup_rec* recs, int count);
int dsp_video_fin_fout_setup(const iav_fin_fout_rec* rec);
int dsp_video_fin_fout(uint8_t value);
int dsp_start_video_encode(const iav_encode_start_rec* recs, int count);
// dsp_stop_video_encode, set_video_encode_info and dsp_chip_select: dsp/iav_boot.h.
int dsp_adjust_frame_rate(const iav_adjust_frame_rate_rec* rec);
int dsp_h264_encode_real_time_param_setup(const iav_encode_real_time_rec* rec);
int start_interval_capture(uint32_t n);
int iav_enter_vin_timer_mode(const iav_video_encode_info_t* rec);
int dsp_hd_echo_setup(const uint8_t* rec);
int dsp_mctf_strength_parameters_setup(const iav_mctf_rec* rec);
int dsp_rate_control_setup(int value);
// Real-time rate-control factor (in 1/256; the bit-rate monitor keeps it within 100 to 512),
// sent while encoding or while the default configuration is built; -1 in any other mode.
int dsp_set_rate_control(uint32_t factor);
int dsp_frame_skip(const iav_frame_skip_rec* rec);
int dsp_switch_vout_in_encoding(int value);

// ---- no mode check ----
int dsp_osd_insert(const iav_osd_insert_rec* rec);
int dsp_osd_blend(const iav_osd_blend_rec* rec);
int dsp_system_info_setup(const iav_system_info_rec* rec);
int dsp_jpeg_decode_freeze(const uint8_t* rec);

// ---- decode side ----
int dsp_jpeg_decode_setup(const iav_jpeg_decode_setup_rec* rec);
int dsp_jpeg_decode(const iav_jpeg_decode_rec* rec);
int dsp_raw_pic_decode(const iav_raw_pic_decode_rec* rec);
int dsp_multi_scene_setup(const iav_multi_scene_setup_rec* rec);
int dsp_multi_scene_decode(const iav_multi_scene_decode_rec* rec);
int dsp_h264_decode_setup(const iav_h264_decode_setup_rec* rec);
int dsp_h264_decode_cfg(const iav_h264_decode_cfg_rec* rec);
int dsp_h264_decode(const iav_h264_decode_rec* rec);
int dsp_h264_decode_stop(uint8_t value);
int iav_h264_decode_stop(int flag);
int dsp_h264_playback_speed(const iav_h264_playback_speed_rec* rec);
enum : int { PLAYBACK_PAUSE = 2, PLAYBACK_RESUME = 3, PLAYBACK_STEP = 4 };
int set_video_trick_play(int mode);
int dsp_rescale_postproc(const iav_rescale_postproc_rec* rec);
int dsp_capture_video_picture_setup(const iav_capture_video_picture_rec* rec);
int dsp_capture_video_picture();
int dsp_capture_still_picture_setup(const iav_capture_still_picture_rec* rec);
int dsp_capture_still_picture();

// ---- audio set-ups ----
int dsp_audio_encode_setup(const iav_audio_encode_rec* rec);
int dsp_ext_audio_encode_setup(const iav_ext_audio_encode_rec* rec);
int iav_aud_flush_ain_event2();
int iav_ext_audio_encode_flush();
int iav_aud_ain_event3();
int iav_aud_ain_event3b();
int iav_ext_audio_encode_stop();
int dsp_audio_decode_setup(const iav_audio_decode_rec* rec, int flag);
int iav_aud_decode_run();
int iav_aud_stop_output();
int iav_aud_stop_output_if_running();
int iav_aud_get_dec_sample_freq(iav_audio_freq_rec* rec);

// ---- operations of other chip variants: always -1 here ----
int dsp_jpeg_with_h264_capture2(const uint32_t* rec);
int iav_setup_video_encode2(const void* recs, int count);
int dsp_set_image_param1(const void* rec);
int dsp_set_image_param2(const void* rec);

// ---- statistics history ----
int iav_save_stat_history();
const uint8_t* iav_get_stat_history();

// ---- the audio framework's calls, through one seam it fills when it starts ----
struct iav_audio_ops_t {
  int (*start_encode)(const iav_audio_encode_rec* rec);
  int (*start_decode)(const iav_audio_decode_rec* rec);
  void (*decode_run)();
  void (*stop_output)();
  void (*stop_output_if_running)();
  void (*ain_send_event2)();
  void (*ain_send_event3)();
  void (*ain_half_level_event3)();
  void (*ain_start)();   // the audio input start of a recording
  void (*aout_start)();  // the audio output start of a playback
  // The external audio codec task: an event (0x700 set-up with rec, 0x701 to 0x704) and its state.
  void (*ext_codec_event)(uint32_t event, const iav_ext_audio_encode_rec* rec);
  int (*ext_codec_state)();
  uint32_t (*get_dec_sample_freq)();
  uint32_t (*enc_bits_unit_size)(uint8_t format);
  uint32_t (*dec_bits_unit_size)(uint8_t format, int flag);
  // The recorder's notice queue and frames per notice of the audio encode role.
  void (*enc_set_frame_thres)(int16_t queue, uint32_t frames);
};
// Installs the audio framework's calls (nullptr: none; every call then does nothing and the unit
// sizes are 0, so audio set-ups are refused).
void iav_set_audio_ops(const iav_audio_ops_t* ops);

int aud_start_encode(const iav_audio_encode_rec* rec);
int aud_start_decode(const iav_audio_decode_rec* rec);
void aud_decode_run();
void aud_stop_output();
void aud_stop_output_if_running();
void aud_ain_send_event2();
void aud_ain_send_event3();
void aud_ain_half_level_event3();
void aud_ain_start();
void aud_aout_start();
void aud_ext_codec_event(uint32_t event, const iav_ext_audio_encode_rec* rec);
int aud_ext_codec_state();
uint32_t aud_get_dec_sample_freq();
uint32_t aud_get_enc_bits_unit_size(uint8_t format);
uint32_t aud_get_dec_bits_unit_size(uint8_t format, int flag);

// ---- the image pipeline's copy of the video pre-processing record ----
int img_set_video_preproc(const iav_video_preproc_rec* rec);
const iav_video_preproc_rec* img_get_video_preproc();
