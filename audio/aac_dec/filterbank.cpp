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
constexpr double kGain512 = 0x6900BFBB / 2147483648.0;
constexpr double kGain64 = 0x5A82799A / 2147483648.0;
const std::array<int32_t, 2 * 508> kTw512 = fft_twiddles<9>(kGain512);
const std::array<int32_t, 2 * 60> kTw64 = fft_twiddles<6>(kGain64);

inline bool no_headroom(uint32_t acc) { return acc & 0x40000000u; }
inline uint32_t mag(int32_t v) { return static_cast<uint32_t>(v ^ (v >> 31)); }
}  // namespace

const std::array<int32_t, 1024> aacdec_sine_long = sine_window<1024>();
const std::array<int32_t, 1024> aacdec_kbd_long = kbd_window<1024>(4);
const std::array<int32_t, 128> aacdec_sine_short = sine_window<128>();
const std::array<int32_t, 128> aacdec_kbd_short = kbd_window<128>(6);

void aacdec_fft(int32_t* x, int m, int32_t stage_gain, int* exponent, int* headroom_flag) {
  const int n = 1 << m;
  const int32_t* tw = stage_gain == 0x6900BFBB ? kTw512.data() : kTw64.data();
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
  int e = 1;
  uint32_t acc = 0;
  for (int i = 0; i < 2 * n; i += 4) {
    int32_t ar = x[i] >> 1, ai = x[i + 1] >> 1, br = x[i + 2] >> 1, bi = x[i + 3] >> 1;
    x[i] = ar + br; x[i + 1] = ai + bi; x[i + 2] = ar - br; x[i + 3] = ai - bi;
    acc |= mag(x[i]) | mag(x[i + 1]) | mag(x[i + 2]) | mag(x[i + 3]);
  }
  bool halve = no_headroom(acc);
  if (halve) ++e;
  acc = 0;
  for (int i = 0; i < 2 * n; i += 8) {
    int32_t* p = x + i;
    int sh = halve ? 1 : 0;
    int32_t r0 = p[0] >> sh, i0 = p[1] >> sh, r1 = p[2] >> sh, i1 = p[3] >> sh;
    int32_t r2 = p[4] >> sh, i2 = p[5] >> sh, r3 = p[6] >> sh, i3 = p[7] >> sh;
    // Inputs below 2^30 (halved when they were not): the sums fit.
    p[0] = r0 + r2; p[1] = i0 + i2;
    p[4] = r0 - r2; p[5] = i0 - i2;
    // Twiddle -j on the second pair.
    p[2] = r1 + i3; p[3] = i1 - r3;
    p[6] = r1 - i3; p[7] = i1 + r3;
    for (int k = 0; k < 8; ++k) acc |= mag(p[k]);
  }
  halve = no_headroom(acc);
  // Stages 3..m. The headroom rule bounds every sum: from inputs below 2^31 (2^30 when they are
  // doubled) the gain keeps each output below 2^31, so no sum needs saturation.
  for (int s = 3; s <= m; ++s) {
    const int half = 1 << (s - 1);
    const int sh = halve ? 0 : 1;
    if (halve) ++e;
    acc = 0;
    for (int g = 0; g < n; g += 2 * half) {
      int32_t* __restrict a = x + 2 * g;
      int32_t* __restrict b = x + 2 * (g + half);
      for (int k = 0; k < half; ++k) {
        // One 64-bit sum per output and one shift: the high word of c a +- W b, doubled or not.
        const int64_t wr = tw[2 * k], wi = tw[2 * k + 1];
        const int64_t br = b[2 * k], bi = b[2 * k + 1];
        const int64_t tr = br * wr - bi * wi, ti = br * wi + bi * wr;
        const int64_t cr = a[2 * k] * int64_t{stage_gain}, ci = a[2 * k + 1] * int64_t{stage_gain};
        const int32_t o0 = static_cast<int32_t>((cr + tr) >> (32 - sh));
        const int32_t o1 = static_cast<int32_t>((ci + ti) >> (32 - sh));
        const int32_t o2 = static_cast<int32_t>((cr - tr) >> (32 - sh));
        const int32_t o3 = static_cast<int32_t>((ci - ti) >> (32 - sh));
        a[2 * k] = o0; a[2 * k + 1] = o1; b[2 * k] = o2; b[2 * k + 1] = o3;
        acc |= mag(o0) | mag(o1) | mag(o2) | mag(o3);
      }
    }
    tw += 2 * half;
    halve = no_headroom(acc);
  }
  *exponent = e;
  *headroom_flag = halve ? 1 : 0;
}

static int imdct(int32_t* x, int n, const int32_t* w, int32_t gain, int log2m, int d) {
  // Products are summed in 64 bits and shifted once: the high word of the sum.
  auto mac = [](int64_t p, int64_t q, int64_t r, int64_t t, int shift) {
    return fx::sat32((p * q + r * t) >> shift);
  };
  int e = 1;
  for (int k = 0; k < n / 4; ++k) {
    int32_t a = x[2 * k], b = x[n - 1 - 2 * k];
    int32_t a2 = x[2 * k + 1], b2 = x[n - 2 - 2 * k];
    int32_t wf = w[2 * k], wb = w[n - 1 - 2 * k], wf2 = w[2 * k + 1], wb2 = w[n - 2 - 2 * k];
    x[2 * k] = mac(b, wf, a, wb, 32);
    x[2 * k + 1] = mac(b, wb, -int64_t{a}, wf, 32);
    x[n - 2 - 2 * k] = mac(a2, wb2, b2, wf2, 32);
    x[n - 1 - 2 * k] = mac(a2, wf2, -int64_t{b2}, wb2, 32);
  }
  int fe, flag;
  aacdec_fft(x, log2m, gain, &fe, &flag);
  e += fe;
  if (flag) ++e;
  // Doubled unless the FFT left no headroom.
  const int sh = flag ? 32 : 31;
  for (int k = 0; k < n / 4; ++k) {
    int32_t s0 = kPostRot[2 * k * d], c0 = kPostRot[2 * k * d + 1];
    int32_t s1 = kPostRot[2 * (k + 1) * d], c1 = kPostRot[2 * (k + 1) * d + 1];
    int32_t p = x[2 * k], q = x[2 * k + 1], P = x[n - 1 - 2 * k], Q = x[n - 2 - 2 * k];
    x[2 * k] = mac(p, c0, q, s0, sh);
    x[n - 1 - 2 * k] = mac(p, s0, -int64_t{q}, c0, sh);
    x[n - 2 - 2 * k] = mac(P, c1, Q, s1, sh);
    x[2 * k + 1] = mac(Q, c1, -int64_t{P}, s1, sh);
  }
  return e + 2;
}

int aacdec_imdct_long(int32_t* x) { return imdct(x, 1024, aacdec_sine_long.data(), 0x6900BFBB, 9, 1); }
int aacdec_imdct_short(int32_t* x) { return imdct(x, 128, aacdec_sine_short.data(), 0x5A82799A, 6, 8); }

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

static void scale(int32_t* y, int n, int b) {
  if (b <= 0) {
    for (int i = 0; i < n; ++i) y[i] = fx::shr(y[i], -b);
  } else {
    for (int i = 0; i < n; ++i) y[i] = fx::shl_sat(y[i], b);
  }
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
  int x = aacdec_imdct_long(y);
  scale(y, 1024, ch->window_exponent()[0] + x - 26);
  const int32_t* wl = fb->window[fb->prev_shape ? 1 : 0];
  const int32_t* ws = fb->window[fb->prev_shape ? 3 : 2];
  int seq = ch->ics.window_sequence;
  int32_t* ov = fb->overlap;
  bool prev_long = fb->prev_sequence == ONLY_LONG_SEQUENCE || fb->prev_sequence == LONG_STOP_SEQUENCE;
  if (prev_long && (seq == ONLY_LONG_SEQUENCE || seq == LONG_START_SEQUENCE)) {
    // The ordinary case: both halves under the long window of the previous shape.
    for (int i = 0; i < 512; ++i) {
      int64_t yv = y[1023 - i], o = ov[i];
      out[(511 - i) * stride] = fx::sat32((yv * wl[511 - i] - o * wl[512 + i]) >> 31);
      out[(512 + i) * stride] = fx::sat32((-yv * wl[512 + i] - o * wl[511 - i]) >> 31);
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
    int x = aacdec_imdct_short(spec + 128 * w);
    scale(spec + 128 * w, 128, ch->window_exponent()[w] + x - 23);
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
