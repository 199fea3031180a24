// The synthetic scene: rendered straight into YUV 4:2:0 at the capture size through the image
// settings, cropped and scaled by libswscale, stamped with the frame number.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "sim/illuminant.h"
#include "sim/optics.h"
#include "sim/raw.h"
#include "sim/video.h"

extern "C" {
#include <libswscale/swscale.h>
}
#if defined(__x86_64__)
// GCC 12's AVX-512 headers start conversions and shifts from a self-initialised "undefined"
// vector, which its uninitialised-use warnings report at every use inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace sim::video {

void Yuv::resize(int width, int height) {
  w = width;
  h = height;
  data.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2));
}

namespace {

// The light level and its ramp. The level is read by the encoder's worker as well.
struct SceneLight {
  std::atomic<double> level{1.0};
  double from = 1.0, to = 1.0;
  uint64_t t0 = 0, t1 = 0;
};
SceneLight light_state;

}  // namespace

void set_scene_light(double factor, uint64_t now, uint64_t ramp) {
  SceneLight& l = light_state;
  l.from = l.level.load();
  l.to = std::max(factor, 0.0);
  l.t0 = now;
  l.t1 = now + ramp;
  if (!ramp) l.level = l.to;
}

void scene_light_tick(uint64_t now) {
  SceneLight& l = light_state;
  if (now >= l.t1 || l.t1 == l.t0) {
    l.level = l.to;
    return;
  }
  const double k = static_cast<double>(now - l.t0) / static_cast<double>(l.t1 - l.t0);
  l.level = l.from + (l.to - l.from) * k;
}

double scene_light() { return light_state.level.load(); }

namespace {
struct ShakeAxis {
  double amp = 0, hz = 0, noise = 0;
  uint64_t t0 = 0;
};
std::mutex shake_mu;
ShakeAxis shake_axes[2];
}  // namespace

void set_scene_shake(int axis, double amplitude, double hz, double noise, uint64_t now) {
  std::lock_guard<std::mutex> l(shake_mu);
  shake_axes[axis ? 1 : 0] = {amplitude, hz, noise, now};
}

std::array<double, 2> scene_shake(uint64_t now) {
  std::lock_guard<std::mutex> l(shake_mu);
  std::array<double, 2> d{};
  for (int a = 0; a < 2; ++a) {
    const ShakeAxis& s = shake_axes[a];
    const double t = now > s.t0 ? static_cast<double>(now - s.t0) / 1e9 : 0;
    d[a] = s.amp * std::sin(2 * M_PI * s.hz * t);
  }
  return d;
}

std::array<double, 2> scene_shake_rate(uint64_t now) {
  std::lock_guard<std::mutex> l(shake_mu);
  std::array<double, 2> r{};
  for (int a = 0; a < 2; ++a) {
    const ShakeAxis& s = shake_axes[a];
    const double t = now > s.t0 ? static_cast<double>(now - s.t0) / 1e9 : 0;
    r[a] = s.amp * 2 * M_PI * s.hz * std::cos(2 * M_PI * s.hz * t);
  }
  return r;
}

double scene_shake_noise(int axis) {
  std::lock_guard<std::mutex> l(shake_mu);
  return shake_axes[axis ? 1 : 0].noise;
}

namespace {
std::atomic<bool> shading_on{false};
// cos^4(atan(r / F)) with r in half-diagonals: 0.4 at r = 1.
const double SHADING_F2 = 1.0 / (std::sqrt(1.0 / 0.4) - 1.0);
}  // namespace

void set_scene_shading(bool on) { shading_on = on; }
bool scene_shading() { return shading_on.load(); }

namespace {
std::atomic<bool> dark_on{false}, flat_on{false};
}  // namespace

void set_scene_dark(bool on) { dark_on = on; }
bool scene_dark() { return dark_on.load(); }
void set_scene_flat(bool on) { flat_on = on; }
bool scene_flat() { return flat_on.load(); }

namespace {
// The frame the still scene shows: NOT_STILL, TAKE_NEXT (the next frame asked for), or a frame.
constexpr int64_t NOT_STILL = -1, TAKE_NEXT = -2;
std::atomic<int64_t> still_frame{NOT_STILL};
// The frame a picture of frame n shows.
uint64_t shown_frame(uint64_t n) {
  int64_t f = still_frame.load();
  if (f == TAKE_NEXT && still_frame.compare_exchange_strong(f, static_cast<int64_t>(n))) return n;
  return f >= 0 ? static_cast<uint64_t>(f) : n;
}
}  // namespace

void set_scene_still(bool on) { still_frame = on ? TAKE_NEXT : NOT_STILL; }

double scene_shading_gain(double x, double y, int w, int h) {
  const double dx = x - w / 2.0, dy = y - h / 2.0;
  const double r2 = (dx * dx + dy * dy) / (w * w / 4.0 + h * h / 4.0);
  const double k = 1.0 + r2 / SHADING_F2;
  return 1.0 / (k * k);
}

namespace {
// Written at the sensor's frame starts, read by the DSP model's thread.
std::atomic<double> frame_exposure{1.0};
std::atomic<int> frame_pedestal{0};
std::atomic<uint32_t> frame_number{0};
std::atomic<int> frame_bayer{2};
}  // namespace

void set_sensor_frame(const SensorFrame& f) {
  frame_exposure = f.exposure;
  frame_pedestal = f.pedestal;
  frame_number = f.frame;
  frame_bayer = f.bayer;
}

SensorFrame sensor_frame() {
  return {frame_exposure.load(), frame_pedestal.load(), frame_number.load(), frame_bayer.load()};
}

int sensor_sample(int v, double light, const ImageSettings& s, int c) {
  const double signal = 16.0 * v * light * s.exposure;
  const int sample =
      std::min(s.pedestal + static_cast<int>(std::min(signal, 65536.0) + 0.5), FULL_WELL);
  return std::max(sample - s.black[c], 0);
}

namespace {

constexpr double PI = 3.14159265358979323846;

// The light of a frame: level times colour per channel, and the flicker of each row as the
// sensor's rolling read-out integrates it (quantised: the tables are rebuilt only when it moves).
struct RowLight {
  const SceneMoment& at;
  explicit RowLight(const SceneMoment& m) : at(m) {}
  double row(int y, int h) const {
    return at.mains_hz
               ? std::round(row_flicker(at.readout, y, h, at.mains_hz, at.mains_depth) * 4096) /
                     4096
               : 1.0;
  }
};

constexpr int SCROLL = 2;  // texture pixels per frame
// The texture's coarse blobs and fine grain lie within these of 0: a row's green looks up at
// most 2 (COARSE + FINE) + 1 values on either side of its term.
constexpr int COARSE = 30, FINE = 12;
// The window of green values the AVX2 rows look up by byte shuffles (six tables of sixteen).
constexpr int GREEN_REACH = 48;
static_assert(COARSE + FINE < GREEN_REACH);
constexpr uint8_t BLACK = 16, WHITE = 235;

uint32_t xorshift(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// The road: the texture's luma without its colour.
inline uint8_t grey_of(int r, int g, int b) {
  return static_cast<uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// The sampled rows of sample(): the texture's values of the row's sampled columns already
// gathered, each channel's 10-bit value looked up from its scene value. A portable version and,
// on x86-64, one built for hosts with AVX-512 (its table look-ups are permutes) and one for hosts
// with AVX2 alone (gathers), picked when the program loads: the same integer arithmetic either
// way.
#if defined(__x86_64__)
#define SCENE_PORTABLE [[gnu::target("default")]]
#define SCENE_WIDE [[gnu::target("avx512f,avx512bw,avx512vl,avx512dq")]]
#else
#define SCENE_PORTABLE
#endif

struct SampleRow {
  const int16_t* cr;  // the column terms of red and blue
  const int16_t* cb;
  const int8_t* nz;        // the texture at each sampled column
  int g_row, b_row;        // the row terms of green and blue
  const uint16_t* ten[3];  // each channel's 10-bit value of a scene value
  uint16_t *r, *g, *b;
  int n;
  uint8_t* k;  // the road's scene value of each sample, when wanted
  const uint64_t* rgb;  // each scene value's three values, R | G << 16 | B << 32
};

[[gnu::always_inline]] inline void sample_row_body(const SampleRow& a, bool grey) {
  const int16_t* __restrict cr = a.cr;
  const int16_t* __restrict cb = a.cb;
  const int8_t* __restrict nz = a.nz;
  const uint16_t* __restrict tr = a.ten[0];
  const uint16_t* __restrict tg = a.ten[1];
  const uint16_t* __restrict tb = a.ten[2];
  uint16_t* __restrict R = a.r;
  uint16_t* __restrict G = a.g;
  uint16_t* __restrict B = a.b;
  const int g_row = a.g_row, b_row = a.b_row;
  if (grey) {
    for (int i = 0; i < a.n; ++i) {
      const int k =
          grey_of(clamp8(cr[i] + nz[i]), clamp8(g_row + nz[i]), clamp8(cb[i] + b_row + nz[i]));
      R[i] = tr[k];
      G[i] = tg[k];
      B[i] = tb[k];
      if (a.k) a.k[i] = static_cast<uint8_t>(k);
    }
    return;
  }
  for (int i = 0; i < a.n; ++i) {
    R[i] = tr[clamp8(cr[i] + nz[i])];
    G[i] = tg[clamp8(g_row + nz[i])];
    B[i] = tb[clamp8(cb[i] + b_row + nz[i])];
  }
}

SCENE_PORTABLE void sample_row(const SampleRow& a, bool grey) { sample_row_body(a, grey); }

// The samples a vector loop leaves after its last whole vector, from sample i on.
[[gnu::always_inline]] inline void sample_row_tail(const SampleRow& a, int i, bool grey) {
  if (i >= a.n) return;
  SampleRow rest = a;
  rest.cr += i;
  rest.cb += i;
  rest.nz += i;
  rest.r += i;
  rest.g += i;
  rest.b += i;
  if (rest.k) rest.k += i;
  rest.n -= i;
  sample_row_body(rest, grey);
}
#if defined(__x86_64__)
// Thirty-two samples a step in 16-bit lanes. A table of 256 values is eight vectors: two-table
// permutes pick among each 64 by the index's low six bits, its bits 6 and 7 among the four.
struct Table16 {
  __m512i v[8];
};
[[gnu::target("avx512f,avx512bw")]] inline Table16 table16(const uint16_t* t) {
  Table16 r;
  for (int k = 0; k < 8; ++k) r.v[k] = _mm512_loadu_si512(t + 32 * k);
  return r;
}
[[gnu::target("avx512f,avx512bw")]] inline __m512i look16(const Table16& t, __m512i i) {
  const __mmask32 b6 = _mm512_test_epi16_mask(i, _mm512_set1_epi16(64));
  const __mmask32 b7 = _mm512_test_epi16_mask(i, _mm512_set1_epi16(128));
  const __m512i q0 = _mm512_permutex2var_epi16(t.v[0], i, t.v[1]);
  const __m512i q1 = _mm512_permutex2var_epi16(t.v[2], i, t.v[3]);
  const __m512i q2 = _mm512_permutex2var_epi16(t.v[4], i, t.v[5]);
  const __m512i q3 = _mm512_permutex2var_epi16(t.v[6], i, t.v[7]);
  return _mm512_mask_blend_epi16(b7, _mm512_mask_blend_epi16(b6, q0, q1),
                                 _mm512_mask_blend_epi16(b6, q2, q3));
}
[[gnu::target("avx512f,avx512bw")]] inline __m512i clamp8x32(__m512i v) {
  return _mm512_min_epi16(_mm512_max_epi16(v, _mm512_setzero_si512()), _mm512_set1_epi16(255));
}
// The road's luma of sixteen samples, divided in single precision, which is exact here: the sums
// stay below 2^18, and a quotient's fraction (at most 0.999) lies further from the next integer
// than the rounding can move it.
[[gnu::target("avx512f,avx512bw")]] inline __m256i grey16(__m256i r, __m256i g, __m256i b) {
  const __m512i sum = _mm512_add_epi32(
      _mm512_add_epi32(_mm512_mullo_epi32(_mm512_cvtepu16_epi32(r), _mm512_set1_epi32(299)),
                       _mm512_mullo_epi32(_mm512_cvtepu16_epi32(g), _mm512_set1_epi32(587))),
      _mm512_add_epi32(_mm512_mullo_epi32(_mm512_cvtepu16_epi32(b), _mm512_set1_epi32(114)),
                       _mm512_set1_epi32(500)));
  return _mm512_cvtepi32_epi16(
      _mm512_cvttps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(sum), _mm512_set1_ps(1000.0f))));
}
SCENE_WIDE void sample_row(const SampleRow& a, bool grey) {
  const Table16 tr = table16(a.ten[0]), tg = table16(a.ten[1]), tb = table16(a.ten[2]);
  const __m512i g_row = _mm512_set1_epi16(static_cast<int16_t>(a.g_row));
  const __m512i b_row = _mm512_set1_epi16(static_cast<int16_t>(a.b_row));
  int i = 0;
  for (; i + 32 <= a.n; i += 32) {
    const __m512i nz =
        _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.nz + i)));
    __m512i r = clamp8x32(_mm512_add_epi16(_mm512_loadu_si512(a.cr + i), nz));
    __m512i g = clamp8x32(_mm512_add_epi16(g_row, nz));
    __m512i b =
        clamp8x32(_mm512_add_epi16(_mm512_add_epi16(_mm512_loadu_si512(a.cb + i), b_row), nz));
    if (grey) {
      const __m256i lo =
          grey16(_mm512_castsi512_si256(r), _mm512_castsi512_si256(g), _mm512_castsi512_si256(b));
      const __m256i hi = grey16(_mm512_extracti64x4_epi64(r, 1), _mm512_extracti64x4_epi64(g, 1),
                                _mm512_extracti64x4_epi64(b, 1));
      r = g = b = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
      if (a.k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.k + i), _mm512_cvtepi16_epi8(r));
    }
    _mm512_storeu_si512(a.r + i, look16(tr, r));
    _mm512_storeu_si512(a.g + i, look16(tg, g));
    _mm512_storeu_si512(a.b + i, look16(tb, b));
  }
  sample_row_tail(a, i, grey);
}
#endif

#if defined(__x86_64__)
// Eight samples a step on AVX2 hosts without AVX-512: each channel's value looked up by a gather
// of 32-bit words from the 16-bit table (a table has a spare entry after its last, see sample()),
// the word's low half kept.
#define SCENE_AVX2 [[gnu::target("avx2")]]
SCENE_AVX2 inline __m256i look8x32(const uint16_t* t, __m256i i) {
  return _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(t), i, 2),
                          _mm256_set1_epi32(0xFFFF));
}
SCENE_AVX2 inline void put8x16(uint16_t* p, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                   _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}
SCENE_AVX2 inline __m256i clamp8x8(__m256i v) {
  return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}
// A row's green above the road, thirty-two samples a step: the values of its term plus the
// texture's reach, in two byte planes of six 16-entry tables; each table answers the indices of
// its sixteen (the others, pushed to the top bit, give 0).
SCENE_AVX2 void green_row(const SampleRow& a) {
  alignas(32) uint8_t lo[2 * GREEN_REACH], hi[2 * GREEN_REACH];
  for (int k = 0; k < 2 * GREEN_REACH; ++k) {
    const uint16_t v = a.ten[1][clamp8(a.g_row - GREEN_REACH + k)];
    lo[k] = static_cast<uint8_t>(v);
    hi[k] = static_cast<uint8_t>(v >> 8);
  }
  constexpr int TABLES = 2 * GREEN_REACH / 16;
  __m256i tlo[TABLES], thi[TABLES];
  for (int t = 0; t < TABLES; ++t) {
    tlo[t] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lo + 16 * t)));
    thi[t] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(hi + 16 * t)));
  }
  const __m256i reach = _mm256_set1_epi8(GREEN_REACH), push = _mm256_set1_epi8(0x70);
  int i = 0;
  for (; i + 32 <= a.n; i += 32) {
    const __m256i at =
        _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.nz + i)), reach);
    __m256i vlo = _mm256_setzero_si256(), vhi = _mm256_setzero_si256();
    for (int t = 0; t < TABLES; ++t) {
      const __m256i in =
          _mm256_adds_epu8(_mm256_xor_si256(at, _mm256_set1_epi8(static_cast<char>(16 * t))), push);
      vlo = _mm256_or_si256(vlo, _mm256_shuffle_epi8(tlo[t], in));
      vhi = _mm256_or_si256(vhi, _mm256_shuffle_epi8(thi[t], in));
    }
    const __m256i w0 = _mm256_unpacklo_epi8(vlo, vhi), w1 = _mm256_unpackhi_epi8(vlo, vhi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.g + i), _mm256_permute2x128_si256(w0, w1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.g + i + 16),
                        _mm256_permute2x128_si256(w0, w1, 0x31));
  }
  for (; i < a.n; ++i) a.g[i] = a.ten[1][clamp8(a.g_row + a.nz[i])];
}
SCENE_AVX2 void sample_row(const SampleRow& a, bool grey) {
  if (!grey) green_row(a);
  const __m256i g_row = _mm256_set1_epi32(a.g_row), b_row = _mm256_set1_epi32(a.b_row);
  int i = 0;
  for (; i + 8 <= a.n; i += 8) {
    const __m256i nz = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a.nz + i)));
    const __m256i cr = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.cr + i)));
    const __m256i cb = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.cb + i)));
    __m256i r = clamp8x8(_mm256_add_epi32(cr, nz));
    __m256i g = clamp8x8(_mm256_add_epi32(g_row, nz));
    __m256i b = clamp8x8(_mm256_add_epi32(_mm256_add_epi32(cb, b_row), nz));
    if (grey) {
      // The road's luma divided in single precision, exact here as in the AVX-512 loop.
      const __m256i sum = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_mullo_epi32(r, _mm256_set1_epi32(299)),
                           _mm256_mullo_epi32(g, _mm256_set1_epi32(587))),
          _mm256_add_epi32(_mm256_mullo_epi32(b, _mm256_set1_epi32(114)), _mm256_set1_epi32(500)));
      r = g = b = _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(sum), _mm256_set1_ps(1000.0f)));
      if (a.k) {
        const __m128i w = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(a.k + i), _mm_packus_epi16(w, w));
      }
    }
    if (grey) {
      // One look-up a sample for the three channels: two gathers of four from the scene value's
      // packed R, G and B, each lane's words put in channel order, then the two halves' together.
      const __m256i order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                             0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
      const __m256i lanes = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
      const auto* table = reinterpret_cast<const long long*>(a.rgb);
      const __m256i q0 = _mm256_permutevar8x32_epi32(
          _mm256_shuffle_epi8(_mm256_i32gather_epi64(table, _mm256_castsi256_si128(r), 8), order),
          lanes);
      const __m256i q1 = _mm256_permutevar8x32_epi32(
          _mm256_shuffle_epi8(_mm256_i32gather_epi64(table, _mm256_extracti128_si256(r, 1), 8),
                              order),
          lanes);
      const __m256i rb = _mm256_unpacklo_epi64(q0, q1), g0 = _mm256_unpackhi_epi64(q0, q1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(a.r + i), _mm256_castsi256_si128(rb));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(a.g + i), _mm256_castsi256_si128(g0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(a.b + i), _mm256_extracti128_si256(rb, 1));
      continue;
    }
    put8x16(a.r + i, look8x32(a.ten[0], r));
    put8x16(a.b + i, look8x32(a.ten[2], b));
  }
  sample_row_tail(a, i, grey);
}
#endif

// A set of texture counts added in at its place (see sample()).
[[gnu::always_inline]] inline void add_body(uint32_t* __restrict a, const uint16_t* __restrict k,
                                            int n) {
  for (int t = 0; t < n; ++t) a[t] += k[t];
}
SCENE_PORTABLE void add_counts(uint32_t* a, const uint16_t* k, int n) { add_body(a, k, n); }
#if defined(__x86_64__)
SCENE_AVX2 void add_counts(uint32_t* a, const uint16_t* k, int n) { add_body(a, k, n); }
SCENE_WIDE void add_counts(uint32_t* a, const uint16_t* k, int n) { add_body(a, k, n); }
#endif

// A row of the capture picture before the settings: the texture under the colour terms (the
// road grey), and its luma after them; integer work only, built for the portable, the AVX2 and
// the AVX-512 hosts alike.
struct TextureRow {
  const int16_t* cr;  // the column terms, from the row's first pixel
  const int16_t* cb;
  const int8_t* nz;  // the texture, lined up with the columns
  int g_row, b_row;
  uint8_t *r, *g, *b;
};
[[gnu::always_inline]] inline void texture_body(const TextureRow& t, int x0, int x1) {
  const int16_t* __restrict cr = t.cr;
  const int16_t* __restrict cb = t.cb;
  const int8_t* __restrict nz = t.nz;
  uint8_t* __restrict R = t.r;
  uint8_t* __restrict G = t.g;
  uint8_t* __restrict B = t.b;
  // One loop per channel: each vectorises on its own.
  for (int x = x0; x < x1; ++x) R[x] = clamp8(cr[x] + nz[x]);
  for (int x = x0; x < x1; ++x) G[x] = clamp8(t.g_row + nz[x]);
  for (int x = x0; x < x1; ++x) B[x] = clamp8(cb[x] + t.b_row + nz[x]);
}
[[gnu::always_inline]] inline void grey_body(uint8_t* __restrict R, uint8_t* __restrict G,
                                             uint8_t* __restrict B, int w) {
  for (int x = 0; x < w; ++x) R[x] = G[x] = B[x] = grey_of(R[x], G[x], B[x]);
}
[[gnu::always_inline]] inline void luma_body(const uint8_t* __restrict R,
                                             const uint8_t* __restrict G,
                                             const uint8_t* __restrict B, uint8_t* __restrict Y,
                                             const int (&m)[4], int w) {
  const int m0 = m[0], m1 = m[1], m2 = m[2], yo = m[3];
  for (int x = 0; x < w; ++x) Y[x] = clamp8(((m0 * R[x] + m1 * G[x] + m2 * B[x] + 512) >> 10) + yo);
}
SCENE_PORTABLE void texture_row(const TextureRow& t, int x0, int x1) { texture_body(t, x0, x1); }
SCENE_PORTABLE void grey_row(uint8_t* R, uint8_t* G, uint8_t* B, int w) { grey_body(R, G, B, w); }
SCENE_PORTABLE void luma_row(const uint8_t* R, const uint8_t* G, const uint8_t* B, uint8_t* Y,
                             const int (&m)[4], int w) {
  luma_body(R, G, B, Y, m, w);
}
#if defined(__x86_64__)
SCENE_AVX2 void texture_row(const TextureRow& t, int x0, int x1) { texture_body(t, x0, x1); }
SCENE_AVX2 void grey_row(uint8_t* R, uint8_t* G, uint8_t* B, int w) { grey_body(R, G, B, w); }
SCENE_AVX2 void luma_row(const uint8_t* R, const uint8_t* G, const uint8_t* B, uint8_t* Y,
                         const int (&m)[4], int w) {
  luma_body(R, G, B, Y, m, w);
}
SCENE_WIDE void texture_row(const TextureRow& t, int x0, int x1) { texture_body(t, x0, x1); }
SCENE_WIDE void grey_row(uint8_t* R, uint8_t* G, uint8_t* B, int w) { grey_body(R, G, B, w); }
SCENE_WIDE void luma_row(const uint8_t* R, const uint8_t* G, const uint8_t* B, uint8_t* Y,
                         const int (&m)[4], int w) {
  luma_body(R, G, B, Y, m, w);
}
#endif

// The settings' tables on a row of the capture picture, and the chroma of a pair of its rows
// (each 2 x 2 block's sums through the matrix), portable and, on x86-64, for AVX-512 hosts (and
// the chroma for AVX2 hosts, the portable body built wider): the same bytes either way.
[[gnu::always_inline]] inline void tables_body(uint8_t* __restrict R, uint8_t* __restrict G,
                                               uint8_t* __restrict B, const uint8_t* __restrict lr,
                                               const uint8_t* __restrict lg,
                                               const uint8_t* __restrict lb, int from, int w) {
  for (int x = from; x < w; ++x) {
    R[x] = lr[R[x]];
    G[x] = lg[G[x]];
    B[x] = lb[B[x]];
  }
}
SCENE_PORTABLE void tables_row(uint8_t* R, uint8_t* G, uint8_t* B, const uint8_t (&lut)[3][256],
                               int w) {
  tables_body(R, G, B, lut[0], lut[1], lut[2], 0, w);
}

// The picture's rows after the settings: two rows of R, G, B; the chroma's matrix rows and
// offsets.
struct ChromaRows {
  const uint8_t *r0, *g0, *b0, *r1, *g1, *b1;
  int m3, m4, m5, m6, m7, m8, uo, vo;
};
[[gnu::always_inline]] inline void chroma_body(const ChromaRows& c, uint8_t* __restrict urow,
                                               uint8_t* __restrict vrow, int from, int w) {
  const uint8_t* __restrict r0 = c.r0;
  const uint8_t* __restrict g0 = c.g0;
  const uint8_t* __restrict b0 = c.b0;
  const uint8_t* __restrict r1 = c.r1;
  const uint8_t* __restrict g1 = c.g1;
  const uint8_t* __restrict b1 = c.b1;
  for (int x = from; x < w; x += 2) {
    const int sr = r0[x] + r0[x + 1] + r1[x] + r1[x + 1];
    const int sg = g0[x] + g0[x + 1] + g1[x] + g1[x + 1];
    const int sb = b0[x] + b0[x + 1] + b1[x] + b1[x + 1];
    urow[x / 2] = clamp8(((c.m3 * sr + c.m4 * sg + c.m5 * sb + 2048) >> 12) + c.uo);
    vrow[x / 2] = clamp8(((c.m6 * sr + c.m7 * sg + c.m8 * sb + 2048) >> 12) + c.vo);
  }
}
SCENE_PORTABLE void chroma_row(const ChromaRows& c, uint8_t* urow, uint8_t* vrow, int w) {
  chroma_body(c, urow, vrow, 0, w);
}
#if defined(__x86_64__)
SCENE_AVX2 void chroma_row(const ChromaRows& c, uint8_t* urow, uint8_t* vrow, int w) {
  chroma_body(c, urow, vrow, 0, w);
}
#endif

#if defined(__x86_64__)
// Sixty-four bytes a step: a table of 256 bytes is four vectors, two-table permutes pick among
// each 128 by the index's low seven bits, its top bit between the two halves.
[[gnu::target("avx512f,avx512bw,avx512vbmi")]] inline __m512i look8(const __m512i (&t)[4],
                                                                    __m512i i) {
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(i), _mm512_permutex2var_epi8(t[0], i, t[1]),
                                _mm512_permutex2var_epi8(t[2], i, t[3]));
}
[[gnu::target("avx512f,avx512bw,avx512vbmi")]] void tables_row(uint8_t* R, uint8_t* G, uint8_t* B,
                                                               const uint8_t (&lut)[3][256],
                                                               int w) {
  __m512i t[3][4];
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 4; ++k) t[c][k] = _mm512_loadu_si512(lut[c] + 64 * k);
  int x = 0;
  for (; x + 64 <= w; x += 64) {
    _mm512_storeu_si512(R + x, look8(t[0], _mm512_loadu_si512(R + x)));
    _mm512_storeu_si512(G + x, look8(t[1], _mm512_loadu_si512(G + x)));
    _mm512_storeu_si512(B + x, look8(t[2], _mm512_loadu_si512(B + x)));
  }
  tables_body(R, G, B, lut[0], lut[1], lut[2], x, w);
}
// Thirty-two blocks a step: each block's sums of two rows in 16-bit lanes (a byte pair times
// one, plus the other row's), the matrix in 32-bit products of (sum, sum) and (sum, rounding)
// pairs.
[[gnu::target("avx512f,avx512bw")]] inline __m512i pair_sums(const uint8_t* a, const uint8_t* b) {
  const __m512i one = _mm512_set1_epi8(1);
  return _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_loadu_si512(a), one),
                          _mm512_maddubs_epi16(_mm512_loadu_si512(b), one));
}
[[gnu::target("avx512f,avx512bw")]] inline __m256i chroma16(__m512i rg, __m512i b1, __m512i k0,
                                                            __m512i k1, int off) {
  const __m512i v =
      _mm512_srai_epi32(_mm512_add_epi32(_mm512_madd_epi16(rg, k0), _mm512_madd_epi16(b1, k1)), 12);
  const __m512i o = _mm512_add_epi32(v, _mm512_set1_epi32(off));
  return _mm512_cvtusepi32_epi16(_mm512_max_epi32(o, _mm512_setzero_si512()));
}
// Two 16-bit coefficients in every 32-bit lane, a in the low half.
[[gnu::target("avx512f")]] inline __m512i pair(int a, int b) {
  return _mm512_set1_epi32(
      static_cast<int32_t>((static_cast<uint32_t>(b) << 16) | static_cast<uint16_t>(a)));
}
[[gnu::target("avx512f,avx512bw")]] void chroma_row(const ChromaRows& c, uint8_t* urow,
                                                    uint8_t* vrow, int w) {
  const __m512i ku0 = pair(c.m3, c.m4), ku1 = pair(c.m5, 2048);
  const __m512i kv0 = pair(c.m6, c.m7), kv1 = pair(c.m8, 2048);
  const __m512i one16 = _mm512_set1_epi16(1), top = _mm512_set1_epi16(255);
  int x = 0;
  for (; x + 64 <= w; x += 64) {
    const __m512i sr = pair_sums(c.r0 + x, c.r1 + x);
    const __m512i sg = pair_sums(c.g0 + x, c.g1 + x);
    const __m512i sb = pair_sums(c.b0 + x, c.b1 + x);
    // (sr, sg) and (sb, 1) pairs in the 32-bit lanes, in the order of the blocks.
    const __m512i rg_lo = _mm512_unpacklo_epi16(sr, sg), rg_hi = _mm512_unpackhi_epi16(sr, sg);
    const __m512i b1_lo = _mm512_unpacklo_epi16(sb, one16),
                  b1_hi = _mm512_unpackhi_epi16(sb, one16);
    for (int k = 0; k < 2; ++k) {
      const __m512i kk0 = k ? kv0 : ku0, kk1 = k ? kv1 : ku1;
      const int off = k ? c.vo : c.uo;
      const __m256i lo = chroma16(rg_lo, b1_lo, kk0, kk1, off);
      const __m256i hi = chroma16(rg_hi, b1_hi, kk0, kk1, off);
      // The unpacks took the blocks of each 128-bit lane in two halves: put them back in order.
      const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
      const __m512i order =
          _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 4, 1, 5, 2, 6, 3, 7), both);
      const __m256i bytes = _mm512_cvtepi16_epi8(_mm512_min_epu16(order, top));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>((k ? vrow : urow) + x / 2), bytes);
    }
  }
  chroma_body(c, urow, vrow, x, w);
}
#endif

// The colour pattern: a wave across the columns for red and for blue, and one down the rows for
// green and for blue, each moving with the frame number t and round again after `period` frames
// (u is the column's or the row's place across the picture, 0 to 1).
struct Wave {
  double (*at)(double u, double t);
  uint64_t period;
};
constexpr Wave WAVES[4] = {
    {[](double u, double t) { return 120 + 70 * std::sin(2 * PI * (1.5 * u + t / 100)); }, 100},
    {[](double u, double t) { return 60 + 40 * std::sin(2 * PI * (u - t / 60)); }, 60},
    {[](double v, double t) { return 120 + 70 * std::sin(2 * PI * (v + t / 75)); }, 75},
    {[](double v, double t) { return 60 + 40 * std::cos(2 * PI * (v + t / 90)); }, 90},
};

// How far a wave's value computed at frame t may lie from the exact one: its argument, up to
// about t / 9, is rounded within a few units in its last place and the library's sine within one,
// and the amplitude of 70 scales both: under 5e-15 t + 5e-13. The bound is twenty times that.
double wave_stray(uint64_t t) { return 1e-13 * (static_cast<double>(t) + 100); }

// A wave's values at the sampled places (i step + step / 2 of size) for each frame of its period,
// computed once and taken again a whole number of periods later, when the exact values are the
// same: unless a value lay nearer an integer than the strays of both frames together, the
// computed values fall on the same integer as well. Each set of values has a number of its own,
// which a set computed again keeps if its values are the same.
class WaveCycle {
 public:
  struct Values {
    const std::vector<int16_t>* v;
    uint64_t id;
  };
  Values at(const Wave& w, uint64_t n, int size, int step, int count) {
    if (size != size_ || step != step_ || count != count_) {
      size_ = size;
      step_ = step;
      count_ = count;
      phases_.assign(static_cast<size_t>(w.period), {});
    }
    Phase& p = phases_[static_cast<size_t>(n % w.period)];
    if (p.id && p.margin > wave_stray(p.n) + wave_stray(n)) return {&p.v, p.id};
    const double t = static_cast<double>(n);
    fresh_.resize(static_cast<size_t>(count));
    double margin = 1;
    for (int i = 0; i < count; ++i) {
      const double v = w.at(static_cast<double>(i * step + step / 2) / size, t);
      fresh_[static_cast<size_t>(i)] = static_cast<int16_t>(v);
      margin = std::min({margin, v - std::floor(v), std::floor(v) + 1 - v});
    }
    if (!p.id || fresh_ != p.v) {
      p.v.swap(fresh_);
      p.id = ++last_id_;
    }
    p.margin = margin;
    p.n = n;
    return {&p.v, p.id};
  }

 private:
  struct Phase {
    std::vector<int16_t> v;
    double margin = 0;  // the values' least distance to an integer
    uint64_t n = 0;     // the frame they were computed at
    uint64_t id = 0;    // 0: none yet
  };
  int size_ = 0, step_ = 0, count_ = 0;
  std::vector<Phase> phases_;
  std::vector<int16_t> fresh_;
  uint64_t last_id_ = 0;
};

// The stamp's block size and place in a picture of w x h.
struct StampPlace {
  int bs, x0, y0;
};
StampPlace stamp_place(int w, int h) {
  int bs = (w / (Scene::STAMP_BITS + 2)) & ~1;
  bs = std::clamp(bs, 2, 32);
  return {bs, bs, h - 2 * bs};
}

void fill_rect(Yuv* p, int x, int y, int w, int h, uint8_t luma) {
  x = std::max(x, 0) & ~1;
  y = std::max(y, 0) & ~1;
  const int x1 = std::min(x + w, p->w), y1 = std::min(y + h, p->h);
  for (int j = y; j < y1; ++j) std::memset(p->y() + j * p->w + x, luma, std::max(0, x1 - x));
  for (int j = y / 2; j < (y1 + 1) / 2; ++j) {
    std::memset(p->u() + j * (p->w / 2) + x / 2, 128, std::max(0, (x1 + 1) / 2 - x / 2));
    std::memset(p->v() + j * (p->w / 2) + x / 2, 128, std::max(0, (x1 + 1) / 2 - x / 2));
  }
}

// Seven segments a to g of the digits 0 to 9.
constexpr uint8_t SEGMENTS[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

void draw_number(Yuv* p, int64_t value, int digits) {
  const int dh = std::max(10, p->h / 6) & ~1;
  const int dw = (dh / 2) & ~1;
  const int t = std::max(2, dh / 8) & ~1;
  const int gap = std::max(2, dw / 3) & ~1;
  const int x0 = std::max(2, p->w / 40) & ~1, y0 = std::max(2, p->h / 30) & ~1;
  fill_rect(p, x0 - t, y0 - t, digits * (dw + gap) - gap + 2 * t, dh + 2 * t, BLACK);
  for (int i = digits - 1, x = x0 + (digits - 1) * (dw + gap); i >= 0; --i, x -= dw + gap) {
    const uint8_t s = SEGMENTS[value % 10];
    value /= 10;
    const int half = dh / 2;
    if (s & 0x01) fill_rect(p, x, y0, dw, t, WHITE);                    // a
    if (s & 0x02) fill_rect(p, x + dw - t, y0, t, half, WHITE);         // b
    if (s & 0x04) fill_rect(p, x + dw - t, y0 + half, t, half, WHITE);  // c
    if (s & 0x08) fill_rect(p, x, y0 + dh - t, dw, t, WHITE);           // d
    if (s & 0x10) fill_rect(p, x, y0 + half, t, half, WHITE);           // e
    if (s & 0x20) fill_rect(p, x, y0, t, half, WHITE);                  // f
    if (s & 0x40) fill_rect(p, x, y0 + half - t / 2, dw, t, WHITE);     // g
  }
}

// What a capture picture is made of: the texture's seed, the frame, the size, the settings and
// the light (its level and colour, each row's flicker, the lens's shading).
struct CaptureKey {
  uint32_t seed = 0;
  uint64_t n = 0;
  int w = 0, h = 0;
  ImageSettings s;
  std::array<double, 3> light{};
  bool shade = false;
  std::vector<double> rows;
  bool flat = false;
  double blur = 0;
  bool operator==(const CaptureKey& o) const {
    const ImageSettings& t = o.s;
    return blur == o.blur && seed == o.seed && n == o.n && w == o.w && h == o.h && light == o.light &&
           shade == o.shade && flat == o.flat && rows == o.rows && s.gain == t.gain && s.matrix == t.matrix &&
           s.offset == t.offset && s.rgb_matrix == t.rgb_matrix && s.rgb_coef == t.rgb_coef &&
           s.tone == t.tone && s.tone_curve == t.tone_curve && s.vignette == t.vignette &&
           s.vig_tile_w == t.vig_tile_w && s.vig_tile_h == t.vig_tile_h && s.vig == t.vig &&
           s.fade == t.fade && s.exposure == t.exposure && s.pedestal == t.pedestal &&
           s.black == t.black && s.defects == t.defects && s.corrected == t.corrected;
  }
};
// Every field of the settings is compared above: a new field changes the size.
static_assert(sizeof(ImageSettings) == 9856, "compare the settings' new field above");

// The last capture picture rendered, for the next picture of the same frame (each stream of a
// recording and the live view render the frame at the capture size, then scale it to their own).
class CaptureCache {
 public:
  // A copy of the picture kept for `key` into `cap`; false when none is.
  bool take(const CaptureKey& key, Yuv* cap) {
    std::lock_guard<std::mutex> l(mu_);
    if (!held_ || cap->data.size() != pic_.data.size() || !(key == key_)) return false;
    std::memcpy(cap->data.data(), pic_.data.data(), pic_.data.size());
    unused_ = 0;
    return true;
  }
  // Kept unless the last pictures kept went untaken (a recording of one stream): then only one
  // in 32, so that a second stream's start is still found.
  void keep(CaptureKey&& key, const Yuv& cap) {
    std::lock_guard<std::mutex> l(mu_);
    if (++unused_ > 8 && unused_ % 32 != 0) {
      held_ = false;
      return;
    }
    key_ = std::move(key);
    pic_.w = cap.w;
    pic_.h = cap.h;
    pic_.data.assign(cap.data.begin(), cap.data.end());
    held_ = true;
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  uint32_t unused_ = 0;  // pictures kept since one was last taken
  CaptureKey key_;
  Yuv pic_;
};
CaptureCache& captures() {
  static CaptureCache c;
  return c;
}


// ---- a motor lens's focus blur ----

// Normalised Gaussian weights of standard deviation `sigma` out to three of it (at least one
// neighbour each side).
void gauss_weights(double sigma, std::vector<float>* k) {
  const int r = std::max(1, static_cast<int>(std::ceil(3 * sigma)));
  k->assign(static_cast<size_t>(2 * r + 1), 0.0f);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += std::exp(-0.5 * i * i / (sigma * sigma));
  for (int i = -r; i <= r; ++i)
    (*k)[static_cast<size_t>(i + r)] =
        static_cast<float>(std::exp(-0.5 * i * i / (sigma * sigma)) / sum);
}

// One row of samples through the weights, the edge samples standing for those beyond it.
void blur_samples(uint16_t* v, int n, const std::vector<float>& k, std::vector<float>* tmp) {
  const int r = static_cast<int>(k.size() / 2);
  tmp->assign(v, v + n);
  const float* t = tmp->data();
  for (int i = 0; i < n; ++i) {
    float a = 0;
    for (int d = -r; d <= r; ++d) a += k[static_cast<size_t>(d + r)] * t[std::clamp(i + d, 0, n - 1)];
    v[i] = static_cast<uint16_t>(a + 0.5f);
  }
}

// A plane of 8-bit samples blurred by three box passes each way, together close to a Gaussian of
// standard deviation `sigma`.
void blur_plane(uint8_t* p, int w, int h, double sigma) {
  const int r = std::max(0, static_cast<int>((std::sqrt(4 * sigma * sigma + 1) - 1) / 2 + 0.5));
  if (r == 0 || w <= 0 || h <= 0) return;
  std::vector<uint32_t> line(static_cast<size_t>(std::max(w, h)));
  const auto pass = [&](uint8_t* base, int n, int stride) {
    for (int rep = 0; rep < 3; ++rep) {
      for (int i = 0; i < n; ++i) line[static_cast<size_t>(i)] = base[static_cast<size_t>(i) * stride];
      uint32_t acc = 0;
      for (int d = -r; d <= r; ++d) acc += line[static_cast<size_t>(std::clamp(d, 0, n - 1))];
      for (int i = 0; i < n; ++i) {
        base[static_cast<size_t>(i) * stride] = static_cast<uint8_t>(acc / (2 * r + 1));
        acc += line[static_cast<size_t>(std::min(i + r + 1, n - 1))];
        acc -= line[static_cast<size_t>(std::max(i - r, 0))];
      }
    }
  };
  for (int y = 0; y < h; ++y) pass(p + static_cast<size_t>(y) * w, w, 1);
  for (int x = 0; x < w; ++x) pass(p + x, h, w);
}

}  // namespace

struct Scene::Impl {
  uint32_t seed;
  void draw(uint64_t n, int W, int H, const ImageSettings& s, const std::array<double, 3>& light,
            const std::vector<double>& row_light, bool shade, Yuv& cap);
  bool flat = false;  // the picture being drawn is the flat field
  int tex_w = 0, tex_h = 0;
  std::vector<int8_t> noise;  // per capture pixel
  Yuv cap;
  SwsContext* sws = nullptr;
  std::vector<int16_t> col_r, col_b, row_g, row_b;
  std::vector<uint8_t> rows;  // two rows of R, G, B after the settings
  // sample(): the colour pattern's waves at the sampled columns and rows, each over its period;
  // the terms of the last frame; per sampled column; the texture at the sampled columns of every
  // row, for each phase of the scroll against the sampling step (a scroll by whole steps rotates
  // a row).
  WaveCycle s_cycle[4];
  Terms s_terms;
  std::vector<int> s_nx;
  std::vector<int8_t> s_nz;
  std::vector<std::vector<int8_t>> s_tex;
  int s_tex_w = 0, s_tex_h = 0, s_tex_step = 0;
  // The tally's counts of each phase's texture values (n values from lo): per sampled row above
  // the road, and per sampled column down those rows. A row's counts are the same whatever its
  // turn; a column's follow the texture column under it.
  struct TexCounts {
    int lo = 0, n = 0;
    std::vector<uint16_t> row, col;
  };
  std::vector<TexCounts> s_counts;
  std::vector<uint32_t> s_acc;
  std::vector<uint8_t> s_k;

  void make_texture(int w, int h) {
    if (w == tex_w && h == tex_h) return;
    tex_w = w;
    tex_h = h;
    noise.assign(static_cast<size_t>(w) * h, 0);
    uint32_t s = seed | 1;
    // Coarse blobs of 16 x 16 and fine grain: detail for the encoder at any bit rate.
    const int bw = (w + 15) / 16, bh = (h + 15) / 16;
    std::vector<int8_t> coarse(static_cast<size_t>(bw) * bh);
    for (auto& c : coarse)
      c = static_cast<int8_t>(static_cast<int>(xorshift(s) % (2 * COARSE + 1)) - COARSE);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int fine = static_cast<int>(xorshift(s) % (2 * FINE + 1)) - FINE;
        noise[static_cast<size_t>(y) * w + x] =
            static_cast<int8_t>(coarse[(y / 16) * bw + x / 16] + fine);
      }
  }
};

Scene::Scene(uint32_t seed) : impl_(std::make_unique<Impl>()) { impl_->seed = seed; }

Scene::~Scene() {
  if (impl_->sws) sws_freeContext(impl_->sws);
}

Scene::Rect Scene::grey_patch(int w, int h) {
  return {(w * 3 / 4) & ~1, (h * 2 / 5) & ~1, (w / 8) & ~1, (h / 5) & ~1};
}

Scene::Rect Scene::white_patch(int w, int h) {
  return {(w / 8) & ~1, (h * 2 / 5) & ~1, (w / 8) & ~1, (h / 5) & ~1};
}

Scene::Rect Scene::road(int w, int h) {
  const int top = (h * 7 / 10) & ~1;
  return {0, top, w, h - top};
}

Scene::Rect Scene::dark_square(int w, int h) {
  const int side = (std::min(w, h) / 6) & ~1;
  return {(w / 2 - side / 2) & ~1, (h / 2 - side / 2) & ~1, side, side};
}

SceneMoment scene_moment(uint64_t n) {
  SceneMoment m;
  m.n = shown_frame(n);
  const std::array<double, 3> c = scene_illuminant();
  for (int i = 0; i < 3; ++i) m.light[i] = scene_light() * c[i];
  m.mains_hz = scene_mains_hz();
  m.mains_depth = scene_mains_depth();
  m.readout = sensor_readout();
  m.shading = scene_shading();
  m.flat = scene_flat();
  m.blur = focus_blur();
  if (scene_dark()) m.light = {0.0, 0.0, 0.0};
  return m;
}

void Scene::sample(uint64_t n, int cap_w, int cap_h, int step, const ImageSettings& s,
                   Linear* out) {
  sample(scene_moment(n), cap_w, cap_h, step, s, out);
}

void Scene::sample(const SceneMoment& at, int cap_w, int cap_h, int step, const ImageSettings& s,
                   Linear* out) {
  Terms& t = impl_->s_terms;
  terms(at, cap_w, cap_h, step, &t);
  sample(t, at, s, out);
}

void Scene::terms(const SceneMoment& at, int cap_w, int cap_h, int step, Terms* out) {
  Impl& m = *impl_;
  const int W = cap_w & ~1, H = cap_h & ~1;
  step = std::max(step, 1);
  out->w = W;
  out->h = H;
  out->step = step;
  const int cols = W > 0 ? W / step : 0, rows = H > 0 ? H / step : 0;
  out->flicker.clear();
  if (!cols || !rows) {
    out->shift = 0;
    out->wave = {};
    out->id = {};
    return;
  }
  const uint64_t n = at.n;
  out->shift = static_cast<int>((n * SCROLL) % static_cast<uint64_t>(W));
  for (int k = 0; k < 4; ++k) {
    const WaveCycle::Values v = m.s_cycle[k].at(WAVES[k], n, k < 2 ? W : H, step, k < 2 ? cols : rows);
    out->wave[static_cast<size_t>(k)] = v.v;
    out->id[static_cast<size_t>(k)] = v.id;
  }
  if (at.mains_hz) {
    const RowLight rl(at);
    out->flicker.resize(static_cast<size_t>(rows));
    for (int j = 0; j < rows; ++j) out->flicker[static_cast<size_t>(j)] = rl.row(j * step + step / 2, H);
  }
}

void Scene::sample(const Terms& terms, const SceneMoment& at, const ImageSettings& s,
                   Linear* out) {
  sample(terms, at, s, out, nullptr);
}

void Scene::sample(const Terms& terms, const SceneMoment& at, const ImageSettings& s, Linear* out,
                   RowSink* sink) {
  Impl& m = *impl_;
  const int W = terms.w, H = terms.h, step = terms.step;
  out->step = step;
  out->w = W > 0 ? W / step : 0;
  out->h = H > 0 ? H / step : 0;
  const size_t n_px = static_cast<size_t>(out->w) * out->h;
  // Every sample is written below; a sink takes each row from the same place.
  const size_t kept = sink ? static_cast<size_t>(out->w) : n_px;
  out->r.resize(kept);
  out->g.resize(kept);
  out->b.resize(kept);
  out->tally.rows.clear();
  if (!n_px) {
    if (sink) sink->begin(*out);
    return;
  }
  m.make_texture(W, H);
  const Rect grey = grey_patch(W, H), dark = dark_square(W, H), white = white_patch(W, H);
  const int road_top = road(W, H).y;
  const int shift = terms.shift;
  // Each channel's 10-bit value of every scene value once per row light: the sensor's sample
  // after black level, a quarter of it, through the channel's gain.
  // A spare entry after each table's last: the AVX2 loop reads each value as a 32-bit word.
  uint16_t ten_bit[3][257] = {};
  uint64_t rgb[256];
  double built = -1;
  const auto build = [&](double f) {
    if (f == built) return;
    built = f;
    for (int c = 0; c < 3; ++c)
      for (int v = 0; v < 256; ++v) {
        const uint64_t x = static_cast<uint64_t>(sensor_sample(v, at.light[c] * f, s, c));
        ten_bit[c][v] =
            static_cast<uint16_t>(std::min<uint64_t>(1023, (x * s.gain[c] + 131072) / 262144));
      }
    for (int v = 0; v < 256; ++v)
      rgb[v] = ten_bit[0][v] | uint64_t{ten_bit[1][v]} << 16 | uint64_t{ten_bit[2][v]} << 32;
  };
  build(1.0);
  // The texture's column after the scroll and the patches' column spans once per sampled column:
  // the rows below only look them up.
  const int16_t* g_of = terms.wave[2]->data();
  const int16_t* b_of = terms.wave[3]->data();
  const int cols = out->w;
  m.s_nx.resize(static_cast<size_t>(cols));
  for (int i = 0; i < cols; ++i) m.s_nx[i] = (i * step + step / 2 + shift) % W;
  // The patches in the order they yield to one another: the grey one over the white one over the
  // dark square, each a span of sampled columns on the rows it covers.
  struct Span {
    Rect r;
    int value, i0, i1;
  };
  Span spans[3] = {{dark, 20, 0, 0}, {white, WHITE_PATCH, 0, 0}, {grey, GREY, 0, 0}};
  for (Span& p : spans) {
    p.i0 = cols;
    p.i1 = 0;
    for (int i = 0; i < cols; ++i) {
      const int x = i * step + step / 2;
      if (x < p.r.x || x >= p.r.x + p.r.w) continue;
      p.i0 = std::min(p.i0, i);
      p.i1 = i + 1;
    }
  }
  m.s_nz.resize(static_cast<size_t>(cols));
  const int* __restrict nx = m.s_nx.data();
  int8_t* __restrict nzs = m.s_nz.data();
  // Where the columns sampled fill the width, a row's texture is its phase's row turned by the
  // scroll's whole steps.
  const bool turned = cols * step == W;
  const std::vector<int8_t>* phase = nullptr;
  const int whole = shift / step;
  if (turned) {
    if (m.s_tex_w != W || m.s_tex_h != H || m.s_tex_step != step) {
      m.s_tex.assign(static_cast<size_t>(step), {});
      m.s_counts.assign(static_cast<size_t>(step), {});
      m.s_tex_w = W;
      m.s_tex_h = H;
      m.s_tex_step = step;
    }
    std::vector<int8_t>& tex = m.s_tex[static_cast<size_t>(shift % step)];
    if (tex.empty()) {
      tex.resize(static_cast<size_t>(cols) * out->h);
      for (int j = 0; j < out->h; ++j)
        for (int i = 0; i < cols; ++i)
          tex[static_cast<size_t>(j) * cols + i] =
              m.noise[static_cast<size_t>(j * step + step / 2) * W +
                      (i * step + step / 2 + shift % step) % W];
    }
    phase = &tex;
  }
  // The sampled rows above the road.
  int above = 0;
  while (above < out->h && above * step + step / 2 < road_top) ++above;
  Linear::Tally& tally = out->tally;
  tally.rows.clear();
  // Counted from the structure under steady light only (one table for every row), and where a
  // count fits the texture's 16-bit counters.
  // A blurred picture's values no longer follow the structure: the statistics count them.
  const bool count = tally.want && phase && terms.flicker.empty() && cols < 65536 &&
                     above < 65536 && at.blur <= 0;
  std::vector<float> blur_k, blur_tmp;
  if (at.blur > 0) gauss_weights(at.blur / step, &blur_k);
  const auto blur_row = [&](uint16_t* R, uint16_t* G, uint16_t* B) {
    if (blur_k.empty()) return;
    blur_samples(R, cols, blur_k, &blur_tmp);
    blur_samples(G, cols, blur_k, &blur_tmp);
    blur_samples(B, cols, blur_k, &blur_tmp);
  };
  if (count) {
    Impl::TexCounts& tc = m.s_counts[static_cast<size_t>(shift % step)];
    if (tc.row.empty() && tc.col.empty()) {
      int lo = 127, hi = -128;
      for (size_t p = 0; p < static_cast<size_t>(above) * cols; ++p) {
        lo = std::min<int>(lo, (*phase)[p]);
        hi = std::max<int>(hi, (*phase)[p]);
      }
      tc.lo = lo;
      tc.n = above ? hi - lo + 1 : 0;
      const size_t n = static_cast<size_t>(tc.n);
      tc.row.assign(static_cast<size_t>(above) * n, 0);
      tc.col.assign(static_cast<size_t>(cols) * n, 0);
      for (int j = 0; j < above; ++j)
        for (int i = 0; i < cols; ++i) {
          const size_t v = static_cast<size_t>((*phase)[static_cast<size_t>(j) * cols + i] - lo);
          ++tc.row[static_cast<size_t>(j) * n + v];
          ++tc.col[static_cast<size_t>(i) * n + v];
        }
    }
    tally.rows.assign(static_cast<size_t>(out->h), Linear::Tally::ROAD);
    std::fill(tally.rows.begin(), tally.rows.begin() + above, Linear::Tally::RED_GREEN);
    tally.r.fill(0);
    tally.g.fill(0);
    tally.road.fill(0);
    for (int c = 0; c < 3; ++c) {
      std::array<uint16_t, 256>& to = c == 0 ? tally.road_r : c == 1 ? tally.road_g : tally.road_b;
      std::copy(ten_bit[c], ten_bit[c] + 256, to.begin());
    }
    // The scene values of a set of texture counts, each moved by the set's term: counted at
    // their place in a span wider than 0 to 255 on both sides, whose ends go to 0 and 255.
    const int n = tc.n;
    std::vector<uint32_t>& acc = m.s_acc;
    const auto add = [&](int term, const uint16_t* k) {
      add_counts(acc.data() + std::clamp(term + tc.lo, -n, 255) + n, k, n);
    };
    const auto take = [&](const uint16_t* ten, std::array<uint32_t, 1024>& to) {
      uint32_t first = 0, last = 0;
      for (int p = 0; p <= n; ++p) first += acc[static_cast<size_t>(p)];
      for (int p = 255 + n; p < 256 + 2 * n; ++p) last += acc[static_cast<size_t>(p)];
      to[ten[0]] += first;
      to[ten[255]] += last;
      for (int v = 1; v < 255; ++v) to[ten[v]] += acc[static_cast<size_t>(v + n)];
    };
    if (n) {
      // Red: each column's texture counts under its column term.
      const int16_t* cr = terms.wave[0]->data();
      acc.assign(static_cast<size_t>(256 + 2 * n), 0);
      for (int i = 0; i < cols; ++i)
        add(cr[i], tc.col.data() + static_cast<size_t>((i + whole) % cols) * n);
      take(ten_bit[0], tally.r);
      // Green: each row's under its row term.
      acc.assign(static_cast<size_t>(256 + 2 * n), 0);
      for (int j = 0; j < above; ++j) add(g_of[j], tc.row.data() + static_cast<size_t>(j) * n);
      take(ten_bit[1], tally.g);
    }
    m.s_k.resize(static_cast<size_t>(cols));
  }
  // The road's samples per scene value, in four copies taken in turn (see the statistics).
  uint32_t road[4][256] = {};
  if (sink) sink->begin(*out);
  for (int j = 0; j < out->h; ++j) {
    const int y = j * step + step / 2;
    build(terms.flicker.empty() ? 1.0 : terms.flicker[static_cast<size_t>(j)]);
    const int g_row = g_of[j], b_row = b_of[j];
    if (phase) {
      const int8_t* tex = phase->data() + static_cast<size_t>(j) * cols;
      std::memcpy(nzs, tex + whole, static_cast<size_t>(cols - whole));
      std::memcpy(nzs + cols - whole, tex, static_cast<size_t>(whole));
    } else {
      const int8_t* __restrict nz_row = m.noise.data() + static_cast<size_t>(y) * W;
      for (int i = 0; i < cols; ++i) nzs[i] = nz_row[nx[i]];
    }
    const size_t row = sink ? 0 : static_cast<size_t>(j) * cols;
    uint16_t* R = out->r.data() + row;
    uint16_t* G = out->g.data() + row;
    uint16_t* B = out->b.data() + row;
    const SampleRow a{terms.wave[0]->data(),
                      terms.wave[1]->data(),
                      nzs,
                      g_row,
                      b_row,
                      {ten_bit[0], ten_bit[1], ten_bit[2]},
                      R,
                      G,
                      B,
                      cols,
                      count && y >= road_top ? m.s_k.data() : nullptr,
                      rgb};
    sample_row(a, y >= road_top);
    if (y >= road_top) {
      blur_row(R, G, B);
      if (sink) sink->row(j, R, G, B);
      if (!count) continue;
      const uint8_t* k = m.s_k.data();
      int i = 0;
      for (; i + 4 <= cols; i += 4) {
        ++road[0][k[i]];
        ++road[1][k[i + 1]];
        ++road[2][k[i + 2]];
        ++road[3][k[i + 3]];
      }
      for (; i < cols; ++i) ++road[i & 3][k[i]];
      continue;
    }
    for (const Span& p : spans) {
      if (y < p.r.y || y >= p.r.y + p.r.h) continue;
      for (int i = p.i0; i < p.i1; ++i) {
        // The texture's red and green counted above give way to the patch's.
        if (count) {
          --tally.r[R[i]];
          --tally.g[G[i]];
        }
        R[i] = ten_bit[0][p.value];
        G[i] = ten_bit[1][p.value];
        B[i] = ten_bit[2][p.value];
      }
      if (count && p.i1 > p.i0) {
        tally.r[ten_bit[0][p.value]] += static_cast<uint32_t>(p.i1 - p.i0);
        tally.g[ten_bit[1][p.value]] += static_cast<uint32_t>(p.i1 - p.i0);
      }
    }
    blur_row(R, G, B);
    if (sink) sink->row(j, R, G, B);
  }
  if (count)
    for (int v = 0; v < 256; ++v) tally.road[v] = road[0][v] + road[1][v] + road[2][v] + road[3][v];
}

// The capture picture of frame n (W x H, before the view and the stamp) through the settings,
// under the light `light` (level and colour) with `row_light` on each row.
void Scene::Impl::draw(uint64_t n, int W, int H, const ImageSettings& s,
                       const std::array<double, 3>& light, const std::vector<double>& row_light,
                       bool shade, Yuv& cap) {
  // The colour pattern moves along both axes: a column term and a row term per channel.
  col_r.resize(W);
  col_b.resize(W);
  row_g.resize(H);
  row_b.resize(H);
  const double t = static_cast<double>(n);
  for (int x = 0; x < W; ++x) {
    const double u = static_cast<double>(x) / W;
    col_r[x] = static_cast<int16_t>(WAVES[0].at(u, t));
    col_b[x] = static_cast<int16_t>(WAVES[1].at(u, t));
  }
  for (int y = 0; y < H; ++y) {
    const double v = static_cast<double>(y) / H;
    row_g[y] = static_cast<int16_t>(WAVES[2].at(v, t));
    row_b[y] = static_cast<int16_t>(WAVES[3].at(v, t));
  }

  // The scene's light (its level and colour, and on each row its flicker), then gains, tone
  // curves and fade as one table per channel.
  // With an RGB-to-RGB matrix the chain splits: light and gains, the matrix, then tone curves
  // and fade.
  uint8_t lut[3][256], gain_lut[3][256], tone_lut[3][256];
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) {
      const int tv = s.tone ? std::min<int>(s.tone_curve[c][v], 1023) >> 2 : v;
      tone_lut[c][v] = clamp8(static_cast<int>((static_cast<uint32_t>(tv) * s.fade + 128) / 256));
    }
  bool identity = false;
  double built = -1;
  const auto build = [&](double f) {
    if (f == built) return;
    built = f;
    identity = !s.rgb_matrix;
    for (int c = 0; c < 3; ++c)
      for (int v = 0; v < 256; ++v) {
        // The sensor's sample after black level (16 per 8-bit step) through the gain.
        const uint64_t sv = static_cast<uint64_t>(sensor_sample(v, light[c] * f, s, c));
        const int g =
            static_cast<int>(std::min<uint64_t>(255, (sv * s.gain[c] + 524288) / 1048576));
        gain_lut[c][v] = static_cast<uint8_t>(g);
        lut[c][v] = tone_lut[c][g];
        identity = identity && lut[c][v] == v;
      }
  };
  build(1.0);
  const std::array<int16_t, 9>& rm = s.rgb_coef;
  const auto rgb_matrix = [&](int r, int g, int b, int c) {
    return clamp8((rm[3 * c] * r + rm[3 * c + 1] * g + rm[3 * c + 2] * b + 512) >> 10);
  };
  // A neutral patch of value v through the whole chain.
  const auto patch = [&](int c, int v) {
    if (!s.rgb_matrix) return lut[c][v];
    return tone_lut[c][rgb_matrix(gain_lut[0][v], gain_lut[1][v], gain_lut[2][v], c)];
  };
  // Locals: the rows written below are bytes, which may alias anything the loops read.
  const int m0 = s.matrix[0], m1 = s.matrix[1], m2 = s.matrix[2], m3 = s.matrix[3],
            m4 = s.matrix[4], m5 = s.matrix[5], m6 = s.matrix[6], m7 = s.matrix[7],
            m8 = s.matrix[8];
  const int yo = s.offset[0], uo = s.offset[1], vo = s.offset[2];
  const int luma_m[4] = {m0, m1, m2, yo};

  const Rect grey = grey_patch(W, H), dark = dark_square(W, H), white = white_patch(W, H);
  const int road_top = road(W, H).y;
  const int shift = static_cast<int>((n * SCROLL) % static_cast<uint64_t>(W));
  const std::vector<Defect> defects =
      s.defects ? sensor_defects(readout_mode(W), W, H) : std::vector<Defect>{};
  // Row by row: the sensor's RGB, the settings' tables, then the matrix; chroma from the sums
  // of each 2 x 2 block.
  rows.resize(static_cast<size_t>(6) * W);
  uint8_t* rgb[2][3];
  for (int k = 0; k < 2; ++k)
    for (int c = 0; c < 3; ++c) rgb[k][c] = rows.data() + (k * 3 + c) * W;
  auto fill_span = [W](uint8_t* row, const Rect& r, int py, int value) {
    if (py < r.y || py >= r.y + r.h) return;
    std::memset(row + r.x, value, static_cast<size_t>(std::min(r.w, W - r.x)));
  };
  uint8_t* Y = cap.y();
  uint8_t* U = cap.u();
  uint8_t* V = cap.v();
  for (int y = 0; y < H; y += 2) {
    for (int k = 0; k < 2; ++k) {
      const int py = y + k;
      build(row_light[py]);
      const int8_t* nz_row = noise.data() + static_cast<size_t>(py) * W;
      const int g_row = row_g[py], b_row = row_b[py];
      uint8_t* __restrict R = rgb[k][0];
      uint8_t* __restrict G = rgb[k][1];
      uint8_t* __restrict B = rgb[k][2];
      // The texture scrolls: the first W - shift pixels read from shift on, the rest wrap.
      for (int part = 0; part < 2; ++part) {
        const int x0 = part ? W - shift : 0, x1 = part ? W : W - shift;
        const TextureRow tr{col_r.data(),
                            col_b.data(),
                            nz_row + (part ? -(W - shift) : shift),
                            g_row,
                            b_row,
                            R,
                            G,
                            B};
        texture_row(tr, x0, x1);
      }
      if (py >= road_top) grey_row(R, G, B, W);
      if (flat)
        for (int c = 0; c < 3; ++c) std::memset(rgb[k][c], FLAT_VALUE, static_cast<size_t>(W));
      // The lens's shading and the vignette gains on the sensor's values, the patches with them.
      if (shade || s.vignette) {
        for (int c = 0; c < 3 && !flat; ++c) {
          fill_span(rgb[k][c], dark, py, 20);
          fill_span(rgb[k][c], grey, py, GREY);
          fill_span(rgb[k][c], white, py, WHITE_PATCH);
        }
        const int vr = std::min(py / s.vig_tile_h, 2048 / 20 - 1);
        for (int x = 0; x < W; ++x) {
          const double f = shade ? scene_shading_gain(x + 0.5, py + 0.5, W, H) : 1.0;
          double g[3] = {f, f, f};
          if (s.vignette) {
            const int at = vr * 20 + std::min(x / s.vig_tile_w, 19);
            g[0] *= s.vig[0][at] / 128.0;
            g[1] *= (s.vig[1][at] + s.vig[2][at]) / 256.0;
            g[2] *= s.vig[3][at] / 128.0;
          }
          R[x] = clamp8(static_cast<int>(R[x] * g[0] + 0.5));
          G[x] = clamp8(static_cast<int>(G[x] * g[1] + 0.5));
          B[x] = clamp8(static_cast<int>(B[x] * g[2] + 0.5));
        }
      }
      // The settings' tables, unless they change nothing.
      if (s.rgb_matrix) {
        for (int x = 0; x < W; ++x) {
          const int r = gain_lut[0][R[x]], g = gain_lut[1][G[x]], b = gain_lut[2][B[x]];
          R[x] = tone_lut[0][rgb_matrix(r, g, b, 0)];
          G[x] = tone_lut[1][rgb_matrix(r, g, b, 1)];
          B[x] = tone_lut[2][rgb_matrix(r, g, b, 2)];
        }
      } else if (!identity) {
        tables_row(R, G, B, lut, W);
      }
      if (!shade && !s.vignette && !flat)
        for (int c = 0; c < 3; ++c) {
          fill_span(rgb[k][c], dark, py, patch(c, 20));  // the tables applied
          fill_span(rgb[k][c], grey, py, patch(c, GREY));
          fill_span(rgb[k][c], white, py, patch(c, WHITE_PATCH));
        }
      if (s.defects)
        for (const Defect& d : defects)
          if (d.y == py && std::find(s.corrected.begin(), s.corrected.end(),
                                     uint32_t{d.x} | uint32_t{d.y} << 16) == s.corrected.end()) {
            const uint8_t v = d.hot ? 255 : 0;
            R[d.x] = G[d.x] = B[d.x] = v;
          }
      luma_row(R, G, B, Y + static_cast<size_t>(py) * W, luma_m, W);
    }
    const ChromaRows rows2{rgb[0][0], rgb[0][1], rgb[0][2], rgb[1][0], rgb[1][1], rgb[1][2], m3,
                           m4,        m5,        m6,        m7,        m8,        uo,        vo};
    chroma_row(rows2, U + static_cast<size_t>(y / 2) * (W / 2),
               V + static_cast<size_t>(y / 2) * (W / 2), W);
  }
}

void Scene::render(uint64_t n, const View& view, const ImageSettings& s, Yuv* out, int64_t stamp) {
  render(scene_moment(n), view, s, out, stamp);
}

void Scene::render(const SceneMoment& at, const View& view, const ImageSettings& s, Yuv* out,
                   int64_t stamp) {
  const uint64_t n = at.n;
  if (stamp >= 0) stamp = static_cast<int64_t>(n);
  Impl& m = *impl_;
  const int ow = view.out_w & ~1, oh = view.out_h & ~1;
  const int W = (view.cap_w > 0 ? view.cap_w : ow) & ~1;
  const int H = (view.cap_h > 0 ? view.cap_h : oh) & ~1;
  out->resize(ow, oh);
  if (ow <= 0 || oh <= 0 || W <= 0 || H <= 0) return;
  m.make_texture(W, H);
  const bool direct =
      W == ow && H == oh && view.zoom == 1.0 && view.center_x < 0 && view.center_y < 0;
  Yuv& cap = direct ? *out : m.cap;
  if (!direct) cap.resize(W, H);

  // What the capture picture is made of: one render serves every picture of the frame made of the
  // same capture (the recording's main and small streams, the live view).
  const RowLight rl(at);
  CaptureKey key{m.seed, n, W, H, s, at.light, at.shading, {}, at.flat, at.blur};
  key.rows.resize(static_cast<size_t>(H));
  for (int y = 0; y < H; ++y) key.rows[static_cast<size_t>(y)] = rl.row(y, H);
  if (!captures().take(key, &cap)) {
    m.flat = key.flat;
    m.draw(n, W, H, s, key.light, key.rows, key.shade, cap);
    if (at.blur > 0) blur_plane(cap.y(), W, H, at.blur);
    captures().keep(std::move(key), cap);
  }
  if (!direct) {
    // The window around the centre, zoom times smaller than the capture, scaled to the output.
    const double z = view.zoom > 1e-3 ? view.zoom : 1.0;
    int cw = std::clamp(static_cast<int>(W / z) & ~1, 2, W);
    int ch = std::clamp(static_cast<int>(H / z) & ~1, 2, H);
    const double cx = view.center_x >= 0 ? view.center_x : W / 2.0;
    const double cy = view.center_y >= 0 ? view.center_y : H / 2.0;
    const int x0 = std::clamp(static_cast<int>(cx - cw / 2.0), 0, W - cw) & ~1;
    const int y0 = std::clamp(static_cast<int>(cy - ch / 2.0), 0, H - ch) & ~1;
    m.sws = sws_getCachedContext(m.sws, cw, ch, AV_PIX_FMT_YUV420P, ow, oh, AV_PIX_FMT_YUV420P,
                                 SWS_BILINEAR | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr,
                                 nullptr);
    const uint8_t* src[3] = {cap.y() + y0 * W + x0, cap.u() + (y0 / 2) * (W / 2) + x0 / 2,
                             cap.v() + (y0 / 2) * (W / 2) + x0 / 2};
    const int src_stride[3] = {W, W / 2, W / 2};
    uint8_t* dst[3] = {out->y(), out->u(), out->v()};
    const int dst_stride[3] = {ow, ow / 2, ow / 2};
    if (m.sws) sws_scale(m.sws, src, src_stride, 0, ch, dst, dst_stride);
  }

  // The frame number, drawn over the picture whatever the settings.
  const int64_t value = stamp >= 0 ? stamp : static_cast<int64_t>(n);
  draw_number(out, value, 6);
  const StampPlace sp = stamp_place(ow, oh);
  for (int i = 0; i < STAMP_BITS; ++i) {
    const bool bit = (value >> (STAMP_BITS - 1 - i)) & 1;
    fill_rect(out, sp.x0 + i * sp.bs, sp.y0, sp.bs, sp.bs, bit ? WHITE : BLACK);
  }
}

int64_t Scene::read_stamp(const uint8_t* y, int w, int h, int stride) {
  const StampPlace sp = stamp_place(w & ~1, h & ~1);
  int64_t v = 0;
  for (int i = 0; i < STAMP_BITS; ++i) {
    const int cx = sp.x0 + i * sp.bs + sp.bs / 2, cy = sp.y0 + sp.bs / 2;
    if (cx >= w || cy >= h) return -1;
    const int a = (y[(cy - 1) * stride + cx - 1] + y[(cy - 1) * stride + cx] +
                   y[cy * stride + cx - 1] + y[cy * stride + cx]) /
                  4;
    if (a > 60 && a < 190) return -1;  // neither black nor white
    v = (v << 1) | (a >= 190 ? 1 : 0);
  }
  return v;
}

}  // namespace sim::video
