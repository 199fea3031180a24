// The DSP's interrupts, result queue and message records: the three interrupt handlers, the
// result-queue cursor, the ARM copies of the newest encode and decode messages with their
// accessors, the tasks "iav_vdsp" and "iav_vout", and the command-window watchdog.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"

// Operating modes.
enum : uint32_t { ENCODE_MODE = 0, DECODE_MODE = 1, RESET_MODE = 2, UNKNOWN_MODE = 3 };
// Encode states, encode operation modes, capture states, decode states.
enum : uint8_t {
  ENC_IDLE_STATE = 0, ENC_BUSY_STATE = 1, ENC_PAUSE_STATE = 2, ENC_FLUSH_STATE = 3,
  ENC_RJPEG_STOP = 4, ENC_RJPEG_RESUMABLE = 5, ENC_UNKNOWN_STATE = 6,
};
enum : uint8_t {
  STOP_V_ENC = 0, VIDEO_MODE = 1, SJPEG_MODE = 2, MJPEG_MODE = 3, FST3A_MODE = 4, RJPEG_MODE = 5,
  TIMER_MODE = 6,
};
enum : uint8_t { CAP_IDLE_STATE = 0, CAP_BUSY_STATE = 1 };
enum : uint8_t {
  DEC_IDLE_STATE = 0, DEC_H264DEC_STATE = 1, DEC_H264DEC_IDLE_STATE = 2,
  DEC_TRANSITION_1_TO_0_STATE = 3, DEC_TRANSITION_1_TO_2_STATE = 4, DEC_JPEGSTILL_STATE = 5,
  DEC_TRANSITION_5_TO_0 = 6, DEC_MULTISCENE_STATE = 7, DEC_TRANSITION_7_TO_0_STATE = 8,
  DEC_UNKNOWN_STATE = 9,
};

inline constexpr uint32_t IAV_MSG_SLOT = 0x80;
inline constexpr uint32_t IAV_RQ_SIZE = 0x800;
// The result area: the result queue, then at 0x800 the motion-vector record the DSP leaves for
// each frame (0x11C bytes) with a frame counter at 0x804 that grows with each new record.
inline constexpr uint32_t DSP_RESULT_MV = 0x800, DSP_RESULT_MV_FRAME = 0x804;
inline constexpr uint32_t DSP_RESULT_MV_SIZE = 0x11C;
inline constexpr uint32_t DSP_RESULT_AREA_SIZE = 0xA00;
static_assert(DSP_RESULT_MV == IAV_RQ_SIZE && DSP_RESULT_MV + DSP_RESULT_MV_SIZE <= DSP_RESULT_AREA_SIZE);
// The base of the result area (null before the first boot).
const uint8_t* dsp_result_area();
// Bits of the mode-switch flag: the new mode reported, timer mode entered.
inline constexpr uint32_t IAV_MODE_FLG_SWITCHED = 0x20, IAV_MODE_FLG_TIMER = 0x40;
// Bits of the task flags.
inline constexpr uint32_t IAV_VDSP_FLG_MSG = 0x1, IAV_VOUT_FLG_MSG = 0x10, IAV_EOS_FLG = 0x8;

struct iav_rq_cursor_t {
  uint16_t msg_size;
  uint16_t queue_size;
  uint32_t cur;  // ARM addresses
  uint32_t base;
  uint32_t limit;
};

struct dsp_encode_msg_t {
  uint32_t num_cmds;
  uint32_t aaa_data_fifo;
  uint32_t aaa_data_size;
  uint32_t h264_bits_fifo;
  uint32_t h264_bits_size;
  uint32_t jpeg_bits_fifo;
  uint32_t jpeg_bits_size;
  uint32_t raw_pic_addr;
  uint32_t thumbnail_pic_y_addr;
  uint32_t thumbnail_pic_uv_addr;
  uint32_t thumbnail_pic_y_pitch;
  uint32_t encode_y_pic_addr;
  uint32_t encode_uv_pic_addr;
  uint32_t encode_yuv_pitch;
  uint32_t preview_y_pic_addr;
  uint32_t preview_uv_pic_addr;
  uint32_t preview_yuv_pitch;
  uint32_t total_pic_encoded_h264_mode;
  uint32_t total_pic_encoded_jpeg_mode;
  uint32_t total_thumbnail_encoded_jpeg_mode;
  uint8_t encode_op_mode;
  uint8_t prev_encode_op_mode;
  uint8_t state;
  uint8_t pre_state;
  uint8_t capture_state;
  uint32_t h264_pic_counter;
  uint32_t jpeg_pic_counter;
  uint32_t thumb_pic_counter;
  uint32_t total_still_pic_counter;
  uint32_t over_thresh_flg;
  uint32_t pts_value;
  uint32_t error_code;
  uint32_t fade_in_out_gain;
  uint32_t raw_pic_pitch;
  uint32_t raw_pic_width;
  uint32_t raw_pic_height;
};
static_assert(sizeof(dsp_encode_msg_t) == 132);

struct dsp_decode_msg_t {
  uint32_t num_cmds;
  uint32_t latest_clock_counter;
  uint32_t latest_pts;
  uint32_t jpeg_frame_count;
  uint32_t yuv422_y_addr;
  uint32_t yuv422_uv_addr;
  uint32_t h264_bits_fifo;
  uint32_t jpeg_bits_fifo;
  uint8_t state;
  uint8_t pre_state;
  uint32_t error_status;
  uint32_t total_error_count;
  uint32_t decode_count;
  uint32_t decoded_pic_number;
  uint32_t bits_fifo_length;
  uint32_t jpeg_thumbnail_size;
  uint32_t jpeg_rescale_pitch;
  uint16_t jpeg_rescale_width;
  uint16_t jpeg_rescale_height;
  uint32_t jpeg_rescale_y_addr;
  uint32_t jpeg_rescale_uv_addr;
  uint32_t jpeg_y_addr;
  uint32_t jpeg_uv_addr;
  uint32_t jpeg_pitch;
  uint32_t jpeg_width;
  uint32_t jpeg_height;
  uint32_t jpeg_capture_count;
};
static_assert(sizeof(dsp_decode_msg_t) == 100);

// Where the DSP writes the words the ARM reads (byte offsets in a message slot).
namespace iav_enc_msg {
inline constexpr uint32_t NUM_CMDS = 0x0c, AAA_FIFO = 0x10, AAA_SIZE = 0x14, RAW_W = 0x1c,
                          RAW_H = 0x20, RAW_PITCH = 0x24, RAW_ADDR = 0x38, THUMB_Y = 0x3c,
                          THUMB_UV = 0x40, THUMB_PITCH = 0x44, ENC_Y = 0x48, ENC_UV = 0x4c,
                          ENC_PITCH = 0x50, PREV_Y = 0x54, PREV_UV = 0x58, PREV_PITCH = 0x5c,
                          TOTAL_H264 = 0x60, TOTAL_JPEG = 0x64, TOTAL_THUMB = 0x68, OP_MODE = 0x6c,
                          STATE = 0x70, CAP_STATE = 0x71, PTS = 0x74, ERROR = 0x78, FADE = 0x7c;
}
namespace iav_dec_msg {
inline constexpr uint32_t NUM_CMDS = 0x0c, CLOCK = 0x10, PTS = 0x14, JPEG_FRAMES = 0x18,
                          YUV_Y = 0x1c, YUV_UV = 0x20, H264_RP = 0x24, JPEG_SIZE = 0x28,
                          STATE = 0x2c, ERROR = 0x30, ERRORS = 0x34, DECODED = 0x38,
                          THUMB_SIZE = 0x3c, RESCALE_PITCH = 0x40, RESCALE_W = 0x44,
                          RESCALE_H = 0x46, RESCALE_Y = 0x48, RESCALE_UV = 0x4c, JPEG_Y = 0x50,
                          JPEG_UV = 0x54, JPEG_PITCH = 0x58, JPEG_W = 0x5c, JPEG_H = 0x60,
                          JPEG_CAPTURES = 0x64;
}

struct iav_state_t {
  uint8_t cmd_window;       // 0 normal, 1 timer command pending, 2 timer mode, 3 pre-processing changed, 4 settling
  uint8_t timer_direct;
  uint8_t reenable;
  uint8_t wdog_running;
  uint8_t second_int;
  int16_t wdog_id;
  uint8_t pts_a_armed;
  uint32_t pts_a_upper, pts_a_lower;
  uint8_t pts_b_armed;
  uint32_t pts_b_upper, pts_b_lower;
  uint32_t last_dec_errors;
  uint32_t vdsp_count, vin_count, vout_count, vdsp_passes, vout_passes;
  uint8_t enc_session;
  uint8_t timer_request;  // 0 none, 1 requested and waited for, 2 done
  uint8_t switching, to_decode, to_encode;
  uint8_t audio_request;
  uint32_t audio_window;
  int illegal_vsig_q;
  int32_t wdog_countdown;
  int32_t wdog_reload;
  uint32_t obj_id[11];  // by role, 0 to 10
  uint32_t latest_stat;
  uint32_t large_pts_jumps;
  uint32_t last_vdsp_ms;
};

struct iav_data_t {
  uint8_t dec_selector;
  uint32_t op_mode;
  int32_t pause_pts;
  uint32_t audio_start_pts;
  uint32_t last_raw_addr;
  uint32_t last_yuv_addr;
};

// ---- start-up (called by the DSP interface's start) ----
// Interrupts, tasks, flags and the watchdog; 0 or -1.
int iav_intr_init();
// The result queue at boot and restart.
void iav_set_result_queue(uint32_t base, uint32_t size, uint16_t msg_size);
void iav_rq_reset();
// Where the video-input interrupt copies the input's status bit (ARM address).
void iav_set_vin_shadow(uint32_t arm_addr);
void iav_rq_advance();
uint32_t iav_rq_current();
// The interrupt side's view of a mode switch (the mode change sets it; the new mode's interrupt
// or the switch's time-out ends it).
void iav_begin_mode_switch();
void iav_end_mode_switch(uint32_t mode);
// The end-of-stream flag's id, the mode-switch flag's id (made by the boot).
void iav_set_mode_flag(ID flg);
ID iav_mode_flag();

const iav_state_t* iav_state_get();
const iav_data_t* iav_data_get();
const dsp_encode_msg_t* iav_encode_msg_get();
const dsp_decode_msg_t* iav_decode_msg_get();
// The ARM copies, written by the flows (their own task only).
dsp_encode_msg_t* iav_encode_msg_rw();
dsp_decode_msg_t* iav_decode_msg_rw();
iav_state_t* iav_state_rw();
iav_data_t* iav_data_rw();

// ---- accessors ----
uint32_t iav_get_dsp_op_mode();
void iav_set_dsp_op_mode(uint32_t mode);
uint8_t iav_get_encode_op_mode();
uint8_t iav_get_encode_state();
uint8_t iav_get_decode_state();
uint8_t iav_get_capture_state();
uint32_t iav_get_latest_stat_buf();
uint32_t iav_get_latest_pts_nolock();
int32_t iav_get_latest_pts();
int32_t iav_get_decoded_pic_number();
int iav_get_pts_and_clock(uint32_t out[2]);
int iav_get_raw_pic_info(uint32_t out[4]);
uint32_t iav_get_raw_pic_addr();
int iav_get_thumbnail_info(uint32_t out[3]);
int iav_get_thumbnail_addr(uint32_t out[2]);
uint32_t iav_get_total_h264_pics();
uint32_t iav_get_total_jpeg_pics();
int iav_get_encode_yuv_info(uint32_t out[3]);
int iav_get_preview_yuv_info(uint32_t out[3]);
uint32_t iav_get_encode_pts();
uint32_t iav_get_fade_gain();
int32_t iav_get_pause_pts();
int iav_get_decode_yuv_addr(uint32_t out[2]);
int iav_get_jpeg_decode_info(uint32_t out[5]);
int iav_get_jpeg_rescale_info(uint32_t* pitch, uint16_t* width, uint16_t* height, uint32_t* y,
                              uint32_t* uv);
uint32_t iav_get_decode_error_count();

// ---- control operations ----
void iav_arm_audio_in_start();
void iav_arm_audio_start2(uint32_t pts, uint32_t window);
int iav_set_illegal_vsig_id(int queue);
void iav_set_decode_selector(uint8_t value);
void iav_set_pts_window_a(uint32_t pts, uint32_t tolerance, uint8_t arm);
int iav_set_dec_thresholds(uint32_t pts, uint32_t tolerance, uint8_t arm);
int iav_eos_flag_set(uint32_t bits);
int iav_eos_flag_clear(uint32_t bits);
int iav_eos_flag_wait(uint32_t bits);
void iav_set_cmd_window_state(uint8_t state);
void iav_set_timer_cmd_direct(uint8_t value);
void iav_set_watchdog_period(int which, int32_t ms);
void iav_clear_irq_counts();

// ---- the flows (one message each) ----
uint32_t iav_encode_msg_flow(uint32_t video_obj, uint32_t jpeg_obj);
void iav_decode_msg_flow();
// Closes the running video stream with an end-of-stream descriptor written here.
void iav_force_video_eos();
// The audio decoder's callback (interrupt context): tells its reader the data runs low.
void iav_check_audio_dec_runout();
