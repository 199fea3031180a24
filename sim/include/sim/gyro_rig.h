// A gyro on the shaking camera: its two axes on two ADC channels, each the zero-rate level plus
// the camera's rate (pixels a second, from the scene's shake) times a gain, plus the shake's
// noise (deterministic, uniform within +-noise counts), clipped to the converter's range.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sim/adc_wave.h"
#include "sim/video.h"

namespace sim {

class GyroRig {
 public:
  GyroRig(Pwc& pwc, unsigned ch_x, unsigned ch_y, double zero, double counts_per_px_s)
      : wave_(pwc) {
    const unsigned ch[2] = {ch_x, ch_y};
    for (int a = 0; a < 2; ++a)
      wave_.set(ch[a], [a, zero, counts_per_px_s](ns_t now) {
        const double rate = video::scene_shake_rate(now)[a];
        const double noise = video::scene_shake_noise(a) * jitter(now / NS_PER_MS, a);
        const double v = std::lround(zero + counts_per_px_s * rate + noise);
        return static_cast<uint32_t>(std::clamp(v, 0.0, 1023.0));
      });
  }
  void start() { wave_.start(); }
  void stop() { wave_.stop(); }

 private:
  static double jitter(uint64_t ms, int axis) {
    uint64_t h = (ms * 2 + static_cast<uint64_t>(axis)) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<double>(h % 2001) / 1000.0 - 1.0;
  }
  AdcWave wave_;
};

}  // namespace sim
