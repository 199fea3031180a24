// The DSP model's bit-level coding (see cavlc_codes.h), over its own tables of the standard codes.
#include "cavlc_codes.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "vlc_tables.h"

namespace sim::dsp::cavlcm {

// ---- bits ----

uint32_t BitReader::peek16() const {
  // Three bytes hold 16 bits at any bit offset, since 7 + 16 is 23. At pos 5 the left shift by 13
  // drops the empty top byte and the 5 consumed bits.
  const size_t at = pos / 8;
  uint32_t v = 0;
  for (size_t i = 0; i < 3; i++) v = v << 8 | (at + i < bytes ? p[at + i] : 0);
  return (v << (pos % 8 + 8)) >> 16;
}

uint32_t BitReader::u(uint32_t n) {
  if (n == 0) return 0;
  if (pos + n > size_bits()) {
    bad = true;
    pos = size_bits();
    return 0;
  }
  // 32 bits starting at bit 7 of a byte touch five bytes, hence the 64-bit accumulator.
  uint64_t v = 0;
  const size_t at = pos / 8, last = (pos + n - 1) / 8;
  for (size_t i = at; i <= last; i++) v = v << 8 | p[i];
  // Drops the bits after the last one wanted: pos 6 and n 4 load two bytes, shift out 6 bits and
  // mask the low 4.
  v >>= 7 - (pos + n - 1) % 8;
  pos += n;
  return static_cast<uint32_t>(v & ((uint64_t{1} << n) - 1));
}

uint32_t BitReader::ue() {
  uint32_t zeros = 0;
  while (u1() == 0) {
    // Past the end u1() keeps returning 0, so `bad` has to end the loop; the limit of 31 keeps the
    // shift below in range. The bits 00101 give two zeros, then 3 + 1 = 4.
    if (bad || ++zeros > 31) {
      bad = true;
      return 0;
    }
  }
  return zeros ? (1u << zeros) - 1 + u(zeros) : 0;
}

int32_t BitReader::se() {
  const uint32_t k = ue();
  // Odd codes are positive and even ones zero or negative: 1, 2, 3, 4 become 1, -1, 2, -2.
  return k & 1 ? static_cast<int32_t>(k / 2 + 1) : -static_cast<int32_t>(k / 2);
}

void BitWriter::put(uint32_t v, uint32_t len) {
  if (len == 0) return;
  // At most 7 waiting bits plus 32 new ones matter, so old bits may run off the top of the cache.
  // Length 32 has its own mask because a 32-bit shift by 32 is undefined.
  cache = cache << len | (v & (len == 32 ? 0xffffffffu : (1u << len) - 1));
  cached += len;
  while (cached >= 8) {
    cached -= 8;
    b.push_back(static_cast<uint8_t>(cache >> cached));
  }
}

void BitWriter::ue(uint32_t v) {
  // The code is v + 1 in binary behind one zero fewer than its digits: 4 becomes 5, written 00
  // then 101.
  const uint64_t x = uint64_t{v} + 1;
  uint32_t len = 0;
  while ((x >> len) > 1) len++;
  put(0, len);
  put(static_cast<uint32_t>(x), len + 1);
}

void BitWriter::se(int32_t v) {
  ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-v));
}

// ---- neighbours ----

namespace {

// A negative count stands for a neighbour outside the picture. With both present the mean rounds
// up, so 3 and 4 give 4.
int nc_of(int a, int b) {
  if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
  return a >= 0 ? a : b >= 0 ? b : 0;
}

}  // namespace

int NzMap::luma_nc(uint32_t addr, uint32_t x, uint32_t y) const {
  // Neighbours come from this macroblock or from the ones to the left and above, so counts must be
  // stored in decoding order before they are asked for. Blocks never set count as 0, and the first
  // column has no left neighbour.
  const uint32_t col = addr % w_;
  int a = -1, b = -1;
  if (x > 0) a = mb_[addr].luma[y * 4 + x - 1];
  else if (col > 0) a = mb_[addr - 1].luma[y * 4 + 3];
  if (y > 0) b = mb_[addr].luma[(y - 1) * 4 + x];
  else if (addr >= w_) b = mb_[addr - w_].luma[12 + x];
  return nc_of(a, b);
}

int NzMap::chroma_nc(uint32_t addr, uint32_t comp, uint32_t x, uint32_t y) const {
  const uint32_t col = addr % w_;
  int a = -1, b = -1;
  // With only two columns, x > 0 means x is 1 and the left block is column 0 of the same row.
  if (x > 0) a = mb_[addr].chroma[comp][y * 2];
  else if (col > 0) a = mb_[addr - 1].chroma[comp][y * 2 + 1];
  if (y > 0) b = mb_[addr].chroma[comp][x];
  else if (addr >= w_) b = mb_[addr - w_].chroma[comp][2 + x];
  return nc_of(a, b);
}

// ---- tables ----

namespace {

using vlc::VlcRow;

struct Code {
  uint16_t bits = 0;
  uint8_t len = 0;
};

// A code table read by its first bits: each entry gives the code's length (0 for no code) and
// the row's two values.
class VlcDec {
 public:
  VlcDec() = default;
  template <size_t N>
  explicit VlcDec(const VlcRow (&rows)[N], int only_a = -1) {
    for (const VlcRow& r : rows)
      if (only_a < 0 || r.a == only_a) max_ = std::max<uint32_t>(max_, r.len);
    e_.resize(size_t{1} << max_);
    for (const VlcRow& r : rows) {
      if (only_a >= 0 && r.a != only_a) continue;
      // A code shorter than the longest fills every entry that starts with it: with a maximum of
      // 4, code 01 of length 2 fills entries 4 to 7.
      const uint32_t first = uint32_t{r.code} << (max_ - r.len), count = 1u << (max_ - r.len);
      for (uint32_t k = 0; k < count; k++) e_[first + k] = {r.len, r.a, r.b};
    }
  }
  // The row's (a << 8 | b); -1 for bits that are no code.
  int read(BitReader& r) const {
    // A table for which no row matched has no codes at all.
    if (max_ == 0) return -1;
    const E e = e_[r.peek16() >> (16 - max_)];
    if (!e.len) return -1;
    // The peek may have matched zeros standing in for bits past the end; consuming the real length
    // exposes that through `bad`.
    r.u(e.len);
    return r.bad ? -1 : e.a << 8 | e.b;
  }

 private:
  struct E {
    uint8_t len = 0, a = 0, b = 0;
  };
  std::vector<E> e_;
  uint32_t max_ = 0;
};

struct Tables {
  // Reading, by nC class / TotalCoeff / zerosLeft.
  VlcDec coeff_token[5];
  VlcDec total_zeros[16], total_zeros_cdc[4], run_before[8];
  VlcDec ac[2];
  // Writing, by the values a code stands for.
  Code coeff_token_code[5][17][4];
  Code total_zeros_code[16][16], total_zeros_cdc_code[4][4], run_before_code[8][15];
  Code ac_code[2][256];  // by run << 4 | size
  uint8_t cbp_code[2][48] = {};

  Tables() {
    // Each table both ways: a reader (of the rows whose a is `only_a`, when given) and the codes
    // by the row's two values.
    auto both = [](const auto& rows, auto& codes) {
      for (const VlcRow& r : rows) codes[r.a][r.b] = {r.code, r.len};
    };
    auto token = [&](int c, const auto& rows) {
      coeff_token[c] = VlcDec(rows);
      both(rows, coeff_token_code[c]);
    };
    token(0, vlc::COEFF_TOKEN_0);
    token(1, vlc::COEFF_TOKEN_1);
    token(2, vlc::COEFF_TOKEN_2);
    token(3, vlc::COEFF_TOKEN_3);
    token(4, vlc::COEFF_TOKEN_4);
    for (int i = 0; i < 16; i++) total_zeros[i] = VlcDec(vlc::TOTAL_ZEROS_4X4, i);
    for (int i = 0; i < 4; i++) total_zeros_cdc[i] = VlcDec(vlc::TOTAL_ZEROS_CDC, i);
    for (int i = 0; i < 8; i++) run_before[i] = VlcDec(vlc::RUN_BEFORE, i);
    both(vlc::TOTAL_ZEROS_4X4, total_zeros_code);
    both(vlc::TOTAL_ZEROS_CDC, total_zeros_cdc_code);
    both(vlc::RUN_BEFORE, run_before_code);
    ac[0] = VlcDec(vlc::AC_K5);
    ac[1] = VlcDec(vlc::AC_K6);
    for (const VlcRow& r : vlc::AC_K5) ac_code[0][r.a] = {r.code, r.len};
    for (const VlcRow& r : vlc::AC_K6) ac_code[1][r.a] = {r.code, r.len};
    // Column 0 is the intra mapping and column 1 the inter one; storing each index under its value
    // inverts both.
    for (uint32_t k = 0; k < std::size(vlc::CBP_ME); k++) {
      cbp_code[0][vlc::CBP_ME[k][0]] = static_cast<uint8_t>(k);
      cbp_code[1][vlc::CBP_ME[k][1]] = static_cast<uint8_t>(k);
    }
  }
};

const Tables& tables() {
  // Built on the first call and shared from then on.
  static const Tables t;
  return t;
}

void put(BitWriter& w, const Code& c) { w.put(c.bits, c.len); }

int token_class(int nc) { return nc < 0 ? 4 : nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3; }

}  // namespace

int cbp_of_code(uint32_t code, bool intra) {
  return code < std::size(vlc::CBP_ME) ? vlc::CBP_ME[code][intra ? 0 : 1] : -1;
}

uint32_t code_of_cbp(uint32_t cbp, bool intra) { return tables().cbp_code[intra ? 0 : 1][cbp]; }

// ---- CAVLC residual blocks (9.2) ----

int read_residual(BitReader& r, int nc, uint32_t max, int32_t* coef) {
  // Follows the coded order: token, signs of the trailing ones, other levels, total zeros, runs.
  // Levels and runs arrive from the highest frequency down, so the coefficients can be placed only
  // at the end.
  const Tables& t = tables();
  const int max_coeff = static_cast<int>(max);
  const int tok = t.coeff_token[token_class(nc)].read(r);
  if (tok < 0) return -1;
  const int total = tok >> 8, t1s = tok & 0xff;
  std::fill(coef, coef + max_coeff, 0);
  if (total == 0) return 0;
  // The token tables are shared by all block sizes, so a token may claim more coefficients than a
  // block of 15 or 4 has.
  if (total > max_coeff) return -1;
  int32_t level[16];
  uint32_t suffix_len = total > 10 && t1s < 3 ? 1 : 0;
  for (int i = 0; i < total; ++i) {
    if (i < t1s) {
      level[i] = r.u1() ? -1 : 1;
      continue;
    }
    uint32_t prefix = 0;
    while (r.u1() == 0) {
      if (r.bad || ++prefix > 31) return -1;
    }
    int64_t code = static_cast<int64_t>(std::min(15u, prefix)) << suffix_len;
    // Without a suffix length, prefix 14 still carries 4 bits, covering codes 14 to 29. Prefix 15
    // carries 12 bits, and each step above it one more.
    const uint32_t size = prefix == 14 && suffix_len == 0 ? 4 : prefix >= 15 ? prefix - 3 : suffix_len;
    if (size > 0) code += r.u(size);
    if (prefix >= 15 && suffix_len == 0) code += 15;
    if (prefix >= 16) code += (int64_t{1} << (prefix - 3)) - 4096;
    // After fewer than three trailing ones this level cannot be 1 or -1, as it would have been
    // counted among them, so the codes start two later: code 0 means level 2.
    if (i == t1s && t1s < 3) code += 2;
    // Even codes are positive and odd ones negative: 6 gives 4 and 7 gives -4.
    level[i] = static_cast<int32_t>(code % 2 == 0 ? (code + 2) >> 1 : (-code - 1) >> 1);
    if (suffix_len == 0) suffix_len = 1;
    // The suffix grows as magnitudes pass 3, 6, 12, 24 and 48, up to 6 bits. A first level above 3
    // goes from 0 straight to 2.
    if (std::abs(level[i]) > (3 << (suffix_len - 1)) && suffix_len < 6) ++suffix_len;
  }
  int zeros = 0;
  // A full block has no room for zeros, so no code is present.
  if (total < max_coeff) {
    const int tz = (max_coeff == 4 ? t.total_zeros_cdc : t.total_zeros)[total].read(r);
    if (tz < 0) return -1;
    zeros = tz & 0xff;
  }
  if (total + zeros > max_coeff) return -1;
  int run[16];
  for (int i = 0; i < total - 1; ++i) {
    run[i] = 0;
    if (zeros > 0) {
      const int rb = t.run_before[std::min(zeros, 7)].read(r);
      if (rb < 0) return -1;
      run[i] = rb & 0xff;
      if (run[i] > zeros) return -1;
      zeros -= run[i];
    }
  }
  // The lowest coefficient takes whatever zeros remain, without a code.
  run[total - 1] = zeros;
  int k = -1;
  for (int i = total - 1; i >= 0; --i) {
    // The runs add up to the total zeros, so the earlier check of total + zeros keeps k below the
    // block's size.
    k += run[i] + 1;
    coef[k] = level[i];
  }
  return r.bad ? -1 : total;
}

uint32_t write_residual(BitWriter& w, const int32_t* c, uint32_t max, int nc) {
  const Tables& t = tables();
  int32_t level[16];
  uint32_t pos[16];
  uint32_t total = 0;
  // Gathers from the highest frequency down, the order in which levels and runs are written.
  for (uint32_t i = max; i-- > 0;)
    if (c[i]) {
      level[total] = c[i];
      pos[total++] = i;
    }
  uint32_t t1 = 0;
  while (t1 < total && t1 < 3 && (level[t1] == 1 || level[t1] == -1)) t1++;
  put(w, t.coeff_token_code[token_class(nc)][total][t1]);
  if (total == 0) return 0;
  uint32_t sl = total > 10 && t1 < 3 ? 1 : 0;
  for (uint32_t i = 0; i < total; i++) {
    if (i < t1) {
      w.bit(level[i] < 0);
      continue;
    }
    const int32_t v = level[i];
    uint32_t code = v > 0 ? 2 * static_cast<uint32_t>(v) - 2 : 2 * static_cast<uint32_t>(-v) - 1;
    // Mirrors the reader's offset of two: level 2 has code 2 and goes out as 0.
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
        // Each longer prefix covers the next range: 16 starts at 4096 and carries 13 bits, so a
        // rest of 5000 goes out as prefix 16 and suffix 904.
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
    // Zeros below the highest coefficient: with values at 5, 1 and 0 this is 5 + 1 - 3 = 3.
    const uint32_t tz = pos[0] + 1 - total;
    put(w, max == 4 ? t.total_zeros_cdc_code[total][tz] : t.total_zeros_code[total][tz]);
    uint32_t zl = tz;
    for (uint32_t i = 0; i + 1 < total && zl > 0; i++) {
      const uint32_t run = pos[i] - pos[i + 1] - 1;
      put(w, t.run_before_code[zl < 7 ? zl : 7][run]);
      zl -= run;
    }
  }
  return total;
}

// ---- The exchange form's coefficient blocks ----

bool write_ac_block(BitWriter& w, const int32_t* c, uint32_t max, AcTable which) {
  const Code* t = tables().ac_code[which == AcTable::LUMA ? 0 : 1];
  uint32_t run = 0;
  int last = -1;
  for (int k = static_cast<int>(max); k-- > 0;) {
    if (c[k] == 0) {
      ++run;
      continue;
    }
    if (c[k] < -32768 || c[k] > 32767) return false;
    const uint32_t mag = static_cast<uint32_t>(std::abs(c[k]));
    const uint32_t size = 32 - static_cast<uint32_t>(std::countl_zero(mag));
    // Magnitudes from 1024 up take the escape code with a 4-bit run and the plain 16-bit value.
    if (size >= 11) {
      put(w, t[0xF0]);
      w.put(run, 4);
      w.put(static_cast<uint16_t>(c[k]), 16);
    } else {
      put(w, t[run << 4 | size]);
      // Negative values are sent as the low bits of v - 1: -5 has size 3 and goes out as 010.
      const uint32_t amp = c[k] > 0 ? static_cast<uint32_t>(c[k]) : static_cast<uint32_t>(c[k] - 1);
      w.put(amp & ((1u << size) - 1), size);
    }
    run = 0;
    last = k;
  }
  // A value at position 0 already fills the block, so the end code is left out; an empty block
  // consists of it alone.
  if (last != 0) put(w, t[0]);
  return true;
}

bool read_ac_block(BitReader& r, AcTable which, uint32_t max, int32_t* c) {
  const VlcDec& t = tables().ac[which == AcTable::LUMA ? 0 : 1];
  for (uint32_t i = 0; i < max; i++) c[i] = 0;
  uint32_t left = max;  // positions not yet passed
  while (left > 0) {
    const int sym = t.read(r);
    if (sym < 0) return false;
    // The row's first value, run << 4 | size, sits in bits 8 to 15 of the symbol.
    const uint32_t code_run = static_cast<uint32_t>(sym) >> 12, size = static_cast<uint32_t>(sym) >> 8 & 15;
    if (code_run == 0 && size == 0) break;  // EOB
    uint32_t run = code_run;
    int32_t v;
    if (code_run == 15 && size == 0) {  // escape: run in 4 bits, value in 16
      run = r.u(4);
      v = static_cast<int16_t>(r.u(16));
    } else {
      const uint32_t a = r.u(size);
      // A clear top bit marks a negative value: 010 with size 3 gives 2 - 8 + 1 = -5.
      v = a >> (size - 1) ? static_cast<int32_t>(a) : static_cast<int32_t>(a) - (1 << size) + 1;
    }
    // The value needs a position of its own after the run, so run must be below `left`.
    if (r.bad || v == 0 || run >= left) return false;
    left -= run;
    // With 16 left and a run of 2, the value lands at position 13 and 13 positions remain.
    c[--left] = v;
  }
  return !r.bad;
}

}  // namespace sim::dsp::cavlcm
