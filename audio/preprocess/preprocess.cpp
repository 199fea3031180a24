#include "audio/preprocess.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "audio/fixed.h"

aud_preproc_t aud_preproc;
aud_level_t aud_pp_meter;
aud_level_t aud_pp_agc_input;
aud_agc_t aud_pp_agc_state;

namespace {

// Linear phase: the second half mirrors the first (coefficient 63 - k equals coefficient k).
constexpr std::array<int32_t, 32> kFirHalf{
    648552,   4652598,   4682702,    2915560,    -1830814,  -6359283,  -6671449,  -1057480,
    7396446,  11999740,  7398297,    -5142841,   -16853829, -17131069, -2468714,  18421053,
    28935707, 17029282,  -13029611,  -39979840,  -39409589, -3945984,  45692720,  70332646,
    39964621, -38369566, -114115235, -117786440, -4880573,  208464801, 443722679, 597437557};

constexpr std::array<int32_t, 64> mirror(const std::array<int32_t, 32>& h) {
  std::array<int32_t, 64> c{};
  for (size_t k = 0; k < 32; ++k) c[k] = c[63 - k] = h[k];
  return c;
}
}  // namespace

constinit const std::array<int32_t, 64> aud_pp_fir_coefs = mirror(kFirHalf);

namespace {

constexpr char kRevision[] = "1403";
constexpr char kSource[] = "cardv/audio/preprocess";
static_assert(sizeof kSource <= sizeof aud_preproc_t::source);

// One chunk's mean square is scaled down as chunks are added (by chunk count - 1).
constexpr std::array<int16_t, 8> kLevelScale{32767, 16384, 8192, 4096, 2048, 1024, 512, 256};

// The filter's private state: a 128-word area whose delay line starts on the 256-byte boundary
// inside it, and the write index.
struct fir_state_t {
  uint32_t area[128];
  int32_t* delay;
  uint32_t write;
};
fir_state_t fir;

inline int16_t sample(uint32_t slot) { return static_cast<int16_t>(slot & 0xFFFF); }
inline uint32_t slot_of(int32_t v) { return static_cast<uint32_t>(v); }

void bind(aud_pp_binding_t& b) {
  b.in = &aud_preproc.input;
  b.out = &aud_preproc.output;
  b.word = 0;
}

// The average of two samples as the fixer writes it: (a + b) x 32767 / 65536, saturating.
inline uint32_t average_slot(uint32_t a, uint32_t b) {
  const int32_t s = fx::add_sat(int32_t{sample(a)} * 32767, int32_t{sample(b)} * 32767);
  return slot_of(s >> 16);
}

inline void average_frame(uint32_t* out, const uint32_t* a, const uint32_t* b) {
  const uint32_t l = average_slot(a[0], b[0]), r = average_slot(a[1], b[1]);
  out[0] = l;
  out[1] = r;
}

inline void copy_frame(uint32_t* out, const uint32_t* in) {
  const uint32_t l = in[0], r = in[1];
  out[0] = l;
  out[1] = r;
}

void measure(aud_level_t& rec, bool saturate_level) {
  int32_t level[2]{}, peak[2]{};
  // A block shorter than one chunk has no mean to give, and no scale entry below the first.
  if (rec.chunks != 0 && rec.buffer != nullptr) {
    const int16_t scale = kLevelScale[std::min<size_t>(rec.chunks, kLevelScale.size()) - 1];
    const uint32_t* p = rec.buffer;
    for (uint32_t c = 0; c < rec.chunks; ++c) {
      int32_t sum[2]{};
      for (uint32_t f = 0; f < AUD_PP_CHUNK; ++f, p += 2) {
        for (int s = 0; s < 2; ++s) {
          const int32_t x = sample(p[s]);
          const int32_t q = fx::sat32(int64_t{2} * x * x);
          peak[s] = std::max(peak[s], q);
          sum[s] = fx::add_sat(sum[s], q >> 9);
        }
      }
      for (int s = 0; s < 2; ++s) {
        const int32_t mean = fx::mul_32x16(sum[s], scale);
        level[s] = saturate_level ? fx::add_sat(level[s], fx::sat32(int64_t{2} * mean))
                                  : static_cast<int32_t>(static_cast<uint32_t>(level[s]) +
                                                         static_cast<uint32_t>(mean));
      }
    }
  }
  rec.level_1 = level[0];
  rec.peak_1 = peak[0];
  rec.level_2 = level[1];
  rec.peak_2 = peak[1];
}

// The gain controls' level: both slots averaged for stereo, else the selected slot.
uint32_t control_level() {
  const aud_level_t& l = aud_pp_agc_input;
  int32_t v;
  if (l.channels == 2) v = fx::add_sat(l.level_1 >> 1, l.level_2 >> 1);
  else v = l.left_select ? l.level_1 : l.level_2;
  return static_cast<uint32_t>(v);
}

}  // namespace

void aud_pp_init() {
  aud_preproc_t& p = aud_preproc;
  std::memcpy(p.revision, kRevision, sizeof kRevision - 1);
  std::memcpy(p.source, kSource, sizeof kSource - 1);
  bind(p.gain_step);
  p.output_count = 0;
  p.reserved = 0;
}

void aud_pp_resample_init() {
  bind(aud_preproc.fix_step);
  aud_preproc.output_count = 0;
  aud_preproc.reserved = 0;
}

void aud_pp_fir_init() {
  bind(aud_preproc.fir_step);
  std::memset(fir.area, 0, sizeof fir.area);
  const auto base = reinterpret_cast<uintptr_t>(fir.area);
  fir.delay = reinterpret_cast<int32_t*>((base & ~uintptr_t{255}) + 256);
  fir.write = 0;
}

void aud_pp_gain() {
  aud_preproc_t& p = aud_preproc;
  p.actual_length = p.block_length;
  const uint32_t* in = p.input;
  uint32_t* out = p.output;
  for (uint32_t i = 0; i + 1 < p.block_length; i += 2) {
    for (uint32_t k = i; k < i + 2; ++k) {
      const int32_t y = fx::sat32(int64_t{2} * sample(in[k]) * p.gain) >> 16;
      out[k] = static_cast<uint16_t>(y);
    }
  }
}

void aud_pp_fir() {
  aud_preproc_t& p = aud_preproc;
  if (fir.delay == nullptr) aud_pp_fir_init();
  const uint32_t* in = p.input;
  uint32_t* out = p.output;
  int32_t* d = fir.delay;
  for (uint32_t f = 0; f < p.block_length; ++f, in += 2, out += 2) {
    const uint32_t w = fir.write;
    d[w] = static_cast<int32_t>(static_cast<uint32_t>(in[0]) << 16);
    fir.write = (w + 1) & 63;
    int64_t acc = 0;
    // Coefficient 0 meets the newest sample: walk the delay line backwards from it.
    for (uint32_t k = 0; k <= w; ++k) acc += int64_t{aud_pp_fir_coefs[k]} * d[w - k];
    for (uint32_t k = w + 1; k < 64; ++k) acc += int64_t{aud_pp_fir_coefs[k]} * d[w + 64 - k];
    const int32_t y = fx::sat32(int64_t{2} * static_cast<int32_t>(acc >> 32)) >> 16;
    out[0] = out[1] = slot_of(y);
  }
  p.actual_length = p.block_length;
}

void aud_pp_level() { measure(aud_pp_meter, true); }

void aud_pp_agc_level() { measure(aud_pp_agc_input, false); }

void aud_pp_agc() {
  aud_agc_t& a = aud_pp_agc_state;
  const uint32_t level = control_level();
  a.last_level = level;
  if (a.low_threshold > level) {
    a.quiet_count++;
    a.loud_count = 0;
    if (a.quiet_count == a.quiet_hold) {
      a.reduced = 1;
      a.gain_index = a.gain_index > a.min_index ? a.gain_index - 1 : a.min_index;
      a.quiet_count = 0;
    }
  } else if (a.reduced != 0) {
    a.loud_count++;
    a.quiet_count = 0;
    if (a.loud_count == a.loud_hold) {
      if (a.gain_index < a.max_index) {
        a.gain_index++;
      } else {
        a.gain_index = a.max_index;
        a.reduced = 0;
      }
      a.loud_count = 0;
    }
  }
}

void aud_pp_agc2() {
  aud_agc_t& a = aud_pp_agc_state;
  const uint32_t level = control_level();
  a.last_level = level;
  if (a.reduced != 0) {
    a.countdown = a.reload;
    return;
  }
  if (a.countdown != 0) {
    a.countdown--;
    return;
  }
  uint32_t g = a.gain_index;
  if (level > a.high_threshold) {
    g = g > a.b_min && g - a.b_min > a.down_step ? g - a.down_step : a.b_min;
  } else if (level >= a.middle_threshold) {
    const uint32_t target = a.max_index;
    if (g > target) g = g - target > a.down_step ? g - a.down_step : target;
    else if (g < target) g = target - g > a.up_step ? g + a.up_step : target;
  } else if (level > a.low_threshold) {
    g = g < a.b_max && a.b_max - g > a.up_step ? g + a.up_step : a.b_max;
  }
  a.gain_index = g;
  a.countdown = a.reload;
}

void aud_pp_fix_length() {
  aud_preproc_t& p = aud_preproc;
  const uint32_t n = p.actual_length, m = p.block_length, d = p.drift_interval;
  const uint32_t* in = p.input;
  uint32_t* out = p.output;
  p.output_count = 0;
  if (n == m) {
    if (in != out) std::memmove(out, in, size_t{n} * 8);
    p.output_count = n;
    return;
  }
  // A countdown of d - 1 from an interval of 0 never reaches 0 again: one correction only.
  const int64_t reload = int64_t{d} - 1;
  if (n > m) {
    // Forward, so that the output never overtakes the input in place.
    uint32_t merges = n - m, i = 0, o = 0;
    int64_t countdown = 1;
    while (i < n) {
      if (countdown == 0 && merges > 0 && i + 1 < n) {
        average_frame(out + 2 * size_t{o}, in + 2 * size_t{i}, in + 2 * size_t{i + 1});
        i += 2;
        merges--;
        countdown = reload;
      } else {
        copy_frame(out + 2 * size_t{o}, in + 2 * size_t{i});
        i++;
        countdown--;
      }
      o++;
    }
    p.output_count = o;
    return;
  }
  if (n == 0) return;  // nothing to stretch
  // Backward from the last frame, so that the block stretches in place. The input position
  // stays within the block: when more insertions remain than frames, the first frame repeats.
  uint32_t inserts = m - n;
  int64_t ip = int64_t{n} - 1, countdown = 1;
  const auto at = [&](int64_t k) { return in + 2 * size_t(std::clamp<int64_t>(k, 0, n - 1)); };
  for (int64_t op = int64_t{m} - 1; op > 0; --op) {
    if (countdown == 0 && inserts > 0) {
      average_frame(out + 2 * size_t(op), at(ip), at(ip + 1));
      inserts--;
      countdown = reload;
    } else {
      copy_frame(out + 2 * size_t(op), at(ip));
      ip--;
      countdown--;
    }
  }
  copy_frame(out, countdown == 0 && inserts > 0 ? at(ip + 1) : at(ip));
  p.output_count = m;
}
