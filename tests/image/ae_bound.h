// The settling bound of the closed exposure loop, taken from the AE's speed profile: what the
// live-view tests and the recorded end-to-end runs hold the pictures to.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "image/aaa_algo.h"

namespace ae_bound {

// Frames an ideal loop (no latency) needs with the speed profile to bring a scene d steps too
// dark or too bright (negative d) into the wide band: the zones and steps of the AE step itself.
// A picture that saturates meters at most `clip` times the target however bright the scene.
inline int ideal_frames(int d, uint32_t fps, double clip = 1e9) {
  const ae_speed sp = ae_speed_profile(3, fps);
  const double t = 1000;
  int acc = 0, last = 0, frames = 0;
  for (; frames < 1000; ++frames) {
    const double l = std::min(t * std::pow(2.0, -d / 128.0), clip * t);
    if (l <= t * 1069 / 1024 && l >= t * 981 / 1024) break;
    int step = 0, v = 0, s = 0;
    if (l > 6 * t || l < t / 6) {
      step = (l > t ? 1 : -1) * static_cast<int>(std::fabs(d) / (l > t ? 16 : 24));
      acc = 0;
    } else {
      const int zone = l > 4 * t       ? 5
                       : l > 3 * t     ? 4
                       : l > 2 * t     ? 3
                       : l > t * 1.414 ? 2
                       : l > t         ? 1
                       : l < t / 5     ? -6
                       : l < t / 4     ? -5
                       : l < t / 3     ? -4
                       : l < t / 2     ? -3
                       : l < t / 1.414 ? -2
                                       : -1;
      v = zone > 0 ? sp.up[zone - 1] : sp.down[-zone - 1];
      s = zone > 0 ? sp.up_speed[zone - 1] : sp.down_speed[-zone - 1];
      if ((v > 0) != (last > 0) || !last) acc = 0;
      acc = acc < v ? std::min(acc + s, v) : std::max(acc - s, v);
      last = v;
      step = acc;
    }
    d += step;  // a larger index: less exposure
  }
  return frames;
}

// The settling bound of a change of `steps` 1/128-EV steps (positive: darker): the ideal loop's
// frames twice over (each exposure reaches the statistics two frames later), the frames of a
// ramp, and the 10 frames AE rests after converging.
inline int bound_of(int steps, int ramp_frames, double clip = 1e9) {
  return 2 * ideal_frames(steps, 30, clip) + ramp_frames + 10;
}

// The wide band (8 steps of 1/128 EV) through the display gamma, as the picture shows it.
inline const double WIDE = std::pow(1069.0 / 1024, 1 / 2.2) - 1;

}  // namespace ae_bound
