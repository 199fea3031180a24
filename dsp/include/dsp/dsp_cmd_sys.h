// System (0x1xxx) and special (0xffxx) DSP commands: their layouts as the DSP reads them, the
// records their builders take, the builders, and the no-delay parameter area.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Command layouts (little-endian, as the DSP reads them) ----

struct dsp_interrupt_setup_cmd_t {  // 0x1001
  uint32_t cmd_code;
  uint8_t vin_int;
  uint8_t int_setting;
  uint8_t reserved[2];
};
static_assert(sizeof(dsp_interrupt_setup_cmd_t) == 8);
static_assert(offsetof(dsp_interrupt_setup_cmd_t, int_setting) == 5);

// Word 16 of the H.264 encode setup: the rate-control bit fields.
inline constexpr uint32_t RC_VBR_SETTING_SHIFT = 0, RC_VBR_SETTING_BITS = 8;
inline constexpr uint32_t RC_ALLOW_I_ADV_SHIFT = 8, RC_ALLOW_I_ADV_BITS = 8;
inline constexpr uint32_t RC_CPB_BUF_IDC_SHIFT = 16, RC_CPB_BUF_IDC_BITS = 8;
inline constexpr uint32_t RC_EN_PANIC_RC_SHIFT = 24, RC_EN_PANIC_RC_BITS = 2;
inline constexpr uint32_t RC_CPB_CMP_IDC_SHIFT = 26, RC_CPB_CMP_IDC_BITS = 2;
inline constexpr uint32_t RC_FAST_RC_IDC_SHIFT = 28, RC_FAST_RC_IDC_BITS = 4;
// Word 0 of the encode commands that name a stream.
inline constexpr uint32_t DSP_CMD_CHANNEL_SHIFT = 24;  // 6 bits
inline constexpr uint32_t DSP_CMD_STREAM_SHIFT = 30;   // 2 bits
inline constexpr uint32_t dsp_cmd_code_for(uint32_t code, uint32_t channel, uint32_t stream) {
  return code | ((channel & 0x3f) << DSP_CMD_CHANNEL_SHIFT) | ((stream & 3) << DSP_CMD_STREAM_SHIFT);
}

struct dsp_h264_encode_setup_cmd_t {  // 0x1002
  uint32_t cmd_code;  // with channel and stream
  uint8_t mode;
  uint8_t M;
  uint8_t N;
  uint8_t quality;
  uint32_t average_bitrate;
  uint32_t vbr_cntl;
  uint32_t rc_bits;  // vbr_setting, allow_I_adv, cpb_buf_idc, en_panic_rc, cpb_cmp_idc, fast_rc_idc
  uint32_t target_storage_space;
  uint32_t bits_fifo_base;
  uint32_t bits_fifo_limit;
  uint32_t info_fifo_base;
  uint32_t info_fifo_limit;
  uint8_t audio_in_freq;
  uint8_t vin_frame_rate;
  uint8_t vout_frame_rate;
  uint8_t frame_sync;
  uint16_t initial_fade_in_gain;
  uint16_t final_fade_out_gain;
  uint32_t idr_interval;
  uint32_t cpb_user_size;
  uint32_t pjpg_bits_fifo_base;
  uint32_t pjpg_bits_fifo_limit;
  uint32_t vbr_cbp_rate;
  uint8_t qp_min_on_I;
  uint8_t qp_max_on_I;
  uint8_t qp_min_on_P;
  uint8_t qp_max_on_P;
  uint8_t qp_min_on_B;
  uint8_t qp_max_on_B;
  uint8_t force_intlc_tb_iframe;
  uint8_t level_bits;  // bits 0-5 custom_level_idc, bit 7 frame_rate_mode
};
static_assert(sizeof(dsp_h264_encode_setup_cmd_t) == 76);
static_assert(offsetof(dsp_h264_encode_setup_cmd_t, rc_bits) == 16);
static_assert(offsetof(dsp_h264_encode_setup_cmd_t, bits_fifo_base) == 24);
static_assert(offsetof(dsp_h264_encode_setup_cmd_t, audio_in_freq) == 40);
static_assert(offsetof(dsp_h264_encode_setup_cmd_t, initial_fade_in_gain) == 44);
static_assert(offsetof(dsp_h264_encode_setup_cmd_t, idr_interval) == 48);
static_assert(offsetof(dsp_h264_encode_setup_cmd_t, pjpg_bits_fifo_base) == 56);
static_assert(offsetof(dsp_h264_encode_setup_cmd_t, vbr_cbp_rate) == 64);
static_assert(offsetof(dsp_h264_encode_setup_cmd_t, qp_min_on_I) == 68);
static_assert(offsetof(dsp_h264_encode_setup_cmd_t, level_bits) == 75);

struct dsp_jpeg_encode_setup_cmd_t {  // 0x1003
  uint32_t cmd_code;
  uint8_t chroma_format;
  uint8_t reserved[3];
  uint32_t bits_fifo_base;
  uint32_t bits_fifo_limit;
  uint32_t info_fifo_base;
  uint32_t info_fifo_limit;
  uint32_t quant_matrix_addr;
  uint8_t frame_rate;
  uint8_t reserved2[3];
};
static_assert(sizeof(dsp_jpeg_encode_setup_cmd_t) == 32);
static_assert(offsetof(dsp_jpeg_encode_setup_cmd_t, bits_fifo_base) == 8);
static_assert(offsetof(dsp_jpeg_encode_setup_cmd_t, quant_matrix_addr) == 24);
static_assert(offsetof(dsp_jpeg_encode_setup_cmd_t, frame_rate) == 28);

struct dsp_h264_decode_setup_cmd_t {  // 0x1004
  uint32_t cmd_code;
  uint32_t bits_fifo_base;
  uint32_t bits_fifo_limit;
  uint32_t fade_in_pic_addr;
  uint32_t fade_in_pic_pitch;
  uint32_t fade_in_alpha_start;
  uint32_t fade_in_alpha_step;
  uint32_t fade_in_total_frames;
  uint32_t fade_out_pic_addr;
  uint32_t fade_out_pic_pitch;
  uint32_t fade_out_alpha_start;
  uint32_t fade_out_alpha_step;
  uint32_t fade_out_total_frames;
};
static_assert(sizeof(dsp_h264_decode_setup_cmd_t) == 52);
static_assert(offsetof(dsp_h264_decode_setup_cmd_t, fade_in_pic_addr) == 12);
static_assert(offsetof(dsp_h264_decode_setup_cmd_t, fade_out_total_frames) == 48);

struct dsp_jpeg_decode_setup_cmd_t {  // 0x1005
  uint32_t cmd_code;
  uint32_t bits_fifo_base;
  uint32_t bits_fifo_limit;
  uint32_t cross_fade_alpha_start;
  uint32_t cross_fade_alpha_step;
  uint32_t cross_fade_total_frames;
  uint8_t background_y;
  uint8_t background_cb;
  uint8_t background_cr;
  uint8_t reserved;
};
static_assert(sizeof(dsp_jpeg_decode_setup_cmd_t) == 28);
static_assert(offsetof(dsp_jpeg_decode_setup_cmd_t, cross_fade_alpha_start) == 12);
static_assert(offsetof(dsp_jpeg_decode_setup_cmd_t, background_y) == 24);

struct dsp_cmd_code_only_t {  // 0x1006, 0x1007
  uint32_t cmd_code;
};
static_assert(sizeof(dsp_cmd_code_only_t) == 4);

// The one-byte commands: 0x1008 timer_scaler, 0x1009 chip_type, 0x100a, 0x100c and 0xff07
// enable, 0xff09 sel.
struct dsp_vin_timer_mode_cmd_t {
  uint32_t cmd_code;
  uint8_t timer_scaler;
  uint8_t reserved[3];
};
struct dsp_chip_select_cmd_t {
  uint32_t cmd_code;
  uint8_t chip_type;
  uint8_t reserved[3];
};
struct dsp_enable_cmd_t {
  uint32_t cmd_code;
  uint8_t enable;
  uint8_t reserved[3];
};
struct dsp_rate_control_cmd_t {
  uint32_t cmd_code;
  uint8_t sel;
  uint8_t reserved[3];
};
static_assert(sizeof(dsp_vin_timer_mode_cmd_t) == 8 && offsetof(dsp_vin_timer_mode_cmd_t, timer_scaler) == 4);
static_assert(sizeof(dsp_chip_select_cmd_t) == 8 && offsetof(dsp_chip_select_cmd_t, chip_type) == 4);
static_assert(sizeof(dsp_enable_cmd_t) == 8 && offsetof(dsp_enable_cmd_t, enable) == 4);
static_assert(sizeof(dsp_rate_control_cmd_t) == 8 && offsetof(dsp_rate_control_cmd_t, sel) == 4);

struct dsp_system_info_setup_cmd_t {  // 0x100b
  uint32_t cmd_code;
  uint8_t preview_type;
  uint8_t slow_shutter_possible;
  uint8_t lcd_rotate;
  uint8_t reserved;
};
static_assert(sizeof(dsp_system_info_setup_cmd_t) == 8);
static_assert(offsetof(dsp_system_info_setup_cmd_t, lcd_rotate) == 6);

struct dsp_debug_cmd_t {  // 0xff00, 0xff01
  uint32_t cmd_code;
  uint32_t dram_addr;
};
static_assert(sizeof(dsp_debug_cmd_t) == 8);

struct dsp_special_cmd_t {  // 0xff03
  uint32_t cmd_code;
  uint32_t p0;
  uint32_t p1;
  uint32_t p2;
};
static_assert(sizeof(dsp_special_cmd_t) == 16);

struct dsp_bad_pixel_mask_cropping_cmd_t {  // 0xff06
  uint32_t cmd_code;
  uint8_t enable;
  uint8_t reserved;
  uint16_t offset_horiz;
  uint16_t offset_vert;
  uint8_t reserved2[18];
};
static_assert(sizeof(dsp_bad_pixel_mask_cropping_cmd_t) == 28);
static_assert(offsetof(dsp_bad_pixel_mask_cropping_cmd_t, offset_horiz) == 6);
static_assert(offsetof(dsp_bad_pixel_mask_cropping_cmd_t, offset_vert) == 8);

struct dsp_no_delay_cmd_t {  // 0xff08
  uint32_t cmd_code;
  uint8_t enable;  // the mask of enabled groups
  uint8_t reserved[3];
  uint32_t dram_address;
  uint32_t reserved2;
};
static_assert(sizeof(dsp_no_delay_cmd_t) == 16);
static_assert(offsetof(dsp_no_delay_cmd_t, dram_address) == 8);

struct dsp_rate_control_value_cmd_t {  // 0xff0a
  uint32_t cmd_code;
  uint32_t value;
};
static_assert(sizeof(dsp_rate_control_value_cmd_t) == 8);

// ---- Records the builders take ----

// The encode-stream record of the operation API (one H.264 stream's set-up).
struct iav_encode_setup_rec {
  uint8_t channel;
  uint8_t stream;
  uint8_t mode;
  uint8_t M;
  uint8_t N;
  uint8_t quality;
  uint8_t reserved[2];
  uint32_t average_bitrate;
  uint32_t vbr_cntl;
  uint32_t rc_bits;  // bit fields as in the command
  uint32_t target_storage_space;
  uint16_t vin_frame_rate;
  uint16_t vout_frame_rate;
  uint8_t frame_sync;
  uint8_t reserved2;
  uint16_t initial_fade_in_gain;
  uint16_t final_fade_out_gain;
  uint8_t audio_in_freq;
  uint8_t reserved3;
  uint32_t idr_interval;
  uint32_t cpb_user_size;
  uint32_t pjpg_desc;  // ARM address of the picture-JPEG FIFO descriptor, or 0
  uint32_t vbr_cbp_rate;
  uint8_t qp_min_on_I;
  uint8_t qp_max_on_I;
  uint8_t qp_min_on_P;
  uint8_t qp_max_on_P;
  uint8_t qp_min_on_B;
  uint8_t qp_max_on_B;
  uint8_t force_intlc_tb_iframe;
  uint8_t custom_level_idc;  // low 6 bits used
  uint32_t bits_obj;         // the video bits buffer object
  uint8_t frame_rate_mode;   // bit 0 used
  uint8_t reserved4[3];
};
static_assert(sizeof(iav_encode_setup_rec) == 68);
static_assert(offsetof(iav_encode_setup_rec, average_bitrate) == 8);
static_assert(offsetof(iav_encode_setup_rec, vin_frame_rate) == 24);
static_assert(offsetof(iav_encode_setup_rec, frame_sync) == 28);
static_assert(offsetof(iav_encode_setup_rec, initial_fade_in_gain) == 30);
static_assert(offsetof(iav_encode_setup_rec, audio_in_freq) == 34);
static_assert(offsetof(iav_encode_setup_rec, idr_interval) == 36);
static_assert(offsetof(iav_encode_setup_rec, pjpg_desc) == 44);
static_assert(offsetof(iav_encode_setup_rec, qp_min_on_I) == 52);
static_assert(offsetof(iav_encode_setup_rec, custom_level_idc) == 59);
static_assert(offsetof(iav_encode_setup_rec, bits_obj) == 60);
static_assert(offsetof(iav_encode_setup_rec, frame_rate_mode) == 64);

// The picture-JPEG FIFO descriptor an encode-stream record may name.
struct iav_pjpg_desc_t {
  uint32_t reserved[2];
  uint32_t bits_fifo_base;  // replaces the stream's when both pjpg words are set
  uint32_t bits_fifo_limit;
  uint32_t pjpg_bits_fifo_base;
  uint32_t pjpg_bits_fifo_limit;
};
static_assert(sizeof(iav_pjpg_desc_t) == 24 && offsetof(iav_pjpg_desc_t, pjpg_bits_fifo_base) == 16);

struct iav_jpeg_encode_setup_rec {
  uint8_t reserved[2];
  uint8_t chroma_format;
  uint8_t quant_matrix[128];
  uint8_t frame_rate;
  uint32_t bits_obj;  // the JPEG bits buffer object
};
static_assert(sizeof(iav_jpeg_encode_setup_rec) == 136);
static_assert(offsetof(iav_jpeg_encode_setup_rec, quant_matrix) == 3);
static_assert(offsetof(iav_jpeg_encode_setup_rec, frame_rate) == 131);
static_assert(offsetof(iav_jpeg_encode_setup_rec, bits_obj) == 132);

struct iav_h264_decode_setup_rec {
  uint32_t fade_in_pic_addr;
  uint32_t fade_in_pic_pitch;
  uint32_t fade_in_alpha_start;
  uint32_t fade_in_alpha_step;
  uint32_t fade_in_total_frames;
  uint32_t fade_out_pic_addr;
  uint32_t fade_out_pic_pitch;
  uint32_t fade_out_alpha_start;
  uint32_t fade_out_alpha_step;
  uint32_t fade_out_total_frames;
  uint32_t bits_obj_a;  // used when the selector is non-zero
  uint32_t bits_obj_b;  // used when it is zero
  uint32_t selector;
};
static_assert(sizeof(iav_h264_decode_setup_rec) == 52);
static_assert(offsetof(iav_h264_decode_setup_rec, bits_obj_a) == 40);

struct iav_jpeg_decode_setup_rec {
  uint32_t cross_fade_alpha_start;
  uint32_t cross_fade_alpha_step;
  uint32_t cross_fade_total_frames;
  uint8_t background_y;
  uint8_t background_cb;
  uint8_t background_cr;
  uint8_t reserved;
  uint32_t bits_obj;  // the JPEG decode bits object
};
static_assert(sizeof(iav_jpeg_decode_setup_rec) == 20);
static_assert(offsetof(iav_jpeg_decode_setup_rec, background_y) == 12);
static_assert(offsetof(iav_jpeg_decode_setup_rec, bits_obj) == 16);

// Mirror records: the command's fields after cmd_code.
struct iav_system_info_rec {
  uint8_t preview_type;
  uint8_t slow_shutter_possible;
  uint8_t lcd_rotate;
  uint8_t reserved;
};
struct iav_special_rec {
  uint32_t p0, p1, p2;
};
struct iav_bad_pixel_mask_cropping_rec {
  uint8_t enable;
  uint8_t reserved;
  uint16_t offset_horiz;
  uint16_t offset_vert;
};
static_assert(sizeof(iav_bad_pixel_mask_cropping_rec) == 6);
static_assert(offsetof(iav_bad_pixel_mask_cropping_rec, offset_vert) == 4);

// ---- Builders: each returns the queueing result (0 queued, -1 refused or lost) ----

int dsp_interrupt_setup_cmd(uint8_t vin_int, uint8_t int_setting);
int dsp_h264_encode_setup_cmd(const iav_encode_setup_rec* rec);
int dsp_jpeg_encode_setup_cmd(const iav_jpeg_encode_setup_rec* rec, int no_fifo);
int dsp_h264_decode_setup_cmd(const iav_h264_decode_setup_rec* rec);
int dsp_jpeg_decode_setup_cmd(const iav_jpeg_decode_setup_rec* rec);
int dsp_reset_idsp_cmd();
int dsp_reset_operation_cmd();
int dsp_video_output_restart_cmd();
// Reads the first byte of rec. 1 when the command area was full and the command waits for the
// next delivery.
int dsp_vin_timer_mode_cmd(const void* rec);
int dsp_chip_select_cmd(int chip_type);
int dsp_hd_echo_setup_cmd(int enable);
int dsp_system_info_setup_cmd(const iav_system_info_rec* rec);
int dsp_vout_switch_in_eis_cmd(int enable);
// Read the first word of rec: an ARM address.
int dsp_debug_0_cmd(const uint32_t* rec);
int dsp_debug_1_cmd(const uint32_t* rec);
int dsp_special_cmd(const iav_special_rec* rec);
int dsp_bad_pixel_mask_cropping_cmd(const iav_bad_pixel_mask_cropping_rec* rec);
int dsp_switch_vout_in_encoding_cmd(int enable);
int dsp_enable_no_delay_cmd(int bits);
int dsp_disable_no_delay_cmd(int bits);
int dsp_rate_control_cmd(int sel);
int dsp_rate_control_value_cmd(uint32_t value);
// words[0] is the command number, words[1..count] its parameters; count is at most 31.
int dsp_set_generic_cmd(const uint32_t* words, int count);

// The no-delay setters write straight into their group's slot: 0, or -1 when the group is not
// enabled. They queue nothing.
int dsp_no_delay_bayerpattern_setup(const uint32_t* bayerpattern);
// x_direct, y_direct, eis_vector_x, eis_vector_y, eis_max_vin_width, eis_max_vin_height.
int dsp_no_delay_eis_bad_crop_setup(const uint32_t* words);
// r, green of the even rows, green of the odd rows, b; the slot keeps them as r, g odd, g even, b.
int dsp_no_delay_wb_gain_setup(const uint32_t* gains);
// bad_pixel_mask_addr, num_rows, pitch_per_row, num_columns.
int dsp_no_delay_bad_pixel_correction(const uint32_t* words);
