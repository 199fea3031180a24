// What the DSP model keeps of the set-up commands it has read: each H.264 stream's encode
// configuration, the JPEG encode and the decode set-ups, the chip type, the no-delay area and
// the parameters read from its enabled slots at every frame, and the rate control. The model's
// core hands it every command it acts on (apply_command) and calls read_no_delay() once per
// frame. It reads only command bytes and the memory their addresses name.
#pragma once
#include <array>
#include <cstdint>
#include <map>

#include "sim/dsp_io.h"

namespace sim::dsp {

struct EncodeStreamConfig {
  uint8_t mode = 0, M = 0, N = 0, quality = 0;
  uint32_t average_bitrate = 0, vbr_cntl = 0;
  uint8_t vbr_setting = 0, allow_I_adv = 0, cpb_buf_idc = 0;
  uint8_t en_panic_rc = 0, cpb_cmp_idc = 0, fast_rc_idc = 0;
  uint32_t target_storage_space = 0;
  // FIFOs as DSP addresses; the picture-JPEG override is already in bits_fifo_*.
  uint32_t bits_fifo_base = 0, bits_fifo_limit = 0, info_fifo_base = 0, info_fifo_limit = 0;
  uint32_t pjpg_bits_fifo_base = 0, pjpg_bits_fifo_limit = 0;
  uint8_t audio_in_freq = 0;
  uint8_t vin_frame_rate = 0;
  uint8_t vout_frame_rate = 0;  // bits 0-6
  bool vout_rate_flag = false;  // bit 7 of the VOUT frame-rate byte
  uint8_t frame_sync = 0;
  uint16_t initial_fade_in_gain = 0, final_fade_out_gain = 0;
  uint32_t idr_interval = 0, cpb_user_size = 0, vbr_cbp_rate = 0;
  uint8_t qp_min_on_I = 0, qp_max_on_I = 0, qp_min_on_P = 0, qp_max_on_P = 0;
  uint8_t qp_min_on_B = 0, qp_max_on_B = 0;
  uint8_t force_intlc_tb_iframe = 0;
  uint8_t custom_level_idc = 0;
  uint8_t frame_rate_mode = 0;
};

struct JpegEncodeConfig {
  bool set = false;
  uint8_t chroma_format = 0, frame_rate = 0;
  uint32_t bits_fifo_base = 0, bits_fifo_limit = 0, info_fifo_base = 0, info_fifo_limit = 0;
  uint32_t quant_matrix_addr = 0;
  std::array<uint8_t, 128> quant_matrix{};  // read through the command's address when it came
};

struct H264DecodeConfig {
  bool set = false;
  uint32_t bits_fifo_base = 0, bits_fifo_limit = 0;
  struct Fade {
    uint32_t pic_addr = 0, pic_pitch = 0, alpha_start = 0, alpha_step = 0, total_frames = 0;
  } fade_in, fade_out;
};

struct JpegDecodeConfig {
  bool set = false;
  uint32_t bits_fifo_base = 0, bits_fifo_limit = 0;
  uint32_t alpha_start = 0, alpha_step = 0, total_frames = 0;
  uint8_t background_y = 0, background_cb = 0, background_cr = 0;
};

// The no-delay slots as the DSP last read them.
struct NoDelayParams {
  uint32_t bayerpattern = 0;
  std::array<uint32_t, 6> eis{};  // x_direct, y_direct, vector x, y, max VIN width, height
  uint32_t r_gain = 0, g_odd_row_gain = 0, g_even_row_gain = 0, b_gain = 0;
  std::array<uint32_t, 4> bad_pixel{};  // mask address, rows, pitch per row, columns
  uint64_t reads = 0;  // frames at which an enabled slot was read
};

// The statistics set-up of 0x2004 (and of 0xff04/0xff05, whose filter fields are traced only):
// enables and the AE/AWB and AF tile layouts as last programmed.
struct StatConfig {
  bool set = false;
  uint8_t ae_awb_enb = 0, histogram_enb = 0, af_enb = 0;
  uint16_t cols = 0, rows = 0, col_start = 0, row_start = 0, tile_w = 0, tile_h = 0;
  uint32_t pix_min = 0, pix_max = 0;
  uint16_t rgb_shift = 0, y_shift = 0, min_max_shift = 0;
  uint16_t af_cols = 0, af_rows = 0, af_col_start = 0, af_row_start = 0, af_w = 0, af_h = 0;
  uint16_t af_fv_shift = 0;
  bool operator==(const StatConfig&) const = default;
};

// The video input path of 0x3001: sizes, zoom (16.16 fixed, 0x10000 = 1.0) and the input rate.
struct PreprocConfig {
  bool set = false;
  uint8_t vin_frame_rate = 0, vin_frame_rate_ext = 0, vdsp_int_factor = 1;
  uint16_t vidcap_w = 0, vidcap_h = 0, main_w = 0, main_h = 0;
  uint16_t encode_w = 0, encode_h = 0, encode_x = 0, encode_y = 0, preview_w = 0, preview_h = 0;
  uint32_t input_center_x = 0, input_center_y = 0;  // 16.16 capture pixels; 0: the middle
  uint32_t zoom_factor_x = 0, zoom_factor_y = 0;    // 0: 1.0
};

// The encode command 0x3004 of one stream: what the encoder takes of it.
struct EncodeStartConfig {
  uint32_t start_encode_frame_no = 0, encode_duration = 0;
  int8_t alpha = 0, beta = 0;
  uint8_t en_loop_filter = 0;
  uint8_t frame_cropping_flag = 0;
  uint16_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  uint8_t num_ref_frame = 0;
  uint16_t vui_flags = 0;
  uint8_t aspect_ratio_idc = 0;
  uint16_t sar_width = 0, sar_height = 0;
  uint8_t video_format = 0, colour_primaries = 0, transfer_characteristics = 0, matrix_coefficients = 0;
  uint8_t chroma_loc_top = 0, chroma_loc_bottom = 0;
  uint8_t max_bytes_per_pic_denom = 0, max_bits_per_mb_denom = 0;
  uint8_t log2_max_mv_length_horizontal = 0, log2_max_mv_length_vertical = 0;
  uint16_t num_reorder_frames = 0, max_dec_frame_buffering = 0;
};

// The image settings that the model applies to its pictures.
struct ImageConfig {
  bool gains_set = false;
  uint32_t r_gain = 0, g_even_gain = 0, g_odd_gain = 0, b_gain = 0;  // 4096 = 1.0
  bool vignette_on = false;
  uint8_t vignette_tile_size = 0;  // bit 1: 128-pixel columns, bit 0: 128-pixel rows
  uint8_t vignette[4][2048] = {};  // read through the command's addresses when it came
  bool rgb_matrix_set = false;
  int16_t rgb_matrix[9] = {};  // RGB to RGB, 1024 = 1.0
  bool yuv_matrix_set = false;
  int16_t yuv_matrix[9] = {};
  int16_t yuv_offset[3] = {};
  bool tone_set = false;
  uint16_t tone[3][256] = {};  // read through the command's addresses when it came
  uint16_t fade_in_duration = 0, fade_out_duration = 0;  // frames
  uint8_t fade_cmd = 0;         // 0x4007: 1 fade in, 2 fade out
  uint32_t fade_cmds = 0;       // 0x4007 commands seen
  // 0x200a: the bad-pixel map (one bit a pixel, least significant first, rows of `pitch` bytes)
  // at the read-out's window origin; 0: no correction.
  uint32_t bad_pixel_map = 0, bad_pixel_pitch = 0, bad_pixel_w = 0, bad_pixel_h = 0;
};

class CmdConfig {
 public:
  // Keeps what one command configures; commands it does not keep are left to the trace.
  void apply_command(const Cmd& cmd);
  // Once per frame: reads the enabled slots of the no-delay area.
  void read_no_delay();
  // Forgets everything (the DSP is reset).
  void reset() { *this = CmdConfig{}; }

  // Key of a stream: channel * 4 + stream.
  static constexpr uint32_t stream_key(uint32_t channel, uint32_t stream) {
    return channel * 4 + stream;
  }
  const EncodeStreamConfig* encode_stream(uint32_t channel, uint32_t stream) const;
  const std::map<uint32_t, EncodeStreamConfig>& encode_streams() const { return streams_; }
  const JpegEncodeConfig& jpeg_encode() const { return jpeg_enc_; }
  const H264DecodeConfig& h264_decode() const { return h264_dec_; }
  const JpegDecodeConfig& jpeg_decode() const { return jpeg_dec_; }
  // -1 until a chip select came.
  int chip_type() const { return chip_type_; }
  uint32_t no_delay_area() const { return no_delay_area_; }  // DSP address; 0: none
  uint8_t no_delay_mask() const { return no_delay_mask_; }
  const NoDelayParams& no_delay() const { return no_delay_; }
  uint8_t rate_control_sel() const { return rc_sel_; }
  uint32_t rate_control_value() const { return rc_value_; }
  uint32_t rate_control_values() const { return rc_values_; }  // 0xff0a commands seen
  const PreprocConfig& preproc() const { return preproc_; }
  const EncodeStartConfig* encode_start(uint32_t channel, uint32_t stream) const;
  const ImageConfig& image() const { return image_; }
  // The statistics FIFO of 0x2004 (DSP addresses; 0: none).
  uint32_t stat_fifo_base() const { return stat_base_; }
  uint32_t stat_fifo_limit() const { return stat_limit_; }
  const StatConfig& stat() const { return stat_; }
  // 0x3008: of every get + drop input frames, the first get are encoded.
  uint32_t frame_rate_get() const { return fr_get_; }
  uint32_t frame_rate_drop() const { return fr_drop_; }
  // 0x2125: the second stream's encode size.
  uint16_t second_stream_w() const { return second_w_; }
  uint16_t second_stream_h() const { return second_h_; }

 private:
  std::map<uint32_t, EncodeStreamConfig> streams_;
  JpegEncodeConfig jpeg_enc_;
  H264DecodeConfig h264_dec_;
  JpegDecodeConfig jpeg_dec_;
  int chip_type_ = -1;
  uint32_t no_delay_area_ = 0;
  uint8_t no_delay_mask_ = 0;
  NoDelayParams no_delay_;
  uint8_t rc_sel_ = 0;
  uint32_t rc_value_ = 0, rc_values_ = 0;
  PreprocConfig preproc_;
  std::map<uint32_t, EncodeStartConfig> starts_;
  ImageConfig image_;
  uint32_t stat_base_ = 0, stat_limit_ = 0;
  StatConfig stat_;
  uint32_t fr_get_ = 0, fr_drop_ = 0;
  uint16_t second_w_ = 0, second_h_ = 0;
};

}  // namespace sim::dsp
