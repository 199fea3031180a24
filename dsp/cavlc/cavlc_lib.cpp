// The CAVLC re-encoding library: copies a picture's header NAL units up to the last bit of the
// slice header, then codes every macroblock record of the exchange form as the CAVLC macroblock
// layer (H.264 7.3.5 and 9.2) and ends the slice with its trailing bits. Its own small parser
// reads the SPS, PPS and slice header it needs; the muxers' parser is not shared.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "arch/dram.h"
#include "dsp/cavlc.h"
#include "dsp/cavlc_tables.h"
#include "dsp/mb_exchange.h"

cavlc_config_t cavlc_config;

namespace {

constexpr uint32_t MAX_MB_WIDTH = 256;  // 4096 pixels

// ---------------------------------------------------------------------------------------------
// Output writer over the bits buffer ring, with emulation prevention as bytes leave it.
struct writer_t {
  uint8_t* base;
  uint32_t size;
  uint32_t pos;     // offset of the next byte
  uint32_t bytes;   // bytes written for this picture, inserted 0x03 included
  uint64_t acc;
  int nacc;         // bits waiting in acc (below 32 between calls)
  int zeros;        // zero bytes just written
  bool full;
};

inline void w_raw(writer_t& w, uint8_t b) {
  if (w.bytes >= w.size) {
    w.full = true;
    return;
  }
  w.base[w.pos] = b;
  if (++w.pos == w.size) w.pos = 0;
  w.bytes++;
  w.zeros = b == 0 ? w.zeros + 1 : 0;
}

inline void w_byte(writer_t& w, uint8_t b) {
  if (w.zeros >= 2 && b <= 3) w_raw(w, 3);
  w_raw(w, b);
}

// Whole bytes leave the accumulator once it holds 32 bits or more.
inline void w_flush(writer_t& w) {
  while (w.nacc >= 8) {
    w.nacc -= 8;
    w_byte(w, static_cast<uint8_t>(w.acc >> w.nacc));
  }
}

inline void put_bits(writer_t& w, uint32_t n, uint32_t v) {
  if (n == 0) return;
  w.acc = w.acc << n | (n == 32 ? v : v & ((1u << n) - 1));
  w.nacc += static_cast<int>(n);
  if (w.nacc >= 32) w_flush(w);
}

inline void put_vlc(writer_t& w, cavlc_vlc_t c) { put_bits(w, c.length, c.code); }

inline void put_ue(writer_t& w, uint32_t v) {
  uint64_t x = static_cast<uint64_t>(v) + 1;
  uint32_t len = 64 - static_cast<uint32_t>(std::countl_zero(x));
  if (len > 1) put_bits(w, len - 1, 0);
  if (len > 32) {
    put_bits(w, 1, 1);
    put_bits(w, 32, static_cast<uint32_t>(x));
  } else {
    put_bits(w, len, static_cast<uint32_t>(x));
  }
}

inline void put_se(writer_t& w, int32_t v) {
  put_ue(w, v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-static_cast<int64_t>(v)));
}

// te(v) of a reference index whose range is active - 1 (nothing when only one is active).
inline void put_te(writer_t& w, uint32_t active, uint32_t v) {
  if (active <= 1) return;
  if (active == 2)
    put_bits(w, 1, v == 0 ? 1 : 0);
  else
    put_ue(w, v);
}

inline uint64_t w_bits(const writer_t& w) { return uint64_t{w.bytes} * 8 + static_cast<uint32_t>(w.nacc); }

// rbsp_stop_one_bit and the alignment zeros.
void put_trailing_bits(writer_t& w) {
  put_bits(w, 1, 1);
  if (w.nacc % 8) put_bits(w, static_cast<uint32_t>(8 - w.nacc % 8), 0);
  w_flush(w);
}

// ---------------------------------------------------------------------------------------------
// Header reader: the RBSP of one NAL unit inside the picture's header data (a ring), with its
// emulation-prevention bytes dropped, and the raw position of the bit it reads next.
struct hdr_reader_t {
  const uint8_t* base;
  uint32_t size;   // ring size
  uint32_t start;  // offset of the header data in the ring
  uint32_t len;    // bytes of header data
  uint32_t cur;    // raw index (from start) of the byte being read
  int used;        // its bits consumed, 0..8
  int zeros;       // zero bytes of the RBSP just passed
  bool epb_before;  // an emulation-prevention byte was dropped just before cur
  bool over;       // read past the header data or a malformed code
};

inline uint8_t hdr_at(const hdr_reader_t& r, uint32_t i) { return r.base[(r.start + i) % r.size]; }

uint32_t get_bit(hdr_reader_t& r) {
  if (r.used == 8) {
    uint32_t next = r.cur + 1;
    r.epb_before = false;
    if (next < r.len && r.zeros >= 2 && hdr_at(r, next) == 3) {
      next++;
      r.zeros = 0;
      r.epb_before = true;
    }
    if (next >= r.len) {
      r.over = true;
      return 0;
    }
    r.cur = next;
    r.used = 0;
    r.zeros = hdr_at(r, next) == 0 ? r.zeros + 1 : 0;
  }
  return hdr_at(r, r.cur) >> (7 - r.used++) & 1;
}

uint32_t get_bits(hdr_reader_t& r, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; i++) v = v << 1 | get_bit(r);
  return v;
}

uint32_t get_ue(hdr_reader_t& r) {
  uint32_t lz = 0;
  while (get_bit(r) == 0) {
    if (r.over || ++lz > 31) {
      r.over = true;
      return 0;
    }
  }
  return lz == 0 ? 0 : (1u << lz) - 1 + get_bits(r, lz);
}

int32_t get_se(hdr_reader_t& r) {
  uint32_t k = get_ue(r);
  return k & 1 ? static_cast<int32_t>(k / 2 + 1) : -static_cast<int32_t>(k / 2);
}

// ---------------------------------------------------------------------------------------------
// What the library keeps of the parameter sets.
struct sps_t {
  uint32_t profile_idc, chroma_format_idc;
  uint32_t bit_depth_luma, bit_depth_chroma;
  uint32_t log2_max_frame_num, pic_order_cnt_type, log2_max_poc_lsb;
  uint32_t delta_pic_order_always_zero_flag;
  uint32_t pic_width_in_mbs, pic_height_in_map_units, frame_mbs_only_flag;
  uint32_t direct_8x8_inference_flag;
};

struct pps_t {
  uint32_t entropy_coding_mode_flag, bottom_field_pic_order_in_frame_present_flag;
  uint32_t num_ref_idx_l0_default, num_ref_idx_l1_default;
  uint32_t weighted_pred_flag, weighted_bipred_idc;
  uint32_t deblocking_filter_control_present_flag, redundant_pic_cnt_present_flag;
};

struct slice_t {
  uint32_t first_mb, slice_type, field_pic_flag;
  uint32_t num_ref_idx_l0_active, num_ref_idx_l1_active;
};

// The library's state record.
struct seq_state_t {
  bool sps_parsed, pps_parsed;
  sps_t sps;
  pps_t pps;
  slice_t slice;
  uint32_t slice_type;
  uint32_t skip_run;
  uint32_t mb_x, mb_y;
  uint32_t pic_width_in_mbs, pic_size_in_map_units;
  uint32_t err;
  // TotalCoeff of every 4x4 block of the macroblocks last coded in each column: luma 0..15 in
  // raster order, Cb 16..19, Cr 20..23 — the row above for columns not yet reached.
  std::array<std::array<uint8_t, 24>, MAX_MB_WIDTH> nz_col;
};

seq_state_t ss;
cavlc_config_t& es = cavlc_config;

bool is_high_profile(uint32_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135: case 144:
      return true;
    default:
      return false;
  }
}

bool parse_sps(hdr_reader_t& r, sps_t& s) {
  s = {};
  s.profile_idc = get_bits(r, 8);
  get_bits(r, 16);  // constraint flags, level_idc
  if (get_ue(r) > 31) return false;
  s.chroma_format_idc = 1;
  s.bit_depth_luma = s.bit_depth_chroma = 8;
  if (is_high_profile(s.profile_idc)) {
    s.chroma_format_idc = get_ue(r);
    if (s.chroma_format_idc > 1) return false;  // the records carry 4:2:0 (or no) chroma only
    s.bit_depth_luma = 8 + get_ue(r);
    s.bit_depth_chroma = 8 + get_ue(r);
    get_bit(r);  // qpprime_y_zero_transform_bypass_flag
    if (get_bit(r)) {  // seq_scaling_matrix_present_flag: the lists are passed over
      for (int i = 0; i < (s.chroma_format_idc != 3 ? 8 : 12); i++) {
        if (!get_bit(r)) continue;
        int n = i < 6 ? 16 : 64;
        int32_t last = 8, next = 8;
        for (int j = 0; j < n && next != 0 && !r.over; j++) {
          next = (last + get_se(r) + 256) % 256;
          if (next != 0) last = next;
        }
      }
    }
  }
  if (s.chroma_format_idc == 0) s.bit_depth_chroma = 8;
  uint32_t l2fn = get_ue(r);
  if (l2fn > 12) return false;
  s.log2_max_frame_num = l2fn + 4;
  s.pic_order_cnt_type = get_ue(r);
  if (s.pic_order_cnt_type == 0) {
    uint32_t l2 = get_ue(r);
    if (l2 > 12) return false;
    s.log2_max_poc_lsb = l2 + 4;
  } else if (s.pic_order_cnt_type == 1) {
    s.delta_pic_order_always_zero_flag = get_bit(r);
    get_se(r);
    get_se(r);
    uint32_t n = get_ue(r);
    if (n > 255) return false;
    for (uint32_t i = 0; i < n && !r.over; i++) get_se(r);
  } else if (s.pic_order_cnt_type != 2) {
    return false;
  }
  get_ue(r);  // max_num_ref_frames
  get_bit(r);  // gaps_in_frame_num_value_allowed_flag
  s.pic_width_in_mbs = get_ue(r) + 1;
  s.pic_height_in_map_units = get_ue(r) + 1;
  s.frame_mbs_only_flag = get_bit(r);
  if (!s.frame_mbs_only_flag) get_bit(r);  // mb_adaptive_frame_field_flag
  s.direct_8x8_inference_flag = get_bit(r);
  return !r.over && s.pic_width_in_mbs <= MAX_MB_WIDTH && s.pic_height_in_map_units <= 1024;
}

bool parse_pps(hdr_reader_t& r, pps_t& p) {
  p = {};
  get_ue(r);  // pic_parameter_set_id
  get_ue(r);  // seq_parameter_set_id
  p.entropy_coding_mode_flag = get_bit(r);
  p.bottom_field_pic_order_in_frame_present_flag = get_bit(r);
  if (get_ue(r) != 0) return false;  // slice groups: the DSP codes one
  p.num_ref_idx_l0_default = get_ue(r) + 1;
  p.num_ref_idx_l1_default = get_ue(r) + 1;
  p.weighted_pred_flag = get_bit(r);
  p.weighted_bipred_idc = get_bits(r, 2);
  get_se(r);  // pic_init_qp_minus26
  get_se(r);  // pic_init_qs_minus26
  get_se(r);  // chroma_qp_index_offset
  p.deblocking_filter_control_present_flag = get_bit(r);
  get_bit(r);  // constrained_intra_pred_flag
  p.redundant_pic_cnt_present_flag = get_bit(r);
  return !r.over && !p.entropy_coding_mode_flag && p.num_ref_idx_l0_default <= 32 &&
         p.num_ref_idx_l1_default <= 32;
}

void skip_ref_pic_list_modification(hdr_reader_t& r) {
  if (!get_bit(r)) return;
  for (int i = 0; i < 66 && !r.over; i++) {
    uint32_t idc = get_ue(r);
    if (idc == 3) return;
    get_ue(r);
  }
  r.over = true;
}

void skip_weights(hdr_reader_t& r, uint32_t n, bool chroma) {
  for (uint32_t i = 0; i < n && !r.over; i++) {
    if (get_bit(r)) {
      get_se(r);
      get_se(r);
    }
    if (chroma && get_bit(r))
      for (int j = 0; j < 4; j++) get_se(r);
  }
}

bool parse_slice(hdr_reader_t& r, uint32_t nal_type, uint32_t nal_ref_idc, slice_t& sl) {
  const sps_t& s = ss.sps;
  const pps_t& p = ss.pps;
  sl = {};
  sl.first_mb = get_ue(r);
  uint32_t st = get_ue(r);
  if (st > 9) return false;
  sl.slice_type = st % 5;
  get_ue(r);  // pic_parameter_set_id
  get_bits(r, s.log2_max_frame_num);
  if (!s.frame_mbs_only_flag) {
    sl.field_pic_flag = get_bit(r);
    if (sl.field_pic_flag) get_bit(r);
  }
  if (nal_type == 5) get_ue(r);  // idr_pic_id
  if (s.pic_order_cnt_type == 0) {
    get_bits(r, s.log2_max_poc_lsb);
    if (p.bottom_field_pic_order_in_frame_present_flag && !sl.field_pic_flag) get_se(r);
  }
  if (s.pic_order_cnt_type == 1 && !s.delta_pic_order_always_zero_flag) {
    get_se(r);
    if (p.bottom_field_pic_order_in_frame_present_flag && !sl.field_pic_flag) get_se(r);
  }
  if (p.redundant_pic_cnt_present_flag) get_ue(r);
  bool is_p = sl.slice_type == 0 || sl.slice_type == 3, is_b = sl.slice_type == 1;
  if (is_b) get_bit(r);  // direct_spatial_mv_pred_flag
  sl.num_ref_idx_l0_active = p.num_ref_idx_l0_default;
  sl.num_ref_idx_l1_active = p.num_ref_idx_l1_default;
  if (is_p || is_b) {
    if (get_bit(r)) {
      sl.num_ref_idx_l0_active = get_ue(r) + 1;
      if (is_b) sl.num_ref_idx_l1_active = get_ue(r) + 1;
    }
    if (sl.num_ref_idx_l0_active > 32 || sl.num_ref_idx_l1_active > 32) return false;
    skip_ref_pic_list_modification(r);
    if (is_b) skip_ref_pic_list_modification(r);
  }
  if ((p.weighted_pred_flag && is_p) || (p.weighted_bipred_idc == 1 && is_b)) {
    get_ue(r);  // luma_log2_weight_denom
    bool chroma = s.chroma_format_idc != 0;
    if (chroma) get_ue(r);
    skip_weights(r, sl.num_ref_idx_l0_active, chroma);
    if (is_b) skip_weights(r, sl.num_ref_idx_l1_active, chroma);
  }
  if (nal_ref_idc != 0) {
    if (nal_type == 5) {
      get_bits(r, 2);
    } else if (get_bit(r)) {
      for (int i = 0; !r.over; i++) {
        uint32_t op = get_ue(r);
        if (op == 0) break;
        if (op > 6 || i > 66) return false;
        if (op == 1 || op == 3) get_ue(r);
        if (op == 2) get_ue(r);
        if (op == 3 || op == 6) get_ue(r);
        if (op == 4) get_ue(r);
      }
    }
  }
  get_se(r);  // slice_qp_delta
  if (sl.slice_type == 3 || sl.slice_type == 4) {
    if (sl.slice_type == 3) get_bit(r);
    get_se(r);
  }
  if (p.deblocking_filter_control_present_flag) {
    if (get_ue(r) != 1) {
      get_se(r);
      get_se(r);
    }
  }
  return !r.over;
}

// Header pass: walks the NAL units of the picture's header data, parses the first SPS and PPS
// after set-up and the slice header, and copies everything up to the slice header's last bit.
// Returns the bits copied, 0 when no usable slice was found.
uint32_t copy_headers(hdr_reader_t& r, writer_t& w) {
  uint32_t i = 0;
  for (;;) {
    // Next start code.
    while (i + 3 < r.len && !(hdr_at(r, i) == 0 && hdr_at(r, i + 1) == 0 && hdr_at(r, i + 2) == 1)) i++;
    if (i + 3 >= r.len) return 0;
    uint32_t nal = i + 3;
    uint8_t h = hdr_at(r, nal);
    uint32_t type = h & 31, ref_idc = h >> 5 & 3;
    r.cur = nal;
    r.used = 8;
    r.zeros = 0;
    r.over = false;
    r.epb_before = false;
    i = nal + 1;
    if (type == 7 && !ss.sps_parsed) {
      ss.sps_parsed = parse_sps(r, ss.sps);
    } else if (type == 8 && !ss.pps_parsed) {
      ss.pps_parsed = parse_pps(r, ss.pps);
    } else if (type == 1 || type == 5) {
      if (!ss.sps_parsed || !ss.pps_parsed || (h & 0x80)) return 0;
      if (!parse_slice(r, type, ref_idc, ss.slice)) return 0;
      break;
    }
  }
  // Whole bytes up to the bit read next; a dropped emulation-prevention byte right before it is
  // left to the writer, which puts it back if the new byte needs it.
  uint32_t whole = r.used == 8 ? r.cur + 1 : r.cur - (r.epb_before ? 1 : 0);
  for (uint32_t k = 0; k < whole; k++) w_raw(w, hdr_at(r, k));
  uint32_t bits = whole * 8;
  if (r.used < 8) {
    put_bits(w, static_cast<uint32_t>(r.used), hdr_at(r, r.cur) >> (8 - r.used));
    bits += static_cast<uint32_t>(r.used);
  }
  return bits;
}

// ---------------------------------------------------------------------------------------------
// Macroblock reader over the pjpeg ring: words most significant byte first, bits from the top.
struct mb_reader_t {
  const uint8_t* base;
  uint32_t size;
  uint32_t rec;   // offset of the record start
  uint32_t next;  // offset of the next byte to fetch
  uint32_t used;  // bits consumed since the record start
  uint64_t cache;
  int ncache;
};

inline void r_fill(mb_reader_t& m, int n) {
  if (m.ncache >= n) return;
  while (m.ncache <= 48) {
    m.cache = m.cache << 8 | m.base[m.next];
    if (++m.next == m.size) m.next = 0;
    m.ncache += 8;
  }
}

inline uint32_t r_peek(mb_reader_t& m, int n) {
  r_fill(m, n);
  return static_cast<uint32_t>(m.cache >> (m.ncache - n)) & static_cast<uint32_t>((1ull << n) - 1);
}

inline void r_skip(mb_reader_t& m, int n) {
  m.ncache -= n;
  m.used += static_cast<uint32_t>(n);
}

inline uint32_t r_get(mb_reader_t& m, int n) {
  if (n == 0) return 0;
  uint32_t v = r_peek(m, n);
  r_skip(m, n);
  return v;
}

void r_rewind(mb_reader_t& m) {
  m.next = m.rec;
  m.used = 0;
  m.cache = 0;
  m.ncache = 0;
}

// Moves to the next 32-bit boundary after the record; returns the record's bytes.
uint32_t next_mb_record(mb_reader_t& m) {
  uint32_t bytes = (m.used + 31) / 32 * 4;
  m.rec = (m.rec + bytes) % m.size;
  r_rewind(m);
  return bytes;
}

// Decoding of the JPEG AC codes: codes up to 8 bits by direct lookup, longer ones canonically.
struct huff_dec_t {
  std::array<uint16_t, 256> fast{};  // length << 8 | symbol; 0: longer code
  std::array<int32_t, 17> maxcode{};
  std::array<int32_t, 17> mincode{};
  std::array<int32_t, 17> valoff{};
  std::array<uint8_t, 256> vals{};
};

constexpr huff_dec_t make_dec(const std::array<mb_huff_code_t, 256>& t) {
  huff_dec_t d{};
  int n = 0;
  for (int len = 1; len <= 16; len++) {
    d.maxcode[len] = -1;
    d.valoff[len] = n;
    int lo = 0x10000, hi = -1;
    for (int s = 0; s < 256; s++)
      if (t[s].length == len) {
        lo = std::min(lo, int{t[s].code});
        hi = std::max(hi, int{t[s].code});
      }
    if (hi < 0) continue;
    d.mincode[len] = lo;
    d.maxcode[len] = hi;
    for (int c = lo; c <= hi; c++)
      for (int s = 0; s < 256; s++)
        if (t[s].length == len && t[s].code == c) d.vals[n++] = static_cast<uint8_t>(s);
    if (len <= 8)
      for (int s = 0; s < 256; s++)
        if (t[s].length == len)
          for (int k = 0; k < 1 << (8 - len); k++)
            d.fast[(t[s].code << (8 - len)) | k] = static_cast<uint16_t>(len << 8 | s);
  }
  return d;
}

constexpr huff_dec_t DEC_LUMA = make_dec(MB_AC_TABLE_K5);
constexpr huff_dec_t DEC_CHROMA = make_dec(MB_AC_TABLE_K6);

// One symbol; -1 for bits that are no code of the table.
inline int read_sym(mb_reader_t& m, const huff_dec_t& d) {
  uint32_t v = r_peek(m, 16);
  uint16_t f = d.fast[v >> 8];
  if (f) {
    r_skip(m, f >> 8);
    return f & 0xff;
  }
  for (int len = 9; len <= 16; len++) {
    int32_t c = static_cast<int32_t>(v >> (16 - len));
    if (d.maxcode[len] >= 0 && c <= d.maxcode[len] && c >= d.mincode[len]) {
      r_skip(m, len);
      return d.vals[static_cast<size_t>(d.valoff[len] + c - d.mincode[len])];
    }
  }
  return -1;
}

// A residual block as both codes see it: its non-zero coefficients from the highest scan
// position down, with their positions.
struct block_t {
  int32_t level[16];
  int pos[16];
  int total;
};

// Reads one block of n coefficients; false for a broken block (what was read is kept).
bool read_block(mb_reader_t& m, const huff_dec_t& d, block_t& blk, int n) {
  blk.total = 0;
  int left = n;
  while (left > 0) {
    int sym = read_sym(m, d);
    if (sym < 0) return false;
    if (sym == 0x00) return true;
    int run;
    int32_t value;
    if (sym == 0xF0) {
      run = static_cast<int>(r_get(m, 4));
      value = static_cast<int16_t>(r_get(m, 16));
      if (value == 0) return false;
    } else {
      run = sym >> 4;
      int size = sym & 15;
      if (size == 0) return false;
      auto amp = static_cast<int32_t>(r_get(m, size));
      value = amp >> (size - 1) ? amp : amp - (1 << size) + 1;
    }
    if (run + 1 > left) return false;
    left -= run + 1;
    blk.level[blk.total] = value;
    blk.pos[blk.total++] = left;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// level_prefix and level_suffix of one levelCode (9.2.2.1 read backwards).
void put_level_code(writer_t& w, int64_t code, int suffix_len) {
  int64_t base = int64_t{15} << suffix_len;
  if (suffix_len == 0) {
    if (code < 14) {
      put_bits(w, static_cast<uint32_t>(code) + 1, 1);
      return;
    }
    if (code < 30) {
      put_bits(w, 15, 1);
      put_bits(w, 4, static_cast<uint32_t>(code - 14));
      return;
    }
    base = 30;
  } else if (code < base) {
    put_bits(w, static_cast<uint32_t>(code >> suffix_len) + 1, 1);
    put_bits(w, static_cast<uint32_t>(suffix_len), static_cast<uint32_t>(code) & ((1u << suffix_len) - 1));
    return;
  }
  int64_t off = code - base;
  if (off < 4096) {
    put_bits(w, 16, 1);  // level_prefix 15
    put_bits(w, 12, static_cast<uint32_t>(off));
    return;
  }
  // level_prefix 16 and above (profiles that allow them): suffix of prefix - 3 bits.
  int prefix = 16;
  while (off >= (int64_t{1} << (prefix - 2)) - 4096) prefix++;
  put_bits(w, 16, 0);
  put_bits(w, static_cast<uint32_t>(prefix - 15), 1);
  put_bits(w, static_cast<uint32_t>(prefix - 3), static_cast<uint32_t>(off - ((int64_t{1} << (prefix - 3)) - 4096)));
}

// ---------------------------------------------------------------------------------------------
// CAVLC of one residual block (9.2). nc_class: 0..3 by nC, 4 for chroma DC. Returns TotalCoeff.
int write_block(writer_t& w, const block_t& blk, int max_coeff, int nc_class) {
  const int32_t* level = blk.level;
  const int* pos = blk.pos;
  const int total = blk.total;
  int t1 = 0;
  while (t1 < total && t1 < 3 && (level[t1] == 1 || level[t1] == -1)) t1++;
  put_vlc(w, CAVLC_COEFF_TOKEN[nc_class][total][t1]);
  if (total == 0) return 0;
  for (int i = 0; i < t1; i++) put_bits(w, 1, level[i] < 0 ? 1 : 0);
  int suffix_len = total > 10 && t1 < 3 ? 1 : 0;
  for (int i = t1; i < total; i++) {
    int32_t lv = level[i];
    int64_t code = lv > 0 ? 2 * int64_t{lv} - 2 : -2 * int64_t{lv} - 1;
    if (i == t1 && t1 < 3) code -= 2;
    put_level_code(w, code, suffix_len);
    if (suffix_len == 0) suffix_len = 1;
    int64_t mag = lv < 0 ? -int64_t{lv} : lv;
    if (mag > (int64_t{3} << (suffix_len - 1)) && suffix_len < 6) suffix_len++;
  }
  int total_zeros = pos[0] + 1 - total;
  if (total < max_coeff) {
    if (nc_class == 4)
      put_vlc(w, CAVLC_TOTAL_ZEROS_DC[total][total_zeros]);
    else
      put_vlc(w, CAVLC_TOTAL_ZEROS[total][total_zeros]);
  }
  int zeros_left = total_zeros;
  for (int i = 0; i < total - 1 && zeros_left > 0; i++) {
    int run = pos[i] - pos[i + 1] - 1;
    put_vlc(w, CAVLC_RUN_BEFORE[std::min(zeros_left, 7)][run]);
    zeros_left -= run;
  }
  return total;
}

int nc_class_of(int nc) { return nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3; }

// ---------------------------------------------------------------------------------------------
// One macroblock: header syntax from the record's words, then its residual.
enum mb_kind : uint8_t { KIND_SKIP = 0, KIND_ONE = 1, KIND_8X8 = 8, KIND_I4X4 = 9, KIND_I16X16 = 10 };

int32_t mvd_x(uint32_t w) { return mb_signed(MB_MV_X.get(w), 15); }
int32_t mvd_y(uint32_t w) { return mb_signed(MB_MV_Y.get(w), 12); }

void put_mvd(writer_t& w, uint32_t mv) {
  put_se(w, mvd_x(mv));
  put_se(w, mvd_y(mv));
}

struct mb_ctx_t {
  std::array<uint8_t, 24> cur;  // TotalCoeff of this macroblock's blocks
  bool left, top;
  const std::array<uint8_t, 24>* lmb;
  const std::array<uint8_t, 24>* tmb;
};

int luma_nc(const mb_ctx_t& c, int x, int y) {
  int na = -1, nb = -1;
  if (x > 0) na = c.cur[static_cast<size_t>(y * 4 + x - 1)];
  else if (c.left) na = (*c.lmb)[static_cast<size_t>(y * 4 + 3)];
  if (y > 0) nb = c.cur[static_cast<size_t>((y - 1) * 4 + x)];
  else if (c.top) nb = (*c.tmb)[static_cast<size_t>(12 + x)];
  if (na >= 0 && nb >= 0) return (na + nb + 1) >> 1;
  return na >= 0 ? na : nb >= 0 ? nb : 0;
}

int chroma_nc(const mb_ctx_t& c, int comp, int x, int y) {
  size_t o = static_cast<size_t>(16 + comp * 4);
  int na = -1, nb = -1;
  if (x > 0) na = c.cur[o + static_cast<size_t>(y * 2)];
  else if (c.left) na = (*c.lmb)[o + static_cast<size_t>(y * 2 + 1)];
  if (y > 0) nb = c.cur[o + static_cast<size_t>(x)];
  else if (c.top) nb = (*c.tmb)[o + 2 + static_cast<size_t>(x)];
  if (na >= 0 && nb >= 0) return (na + nb + 1) >> 1;
  return na >= 0 ? na : nb >= 0 ? nb : 0;
}

void code_residual(mb_reader_t& m, writer_t& w, mb_ctx_t& c, uint32_t kind, uint32_t cbp_luma,
                   uint32_t cbp_chroma) {
  block_t blk;
  bool ok = true;
  bool i16 = kind == KIND_I16X16;
  if (i16) {
    ok &= read_block(m, DEC_LUMA, blk, 16);
    write_block(w, blk, 16, nc_class_of(luma_nc(c, 0, 0)));
  }
  for (int b8 = 0; b8 < 4; b8++) {
    if (!(cbp_luma >> b8 & 1)) continue;
    for (int b4 = 0; b4 < 4; b4++) {
      int x = (b8 & 1) * 2 + (b4 & 1), y = (b8 >> 1) * 2 + (b4 >> 1);
      int n = i16 ? 15 : 16;
      ok &= read_block(m, DEC_LUMA, blk, n);
      c.cur[static_cast<size_t>(y * 4 + x)] =
          static_cast<uint8_t>(write_block(w, blk, n, nc_class_of(luma_nc(c, x, y))));
    }
  }
  if (ss.sps.chroma_format_idc != 0 && cbp_chroma != 0) {
    for (int comp = 0; comp < 2; comp++) {
      ok &= read_block(m, DEC_CHROMA, blk, 4);
      write_block(w, blk, 4, 4);
    }
    if (cbp_chroma == 2)
      for (int comp = 0; comp < 2; comp++)
        for (int b = 0; b < 4; b++) {
          int x = b & 1, y = b >> 1;
          ok &= read_block(m, DEC_CHROMA, blk, 15);
          c.cur[static_cast<size_t>(16 + comp * 4 + b)] =
              static_cast<uint8_t>(write_block(w, blk, 15, nc_class_of(chroma_nc(c, comp, x, y))));
        }
  }
  if (!ok) ss.err = CAVLC_ERR_BAD_MB;
}

void put_cbp_qpd(writer_t& w, bool intra, uint32_t cbp, int32_t qpd) {
  put_ue(w, intra ? CAVLC_CBP_INTRA_CODE[cbp] : CAVLC_CBP_INTER_CODE[cbp]);
  if (cbp != 0) put_se(w, qpd);
}

void flush_skip_run(writer_t& w) {
  if (ss.slice_type != 2 && ss.slice_type != 4) put_ue(w, ss.skip_run);
  ss.skip_run = 0;
}

// Codes one macroblock record; returns its category.
uint32_t code_mb(mb_reader_t& m, writer_t& w, mb_ctx_t& c, bool last) {
  uint32_t hdr = r_get(m, 32);
  uint32_t st = ss.slice_type;
  bool is_b = st == 1, is_i = st == 2 || st == 4;
  uint32_t category = std::min<uint32_t>(MB_HDR_CATEGORY.get(hdr), 3);
  uint32_t cbp = MB_HDR_CBP.get(hdr);
  uint32_t cbp_chroma = MB_HDR_CBP_CHROMA.get(hdr);
  if (cbp_chroma > 2) {
    ss.err = CAVLC_ERR_BAD_MB;
    cbp_chroma = 2;
    cbp = (cbp & 15) | 32;
  }
  int32_t qpd = mb_signed(MB_HDR_QPD.get(hdr), 6);
  uint32_t ref0 = MB_HDR_REF0.get(hdr), ref1 = MB_HDR_REF1.get(hdr);
  uint32_t n0 = ss.slice.num_ref_idx_l0_active, n1 = ss.slice.num_ref_idx_l1_active;
  bool skip = MB_HDR_SKIP.get(hdr), one = MB_HDR_ONE_PART.get(hdr), intra = MB_HDR_INTRA.get(hdr);
  if (is_i && !intra) {
    // An inter record in an intra slice cannot be coded: the macroblock goes out as a flat
    // Intra_16x16 DC prediction without residual. Its words and coefficients are passed over so
    // that the next record is found where it is.
    ss.err = CAVLC_ERR_BAD_MB;
    for (uint32_t k = mb_enc_words_after_header(hdr, 0, false); k > 0; k--) r_get(m, 32);
    if (!skip || cbp != 0) {
      block_t blk;
      for (int b = 0; b < 4; b++)
        if (cbp >> b & 1)
          for (int b4 = 0; b4 < 4; b4++) read_block(m, DEC_LUMA, blk, 16);
      if (cbp_chroma != 0)
        for (int b = 0; b < (cbp_chroma == 2 ? 10 : 2); b++) read_block(m, DEC_CHROMA, blk, b < 2 ? 4 : 15);
    }
    flush_skip_run(w);
    put_ue(w, 1 + 2);
    if (ss.sps.chroma_format_idc != 0) put_ue(w, 0);
    put_se(w, 0);
    put_vlc(w, CAVLC_COEFF_TOKEN[static_cast<size_t>(nc_class_of(luma_nc(c, 0, 0)))][0][0]);
    return category;
  }
  uint32_t mb_offset = is_i ? 0 : is_b ? 23 : 5;

  if (skip && !intra) {
    if (cbp == 0) {
      ss.skip_run++;
      if (last) {
        put_ue(w, ss.skip_run);
        ss.skip_run = 0;
      }
      return category;
    }
    flush_skip_run(w);
    if (is_b) {
      put_ue(w, 0);  // B_Direct_16x16
    } else {
      uint32_t mv = r_get(m, 32);
      put_ue(w, 0);  // P_L0_16x16
      put_te(w, n0, ref0);
      put_mvd(w, mv);
    }
    put_cbp_qpd(w, false, cbp, qpd);
    code_residual(m, w, c, KIND_ONE, cbp & 15, cbp_chroma);
    return category;
  }
  flush_skip_run(w);
  if (intra && one) {
    uint32_t ac = MB_HDR_I16_AC.get(hdr) ? 1 : 0;
    put_ue(w, mb_offset + 1 + MB_HDR_I16_PRED.get(hdr) + 4 * cbp_chroma + 12 * ac);
    if (ss.sps.chroma_format_idc != 0) put_ue(w, MB_HDR_CHROMA_PRED.get(hdr));
    put_se(w, qpd);
    code_residual(m, w, c, KIND_I16X16, ac ? 15 : 0, cbp_chroma);
    return category;
  }
  if (intra) {
    uint32_t modes[2] = {r_get(m, 32), r_get(m, 32)};
    put_ue(w, mb_offset);
    for (int b = 0; b < 16; b++) {
      uint32_t f = modes[b >> 3] >> (28 - 4 * (b & 7)) & 15;
      if (f & 8)
        put_bits(w, 1, 1);
      else
        put_bits(w, 4, f & 7);
    }
    if (ss.sps.chroma_format_idc != 0) put_ue(w, MB_HDR_CHROMA_PRED.get(hdr));
    put_cbp_qpd(w, true, cbp, qpd);
    code_residual(m, w, c, KIND_I4X4, cbp & 15, cbp_chroma);
    return category;
  }
  if (one) {
    if (is_b) {
      bool l0 = ref0 <= MB_REF_MAX, l1 = ref1 <= MB_REF_MAX;
      if (!l0 && !l1) {
        // Neither list: nothing to predict from; the record is taken as direct.
        ss.err = CAVLC_ERR_BAD_MB;
        put_ue(w, 0);
      } else {
        uint32_t mv0 = l0 ? r_get(m, 32) : 0, mv1 = l1 ? r_get(m, 32) : 0;
        put_ue(w, l0 && l1 ? 3 : l0 ? 1 : 2);
        if (l0) put_te(w, n0, ref0);
        if (l1) put_te(w, n1, ref1);
        if (l0) put_mvd(w, mv0);
        if (l1) put_mvd(w, mv1);
      }
    } else {
      uint32_t mv = r_get(m, 32);
      put_ue(w, 0);
      put_te(w, n0, ref0);
      put_mvd(w, mv);
    }
  } else if (is_b) {
    uint32_t sub = r_get(m, 32);
    uint32_t r0[4] = {ref0, 0, 0, 0}, r1[4] = {ref1, 0, 0, 0};
    bool direct[4] = {MB_HDR_DIRECT0.get(hdr) != 0, false, false, false};
    for (int b = 1; b < 4; b++) {
      r0[b] = sub >> MB_SUB_REF0_SHIFT[b - 1] & 7;
      r1[b] = sub >> MB_SUB_REF1_SHIFT[b - 1] & 7;
      direct[b] = sub >> MB_SUB_DIRECT_SHIFT[b - 1] & 1;
    }
    bool u0[4], u1[4];
    for (int b = 0; b < 4; b++) {
      u0[b] = !direct[b] && r0[b] <= MB_REF_MAX;
      u1[b] = !direct[b] && r1[b] <= MB_REF_MAX;
    }
    uint32_t mv0[4] = {}, mv1[4] = {};
    for (int b = 0; b < 4; b++)
      if (u0[b]) mv0[b] = r_get(m, 32);
    for (int b = 0; b < 4; b++)
      if (u1[b]) mv1[b] = r_get(m, 32);
    put_ue(w, 22);  // B_8x8
    for (int b = 0; b < 4; b++) put_ue(w, (u0[b] ? 1u : 0u) + (u1[b] ? 2u : 0u));
    for (int b = 0; b < 4; b++)
      if (u0[b]) put_te(w, n0, r0[b]);
    for (int b = 0; b < 4; b++)
      if (u1[b]) put_te(w, n1, r1[b]);
    for (int b = 0; b < 4; b++)
      if (u0[b]) put_mvd(w, mv0[b]);
    for (int b = 0; b < 4; b++)
      if (u1[b]) put_mvd(w, mv1[b]);
  } else {
    uint32_t refw = r_get(m, 32);
    uint32_t r[4] = {ref0, refw >> MB_SUB_REF0_SHIFT[0] & 7, refw >> MB_SUB_REF0_SHIFT[1] & 7,
                     refw >> MB_SUB_REF0_SHIFT[2] & 7};
    uint32_t mv[4];
    for (auto& v : mv) v = r_get(m, 32);
    bool all0 = r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0;
    put_ue(w, all0 ? 4 : 3);
    for (int b = 0; b < 4; b++) put_ue(w, 0);  // P_L0_8x8
    if (!all0)
      for (auto v : r) put_te(w, n0, v);
    for (auto v : mv) put_mvd(w, v);
  }
  put_cbp_qpd(w, false, cbp, qpd);
  code_residual(m, w, c, one ? KIND_ONE : KIND_8X8, cbp & 15, cbp_chroma);
  return category;
}

uint32_t ring_size(uint32_t base, uint32_t limit) { return limit - base + 1; }

}  // namespace

cavlc_config_t* cavlc_enc_state_get() { return &es; }

void cavlc_lib_setup() {
  if (const codec_library* lib = codec_library_find("CAVLC")) codec_version_copy(es.version, *lib);
  es.aux_pos = es.aux_start;
  ss.sps_parsed = false;
  ss.pps_parsed = false;
}

void cavlc_lib_encode() {
  writer_t w{};
  w.base = dram_at<uint8_t>(es.bits_start);
  w.size = ring_size(es.bits_start, es.bits_end);
  w.pos = es.bits_pos - es.bits_start;
  hdr_reader_t hr{};
  hr.base = dram_at<uint8_t>(es.src_start);
  hr.size = ring_size(es.src_start, es.src_end);
  hr.start = es.src_addr - es.src_start;
  hr.len = std::min(es.src_bytes, hr.size);
  es.slot_stats[es.slot % CAVLC_RESULTS_MAX] = {};
  es.coded_bits = 0;
  es.jpeg_error = 0;
  ss.err = CAVLC_ERR_NONE;

  uint32_t hbits = copy_headers(hr, w);
  if (hbits == 0) {
    // Nothing to hang the slice data on: the picture goes out empty.
    es.cavlc_error = CAVLC_ERR_NO_SLICE;
    es.consumed = 0;
    es.src_bytes = 0;
    return;
  }
  es.src_bytes = (hbits + 7) / 8;
  ss.slice_type = ss.slice.slice_type;
  ss.skip_run = 0;
  ss.pic_width_in_mbs = ss.sps.pic_width_in_mbs;
  ss.pic_size_in_map_units = ss.sps.pic_width_in_mbs * ss.sps.pic_height_in_map_units;

  mb_reader_t m{};
  m.base = dram_at<uint8_t>(es.aux_start);
  m.size = ring_size(es.aux_start, es.aux_end);
  m.rec = es.aux_pos - es.aux_start;
  r_rewind(m);
  uint32_t* counters = &es.slot_stats[es.slot % CAVLC_RESULTS_MAX].bits_a;
  uint32_t pj = 0;
  ss.mb_x = ss.mb_y = 0;
  for (uint32_t n = 0; n < ss.pic_size_in_map_units; n++) {
    mb_ctx_t c{};
    c.left = ss.mb_x > 0;
    c.top = ss.mb_y > 0;
    c.lmb = &ss.nz_col[c.left ? ss.mb_x - 1 : 0];
    c.tmb = &ss.nz_col[ss.mb_x];
    uint64_t before = w_bits(w);
    uint32_t cat = code_mb(m, w, c, n + 1 == ss.pic_size_in_map_units);
    // Whole bytes leave at the macroblock's end, so that an emulation-prevention byte counts in
    // the macroblock that completed the byte it protects, whatever the accumulator held.
    w_flush(w);
    counters[cat] += static_cast<uint32_t>(w_bits(w) - before);
    ss.nz_col[ss.mb_x] = c.cur;
    pj += next_mb_record(m);
    if (++ss.mb_x == ss.pic_width_in_mbs) {
      ss.mb_x = 0;
      ss.mb_y++;
    }
  }
  pj = (pj + 31) & ~31u;
  es.coded_bits = pj * 8;
  es.aux_pos = es.aux_start + (es.aux_pos - es.aux_start + pj) % m.size;
  put_trailing_bits(w);
  es.consumed = w.full ? 0 : w.bytes;
  es.slice_type = ss.slice_type;
  es.cavlc_error = w.full ? CAVLC_ERR_OUT_FULL : ss.err;
}
