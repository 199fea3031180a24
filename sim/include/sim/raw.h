// The sensor's raw read-out, for calibration: 12-bit samples in 16-bit words in the Bayer order
// the sensor's registers give, of the scene the pictures show (or the flat field or the dark of a
// lens cap), with the lens's shading and the sensor's own defective pixels. Made only when a raw
// picture is asked for.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/video.h"

namespace sim::video {

// A defective pixel: hot (stuck near full scale) or dark (stuck at 0).
struct Defect {
  uint16_t x, y;
  bool hot;
  bool operator==(const Defect&) const = default;
};
inline constexpr int HOT_LEVEL = 3600;
// The read-out mode of a read-out width: 0 full size, 1 2x binning, 2 4x binning.
int readout_mode(int width);
// The fixed, seeded defects of read-out mode `mode` within w x h, apart from one another by more
// than a Bayer cell's neighbours, in raster order.
std::vector<Defect> sensor_defects(int mode, int w, int h);

// Bayer codes: 0 BGGR, 1 RGGB, 2 GBRG, 3 GRBG (the colour of the top-left pixel, its right
// neighbour, then the next row's two). The colour (0 R, 1 G, 2 B) of pixel (x, y).
int bayer_colour(int bayer, int x, int y);

struct RawSpec {
  int w = 0, h = 0;  // the read-out
  int bayer = 2;
  double exposure = 1.0;
  int pedestal = 64;
};
// One raw frame of the scene at `at`, row after row with a pitch of w words.
void raw_frame(Scene& scene, const SceneMoment& at, const RawSpec& spec,
               std::vector<uint16_t>* out);

}  // namespace sim::video
