// The H.264 parameter-set parser. Every unit is read from a copy with its emulation-prevention
// bytes removed, through a bit reader that never reads past the unit; a unit whose values do not
// fit the records, or that ends before its syntax does, is refused and leaves its record invalid.
#include <array>
#include <cstring>

#include "arch/dram.h"
#include "dsp/h264.h"
#include "printk.h"

namespace {

// The largest unit payload kept for parsing: parameter sets are far smaller; of a slice only the
// first fields of its header are read.
constexpr uint32_t RBSP_MAX = 4096;

// Read position of the one bit reader. bit_pos runs from 0 to 7 and counts from the most
// significant bit of *cur. cur never goes past start + length, and overrun stays set until the
// next h264_bits_init.
struct Bits {
  const uint8_t* start;
  const uint8_t* cur;
  uint32_t length;
  uint8_t bit_pos;
  bool overrun;  // a read went past the end, or an Exp-Golomb code was too long
};

// Everything the parser keeps between calls. The override values and the slice group size are set
// through their setters and survive from buffer to buffer; first_unit and escaped_size are reset
// at the start of h264_parse_nal_units.
struct H264State {
  Bits bits;
  bool first_unit = true;
  uint32_t override_enable = 0;
  uint32_t override_num_units_in_tick = 0;
  uint32_t override_time_scale = 0;
  uint32_t slice_group_id_size = 0;
  bool rewrote = false;  // the SPS being parsed had its timing rewritten
  std::array<uint8_t, RBSP_MAX> rbsp;
  // Sized for the worst case of h264_escape on a header byte plus a full RBSP: 4097 input bytes,
  // at most 2048 inserted bytes (one per two zeros) and one closing 3 make 6146, which is 4096 +
  // 2048 + 2.
  std::array<uint8_t, RBSP_MAX + RBSP_MAX / 2 + 2> escaped;
  uint32_t escaped_size = 0;  // an escaped rewritten SPS the stream had no room for
};

// The single instance behind these functions. There is one reader and one RBSP copy, so two parses
// must not overlap: a second h264_bits_init drops the position of the first.
H264State s;

// Past the end this supplies a zero byte and records the overrun, so h264_read_bits can build its
// window without checking each byte itself.
uint32_t byte_at(uint32_t index) {
  if (index >= s.bits.length) {
    s.bits.overrun = true;
    return 0;
  }
  return s.bits.start[index];
}

// Position in bits from the start of the unit, for example cur two bytes in with bit_pos 3 gives
// 19.
uint32_t bit_index() { return static_cast<uint32_t>(s.bits.cur - s.bits.start) * 8 + s.bits.bit_pos; }

void skip_bits(uint32_t n) {
  uint32_t at = bit_index() + n;
  // A step past the end parks the reader exactly at the end instead of beyond it, so cur stays
  // within the unit and later reads overrun again.
  if (at > s.bits.length * 8) {
    s.bits.overrun = true;
    at = s.bits.length * 8;
  }
  s.bits.cur = s.bits.start + at / 8;
  s.bits.bit_pos = static_cast<uint8_t>(at % 8);
}

// Fixed-width fields narrowed into the records' 8- and 16-bit fields keep their low bits.
uint8_t u8(uint32_t v) { return static_cast<uint8_t>(v); }
uint16_t u16(uint32_t v) { return static_cast<uint16_t>(v); }

}  // namespace

// Starts a new read and clears the overrun of the previous one. The bytes are not copied, so they
// must stay in place until the parse is done.
void h264_bits_init(const uint8_t* bytes, uint32_t len) {
  s.bits = Bits{bytes, bytes, len, 0, false};
}

bool h264_bits_overrun() { return s.bits.overrun; }

uint32_t h264_read_bit() { return h264_read_bits(1); }

uint32_t h264_read_bits(uint32_t n) {
  if (n == 0 || n > 32) {
    s.bits.overrun = true;
    return 0;
  }
  uint32_t index = static_cast<uint32_t>(s.bits.cur - s.bits.start);
  // With bit_pos at most 7 and n at most 32, end is at most 39, so at most five bytes enter the
  // 64-bit accumulator.
  uint32_t end = s.bits.bit_pos + n;  // bits from the current byte's first bit
  uint64_t acc = 0;
  for (uint32_t i = 0; i < (end + 7) / 8; i++) acc = acc << 8 | byte_at(index + i);
  uint32_t avail = (end + 7) / 8 * 8;
  // Drops the bits after the field, then masks off those before it. With bit_pos 6 and n 5, end is
  // 11, two bytes are loaded, avail is 16, and the field is acc shifted right by 5 and masked with
  // 31.
  uint64_t v = acc >> (avail - end) & ((uint64_t{1} << n) - 1);
  skip_bits(n);
  return s.bits.overrun ? 0 : static_cast<uint32_t>(v);
}

// ue(v): codes with 32 or more leading zeros do not fit 32 bits and are refused.
uint32_t h264_read_ue() {
  // k counts the leading zeros; the loop also consumes the 1 bit that ends them, leaving just the
  // k suffix bits to read.
  uint32_t k = 0;
  while (!s.bits.overrun && h264_read_bits(1) == 0) {
    if (++k == 32) {
      s.bits.overrun = true;
      return 0;
    }
  }
  if (s.bits.overrun) return 0;
  if (k == 0) return 0;
  // The bits 00101 give k = 2 and a suffix of 1, so the value is 3 + 1 = 4. The largest accepted k
  // is 31, which gives at most 2^32 - 2 and so cannot wrap.
  return ((uint32_t{1} << k) - 1) + h264_read_bits(k);
}

// Maps the unsigned code to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2. An overrun met
// before the suffix arrives here as 0.
int32_t h264_read_se() {
  uint32_t v = h264_read_ue();
  if (v <= 1) return static_cast<int32_t>(v);
  // Rounds v / 2 up without computing v + 1. The largest code, 2^32 - 2, gives 2^31 - 1, so
  // neither the cast nor the negation overflows.
  int32_t mag = static_cast<int32_t>(v / 2 + v % 2);
  return v % 2 == 0 ? -mag : mag;
}

// More RBSP data: something other than the stop bit and the zero bits after it lies ahead.
int h264_more_rbsp_data(uint32_t len) {
  // The backward search below indexes the bytes directly, not through byte_at, so len must not
  // exceed what the reader was given.
  if (len > s.bits.length) len = s.bits.length;
  uint32_t last = len;
  while (last > 0 && s.bits.start[last - 1] == 0) last--;
  // No 1 bit anywhere means there is no stop bit to measure against, and the answer is that
  // nothing follows.
  if (last == 0) return 0;
  uint8_t b = s.bits.start[last - 1];
  // The lowest 1 bit of the last non-zero byte is the stop bit. For 0xA0 the count of trailing
  // zeros is 5, so the stop bit is bit 2 of that byte counted from the top.
  uint32_t stop = (last - 1) * 8 + 7 - static_cast<uint32_t>(__builtin_ctz(b));
  return bit_index() < stop ? 1 : 0;
}

// Overwrites the next 32 bits at the reader's position without moving it (the reader's bytes
// are the module's own RBSP copy).
static void h264_write_bits32(const uint32_t* value) {
  uint32_t at = bit_index();
  if (at + 32 > s.bits.length * 8) {
    s.bits.overrun = true;
    return;
  }
  uint8_t* p = s.rbsp.data() + (s.bits.cur - s.bits.start);
  uint64_t window = 0;
  // Loads the 40 bits that can hold a 32-bit field at any bit offset. A fifth byte beyond the unit
  // is taken as 0, and it is not written back, because the field reaches it only when the range
  // check above has covered it.
  for (uint32_t i = 0; i < 5; i++) window = window << 8 | (at / 8 + i < s.bits.length ? p[i] : 0);
  uint32_t shift = 8 - s.bits.bit_pos;
  // Positions the field inside the 40-bit window so that neighbouring bits survive. At bit_pos 3
  // the shift is 5: three bits before the field and five after it are kept.
  uint64_t mask = uint64_t{0xffffffff} << shift;
  window = (window & ~mask) | (uint64_t{*value} << shift);
  uint32_t bytes = s.bits.bit_pos == 0 ? 4 : 5;
  for (uint32_t i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(window >> (32 - 8 * i));
}

// Drops the 3 that follows two zero bytes, so 00 00 03 01 becomes 00 00 01. Returns the output
// length, or -1 when the output does not fit. The output is never longer than the input.
int h264_unescape(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t out_size) {
  uint32_t n = 0;
  uint32_t zeros = 0;
  for (uint32_t i = 0; i < len; i++) {
    if (zeros >= 2 && in[i] == 3) {
      // The count restarts after a removed byte, because zeros on its two sides do not form one
      // run in the escaped data.
      zeros = 0;
      continue;
    }
    if (n == out_size) return -1;
    out[n++] = in[i];
    zeros = in[i] == 0 ? zeros + 1 : 0;
  }
  return static_cast<int>(n);
}

// The inverse of h264_unescape: a 3 goes before a byte of 0 to 3 that follows two zeros, so 00 00
// 01 becomes 00 00 03 01 and cannot be taken for a start code. Returns the new length, or -1 when
// the output is full.
int h264_escape(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t out_size) {
  uint32_t n = 0;
  uint32_t zeros = 0;
  for (uint32_t i = 0; i < len; i++) {
    if (zeros >= 2 && in[i] <= 3) {
      if (n == out_size) return -1;
      out[n++] = 3;
      zeros = 0;
    }
    if (n == out_size) return -1;
    out[n++] = in[i];
    zeros = in[i] == 0 ? zeros + 1 : 0;
  }
  // A unit may not end in a zero byte: the next start code would absorb it.
  if (len > 0 && in[len - 1] == 0) {
    if (n == out_size) return -1;
    out[n++] = 3;
  }
  return static_cast<int>(n);
}

// Takes effect at the next SPS that carries timing fields. An SPS without them is left alone,
// since the override replaces existing bits and inserts none.
void h264_set_stream_params(uint32_t enable, uint32_t num_units_in_tick, uint32_t time_scale) {
  s.override_enable = enable;
  s.override_num_units_in_tick = num_units_in_tick;
  s.override_time_scale = time_scale;
}

// The number of one-byte entries in the map that pps->slice_group_id points at. While it is 0,
// h264_parse_pps refuses a PPS with slice group map type 6.
void h264_set_slice_group_id_size(uint32_t size) { s.slice_group_id_size = size; }

// Returns nullptr when there was no rewrite or when it went back in place. The data lies in the
// module's own buffer and holds until the next h264_parse_nal_units call; it starts with the NAL
// header byte, without a start code.
const uint8_t* h264_rewritten_sps(uint32_t* size) {
  if (s.escaped_size == 0) return nullptr;
  if (size) *size = s.escaped_size;
  return s.escaped.data();
}

// Expects a start code at p and returns the offset at which the next one's zeros begin, or -1. For
// 00 00 00 01 67 42 00 00 00 01 the header is at 4, the size is 2 and the result is 6.
int h264_find_nal(const uint8_t* p, uint32_t len, h264_nal_info_t* nal) {
  uint32_t k = 0;
  while (k < len && p[k] == 0) k++;
  uint32_t zeros = k;
  if (k >= len || p[k] != 1 || zeros < 2) return -1;
  k++;  // past the 0x01
  nal->start_code_len = zeros == 2 ? 3 : 4;
  // More than three zeros before the 01 are accepted just for the first unit of a buffer.
  // first_unit carries that across calls, and h264_parse_nal_units sets it again for each buffer.
  uint32_t garbage = zeros > 3 ? zeros - 3 : 0;
  if (!s.first_unit && garbage > 0) return -1;
  s.first_unit = false;
  uint32_t header = k;
  if (header >= len) return -1;
  int result = -1;
  uint32_t end = len;  // one past the unit's last byte, trailing zeros excluded
  // The search starts after the header byte and needs three bytes in range. A match is walked back
  // over preceding zeros, so the zero byte of a four-byte start code is not counted into this
  // unit.
  for (uint32_t i = header + 1; i + 2 < len; i++) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      uint32_t first_zero = i;
      while (first_zero > header + 1 && p[first_zero - 1] == 0) first_zero--;
      end = first_zero;
      result = static_cast<int>(first_zero);
      break;
    }
  }
  if (result < 0) {
    while (end > header + 1 && p[end - 1] == 0) end--;
    // With no further start code the result is the index of the last byte, not len. The caller's
    // next round then sees one byte, finds no start code and stops.
    result = static_cast<int>(len - 1);
  }
  // The size counts the header byte but not the start code.
  nal->size = end - header;
  uint8_t h = p[header];
  nal->forbidden_zero_bit = h >> 7;
  nal->nal_ref_idc = (h >> 5) & 3;
  nal->nal_unit_type = h & 0x1f;
  return result;
}

namespace {

// Walks over a scaling list to keep the reader in step; of its contents just the use-default mark
// is recorded.
void parse_scaling_list(uint32_t size, uint8_t* use_default) {
  uint32_t last = 8, next = 8;
  for (uint32_t j = 0; j < size && next != 0 && !s.bits.overrun; j++) {
    int32_t delta = h264_read_se();
    // The 256 keeps the sum from going negative for deltas down to -128. A first delta of -8 gives
    // 256 % 256 = 0, which selects the default list. A later 0 ends the coded deltas, so the loop
    // stops there too.
    next = static_cast<uint32_t>(static_cast<int32_t>(last) + delta + 256) % 256;
    *use_default = (j == 0 && next == 0) ? 1 : 0;
    if (next != 0) last = next;
  }
}

// 0, or −1 for more CPB entries than the record holds.
int parse_hrd(h264_hrd_t* hrd) {
  uint32_t cnt = h264_read_ue();
  // Checked before the loop, which fills cnt + 1 entries in each of the record's arrays.
  if (cnt >= H264_MAX_CPB) return -1;
  hrd->cpb_cnt_minus1 = u8(cnt);
  hrd->bit_rate_scale = h264_read_bits(4);
  hrd->cpb_size_scale = h264_read_bits(4);
  for (uint32_t i = 0; i <= cnt; i++) {
    hrd->bit_rate_value_minus1[i] = h264_read_ue();
    hrd->cpb_size_value_minus1[i] = h264_read_ue();
    hrd->cbr_flag[i] = u8(h264_read_bit());
  }
  hrd->initial_cpb_removal_delay_length_minus1 = u16(h264_read_bits(5));
  hrd->cpb_removal_delay_length_minus1 = u16(h264_read_bits(5));
  hrd->dpb_output_delay_length_minus1 = u16(h264_read_bits(5));
  hrd->time_offset_length = u16(h264_read_bits(5));
  return 0;
}

// Reads a 32-bit timing field, first rewriting it with the override's value when enabled.
uint32_t timing_field(uint32_t override_value) {
  if (s.override_enable) {
    h264_write_bits32(&override_value);
    s.rewrote = true;
  }
  // The write did not move the reader, so these reads return the override just stored and the
  // record agrees with the rewritten bits. If the write overran, they return 0 and the SPS is
  // refused.
  uint32_t hi = h264_read_bits(16);
  return hi << 16 | h264_read_bits(16);
}

// Returns -1 just for an HRD that does not fit; running out of data is left to the overrun check
// in h264_parse_sps. Fields behind a cleared present flag are not written, so test the flag before
// using them.
int parse_vui(h264_sps_t* sps) {
  sps->aspect_ratio_info_present_flag = u8(h264_read_bit());
  if (sps->aspect_ratio_info_present_flag) {
    sps->aspect_ratio_idc = u8(h264_read_bits(8));
    // 255 is the value that sends the sample aspect ratio explicitly, as a width and a height.
    if (sps->aspect_ratio_idc == 255) {
      sps->sar_width = u16(h264_read_bits(16));
      sps->sar_height = u16(h264_read_bits(16));
    }
  }
  sps->overscan_info_present_flag = u8(h264_read_bit());
  if (sps->overscan_info_present_flag) sps->overscan_appropriate_flag = u8(h264_read_bit());
  sps->video_signal_type_present_flag = u8(h264_read_bit());
  if (sps->video_signal_type_present_flag) {
    sps->video_format = u8(h264_read_bits(3));
    sps->video_full_range_flag = u8(h264_read_bit());
    sps->colour_description_present_flag = u8(h264_read_bit());
    if (sps->colour_description_present_flag) {
      sps->colour_primaries = u8(h264_read_bits(8));
      sps->transfer_characteristics = u8(h264_read_bits(8));
      sps->matrix_coefficients = u8(h264_read_bits(8));
    }
  }
  sps->chroma_loc_info_present_flag = u8(h264_read_bit());
  if (sps->chroma_loc_info_present_flag) {
    sps->chroma_sample_loc_type_top_field = u8(h264_read_ue());
    sps->chroma_sample_loc_type_bottom_field = u8(h264_read_ue());
  }
  sps->timing_info_present_flag = u8(h264_read_bit());
  if (sps->timing_info_present_flag) {
    // The order matters: both fields are adjacent 32-bit values, and each call rewrites at the
    // reader's current position before moving on.
    sps->num_units_in_tick = timing_field(s.override_num_units_in_tick);
    sps->time_scale = timing_field(s.override_time_scale);
    sps->fixed_frame_rate_flag = u8(h264_read_bit());
  }
  sps->nal_hrd_parameters_present_flag = u8(h264_read_bit());
  if (sps->nal_hrd_parameters_present_flag && parse_hrd(&sps->nal_hrd) != 0) return -1;
  sps->vcl_hrd_parameters_present_flag = u8(h264_read_bit());
  if (sps->vcl_hrd_parameters_present_flag && parse_hrd(&sps->vcl_hrd) != 0) return -1;
  if (sps->nal_hrd_parameters_present_flag || sps->vcl_hrd_parameters_present_flag)
    sps->low_delay_hrd_flag = u8(h264_read_bit());
  sps->pic_struct_present_flag = u8(h264_read_bit());
  sps->bitstream_restriction_flag = u8(h264_read_bit());
  if (sps->bitstream_restriction_flag) {
    sps->motion_vectors_over_pic_boundaries_flag = u8(h264_read_bit());
    sps->max_bytes_per_pic_denom = u8(h264_read_ue());
    sps->max_bits_per_mb_denom = u8(h264_read_ue());
    sps->log2_max_mv_length_horizontal = u16(h264_read_ue());
    sps->log2_max_mv_length_vertical = u16(h264_read_ue());
    sps->num_reorder_frames = h264_read_ue();
    sps->max_dec_frame_buffering = h264_read_ue();
  }
  return 0;
}

// The accepted profiles whose SPS carries the chroma format, bit depth and scaling matrix fields;
// reading those for another profile would shift every later field.
bool high_profile(uint8_t p) { return p == 100 || p == 110 || p == 122 || p == 244 || p == 44; }

}  // namespace

// Expects the payload after the NAL header byte, already unescaped. With the timing override
// enabled, the reader's bytes must be s.rbsp, because h264_write_bits32 writes there.
int h264_parse_sps(uint8_t* rbsp, uint32_t len, h264_sps_t* sps) {
  h264_bits_init(rbsp, len);
  s.rewrote = false;
  sps->profile_idc = u8(h264_read_bits(8));
  uint8_t p = sps->profile_idc;
  if (!(p == 66 || p == 77 || p == 88 || high_profile(p))) {
    printk("Unsupported Profile\n");
    return -1;
  }
  // From here on an early return leaves the record invalid, and valid is set again only after the
  // last field has been read without an overrun.
  sps->valid = 0;
  sps->constraint_set0_flag = u8(h264_read_bit());
  sps->constraint_set1_flag = u8(h264_read_bit());
  sps->constraint_set2_flag = u8(h264_read_bit());
  sps->constraint_set3_flag = u8(h264_read_bit());
  h264_read_bits(4);
  sps->level_idc = u8(h264_read_bits(8));
  sps->seq_parameter_set_id = u8(h264_read_ue());
  // The other profiles do not send these fields, so 4:2:0 with 8-bit samples is preset.
  // h264_parse_nal_units later passes chroma_format_idc on to h264_parse_pps.
  sps->chroma_format_idc = 1;
  sps->bit_depth_luma_minus8 = 0;
  sps->bit_depth_chroma_minus8 = 0;
  sps->qpprime_y_zero_transform_bypass_flag = 0;
  sps->separate_colour_plane_flag = 0;
  if (high_profile(p)) {
    sps->chroma_format_idc = u8(h264_read_ue());
    if (sps->chroma_format_idc == 3) sps->separate_colour_plane_flag = u8(h264_read_bit());
    sps->bit_depth_luma_minus8 = u8(h264_read_ue());
    sps->bit_depth_chroma_minus8 = u8(h264_read_ue());
    sps->qpprime_y_zero_transform_bypass_flag = u8(h264_read_bit());
    sps->seq_scaling_matrix_present_flag = u8(h264_read_bit());
    if (sps->seq_scaling_matrix_present_flag) {
      // Six 4x4 lists of 16 entries come first, then the 8x8 lists of 64: two normally, six for
      // chroma format 3.
      uint32_t lists = sps->chroma_format_idc == 3 ? 12 : 8;
      for (uint32_t i = 0; i < lists; i++) {
        sps->seq_scaling_list_present_flag[i] = u8(h264_read_bit());
        if (sps->seq_scaling_list_present_flag[i])
          parse_scaling_list(i < 6 ? 16 : 64, &sps->use_default_scaling_matrix_flag[i]);
      }
    }
  }
  sps->log2_max_frame_num_minus4 = u8(h264_read_ue());
  sps->pic_order_cnt_type = u8(h264_read_ue());
  if (sps->pic_order_cnt_type == 0) {
    sps->log2_max_pic_order_cnt_lsb_minus4 = u8(h264_read_ue());
  } else if (sps->pic_order_cnt_type == 1) {
    sps->delta_pic_order_always_zero_flag = u8(h264_read_bit());
    sps->offset_for_non_ref_pic = h264_read_se();
    sps->offset_for_top_to_bottom_field = h264_read_se();
    uint32_t n = h264_read_ue();
    // Refused before the loop below can write past offset_for_ref_frame.
    if (n > H264_MAX_REF_FRAMES_IN_POC_CYCLE) return -1;
    sps->num_ref_frames_in_pic_order_cnt_cycle = u8(n);
    for (uint32_t i = 0; i < n; i++)
      sps->offset_for_ref_frame[i] = static_cast<int8_t>(h264_read_se());
  }
  sps->num_ref_frames = h264_read_ue();
  sps->gaps_in_frame_num_value_allowed_flag = u8(h264_read_bit());
  sps->pic_width_in_mbs_minus1 = h264_read_ue();
  sps->pic_height_in_map_units_minus1 = h264_read_ue();
  sps->frame_mbs_only_flag = u8(h264_read_bit());
  if (!sps->frame_mbs_only_flag) sps->mb_adaptive_frame_field_flag = u8(h264_read_bit());
  sps->direct_8x8_inference_flag = u8(h264_read_bit());
  sps->frame_cropping_flag = u8(h264_read_bit());
  if (sps->frame_cropping_flag) {
    sps->frame_crop_left_offset = u16(h264_read_ue());
    sps->frame_crop_right_offset = u16(h264_read_ue());
    sps->frame_crop_top_offset = u16(h264_read_ue());
    sps->frame_crop_bottom_offset = u16(h264_read_ue());
  }
  sps->vui_parameters_present_flag = u8(h264_read_bit());
  // 2 means unspecified. It is set before parse_vui so that it remains when the VUI or its colour
  // description is absent.
  sps->matrix_coefficients = 2;
  if (sps->vui_parameters_present_flag && parse_vui(sps) != 0) return -1;
  // One check covers the whole parse: after an overrun the reads return 0, and the loops are
  // bounded by limits tested earlier, so parsing runs through to this point.
  if (s.bits.overrun) return -1;
  sps->valid = 1;
  return 0;
}

// The caller sets pps->slice_group_id beforehand to the DRAM address of the map, or 0 for none.
// chroma_format_idc must come from the SPS this PPS refers to, since it decides how many scaling
// lists are read.
int h264_parse_pps(const uint8_t* rbsp, uint32_t len, h264_pps_t* pps, uint8_t chroma_format_idc) {
  h264_bits_init(rbsp, len);
  pps->valid = 0;
  pps->pic_parameter_set_id = u8(h264_read_ue());
  pps->seq_parameter_set_id = u8(h264_read_ue());
  pps->entropy_coding_mode_flag = u8(h264_read_bit());
  pps->bottom_field_pic_order_in_frame_present_flag = u8(h264_read_bit());
  uint32_t groups_minus1 = h264_read_ue();
  // Tested on the full 32-bit value before it is used as a loop bound for the per-group arrays.
  if (groups_minus1 >= H264_MAX_SLICE_GROUPS) return -1;
  pps->num_slice_groups_minus1 = groups_minus1;
  if (groups_minus1 > 0) {
    pps->slice_group_map_type = h264_read_ue();
    switch (pps->slice_group_map_type) {
      case 0:
        for (uint32_t g = 0; g <= groups_minus1; g++) pps->run_length_minus1[g] = h264_read_ue();
        break;
      case 2:
        // One rectangle fewer than there are groups: the last group takes whatever the rectangles
        // leave over.
        for (uint32_t g = 0; g < groups_minus1; g++) {
          pps->top_left[g] = h264_read_ue();
          pps->bottom_right[g] = h264_read_ue();
        }
        break;
      case 3:
      case 4:
      case 5:
        pps->slice_group_change_direction_flag = u8(h264_read_bit());
        pps->slice_group_change_rate_minus1 = h264_read_ue();
        break;
      case 6: {
        uint32_t units_minus1 = h264_read_ue();
        // The map gets units_minus1 + 1 entries, so units_minus1 must be below the set size. With
        // 100 entries, 99 is the largest value accepted.
        if (pps->slice_group_id == 0 || units_minus1 >= s.slice_group_id_size) return -1;
        pps->pic_size_in_map_units_minus1 = units_minus1;
        // The bits needed to number the groups: 1 for two groups, 2 for three or four, 3 for more.
        uint32_t bits = groups_minus1 > 3 ? 3 : groups_minus1 > 1 ? 2 : 1;
        auto* ids = dram_at<uint8_t>(pps->slice_group_id);
        // Stops at an overrun, so a short unit does not go on filling a large map with zeros.
        for (uint32_t i = 0; i <= units_minus1 && !s.bits.overrun; i++)
          ids[i] = u8(h264_read_bits(bits));
        break;
      }
      default:
        break;
    }
  }
  pps->num_ref_idx_l0_default_active_minus1 = u16(h264_read_ue());
  pps->num_ref_idx_l1_default_active_minus1 = u16(h264_read_ue());
  pps->weighted_pred_flag = u8(h264_read_bit());
  pps->weighted_bipred_idc = u8(h264_read_bits(2));
  pps->pic_init_qp_minus26 = h264_read_se();
  pps->pic_init_qs_minus26 = h264_read_se();
  pps->chroma_qp_index_offset = h264_read_se();
  pps->deblocking_filter_control_present_flag = u8(h264_read_bit());
  pps->constrained_intra_pred_flag = u8(h264_read_bit());
  pps->redundant_pic_cnt_present_flag = u8(h264_read_bit());
  // The fields below are an optional tail of the PPS, recognised only by data remaining before the
  // stop bit.
  if (!s.bits.overrun && h264_more_rbsp_data(len)) {
    pps->transform_8x8_mode_flag = u8(h264_read_bit());
    pps->pic_scaling_matrix_present_flag = u8(h264_read_bit());
    if (pps->pic_scaling_matrix_present_flag) {
      // The 8x8 lists are sent only with the 8x8 transform: 6 lists without it, otherwise 8, or 12
      // for chroma format 3.
      uint32_t lists = 6 + (chroma_format_idc == 3 ? 6 : 2) * pps->transform_8x8_mode_flag;
      for (uint32_t i = 0; i < lists; i++) {
        pps->pic_scaling_list_present_flag[i] = u8(h264_read_bit());
        if (pps->pic_scaling_list_present_flag[i])
          parse_scaling_list(i < 6 ? 16 : 64, &pps->use_default_scaling_matrix_flag[i]);
      }
    }
    pps->second_chroma_qp_index_offset = h264_read_se();
  } else {
    // Without the tail, the second chroma offset equals the first.
    pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
  }
  if (s.bits.overrun) return -1;
  pps->valid = 1;
  return 0;
}

// Reads the start of a slice header, up to idr_pic_id. The SPS must already be parsed, because it
// fixes the width of frame_num and which fields are present.
int h264_parse_slice(const uint8_t* rbsp, uint32_t len, uint8_t nal_unit_type,
                     const h264_sps_t* sps, h264_slice_info_t* slice) {
  h264_bits_init(rbsp, len);
  slice->first_mb_in_slice = h264_read_ue();
  uint32_t type = h264_read_ue();
  // Types 5 to 9 repeat 0 to 4 with the added promise that the picture's other slices have the
  // same type, so 7 is stored as 2.
  slice->slice_type = u8(type > 4 ? type - 5 : type);
  slice->pic_parameter_set_id = u8(h264_read_ue());
  if (sps->separate_colour_plane_flag) h264_read_bits(2);
  // The width comes from the SPS: a stored 0 means 4 bits. A width above 32 is refused by
  // h264_read_bits and shows up as an overrun.
  slice->frame_num = h264_read_bits(sps->log2_max_frame_num_minus4 + 4u);
  if (!sps->frame_mbs_only_flag) {
    slice->field_pic_flag = u8(h264_read_bit());
    if (slice->field_pic_flag) slice->bottom_field_flag = u16(h264_read_bit());
  }
  // Unit type 5 is an IDR slice, the one kind that carries this field; others are marked with
  // 0xffff.
  slice->idr_pic_id = nal_unit_type == 5 ? u16(h264_read_ue()) : 0xffff;
  return s.bits.overrun ? -1 : 0;
}

namespace {

// After a rewrite: escapes the rewritten unit again and puts it back in place when it has the
// unit's length, else keeps it for the caller (h264_rewritten_sps).
void put_back_sps(uint8_t* unit, uint32_t unit_size, uint32_t rbsp_len) {
  // One byte longer than the RBSP, because s.rbsp lacks the NAL header byte and the escaped unit
  // has to begin with it.
  std::array<uint8_t, RBSP_MAX + 1> plain;
  plain[0] = unit[0];
  std::memcpy(plain.data() + 1, s.rbsp.data(), rbsp_len);
  int n = h264_escape(plain.data(), rbsp_len + 1, s.escaped.data(), s.escaped.size());
  if (n < 0) return;
  // An equal length allows an overwrite without moving the units behind it. A new timing value
  // that creates a 00 00 01 pattern needs an extra 3, so the unit grows and is kept in s.escaped
  // instead.
  if (static_cast<uint32_t>(n) == unit_size) {
    std::memcpy(unit, s.escaped.data(), unit_size);
  } else {
    s.escaped_size = static_cast<uint32_t>(n);
  }
}

}  // namespace

// Walks the units of a buffer in order and fills the records. Every path returns -1, including the
// normal end of the buffer, so the outcome is read from the records and aud_end. buf may be
// modified by an SPS rewrite.
int h264_parse_nal_units(uint8_t* buf, uint32_t len, h264_sps_t* sps, h264_pps_t* pps,
                         h264_slice_info_t* slice, uint32_t* aud_end) {
  s.first_unit = true;
  s.escaped_size = 0;
  uint32_t offset = 0;
  for (;;) {
    if (offset >= len) return -1;
    h264_nal_info_t nal{};
    int next = h264_find_nal(buf + offset, len - offset, &nal);
    if (next < 0) return -1;
    // The header byte follows the start code (after any leading garbage zeros).
    uint32_t header = offset;
    while (buf[header] == 0) header++;
    uint8_t* unit = buf + header + 1;
    uint32_t payload = nal.size > 0 ? nal.size - 1 : 0;
    uint32_t keep = payload;
    // Slices may be cut to RBSP_MAX because just their first fields are read. A parameter set must
    // be whole, so a larger one gets rbsp_len -1 below and its record is marked invalid.
    if (nal.nal_unit_type == 1 || nal.nal_unit_type == 5) keep = payload < RBSP_MAX ? payload : RBSP_MAX;
    int rbsp_len = keep <= RBSP_MAX ? h264_unescape(unit + 1, keep, s.rbsp.data(), RBSP_MAX) : -1;
    switch (nal.nal_unit_type) {
      case 1:
      case 5:
        if (!slice || !sps) {
          printk("SPS or SLICE_INFO empty\n");
          return -1;
        }
        if (rbsp_len >= 0)
          h264_parse_slice(s.rbsp.data(), static_cast<uint32_t>(rbsp_len), nal.nal_unit_type, sps,
                           slice);
        break;
      case 7:
        if (!sps) {
          printk("SPS empty\n");
          return -1;
        }
        // A later SPS in the same buffer replaces an earlier kept rewrite, so h264_rewritten_sps
        // refers to the last one.
        s.escaped_size = 0;
        if (rbsp_len < 0) {
          sps->valid = 0;
          break;
        }
        // The unit in the stream is touched only after a complete parse; a refused SPS stays as it
        // came, even if its RBSP copy was already changed.
        if (h264_parse_sps(s.rbsp.data(), static_cast<uint32_t>(rbsp_len), sps) == 0 && s.rewrote)
          put_back_sps(unit, nal.size, static_cast<uint32_t>(rbsp_len));
        break;
      case 8:
        if (!pps || !sps) {
          printk("SPS or PPS empty\n");
          return -1;
        }
        if (rbsp_len < 0) {
          pps->valid = 0;
          break;
        }
        // Uses whatever SPS the record holds now, so an SPS has to come before the PPS that
        // depends on it, in this buffer or an earlier one.
        h264_parse_pps(s.rbsp.data(), static_cast<uint32_t>(rbsp_len), pps, sps->chroma_format_idc);
        break;
      case 9:
        // next counts from the offset where this unit's search began; for a delimiter at the start
        // of buf it is the offset of the following start code.
        if (aud_end) *aud_end = static_cast<uint32_t>(next);
        break;
      default:
        break;
    }
    // Moves to the zeros of the next start code. After the last unit this is the final byte, where
    // h264_find_nal fails and ends the loop.
    offset += static_cast<uint32_t>(next);
    if (next == 0) return -1;
  }
}
