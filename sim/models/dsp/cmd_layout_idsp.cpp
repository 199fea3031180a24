// The DSP's reading of the image-pipeline commands (0x2xxx, 0xf0xx) and of the two 3A
// statistics commands 0xff04 and 0xff05.
#include "cmd_layout.h"

namespace sim::dsp {

namespace {

using F = FieldLayout;

// first_line_field covers eight single bytes, 8 to 15, and is reported as first_line_field[0] to
// first_line_field[7].
constexpr F SENSOR_INPUT[] = {{"sensor_id", 4, 1},         {"field_format", 5, 1},
                              {"sensor_resolution", 6, 1}, {"sensor_pattern", 7, 1},
                              {"first_line_field", 8, 1, 0, 0, 8}};
// The even green gain comes before the odd one here. The no-delay block that
// CmdConfig::read_no_delay fetches from memory has them the other way round, so the two layouts
// must not be merged.
constexpr F RGB_GAIN[] = {{"r_gain", 4, 4}, {"g_even_gain", 8, 4}, {"g_odd_gain", 12, 4}, {"b_gain", 16, 4}};
// The four addresses point to gain tables in DSP memory. CmdConfig copies a fixed 2048 bytes from
// each nonzero address, whatever the tile counts say.
constexpr F VIGNETTE[] = {{"enable", 4, 1},
                          {"tile_size", 5, 1},
                          {"num_tiles_horizontal", 6, 1},
                          {"num_tiles_vertical", 7, 1},
                          {"tile_gain_addr_red", 8, 4},
                          {"tile_gain_addr_green_even", 12, 4},
                          {"tile_gain_addr_green_odd", 16, 4},
                          {"tile_gain_addr_blue", 20, 4},
                          {"lookup_shift", 24, 1}};

// The leading fields, bytes 4 to 61, are common to 0x2004, 0xff04 and 0xff05. CmdConfig handles
// the three codes in one case and looks these fields up by name, so the names have to stay the
// same for all three. What a command adds of its own starts at byte 62.
#define AAA_COMMON                                                                             \
  {"ae_awb_enb", 4, 1}, {"histogram_enb", 5, 1}, {"af_enb", 6, 1}, {"data_fifo_base", 8, 4},   \
      {"data_fifo_limit", 12, 4}, {"ae_awb_tile_num_col", 16, 2}, {"ae_awb_tile_num_row", 18, 2}, \
      {"ae_awb_tile_col_start", 20, 2}, {"ae_awb_tile_row_start", 22, 2},                      \
      {"ae_awb_tile_width", 24, 2}, {"ae_awb_tile_height", 26, 2},                             \
      {"ae_awb_pix_min_value", 28, 4}, {"ae_awb_pix_max_value", 32, 4},                        \
      {"ae_awb_tile_rgb_shift", 36, 2}, {"ae_awb_tile_y_shift", 38, 2},                        \
      {"ae_awb_tile_min_max_shift", 40, 2}, {"af_tile_num_col", 42, 2},                        \
      {"af_tile_num_row", 44, 2}, {"af_tile_col_start", 46, 2}, {"af_tile_row_start", 48, 2},  \
      {"af_tile_width", 50, 2}, {"af_tile_height", 52, 2}, {"af_tile_active_width", 54, 2},    \
      {"af_tile_active_height", 56, 2}, {"af_tile_focus_value_shift", 58, 2},                  \
      {"af_tile_y_shift", 60, 2}

constexpr F AAA_SETUP[] = {AAA_COMMON, {"af_tile_strength", 62, 2}};
// The argument is turned into text and joined to the neighbouring literals, so AAA_DEBUG(1) yields
// "af_horizontal_filter1_mode". The seven gains fill bytes 66 to 79 and the four shifts bytes 80
// to 87, which puts bias_off at 88.
#define AAA_DEBUG(n)                                                                   \
  AAA_COMMON, {"af_horizontal_filter" #n "_mode", 62, 1},                              \
      {"af_horizontal_filter" #n "_stage1_enb", 63, 1},                                \
      {"af_horizontal_filter" #n "_stage2_enb", 64, 1},                                \
      {"af_horizontal_filter" #n "_stage3_enb", 65, 1},                                \
      {"af_horizontal_filter" #n "_gain", 66, 2, 0, 0, 7},                             \
      {"af_horizontal_filter" #n "_shift", 80, 2, 0, 0, 4},                            \
      {"af_horizontal_filter" #n "_bias_off", 88, 2},                                  \
      {"af_vertical_filter" #n "_thresh", 90, 2},                                      \
      {"af_tile_fv" #n "_horizontal_shift", 92, 2}, {"af_tile_fv" #n "_vertical_shift", 94, 2}, \
      {"af_tile_fv" #n "_horizontal_weight", 96, 2},                                   \
      {"af_tile_fv" #n "_vertical_weight", 98, 2},                                     \
      {"af_horizontal_filter" #n "_thresh", 100, 2}
// The two debug tables have identical offsets and differ just in the digit inside the field names.
constexpr F AAA_DEBUG1[] = {AAA_DEBUG(1)};
constexpr F AAA_DEBUG2[] = {AAA_DEBUG(2)};
#undef AAA_DEBUG
#undef AAA_COMMON

// Shared by 0x2005, 0x2009 and 0xf007, which carry the strength in one byte. 0xf004 uses the
// 32-bit form below.
constexpr F STRENGTH8[] = {{"strength", 4, 1}};
constexpr F STRENGTH32[] = {{"strength", 4, 4}};
// Nine 16-bit coefficients in bytes 4 to 21. The decoder names them matrix_values[0] to
// matrix_values[8], the names CmdConfig builds to fetch them; matrix_values[4] is at byte 12.
constexpr F RGB_TO_RGB[] = {{"matrix_values", 4, 2, 0, 0, 9}};
// The matrix ends at byte 21, so the three offsets follow at once at 22. The values are delivered
// as raw 16-bit units; CmdConfig applies the narrower signed widths when it stores them.
constexpr F RGB_TO_YUV[] = {{"matrix_values", 4, 2, 0, 0, 9},
                            {"y_offset", 22, 2},
                            {"u_offset", 24, 2},
                            {"v_offset", 26, 2}};
// Each address names a curve in DSP memory, of which CmdConfig copies 512 bytes if the address is
// nonzero.
constexpr F GAMMA[] = {{"tone_curve_addr_red", 4, 4}, {"tone_curve_addr_green", 8, 4},
                       {"tone_curve_addr_blue", 12, 4}};
// The threshold array takes 32 single bytes, 36 to 67, so the table address follows at 68. The
// window offsets are stored vertical first, while the window size is stored width first.
constexpr F BAD_PIXEL[] = {{"dynamic_bad_pixel_enable", 4, 1},
                           {"bad_pixel_input_addr", 8, 4},
                           {"bad_pixel_buf_size", 12, 4},
                           {"bad_pixel_input_pitch", 16, 4},
                           {"window_offset_vertical", 20, 4},
                           {"window_offset_horizontal", 24, 4},
                           {"window_width", 28, 4},
                           {"window_height", 32, 4},
                           {"hot_pixel_detection_threshold", 36, 1, 0, 0, 32},
                           {"k3r_thresh_tables_addr", 68, 4},
                           {"shift0_to_4", 72, 2},
                           {"shift5", 74, 1},
                           {"mode", 75, 1}};
// The still-picture tables have a different FIN_FOUT. Both are in unnamed namespaces of their own
// source files, so they do not collide. This one sets the fade durations; the trigger is command
// 0x4007.
constexpr F FIN_FOUT[] = {{"fade_in_duration", 4, 2}, {"fade_out_duration", 6, 2}};
// The two thresholds differ in size: threah_k0 takes two bytes and threah_k1 one.
constexpr F CFA_LEAKAGE[] = {{"alpha_rr", 4, 1},          {"alpha_rb_duration", 5, 1},
                             {"alpha_br", 6, 1},          {"alpha_bb", 7, 1},
                             {"saturation_level", 8, 2},  {"threah_k0", 10, 2},
                             {"threah_k1", 12, 1}};
// Three tables of four bytes each fill bytes 4 to 15, followed by single-byte fields from 16 to
// 21.
constexpr F MCTF[] = {{"alpha_table", 4, 1, 0, 0, 4},
                      {"threshold_1", 8, 1, 0, 0, 4},
                      {"threshold_2", 12, 1, 0, 0, 4},
                      {"mv_coh", 16, 1},
                      {"edge_1", 17, 1},
                      {"edge_2", 18, 1},
                      {"edge_3", 19, 1},
                      {"edge_4", 20, 1},
                      {"selection_mode", 21, 1}};
constexpr F SLOW_SHUTTER[] = {{"slow_shutter_upsampling_rate", 4, 1}};
constexpr F REPEAT_FRAME[] = {{"repeat_frame", 4, 4}};
// CmdConfig keeps the encode size of this command as the size of the second stream and does not
// store the output size.
constexpr F SECOND_STREAM[] = {{"primary_stream_channel", 4, 4},
                               {"output_width", 8, 2},
                               {"output_height", 10, 2},
                               {"encode_width", 12, 2},
                               {"encode_height", 14, 2}};
constexpr F CFA_NOISE[] = {{"enable", 4, 4},         {"center_weight_red", 8, 4},
                           {"center_weight_green", 12, 4}, {"center_weight_blue", 16, 4},
                           {"thresh_red", 20, 4},    {"thresh_green", 24, 4},
                           {"thresh_blue", 28, 4}};
constexpr F SAT_LEVEL[] = {{"level", 4, 4}};
constexpr F ENABLE32[] = {{"enable", 4, 4}};
// The six filter coefficients are 32-bit words in bytes 8 to 31, so alpha_max_pos starts at 32.
constexpr F LUMA_SHARPNESS[] = {{"control", 4, 4},
                                {"lp_coef", 8, 4, 0, 0, 6},
                                {"alpha_max_pos", 32, 4},
                                {"alpha_max_neg", 36, 4},
                                {"thresh_gradient", 40, 4}};
constexpr F MAIN_RESAMPLER[] = {{"strength_luma", 4, 1}, {"strength_chroma", 5, 1}};

// The decoder asks the system table first and takes the first match. 0xff04 and 0xff05 are reached
// here because that table has no rows for them; a row added there would hide these.
constexpr CmdLayout LAYOUTS[] = {
    {0x2001, false, "sensor_input_setup", SENSOR_INPUT},
    {0x2002, false, "rgb_gain_adjustment", RGB_GAIN},
    {0x2003, false, "vignette_compensation", VIGNETTE},
    {0x2004, false, "aaa_statistics_setup", AAA_SETUP},
    {0x2005, false, "luma_sharpen_setup", STRENGTH8},
    {0x2006, false, "rgb_to_rgb_setup", RGB_TO_RGB},
    {0x2007, false, "rgb_to_yuv_setup", RGB_TO_YUV},
    {0x2008, false, "gamma_curve_lookup_table_setup", GAMMA},
    {0x2009, false, "noise_filter_setup", STRENGTH8},
    {0x200a, false, "bad_pixel_correct_setup", BAD_PIXEL},
    {0x200b, false, "video_fin_fout_setup", FIN_FOUT},
    {0x200c, false, "cfa_domain_leakage_filter_setup", CFA_LEAKAGE},
    {0x200d, false, "mctf_strength_parameters_setup", MCTF},
    {0x200e, false, "set_slow_shutter_upsampling_rate", SLOW_SHUTTER},
    {0x200f, false, "set_sensor_repeat_frame", REPEAT_FRAME},
    {0x2125, false, "enable_second_stream", SECOND_STREAM},
    {0xf001, false, "cfa_noise_filter_setup", CFA_NOISE},
    {0xf002, false, "digital_gain_sat_level", SAT_LEVEL},
    {0xf003, false, "chroma_median_filter_setup", ENABLE32},
    {0xf004, false, "luma_direction_filter_setup", STRENGTH32},
    {0xf005, false, "luma_sharpeness_setup", LUMA_SHARPNESS},
    {0xf006, false, "main_resampler_bandwidth", MAIN_RESAMPLER},
    {0xf007, false, "cfa_resampler_bandwidth", STRENGTH8},
    {0xff04, false, "aaa_statistics_debug1", AAA_DEBUG1},
    {0xff05, false, "aaa_statistics_debug2", AAA_DEBUG2},
};

}  // namespace

std::span<const CmdLayout> idsp_cmd_layouts() { return LAYOUTS; }

}  // namespace sim::dsp
