#include <algorithm>
#include <cstring>

#include "aac_enc/fft.h"
#include "aac_enc/math.h"
#include "aac_enc/sbr.h"
#include "audio/sbr_tables.h"

namespace aacenc {

namespace {

constexpr int16_t q15_of(int32_t q31) { return static_cast<int16_t>((int64_t{q31} + (1 << 15)) >> 16); }

constexpr std::array<int16_t, 640> kWindow = [] {
  std::array<int16_t, 640> w{};
  for (size_t i = 0; i < 640; ++i) w[i] = q15_of(sbr_qmf_window_q31[i]);
  return w;
}();

}  // namespace

// Polyphase order: group g holds c[g], c[g + 128], ..., c[g + 512]; the window's symmetry
// (c[n] (-1)^floor(n / 128) mirrored about 320) lets groups 0..65 serve the whole filter.
constinit const std::array<int16_t, 330> aacenc_qmf_proto = [] {
  std::array<int16_t, 330> p{};
  for (size_t g = 0; g < 66; ++g)
    for (size_t j = 0; j < 5; ++j) p[5 * g + j] = kWindow[g + 128 * j];
  return p;
}();
static_assert(kWindow[0] == 0 && kWindow[128] == 435 && kWindow[256] == 11834 && kWindow[384] == -11834 &&
              kWindow[512] == -435, "the window's first polyphase group");
static_assert(*std::max_element(kWindow.begin(), kWindow.end()) == 27975, "the window's largest value");

// sin and cos of (4k + 1) pi / 256 and sin(k pi / 64), Q15.
constinit const std::array<int16_t, 64> aacenc_qmf_pre_twiddle{
    402, 32766, 2009, 32706, 3612, 32568, 5205, 32352, 6787, 32058, 8351, 31686, 9896, 31238, 11417, 30715,
    12910, 30118, 14373, 29448, 15800, 28707, 17190, 27897, 18538, 27020, 19841, 26078, 21097, 25073, 22302, 24008,
    23453, 22884, 24548, 21706, 25583, 20475, 26557, 19195, 27467, 17869, 28311, 16500, 29086, 15091, 29792, 13646,
    30425, 12167, 30986, 10660, 31471, 9127, 31881, 7571, 32214, 5998, 32470, 4410, 32647, 2811, 32746, 1206};
constinit const std::array<int16_t, 33> aacenc_qmf_post_twiddle{
    0, 1608, 3212, 4808, 6393, 7962, 9512, 11039, 12540, 14010, 15447, 16846, 18205, 19520, 20788, 22006,
    23170, 24279, 25330, 26320, 27246, 28106, 28899, 29622, 30274, 30853, 31357, 31786, 32138, 32413, 32610, 32729,
    32767};

int aacenc_qmf_open(aacenc_qmf_t& q, int unused, int frame_length) {
  if (unused != 0) return 1;
  q.bands = kQmfBands;
  q.proto_len = 640;
  q.current_scale = 0;
  q.prev_scale = 0;
  q.taps = 5;
  q.slots = frame_length / kQmfBands;
  q.out_shift = 0;
  q.state.fill(0);
  return 0;
}

namespace {

int16_t sat16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// DCT-IV of 64 values (the DST-IV is taken as the DCT-IV of the reversed input with alternating
// signs) through a 32-point complex FFT: pre-twiddle, transform, post-twiddle.
void dct4_64(const int32_t* x, int32_t* out, bool sine) {
  alignas(8) std::array<int32_t, 64> v{}, f{};
  for (int n = 0; n < 32; ++n) {
    int32_t a = sine ? x[63 - 2 * n] : x[2 * n];
    int32_t b = sine ? x[2 * n] : x[63 - 2 * n];
    const int32_t s = aacenc_qmf_pre_twiddle[static_cast<size_t>(2 * n)];
    const int32_t c = aacenc_qmf_pre_twiddle[static_cast<size_t>(2 * n + 1)];
    // (a + ib)(c - is), conjugated for the library's positive-exponent transform.
    const int32_t re = static_cast<int32_t>((int64_t{a} * c + int64_t{b} * s) >> 15);
    const int32_t im = static_cast<int32_t>((int64_t{b} * c - int64_t{a} * s) >> 15);
    v[static_cast<size_t>(2 * n)] = re;
    v[static_cast<size_t>(2 * n + 1)] = -im;
  }
  aacenc_fft_r8(v.data(), f.data(), 32);
  for (int k = 0; k < 32; ++k) {
    const int32_t re = f[static_cast<size_t>(2 * k)];
    const int32_t im = -f[static_cast<size_t>(2 * k + 1)];
    // times exp(-i pi k / 64)
    const int32_t c = aacenc_qmf_post_twiddle[static_cast<size_t>(32 - k)];
    const int32_t s = aacenc_qmf_post_twiddle[static_cast<size_t>(k)];
    const int32_t yr = static_cast<int32_t>((int64_t{re} * c + int64_t{im} * s) >> 15);
    const int32_t yi = static_cast<int32_t>((int64_t{im} * c - int64_t{re} * s) >> 15);
    int32_t even = yr, odd = -yi;
    if (sine) {
      // (-1)^k for k = 2n (even) is +1, for 63 - 2n (odd) is -1.
      odd = -odd;
    }
    out[2 * k] = even;
    out[63 - 2 * k] = odd;
  }
}

// One frame's slots; the 32-bit outputs (X * 2^(8 + e)) go to 16 bits after a rounded right shift.
// Returns the largest output magnitude before the shift.
int32_t analyse_slots(const int16_t* pcm, int stride, qmf_matrix& re, qmf_matrix& im, aacenc_qmf_t& q, int e,
                      int shift) {
  std::array<int32_t, 128> u{};
  std::array<int32_t, 64> fold{}, out{};
  int16_t* st = q.state.data();
  int32_t peak = 0;
  const int32_t round = shift > 0 ? 1 << (shift - 1) : 0;
  auto store = [&](int32_t v) {
    peak = std::max(peak, v < 0 ? (v == INT32_MIN ? INT32_MAX : -v) : v);
    return sat16(static_cast<int32_t>((int64_t{v} + round) >> shift));
  };
  for (int slot = 0; slot < q.slots; ++slot) {
    std::memmove(st + 64, st, (640 - 64) * sizeof(int16_t));
    for (int n = 0; n < 64; ++n) {
      const int32_t s = pcm ? pcm[(slot * 64 + n) * stride] : 0;
      st[63 - n] = static_cast<int16_t>(s * (1 << e));
    }
    for (int n = 0; n < 128; ++n) {
      int32_t acc = 0;
      for (int j = 0; j < 5; ++j) acc += int32_t{kWindow[static_cast<size_t>(n + 128 * j)]} * st[n + 128 * j];
      u[static_cast<size_t>(n)] = acc;
    }
    for (int j = 0; j < 64; ++j)
      fold[static_cast<size_t>(j)] = (u[static_cast<size_t>(j)] >> 3) - (u[static_cast<size_t>(127 - j)] >> 3);
    dct4_64(fold.data(), out.data(), false);
    for (int k = 0; k < 64; ++k) re[static_cast<size_t>(slot)][static_cast<size_t>(k)] = store(out[static_cast<size_t>(k)]);
    for (int j = 0; j < 64; ++j)
      fold[static_cast<size_t>(j)] = (u[static_cast<size_t>(j)] >> 3) + (u[static_cast<size_t>(127 - j)] >> 3);
    dct4_64(fold.data(), out.data(), true);
    for (int k = 0; k < 64; ++k) im[static_cast<size_t>(slot)][static_cast<size_t>(k)] = store(out[static_cast<size_t>(k)]);
  }
  return peak;
}

}  // namespace

void aacenc_qmf_analysis(const int16_t* pcm, int stride, qmf_matrix& re, qmf_matrix& im, aacenc_qmf_t& q) {
  const int n_in = q.slots * kQmfBands;
  int h_in = pcm ? aacenc_headroom_pcm(pcm, n_in, stride) : 15;
  h_in = std::min(h_in, 15);
  int h_st = 15;
  for (int16_t v : q.state) {
    if (v == 0) continue;
    const int32_t w = v < 0 ? -int32_t{v} - 1 : v;
    h_st = std::min(h_st, w == 0 ? 15 : __builtin_clz(static_cast<uint32_t>(w)) - 17);
  }
  const int e = std::min(h_in, h_st + q.prev_scale);
  const int d = e - q.prev_scale;
  for (int16_t& v : q.state) v = static_cast<int16_t>(d >= 0 ? v * (1 << d) : v >> -d);
  q.prev_scale = e;

  // The outputs are stored as 16 bits with the shift the previous frame needed; a frame that
  // overflows it (a sudden rise in level) is analysed again with its own.
  const std::array<int16_t, 640> saved = q.state;
  int shift = q.out_shift;
  int32_t peak = 0;
  for (int pass = 0; pass < 2; ++pass) {
    peak = analyse_slots(pcm, stride, re, im, q, e, shift);
    const int need = peak == 0 ? 0 : std::max(0, 32 - __builtin_clz(static_cast<uint32_t>(peak)) - 15);
    if (need <= shift || pass == 1) {
      q.out_shift = need;
      break;
    }
    q.state = saved;
    shift = need;
  }
  // Normalise both matrices together so that the frame keeps its full 16-bit precision.
  const int hr = aacenc_headroom_16(std::span<const int16_t>(&re[0][0], static_cast<size_t>(q.slots) * 64));
  const int hi = aacenc_headroom_16(std::span<const int16_t>(&im[0][0], static_cast<size_t>(q.slots) * 64));
  const int norm = std::min({hr, hi, 15});
  // value = X * 2^scale, X the bank's output in units of input samples.
  q.current_scale = 8 + e - shift;
  if (norm > 0 && norm < 16) {
    for (int s = 0; s < q.slots; ++s)
      for (int k = 0; k < 64; ++k) {
        re[static_cast<size_t>(s)][static_cast<size_t>(k)] = static_cast<int16_t>(re[static_cast<size_t>(s)][static_cast<size_t>(k)] * (1 << norm));
        im[static_cast<size_t>(s)][static_cast<size_t>(k)] = static_cast<int16_t>(im[static_cast<size_t>(s)][static_cast<size_t>(k)] * (1 << norm));
      }
    q.current_scale += norm;
  }
}

void aacenc_sbr_slot_energy(int32_t* const* energy, const qmf_matrix& re, const qmf_matrix& im, int bands,
                            int slots) {
  for (int t = 0; t < slots / 2; ++t)
    for (int k = 0; k < bands; ++k) {
      const int64_t a = re[static_cast<size_t>(2 * t)][static_cast<size_t>(k)];
      const int64_t b = im[static_cast<size_t>(2 * t)][static_cast<size_t>(k)];
      const int64_t c = re[static_cast<size_t>(2 * t + 1)][static_cast<size_t>(k)];
      const int64_t d = im[static_cast<size_t>(2 * t + 1)][static_cast<size_t>(k)];
      energy[t][k] = static_cast<int32_t>(std::min<int64_t>((a * a + b * b + c * c + d * d) >> 1, INT32_MAX));
    }
}

}  // namespace aacenc
