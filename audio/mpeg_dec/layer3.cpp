// Layer III: side information, the step back into the bit reservoir, scale factors, Huffman
// decoding and requantisation; then per granule middle/side and intensity stereo, alias
// reduction and the hybrid filterbank (IMDCT with overlap), ending in the synthesis filterbank.
#include <algorithm>
#include <bit>
#include <cstring>

#include "audio/fixed.h"
#include "internal.h"

namespace mpegdec {

namespace {

Layer3State& L() { return g.l3; }

int32_t sat(int64_t v) { return fx::sat32(v); }

// fx::add_sat written on the 32-bit words (the wrapped sum, replaced by the limit of the
// operands' sign when both operands differ in sign from it), which the vectoriser takes.
int32_t add_sat_wrap(int32_t a, int32_t b) {
  const int32_t r = int32_t(uint32_t(a) + uint32_t(b));
  const int32_t limit = int32_t(uint32_t(fx::kMax32) + (uint32_t(a) >> 31));
  return ((a ^ r) & (b ^ r)) < 0 ? limit : r;
}

// fx::sub_sat likewise: the wrapped difference overflowed when the operands differ in sign and
// the result's sign is not the first operand's.
int32_t sub_sat_wrap(int32_t a, int32_t b) {
  const int32_t r = int32_t(uint32_t(a) - uint32_t(b));
  const int32_t limit = int32_t(uint32_t(fx::kMax32) + (uint32_t(a) >> 31));
  return ((a ^ b) & (a ^ r)) < 0 ? limit : r;
}

// ---- scale factors ----

// MPEG-1: slen1 for the first bands, slen2 for the rest; groups whose selection bit is set keep
// the first granule's factors.
void scalefactors_mpeg1(const Granule& gi, int ch, int gr) {
  const int slen1 = kSlen[size_t(gi.scalefac_compress)][0];
  const int slen2 = kSlen[size_t(gi.scalefac_compress)][1];
  uint8_t* scl = L().scl[ch];
  uint8_t* scs = L().scs[ch];
  if (gi.window_switching && gi.block_type == 2) {
    int first_short = 0;
    if (gi.mixed) {
      for (int sfb = 0; sfb < 8; ++sfb) scl[sfb] = uint8_t(getbits(slen1));
      first_short = 3;
    }
    for (int sfb = first_short; sfb < 12; ++sfb)
      for (int w = 0; w < 3; ++w) scs[3 * sfb + w] = uint8_t(getbits(sfb < 6 ? slen1 : slen2));
    scs[36] = scs[37] = scs[38] = 0;
    return;
  }
  static constexpr int kGroup[5] = {0, 6, 11, 16, 21};
  for (int grp = 0; grp < 4; ++grp) {
    if (gr == 1 && L().si.scfsi[ch][grp]) continue;
    const int bits = grp < 2 ? slen1 : slen2;
    for (int sfb = kGroup[grp]; sfb < kGroup[grp + 1]; ++sfb) scl[sfb] = uint8_t(getbits(bits));
  }
  scl[21] = 0;
}

// Low sampling frequencies: the 13818-3 partitions of the 9-bit scalefac_compress, the
// intensity variant for the right channel of intensity frames.
void scalefactors_lsf(Granule& gi, int ch, bool intensity) {
  const bool right_is = intensity && ch == 1;
  const LsfSfc& e = kLsfSfc[size_t((right_is ? 512 : 0) + gi.scalefac_compress)];
  const int kind = gi.window_switching && gi.block_type == 2 ? (gi.mixed ? 2 : 1) : 0;
  const auto& nr = kLsfNrOfSfb[e.row][size_t(kind)];
  gi.preflag = e.preflag;
  uint8_t vals[40] = {};
  uint8_t ill[40] = {};
  int n = 0;
  for (int p = 0; p < 4; ++p)
    for (int k = 0; k < nr[size_t(p)] && n < 39; ++k, ++n) {
      const int bits = e.slen[p];
      vals[n] = uint8_t(bits ? getbits(bits) : 0);
      ill[n] = uint8_t((1 << bits) - 1);
    }
  uint8_t* scl = L().scl[ch];
  uint8_t* scs = L().scs[ch];
  std::memset(scl, 0, 22);
  std::memset(scs, 0, 39);
  std::memset(L().illegal[ch], 0, 40);
  std::memset(L().illegal_s[ch], 0, 39);
  if (kind == 0) {
    for (int sfb = 0; sfb < 21; ++sfb) {
      scl[sfb] = vals[sfb];
      L().illegal[ch][sfb] = ill[sfb];
    }
    L().illegal[ch][21] = ill[20];
    return;
  }
  int i = 0;
  int first_short = 0;
  if (kind == 2) {
    for (int sfb = 0; sfb < 6; ++sfb, ++i) {
      scl[sfb] = vals[i];
      L().illegal[ch][sfb] = ill[i];
    }
    first_short = 3;
  }
  for (int sfb = first_short; sfb < 12; ++sfb)
    for (int w = 0; w < 3; ++w, ++i) {
      scs[3 * sfb + w] = vals[i];
      L().illegal_s[ch][3 * sfb + w] = ill[i];
    }
  for (int w = 0; w < 3; ++w) L().illegal_s[ch][36 + w] = L().illegal_s[ch][33 + w];
}

// ---- Huffman decoding ----

// The bit reader's position held in a register while a granule's Huffman data is read (the
// same reads: bytes past the buffer's end read as 0).
struct HuffBits {
  const uint8_t* buf = g.res[size_t(g.bsnum)].data();
  int32_t pos = bitpos();
  // At least the next 57 bits, MSB first: one 8-byte load (the buffer's zero tail covers a load
  // from its last bytes). A pair with its linbits and signs takes at most 47 bits, a quadruple 10.
  uint64_t window() const {
    const int32_t byte = pos >> 3;
    if (byte > kResBytes) return 0;
    uint64_t w;
    std::memcpy(&w, buf + byte, 8);
    return __builtin_bswap64(w) << (pos & 7);
  }
};

// One codeword from the window w at bit `used` of it; `used` moves past it.
[[gnu::always_inline]] inline uint32_t huff_symbol(uint64_t w, int& used, const HuffTable& t) {
  int bits = t.root;
  uint32_t e = kHuff[t.offset + (w >> (64 - bits))];
  while (e >> 31) {
    used += bits;
    bits = int((e >> 16) & 15);
    e = kHuff[(e & 0xFFFF) + ((w << used) >> (64 - bits))];
  }
  used += int((e >> 8) & 15);
  return e & 255;
}

// A magnitude's sign bit (present only when it is not 0) from the window, without branches: the
// signs of noise-like sound are random.
[[gnu::always_inline]] inline int32_t signed_value(uint64_t w, int& used, int32_t v) {
  const int32_t present = v != 0;
  const int32_t neg = -(int32_t((w << used) >> 63) & present);
  used += present;
  return (v ^ neg) - neg;
}

// The big-value pairs and count1 quadruples of one granule and channel into xr as integers.
// Returns false when the data runs past part2_3_length (or uses an undefined table).
bool huffman_with(HuffBits& rd, const Granule& gi, int ch, int32_t end) {
  int32_t* xr = L().xr[ch];
  const int bv = gi.big_values * 2;
  int i = 0;
  for (int r = 0; r < 3; ++r) {
    int limit = r == 0 ? gi.region1 : r == 1 ? gi.region2 : 576;
    if (limit > bv) limit = bv;
    if (i >= limit) continue;
    const int sel = gi.table[r];
    const HuffTable& t = kHuffSelect[size_t(sel)];
    if (t.root == 0) {
      if (sel != 0) return false;  // selectors 4 and 14 have no codes
      for (; i < limit; ++i) xr[i] = 0;
      continue;
    }
    const int lin = t.linbits;
    if (lin == 0) {
      for (; i < limit; i += 2) {
        const uint64_t w = rd.window();
        int used = 0;
        const uint32_t sym = huff_symbol(w, used, t);
        const int32_t x = signed_value(w, used, int32_t(sym >> 4));
        xr[i] = x;
        xr[i + 1] = signed_value(w, used, int32_t(sym & 15));
        rd.pos += used;
      }
    } else {
      for (; i < limit; i += 2) {
        const uint64_t w = rd.window();
        int used = 0;
        const uint32_t sym = huff_symbol(w, used, t);
        int32_t x = int32_t(sym >> 4), y = int32_t(sym & 15);
        if (x == 15) {
          x += int32_t((w << used) >> (64 - lin));
          used += lin;
        }
        x = signed_value(w, used, x);
        if (y == 15) {
          y += int32_t((w << used) >> (64 - lin));
          used += lin;
        }
        xr[i] = x;
        xr[i + 1] = signed_value(w, used, y);
        rd.pos += used;
      }
    }
    if (rd.pos > end) return false;
  }
  const HuffTable& q = kHuffQuad[size_t(gi.count1table)];
  while (i + 4 <= 576 && rd.pos < end) {
    const uint64_t w = rd.window();
    int used = 0;
    const uint32_t sym = huff_symbol(w, used, q);
    int32_t v[4];
    for (int k = 0; k < 4; ++k) v[k] = signed_value(w, used, int32_t((sym >> (3 - k)) & 1));
    rd.pos += used;
    if (rd.pos > end) break;  // a quadruple that overruns the granule is not taken
    for (int k = 0; k < 4; ++k) xr[i + k] = v[k];
    i += 4;
  }
  L().nz[ch] = i;
  for (; i < 576; ++i) xr[i] = 0;
  return true;
}

bool huffman(const Granule& gi, int ch, int32_t end) {
  HuffBits rd;
  const bool ok = huffman_with(rd, gi, ch, end);
  set_bitpos(rd.pos);
  return ok;
}

// ---- requantisation ----

// One non-zero quantised value at the gain of a valid index (mantissa gm, exponent ge + 61).
[[gnu::always_inline]] inline int32_t requant_at(int32_t x, int64_t gm, int ge) {
  const int32_t ax = x < 0 ? -x : x;
  const int32_t m = int32_t((int64_t{kPow43Mant[size_t(ax)]} * gm) >> 32);
  const int s = kPow43Exp[size_t(ax)] + ge;
  const int32_t v = s >= 0 ? fx::shl_sat(m, s) : (-s > 31 ? 0 : m >> -s);
  return x < 0 ? -v : v;
}

int32_t requant_value(int32_t x, int idx) {
  if (x == 0 || idx > 377) return 0;
  return requant_at(x, kGainMant[size_t(idx)], kGainExp[size_t(idx)] + 61);
}

// Requantises one granule and channel in place; short blocks are reordered so that each
// sub-band's 18 values hold the three windows interleaved (value 3k + window).
void requantise(const Granule& gi, int ch, bool ms) {
  int32_t* xr = L().xr[ch];
  const int sr = g.hdr.sr_index;
  const int base = 256 - gi.global_gain + (ms ? 2 : 0);
  const int shift = 1 + gi.scalefac_scale;
  const uint8_t* scl = L().scl[ch];
  const uint8_t* scs = L().scs[ch];
  const bool shortb = gi.window_switching && gi.block_type == 2;
  const int long_end = shortb ? (gi.mixed ? kSfbLong[size_t(sr)][g.hdr.lsf ? 6 : 8] : 0) : 576;
  // Past the Huffman data every value is 0 and stays 0.
  const int end = std::min(long_end, L().nz[ch]);
  for (int sfb = 0; sfb < 22; ++sfb) {
    const int a = kSfbLong[size_t(sr)][size_t(sfb)], b = std::min<int>(kSfbLong[size_t(sr)][size_t(sfb + 1)], end);
    if (a >= end) break;
    const int pre = gi.preflag ? kPretab[size_t(sfb)] : 0;
    const int idx = base + ((scl[sfb] + pre) << shift);
    if (idx > 377) {
      for (int i = a; i < b; ++i) xr[i] = 0;
      continue;
    }
    const int64_t gm = kGainMant[size_t(idx)];
    const int ge = kGainExp[size_t(idx)] + 61;
    const int32_t* small = L().small[idx];
    for (int i = a; i < b; ++i) {
      const int32_t x = xr[i];
      const int32_t ax = x < 0 ? -x : x;
      const int32_t neg = x >> 31;
      if (ax < 16) xr[i] = (small[ax] ^ neg) - neg;
      else xr[i] = requant_at(x, gm, ge);
    }
  }
  if (!shortb) return;
  int32_t tmp[576];
  const int first = gi.mixed ? 3 : 0;
  const int start = first ? kSfbShort[size_t(sr)][3] * 3 : 0;
  std::memcpy(tmp + start, xr + start, size_t(576 - start) * sizeof(int32_t));
  int src = start;
  for (int sfb = first; sfb < 13; ++sfb) {
    const int a = kSfbShort[size_t(sr)][size_t(sfb)], width = kSfbShort[size_t(sr)][size_t(sfb + 1)] - a;
    for (int w = 0; w < 3; ++w) {
      const int idx = base + 8 * gi.subblock_gain[w] + (scs[3 * sfb + w] << shift);
      for (int j = 0; j < width; ++j, ++src) xr[3 * (a + j) + w] = requant_value(tmp[src], idx);
    }
  }
}

// ---- stereo ----

int32_t mul_q27(int32_t x, int32_t f) { return sat((int64_t{x} * f) >> 27); }

void ms_lines(int a, int b) {
  int32_t* l = L().xr[0];
  int32_t* r = L().xr[1];
  for (int i = a; i < b; ++i) {
    const int32_t m = l[i], s = r[i];
    l[i] = add_sat_wrap(m, s);
    r[i] = sub_sat_wrap(m, s);
  }
}

// Intensity factors (left, right) of a position, or false when it is not one.
bool intensity_factors(int pos, int illegal, bool ms, int32_t& kl, int32_t& kr, int scale) {
  if (!g.hdr.lsf) {
    if (pos >= 7) return false;
    kl = kIsLeft[size_t((ms ? 7 : 0) + pos)];
    kr = kIsRight[size_t((ms ? 7 : 0) + pos)];
    return true;
  }
  if (pos == illegal) return false;
  const int32_t* fam = &kIsLsf[size_t((ms ? 64 : 0) + scale * 32)];
  if (pos & 1) {
    kl = fam[(pos + 1) >> 1];
    kr = fam[0];
  } else {
    kl = fam[0];
    kr = fam[pos >> 1];
  }
  return true;
}

// Joint stereo of one granule on the requantised (and reordered) values of both channels.
void stereo(const Granule& gr_right) {
  const bool ms = (g.hdr.mode_ext & 2) != 0;
  const bool is = (g.hdr.mode_ext & 1) != 0;
  const int sr = g.hdr.sr_index;
  int32_t* l = L().xr[0];
  int32_t* r = L().xr[1];
  if (!is) {
    if (ms) ms_lines(0, 576);
    return;
  }
  const int scale = gr_right.scalefac_compress & 1;
  const bool shortb = gr_right.window_switching && gr_right.block_type == 2;
  const auto& lb = kSfbLong[size_t(sr)];
  const auto& sb = kSfbShort[size_t(sr)];
  auto apply = [&](int i, int32_t kl, int32_t kr) {
    const int32_t x = l[i];
    l[i] = mul_q27(x, kl);
    r[i] = mul_q27(x, kr);
  };
  int long_bands = shortb ? (gr_right.mixed ? (g.hdr.lsf ? 6 : 8) : 0) : 22;
  // Short part, window by window: bands above the right channel's last non-zero band.
  bool short_has_values = false;
  if (shortb) {
    const int first = gr_right.mixed ? 3 : 0;
    for (int w = 0; w < 3; ++w) {
      int last = first - 1;
      for (int sfb = first; sfb < 13; ++sfb)
        for (int f = sb[size_t(sfb)]; f < sb[size_t(sfb + 1)]; ++f)
          if (r[3 * f + w]) last = sfb;
      if (last >= first) short_has_values = true;
      for (int sfb = first; sfb < 13; ++sfb) {
        const int a = sb[size_t(sfb)], b = sb[size_t(sfb + 1)];
        const int k = sfb < 12 ? 3 * sfb + w : 33 + w;
        int32_t kl = 0, kr = 0;
        const bool take = sfb > last && intensity_factors(L().scs[1][k], L().illegal_s[1][k], ms, kl, kr, scale);
        for (int f = a; f < b; ++f) {
          const int i = 3 * f + w;
          if (take) {
            apply(i, kl, kr);
          } else if (ms) {
            const int32_t m = l[i], s = r[i];
            l[i] = fx::add_sat(m, s);
            r[i] = fx::sub_sat(m, s);
          }
        }
      }
    }
  }
  if (long_bands == 0) return;
  const int long_end = long_bands == 22 ? 576 : lb[size_t(long_bands)];
  int last = -1;
  if (short_has_values) {
    last = long_bands;  // values in the short part: no intensity in the long part
  } else {
    for (int sfb = 0; sfb < long_bands; ++sfb)
      for (int i = lb[size_t(sfb)]; i < lb[size_t(sfb + 1)] && i < long_end; ++i)
        if (r[i]) last = sfb;
  }
  for (int sfb = 0; sfb < long_bands; ++sfb) {
    const int a = lb[size_t(sfb)], b = lb[size_t(sfb + 1)];
    const int k = sfb < 21 ? sfb : 20;
    int32_t kl = 0, kr = 0;
    const bool take = sfb > last && intensity_factors(L().scl[1][k], L().illegal[1][sfb], ms, kl, kr, scale);
    for (int i = a; i < b && i < long_end; ++i) {
      if (take) {
        apply(i, kl, kr);
      } else if (ms) {
        const int32_t m = l[i], s = r[i];
        l[i] = fx::add_sat(m, s);
        r[i] = fx::sub_sat(m, s);
      }
    }
  }
}

// ---- alias reduction and the hybrid filterbank ----

MPEGDEC_PORTABLE void alias(int32_t* xr, int boundaries) {
  for (int sb = 0; sb < boundaries; ++sb) {
    int32_t* a = xr + 18 * sb + 17;
    int32_t* b = xr + 18 * (sb + 1);
    for (int i = 0; i < 8; ++i) {
      const int64_t x = a[-i], y = b[i];
      a[-i] = sat((x * kAliasCs[size_t(i)] - y * kAliasCa[size_t(i)]) >> 31);
      b[i] = sat((y * kAliasCs[size_t(i)] + x * kAliasCa[size_t(i)]) >> 31);
    }
  }
}

#if defined(__x86_64__)
// The same butterflies, the eight of a boundary in 64-bit lanes on AVX-512 hosts: the same
// products, sums and shifts, narrowed with sat's limits, so bit for bit the same.
MPEGDEC_AVX512 void alias(int32_t* xr, int boundaries) {
  const __m256i rev = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i cs =
      _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kAliasCs.data())));
  const __m512i ca =
      _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kAliasCa.data())));
  for (int sb = 0; sb < boundaries; ++sb) {
    __m256i* a = reinterpret_cast<__m256i*>(xr + 18 * sb + 10);  // 17 - i for lane i, reversed
    __m256i* b = reinterpret_cast<__m256i*>(xr + 18 * sb + 18);
    const __m512i x =
        _mm512_cvtepi32_epi64(_mm256_permutevar8x32_epi32(_mm256_loadu_si256(a), rev));
    const __m512i y = _mm512_cvtepi32_epi64(_mm256_loadu_si256(b));
    const __m512i na = _mm512_sub_epi64(_mm512_mul_epi32(x, cs), _mm512_mul_epi32(y, ca));
    const __m512i nb = _mm512_add_epi64(_mm512_mul_epi32(y, cs), _mm512_mul_epi32(x, ca));
    _mm256_storeu_si256(
        a, _mm256_permutevar8x32_epi32(_mm512_cvtsepi64_epi32(_mm512_srai_epi64(na, 31)), rev));
    _mm256_storeu_si256(b, _mm512_cvtsepi64_epi32(_mm512_srai_epi64(nb, 31)));
  }
}
#endif

// A 32-bit value times a Q27 window tap. Every tap is below 0.5 (2^26) in magnitude, so the
// product shifted back stays inside 32 bits without a saturating step.
int32_t windowed(int32_t v, int32_t w) { return int32_t((int64_t{v} * w) >> 26); }

// The direct sum, kept for sub-bands holding a value of 2.0 or more (only hostile streams make
// them): the inputs enter the sums shifted right by 3, so that even 18 saturated values times the
// Q30 cosines stay inside 64 bits (the 3 bits lie far below a 16-bit step). Of the 36 outputs only
// 18 are distinct: x[17 - i] = -x[i] for i < 9 and x[53 - i] = x[i] for 18 <= i < 27.
void imdct36_direct(const int32_t* x, int32_t* z, const int32_t* win) {
  int32_t xs[18];
  for (int k = 0; k < 18; ++k) xs[k] = x[k] >> 3;
  auto sum = [&](int i) {
    const int32_t* c = &kImdct36[size_t(i * 18)];
    int64_t acc = 0;
    for (int k = 0; k < 18; ++k) acc += int64_t{xs[k]} * c[k];
    return sat(acc >> 27);
  };
  auto put = [&](int i, int32_t v) { z[i] = windowed(v, win[i]); };
  for (int i = 0; i < 9; ++i) {
    const int32_t v = sum(i);
    put(i, v);
    put(17 - i, fx::neg_sat(v));
  }
  for (int i = 18; i < 27; ++i) {
    const int32_t v = sum(i);
    put(i, v);
    put(53 - i, v);
  }
}

int64_t round_shift(int64_t v, int s) { return (v + (int64_t{1} << (s - 1))) >> s; }

// 9-point DCT-II, X[k] = sum x[n] cos((2n + 1) k pi / 18): cos((17 - 2n) k pi / 18) is
// (-1)^k cos((2n + 1) k pi / 18), so even rows sum mirrored pairs (the middle input weighs
// cos(k pi / 2)) and odd rows their differences.
[[gnu::always_inline]] inline void dct9(const int64_t* x, int64_t* X) {
  int64_t p[4], q[4];
  for (int n = 0; n < 4; ++n) {
    p[n] = x[n] + x[8 - n];
    q[n] = x[n] - x[8 - n];
  }
  X[0] = p[0] + p[1] + p[2] + p[3] + x[4];
  for (int k = 1; k < 9; ++k) {
    const int32_t* c = &kImdctDct9[size_t(4 * k)];
    const int64_t* v = (k & 1) ? q : p;
    int64_t acc = 0;
    for (int n = 0; n < 4; ++n) acc += v[n] * c[n];
    if (!(k & 1)) acc += ((k & 2) ? -x[4] : x[4]) * (int64_t{1} << 29);
    X[k] = round_shift(acc, 29);
  }
}

// D (Q(27 + s)) back to Q29, saturated to 32 bits.
int32_t q29(int64_t d, int s) {
  return sat(s > 2 ? round_shift(d, s - 2) : d * (int64_t{1} << (2 - s)));
}

// The factored transform of a sub-band whose inputs lie below 2^30 in magnitude, not all 0, with
// s = min(leading zeros - 2, 20).
MPEGDEC_PORTABLE void imdct36_factored(const int32_t* x, int32_t* z, const int32_t* win, int s) {
  int64_t u[18];
  for (int n = 0; n < 18; ++n) u[n] = round_shift(int64_t{x[n]} * kImdctPre[size_t(n)], 31 - s);
  int64_t gs[9], hd[9], G[9], H[9];
  for (int n = 0; n < 9; ++n) {
    gs[n] = u[n] + u[17 - n];
    hd[n] = round_shift((u[n] - u[17 - n]) * kImdctLee[size_t(n)], 28);
  }
  dct9(gs, G);
  dct9(hd, H);
  int64_t D[18];
  D[0] = G[0] >> 1;
  for (int k = 1; k < 18; ++k) {
    const int64_t c = (k & 1) ? H[k / 2] + (k / 2 + 1 < 9 ? H[k / 2 + 1] : 0) : G[k / 2];
    D[k] = c - D[k - 1];
  }
  auto put = [&](int i, int32_t v) { z[i] = windowed(v, win[i]); };
  for (int i = 0; i < 9; ++i) {
    const int32_t v = q29(D[9 + i], s);
    put(i, v);
    put(17 - i, fx::neg_sat(v));
  }
  for (int i = 18; i < 27; ++i) {
    const int32_t v = q29(-D[26 - i], s);
    put(i, v);
    put(53 - i, v);
  }
}

#if defined(__x86_64__)
// The same transform eight 64-bit lanes at a time where the host has AVX-512: the same integer
// steps (products modulo 2^64, arithmetic shifts, the 64-to-32-bit saturating narrowing of sat),
// so the values are the same bit for bit.
MPEGDEC_AVX512 inline __m512i round_shift8(__m512i v, int s) {
  return _mm512_sra_epi64(_mm512_add_epi64(v, _mm512_set1_epi64(int64_t{1} << (s - 1))),
                          _mm_cvtsi32_si128(s));
}

// Two words (an 8-byte load, nothing read past them) in the first two lanes, the others 0.
MPEGDEC_AVX512 inline __m512i wide2(const int32_t* p) {
  return _mm512_cvtepi32_epi64(
      _mm256_zextsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

MPEGDEC_AVX512 inline __m512i wide8(const int32_t* p) {
  return _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// The 9-point DCT-II's factors by column, [n][k - 1] for outputs k = 1 to 8 (the table is
// constant-initialised, so it is complete before this is made).
alignas(64) const std::array<std::array<int64_t, 8>, 4> kDct9Cols = [] {
  std::array<std::array<int64_t, 8>, 4> c{};
  for (size_t n = 0; n < 4; ++n)
    for (size_t k = 1; k < 9; ++k) c[n][k - 1] = kImdctDct9[4 * k + n];
  return c;
}();

// dct9 with outputs 1 to 8 in the lanes of one vector.
MPEGDEC_AVX512 inline void dct9_lanes(const int64_t* x, int64_t* X) {
  int64_t p[4], q[4];
  for (int n = 0; n < 4; ++n) {
    p[n] = x[n] + x[8 - n];
    q[n] = x[n] - x[8 - n];
  }
  X[0] = p[0] + p[1] + p[2] + p[3] + x[4];
  // The middle input weighs -2^29 in outputs 2 and 6, 2^29 in 4 and 8.
  const __m512i mid = _mm512_setr_epi64(0, -(int64_t{1} << 29), 0, int64_t{1} << 29, 0,
                                        -(int64_t{1} << 29), 0, int64_t{1} << 29);
  __m512i acc = _mm512_mullo_epi64(_mm512_set1_epi64(x[4]), mid);
  for (int n = 0; n < 4; ++n) {
    // Odd outputs (even lanes) take the differences, even ones the sums.
    const __m512i v =
        _mm512_mask_blend_epi64(0x55, _mm512_set1_epi64(p[n]), _mm512_set1_epi64(q[n]));
    acc = _mm512_add_epi64(acc,
                           _mm512_mullo_epi64(v, _mm512_load_si512(kDct9Cols[size_t(n)].data())));
  }
  _mm512_storeu_si512(X + 1, round_shift8(acc, 29));
}

// Eight windowed outputs: v (eight Q29 values, 64-bit) saturated to 32 bits, times eight taps.
MPEGDEC_AVX512 inline __m256i windowed8(__m512i v, __m256i taps) {
  const __m512i v32 = _mm512_cvtepi32_epi64(_mm512_cvtsepi64_epi32(v));
  return _mm512_cvtepi64_epi32(
      _mm512_srai_epi64(_mm512_mul_epi32(v32, _mm512_cvtepi32_epi64(taps)), 26));
}

// Q(27 + s) values back to Q29, as imdct36_factored's q29.
MPEGDEC_AVX512 inline __m512i q29_8(__m512i d, int s) {
  return s > 2 ? round_shift8(d, s - 2) : _mm512_sll_epi64(d, _mm_cvtsi32_si128(2 - s));
}

MPEGDEC_AVX512 inline __m256i load8(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

MPEGDEC_AVX512 inline void store8(int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

MPEGDEC_AVX512 inline __m256i reversed8(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

MPEGDEC_AVX512 void imdct36_factored(const int32_t* x, int32_t* z, const int32_t* win, int s) {
  alignas(64) int64_t u[24], gs[16], hd[16], G[16], H[16], D[24];
  {
    const int sh = 31 - s;
    const __m512i u0 = round_shift8(_mm512_mul_epi32(wide8(x), wide8(&kImdctPre[0])), sh);
    const __m512i u1 = round_shift8(_mm512_mul_epi32(wide8(x + 8), wide8(&kImdctPre[8])), sh);
    const __m512i u2 = round_shift8(_mm512_mul_epi32(wide2(x + 16), wide2(&kImdctPre[16])), sh);
    _mm512_store_si512(u + 8, u1);
    _mm512_store_si512(u + 16, u2);
    // u[17 - n] for n = 0 to 7.
    const __m512i r = _mm512_permutex2var_epi64(u1, _mm512_setr_epi64(9, 8, 7, 6, 5, 4, 3, 2), u2);
    _mm512_store_si512(gs, _mm512_add_epi64(u0, r));
    _mm512_store_si512(
        hd, round_shift8(_mm512_mullo_epi64(_mm512_sub_epi64(u0, r), wide8(&kImdctLee[0])), 28));
    gs[8] = u[8] + u[9];
    hd[8] = round_shift((u[8] - u[9]) * kImdctLee[8], 28);
  }
  dct9_lanes(gs, G);
  dct9_lanes(hd, H);
  D[0] = G[0] >> 1;
  for (int k = 1; k < 18; ++k) {
    const int64_t c = (k & 1) ? H[k / 2] + (k / 2 + 1 < 9 ? H[k / 2 + 1] : 0) : G[k / 2];
    D[k] = c - D[k - 1];
  }
  // D is Q(27 + s). Outputs 0 to 7 from D[9..16], and their mirrors 17 to 10 negated.
  const __m512i a = q29_8(_mm512_loadu_si512(D + 9), s);
  store8(z, windowed8(a, load8(win)));
  const __m512i na =
      _mm512_sub_epi64(_mm512_setzero_si512(), _mm512_cvtepi32_epi64(_mm512_cvtsepi64_epi32(a)));
  store8(z + 10, reversed8(windowed8(na, reversed8(load8(win + 10)))));
  // Outputs 18 to 25 from -D[8..1], and their mirrors 35 to 28.
  const __m512i b =
      q29_8(_mm512_sub_epi64(_mm512_setzero_si512(),
                             _mm512_permutexvar_epi64(_mm512_setr_epi64(7, 6, 5, 4, 3, 2, 1, 0),
                                                      _mm512_loadu_si512(D + 1))),
            s);
  store8(z + 18, windowed8(b, load8(win + 18)));
  store8(z + 28, reversed8(windowed8(b, reversed8(load8(win + 28)))));
  // Outputs 8, 9, 26 and 27.
  const int32_t v8 = q29(D[17], s), v26 = q29(-D[0], s);
  z[8] = windowed(v8, win[8]);
  z[9] = windowed(fx::neg_sat(v8), win[9]);
  z[26] = windowed(v26, win[26]);
  z[27] = windowed(v26, win[27]);
}
#endif

// The 36-point IMDCT is the 18-point DCT-IV D read at shifted indices: output i is D[9 + i] for
// i < 9, -D[26 - i] for 9 <= i < 27, -D[i - 27] above. The DCT-IV comes from the DCT-II C of
// the inputs scaled by 2 cos((2n + 1) pi / 72): C[k] = D[k] + D[k - 1] with D[-1] = D[0]; the
// DCT-II splits into two 9-point ones (Lee). Values are in 64 bits, the inputs scaled up by 2^s
// to just below 2.0 (Q29), so quiet sub-bands keep their precision through the recurrence; with
// inputs below 2.0 no sum leaves 63 bits. Products are rounded.
void imdct36(const int32_t* x, int32_t* z, const int32_t* win) {
  uint32_t m = 0;
  for (int k = 0; k < 18; ++k) m |= x[k] < 0 ? ~uint32_t(x[k]) : uint32_t(x[k]);
  if (m >= (1u << 30)) {
    imdct36_direct(x, z, win);
    return;
  }
  if (m == 0) {
    for (int i = 0; i < 36; ++i) z[i] = 0;
    return;
  }
  imdct36_factored(x, z, win, std::min(std::countl_zero(m) - 2, 20));  // 2^s * max|x| < 2^30
}

void imdct12x3(const int32_t* x, int32_t* z, const int32_t* win) {
  for (int i = 0; i < 36; ++i) z[i] = 0;
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 12; ++i) {
      const int32_t* c = &kImdct12[size_t(i * 6)];
      int64_t acc = 0;
      for (int k = 0; k < 6; ++k) acc += int64_t{x[3 * k + w] >> 3} * c[k];
      const int j = 6 + 6 * w + i;
      z[j] = fx::add_sat(z[j], windowed(sat(acc >> 27), win[i]));
    }
}

// `bound`: xr[ch] holds only zeros from there on.
void hybrid(const Granule& gi, int ch, int bound = 576) {
  int32_t* xr = L().xr[ch];
  int nsb = (bound + 17) / 18;
  while (nsb > 0) {
    const int32_t* v = xr + 18 * (nsb - 1);
    bool zero = true;
    for (int k = 0; k < 18; ++k) zero &= v[k] == 0;
    if (!zero) break;
    --nsb;
  }
  const bool shortb = gi.window_switching && gi.block_type == 2;
  if (!shortb || gi.mixed) {
    const int boundaries = shortb ? 1 : (nsb < 32 ? nsb : 31);
    alias(xr, boundaries);
    if (!shortb && nsb < 32 && nsb > 0) ++nsb;  // aliasing spreads into the next sub-band
    if (shortb && nsb < 2 && nsb > 0) nsb = 2;
  }
  const int bt = gi.window_switching ? gi.block_type : 0;
  auto& ov = L().overlap[ch];
  auto& out = L().hybrid[ch];
  for (int sb = 0; sb < 32; ++sb) {
    if (sb >= nsb) {
      for (int t = 0; t < 18; ++t) {
        out[t][sb] = ov[sb][t];
        ov[sb][t] = 0;
      }
      continue;
    }
    const int type = (gi.mixed && sb < 2) ? 0 : bt;
    const int32_t* win = &kImdctWin[size_t(((sb & 1) * 4 + type) * 36)];
    int32_t z[36];
    if (type == 2) imdct12x3(xr + 18 * sb, z, win);
    else imdct36(xr + 18 * sb, z, win);
    int32_t sum[18];
    for (int t = 0; t < 18; ++t) sum[t] = add_sat_wrap(z[t], ov[sb][t]);
    for (int t = 0; t < 18; ++t) {
      out[t][sb] = sum[t];
      ov[sb][t] = z[18 + t];
    }
  }
}

// The granule's 18 blocks through the synthesis filterbank.
void synth_granule(int16_t* out, uint32_t& counter) {
  for (int t = 0; t < 18; ++t) {
    if (g.hdr.channels == 1) {
      mpeg_dec_synth_mono(g.synth, std::span<const int32_t, 32>(L().hybrid[0][t], 32), out, counter);
    } else {
      uint32_t c0 = counter;
      mpeg_dec_synth(g.synth, std::span<const int32_t, 32>(L().hybrid[0][t], 32), 0, out, c0);
      mpeg_dec_synth(g.synth, std::span<const int32_t, 32>(L().hybrid[1][t], 32), 1, out, counter);
    }
  }
}

}  // namespace

int32_t layer3_requant(int32_t x, int idx) { return requant_value(x, idx); }
void layer3_stereo(const Granule& right) { stereo(right); }
void layer3_hybrid(const Granule& gi, int ch) { hybrid(gi, ch); }
void layer3_imdct36(const int32_t* x, int32_t* z, const int32_t* win) { imdct36(x, z, win); }

void layer3_setup() {
  for (int idx = 0; idx < 378; ++idx) {
    L().small[idx][0] = 0;
    for (int x = 1; x < 16; ++x) L().small[idx][x] = requant_value(x, idx);
  }
}

int32_t layer3_side_info() {
  SideInfo& si = L().si;
  si = SideInfo{};
  const Header& h = g.hdr;
  const int nch = h.channels;
  const int sr = h.sr_index;
  if (!h.lsf) {
    si.main_data_begin = int(getbits(9));
    getbits(nch == 1 ? 5 : 3);
    for (int ch = 0; ch < nch; ++ch)
      for (int b = 0; b < 4; ++b) si.scfsi[ch][b] = int(get1());
  } else {
    si.main_data_begin = int(getbits(8));
    getbits(nch == 1 ? 1 : 2);
  }
  int32_t total = 0;
  for (int gr = 0; gr < (h.lsf ? 1 : 2); ++gr)
    for (int ch = 0; ch < nch; ++ch) {
      Granule& gi = si.gr[gr][ch];
      gi.part2_3_length = int(getbits(12));
      total += gi.part2_3_length;
      gi.big_values = int(getbits(9));
      if (gi.big_values > 288) gi.big_values = 288;
      gi.global_gain = int(getbits(8));
      gi.scalefac_compress = int(getbits(h.lsf ? 9 : 4));
      gi.window_switching = int(get1());
      if (gi.window_switching) {
        gi.block_type = int(getbits(2));
        gi.mixed = int(get1());
        gi.table[0] = int(getbits(5));
        gi.table[1] = int(getbits(5));
        for (int w = 0; w < 3; ++w) gi.subblock_gain[w] = int(getbits(3));
        if (gi.block_type == 0) si.bad = true;
        // Region 1 starts after the first three short bands of each window, or after eight
        // long bands; region 2 is empty.
        gi.region1 = gi.block_type == 2 ? kSfbShort[size_t(sr)][3] * 3 : kSfbLong[size_t(sr)][8];
        gi.region2 = 576;
      } else {
        for (int r = 0; r < 3; ++r) gi.table[r] = int(getbits(5));
        const int r0 = int(getbits(4)), r1 = int(getbits(3));
        const int i1 = r0 + 1, i2 = r0 + r1 + 2;
        gi.region1 = kSfbLong[size_t(sr)][size_t(i1 < 22 ? i1 : 22)];
        gi.region2 = kSfbLong[size_t(sr)][size_t(i2 < 22 ? i2 : 22)];
      }
      if (!h.lsf) gi.preflag = int(get1());
      gi.scalefac_scale = int(get1());
      gi.count1table = int(get1());
    }
  return total - 8 * si.main_data_begin;
}

void decode_layer3(int16_t* out, uint32_t& counter) {
  Layer3State& l3 = L();
  SideInfo& si = l3.si;
  const int mdb = si.main_data_begin;
  // Step back into the previous buffer for the reservoir bytes.
  const int prev = g.bsnum ^ 1;
  const int32_t dst = kLookBack + g.ssize - mdb;
  const int32_t avail = l3.prev_end - l3.prev_start;
  if (mdb > 0) std::memcpy(&g.res[size_t(g.bsnum)][size_t(dst)], &g.res[size_t(prev)][size_t(l3.prev_end - mdb)], size_t(mdb));
  set_bitpos(dst * 8);
  const bool ok = !si.bad && mdb <= avail;
  l3.res_start = ok ? dst : kLookBack + g.ssize;
  if (!ok) return;

  const Header& h = g.hdr;
  const int nch = h.channels;
  const bool ms = h.mode == 1 && (h.mode_ext & 2);
  const bool is = h.mode == 1 && (h.mode_ext & 1);
  for (int gr = 0; gr < (h.lsf ? 1 : 2); ++gr) {
    for (int ch = 0; ch < nch; ++ch) {
      Granule& gi = si.gr[gr][ch];
      const int32_t start = bitpos();
      const int32_t end = start + gi.part2_3_length;
      if (h.lsf) scalefactors_lsf(gi, ch, is);
      else scalefactors_mpeg1(gi, ch, gr);
      if (bitpos() > end) return;
      if (!huffman(gi, ch, end)) return;
      set_bitpos(end);
      requantise(gi, ch, ms && nch == 2);
    }
    // Where the values end: short blocks reorder within their bands, joint stereo mixes the
    // channels.
    int bound[2];
    for (int ch = 0; ch < nch; ++ch) {
      const Granule& gi = si.gr[gr][ch];
      bound[ch] = gi.window_switching && gi.block_type == 2 ? 576 : l3.nz[ch];
    }
    if (nch == 2 && h.mode == 1) {
      stereo(si.gr[gr][1]);
      bound[0] = bound[1] = std::max(bound[0], bound[1]);
    }
    for (int ch = 0; ch < nch; ++ch) hybrid(si.gr[gr][ch], ch, bound[ch]);
    synth_granule(out, counter);
  }
}

}  // namespace mpegdec
