// The DSP command builders' common parts: the table of every command the system builds, the
// builders' module record with its parameter buffers and the no-delay area, and the two trace
// switches. The command layouts are in the class headers (dsp_cmd_sys.h and its neighbours).
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

// How a command reaches the DSP.
enum class dsp_cmd_path : uint8_t {
  D,       // the default command queue while the boot configuration is built, else ring 0
  R,       // ring 0 only
  RESET,   // ring 0 with the reset flag: empties the ring and refuses the rest until the switch
  DIRECT,  // written straight into the command area (ring 0 or the temporary buffer when full)
};

// Which switch traces a command.
enum class dsp_cmd_trace : uint8_t { DSP, IDSP, NONE };

struct dsp_cmd_info_t {
  uint32_t code;       // 0: the caller's (the generic command)
  const char* header;  // trace header; a %s in it becomes "#" or "[default_cmd]:"; null: none
  const char* builder;
  uint8_t size;  // bytes handed to the queue
  dsp_cmd_path path;
  dsp_cmd_trace trace;
};

namespace dsp_cmd_table_detail {
using P = dsp_cmd_path;
using T = dsp_cmd_trace;
// clang-format off
inline constexpr dsp_cmd_info_t rows[] = {
    {0x1001, "%s interrupt setup command", "dsp_interrupt_setup_cmd", 8, P::D, T::DSP},
    {0x1002, "%s h264 encode setup command", "dsp_h264_encode_setup_cmd", 76, P::D, T::DSP},
    {0x1003, "%s jpeg encode setup command", "dsp_jpeg_encode_setup_cmd", 32, P::D, T::DSP},
    {0x1004, "h264 decode setup command", "dsp_h264_decode_setup_cmd", 52, P::R, T::DSP},
    {0x1005, "jpeg decode setup command", "dsp_jpeg_decode_setup_cmd", 28, P::R, T::DSP},
    {0x1005, "jpeg decode setup command to reset idsp", "dsp_reset_idsp_cmd", 28, P::R, T::DSP},
    {0x1006, "reset operation command", "dsp_reset_operation_cmd", 4, P::RESET, T::DSP},
    {0x1007, "%s video output restart command", "dsp_video_output_restart_cmd", 4, P::D, T::DSP},
    {0x1008, "vin timer mode command", "dsp_vin_timer_mode_cmd", 8, P::DIRECT, T::DSP},
    {0x1009, "%s chip select command", "dsp_chip_select_cmd", 8, P::D, T::DSP},
    {0x100a, "%s hd echo setup command", "dsp_hd_echo_setup_cmd", 8, P::D, T::DSP},
    {0x100b, "%s system info setup command", "dsp_system_info_setup_cmd", 8, P::D, T::DSP},
    {0x100c, "%s vout switch in eis", "dsp_vout_switch_in_eis_cmd", 8, P::D, T::DSP},
    {0x2001, "%s sensor input setup command", "dsp_sensor_input_setup_cmd", 16, P::D, T::IDSP},
    {0x2002, "%s RGB gain adjustment command", "dsp_rgb_gain_adjustment_cmd", 20, P::D, T::IDSP},
    {0x2003, "%s vignette compensation command", "dsp_vignette_compensation_cmd", 28, P::D, T::IDSP},
    {0x2004, "%s AAA statistics setup command", "dsp_aaa_statistics_setup_cmd", 64, P::D, T::IDSP},
    {0x2005, "%s luma sharpen setup command", "dsp_luma_sharpen_setup_cmd", 8, P::D, T::IDSP},
    {0x2006, "%s RGB to RGB setup command", "dsp_rgb_to_rgb_setup_cmd", 24, P::D, T::IDSP},
    {0x2007, "%s RGB to YUV setup command", "dsp_rgb_to_yuv_setup_cmd", 28, P::D, T::IDSP},
    {0x2008, "%s gamma curve lookup table setup command", "dsp_gamma_curve_lookup_table_setup_cmd", 16, P::D, T::IDSP},
    {0x2009, "%s noise filter setup command", "dsp_noise_filter_setup_cmd", 8, P::D, T::IDSP},
    {0x200a, "%s bad pixel correct setup command", "dsp_bad_pixel_correct_setup_cmd", 76, P::D, T::IDSP},
    {0x200b, "%s video fin fout setup command", "dsp_video_fin_fout_setup_cmd", 8, P::D, T::DSP},
    {0x200c, "%s CFA domain leakage filter setup command", "dsp_cfa_domain_leakage_filter_setup_cmd", 16, P::D, T::IDSP},
    {0x200d, "%s MCTF strength parameters setup command", "dsp_mctf_strength_parameters_setup_cmd", 24, P::D, T::IDSP},
    {0x200e, "Set slow shutter upsampling rate command", "dsp_set_slow_shutter_upsampling_rate_cmd", 8, P::R, T::IDSP},
    {0x200f, "Set sensor repeat frame command", "dsp_set_sensor_repeat_frame_cmd", 8, P::R, T::IDSP},
    {0x2125, "%s enable second stream command", "dsp_enable_second_stream_cmd", 16, P::D, T::DSP},
    {0x3001, "%s video preprocessing command", "dsp_video_preprocessing_cmd", 64, P::D, T::DSP},
    {0x3002, "Fast AAA capture command", "dsp_fast_aaa_capture_cmd", 16, P::R, T::DSP},
    {0x3004, "h264 encode command", "dsp_h264_encode_cmd", 88, P::R, T::DSP},
    {0x3005, "h264 encode from memory command", "dsp_h264_encode_from_memory_cmd", 88, P::R, T::DSP},
    {0x3006, "h264 encode bits fifo update command", "dsp_h264_encode_bits_fifo_update_cmd", 8, P::R, T::DSP},
    {0x3007, "h264 encode_stop command", "dsp_h264_encode_stop_cmd", 8, P::R, T::DSP},
    {0x3008, "adjust frame rate command", "dsp_adjust_frame_rate_cmd", 12, P::R, T::DSP},
    {0x3012, "h264 encode real time param setup command", "dsp_h264_encode_real_time_param_setup_cmd", 16, P::R, T::DSP},
    {0x4001, "# still capture command", "dsp_still_capture_cmd", 80, P::R, T::DSP},
    {0x4002, "still processing from memory command", "dsp_still_processing_from_memory_cmd", 72, P::R, T::DSP},
    {0x4003, "jpeg bits fifo update command", "dsp_jpeg_bits_fifo_update_cmd", 8, P::R, T::DSP},
    {0x4005, "jpeg stop command", "dsp_jpeg_stop_cmd", 4, P::R, T::DSP},
    {0x4006, "MJPEG capture command", "dsp_mjpeg_capture_cmd", 24, P::R, T::DSP},
    {0x4007, "video fin fout command", "dsp_video_fin_fout_cmd", 8, P::R, T::DSP},
    {0x4008, "MJPEG with h264 capture command", "dsp_mjpeg_with_h264_capture_cmd", 8, P::R, T::DSP},
    {0x4009, "OSD insert command", "dsp_osd_insert_cmd", 40, P::R, T::DSP},
    {0x400a, "JPEG with h264 capture command", "dsp_jpeg_with_h264_capture_cmd", 8, P::R, T::DSP},
    {0x4011, "%s cavlc results report command", "dsp_cavlc_results_report_cmd", 128, P::D, T::DSP},
    {0x4013, "OSD blend command", "dsp_osd_blend_cmd", 84, P::R, T::DSP},
    {0x4014, "interval capture command", "dsp_interval_capture_cmd", 12, P::R, T::DSP},
    {0x4017, "adjust pts and rc command", "dsp_adjust_pts_and_rc_cmd", 20, P::R, T::DSP},
    {0x4018, "adjust pts and rc command", "dsp_frame_skip_cmd", 12, P::R, T::DSP},
    {0x5002, "h264 decode command", "dsp_h264_decode_cmd", 32, P::R, T::DSP},
    {0x5003, "jpeg decode command", "dsp_jpeg_decode_cmd", 28, P::R, T::DSP},
    {0x5004, "raw pic decode command", "dsp_raw_pic_decode_cmd", 20, P::R, T::DSP},
    {0x5005, "rescale postproc command", "dsp_rescale_postproc_cmd", 36, P::R, T::DSP},
    {0x5006, nullptr, "dsp_h264_decode_bits_fifo_update_cmd", 16, P::R, T::NONE},
    {0x5007, "h264 playback speed command", "dsp_h264_playback_speed_cmd", 8, P::R, T::DSP},
    {0x5008, "h264 trickplay command", "dsp_h264_trickplay_cmd", 8, P::R, T::DSP},
    {0x5009, "h264 decode stop command", "dsp_h264_decode_stop_cmd", 8, P::R, T::DSP},
    {0x5010, "multi scene decode command", "dsp_multi_scene_decode_cmd", 128, P::R, T::DSP},
    {0x5011, "capture video picture command", "dsp_capture_video_picture_cmd", 40, P::R, T::DSP},
    {0x5012, "JPEG decode freeze command", "dsp_jpeg_decode_freeze_cmd", 8, P::R, T::DSP},
    {0x5013, "H264 decode CFG command", "dsp_h264_decode_cfg_cmd", 8, P::R, T::DSP},
    {0x5014, "capture still picture command", "dsp_capture_still_picture_cmd", 36, P::R, T::DSP},
    {0x5015, "multi scene setup command", "dsp_multi_scene_setup_cmd", 12, P::R, T::DSP},
    {0xf001, "%s cfa noise filter setup command", "dsp_cfa_noise_filter_setup_cmd", 32, P::D, T::IDSP},
    {0xf002, "%s digital gain sat. level command", "dsp_digital_gain_sat_level_cmd", 8, P::D, T::IDSP},
    {0xf003, "%s chroma median filter setup command", "dsp_chroma_median_filter_setup_cmd", 8, P::D, T::IDSP},
    {0xf004, "%s luma direction filter setup command", "dsp_luma_direction_filter_setup_cmd", 8, P::D, T::IDSP},
    {0xf005, "%s luma sharpeness setup command", "dsp_luma_sharpeness_setup_cmd", 44, P::D, T::IDSP},
    {0xf006, "%s main resampler bandwidth command", "dsp_main_resampler_bandwidth_cmd", 8, P::D, T::IDSP},
    {0xf007, "%s CFA resampler bandwidth command", "dsp_cfa_resampler_bandwidth_cmd", 8, P::D, T::IDSP},
    {0xff00, "%s dsp debug_0 command", "dsp_debug_0_cmd", 8, P::D, T::IDSP},
    {0xff01, "%s dsp debug_1 command", "dsp_debug_1_cmd", 8, P::D, T::IDSP},
    {0xff03, "%s dsp special command", "dsp_special_cmd", 16, P::D, T::IDSP},
    {0xff04, "%s AAA statistics debug1 command", "dsp_aaa_statistics_debug1_cmd", 104, P::D, T::IDSP},
    {0xff05, "%s AAA statistics debug2 command", "dsp_aaa_statistics_debug1_cmd", 104, P::D, T::IDSP},
    {0xff06, "%s dsp bad pixel mask cropping", "dsp_bad_pixel_mask_cropping_cmd", 28, P::D, T::IDSP},
    {0xff07, "%s switch vout in encoding command", "dsp_switch_vout_in_encoding_cmd", 8, P::D, T::DSP},
    {0xff08, "%s enable no delay command", "dsp_enable_no_delay_cmd", 16, P::D, T::IDSP},
    {0xff08, "%s disable no delay command", "dsp_disable_no_delay_cmd", 16, P::D, T::IDSP},
    {0xff09, "%s dsp rate control command", "dsp_rate_control_cmd", 8, P::D, T::DSP},
    {0xff0a, nullptr, "dsp_rate_control_value_cmd", 8, P::D, T::NONE},
    {0, "%s set generic command", "dsp_set_generic_cmd", 128, P::D, T::DSP},
};
// clang-format on
}  // namespace dsp_cmd_table_detail

// Every command of the system with its builder, in code order (the generic command last). The
// builders take their size, path and trace switch from here.
inline constexpr std::span<const dsp_cmd_info_t> dsp_cmd_table{dsp_cmd_table_detail::rows};

// The row of a builder; the code tells apart the two commands one builder sends. Asked at compile
// time, a builder or code the table lacks does not compile.
consteval const dsp_cmd_info_t& dsp_cmd_row(std::string_view builder, uint32_t code) {
  for (const auto& r : dsp_cmd_table_detail::rows)
    if (std::string_view{r.builder} == builder && r.code == code) return r;
  throw "no such command in the table";
}

// The builders' parameter buffers: tables the DSP reads by address. Taken once at the DSP
// interface's start-up, cached, 32-byte aligned.
enum : uint32_t {
  DSP_CMD_BUF_QMATRIX = 0,   // 128 bytes: the JPEG quantisation matrix
  DSP_CMD_BUF_GAMMA = 1,     // 1 to 3, 512 bytes each: tone curves red, green, blue
  DSP_CMD_BUF_VIGNETTE_A = 4,  // 4 to 7, 2048 bytes each: vignette gains R, Ge, Go, B, set A
  DSP_CMD_BUF_VIGNETTE_B = 8,  // 8 to 11: the same, set B
  DSP_CMD_BUF_NUM = 12,
};
inline constexpr uint32_t dsp_cmd_buf_size(uint32_t i) {
  return i == DSP_CMD_BUF_QMATRIX ? 128 : i < DSP_CMD_BUF_VIGNETTE_A ? 512 : 2048;
}

// The no-delay area: four 32-byte slots the DSP reads directly at every frame once the area is
// handed over, then room the DSP keeps for itself.
inline constexpr uint32_t DSP_NO_DELAY_AREA_SIZE = 3072;
inline constexpr uint32_t DSP_NO_DELAY_SLOT_SIZE = 32;
inline constexpr uint32_t DSP_NO_DELAY_SLOTS = 4;
// Mask bits (and slot numbers) of the no-delay groups.
enum : uint8_t {
  DSP_NO_DELAY_BAYER = 1u << 0,
  DSP_NO_DELAY_EIS_CROP = 1u << 1,
  DSP_NO_DELAY_WB_GAIN = 1u << 2,
  DSP_NO_DELAY_BAD_PIXEL = 1u << 3,
};

// The builders' module record. Addresses are ARM addresses.
struct dsp_cmd_builder_state {
  uint8_t no_delay_mask;
  int32_t last_result;  // of the latest queueing by any builder
  uint32_t dsp_cmd_log;
  uint32_t idsp_cmd_log;
  uint32_t no_delay_ready;
  uint32_t no_delay_slot[DSP_NO_DELAY_SLOTS];
  uint32_t cmd_buf[DSP_CMD_BUF_NUM];
};
const dsp_cmd_builder_state* dsp_cmd_state_get();

// Takes the parameter buffers (the first call only; they live as long as the system). -1 when
// the pool cannot give them: the builders that need one then refuse.
int iav_alloc_cmd_bufs();

// Trace switches.
void iav_set_dsp_cmd_log(int on);
void iav_set_idsp_cmd_log(int on);
int iav_dsp_cmd_log_on();
// The start of the no-delay area; 0 before it exists.
uint32_t iav_get_no_delay_area();

// The default-configuration switch of the boot: while it is on, "D" builders append to the
// default command queue instead of ring 0.
int iav_default_cmd_building();
void iav_default_cmd_building_set(int on);
