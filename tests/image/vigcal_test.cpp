// The vignette measurement of one raw frame against a numpy computation of the same grid,
// medians and gains.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host.h"
#include "image/img_vigcal.h"
#include "ktest.h"

namespace {

// One synthetic frame and the request made for it. `rc` is the expected result of the measurement;
// `grid` 3 means a point spacing of 128 pixels, and the other values used here mean 64.
struct VigCase {
  const char* name;
  uint32_t width, height;
  uint8_t bayer, grid, shift;
  uint16_t ratio;      // compensate_ratio
  double shading;      // corner fall-off (0: flat)
  uint16_t threshold;  // 0: none
  int rc;
};

// With a fall-off of 0.45 the corners keep 55 % of the light, a ratio of up to about 1 / 0.55 =
// 1.8, or some 1860 in 1024ths. That is why the threshold of 1200 makes the last case fail.
const VigCase CASES[] = {
    {"FlatGivesUnity", 640, 360, 1, 0, 1, 1024, 0.0, 0, 0},
    {"ShadedFullCompensation", 640, 360, 1, 0, 1, 1024, 0.45, 0, 0},
    {"ShadedHalfUnity64", 704, 400, 2, 3, 0, 512, 0.3, 0, 0},
    {"NoCompensation", 320, 256, 0, 0, 1, 0, 0.45, 0, 0},
    {"RatioOverThreshold", 640, 360, 3, 0, 1, 1024, 0.45, 1200, -1},
};

class Vignette : public ::testing::TestWithParam<VigCase> {};

TEST_P(Vignette, GainsWithinOneOfNumpy) {
  const VigCase& k = GetParam();
  hosttest::TempDir dir;
  std::vector<uint16_t> raw(k.width * k.height);
  const double cx = k.width / 2.0, cy = k.height / 2.0, r2 = cx * cx + cy * cy;
  for (uint32_t y = 0; y < k.height; ++y)
    for (uint32_t x = 0; x < k.width; ++x) {
      // Squared distance from the centre over the squared half-diagonal: 0 in the middle, 1 at
      // pixel (0, 0).
      const double d = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / r2;
      const double level = 2000.0 + 300.0 * ((x & 1) + 2 * (y & 1));  // a colour per cell position
      // The added 0 to 4 is a fixed ripple, so neighbouring samples of a colour differ while the
      // frame stays the same from run to run.
      raw[y * k.width + x] =
          static_cast<uint16_t>(std::lround(level * (1.0 - k.shading * d)) + (x * 7 + y * 3) % 5);
    }
  // The frame goes to the reference script as 16-bit samples, low byte first.
  std::vector<uint8_t> bytes(raw.size() * 2);
  for (size_t i = 0; i < raw.size(); ++i) {
    bytes[2 * i] = raw[i] & 0xFF;
    bytes[2 * i + 1] = static_cast<uint8_t>(raw[i] >> 8);
  }
  const std::string frame = dir / "frame.raw", out = dir / "planes.bin";
  ASSERT_TRUE(hosttest::write_file(frame, bytes));

  // A recognisable fill, so that a table left untouched by a failed measurement can be told from a
  // written one.
  std::vector<uint8_t> table(VIG_TABLE_SIZE, 0xEE);
  img_vignette_cal_req req{};
  req.grid = k.grid;
  req.lookup_shift = k.shift;
  req.compensate_ratio = k.ratio;
  req.threshold = k.threshold;
  req.output = table.data();
  // Starts as a value that no case expects, so a measurement that never returns cannot pass.
  int rc = 1;
  ktest::run([&] { rc = img_vignette_measure(raw, k.width, k.height, k.bayer, &req); });
  ASSERT_EQ(rc, k.rc);
  const uint32_t s = k.grid == 3 ? 128 : 64;
  const auto c = hosttest::run(
      hosttest::pillow_python() + " " VIG_REF_PY " '" + frame + "' " + std::to_string(k.width) +
      " " + std::to_string(k.height) + " " + std::to_string(k.bayer) + " " + std::to_string(s) +
      " " + std::to_string(k.ratio) + " " + std::to_string(k.shift) + " '" + out + "'");
  ASSERT_EQ(c.rc, 0) << c.out;
  // Compared before the failure exit below: the largest ratio has to be reported even when it is
  // over the threshold.
  EXPECT_EQ(std::to_string(req.max_ratio) + "\n", c.out);
  if (rc != 0) {
    EXPECT_EQ(table[0], 0xEE) << "a failed measurement leaves the table";
    return;
  }
  const auto want = hosttest::read_file(out);
  const uint32_t nh = vig_points(k.width, s), nv = vig_points(k.height, s);
  EXPECT_EQ(req.tiles_h, nh);
  EXPECT_EQ(req.tiles_v, nv);
  ASSERT_EQ(want.size(), 4u * nh * nv);
  EXPECT_EQ(table[0], 1);
  EXPECT_EQ(table[1], k.grid == 3 ? 3 : 0);
  // The table keeps its planes at the offsets in VIG_PLANE_AT, while the reference writes them
  // back to back, nh * nv bytes each.
  for (int p = 0; p < 4; ++p)
    for (uint32_t i = 0; i < nh * nv; ++i)
      ASSERT_LE(std::abs(table[VIG_PLANE_AT[p] + i] - want[p * nh * nv + i]), 1)
          << "plane " << p << " point " << i;
  if (k.shading == 0.0) {
    // The ripple of 4 on the darkest level, 2000, can move a ratio by about 2 in 1024, so 4 leaves
    // some margin.
    EXPECT_LE(req.max_ratio, 1024 + 4);
    // Point nh + 1 is the second point of the second row, away from the frame's edge. The expected
    // 128 belongs to the flat case's lookup_shift of 1.
    for (int p = 0; p < 4; ++p) EXPECT_NEAR(table[VIG_PLANE_AT[p] + nh + 1], 128, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, Vignette, ::testing::ValuesIn(CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// A 1920-pixel row has 31 points: 30 spacings and the edge.
static_assert(vig_points(1920, 64) == 31 && vig_points(1080, 64) == 18 &&
              vig_points(1080, 128) == 10);

}  // namespace
