/*
 * Halves the sample rate of 16-bit audio with a symmetric FIR low-pass filter, making one output
 * sample from each pair of inputs. The history carries over between calls, so a stream can arrive
 * in blocks, but each block should hold an even number of samples because an odd last one is
 * dropped.
 */
#include <algorithm>

#include "aac_enc/sbr.h"

namespace aacenc {

namespace {

constexpr std::array<int16_t, kDs2Taps> kTaps = [] {
  std::array<int16_t, kDs2Taps> t{};
  for (int k = 0; k < 25; ++k) t[k] = t[48 - k] = kDs2Half[k];
  return t;
}();
static_assert(kTaps[24] == 6831 && kTaps[48] == -6);

int redundant_sign_bits(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v ^ (v >> 31));
  return u == 0 ? 31 : __builtin_clz(u) - 1;
}

}  // namespace

int aacenc_ds2_init(aacenc_ds2_t& st, int in_rate, int out_rate) {
  st.history.fill(0);
  st.table = 0;
  st.length = kDs2Taps;
  st.in_rate = in_rate;
  st.out_rate = out_rate;
  if (in_rate != 2 * out_rate) return -1;
  st.delay = kDs2Delay;
  return 0;
}

int aacenc_ds2_run(aacenc_ds2_t& st, const int16_t* in, int in_count, int in_stride, int16_t* out,
                   int* out_count, int out_stride) {
  int16_t* h = st.history.data();
  int written = 0;
  for (int i = 0; i + 1 < in_count; i += 2) {
    const int16_t x0 = in[i * in_stride];
    const int16_t x1 = in[(i + 1) * in_stride];
    // The newest sample sits at index 0, so the pair goes in reversed.
    std::copy_backward(h, h + kDs2Taps - 2, h + kDs2Taps);
    h[1] = x0;
    h[0] = x1;
    int32_t acc = 0;
    for (int k = 0; k < kDs2Taps; ++k) acc += int32_t{kTaps[static_cast<size_t>(k)]} * h[k];
    int64_t scaled;
    // Four times acc fits 32 bits only with two spare sign bits; otherwise it saturates.
    if (redundant_sign_bits(acc) < 2) scaled = acc < 0 ? INT32_MIN : INT32_MAX;
    else scaled = int64_t{acc} * 4;
    int32_t r = static_cast<int32_t>((scaled + 0x8000) >> 16);
    // Rounding can lift the top value to 32768; the bottom stays at -32768.
    if (r > 32767) r = 32767;
    out[written * out_stride] = static_cast<int16_t>(r);
    ++written;
  }
  if (out_count) *out_count = written * out_stride;
  return 0;
}

}  // namespace aacenc
