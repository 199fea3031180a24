// The CAVLD library: the stream layer (NAL units, parameter sets, slice header, framing) and the
// macroblock layer (macroblock syntax and CAVLC residuals re-coded JPEG-style). Every read is
// bounded by its NAL unit and every write by the staging buffer: a hostile unit fails, it never
// reads or writes past its buffers.
#include "dsp/cavld.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "dsp/cavlc_tables.h"
#include "dsp/mb_coef_tables.h"
#include "dsp/mb_exchange.h"

namespace {

// Work-area offsets.
constexpr uint32_t WORK_ROW_MAP = 0x0840;
constexpr uint32_t WORK_NB_A = 0x0e80;  // 16 luma TotalCoeff per macroblock
constexpr uint32_t WORK_NB_B = 0x62e0;  // 8 chroma AC TotalCoeff per macroblock
// The luma area spans 0x5460 bytes, room for 1350 macroblocks at 16 bytes each, and the chroma
// area holds the same 1350 at 8 bytes each. Raising CAVLD_MAX_MBS beyond that means moving these
// offsets.
static_assert(WORK_NB_A + 16 * CAVLD_MAX_MBS <= WORK_NB_B);
static_assert(WORK_NB_B + 8 * CAVLD_MAX_MBS <= 0x8d10 && 0x8d10 <= CAVLD_WORK_BYTES);
static_assert(WORK_ROW_MAP + 1600 <= WORK_NB_A);

// pos does not pass bits, and over stays set until the reader is set up for another unit. Parsers
// can therefore read several fields and test over once.
struct cavld_bitreader_t {
  const uint8_t* p;
  uint32_t pos;   // bits consumed
  uint32_t bits;  // payload bits
  bool over;      // a read went past the end
};

// One sequence set is kept, whatever its id. The fields are those needed to walk a slice header
// and size the picture.
struct cavld_sps_t {
  bool valid;
  uint32_t profile_idc, level_idc;
  uint32_t log2_max_frame_num_minus4, poc_type, log2_max_poc_lsb_minus4;
  uint32_t delta_pic_order_always_zero_flag;
  uint32_t num_ref_frames, width_mbs, height_mbs;
};

struct cavld_pps_t {
  bool valid;
  uint32_t pps_id;
  uint32_t pic_order_present_flag;
  uint32_t num_ref_idx_l0_default;
  uint32_t deblocking_filter_control_present_flag;
  uint32_t redundant_pic_cnt_present_flag;
};

// The syntax of one macroblock, gathered in full before its record is written. A zeroed value
// stands for what the stream leaves out, such as the QP delta of an uncoded macroblock.
struct cavld_mb_t {
  uint32_t kind;  // 0 P_Skip, 1 P_L0_16x16, 8 P_8x8, 9 Intra_4x4, 10 Intra_16x16
  int32_t qpd;
  uint32_t i16_mode, chroma_mode, cbp;
  int32_t mvd_x[4], mvd_y[4];
  uint32_t ref[4];
  uint32_t i4_modes[2];
};

enum : uint32_t { KIND_SKIP = 0, KIND_P16 = 1, KIND_P8 = 8, KIND_I4 = 9, KIND_I16 = 10 };

// There is a single instance, so one stream is decoded at a time. The parameter sets live from
// cavld_open to cavld_close, while the writer fields are set afresh for each unit.
struct cavld_state_t {
  cavld_io_t* io;
  bool initialised;
  cavld_sps_t sps;
  cavld_pps_t pps;
  bool sps_active, pps_active;
  // Slice.
  uint32_t slice_type, num_ref_idx_l0_active, width_mbs, size_mbs;
  // -1 means the next run has yet to be read, and 0 that the run is used up and a coded macroblock
  // follows.
  int32_t mb_skip_run;
  // Output writer.
  uint32_t* out;      // next word
  uint32_t* out_end;  // one past the last word of stage_out
  uint32_t* unit_begin;
  uint32_t* mb_start;
  // These two point at words written as placeholders, filled in once the sizes are known.
  uint32_t* len_patch;
  uint32_t* pad_patch;
  uint32_t eos;
  bool out_over;
  // Holds at most 31 waiting bits between calls, so adding 32 more still fits.
  uint64_t cache;
  uint32_t cache_bits;
  cavld_bitreader_t br;
};
cavld_state_t g;

constexpr char REVISION[] = "1400";
constexpr char BUILD_PATH[] = "dsp/cavld";

// --- output ---

void out_word(uint32_t w) {
  // A full buffer drops the word and sets a flag, so writers need no check of their own. Note that
  // g.out then stands still, which matters to loops that wait for it to move.
  if (g.out >= g.out_end) {
    g.out_over = true;
    return;
  }
  *g.out++ = w;
}

// With 30 bits waiting, 5 more make 35: one word goes out and 3 bits stay. Older bits above
// cache_bits may remain in the cache, but the narrowing to 32 bits drops them. The mask treats n
// of 32 apart because a 32-bit shift by 32 is undefined.
void out_bits(uint32_t v, uint32_t n) {
  g.cache = g.cache << n | (v & (n == 32 ? 0xffffffffu : (1u << n) - 1));
  g.cache_bits += n;
  while (g.cache_bits >= 32) {
    g.cache_bits -= 32;
    out_word(static_cast<uint32_t>(g.cache >> g.cache_bits));
  }
}

// Completes a partly filled word with 1 bits.
void out_flush() {
  if (g.cache_bits) out_bits(0xffffffffu, 32 - g.cache_bits);
  g.cache = 0;
}

// The bytes as whole words in stream order, bits past `bits` cleared.
void out_raw(const uint8_t* p, uint32_t bits) {
  // Writes whole words past the bit cache, so the cache must be empty when this is called.
  for (uint32_t i = 0; i < bits; i += 32) {
    uint32_t w = 0;
    for (uint32_t k = 0; k < 4; k++) {
      uint32_t bit = i + 8 * k;
      uint32_t byte = bit < bits ? p[bit / 8] : 0;
      w = w << 8 | byte;
    }
    // For 40 bits the second word has 8 left, and the mask keeps only its top byte.
    uint32_t left = bits - i;
    if (left < 32) w &= ~(0xffffffffu >> left);
    out_word(w);
  }
}

// --- bit reader ---

// The next 32 bits without consuming them, zeros past the end.
inline uint32_t rd_peek32() {
  const cavld_bitreader_t& b = g.br;
  const uint32_t byte = b.pos / 8, sh = b.pos % 8;
  // The quick path may touch five bytes, since 32 bits starting inside a byte can span that many.
  // It is taken only when all five are in the unit; the tail goes bit by bit.
  if (b.pos + 40 <= b.bits) {
    const uint8_t* q = b.p + byte;
    uint32_t v = static_cast<uint32_t>(q[0]) << 24 | q[1] << 16 | q[2] << 8 | q[3];
    return sh ? v << sh | q[4] >> (8 - sh) : v;
  }
  uint32_t v = 0;
  for (uint32_t i = 0, pos = b.pos; i < 32; i++, pos++)
    v = v << 1 | (pos < b.bits ? (b.p[pos / 8] >> (7 - pos % 8) & 1) : 0);
  return v;
}

inline uint32_t rd_u(uint32_t n) {
  cavld_bitreader_t& b = g.br;
  if (n == 0) return 0;
  // A read past the end consumes everything, returns 0 and leaves over set, so later reads fail as
  // well.
  if (b.pos + n > b.bits) {
    b.over = true;
    b.pos = b.bits;
    return 0;
  }
  uint32_t v = rd_peek32() >> (32 - n);
  b.pos += n;
  return v;
}
inline uint32_t rd_u1() { return rd_u(1); }

inline uint32_t rd_peek(uint32_t n) { return rd_peek32() >> (32 - n); }

uint32_t rd_ue() {
  const uint32_t peek = rd_peek32();
  // With the first 1 among the top 16 bits the whole code is at most 31 bits and fits one read.
  // For 00101 there are two zeros, the five bits read as 5, and the value is 4.
  if (peek >> 16) {  // the common short codes in one step
    const uint32_t zeros = static_cast<uint32_t>(std::countl_zero(peek));
    return rd_u(2 * zeros + 1) - 1;
  }
  uint32_t zeros = 0;
  while (rd_u1() == 0) {
    // The limit of 31 zeros keeps the shift and the result within range, and testing over ends the
    // loop when the data runs out.
    if (g.br.over || ++zeros > 31) {
      g.br.over = true;
      return 0;
    }
  }
  if (zeros == 0) return 0;
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rd_u(zeros));
}

// Maps 1, 2, 3, 4 to 1, -1, 2, -2.
int32_t rd_se() {
  uint32_t k = rd_ue();
  int64_t v = k & 1 ? (int64_t{k} + 1) / 2 : -(int64_t{k} / 2);
  return static_cast<int32_t>(v);
}

// A VLC from a table of right-aligned codes; -1 when nothing matches.
template <size_t N>
int rd_vlc(const std::array<cavlc_vlc_t, N>& t) {
  uint32_t peek = rd_peek(16);
  for (size_t i = 0; i < N; i++) {
    // The index of the matching entry is the decoded value. Entries of length 0 are not codes and
    // are passed over.
    if (t[i].length && (peek >> (16 - t[i].length)) == t[i].code) {
      rd_u(t[i].length);
      return static_cast<int>(i);
    }
  }
  return -1;
}

// --- parameter sets ---

void parse_sps() {
  // The set is built in a local and stored only after every check has passed, so a rejected one
  // leaves the stored set as it was.
  cavld_sps_t s{};
  cavld_io_t* io = g.io;
  s.profile_idc = rd_u(8);
  rd_u(8);  // constraint flags, reserved bits
  s.level_idc = rd_u(8);
  if (s.profile_idc != 66) {
    io->err |= CAVLD_ERR_PARAM_SET;
    return;
  }
  rd_ue();  // seq_parameter_set_id
  s.log2_max_frame_num_minus4 = rd_ue();
  s.poc_type = rd_ue();
  // With these limits the slice header reads at most 16 bits for frame_num, and likewise for the
  // order count below.
  if (s.log2_max_frame_num_minus4 > 12 || s.poc_type > 2) {
    io->err |= CAVLD_ERR_PARAM_SET;
    return;
  }
  if (s.poc_type == 0) {
    s.log2_max_poc_lsb_minus4 = rd_ue();
    if (s.log2_max_poc_lsb_minus4 > 12) {
      io->err |= CAVLD_ERR_PARAM_SET;
      return;
    }
  } else if (s.poc_type == 1) {
    s.delta_pic_order_always_zero_flag = rd_u1();
    rd_se();
    rd_se();
    uint32_t n = rd_ue();
    if (n > 255) {
      io->err |= CAVLD_ERR_PARAM_SET;
      return;
    }
    // n is at most 255. The offsets are read only to reach the fields behind them.
    for (uint32_t i = 0; i < n && !g.br.over; i++) rd_se();
  }
  s.num_ref_frames = rd_ue();
  rd_u1();  // gaps_in_frame_num_value_allowed_flag
  s.width_mbs = rd_ue() + 1;
  s.height_mbs = rd_ue() + 1;
  uint32_t frame_mbs_only = rd_u1();
  if (g.br.over) {
    io->err |= CAVLD_ERR_DATA;
    return;
  }
  // Each dimension is checked before the product, because two large values could multiply to a
  // small number in 32 bits.
  if (!frame_mbs_only || s.width_mbs > CAVLD_MAX_MBS || s.height_mbs > CAVLD_MAX_MBS ||
      s.width_mbs * s.height_mbs > CAVLD_MAX_MBS) {
    io->err |= CAVLD_ERR_PARAM_SET;
    return;
  }
  s.valid = true;
  g.sps = s;
  // Row of every macroblock address.
  uint8_t* rows = io->work + WORK_ROW_MAP;
  // decode_mb gets its row from this map and derives the column: at a width of 45, address 100 is
  // in row 2, column 10.
  for (uint32_t a = 0; a < s.width_mbs * s.height_mbs; a++)
    rows[a] = static_cast<uint8_t>(a / s.width_mbs);
}

void parse_pps() {
  cavld_pps_t p{};
  cavld_io_t* io = g.io;
  p.pps_id = rd_ue();
  rd_ue();  // seq_parameter_set_id: only one is kept
  uint32_t cabac = rd_u1();
  p.pic_order_present_flag = rd_u1();
  uint32_t groups = rd_ue();
  // Several slice groups need a map this library does not read.
  if (cabac || groups != 0) {
    io->err |= CAVLD_ERR_PARAM_SET;
    return;
  }
  // The stream holds the count less one. A slice header may override this default.
  p.num_ref_idx_l0_default = rd_ue() + 1;
  rd_ue();  // num_ref_idx_l1_default_active_minus1
  uint32_t weighted = rd_u1();
  uint32_t bipred = rd_u(2);
  if (weighted || bipred) {
    io->err |= CAVLD_ERR_PARAM_SET;
    return;
  }
  // Values that are only stepped over here still reach the output, since read_units copies the
  // unit as it stands.
  rd_se();  // pic_init_qp_minus26
  rd_se();  // pic_init_qs_minus26
  rd_se();  // chroma_qp_index_offset
  p.deblocking_filter_control_present_flag = rd_u1();
  rd_u1();  // constrained_intra_pred_flag
  p.redundant_pic_cnt_present_flag = rd_u1();
  if (g.br.over || p.num_ref_idx_l0_default > 32) {
    io->err |= CAVLD_ERR_DATA;
    return;
  }
  p.valid = true;
  g.pps = p;
}

// --- residuals ---

// Parses one CAVLC block (nC given; -1 for chroma DC) and writes it JPEG-style at once.
// Returns TotalCoeff, or -1 for a block that breaks the syntax.
int residual_block(int nc, uint32_t max_coeff, const std::array<mb_huff_code_t, 256>& table) {
  // Picks the code table from the predicted count: a prediction of 3 uses table 1, 8 or more uses
  // table 3, and chroma DC has its own.
  const int cls = nc < 0 ? 4 : nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
  // coeff_token: search the (TotalCoeff, TrailingOnes) table.
  uint32_t peek = rd_peek(16);
  int total = -1, t1 = 0;
  for (int tc = 0; tc <= 16 && total < 0; tc++) {
    for (int t = 0; t < 4; t++) {
      const cavlc_vlc_t& v = CAVLC_COEFF_TOKEN[cls][tc][t];
      if (v.length && (peek >> (16 - v.length)) == v.code) {
        rd_u(v.length);
        total = tc;
        t1 = t;
        break;
      }
    }
  }
  // The shared table also has counts too large for the smaller blocks, such as 16 in a block of
  // 15. Rejecting them keeps the zero arithmetic below from going negative.
  if (total < 0 || static_cast<uint32_t>(total) > max_coeff) return -1;
  const auto put = [&](uint32_t run, int32_t level) {
    uint32_t mag = static_cast<uint32_t>(std::abs(level));
    uint32_t size = 32 - static_cast<uint32_t>(std::countl_zero(mag));
    // Sizes up to 10 share a symbol with the run and are followed by the amplitude: 5 has size 3
    // and is written as 101, and -5 as 010. Magnitudes from 1024 up take the escape, with the run
    // and the level in plain bits.
    if (size >= 11) {
      out_bits(table[0xF0].code, table[0xF0].length);
      out_bits(run, 4);
      out_bits(static_cast<uint16_t>(level), 16);
    } else {
      const mb_huff_code_t& c = table[run << 4 | size];
      out_bits(c.code, c.length);
      uint32_t amp = level > 0 ? static_cast<uint32_t>(level) : static_cast<uint32_t>(level - 1);
      out_bits(amp & ((1u << size) - 1), size);
    }
  };
  // An empty block is the end code alone.
  if (total == 0) {
    out_bits(table[0].code, table[0].length);
    return 0;
  }
  int32_t level[16];
  // Many coefficients with few trailing ones suggest larger levels, so the suffix starts at one
  // bit instead of none.
  uint32_t suffix_len = total > 10 && t1 < 3 ? 1 : 0;
  for (int i = 0; i < total; i++) {
    // A trailing one has magnitude 1 by definition, and only its sign is in the stream.
    if (i < t1) {
      level[i] = rd_u1() ? -1 : 1;
      continue;
    }
    uint32_t prefix = 0;
    const uint32_t lp = rd_peek32();
    if (lp >> 16) {
      prefix = static_cast<uint32_t>(std::countl_zero(lp));
      rd_u(prefix + 1);
    } else {
      while (rd_u1() == 0) {
        // A prefix of at most 28 keeps the suffix within 25 bits, which a single read can deliver.
        if (g.br.over || ++prefix > 28) return -1;
      }
    }
    uint32_t suffix_size = prefix == 14 && suffix_len == 0 ? 4 : prefix >= 15 ? prefix - 3
                                                                               : suffix_len;
    // With prefix 3, a suffix length of 1 and suffix bit 1 the code is 7; odd codes are negative,
    // so the level is -4. An even code of 6 gives 4.
    int64_t code = (int64_t{prefix < 15 ? prefix : 15} << suffix_len) + rd_u(suffix_size);
    if (prefix >= 15 && suffix_len == 0) code += 15;
    if (prefix >= 16) code += (int64_t{1} << (prefix - 3)) - 4096;
    // With fewer than three trailing ones this level cannot be 1 or -1, so the stream codes it two
    // lower. A code of 0 becomes 2 and yields level 2.
    if (i == t1 && t1 < 3) code += 2;
    int64_t v = code % 2 == 0 ? (code + 2) >> 1 : (-code - 1) >> 1;
    // The escape form stores a level in 16 bits.
    if (v > 32767 || v < -32768) return -1;
    level[i] = static_cast<int32_t>(v);
    if (suffix_len == 0) suffix_len = 1;
    // The suffix grows once a level passes 3, 6, 12 and so on, up to six bits. A first level of 4
    // moves it from 0 to 1 and then straight to 2.
    if (std::abs(level[i]) > (3 << (suffix_len - 1)) && suffix_len < 6) suffix_len++;
  }
  int zeros_left = 0;
  // A full block has no room for zeros, and the stream then carries no total_zeros code.
  if (static_cast<uint32_t>(total) < max_coeff) {
    int tz = max_coeff == 4 ? rd_vlc(CAVLC_TOTAL_ZEROS_DC[total]) : rd_vlc(CAVLC_TOTAL_ZEROS[total]);
    if (tz < 0 || static_cast<uint32_t>(tz + total) > max_coeff) return -1;
    zeros_left = tz;
  }
  // From the highest coefficient down: zeros above it first, then each run_before.
  uint32_t run = max_coeff - static_cast<uint32_t>(total) - static_cast<uint32_t>(zeros_left);
  for (int i = 0; i < total; i++) {
    put(run, level[i]);
    run = 0;
    // The lowest coefficient has no run code: all zeros still left lie below it.
    if (i == total - 1) {
      run = static_cast<uint32_t>(zeros_left);
    } else if (zeros_left > 0) {
      int rb = rd_vlc(CAVLC_RUN_BEFORE[zeros_left < 7 ? zeros_left : 7]);
      if (rb < 0 || rb > zeros_left) return -1;
      run = static_cast<uint32_t>(rb);
      zeros_left -= rb;
    }
  }
  // The end code is written only when zeros remain below the last coefficient. A block that
  // reaches position 0 ends by itself, the same rule as in mb_coef_write_block.
  if (run != 0) out_bits(table[0].code, table[0].length);
  return total;
}

// Position of luma4x4BlkIdx in 4x4 units.
constexpr uint32_t blk_x(uint32_t i) { return (i & 1) | (i >> 1 & 2); }
// Index 6 gives x 2 and y 1: the low bit of each pair selects the column and the high bit the row.
constexpr uint32_t blk_y(uint32_t i) { return (i >> 1 & 1) | (i >> 2 & 2); }

// w is the number of blocks across, 4 for luma and 2 for chroma. Outside the macroblock it takes
// the last column of the left one or the bottom row of the one above. Counts of 3 and 4 average to
// 4, a single neighbour is used as it is, and no neighbour gives 0.
int predict_nc(const uint8_t* cur, const uint8_t* left, const uint8_t* up, uint32_t x, uint32_t y,
               uint32_t w) {
  int na = -1, nb = -1;
  if (x > 0)
    na = cur[y * w + x - 1];
  else if (left)
    na = left[y * w + w - 1];
  if (y > 0)
    nb = cur[(y - 1) * w + x];
  else if (up)
    nb = up[(w - 1) * w + x];
  if (na >= 0 && nb >= 0) return (na + nb + 1) >> 1;
  return na >= 0 ? na : nb >= 0 ? nb : 0;
}

// --- macroblocks ---

constexpr uint8_t I16_CBP[6] = {0x00, 0x10, 0x20, 0x0F, 0x1F, 0x2F};

// Reads the macroblock's syntax, writes its header record, then re-codes the residual blocks
// straight to the output. Macroblocks must come in address order, because the predictions use the
// counts stored by the left and upper ones.
int decode_mb(uint32_t addr) {
  cavld_io_t* io = g.io;
  const uint32_t w = g.width_mbs;
  const uint32_t row = io->work[WORK_ROW_MAP + addr], col = addr - row * w;
  uint8_t* nb_a = io->work + WORK_NB_A;
  uint8_t* nb_b = io->work + WORK_NB_B;
  uint8_t* cur_a = nb_a + 16 * addr;
  uint8_t* cur_b = nb_b + 8 * addr;
  // Blocks that are not coded must count as 0 for later neighbours, so the counts are cleared
  // before any early path.
  std::memset(cur_a, 0, 16);
  std::memset(cur_b, 0, 8);
  cavld_mb_t mb{};
  const bool p_slice = g.slice_type == 0;
  uint32_t mb_type;
  if (p_slice) {
    // A run of 2 makes this call and the next skipped macroblocks; the third call finds 0, reads a
    // coded macroblock and puts the run back to -1.
    if (g.mb_skip_run < 0) {
      uint32_t run = rd_ue();
      if (run > g.size_mbs) return -1;
      g.mb_skip_run = static_cast<int32_t>(run);
    }
    if (g.mb_skip_run > 0) {
      g.mb_skip_run--;
      mb.kind = KIND_SKIP;
    } else {
      g.mb_skip_run = -1;
      mb_type = rd_ue();
      if (mb_type == 0) {
        mb.kind = KIND_P16;
      } else if (mb_type == 3 || mb_type == 4) {
        mb.kind = KIND_P8;
      } else if (mb_type == 5) {
        mb.kind = KIND_I4;
      } else if (mb_type >= 6 && mb_type <= 29) {
        mb.kind = KIND_I16;
        // Intra types in a P slice start at 5, so 6 is the first Intra_16x16. Type 18 gives mode 0
        // and table entry 3, which is all luma and no chroma.
        mb.i16_mode = (mb_type - 6) % 4;
        mb.cbp = I16_CBP[(mb_type - 6) / 4];
      } else {
        io->err |= mb_type > 30 ? CAVLD_ERR_DATA : CAVLD_ERR_SLICE;  // 16x8, 8x16, I_PCM
        return -1;
      }
      if (mb.kind == KIND_P8) {
        for (int i = 0; i < 4; i++)
          if (rd_ue() != 0) {  // sub-8x8 partitions
            io->err |= CAVLD_ERR_SLICE;
            return -1;
          }
        if (mb_type == 4) mb_type = 0xff;  // P_8x8ref0: no ref_idx
      }
    }
  } else {
    mb_type = rd_ue();
    if (mb_type == 0) {
      mb.kind = KIND_I4;
    } else if (mb_type <= 24) {
      mb.kind = KIND_I16;
      mb.i16_mode = (mb_type - 1) % 4;
      mb.cbp = I16_CBP[(mb_type - 1) / 4];
    } else {
      io->err |= mb_type > 25 ? CAVLD_ERR_DATA : CAVLD_ERR_SLICE;  // I_PCM
      return -1;
    }
  }
  const bool intra = mb.kind == KIND_I4 || mb.kind == KIND_I16;
  if (mb.kind != KIND_SKIP) {
    if (mb.kind == KIND_I4) {
      for (uint32_t i = 0; i < 16; i++) {
        // Value 8 means the predicted mode is used, and 0 to 7 is the explicit three-bit choice.
        // Block 0 goes to the top four bits of the first word, and block 8 to the top of the
        // second.
        uint32_t f = rd_u1() ? 8 : rd_u(3);
        mb.i4_modes[i / 8] |= f << (28 - 4 * (i % 8));
      }
    }
    if (intra) {
      mb.chroma_mode = rd_ue();
      if (mb.chroma_mode > 3) return -1;
    } else {
      const uint32_t parts = mb.kind == KIND_P16 ? 1 : 4;
      const bool ref0 = mb.kind == KIND_P8 && mb_type == 0xff;
      for (uint32_t i = 0; i < parts; i++) {
        uint32_t r = 0;
        // With two references the index is one inverted bit, so a 1 means reference 0. With a
        // single reference nothing is read.
        if (!ref0 && g.num_ref_idx_l0_active == 2) r = 1 - rd_u1();
        else if (!ref0 && g.num_ref_idx_l0_active > 2) r = rd_ue();
        if (r >= g.num_ref_idx_l0_active || r > MB_REF_MAX) return -1;
        mb.ref[i] = r;
      }
      // The stream holds all reference indices before the first vector difference, hence two
      // loops.
      for (uint32_t i = 0; i < parts; i++) {
        mb.mvd_x[i] = rd_se();
        mb.mvd_y[i] = rd_se();
        if (mb.mvd_x[i] < -16384 || mb.mvd_x[i] > 16383 || mb.mvd_y[i] < -2048 ||
            mb.mvd_y[i] > 2047)
          return -1;
      }
    }
    if (mb.kind != KIND_I16) {
      uint32_t code = rd_ue();
      if (code > 47) return -1;
      const auto& t = mb.kind == KIND_I4 ? CAVLC_CBP_INTRA_CODE : CAVLC_CBP_INTER_CODE;
      // The tables go from pattern to code number, so the pattern is found by searching for the
      // code.
      for (uint32_t c = 0; c < 48; c++)
        if (t[c] == code) mb.cbp = c;
    }
    // The QP delta is present only when residual data follows, and Intra_16x16 has at least its DC
    // block.
    if (mb.cbp != 0 || mb.kind == KIND_I16) {
      mb.qpd = rd_se();
      if (mb.qpd < -26 || mb.qpd > 25) return -1;
    }
  }
  // One test covers all the reads above, and nothing has been written for this macroblock yet.
  if (g.br.over) return -1;

  // Header record.
  const uint32_t chroma_cbp = mb.cbp >> 4, luma_cbp = mb.cbp & 15;
  uint32_t hdr = MB_HDR_SKIP.put(mb.kind == KIND_SKIP) |
                 MB_HDR_ONE_PART.put(mb.kind == KIND_SKIP || mb.kind == KIND_P16 ||
                                     mb.kind == KIND_I16) |
                 MB_HDR_INTRA.put(intra) | MB_HDR_LAST.put(addr == g.size_mbs - 1) |
                 MB_HDR_QPD.put(static_cast<uint32_t>(mb.qpd)) | MB_HDR_LEFT_EDGE.put(col == 0) |
                 MB_HDR_TOP_EDGE.put(row == 0);
  // Intra_16x16 codes its luma AC for all blocks or none, so a single bit replaces the four luma
  // pattern bits.
  if (mb.kind == KIND_I16)
    hdr |= MB_HDR_CBP_CHROMA.put(chroma_cbp) | MB_HDR_I16_PRED.put(mb.i16_mode) |
           MB_HDR_I16_AC.put(luma_cbp ? 1 : 0);
  else
    hdr |= MB_HDR_CBP.put(chroma_cbp << 4 | luma_cbp);
  if (intra) hdr |= MB_HDR_CHROMA_PRED.put(mb.chroma_mode) | MB_HDR_REF0.put(6);
  else hdr |= MB_HDR_REF0.put(mb.ref[0]);
  const auto mv_word = [&](int i) {
    return MB_MV_X.put(static_cast<uint32_t>(mb.mvd_x[i])) |
           MB_MV_Y.put(static_cast<uint32_t>(mb.mvd_y[i]));
  };
  // Kinds with extra words have a masked header first and the full header last; skipped and
  // Intra_16x16 macroblocks have the full header alone. A P_8x8 record is seven words, with
  // reference 0 in the header and the other three in the second word.
  switch (mb.kind) {
    case KIND_P16:
      out_word(hdr & MB_DEC_FIRST_P16X16_KEEP);
      out_word(mv_word(0));
      out_word(hdr);
      break;
    case KIND_P8: {
      out_word(hdr & ~MB_DEC_FIRST_CLEAR);
      uint32_t ref = 0;
      for (int i = 1; i < 4; i++) ref |= mb.ref[i] << MB_SUB_REF0_SHIFT[i - 1];
      out_word(ref);
      for (int i = 0; i < 4; i++) out_word(mv_word(i));
      out_word(hdr);
      break;
    }
    case KIND_I4:
      out_word(hdr & ~MB_DEC_FIRST_CLEAR);
      out_word(mb.i4_modes[0]);
      out_word(mb.i4_modes[1]);
      out_word(hdr);
      break;
    default:
      out_word(hdr);
  }

  // Residual.
  const uint8_t* left_a = col > 0 ? cur_a - 16 : nullptr;
  // The macroblock above is one row, or w macroblocks, earlier. Null at the picture's edge tells
  // predict_nc that there is no neighbour.
  const uint8_t* up_a = row > 0 ? cur_a - 16 * w : nullptr;
  const uint8_t* left_b = col > 0 ? cur_b - 8 : nullptr;
  const uint8_t* up_b = row > 0 ? cur_b - 8 * w : nullptr;
  if (mb.kind == KIND_I16) {
    // The DC block uses the prediction of block 0, but its own count is not stored, so it does not
    // affect later predictions.
    int nc = predict_nc(cur_a, left_a, up_a, 0, 0, 4);
    if (residual_block(nc, 16, MB_AC_TABLE_K5) < 0) return -1;
  }
  for (uint32_t b8 = 0; b8 < 4; b8++) {
    if (!(luma_cbp >> b8 & 1)) continue;
    for (uint32_t k = 0; k < 4; k++) {
      uint32_t i = 4 * b8 + k, x = blk_x(i), y = blk_y(i);
      int nc = predict_nc(cur_a, left_a, up_a, x, y, 4);
      // Intra_16x16 blocks have 15 coefficients here because their DC values came in the block
      // before.
      int tc = residual_block(nc, mb.kind == KIND_I16 ? 15 : 16, MB_AC_TABLE_K5);
      if (tc < 0) return -1;
      cur_a[y * 4 + x] = static_cast<uint8_t>(tc);
    }
  }
  if (chroma_cbp > 2) return -1;
  if (chroma_cbp) {
    for (int c = 0; c < 2; c++)
      if (residual_block(-1, 4, MB_AC_TABLE_K6) < 0) return -1;
  }
  if (chroma_cbp == 2) {
    // The eight chroma counts are two groups of four, one for each component, and each predicts
    // only from its own group.
    for (uint32_t c = 0; c < 2; c++) {
      for (uint32_t i = 0; i < 4; i++) {
        uint32_t x = i & 1, y = i >> 1;
        int nc = predict_nc(cur_b + 4 * c, left_b ? left_b + 4 * c : nullptr,
                            up_b ? up_b + 4 * c : nullptr, x, y, 2);
        int tc = residual_block(nc, 15, MB_AC_TABLE_K6);
        if (tc < 0) return -1;
        cur_b[4 * c + y * 2 + x] = static_cast<uint8_t>(tc);
      }
    }
  }
  // Ends the macroblock on a word boundary. The next header goes out through out_word, which
  // bypasses the bit cache and would otherwise land ahead of waiting bits.
  out_flush();
  return g.br.over ? -1 : 0;
}

// --- slices ---

// The slice header; false when the slice cannot be converted.
bool parse_slice_header(uint32_t nal_type, uint32_t nal_ref_idc) {
  cavld_io_t* io = g.io;
  uint32_t first_mb = rd_ue();
  uint32_t slice_type = rd_ue();
  uint32_t pps_id = rd_ue();
  if (slice_type > 9) {
    io->err |= CAVLD_ERR_DATA;
    return false;
  }
  // Types 5 to 9 have the same meaning as 0 to 4.
  slice_type %= 5;
  if (!g.sps.valid || !g.pps.valid || pps_id != g.pps.pps_id) {
    io->err |= CAVLD_ERR_SLICE;
    return false;
  }
  // One slice per picture, P and I only.
  if (first_mb != 0 || (slice_type != 0 && slice_type != 2)) {
    io->err |= CAVLD_ERR_SLICE;
    return false;
  }
  // From here on read_units copies later parameter sets to the output without parsing them, so the
  // picture size stays fixed until the decoder is opened again.
  g.sps_active = g.pps_active = true;
  g.initialised = true;
  g.slice_type = slice_type;
  g.width_mbs = g.sps.width_mbs;
  g.size_mbs = g.sps.width_mbs * g.sps.height_mbs;
  const cavld_sps_t& s = g.sps;
  // Fields whose values are not needed must still be read: where the reader stops decides how much
  // header is copied and where the macroblocks begin.
  rd_u(s.log2_max_frame_num_minus4 + 4);  // frame_num
  if (nal_type == 5) rd_ue();             // idr_pic_id
  if (s.poc_type == 0) {
    rd_u(s.log2_max_poc_lsb_minus4 + 4);
    if (g.pps.pic_order_present_flag) rd_se();
  } else if (s.poc_type == 1 && !s.delta_pic_order_always_zero_flag) {
    rd_se();
    if (g.pps.pic_order_present_flag) rd_se();
  }
  if (g.pps.redundant_pic_cnt_present_flag) rd_ue();
  g.num_ref_idx_l0_active = g.pps.num_ref_idx_l0_default;
  if (slice_type == 0) {
    if (rd_u1()) g.num_ref_idx_l0_active = rd_ue() + 1;
    if (g.num_ref_idx_l0_active > 32) {
      io->err |= CAVLD_ERR_DATA;
      return false;
    }
    // This only raises a flag; the slice goes on being converted.
    if (g.num_ref_idx_l0_active > 2) io->err |= CAVLD_ERR_REFS;
    if (rd_u1()) {  // ref_pic_list_reordering_flag_l0
      for (uint32_t n = 0;; n++) {
        uint32_t idc = rd_ue();
        if (idc == 3) break;
        // A read past the end returns 0, not the terminator 3, so the loop also needs the over
        // test to stop.
        if (idc > 3 || n > 64 || g.br.over) {
          io->err |= CAVLD_ERR_DATA;
          return false;
        }
        rd_ue();
      }
    }
  }
  if (nal_ref_idc) {
    if (nal_type == 5) {
      rd_u1();
      rd_u1();
    } else if (rd_u1()) {  // adaptive_ref_pic_marking_mode_flag
      for (uint32_t n = 0;; n++) {
        uint32_t op = rd_ue();
        if (op == 0) break;
        if (op > 6 || n > 64 || g.br.over) {
          io->err |= CAVLD_ERR_DATA;
          return false;
        }
        // Operation 3 has two arguments, matching here and again below, while operation 5 has
        // none.
        if (op == 1 || op == 3) rd_ue();
        if (op == 2) rd_ue();
        if (op == 3 || op == 6) rd_ue();
        if (op == 4) rd_ue();
      }
    }
  }
  rd_se();  // slice_qp_delta
  // The short-circuit matters: the filter field is in the stream only when the picture set says
  // so, and the two offsets follow unless it is 1.
  if (g.pps.deblocking_filter_control_present_flag && rd_ue() != 1) {
    rd_se();
    rd_se();
  }
  if (g.br.over) {
    io->err |= CAVLD_ERR_DATA;
    return false;
  }
  return true;
}

int handle_slice(const uint8_t* nal, uint32_t bytes, uint32_t nal_type, uint32_t nal_ref_idc) {
  cavld_io_t* io = g.io;
  // Reading starts at bit 8, behind the NAL header byte.
  g.br = {nal, 8, bytes * 8, false};
  if (!parse_slice_header(nal_type, nal_ref_idc)) return -1;
  out_word(1);
  out_raw(nal, g.br.pos);
  out_word(1);
  // The length is unknown until the macroblocks are written, so cavld_decode_unit fills in these
  // two words afterwards.
  g.len_patch = g.out;
  out_word(0x3b000000);
  out_word(0);
  g.pad_patch = g.out;
  out_word(0);
  uint32_t pad = 0;
  // Aligns the macroblock data to 32 bytes from the unit's start. The overflow test is needed
  // because a full buffer stops g.out from moving. Five padding words make the patched byte 4 * 5
  // + 3, or 23.
  while ((g.out - g.unit_begin) % 8 != 0 && !g.out_over) {
    out_word(0);
    pad++;
  }
  // Checked before the patch below, since pad_patch may point past the buffer after an overflow.
  if (g.out_over) return -1;
  *g.pad_patch = (4 * pad + 3) << 24;
  std::memset(io->work + WORK_NB_A, 0, 16 * g.size_mbs);
  std::memset(io->work + WORK_NB_B, 0, 8 * g.size_mbs);
  return 0;
}

// Payload end of the unit at p (the header byte) for non-slice types: the next 00 00 00 01.
const uint8_t* next_start(const uint8_t* p, const uint8_t* end) {
  for (; p + 4 <= end; p++)
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return p;
  return end;
}

// Removes emulation-prevention bytes in place; returns the new length.
uint32_t unescape(uint8_t* p, uint32_t n) {
  // The write index never passes the read index, so one buffer is enough. Bytes 00 00 03 01 become
  // 00 00 01, and the caller's buffer is changed.
  uint32_t o = 0, zeros = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    p[o++] = p[i];
  }
  return o;
}

// Reads NAL units until a slice has been handled: 0, or -1 when the unit yields nothing.
int read_units() {
  cavld_io_t* io = g.io;
  // frame_end is the last byte of the frame, so one is added for the usual exclusive end.
  uint8_t* const end = io->frame_end + 1;
  for (;;) {
    uint8_t* p = io->read_ptr;
    if (end - p < 5 || p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 1) {
      io->err |= CAVLD_ERR_START_CODE;
      return -1;
    }
    uint8_t* nal = p + 4;
    const uint32_t type = nal[0] & 0x1f, ref_idc = nal[0] >> 5 & 3;
    uint8_t* stop;
    // A slice unit takes the rest of the frame without a search for a start code. The one thing
    // split off is an end-of-sequence unit, recognised as the final five bytes 00 00 00 01 with
    // type 10.
    if (type == 1 || type == 5) {
      stop = end;
      if (stop - nal >= 6 && stop[-5] == 0 && stop[-4] == 0 && stop[-3] == 0 && stop[-2] == 1 &&
          (stop[-1] & 0x1f) == 10) {
        stop -= 5;
        g.eos = 10;
      }
    } else {
      stop = const_cast<uint8_t*>(next_start(nal + 1, end));
    }
    // The read position is stored before trailing zeros are trimmed, so they count as consumed but
    // not as payload.
    io->read_ptr = stop;
    while (stop > nal + 1 && stop[-1] == 0) stop--;
    io->consumed = static_cast<uint32_t>(io->read_ptr - p);
    uint32_t bytes = unescape(nal, static_cast<uint32_t>(stop - nal));
    switch (type) {
      case 7:
      case 8:
        out_word(1);
        out_raw(nal, bytes * 8);
        // The set has already been copied out. Parsing works on the same unescaped bytes.
        if (type == 7 && !g.sps_active) {
          g.br = {nal, 8, bytes * 8, false};
          parse_sps();
        } else if (type == 8 && !g.pps_active) {
          g.br = {nal, 8, bytes * 8, false};
          parse_pps();
        }
        // io->err accumulates, so a flag raised earlier and not cleared also stops the unit here.
        if (io->err || g.out_over) return -1;
        break;
      case 26:
        out_word(1);
        out_raw(nal, bytes * 8);
        break;
      case 1:
      case 5:
        return handle_slice(nal, bytes, type, ref_idc);
      // Other unit types are passed over without output.
      default:
        break;
    }
  }
}

// The macroblock data ends with the rbsp stop bit and zeros: anything else is a parse gone wrong.
bool at_rbsp_end() {
  cavld_bitreader_t& b = g.br;
  if (b.pos >= b.bits || rd_u1() != 1) return false;
  while (b.pos < b.bits)
    if (rd_u1()) return false;
  return true;
}

}  // namespace

// The work area holds the row map and the neighbour counts. A null one is accepted here, but
// decoding needs it.
void cavld_layout(cavld_io_t* io) {
  g.io = io;
  if (io->work) std::memset(io->work, 0, CAVLD_WORK_BYTES);
}

// Rewinds the staging buffer and forgets the parameter sets, so the stream must supply both sets
// again before its first slice.
void cavld_open(cavld_io_t* io) {
  g.io = io;
  std::memcpy(io->version, REVISION, sizeof REVISION);
  std::memcpy(io->build_path, BUILD_PATH, sizeof BUILD_PATH);
  io->out_wp = io->out_base;
  io->dec_wp = io->stage_out;
  g.slice_type = 2;
  g.sps = {};
  g.pps = {};
  g.sps_active = g.pps_active = false;
  g.initialised = false;
}

void cavld_close() {
  g.initialised = false;
  g.sps = {};
  g.pps = {};
  g.sps_active = g.pps_active = false;
}

// Converts one picture and appends it at dec_wp. On failure dec_wp stays put, so the next call
// overwrites the partial output, though the input position may already have moved past the unit.
int cavld_decode_unit(cavld_io_t* io) {
  g.io = io;
  uint32_t* const begin = io->dec_wp;
  g.out = begin;
  g.out_end = io->stage_out + CAVLD_STAGE_OUT_BYTES / 4;
  g.unit_begin = begin;
  g.out_over = false;
  g.cache = 0;
  g.cache_bits = 0;
  g.eos = 0;
  int rc = -1;
  if (io->read_ptr && io->frame_end && io->read_ptr <= io->frame_end && begin >= io->stage_out &&
      begin <= g.out_end && read_units() == 0) {
    g.mb_start = g.out;
    // Makes the first P macroblock read a skip run.
    g.mb_skip_run = -1;
    rc = 0;
    for (uint32_t a = 0; a < g.size_mbs; a++) {
      if (decode_mb(a) < 0 || g.out_over) {
        rc = -1;
        break;
      }
    }
    if (rc == 0 && !at_rbsp_end()) rc = -1;
    // Overflow has its own flag. Any other failure is reported as bad data unless a more specific
    // slice or data flag is already set.
    if (rc < 0 && g.out_over)
      io->err |= CAVLD_ERR_OUTPUT;
    else if (rc < 0 && !(io->err & (CAVLD_ERR_SLICE | CAVLD_ERR_DATA)))
      io->err |= CAVLD_ERR_DATA;
    if (rc == 0) {
      while ((g.out - g.mb_start) % 8 != 0) out_word(0);
      uint32_t len = static_cast<uint32_t>(g.out - g.mb_start) * 4;
      // The length, padding included, is spread over two words: 0x1240 bytes give 0x3b000012 and
      // 0x40000000.
      g.len_patch[0] = 0x3b000000u | len >> 8;
      g.len_patch[1] = (len & 0xff) << 24;
      // Both branches write 14 words, and with the two after them the trailer is 64 bytes, so the
      // unit still ends on a 32-byte boundary.
      if (g.eos) {
        out_word(1);
        out_word(0x0a000000);
        for (int i = 0; i < 12; i++) out_word(0);
      } else {
        for (int i = 0; i < 14; i++) out_word(0);
      }
      out_word(1);
      out_word(0);
      if (g.out_over) rc = -1;
    }
  }
  if (rc < 0 && g.out_over) io->err |= CAVLD_ERR_OUTPUT;
  if (rc == 0) {
    // The new position is published only here, after the whole unit fitted.
    io->dec_wp = g.out;
    io->out_bytes = static_cast<uint32_t>(g.out - begin) * 4;
    io->slices++;
    io->status = g.slice_type;
  } else {
    io->out_bytes = 0;
  }
  return rc;
}
