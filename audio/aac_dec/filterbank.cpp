// Inverse filterbank: IMDCT through pre-rotation, a block-floating-point FFT and post-rotation,
// output scaling, windowing and overlap-add through a 512-value store per channel.
#include <cstring>

#include "aacdec_internal.h"
#include "cx_math.h"

namespace {
constexpr int32_t q31(double v) {
  double s = v * 2147483648.0;
  if (s >= 2147483647.0) return 0x7FFFFFFF;
  if (s <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(s < 0 ? s - 0.5 : s + 0.5);
}

template <int N>
constexpr std::array<int32_t, N> sine_window() {
  std::array<int32_t, N> t{};
  for (int n = 0; n < N; ++n) t[n] = q31(cx::sin(cx::kPi * (n + 0.5) / (2 * N)));
  return t;
}

// Rising half of the Kaiser-Bessel-derived window of length 2N.
template <int N>
constexpr std::array<int32_t, N> kbd_window(double alpha) {
  std::array<double, N + 1> w{};
  double total = 0;
  for (int n = 0; n <= N; ++n) {
    double r = (n - N / 2.0) / (N / 2.0);
    w[n] = cx::bessel_i0(cx::kPi * alpha * cx::sqrt(1.0 - r * r));
    total += w[n];
  }
  std::array<int32_t, N> t{};
  double acc = 0;
  for (int n = 0; n < N; ++n) {
    acc += w[n];
    t[n] = q31(cx::sqrt(acc / total));
  }
  return t;
}

// Post-rotation pairs (sin, cos) of pi k / 1024, k = 0..256.
constexpr std::array<int32_t, 2 * 257> kPostRot = [] {
  std::array<int32_t, 2 * 257> t{};
  for (int k = 0; k <= 256; ++k) {
    t[2 * k] = q31(cx::sin(cx::kPi * k / 1024));
    t[2 * k + 1] = q31(cx::cos(cx::kPi * k / 1024));
  }
  return t;
}();

// FFT twiddles (cos, -sin) of 2 pi k / 2^s scaled by the stage gain, stages 3..m in order.
template <int M>
constexpr std::array<int32_t, 2 * ((1 << M) - 4)> fft_twiddles(double gain) {
  std::array<int32_t, 2 * ((1 << M) - 4)> t{};
  int at = 0;
  for (int s = 3; s <= M; ++s) {
    int half = 1 << (s - 1);
    for (int k = 0; k < half; ++k) {
      double a = 2 * cx::kPi * k / (1 << s);
      t[at++] = q31(gain * cx::cos(a));
      t[at++] = q31(-gain * cx::sin(a));
    }
  }
  return t;
}
constexpr int32_t kStageGain512 = 0x6900BFBB;
constexpr int32_t kStageGain64 = 0x5A82799A;
constexpr std::array<int32_t, 2 * 508> kTw512 = fft_twiddles<9>(kStageGain512 / 2147483648.0);
constexpr std::array<int32_t, 2 * 60> kTw64 = fft_twiddles<6>(kStageGain64 / 2147483648.0);

// The butterflies skip the products of the trivial twiddles: W = c at k = 0, W = -j c at a
// quarter turn, and W = c (1 - j) / sqrt(2) and c (-1 - j) / sqrt(2) at the eighth turns, whose
// two parts share one magnitude. Each shortcut gives the same 64-bit sums as the full products.
template <int M>
constexpr bool trivial_twiddles(const int32_t* tw, int32_t gain) {
  for (int s = 3; s <= M; ++s) {
    const int half = 1 << (s - 1), q = half / 4;
    if (tw[0] != gain || tw[1] != 0) return false;
    if (tw[2 * q] != -tw[2 * q + 1]) return false;
    if (tw[4 * q] != 0 || tw[4 * q + 1] != -gain) return false;
    if (tw[6 * q] != tw[6 * q + 1]) return false;
    tw += 2 * half;
  }
  return true;
}
static_assert(trivial_twiddles<9>(kTw512.data(), kStageGain512));
static_assert(trivial_twiddles<6>(kTw64.data(), kStageGain64));

// The headroom test of a stage: some output at or beyond 2^30 in magnitude. v + 2^30 leaves
// [0, 2^31) exactly when v leaves [-2^30, 2^30), so one add and one OR per output collect it.
inline uint32_t room(int32_t v) { return static_cast<uint32_t>(v) + 0x40000000u; }
inline bool no_headroom(uint32_t acc) { return acc & 0x80000000u; }

// One butterfly of stages 3..m: the high word of c a +- W b, doubled (SH = 1) or not, from one
// 64-bit sum per output.
template <int SH>
inline void put4(int32_t* a, int32_t* b, int64_t cr, int64_t ci, int64_t tr, int64_t ti, uint32_t& acc) {
  const int32_t o0 = static_cast<int32_t>((cr + tr) >> (32 - SH));
  const int32_t o1 = static_cast<int32_t>((ci + ti) >> (32 - SH));
  const int32_t o2 = static_cast<int32_t>((cr - tr) >> (32 - SH));
  const int32_t o3 = static_cast<int32_t>((ci - ti) >> (32 - SH));
  a[0] = o0; a[1] = o1; b[0] = o2; b[1] = o3;
  acc |= room(o0) | room(o1) | room(o2) | room(o3);
}
template <int SH>
inline void bf_full(int32_t* a, int32_t* b, int64_t wr, int64_t wi, int64_t g, uint32_t& acc) {
  const int64_t br = b[0], bi = b[1];
  put4<SH>(a, b, a[0] * g, a[1] * g, br * wr - bi * wi, br * wi + bi * wr, acc);
}
template <int SH>
inline void bf_unit(int32_t* a, int32_t* b, int64_t g, uint32_t& acc) {
  // W = c: c a +- c b = c (a +- b).
  const int64_t ar = a[0], ai = a[1], br = b[0], bi = b[1];
  const int32_t o0 = static_cast<int32_t>(((ar + br) * g) >> (32 - SH));
  const int32_t o1 = static_cast<int32_t>(((ai + bi) * g) >> (32 - SH));
  const int32_t o2 = static_cast<int32_t>(((ar - br) * g) >> (32 - SH));
  const int32_t o3 = static_cast<int32_t>(((ai - bi) * g) >> (32 - SH));
  a[0] = o0; a[1] = o1; b[0] = o2; b[1] = o3;
  acc |= room(o0) | room(o1) | room(o2) | room(o3);
}
template <int SH>
inline void bf_quarter(int32_t* a, int32_t* b, int64_t g, uint32_t& acc) {
  // W = -j c: W b = c (bi - j br).
  const int64_t ar = a[0], ai = a[1], br = b[0], bi = b[1];
  const int32_t o0 = static_cast<int32_t>(((ar + bi) * g) >> (32 - SH));
  const int32_t o1 = static_cast<int32_t>(((ai - br) * g) >> (32 - SH));
  const int32_t o2 = static_cast<int32_t>(((ar - bi) * g) >> (32 - SH));
  const int32_t o3 = static_cast<int32_t>(((ai + br) * g) >> (32 - SH));
  a[0] = o0; a[1] = o1; b[0] = o2; b[1] = o3;
  acc |= room(o0) | room(o1) | room(o2) | room(o3);
}
template <int SH>
inline void bf_eighth(int32_t* a, int32_t* b, int64_t w, int64_t g, uint32_t& acc) {
  // W = (w, -w): W b = w (br + bi) + j w (bi - br).
  const int64_t br = b[0], bi = b[1];
  put4<SH>(a, b, a[0] * g, a[1] * g, (br + bi) * w, (bi - br) * w, acc);
}
template <int SH>
inline void bf_three_eighths(int32_t* a, int32_t* b, int64_t w, int64_t g, uint32_t& acc) {
  // W = (w, w) with w < 0: W b = w (br - bi) + j w (br + bi).
  const int64_t br = b[0], bi = b[1];
  put4<SH>(a, b, a[0] * g, a[1] * g, (br - bi) * w, (br + bi) * w, acc);
}

// Stage s of an FFT of n points: groups of 2 half points; returns the stage's headroom test.
template <int SH>
uint32_t fft_stage(int32_t* x, int n, int half, const int32_t* tw, int32_t gain) {
  const int q = half / 4;
  const int64_t g = gain;
  const int64_t w1 = tw[2 * q], w3 = tw[6 * q];
  uint32_t acc = 0;
  if (half <= 16) {
    // Short butterfly spans: each twiddle once, over all groups.
    const int stride = 4 * half;
    for (int k = 0; k < half; ++k) {
      int32_t* a = x + 2 * k;
      int32_t* end = x + 2 * n;
      if (k == 0) {
        for (; a < end; a += stride) bf_unit<SH>(a, a + 2 * half, g, acc);
      } else if (k == q) {
        for (; a < end; a += stride) bf_eighth<SH>(a, a + 2 * half, w1, g, acc);
      } else if (k == 2 * q) {
        for (; a < end; a += stride) bf_quarter<SH>(a, a + 2 * half, g, acc);
      } else if (k == 3 * q) {
        for (; a < end; a += stride) bf_three_eighths<SH>(a, a + 2 * half, w3, g, acc);
      } else {
        const int64_t wr = tw[2 * k], wi = tw[2 * k + 1];
        for (; a < end; a += stride) bf_full<SH>(a, a + 2 * half, wr, wi, g, acc);
      }
    }
    return acc;
  }
  for (int grp = 0; grp < n; grp += 2 * half) {
    int32_t* __restrict a = x + 2 * grp;
    int32_t* __restrict b = a + 2 * half;
    bf_unit<SH>(a, b, g, acc);
    for (int k = 1; k < q; ++k) bf_full<SH>(a + 2 * k, b + 2 * k, tw[2 * k], tw[2 * k + 1], g, acc);
    bf_eighth<SH>(a + 2 * q, b + 2 * q, w1, g, acc);
    for (int k = q + 1; k < 2 * q; ++k) bf_full<SH>(a + 2 * k, b + 2 * k, tw[2 * k], tw[2 * k + 1], g, acc);
    bf_quarter<SH>(a + 4 * q, b + 4 * q, g, acc);
    for (int k = 2 * q + 1; k < 3 * q; ++k) bf_full<SH>(a + 2 * k, b + 2 * k, tw[2 * k], tw[2 * k + 1], g, acc);
    bf_three_eighths<SH>(a + 6 * q, b + 6 * q, w3, g, acc);
    for (int k = 3 * q + 1; k < 4 * q; ++k) bf_full<SH>(a + 2 * k, b + 2 * k, tw[2 * k], tw[2 * k + 1], g, acc);
  }
  return acc;
}

// Stage 2 (twiddles 1 and -j), inputs halved when stage 1 left no headroom.
template <int SH>
uint32_t fft_stage2(int32_t* x, int n) {
  uint32_t acc = 0;
  for (int i = 0; i < 2 * n; i += 8) {
    int32_t* p = x + i;
    int32_t r0 = p[0] >> SH, i0 = p[1] >> SH, r1 = p[2] >> SH, i1 = p[3] >> SH;
    int32_t r2 = p[4] >> SH, i2 = p[5] >> SH, r3 = p[6] >> SH, i3 = p[7] >> SH;
    // Inputs below 2^30 (halved when they were not): the sums fit.
    p[0] = r0 + r2; p[1] = i0 + i2;
    p[4] = r0 - r2; p[5] = i0 - i2;
    // Twiddle -j on the second pair.
    p[2] = r1 + i3; p[3] = i1 - r3;
    p[6] = r1 - i3; p[7] = i1 + r3;
    for (int k = 0; k < 8; ++k) acc |= room(p[k]);
  }
  return acc;
}

// Stages 2..m after stage 1 left its headroom test in acc; the exponent e counts the halvings.
inline void fft_stages(int32_t* x, int m, const int32_t* tw, int32_t gain, uint32_t acc, int* exponent,
                       int* headroom_flag) {
  const int n = 1 << m;
  int e = 1;
  bool halve = no_headroom(acc);
  if (halve) ++e;
  acc = halve ? fft_stage2<1>(x, n) : fft_stage2<0>(x, n);
  halve = no_headroom(acc);
  // Stages 3..m. The headroom rule bounds every sum: from inputs below 2^31 (2^30 when they are
  // doubled) the gain keeps each output below 2^31, so no sum needs saturation.
  for (int s = 3; s <= m; ++s) {
    const int half = 1 << (s - 1);
    if (halve) {
      ++e;
      acc = fft_stage<0>(x, n, half, tw, gain);
    } else {
      acc = fft_stage<1>(x, n, half, tw, gain);
    }
    tw += 2 * half;
    halve = no_headroom(acc);
  }
  *exponent = e;
  *headroom_flag = halve ? 1 : 0;
}
}  // namespace

const std::array<int32_t, 1024> aacdec_sine_long = sine_window<1024>();
const std::array<int32_t, 1024> aacdec_kbd_long = kbd_window<1024>(4);
const std::array<int32_t, 128> aacdec_sine_short = sine_window<128>();
const std::array<int32_t, 128> aacdec_kbd_short = kbd_window<128>(6);

void aacdec_fft(int32_t* x, int m, int32_t stage_gain, int* exponent, int* headroom_flag) {
  const int n = 1 << m;
  const int32_t* tw = stage_gain == kStageGain512 ? kTw512.data() : kTw64.data();
  // Bit reversal by a reversed counter.
  for (int i = 0, j = 0; i < n; ++i) {
    if (j > i) {
      std::swap(x[2 * i], x[2 * j]);
      std::swap(x[2 * i + 1], x[2 * j + 1]);
    }
    int bit = n >> 1;
    while (j & bit) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
  uint32_t acc = 0;
  for (int i = 0; i < 2 * n; i += 4) {
    int32_t ar = x[i] >> 1, ai = x[i + 1] >> 1, br = x[i + 2] >> 1, bi = x[i + 3] >> 1;
    x[i] = ar + br; x[i + 1] = ai + bi; x[i + 2] = ar - br; x[i + 3] = ai - bi;
    acc |= room(x[i]) | room(x[i + 1]) | room(x[i + 2]) | room(x[i + 3]);
  }
  fft_stages(x, m, tw, stage_gain, acc, exponent, headroom_flag);
}

namespace {
// Products are summed in 64 bits and shifted once: the high word of the sum.
inline int32_t high(int64_t p, int64_t q, int64_t r, int64_t t) { return static_cast<int32_t>((p * q + r * t) >> 32); }
// The same with the shift of the post-rotation, which never saturates: at 32 places (the FFT
// left no headroom) as above; at 31 places (doubled) every FFT output lies in [-2^30, 2^30), so
// a rotation of it by a (sin, cos) pair stays below sqrt(2) 2^30 in magnitude.
template <int Sh>
inline int32_t mac_sh(int64_t p, int64_t q, int64_t r, int64_t t) {
  return static_cast<int32_t>((p * q + r * t) >> Sh);
}

// The first pass of the transform of N lines (P = N / 2 points) works on orbits of points closed
// under the pre-rotation's pairing (k and P - 1 - k), stage 1's pairing (k and k + P / 2), the
// neighbour k ^ 1 and the bit reversal: every orbit is read whole before its results go to the
// bit-reversed places, so pre-rotation, permutation and stage 1 run in place in one pass. An
// orbit is one or two sets of eight, {p ^ m, P - 1 - (p ^ m)} for m = 0, 1, P / 2 and P / 2 + 1,
// each named by its smallest member with the top and bottom bits clear.
template <int M>
struct orbit_plan {
  static constexpr int P = 1 << M, T = P / 2;
  static constexpr int rev(int v) {
    int r = 0;
    for (int i = 0; i < M; ++i) r |= ((v >> i) & 1) << (M - 1 - i);
    return r;
  }
  // The smaller of the set's two members with the top and bottom bits clear.
  static constexpr int base(int v) {
    const int a = v & ~(T | 1), b = ((P - 1) ^ v) & ~(T | 1);
    return a < b ? a : b;
  }
  struct orbit {
    uint16_t p0, p1;  // p1 = p0 when the bit reversal maps the set onto itself
    uint16_t r0, r1;  // their bit reversals
  };
  static constexpr int kCount = [] {
    int c = 0;
    for (int p = 0; p < T; p += 2)
      if (base(p) == p && base(rev(p)) >= p) ++c;
    return c;
  }();
  static constexpr std::array<orbit, kCount> kOrbits = [] {
    std::array<orbit, kCount> o{};
    int c = 0;
    for (int p = 0; p < T; p += 2) {
      int q = base(rev(p));
      if (base(p) == p && q >= p)
        o[c++] = {static_cast<uint16_t>(p), static_cast<uint16_t>(q), static_cast<uint16_t>(rev(p)),
                  static_cast<uint16_t>(rev(q))};
    }
    return o;
  }();
};
template <int M>
constexpr bool covers_all() {
  // Every point exactly once.
  using plan = orbit_plan<M>;
  std::array<int, plan::P> seen{};
  constexpr int P = plan::P, T = plan::T;
  auto mark = [&](int p) {
    for (int m : {0, 1, T, T | 1}) {
      ++seen[p ^ m];
      ++seen[(P - 1) ^ p ^ m];
    }
  };
  for (const auto& o : plan::kOrbits) {
    mark(o.p0);
    if (o.p1 != o.p0) mark(o.p1);
  }
  for (int v : seen)
    if (v != 1) return false;
  return true;
}
static_assert(covers_all<9>() && covers_all<6>());

// The eight points p0 ^ {0, 1, T, T + 1} and their partners P - 1 - (...) after the pre-rotation.
struct eight {
  int32_t re[8], im[8];
};

template <int N>
inline void pre_rotate(const int32_t* x, const int32_t* w, int k, int32_t& kr, int32_t& ki, int32_t& cr,
                       int32_t& ci) {
  // Point k from lines 2k and N - 1 - 2k, point P - 1 - k from lines 2k + 1 and N - 2 - 2k.
  const int32_t a = x[2 * k], b = x[N - 1 - 2 * k], a2 = x[2 * k + 1], b2 = x[N - 2 - 2 * k];
  const int32_t wf = w[2 * k], wb = w[N - 1 - 2 * k], wf2 = w[2 * k + 1], wb2 = w[N - 2 - 2 * k];
  // Two products of magnitudes below 2^31 x 2^31 sum to below 2^63: the high word never
  // saturates.
  kr = high(b, wf, a, wb);
  ki = high(b, wb, -int64_t{a}, wf);
  cr = high(a2, wb2, b2, wf2);
  ci = high(a2, wf2, -int64_t{b2}, wb2);
}

template <int N>
inline void load_set(const int32_t* x, const int32_t* w, int p0, eight& v) {
  constexpr int P = N / 2, T = P / 2;
  // Slots 0..3: p0, p0 ^ 1, p0 ^ T, p0 ^ T ^ 1; slots 4..7: P - 1 minus those.
  pre_rotate<N>(x, w, p0, v.re[0], v.im[0], v.re[4], v.im[4]);
  pre_rotate<N>(x, w, p0 | 1, v.re[1], v.im[1], v.re[5], v.im[5]);
  pre_rotate<N>(x, w, (P - 1) ^ p0 ^ T, v.re[6], v.im[6], v.re[2], v.im[2]);
  pre_rotate<N>(x, w, (P - 1) ^ p0 ^ T ^ 1, v.re[7], v.im[7], v.re[3], v.im[3]);
}

inline void stage1_pair(int32_t* x, int pos, const eight& v, int i, int j, uint32_t& acc) {
  const int32_t ar = v.re[i] >> 1, ai = v.im[i] >> 1, br = v.re[j] >> 1, bi = v.im[j] >> 1;
  int32_t* o = x + 2 * pos;
  o[0] = ar + br; o[1] = ai + bi; o[2] = ar - br; o[3] = ai - bi;
  acc |= room(o[0]) | room(o[1]) | room(o[2]) | room(o[3]);
}

template <int M>
inline void store_set(int32_t* x, int r, const eight& v, uint32_t& acc) {
  using plan = orbit_plan<M>;
  constexpr int P = plan::P, T = plan::T;
  // Stage 1 pairs q with q + T (q below T) and writes them at rev(q) and rev(q) + 1; r = rev(p0).
  stage1_pair(x, r, v, 0, 2, acc);
  stage1_pair(x, r ^ T, v, 1, 3, acc);
  stage1_pair(x, (P - 1) ^ r ^ 1, v, 6, 4, acc);
  stage1_pair(x, (P - 1) ^ r ^ 1 ^ T, v, 7, 5, acc);
}

// Pre-rotation, bit reversal and FFT stage 1 of the transform of N lines; returns stage 1's
// headroom test.
template <int N, int M>
uint32_t pre_rotate_and_stage1(int32_t* x, const int32_t* w) {
  using plan = orbit_plan<M>;
  uint32_t acc = 0;
  for (const auto& o : plan::kOrbits) {
    eight a, b;
    load_set<N>(x, w, o.p0, a);
    if (o.p1 == o.p0) {
      store_set<M>(x, o.r0, a, acc);
    } else {
      load_set<N>(x, w, o.p1, b);
      store_set<M>(x, o.r0, a, acc);
      store_set<M>(x, o.r1, b, acc);
    }
  }
  return acc;
}

// Output scaling folded into the post-rotation: b <= 0 shifts right by -b, b > 0 left with
// saturation.
struct scale_none {
  int32_t operator()(int32_t v) const { return v; }
};
struct scale_right {
  int r;
  int32_t operator()(int32_t v) const { return v >> r; }
};
struct scale_left {
  int l;
  int32_t operator()(int32_t v) const { return aacdec_sat(int64_t{v} << l); }
};

template <int N, int D, int Sh, class Scale>
void post_rotate(int32_t* x, Scale out) {
  for (int k = 0; k < N / 4; ++k) {
    const int32_t s0 = kPostRot[2 * k * D], c0 = kPostRot[2 * k * D + 1];
    const int32_t s1 = kPostRot[2 * (k + 1) * D], c1 = kPostRot[2 * (k + 1) * D + 1];
    const int32_t p = x[2 * k], q = x[2 * k + 1], P = x[N - 1 - 2 * k], Q = x[N - 2 - 2 * k];
    x[2 * k] = out(mac_sh<Sh>(p, c0, q, s0));
    x[N - 1 - 2 * k] = out(mac_sh<Sh>(p, s0, -int64_t{q}, c0));
    x[N - 2 - 2 * k] = out(mac_sh<Sh>(P, c1, Q, s1));
    x[2 * k + 1] = out(mac_sh<Sh>(Q, c1, -int64_t{P}, s1));
  }
}

// The transform of N lines in place; with `scaled`, the output is shifted by bias + its exponent
// (the output scaling) and the result is that shift.
template <int N, bool Scaled>
int imdct(int32_t* x, int bias) {
  constexpr bool kLong = N == 1024;
  constexpr int M = kLong ? 9 : 6;
  constexpr int D = kLong ? 1 : 8;
  const int32_t* w = kLong ? aacdec_sine_long.data() : aacdec_sine_short.data();
  const int32_t* tw = kLong ? kTw512.data() : kTw64.data();
  const int32_t gain = kLong ? kStageGain512 : kStageGain64;
  int e = 1;
  uint32_t acc = pre_rotate_and_stage1<N, M>(x, w);
  int fe, flag;
  fft_stages(x, M, tw, gain, acc, &fe, &flag);
  e += fe;
  if (flag) ++e;
  // Doubled unless the FFT left no headroom.
  auto rotate = [&](auto out) {
    if (flag) {
      post_rotate<N, D, 32>(x, out);
    } else {
      post_rotate<N, D, 31>(x, out);
    }
  };
  if (!Scaled) {
    rotate(scale_none{});
    return e + 2;
  }
  const int b = bias + e + 2;
  if (b <= 0) {
    rotate(scale_right{-b < 31 ? -b : 31});
  } else {
    // Any nonzero value shifted 32 or more saturates, as a 32 place shift already does.
    rotate(scale_left{b < 32 ? b : 32});
  }
  return b;
}
}  // namespace

int aacdec_imdct_long(int32_t* x) { return imdct<1024, false>(x, 0); }
int aacdec_imdct_short(int32_t* x) { return imdct<128, false>(x, 0); }

// ---- windowing and overlap-add -------------------------------------------------------------------------
void aacdec_filterbank_init(aacdec_filterbank* fb, int32_t* overlap) {
  fb->window[0] = aacdec_sine_long.data();
  fb->window[1] = aacdec_kbd_long.data();
  fb->window[2] = aacdec_sine_short.data();
  fb->window[3] = aacdec_kbd_short.data();
  fb->prev_shape = 0;
  fb->prev_sequence = 0;
  fb->overlap = overlap;
  std::memset(overlap, 0, 512 * sizeof(int32_t));
}

// Windowed product at output scale: value x window (Q31), as the doubled high word.
static inline int32_t wmul(int32_t v, int32_t w) { return hi2(v, w); }

// The previous frame's contribution to output samples 0..1023, by its sequence and the store.
static void previous_part(const aacdec_filterbank* fb, int32_t* fp) {
  const int32_t* ov = fb->overlap;
  const int32_t* wl = fb->window[fb->prev_shape ? 1 : 0];
  const int32_t* ws = fb->window[fb->prev_shape ? 3 : 2];
  switch (fb->prev_sequence) {
    case ONLY_LONG_SEQUENCE:
    case LONG_STOP_SEQUENCE:
    default:
      for (int n = 0; n < 512; ++n) fp[n] = wmul(fx::neg_sat(ov[511 - n]), wl[1023 - n]);
      for (int n = 512; n < 1024; ++n) fp[n] = wmul(fx::neg_sat(ov[n - 512]), wl[1023 - n]);
      break;
    case LONG_START_SEQUENCE:
      for (int n = 0; n < 448; ++n) fp[n] = ov[n];
      for (int n = 448; n < 512; ++n) fp[n] = wmul(fx::neg_sat(ov[959 - n]), ws[127 - (n - 448)]);
      for (int n = 512; n < 576; ++n) fp[n] = wmul(fx::neg_sat(ov[n - 64]), ws[127 - (n - 448)]);
      for (int n = 576; n < 1024; ++n) fp[n] = 0;
      break;
    case EIGHT_SHORT_SEQUENCE:
      for (int n = 0; n < 448; ++n) fp[n] = ov[n];
      for (int m = 0; m < 64; ++m) fp[448 + m] = wmul(fx::neg_sat(ov[448 + 63 - m]), ws[127 - m]);
      for (int m = 64; m < 128; ++m) fp[448 + m] = wmul(fx::neg_sat(ov[448 + m - 64]), ws[127 - m]);
      for (int n = 576; n < 1024; ++n) fp[n] = 0;
      break;
  }
}

void aacdec_filterbank_long(aacdec_filterbank* fb, aacdec_channel* ch, int32_t* out, int stride) {
  int32_t* y = ch->spectrum();
  imdct<1024, true>(y, ch->window_exponent()[0] - 26);
  const int32_t* wl = fb->window[fb->prev_shape ? 1 : 0];
  const int32_t* ws = fb->window[fb->prev_shape ? 3 : 2];
  int seq = ch->ics.window_sequence;
  int32_t* ov = fb->overlap;
  bool prev_long = fb->prev_sequence == ONLY_LONG_SEQUENCE || fb->prev_sequence == LONG_STOP_SEQUENCE;
  if (prev_long && (seq == ONLY_LONG_SEQUENCE || seq == LONG_START_SEQUENCE)) {
    // The ordinary case: both halves under the long window of the previous shape.
    for (int i = 0; i < 512; ++i) {
      int64_t yv = y[1023 - i], o = ov[i];
      out[(511 - i) * stride] = aacdec_sat((yv * wl[511 - i] - o * wl[512 + i]) >> 31);
      out[(512 + i) * stride] = aacdec_sat((-yv * wl[512 + i] - o * wl[511 - i]) >> 31);
    }
  } else {
    int32_t fp[1024];
    previous_part(fb, fp);
    for (int n = 0; n < 1024; ++n) {
      int32_t zc = n < 512 ? y[512 + n] : fx::neg_sat(y[1535 - n]);
      int32_t r;
      if (seq == LONG_STOP_SEQUENCE) {
        r = n < 448 ? 0 : n < 576 ? wmul(zc, ws[n - 448]) : zc;
      } else {
        r = wmul(zc, wl[n]);
      }
      out[n * stride] = fx::add_sat(r, fp[n]);
    }
  }
  if (seq == LONG_START_SEQUENCE) {
    for (int i = 0; i < 448; ++i) ov[i] = fx::neg_sat(y[511 - i]);
    for (int i = 0; i < 64; ++i) ov[448 + i] = y[i];
  } else {
    for (int i = 0; i < 512; ++i) ov[i] = y[i];
  }
  fb->prev_shape = static_cast<int8_t>(ch->ics.window_shape);
  fb->prev_sequence = static_cast<int8_t>(seq);
}

void aacdec_filterbank_short(aacdec_filterbank* fb, aacdec_channel* ch, int32_t* out, int stride) {
  int32_t* spec = ch->spectrum();
  for (int w = 0; w < 8; ++w) {
    imdct<128, true>(spec + 128 * w, ch->window_exponent()[w] - 23);
  }
  int32_t fp[1024];
  previous_part(fb, fp);
  const int32_t* ws_prev = fb->window[fb->prev_shape ? 3 : 2];
  const int32_t* ws = fb->window[ch->ics.window_shape ? 3 : 2];
  // Time samples 0..1471 of this frame's windows, 1024.. going to the store.
  int32_t t[1472];
  for (int n = 0; n < 1024; ++n) t[n] = fp[n];
  for (int n = 1024; n < 1472; ++n) t[n] = 0;
  for (int w = 0; w < 8; ++w) {
    const int32_t* y = spec + 128 * w;
    const int32_t* wr = w == 0 ? ws_prev : ws;
    int base = 448 + 128 * w;
    for (int m = 0; m < 128; ++m) {
      int32_t z = m < 64 ? y[64 + m] : fx::neg_sat(y[191 - m]);
      t[base + m] = fx::add_sat(t[base + m], wmul(z, wr[m]));
    }
    if (w == 7) break;
    for (int m = 0; m < 128; ++m) {
      int32_t z = m < 64 ? fx::neg_sat(y[63 - m]) : fx::neg_sat(y[m - 64]);
      t[base + 128 + m] = fx::add_sat(t[base + 128 + m], wmul(z, ws[127 - m]));
    }
  }
  for (int n = 0; n < 1024; ++n) out[n * stride] = t[n];
  int32_t* ov = fb->overlap;
  for (int i = 0; i < 448; ++i) ov[i] = t[1024 + i];
  for (int i = 0; i < 64; ++i) ov[448 + i] = spec[128 * 7 + i];
  fb->prev_shape = static_cast<int8_t>(ch->ics.window_shape);
  fb->prev_sequence = EIGHT_SHORT_SEQUENCE;
}
