// The DSP model's CAVLC writer: converted access units back into H.264 CAVLC NAL units.
//
// A converted unit, word by word (each word most significant byte first):
//   00000001, a parameter set (raw bytes, zero-padded to a word)   ... any number of these
//   00000001, NAL header and slice header (raw bits, zero-padded to a word)
//   00000001, 3B L3 L2 L1, L0 000000, P 000000, (P - 3) / 4 zero words
//   L bytes of macroblock records and coefficients
//   14 zero words, or 00000001 0A000000 and 12 zero words; then 00000001 00000000
// The slice header is parsed here to find where its bits end, the records are re-coded with the
// CAVLC syntax of ITU-T H.264 7.3.5 and 9.2, and emulation prevention is applied again.
#include "cavlc_write.h"

#include <array>
#include <cstring>
#include <memory>

#include "cavlc_write_tables.h"
#include "mbx_layout.h"

namespace sim::dsp {

namespace {

using cavlcw::Code;

// ---- bits ----

struct BitReader {
  const uint8_t* p;
  size_t bytes, bits;
  size_t pos = 0;
  bool over = false;
  BitReader(const uint8_t* d, size_t nbytes) : p(d), bytes(nbytes), bits(nbytes * 8) {}
  // The next 32 bits, zeros past the end.
  uint32_t peek32() const {
    const size_t at = pos / 8;
    uint64_t v = 0;
    if (at + 8 <= bytes) {
      for (int i = 0; i < 8; i++) v = v << 8 | p[at + i];
    } else {
      for (size_t i = 0; i < 8; i++) v = v << 8 | (at + i < bytes ? p[at + i] : 0);
    }
    return static_cast<uint32_t>((v << (pos % 8)) >> 32);
  }
  uint32_t peek16() const { return peek32() >> 16; }
  uint32_t u(uint32_t n) {
    if (n == 0) return 0;
    if (pos + n > bits) {
      over = true;
      pos = bits;
      return 0;
    }
    const uint32_t v = peek32() >> (32 - n);
    pos += n;
    return v;
  }
  uint32_t ue() {
    uint32_t zeros = 0;
    while (u(1) == 0) {
      if (over || ++zeros > 31) {
        over = true;
        return 0;
      }
    }
    return zeros ? static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros)) : 0;
  }
  int32_t se() {
    const uint32_t k = ue();
    return k & 1 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
};

struct BitWriter {
  std::vector<uint8_t> b;
  uint64_t cache = 0;
  uint32_t cached = 0;  // bits in the cache, below 8 between calls
  void put(uint32_t v, uint32_t len) {
    if (len == 0) return;
    cache = cache << len | (v & (len == 32 ? 0xffffffffu : (1u << len) - 1));
    cached += len;
    while (cached >= 8) {
      cached -= 8;
      b.push_back(static_cast<uint8_t>(cache >> cached));
    }
  }
  void bit(uint32_t v) { put(v & 1, 1); }
  // The rbsp stop bit and zeros to the byte's end.
  void trailing() {
    bit(1);
    if (cached) put(0, 8 - cached);
  }
  void code(const Code& c) { put(c.bits, c.len); }
  void ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    uint32_t len = 0;
    while ((x >> len) > 1) len++;
    put(0, len);
    put(static_cast<uint32_t>(x), len + 1);
  }
  void se(int32_t v) { ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-v)); }
};

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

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
  bool valid = false;
  uint32_t log2_max_frame_num = 0, poc_type = 0, log2_max_poc_lsb = 0;
  bool delta_pic_order_always_zero = false;
  uint32_t width_mbs = 0, height_mbs = 0;
};

struct Pps {
  bool valid = false;
  bool pic_order_present = false, deblocking_present = false, redundant_present = false;
  uint32_t num_ref_idx_l0_default = 1;
};

bool parse_sps(const std::vector<uint8_t>& nal, Sps* s) {
  BitReader r(nal.data() + 1, nal.size() - 1);
  Sps o;
  const uint32_t profile = r.u(8);
  r.u(16);
  r.ue();
  if (profile != 66 && profile != 77 && profile != 88) return false;
  o.log2_max_frame_num = r.ue() + 4;
  o.poc_type = r.ue();
  if (o.log2_max_frame_num > 16 || o.poc_type > 2) return false;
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
  const bool frame_mbs_only = r.u(1);
  if (r.over || !frame_mbs_only || o.width_mbs > 512 || o.height_mbs > 512) return false;
  o.valid = true;
  *s = o;
  return true;
}

bool parse_pps(const std::vector<uint8_t>& nal, Pps* p) {
  BitReader r(nal.data() + 1, nal.size() - 1);
  Pps o;
  r.ue();
  r.ue();
  const bool cabac = r.u(1);
  o.pic_order_present = r.u(1);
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
  if (r.over || cabac || groups != 0 || weighted || bipred != 0 || o.num_ref_idx_l0_default > 32) return false;
  o.valid = true;
  *p = o;
  return true;
}

struct SliceHeader {
  size_t bits = 0;  // from the NAL header byte on
  bool intra = false;
  uint32_t num_ref_idx_active = 1;
};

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
    if (r.u(1)) {
      for (int i = 0; i < 100; i++) {
        const uint32_t idc = r.ue();
        if (idc == 3 || r.over) break;
        if (idc > 3) return false;
        r.ue();
      }
    }
  }
  if (ref_idc) {
    if (idr) {
      r.u(2);
    } else if (r.u(1)) {
      for (int i = 0; i < 100; i++) {
        const uint32_t op = r.ue();
        if (op == 0 || r.over) break;
        if (op > 6) return false;
        if (op == 1 || op == 3) r.ue();
        if (op == 2) r.ue();
        if (op == 3 || op == 6) r.ue();
        if (op == 4) r.ue();
      }
    }
  }
  r.se();  // slice_qp_delta
  if (pps.deblocking_present && r.ue() != 1) {
    r.se();
    r.se();
  }
  if (r.over || h->num_ref_idx_active > 32) return false;
  h->bits = r.pos;
  return true;
}

// ---- coefficients ----

// The JPEG-style codes by their first 16 bits: (length, run, size); length 0 for no code.
struct JpegLookup {
  struct E {
    uint8_t len, run, size;
  };
  std::vector<E> e = std::vector<E>(1u << 16);
  explicit JpegLookup(const Code (&t)[16][11]) {
    for (uint32_t run = 0; run < 16; run++)
      for (uint32_t size = 0; size < 11; size++) {
        const Code& c = t[run][size];
        if (!c.len) continue;
        const uint32_t first = uint32_t{c.bits} << (16 - c.len), count = 1u << (16 - c.len);
        for (uint32_t k = 0; k < count; k++)
          e[first + k] = {c.len, static_cast<uint8_t>(run), static_cast<uint8_t>(size)};
      }
  }
};

const JpegLookup& luma_lookup() {
  static const JpegLookup t(cavlcw::JPEG_LUMA);
  return t;
}
const JpegLookup& chroma_lookup() {
  static const JpegLookup t(cavlcw::JPEG_CHROMA);
  return t;
}

// One block of `max` coefficients in scan order, coded from the last position down.
bool read_block(BitReader& r, const JpegLookup& t, uint32_t max, int32_t* c) {
  for (uint32_t i = 0; i < max; i++) c[i] = 0;
  uint32_t left = max;  // positions not yet passed
  while (left > 0) {
    const JpegLookup::E e = t.e[r.peek16()];
    if (!e.len) return false;
    r.u(e.len);
    if (e.run == 0 && e.size == 0) break;  // EOB
    uint32_t run = e.run;
    int32_t v;
    if (e.run == 15 && e.size == 0) {  // escape: run in 4 bits, value in 16
      run = r.u(4);
      v = static_cast<int16_t>(r.u(16));
    } else {
      const uint32_t a = r.u(e.size);
      v = a >> (e.size - 1) ? static_cast<int32_t>(a) : static_cast<int32_t>(a) - (1 << e.size) + 1;
    }
    if (r.over || v == 0 || run >= left) return false;
    left -= run;
    c[--left] = v;
  }
  return !r.over;
}

// CAVLC of one block (9.2); returns TotalCoeff.
uint32_t write_block(BitWriter& w, const int32_t* c, uint32_t max, int nc) {
  int32_t level[16];
  uint32_t pos[16];
  uint32_t total = 0;
  for (uint32_t i = max; i-- > 0;)
    if (c[i]) {
      level[total] = c[i];
      pos[total++] = i;
    }
  uint32_t t1 = 0;
  while (t1 < total && t1 < 3 && (level[t1] == 1 || level[t1] == -1)) t1++;
  const int cls = nc < 0 ? 4 : nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
  w.code(cavlcw::COEFF_TOKEN[cls][total][t1]);
  if (total == 0) return 0;
  uint32_t sl = total > 10 && t1 < 3 ? 1 : 0;
  for (uint32_t i = 0; i < total; i++) {
    if (i < t1) {
      w.bit(level[i] < 0);
      continue;
    }
    const int32_t v = level[i];
    uint32_t code = v > 0 ? 2 * static_cast<uint32_t>(v) - 2 : 2 * static_cast<uint32_t>(-v) - 1;
    if (i == t1 && t1 < 3) code -= 2;
    if (sl == 0 && code < 14) {
      w.put(1, code + 1);
    } else if (sl == 0 && code < 30) {
      w.put(1, 15);
      w.put(code - 14, 4);
    } else if (sl > 0 && code < (15u << sl)) {
      w.put(1, (code >> sl) + 1);
      w.put(code & ((1u << sl) - 1), sl);
    } else {
      // level_prefix 15 with a 12-bit suffix, or above 15 for what 12 bits cannot hold.
      uint32_t rest = code - (15u << sl) - (sl == 0 ? 15 : 0), prefix = 15;
      if (rest >= 4096) {
        prefix = 16;
        while (rest - ((1u << (prefix - 3)) - 4096) >= (1u << (prefix - 3))) prefix++;
        rest -= (1u << (prefix - 3)) - 4096;
      }
      w.put(0, prefix);
      w.put(1, 1);
      w.put(rest, prefix - 3);
    }
    if (sl == 0) sl = 1;
    const uint32_t mag = static_cast<uint32_t>(v < 0 ? -v : v);
    if (mag > (3u << (sl - 1)) && sl < 6) sl++;
  }
  if (total < max) {
    const uint32_t tz = pos[0] + 1 - total;
    w.code(max == 4 ? cavlcw::TOTAL_ZEROS_CDC[total][tz] : cavlcw::TOTAL_ZEROS[total][tz]);
    uint32_t zl = tz;
    for (uint32_t i = 0; i + 1 < total && zl > 0; i++) {
      const uint32_t run = pos[i] - pos[i + 1] - 1;
      w.code(cavlcw::RUN_BEFORE[zl < 7 ? zl : 7][run]);
      zl -= run;
    }
  }
  return total;
}

// ---- macroblocks ----

// TotalCoeff of every 4x4 block, for the nC of later blocks.
struct Counts {
  std::vector<std::array<uint8_t, 16>> luma;       // raster order of 4x4 blocks
  std::vector<std::array<uint8_t, 8>> chroma;      // Cb 2x2 then Cr 2x2
};

struct MbWriter {
  const Sps& sps;
  const SliceHeader& sh;
  BitWriter& w;
  Counts n;
  uint32_t addr = 0, col = 0, row = 0;

  int nc_luma(uint32_t x, uint32_t y) const {
    const uint32_t W = sps.width_mbs;
    int a = -1, b = -1;
    if (x > 0) a = n.luma[addr][y * 4 + x - 1];
    else if (col > 0) a = n.luma[addr - 1][y * 4 + 3];
    if (y > 0) b = n.luma[addr][(y - 1) * 4 + x];
    else if (row > 0) b = n.luma[addr - W][12 + x];
    if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
    return a >= 0 ? a : b >= 0 ? b : 0;
  }
  int nc_chroma(uint32_t comp, uint32_t x, uint32_t y) const {
    const uint32_t W = sps.width_mbs, o = comp * 4;
    int a = -1, b = -1;
    if (x > 0) a = n.chroma[addr][o + y * 2];
    else if (col > 0) a = n.chroma[addr - 1][o + y * 2 + 1];
    if (y > 0) b = n.chroma[addr][o + x];
    else if (row > 0) b = n.chroma[addr - W][o + 2 + x];
    if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
    return a >= 0 ? a : b >= 0 ? b : 0;
  }
};

}  // namespace

bool is_converted_form(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 5 <= n; i += 4)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1 && p[i + 4] == mbx::MB_BLOCK_BYTE)
      return true;
  return false;
}

struct CavlcRebuilder::State {
  Sps sps;
  Pps pps;
};

CavlcRebuilder::CavlcRebuilder() : st_(new State) {}
CavlcRebuilder::~CavlcRebuilder() { delete st_; }

namespace {

// The slice data of one picture from the records in [p, p + len).
bool write_slice_data(const uint8_t* p, size_t len, const Sps& sps, const SliceHeader& sh,
                      BitWriter& w, std::string* why) {
  const uint32_t mbs = sps.width_mbs * sps.height_mbs;
  MbWriter mw{sps, sh, w, {}, 0, 0, 0};
  mw.n.luma.assign(mbs, {});
  mw.n.chroma.assign(mbs, {});
  const size_t words = len / 4;
  size_t at = 0;  // word index
  uint32_t skip_run = 0;
  int32_t coef[16];
  auto word = [&](size_t i) { return be32(p + 4 * i); };
  for (uint32_t a = 0; a < mbs; a++) {
    mw.addr = a;
    mw.col = a % sps.width_mbs;
    mw.row = a / sps.width_mbs;
    if (at >= words) {
      *why = "the macroblock data ends early";
      return false;
    }
    const uint32_t h = word(at);
    if (mbx::SKIP.of(h)) {
      if (sh.intra) {
        *why = "a skipped macroblock in an I slice";
        return false;
      }
      at++;
      skip_run++;
      continue;
    }
    const bool intra = mbx::INTRA.of(h), one = mbx::ONE_PART.of(h);
    uint32_t extra = intra ? (one ? 0 : mbx::WORDS_I4) : (one ? mbx::WORDS_P16 : mbx::WORDS_P8);
    if (at + extra >= words) {
      *why = "a macroblock record runs past the data";
      return false;
    }
    const uint32_t full = word(at + extra);
    if ((full & mbx::KIND_MASK) != (h & mbx::KIND_MASK)) {
      *why = "a macroblock record whose headers disagree";
      return false;
    }
    if (!sh.intra) {
      w.ue(skip_run);
      skip_run = 0;
    }
    const uint32_t p_off = sh.intra ? 0 : 5;
    const int32_t qpd = mbx::sign_extend(mbx::QPD.of(full), 6);
    uint32_t cbp = mbx::CBP.of(full);
    const uint32_t nref = sh.num_ref_idx_active;
    auto te = [&](uint32_t ref) {
      if (nref == 2) w.bit(ref ? 0 : 1);
      else w.ue(ref);
    };
    auto mvd = [&](uint32_t mw_) {
      w.se(mbx::sign_extend(mbx::MV_X.of(mw_), 15));
      w.se(mbx::sign_extend(mbx::MV_Y.of(mw_), 12));
    };
    bool i16 = false, ac = false;
    if (intra && one) {
      i16 = true;
      const uint32_t chroma = mbx::I16_CHROMA.of(full);
      ac = mbx::I16_AC.of(full) != 0;
      if (chroma > 2) {
        *why = "an Intra_16x16 chroma pattern above 2";
        return false;
      }
      w.ue(p_off + 1 + mbx::I16_MODE.of(full) + 4 * chroma + (ac ? 12 : 0));
      w.ue(mbx::CHROMA_PRED.of(full));
      cbp = chroma << 4 | (ac ? 15 : 0);
    } else if (intra) {
      w.ue(p_off);
      for (uint32_t b = 0; b < 16; b++) {
        const uint32_t f = word(at + 1 + b / 8) >> (28 - 4 * (b % 8)) & 0xf;
        w.bit(f >> 3);
        if (!(f >> 3)) w.put(f & 7, 3);
      }
      w.ue(mbx::CHROMA_PRED.of(full));
    } else if (one) {
      if (sh.intra) {
        *why = "an inter macroblock in an I slice";
        return false;
      }
      w.ue(0);
      if (nref > 1) te(mbx::REF0.of(full));
      mvd(word(at + 1));
    } else {
      if (sh.intra) {
        *why = "an inter macroblock in an I slice";
        return false;
      }
      // The records do not tell P_8x8ref0 from P_8x8: four blocks on reference 0 are written as
      // P_8x8ref0, the shorter form, as this system's recordings code them.
      const uint32_t rw = word(at + 1);
      const uint32_t refs[4] = {mbx::REF0.of(full), mbx::SUB_REF[0].of(rw), mbx::SUB_REF[1].of(rw),
                                mbx::SUB_REF[2].of(rw)};
      const bool ref0 = !(refs[0] | refs[1] | refs[2] | refs[3]);
      w.ue(ref0 ? 4 : 3);
      for (int k = 0; k < 4; k++) w.ue(0);
      if (nref > 1 && !ref0)
        for (uint32_t r : refs) te(r);
      for (int k = 0; k < 4; k++) mvd(word(at + 2 + k));
    }
    if (!i16) {
      if ((cbp >> 4) > 2) {
        *why = "a coded_block_pattern above 47";
        return false;
      }
      w.ue(intra ? cavlcw::CBP_CODE_INTRA[cbp] : cavlcw::CBP_CODE_INTER[cbp]);
    }
    if (cbp || i16) w.se(qpd);
    at += extra + 1;
    // Residual: the coefficient bits from here, to the next word boundary.
    BitReader r(p + 4 * at, len - 4 * at);
    auto& lc = mw.n.luma[a];
    auto& cc = mw.n.chroma[a];
    if (i16) {
      if (!read_block(r, luma_lookup(), 16, coef)) {
        *why = "coefficients that do not decode";
        return false;
      }
      write_block(w, coef, 16, mw.nc_luma(0, 0));
    }
    for (uint32_t b8 = 0; b8 < 4; b8++) {
      if (!(cbp >> b8 & 1)) continue;
      for (uint32_t b4 = 0; b4 < 4; b4++) {
        const uint32_t x = (b8 % 2) * 2 + b4 % 2, y = (b8 / 2) * 2 + b4 / 2;
        const uint32_t max = i16 ? 15 : 16;
        if (!read_block(r, luma_lookup(), max, coef)) {
          *why = "coefficients that do not decode";
          return false;
        }
        lc[y * 4 + x] = static_cast<uint8_t>(write_block(w, coef, max, mw.nc_luma(x, y)));
      }
    }
    if (cbp >> 4) {
      for (int comp = 0; comp < 2; comp++) {
        if (!read_block(r, chroma_lookup(), 4, coef)) {
          *why = "coefficients that do not decode";
          return false;
        }
        write_block(w, coef, 4, -1);
      }
    }
    if (cbp >> 4 == 2) {
      for (uint32_t comp = 0; comp < 2; comp++)
        for (uint32_t b = 0; b < 4; b++) {
          if (!read_block(r, chroma_lookup(), 15, coef)) {
            *why = "coefficients that do not decode";
            return false;
          }
          cc[comp * 4 + b] = static_cast<uint8_t>(write_block(w, coef, 15, mw.nc_chroma(comp, b % 2, b / 2)));
        }
    }
    at += (r.pos + 31) / 32;
    if (at > words) {
      *why = "coefficients run past the data";
      return false;
    }
  }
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

CavlcRebuilder::Take CavlcRebuilder::take_unit(size_t* used, std::vector<uint8_t>* out) {
  const uint8_t* p = pending_.data();
  const size_t nw = pending_.size() / 4;
  auto word = [&](size_t i) { return be32(p + 4 * i); };
  std::vector<uint8_t> unit;
  size_t i = 0;
  for (;;) {
    if (i >= nw) return Take::More;
    if (word(i) != mbx::START_WORD) {
      why_ = "a unit that does not start with a start code";
      return Take::Bad;
    }
    size_t k = i + 1;
    while (k < nw && word(k) != mbx::START_WORD) k++;
    if (k >= nw) return Take::More;
    if (k == i + 1) {
      why_ = "an empty NAL unit";
      return Take::Bad;
    }
    std::vector<uint8_t> nal(p + 4 * (i + 1), p + 4 * k);
    const uint32_t type = nal[0] & 0x1f;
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
      annexb(nal, &unit);
      i = k;
      continue;
    }
    // The slice: header, the macroblock block, the data and the trailer.
    if (k + 3 >= nw) return Take::More;
    const uint32_t w1 = word(k + 1), w2 = word(k + 2), w3 = word(k + 3);
    if (w1 >> 24 != mbx::MB_BLOCK_BYTE || (w2 & 0xffffff) || (w3 & 0xffffff) || (w3 >> 24) % 4 != 3) {
      why_ = "a slice without its macroblock block";
      return Take::Bad;
    }
    const uint32_t len = (w1 & 0xffffff) << 8 | w2 >> 24;
    const size_t mb = k + 4 + ((w3 >> 24) - 3) / 4;
    if (len % mbx::ALIGN_BYTES || mb % 8) {
      why_ = "macroblock data not aligned to 32 bytes";
      return Take::Bad;
    }
    const size_t t = mb + len / 4;
    if (t + mbx::TRAILER_WORDS > nw) {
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
    const bool eos = word(t) == mbx::START_WORD && word(t + 1) == mbx::EOS_WORD;
    for (size_t z = t + (eos ? 2 : 0); z < t + 14; z++)
      if (word(z) != 0) {
        why_ = "a trailer it cannot read";
        return Take::Bad;
      }
    if (word(t + 14) != mbx::START_WORD || word(t + 15) != 0) {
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
    for (size_t b = 0; b < sh.bits; b++) w.bit(nal[b / 8] >> (7 - b % 8));
    if (!write_slice_data(p + 4 * mb, len, st_->sps, sh, w, &why_)) return Take::Bad;
    w.trailing();
    annexb(w.b, &unit);
    if (eos) unit.insert(unit.end(), {0, 0, 0, 1, 0x0a});
    out->insert(out->end(), unit.begin(), unit.end());
    *used = (t + mbx::TRAILER_WORDS) * 4;
    return Take::Done;
  }
}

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
      dropped_ += pending_.size();
      pending_.clear();
      break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(used));
    u.used = used + dropped_;
    dropped_ = 0;
    units->push_back(std::move(u));
  }
  return errors;
}

}  // namespace sim::dsp
