// What the DSP model keeps of the set-up commands, read through its own decoding of each command.
#include <cstring>
#include <string>
#include <string_view>

#include "sim/dsp_cmd_decode.h"
#include "sim/dsp_cmd_state.h"

namespace sim::dsp {

namespace {

// The low `bits` bits of v as a two's complement number.
int16_t sign_extend(uint32_t v, int bits) {
  const uint32_t m = 1u << (bits - 1);
  // Clears everything above the field, so stray upper bits in the 16-bit unit cannot change the
  // result.
  v &= (1u << bits) - 1;
  // Flipping the sign bit and subtracting its weight gives the signed value: for 9 bits, 0x1ff
  // becomes 0xff, and 0xff - 0x100 is -1. The result fits int16_t for widths up to 16.
  return static_cast<int16_t>(static_cast<int32_t>(v ^ m) - static_cast<int32_t>(m));
}

// The named fields of one decoded command.
struct Fields {
  // Held by reference, so the decoding must outlive this view; in apply_command both are locals of
  // the same call.
  const CmdDecoding& d;
  uint32_t operator[](std::string_view name) const {
    for (const CmdField& f : d.fields)
      if (f.name == name) return f.value;
    // A name the layout does not define reads as 0, the same as a field that holds 0. The strings
    // used below therefore have to match the layout tables letter for letter.
    return 0;
  }
  uint8_t u8(std::string_view name) const { return static_cast<uint8_t>((*this)[name]); }
  uint16_t u16(std::string_view name) const { return static_cast<uint16_t>((*this)[name]); }
};

uint32_t word_at(uint32_t dsp_addr) {
  uint32_t v;
  // Copying the bytes avoids any alignment demand on the address. The word is taken in the byte
  // order of the host.
  std::memcpy(&v, dsp_mem(dsp_addr, 4), 4);
  return v;
}

// Slot offsets and mask bits of the no-delay groups.
constexpr uint32_t SLOT_BAYER = 0, SLOT_EIS = 32, SLOT_WB = 64, SLOT_BAD_PIXEL = 96;
// Each bit of the no-delay mask selects the group at the slot offset of the same name above.
constexpr uint8_t BIT_BAYER = 1, BIT_EIS = 2, BIT_WB = 4, BIT_BAD_PIXEL = 8;

}  // namespace

// Returns null until a 0x1002 command has named this channel and stream. The lookup uses find and
// so adds no entry, unlike the operator[] in apply_command.
const EncodeStreamConfig* CmdConfig::encode_stream(uint32_t channel, uint32_t stream) const {
  const auto it = streams_.find(stream_key(channel, stream));
  return it == streams_.end() ? nullptr : &it->second;
}

// Works like encode_stream, but on the entries stored by 0x3004. The two maps are filled
// independently, so one may have an entry where the other has none.
const EncodeStartConfig* CmdConfig::encode_start(uint32_t channel, uint32_t stream) const {
  const auto it = starts_.find(stream_key(channel, stream));
  return it == starts_.end() ? nullptr : &it->second;
}

// Decodes the slot by the layout tables, then copies the fields of the commands it knows into the
// stored configuration. A later command of the same kind overwrites the values it carries. A
// command that decodes but has no case here changes nothing.
void CmdConfig::apply_command(const Cmd& cmd) {
  CmdDecoding d;
  if (!decode_command(cmd, &d)) {
    // The layout of 0x4007 requires an exact word 0, so a value such as 0x01004007 fails to
    // decode. Comparing the low 24 bits still recognizes the fade trigger; other undecoded
    // commands are dropped.
    if ((cmd_code(cmd) & 0xffffff) == 0x4007) {
      image_.fade_cmd = cmd[4];
      ++image_.fade_cmds;
    }
    return;
  }
  const Fields f{d};
  // Removes the channel and stream bits, so 0x41001002 reaches the case for 0x1002.
  const uint32_t code = d.code & 0xffffff;
  switch (code) {
    case 0x1002: {
      // The first set-up for a channel and stream creates the entry, and a repeated one updates
      // the same entry. The key function must be the one encode_stream uses, or the lookup would
      // miss.
      EncodeStreamConfig& s = streams_[stream_key(f["channel"], f["stream"])];
      s.mode = f.u8("mode");
      s.M = f.u8("M");
      s.N = f.u8("N");
      s.quality = f.u8("quality");
      s.average_bitrate = f["average_bitrate"];
      s.vbr_cntl = f["vbr_cntl"];
      s.vbr_setting = f.u8("vbr_setting");
      s.allow_I_adv = f.u8("allow_I_adv");
      s.cpb_buf_idc = f.u8("cpb_buf_idc");
      s.en_panic_rc = f.u8("en_panic_rc");
      s.cpb_cmp_idc = f.u8("cpb_cmp_idc");
      s.fast_rc_idc = f.u8("fast_rc_idc");
      s.target_storage_space = f["target_storage_space"];
      s.bits_fifo_base = f["bits_fifo_base"];
      s.bits_fifo_limit = f["bits_fifo_limit"];
      s.info_fifo_base = f["info_fifo_base"];
      s.info_fifo_limit = f["info_fifo_limit"];
      s.pjpg_bits_fifo_base = f["pjpg_bits_fifo_base"];
      s.pjpg_bits_fifo_limit = f["pjpg_bits_fifo_limit"];
      s.audio_in_freq = f.u8("audio_in_freq");
      s.vin_frame_rate = f.u8("vin_frame_rate");
      // The byte holds a rate in its low seven bits and a flag in the top bit: 0x9e is stored as
      // rate 30 with the flag set.
      s.vout_frame_rate = f.u8("vout_frame_rate") & 0x7f;
      s.vout_rate_flag = (f["vout_frame_rate"] & 0x80) != 0;
      s.frame_sync = f.u8("frame_sync");
      s.initial_fade_in_gain = f.u16("initial_fade_in_gain");
      s.final_fade_out_gain = f.u16("final_fade_out_gain");
      s.idr_interval = f["idr_interval"];
      s.cpb_user_size = f["cpb_user_size"];
      s.vbr_cbp_rate = f["vbr_cbp_rate"];
      s.qp_min_on_I = f.u8("qp_min_on_I");
      s.qp_max_on_I = f.u8("qp_max_on_I");
      s.qp_min_on_P = f.u8("qp_min_on_P");
      s.qp_max_on_P = f.u8("qp_max_on_P");
      s.qp_min_on_B = f.u8("qp_min_on_B");
      s.qp_max_on_B = f.u8("qp_max_on_B");
      s.force_intlc_tb_iframe = f.u8("force_intlc_tb_iframe");
      s.custom_level_idc = f.u8("custom_level_idc");
      s.frame_rate_mode = f.u8("frame_rate_mode");
      break;
    }
    case 0x1003: {
      JpegEncodeConfig& j = jpeg_enc_;
      j.set = true;
      j.chroma_format = f.u8("chroma_format");
      j.frame_rate = f.u8("frame_rate");
      j.bits_fifo_base = f["bits_fifo_base"];
      j.bits_fifo_limit = f["bits_fifo_limit"];
      j.info_fifo_base = f["info_fifo_base"];
      j.info_fifo_limit = f["info_fifo_limit"];
      j.quant_matrix_addr = f["quant_matrix_addr"];
      // The 128 bytes are copied when the command is applied, so later writes to that memory do
      // not alter the stored matrix. Address 0 clears the matrix, so nothing remains from an
      // earlier set-up.
      if (j.quant_matrix_addr)
        std::memcpy(j.quant_matrix.data(), dsp_mem(j.quant_matrix_addr, 128), 128);
      else
        j.quant_matrix.fill(0);
      break;
    }
    case 0x1004: {
      H264DecodeConfig& h = h264_dec_;
      h.set = true;
      h.bits_fifo_base = f["bits_fifo_base"];
      h.bits_fifo_limit = f["bits_fifo_limit"];
      // The braces fill the members by position, in the same order for both fades: picture
      // address, pitch, alpha start, alpha step, frame count.
      h.fade_in = {f["fade_in_pic_addr"], f["fade_in_pic_pitch"], f["fade_in_alpha_start"],
                   f["fade_in_alpha_step"], f["fade_in_total_frames"]};
      h.fade_out = {f["fade_out_pic_addr"], f["fade_out_pic_pitch"], f["fade_out_alpha_start"],
                    f["fade_out_alpha_step"], f["fade_out_total_frames"]};
      break;
    }
    case 0x1005: {
      JpegDecodeConfig& j = jpeg_dec_;
      j.set = true;
      j.bits_fifo_base = f["bits_fifo_base"];
      j.bits_fifo_limit = f["bits_fifo_limit"];
      j.alpha_start = f["cross_fade_alpha_start"];
      j.alpha_step = f["cross_fade_alpha_step"];
      j.total_frames = f["cross_fade_total_frames"];
      j.background_y = f.u8("background_y");
      j.background_cb = f.u8("background_cb");
      j.background_cr = f.u8("background_cr");
      break;
    }
    case 0x1009: chip_type_ = f.u8("chip_type"); break;
    case 0x2002:
      image_.gains_set = true;
      image_.r_gain = f["r_gain"];
      image_.g_even_gain = f["g_even_gain"];
      image_.g_odd_gain = f["g_odd_gain"];
      image_.b_gain = f["b_gain"];
      break;
    case 0x2004:
    case 0xff04:
    // The three statistics commands write the same state, so the last one applied wins. The filter
    // settings that the debug commands add are not kept.
    case 0xff05: {
      // The addresses are reduced by DSP_ADDR_MASK before they are stored, so users of stat_base_
      // and stat_limit_ get masked values.
      stat_base_ = f["data_fifo_base"] & DSP_ADDR_MASK;
      stat_limit_ = f["data_fifo_limit"] & DSP_ADDR_MASK;
      StatConfig& a = stat_;
      a.set = true;
      a.ae_awb_enb = f.u8("ae_awb_enb");
      a.histogram_enb = f.u8("histogram_enb");
      a.af_enb = f.u8("af_enb");
      a.cols = f.u16("ae_awb_tile_num_col");
      a.rows = f.u16("ae_awb_tile_num_row");
      a.col_start = f.u16("ae_awb_tile_col_start");
      a.row_start = f.u16("ae_awb_tile_row_start");
      a.tile_w = f.u16("ae_awb_tile_width");
      a.tile_h = f.u16("ae_awb_tile_height");
      a.pix_min = f["ae_awb_pix_min_value"];
      a.pix_max = f["ae_awb_pix_max_value"];
      a.rgb_shift = f.u16("ae_awb_tile_rgb_shift");
      a.y_shift = f.u16("ae_awb_tile_y_shift");
      a.min_max_shift = f.u16("ae_awb_tile_min_max_shift");
      a.af_cols = f.u16("af_tile_num_col");
      a.af_rows = f.u16("af_tile_num_row");
      a.af_col_start = f.u16("af_tile_col_start");
      a.af_row_start = f.u16("af_tile_row_start");
      a.af_w = f.u16("af_tile_width");
      a.af_h = f.u16("af_tile_height");
      a.af_fv_shift = f.u16("af_tile_focus_value_shift");
      break;
    }
    case 0x2003: {
      const char* names[4] = {"tile_gain_addr_red", "tile_gain_addr_green_even",
                              "tile_gain_addr_green_odd", "tile_gain_addr_blue"};
      image_.vignette_on = f["enable"] != 0;
      image_.vignette_tile_size = static_cast<uint8_t>(f["tile_size"]);
      // The index c runs red, green even, green odd, blue. An address of 0 skips the copy and
      // leaves the earlier table of that colour in place, unlike the quantization matrix of
      // 0x1003, which is cleared.
      for (int c = 0; c < 4; ++c)
        if (const uint32_t a = f[names[c]]) std::memcpy(image_.vignette[c], dsp_mem(a, 2048), 2048);
      break;
    }
    case 0x2006:
      image_.rgb_matrix_set = true;
      // The decoder appends an index to array names, so each coefficient is fetched by a built
      // name such as "matrix_values[3]". All 16 bits count as a signed number here: 0xffff is
      // stored as -1.
      for (int i = 0; i < 9; ++i)
        image_.rgb_matrix[i] =
            static_cast<int16_t>(f.u16("matrix_values[" + std::to_string(i) + "]"));
      break;
    case 0x2007:
      image_.yuv_matrix_set = true;
      // The DSP reads the coefficients as 13-bit, y_offset as 11-bit and the chroma offsets as
      // 9-bit two's complement numbers.
      for (int i = 0; i < 9; ++i)
        image_.yuv_matrix[i] = sign_extend(f.u16("matrix_values[" + std::to_string(i) + "]"), 13);
      // With 11 bits, a raw 0x7f0 is 2032 - 2048 = -16.
      image_.yuv_offset[0] = sign_extend(f.u16("y_offset"), 11);
      image_.yuv_offset[1] = sign_extend(f.u16("u_offset"), 9);
      image_.yuv_offset[2] = sign_extend(f.u16("v_offset"), 9);
      break;
    case 0x2008: {
      const char* names[3] = {"tone_curve_addr_red", "tone_curve_addr_green", "tone_curve_addr_blue"};
      image_.tone_set = true;
      for (int c = 0; c < 3; ++c) {
        const uint32_t a = f[names[c]];
        // As with the vignette tables, a zero address leaves the previous curve of that colour as
        // it was, while tone_set becomes true either way.
        if (a) std::memcpy(image_.tone[c], dsp_mem(a, 512), 512);
      }
      break;
    }
    case 0x200a:
      // The map stays in DSP memory; just its masked address, pitch and window size are recorded,
      // with no copy of the contents.
      image_.bad_pixel_map = f["bad_pixel_input_addr"] & DSP_ADDR_MASK;
      image_.bad_pixel_pitch = f["bad_pixel_input_pitch"];
      image_.bad_pixel_w = f["window_width"];
      image_.bad_pixel_h = f["window_height"];
      break;
    case 0x200b:
      image_.fade_in_duration = f.u16("fade_in_duration");
      image_.fade_out_duration = f.u16("fade_out_duration");
      break;
    case 0x2125:
      second_w_ = f.u16("encode_width");
      second_h_ = f.u16("encode_height");
      break;
    case 0x3001: {
      PreprocConfig& p = preproc_;
      p.set = true;
      p.vin_frame_rate = f.u8("vin_frame_rate");
      p.vin_frame_rate_ext = f.u8("vin_frame_rate_ext");
      p.vdsp_int_factor = f.u8("vdsp_int_factor");
      p.vidcap_w = f.u16("vidcap_w");
      p.vidcap_h = f.u16("vidcap_h");
      p.main_w = f.u16("main_w");
      p.main_h = f.u16("main_h");
      p.encode_w = f.u16("encode_w");
      p.encode_h = f.u16("encode_h");
      p.encode_x = f.u16("encode_x");
      p.encode_y = f.u16("encode_y");
      p.preview_w = f.u16("preview_w");
      p.preview_h = f.u16("preview_h");
      p.input_center_x = f["input_center_x"];
      p.input_center_y = f["input_center_y"];
      p.zoom_factor_x = f["zoom_factor_x"];
      p.zoom_factor_y = f["zoom_factor_y"];
      break;
    }
    case 0x3004: {
      // Kept in a map apart from the set-up entries but under the same kind of key, so a start is
      // recorded even if no set-up for that stream came before.
      EncodeStartConfig& e = starts_[stream_key(f["channel"], f["stream"])];
      e.start_encode_frame_no = f["start_encode_frame_no"];
      e.encode_duration = f["encode_duration"];
      // The decoder delivers an unsigned byte; the cast restores the sign, so 0xfa is stored as
      // -6.
      e.alpha = static_cast<int8_t>(f.u8("alpha"));
      e.beta = static_cast<int8_t>(f.u8("beta"));
      e.en_loop_filter = f.u8("en_loop_filter");
      e.frame_cropping_flag = f.u8("frame_cropping_flag");
      e.crop_left = f.u16("frame_crop_left_offset");
      e.crop_right = f.u16("frame_crop_right_offset");
      e.crop_top = f.u16("frame_crop_top_offset");
      e.crop_bottom = f.u16("frame_crop_bottom_offset");
      e.num_ref_frame = f.u8("num_ref_frame");
      // These flags are taken from the raw slot as one little-endian 16-bit value, not by field
      // name: bytes 0x05 and 0x01 give 0x0105. A change to the layout table does not reach this
      // line.
      e.vui_flags = static_cast<uint16_t>(cmd[48] | cmd[49] << 8);
      e.aspect_ratio_idc = f.u8("aspect_ratio_idc");
      e.sar_width = f.u16("SAR_width");
      e.sar_height = f.u16("SAR_height");
      e.video_format = f.u8("video_format");
      e.colour_primaries = f.u8("colour_primaries");
      e.transfer_characteristics = f.u8("transfer_characteristics");
      e.matrix_coefficients = f.u8("matrix_coefficients");
      e.chroma_loc_top = f.u8("chroma_sample_loc_type_top_field");
      e.chroma_loc_bottom = f.u8("chroma_sample_loc_type_bottom_field");
      e.max_bytes_per_pic_denom = f.u8("max_bytes_per_pic_denom");
      e.max_bits_per_mb_denom = f.u8("max_bits_per_mb_denom");
      e.log2_max_mv_length_horizontal = f.u8("log2_max_mv_length_horizontal");
      e.log2_max_mv_length_vertical = f.u8("log2_max_mv_length_vertical");
      e.num_reorder_frames = f.u16("num_reorder_frames");
      e.max_dec_frame_buffering = f.u16("max_dec_frame_buffering");
      break;
    }
    case 0x3008:
      fr_get_ = f["get_frame_num"];
      fr_drop_ = f["drop_frame_num"];
      break;
    case 0xff08:
      // This records just the mask and the masked block address. The parameters are fetched by
      // read_no_delay, which sees whatever the memory holds at the time of that call.
      no_delay_mask_ = f.u8("enable");
      no_delay_area_ = f["dram_address"] & DSP_ADDR_MASK;
      break;
    case 0xff09: rc_sel_ = f.u8("sel"); break;
    case 0xff0a:
      rc_value_ = f["value"];
      // The count goes up with every value command, so a repeated equal value can still be told
      // from no new command.
      ++rc_values_;
      break;
    default:
      // The fade trigger of the still class: its byte 4 says which fade.
      if (code == 0x4007) {
        // The same update as in the undecoded path at the top. That path returns, so one command
        // is counted once.
        image_.fade_cmd = cmd[4];
        ++image_.fade_cmds;
      }
      break;
  }
}

void CmdConfig::read_no_delay() {
  // Without a block address, or with none of the four known group bits set, no memory is touched
  // and the read count stays as it is.
  if (!no_delay_area_ || !(no_delay_mask_ & 0xf)) return;
  const uint32_t a = no_delay_area_;
  NoDelayParams& p = no_delay_;
  // A group whose bit is clear keeps the values of its last read. With a mask of 5, the Bayer word
  // and the white-balance gains are refreshed, and the eis and bad_pixel words are left alone.
  if (no_delay_mask_ & BIT_BAYER) p.bayerpattern = word_at(a + SLOT_BAYER);
  if (no_delay_mask_ & BIT_EIS)
    for (uint32_t i = 0; i < p.eis.size(); ++i) p.eis[i] = word_at(a + SLOT_EIS + 4 * i);
  if (no_delay_mask_ & BIT_WB) {
    // In this block the odd-row gain comes before the even-row gain, the reverse of the order in
    // command 0x2002.
    p.r_gain = word_at(a + SLOT_WB);
    p.g_odd_row_gain = word_at(a + SLOT_WB + 4);
    p.g_even_row_gain = word_at(a + SLOT_WB + 8);
    p.b_gain = word_at(a + SLOT_WB + 12);
  }
  // The array size sets how many words are read, starting 96 bytes into the block, so enlarging
  // the array also extends the memory read.
  if (no_delay_mask_ & BIT_BAD_PIXEL)
    for (uint32_t i = 0; i < p.bad_pixel.size(); ++i)
      p.bad_pixel[i] = word_at(a + SLOT_BAD_PIXEL + 4 * i);
  // Counts calls that fetched at least one group, not the groups or words read.
  ++p.reads;
}

}  // namespace sim::dsp
