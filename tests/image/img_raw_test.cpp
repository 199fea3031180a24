// Raw frames from the board: the DSP's raw pictures of the sensor's read-out under a lens cap or
// a flat field, the bad-pixel detection over them against the sensor model's own defects, the
// frames as ffmpeg reads Bayer data, the correction's marks, and the vignette gains of a shaded
// flat field against numpy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/img_bpc.h"
#include "image/img_vigcal.h"
#include "img_rig.h"
#include "sim/raw.h"

using namespace img_rig;

namespace {

constexpr uint32_t W = 1920, H = 1080;

// The last raw picture the DSP wrote (rows back to back), as the firmware reads it.
std::vector<uint8_t> last_raw() {
  uint32_t info[4] = {};
  if (iav_get_raw_pic_info(info) < 0 || info[0] == DSP_ADDR_NONE) return {};
  const auto* p = static_cast<const uint8_t*>(dram_ptr(info[0]));
  return std::vector<uint8_t>(p, p + size_t{info[1]} * info[3]);
}

std::vector<uint32_t> marked_pixels() {
  std::vector<uint32_t> found;
  const bpc_map_desc& d = img_bpc_map(0);
  const uint32_t pitch = d.width / 8;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x)
      if (d.copy[0][y * pitch + x / 8] >> (x % 8) & 1) found.push_back(y * W + x);
  return found;
}

struct DetectCase {
  const char* name;
  const char* light;  // the scenario's scene event
  uint8_t type, method, frames;
  bool hot, dead;  // the sensor's defects of each kind to be found
};

const DetectCase DETECTS[] = {
    {"BrightUnderTheCapAverage", "dark on", 0, 0, 2, true, false},
    {"BrightUnderTheCapOr", "dark on", 0, 1, 2, true, false},
    {"DarkOnTheFlatFieldAverage", "flat on", 1, 0, 2, false, true},
    {"BothOnTheFlatFieldOr", "flat on", 2, 1, 1, true, true},
};

class RawDetect : public ::testing::TestWithParam<DetectCase> {};

// The map after one detection holds exactly the sensor's defects of the kinds asked for, from as
// many raw pictures as frames asked for; the last picture opens as Bayer data in ffmpeg.
TEST_P(RawDetect, FindsTheSensorsDefects) {
  const DetectCase& k = GetParam();
  hosttest::TempDir dir;
  int count = -2;
  uint32_t pictures = 0;
  std::vector<uint32_t> found;
  std::vector<uint8_t> raw;
  const std::string log = run_image([&] {
    no_statistics();
    scene(k.light);
    scene("shading on");
    img_bad_pixel_init_maps();
    uint8_t p[bpc_det::SIZE] = {k.frames, k.type, k.method, 6};
    put_le16(p + bpc_det::UPPER, 500);
    put_le16(p + bpc_det::LOWER, 300);
    put_le16(p + bpc_det::BLOCK_W, 160);
    put_le16(p + bpc_det::BLOCK_H, 160);
    const uint32_t before = ktest::board().dsp.raw_pictures();
    count = img_detect_bad_pixel(0, p);
    pictures = ktest::board().dsp.raw_pictures() - before;
    found = marked_pixels();
    raw = last_raw();
  });
  std::vector<uint32_t> want;
  for (const sim::video::Defect& d : sim::video::sensor_defects(0, W, H))
    if (d.hot ? k.hot : k.dead) want.push_back(uint32_t{d.y} * W + d.x);
  std::sort(want.begin(), want.end());
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(pictures, k.frames) << log;
  EXPECT_EQ(found, want) << log;
  EXPECT_EQ(count, static_cast<int>(want.size()));
  EXPECT_NE(log.find("Bad pixel detection(1920x1080) count:" + std::to_string(want.size())),
            std::string::npos)
      << log;
  // The sensor's Bayer order as its registers give it (GBRG), 16-bit little-endian words.
  ASSERT_EQ(raw.size(), size_t{W} * H * 2);
  ASSERT_TRUE(hosttest::write_file(dir / "frame.raw", raw));
  const hosttest::Cmd c = hosttest::run(
      "ffmpeg -v error -f rawvideo -pix_fmt bayer_gbrg16le -s 1920x1080 -i " + (dir / "frame.raw") +
      " -frames:v 1 -f framecrc -");
  EXPECT_EQ(c.rc, 0) << c.out;
  EXPECT_NE(c.out.find("0,          0,          0,        1,"), std::string::npos) << c.out;
}

INSTANTIATE_TEST_SUITE_P(Board, RawDetect, ::testing::ValuesIn(DETECTS),
                         [](const auto& p) { return std::string(p.param.name); });

// With a map loaded, the DSP's raw pictures carry the corrected pixels with bit 15 set and the
// same-colour neighbours' mean in place of the defect.
TEST(RawCorrection, MarkedPixelsTakeTheirNeighboursMean) {
  std::vector<uint8_t> raw;
  const std::string log = run_image([&] {
    no_statistics();
    scene("dark on");
    img_bad_pixel_init_maps();
    uint8_t p[bpc_det::SIZE] = {1, 0, 1, 6};
    put_le16(p + bpc_det::UPPER, 500);
    put_le16(p + bpc_det::BLOCK_W, 160);
    put_le16(p + bpc_det::BLOCK_H, 160);
    ASSERT_GT(img_detect_bad_pixel(0, p), 0);
    const uint8_t level[9] = {0};
    ASSERT_EQ(img_bad_correction(4, level), 0);
    const uint16_t* f = nullptr;
    uint32_t w = 0, h = 0;
    uint8_t bayer = 0;
    ASSERT_EQ(img_raw_capture_dsp(0, &f, &w, &h, &bayer), 0);
    raw = last_raw();
  });
  ASSERT_EQ(raw.size(), size_t{W} * H * 2) << log;
  const auto at = [&](uint32_t x, uint32_t y) {
    return static_cast<uint16_t>(raw[2 * (y * W + x)] | raw[2 * (y * W + x) + 1] << 8);
  };
  uint32_t marks = 0;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) marks += at(x, y) >> 15;
  uint32_t hot = 0;
  for (const sim::video::Defect& d : sim::video::sensor_defects(0, W, H)) {
    if (!d.hot) continue;
    ++hot;
    const uint16_t v = at(d.x, d.y);
    EXPECT_EQ(v >> 15, 1) << d.x << "," << d.y;
    EXPECT_LT(v & 0xFFF, 100) << d.x << "," << d.y;  // the dark level's, not the hot pixel's
  }
  EXPECT_EQ(marks, hot);
}

struct VigCase {
  const char* name;
  bool shading;
};
const VigCase VIGS[] = {{"ShadedFlatField", true}, {"EvenFlatField", false}};

class RawVignette : public ::testing::TestWithParam<VigCase> {};

// The gains of the DSP's raw picture of the flat field lie within 1 of numpy's over the same
// picture; an even field measures a ratio of 1024 and unity gains.
TEST_P(RawVignette, GainsWithinOneOfNumpy) {
  const VigCase& k = GetParam();
  hosttest::TempDir dir;
  std::vector<uint8_t> table(VIG_TABLE_SIZE, 0xEE), raw;
  img_vignette_cal_req req{};
  int rc = 1;
  const std::string log = run_image([&] {
    no_statistics();
    scene("flat on");
    if (k.shading) scene("shading on");
    req.mode = 0;  // the still read-out: its planes hold the points row after row
    req.lookup_shift = 1;
    req.compensate_ratio = 1024;
    req.output = table.data();
    rc = qova_img_cal_vignette(&req);
    raw = last_raw();
  });
  ASSERT_EQ(rc, 0) << log;
  ASSERT_EQ(raw.size(), size_t{W} * H * 2);
  const std::string frame = dir / "frame.raw", out = dir / "planes.bin";
  ASSERT_TRUE(hosttest::write_file(frame, raw));
  const auto c = hosttest::run(hosttest::pillow_python() + " " VIG_REF_PY " '" + frame +
                               "' 1920 1080 2 64 1024 1 '" + out + "'");
  ASSERT_EQ(c.rc, 0) << c.out;
  EXPECT_EQ(std::to_string(req.max_ratio) + "\n", c.out);
  const auto want = hosttest::read_file(out);
  const uint32_t nh = vig_points(W, 64), nv = vig_points(H, 64);
  ASSERT_EQ(want.size(), 4u * nh * nv);
  for (int p = 0; p < 4; ++p)
    for (uint32_t i = 0; i < nh * nv; ++i)
      ASSERT_LE(std::abs(table[VIG_PLANE_AT[p] + i] - want[p * nh * nv + i]), 1)
          << "plane " << p << " point " << i;
  if (k.shading) {
    // The corners fall to 0.4 of the centre: their gains, above twice unity, are scaled to the
    // byte's top.
    EXPECT_GT(req.max_ratio, 2 * 1024);
    EXPECT_GE(table[VIG_PLANE_AT[0]], 250);
  } else {
    EXPECT_EQ(req.max_ratio, 1024);
    for (int p = 0; p < 4; ++p)
      for (uint32_t i = 0; i < nh * nv; ++i) ASSERT_EQ(table[VIG_PLANE_AT[p] + i], 128);
  }
}

INSTANTIATE_TEST_SUITE_P(Board, RawVignette, ::testing::ValuesIn(VIGS),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
