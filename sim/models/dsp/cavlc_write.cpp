// The DSP model's CAVLC writer: converted access units back into H.264 CAVLC NAL units.
//
// A converted unit, word by word (each word most significant byte first):
//   00000001, a parameter set (raw bytes, zero-padded to a word)   ... any number of these
//   00000001, NAL header and slice header (raw bits, zero-padded to a word)
//   00000001, 3B L3 L2 L1, L0 000000, P 000000, (P - 3) / 4 zero words
//   L bytes of macroblock records and coefficients
//   14 zero words, or 00000001 0A000000 and 12 zero words; then 00000001 00000000
// The slice header is parsed here to find where its bits end, the records are re-coded with the
// CAVLC syntax of ITU-T H.264 7.3.5 and 9.2 (with the model's own coding of cavlc_codes.h, which
// its CAVLC parser shares), and emulation prevention is applied again.
#include "cavlc_write.h"

#include <array>
#include <cstring>
#include <memory>

#include "arch/mb_exchange.h"
#include "cavlc_codes.h"

namespace sim::dsp {

namespace {

using cavlcm::BitReader;
using cavlcm::BitWriter;

// Words of a decoder-input record after its first word (the complete header ends every record
// of more than one word).
constexpr uint32_t words_after_first(size_t record_bytes) { return static_cast<uint32_t>(record_bytes / 4 - 1); }
// The complete header is the last word of a record, so this count is also its offset from the
// first word.
constexpr uint32_t WORDS_P16 = words_after_first(sizeof(mb_dec_p16x16_t));
constexpr uint32_t WORDS_P8 = words_after_first(sizeof(mb_dec_p8x8_t));
constexpr uint32_t WORDS_I4 = words_after_first(sizeof(mb_dec_i4x4_t));
// Kind bits that the first and the complete header of a record share.
constexpr uint32_t KIND_MASK = MB_HDR_SKIP.put(1) | MB_HDR_ONE_PART.put(1) | MB_HDR_INTRA.put(1);

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Appends to *out without clearing it. A 3 goes in before any byte of 0 to 3 that follows two
// zeros, and the zero count restarts there: 00 00 00 00 becomes 00 00 03 00 00.
void annexb(const std::vector<uint8_t>& nal, std::vector<uint8_t>* out) {
  out->insert(out->end(), {0, 0, 0, 1});
  uint32_t zeros = 0;
  for (uint8_t c : nal) {
    if (zeros >= 2 && c <= 3) {
      out->push_back(3);
      zeros = 0;
    }
    out->push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
}

// ---- parameter sets and slice header ----

struct Sps {
  // Set at the end of a successful parse; take_unit refuses a slice until both parameter sets have
  // it.
  bool valid = false;
  uint32_t log2_max_frame_num = 0, poc_type = 0, log2_max_poc_lsb = 0;
  bool delta_pic_order_always_zero = false;
  uint32_t width_mbs = 0, height_mbs = 0;
};

struct Pps {
  bool valid = false;
  bool pic_order_present = false, deblocking_present = false, redundant_present = false;
  // Holds the count itself, one more than the coded value; a slice header can override it.
  uint32_t num_ref_idx_l0_default = 1;
};

// Parses past the NAL header byte into a local copy, so *s is untouched on failure.
bool parse_sps(const std::vector<uint8_t>& nal, Sps* s) {
  BitReader r(nal.data() + 1, nal.size() - 1);
  Sps o;
  const uint32_t profile = r.u(8);
  r.u(16);
  r.ue();
  // These profiles go straight on to log2_max_frame_num; the High profiles put chroma format and
  // scaling fields here, which would shift everything read below.
  if (profile != 66 && profile != 77 && profile != 88) return false;
  o.log2_max_frame_num = r.ue() + 4;
  o.poc_type = r.ue();
  if (o.log2_max_frame_num > 16 || o.poc_type > 2) return false;
  // Type 2 carries no further fields, so it has no branch.
  if (o.poc_type == 0) {
    o.log2_max_poc_lsb = r.ue() + 4;
    if (o.log2_max_poc_lsb > 16) return false;
  } else if (o.poc_type == 1) {
    o.delta_pic_order_always_zero = r.u(1);
    r.se();
    r.se();
    const uint32_t n = r.ue();
    if (n > 255) return false;
    for (uint32_t i = 0; i < n; i++) r.se();
  }
  r.ue();    // num_ref_frames
  r.u(1);    // gaps_in_frame_num_value_allowed_flag
  o.width_mbs = r.ue() + 1;
  o.height_mbs = r.ue() + 1;
  // With frame_mbs_only_flag set, the map unit height read above is the height in macroblocks, and
  // slice headers carry no field_pic_flag. Field coding is therefore refused.
  const bool frame_mbs_only = r.u(1);
  if (r.bad || !frame_mbs_only || o.width_mbs > 512 || o.height_mbs > 512) return false;
  o.valid = true;
  *s = o;
  return true;
}

// Refuses the features that the slice header parser and the writer have no syntax for: CABAC,
// slice groups and weighted prediction.
bool parse_pps(const std::vector<uint8_t>& nal, Pps* p) {
  BitReader r(nal.data() + 1, nal.size() - 1);
  Pps o;
  // Both parameter set ids are read past and not kept: the set parsed last applies to the slices
  // that follow.
  r.ue();
  r.ue();
  const bool cabac = r.u(1);
  o.pic_order_present = r.u(1);
  // A nonzero value would be followed by slice group map fields that are not read here, so the
  // fields below would be misread; the final check rejects that case.
  const uint32_t groups = r.ue();
  o.num_ref_idx_l0_default = r.ue() + 1;
  r.ue();
  const bool weighted = r.u(1);
  const uint32_t bipred = r.u(2);
  r.se();
  r.se();
  r.se();
  o.deblocking_present = r.u(1);
  r.u(1);
  o.redundant_present = r.u(1);
  if (r.bad || cabac || groups != 0 || weighted || bipred != 0 || o.num_ref_idx_l0_default > 32) return false;
  o.valid = true;
  *p = o;
  return true;
}

struct SliceHeader {
  // Marks where the slice data starts, which in general is not on a byte boundary.
  size_t bits = 0;  // from the NAL header byte on
  bool intra = false;
  uint32_t num_ref_idx_active = 1;
};

// Walks the header mainly to learn its length, so every conditional field must be consumed exactly
// or the slice data would start at the wrong bit. On failure *h may be partly filled.
bool parse_slice_header(const std::vector<uint8_t>& nal, const Sps& sps, const Pps& pps, SliceHeader* h) {
  BitReader r(nal.data(), nal.size());
  const uint32_t ref_idc = r.u(8) >> 5 & 3;
  const bool idr = (nal[0] & 0x1f) == 5;
  if (r.ue() != 0) return false;  // first_mb_in_slice: one slice per picture
  const uint32_t type = r.ue() % 5;
  if (type != 0 && type != 2) return false;
  h->intra = type == 2;
  r.ue();
  r.u(sps.log2_max_frame_num);
  if (idr) r.ue();
  if (sps.poc_type == 0) {
    r.u(sps.log2_max_poc_lsb);
    if (pps.pic_order_present) r.se();
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    r.se();
    if (pps.pic_order_present) r.se();
  }
  if (pps.redundant_present) r.ue();
  h->num_ref_idx_active = pps.num_ref_idx_l0_default;
  if (!h->intra) {
    if (r.u(1)) h->num_ref_idx_active = r.ue() + 1;
    // Reference list modification: pairs of an operation and its value, ended by operation 3,
    // which has no value.
    if (r.u(1)) {
      for (int i = 0; i < 100; i++) {
        const uint32_t idc = r.ue();
        if (idc == 3 || r.bad) break;
        if (idc > 3) return false;
        r.ue();
      }
    }
  }
  // Reference marking is present when nal_ref_idc is nonzero: two flags in an IDR picture,
  // otherwise an optional list of operations ended by 0.
  if (ref_idc) {
    if (idr) {
      r.u(2);
    } else if (r.u(1)) {
      for (int i = 0; i < 100; i++) {
        const uint32_t op = r.ue();
        if (op == 0 || r.bad) break;
        if (op > 6) return false;
        // The number of values depends on the operation: 3 reads two (a picture number difference
        // and a long-term index), 5 reads none and the others one.
        if (op == 1 || op == 3) r.ue();
        if (op == 2) r.ue();
        if (op == 3 || op == 6) r.ue();
        if (op == 4) r.ue();
      }
    }
  }
  r.se();  // slice_qp_delta
  // A value of 1 turns the deblocking filter off, and then the two filter offsets are absent.
  if (pps.deblocking_present && r.ue() != 1) {
    r.se();
    r.se();
  }
  if (r.bad || h->num_ref_idx_active > 32) return false;
  // Reading began at the NAL header byte, so the position counts that byte too, as the copy loop
  // in take_unit expects.
  h->bits = r.pos;
  return true;
}

}  // namespace

bool is_converted_form(const uint8_t* p, size_t n) {
  // Steps by whole words from p, so a start code at another alignment is not found. Fewer than
  // five bytes give false.
  for (size_t i = 0; i + 5 <= n; i += 4)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1 && p[i + 4] == MB_UNIT_BLOCK_BYTE)
      return true;
  return false;
}

// Lives across units, so a unit without parameter sets uses those of an earlier one. Dropping bad
// input does not clear it.
struct CavlcRebuilder::State {
  Sps sps;
  Pps pps;
};

CavlcRebuilder::CavlcRebuilder() : st_(new State) {}
// Has to be defined here, where State is a complete type.
CavlcRebuilder::~CavlcRebuilder() { delete st_; }

namespace {

// The slice data of one picture from the records in [p, p + len).
bool write_slice_data(const uint8_t* p, size_t len, const Sps& sps, const SliceHeader& sh,
                      BitWriter& w, std::string* why) {
  const uint32_t mbs = sps.width_mbs * sps.height_mbs;
  // Coefficient counts of the blocks written so far; the nC that selects the coefficient code
  // tables comes from the neighbours' counts.
  cavlcm::NzMap nz(sps.width_mbs, mbs);
  const size_t words = len / 4;
  size_t at = 0;  // word index
  // Skipped macroblocks write nothing themselves. Two skips before a coded macroblock become ue(2)
  // in front of it, and the count restarts at 0.
  uint32_t skip_run = 0;
  int32_t coef[16];
  auto word = [&](size_t i) { return be32(p + 4 * i); };
  for (uint32_t a = 0; a < mbs; a++) {
    if (at >= words) {
      *why = "the macroblock data ends early";
      return false;
    }
    const uint32_t h = word(at);
    if (MB_HDR_SKIP.get(h)) {
      if (sh.intra) {
        *why = "a skipped macroblock in an I slice";
        return false;
      }
      at++;
      skip_run++;
      continue;
    }
    const bool intra = MB_HDR_INTRA.get(h), one = MB_HDR_ONE_PART.get(h);
    // A one-part intra record is a single word, so its first header is also its complete one.
    uint32_t extra = intra ? (one ? 0 : WORDS_I4) : (one ? WORDS_P16 : WORDS_P8);
    if (at + extra >= words) {
      *why = "a macroblock record runs past the data";
      return false;
    }
    const uint32_t full = word(at + extra);
    // The record length was chosen from the first header, so disagreement here means the word
    // found is not this record's complete header.
    if ((full & KIND_MASK) != (h & KIND_MASK)) {
      *why = "a macroblock record whose headers disagree";
      return false;
    }
    if (!sh.intra) {
      w.ue(skip_run);
      skip_run = 0;
    }
    // In P slices the intra macroblock types are numbered after the five inter types.
    const uint32_t p_off = sh.intra ? 0 : 5;
    const int32_t qpd = mb_signed(MB_HDR_QPD.get(full), 6);
    uint32_t cbp = MB_HDR_CBP.get(full);
    const uint32_t nref = sh.num_ref_idx_active;
    // Truncated Exp-Golomb: with two references the index is one inverted bit, so reference 0 is
    // written as 1. Callers skip it when there is just one reference.
    auto te = [&](uint32_t ref) {
      if (nref == 2) w.bit(ref ? 0 : 1);
      else w.ue(ref);
    };
    auto mvd = [&](uint32_t mw_) {
      w.se(mb_signed(MB_MV_X.get(mw_), 15));
      w.se(mb_signed(MB_MV_Y.get(mw_), 12));
    };
    bool i16 = false, ac = false;
    if (intra && one) {
      i16 = true;
      const uint32_t chroma = MB_HDR_CBP_CHROMA.get(full);
      ac = MB_HDR_I16_AC.get(full) != 0;
      if (chroma > 2) {
        *why = "an Intra_16x16 chroma pattern above 2";
        return false;
      }
      // The type number packs prediction mode, chroma pattern and the AC flag. In a P slice, mode
      // 2 with chroma 1 and AC gives 5 + 1 + 2 + 4 + 12 = 24.
      w.ue(p_off + 1 + MB_HDR_I16_PRED.get(full) + 4 * chroma + (ac ? 12 : 0));
      w.ue(MB_HDR_CHROMA_PRED.get(full));
      // Not written for this type, since mb_type already implies it, but the residual loops below
      // need it: chroma 1 with AC gives 31.
      cbp = chroma << 4 | (ac ? 15 : 0);
    } else if (intra) {
      w.ue(p_off);
      for (uint32_t b = 0; b < 16; b++) {
        // Eight blocks per word, the first in the top four bits: block 9 is in the second word,
        // shifted down by 24. The top bit of the four says that the predicted mode is used, and
        // then the other three are not written.
        const uint32_t f = word(at + 1 + b / 8) >> (28 - 4 * (b % 8)) & 0xf;
        w.bit(f >> 3);
        if (!(f >> 3)) w.put(f & 7, 3);
      }
      w.ue(MB_HDR_CHROMA_PRED.get(full));
    } else if (one) {
      if (sh.intra) {
        *why = "an inter macroblock in an I slice";
        return false;
      }
      w.ue(0);
      if (nref > 1) te(MB_HDR_REF0.get(full));
      mvd(word(at + 1));
    } else {
      if (sh.intra) {
        *why = "an inter macroblock in an I slice";
        return false;
      }
      // The records do not tell P_8x8ref0 from P_8x8: four blocks on reference 0 are written as
      // P_8x8ref0, the shorter form, as this system's recordings code them.
      const uint32_t rw = word(at + 1);
      // The first block's reference is in the complete header, the other three in the word after
      // the first header.
      const uint32_t refs[4] = {MB_HDR_REF0.get(full), rw >> MB_SUB_REF0_SHIFT[0] & 7, rw >> MB_SUB_REF0_SHIFT[1] & 7,
                                rw >> MB_SUB_REF0_SHIFT[2] & 7};
      const bool ref0 = !(refs[0] | refs[1] | refs[2] | refs[3]);
      w.ue(ref0 ? 4 : 3);
      // Sub-macroblock type 0 is one 8x8 partition, so each block has a single vector. The syntax
      // wants all types, then all references, then all vectors.
      for (int k = 0; k < 4; k++) w.ue(0);
      if (nref > 1 && !ref0)
        for (uint32_t r : refs) te(r);
      for (int k = 0; k < 4; k++) mvd(word(at + 2 + k));
    }
    if (!i16) {
      // The upper bits are the chroma pattern, which has just the values 0, 1 and 2.
      if ((cbp >> 4) > 2) {
        *why = "a coded_block_pattern above 47";
        return false;
      }
      // The code number for the same pattern differs between intra and inter macroblocks.
      w.ue(cavlcm::code_of_cbp(cbp, intra));
    }
    // The QP delta is in the syntax only when a residual follows; Intra_16x16 has its DC block
    // even with an empty pattern.
    if (cbp || i16) w.se(qpd);
    at += extra + 1;
    // Residual: the coefficient bits from here, to the next word boundary.
    using cavlcm::AcTable;
    BitReader r(p + 4 * at, len - 4 * at);
    // Decodes one block into the shared coef array and re-codes it at once. Returns the
    // coefficient count for nz, or -1 with *why set.
    auto block = [&](AcTable t, uint32_t max, int nc) -> int {
      if (!cavlcm::read_ac_block(r, t, max, coef)) {
        *why = "coefficients that do not decode";
        return -1;
      }
      return static_cast<int>(cavlcm::write_residual(w, coef, max, nc));
    };
    // The DC block takes its context from block (0, 0), but its count is not stored: neighbours
    // are predicted from the AC counts.
    if (i16 && block(AcTable::LUMA, 16, nz.luma_nc(a, 0, 0)) < 0) return false;
    for (uint32_t b8 = 0; b8 < 4; b8++) {
      if (!(cbp >> b8 & 1)) continue;
      for (uint32_t b4 = 0; b4 < 4; b4++) {
        // Position in units of 4x4 blocks, going through each 8x8 quarter in turn: b8 = 1, b4 = 2
        // gives x = 2, y = 1.
        const uint32_t x = (b8 % 2) * 2 + b4 % 2, y = (b8 / 2) * 2 + b4 / 2;
        // Intra_16x16 blocks have 15 coefficients because their DC went out in the block above.
        const int n = block(AcTable::LUMA, i16 ? 15 : 16, nz.luma_nc(a, x, y));
        if (n < 0) return false;
        // Must be stored before the next block, whose context may depend on it.
        nz.set_luma(a, x, y, static_cast<uint32_t>(n));
      }
    }
    // Pattern 1 has chroma DC alone, 2 has DC and AC. The DC blocks of both components come before
    // any AC; an nC of -1 selects the chroma DC table.
    if (cbp >> 4)
      for (int comp = 0; comp < 2; comp++)
        if (block(AcTable::CHROMA, 4, -1) < 0) return false;
    if (cbp >> 4 == 2)
      for (uint32_t comp = 0; comp < 2; comp++)
        for (uint32_t b = 0; b < 4; b++) {
          const int n = block(AcTable::CHROMA, 15, nz.chroma_nc(a, comp, b % 2, b / 2));
          if (n < 0) return false;
          nz.set_chroma(a, comp, b % 2, b / 2, static_cast<uint32_t>(n));
        }
    // Rounds the bits read up to whole words: 33 bits advance two words, no residual advances
    // none.
    at += (r.pos + 31) / 32;
    if (at > words) {
      *why = "coefficients run past the data";
      return false;
    }
  }
  // Skips at the end of the picture have no coded macroblock after them to carry the run.
  if (skip_run) w.ue(skip_run);
  // What is left is the padding to 32 bytes.
  for (size_t i = at; i < words; i++)
    if (word(i) != 0) {
      *why = "data after the last macroblock";
      return false;
    }
  return true;
}

}  // namespace

// Starts again from the front of pending_ on every call and consumes nothing itself. *used and
// *out are written only for Done, so More can be answered at any point; parameter sets seen on the
// way are simply parsed again next time.
CavlcRebuilder::Take CavlcRebuilder::take_unit(size_t* used, std::vector<uint8_t>* out) {
  const uint8_t* p = pending_.data();
  const size_t nw = pending_.size() / 4;
  auto word = [&](size_t i) { return be32(p + 4 * i); };
  std::vector<uint8_t> unit;
  size_t i = 0;
  for (;;) {
    if (i >= nw) return Take::More;
    if (word(i) != MB_UNIT_START_WORD) {
      why_ = "a unit that does not start with a start code";
      return Take::Bad;
    }
    size_t k = i + 1;
    while (k < nw && word(k) != MB_UNIT_START_WORD) k++;
    // The end of a NAL unit shows only at the next start code, so without one more input is
    // needed.
    if (k >= nw) return Take::More;
    // Also guarantees that nal[0] exists below.
    if (k == i + 1) {
      why_ = "an empty NAL unit";
      return Take::Bad;
    }
    std::vector<uint8_t> nal(p + 4 * (i + 1), p + 4 * k);
    const uint32_t type = nal[0] & 0x1f;
    // The zero padding is stripped from these units before they are copied out. A slice needs no
    // stripping, as its length comes from the parsed header bits.
    if (type != 1 && type != 5) {
      while (nal.size() > 1 && nal.back() == 0) nal.pop_back();
      if (type == 7) {
        Sps s;
        if (!parse_sps(nal, &s)) {
          why_ = "a sequence parameter set it cannot read";
          return Take::Bad;
        }
        st_->sps = s;
      } else if (type == 8) {
        Pps s;
        if (!parse_pps(nal, &s)) {
          why_ = "a picture parameter set it cannot read";
          return Take::Bad;
        }
        st_->pps = s;
      } else if (type != 26) {
        why_ = "a NAL unit of type " + std::to_string(type) + " before the slice";
        return Take::Bad;
      }
      // Units of type 26 also get here, copied through without being parsed.
      annexb(nal, &unit);
      i = k;
      continue;
    }
    // The slice: header, the macroblock block, the data and the trailer.
    if (k + 3 >= nw) return Take::More;
    const uint32_t w1 = word(k + 1), w2 = word(k + 2), w3 = word(k + 3);
    // P must leave remainder 3, which also keeps P - 3 below from going negative.
    if (w1 >> 24 != MB_UNIT_BLOCK_BYTE || (w2 & 0xffffff) || (w3 & 0xffffff) || (w3 >> 24) % 4 != 3) {
      why_ = "a slice without its macroblock block";
      return Take::Bad;
    }
    // The length straddles two words: 3B000001 and 40000000 give 0x140, 320 bytes.
    const uint32_t len = (w1 & 0xffffff) << 8 | w2 >> 24;
    // With k = 10 and P = 11, two zero words follow and the data starts at word 16. The alignment
    // counts from the start of the unit.
    const size_t mb = k + 4 + ((w3 >> 24) - 3) / 4;
    if (len % MB_UNIT_ALIGN_BYTES || mb % 8) {
      why_ = "macroblock data not aligned to 32 bytes";
      return Take::Bad;
    }
    const size_t t = mb + len / 4;
    if (t + MB_UNIT_TRAILER_WORDS > nw) {
      // A corrupt length could ask for up to 4 GB; this bound ends the wait for data that may
      // never come.
      if (pending_.size() > (64u << 20)) {
        why_ = "a unit longer than the decode FIFO";
        return Take::Bad;
      }
      return Take::More;
    }
    for (size_t z = k + 4; z < mb; z++)
      if (word(z) != 0) {
        why_ = "padding that is not zero";
        return Take::Bad;
      }
    const bool eos = word(t) == MB_UNIT_START_WORD && word(t + 1) == MB_UNIT_EOS_WORD;
    // The end-of-sequence form uses the first two of the fourteen words, leaving twelve to be
    // zero.
    for (size_t z = t + (eos ? 2 : 0); z < t + 14; z++)
      if (word(z) != 0) {
        why_ = "a trailer it cannot read";
        return Take::Bad;
      }
    if (word(t + 14) != MB_UNIT_START_WORD || word(t + 15) != 0) {
      why_ = "a trailer it cannot read";
      return Take::Bad;
    }
    if (!st_->sps.valid || !st_->pps.valid) {
      why_ = "a slice before its parameter sets";
      return Take::Bad;
    }
    SliceHeader sh;
    if (!parse_slice_header(nal, st_->sps, st_->pps, &sh)) {
      why_ = "a slice header it cannot read";
      return Take::Bad;
    }
    BitWriter w;
    // Copied bit by bit because the slice data continues in the header's last byte. For bit 36
    // this takes nal[4] shifted down by 3.
    for (size_t b = 0; b < sh.bits; b++) w.bit(nal[b / 8] >> (7 - b % 8));
    if (!write_slice_data(p + 4 * mb, len, st_->sps, sh, w, &why_)) return Take::Bad;
    w.trailing();
    annexb(w.b, &unit);
    // Written after the slice as a NAL unit of its own, one byte long: 0A is end of sequence.
    if (eos) unit.insert(unit.end(), {0, 0, 0, 1, 0x0a});
    out->insert(out->end(), unit.begin(), unit.end());
    *used = (t + MB_UNIT_TRAILER_WORDS) * 4;
    return Take::Done;
  }
}

// Input may be cut anywhere; an incomplete unit stays in pending_ for the next call.
uint32_t CavlcRebuilder::feed(const uint8_t* p, size_t n, std::vector<Unit>* units) {
  pending_.insert(pending_.end(), p, p + n);
  uint32_t errors = 0;
  for (;;) {
    size_t used = 0;
    Unit u;
    const Take t = take_unit(&used, &u.bytes);
    if (t == Take::More) break;
    if (t == Take::Bad) {
      ++errors;
      // Everything buffered goes, including any good units behind the bad one, so a call returns
      // at most one error. The next bytes fed must begin with a start code, or they are dropped as
      // well.
      dropped_ += pending_.size();
      pending_.clear();
      break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(used));
    // Charges earlier dropped bytes to this unit, so the used counts add up to all the input
    // consumed: 512 dropped and a 2048-byte unit give 2560.
    u.used = used + dropped_;
    dropped_ = 0;
    units->push_back(std::move(u));
  }
  return errors;
}

}  // namespace sim::dsp
