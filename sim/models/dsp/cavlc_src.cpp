// The DSP model's CAVLC source (see sim/dsp_cavlc.h) and the encoder's CAVLC mode
// (cavlc_mode.h): its own reader of CAVLC access units
// (H.264 7.3 and 9.2) and its own writer of the macroblock exchange form. Written apart from the
// firmware's coders, which it judges: only the exchange form's layout (a chip interface) and the
// standard tables' data are shared. The bit-level coding is the model's own (cavlc_codes.h),
// shared with its CAVLC writer.
#include "sim/dsp_cavlc.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "arch/mb_exchange.h"
#include "cavlc_mode.h"
#include "cavlc_codes.h"

namespace sim::dsp {

namespace {

using Bytes = std::vector<uint8_t>;

// ---- The RBSP of one NAL unit, and where its emulation-prevention bytes stood ----

struct Rbsp : cavlcm::BitReader {
  // Owns the unescaped bytes that the base reader's pointer refers to, which is why copying is
  // deleted below: a copied pointer would still refer to the first object's buffer.
  Bytes d;
  std::vector<uint32_t> epb;  // RBSP byte indexes an emulation-prevention byte stood before

  explicit Rbsp(std::span<const uint8_t> p) {
    d.reserve(p.size());
    int zeros = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      // The bytes 00 00 03 01 become 00 00 01 with index 2 recorded. The zero count restarts,
      // because the dropped byte breaks the run.
      if (zeros >= 2 && p[i] == 3) {
        epb.push_back(static_cast<uint32_t>(d.size()));
        zeros = 0;
        continue;
      }
      zeros = p[i] == 0 ? zeros + 1 : 0;
      d.push_back(p[i]);
    }
    this->p = d.data();
    bytes = d.size();
  }
  Rbsp(const Rbsp&) = delete;
  Rbsp& operator=(const Rbsp&) = delete;

  // Bit position of the rbsp_stop_one_bit.
  size_t stop_bit() const {
    // Trailing zero bytes are skipped, then the lowest set bit of the last nonzero byte is taken:
    // 0xA0 has five zeros below it, so the stop bit is bit 2 of that byte. A payload without set
    // bits gives 0.
    for (size_t i = d.size(); i-- > 0;)
      if (d[i]) return i * 8 + 7 - static_cast<size_t>(std::countr_zero(d[i]));
    return 0;
  }
  bool more_data() const { return pos < stop_bit(); }
  // Bits from RBSP bit a to b as the escaped stream counts them: an emulation-prevention byte is
  // counted with the byte after it, where that byte's last bit falls.
  uint32_t esc_bits(size_t a, size_t b) const {
    // Charging a prevention byte to the range that holds the following byte's last bit means that
    // adjoining ranges neither count it twice nor lose it.
    uint32_t n = static_cast<uint32_t>(b - a);
    for (uint32_t k : epb) {
      const size_t last = size_t{k} * 8 + 7;
      if (last >= a && last < b) n += 8;
    }
    return n;
  }
  // Escaped index (from the payload's start) of RBSP byte k.
  size_t esc_index(size_t k) const {
    // For 00 00 03 01, byte 2 of the RBSP is byte 3 of the escaped data.
    return k + static_cast<size_t>(std::count_if(epb.begin(), epb.end(), [k](uint32_t e) { return e <= k; }));
  }
};

// ---- The exchange form's records ----

void put_word(Bytes& out, uint32_t w) {
  // Words go out most significant byte first, whatever the host's byte order.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w >> s));
}

bool mv_word(const int32_t* mvd, uint32_t* w) {
  // The limits are those of signed fields of 15 bits across and 12 bits down.
  if (mvd[0] < -16384 || mvd[0] > 16383 || mvd[1] < -2048 || mvd[1] > 2047) return false;
  *w = MB_MV_X.put(static_cast<uint32_t>(mvd[0])) | MB_MV_Y.put(static_cast<uint32_t>(mvd[1]));
  return true;
}

// Has to stay above MB_REF_MAX: write_record() compares with that limit to decide whether a B16X16
// list has a motion word.
constexpr uint32_t UNUSED_REF = 7;

// One macroblock's record; false when a value does not fit the form.
bool write_record(const CavlcMb& m, Bytes& out) {
  uint32_t hdr = MB_HDR_CATEGORY.put(CavlcSource::category_of(m.kind));
  std::vector<uint32_t> words;
  uint32_t mv;
  // Mirrors the parser, which reads a QP delta only for I16X16 or a nonzero coded block pattern.
  const bool codes_qpd = m.kind == CavlcMb::I16X16 || m.cbp != 0;
  if (m.qpd < -32 || m.qpd > 31) return false;
  if (codes_qpd) hdr |= MB_HDR_QPD.put(static_cast<uint32_t>(m.qpd));
  switch (m.kind) {
    case CavlcMb::SKIP:
      hdr |= MB_HDR_SKIP.put(1) | MB_HDR_ONE_PART.put(1);
      break;
    case CavlcMb::BDIRECT:
      hdr |= MB_HDR_SKIP.put(1) | MB_HDR_ONE_PART.put(1) | MB_HDR_CBP.put(m.cbp);
      break;
    case CavlcMb::P16X16:
      // One reference and one motion word describe the whole macroblock, so only entry 0 of the
      // arrays is used.
      hdr |= MB_HDR_ONE_PART.put(1) | MB_HDR_CBP.put(m.cbp) | MB_HDR_REF0.put(m.ref0[0]);
      if (!mv_word(m.mvd0[0], &mv)) return false;
      words.push_back(mv);
      break;
    case CavlcMb::B16X16:
      hdr |= MB_HDR_ONE_PART.put(1) | MB_HDR_CBP.put(m.cbp) | MB_HDR_REF0.put(m.ref0[0]) |
             MB_HDR_REF1.put(m.ref1[0]);
      if (m.ref0[0] <= MB_REF_MAX) {
        if (!mv_word(m.mvd0[0], &mv)) return false;
        words.push_back(mv);
      }
      if (m.ref1[0] <= MB_REF_MAX) {
        if (!mv_word(m.mvd1[0], &mv)) return false;
        words.push_back(mv);
      }
      break;
    case CavlcMb::P8X8: {
      hdr |= MB_HDR_CBP.put(m.cbp) | MB_HDR_REF0.put(m.ref0[0]);
      uint32_t refw = 0;
      // Block 0's reference is in the header word; blocks 1 to 3 share this extra word, which
      // comes before the four motion words.
      for (int b = 1; b < 4; ++b) refw |= uint32_t{m.ref0[b]} << MB_SUB_REF0_SHIFT[b - 1];
      words.push_back(refw);
      for (int b = 0; b < 4; ++b) {
        if (!mv_word(m.mvd0[b], &mv)) return false;
        words.push_back(mv);
      }
      break;
    }
    case CavlcMb::B8X8: {
      // In a sub type, bit 0 stands for list 0 and bit 1 for list 1, so 3 uses both and 0 is
      // direct, with no motion word at all.
      hdr |= MB_HDR_CBP.put(m.cbp) | MB_HDR_REF0.put(m.ref0[0]) | MB_HDR_REF1.put(m.ref1[0]) |
             MB_HDR_DIRECT0.put(m.sub[0] == 0);
      uint32_t subw = 0;
      for (int b = 1; b < 4; ++b)
        subw |= uint32_t{m.ref0[b]} << MB_SUB_REF0_SHIFT[b - 1] | uint32_t{m.ref1[b]} << MB_SUB_REF1_SHIFT[b - 1] |
                uint32_t{m.sub[b] == 0} << MB_SUB_DIRECT_SHIFT[b - 1];
      words.push_back(subw);
      // All list 0 vectors come before any list 1 vector, and unused ones are left out, so the
      // word count varies with the sub types.
      for (int b = 0; b < 4; ++b)
        if (m.sub[b] & 1) {
          if (!mv_word(m.mvd0[b], &mv)) return false;
          words.push_back(mv);
        }
      for (int b = 0; b < 4; ++b)
        if (m.sub[b] & 2) {
          if (!mv_word(m.mvd1[b], &mv)) return false;
          words.push_back(mv);
        }
      break;
    }
    case CavlcMb::I4X4: {
      hdr |= MB_HDR_INTRA.put(1) | MB_HDR_CBP.put(m.cbp) | MB_HDR_REF0.put(6) | MB_HDR_CHROMA_PRED.put(m.chroma_pred);
      uint32_t w[2] = {};
      // Eight 4-bit modes fill a word from the top: block 9 goes into the second word at shift 24.
      for (int b = 0; b < 16; ++b) w[b >> 3] |= uint32_t{m.i4_mode[b]} << (28 - 4 * (b & 7));
      words.push_back(w[0]);
      words.push_back(w[1]);
      break;
    }
    case CavlcMb::I16X16:
      // The luma part of the pattern is either 0 or 15 for this kind, so a single AC flag carries
      // it.
      hdr |= MB_HDR_INTRA.put(1) | MB_HDR_ONE_PART.put(1) | MB_HDR_CBP_CHROMA.put(m.cbp >> 4) |
             MB_HDR_I16_PRED.put(m.i16_pred) | MB_HDR_I16_AC.put((m.cbp & 15) ? 1 : 0) | MB_HDR_REF0.put(6) |
             MB_HDR_CHROMA_PRED.put(m.chroma_pred);
      break;
  }
  put_word(out, hdr);
  for (uint32_t w : words) put_word(out, w);
  // A skipped macroblock is its header word alone, with no coefficient data to pad.
  if (m.kind == CavlcMb::SKIP) return true;
  using cavlcm::AcTable;
  cavlcm::BitWriter o;
  const bool i16 = m.kind == CavlcMb::I16X16;
  // A coefficient that does not fit clears the result but does not stop the writing, so `out` has
  // grown even when false is returned.
  bool ok = true;
  // The DC block is present whatever the pattern says, and the AC blocks then hold 15 coefficients
  // instead of 16.
  if (i16) ok &= write_ac_block(o, m.luma_dc, 16, AcTable::LUMA);
  for (int b8 = 0; b8 < 4; ++b8)
    if (m.cbp >> b8 & 1)
      for (int b4 = 0; b4 < 4; ++b4) ok &= write_ac_block(o, m.luma[b8 * 4 + b4], i16 ? 15 : 16, AcTable::LUMA);
  // The chroma part is 0 for nothing, 1 for DC only and 2 for DC and AC.
  const uint32_t cc = m.cbp >> 4;
  if (cc) {
    ok &= write_ac_block(o, m.chroma_dc[0], 4, AcTable::CHROMA);
    ok &= write_ac_block(o, m.chroma_dc[1], 4, AcTable::CHROMA);
  }
  if (cc == 2)
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 4; ++b) ok &= write_ac_block(o, m.chroma_ac[c][b], 15, AcTable::CHROMA);
  // Padded with one bits to the next word.
  o.align(1);
  while (o.b.size() % 4) o.b.push_back(0xff);
  out.insert(out.end(), o.b.begin(), o.b.end());
  return ok;
}

// The NAL units of an access unit: offset of each unit's header byte and its length.
struct Unit {
  size_t at, len;
};

std::vector<Unit> units_of(std::span<const uint8_t> au) {
  std::vector<Unit> out;
  size_t i = 0;
  const size_t n = au.size();
  // Only the three-byte start code is matched; in the four-byte form its leading zero falls at the
  // end of the unit before and is trimmed there.
  auto start_at = [&](size_t k) { return k + 2 < n && au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1; };
  while (i < n && !start_at(i)) ++i;
  while (i < n) {
    const size_t at = i + 3;
    size_t j = at;
    while (j < n && !start_at(j)) ++j;
    size_t end = j;
    while (end > at && au[end - 1] == 0) --end;  // the next start code's zero byte
    out.push_back({at, end - at});
    i = j;
  }
  return out;
}

}  // namespace

// The result is both the category field of a record's header and the index into category_bits, so
// the two must keep the same numbering.
uint32_t CavlcSource::category_of(CavlcMb::Kind k) {
  switch (k) {
    case CavlcMb::I4X4:
    case CavlcMb::I16X16: return 0;
    case CavlcMb::P16X16:
    case CavlcMb::P8X8: return 1;
    case CavlcMb::B16X16:
    case CavlcMb::B8X8:
    case CavlcMb::BDIRECT: return 2;
    case CavlcMb::SKIP: return 3;
  }
  return 3;
}

// After this, slices are refused until new parameter sets have been read.
void CavlcSource::reset() {
  sps_ = Sps{};
  pps_ = Pps{};
}

bool CavlcSource::convert(std::span<const uint8_t> au, CavlcPicture* out, std::string* why) {
  *out = CavlcPicture{};
  // Counts the whole access unit, start codes and parameter sets included.
  out->total_bits = static_cast<uint32_t>(au.size() * 8);
  auto fail = [&](const char* w) {
    if (why) *why = w;
    return false;
  };
  // Parameter sets are stored as they are met and stay for later calls. The first slice unit
  // decides the result, and units after it are not looked at. On failure `out` may be partly
  // filled.
  for (const Unit& u : units_of(au)) {
    if (u.len < 1) continue;
    const uint8_t h = au[u.at];
    const uint32_t type = h & 31, ref_idc = h >> 5 & 3;
    // The payload starts after the unit's header byte, so escaped indexes need u.at + 1 added to
    // become access unit offsets.
    Rbsp r(au.subspan(u.at + 1, u.len - 1));
    if (type == 7) {
      Sps s;
      const uint32_t profile = r.u(8);
      r.u(16);
      r.ue();
      // Only these profiles carry the chroma format, bit depths and scaling flag in the SPS; for
      // others, reading them would shift every later field.
      static constexpr uint32_t HIGH[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
      if (std::find(std::begin(HIGH), std::end(HIGH), profile) != std::end(HIGH)) {
        s.chroma_format_idc = r.ue();
        if (s.chroma_format_idc != 1) return fail("a chroma format other than 4:2:0");
        if (r.ue() != 0 || r.ue() != 0) return fail("a bit depth other than 8");
        r.u1();
        if (r.u1()) return fail("scaling matrices");
      }
      s.log2_max_frame_num = r.ue() + 4;
      s.poc_type = r.ue();
      if (s.poc_type == 0) {
        s.log2_max_poc_lsb = r.ue() + 4;
      } else if (s.poc_type == 1) {
        s.delta_pic_order_always_zero = r.u1();
        r.se();
        r.se();
        // The count comes from the stream and may be huge, so the loop also ends once the data
        // runs out.
        for (uint32_t n = r.ue(), i = 0; i < n && !r.bad; ++i) r.se();
      }
      r.ue();
      r.u1();
      s.width_mbs = r.ue() + 1;
      s.height_mbs = r.ue() + 1;
      s.frame_mbs_only = r.u1();
      if (!s.frame_mbs_only) return fail("field coding");
      // Checked before the set is stored, so a broken SPS leaves the previous one in force. The
      // fields after frame_mbs_only are not read.
      if (r.bad) return fail("a broken SPS");
      s.set = true;
      sps_ = s;
    } else if (type == 8) {
      Pps p;
      r.ue();
      r.ue();
      if (r.u1()) return fail("CABAC");
      p.bottom_field_pic_order = r.u1();
      if (r.ue() != 0) return fail("slice groups");
      p.num_ref_l0 = r.ue() + 1;
      p.num_ref_l1 = r.ue() + 1;
      p.weighted_pred = r.u1();
      p.weighted_bipred = r.u(2);
      r.se();
      r.se();
      r.se();
      p.deblocking_control = r.u1();
      r.u1();  // constrained_intra_pred_flag: the residual reading does not depend on it here
      p.redundant_pic_cnt = r.u1();
      // The 8x8 transform flag is optional at the end of a PPS, so it is read only if data remains
      // before the stop bit.
      if (r.more_data() && r.u1()) return fail("8x8 transforms");
      if (r.bad) return fail("a broken PPS");
      p.set = true;
      pps_ = p;
    } else if (type == 1 || type == 5) {
      if (!sps_.set || !pps_.set) return fail("a slice without parameter sets");
      // Slice header (7.3.3).
      if (r.ue() != 0) return fail("more than one slice");
      // Types 5 to 9 repeat 0 to 4, leaving 0 for P, 1 for B and 2 for I.
      const uint32_t st = r.ue() % 5;
      if (st > 2) return fail("an SP or SI slice");
      r.ue();
      r.u(sps_.log2_max_frame_num);
      if (type == 5) r.ue();
      if (sps_.poc_type == 0) {
        r.u(sps_.log2_max_poc_lsb);
        if (pps_.bottom_field_pic_order) r.se();
      }
      if (sps_.poc_type == 1 && !sps_.delta_pic_order_always_zero) {
        r.se();
        if (pps_.bottom_field_pic_order) r.se();
      }
      if (pps_.redundant_pic_cnt) r.ue();
      if (st == 1) r.u1();
      // The slice may override the PPS counts. They must be right because te() reads nothing, one
      // bit or a full code depending on them.
      uint32_t n0 = pps_.num_ref_l0, n1 = pps_.num_ref_l1;
      if (st != 2 && r.u1()) {
        n0 = r.ue() + 1;
        if (st == 1) n1 = r.ue() + 1;
      }
      // P slices have one list and B slices two. The reordering commands are read only to get past
      // them: each takes one value, and 3 ends the list.
      for (int list = 0; list < (st == 1 ? 2 : st == 0 ? 1 : 0); ++list)
        if (r.u1())
          for (uint32_t idc = r.ue(); idc != 3 && !r.bad; idc = r.ue()) r.ue();
      // These modes would put a weight table next in the header, which is not parsed here.
      // Implicit bi-prediction (2) has no table and passes.
      if ((pps_.weighted_pred && st == 0) || (pps_.weighted_bipred == 1 && st == 1))
        return fail("weighted prediction");
      if (ref_idc) {
        if (type == 5) {
          r.u1();
          r.u1();
        } else if (r.u1()) {
          // Marking commands are skipped by their argument counts: operation 3 takes two values, 5
          // takes none and the others one.
          for (uint32_t op = r.ue(); op != 0 && !r.bad; op = r.ue()) {
            if (op == 1 || op == 3) r.ue();
            if (op == 2) r.ue();
            if (op == 3 || op == 6) r.ue();
            if (op == 4) r.ue();
          }
        }
      }
      r.se();  // slice_qp_delta
      // A value of 1 turns the filter off, and then no offsets follow.
      if (pps_.deblocking_control && r.ue() != 1) {
        r.se();
        r.se();
      }
      if (r.bad) return fail("a broken slice header");
      const size_t hdr_end = r.pos;
      const size_t last_byte = (hdr_end - 1) / 8;
      // Keeps everything from the start of the access unit through the byte holding the header's
      // last bit, even if slice data shares that byte. With hdr_end 37, u.at 4 and no prevention
      // bytes, the length is 4 + 1 + 4 + 1 = 10.
      const size_t hdr_len = u.at + 1 + r.esc_index(last_byte) + 1;
      out->header.assign(au.begin(), au.begin() + static_cast<long>(hdr_len));
      out->slice_type = st;

      // Slice data (7.3.4, 7.3.5).
      const uint32_t w = sps_.width_mbs, total = w * sps_.height_mbs;
      // Starts with all counts at 0, so macroblocks that are skipped or have no residual need no
      // entry.
      cavlcm::NzMap nz(w, total);
      size_t from = hdr_end;  // where the bits of the next coded macroblock begin
      uint32_t addr = 0;
      while (addr < total) {
        if (st != 2) {
          const uint32_t run = r.ue();
          // Checked before the loop, so a run can never step past the picture's last macroblock.
          if (r.bad || run > total - addr) return fail("a broken skip run");
          for (uint32_t i = 0; i < run; ++i, ++addr) {
            CavlcMb m;
            // Skipped macroblocks get their own records too, which keeps record_at and mbs indexed
            // by macroblock address.
            out->record_at.push_back(static_cast<uint32_t>(out->records.size()));
            write_record(m, out->records);
            out->mbs.push_back(m);
          }
          if (addr == total) {
            // Only a run that ends the picture counts as skip bits. Others fall to the macroblock
            // that follows, because `from` does not move here.
            if (run) out->category_bits[3] += r.esc_bits(from, r.pos);
            break;
          }
        }
        CavlcMb m;
        uint32_t t = r.ue();
        bool intra = false;
        if (st == 0) {
          // Intra types follow the inter ones, from 5 in P and 23 in B slices: type 6 in a P slice
          // is intra type 1.
          if (t >= 5) intra = true, t -= 5;
        } else if (st == 1) {
          if (t >= 23) intra = true, t -= 23;
        } else {
          intra = true;
        }
        if (intra) {
          if (t == 0) {
            m.kind = CavlcMb::I4X4;
            // A set flag means the predicted mode and is stored as 8, outside the 0 to 7 that the
            // three explicit bits can give.
            for (auto& mode : m.i4_mode) mode = r.u1() ? 8 : static_cast<uint8_t>(r.u(3));
          } else if (t <= 24) {
            m.kind = CavlcMb::I16X16;
            m.i16_pred = static_cast<uint8_t>((t - 1) % 4);
            // The type packs prediction, chroma and luma pattern: type 18 gives prediction 1,
            // chroma 1 and luma 15, so cbp is 0x1f.
            m.cbp = static_cast<uint8_t>(((t - 1) / 4 % 3) << 4 | (t >= 13 ? 15 : 0));
          } else {
            return fail("I_PCM");
          }
          m.chroma_pred = static_cast<uint8_t>(r.ue());
        } else if (st == 0) {
          if (t == 0) {
            m.kind = CavlcMb::P16X16;
            m.ref0[0] = static_cast<uint8_t>(r.te(n0));
            m.mvd0[0][0] = r.se();
            m.mvd0[0][1] = r.se();
          } else if (t == 3 || t == 4) {
            m.kind = CavlcMb::P8X8;
            // All sub types come first, then all references, then all vectors, so these loops
            // cannot be merged.
            for (int b = 0; b < 4; ++b)
              if (r.ue() != 0) return fail("P sub-partitions below 8x8");
            // Type 4 means that every reference is 0 and none is in the stream.
            for (int b = 0; b < 4; ++b) m.ref0[b] = t == 4 ? 0 : static_cast<uint8_t>(r.te(n0));
            for (int b = 0; b < 4; ++b) {
              m.mvd0[b][0] = r.se();
              m.mvd0[b][1] = r.se();
            }
          } else {
            return fail("P 16x8 or 8x16 partitions");
          }
        } else {
          if (t == 0) {
            m.kind = CavlcMb::BDIRECT;
          } else if (t <= 3) {
            m.kind = CavlcMb::B16X16;
            // Types 1, 2 and 3 work as list flags: list 0, list 1 and both.
            const bool l0 = t & 1, l1 = t & 2;
            m.ref0[0] = l0 ? static_cast<uint8_t>(r.te(n0)) : UNUSED_REF;
            m.ref1[0] = l1 ? static_cast<uint8_t>(r.te(n1)) : UNUSED_REF;
            if (l0) m.mvd0[0][0] = r.se(), m.mvd0[0][1] = r.se();
            if (l1) m.mvd1[0][0] = r.se(), m.mvd1[0][1] = r.se();
          } else if (t == 22) {
            m.kind = CavlcMb::B8X8;
            for (auto& s : m.sub) {
              const uint32_t v = r.ue();
              if (v > 3) return fail("B sub-partitions below 8x8");
              s = static_cast<uint8_t>(v);
            }
            // The stream groups by list: references for list 0 then list 1, then vectors in the
            // same order. Direct blocks have neither.
            for (int b = 0; b < 4; ++b) m.ref0[b] = m.sub[b] & 1 ? static_cast<uint8_t>(r.te(n0)) : UNUSED_REF;
            for (int b = 0; b < 4; ++b) m.ref1[b] = m.sub[b] & 2 ? static_cast<uint8_t>(r.te(n1)) : UNUSED_REF;
            for (int b = 0; b < 4; ++b)
              if (m.sub[b] & 1) m.mvd0[b][0] = r.se(), m.mvd0[b][1] = r.se();
            for (int b = 0; b < 4; ++b)
              if (m.sub[b] & 2) m.mvd1[b][0] = r.se(), m.mvd1[b][1] = r.se();
          } else {
            return fail("B 16x8 or 8x16 partitions");
          }
        }
        // I16X16 already took its pattern from the macroblock type, so no code for it follows.
        if (m.kind != CavlcMb::I16X16) {
          const int cbp = cavlcm::cbp_of_code(r.ue(), intra);
          if (cbp < 0) return fail("a broken coded_block_pattern");
          m.cbp = static_cast<uint8_t>(cbp);
        }
        if (m.kind == CavlcMb::BDIRECT && m.cbp == 0) return fail("B_Direct_16x16 without residual");
        if (m.cbp != 0 || m.kind == CavlcMb::I16X16) m.qpd = r.se();
        // Residual (7.3.5.3), nC from the blocks to the left and above (9.2.1).
        using cavlcm::read_residual;
        const bool i16 = m.kind == CavlcMb::I16X16;
        // The DC block uses the nC of block 0, but its own count is not stored; only the AC counts
        // serve as neighbours.
        if (i16 && read_residual(r, nz.luma_nc(addr, 0, 0), 16, m.luma_dc) < 0) return fail("a broken residual block");
        for (uint32_t b8 = 0; b8 < 4; ++b8)
          for (uint32_t b4 = 0; b4 < 4; ++b4) {
            // Turns the coded order of 8x8 then 4x4 blocks into raster positions: b8 2 with b4 1
            // is x 1, y 2.
            const uint32_t x = (b8 & 1) * 2 + (b4 & 1), y = (b8 >> 1) * 2 + (b4 >> 1);
            if (!(m.cbp >> b8 & 1)) continue;
            const int n = read_residual(r, nz.luma_nc(addr, x, y), i16 ? 15 : 16, m.luma[b8 * 4 + b4]);
            if (n < 0) return fail("a broken residual block");
            nz.set_luma(addr, x, y, static_cast<uint32_t>(n));
          }
        const uint32_t cc = m.cbp >> 4;
        if (cc > 2) return fail("a broken coded_block_pattern");
        if (cc)
          for (auto& dc : m.chroma_dc)
            if (read_residual(r, -1, 4, dc) < 0) return fail("a broken residual block");
        if (cc == 2)
          for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t b = 0; b < 4; ++b) {
              const uint32_t x = b & 1, y = b >> 1;
              const int n = read_residual(r, nz.chroma_nc(addr, c, x, y), 15, m.chroma_ac[c][b]);
              if (n < 0) return fail("a broken residual block");
              nz.set_chroma(addr, c, x, y, static_cast<uint32_t>(n));
            }
        if (r.bad) return fail("a broken macroblock");
        // Measured as the escaped stream counts them, and including any skip run just before this
        // macroblock.
        out->category_bits[category_of(m.kind)] += r.esc_bits(from, r.pos);
        from = r.pos;
        out->record_at.push_back(static_cast<uint32_t>(out->records.size()));
        if (!write_record(m, out->records)) return fail("a value the exchange form cannot carry");
        out->mbs.push_back(m);
        ++addr;
      }
      // The reader must stand exactly on the stop bit; any gap means that data is left over or
      // that the parse went astray.
      if (r.pos != r.stop_bit()) return fail("slice data beyond the last macroblock");
      return true;
    }
  }
  return fail("no slice");
}

}  // namespace sim::dsp

// ---- The CAVLC mode of the encoder ----

namespace sim::dsp {

CavlcMode::CavlcMode(uint32_t pj_base, uint32_t pj_limit)
    : base_(pj_base & DSP_ADDR_MASK), limit_(pj_limit & DSP_ADDR_MASK), next_(base_) {}

bool CavlcMode::write(const video::Coded& c, FifoWriter& f, uint32_t frame_num, uint32_t pts, std::string* why) {
  CavlcPicture pic;
  // Conversion comes before any write to either ring, so a refused picture leaves both untouched.
  if (!src_.convert(c.bytes, &pic, why)) return false;
  // The limit is the address of the ring's last byte, hence the + 1.
  const uint32_t size = limit_ - base_ + 1;
  const uint32_t len = static_cast<uint32_t>(pic.records.size());
  // The 31 allows for padding the records to 32 bytes; both rings are checked before anything is
  // copied.
  if (len + 31 >= size || pic.header.size() >= f.capacity()) {
    if (why) *why = "a picture larger than its ring";
    return false;
  }
  const uint32_t room = limit_ - next_ + 1;
  // Splits the records where the ring ends. In a ring of 1024 bytes at offset 992, 100 bytes go as
  // 32 at the end and 68 at the base.
  const uint32_t first = std::min(len, room);
  std::memcpy(dsp_mem(next_, first), pic.records.data(), first);
  if (len > first) std::memcpy(dsp_mem(base_, len - first), pic.records.data() + first, len - first);
  // Advances by the padded length: offset 992 plus 128 wraps to 96 in a ring of 1024. Offsets stay
  // multiples of 32 only if the ring's size is one too.
  next_ = base_ + (next_ - base_ + ((len + 31) & ~31u)) % size;
  // The header goes out last, when the picture's records are already in their ring.
  f.write_frame(pic.header, frame_num, pts, c.type);
  expect_.push_back({c.bytes, pic.slice_type, pic.category_bits, pic.total_bits, (len + 31) & ~31u});
  return true;
}

}  // namespace sim::dsp
