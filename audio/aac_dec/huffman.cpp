// Huffman decoding through radix-4 trees, escapes, pulses and the inverse quantisation into
// per-band block floating point.
#include <cstring>

#include "aacdec_internal.h"
#include "cx_math.h"

// ---- sampling-frequency table -----------------------------------------------------------------
const aacdec_sfi_row& aacdec_sfi(int sfi) {
  // Built once, on the first call. Rows from kAacRateCount up stay zeroed, with null offset
  // pointers and no bands, so a caller has to have checked the index before using the offsets.
  static const std::array<aacdec_sfi_row, 16> rows = [] {
    std::array<aacdec_sfi_row, 16> r{};
    for (int i = 0; i < kAacRateCount; ++i)
      r[i] = {static_cast<int32_t>(aac_sample_rates[i]), aac_swb_long[i].num_swb,
              aac_swb_long[i].offset.data(), aac_swb_short[i].num_swb, aac_swb_short[i].offset.data()};
    return r;
  }();
  // The mask keeps the access inside the 16 rows for whatever integer comes in; -1, for example,
  // lands on row 15.
  return rows[static_cast<unsigned>(sfi) & 15];
}

// ---- trees -------------------------------------------------------------------------------------
namespace {
constexpr int kMaxNodes = 140;
// Each node has four entries, one per bit pair. An entry with bit 0 clear is a child index << 2;
// with bit 0 set it is a leaf value << 2, and bit 1 then says that the codeword used just the
// first bit of the pair. Zero means empty, which is unambiguous because node 0 is the root and no
// entry points back to it.
uint16_t trees[13][kMaxNodes][4];
int tree_nodes[13];
bool trees_built;

// Inserts codeword after codeword from the root, adding nodes as new prefixes appear. Returns the
// number of nodes used, or -1 when the book needs more than kMaxNodes.
int build_tree(int book, std::span<const aac_huff_code> codes, int dim, int width, int mod) {
  uint16_t(*nodes)[4] = trees[book];
  std::memset(nodes, 0, sizeof trees[book]);
  int count = 1;
  for (size_t i = 0; i < codes.size(); ++i) {
    // The leaf packs the tuple with the first value in the lowest field.
    uint32_t leaf = 0;
    uint32_t rest = static_cast<uint32_t>(i);
    // The index is a base-mod number whose last digit is the last value of the tuple. With dim 4,
    // mod 3 and width 2, index 5 is the tuple (0, 0, 1, 2), which packs to 2 << 6 | 1 << 4 = 0x90.
    for (int k = dim - 1; k >= 0; --k) {
      leaf |= (rest % mod) << (width * k);
      rest /= mod;
    }
    uint32_t c = codes[i].code;
    int len = codes[i].length;
    int node = 0;
    int pos = 0;
    // Stops with one or two bits left, so that the last step writes a leaf. A 5-bit codeword takes
    // two pairs here and leaves one bit.
    while (len - pos > 2) {
      unsigned two = (c >> (len - pos - 2)) & 3;
      if (nodes[node][two] == 0) {
        if (count >= kMaxNodes) return -1;
        nodes[node][two] = static_cast<uint16_t>(count++ << 2);
      }
      node = nodes[node][two] >> 2;
      pos += 2;
    }
    if (len - pos == 2) {
      nodes[node][c & 3] = static_cast<uint16_t>((leaf << 2) | 1);
    } else {
      unsigned bit = c & 1;
      // An odd-length codeword ends on the first bit of a pair. The second bit belongs to whatever
      // follows, so both entries that share the first bit get the same leaf: 0 and 1, or 2 and 3.
      nodes[node][bit * 2] = nodes[node][bit * 2 + 1] = static_cast<uint16_t>((leaf << 2) | 3);
    }
  }
  return count;
}
// First-level tables: the entry for the next 10 bits is a codeword of up to 10 bits (its leaf
// value << 4 | its length) or, for a longer one, the tree node the 10 bits lead to (node << 4);
// the walk goes on from there two bits at a time. Built from the trees, so both give the same.
constexpr int kFastBits = 10;
// The low four bits tell the two kinds of entry apart: a codeword's length is 1 to 10 and so
// nonzero there, while a node entry leaves them zero.
uint16_t fast[13][1 << kFastBits];

// Walks the finished tree for each 10-bit pattern, so build_tree has to have run for the book
// first.
void build_fast(int book) {
  const uint16_t* tree = &trees[book][0][0];
  for (unsigned v = 0; v < (1u << kFastBits); ++v) {
    unsigned node = 0;
    uint16_t entry = 0;
    for (int step = 0; step < kFastBits / 2; ++step) {
      uint16_t e = tree[node * 4 + ((v >> (kFastBits - 2 - 2 * step)) & 3)];
      if (e & 1) {
        // A leaf met in step 2 ends a codeword of 6 bits, or of 5 when its early-end flag is set.
        int len = 2 * step + ((e & 2) ? 1 : 2);
        entry = static_cast<uint16_t>(((e >> 2) << 4) | len);
        break;
      }
      node = e >> 2;
      entry = static_cast<uint16_t>(node << 4);
    }
    fast[book][v] = entry;
  }
}

// The codeword at the top of a bit window: its leaf value, and its length in *len.
inline uint32_t decode_window(int book, uint64_t w, int* len) {
  // The window is aligned to the top: its next unread bit is bit 63.
  uint16_t e = fast[book][w >> (64 - kFastBits)];
  if (e & 15) {
    *len = e & 15;
    return e >> 4;
  }
  const uint16_t* tree = &trees[book][0][0];
  unsigned node = e >> 4;
  int used = kFastBits;
  for (;;) {
    // With 10 bits used the shift is 52, which brings down the 11th and 12th bits of the window.
    uint16_t t = tree[node * 4 + ((w >> (62 - used)) & 3)];
    used += 2;
    if (t & 1) {
      *len = used - ((t >> 1) & 1);
      return t >> 2;
    }
    node = t >> 2;
  }
}

// Maps a tree pointer back to its book number so that the fast table can be used. A pointer
// outside the array, or one not at the start of a tree, gives -1.
int book_of(const uint16_t* tree) {
  const uint16_t* first = &trees[0][0][0];
  if (tree < first || tree >= first + sizeof trees / sizeof trees[0][0][0]) return -1;
  int book = static_cast<int>((tree - first) / (kMaxNodes * 4));
  return tree == &trees[book][0][0] ? book : -1;
}
}  // namespace

aacdec_book aacdec_books[13];

// Fills the trees, fast tables and book records. It has to finish before the first decode, because
// all of them are zero until then; later calls return at once.
void aacdec_huff_init() {
  if (trees_built) return;
  static constexpr int8_t kWidth[12] = {0, 2, 2, 2, 2, 4, 4, 4, 4, 4, 4, 5};
  for (int n = 1; n <= 11; ++n) {
    const aac_spectral_book& sb = aac_spectral_books[n];
    tree_nodes[n] = build_tree(n, sb.codes, sb.dim, kWidth[n], sb.mod);
    build_fast(n);
    // Signed books store each value plus its largest absolute value, which unpacking takes off
    // again. Offset 0 marks a book whose signs follow the codeword as separate bits.
    aacdec_books[n] = {static_cast<int8_t>(sb.dim), kWidth[n],
                       static_cast<int8_t>(sb.is_signed ? sb.lav : 0), 0, &trees[n][0][0]};
  }
  tree_nodes[12] = build_tree(12, aac_scalefactor_book, 1, 8, 121);
  build_fast(12);
  // The scale factor book has a single value per codeword: indices 0 to 120 less the offset 60
  // give differences from -60 to 60.
  aacdec_books[12] = {1, 8, 60, 0, &trees[12][0][0]};
  trees_built = true;
}

int aacdec_tree_nodes(int book) { return book >= 1 && book <= 12 ? tree_nodes[book] : 0; }

// Decodes one codeword and returns its packed leaf. It uses the fast table when the reader can
// supply a window and the pointer names a built book; otherwise it walks the tree two bits at a
// time on the reader's own cache.
uint32_t aacdec_huff_decode(aacdec_bits* b, const uint16_t* tree) {
  uint64_t w;
  const int book = book_of(tree);
  if (book > 0 && aacdec_bits_window(b, &w)) {
    int len;
    uint32_t leaf = decode_window(book, w, &len);
    aacdec_bits_advance(b, len);
    return leaf;
  }
  if (b->overrun) {
    int c = b->cache_bits;
    aacdec_bits_skip(b, -c);
    aacdec_bits_skip(b, c);
  }
  unsigned node = 0;
  for (;;) {
    // Refilling at 8 bits or fewer means the 16-bit cache has room for a whole byte and then holds
    // at least the two bits taken next. The read pointer wraps after the last byte, since the
    // buffer is circular.
    if (b->cache_bits <= 8) {
      b->cache = static_cast<uint16_t>((b->cache << 8) | *b->read);
      b->read = b->read == b->end ? b->start : b->read + 1;
      b->cache_bits = static_cast<uint8_t>(b->cache_bits + 8);
    }
    b->cache_bits = static_cast<uint8_t>(b->cache_bits - 2);
    unsigned two = (b->cache >> b->cache_bits) & 3;
    b->avail -= 2;
    b->consumed += 2;
    uint16_t e = tree[node * 4 + two];
    if (e & 1) {
      if (e & 2) {  // the codeword ended one bit earlier
        // The second bit of the pair is still in the cache, so handing it back takes just the
        // three counters.
        b->cache_bits = static_cast<uint8_t>(b->cache_bits + 1);
        b->avail += 1;
        b->consumed -= 1;
      }
      b->overrun = b->cache_bits > b->avail;
      return e >> 2;
    }
    node = e >> 2;
  }
}

// Splits a leaf into its values, first value from the lowest field, and takes off the book's
// offset. A scale factor leaf of 57 gives -3. The output needs room for dim values.
int aacdec_huff_unpack(uint32_t leaf, int* out, const aacdec_book* book) {
  uint32_t mask = (1u << book->width) - 1;
  for (int k = 0; k < book->dim; ++k) out[k] = static_cast<int>((leaf >> (book->width * k)) & mask) - book->offset;
  return book->dim;
}

// A magnitude of 16 announces an escape: a run of ones, a zero, then n bits, where n is 4 plus the
// length of the run. The bits 1, 0 and then 00011 give n = 5 and 32 + 3 = 35. The sign was read
// earlier and is carried over from v.
int32_t aacdec_huff_escape(aacdec_bits* b, int32_t v) {
  if (v != 16 && v != -16) return v;
  int n = 4;
  while (aacdec_bits_get(b, 1) == 1) {
    // A prefix this long can only give a value above 8191: stop reading it.
    if (++n > 13) return v < 0 ? -8192 : 8192;
  }
  int32_t m = (1 << n) + static_cast<int32_t>(aacdec_bits_get(b, n));
  return v < 0 ? -m : m;
}

// ---- inverse quantisation tables -------------------------------------------------------------------
// The tables hold single-precision values scaled to Q31, a value that reaches 1.0 saturated.
static constexpr int32_t q31f(double v) {
  // Rounding to single precision comes first and decides the low bits of each entry; converting
  // the double directly would give different table values.
  float f = static_cast<float>(v);
  double s = static_cast<double>(f) * 2147483648.0;
  return s >= 2147483647.0 ? 0x7FFFFFFF : static_cast<int32_t>(s);
}

// Entry i is x^(4/3) for x = 0.5 + i/512. The extra entry 256, for x = 1, is there so that
// interpolation from entry 255 has an upper neighbour.
constexpr std::array<int32_t, 257> aacdec_pow43_table = [] {
  std::array<int32_t, 257> t{};
  for (int i = 0; i <= 256; ++i) {
    double x = 0.5 + i / 512.0;
    t[i] = q31f(x * cx::cbrt(x));
  }
  return t;
}();

// Together with aacdec_exp_table this holds 2^(4b/3 + q/4), b being the bit length of the
// magnitude and q the low two bits of the scale factor. The fraction is halved to lie in 0.5 to 1,
// and the exponent is one higher to make up for it. For b = 5 and q = 1, 83/12 = 6 + 11/12, so the
// gain is about 0.944 and the exponent 7. The 14 columns cover magnitudes up to 8191.
constexpr std::array<std::array<int32_t, 14>, 4> aacdec_gain_table = [] {
  std::array<std::array<int32_t, 14>, 4> t{};
  for (int q = 0; q < 4; ++q)
    for (int b = 0; b < 14; ++b) {
      // 4b/3 + q/4 over 12ths keeps the fraction exact.
      int twelfths = 16 * b + 3 * q;
      t[q][b] = q31f(cx::exp2((twelfths % 12) / 12.0) / 2);
    }
  return t;
}();

constexpr std::array<std::array<int8_t, 14>, 4> aacdec_exp_table = [] {
  std::array<std::array<int8_t, 14>, 4> t{};
  for (int q = 0; q < 4; ++q)
    for (int b = 0; b < 14; ++b) t[q][b] = static_cast<int8_t>((16 * b + 3 * q) / 12 + 1);
  return t;
}();

// (m / 2^b)^(4/3) in Q31 by interpolation in the 257-entry table; b = the bit length of m.
static constexpr int32_t pow43(uint32_t m, int* bits) {
  int lz = __builtin_clz(m);
  *bits = 32 - lz;
  // Shifts the leading one out and leaves the bits below it at the top. The first eight pick the
  // table entry and the next four the position between two entries, so a 13-bit magnitude loses
  // nothing. For m = 5 (b = 3), i = 64 and f = 0, and 0.5 + 64/512 is 5/8.
  uint32_t u = (m << (lz - 1)) << 2;
  uint32_t i = u >> 24, f = (u >> 20) & 15;
  int32_t p = aacdec_pow43_table[i];
  if (f) {
    int32_t h = fx::mul_hi(aacdec_pow43_table[i + 1] - aacdec_pow43_table[i], static_cast<int32_t>(f << 27));
    // f << 27 is f/16 in Q31, and the high word of a product of two Q31 numbers is half the Q31
    // result, hence h is added twice.
    p = fx::add_sat(p, fx::add_sat(h, h));
  }
  return p;
}

// The interpolation's results for the common small magnitudes, computed ahead.
constexpr int kPowDirect = 1024;
// Entry 0 stays zero and is not a usable result, as the bit length of 0 is undefined.
static constexpr std::array<int32_t, kPowDirect> kPow43Direct = [] {
  std::array<int32_t, kPowDirect> t{};
  for (int m = 1; m < kPowDirect; ++m) {
    int b = 0;
    t[m] = pow43(static_cast<uint32_t>(m), &b);
  }
  return t;
}();

static inline int32_t pow43_fast(uint32_t m, int* bits) {
  if (m < kPowDirect) {
    *bits = 32 - __builtin_clz(m);
    return kPow43Direct[m];
  }
  return pow43(m, bits);
}

int aacdec_band_exponent(int32_t max_mag, int q) {
  // A silent band gets a very low exponent; its lines are zero, so the callers skip them when
  // scaling.
  if (max_mag == 0) return -32;
  int b;
  int32_t p = pow43_fast(static_cast<uint32_t>(max_mag), &b);
  int32_t h = hi(p, aacdec_gain_table[q][b]);
  return aacdec_exp_table[q][b] - (clz32(static_cast<uint32_t>(h)) - 2);
}

// Gives sign(x) * |x|^(4/3) * 2^(q/4) * 2^c in Q31. Callers pass c = -d from aacdec_band_exponent,
// so the band's peak is shifted up into the free bits and much smaller lines are shifted down. x
// must not be 0, because the bit length is taken from it.
static inline int32_t dequantise(int32_t x, int q, int c) {
  uint32_t m = x < 0 ? static_cast<uint32_t>(-int64_t{x}) : static_cast<uint32_t>(x);
  int b;
  int32_t p = pow43_fast(m, &b);
  int32_t v = hi2(p, aacdec_gain_table[q][b]);
  int t = -(c + aacdec_exp_table[q][b]);
  v = t > 0 ? fx::shr(v, t) : fx::shl_sat(v, -t);
  return x < 0 ? -v : v;
}

int32_t aacdec_dequantise(int32_t x, int q, int c) { return x == 0 ? 0 : dequantise(x, q, c); }

// ---- spectral data -------------------------------------------------------------------------------
// One codeword of the slow path: tree walk, signs and escapes bit by bit. Returns false for an
// escape beyond 8191.
static bool decode_slow(aacdec_bits* b, int cb, const aacdec_book* book, int* v) {
  uint32_t leaf = aacdec_huff_decode(b, book->tree);
  int dim = aacdec_huff_unpack(leaf, v, book);
  // The stream holds the tuple's sign bits first and its escape words after them, so the signs are
  // read for all values before the first escape.
  if (book->offset == 0) {
    for (int j = 0; j < dim; ++j)
      if (v[j] && aacdec_bits_get(b, 1)) v[j] = -v[j];
    if (cb == ESC_HCB) {
      v[0] = aacdec_huff_escape(b, v[0]);
      v[1] = aacdec_huff_escape(b, v[1]);
      if (v[0] > 8191 || v[0] < -8191 || v[1] > 8191 || v[1] < -8191) return false;
    }
  }
  return true;
}

// Decodes the codewords of lines [k0, k1) with `book`; returns the largest magnitude, or -1 for an
// escape beyond 8191. While the bit window serves, one window gives several codewords and their
// signs: a codeword and its signs take at most 23 of the window's 48 or more bits.
template <int Dim>
static int32_t decode_lines(aacdec_bits* b, int cb, int32_t* spec, int k0, int k1) {
  // With at most 25 bits used, at least 23 of the 48 are left, enough for one more codeword with
  // its signs.
  constexpr int kLimit = 48 - 23;
  const aacdec_book* book = &aacdec_books[cb];
  const int width = book->width, offset = book->offset;
  const uint32_t mask = (1u << width) - 1;
  int32_t maxm = 0;
  int v[4];
  uint64_t w = 0;
  int used = 0;
  bool window = aacdec_bits_window(b, &w);
  // Each step writes Dim lines, so k1 - k0 has to be a multiple of Dim or the last tuple would
  // spill over k1.
  for (int k = k0; k < k1; k += Dim) {
    // The used bits are handed to the reader before a new window is taken. If none can be had,
    // used is 0 and the reader stands exactly at the next codeword, where the slow path takes over
    // for the rest of the range.
    if (window && used > kLimit) {
      aacdec_bits_advance(b, used);
      used = 0;
      window = aacdec_bits_window(b, &w);
    }
    if (window) {
      int len;
      const uint64_t at = w << used;
      const uint32_t leaf = decode_window(cb, at, &len);
      for (int j = 0; j < Dim; ++j) v[j] = static_cast<int>((leaf >> (width * j)) & mask) - offset;
      if (offset == 0) {
        // A sign bit after the codeword for each nonzero value, 1 = negative.
        uint64_t signs = at << len;
        for (int j = 0; j < Dim; ++j) {
          const int nz = v[j] != 0;
          const int neg = static_cast<int>(signs >> 63) & nz;
          signs <<= nz;
          len += nz;
          // Negates without a branch: for neg = 1 the xor with -1 inverts the bits and adding 1
          // completes the two's complement; for neg = 0 the value is unchanged.
          v[j] = (v[j] ^ -neg) + neg;
        }
      }
      used += len;
      if (cb == ESC_HCB && (v[0] == 16 || v[0] == -16 || v[1] == 16 || v[1] == -16)) {
        // Escape words are read from the reader itself, so it must first catch up with the window;
        // the window is stale afterwards and is fetched again.
        aacdec_bits_advance(b, used);
        used = 0;
        v[0] = aacdec_huff_escape(b, v[0]);
        v[1] = aacdec_huff_escape(b, v[1]);
        if (v[0] > 8191 || v[0] < -8191 || v[1] > 8191 || v[1] < -8191) return -1;
        window = aacdec_bits_window(b, &w);
      }
    } else if (!decode_slow(b, cb, book, v)) {
      return -1;
    }
    for (int j = 0; j < Dim; ++j) {
      spec[k + j] = v[j];
      int32_t m = v[j] < 0 ? -v[j] : v[j];
      if (m > maxm) maxm = m;
    }
  }
  // Bits decoded from the last window have not been taken from the reader yet; without this the
  // next band would start too early.
  if (window && used) aacdec_bits_advance(b, used);
  return maxm;
}

static int32_t decode_lines(aacdec_bits* b, int cb, int32_t* spec, int k0, int k1) {
  return aacdec_books[cb].dim == 4 ? decode_lines<4>(b, cb, spec, k0, k1) : decode_lines<2>(b, cb, spec, k0, k1);
}

void aacdec_apply_pulse(const uint8_t* pulse, const uint16_t* swb_offset, int32_t* spectrum) {
  int k = swb_offset[pulse[2]];
  for (int i = 0; i <= pulse[1]; ++i) {
    k += pulse[3 + i];
    int32_t amp = pulse[7 + i];
    spectrum[k] = spectrum[k] > 0 ? spectrum[k] + amp : spectrum[k] - amp;
  }
}

// Works in three passes: read the quantised lines, add the pulses, then scale each band by its own
// peak. Returns AACDEC_DECODE_FRAME_ERROR on an oversized escape, leaving the spectrum partly
// filled with unscaled integers.
int32_t aacdec_decode_spectrum_long(aacdec_bits* b, aacdec_channel* ch) {
  const aacdec_sfi_row& row = aacdec_sfi(ch->ics.sfi);
  const uint16_t* off = row.swb_long;
  int32_t* spec = ch->spectrum();
  int16_t* bexp = ch->band_exponent();
  const uint8_t* cbs = ch->codebook();
  const int16_t* sf = ch->scalefactor();
  ch->window_exponent()[0] = 0;
  std::memset(spec, 0, 1024 * sizeof(int32_t));
  std::memset(bexp, 0, 16 * 8 * sizeof(int16_t));
  int32_t maxm[64] = {};
  int max_sfb = ch->ics.max_sfb;
  for (int band = 0; band < max_sfb; ++band) {
    int cb = cbs[band];
    // Codebooks outside 1 to 11 have no codewords in the stream, so nothing is read and the band
    // keeps its zero exponent.
    if (cb < 1 || cb > 11) continue;
    int32_t m = decode_lines(b, cb, spec, off[band], off[band + 1]);
    if (m < 0) return AACDEC_DECODE_FRAME_ERROR;
    maxm[band] = m;
  }
  if (ch->pulse[0]) {
    aacdec_apply_pulse(ch->pulse, off, spec);
    // Pulses can raise a band's peak, and the exponent is derived from that peak, so the maxima
    // are taken again before scaling.
    for (int band = 0; band < max_sfb; ++band) {
      int32_t m = 0;
      for (int k = off[band]; k < off[band + 1]; ++k) {
        int32_t a = spec[k] < 0 ? -spec[k] : spec[k];
        if (a > m) m = a;
      }
      maxm[band] = m;
    }
  }
  for (int band = 0; band < max_sfb; ++band) {
    int cb = cbs[band];
    if (cb < 1 || cb > 11) continue;
    int s = sf[band];
    // The scale factor counts quarter powers of two: the low two bits go into the gain table and
    // the rest into the exponent. This holds below zero too: -5 splits into -2 and 3, as -2 * 4 +
    // 3 = -5.
    int q = s & 3;
    int d = aacdec_band_exponent(maxm[band], q);
    bexp[band] = static_cast<int16_t>((s >> 2) + d);
    for (int k = off[band]; k < off[band + 1]; ++k)
      if (spec[k]) spec[k] = dequantise(spec[k], q, -d);
  }
  return 0;
}

// The short-window counterpart: codebooks and scale factors are stored per group, exponents per
// window. The group lengths must not add up to more than 8, as they index the eight 128-line
// windows.
int32_t aacdec_decode_spectrum_short(aacdec_bits* b, aacdec_channel* ch) {
  const aacdec_sfi_row& row = aacdec_sfi(ch->ics.sfi);
  const uint16_t* off = row.swb_short;
  int32_t* spec = ch->spectrum();
  int16_t* bexp = ch->band_exponent();
  const uint8_t* cbs = ch->codebook();
  const int16_t* sf = ch->scalefactor();
  std::memset(ch->window_exponent(), 0, 8 * sizeof(int16_t));
  std::memset(bexp, 0, 16 * 8 * sizeof(int16_t));
  std::memset(spec, 0, 1024 * sizeof(int32_t));
  int16_t dshift[8][16] = {};
  int max_sfb = ch->ics.max_sfb;
  int w0 = 0;
  for (int g = 0; g < ch->ics.num_window_groups; ++g) {
    int glen = ch->ics.window_group_length[g];
    for (int band = 0; band < max_sfb; ++band) {
      int cb = cbs[g * 16 + band];
      if (cb < 1 || cb > 11) continue;
      int s = sf[g * 16 + band];
      // Within a group the stream sends one band for all its windows before the next band, so this
      // loop order has to stay as it is for the codewords to line up.
      for (int w = w0; w < w0 + glen; ++w) {
        int32_t m = decode_lines(b, cb, spec + 128 * w, off[band], off[band + 1]);
        if (m < 0) return AACDEC_DECODE_FRAME_ERROR;
        int d = aacdec_band_exponent(m, s & 3);
        // Kept apart from the band exponent, which also includes s >> 2; the scaling pass needs
        // the peak's part alone.
        dshift[w][band] = static_cast<int16_t>(d);
        bexp[w * 16 + band] = static_cast<int16_t>((s >> 2) + d);
      }
    }
    w0 += glen;
  }
  // Scaling starts after the last codeword has been read, with w0 stepping through the groups
  // again from window 0.
  w0 = 0;
  for (int g = 0; g < ch->ics.num_window_groups; ++g) {
    int glen = ch->ics.window_group_length[g];
    for (int band = 0; band < max_sfb; ++band) {
      int cb = cbs[g * 16 + band];
      if (cb < 1 || cb > 11) continue;
      int q = sf[g * 16 + band] & 3;
      for (int w = w0; w < w0 + glen; ++w) {
        int32_t* l = spec + 128 * w;
        for (int k = off[band]; k < off[band + 1]; ++k)
          if (l[k]) l[k] = dequantise(l[k], q, -dshift[w][band]);
      }
    }
    w0 += glen;
  }
  return 0;
}
