/*
 * Chooses Huffman codebooks for quantised spectra, counts the bits they cost and writes the
 * channel stream with the same rules. Counting comes first: aacenc_count_channel_bits resets the
 * section data, splits each group into sections and prices the scale-factor chain.
 * aacenc_write_ics then replays those stored sections, so quantised values, band maxima and scale
 * factors must not change in between. Where the written section, scale-factor or spectral bits
 * differ from the count, a text is left in one buffer shared by all callers, and writing
 * continues.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "aac_enc/qc.h"
#include "aac_enc/tables.h"
#include "audio/aac_tables.h"

namespace aacenc {
namespace {

// Two of these still add up within int32_t; sums are clamped back to it after each addition, so a
// codebook that one band cannot use stays unusable for the whole section.
constexpr int32_t kNotCodable = 0x1FFFFFFF;

struct error_buffer {
  char text[64];
};
error_buffer g_err;  // diagnostics only: the last mismatch between counted and written bits

// strncpy leaves no terminator when the text fills the space, so the last byte is set by hand. A
// newer text replaces the older one.
void set_error(const char* t) {
  std::strncpy(g_err.text, t, sizeof g_err.text - 1);
  g_err.text[sizeof g_err.text - 1] = 0;
}

// Four bits of codebook number plus the length in 3-bit or 5-bit fields. A full field (7 or 31)
// means that another follows, so a short section of exactly 7 bands takes two fields, 7 and 0, and
// costs 4 + 6 = 10 bits.
int side_bits(bool is_short, int n) { return is_short ? 4 + 3 * (n / 7 + 1) : 4 + 5 * (n / 31 + 1); }

// Escape bits of one magnitude of codebook 11 (0 below 16).
int escape_bits(int v) {
  // n ones, a zero and n + 4 low bits make 2n + 5. For 40, n is 1 and the cost 7 bits.
  if (v < 16) return 0;
  int n = 0;
  for (int t = v >> 5; t > 0; t >>= 1) ++n;
  return 2 * n + 5;
}

// Reads the tuple as digits in base b.mod. Signed books shift each value by lav and need it within
// that range; unsigned ones take magnitudes clamped to lav, with signs and any escape sent
// separately.
int book_index(const aac_spectral_book& b, const int16_t* v) {
  int idx = 0;
  for (int i = 0; i < b.dim; ++i) {
    int x = b.is_signed ? v[i] + b.lav : std::min(std::abs(v[i]), b.lav);
    idx = idx * b.mod + x;
  }
  return idx;
}

}  // namespace

const char* error_text() { return g_err.text; }
void error_clear() { g_err.text[0] = 0; }

// Fills the bit cost of all twelve codebooks for one band. maxv must be the band's true largest
// magnitude, because it decides which tables may be indexed; n must be a multiple of 4 when maxv
// is 1 or 2 and even otherwise.
void aacenc_band_bit_lookup(const int16_t* q, int n, int maxv, int32_t* lookup) {
  for (int cb = 0; cb < 12; ++cb) lookup[cb] = kNotCodable;
  // An all-zero band is offered codebook 0 alone. Coded bands cannot use that book, so the two
  // kinds share no codebook and never end up in one section.
  if (maxv == 0) {
    lookup[0] = 0;
    return;
  }
  // The kernel for the band's largest magnitude counts the books that can code it; two books
  // share one table read, their lengths added in the two halves of one sum.
  const int first = maxv <= 1 ? 1 : maxv == 2 ? 3 : maxv <= 4 ? 5 : maxv <= 7 ? 7 : maxv <= 12 ? 9 : 11;
  // Lengths are at most 255, so even 257 table reads sum to 65535 in the low half without a carry
  // into the high one.
  auto expand = [](uint16_t e) { return static_cast<uint32_t>(e >> 8) << 16 | (e & 0xFFu); };
  uint32_t a12 = 0, a34 = 0, a56 = 0, a78 = 0, a910 = 0;
  int32_t b11 = 0, nz = 0, esc = 0;
  if (first <= 3) {
    for (int i = 0; i < n; i += 4) {
      const int16_t* v = q + i;
      if (first <= 1) a12 += expand(packed_len_1_2[static_cast<size_t>(((v[0] + 1) * 3 + v[1] + 1) * 9 + (v[2] + 1) * 3 + v[3] + 1)]);
      a34 += expand(packed_len_3_4[static_cast<size_t>(((std::abs(v[0]) * 3 + std::abs(v[1])) * 3 + std::abs(v[2])) * 3 + std::abs(v[3]))]);
    }
  }
  for (int i = 0; i < n; i += 2) {
    const int x = q[i], y = q[i + 1];
    const int ax = std::abs(x), ay = std::abs(y);
    // Books 3, 4 and 7 to 11 code magnitudes, so each nonzero value costs one further sign bit;
    // books 1, 2, 5 and 6 include the sign in the code word.
    nz += (x != 0) + (y != 0);
    if (first <= 5) a56 += expand(packed_len_5_6[static_cast<size_t>((x + 4) * 9 + y + 4)]);
    if (first <= 7) a78 += expand(packed_len_7_8[static_cast<size_t>(ax * 8 + ay)]);
    if (first <= 9) a910 += expand(packed_len_9_10[static_cast<size_t>(ax * 13 + ay)]);
    b11 += len_11[static_cast<size_t>(std::min(ax, 16) * 17 + std::min(ay, 16))];
    if (maxv >= 16) esc += escape_bits(ax) + escape_bits(ay);
  }
  if (first <= 1) {
    lookup[1] = static_cast<int32_t>(a12 >> 16);
    lookup[2] = static_cast<int32_t>(a12 & 0xFFFF);
  }
  if (first <= 3) {
    lookup[3] = static_cast<int32_t>(a34 >> 16) + nz;
    lookup[4] = static_cast<int32_t>(a34 & 0xFFFF) + nz;
  }
  if (first <= 5) {
    lookup[5] = static_cast<int32_t>(a56 >> 16);
    lookup[6] = static_cast<int32_t>(a56 & 0xFFFF);
  }
  if (first <= 7) {
    lookup[7] = static_cast<int32_t>(a78 >> 16) + nz;
    lookup[8] = static_cast<int32_t>(a78 & 0xFFFF) + nz;
  }
  if (first <= 9) {
    lookup[9] = static_cast<int32_t>(a910 >> 16) + nz;
    lookup[10] = static_cast<int32_t>(a910 & 0xFFFF) + nz;
  }
  lookup[11] = b11 + nz + esc;
}

namespace {

using work_sec = section_work::sec;

// The strict comparison gives ties to the lower codebook number. The returned bits are spectral
// only.
int best_book(const int32_t* l, int& bits) {
  int best = 0;
  for (int cb = 1; cb < 12; ++cb)
    if (l[cb] < l[best]) best = cb;
  bits = l[best];
  return best;
}

// Bits saved by joining two neighbours under their cheapest common codebook. Both bits fields must
// already include side information. Long sections costing 29 and 24 with a common spectral cost of
// 38 save 53 - 38 - 9 = 6; without a common codebook the result is hugely negative.
int merge_gain(const work_sec& a, const work_sec& b, bool is_short) {
  int32_t m = kNotCodable;
  for (int cb = 0; cb < 12; ++cb) m = std::min(m, std::min(a.lookup[cb] + b.lookup[cb], kNotCodable));
  return a.bits + b.bits - m - side_bits(is_short, a.len + b.len);
}

}  // namespace

// Sections one group and appends to q.sd, whose count and totals run on over the groups, so the
// caller clears them before the first. work is scratch that each call refills from its start.
void aacenc_build_sections(const ch_view& v, qc_ch& q, section_work& work, int g) {
  section_data& sd = q.sd;
  const bool is_short = v.window_seq == EIGHT_SHORT;
  auto& ws = work.ws;
  int n = 0;
  for (int b = 0; b < v.max_sfb; ++b) {
    const size_t bi = static_cast<size_t>(g * v.bands + b);
    work_sec& s = ws[n++];
    s.start = b;
    s.len = 1;
    aacenc_band_bit_lookup(q.quant + v.off[bi], v.off[bi + 1] - v.off[bi], q.maxv[bi], s.lookup);
    best_book(s.lookup, s.bits);
  }
  // Join neighbours with the same best codebook, then add the side information.
  int m = 0;
  for (int i = 0; i < n; ++i) {
    int bi_bits, bj_bits;
    // Needs no gain test: with the same best codebook the spectral cost just adds up, while the
    // joined side information is at least four bits shorter. m never passes i, so compacting in
    // place is sound.
    if (m > 0 && best_book(ws[m - 1].lookup, bi_bits) == best_book(ws[i].lookup, bj_bits)) {
      work_sec& p = ws[m - 1];
      p.len += ws[i].len;
      for (int cb = 0; cb < 12; ++cb) p.lookup[cb] = std::min(p.lookup[cb] + ws[i].lookup[cb], kNotCodable);
      best_book(p.lookup, p.bits);
    } else {
      ws[m++] = ws[i];
    }
  }
  n = m;
  // From here to the end of the merge loop, bits holds spectral plus side cost, as merge_gain
  // expects.
  for (int i = 0; i < n; ++i) ws[i].bits += side_bits(is_short, ws[i].len);
  // Greedy merge of the neighbouring pair with the largest positive gain.
  for (;;) {
    int best = -1, best_gain = 0;
    for (int i = 0; i + 1 < n; ++i) {
      const int gain = merge_gain(ws[i], ws[i + 1], is_short);
      if (gain > best_gain) {
        best_gain = gain;
        best = i;
      }
    }
    // Each round removes one section and needs a positive gain, so the loop ends after at most n -
    // 1 merges.
    if (best < 0) break;
    work_sec& a = ws[best];
    // Both costs less the gain equal the joined section's own cost, new side information included:
    // 29 + 24 - 6 = 47 = 38 + 9.
    a.bits = a.bits + ws[best + 1].bits - best_gain;
    a.len += ws[best + 1].len;
    for (int cb = 0; cb < 12; ++cb) a.lookup[cb] = std::min(a.lookup[cb] + ws[best + 1].lookup[cb], kNotCodable);
    for (int i = best + 1; i + 1 < n; ++i) ws[i] = ws[i + 1];
    --n;
  }
  if (n == 0) {
    // An all-zero group still has one section of codebook 0 over its coded bands (none here).
    return;
  }
  for (int i = 0; i < n; ++i) {
    int bits;
    // The spectral cost is looked up again because the working value also contains side bits,
    // which are totalled separately for the checks in aacenc_write_ics.
    const int cb = best_book(ws[i].lookup, bits);
    section& s = sd.sec[static_cast<size_t>(sd.count++)];
    s.cb = cb;
    // Stored starts count bands across all groups, v.bands per group, to match the indexing of
    // scf, maxv and off.
    s.start = g * v.bands + ws[i].start;
    s.len = ws[i].len;
    s.bits = bits;
    sd.spec_bits += bits;
    sd.side_bits += side_bits(is_short, s.len);
  }
}

// Relies on finished sections but resets its own results, so it can be repeated alone after scale
// factors change. Differences are previous minus current: 10, 12, 9 gives 0, -2, 3. The first
// coded band is the chain's start and still costs the code for 0.
int aacenc_count_scf_bits(qc_ch& q) {
  section_data& sd = q.sd;
  // Scale-factor bits along the difference chain.
  sd.scf_bits = 0;
  sd.first_scf_band = -1;
  int last = -1;
  for (int i = 0; i < sd.count; ++i) {
    const section& s = sd.sec[static_cast<size_t>(i)];
    if (s.cb == 0) continue;
    if (sd.first_scf_band < 0) {
      sd.first_scf_band = s.start;
      last = q.scf[static_cast<size_t>(s.start)];
    }
    for (int b = s.start; b < s.start + s.len; ++b) {
      int diff = 0;
      // A band without nonzero values sends difference 0 and leaves the chain's last value
      // untouched.
      if (q.maxv[static_cast<size_t>(b)] != 0) {
        diff = last - q.scf[static_cast<size_t>(b)];
        last = q.scf[static_cast<size_t>(b)];
      }
      // The clamp only keeps the table index within 0 to 120; aacenc_write_scf refuses a
      // difference beyond 60 in either direction.
      sd.scf_bits += aac_scalefactor_book[static_cast<size_t>(std::clamp(diff, -60, 60) + 60)].length;
    }
  }
  return sd.scf_bits;
}

// The result covers sections, spectrum and scale factors only; global gain, ics_info, TNS and the
// single flag bits are not in it. Sections must be built first, since the scale-factor chain skips
// those of codebook 0.
int aacenc_count_channel_bits(const ch_view& v, qc_ch& q, section_work& work) {
  section_data& sd = q.sd;
  sd.count = 0;
  sd.side_bits = sd.spec_bits = sd.scf_bits = 0;
  sd.first_scf_band = -1;
  for (int g = 0; g < v.groups; ++g) aacenc_build_sections(v, q, work, g);
  aacenc_count_scf_bits(q);
  return sd.side_bits + sd.spec_bits + sd.scf_bits;
}

// Returns a status, not a bit count: 1 means that nothing was written.
int aacenc_write_scf(int diff, aacenc_core_bw& bw) {
  if (diff < -60 || diff > 60) return 1;
  const aac_huff_code& c = aac_scalefactor_book[static_cast<size_t>(diff + 60)];
  aacenc_sbr_bits_put(bw, c.code, c.length);
  return 0;
}

// Per tuple the order is code word, signs of the nonzero values, then escapes, which is the order
// a decoder reads. Codebook 0 has nothing to send and is skipped by the caller; n must be a
// multiple of the book's dimension.
int aacenc_write_spectrum(const int16_t* q, int n, int cb, aacenc_core_bw& bw) {
  const aac_spectral_book& b = aac_spectral_books[static_cast<size_t>(cb)];
  int bits = 0;
  for (int i = 0; i < n; i += b.dim) {
    const aac_huff_code& c = b.codes[static_cast<size_t>(book_index(b, q + i))];
    bits += aacenc_sbr_bits_put(bw, c.code, c.length);
    if (b.is_signed) continue;
    for (int j = 0; j < b.dim; ++j)
      if (q[i + j]) bits += aacenc_sbr_bits_put(bw, q[i + j] < 0 ? 1 : 0, 1);
    if (cb != 11) continue;
    for (int j = 0; j < b.dim; ++j) {
      const int a = std::abs(q[i + j]);
      if (a < 16) continue;
      int nn = 0;
      for (int t = a >> 5; t > 0; t >>= 1) ++nn;
      // The count of ones tells the decoder the position of the top bit, which is therefore left
      // out: 40 is sent as 1, 0 and then 8 in five bits.
      for (int k = 0; k < nn; ++k) bits += aacenc_sbr_bits_put(bw, 1, 1);
      bits += aacenc_sbr_bits_put(bw, 0, 1);
      bits += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(a - (1 << (nn + 4))), nn + 4);
    }
  }
  return bits;
}

// Predicts what write_tns emits, without its leading presence bit, and must follow any change
// there. At most one filter per window is priced. Its fixed fields take 1 + 1 + 4 + 3 = 9 bits in
// a short window and 2 + 1 + 6 + 5 = 14 in a long one.
int tns_side_bits(const ch_view& v) {
  const tns_data* t = v.tns;
  const bool is_short = v.window_seq == EIGHT_SHORT;
  const int windows = is_short ? 8 : 1;
  bool any = false;
  for (int w = 0; w < windows; ++w) any = any || t->n_filt[static_cast<size_t>(w)];
  if (!any) return 0;
  int bits = 0;
  for (int w = 0; w < windows; ++w) {
    const size_t wi = static_cast<size_t>(w);
    if (!t->n_filt[wi]) {
      bits += is_short ? 1 : 2;
      continue;
    }
    bits += is_short ? 9 : 14;
    if (t->order[wi] > 0) {
      const int res = t->coef_res[wi];
      const int lo = -(1 << (res - 2)), hi = (1 << (res - 2)) - 1;
      // Coefficients may drop their top bit only if all of them fit: at resolution 4 that means -4
      // to 3, sent in three bits.
      bool compress = true;
      for (int j = 0; j < t->order[wi]; ++j) {
        const int x = t->index[wi][static_cast<size_t>(j)];
        compress = compress && x >= lo && x <= hi;
      }
      bits += 2 + t->order[wi] * (compress ? res - 1 : res);
    }
  }
  return bits;
}

// Always 15 bits for short windows and 11 otherwise. aacenc_write_ics leaves it out with a common
// window, so it then has to be written ahead of the channels.
int write_ics_info(const ch_view& v, aacenc_core_bw& bw) {
  int bits = aacenc_sbr_bits_put(bw, 0, 1);
  bits += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(v.window_seq), 2);
  bits += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(v.window_shape), 1);
  if (v.window_seq == EIGHT_SHORT) {
    bits += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(v.max_sfb), 4);
    bits += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(v.grouping), 7);
  } else {
    bits += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(v.max_sfb), 6);
    bits += aacenc_sbr_bits_put(bw, 0, 1);
  }
  return bits;
}

static int write_tns(const ch_view& v, aacenc_core_bw& bw) {
  const tns_data* t = v.tns;
  const bool is_short = v.window_seq == EIGHT_SHORT;
  const int windows = is_short ? 8 : 1;
  bool any = false;
  for (int w = 0; w < windows; ++w) any = any || t->n_filt[static_cast<size_t>(w)];
  int bits = aacenc_sbr_bits_put(bw, any ? 1 : 0, 1);
  if (!any) return bits;
  for (int w = 0; w < windows; ++w) {
    const size_t wi = static_cast<size_t>(w);
    bits += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(t->n_filt[wi]), is_short ? 1 : 2);
    if (!t->n_filt[wi]) continue;
    const int res = t->coef_res[wi];
    bits += aacenc_sbr_bits_put(bw, res == 4 ? 1 : 0, 1);
    bits += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(t->length[wi]), is_short ? 4 : 6);
    bits += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(t->order[wi]), is_short ? 3 : 5);
    if (t->order[wi] == 0) continue;
    const int lo = -(1 << (res - 2)), hi = (1 << (res - 2)) - 1;
    bool compress = true;
    for (int j = 0; j < t->order[wi]; ++j) {
      const int x = t->index[wi][static_cast<size_t>(j)];
      compress = compress && x >= lo && x <= hi;
    }
    bits += aacenc_sbr_bits_put(bw, 0, 1);  // direction
    bits += aacenc_sbr_bits_put(bw, compress ? 1 : 0, 1);
    // Masking keeps the low two's complement bits: index -3 in three bits becomes 5.
    const int width = compress ? res - 1 : res;
    for (int j = 0; j < t->order[wi]; ++j)
      bits += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(t->index[wi][static_cast<size_t>(j)]) & ((1u << width) - 1), width);
  }
  return bits;
}

// Writes one channel's stream in the syntax's fixed order and returns its bits. q.sd must come
// from a count over the same data, as sections and totals are taken from it unchecked by any
// recount.
int aacenc_write_ics(int common_window, const ch_view& v, const qc_ch& q, aacenc_core_bw& bw) {
  const section_data& sd = q.sd;
  const bool is_short = v.window_seq == EIGHT_SHORT;
  const int first = sd.first_scf_band >= 0 ? sd.first_scf_band : 0;
  // The chain's first scale factor is folded into this field, so the first difference written is
  // 0. With gain 0, exponent 2 and scale factor 30 the field holds 8 - 30 + 164 = 142.
  const int gg = q.global_gain + 4 * v.exp - q.scf[static_cast<size_t>(first)] + 164;
  int bits = aacenc_sbr_bits_put(bw, static_cast<uint32_t>(std::clamp(gg, 0, 255)), 8);
  if (!common_window) bits += write_ics_info(v, bw);
  // section_data, per group in order.
  int side = 0;
  const int esc = is_short ? 7 : 31, lb = is_short ? 3 : 5;
  int si = 0;
  for (int g = 0; g < v.groups; ++g) {
    int band = 0;
    // si runs on from group to group; this works because the sections are stored in group order.
    for (; si < sd.count && sd.sec[static_cast<size_t>(si)].start < (g + 1) * v.bands; ++si) {
      const section& s = sd.sec[static_cast<size_t>(si)];
      side += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(s.cb), 4);
      int len = s.len;
      // The closing field is always below esc, even if 0, which tells the decoder that the length
      // ends: 9 short bands go out as 7 and 2.
      for (; len >= esc; len -= esc) side += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(esc), lb);
      side += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(len), lb);
      band += s.len;
    }
    (void)band;
  }
  if (side != sd.side_bits) set_error("ERROR writing sectionData\n");
  bits += side;
  // scale_factor_data
  int scf = 0, last = q.scf[static_cast<size_t>(first)];
  bool violated = false;
  for (int i = 0; i < sd.count && !violated; ++i) {
    const section& s = sd.sec[static_cast<size_t>(i)];
    if (s.cb == 0) continue;
    for (int b = s.start; b < s.start + s.len; ++b) {
      int diff = 0;
      if (q.maxv[static_cast<size_t>(b)] != 0) {
        diff = last - q.scf[static_cast<size_t>(b)];
        last = q.scf[static_cast<size_t>(b)];
      }
      if (aacenc_write_scf(diff, bw)) {
        set_error("\nLAV for scf violated\n");
        violated = true;
        break;
      }
      // The length is read from the table because aacenc_write_scf reports only success or
      // failure.
      scf += aac_scalefactor_book[static_cast<size_t>(diff + 60)].length;
    }
  }
  if (!violated && scf != sd.scf_bits) set_error("ERROR writing scalefacData\n");
  bits += scf;
  bits += aacenc_sbr_bits_put(bw, 0, 1);  // pulse_data_present
  bits += write_tns(v, bw);
  bits += aacenc_sbr_bits_put(bw, 0, 1);  // gain_control_data_present
  int spec = 0;
  for (int i = 0; i < sd.count; ++i) {
    const section& s = sd.sec[static_cast<size_t>(i)];
    if (s.cb == 0) continue;
    const int lo = v.off[static_cast<size_t>(s.start)], hi = v.off[static_cast<size_t>(s.start + s.len)];
    spec += aacenc_write_spectrum(q.quant + lo, hi - lo, s.cb, bw);
  }
  if (spec != sd.spec_bits) set_error("ERROR writing spectralData\n");
  return bits + spec;
}

// Spends up to the given bits on fill elements and returns those used; a rest below 7 cannot hold
// another header and stays unwritten. A null payload gives zero bytes, otherwise the pointer runs
// on through successive elements. For 20 bits, one element with a single byte uses 15 and leaves
// 5.
int aacenc_write_fill(const uint8_t* payload, int bits, aacenc_core_bw& bw) {
  int written = 0;
  while (bits >= 7) {
    const int n = bits - 7;
    const int count = n >= 120 ? 15 : n / 8;
    written += aacenc_sbr_bits_put(bw, 6, 3);
    written += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(count), 4);
    bits -= 7;
    int bytes = count;
    if (count == 15) {
      const int esc = std::min(n / 8 - 15, 255);
      written += aacenc_sbr_bits_put(bw, static_cast<uint32_t>(esc), 8);
      bits -= 8;
      // With the escape byte the length is 15 + esc - 1. For 200 bits, esc is 9 and 23 bytes
      // follow, 15 + 184 = 199 bits in total.
      bytes = esc + 14;
    }
    for (int i = 0; i < bytes; ++i) {
      written += aacenc_sbr_bits_put(bw, payload ? *payload++ : 0u, 8);
      bits -= 8;
    }
  }
  return written;
}

}  // namespace aacenc
