// The DSP's reading of the system (0x1xxx) and special (0xffxx) commands.
#include "cmd_layout.h"

namespace sim::dsp {

namespace {

using F = FieldLayout;

constexpr F INTERRUPT_SETUP[] = {{"vin_int", 4, 1}, {"int_setting", 5, 1}};

// The word at byte 16 holds six fields. 0x16010203 gives vbr_setting 3, allow_I_adv 2, cpb_buf_idc
// 1, en_panic_rc 2, cpb_cmp_idc 1 and fast_rc_idc 1. Byte 75 is split as well: 0xa8 gives
// custom_level_idc 40 and frame_rate_mode 1, and its bit 6 is not reported. vout_frame_rate is
// delivered as a whole byte, whose top bit CmdConfig separates as a flag.
constexpr F H264_ENCODE_SETUP[] = {
    {"mode", 4, 1},
    {"M", 5, 1},
    {"N", 6, 1},
    {"quality", 7, 1},
    {"average_bitrate", 8, 4},
    {"vbr_cntl", 12, 4},
    {"vbr_setting", 16, 4, 0, 8},
    {"allow_I_adv", 16, 4, 8, 8},
    {"cpb_buf_idc", 16, 4, 16, 8},
    {"en_panic_rc", 16, 4, 24, 2},
    {"cpb_cmp_idc", 16, 4, 26, 2},
    {"fast_rc_idc", 16, 4, 28, 4},
    {"target_storage_space", 20, 4},
    {"bits_fifo_base", 24, 4},
    {"bits_fifo_limit", 28, 4},
    {"info_fifo_base", 32, 4},
    {"info_fifo_limit", 36, 4},
    {"audio_in_freq", 40, 1},
    {"vin_frame_rate", 41, 1},
    {"vout_frame_rate", 42, 1},
    {"frame_sync", 43, 1},
    {"initial_fade_in_gain", 44, 2},
    {"final_fade_out_gain", 46, 2},
    {"idr_interval", 48, 4},
    {"cpb_user_size", 52, 4},
    {"pjpg_bits_fifo_base", 56, 4},
    {"pjpg_bits_fifo_limit", 60, 4},
    {"vbr_cbp_rate", 64, 4},
    {"qp_min_on_I", 68, 1},
    {"qp_max_on_I", 69, 1},
    {"qp_min_on_P", 70, 1},
    {"qp_max_on_P", 71, 1},
    {"qp_min_on_B", 72, 1},
    {"qp_max_on_B", 73, 1},
    {"force_intlc_tb_iframe", 74, 1},
    {"custom_level_idc", 75, 1, 0, 6},
    {"frame_rate_mode", 75, 1, 7, 1},
};

// Bytes 5 to 7 belong to no field; the FIFO addresses start at byte 8.
constexpr F JPEG_ENCODE_SETUP[] = {
    {"chroma_format", 4, 1},     {"bits_fifo_base", 8, 4},     {"bits_fifo_limit", 12, 4},
    {"info_fifo_base", 16, 4},   {"info_fifo_limit", 20, 4},   {"quant_matrix_addr", 24, 4},
    {"frame_rate", 28, 1},
};

// The fade-in and fade-out groups are five words each with the same order, starting at bytes 12
// and 32.
constexpr F H264_DECODE_SETUP[] = {
    {"bits_fifo_base", 4, 4},         {"bits_fifo_limit", 8, 4},
    {"fade_in_pic_addr", 12, 4},      {"fade_in_pic_pitch", 16, 4},
    {"fade_in_alpha_start", 20, 4},   {"fade_in_alpha_step", 24, 4},
    {"fade_in_total_frames", 28, 4},  {"fade_out_pic_addr", 32, 4},
    {"fade_out_pic_pitch", 36, 4},    {"fade_out_alpha_start", 40, 4},
    {"fade_out_alpha_step", 44, 4},   {"fade_out_total_frames", 48, 4},
};

constexpr F JPEG_DECODE_SETUP[] = {
    {"bits_fifo_base", 4, 4},          {"bits_fifo_limit", 8, 4},
    {"cross_fade_alpha_start", 12, 4}, {"cross_fade_alpha_step", 16, 4},
    {"cross_fade_total_frames", 20, 4}, {"background_y", 24, 1},
    {"background_cb", 25, 1},          {"background_cr", 26, 1},
};

constexpr F TIMER_MODE[] = {{"timer_scaler", 4, 1}};
constexpr F CHIP_SELECT[] = {{"chip_type", 4, 1}};
// Shared by 0x100a, 0x100c and 0xff07, which differ in meaning but not in layout.
constexpr F ENABLE[] = {{"enable", 4, 1}};
constexpr F SYSTEM_INFO[] = {{"preview_type", 4, 1}, {"slow_shutter_possible", 5, 1}, {"lcd_rotate", 6, 1}};
constexpr F DEBUG[] = {{"dram_addr", 4, 4}};
constexpr F SPECIAL[] = {{"p0", 4, 4}, {"p1", 8, 4}, {"p2", 12, 4}};
constexpr F BAD_PIXEL_CROP[] = {{"enable", 4, 1}, {"offset_horiz", 6, 2}, {"offset_vert", 8, 2}};
// CmdConfig uses the enable byte as a bit mask of parameter groups and dram_address as the base of
// the block that holds them. The command itself carries none of the parameters.
constexpr F NO_DELAY[] = {{"enable", 4, 1}, {"dram_address", 8, 4}};
constexpr F RATE_CONTROL[] = {{"sel", 4, 1}};
constexpr F RATE_CONTROL_VALUE[] = {{"value", 4, 4}};

// Only 0x1002 carries a stream in this table, so for the other rows a set bit among 24-31 of word
// 0 prevents a match. 0x1006 and 0x1007 have no parameters and decode to a bare name.
constexpr CmdLayout LAYOUTS[] = {
    {0x1001, false, "interrupt_setup", INTERRUPT_SETUP},
    {0x1002, true, "h264_encode_setup", H264_ENCODE_SETUP},
    {0x1003, false, "jpeg_encode_setup", JPEG_ENCODE_SETUP},
    {0x1004, false, "h264_decode_setup", H264_DECODE_SETUP},
    {0x1005, false, "jpeg_decode_setup", JPEG_DECODE_SETUP},
    {0x1006, false, "reset_operation", {}},
    {0x1007, false, "video_output_restart", {}},
    {0x1008, false, "vin_timer_mode", TIMER_MODE},
    {0x1009, false, "chip_select", CHIP_SELECT},
    {0x100a, false, "hd_echo_setup", ENABLE},
    {0x100b, false, "system_info_setup", SYSTEM_INFO},
    {0x100c, false, "vout_switch_in_eis", ENABLE},
    {0xff00, false, "debug_0", DEBUG},
    {0xff01, false, "debug_1", DEBUG},
    {0xff03, false, "special", SPECIAL},
    {0xff06, false, "bad_pixel_mask_cropping", BAD_PIXEL_CROP},
    {0xff07, false, "switch_vout_in_encoding", ENABLE},
    {0xff08, false, "no_delay", NO_DELAY},
    {0xff09, false, "rate_control", RATE_CONTROL},
    {0xff0a, false, "rate_control_value", RATE_CONTROL_VALUE},
};

}  // namespace

std::span<const CmdLayout> sys_cmd_layouts() { return LAYOUTS; }

}  // namespace sim::dsp
