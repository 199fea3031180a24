// The application's recorder set-up: one small wrapper per recorder command (sent to the pipe of
// its role), the encode format table, the bit-stream buffers derived from the free DSP memory,
// the index back-end, thumbnail and stream set-ups, the recovery and deletion of a movie left
// unsaved, and the muxer choice with the event clips of the car recorder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "mw/recorder.h"

// ---- pipes by role ----
// The movie pipe is the one the start-up made (the middleware's id table), the current one is
// AMP_config's (amp_cur_pipe); the others are set by the application's mode change. -1: not open.
struct amp_rec_roles_t {
  int32_t photo;
  int32_t pipe6, pipe7;  // the two further movie pipes of groups 6 and 7
};
extern amp_rec_roles_t amp_rec_roles;
enum amp_role : uint8_t { ROLE_MOVIE, ROLE_PHOTO, ROLE_CURRENT, ROLE_PIPE6, ROLE_PIPE7, ROLE_ALL };
int32_t amp_rec_pipe(amp_role role);
// One recorder command to the pipe of `role`; the recorder's result.
int32_t amp_rec_send(uint32_t cmd, amp_role role, uintptr_t arg);

// Where the wrappers send: the middleware's entries, replaceable by a test's stand-in.
struct amp_rec_entries_t {
  int32_t (*recorder)(uint32_t cmd, uintptr_t a1, uintptr_t a2);
  int32_t (*format)(uint32_t cmd, uintptr_t a1, uintptr_t a2);
  int32_t (*index)(uint32_t cmd, uintptr_t a1, uintptr_t a2);
  int32_t (*editor)(uint32_t cmd, uintptr_t a1, uintptr_t a2);
  int32_t (*dmf)(uint32_t cmd, uintptr_t a1, uintptr_t a2);
  // The recovery of an unclosed movie by the editor of its container (types 2, 3, 0x19,
  // 0x1002): the editor's result.
  int32_t (*recover)(const char16_t* movie, uint32_t media_type);
  int32_t (*monitor)(uint32_t cmd, uintptr_t a1, uintptr_t a2);
};
extern amp_rec_entries_t amp_rec_entries;
// A setting of a container format (by its number in the id table) through the format entry.
int32_t amp_format_set(int32_t format, uint32_t param, uintptr_t value);

// ---- simple wrappers ----
int32_t AMP_rec_cmd124d();
// The storage monitor's post-processing registration and slot enable, for the application.
int32_t AMP_monitor_cmd0b(uintptr_t arg);
int32_t AMP_monitor_cmd0c(uintptr_t arg);
// One parameter of the storage monitor (command 0xB1000002 with {id, value}).
int32_t AMP_monitor_storage_set(uint32_t id, uint32_t value);
// MW_REC_SET_ENCODER_CONFIG with the caller's record on the current pipe.
struct rec_encoder_config_arg;
int32_t AMP_rec_set_encoder_config(const rec_encoder_config_arg* r);
int32_t AMP_rec_precord();
int32_t AMP_rec_cmd1281();
int32_t AMP_rec_set_gop_mode(uint32_t by_time);  // 2 by size, 3 by time
int32_t AMP_rec_set_time_ms(uint32_t seconds);
int32_t AMP_rec_set_still_interval(uint32_t ms);
int32_t AMP_rec_set_jpeg_quality(uint32_t quality);
int32_t AMP_rec_set_encode_win(const uint32_t cfg[4]);
int32_t AMP_rec_resume();
int32_t AMP_rec_pause(uint32_t value);
int32_t AMP_rec_cmd121f(uint32_t split_size);
int32_t AMP_rec_set_encoder_option(uint32_t option);
int32_t AMP_rec_set_piv_mode(uint32_t mode);
int32_t AMP_rec_piv();
int32_t AMP_rec_get_piv_busy();
int32_t AMP_rec_set_thumb_size(uint32_t movie, uint16_t width, uint16_t height);
int32_t AMP_rec_set_interval_rate(uintptr_t record);
int32_t AMP_rec_set_vout_option(uintptr_t record);
int32_t AMP_rec_register_ext_track(uintptr_t record);
int32_t AMP_rec_set_ext_period(uintptr_t record);
int32_t AMP_rec_get_raw_ready();
int32_t AMP_index_reset();
int32_t AMP_rec_cmd120e(uintptr_t three_bytes);
int32_t AMP_rec_set_audio_cfg7(const uint32_t cfg[4]);
int32_t AMP_rec_set_fade_in(uintptr_t record);
int32_t AMP_rec_set_fade_out(uintptr_t record);
int32_t AMP_rec_video_fade(uintptr_t value);
int32_t AMP_rec_raw_capture_end();
int32_t AMP_rec_cmd121e(uintptr_t four_bytes);
int32_t AMP_rec_cmd1223(uintptr_t value);
int32_t AMP_rec_set_bitrate_realtime(uintptr_t record);
int32_t AMP_rec_cmd1251();
int32_t AMP_rec_cmd1252();
int32_t AMP_rec_set_cavlc(uintptr_t value);
int32_t AMP_rec_cmd1208();
int32_t AMP_rec_set_i_qp_adjust(uintptr_t record);
int32_t AMP_rec_enable_postproc(uintptr_t value);
int32_t AMP_rec_cmd1284();
int32_t AMP_rec_set_vout_buffer(uintptr_t value);
int32_t AMP_rec_set_trick_factor(uintptr_t value);
int32_t AMP_rec_cmd126b(uintptr_t value);
int32_t AMP_rec_set_flag1221(uintptr_t value);
int32_t AMP_rec_cmd1222(uintptr_t value);
int32_t AMP_rec_get_yuv_ready();
int32_t AMP_rec_get_capture_notice();
int32_t AMP_rec_cmd1280();
int32_t AMP_rec_cmd123f();
int32_t AMP_rec_cmd1204(uintptr_t value);
int32_t AMP_rec_set_is_strength(uintptr_t value);
int32_t AMP_rec_cmd1283(uintptr_t value);
int32_t AMP_rec_get_first_gop_start_b();
int32_t AMP_rec_set_still_done_mode(uintptr_t value);
int32_t AMP_rec_get_still_done_mode();
int32_t AMP_rec_adjust_frame_rate(uintptr_t value);
int32_t AMP_rec_set_mux_format_entry(uintptr_t record);
int32_t AMP_rec_set_h264_rt_param(uintptr_t record);
int32_t AMP_rec_set_ext_data(uintptr_t record);
int32_t AMP_rec_cmd1292(uintptr_t record);
// Framework settings of the recorder (0xBA001005).
int32_t AMP_rec_framework_2012(uint32_t value);
int32_t AMP_rec_framework_2007(uint32_t limit);
int32_t AMP_rec_framework_200d();
// The rarely used ones: pipe 6's word and two halves, and its two "answer 0" commands; the
// thumbnail size with the framework's setting; two halves on the current pipe; the
// post-processing function of the movie and photo pipes; the quick view (all pipes); blending;
// the framework's two words; the stream and format-parameter sets.
int32_t AMP_rec_cmd1250(uint32_t word, uint16_t a, uint16_t b);
int32_t AMP_rec_cmd1237(uintptr_t v);
int32_t AMP_rec_cmd125a(uintptr_t v);
int32_t AMP_rec_set_thumbnail_size(uint32_t setting, uint32_t w, uint32_t h);
int32_t AMP_rec_set_pair123b(uint16_t a, uint16_t b);
int32_t AMP_rec_register_postproc(uintptr_t record);
int32_t AMP_rec_cmd125e(uintptr_t v);
int32_t AMP_rec_cmd125d(uintptr_t v);
int32_t AMP_rec_cmd125c(uintptr_t v);
int32_t AMP_rec_set_gblend(uintptr_t v);
// Framework setting 0xBA002011: blend areas may be placed (their placement check passes).
int32_t AMP_rec_framework_2011(uint32_t v);
int32_t AMP_rec_set_blend_mode(uintptr_t record);
int32_t AMP_rec_cmd126c(uintptr_t v);
int32_t AMP_rec_set_pair126d(uint16_t a, uint16_t b);
int32_t AMP_stream_cmd1001(uintptr_t a1, uintptr_t a2);
int32_t AMP_stream_cmd1002(uintptr_t a1, uintptr_t a2);
// Format parameter 0xB3002004, 0xB3002006 or 0xB3002002 of the movie muxers (MP4 and MOV).
int32_t AMP_fmt_set_2004(uintptr_t value);
int32_t AMP_fmt_set_2006(uintptr_t value);
int32_t AMP_fmt_set_2002(uintptr_t value);
// The thumbnail sizes kept for the players (movie, still).
struct amp_thumb_sizes {
  uint16_t movie_w, movie_h, still_w, still_h;
};
extern amp_thumb_sizes amp_rec_thumb_sizes;

// ---- encode formats ----
struct enc_format_t {
  uint16_t width, height;
  uint8_t scan;  // 1 progressive, 2 interlaced
  uint8_t reserved;
  uint16_t rate_code;
};
static_assert(sizeof(enc_format_t) == 8);
inline constexpr int ENC_FORMATS = 67;
int app_get_enc_format(int index, enc_format_t* out);
int app_set_video_source(uint32_t a, uint32_t b, int index);

// ---- bit-stream buffers ----
// The data rates the buffers are sized by (bytes per second) and the memories they come from.
struct amp_bs_rates {
  uint32_t video_bitrate;                       // bits per second
  uint32_t audio_frame_rate, audio_frame_size;  // frames a second, bytes a frame
  uint32_t video_frame_rate;
  uint32_t ext_on[2], ext_size[2], ext_period_ms[2];
  uint32_t iav_free, noncached_free;
};
// One MW_REC_SET_BS_SIZE record as sent.
struct amp_bs_record {
  uint32_t type, bits, threshold, desc, desc_threshold, kind, index;
};
struct amp_bs_plan {
  int32_t depth;  // tenths of a second
  uint32_t desc_seconds;
  int count;  // records used
  amp_bs_record rec[4];
};
// The buffers of `r`; `range` keeps 500000 bytes in reserve and rounds the video descriptor
// buffer to 1024. -1 when there is nothing to size (no rate).
int amp_bs_derive(const amp_bs_rates& r, bool range, amp_bs_plan* out);
// The threshold depth (tenths) of a buffer depth.
int32_t amp_bs_threshold_depth(int32_t depth);
// Reads the rates on the movie pipe, sends the buffer records and the bitrate record.
int AMP_rec_setup_bs_buffers(uintptr_t bitrate_record);
int AMP_rec_setup_bs_buffers_range(uintptr_t bitrate_record);
// The current pipe's capture buffers from what its pools hold free, then the encode type; -1
// when the pools cannot be read.
int AMP_rec_capture_buffers(uint32_t encode_type);
int AMP_rec_raw_capture(uint32_t encode_type);
int AMP_rec_set_still_buffers(uint32_t count);

// ---- index back-end, streams, thumbnails ----
int app_index_config(uint32_t type, uint32_t value);
int AMP_rec_set_stream(uint32_t photo_format, uint32_t thumb_format);
int app_rec_thumb_config(int mode);

// ---- movies left unsaved ----
inline constexpr size_t UNSAVED_RECORD = 0x600;
inline constexpr size_t UNSAVED_NAME_AT = 0x34;
inline constexpr size_t UNSAVED_NAME_UNITS = (UNSAVED_RECORD - UNSAVED_NAME_AT) / 2;
// The movie name of an unsaved-movie record into `out` (UNSAVED_NAME_UNITS units); -1 when the
// name is not terminated inside the record or does not lie in a recording folder
// ("X:\DCIM\" and below, or the event folder).
int amp_unsaved_movie_name(std::span<const uint8_t, UNSAVED_RECORD> record, char16_t* out);
// The media type of a movie name by its extension: 3 MP4, 2 MOV, 0x19 AVI, 0x1002 MTS, else 0.
uint32_t amp_movie_type(const char16_t* name);
// Recovers the movie the last recording left unclosed on the root drive: 0 recovered, 1 nothing
// to recover, negative the editor's (or the search's) failure.
int movie_recover();
// Deletes the movie of an unsaved-movie record; the DMF result, -1 when the record names
// nothing that may be deleted.
int app_video_unsaved_movie_delete(std::span<const uint8_t, UNSAVED_RECORD> record);

// ---- muxer choice ----
struct amp_mux_state_t {
  uint8_t premux_type;
  uint8_t format;  // current muxer format
  uint32_t split_ms;
  int32_t event_mode;  // 1 next new file, 2 next closed file, other: none; -1 at start
  uint8_t event_counter;
};
extern amp_mux_state_t amp_mux_state;
int AMP_rec_set_mux_format(uint32_t prerecord, uint32_t code);
struct amp_mux_req {
  uint8_t format, kind;
  uint32_t value;
};
int app_mux_format_change(uint8_t format, uint32_t mode);
int app_set_mux_delay(const amp_mux_req& r);
int AMP_set_muxer_split_time(const amp_mux_req& r);
int app_mux_event_entries(uint32_t flag);
int app_set_premux_type(uint8_t type);
void app_set_event_mode(int32_t mode);
int32_t app_get_event_mode();

// The naming hook: the recorder's name callback (mmgr_name_fn). Op 1 names the next file (event
// mode 1 makes it an event clip), op 16 reports a closed file (event mode 2 moves it into the
// event folder); the companion names and a name given back go the recorder's default way.
// Installing a hook hands it to the movie pipe's configurations (null: the default naming).
int app_set_event_hook(mmgr_name_fn fn);
mmgr_name_fn app_get_event_hook();
int32_t app_event_hook(uint32_t op, uint32_t rec_id, uint32_t ctx_id, fmt_media_context_t* media,
                       mmgr_name_args* a);
int app_event_create_dcf_file(uint32_t mtype, char16_t* name, uint32_t kind, uint32_t value,
                              uint32_t extra);
// The DMF class of a media type word: 2 video, 0 still, 1 sound, -1 all or none.
int32_t app_fmt_mtype_to_rtype(uint32_t mtype);
// The event clip name of `closed` with number `n` on drive `letter` into `out` (128 units):
// "X:\EVENT\<name>_Ennnn.<ext>"; -1 when it does not fit.
int amp_event_clip_name(char16_t letter, const char16_t* closed, uint32_t n, char16_t* out);
// The card operations the event clip uses, replaceable to inject a failure.
struct amp_event_fs_t {
  int (*move)(const char16_t* from, const char16_t* to);
  bool (*exists)(const char16_t* path);
  int (*create_empty)(const char16_t* path);
  char16_t (*card_letter)();
};
extern amp_event_fs_t amp_event_fs;
