// Image-pipeline DSP commands (classes 0x2xxx and 0xf0xx, and the two 3A statistics commands
// 0xff04 and 0xff05): their layouts as the DSP reads them, the records their builders take, and
// the builders. The builders copy what they are given; the image pipeline keeps values in range.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Command layouts (little-endian, as the DSP reads them) ----

struct dsp_sensor_input_setup_cmd_t {  // 0x2001
  uint32_t cmd_code;
  uint8_t sensor_id;
  uint8_t field_format;
  uint8_t sensor_resolution;
  uint8_t sensor_pattern;
  uint8_t first_line_field[8];
};
static_assert(sizeof(dsp_sensor_input_setup_cmd_t) == 16);
static_assert(offsetof(dsp_sensor_input_setup_cmd_t, first_line_field) == 8);

struct dsp_rgb_gain_adjustment_cmd_t {  // 0x2002
  uint32_t cmd_code;
  uint32_t r_gain;
  uint32_t g_even_gain;
  uint32_t g_odd_gain;
  uint32_t b_gain;
};
static_assert(sizeof(dsp_rgb_gain_adjustment_cmd_t) == 20);

struct dsp_vignette_compensation_cmd_t {  // 0x2003
  uint32_t cmd_code;
  uint8_t enable;
  uint8_t tile_size;
  uint8_t num_tiles_horizontal;
  uint8_t num_tiles_vertical;
  uint32_t tile_gain_addr_red;
  uint32_t tile_gain_addr_green_even;
  uint32_t tile_gain_addr_green_odd;
  uint32_t tile_gain_addr_blue;
  uint8_t lookup_shift;
  uint8_t reserved[3];
};
static_assert(sizeof(dsp_vignette_compensation_cmd_t) == 28);
static_assert(offsetof(dsp_vignette_compensation_cmd_t, tile_gain_addr_red) == 8);
static_assert(offsetof(dsp_vignette_compensation_cmd_t, lookup_shift) == 24);

// The AE/AWB tile grid and pixel range shared by the statistics commands (command offsets 16 to
// 35).
struct dsp_aaa_grid_t {
  uint16_t ae_awb_tile_num_col;
  uint16_t ae_awb_tile_num_row;
  uint16_t ae_awb_tile_col_start;
  uint16_t ae_awb_tile_row_start;
  uint16_t ae_awb_tile_width;
  uint16_t ae_awb_tile_height;
  uint32_t ae_awb_pix_min_value;
  uint32_t ae_awb_pix_max_value;
};
static_assert(sizeof(dsp_aaa_grid_t) == 20);

// The shifts and AF tile values after the grid (command offsets 36 to 61).
struct dsp_aaa_af_tiles_t {
  uint16_t ae_awb_tile_rgb_shift;
  uint16_t ae_awb_tile_y_shift;
  uint16_t ae_awb_tile_min_max_shift;
  uint16_t af_tile_num_col;
  uint16_t af_tile_num_row;
  uint16_t af_tile_col_start;
  uint16_t af_tile_row_start;
  uint16_t af_tile_width;
  uint16_t af_tile_height;
  uint16_t af_tile_active_width;
  uint16_t af_tile_active_height;
  uint16_t af_tile_focus_value_shift;
  uint16_t af_tile_y_shift;
};
static_assert(sizeof(dsp_aaa_af_tiles_t) == 26);

struct dsp_aaa_statistics_setup_cmd_t {  // 0x2004
  uint32_t cmd_code;
  uint8_t ae_awb_enb;
  uint8_t histogram_enb;
  uint8_t af_enb;
  uint8_t reserved;
  uint32_t data_fifo_base;
  uint32_t data_fifo_limit;
  dsp_aaa_grid_t grid;
  dsp_aaa_af_tiles_t tiles;
  uint16_t af_tile_strength;
};
static_assert(sizeof(dsp_aaa_statistics_setup_cmd_t) == 64);
static_assert(offsetof(dsp_aaa_statistics_setup_cmd_t, grid) == 16);
static_assert(offsetof(dsp_aaa_statistics_setup_cmd_t, tiles) == 36);
static_assert(offsetof(dsp_aaa_statistics_setup_cmd_t, af_tile_strength) == 62);

// One AF horizontal filter of the statistics debug commands.
struct dsp_af_filter_t {
  uint8_t mode;
  uint8_t stage1_enb;
  uint8_t stage2_enb;
  uint8_t stage3_enb;
  uint16_t gain[7];
  uint16_t shift[4];
  uint16_t bias_off;
  uint16_t vertical_thresh;
};
static_assert(sizeof(dsp_af_filter_t) == 30);

struct dsp_aaa_statistics_debug_cmd_t {  // 0xff04 (filter 1, fv1) and 0xff05 (filter 2, fv2)
  uint32_t cmd_code;
  uint8_t ae_awb_enb;
  uint8_t histogram_enb;
  uint8_t af_enb;
  uint8_t reserved;
  uint32_t data_fifo_base;
  uint32_t data_fifo_limit;
  dsp_aaa_grid_t grid;
  dsp_aaa_af_tiles_t tiles;
  dsp_af_filter_t filter;  // starts at byte 62
  uint16_t af_tile_fv_horizontal_shift;
  uint16_t af_tile_fv_vertical_shift;
  uint16_t af_tile_fv_horizontal_weight;
  uint16_t af_tile_fv_vertical_weight;
  uint16_t af_horizontal_filter_thresh;
  uint16_t reserved2;
};
static_assert(sizeof(dsp_aaa_statistics_debug_cmd_t) == 104);
static_assert(offsetof(dsp_aaa_statistics_debug_cmd_t, filter) == 62);
static_assert(offsetof(dsp_aaa_statistics_debug_cmd_t, filter) + offsetof(dsp_af_filter_t, gain) == 66);
static_assert(offsetof(dsp_aaa_statistics_debug_cmd_t, filter) + offsetof(dsp_af_filter_t, shift) == 80);
static_assert(offsetof(dsp_aaa_statistics_debug_cmd_t, af_tile_fv_horizontal_shift) == 92);
static_assert(offsetof(dsp_aaa_statistics_debug_cmd_t, af_horizontal_filter_thresh) == 100);

// One value in byte 4: 0x2005 strength, 0x2009 strength, 0x200e slow_shutter_upsampling_rate,
// 0xf007 strength.
struct dsp_byte_value_cmd_t {
  uint32_t cmd_code;
  uint8_t value;
  uint8_t reserved[3];
};
static_assert(sizeof(dsp_byte_value_cmd_t) == 8);

// One 32-bit value in word 1: 0x200f repeat_frame, 0xf002 level, 0xf003 enable, 0xf004 strength.
struct dsp_word_value_cmd_t {
  uint32_t cmd_code;
  uint32_t value;
};
static_assert(sizeof(dsp_word_value_cmd_t) == 8);

struct dsp_rgb_to_rgb_setup_cmd_t {  // 0x2006
  uint32_t cmd_code;
  int16_t matrix_values[9];
  uint16_t reserved;
};
static_assert(sizeof(dsp_rgb_to_rgb_setup_cmd_t) == 24);

struct dsp_rgb_to_yuv_setup_cmd_t {  // 0x2007
  uint32_t cmd_code;
  int16_t matrix_values[9];
  int16_t y_offset;
  int16_t u_offset;
  int16_t v_offset;
};
static_assert(sizeof(dsp_rgb_to_yuv_setup_cmd_t) == 28);
static_assert(offsetof(dsp_rgb_to_yuv_setup_cmd_t, y_offset) == 22);

struct dsp_gamma_curve_lookup_table_setup_cmd_t {  // 0x2008
  uint32_t cmd_code;
  uint32_t tone_curve_addr_red;
  uint32_t tone_curve_addr_green;
  uint32_t tone_curve_addr_blue;
};
static_assert(sizeof(dsp_gamma_curve_lookup_table_setup_cmd_t) == 16);

struct dsp_bad_pixel_correct_setup_cmd_t {  // 0x200a
  uint32_t cmd_code;
  uint8_t dynamic_bad_pixel_enable;
  uint8_t reserved[3];
  uint32_t bad_pixel_input_addr;
  uint32_t bad_pixel_buf_size;
  uint32_t bad_pixel_input_pitch;
  uint32_t window_offset_vertical;
  uint32_t window_offset_horizontal;
  uint32_t window_width;
  uint32_t window_height;
  uint8_t hot_pixel_detection_threshold[32];
  uint32_t k3r_thresh_tables_addr;
  uint16_t shift0_to_4;
  uint8_t shift5;
  uint8_t mode;
};
static_assert(sizeof(dsp_bad_pixel_correct_setup_cmd_t) == 76);
static_assert(offsetof(dsp_bad_pixel_correct_setup_cmd_t, hot_pixel_detection_threshold) == 36);
static_assert(offsetof(dsp_bad_pixel_correct_setup_cmd_t, k3r_thresh_tables_addr) == 68);
static_assert(offsetof(dsp_bad_pixel_correct_setup_cmd_t, mode) == 75);

struct dsp_video_fin_fout_setup_cmd_t {  // 0x200b
  uint32_t cmd_code;
  uint16_t fade_in_duration;
  uint16_t fade_out_duration;
};
static_assert(sizeof(dsp_video_fin_fout_setup_cmd_t) == 8);

struct dsp_cfa_domain_leakage_filter_setup_cmd_t {  // 0x200c
  uint32_t cmd_code;
  uint8_t alpha_rr;
  uint8_t alpha_rb_duration;
  uint8_t alpha_br;
  uint8_t alpha_bb;
  uint16_t saturation_level;
  uint16_t threah_k0;
  uint8_t threah_k1;
  uint8_t reserved[3];
};
static_assert(sizeof(dsp_cfa_domain_leakage_filter_setup_cmd_t) == 16);
static_assert(offsetof(dsp_cfa_domain_leakage_filter_setup_cmd_t, threah_k1) == 12);

struct dsp_mctf_strength_parameters_setup_cmd_t {  // 0x200d
  uint32_t cmd_code;
  uint8_t alpha_table[4];
  uint8_t threshold_1[4];
  uint8_t threshold_2[4];
  uint8_t mv_coh;
  uint8_t edge_1;
  uint8_t edge_2;
  uint8_t edge_3;
  uint8_t edge_4;
  uint8_t selection_mode;
  uint8_t reserved[2];
};
static_assert(sizeof(dsp_mctf_strength_parameters_setup_cmd_t) == 24);
static_assert(offsetof(dsp_mctf_strength_parameters_setup_cmd_t, selection_mode) == 21);

struct dsp_enable_second_stream_cmd_t {  // 0x2125
  uint32_t cmd_code;
  uint32_t primary_stream_channel;
  uint16_t output_width;
  uint16_t output_height;
  uint16_t encode_width;
  uint16_t encode_height;
};
static_assert(sizeof(dsp_enable_second_stream_cmd_t) == 16);

struct dsp_cfa_noise_filter_setup_cmd_t {  // 0xf001
  uint32_t cmd_code;
  uint32_t enable;
  uint32_t center_weight_red;
  uint32_t center_weight_green;
  uint32_t center_weight_blue;
  uint32_t thresh_red;
  uint32_t thresh_green;
  uint32_t thresh_blue;
};
static_assert(sizeof(dsp_cfa_noise_filter_setup_cmd_t) == 32);

struct dsp_luma_sharpeness_setup_cmd_t {  // 0xf005
  uint32_t cmd_code;
  uint32_t control;
  uint32_t lp_coef[6];
  uint32_t alpha_max_pos;
  uint32_t alpha_max_neg;
  uint32_t thresh_gradient;
};
static_assert(sizeof(dsp_luma_sharpeness_setup_cmd_t) == 44);

struct dsp_main_resampler_bandwidth_cmd_t {  // 0xf006
  uint32_t cmd_code;
  uint8_t strength_luma;
  uint8_t strength_chroma;
  uint8_t reserved[2];
};
static_assert(sizeof(dsp_main_resampler_bandwidth_cmd_t) == 8);

// ---- Records the builders take ----

// Mirror records: the command's fields after cmd_code.
struct iav_sensor_input_rec {
  uint8_t sensor_id;
  uint8_t field_format;
  uint8_t sensor_resolution;
  uint8_t sensor_pattern;
  uint8_t first_line_field[8];
};
static_assert(sizeof(iav_sensor_input_rec) == 12);

struct iav_rgb_gain_rec {
  uint32_t r_gain;
  uint32_t g_even_gain;
  uint32_t g_odd_gain;
  uint32_t b_gain;
};

struct iav_vignette_rec {
  uint8_t enable;
  uint8_t tile_size;
  uint8_t num_tiles_horizontal;
  uint8_t num_tiles_vertical;
  uint32_t reserved;
  uint32_t gain_addr[4];  // ARM addresses of the 2048-byte tables red, green even, green odd, blue
  uint8_t lookup_shift;
  uint8_t reserved2[3];
};
static_assert(sizeof(iav_vignette_rec) == 28);
static_assert(offsetof(iav_vignette_rec, gain_addr) == 8);
static_assert(offsetof(iav_vignette_rec, lookup_shift) == 24);
inline constexpr uint32_t DSP_VIGNETTE_TABLE_SIZE = 2048;

// The layout record of the statistics set-up: the command's fields from the tile grid to
// af_tile_strength, then the statistics buffer object.
struct iav_aaa_layout_rec {
  dsp_aaa_grid_t grid;
  dsp_aaa_af_tiles_t tiles;
  uint16_t af_tile_strength;
  uint32_t stat_obj;
};
static_assert(sizeof(iav_aaa_layout_rec) == 52);
static_assert(offsetof(iav_aaa_layout_rec, stat_obj) == 48);

// The enable record: AE/AWB, AF, histogram.
struct iav_aaa_enable_rec {
  uint8_t ae_awb;
  uint8_t af;
  uint8_t histogram;
};
static_assert(sizeof(iav_aaa_enable_rec) == 3);

// The AF statistics record of the two debug commands.
struct iav_af_statistics_rec {
  uint8_t ae_awb_enb;
  uint8_t histogram_enb;
  uint8_t af_enb;
  uint8_t reserved[9];
  dsp_aaa_grid_t grid;       // 12
  dsp_aaa_af_tiles_t tiles;  // 32
  dsp_af_filter_t filter1;   // 58
  dsp_af_filter_t filter2;   // 88
  uint16_t fv1[4];           // 118: horizontal shift, vertical shift, horizontal weight, vertical weight
  uint16_t fv2[4];           // 126
  uint16_t filter1_thresh;   // 134: horizontal threshold
  uint16_t filter2_thresh;   // 136
  uint16_t reserved2;
  uint32_t stat_obj;  // 140
};
static_assert(offsetof(iav_af_statistics_rec, grid) == 12);
static_assert(offsetof(iav_af_statistics_rec, tiles) == 32);
static_assert(offsetof(iav_af_statistics_rec, filter1) == 58);
static_assert(offsetof(iav_af_statistics_rec, filter2) == 88);
static_assert(offsetof(iav_af_statistics_rec, fv1) == 118);
static_assert(offsetof(iav_af_statistics_rec, filter1_thresh) == 134);
static_assert(offsetof(iav_af_statistics_rec, stat_obj) == 140);
static_assert(sizeof(iav_af_statistics_rec) == 144);

// The 0x200a record: the command's fields after cmd_code; bad_pixel_input_addr is an ARM address.
struct iav_bad_pixel_correct_rec {
  uint8_t dynamic_bad_pixel_enable;
  uint8_t reserved[3];
  uint32_t bad_pixel_input_addr;
  uint32_t bad_pixel_buf_size;
  uint32_t bad_pixel_input_pitch;
  uint32_t window_offset_vertical;
  uint32_t window_offset_horizontal;
  uint32_t window_width;
  uint32_t window_height;
  uint8_t hot_pixel_detection_threshold[32];
  uint32_t k3r_thresh_tables_addr;
  uint16_t shift0_to_4;
  uint8_t shift5;
  uint8_t mode;
};
static_assert(sizeof(iav_bad_pixel_correct_rec) == 72);

// The fade record: durations at bytes 2 and 4.
struct iav_fin_fout_rec {
  uint16_t reserved;
  uint16_t fade_in_duration;
  uint16_t fade_out_duration;
};
static_assert(sizeof(iav_fin_fout_rec) == 6);

struct iav_mctf_rec {
  uint8_t alpha_table[4];
  uint8_t threshold_1[4];
  uint8_t threshold_2[4];
  uint8_t mv_coh;
  uint8_t edge[4];
  uint8_t selection_mode;
};
static_assert(sizeof(iav_mctf_rec) == 18);

struct iav_second_stream_rec {
  uint32_t primary_stream_channel;
  uint16_t reserved;
  uint16_t output_width;
  uint16_t output_height;
  uint16_t encode_width;
  uint16_t encode_height;
};
static_assert(sizeof(iav_second_stream_rec) == 16);  // 14 bytes used
static_assert(offsetof(iav_second_stream_rec, output_width) == 6);

// Sizes of the byte records read at any alignment.
inline constexpr uint32_t IAV_RGB_TO_RGB_REC_SIZE = 18;   // 9 signed 16-bit values
inline constexpr uint32_t IAV_RGB_TO_YUV_REC_SIZE = 24;   // 9 matrix values, y, u, v offsets
inline constexpr uint32_t IAV_GAMMA_REC_SIZE = 3 * 512;   // red, green, blue: 256 x 16 bits each
inline constexpr uint32_t IAV_CFA_LEAKAGE_REC_SIZE = 9;   // 4 bytes, two 16-bit values, a byte
inline constexpr uint32_t IAV_CFA_NOISE_REC_SIZE = 10;    // 4 bytes, three 16-bit thresholds
inline constexpr uint32_t IAV_LUMA_SHARPNESS_REC_SIZE = 11;

// ---- Builders: each returns the queueing result (0 queued, -1 refused or lost) ----

int dsp_sensor_input_setup_cmd(const iav_sensor_input_rec* rec);
int dsp_rgb_gain_adjustment_cmd(const iav_rgb_gain_rec* rec);
// Copies the four tables into the set not handed over last (A, B, A, ...).
int dsp_vignette_compensation_cmd(const iav_vignette_rec* rec);
int dsp_aaa_statistics_setup_cmd(const iav_aaa_layout_rec* layout, const iav_aaa_enable_rec* enable);
// 0xff04 and then, when that was queued, 0xff05.
int dsp_aaa_statistics_debug1_cmd(const iav_af_statistics_rec* rec);
int dsp_luma_sharpen_setup_cmd(int strength);
// rec: 9 signed 16-bit values, any alignment.
int dsp_rgb_to_rgb_setup_cmd(const void* rec);
// rec: 9 matrix values and the y, u, v offsets (signed 16-bit), any alignment.
int dsp_rgb_to_yuv_setup_cmd(const void* rec);
// rec: the red, green and blue tables of 256 16-bit values, any alignment.
int dsp_gamma_curve_lookup_table_setup_cmd(const void* rec);
int dsp_noise_filter_setup_cmd(int strength);
int dsp_bad_pixel_correct_setup_cmd(const iav_bad_pixel_correct_rec* rec);
int dsp_video_fin_fout_setup_cmd(const iav_fin_fout_rec* rec);
// rec: alpha_rr, alpha_rb_duration, alpha_br, alpha_bb, saturation_level (16), threah_k0 (16),
// threah_k1, any alignment.
int dsp_cfa_domain_leakage_filter_setup_cmd(const void* rec);
int dsp_mctf_strength_parameters_setup_cmd(const iav_mctf_rec* rec);
// Reads the record's first byte.
int dsp_set_slow_shutter_upsampling_rate_cmd(const void* rec);
int dsp_set_sensor_repeat_frame_cmd(uint32_t repeat_frame);
int dsp_enable_second_stream_cmd(const iav_second_stream_rec* rec);
// rec: enable, centre weights red, green, blue (8 each), thresholds red, green, blue (16 each).
int dsp_cfa_noise_filter_setup_cmd(const void* rec);
// rec: a 16-bit level, any alignment.
int dsp_digital_gain_sat_level_cmd(const void* rec);
// Read the record's first byte.
int dsp_chroma_median_filter_setup_cmd(const void* rec);
int dsp_luma_direction_filter_setup_cmd(const void* rec);
// rec: control, 6 low-pass coefficients, alpha_max_pos, alpha_max_neg (8 each), thresh_gradient
// (16), any alignment.
int dsp_luma_sharpeness_setup_cmd(const void* rec);
int dsp_main_resampler_bandwidth_cmd(int strength_luma, int strength_chroma);
int dsp_cfa_resampler_bandwidth_cmd(int strength);

// Which vignette set the next command fills: 0 set A, 1 set B.
int dsp_vignette_next_set();
