// AC-3 encoder core: analysis (DC blocker, transient detector, windowed transform), dynamic-range
// words, rematrixing, exponent strategies, the SNR search over A/52's bit allocation, mantissa
// quantisation and the frame packer with both CRCs.
#include "audio/ac3_enc.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "audio/ac3_tables.h"
#include "audio/fixed.h"

#if defined(__x86_64__)
#include <immintrin.h>
// The transform has a portable version and, on x86-64, one for hosts with AVX2, picked when the
// program loads.
#define AC3ENC_PORTABLE [[gnu::target("default")]]
#define AC3ENC_AVX2 [[gnu::target("avx2")]]
#else
#define AC3ENC_PORTABLE
#endif

namespace {

constexpr int kBlocks = 6;
// Two full-bandwidth channels is the most any accepted mode codes: encode_frame and sip_test map
// acmod 0 and 2 to two inputs and acmod 1 to one, and intake refuses acmod 3 and above.
constexpr int kMaxCh = 2;

// Bandwidth index + 3 (low four bits), negative for refusal: [fscod][rate index][mono, two-ch].
constexpr int8_t R = -1;
// intake indexes this with frmsizecod / 2, because the size codes come in pairs that share a rate,
// so 38 codes need 19 rows. A non-negative entry is used unchanged as bw: 12 gives endmant = 12 *
// 12 + 73 = 217 and a packed bandwidth code of 4 * 12 = 48. The largest entry, 15, gives 253 bins
// and code 60, which still fits the code's six bits.
constexpr std::array<std::array<std::array<int8_t, 2>, 19>, 3> kBandwidth = {{
    {{{R, R}, {R, R}, {R, R}, {R, R}, {3, R}, {5, R}, {7, R}, {10, R}, {12, 5}, {12, 6}, {12, 8}, {12, 10},
      {12, 12}, {R, 12}, {R, 12}, {R, 12}, {R, R}, {R, R}, {R, R}}},
    {{{R, R}, {R, R}, {R, R}, {R, R}, {4, R}, {6, R}, {8, R}, {11, R}, {14, 6}, {14, 7}, {14, 9}, {14, 11},
      {14, 14}, {R, 14}, {R, 14}, {R, 14}, {R, R}, {R, R}, {R, R}}},
    {{{R, R}, {R, R}, {R, R}, {R, R}, {8, R}, {11, R}, {13, R}, {15, R}, {15, 11}, {15, 12}, {15, 15}, {15, 15},
      {15, 15}, {R, 15}, {R, 15}, {R, 15}, {R, R}, {R, R}, {R, R}}},
}};

// Transient-detector sections per fscod: c0..c4 of two sections.
constexpr int32_t kDetector[3][2][5] = {
    {{0x32820000, 0x17E10000, 0x2CD1FFFF, static_cast<int32_t>(0xD3680000u), 0x2CD1FFFF},
     {0x40C60000, 0x47D40001, 0x3B160001, -962396161, 0x3B160001}},
    {{0x2D9E0000, 0x1477FFFF, 0x2A810001, static_cast<int32_t>(0xD5C10000u), 0x2A810001},
     {0x3AD10000, 0x45740000, 0x38AD0000, static_cast<int32_t>(0xC9480000u), 0x38AD0000}},
    {{0x18250000, 0x09A80000, 0x2111FFFF, static_cast<int32_t>(0xDF540000u), 0x2111FFFF},
     {0x1ECB0000, 0x3DBE0000, 0x2E000000, static_cast<int32_t>(0xD5240000u), 0x2E000000}},
};

// The large per-frame arrays, kept outside encoder_state in memory the caller binds. The exps, psd
// and mask of a block are final only where the block starts a new exponent set; other blocks must
// go through setblk to reach the set they use. bap and qmant are filled for each block.
struct work_area {
  std::array<std::array<std::array<int32_t, 256>, kMaxCh>, kBlocks> coef;
  std::array<std::array<std::array<uint8_t, 256>, kMaxCh>, kBlocks> exps;
  std::array<std::array<std::array<uint8_t, 256>, kMaxCh>, kBlocks> bap;
  std::array<std::array<std::array<int16_t, 256>, kMaxCh>, kBlocks> psd;
  std::array<std::array<std::array<int16_t, 50>, kMaxCh>, kBlocks> mask;
  std::array<std::array<std::array<int16_t, 256>, kMaxCh>, kBlocks> qmant;
  std::array<std::array<int32_t, 256>, kMaxCh> norm;   // the block in quantisation, normalised
};
// A caller sizes its buffer from kAc3EncWorkBytes, so growing this struct past that constant has
// to stop the build here.
static_assert(sizeof(work_area) <= kAc3EncWorkBytes);
static_assert(kAc3EncWorkBytes <= 106000);

// Smoothing state of one gain path, on quietness()'s scale, where larger means quieter. l1 follows
// the level slowly, l2 smooths whichever of the level and l1 the gate selects, and hold counts the
// blocks for which l1 is kept from rising. gmin and lowest are results of the current frame, while
// the others carry over from frame to frame.
struct dyn_path {
  int32_t l1, l2;
  int hold;
  bool gate;
  int32_t gmin;
  int16_t lowest;
};

// Everything the encoder knows, in one object that each step reads and writes. The analysis steps
// depend on the history fields, so blocks must be presented in time order for each channel. The
// frame parameters are set by intake and the per-block decisions are made before allocation. The
// packer then turns the same fields into bits, so a field changed after xbitcnt has counted it
// breaks the bit budget.
struct encoder_state {
  bool initialised = false;
  bool byte_swap = false;
  // Borrowed from the caller through ac3_enc_bind_work and not freed here; intake refuses to
  // encode while it is null.
  work_area* work = nullptr;
  // The first failure text of the current call. It points at string literals, so a returned
  // pointer stays valid after the next call replaces it.
  const char* check = "";
  // Kept between frames.
  std::array<int32_t, kMaxCh> dc{};
  std::array<int32_t, kMaxCh> prev_peak{};
  // Mean square of the previous block, which transient_detect compares with the present one before
  // it accepts a jump in peak.
  std::array<int32_t, kMaxCh> prev_energy{};
  std::array<std::array<int32_t, 8>, kMaxCh> det{};       // two sections: y1, y2, x1, x2
  std::array<std::array<int32_t, 3>, kMaxCh> seg_prev{};  // last segment peak per level
  std::array<uint8_t, kMaxCh> prev_blksw{};
  // The folded older half of the next transform: 128 values stand in for the 256 samples of the
  // previous block.
  std::array<std::array<int32_t, 128>, kMaxCh> fold{};
  std::array<uint8_t, 4> prev_remat{};
  std::array<dyn_path, 2> dyn{};

  // Frame parameters.
  int acmod = 0, fscod = 0, frmsizecod = 0, nch = 0, bw = 0, endmant = 0;
  bool drc = false, drc2 = false;
  // words58 is where the region covered by the second CRC begins, in words. The first two blocks
  // must end before it, which evaluate and xbitcnt both enforce.
  int frame_words = 0, words58 = 0;
  uint16_t* out = nullptr;
  // Largest peak per input slot, not per coded channel, as the top 16 bits of the doubled
  // conditioned peak. The report hands out a pointer to this array, so the next intake clears what
  // the caller sees.
  std::array<int16_t, 6> peaks{};
  // Per block.
  std::array<std::array<uint8_t, kMaxCh>, kBlocks> blksw{}, notrans{}, trans1{}, gainrng{}, newexp{}, expstr{};
  // energy is the mean square of the conditioned samples as a Q31 fraction; kept is the larger
  // peak of this block and the one before it.
  std::array<std::array<int32_t, kMaxCh>, kBlocks> energy{}, kept{};
  // The block in analysis: conditioned samples, detector output, windowed and folded input.
  std::array<int32_t, 256> cond{}, detbuf{}, xform{};
  std::array<std::array<uint8_t, 4>, kBlocks> remat{};
  std::array<uint8_t, kBlocks> rematstr{};
  std::array<std::array<int16_t, 4>, 4> remat_meas{};   // per band of the block last measured
  // The e-suffixed arrays hold the presence flags for the words beside them. A decoder repeats the
  // last word when the flag is 0, so a word is sent when it changes.
  std::array<uint8_t, kBlocks> dynrng{}, dynrng2{}, dynrnge{}, dynrng2e{};
  uint8_t compr = 0, compr2 = 0;
  std::array<std::array<int, kMaxCh>, kBlocks> ngrps{};
  std::array<std::array<int, kMaxCh>, kBlocks> setblk{};   // block that owns the exponent set
  std::array<uint8_t, kBlocks> recompute{};
  // The block in packing: its new sets' exponent group words per channel.
  std::array<std::array<uint8_t, 86>, kMaxCh> expwords{};
  // Its mantissa items' widths per bin: a group's at its first member, 0 at the others.
  std::array<std::array<uint8_t, 256>, kMaxCh> itembits{};
  std::array<int, kMaxCh> nexpwords{};
  // Bit budget.
  int header_bits = 0;
  int rest = 0;   // bits left after the fixed data
  // Three parts of each block's size in bits. Their sum over the blocks, with the header, the aux
  // bits and the 18 closing bits, must equal the frame exactly, which pack_frame checks.
  std::array<int, kBlocks> fixed{}, mant{}, skipbits{};
  std::array<uint8_t, kBlocks> skiple{};
  std::array<uint16_t, kBlocks> skipl{};
  int nauxbits = 0;
  // Combined SNR offset in fine steps. The header fields carry snr + 240 split into a coarse part
  // (divided by 16) and a fine part (the remainder): 16 gives 256, so coarse 16 and fine 0.
  int snr = 0;
  bool zero_alloc = false;
  // Packer.
  uint16_t* wp = nullptr;
  // Between calls acc holds the nbits lowest bits not yet stored, with nbits below 16, so adding
  // an item of up to 16 bits needs at most 31 bits.
  uint32_t acc = 0;
  int nbits = 0;
  int written_bits = 0;
};

// One global instance, so the module encodes one stream at a time and calls must not overlap. The
// test-mode accessors are captureless lambdas stored as plain function pointers, and they rely on
// this object being reachable without a context argument.
encoder_state g;
ac3enc_frame_report g_report;
ac3enc_frame_trace g_trace;

// Keeps the first text of a call, since later failures are mostly consequences of it, and returns
// false so that a caller can fail and leave in one statement.
bool fail(const char* text) {
  if (!*g.check) g.check = text;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Packer

void store_word(uint16_t w) {
  *g.wp++ = g.byte_swap ? static_cast<uint16_t>((w >> 8) | (w << 8)) : w;
}

// n bits (1 to 16) of v into the frame.
inline void put_bits(uint32_t v, int n) {
  // Masking v lets callers pass sign-extended mantissas. With 10 bits pending and an 8-bit item,
  // nbits becomes 18, the top 16 go out as a word and 2 stay in acc.
  g.acc = (g.acc << n) | (v & ((1u << n) - 1));
  g.nbits += n;
  g.written_bits += n;
  if (g.nbits >= 16) {
    g.nbits -= 16;
    store_word(static_cast<uint16_t>(g.acc >> g.nbits));
    g.acc &= (1u << g.nbits) - 1;
  }
}

// A width above 16 writes nothing and records the text; written_bits then falls short and
// pack_frame's total test rejects the frame. A width of 0 is accepted, which put_zeros relies on
// when its count is a multiple of 16.
inline void put(uint32_t v, int n) {
  if (n > 16) [[unlikely]] {
    fail("pk_subs:bitpac_rj: cannot pack items longer than 16 bits");
    return;
  }
  if (n > 0) put_bits(v, n);
}

void put_zeros(int n) {
  while (n >= 16) { put(0, 16); n -= 16; }
  put(0, n);
}

// Undoes the output byte order, so the CRCs run over the logical words whichever way round the
// buffer stores them.
uint16_t word_at(const uint16_t* p) {
  return g.byte_swap ? static_cast<uint16_t>((*p >> 8) | (*p << 8)) : *p;
}
void set_word(uint16_t* p, uint16_t w) {
  *p = g.byte_swap ? static_cast<uint16_t>((w >> 8) | (w << 8)) : w;
}

// ---------------------------------------------------------------------------------------------
// Transform

// Bit reversal of the FFT's input order, for 128 and 64 points.
template <int Bits>
constexpr std::array<uint8_t, (1 << Bits)> kBitReverse = [] {
  std::array<uint8_t, (1 << Bits)> r{};
  for (int i = 0; i < (1 << Bits); ++i) {
    int v = 0;
    // Bit b of the index moves to position Bits - 1 - b. For 7 bits, index 1 becomes 64 and index
    // 3 becomes 96.
    for (int b = 0; b < Bits; ++b) v |= ((i >> b) & 1) << (Bits - 1 - b);
    r[i] = static_cast<uint8_t>(v);
  }
  return r;
}();

// Radix-2 forward complex FFT of n points (64 or 128), halving every stage, in place on input
// already in bit-reversed order.
void fft(std::array<int32_t, 2>* x, int n) {
  // The root table has 128 entries, so a longer transform would have no twiddles to use; x is left
  // untouched in that case.
  if (n > 128) {
    fail("Unsupported FFT length");
    return;
  }
  const int rstep0 = 128 / n;
  for (int len = 2; len <= n; len <<= 1) {
    const int half = len >> 1;
    // Reduces to 128 / len whatever n is: for n = 64 and len = 8 it is 2 * 8 = 16. Both lengths
    // can therefore share one root table.
    const int rstep = rstep0 * (n / len);
    // Every butterfly of a stage is independent: one twiddle serves all the butterflies that
    // use it before the next is loaded.
    for (int j = 0; j < half; ++j) {
      const int64_t wr = ac3::kFftRoots128[j * rstep][0], wi = ac3::kFftRoots128[j * rstep][1];
      auto butterflies = [&](auto rotate) {
        for (int i = j; i < n; i += len) {
          auto& a = x[i];
          auto& b = x[i + half];
          int64_t tr, ti;
          rotate(b[0], b[1], tr, ti);
          // Widened to 64 bits so that the sum cannot overflow before it is halved. Halving at
          // each stage keeps the values inside 32 bits and leaves a total scale of 1 / n.
          const int64_t ar = a[0], ai = a[1];
          a[0] = static_cast<int32_t>((ar + tr) >> 1);
          a[1] = static_cast<int32_t>((ai + ti) >> 1);
          b[0] = static_cast<int32_t>((ar - tr) >> 1);
          b[1] = static_cast<int32_t>((ai - ti) >> 1);
        }
      };
      // Forward: multiply by conj(w). Twiddles on the axes and the diagonals (a quarter of the
      // roots, half the butterflies) need fewer products for the same result.
      if (wi == 0)
        butterflies([wr](int64_t br, int64_t bi, int64_t& tr, int64_t& ti) {
          tr = static_cast<int32_t>((br * wr) >> 31);
          ti = static_cast<int32_t>((bi * wr) >> 31);
        });
      else if (wr == 0)
        butterflies([wi](int64_t br, int64_t bi, int64_t& tr, int64_t& ti) {
          tr = static_cast<int32_t>((bi * wi) >> 31);
          ti = static_cast<int32_t>((-br * wi) >> 31);
        });
      else if (wr == wi)
        butterflies([wr](int64_t br, int64_t bi, int64_t& tr, int64_t& ti) {
          tr = static_cast<int32_t>(((br + bi) * wr) >> 31);
          ti = static_cast<int32_t>(((bi - br) * wr) >> 31);
        });
      else if (wr == -wi)
        butterflies([wi](int64_t br, int64_t bi, int64_t& tr, int64_t& ti) {
          tr = static_cast<int32_t>(((bi - br) * wi) >> 31);
          ti = static_cast<int32_t>((-(bi + br) * wi) >> 31);
        });
      else
        butterflies([wr, wi](int64_t br, int64_t bi, int64_t& tr, int64_t& ti) {
          tr = static_cast<int32_t>((br * wr + bi * wi) >> 31);
          ti = static_cast<int32_t>((bi * wr - br * wi) >> 31);
        });
    }
  }
}

// Q31 product rounded towards minus infinity by the arithmetic shift, without saturation.
int32_t mulw(int32_t s, int32_t w) { return static_cast<int32_t>((int64_t{s} * w) >> 31); }

// The first-half (from the older 256 samples) and second-half (newer samples) components of the
// transform input: the transpose of the decoder's windowing.
void fold_first(const int32_t* s, int32_t* a) {
  // Sample i is weighted by w[i], and each of the 256 samples contributes to exactly one of the
  // 128 outputs. For n = 0, a[64] takes samples 255 and 0 while a[63] takes samples 1 and 254. The
  // two loops' output ranges meet at 63 and 64, so n = 63 fills the ends a[127] and a[0].
  const auto& w = ac3::kWindow;
  for (int n = 0; n < 64; ++n) {
    a[64 + n] = fx::sub_sat(mulw(s[255 - 2 * n], w[255 - 2 * n]), mulw(s[2 * n], w[2 * n]));
    a[63 - n] = fx::sub_sat(mulw(s[2 * n + 1], w[2 * n + 1]), mulw(s[254 - 2 * n], w[254 - 2 * n]));
  }
}
void fold_second(const int32_t* s, int32_t* b) {
  // Here the window runs backwards: sample i is weighted by w[255 - i], the falling half for the
  // newer samples. Outputs are filled from both ends towards the middle, b[0] and b[127] first.
  const auto& w = ac3::kWindow;
  for (int n = 0; n < 64; ++n) {
    b[n] = fx::neg_sat(fx::add_sat(mulw(s[2 * n], w[255 - 2 * n]), mulw(s[255 - 2 * n], w[2 * n])));
    b[127 - n] = fx::add_sat(mulw(s[2 * n + 1], w[254 - 2 * n]), mulw(s[254 - 2 * n], w[2 * n + 1]));
  }
}

// v (256 quarter-y components) to coefficients: the transpose of the inverse rotation.
AC3ENC_PORTABLE void rotate_part(const int32_t* yr, const int32_t* yi, int n, int32_t* coef,
                                 int stride, int off) {
  // Three steps: rotate each complex input by its twiddle, run the n-point FFT, then rotate again
  // and deal the parts out as coefficients. The twiddle table and the bit-reversal table must both
  // match n, so 128 and 64 are the lengths this accepts.
  const auto* tw = n == 128 ? ac3::kTwiddle512.data() : ac3::kTwiddle256.data();
  const uint8_t* rev = n == 128 ? kBitReverse<7>.data() : kBitReverse<6>.data();
  // The pre-rotation writes straight into the FFT's bit-reversed input order.
  std::array<std::array<int32_t, 2>, 128> z;
  for (int k = 0; k < n; ++k) {
    const int64_t c = tw[k][0], s = tw[k][1];
    auto& d = z[rev[k]];
    // The shift by 32 instead of 31 halves the Q31 product, so the sum of two products fits in 32
    // bits.
    d[0] = static_cast<int32_t>((yr[k] * c + yi[k] * s) >> 32);
    d[1] = static_cast<int32_t>((yi[k] * c - yr[k] * s) >> 32);
  }
  fft(z.data(), n);
  for (int k = 0; k < n; ++k) {
    const int64_t c = tw[k][0], s = tw[k][1];
    const int64_t wr = (z[k][0] * c + z[k][1] * s) >> 31;
    const int64_t wi = (z[k][1] * c - z[k][0] * s) >> 31;
    // Scale: the halving FFT divided by n, the pre-rotation by 2; the decoder's inverse of these
    // coefficients gives back twice the conditioned input.
    const int sh = 1;
    // The parts of one output go to mirrored places: real parts fill the odd positions from the
    // top down and imaginary parts the even positions from the bottom up. For n = 128 and k = 0
    // these are coef[255] and coef[0]. With stride 2, the short transforms at off 0 and off 1
    // interleave, the first taking 254 and 0, the second 255 and 1.
    coef[off + (2 * n - 2 * k - 1) * stride] = fx::sat32(wr << sh);
    coef[off + 2 * k * stride] = fx::sat32(wi << sh);
  }
}

#if defined(__x86_64__)
// The same rotations and FFT four complex values at a time where the host has AVX2 (chosen when
// the program loads). Every product is the same 64-bit product, every sum wraps as the scalar
// one does and the halvings floor alike, so the coefficients are the same bit for bit.

// The twiddles of each FFT stage in the order its butterflies take them: stage len (8 to 128)
// uses roots j * 128 / len for j below len / 2, whatever the FFT length.
struct stage_roots {
  // The stages of 8, 16, 32, 64 and 128 points need 4 + 8 + 16 + 32 + 64 = 124 roots. Stored
  // consecutively, a stage can load four neighbouring roots at once instead of gathering them with
  // a stride.
  std::array<std::array<int32_t, 2>, 124> w;
  std::array<int, 8> at;  // first entry of stage log2(len)
};
const stage_roots& fft_stage_roots() {
  // Built on first use and then shared; the language makes the initialisation of a function-local
  // static safe against concurrent first calls.
  static const stage_roots r = [] {
    stage_roots t{};
    int k = 0;
    for (int lg = 3; lg <= 7; ++lg) {
      const int len = 1 << lg;
      t.at[lg] = k;
      for (int j = 0; j < len / 2; ++j) t.w[k++] = ac3::kFftRoots128[j * (128 / len)];
    }
    return t;
  }();
  return r;
}

// Butterflies on four pairs: b times conj(w) truncated to 32 bits, then floor((a +- t) / 2)
// computed inside 32-bit lanes.
AC3ENC_AVX2 inline void butterfly4(__m256i& a, __m256i& b, __m256i w) {
  // The 64-bit multiply reads just the low 32-bit word of each lane, so the imaginary parts are
  // shifted down into that place first.
  const __m256i bo = _mm256_srli_epi64(b, 32), wo = _mm256_srli_epi64(w, 32);
  const __m256i tr = _mm256_add_epi64(_mm256_mul_epi32(b, w), _mm256_mul_epi32(bo, wo));
  const __m256i ti = _mm256_sub_epi64(_mm256_mul_epi32(bo, w), _mm256_mul_epi32(b, wo));
  // Bits 31 to 62 of both products are wanted, the real one in the low word and the imaginary one
  // in the high word. Shifting one right by 31 and the other left by 1 puts them there, and the
  // blend picks the odd words from the second.
  const __m256i t = _mm256_blend_epi32(_mm256_srli_epi64(tr, 31), _mm256_slli_epi64(ti, 1), 0xAA);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i ah = _mm256_srai_epi32(a, 1), th = _mm256_srai_epi32(t, 1);
  // Halving before adding avoids the 33-bit sum, and the last term restores the carry lost when
  // both values are odd: for a = 5 and t = 3, 2 + 1 + 1 = 4.
  const __m256i sum =
      _mm256_add_epi32(_mm256_add_epi32(ah, th), _mm256_and_si256(_mm256_and_si256(a, t), one));
  // For the difference a borrow is lost when a is even and t is odd: for a = 4 and t = 3, 2 - 1 -
  // 1 = 0, which is floor(1 / 2).
  const __m256i dif =
      _mm256_sub_epi32(_mm256_sub_epi32(ah, th), _mm256_and_si256(_mm256_andnot_si256(a, t), one));
  a = sum;
  b = dif;
}

// Four complex values from value c on.
AC3ENC_AVX2 inline __m256i ld4(const int32_t* z, int c) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + 2 * c));
}
AC3ENC_AVX2 inline void st4(int32_t* z, int c, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + 2 * c), v);
}

// Expects bit-reversed input, and n must be a multiple of 8 because the first two stages work on
// blocks of eight complex values. Stages of 8 points and more have at least four butterflies side
// by side and need no shuffling.
AC3ENC_AVX2 void fft_avx2(int32_t* z, int n) {
  const auto& root = ac3::kFftRoots128;
  // Stages of 2 and 4 points: the pairs taken apart from two registers of four values.
  const __m256i w2 = _mm256_set1_epi64x(static_cast<int64_t>(static_cast<uint32_t>(root[0][0])) |
                                        (int64_t{root[0][1]} << 32));
  for (int c = 0; c < n; c += 8) {
    const __m256i v0 = ld4(z, c), v1 = ld4(z, c + 4);
    // The partners of the 2-point stage are neighbours, so a collects values 0, 4, 2, 6 and b
    // values 1, 5, 3, 7. The same unpack instructions applied to the results restore the original
    // order.
    __m256i a = _mm256_unpacklo_epi64(v0, v1), b = _mm256_unpackhi_epi64(v0, v1);
    butterfly4(a, b, w2);
    st4(z, c, _mm256_unpacklo_epi64(a, b));
    st4(z, c + 4, _mm256_unpackhi_epi64(a, b));
  }
  const __m256i w4 = _mm256_setr_epi32(root[0][0], root[0][1], root[32][0], root[32][1], root[0][0],
                                       root[0][1], root[32][0], root[32][1]);
  for (int c = 0; c < n; c += 8) {
    const __m256i v0 = ld4(z, c), v1 = ld4(z, c + 4);
    // For 4 points the partners are two apart: a receives values 0, 1, 4, 5 and b values 2, 3, 6,
    // 7. That is why w4 repeats the pair of roots 0 and 32.
    __m256i a = _mm256_permute2x128_si256(v0, v1, 0x20),
            b = _mm256_permute2x128_si256(v0, v1, 0x31);
    butterfly4(a, b, w4);
    st4(z, c, _mm256_permute2x128_si256(a, b, 0x20));
    st4(z, c + 4, _mm256_permute2x128_si256(a, b, 0x31));
  }
  const auto& sr = fft_stage_roots();
  for (int lg = 3; (1 << lg) <= n; ++lg) {
    const int len = 1 << lg, half = len / 2;
    const int32_t* w = sr.w[sr.at[lg]].data();
    for (int i = 0; i < n; i += len)
      for (int j = 0; j < half; j += 4) {
        __m256i a = ld4(z, i + j), b = ld4(z, i + j + half);
        butterfly4(a, b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * j)));
        st4(z, i + j, a);
        st4(z, i + j + half, b);
      }
  }
}

// (x >> 31) << 1 of four 64-bit x, saturated to 32 bits, in the low words.
AC3ENC_AVX2 inline __m256i doubled(__m256i x) {
  // x >> 31 may reach at most 2^30 - 1 before doubling leaves 32 bits, which makes 2^61 - 1 the
  // largest x accepted. At x = 2^61 the doubled value would be 2^31, so the lane takes INT32_MAX
  // instead.
  const __m256i hi = _mm256_set1_epi64x((int64_t{1} << 61) - 1),
                lo = _mm256_set1_epi64x(-(int64_t{1} << 61));
  // Shifting by 30 and clearing bit 0 is the same as shifting down by 31 and doubling. The order
  // matters: a plain shift by 30 would keep a bit that the scalar version drops.
  __m256i v = _mm256_and_si256(_mm256_srli_epi64(x, 30), _mm256_set1_epi64x(0xFFFFFFFE));
  v = _mm256_blendv_epi8(v, _mm256_set1_epi64x(INT32_MAX), _mm256_cmpgt_epi64(x, hi));
  return _mm256_blendv_epi8(v, _mm256_set1_epi64x(static_cast<uint32_t>(INT32_MIN)),
                            _mm256_cmpgt_epi64(lo, x));
}

AC3ENC_AVX2 void rotate_part(const int32_t* yr, const int32_t* yi, int n, int32_t* coef, int stride,
                             int off) {
  const auto* tw = n == 128 ? ac3::kTwiddle512.data() : ac3::kTwiddle256.data();
  const uint8_t* rev = n == 128 ? kBitReverse<7>.data() : kBitReverse<6>.data();
  // Aligned for the 32-byte aligned loads after the FFT, and twice n entries long because real and
  // imaginary parts alternate.
  alignas(32) std::array<int32_t, 256> z;
  for (int k = 0; k < n; k += 4) {
    const __m256i r =
        _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(yr + k)));
    const __m256i i =
        _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(yi + k)));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tw + k)),
                  s = _mm256_srli_epi64(c, 32);
    const __m256i d0 = _mm256_add_epi64(_mm256_mul_epi32(r, c), _mm256_mul_epi32(i, s));
    const __m256i d1 = _mm256_sub_epi64(_mm256_mul_epi32(i, c), _mm256_mul_epi32(r, s));
    // Takes the upper half of both products: the real part's is moved down, the imaginary part's
    // already sits in the high word.
    const __m256i d = _mm256_blend_epi32(_mm256_srli_epi64(d0, 32), d1, 0xAA);
    // The pre-rotation writes straight into the FFT's bit-reversed input order.
    std::memcpy(&z[2 * rev[k]], reinterpret_cast<const char*>(&d), 8);
    // AVX2 has no scatter store, so the four values are copied out one at a time to their reversed
    // positions.
    std::memcpy(&z[2 * rev[k + 1]], reinterpret_cast<const char*>(&d) + 8, 8);
    std::memcpy(&z[2 * rev[k + 2]], reinterpret_cast<const char*>(&d) + 16, 8);
    std::memcpy(&z[2 * rev[k + 3]], reinterpret_cast<const char*>(&d) + 24, 8);
  }
  fft_avx2(z.data(), n);
  for (int k = 0; k < n; k += 4) {
    const __m256i zz = _mm256_load_si256(reinterpret_cast<const __m256i*>(&z[2 * k]));
    const __m256i zi = _mm256_srli_epi64(zz, 32);
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tw + k)),
                  s = _mm256_srli_epi64(c, 32);
    const __m256i wr = doubled(_mm256_add_epi64(_mm256_mul_epi32(zz, c), _mm256_mul_epi32(zi, s)));
    const __m256i wi = doubled(_mm256_sub_epi64(_mm256_mul_epi32(zi, c), _mm256_mul_epi32(zz, s)));
    // The coefficients go to strided places in opposite directions, so they leave the registers
    // through memory and are placed one by one.
    alignas(32) int64_t r4[4], i4[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(r4), wr);
    _mm256_store_si256(reinterpret_cast<__m256i*>(i4), wi);
    for (int q = 0; q < 4; ++q) {
      coef[off + (2 * n - 2 * (k + q) - 1) * stride] = static_cast<int32_t>(r4[q]);
      coef[off + 2 * (k + q) * stride] = static_cast<int32_t>(i4[q]);
    }
  }
}
#endif

}  // namespace

// Stateless form of the transform: both 256-sample halves are passed in, whereas window_transform
// keeps the folded older half in the encoder state. The arithmetic is the same, so both give equal
// coefficients for equal conditioned samples. coef receives 256 values.
void ac3_enc_forward_transform(const int32_t* prev, const int32_t* cur, bool short_blocks, int32_t* coef) {
  std::array<int32_t, 256> v;
  fold_first(prev, v.data());
  fold_second(cur, v.data() + 128);
  if (!short_blocks) {
    std::array<int32_t, 128> yr, yi;
    // The long transform's 128 complex inputs take their real parts from v[0..63] and v[128..191]
    // and their imaginary parts from v[192..255] and v[64..127].
    for (int k = 0; k < 64; ++k) {
      yr[k] = v[k];
      yi[64 + k] = v[64 + k];
      yr[64 + k] = v[128 + k];
      yi[k] = v[192 + k];
    }
    rotate_part(yr.data(), yi.data(), 128, coef, 1, 0);
  } else {
    // Each short transform sees the folded values of one half: the first depends on the older
    // samples alone and the second on the newer ones alone.
    rotate_part(v.data(), v.data() + 64, 64, coef, 2, 0);
    rotate_part(v.data() + 128, v.data() + 192, 64, coef, 2, 1);
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// Analysis

// The analysis of one block and channel in its steps; each step leaves its results in the
// state, where the next one (and the test mode, step by step) finds them.

// Fetch and DC block: the conditioned samples of the block.
void fetch_block(int blk, int ch, int slot, const ac3enc_cmd_param& p) {
  // Samples are read with the caller's stride, so interleaved input works without a copy. The
  // filter state s carries over from the previous block, which means that each block has to be
  // fetched exactly once and in order.
  const int32_t* in = p.in[slot];
  const int stride = p.stride[slot];
  int32_t& s = g.dc[ch];
  for (int i = 0; i < 256; ++i) {
    const int32_t x = in[static_cast<size_t>(256 * blk + i) * stride];
    // The factor is just under one half, so conditioned samples sit at half the input scale and
    // leave headroom for the later filters. s is a slow running estimate of the offset, and each
    // sample moves it by about 0.00009 of the output.
    const int32_t v = fx::sub_sat(fx::mul_q31(x, 0x3FF80000), s);
    s = fx::add_sat(s, fx::mul_q31(v, 0x30000));
    g.cond[i] = v;
  }
}

// The largest saturated magnitude of n samples (a multiple of 8) and, with e, the sum of the
// squares of the samples shifted down by 4.
AC3ENC_PORTABLE int32_t peak_of(const int32_t* x, int n, int64_t* e) {
  int32_t mx = 0;
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    mx = std::max(mx, fx::abs_sat(x[i]));
    // With four bits dropped a square is at most 2^54, so 256 of them sum to at most 2^62 and fit
    // a signed 64-bit total.
    const int64_t v = x[i] >> 4;
    sum += v * v;
  }
  if (e) *e = sum;
  return mx;
}

#if defined(__x86_64__)
// The same eight samples at a time: magnitudes as unsigned values (the most negative sample's is
// 2^31, saturated once at the end), squares as 64-bit products of even and odd words.
AC3ENC_AVX2 int32_t peak_of(const int32_t* x, int n, int64_t* e) {
  // Even and odd words are summed separately because each widening multiply handles four of the
  // eight words; the two halves meet after the loop.
  __m256i mx = _mm256_setzero_si256(), se = _mm256_setzero_si256(), so = _mm256_setzero_si256();
  for (int i = 0; i < n; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    mx = _mm256_max_epu32(mx, _mm256_abs_epi32(v));
    if (e) {
      const __m256i q = _mm256_srai_epi32(v, 4), qo = _mm256_srli_epi64(q, 32);
      se = _mm256_add_epi64(se, _mm256_mul_epi32(q, q));
      so = _mm256_add_epi64(so, _mm256_mul_epi32(qo, qo));
    }
  }
  alignas(32) uint32_t m[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(m), mx);
  uint32_t top = 0;
  for (uint32_t v : m) top = std::max(top, v);
  if (e) {
    alignas(32) int64_t s[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(s), _mm256_add_epi64(se, so));
    *e = s[0] + s[1] + s[2] + s[3];
  }
  // The clamp turns the 2^31 magnitude of the most negative sample into 0x7FFFFFFF, matching
  // abs_sat in the portable version.
  return static_cast<int32_t>(std::min<uint32_t>(top, 0x7FFFFFFF));
}
#endif

// Peak (kept over two blocks) and energy of the conditioned samples.
void peak_energy(int blk, int ch, int slot) {
  // The doubling of peak and energy works on saturated values. A constant conditioned sample of
  // 2^30 (one half) gives squares of 2^52, a sum of 2^60, then 2^28 after the shift by 32 and 2^29
  // after doubling, which is 0.25 in Q31: the mean square.
  int64_t e = 0;
  const int32_t mx = peak_of(g.cond.data(), 256, &e);
  const int32_t peak = fx::shl_sat(mx, 1);
  // The long transform of this block also spans the previous block's samples, so the larger of the
  // two peaks describes its input. prev_peak takes this block's own peak, not the kept one, or an
  // old peak would never fade.
  const int32_t kept = std::max(peak, g.prev_peak[ch]);
  g.prev_peak[ch] = peak;
  g.kept[blk][ch] = kept;
  // A negative slot stands for no input, and then the per-slot peaks are left alone.
  if (slot >= 0) g.peaks[slot] = std::max<int16_t>(g.peaks[slot], static_cast<int16_t>(kept >> 16));
  g.energy[blk][ch] = fx::shl_sat(static_cast<int32_t>(std::min<int64_t>(e >> 32, INT32_MAX)), 1);
}

void gain_range(int blk, int ch) {
  // Turns the headroom of the kept peak into a 2-bit code: no or one free bit gives 0, two give 1,
  // three give 2, and four or more give 3.
  g.gainrng[blk][ch] = static_cast<uint8_t>(std::clamp(std::min(fx::norm32(g.kept[blk][ch]), 4) - 1, 0, 3));
}

// The detector's two high-pass sections over the conditioned samples, their states held in
// locals through the block.
void detector_filter(int ch) {
  // Two second-order sections in cascade: the output a of the first is the input of the second.
  // Each keeps two past outputs and two past inputs, and the write-back at the end must use the
  // same order as the load at the start.
  const int32_t* c = kDetector[g.fscod][0];
  const int32_t* d = kDetector[g.fscod][1];
  auto& st = g.det[ch];
  int64_t y1 = st[0], y2 = st[1], x1 = st[2], x2 = st[3];
  int64_t v1 = st[4], v2 = st[5], u1 = st[6], u2 = st[7];
  // The sections' outputs leave 32 bits only at the rails: one test on each chain.
  for (int i = 0; i < 256; ++i) {
    // Coefficients 0 and 3 are stored at half their value, since their true size can exceed the
    // Q31 range, and so their products are doubled. The doubling comes after the truncating shift;
    // moving it inside would change the low bit of the result.
    const int64_t x = g.cond[i];
    const int64_t a =
        fx::sat32_rare(2 * ((c[0] * y1) >> 31) - ((c[1] * y2) >> 31) + ((c[2] * x) >> 31) +
                       2 * ((c[3] * x1) >> 31) + ((c[4] * x2) >> 31));
    y2 = y1;
    y1 = a;
    x2 = x1;
    x1 = x;
    const int64_t v =
        fx::sat32_rare(2 * ((d[0] * v1) >> 31) - ((d[1] * v2) >> 31) + ((d[2] * a) >> 31) +
                       2 * ((d[3] * u1) >> 31) + ((d[4] * u2) >> 31));
    v2 = v1;
    v1 = v;
    u2 = u1;
    u1 = a;
    g.detbuf[i] = static_cast<int32_t>(v);
  }
  st = {static_cast<int32_t>(y1), static_cast<int32_t>(y2), static_cast<int32_t>(x1),
        static_cast<int32_t>(x2), static_cast<int32_t>(v1), static_cast<int32_t>(v2),
        static_cast<int32_t>(u1), static_cast<int32_t>(u2)};
}

// Three-level transient detection on the filtered block: the first flag and blksw.
void transient_detect(int blk, int ch) {
  // The filtered block is split into four, two and one segments, and each segment's peak is
  // compared with the peak of the segment before it at the same level. The first segment of each
  // level is compared with the last one of the previous block through seg_prev.
  const auto& f = g.detbuf;
  std::array<int32_t, 4> l3{};
  for (int k = 0; k < 4; ++k) l3[k] = peak_of(f.data() + 64 * k, 64, nullptr);
  const std::array<int32_t, 2> l2 = {std::max(l3[0], l3[1]), std::max(l3[2], l3[3])};
  const int32_t l1 = std::max(l2[0], l2[1]);
  auto test = [&](const int16_t* t) {
    bool hit = false;
    auto lvl = [&](int j, const int32_t* seg, int count) {
      int32_t prev = g.seg_prev[ch][j];
      for (int k = 0; k < count; ++k) {
        // A hit means that the new peak, scaled by the threshold, still exceeds the old one. At
        // level 2 with threshold 1638 (0.05), an old peak of 1000 and a new one of 25000 give 1250
        // > 1000, a hit; 15000 gives 750 and none.
        if (prev < fx::mul_q31_q15(seg[k], t[j])) hit = true;
        prev = seg[k];
      }
    };
    lvl(0, &l1, 1);
    lvl(1, l2.data(), 2);
    lvl(2, l3.data(), 4);
    return hit;
  };
  // Q15 fractions for levels 0, 1 and 2: 0.4, 0.25 and 0.15 for the sensitive test, 0.1, 0.075 and
  // 0.05 for the strict one. A larger fraction needs a smaller jump, so kT1 fires at 2.5 times the
  // old 256-sample peak and kT2 at 10 times.
  static constexpr int16_t kT1[3] = {13107, 8192, 4915};
  static constexpr int16_t kT2[3] = {3277, 2458, 1638};
  const int32_t energy = g.energy[blk][ch];
  const bool silent = l1 < 0x0032002D;
  const int32_t pe = g.prev_energy[ch];
  // The first flag also requires that the energy has hardly fallen, and the second that it has not
  // stayed above half of the new energy. trans1 merely asks for fresh exponents in
  // plan_strategies, while blksw switches the block to two short transforms.
  const bool t1 = test(kT1) && !silent && !(pe > fx::mul_q31(energy, 0x7FFF0000));
  const bool t2 = test(kT2) && !silent && !(pe > (energy >> 1));
  g.trans1[blk][ch] = t1;
  g.blksw[blk][ch] = t2;
  // History is replaced after both tests, because both compare with the previous block's values.
  g.prev_energy[ch] = energy;
  g.seg_prev[ch] = {l1, l2[1], l3[3]};
}

void no_transient_flag(int blk, int ch) {
  // Set when this block and the one before it both use the long transform. It must run once per
  // block after transient_detect, since it moves blksw into prev_blksw. pack_block sends the flag
  // in A/52's dither-flag position.
  g.notrans[blk][ch] = !g.blksw[blk][ch] && !g.prev_blksw[ch];
  g.prev_blksw[ch] = g.blksw[blk][ch];
}

// Window, fold and transform of the conditioned samples, long or two short by blksw.
void window_transform(int blk, int ch) {
  auto& v = g.xform;
  // The stored fold is copied out before the call two lines down overwrites it with this block's
  // fold for the next transform. Swapping those steps would feed the block its own samples twice.
  std::memcpy(v.data(), g.fold[ch].data(), 128 * sizeof(int32_t));
  fold_second(g.cond.data(), v.data() + 128);
  fold_first(g.cond.data(), g.fold[ch].data());
  int32_t* coef = g.work->coef[blk][ch].data();
  if (!g.blksw[blk][ch]) {
    std::array<int32_t, 128> yr, yi;
    for (int k = 0; k < 64; ++k) {
      yr[k] = v[k];
      yi[64 + k] = v[64 + k];
      yr[64 + k] = v[128 + k];
      yi[k] = v[192 + k];
    }
    rotate_part(yr.data(), yi.data(), 128, coef, 1, 0);
  } else {
    // Short blocks leave their two spectra interleaved in one 256-entry array, so the later stages
    // handle them like a long block.
    rotate_part(v.data(), v.data() + 64, 64, coef, 2, 0);
    rotate_part(v.data() + 128, v.data() + 192, 64, coef, 2, 1);
  }
}

// The order is a chain of dependencies: energy is needed by the detector, the detector's blksw by
// no_transient_flag and by the transform, and each step moves its own history forward once per
// block.
void analyse_block(int blk, int ch, int slot, const ac3enc_cmd_param& p) {
  fetch_block(blk, ch, slot, p);
  peak_energy(blk, ch, slot);
  gain_range(blk, ch);
  detector_filter(ch);
  transient_detect(blk, ch);
  no_transient_flag(blk, ch);
  window_transform(blk, ch);
}

// ---------------------------------------------------------------------------------------------
// Dynamic range

int32_t quietness(int32_t e) {
  // Approximates -log2(e) / 48 in Q31, so each halving of the energy (about 3 dB) adds 1 / 48 of
  // full scale. Zero energy counts as the quietest value. The shift count n gives the whole
  // halvings, and the quadratic covers the fraction of one: for m at one half it yields about
  // 0.248, and a twelfth of that is nearly 1 / 48, so neighbouring octaves join without a step.
  if (e <= 0) return 0x7FFFFFFF;
  const int n = fx::norm32(e);
  const int32_t m = e << n;
  const int32_t poly = fx::add_sat(fx::sub_sat(0x54D06BBE, fx::mul_q31(m, 0x7FC4E146)),
                                   fx::mul_q31(fx::mul_q31(m, m), 0x2B2A19AF));
  return static_cast<int32_t>(int64_t{n} * 0x02AAAAAB + fx::mul_q31(poly, 0x0AAAAAAB));
}

void dynamic_range() {
  // Path 0 serves the first channel, or both channels together in stereo; path 1 serves the second
  // programme of the dual-mono mode. For each block the level goes through a slow follower, a gate
  // and a second smoother, and ends as an 8-bit gain word. Both paths are visited in each frame so
  // that a disabled one is put back to its resting state.
  for (int path = 0; path < 2; ++path) {
    dyn_path& d = g.dyn[path];
    const bool on = path == 0 ? g.drc : (g.drc2 && g.acmod == 0);
    auto& words = path == 0 ? g.dynrng : g.dynrng2;
    auto& flags = path == 0 ? g.dynrnge : g.dynrng2e;
    d.lowest = 0x7FFF;
    if (!on) {
      // 0x1D42A5A1 is the quietest level the follower can take, and it maps to no gain reduction.
      // A path switched on later therefore starts from zero gain and not from old history.
      d = {0x1D42A5A1, 0x1D42A5A1, 0, false, 0, 0x7FFF};
      words.fill(0);
      flags.fill(0);
      continue;
    }
    d.gmin = 0;
    int32_t gmin = 0;
    uint8_t prev = 0;
    for (int b = 0; b < kBlocks; ++b) {
      int32_t e = g.energy[b][path == 0 ? 0 : 1];
      // Stereo follows the louder channel, so one gain word suits both.
      if (g.acmod == 2) e = std::max(e, g.energy[b][1]);
      int32_t x = quietness(e);
      d.lowest = std::min<int16_t>(d.lowest, static_cast<int16_t>(x >> 16));
      x = std::min(x, 0x1D42A5A1);
      // A louder block pulls l1 down by about 0.13 percent of the gap and starts a hold of 2000
      // blocks. While the hold runs, l1 does not rise towards a block more than about 6 dB
      // quieter; smaller rises close about 0.02 percent of the gap per block and do not use up the
      // hold.
      if (x < d.l1) {
        d.l1 = fx::add_sat(fx::mul_q31(x, 0x7FFFFFFF - 0x7FD3FE19), fx::mul_q31(d.l1, 0x7FD3FE19));
        d.hold = 2000;
      } else if (x - d.l1 < 0x0550A968 || d.hold == 0) {
        d.l1 = fx::add_sat(x, fx::mul_q31(d.l1 - x, 0x7FF9830E));
      } else {
        --d.hold;
      }
      // The gate opens when the block is about 10 dB louder than the slow level and closes once
      // the block is no louder than it; between those points it keeps its state. While open, l2
      // follows the block itself, so a sudden loud passage is not left waiting for l1.
      const int32_t diff = x - d.l1;
      if (diff <= -0x08DBC503) d.gate = true;
      else if (diff >= 0) d.gate = false;
      const int32_t v = d.gate ? x : d.l1;
      // Moves l2 by about 1.3 percent of the gap per block, which smooths the jump when the gate
      // switches between the two sources.
      d.l2 = fx::add_sat(v, fx::mul_q31(d.l2 - v, 0x7E4E7AB7));
      int32_t gain;
      // Gain runs in a straight line from -1 at 0x08000000 to 0 at 0x1D42A5A1. Halfway between
      // them the scaled product is 0.0625, the shift by 3 makes it 0.5, and subtracting one leaves
      // -0.5.
      if (d.l2 < 0x08000000) gain = fx::kMin32;
      else if (d.l2 > 0x1D42A5A1) gain = 0;
      else gain = fx::sub_sat(fx::shl_sat(fx::mul_q31(d.l2 - 0x08000000, 0x60546093), 3), fx::kMax32);
      gmin = std::min(gmin, gain);
      // Adds half a step before keeping the top eight bits: a gain of -0.5 becomes floor(-63.5) =
      // -64, stored as 0xC0, and a gain of 0 stays 0.
      const uint8_t code = static_cast<uint8_t>(fx::add_sat(gain, 0x800000) >> 24);
      words[b] = code;
      // Block 0 has no earlier word in its frame to repeat, and an absent word there means no
      // gain, so it is sent when non-zero. Later blocks send theirs on a change.
      flags[b] = b == 0 ? code != 0 : code != prev;
      prev = code;
    }
    d.gmin = gmin;
  }
  auto compr_of = [](int32_t gmin) {
    // Works in steps twice as coarse as the block words and subtracts 30 steps with rounding, as
    // 0x1D80 is 30 * 256 - 128. A gmin of 0 gives -7552 >> 8 = -30, or 0xE2, so a path with no
    // reduction still sends that word.
    return static_cast<uint8_t>((((gmin >> 17) - 0x1D80) >> 8) & 0xFF);
  };
  g.compr = compr_of(g.dyn[0].gmin);
  g.compr2 = compr_of(g.dyn[1].gmin);
}

// ---------------------------------------------------------------------------------------------
// Rematrixing and exponents

int quiet_measure(uint64_t s) {
  // Counts the leading zeros of the 64-bit sum, so a larger result means less energy and one step
  // is a factor of two. The count stops at 54, which gives an all-zero band 48. A sum of 2^40 has
  // 23 leading zeros and gives 17.
  const uint32_t hi = static_cast<uint32_t>(s >> 32), lo = static_cast<uint32_t>(s);
  auto clz = [](uint32_t v) { return v == 0 ? 32 : __builtin_clz(v); };
  int m = clz(hi);
  if (hi == 0) m += std::min(clz(lo), 22);
  return m - 6;
}

// First bins of the four rematrixing bands, with the end of the last. The smallest two-channel
// entry in kBandwidth is 5, which puts endmant at 133, so even the fourth band has bins and four
// flags are sent each time.
constexpr int kRematStart[5] = {13, 25, 37, 61, 253};

// The four measures of each band of block b (left, right, sum, difference); a block where the
// channels' transforms differ keeps its bands unmeasured and unrematrixed.
void remat_measure(int b) {
  // Fills remat_meas, which has room for one block only, so remat_decide must follow before the
  // next block is measured. It must also see the coefficients before remat_apply changes them.
  const auto& L = g.work->coef[b][0];
  const auto& Rr = g.work->coef[b][1];
  for (int band = 0; band < 4; ++band) {
    const int end = std::min(kRematStart[band + 1], g.endmant);
    uint64_t el = 0, er = 0, em = 0, es = 0;
    for (int i = kRematStart[band]; i < end; ++i) {
      // All four on the same scale (a quarter of the coefficient): M = L/2 + R/2 and
      // S = L/2 - R/2 shifted down like L and R.
      const int64_t l = L[i] >> 2, r = Rr[i] >> 2;
      const int64_t m = ((int64_t{L[i]} + Rr[i]) >> 1) >> 2,
                    s = ((int64_t{L[i]} - Rr[i]) >> 1) >> 2;
      el += l * l; er += r * r; em += m * m; es += s * s;
    }
    g.remat_meas[band] = {static_cast<int16_t>(quiet_measure(el)), static_cast<int16_t>(quiet_measure(er)),
                          static_cast<int16_t>(quiet_measure(em)), static_cast<int16_t>(quiet_measure(es))};
  }
}

// The flags of block b from its measures, with the previous block's flags as hysteresis.
void remat_decide(int b) {
  // A band is worth coding as sum and difference when the quieter of those two is quieter than the
  // quieter of left and right. With a = 10, a band that was off needs bm of at least 13 to switch
  // on, while one that was on stays on down to 11, which stops the flag from flickering.
  const auto& prev = b == 0 ? g.prev_remat : g.remat[b - 1];
  std::array<uint8_t, 4> flags{};
  // Sum and difference are bin by bin, so both channels must use the long transform. A refused
  // block stores zero flags, which also clears the hysteresis for the next block.
  const bool allowed = g.notrans[b][0] == g.notrans[b][1] && !g.blksw[b][0] && !g.blksw[b][1];
  for (int band = 0; band < 4 && allowed; ++band) {
    const auto& m = g.remat_meas[band];
    const int a = std::max(m[0], m[1]);
    const int bm = std::max(m[2], m[3]);
    flags[band] = prev[band] ? a < bm : a + 1 < bm - 1;
  }
  g.remat[b] = flags;
}

void remat_apply(int b) {
  // Rewrites the coefficients in place, so it may run once per block. Each input is halved first,
  // which keeps the sum in range; a decoder gets left and right back as the sum and the difference
  // of the two results.
  auto& L = g.work->coef[b][0];
  auto& Rr = g.work->coef[b][1];
  for (int band = 0; band < 4; ++band) {
    if (!g.remat[b][band]) continue;
    const int end = std::min(kRematStart[band + 1], g.endmant);
    for (int i = kRematStart[band]; i < end; ++i) {
      const int32_t l = L[i] >> 1, r = Rr[i] >> 1;
      L[i] = fx::add_sat(l, r);
      Rr[i] = fx::sub_sat(l, r);
    }
  }
}

// rematstr: block 0 always, later blocks when their flags change.
void remat_strategy() {
  // Compares neighbouring blocks, so it needs the flags of all six.
  for (int b = 0; b < kBlocks; ++b) g.rematstr[b] = b == 0 || g.remat[b] != g.remat[b - 1];
}

// The last block's flags are kept for the first block of the next frame, whose hysteresis
// continues from them.
void rematrix() {
  for (int b = 0; b < kBlocks; ++b) {
    remat_measure(b);
    remat_decide(b);
    remat_apply(b);
  }
  remat_strategy();
  g.prev_remat = g.remat[kBlocks - 1];
}

// Price of an exponent that differs by d from the block before: 0 and 1 are free, 2 costs 1, 3
// costs 2, and the largest difference, 24, costs 44.
constexpr int change_cost(int d) { return d <= 1 ? 0 : d == 2 ? 1 : 2 * (d - 2); }

// Exponent extraction: the normalisation of every coefficient, 24 at most.
void extract_exponents() {
  auto& W = *g.work;
  for (int b = 0; b < kBlocks; ++b)
    for (int ch = 0; ch < g.nch; ++ch) {
      const int32_t* c = W.coef[b][ch].data();
      uint8_t* e = W.exps[b][ch].data();
      // A zero coefficient has no leading bit to find, so it takes the limit of 24 directly.
      for (int i = 0; i < g.endmant; ++i) e[i] = static_cast<uint8_t>(c[i] == 0 ? 24 : std::min(fx::norm32(c[i]), 24));
    }
}

// Exponent strategy planning and mapping: which blocks get new sets, the strategies, each
// set's minimum over the blocks that reuse it, and the block that owns each set.
void plan_strategies() {
  // Block 0 must carry a set for each channel. Two more per channel are then granted in falling
  // priority: at short blocks, at the return to long blocks, at and shortly after weaker
  // transients, and finally where the spectrum changes most. Later steps rely on newexp, expstr
  // and setblk agreeing with one another.
  auto& W = *g.work;
  const int nch = g.nch;
  for (int b = 0; b < kBlocks; ++b)
    for (int ch = 0; ch < nch; ++ch) g.newexp[b][ch] = b == 0;
  // Two extra sets per channel: with block 0, at most three per channel and six in all.
  std::array<int, kMaxCh> budget{};
  budget.fill(2);
  // Refuses silently when the budget is spent or the block already has a set, so each caller can
  // ask freely and a set is not paid for twice.
  auto give = [&](int b, int ch) {
    if (budget[ch] <= 0 || g.newexp[b][ch]) return;
    g.newexp[b][ch] = 1;
    --budget[ch];
  };
  for (int b = 1; b < kBlocks; ++b)
    for (int ch = 0; ch < nch; ++ch)
      if (g.blksw[b][ch]) give(b, ch);
  for (int b = 5; b >= 1; --b)
    for (int ch = 0; ch < nch; ++ch)
      if (g.blksw[b - 1][ch] && !g.blksw[b][ch]) give(b, ch);
  for (int ch = 0; ch < nch; ++ch) {
    int last = -1;
    // last records a transient even when no set could be granted for it; the extra set two blocks
    // later separates the decay from the attack.
    for (int b = 1; b < kBlocks; ++b)
      if (g.trans1[b][ch]) { give(b, ch); last = b; }
    if (last >= 0 && last + 2 < kBlocks) give(last + 2, ch);
  }
  // The change measure looks at no more than the 128 lowest bins.
  const int n = std::min(g.endmant, 128);
  std::array<std::array<int, kMaxCh>, kBlocks> cost{};
  static constexpr auto kCost = [] {
    std::array<uint8_t, 25> t{};
    for (int d = 0; d < 25; ++d) t[d] = static_cast<uint8_t>(change_cost(d));
    return t;
  }();
  for (int ch = 0; ch < nch; ++ch) {
    std::array<int, 128> ref{};  // exponents 0 to 24, so differences 0 to 24
    for (int b = 0; b < kBlocks; ++b) {
      const uint8_t* e = W.exps[b][ch].data();
      if (g.newexp[b][ch]) {
        ref[0] = e[0];
        // Limits each exponent to two above its lower neighbour, as the coded form will, so
        // differences that cannot be coded do not count as change.
        for (int i = 1; i < n; ++i) ref[i] = std::min<int>(e[i], ref[i - 1] + 2);
        cost[b][ch] = 0;
        continue;
      }
      int sum = kCost[std::abs(e[0] - ref[0])];
      ref[0] = e[0];
      for (int i = 1; i < n; ++i) {
        const int lim = std::min<int>(e[i], ref[i - 1] + 2);
        // ref[i] still holds the previous block's value here while ref[i - 1] already holds this
        // block's, so the comparison has to come before the assignment. Each block is thus
        // measured against the one just before it, not against the last set sent.
        sum += kCost[std::abs(lim - ref[i])];
        ref[i] = lim;
      }
      cost[b][ch] = sum;
    }
  }
  for (;;) {
    int bb = -1, bc = -1, best = -1;
    for (int b = 1; b < kBlocks; ++b)
      for (int ch = 0; ch < nch; ++ch)
        if (budget[ch] > 0 && cost[b][ch] > best) { best = cost[b][ch]; bb = b; bc = ch; }
    // The threshold is about 0.77 per bin: for n = 128 the integer result is 98, so a total cost
    // of 99 earns a new set. Ties go to the earliest block, and the loop ends because each round
    // spends budget.
    if (bb < 0 || best <= n * 25199 / 32768) break;
    g.newexp[bb][bc] = 1;
    cost[bb][bc] = 0;
    --budget[bc];
  }
  // Strategies, runs and the minimum over each run.
  for (int ch = 0; ch < nch; ++ch) {
    int next_new = kBlocks;
    for (int b = kBlocks - 1; b >= 0; --b) {
      if (!g.newexp[b][ch]) { g.expstr[b][ch] = 0; continue; }
      const int run = next_new - b;
      // A set used for one block takes strategy 3 (groups of four bins), for two or three blocks
      // strategy 2 (pairs), and for longer strategy 1 (single bins). The longer a set lasts, the
      // more its finer resolution is worth. Scanning backwards gives the run length directly, and
      // code 0 means reuse.
      g.expstr[b][ch] = run == 1 ? 3 : run <= 3 ? 2 : 1;
      next_new = b;
    }
    for (int b = 0; b < kBlocks; ++b) {
      if (!g.newexp[b][ch]) continue;
      int end = b + 1;
      while (end < kBlocks && !g.newexp[end][ch]) ++end;
      // The minimum over the run keeps normalise_block from shifting any coefficient of any block
      // in it past full scale. gainrng is reduced in the same way because its code is sent only
      // together with a new set.
      uint8_t* e = W.exps[b][ch].data();
      uint8_t gr = g.gainrng[b][ch];
      for (int r = b + 1; r < end; ++r) {
        const uint8_t* o = W.exps[r][ch].data();
        for (int i = 0; i < g.endmant; ++i) e[i] = std::min(e[i], o[i]);
        gr = std::min(gr, g.gainrng[r][ch]);
      }
      for (int r = b; r < end; ++r) {
        g.gainrng[r][ch] = gr;
        g.setblk[r][ch] = b;
      }
    }
  }
  for (int b = 0; b < kBlocks; ++b) {
    // If either channel starts a set, the pointers of the whole block are computed again, as both
    // channels share the grouped mantissas.
    g.recompute[b] = b == 0;
    for (int ch = 0; ch < nch; ++ch) g.recompute[b] = g.recompute[b] || g.newexp[b][ch];
  }
}

// dfpe: each new set limited to A/52's differences of at most 2 per group, for its strategy.
void dfpe() {
  // Reduces the exponents to one value per group and then limits neighbouring groups to a
  // difference of 2. Every change is downwards: raising an exponent could push a normalised
  // coefficient out of range, while lowering one costs just precision.
  for (int ch = 0; ch < g.nch; ++ch) {
    for (int b = 0; b < kBlocks; ++b) {
      if (!g.newexp[b][ch]) continue;
      uint8_t* e = g.work->exps[b][ch].data();
      // Pre-processing for the strategy.
      const int gs = 1 << (g.expstr[b][ch] - 1);
      // The first exponent is separate, so endmant - 1 bins are grouped. That is 12 * (bw + 6), a
      // multiple of the 3, 6 or 12 bins a group word covers, so the last word is full: for endmant
      // 133 with groups of four there are 33 groups and 11 words.
      const int G = (g.endmant - 1 + gs - 1) / gs;
      std::array<int, 256> grp{};
      for (int k = 0; k < G; ++k) {
        int m = 24;
        for (int j = 0; j < gs; ++j) {
          const int i = 1 + k * gs + j;
          if (i < g.endmant) m = std::min<int>(m, e[i]);
        }
        grp[k] = m;
      }
      // The first exponent is sent in four bits, so it cannot exceed 15.
      int first = std::min<int>(e[0], 15);
      for (int k = 0; k < G; ++k) {
        const int prev = k == 0 ? first : grp[k - 1];
        if (grp[k] > prev + 2) grp[k] = prev + 2;
        else if (grp[k] < prev - 2) {
          // Lower the previous group (or the first exponent) and re-check backwards.
          int j = k;
          // A steep fall is fixed by lowering the values before it. With first = 10 and groups 8,
          // 8, 3, reaching the 3 lowers its neighbour to 5, the one before to 7 and the first
          // exponent to 9, giving 9, 7, 5, 3. The walk stops at the first pair that already fits.
          while (j >= 0) {
            const int pv = j == 0 ? first : grp[j - 1];
            if (grp[j] >= pv - 2) break;
            if (j == 0) { first = grp[0] + 2; break; }
            grp[j - 1] = grp[j] + 2;
            --j;
          }
        }
      }
      e[0] = static_cast<uint8_t>(first);
      for (int k = 0; k < G; ++k)
        for (int j = 0; j < gs; ++j) {
          const int i = 1 + k * gs + j;
          if (i < g.endmant) e[i] = static_cast<uint8_t>(grp[k]);
        }
      // block_fixed_bits charges seven bits for each of these words, so dfpe must run before
      // xbitcnt.
      g.ngrps[b][ch] = (G + 2) / 3;
    }
  }
}

// Each step consumes the previous one's result: raw exponents, then shared minima per run, then
// codable sets.
void plan_exponents() {
  extract_exponents();
  plan_strategies();
  dfpe();
}

// ---------------------------------------------------------------------------------------------
// Bit allocation

constexpr int kBapBits[16] = {0, 0, 0, 3, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};
// Bits of a mantissa item by pointer: a group's word, at its first member, for 1, 2 and 4.
constexpr uint8_t kItemBits[16] = {0, 5, 7, 3, 7, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

// These codes have to equal the ones pack_block writes into block 0, including the 4 sent beside
// each channel's fine offset. If the two differed, a decoder would derive other pointers and
// misread the mantissas.
ac3::bit_alloc_params ba_params() {
  ac3::bit_alloc_params p;
  p.fscod = g.fscod;
  p.sdcycod = 2; p.fdcycod = 1; p.sgaincod = 1; p.dbpbcod = 2; p.floorcod = 7; p.fgaincod = 4;
  return p;
}

// The masks depend on the exponents but not on the SNR offset, so they are computed once here, and
// the search in allocate repeats just the step that turns them into pointers.
void compute_masks() {
  const auto p = ba_params();
  for (int b = 0; b < kBlocks; ++b)
    for (int ch = 0; ch < g.nch; ++ch)
      if (g.newexp[b][ch])
        ac3::bit_alloc_mask(g.work->exps[b][ch].data(), 0, g.endmant, p, nullptr,
                            g.work->psd[b][ch].data(), g.work->mask[b][ch].data());
}

// Must mirror pack_block field by field, apart from the skip length, the skip bytes and the
// mantissas. A later stereo block with nothing new takes 15 bits: 5 for block switch, dither and
// gain flags, 1 for coupling, 1 for rematrixing, 4 for strategies and 4 for the remaining flags.
int block_fixed_bits(int b) {
  const int n = g.nch;
  int bits = 2 * n + 1 + (g.dynrnge[b] ? 8 : 0);
  if (g.acmod == 0) bits += 1 + (g.dynrng2e[b] ? 8 : 0);
  bits += 1 + (b == 0 ? 1 : 0);
  if (g.acmod == 2) bits += 1 + (g.rematstr[b] ? 4 : 0);
  bits += 2 * n;
  for (int ch = 0; ch < n; ++ch)
    if (g.newexp[b][ch]) bits += 6 + 4 + 7 * g.ngrps[b][ch] + 2;
  bits += 1 + (b == 0 ? 11 : 0);
  bits += 1 + (b == 0 ? 6 + 7 * n : 0);
  bits += 2;
  return bits;
}

// Rebuilds the offset from its coarse and fine parts as a decoder does. For s = -48 the parts are
// 12 and 0, which gives (-3 * 16) * 4 = -192, four times s.
int snroffset_of(int s) {
  const int c = (s + 240) / 16, f = (s + 240) % 16;
  return (((c - 15) << 4) + f) << 2;
}

// Mantissa bits of block b at offset s (computes its pointers).
int block_mant_bits(int b, int s) {
  std::array<int, 16> counts{};
  for (int ch = 0; ch < g.nch; ++ch) {
    uint8_t* bap = g.work->bap[b][ch].data();
    // At -240 both transmitted parts are zero, which in A/52 means no mantissas at all, so the
    // pointers are cleared instead of computed.
    if (s == -240) {
      std::fill(bap, bap + g.endmant, 0);
      continue;
    }
    const int sb = g.setblk[b][ch];
    ac3::bit_alloc_bap(g.work->psd[sb][ch].data(), g.work->mask[sb][ch].data(), 0, g.endmant,
                       snroffset_of(s), 7, bap, counts.data());
  }
  // Grouped mantissas are charged per started group: four bins with pointer 1 need two groups and
  // 10 bits. The counts cover both channels together because quantise_block lets a group run from
  // one channel into the next, but not into the next block.
  int bits = (counts[1] + 2) / 3 * 5 + (counts[2] + 2) / 3 * 7 + (counts[4] + 1) / 2 * 7;
  for (int p = 3; p < 16; ++p)
    if (p != 4) bits += counts[p] * kBapBits[p];
  return bits;
}

// Evaluates offset s: mantissa bits, skip fields and aux bits; returns the margin.
int evaluate(int s, int frame_bits, int rest0) {
  // Leaves the pointers, mantissa counts, skip fields and aux bits for s in the state, so they
  // describe whichever offset was evaluated last. A negative result means that s does not fit, and
  // a failed trial has its skips and aux bits cleared.
  int rest = rest0;
  bool fits = true;
  for (int b = 0; b < kBlocks; ++b) {
    // A block without new sets has the same exponents and offset as the block before, so its count
    // and pointers are copied.
    g.mant[b] = (b == 0 || g.recompute[b]) ? block_mant_bits(b, s) : g.mant[b - 1];
    if (!g.recompute[b] && b > 0) {
      for (int ch = 0; ch < g.nch; ++ch) g.work->bap[b][ch] = g.work->bap[b - 1][ch];
    }
    rest -= g.mant[b];
    if (rest < 0) fits = false;
  }
  g.skiple.fill(0);
  g.skipl.fill(0);
  g.skipbits.fill(0);
  g.nauxbits = 0;
  if (!fits) return -1;
  const int after_mant = rest;
  // One sixth of the frame, rounded: 12288 bits give 2048.
  const int64_t sixth = (int64_t{frame_bits} * 0x15555555 + (1u << 30)) >> 31;
  int used = g.header_bits;
  int free_bits = rest;
  for (int b = 0; b < kBlocks; ++b) {
    used += g.fixed[b] + g.mant[b];
    // Spare bits are placed as skip bytes so that each block ends near its even share of the
    // frame. That keeps the early blocks from finishing too soon and leaves fewer bits for the aux
    // field at the end.
    const int target = static_cast<int>(sixth * (b + 1));
    int room = std::min(target - used, free_bits);
    if (room >= 9) {
      // The length field takes nine bits, which also limits it to 511 bytes. Room of 30 bits gives
      // (30 - 9) / 8 = 2 bytes and uses 25; room of 9 gives an empty skip field.
      const int sk = std::min((room - 9) / 8, 511);
      g.skiple[b] = 1;
      g.skipl[b] = static_cast<uint16_t>(sk);
      g.skipbits[b] = 9 + 8 * sk;
      free_bits -= g.skipbits[b];
      used += g.skipbits[b];
    }
  }
  g.nauxbits = free_bits;
  // A/52 wants blocks 0 and 1 inside the first 5/8 of the frame, and the last block's mantissas
  // with the aux data inside the rest. The 18 bits are the two closing flags and the second CRC.
  const int bits58 = g.words58 * 16, bits38 = frame_bits - bits58;
  int margin = after_mant;
  margin = std::min(margin, bits58 - (g.header_bits + g.fixed[0] + g.fixed[1] + g.skipbits[0] +
                                      g.skipbits[1] + g.mant[0] + g.mant[1]));
  margin = std::min(margin, bits38 - (g.mant[5] + g.nauxbits + 18));
  return margin;
}

// xbitcnt: the fixed bits of every block and the bits left for mantissas, skips and aux data.
bool xbitcnt() {
  const int frame_bits = g.frame_words * 16;
  // Eighteen bits are reserved at the end of the frame: the auxdatae and crcrsv flags and crc2.
  int fixed_total = g.header_bits + 18;
  for (int b = 0; b < kBlocks; ++b) fixed_total += (g.fixed[b] = block_fixed_bits(b));
  g.rest = frame_bits - fixed_total;
  // encode_frame recognises the xbitcnt prefix of these texts and reports that the frame is too
  // small instead of an internal failure, so the prefix has to stay.
  if (g.rest < 0) return fail("xbitcnt: Data rate too low to pass all of fixed bit data");
  if (g.header_bits + g.fixed[0] + g.fixed[1] > g.words58 * 16)
    return fail("xbitcnt: Fixed data in first two blocks exceeds 5/8 of frame");
  if (18 > frame_bits - g.words58 * 16) return fail("xbitcnt: Aux data exceeds 3/8 of frame");
  return true;
}

// Searches for the highest offset whose frame fits, starting at -48. lower and upper bracket the
// answer, and each step is a bisection limited to 64 either way. After the first trial at most
// seven follow, so an upward run of 16, 80, 144 and so on ends at 400 at the latest.
bool allocate() {
  if (!xbitcnt()) return false;
  const int frame_bits = g.frame_words * 16;
  const int rest = g.rest;
  int lower, upper, best = -1000, s = -48;
  g_trace.ntrials = 0;
  auto trial = [&](int v) {
    // At most eight trials are made, so the nine trace entries are enough.
    if (g_trace.ntrials < 9) g_trace.trials[g_trace.ntrials++] = static_cast<int16_t>(v);
    return evaluate(v, frame_bits, rest) >= 0;
  };
  int next;
  if (trial(s)) {
    best = s; lower = s; upper = 784;
    next = std::min((lower + 784) / 2, s + 64);
  } else {
    upper = s; lower = -240;
    next = std::max((-48 - 240) / 2, s - 64);
  }
  for (int t = 0; t < 7 && upper - lower > 1; ++t) {
    s = next;
    if (trial(s)) { lower = s; best = s; } else { upper = s; }
    if (upper - lower <= 1) break;
    next = (lower + upper) / 2;
    next = std::clamp(next, s - 64, s + 64);
    // Keeps the next trial strictly between the bounds after the step limit, so that no offset is
    // tried twice.
    if (next <= lower) next = lower + 1;
    if (next >= upper) next = upper - 1;
  }
  if (best > -1000) {
    // The last trial's pointers, skips and aux bits stand when it was the best.
    if (best != s && evaluate(best, frame_bits, rest) < 0)
      return fail("gbita_e: incorrect last snr offset");
    g.snr = best;
    g.zero_alloc = best == -240;
  } else {
    // No offset fits: no mantissas, the rest spent as skip fields and aux bits.
    g.snr = -240;
    g.zero_alloc = true;
    for (int b = 0; b < kBlocks; ++b) {
      g.mant[b] = 0;
      for (int ch = 0; ch < g.nch; ++ch) g.work->bap[b][ch].fill(0);
    }
    g.skiple.fill(0);
    g.skipl.fill(0);
    g.skipbits.fill(0);
    // The fixed bits are known to fit, because xbitcnt has passed, so the remainder is padding and
    // is spread by the same rule as in evaluate.
    int free_bits = rest;
    const int64_t sixth = (int64_t{frame_bits} * 0x15555555 + (1u << 30)) >> 31;
    int used = g.header_bits;
    for (int b = 0; b < kBlocks; ++b) {
      used += g.fixed[b];
      const int room = std::min(static_cast<int>(sixth * (b + 1)) - used, free_bits);
      if (room >= 9) {
        const int sk = std::min((room - 9) / 8, 511);
        g.skiple[b] = 1; g.skipl[b] = static_cast<uint16_t>(sk); g.skipbits[b] = 9 + 8 * sk;
        free_bits -= g.skipbits[b];
        used += g.skipbits[b];
      }
    }
    g.nauxbits = free_bits;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Quantisation and packing

int quant_sym(int32_t x, int levels) {
  // Maps the full signed range onto the range from 0 to levels - 1 with equal steps. Zero lands on
  // the middle code: for three levels, 2^30 * 3 >> 31 = 1. The clamp covers the ends.
  const int64_t u = (x >> 1) + 0x40000000LL;
  return std::clamp(static_cast<int>((u * levels) >> 31), 0, levels - 1);
}

// Normalisation: each coefficient of block b shifted up by its exponent (of the set it uses).
void normalise_block(int b) {
  // Reads the exponents of the set's owner but the coefficients of this block. The shift cannot
  // overflow, as the set holds the minimum over its run and dfpe only lowers it. The result lives
  // in one shared buffer, so quantise_block must follow before another block is normalised.
  for (int ch = 0; ch < g.nch; ++ch) {
    const uint8_t* e = g.work->exps[g.setblk[b][ch]][ch].data();
    const int32_t* c = g.work->coef[b][ch].data();
    int32_t* x = g.work->norm[ch].data();
    for (int i = 0; i < g.endmant; ++i) x[i] = fx::shl(c[i], e[i]);
  }
}

// fmtexps: the differential exponents of block b's new sets as 7-bit group words.
bool format_exponents(int b) {
  for (int ch = 0; ch < g.nch; ++ch) {
    g.nexpwords[ch] = 0;
    if (!g.expstr[b][ch]) continue;
    const uint8_t* e = g.work->exps[b][ch].data();
    const int gs = 1 << (g.expstr[b][ch] - 1);
    const int G = (g.endmant - 1 + gs - 1) / gs;
    int prev = e[0];
    std::array<int, 3> d{};
    int nd = 0;
    for (int k = 0; k < G; ++k) {
      // After dfpe all bins of a group are equal, so its first bin speaks for it.
      const int v = e[1 + k * gs];
      const int diff = v - prev;
      // dfpe already guarantees this range, but the test mode can write arbitrary exponents from 0
      // to 24 and then run this step alone.
      if (diff < -2) return fail("fmtexps: differential exp too small");
      if (diff > 2) return fail("fmtexps: differential exp too big");
      d[nd++] = diff + 2;
      prev = v;
      if (nd == 3 || k == G - 1) {
        while (nd < 3) d[nd++] = 2;
        // Three differences, each moved to the range 0 to 4, form a base-5 number. No change at
        // all gives 2, 2, 2 and the word 62; the largest word is 124, which fits seven bits.
        const int word = 25 * d[0] + 5 * d[1] + d[2];
        if (word > 124) return fail("fmtexps: expacc too large");
        g.expwords[ch][g.nexpwords[ch]++] = static_cast<uint8_t>(word);
        nd = 0;
      }
    }
  }
  return true;
}

// Quantisation of block b's normalised coefficients; the grouped quantisers share their groups
// across channels, and a group's code is kept at its first member.
void quantise_block(int b) {
  // An open group remembers where its first member sits, since the word is sent at that place
  // although it is known only once the last member arrives.
  struct group { int count = 0; int ch = -1, bin = -1; int codes[3]{}; };
  std::array<group, 3> grp{};  // pointers 1, 2, 4
  auto& q = g.work->qmant[b];
  auto flush = [&](int gi, int nmem, int zero) {
    group& gr = grp[gi];
    // Missing members of a group are filled with the code for zero, which is 1, 2 or 5 depending
    // on the quantiser.
    for (int k = gr.count; k < nmem; ++k) gr.codes[k] = zero;
    // Codes become digits in base 3, 5 or 11. Three zero coefficients with pointer 1 have codes 1,
    // 1, 1 and give 9 + 3 + 1 = 13.
    int word = gi == 0 ? 9 * gr.codes[0] + 3 * gr.codes[1] + gr.codes[2]
             : gi == 1 ? 25 * gr.codes[0] + 5 * gr.codes[1] + gr.codes[2]
                       : 11 * gr.codes[0] + gr.codes[1];
    q[gr.ch][gr.bin] = static_cast<int16_t>(word);
    gr.count = 0;
  };
  for (int ch = 0; ch < g.nch; ++ch) {
    const uint8_t* bap = g.work->bap[b][ch].data();
    const int32_t* xs = g.work->norm[ch].data();
    uint8_t* width = g.itembits[ch].data();
    for (int i = 0; i < g.endmant; ++i) {
      const int p = bap[i] & 15;
      const int32_t x = xs[i];
      q[ch][i] = 0;
      width[i] = kItemBits[p];
      if (p == 0) continue;
      if (p == 1 || p == 2 || p == 4) {
        const int gi = p == 1 ? 0 : p == 2 ? 1 : 2;
        const int levels = p == 1 ? 3 : p == 2 ? 5 : 11;
        const int nmem = p == 4 ? 2 : 3;
        group& gr = grp[gi];
        if (gr.count == 0) {
          gr.ch = ch;
          gr.bin = i;
        } else {
          // Later members take no bits of their own; the packer sees a zero width and moves on.
          width[i] = 0;
        }
        gr.codes[gr.count++] = quant_sym(x, levels);
        if (gr.count == nmem) flush(gi, nmem, 0);
        continue;
      }
      if (p == 3) { q[ch][i] = static_cast<int16_t>(quant_sym(x, 7)); continue; }
      if (p == 5) { q[ch][i] = static_cast<int16_t>(quant_sym(x, 15)); continue; }
      const int nb = kBapBits[p];
      // Rounds by adding half a step, saturates, and keeps the top nb bits as a signed value. With
      // nb = 5, x = 2^30 gives (2^30 + 2^26) >> 27 = 8. Negative results are cut to nb bits when
      // they are packed.
      const int32_t r = fx::add_sat(x, static_cast<int32_t>(1u << (31 - nb)));
      q[ch][i] = static_cast<int16_t>(r >> (32 - nb));
    }
  }
  // Groups left open close with the block, which matches the rounding up in block_mant_bits.
  if (grp[0].count) flush(0, 3, 1);
  if (grp[1].count) flush(1, 3, 2);
  if (grp[2].count) flush(2, 2, 5);
}

bool pack_block(int b) {
  const int n = g.nch;
  // The exponent words and mantissa codes are prepared before the first bit is written. The puts
  // then follow A/52's field order, and each must have its counterpart in block_fixed_bits.
  if (!format_exponents(b)) return false;
  normalise_block(b);
  quantise_block(b);
  for (int ch = 0; ch < n; ++ch) put(g.blksw[b][ch], 1);
  for (int ch = 0; ch < n; ++ch) put(g.notrans[b][ch], 1);
  put(g.dynrnge[b], 1);
  if (g.dynrnge[b]) put(g.dynrng[b], 8);
  if (g.acmod == 0) {
    put(g.dynrng2e[b], 1);
    if (g.dynrng2e[b]) put(g.dynrng2[b], 8);
  }
  // Block 0 states that coupling is not in use; later blocks say that nothing has changed.
  if (b == 0) { put(1, 1); put(0, 1); } else { put(0, 1); }
  if (g.acmod == 2) {
    put(g.rematstr[b], 1);
    if (g.rematstr[b])
      for (int k = 0; k < 4; ++k) put(g.remat[b][k], 1);
  }
  for (int ch = 0; ch < n; ++ch) put(g.expstr[b][ch], 2);
  // The bandwidth codes of both channels come before any channel's exponents, so the two loops
  // cannot be merged.
  for (int ch = 0; ch < n; ++ch)
    if (g.expstr[b][ch]) put(static_cast<uint32_t>(4 * g.bw), 6);
  for (int ch = 0; ch < n; ++ch) {
    if (!g.expstr[b][ch]) continue;
    put(g.work->exps[b][ch][0], 4);
    for (int k = 0; k < g.nexpwords[ch]; ++k) put(g.expwords[ch][k], 7);
    put(g.gainrng[b][ch], 2);
  }
  put(b == 0, 1);  // baie
  // The same codes as in ba_params, in the order slow decay, fast decay, slow gain, dB per bit and
  // floor.
  if (b == 0) { put(2, 2); put(1, 2); put(1, 2); put(2, 2); put(7, 3); }
  put(b == 0, 1);  // snroffste
  if (b == 0) {
    const int c = g.zero_alloc ? 0 : (g.snr + 240) / 16, f = g.zero_alloc ? 0 : (g.snr + 240) % 16;
    put(static_cast<uint32_t>(c), 6);
    // Each channel repeats the one shared fine offset and is followed by its fast gain code.
    for (int ch = 0; ch < n; ++ch) { put(static_cast<uint32_t>(f), 4); put(4, 3); }
  }
  put(0, 1);  // deltbaie
  put(g.skiple[b], 1);
  if (g.skiple[b]) {
    put(g.skipl[b], 9);
    put_zeros(8 * g.skipl[b]);
  }
  // Mantissas in bin order; a group's code goes out at its first member.
  const auto& q = g.work->qmant[b];
  const int before = g.written_bits;
  // Without a branch on the pointer, a coin toss on sound: a group's later member (or pointer
  // 0) is an item of no bits.
  uint32_t acc = g.acc;
  // The accumulator is held in locals during the loop and written back after it, so put must not
  // be called in between.
  int nbits = g.nbits, total = 0;
  for (int ch = 0; ch < n; ++ch) {
    const uint8_t* width = g.itembits[ch].data();
    const int16_t* qc = q[ch].data();
    for (int i = 0; i < g.endmant; ++i) {
      const int w = width[i];
      // A width of 0 makes the mask 0 and leaves the accumulator as it was.
      acc = (acc << w) | (static_cast<uint16_t>(qc[i]) & ((1u << w) - 1));
      nbits += w;
      total += w;
      if (nbits >= 16) {
        nbits -= 16;
        store_word(static_cast<uint16_t>(acc >> nbits));
        acc &= (1u << nbits) - 1;
      }
    }
  }
  g.acc = acc;
  g.nbits = nbits;
  g.written_bits += total;
  // Ties the packer to the plan: a mismatch means that the pointers, the group count or the
  // exponents changed after allocate.
  if (g.written_bits - before != g.mant[b]) return fail("mcall: usedbits not equal to mantbits");
  return true;
}

// Writes the same number of bits for a given acmod whatever the field values, which lets
// encode_frame call it once just to measure the header. The total is 73 bits for mono, 75 for
// stereo and 89 for dual mono, which repeats the level fields for its second programme.
void write_header() {
  put(ac3::kSyncWord, 16);
  // Room for crc1, which write_crcs fills in once the frame is complete.
  put(0, 16);
  put(static_cast<uint32_t>(g.fscod), 2);
  put(static_cast<uint32_t>(g.frmsizecod), 6);
  put(4, 5);   // bsid
  put(0, 3);   // bsmod
  put(static_cast<uint32_t>(g.acmod), 3);
  if (g.acmod == 2) put(0, 2);
  put(0, 1);   // lfeon
  put(31, 5);
  put(1, 1);
  put(g.compr, 8);
  put(0, 1);
  put(0, 1);
  if (g.acmod == 0) {
    put(31, 5);
    put(1, 1);
    put(g.compr2, 8);
    put(0, 1);
    put(0, 1);
  }
  put(0, 1);  // copyrightb
  put(1, 1);  // origbs
  put(0, 1);
  put(0, 1);
  put(0, 1);  // addbsie
}

// Needs the finished frame with both CRC words still zero. crc1 stands in front of the data it
// protects, so its value is found by running the register backwards from zero at the end of the
// region; whatever is left on arrival at word 1 is the value that brings a decoder's register to
// zero.
void write_crcs(uint16_t* frame) {
  // crc1: backwards through the inverse table over words 1 .. 5/8 - 1, word 1 zero.
  static constexpr auto kInv = [] {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      uint32_t c = static_cast<uint32_t>(i);
      // Undoes one shift of the CRC with polynomial 0x8005. A forward step that applied the
      // polynomial leaves a low bit of 1, so that bit tells whether to remove it: for c = 1, (1 ^
      // 0x8005) >> 1 with the top bit put back is 0xC002.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0xC002u : 0u);
      t[i] = static_cast<uint16_t>(c);
    }
    return t;
  }();
  uint32_t r = 0;
  for (int w = g.words58 - 1; w >= 1; --w) {
    const uint16_t v = word_at(frame + w);
    // Going backwards, the low byte of each word comes first.
    for (int byte : {v & 0xFF, v >> 8}) r = (r >> 8) ^ (static_cast<uint32_t>(byte) << 8) ^ kInv[r & 0xFF];
  }
  set_word(frame + 1, static_cast<uint16_t>(r));
  // crc2: forward over words 5/8 .. last, last word zero.
  uint16_t reg = 0;
  // The zero last word is included because its 16 bits flush the register, so the result can be
  // stored in that place directly.
  for (int w = g.words58; w < g.frame_words; ++w) {
    const uint16_t v = word_at(frame + w);
    const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    reg = ac3::crc16(reg, bytes);
  }
  set_word(frame + g.frame_words - 1, reg);
}

// The whole frame from its start: header, six blocks, aux padding, both CRCs.
bool pack_frame() {
  if (!g.out) return fail("auxdat_e: no frame buffer");
  // Starts again at the beginning of the buffer and overwrites the header that encode_frame wrote
  // for measuring.
  g.wp = g.out;
  g.acc = 0;
  g.nbits = 0;
  g.written_bits = 0;
  write_header();
  for (int b = 0; b < kBlocks; ++b)
    if (!pack_block(b)) return false;
  put_zeros(g.nauxbits);
  put(0, 1);  // auxdatae
  put(0, 1);  // crcrsv
  // By now all but crc2 must be written. A total that is off, or bits still pending, means that
  // some field was counted differently from the way it was packed.
  if (g.written_bits != g.frame_words * 16 - 16 || g.nbits != 0)
    return fail("auxdat_e: error while packing frame");
  put(0, 16);
  write_crcs(g.out);
  return true;
}

int16_t encode_frame(const ac3enc_cmd_param& p) {
  // Input slots per acmod: the two-channel modes read slots 0 and 2, mono reads slot 1, and -1
  // marks a channel that does not exist.
  static constexpr int kSlots[3][2] = {{0, 2}, {1, -1}, {0, 2}};
  // All six blocks are analysed first because the gain words, exponent runs and bit search look at
  // the whole frame. Blocks form the outer loop, so each channel's history advances in time order.
  for (int b = 0; b < kBlocks; ++b)
    for (int ch = 0; ch < g.nch; ++ch) analyse_block(b, ch, kSlots[g.acmod][ch], p);
  dynamic_range();
  // Rematrixing changes the coefficients, so it has to come before the exponents are taken from
  // them.
  if (g.acmod == 2) rematrix();
  plan_exponents();
  compute_masks();
  // A trial run of the header into the output buffer, to learn header_bits for the budget. The
  // compression words must already exist, but their values do not affect the length.
  g.wp = g.out;
  g.acc = 0;
  g.nbits = 0;
  g.written_bits = 0;
  write_header();
  g.header_bits = g.written_bits;
  if (!allocate()) return *g.check && std::strncmp(g.check, "xbitcnt", 7) == 0 ? AC3ENC_NO_FIT : AC3ENC_CHECK_FAILED;
  if (!pack_frame()) return AC3ENC_CHECK_FAILED;
  // Copied after a successful frame; apart from the trial list, a failed one leaves the previous
  // trace in place.
  for (int b = 0; b < kBlocks; ++b)
    for (int ch = 0; ch < 2; ++ch) {
      g_trace.blksw[b][ch] = g.blksw[b][ch];
      g_trace.notransient[b][ch] = g.notrans[b][ch];
      g_trace.gainrng[b][ch] = g.gainrng[b][ch];
      g_trace.chexpstr[b][ch] = g.expstr[b][ch];
    }
  for (int b = 0; b < kBlocks; ++b) {
    g_trace.dynrng[b] = g.dynrng[b];
    g_trace.dynrnge[b] = g.dynrnge[b];
    g_trace.skiple[b] = g.skiple[b];
    g_trace.skipl[b] = g.skipl[b];
    for (int k = 0; k < 4; ++k) g_trace.rematflg[b][k] = g.acmod == 2 ? g.remat[b][k] : 0;
  }
  g_trace.compr = g.compr;
  g_trace.snr = static_cast<int16_t>(g.snr);
  g_trace.nauxbits = static_cast<int16_t>(g.nauxbits);
  return AC3ENC_OK;
}

// Clears just the history that passes from frame to frame; intake and the analysis rebuild the
// rest. The gain followers start at their quietest level, which means no reduction.
void one_time_reset() {
  g.dc.fill(0);
  g.prev_peak.fill(0);
  g.prev_energy.fill(0);
  for (auto& d : g.det) d.fill(0);
  for (auto& s : g.seg_prev) s.fill(0);
  g.prev_blksw.fill(0);
  for (auto& f : g.fold) f.fill(0);
  g.prev_remat.fill(0);
  for (auto& d : g.dyn) d = {0x1D42A5A1, 0x1D42A5A1, 0, false, 0, 0x7FFF};
  g.initialised = true;
}

// Parameter intake and frame set-up; a refused intake reads no table.
int16_t intake(const ac3enc_cmd_param& p, uint16_t mode, uint16_t frmsize) {
  int16_t status = 0;
  // Layout of mode: bits 0 to 2 are acmod, bit 10 the second gain control, bit 11 the first, and
  // bits 12 and 13 fscod. The size code sits in bits 8 to 13 of frmsize.
  g.acmod = mode & 7;
  g.drc = (mode >> 11) & 1;
  g.drc2 = (mode >> 10) & 1;
  g.fscod = (mode >> 12) & 3;
  g.frmsizecod = (frmsize >> 8) & 63;
  g.out = p.out;
  // A bad acmod replaces a bad fscod as the reported status, and the size code is judged only when
  // both are good.
  if (g.fscod == 3) status = AC3ENC_BAD_FSCOD;
  if (g.acmod >= 3) status = AC3ENC_BAD_ACMOD;
  if (status == 0 && g.frmsizecod >= 38) status = AC3ENC_REFUSED;
  // The reported values are reset even when the request will be refused, so the report does not
  // show the previous frame's numbers.
  g.peaks.fill(0);
  g.bw = 0;
  g.frame_words = 0;
  g.dyn[0].lowest = g.dyn[1].lowest = 0x7FFF;
  g.dyn[0].gmin = g.dyn[1].gmin = 0;
  g.compr = g.compr2 = 0;
  if (status == 0) {
    g.nch = g.acmod == 1 ? 1 : 2;
    const int8_t e = kBandwidth[g.fscod][g.frmsizecod / 2][g.acmod == 1 ? 0 : 1];
    if (e < 0) {
      status = AC3ENC_REFUSED;
    } else {
      g.bw = e;
      // A/52 counts 73 + 3 * code bins, and the code sent is 4 * bw.
      g.endmant = 3 * 4 * g.bw + 73;
      g.frame_words = ac3::kFrameWords[g.frmsizecod][g.fscod];
      // Adds the truncated half and the truncated eighth, which is not the same as truncating 5/8:
      // a frame of 557 words gives 278 + 69 = 347, not 348.
      g.words58 = g.frame_words / 2 + g.frame_words / 8;
    }
  }
  if (status == 0 && (!g.work || !g.out || !p.in || !p.stride)) {
    fail("no work area bound");
    status = AC3ENC_CHECK_FAILED;
  }
  return status;
}

void fill_report(bool coded, const ac3enc_cmd_param& p) {
  // Runs after refused and failed frames too; these report zero words and the start of the output
  // buffer. After a coded frame, end points at the last word written, the one that holds crc2.
  g_report.size = 8;
  g_report.frame_words = coded ? static_cast<uint16_t>(g.frame_words) : 0;
  g_report.end = coded ? g.wp - 1 : p.out;
  g_report.bw_index = static_cast<uint16_t>(g.bw);
  g_report.peaks = g.peaks.data();
  auto low_byte = [](int16_t m) { return static_cast<uint16_t>((m >> 7) & 0xFF); };
  // Moves the signed gain step to an unsigned byte: no reduction reads 0x80 and the deepest reads
  // 0. In dual mono the second programme takes the upper byte of each of these words.
  auto gain_byte = [](int32_t gm) { return static_cast<uint16_t>(((fx::add_sat(gm, 0x800000) >> 24) + 0x80) & 0xFF); };
  g_report.loudness = static_cast<uint16_t>(low_byte(g.dyn[0].lowest) | (g.acmod == 0 ? low_byte(g.dyn[1].lowest) << 8 : 0));
  g_report.gain = static_cast<uint16_t>(gain_byte(g.dyn[0].gmin) | (g.acmod == 0 ? gain_byte(g.dyn[1].gmin) << 8 : 0));
  g_report.compr = static_cast<uint16_t>(((g.compr + 0x80) & 0xFF) | (g.acmod == 0 ? ((g.compr2 + 0x80) & 0xFF) << 8 : 0));
}

// Status of the last normal encode call; the test mode's record read returns it.
int16_t g_last_status = 0;

// ---------------------------------------------------------------------------------------------
// SIP test mode

uint16_t word_crc(const uint16_t* w, int n) {
  // Feeds the high byte of each word first, in the packet's own word order, independent of the
  // frame's byte-swap setting.
  uint16_t reg = 0;
  for (int i = 0; i < n; ++i) {
    const uint8_t b[2] = {static_cast<uint8_t>(w[i] >> 8), static_cast<uint8_t>(w[i])};
    reg = ac3::crc16(reg, b);
  }
  // The register form feeds bytes in at the bottom: two zero bytes finish the CRC of the words.
  const uint8_t z[2] = {0, 0};
  return ac3::crc16(reg, z);
}

// One variable of the test mode: element count, item size and element access.
struct sip_var {
  // count is the limit for sip's range check, so get and set may assume a valid index.
  int count;
  bool wide;   // 32-bit items (fraction data)
  int32_t (*get)(int);
  void (*set)(int, int32_t);
};

// Flattens a block-by-channel array, so index 7 is block 3, channel 1. The setter casts to the
// element type of the field.
#define SIP_BC(field)                                                                            \
  sip_var{kBlocks * kMaxCh, false, [](int i) { return static_cast<int32_t>(g.field[i / kMaxCh][i % kMaxCh]); }, \
          [](int i, int32_t v) { g.field[i / kMaxCh][i % kMaxCh] = static_cast<std::remove_reference_t<decltype(g.field[0][0])>>(v); }}
#define SIP_B(field)                                                                             \
  sip_var{kBlocks, false, [](int i) { return static_cast<int32_t>(g.field[i]); },                \
          [](int i, int32_t v) { g.field[i] = static_cast<std::remove_reference_t<decltype(g.field[0])>>(v); }}
#define SIP_S(field)                                                                             \
  sip_var{1, false, [](int) { return static_cast<int32_t>(g.field); },                           \
          [](int, int32_t v) { g.field = static_cast<decltype(g.field)>(v); }}

// Block and channel for the single-step tests. Their setters clamp them to 0 to 5 and 0 to 1, so
// sip_test can use them as indices directly.
int g_test_block = 0, g_test_channel = 0;

// Restores what plan_strategies derives from the strategies after a test write has changed one.
// Block 0 always owns a set, so the look back to block b - 1 stays inside the array.
void rebuild_slots() {
  for (int ch = 0; ch < kMaxCh; ++ch)
    for (int b = 0; b < kBlocks; ++b) {
      g.newexp[b][ch] = b == 0 || g.expstr[b][ch] != 0;
      g.setblk[b][ch] = g.newexp[b][ch] ? b : g.setblk[b - 1][ch];
    }
}

// Writes are clamped to lo and hi because later steps use values such as pointers and exponents to
// index tables and as shift counts.
#define SIP_ARR3(arr, d1, d2, d3, lo, hi)                                                          \
  sip_var{(d1) * (d2) * (d3), false,                                                             \
          [](int i) { return static_cast<int32_t>(arr[i / ((d2) * (d3))][(i / (d3)) % (d2)][i % (d3)]); }, \
          [](int i, int32_t v) {                                                                 \
            arr[i / ((d2) * (d3))][(i / (d3)) % (d2)][i % (d3)] =                                \
                static_cast<std::remove_reference_t<decltype(arr[0][0][0])>>(std::clamp<int32_t>(v, lo, hi)); }}

// The position in this table is the variable number a request carries. kInWork and slot_addressed
// in sip refer to the same positions, so an entry inserted in the middle would break them as well
// as the callers. The accessors look up g.work at each call, so the table may be built before an
// area is bound.
const sip_var* sip_variable(int n) {
  static const sip_var kNone{0, false, nullptr, nullptr};
  static const sip_var vars[48] = {
      SIP_S(acmod),
      SIP_ARR3(g.work->bap, kBlocks, kMaxCh, 256, 0, 15),
      sip_var{1, false, [](int) { return static_cast<int32_t>(g_test_block); }, [](int, int32_t v) { g_test_block = std::clamp(v, 0, 5); }},
      SIP_BC(blksw),
      SIP_S(header_bits),
      sip_var{1, false, [](int) { return static_cast<int32_t>(g_test_channel); }, [](int, int32_t v) { g_test_channel = std::clamp(v, 0, 1); }},
      sip_var{kBlocks * kMaxCh, false, [](int) { return static_cast<int32_t>(4 * g.bw); }, [](int, int32_t) {}},
      sip_var{kBlocks * kMaxCh, false, [](int i) { return static_cast<int32_t>(g.expstr[i / 2][i % 2]); },
              [](int i, int32_t v) { g.expstr[i / 2][i % 2] = static_cast<uint8_t>(v & 3); rebuild_slots(); }},
      SIP_S(compr),
      sip_var{kBlocks, false, [](int) { return static_cast<int32_t>(g.zero_alloc ? 0 : (g.snr + 240) / 16); }, [](int, int32_t) {}},
      SIP_BC(notrans), SIP_B(dynrng), SIP_B(dynrnge),
      SIP_ARR3(g.work->mask, kBlocks, kMaxCh, 50, INT16_MIN, INT16_MAX),
      sip_var{kBlocks * kMaxCh, false, [](int) { return static_cast<int32_t>(g.endmant); }, [](int, int32_t) {}},
      SIP_ARR3(g.work->exps, kBlocks, kMaxCh, 256, 0, 24),
      SIP_ARR3(g.work->exps, kBlocks, kMaxCh, 256, 0, 24),
      sip_var{512, true, [](int i) { return i < 256 ? g.cond[i] : g.detbuf[i - 256]; },
              [](int i, int32_t v) { (i < 256 ? g.cond[i] : g.detbuf[i - 256]) = v; }},
      SIP_B(fixed), SIP_S(frmsizecod), SIP_S(fscod),
      sip_var{kBlocks * kMaxCh, false, [](int) { return static_cast<int32_t>(g.zero_alloc ? 0 : (g.snr + 240) % 16); }, [](int, int32_t) {}},
      SIP_BC(gainrng),
      SIP_ARR3(g.work->mask, kBlocks, kMaxCh, 50, INT16_MIN, INT16_MAX),
      SIP_B(mant),
      sip_var{kBlocks * kMaxCh, true, [](int i) { return g.kept[i / kMaxCh][i % kMaxCh]; },
              [](int i, int32_t v) { g.kept[i / kMaxCh][i % kMaxCh] = v; }},
      SIP_S(rest),
      SIP_B(recompute),
      sip_var{kBlocks * kMaxCh, false, [](int i) { return static_cast<int32_t>(g.setblk[i / kMaxCh][i % kMaxCh]); },
              [](int i, int32_t v) { g.setblk[i / kMaxCh][i % kMaxCh] = std::clamp(v, 0, i / kMaxCh); }},
      SIP_BC(ngrps),
      sip_var{256, true, [](int i) { return g.cond[i]; }, [](int i, int32_t v) { g.cond[i] = v; }},
      SIP_BC(energy),
      kNone,   // reserved: answered apart
      SIP_ARR3(g.work->exps, kBlocks, kMaxCh, 256, 0, 24),
      sip_var{16, false, [](int i) { return static_cast<int32_t>(g.remat_meas[i / 4][i % 4]); },
              [](int i, int32_t v) { g.remat_meas[i / 4][i % 4] = static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }},
      sip_var{kBlocks * 4, false, [](int i) { return static_cast<int32_t>(g.remat[i / 4][i % 4]); },
              [](int i, int32_t v) { g.remat[i / 4][i % 4] = static_cast<uint8_t>(v & 1); }},
      SIP_B(rematstr), SIP_B(skipbits), SIP_B(skipl), SIP_B(skiple),
      sip_var{kBlocks * kMaxCh * 256, true,
              [](int i) { return g.work->coef[i / 512][(i / 256) % 2][i % 256]; },
              [](int i, int32_t v) { g.work->coef[i / 512][(i / 256) % 2][i % 256] = v; }},
      SIP_ARR3(g.work->qmant, kBlocks, kMaxCh, 256, INT16_MIN, INT16_MAX),
      SIP_BC(trans1),
      sip_var{256, true, [](int i) { return g.xform[i]; }, [](int i, int32_t v) { g.xform[i] = v; }},
      SIP_S(nauxbits), SIP_S(compr2), SIP_B(dynrng2), SIP_B(dynrng2e),
  };
  if (n < 0 || n >= 48) return nullptr;
  return &vars[n];
}

// Bit packing of items into 16-bit words (or out of them) for the test packets.
struct item_packer {
  // Packs most significant bit first. Items longer than 16 bits are split from the top, so acc
  // keeps fewer than 16 bits between rounds.
  uint16_t* w;
  uint32_t acc = 0;
  int nbits = 0;
  void put(uint32_t v, int n) {
    while (n > 0) {
      const int take = std::min(n, 16);
      const uint32_t part = (v >> (n - take)) & ((1u << take) - 1);
      acc = (acc << take) | part;
      nbits += take;
      n -= take;
      if (nbits >= 16) { nbits -= 16; *w++ = static_cast<uint16_t>(acc >> nbits); acc &= (1u << nbits) - 1; }
    }
  }
  // Pads the last word with zeros on the right.
  void flush() { if (nbits) { *w++ = static_cast<uint16_t>(acc << (16 - nbits)); nbits = 0; acc = 0; } }
};
// Reads most significant bit first and does no bounds check; sip compares the payload with the
// packet length before it uses this.
struct item_reader {
  const uint16_t* w;
  int pos = 0;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((w[pos / 16] >> (15 - pos % 16)) & 1);
    return v;
  }
};

// The five-word answer: length, echoed command, result, a zero and the CRC. Result 0 means done, 1
// a failed request, 2 a variable or range that is not available, and 3 a bad packet length.
void reply_short(uint16_t* rep, uint16_t cmd, uint16_t result) {
  rep[0] = 5; rep[1] = cmd; rep[2] = result; rep[3] = 0;
  rep[4] = word_crc(rep, 4);
}

// Runs one encoder step on the state as the earlier steps and writes left it. No step prepares its
// own input except 8, 24 and 25, which take in the parameters first, and 18, which computes the
// masks. The caller is therefore responsible for the order.
int16_t sip_test(int test, const ac3enc_cmd_param& p) {
  static constexpr int kSlots[3][2] = {{0, 2}, {1, -1}, {0, 2}};
  if (test >= 26) {
    fail("Illegal requested function test");
    return AC3ENC_CHECK_FAILED;
  }
  // Test 0 clears history alone and needs no work area.
  if (test != 0 && !g.work) {
    fail("no work area bound");
    return AC3ENC_CHECK_FAILED;
  }
  // The single-block steps work on the test block and channel with the state as it stands.
  const int tb = g_test_block, tc = g_test_channel;
  // In mono the second test channel does not exist, and its steps succeed without doing anything.
  const bool have_ch = tc < g.nch;
  const bool stereo = g.acmod == 2;
  switch (test) {
    case 0:
      one_time_reset();
      return 0;
    case 1:
      if (!p.in || !p.stride) {
        fail("no input for the test block");
        return AC3ENC_CHECK_FAILED;
      }
      if (have_ch && p.in[kSlots[g.acmod][tc]]) fetch_block(tb, tc, kSlots[g.acmod][tc], p);
      return 0;
    case 2: if (have_ch) peak_energy(tb, tc, kSlots[g.acmod][tc]); return 0;
    case 3: if (have_ch) gain_range(tb, tc); return 0;
    case 4: if (have_ch) detector_filter(tc); return 0;
    case 5: if (have_ch) transient_detect(tb, tc); return 0;
    case 6: if (have_ch) no_transient_flag(tb, tc); return 0;
    case 7: if (have_ch) window_transform(tb, tc); return 0;
    case 8: {
      if (int16_t st = intake(p, p.mode, p.frmsize)) return st;
      for (int b = 0; b < kBlocks; ++b)
        for (int ch = 0; ch < g.nch; ++ch) analyse_block(b, ch, kSlots[g.acmod][ch], p);
      return 0;
    }
    case 9: dynamic_range(); return 0;
    case 10: if (stereo) remat_measure(tb); return 0;
    case 11: if (stereo) remat_decide(tb); return 0;
    case 12: if (stereo) remat_apply(tb); return 0;
    case 13: if (stereo) remat_strategy(); return 0;
    case 14: extract_exponents(); return 0;
    case 15: plan_strategies(); return 0;
    case 16: dfpe(); return 0;
    case 17: compute_masks(); return 0;
    case 18:
      compute_masks();
      return allocate() ? 0 : AC3ENC_CHECK_FAILED;
    case 19: return xbitcnt() ? 0 : AC3ENC_CHECK_FAILED;
    case 20: normalise_block(tb); return 0;
    case 21: return format_exponents(tb) ? 0 : AC3ENC_CHECK_FAILED;
    case 22: quantise_block(tb); return 0;
    case 23: return pack_frame() ? 0 : AC3ENC_CHECK_FAILED;
    default: {  // 24, 25
      if (int16_t st = intake(p, p.mode, p.frmsize)) return st;
      const int16_t st = encode_frame(p);
      fill_report(st == 0, p);
      // Takes effect only when nothing more specific has been recorded, since fail keeps the first
      // text.
      if (st) fail("Error out_stat error in test code.");
      return st;
    }
  }
}

// Handles one request packet; returns the status of the call.
int16_t sip(const uint16_t* req, uint16_t* rep, const ac3enc_cmd_param& p, int16_t status) {
  // A request is its length in words, a command, eleven more header and payload words or none, and
  // a CRC in the last word. The length is checked first because it says where the CRC is. An
  // incoming status is passed back unless the request itself fails.
  const uint16_t len = req[0], cmd = req[1];
  if (len >= 256 || len < 2) {
    reply_short(rep, cmd, 3);
    return status;
  }
  if (word_crc(req, len - 1) != req[len - 1]) {
    fail("Test packet crc failed");
    reply_short(rep, cmd, 1);
    return AC3ENC_CHECK_FAILED;
  }
  // The top two bits give the kind (0 runs a test, 2 writes, 3 reads), the next seven the test
  // number and the low seven the variable.
  const int kind = cmd >> 14, test = (cmd >> 7) & 0x7F, var = cmd & 0x7F;
  if (kind == 1) {
    fail("Illegal test number for test mode.");
    reply_short(rep, cmd, 1);
    return AC3ENC_CHECK_FAILED;
  }
  if (kind == 0) {
    const int16_t st = sip_test(test, p);
    reply_short(rep, cmd, st == 0 ? 0 : 1);
    return st ? st : status;
  }
  const bool write = kind == 2;
  if (len < 13) {
    fail(write ? "Incorrect frame size for SIP write in test mode." : "Incorrect frame size for SIP read in test mode.");
    reply_short(rep, cmd, 1);
    return AC3ENC_CHECK_FAILED;
  }
  const int size = req[3], width = req[4], type = req[11], items = req[12];
  // Variable 127 is not a table entry but a whole record: a write delivers frame parameters, a
  // read returns the report. Its header must match the expected shape exactly, and the first
  // mismatch decides the text.
  if (var == 127) {
    const int want_len = write ? 26 : 14, want_size = write ? 21 : 9, want_items = write ? 12 : 21;
    const char* bad = nullptr;
    if (len != want_len) bad = write ? "Incorrect frame size for SIP write in test mode." : "Incorrect frame size for SIP read in test mode.";
    else if (size != want_size) bad = write ? "Incorrect data size for SIP write in test mode." : "Incorrect data size for SIP read in test mode.";
    else if (width != 16) bad = write ? "Incorrect data width for SIP write in test mode." : "Incorrect data width for SIP read in test mode.";
    else if (req[5] || req[6] || req[7]) bad = write ? "Incorrect buffer index for SIP write in test mode." : "Incorrect buffer index for SIP read in test mode.";
    else if (req[8] != 1 || req[9] != 1 || req[10] != want_items) bad = write ? "Incorrect buffer dimension for SIP write in test mode." : "Incorrect buffer dimension for SIP read in test mode.";
    else if (type != 0) bad = write ? "Incorrect data type for SIP write in test mode." : "Incorrect data type for SIP read in test mode.";
    else if (items != want_items) bad = write ? "Incorrect payload size for SIP write in test mode." : "Incorrect payload size for SIP read in test mode.";
    if (bad) {
      fail(bad);
      reply_short(rep, cmd, 1);
      return AC3ENC_CHECK_FAILED;
    }
    if (write) {
      // The payload starts at word 13, with mode as its fifth word and frmsize as its eighth. The
      // reply confirms the packet, while intake's verdict is returned as the status.
      const int16_t st = intake(p, req[13 + 4], req[13 + 7]);
      reply_short(rep, cmd, 0);
      return st;
    }
    const uint16_t rec[21] = {8, static_cast<uint16_t>(g.frame_words), 0, static_cast<uint16_t>(g.bw), 0,
                              g_report.loudness, g_report.gain, g_report.compr, kAc3EncLibWord,
                              static_cast<uint16_t>(g_last_status),
                              static_cast<uint16_t>(g.peaks[0]), static_cast<uint16_t>(g.peaks[1]),
                              static_cast<uint16_t>(g.peaks[2]), static_cast<uint16_t>(g.peaks[3]),
                              static_cast<uint16_t>(g.peaks[4]), static_cast<uint16_t>(g.peaks[5]),
                              static_cast<uint16_t>(g.acmod), static_cast<uint16_t>(g.fscod),
                              static_cast<uint16_t>(g.frmsizecod), 0, static_cast<uint16_t>(g.drc + 2 * g.drc2)};
    // Thirteen header words, 21 record words and the CRC make 35.
    const int rlen = 14 + 21;
    rep[0] = static_cast<uint16_t>(rlen); rep[1] = cmd; rep[2] = 0; rep[3] = static_cast<uint16_t>(rlen - 5);
    for (int i = 4; i <= 11; ++i) rep[i] = req[i];
    rep[12] = 21;
    for (int i = 0; i < 21; ++i) rep[13 + i] = rec[i];
    rep[rlen - 1] = word_crc(rep, rlen - 1);
    return status;
  }
  if (var == 32 && !(type == 2 && !write)) {
    fail("Test mode attempt to access reserved data variable.");
    reply_short(rep, cmd, 1);
    return AC3ENC_CHECK_FAILED;
  }
  // The reserved variable's one use: reading the frame output buffer.
  static const sip_var kFrameOut{1920, false, [](int i) { return static_cast<int32_t>(g.out[i]); }, nullptr};
  const sip_var* v = var == 32 ? (g.out ? &kFrameOut : nullptr) : sip_variable(var);
  // One bit per table position that reads from or writes to the work area, so those requests are
  // turned away while none is bound.
  static constexpr uint64_t kInWork = (1ull << 1) | (1ull << 13) | (1ull << 15) | (1ull << 16) | (1ull << 23) |
                                      (1ull << 33) | (1ull << 40) | (1ull << 41);
  if (!v || !v->get || (((kInWork >> var) & 1) && !g.work)) {
    reply_short(rep, cmd, 2);
    return status;
  }
  if (type >= 3) {
    fail(write ? "Incorrect data type for data write in test mode." : "Incorrect data type for data read in test mode.");
    reply_short(rep, cmd, 1);
    return AC3ENC_CHECK_FAILED;
  }
  // Slot-addressed variables: the first two indices name a block and channel, and stand for the
  // exponent set that block and channel use.
  const int sub = (cmd >> 7) & 0x7F;
  const bool slot_addressed = var == 1 || var == 16 || var == 23 || var == 33 ||
                              (var == 15 && (write ? (sub == 0x11 || sub == 0x12 || sub == 0x14 || sub == 0x15)
                                                   : (sub == 0x10 || sub == 0x14)));
  uint16_t idx5 = req[5];
  if (slot_addressed) {
    if (req[5] >= kBlocks || req[6] >= kMaxCh) {
      reply_short(rep, cmd, 2);
      return status;
    }
    // Replaces the block by the one that owns its exponent set, because the arrays of a reusing
    // block do not hold the values in use.
    idx5 = static_cast<uint16_t>(g.setblk[req[5]][req[6]]);
  }
  // The transform's arrays are addressed in rows of 256 whatever the request says.
  const int64_t dim10 = (var == 40 || var == 41) ? 256 : req[10];
  const int maxw = type == 1 ? 48 : 16;
  if (width <= 0 || width > maxw) {
    fail(type == 1 ? "pk_subs:bitpac_fract: cannot pack items longer than 48 bits"
                   : "pk_subs:bitpac_rj: cannot pack items longer than 16 bits");
    reply_short(rep, cmd, 1);
    return AC3ENC_CHECK_FAILED;
  }
  // Element range inside the variable, and a reply that fits 255 words: otherwise result 2 and
  // nothing read or written.
  const int64_t first = int64_t{idx5} * req[9] * dim10 + int64_t{req[6]} * dim10 + req[7];
  const int rounding = type == 1 ? 12 : 15;
  const int64_t rlen = 14 + (int64_t{items} * width + rounding) / 16;
  if ((!write && rlen > 255) || first < 0 || first + items > v->count ||
      (write && 13 + (int64_t{items} * width + 15) / 16 > len - 1)) {
    reply_short(rep, cmd, 2);
    return status;
  }
  if (write) {
    item_reader rd{req + 13};
    for (int i = 0; i < items; ++i) {
      int32_t val;
      if (type == 1) {
        uint64_t raw = 0;
        for (int k = 0; k < width; ++k) raw = (raw << 1) | rd.get(1);
        // Fractions are aligned at the top: of a 48-bit item the upper 32 bits are kept, and a
        // 16-bit item moves up by 16.
        val = static_cast<int32_t>(width >= 32 ? raw >> (width - 32) : raw << (32 - width));
      } else if (type == 0) {
        val = static_cast<int32_t>(rd.get(width));
      } else {
        // Type 2 items are aligned at the top of 16 bits and keep their sign, so an 8-bit 0x80
        // becomes -32768.
        val = static_cast<int16_t>(rd.get(width) << (16 - width));
      }
      v->set(static_cast<int>(first + i), val);
    }
    reply_short(rep, cmd, 0);
    return status;
  }
  rep[0] = static_cast<uint16_t>(rlen); rep[1] = cmd; rep[2] = 0; rep[3] = static_cast<uint16_t>(rlen - 5);
  for (int i = 4; i <= 11; ++i) rep[i] = req[i];
  rep[12] = static_cast<uint16_t>(items);
  // Clears the payload area, so padding that the packer does not reach is zero and the CRC is
  // defined by the reply alone.
  std::fill(rep + 13, rep + rlen - 1, 0);
  item_packer pk{rep + 13};
  for (int i = 0; i < items; ++i) {
    const int32_t val = v->get(static_cast<int>(first + i));
    if (type == 1) {
      const uint64_t wide = static_cast<uint64_t>(static_cast<uint32_t>(val)) << 16;   // 48-bit field
      // Sends the top bits of the value: for width 24 this is the value shifted right by 8. Beyond
      // 32 bits there is nothing left to send, so the next statement adds zeros.
      pk.put(static_cast<uint32_t>(wide >> (48 - std::min(width, 32)) ), std::min(width, 32));
      if (width > 32) pk.put(0, width - 32);
    } else if (type == 0) {
      pk.put(static_cast<uint32_t>(val) & ((1u << width) - 1), width);
    } else {
      pk.put((static_cast<uint32_t>(val) & 0xFFFF) >> (16 - width), width);
    }
  }
  pk.flush();
  rep[rlen - 1] = word_crc(rep, static_cast<int>(rlen - 1));
  return status;
}

// The upper half of cmd carries a status from the caller. A non-zero one skips the encoding and
// comes back unchanged, but the report is still filled in. The failure text is cleared first, so
// it belongs to this call.
void command17(ac3enc_result* res, uint32_t cmd, const ac3enc_cmd_param& p) {
  int16_t status = static_cast<int16_t>(cmd >> 16);
  res->report = &g_report;
  g.check = "";
  if (p.test_switch != 0) {
    // test_switch is an address held as an integer; when it is non-zero, the call is a test
    // request and no normal frame is coded.
    const auto* req = reinterpret_cast<const uint16_t*>(p.test_switch);
    res->status = p.reply ? sip(req, static_cast<uint16_t*>(p.reply), p, status)
                          : static_cast<int16_t>(AC3ENC_CHECK_FAILED);
    return;
  }
  bool coded = false;
  if (status == 0) {
    // The reset command only clears the flag; the history itself is cleared here, just before the
    // next frame.
    if (!g.initialised) one_time_reset();
    status = intake(p, p.mode, p.frmsize);
    if (status == 0) {
      status = encode_frame(p);
      coded = status == 0;
    }
    g_last_status = status;
  }
  fill_report(coded, p);
  res->status = status;
}

}  // namespace

// The command is in the low 16 bits of cmd. An unknown one is answered with lib 0xFFFF and status
// -1, so a caller can tell it from a refused frame. Reset needs no parameters, and encode is
// refused without them.
void ac3_enc_lib_cmd(ac3enc_result* res, uint32_t cmd, const ac3enc_cmd_param* param, uint32_t spare) {
  (void)spare;
  res->lib = kAc3EncLibWord;
  res->status = 0;
  res->report = nullptr;
  switch (cmd & 0xFFFF) {
    case AC3ENC_RESET:
      g.initialised = false;
      return;
    case AC3ENC_ENCODE:
      if (!param) {
        res->status = AC3ENC_CHECK_FAILED;
        return;
      }
      command17(res, cmd, *param);
      return;
    default:
      res->lib = 0xFFFF;
      res->status = -1;
      return;
  }
}

// Quantises one normalised value with the same arithmetic as quantise_block, but without grouping,
// so pointers 1, 2 and 4 return the member's code. Pointers of 6 and more return nb bits of two's
// complement: x = -2^30 with pointer 6 gives -8, returned as 24. A pointer outside 1 to 15 gives
// 0.
int ac3_enc_quantise(int32_t x, int bap) {
  static constexpr int kLevels[6] = {0, 3, 5, 7, 11, 15};
  if (bap <= 0 || bap > 15) return 0;
  if (bap <= 5) return quant_sym(x, kLevels[bap]);
  const int nb = kBapBits[bap];
  const int32_t r = fx::add_sat(x, static_cast<int32_t>(1u << (31 - nb)));
  return (r >> (32 - nb)) & ((1 << nb) - 1);
}

// Change this between frames: write_crcs reads back words that were stored under the same setting.
void ac3_enc_set_byte_swap(bool on) { g.byte_swap = on; }
const char* ac3_enc_check_text() { return g.check; }
const ac3enc_frame_trace& ac3_enc_trace() { return g_trace; }

// The area stays the caller's and must outlive its use, as just the pointer is kept. A null, small
// or misaligned area is refused and leaves an earlier binding in force. The contents are not
// cleared, because encoding writes its arrays before it reads them.
bool ac3_enc_bind_work(void* area, size_t bytes) {
  if (!area || bytes < sizeof(work_area) || reinterpret_cast<uintptr_t>(area) % alignof(work_area) != 0)
    return false;
  g.work = static_cast<work_area*>(area);
  return true;
}
