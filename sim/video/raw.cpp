/*
 * Builds a Bayer raw frame from the synthetic scene. The scene is rendered under neutral light and
 * turned back into RGB, and each pixel keeps the one colour its mosaic place selects. Light,
 * exposure, shading, noise and pedestal follow, and defects overwrite their pixels last. Defect
 * places depend only on read-out mode and size, so they repeat from frame to frame.
 */
#include "sim/raw.h"

#include <algorithm>
#include <cmath>

namespace sim::video {

namespace {

uint32_t mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  v ^= v >> 16;
  return v;
}

constexpr int DEFECTS_PER_KIND = 6;
constexpr int APART = 8;  // pixels kept between defects and from the frame's edge

// Indexed by mosaic order, then x parity + 2 * y parity; 0 is red, 1 green, 2 blue. Order 2 at x =
// 1, y = 0 gives 2, blue.
constexpr int COLOUR[4][4] = {{2, 1, 1, 0}, {0, 1, 1, 2}, {1, 2, 0, 1}, {1, 0, 2, 1}};

}  // namespace

int readout_mode(int width) { return width >= 1920 ? 0 : width >= 960 ? 1 : 2; }

int bayer_colour(int bayer, int x, int y) { return COLOUR[bayer & 3][(x & 1) + 2 * (y & 1)]; }

std::vector<Defect> sensor_defects(int mode, int w, int h) {
  std::vector<Defect> d;
  // Without an interior inside the margins, the modulo below would have a zero or wrapped divisor.
  if (w <= 2 * APART || h <= 2 * APART) return d;
  uint32_t s = 0xDEFEC7u + static_cast<uint32_t>(mode) * 0x9E3779B9u;
  while (static_cast<int>(d.size()) < 2 * DEFECTS_PER_KIND) {
    s = mix(s + 1);
    const int x = APART + static_cast<int>(s % static_cast<uint32_t>(w - 2 * APART));
    s = mix(s + 1);
    const int y = APART + static_cast<int>(s % static_cast<uint32_t>(h - 2 * APART));
    const bool near = std::any_of(d.begin(), d.end(), [&](const Defect& o) {
      return std::abs(o.x - x) <= APART && std::abs(o.y - y) <= APART;
    });
    if (near) continue;
    // The size is read before the push, so the first six are hot and the rest dead.
    d.push_back({static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                 static_cast<int>(d.size()) < DEFECTS_PER_KIND});
  }
  std::sort(d.begin(), d.end(), [](const Defect& a, const Defect& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  return d;
}

void raw_frame(Scene& scene, const SceneMoment& at, const RawSpec& r, std::vector<uint16_t>* out) {
  const int w = r.w, h = r.h;
  out->assign(static_cast<size_t>(w > 0 ? w : 0) * (h > 0 ? h : 0), 0);
  if (w <= 0 || h <= 0) return;
  // The scene (or the flat field) as scene values per colour, before the lens's shading: the
  // pictures' scene through neutral settings, its YUV taken back to RGB.
  Yuv pic;
  const bool lit = at.light[0] > 0 || at.light[1] > 0 || at.light[2] > 0;
  if (!at.flat && lit) {
    View v;
    v.cap_w = v.out_w = w & ~1;
    v.cap_h = v.out_h = h & ~1;
    SceneMoment plain = at;
    // Light and shading are applied per sample below; leaving them in here would count them twice.
    plain.light = {1.0, 1.0, 1.0};
    plain.shading = false;
    scene.render(plain, v, ImageSettings{}, &pic);
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int c = bayer_colour(r.bayer, x, y);
      double value = FLAT_VALUE;
      if (!at.flat && pic.w) {
        // An odd width or height repeats the last rendered column or row: at w = 641, x = 640
        // reads column 639.
        const int px = std::min(x, pic.w - 1), py = std::min(y, pic.h - 1);
        const double Y = 1.164 * (pic.y()[py * pic.w + px] - 16);
        const int ci = (py / 2) * (pic.w / 2) + px / 2;
        const double U = pic.u()[ci] - 128.0, V = pic.v()[ci] - 128.0;
        value = c == 0 ? Y + 1.596 * V : c == 1 ? Y - 0.813 * V - 0.391 * U : Y + 2.018 * U;
        value = std::clamp(value, 0.0, 255.0);
      }
      double signal = 16.0 * value * at.light[c] * r.exposure;
      if (at.shading) signal *= scene_shading_gain(x + 0.5, y + 0.5, w, h);
      // Noise of 0 to 3 hashed from pixel and frame number, so rendering a frame again gives the
      // same noise.
      const int noise = static_cast<int>(
          mix(static_cast<uint32_t>(y * w + x) ^ static_cast<uint32_t>(at.n * 0x2545F491u)) & 3);
      // The signal is capped before the cast, so a huge exposure cannot overflow the int.
      const int sample = r.pedestal + noise + static_cast<int>(std::min(signal, 8192.0) + 0.5);
      (*out)[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(std::min(sample, FULL_WELL));
    }
  for (const Defect& d : sensor_defects(readout_mode(w), w, h)) {
    uint16_t& v = (*out)[static_cast<size_t>(d.y) * w + d.x];
    v = d.hot ? static_cast<uint16_t>(std::max<int>(v, HOT_LEVEL)) : 0;
  }
}

}  // namespace sim::video
