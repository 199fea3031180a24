// Fixed-point routines shared by the core's tools and the SBR tool: block floating point, Q31
#include <algorithm>
// division and root, mantissa-exponent arithmetic, and the small complex FFT.
#include "aacdec_internal.h"
#include "cx_math.h"

// Provides the fixed-point arithmetic and the 8, 16 and 32 point complex FFTs, with tables
// computed at compile time in Q31. Division and root normalise their operand, use the 9 bits below
// its leading one to pick a table entry, then put the shift back into the result or its exponent.
// Mantissa-exponent pairs stand for (m / 2^31) 2^e. Both FFT entry points share one in-place
// routine on interleaved real and imaginary words.
static constexpr int32_t q31(double v) {
  double s = v * 2147483648.0;
  if (s >= 2147483647.0) return 0x7FFFFFFF;
  return static_cast<int32_t>(s < 0 ? s - 0.5 : s + 0.5);
}

// Entry i serves the steps f = 2i + 1 and 2i + 2 through the index (f - 1) >> 1, and holds the
// reciprocal at their common edge, 1 + (2i + 2) / 512 = (257 + i) / 256. f = 0 has no entry, so
// callers handle it themselves.
constexpr std::array<int32_t, 256> aacdec_recip_table = [] {
  std::array<int32_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = q31(256.0 / (257 + i));
  return t;
}();

constexpr std::array<int32_t, 256> aacdec_root_table = [] {
  std::array<int32_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = q31(cx::sqrt((257.0 + i) / 512.0));
  return t;
}();

int aacdec_norm(int32_t x) {
  if (x == 0) return 0;
  uint32_t u = static_cast<uint32_t>(x ^ (x >> 31));
  // __builtin_clz is undefined for 0, which u becomes when x is -1.
  return u == 0 ? 31 : __builtin_clz(u) - 1;
}

int aacdec_headroom(const int32_t* a, int n) {
  // The smallest norm is the norm of the OR of the words, negative ones complemented: zeros add
  // no bits, and an array of zeros and -1 gives 31.
  uint32_t acc = 0;
  for (int i = 0; i < n; ++i) acc |= static_cast<uint32_t>(a[i] ^ (a[i] >> 31));
  return clz32(acc) - 1;
}

// A left shift of at most aacdec_headroom(a, n) loses no bits.
void aacdec_shift_array(int32_t* a, int n, int s) {
  if (s > 0) {
    for (int i = 0; i < n; ++i) a[i] = fx::shl(a[i], s);
  } else if (s < 0) {
    for (int i = 0; i < n; ++i) a[i] = fx::shr(a[i], -s);
  }
}

// The 9 bits below the leading one of a normalised positive value.
static inline int nine_bits(int32_t normalised) { return (normalised >> 21) & 0x1FF; }

// Returns a / b in Q31, saturated when a reaches b. For a = 1, b = 2: nb = 29, na = 30, q is about
// 2^30 and the final shift is 0, giving about 0.5.
int32_t aacdec_div(int32_t a, int32_t b) {
  if (a <= 0 || b <= 0) return 0;
  int nb = aacdec_norm(b);
  int f = nine_bits(b << nb);
  int32_t recip = f ? aacdec_recip_table[(f - 1) >> 1] : 0x7FFFFFFF;
  int na = aacdec_norm(a);
  int32_t q = hi2(a << na, recip);
  // a' / b' with a' = a 2^na and b' = b 2^nb in [2^30, 2^31): q = (a'/b') 2^30.
  return fx::shl_sat(q, 1 + nb - na);
}

int32_t aacdec_isqrt(int32_t a, int n) {
  int32_t r = 0;
  int32_t bit = 0x40000000;
  // Tries one result bit per pass from the top, keeping it if the square still fits under a. n
  // counts the sign bit, so n - 1 bits are found: a = 0x20000000 (0.25) keeps 0x40000000 (0.5) at
  // once.
  for (int i = 0; i < n - 1 && bit; ++i, bit >>= 1) {
    int32_t t = r | bit;
    if (hi2(t, t) <= a) r = t;
  }
  return r;
}

aacdec_me aacdec_me_add(int32_t a, int ea, int32_t b, int eb) {
  if (ea < eb) {
    std::swap(a, b);
    std::swap(ea, eb);
  }
  int d = ea - eb;
  // The cap keeps the shift count below the word width.
  b = fx::shr(b, d > 31 ? 31 : d);
  int32_t ha = a >> 1, hb = b >> 1;
  int32_t half = ha + hb;
  // The halves cannot overflow when added. Beyond these limits the full sum might, so the half sum
  // goes out with the exponent one higher.
  if (half > 0x3FFFFFFE || half <= -0x40000000) return {half, static_cast<int8_t>(ea + 1)};
  return {fx::add_sat(a, b), static_cast<int8_t>(ea)};
}

aacdec_me aacdec_me_div(int32_t a, int ea, int32_t b, int eb) {
  int n = aacdec_norm(b);
  int32_t bn = b << n;
  int f = nine_bits(bn < 0 ? ~bn : bn);
  int32_t p = a;
  if (f) p = hi2(a, aacdec_recip_table[(f - 1) >> 1]);
  int m = aacdec_norm(p);
  p = fx::shl(p, m);
  // The normalised divisor is half the 1.x value the table inverts, hence the + 1: 0.5 / 0.5 with
  // zero exponents gives mantissa 0.5 and exponent 1.
  return {p, static_cast<int8_t>(ea - eb + n - m + 1)};
}

aacdec_me aacdec_me_sqrt(int32_t a, int ea) {
  if (a <= 0) return {0, -32};
  int n = aacdec_norm(a);
  int f = nine_bits(a << n);
  int32_t m = f ? aacdec_root_table[(f - 1) >> 1] : 0x5A82799A;
  int parity = (ea - n) & 1;
  // An odd exponent cannot be halved, so it is raised by one and the mantissa multiplied by
  // 1/sqrt(2), here as 0.35355 doubled. Mantissa 0.5 with exponent 1 gives about 0.5 with exponent
  // 1, the root of 1.
  if (parity) m = hi2(m, 0x2D413CCD) << 1;
  return {m, static_cast<int8_t>((ea - n + parity) >> 1)};
}

// ---- small complex FFT -----------------------------------------------------------------------------
namespace {
// Twiddles for stages 3..5: stage s holds 2^(s-1) pairs (cos, sin) of 2 pi k / 2^s.
constexpr std::array<int32_t, 2 * (4 + 8 + 16)> kSmallTwiddles = [] {
  std::array<int32_t, 56> t{};
  int at = 0;
  for (int s = 3; s <= 5; ++s) {
    int half = 1 << (s - 1);
    for (int k = 0; k < half; ++k) {
      double ang = 2 * cx::kPi * k / (1 << s);
      t[at++] = q31(cx::cos(ang));
      t[at++] = q31(cx::sin(ang));
    }
  }
  return t;
}();
constexpr uint8_t kRev32[32] = {0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30,
                                1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31};

void swap_points(int32_t* x, int i, int j) {
  std::swap(x[2 * i], x[2 * j]);
  std::swap(x[2 * i + 1], x[2 * j + 1]);
}

// Each pair is swapped once, since a second swap would undo the first; indices that are their own
// reversal stay put.
void bit_reverse(int32_t* x, int m) {
  if (m == 3) {
    swap_points(x, 1, 4);
    swap_points(x, 3, 6);
  } else if (m == 4) {
    static constexpr uint8_t kSwaps[6][2] = {{1, 8}, {2, 4}, {3, 12}, {5, 10}, {7, 14}, {11, 13}};
    for (auto& s : kSwaps) swap_points(x, s[0], s[1]);
  } else {
    for (int i = 0; i < 32; ++i)
      if (kRev32[i] > i) swap_points(x, i, kRev32[i]);
  }
}

// m must be 3, 4 or 5, the sizes the swaps and twiddles cover. The forward transform scales by 1/4
// here and 1/2 in each later stage, 1/n in all; the inverse does not scale down, so its input
// needs headroom for the growth.
void fft_small_run(int32_t* x, int m, bool forward) {
  using fx::add_sat;
  using fx::sub_sat;
  int n = 1 << m;
  bit_reverse(x, m);
  // Radix-4 first stage.
  for (int i = 0; i < n; i += 4) {
    int32_t* p = x + 2 * i;
    int32_t a0r = add_sat(p[0], p[2]), a0i = add_sat(p[1], p[3]);
    int32_t a1r = sub_sat(p[0], p[2]), a1i = sub_sat(p[1], p[3]);
    int32_t a2r = add_sat(p[4], p[6]), a2i = add_sat(p[5], p[7]);
    int32_t a3r = sub_sat(p[4], p[6]), a3i = sub_sat(p[5], p[7]);
    if (forward) {
      a0r >>= 2; a0i >>= 2; a1r >>= 2; a1i >>= 2; a2r >>= 2; a2i >>= 2; a3r >>= 2; a3i >>= 2;
    }
    // a3 times -j (forward) or +j (inverse).
    int32_t tr = forward ? a3i : fx::neg_sat(a3i), ti = forward ? fx::neg_sat(a3r) : a3r;
    p[0] = add_sat(a0r, a2r); p[1] = add_sat(a0i, a2i);
    p[4] = sub_sat(a0r, a2r); p[5] = sub_sat(a0i, a2i);
    p[2] = add_sat(a1r, tr);  p[3] = add_sat(a1i, ti);
    p[6] = sub_sat(a1r, tr);  p[7] = sub_sat(a1i, ti);
  }
  const int32_t* tw = kSmallTwiddles.data();
  for (int s = 3; s <= m; ++s) {
    int half = 1 << (s - 1);
    for (int g = 0; g < n; g += 2 * half) {
      for (int k = 0; k < half; ++k) {
        // The angles stay below pi, so the sine is never negative and negating it cannot overflow.
        int32_t c = tw[2 * k], sn = forward ? -tw[2 * k + 1] : tw[2 * k + 1];
        int32_t* a = x + 2 * (g + k);
        int32_t* b = x + 2 * (g + k + half);
        // b x (c + j sn), as high words (half scale).
        int32_t br = fx::sub_sat(hi(b[0], c), hi(b[1], sn));
        int32_t bi = fx::add_sat(hi(b[0], sn), hi(b[1], c));
        int32_t ar = a[0], ai = a[1];
        // Both terms must share a scale: forward halves a to match the product, inverse doubles
        // the product to match a.
        if (forward) {
          ar >>= 1;
          ai >>= 1;
        } else {
          br = fx::shl_sat(br, 1);
          bi = fx::shl_sat(bi, 1);
        }
        a[0] = add_sat(ar, br); a[1] = add_sat(ai, bi);
        b[0] = sub_sat(ar, br); b[1] = sub_sat(ai, bi);
      }
    }
    // Moves past this stage's `half` pairs to the next stage's twiddles.
    tw += 2 * half;
  }
}
}  // namespace

void aacdec_fft_small_inverse(int32_t* buf, int m) { fft_small_run(buf, m, false); }

void aacdec_fft_small(int32_t* buf, int n, int direction) {
  int m = 0;
  while ((1 << m) < n) ++m;
  // Sizes up to 4 or above 32 leave the buffer unchanged.
  if (m < 3 || m > 5) return;
  // Only -1 selects the forward transform; other directions run the inverse.
  fft_small_run(buf, m, direction == -1);
}
