// The DSP's 3A statistics engine: one block per frame into the statistics FIFO of 0x2004, from
// the frame's own pixels at a proxy resolution, for the layout and enables last programmed.
//
// The choices of this model (the firmware's numbers depend on none of them beyond the layout):
// - Pixels are the sensor's linear R, G, B after black level, white balance and digital gain, as
//   10-bit values (the sensor's 12-bit samples after the black level of the video-input
//   registers, divided by 4, the gains applied, clipped at 1023); a white tile
//   of the default layout (64 x 64 pixels, shift 6) just fits its 16-bit sum.
// - Proxy resolution: every STAT_STEP-th pixel along each axis is measured and stands for
//   STAT_STEP x STAT_STEP pixels; a sample belongs to the tile its pixel lies in, and a tile's
//   sums and counts are those of its samples scaled to the tile's width x height pixels.
// - Per AE/AWB tile (12 bytes): G, R, Y and B sums, then the counts below the pixel minimum and
//   above the maximum. A pixel's luma is Y = (299 R + 587 G + 114 B) / 1000 (BT.601); it is below
//   when Y < minimum and above when Y > maximum, and only the pixels between count in the R, G
//   and B sums; the Y sum counts every pixel. Sums are shifted right by the RGB or Y shift, the
//   counts by the min/max shift, each saturated to 16 bits.
// - Per AF tile (8 bytes, only while AF statistics are on): mean luma, FV1 = sum of |2Y(x) -
//   Y(x-1) - Y(x+1)| and FV2 = sum of |Y(x+1) - Y(x-1)| along the proxy rows (two fixed
//   horizontal band-pass filters), shifted by the focus-value shift, saturated to 16 bits. The
//   filter fields of 0xff04/0xff05 are traced but not honoured.
// - Four 64-bin histograms of 32-bit counts (luma, R, G, B; bin = value >> 4) over the picture.
// - The frame number, 64-bit little-endian, in the block's last 8 bytes (STAT_FRAME_AT), which
//   the layouts never reach: a test can rebuild the very pixels measured (Scene::sample). Before
//   it, 32-bit at STAT_SENSOR_FRAME_AT, the number of the sensor frame measured (the sensor
//   model's frame log says with which exposure and gain it was taken).
// - No block while AE/AWB, AF and histogram statistics are all off.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/dsp_cmd_state.h"
#include "sim/video.h"

namespace sim::dsp {

inline constexpr int STAT_STEP = 4;
// The picture measured before the video input is set up: the sensor's 1080p frame.
inline constexpr int STAT_DEFAULT_W = 1920, STAT_DEFAULT_H = 1080;
inline constexpr uint32_t STAT_BLOCK_BYTES = 0xA00;
inline constexpr uint32_t STAT_FRAME_AT = STAT_BLOCK_BYTES - 8;
inline constexpr uint32_t STAT_SENSOR_FRAME_AT = STAT_FRAME_AT - 4;

// True when the layout asks for a block at all.
bool stat_wanted(const StatConfig& c);
// The frame numbers of a block (its own; the rest may be an earlier frame's of the same scene).
void stat_stamp(uint64_t frame, uint32_t sensor_frame, uint8_t* out);
// The block of frame `frame`, sensor frame `sensor_frame`, into `out` (STAT_BLOCK_BYTES, cleared
// first).
void stat_fill(const StatConfig& c, const video::Scene::Linear& px, uint64_t frame,
               uint32_t sensor_frame, uint8_t* out);

// The same block measured as the scene makes the samples of `terms` (as Scene::sample does with
// a row sink), without keeping a whole frame of them: `px` holds the last row and the counts.
void stat_measure(const StatConfig& c, video::Scene& scene, const video::Scene::Terms& terms,
                  const video::SceneMoment& at, const video::ImageSettings& s,
                  video::Scene::Linear* px, uint64_t frame, uint32_t sensor_frame, uint8_t* out);

// What a block is measured from besides its frame numbers: the scene's terms of the frame, the
// light's level and colour, the sensor's settings the samples go through, and the layout. Equal
// inputs give equal blocks.
struct StatInput {
  video::Scene::Terms terms;
  std::array<double, 3> light{};
  double blur = 0;
  double exposure = 0;
  int pedestal = 0;
  std::array<int, 3> black{};
  std::array<uint32_t, 3> gain{};
  StatConfig layout;
  bool operator==(const StatInput&) const = default;
};

}  // namespace sim::dsp
