// H.264 encode DSP commands (class 0x3xxx): the video input path of the encoder (0x3001,
// 0x3002), the start (0x3004, 0x3005), tuning (0x3006, 0x3008, 0x3012) and stop (0x3007) of
// encoding: their layouts as the DSP reads them, the records their builders take, the builders.
#pragma once
#include <cstddef>
#include <cstdint>

struct dsp_video_preprocessing_cmd_t {  // 0x3001
  uint32_t cmd_code;
  uint8_t input_format;
  uint8_t sensor_id;
  uint8_t keep_states;
  uint8_t vin_frame_rate;  // bits 0-6 of the VIN frame-rate word
  uint16_t vidcap_w;
  uint16_t vidcap_h;
  uint16_t main_w;
  uint16_t main_h;
  uint16_t encode_w;
  uint16_t encode_h;
  uint16_t encode_x;
  uint16_t encode_y;
  uint16_t preview_w;
  uint16_t preview_h;
  uint32_t input_center_x;
  uint32_t input_center_y;
  uint32_t zoom_factor_x;
  uint32_t zoom_factor_y;
  uint32_t aaa_data_fifo_start;
  uint32_t sensor_readout_mode;
  uint8_t noise_filter_strength;
  uint8_t image_stabilize_strength;
  uint8_t bit_resolution;
  uint8_t bayer_pattern;
  uint8_t preview_format;  // bits 0-6 preview_format, bit 7 no_pipelineflush
  uint8_t preview_frame_rate;
  int8_t vin_decimation_frame_rate;
  uint8_t vin_frame_rate_ext;  // the VIN frame-rate word shifted right by 7
  uint8_t vdsp_int_factor;
  uint8_t reserved[3];
};
static_assert(sizeof(dsp_video_preprocessing_cmd_t) == 64);
static_assert(offsetof(dsp_video_preprocessing_cmd_t, vidcap_w) == 8);
static_assert(offsetof(dsp_video_preprocessing_cmd_t, preview_h) == 26);
static_assert(offsetof(dsp_video_preprocessing_cmd_t, input_center_x) == 28);
static_assert(offsetof(dsp_video_preprocessing_cmd_t, sensor_readout_mode) == 48);
static_assert(offsetof(dsp_video_preprocessing_cmd_t, noise_filter_strength) == 52);
static_assert(offsetof(dsp_video_preprocessing_cmd_t, vin_frame_rate_ext) == 59);
static_assert(offsetof(dsp_video_preprocessing_cmd_t, vdsp_int_factor) == 60);

// The video preprocessing record: the VIN frame-rate word at byte 4, eleven sizes from byte 6 of
// which the first ten go to the command's ten sizes (the eleventh, at byte 26, is not sent), the
// six 32-bit values and the seven bytes at the command's own offsets.
struct iav_video_preproc_rec {
  uint8_t input_format;
  uint8_t sensor_id;
  uint8_t keep_states;
  uint8_t reserved;
  uint16_t vin_frame_rate;  // bits 0-6 the rate code, bits 7-15 its extension
  uint16_t sizes[11];       // vidcap w, h, main w, h, encode w, h, x, y, preview w, h, unused
  uint32_t input_center_x;
  uint32_t input_center_y;
  uint32_t zoom_factor_x;
  uint32_t zoom_factor_y;
  uint32_t aaa_data_fifo_start;
  uint32_t sensor_readout_mode;
  uint8_t noise_filter_strength;
  uint8_t image_stabilize_strength;
  uint8_t bit_resolution;
  uint8_t bayer_pattern;
  uint8_t preview_format;  // bit 7: no_pipelineflush
  uint8_t preview_frame_rate;
  int8_t vin_decimation_frame_rate;
  uint8_t reserved2;
};
static_assert(sizeof(iav_video_preproc_rec) == 60);
static_assert(offsetof(iav_video_preproc_rec, sizes) == 6);
static_assert(offsetof(iav_video_preproc_rec, input_center_x) == 28);
static_assert(offsetof(iav_video_preproc_rec, noise_filter_strength) == 52);
static_assert(offsetof(iav_video_preproc_rec, vin_decimation_frame_rate) == 58);

// The interrupt factor of a VIN frame-rate word: how many input frames make one DSP frame.
uint8_t dsp_vdsp_int_factor(uint16_t rate_word, bool* unsupported);

struct dsp_fast_aaa_capture_cmd_t {  // 0x3002
  uint32_t cmd_code;
  uint16_t input_image_width;
  uint16_t input_image_height;
  uint32_t start_record_id;
  uint8_t start_stop;
  uint8_t reserved[3];
};
static_assert(sizeof(dsp_fast_aaa_capture_cmd_t) == 16);

struct iav_fast_aaa_capture_rec {
  uint16_t input_image_width;
  uint16_t input_image_height;
  uint32_t start_record_id;
  uint8_t start_stop;
};

// The VUI flag word of the encode command: one bit per H.264 VUI flag.
enum : uint16_t {
  VUI_ENABLE = 1u << 0,
  VUI_ASPECT_RATIO_INFO_PRESENT = 1u << 1,
  VUI_OVERSCAN_INFO_PRESENT = 1u << 2,
  VUI_OVERSCAN_APPROPRIATE = 1u << 3,
  VUI_VIDEO_SIGNAL_TYPE_PRESENT = 1u << 4,
  VUI_VIDEO_FULL_RANGE = 1u << 5,
  VUI_COLOUR_DESCRIPTION_PRESENT = 1u << 6,
  VUI_CHROMA_LOC_INFO_PRESENT = 1u << 7,
  VUI_TIMING_INFO_PRESENT = 1u << 8,
  VUI_FIXED_FRAME_RATE = 1u << 9,
  VUI_NAL_HRD_PARAMETERS_PRESENT = 1u << 10,
  VUI_VCL_HRD_PARAMETERS_PRESENT = 1u << 11,
  VUI_LOW_DELAY_HRD = 1u << 12,
  VUI_PIC_STRUCT_PRESENT = 1u << 13,
  VUI_BITSTREAM_RESTRICTION = 1u << 14,
  VUI_MOTION_VECTORS_OVER_PIC_BOUNDARIES = 1u << 15,
};

struct dsp_h264_encode_cmd_t {  // 0x3004
  uint32_t cmd_code;  // with the channel in bits 24-29 and the stream in bits 30-31
  uint32_t bits_fifo_next;
  uint32_t info_fifo_next;
  uint32_t start_encode_frame_no;
  uint32_t encode_duration;
  uint8_t is_flush;
  uint8_t sony_avc;  // bit 0
  int8_t intra16x16_bias;
  int8_t inter16x16_bias;
  uint8_t enable_slow_shutter;
  uint8_t res_rate_min;
  int8_t alpha;
  int8_t beta;
  uint8_t en_loop_filter;
  uint8_t max_upsampling_rate;
  uint8_t slow_shutter_upsampling_rate;
  uint8_t frame_cropping_flag;
  uint16_t frame_crop_left_offset;
  uint16_t frame_crop_right_offset;
  uint16_t frame_crop_top_offset;
  uint16_t frame_crop_bottom_offset;
  uint8_t num_ref_frame;
  uint8_t h264_opt_a;
  uint8_t h264_opt_b;
  uint8_t reserved;
  uint16_t height_mjpeg_h264_simultaneous;
  uint16_t width_mjpeg_h264_simultaneous;
  uint16_t vui_flags;
  uint8_t aspect_ratio_idc;
  int8_t direct16x16_bias;
  uint16_t SAR_width;
  uint16_t SAR_height;
  uint8_t video_format;
  uint8_t colour_primaries;
  uint8_t transfer_characteristics;
  uint8_t matrix_coefficients;
  uint8_t chroma_sample_loc_type;  // bits 0-3 top field, bits 4-7 bottom field
  int8_t intra4x4_bias;
  int8_t inter8x8_bias;
  uint8_t max_bytes_per_pic_denom;
  uint8_t max_bits_per_mb_denom;
  uint8_t log2_max_mv_length_horizontal;
  uint8_t log2_max_mv_length_vertical;
  uint8_t reserved2;
  uint16_t num_reorder_frames;
  uint16_t max_dec_frame_buffering;
  uint8_t piv_mode_sel;
  int8_t direct8x8_bias;
  int8_t me_lambda_qp_offset;
  int8_t aqp_strength;
  uint8_t I_IDR_sp_rc_handle_mask;
  uint8_t IDR_QP_adj_str;
  uint8_t IDR_class_adj_limit;
  uint8_t reserved3;
  uint8_t I_QP_adj_str;
  uint8_t I_class_adj_limit;
  uint8_t firstGOPstartB;
  uint8_t au_type;
  uint8_t reserved4[4];
};
static_assert(sizeof(dsp_h264_encode_cmd_t) == 88);
static_assert(offsetof(dsp_h264_encode_cmd_t, is_flush) == 20);
static_assert(offsetof(dsp_h264_encode_cmd_t, frame_cropping_flag) == 31);
static_assert(offsetof(dsp_h264_encode_cmd_t, num_ref_frame) == 40);
static_assert(offsetof(dsp_h264_encode_cmd_t, height_mjpeg_h264_simultaneous) == 44);
static_assert(offsetof(dsp_h264_encode_cmd_t, vui_flags) == 48);
static_assert(offsetof(dsp_h264_encode_cmd_t, SAR_width) == 52);
static_assert(offsetof(dsp_h264_encode_cmd_t, chroma_sample_loc_type) == 60);
static_assert(offsetof(dsp_h264_encode_cmd_t, num_reorder_frames) == 68);
static_assert(offsetof(dsp_h264_encode_cmd_t, piv_mode_sel) == 72);
static_assert(offsetof(dsp_h264_encode_cmd_t, I_IDR_sp_rc_handle_mask) == 76);
static_assert(offsetof(dsp_h264_encode_cmd_t, I_QP_adj_str) == 80);
static_assert(offsetof(dsp_h264_encode_cmd_t, au_type) == 83);

// The encode-start record of the operation API (76 bytes).
struct iav_encode_start_rec {
  uint8_t channel;
  uint8_t stream;
  uint8_t interval_select;  // 0 plain, 1 with interval capture, other: plain under a hold
  uint8_t reserved;
  uint32_t start_encode_frame_no;
  uint32_t encode_duration;
  uint8_t is_flush;
  uint8_t sony_avc;  // bit 0 used
  uint8_t enable_slow_shutter;
  uint8_t res_rate_min;
  int8_t alpha;
  int8_t beta;
  uint8_t en_loop_filter;
  uint8_t max_upsampling_rate;
  uint8_t slow_shutter_upsampling_rate;
  uint8_t frame_cropping_flag;
  uint16_t frame_crop_left_offset;
  uint16_t frame_crop_right_offset;
  uint16_t frame_crop_top_offset;
  uint16_t frame_crop_bottom_offset;
  uint8_t num_ref_frame;
  uint8_t h264_opt_a;
  uint8_t h264_opt_b;
  uint8_t reserved2;
  uint16_t height_mjpeg_h264_simultaneous;
  uint16_t width_mjpeg_h264_simultaneous;
  uint16_t vui_flags;
  uint8_t aspect_ratio_idc;
  uint8_t reserved3;
  uint16_t SAR_width;
  uint16_t SAR_height;
  uint8_t video_format;
  uint8_t colour_primaries;
  uint8_t transfer_characteristics;
  uint8_t matrix_coefficients;
  uint8_t chroma_sample_loc_type;  // bits 0-3 top field, bits 4-7 bottom field
  uint8_t max_bytes_per_pic_denom;
  uint8_t max_bits_per_mb_denom;
  uint8_t log2_max_mv_length_horizontal;
  uint8_t log2_max_mv_length_vertical;
  uint8_t reserved4;
  uint16_t num_reorder_frames;
  uint16_t max_dec_frame_buffering;
  uint8_t piv_mode_sel;
  uint8_t I_IDR_sp_rc_handle_mask;
  uint8_t IDR_QP_adj_str;
  uint8_t IDR_class_adj_limit;
  uint8_t I_QP_adj_str;
  uint8_t I_class_adj_limit;
  uint8_t firstGOPstartB;
  uint8_t au_type;
  int8_t intra16x16_bias;
  int8_t inter16x16_bias;
  int8_t direct16x16_bias;
  int8_t intra4x4_bias;
  int8_t inter8x8_bias;
  int8_t direct8x8_bias;
  int8_t me_lambda_qp_offset;
  int8_t aqp_strength;
};
static_assert(sizeof(iav_encode_start_rec) == 76);
static_assert(offsetof(iav_encode_start_rec, is_flush) == 12);
static_assert(offsetof(iav_encode_start_rec, frame_crop_left_offset) == 22);
static_assert(offsetof(iav_encode_start_rec, num_ref_frame) == 30);
static_assert(offsetof(iav_encode_start_rec, height_mjpeg_h264_simultaneous) == 34);
static_assert(offsetof(iav_encode_start_rec, vui_flags) == 38);
static_assert(offsetof(iav_encode_start_rec, SAR_width) == 42);
static_assert(offsetof(iav_encode_start_rec, video_format) == 46);
static_assert(offsetof(iav_encode_start_rec, chroma_sample_loc_type) == 50);
static_assert(offsetof(iav_encode_start_rec, num_reorder_frames) == 56);
static_assert(offsetof(iav_encode_start_rec, piv_mode_sel) == 60);
static_assert(offsetof(iav_encode_start_rec, au_type) == 67);
static_assert(offsetof(iav_encode_start_rec, intra16x16_bias) == 68);
static_assert(offsetof(iav_encode_start_rec, aqp_strength) == 75);

struct dsp_h264_encode_from_memory_cmd_t {  // 0x3005
  uint32_t cmd_code;
  uint16_t sizes[11];  // vidcap w, h, pitch, main w, h, encode w, h, x, y, preview w, h
  uint16_t reserved;
  uint32_t input_center_x;
  uint32_t input_center_y;
  uint32_t zoom_factor_x;
  uint32_t zoom_factor_y;
  uint8_t num_images;
  uint8_t reserved2[3];
  uint32_t h264_bits_fifo_start;
  uint32_t h264_info_fifo_start;
  uint32_t words[8];
};
static_assert(sizeof(dsp_h264_encode_from_memory_cmd_t) == 88);
static_assert(offsetof(dsp_h264_encode_from_memory_cmd_t, input_center_x) == 28);
static_assert(offsetof(dsp_h264_encode_from_memory_cmd_t, num_images) == 44);
static_assert(offsetof(dsp_h264_encode_from_memory_cmd_t, h264_bits_fifo_start) == 48);
static_assert(offsetof(dsp_h264_encode_from_memory_cmd_t, words) == 56);

struct iav_encode_from_memory_rec {
  uint16_t sizes[11];
  uint16_t reserved;
  uint32_t input_center_x;
  uint32_t input_center_y;
  uint32_t zoom_factor_x;
  uint32_t zoom_factor_y;
  uint8_t num_images;
  uint8_t reserved2[3];
  uint32_t h264_bits_fifo_start;
  uint32_t h264_info_fifo_start;
  uint32_t words[8];
};
static_assert(sizeof(iav_encode_from_memory_rec) == 84);
static_assert(offsetof(iav_encode_from_memory_rec, num_images) == 40);
static_assert(offsetof(iav_encode_from_memory_rec, words) == 52);

struct dsp_h264_encode_bits_fifo_update_cmd_t {  // 0x3006
  uint32_t cmd_code;
  uint32_t bits_output_fifo_end;  // DSP address
};
static_assert(sizeof(dsp_h264_encode_bits_fifo_update_cmd_t) == 8);

struct dsp_adjust_frame_rate_cmd_t {  // 0x3008
  uint32_t cmd_code;
  uint32_t get_frame_num;
  uint32_t drop_frame_num;
};
static_assert(sizeof(dsp_adjust_frame_rate_cmd_t) == 12);

struct iav_adjust_frame_rate_rec {
  uint32_t get_frame_num;
  uint32_t drop_frame_num;
};

struct dsp_h264_encode_real_time_param_setup_cmd_t {  // 0x3012
  uint32_t cmd_code;
  int8_t intra16x16_bias;
  int8_t intra4x4_bias;
  int8_t inter16x16_bias;
  int8_t inter8x8_bias;
  int8_t direct16x16_bias;
  int8_t direct8x8_bias;
  int8_t me_lambda_qp_offset;
  int8_t aqp_strength;
  int8_t alpha;
  int8_t beta;
  uint8_t reserved[2];
};
static_assert(sizeof(dsp_h264_encode_real_time_param_setup_cmd_t) == 16);

struct iav_encode_real_time_rec {
  int8_t intra16x16_bias;
  int8_t intra4x4_bias;
  int8_t inter16x16_bias;
  int8_t inter8x8_bias;
  int8_t direct16x16_bias;
  int8_t direct8x8_bias;
  int8_t me_lambda_qp_offset;
  int8_t aqp_strength;
  int8_t alpha;
  int8_t beta;
};

struct dsp_h264_encode_stop_cmd_t {  // 0x3007
  uint32_t cmd_code;  // with the channel in bits 24-29 and the stream in bits 30-31
  uint32_t stop_method;
};
static_assert(sizeof(dsp_h264_encode_stop_cmd_t) == 8);
static_assert(offsetof(dsp_h264_encode_stop_cmd_t, stop_method) == 4);

// The stop record: channel, stream, stop method (0xff: do not wait for the end of stream).
struct iav_encode_stop_rec {
  uint8_t channel;
  uint8_t stream;
  uint8_t stop_method;
};
static_assert(sizeof(iav_encode_stop_rec) == 3);

int dsp_video_preprocessing_cmd(const iav_video_preproc_rec* rec);
int dsp_fast_aaa_capture_cmd(const iav_fast_aaa_capture_rec* rec);
int dsp_h264_encode_cmd(const iav_encode_start_rec* rec);
int dsp_h264_encode_from_memory_cmd(const iav_encode_from_memory_rec* rec);
// rec: two words; the second, an ARM address, becomes the FIFO's new end.
int dsp_h264_encode_bits_fifo_update_cmd(const uint32_t* rec);
int dsp_h264_encode_stop_cmd(const iav_encode_stop_rec* rec);
int dsp_adjust_frame_rate_cmd(const iav_adjust_frame_rate_rec* rec);
int dsp_h264_encode_real_time_param_setup_cmd(const iav_encode_real_time_rec* rec);
