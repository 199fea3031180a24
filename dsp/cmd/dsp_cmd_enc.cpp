// Builders of the H.264 encode commands: the video preprocessing with its interrupt factor, the
// fast 3A capture, the encode start with its VUI fields, encoding from memory, the FIFO update,
// the stop, frame dropping and the real-time parameters.
#include "dsp/dsp_cmd_enc.h"

#include <cstring>

#include "dsp/dsp_cmd_sys.h"
#include "dsp/dsp_map.h"
#include "dsp_cmd_frame.h"
#include "printk.h"

namespace {

// Turns the caller's encode records into zeroed DSP command structs and issues each with a table
// of its fields for the trace. Members are mostly copied one by one, with raw copies where a run
// of them has the same layout on both sides. Encode start and stop derive their command code from
// the record's channel and stream, and they reject a null record with result -1; the other
// builders read the record straight away. Preprocessing also works out the DSP's interrupt factor
// from the input frame rate through dsp_vdsp_int_factor, which can be called by itself too.
template <class T>
T cleared(uint32_t code) {
  T c;
  // Members that a builder does not assign, and the padding between them, go out as zero because
  // of this; the encode start relies on it for its two FIFO positions.
  std::memset(&c, 0, sizeof c);
  c.cmd_code = code;
  return c;
}

using F = dsp_cmd_field_t;
constexpr F CODE_FIELD{"cmd_code", 0, 4};
// Offsets are 8-bit, here and in the two helpers below, so these tables can describe only the
// first 256 bytes of a command.
constexpr F dec(const char* name, uint8_t off, uint8_t unit) { return F{name, off, unit, 0, 0, 1, true}; }
// For a run of equal elements: arr("par", 56, 4, 8) covers eight 32-bit words, bytes 56 to 87.
constexpr F arr(const char* name, uint8_t off, uint8_t unit, uint8_t count) {
  return F{name, off, unit, 0, 0, count};
}
// Picks n bits of a single byte, counted from shift. Flags inside a wider unit need the full
// initialiser instead, as the 16-bit VUI word in ENCODE_FIELDS shows.
constexpr F bits(const char* name, uint8_t off, uint8_t shift, uint8_t n) { return F{name, off, 1, shift, n}; }

// The offsets are plain numbers and not offsetof, and the builder's assertion compares the total
// size only. If a struct member moves, change its entry here too, or the trace prints other bytes
// under its name. Byte 56 appears twice: preview_format is its low seven bits and no_pipelineflush
// its top bit.
constexpr F PREPROC_FIELDS[] = {CODE_FIELD,
                                {"input_format", 4, 1},
                                {"sensor_id", 5, 1},
                                {"keep_states", 6, 1},
                                {"vin_frame_rate", 7, 1},
                                dec("vidcap_w", 8, 2),
                                dec("vidcap_h", 10, 2),
                                dec("main_w", 12, 2),
                                dec("main_h", 14, 2),
                                dec("encode_w", 16, 2),
                                dec("encode_h", 18, 2),
                                dec("encode_x", 20, 2),
                                dec("encode_y", 22, 2),
                                dec("preview_w", 24, 2),
                                dec("preview_h", 26, 2),
                                dec("input_center_x", 28, 4),
                                dec("input_center_y", 32, 4),
                                {"zoom_factor_x", 36, 4},
                                {"zoom_factor_y", 40, 4},
                                {"aaa_data_fifo_start", 44, 4},
                                {"sensor_readout_mode", 48, 4},
                                {"noise_filter_strength", 52, 1},
                                {"image_stabilize_strength", 53, 1},
                                {"bit_resolution", 54, 1},
                                {"bayer_pattern", 55, 1},
                                bits("preview_format", 56, 0, 7),
                                bits("no_pipelineflush", 56, 7, 1),
                                {"preview_frame_rate", 57, 1},
                                {"vin_decimation_frame_rate", 58, 1},
                                {"vin_frame_rate_ext", 59, 1},
                                dec("vdsp_int_factor", 60, 1)};

constexpr F FAST_AAA_FIELDS[] = {CODE_FIELD, dec("input_image_width", 4, 2),
                                 dec("input_image_height", 6, 2), {"start_record_id", 8, 4},
                                 {"start_stop", 12, 1}};

// Bytes 43, 67 and 79 have no entry and are not traced. The sixteen entries at offset 48 are
// single bits of one 16-bit word, lowest bit first, which the builder copies whole from vui_flags.
// The two chroma sample locations share byte 60, four bits each, and sony_avc describes only the
// lowest bit of byte 21.
constexpr F ENCODE_FIELDS[] = {CODE_FIELD,
                               {"bits_fifo_next", 4, 4},
                               {"info_fifo_next", 8, 4},
                               dec("start_encode_frame_no", 12, 4),
                               dec("encode_duration", 16, 4),
                               {"is_flush", 20, 1},
                               bits("sony_avc", 21, 0, 1),
                               {"intra16x16_bias", 22, 1},
                               {"inter16x16_bias", 23, 1},
                               {"enable_slow_shutter", 24, 1},
                               {"res_rate_min", 25, 1},
                               {"alpha", 26, 1},
                               {"beta", 27, 1},
                               {"en_loop_filter", 28, 1},
                               {"max_upsampling_rate", 29, 1},
                               {"slow_shutter_upsampling_rate", 30, 1},
                               {"frame_cropping_flag", 31, 1},
                               dec("frame_crop_left_offset", 32, 2),
                               dec("frame_crop_right_offset", 34, 2),
                               dec("frame_crop_top_offset", 36, 2),
                               dec("frame_crop_bottom_offset", 38, 2),
                               dec("num_ref_frame", 40, 1),
                               {"h264_opt_a", 41, 1},
                               {"h264_opt_b", 42, 1},
                               dec("height_mjpeg_h264_simultaneous", 44, 2),
                               dec("width_mjpeg_h264_simultaneous", 46, 2),
                               {"vui_enable", 48, 2, 0, 1},
                               {"aspect_ratio_info_present_flag", 48, 2, 1, 1},
                               {"overscan_info_present_flag", 48, 2, 2, 1},
                               {"overscan_appropriate_flag", 48, 2, 3, 1},
                               {"video_signal_type_present_flag", 48, 2, 4, 1},
                               {"video_full_range_flag", 48, 2, 5, 1},
                               {"colour_description_present_flag", 48, 2, 6, 1},
                               {"chroma_loc_info_present_flag", 48, 2, 7, 1},
                               {"timing_info_present_flag", 48, 2, 8, 1},
                               {"fixed_frame_rate_flag", 48, 2, 9, 1},
                               {"nal_hrd_parameters_present_flag", 48, 2, 10, 1},
                               {"vcl_hrd_parameters_present_flag", 48, 2, 11, 1},
                               {"low_delay_hrd_flag", 48, 2, 12, 1},
                               {"pic_struct_present_flag", 48, 2, 13, 1},
                               {"bitstream_restriction_flag", 48, 2, 14, 1},
                               {"motion_vectors_over_pic_boundaries_flag", 48, 2, 15, 1},
                               {"aspect_ratio_idc", 50, 1},
                               {"direct16x16_bias", 51, 1},
                               dec("SAR_width", 52, 2),
                               dec("SAR_height", 54, 2),
                               {"video_format", 56, 1},
                               {"colour_primaries", 57, 1},
                               {"transfer_characteristics", 58, 1},
                               {"matrix_coefficients", 59, 1},
                               bits("chroma_sample_loc_type_top_field", 60, 0, 4),
                               bits("chroma_sample_loc_type_bottom_field", 60, 4, 4),
                               {"intra4x4_bias", 61, 1},
                               {"inter8x8_bias", 62, 1},
                               {"max_bytes_per_pic_denom", 63, 1},
                               {"max_bits_per_mb_denom", 64, 1},
                               {"log2_max_mv_length_horizontal", 65, 1},
                               {"log2_max_mv_length_vertical", 66, 1},
                               dec("num_reorder_frames", 68, 2),
                               dec("max_dec_frame_buffering", 70, 2),
                               {"piv_mode_sel", 72, 1},
                               {"direct8x8_bias", 73, 1},
                               {"me_lambda_qp_offset", 74, 1},
                               {"aqp_strength", 75, 1},
                               {"I_IDR_sp_rc_handle_mask", 76, 1},
                               {"IDR_QP_adj_str", 77, 1},
                               {"IDR_class_adj_limit", 78, 1},
                               {"I_QP_adj_str", 80, 1},
                               {"I_class_adj_limit", 81, 1},
                               {"firstGOPstartB", 82, 1},
                               {"au_type", 83, 1}};

// The eleven 16-bit values from offset 4 to 25 name the elements of the command's sizes array in
// order, and par covers its words array. The builder copies both arrays raw, so the names here are
// the guide to what each position of the record's arrays means.
constexpr F FROM_MEMORY_FIELDS[] = {CODE_FIELD,
                                    dec("vidcap_w", 4, 2),
                                    dec("vidcap_h", 6, 2),
                                    dec("vidcap_pitch", 8, 2),
                                    dec("main_w", 10, 2),
                                    dec("main_h", 12, 2),
                                    dec("encode_w", 14, 2),
                                    dec("encode_h", 16, 2),
                                    dec("encode_x", 18, 2),
                                    dec("encode_y", 20, 2),
                                    dec("preview_w", 22, 2),
                                    dec("preview_h", 24, 2),
                                    dec("input_center_x", 28, 4),
                                    dec("input_center_y", 32, 4),
                                    {"zoom_factor_x", 36, 4},
                                    {"zoom_factor_y", 40, 4},
                                    dec("num_images", 44, 1),
                                    {"h264_bits_fifo_start", 48, 4},
                                    {"h264_info_fifo_start", 52, 4},
                                    arr("par", 56, 4, 8)};

constexpr F FIFO_UPDATE_FIELDS[] = {CODE_FIELD, {"bits_output_fifo_end", 4, 4}};
constexpr F ENCODE_STOP_FIELDS[] = {CODE_FIELD, {"stop_method", 4, 4}};
constexpr F FRAME_RATE_FIELDS[] = {CODE_FIELD, dec("get_frame_num", 4, 4),
                                   dec("drop_frame_num", 8, 4)};
// The ten bytes from offset 4 to 13 follow each other without a gap. The builder fills them with
// one copy, so this order is the order of the record as well.
constexpr F REAL_TIME_FIELDS[] = {CODE_FIELD,
                                  {"intra16x16_bias", 4, 1},
                                  {"intra4x4_bias", 5, 1},
                                  {"inter16x16_bias", 6, 1},
                                  {"inter8x8_bias", 7, 1},
                                  {"direct16x16_bias", 8, 1},
                                  {"direct8x8_bias", 9, 1},
                                  {"me_lambda_qp_offset", 10, 1},
                                  {"aqp_strength", 11, 1},
                                  {"alpha", 12, 1},
                                  {"beta", 13, 1}};

}  // namespace

// Gives the factor for input rate r: multiples of 60 are divided by 30 and the remaining multiples
// of 50 by 25, so 60 gives 2, 120 gives 4, 240 gives 8 and 100 gives 4. Other rates give 1. The
// factor fits its byte for rates below 6400. unsupported may be null; otherwise it is written on
// each path.
uint8_t dsp_vdsp_int_factor(uint16_t r, bool* unsupported) {
  // Cleared first so that the early returns below leave it false; only the last branch can set it.
  if (unsupported) *unsupported = false;
  // These must be caught before the divisions: 0 is a multiple of 60 and would give a factor of 0,
  // and 50 would give 2.
  if (r == 0 || r == 1 || r == 50) return 1;
  // Tested before 50 because some rates are multiples of both: 300 gives 10 here, where the next
  // line would give 12.
  if (r % 60 == 0) return static_cast<uint8_t>(r / 30);
  if (r % 50 == 0) return static_cast<uint8_t>(r / 25);
  // Rates up to 60 that reach this point, such as 24, 25 or 30, get factor 1 without complaint.
  // Faster ones, such as 75 or 90, get 1 as well but are flagged.
  if (unsupported) *unsupported = r > 60;
  return 1;
}

int dsp_video_preprocessing_cmd(const iav_video_preproc_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_video_preprocessing_cmd", 0x3001);
  static_assert(row.size == sizeof(dsp_video_preprocessing_cmd_t));
  auto c = cleared<dsp_video_preprocessing_cmd_t>(row.code);
  c.input_format = rec->input_format;
  c.sensor_id = rec->sensor_id;
  c.keep_states = rec->keep_states;
  // The rate is split because this field holds seven bits; the rest goes to vin_frame_rate_ext
  // further down. A rate of 240 is sent as 112 here and 1 there, and 1 * 128 + 112 is 240 again.
  // The two must change together. They carry rates up to 32767.
  c.vin_frame_rate = static_cast<uint8_t>(rec->vin_frame_rate & 0x7f);
  // Maps the record's sizes array onto named members by position, so this order is part of the
  // record's format: swapping two entries swaps two sizes in the command. The loop's 10 must match
  // the number of entries.
  uint16_t* const sizes[] = {&c.vidcap_w, &c.vidcap_h, &c.main_w,   &c.main_h,    &c.encode_w,
                             &c.encode_h, &c.encode_x, &c.encode_y, &c.preview_w, &c.preview_h};
  for (uint32_t i = 0; i < 10; ++i) *sizes[i] = rec->sizes[i];
  c.input_center_x = rec->input_center_x;
  c.input_center_y = rec->input_center_y;
  c.zoom_factor_x = rec->zoom_factor_x;
  c.zoom_factor_y = rec->zoom_factor_y;
  // Copied as given, without the dsp_addr_of translation that the bits FIFO update applies to its
  // address.
  c.aaa_data_fifo_start = rec->aaa_data_fifo_start;
  c.sensor_readout_mode = rec->sensor_readout_mode;
  c.noise_filter_strength = rec->noise_filter_strength;
  c.image_stabilize_strength = rec->image_stabilize_strength;
  c.bit_resolution = rec->bit_resolution;
  c.bayer_pattern = rec->bayer_pattern;
  c.preview_format = rec->preview_format;
  c.preview_frame_rate = rec->preview_frame_rate;
  c.vin_decimation_frame_rate = rec->vin_decimation_frame_rate;
  c.vin_frame_rate_ext = static_cast<uint8_t>(rec->vin_frame_rate >> 7);
  bool unsupported = false;
  // Works from the whole rate and not from the seven-bit part stored above: 240 gives 8, while its
  // low part, 112, would give 1.
  c.vdsp_int_factor = dsp_vdsp_int_factor(rec->vin_frame_rate, &unsupported);
  // The command still goes: the DSP runs at the input's pace without a factor.
  if (unsupported) printk("video preprocessing command: Unsupported vin frame rate");
  return dsp_cmd_issue(row, &c, PREPROC_FIELDS);
}

int dsp_fast_aaa_capture_cmd(const iav_fast_aaa_capture_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_fast_aaa_capture_cmd", 0x3002);
  static_assert(row.size == sizeof(dsp_fast_aaa_capture_cmd_t));
  auto c = cleared<dsp_fast_aaa_capture_cmd_t>(row.code);
  c.input_image_width = rec->input_image_width;
  c.input_image_height = rec->input_image_height;
  c.start_record_id = rec->start_record_id;
  c.start_stop = rec->start_stop;
  return dsp_cmd_issue(row, &c, FAST_AAA_FIELDS);
}

int dsp_h264_encode_cmd(const iav_encode_start_rec* r) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_h264_encode_cmd", 0x3004);
  static_assert(row.size == sizeof(dsp_h264_encode_cmd_t));
  // The record has to be tested before the next line, which already reads its channel and stream.
  if (!r) return dsp_cmd_set_result(-1);
  // The code sent depends on the channel and stream, while row stays the base entry and is still
  // what dsp_cmd_issue gets.
  auto c = cleared<dsp_h264_encode_cmd_t>(dsp_cmd_code_for(row.code, r->channel, r->stream));
  // The FIFOs start over at their bases: both next positions stay 0.
  c.start_encode_frame_no = r->start_encode_frame_no;
  c.encode_duration = r->encode_duration;
  c.is_flush = r->is_flush;
  // Only the lowest bit is kept, so the other bits of that byte are zero whatever the record
  // holds.
  c.sony_avc = r->sony_avc & 1;
  c.intra16x16_bias = r->intra16x16_bias;
  c.inter16x16_bias = r->inter16x16_bias;
  c.enable_slow_shutter = r->enable_slow_shutter;
  c.res_rate_min = r->res_rate_min;
  c.alpha = r->alpha;
  c.beta = r->beta;
  c.en_loop_filter = r->en_loop_filter;
  c.max_upsampling_rate = r->max_upsampling_rate;
  c.slow_shutter_upsampling_rate = r->slow_shutter_upsampling_rate;
  c.frame_cropping_flag = r->frame_cropping_flag;
  c.frame_crop_left_offset = r->frame_crop_left_offset;
  c.frame_crop_right_offset = r->frame_crop_right_offset;
  c.frame_crop_top_offset = r->frame_crop_top_offset;
  c.frame_crop_bottom_offset = r->frame_crop_bottom_offset;
  c.num_ref_frame = r->num_ref_frame;
  c.h264_opt_a = r->h264_opt_a;
  c.h264_opt_b = r->h264_opt_b;
  c.height_mjpeg_h264_simultaneous = r->height_mjpeg_h264_simultaneous;
  c.width_mjpeg_h264_simultaneous = r->width_mjpeg_h264_simultaneous;
  // All sixteen VUI flags travel as one word, with the bit positions listed in ENCODE_FIELDS. For
  // example, 0x0101 sets vui_enable (bit 0) and timing_info_present_flag (bit 8). No flag is
  // checked against the fields it announces; those are copied below either way.
  c.vui_flags = r->vui_flags;
  c.aspect_ratio_idc = r->aspect_ratio_idc;
  c.direct16x16_bias = r->direct16x16_bias;
  c.SAR_width = r->SAR_width;
  c.SAR_height = r->SAR_height;
  c.video_format = r->video_format;
  c.colour_primaries = r->colour_primaries;
  c.transfer_characteristics = r->transfer_characteristics;
  c.matrix_coefficients = r->matrix_coefficients;
  // One byte for both fields: the low four bits are the top field's location and the high four the
  // bottom field's, so 0x21 means 1 for the top and 2 for the bottom.
  c.chroma_sample_loc_type = r->chroma_sample_loc_type;
  c.intra4x4_bias = r->intra4x4_bias;
  c.inter8x8_bias = r->inter8x8_bias;
  c.max_bytes_per_pic_denom = r->max_bytes_per_pic_denom;
  c.max_bits_per_mb_denom = r->max_bits_per_mb_denom;
  c.log2_max_mv_length_horizontal = r->log2_max_mv_length_horizontal;
  c.log2_max_mv_length_vertical = r->log2_max_mv_length_vertical;
  c.num_reorder_frames = r->num_reorder_frames;
  c.max_dec_frame_buffering = r->max_dec_frame_buffering;
  c.piv_mode_sel = r->piv_mode_sel;
  c.direct8x8_bias = r->direct8x8_bias;
  c.me_lambda_qp_offset = r->me_lambda_qp_offset;
  c.aqp_strength = r->aqp_strength;
  c.I_IDR_sp_rc_handle_mask = r->I_IDR_sp_rc_handle_mask;
  c.IDR_QP_adj_str = r->IDR_QP_adj_str;
  c.IDR_class_adj_limit = r->IDR_class_adj_limit;
  c.I_QP_adj_str = r->I_QP_adj_str;
  c.I_class_adj_limit = r->I_class_adj_limit;
  c.firstGOPstartB = r->firstGOPstartB;
  c.au_type = r->au_type;
  return dsp_cmd_issue(row, &c, ENCODE_FIELDS);
}

int dsp_h264_encode_from_memory_cmd(const iav_encode_from_memory_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_h264_encode_from_memory_cmd", 0x3005);
  static_assert(row.size == sizeof(dsp_h264_encode_from_memory_cmd_t));
  auto c = cleared<dsp_h264_encode_from_memory_cmd_t>(row.code);
  // The length is that of the command's array, so the record's array must be at least as long and
  // in the same order. The copy of words below has the same condition.
  std::memcpy(c.sizes, rec->sizes, sizeof c.sizes);
  c.input_center_x = rec->input_center_x;
  c.input_center_y = rec->input_center_y;
  c.zoom_factor_x = rec->zoom_factor_x;
  c.zoom_factor_y = rec->zoom_factor_y;
  c.num_images = rec->num_images;
  // Both FIFO addresses go out as the record gives them, with no translation here.
  c.h264_bits_fifo_start = rec->h264_bits_fifo_start;
  c.h264_info_fifo_start = rec->h264_info_fifo_start;
  std::memcpy(c.words, rec->words, sizeof c.words);
  return dsp_cmd_issue(row, &c, FROM_MEMORY_FIELDS);
}

int dsp_h264_encode_bits_fifo_update_cmd(const uint32_t* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_h264_encode_bits_fifo_update_cmd", 0x3006);
  static_assert(row.size == sizeof(dsp_h264_encode_bits_fifo_update_cmd_t));
  auto c = cleared<dsp_h264_encode_bits_fifo_update_cmd_t>(row.code);
  // The address is the second word of the record, so rec must point to at least two words; the
  // first is not read. It is translated because the DSP takes its own view of the address.
  c.bits_output_fifo_end = dsp_addr_of(rec[1]);
  return dsp_cmd_issue(row, &c, FIFO_UPDATE_FIELDS);
}

int dsp_h264_encode_stop_cmd(const iav_encode_stop_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_h264_encode_stop_cmd", 0x3007);
  static_assert(row.size == sizeof(dsp_h264_encode_stop_cmd_t));
  // Same guard as in the encode start, and for the same reason: the code below is built from the
  // record's channel and stream. Stop must name the same pair as the start it ends, since both
  // derive their code from it.
  if (!rec) return dsp_cmd_set_result(-1);
  auto c = cleared<dsp_h264_encode_stop_cmd_t>(dsp_cmd_code_for(row.code, rec->channel, rec->stream));
  c.stop_method = rec->stop_method;
  return dsp_cmd_issue(row, &c, ENCODE_STOP_FIELDS);
}

int dsp_adjust_frame_rate_cmd(const iav_adjust_frame_rate_rec* rec) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_adjust_frame_rate_cmd", 0x3008);
  static_assert(row.size == sizeof(dsp_adjust_frame_rate_cmd_t));
  auto c = cleared<dsp_adjust_frame_rate_cmd_t>(row.code);
  // Neither this count nor the next is checked or adjusted, zero included, so sensible values are
  // up to the caller.
  c.get_frame_num = rec->get_frame_num;
  c.drop_frame_num = rec->drop_frame_num;
  return dsp_cmd_issue(row, &c, FRAME_RATE_FIELDS);
}

int dsp_h264_encode_real_time_param_setup_cmd(const iav_encode_real_time_rec* rec) {
  constexpr const dsp_cmd_info_t& row =
      dsp_cmd_row("dsp_h264_encode_real_time_param_setup_cmd", 0x3012);
  static_assert(row.size == sizeof(dsp_h264_encode_real_time_param_setup_cmd_t));
  auto c = cleared<dsp_h264_encode_real_time_param_setup_cmd_t>(row.code);
  // One copy fills the members from intra16x16_bias on, running past that first member into those
  // after it. The record must therefore have the command's byte order from that point and must not
  // be longer than what is left of the command. The assertion above covers the command's size and
  // not the record's, so a member added to or moved in the record needs the same change in the
  // command and in REAL_TIME_FIELDS.
  std::memcpy(&c.intra16x16_bias, rec, sizeof *rec);
  return dsp_cmd_issue(row, &c, REAL_TIME_FIELDS);
}
