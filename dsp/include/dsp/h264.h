// The H.264 parameter-set parser: splits an Annex B byte stream into NAL units and reads sequence
// and picture parameter sets and the start of slice headers into plain records, for the
// container formats. It can rewrite the timing of every SPS it reads (the ISO muxer's rate).
#pragma once
#include <cstddef>
#include <cstdint>

// One NAL unit found by h264_find_nal.
struct h264_nal_info_t {
  uint32_t start_code_len;      // 3 or 4
  uint32_t size;                // bytes from the header byte on, trailing zero bytes excluded
  uint32_t forbidden_zero_bit;
  uint32_t nal_ref_idc;
  uint8_t nal_unit_type;
};
static_assert(sizeof(h264_nal_info_t) == 20);

// The start of a slice header.
struct h264_slice_info_t {
  uint32_t first_mb_in_slice;
  uint32_t frame_num;
  uint8_t pic_parameter_set_id;
  uint8_t field_pic_flag;
  uint16_t bottom_field_flag;
  uint16_t idr_pic_id;  // 0xffff when the slice is not IDR
  uint8_t slice_type;   // 0 P, 1 B, 2 I, 3 SP, 4 SI (5 to 9 folded)
  uint8_t pad;
};
static_assert(sizeof(h264_slice_info_t) == 16);
static_assert(offsetof(h264_slice_info_t, idr_pic_id) == 12 &&
              offsetof(h264_slice_info_t, slice_type) == 14);

inline constexpr uint32_t H264_MAX_REF_FRAMES_IN_POC_CYCLE = 32;
inline constexpr uint32_t H264_MAX_CPB = 32;
inline constexpr uint32_t H264_MAX_SLICE_GROUPS = 8;

struct h264_hrd_t {
  uint8_t cpb_cnt_minus1;
  uint8_t cbr_flag[H264_MAX_CPB];
  uint8_t pad[3];
  uint32_t bit_rate_scale;
  uint32_t cpb_size_scale;
  uint32_t bit_rate_value_minus1[H264_MAX_CPB];
  uint32_t cpb_size_value_minus1[H264_MAX_CPB];
  uint16_t initial_cpb_removal_delay_length_minus1;
  uint16_t cpb_removal_delay_length_minus1;
  uint16_t dpb_output_delay_length_minus1;
  uint16_t time_offset_length;
};
static_assert(sizeof(h264_hrd_t) == 308);
static_assert(offsetof(h264_hrd_t, bit_rate_scale) == 36 &&
              offsetof(h264_hrd_t, bit_rate_value_minus1) == 44 &&
              offsetof(h264_hrd_t, cpb_size_value_minus1) == 172 &&
              offsetof(h264_hrd_t, initial_cpb_removal_delay_length_minus1) == 300);

struct h264_sps_t {
  uint32_t valid;  // 1 after a complete parse
  uint8_t profile_idc;
  uint8_t constraint_set0_flag;
  uint8_t constraint_set1_flag;
  uint8_t constraint_set2_flag;
  uint8_t constraint_set3_flag;
  uint8_t level_idc;
  uint8_t seq_parameter_set_id;
  uint8_t seq_scaling_matrix_present_flag;
  uint8_t seq_scaling_list_present_flag[12];
  uint8_t use_default_scaling_matrix_flag[12];
  uint8_t bit_depth_luma_minus8;
  uint8_t bit_depth_chroma_minus8;
  uint8_t log2_max_frame_num_minus4;
  uint8_t pic_order_cnt_type;
  uint8_t log2_max_pic_order_cnt_lsb_minus4;
  uint8_t delta_pic_order_always_zero_flag;
  uint8_t num_ref_frames_in_pic_order_cnt_cycle;
  uint8_t gaps_in_frame_num_value_allowed_flag;
  uint8_t frame_mbs_only_flag;
  uint8_t mb_adaptive_frame_field_flag;
  uint8_t direct_8x8_inference_flag;
  uint8_t frame_cropping_flag;
  uint8_t vui_parameters_present_flag;
  uint8_t separate_colour_plane_flag;
  uint8_t qpprime_y_zero_transform_bypass_flag;
  int8_t offset_for_ref_frame[H264_MAX_REF_FRAMES_IN_POC_CYCLE];
  uint8_t chroma_format_idc;
  int32_t offset_for_non_ref_pic;
  int32_t offset_for_top_to_bottom_field;
  uint32_t num_ref_frames;
  uint32_t pic_width_in_mbs_minus1;
  uint32_t pic_height_in_map_units_minus1;
  uint16_t frame_crop_left_offset;
  uint16_t frame_crop_right_offset;
  uint16_t frame_crop_top_offset;
  uint16_t frame_crop_bottom_offset;
  uint8_t aspect_ratio_info_present_flag;
  uint8_t aspect_ratio_idc;
  uint8_t overscan_info_present_flag;
  uint8_t overscan_appropriate_flag;
  uint8_t video_signal_type_present_flag;
  uint8_t video_format;
  uint8_t video_full_range_flag;
  uint8_t colour_description_present_flag;
  uint8_t colour_primaries;
  uint8_t transfer_characteristics;
  uint8_t matrix_coefficients;
  uint8_t chroma_loc_info_present_flag;
  uint8_t chroma_sample_loc_type_top_field;
  uint8_t chroma_sample_loc_type_bottom_field;
  uint8_t timing_info_present_flag;
  uint8_t fixed_frame_rate_flag;
  uint8_t nal_hrd_parameters_present_flag;
  uint8_t low_delay_hrd_flag;
  uint8_t pic_struct_present_flag;
  uint8_t bitstream_restriction_flag;
  uint8_t motion_vectors_over_pic_boundaries_flag;
  uint8_t max_bytes_per_pic_denom;
  uint8_t max_bits_per_mb_denom;
  uint8_t vcl_hrd_parameters_present_flag;
  uint16_t log2_max_mv_length_vertical;
  uint16_t log2_max_mv_length_horizontal;
  uint16_t sar_width;
  uint16_t sar_height;
  uint32_t num_reorder_frames;
  uint32_t max_dec_frame_buffering;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  h264_hrd_t nal_hrd;
  h264_hrd_t vcl_hrd;
};
static_assert(sizeof(h264_sps_t) == 776);
static_assert(offsetof(h264_sps_t, offset_for_ref_frame) == 51 &&
              offsetof(h264_sps_t, chroma_format_idc) == 83 &&
              offsetof(h264_sps_t, offset_for_non_ref_pic) == 84 &&
              offsetof(h264_sps_t, frame_crop_left_offset) == 104 &&
              offsetof(h264_sps_t, aspect_ratio_info_present_flag) == 112 &&
              offsetof(h264_sps_t, vcl_hrd_parameters_present_flag) == 135 &&
              offsetof(h264_sps_t, log2_max_mv_length_vertical) == 136 &&
              offsetof(h264_sps_t, num_reorder_frames) == 144 &&
              offsetof(h264_sps_t, time_scale) == 156 && offsetof(h264_sps_t, nal_hrd) == 160 &&
              offsetof(h264_sps_t, vcl_hrd) == 468);

struct h264_pps_t {
  uint32_t valid;  // 1 after a complete parse
  uint8_t pic_parameter_set_id;
  uint8_t seq_parameter_set_id;
  uint8_t entropy_coding_mode_flag;
  uint8_t transform_8x8_mode_flag;
  uint8_t pic_scaling_matrix_present_flag;
  uint8_t pic_scaling_list_present_flag[12];
  uint8_t slice_group_change_direction_flag;
  uint8_t weighted_pred_flag;
  uint8_t weighted_bipred_idc;
  uint8_t deblocking_filter_control_present_flag;
  uint8_t constrained_intra_pred_flag;
  uint8_t redundant_pic_cnt_present_flag;
  uint8_t bottom_field_pic_order_in_frame_present_flag;
  uint8_t use_default_scaling_matrix_flag[12];
  uint16_t num_ref_idx_l0_default_active_minus1;
  uint16_t num_ref_idx_l1_default_active_minus1;
  uint32_t slice_group_map_type;
  uint32_t num_slice_groups_minus1;
  uint32_t run_length_minus1[H264_MAX_SLICE_GROUPS];
  uint32_t top_left[H264_MAX_SLICE_GROUPS];
  uint32_t bottom_right[H264_MAX_SLICE_GROUPS];
  uint32_t slice_group_change_rate_minus1;
  uint32_t pic_size_in_map_units_minus1;
  // DRAM address of the caller's slice_group_id byte array, 0 for none; it holds
  // slice_group_id_size entries (see h264_set_slice_group_id_size).
  uint32_t slice_group_id;
  int32_t pic_init_qp_minus26;
  int32_t pic_init_qs_minus26;
  int32_t chroma_qp_index_offset;
  int32_t second_chroma_qp_index_offset;
};
static_assert(sizeof(h264_pps_t) == 176);
static_assert(offsetof(h264_pps_t, use_default_scaling_matrix_flag) == 28 &&
              offsetof(h264_pps_t, num_ref_idx_l0_default_active_minus1) == 40 &&
              offsetof(h264_pps_t, run_length_minus1) == 52 && offsetof(h264_pps_t, top_left) == 84 &&
              offsetof(h264_pps_t, bottom_right) == 116 &&
              offsetof(h264_pps_t, slice_group_id) == 156 &&
              offsetof(h264_pps_t, pic_init_qp_minus26) == 160);

// Walks the byte stream unit by unit, filling the records from its SPS, PPS and slice units and
// storing at aud_end the distance from an access unit delimiter to the next start code. −1 at the
// end of the walk.
int h264_parse_nal_units(uint8_t* buf, uint32_t len, h264_sps_t* sps, h264_pps_t* pps,
                         h264_slice_info_t* slice, uint32_t* aud_end);
// Sets the timing override: while enabled, every SPS parsed has its num_units_in_tick and
// time_scale rewritten in the caller's stream before they are read into the record.
void h264_set_stream_params(uint32_t enable, uint32_t num_units_in_tick, uint32_t time_scale);
// When the last rewritten SPS needed more bytes escaped than it had in the stream, it was left
// unchanged there: returns its escaped rewritten unit (from the header byte on) and its length
// until the next walk; else returns nullptr.
const uint8_t* h264_rewritten_sps(uint32_t* size);
// The bytes of the caller's slice_group_id arrays (map type 6): a PPS with more map units is
// refused. 0 (the default) refuses every map-type-6 PPS.
void h264_set_slice_group_id_size(uint32_t size);

// Offset of the next start code after the unit found at p (len − 1 when the unit runs to the end
// of the buffer), or −1 when p does not start with a start code.
int h264_find_nal(const uint8_t* p, uint32_t len, h264_nal_info_t* nal);
// The parsers take an RBSP (emulation prevention already removed). 0, or −1 when the unit is
// refused (unsupported profile, values beyond the record, a unit cut short).
int h264_parse_sps(uint8_t* rbsp, uint32_t len, h264_sps_t* sps);
int h264_parse_pps(const uint8_t* rbsp, uint32_t len, h264_pps_t* pps, uint8_t chroma_format_idc);
int h264_parse_slice(const uint8_t* rbsp, uint32_t len, uint8_t nal_unit_type,
                     const h264_sps_t* sps, h264_slice_info_t* slice);

// Emulation prevention (H.264 7.4.1): removes the 0x03 bytes from a NAL payload, or inserts them.
// Both return the bytes written, or −1 when `out` is too small.
int h264_unescape(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t out_size);
int h264_escape(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t out_size);

// The bit reader (one module-wide instance). Reads past the end of its bytes return zero bits
// and mark the reader overrun.
void h264_bits_init(const uint8_t* bytes, uint32_t len);
uint32_t h264_read_bit();
uint32_t h264_read_bits(uint32_t n);  // 1 to 32 bits
uint32_t h264_read_ue();
int32_t h264_read_se();
int h264_more_rbsp_data(uint32_t len);
bool h264_bits_overrun();
