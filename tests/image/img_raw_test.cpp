// Raw frames from the board: the DSP's raw pictures of the sensor's read-out under a lens cap or
// a flat field, the bad-pixel detection over them against the sensor model's own defects, the
// frames as ffmpeg reads Bayer data, the correction's marks, and the vignette gains of a shaded
// flat field against numpy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "image/img_bpc.h"
#include "image/img_capture.h"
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

// The panel showing the live view of the 1080p read-out with nothing encoding, as the recorder's
// live view before a recording: the DSP takes raw captures then.
void live_view() {
  ASSERT_EQ(lcd_config(0, LCD_MODE_360, 0), 0);
  void* area = nullptr;
  void* raw = nullptr;
  ASSERT_EQ(get_align_buf(&area, &raw, 48, 32, 0), 0);
  std::memset(area, 0, 48);
  ASSERT_EQ(iav_register_vout_area(dram_phys(area), 0), 0);
  ktest::board().dsp.start_vout_clock(dsp_addr_of(dram_phys(area)));
  iav_video_preproc_rec pre = dspboot::preproc(1920, 1080);
  img_vin_info vin{};
  ASSERT_EQ(img_get_vin_info(&vin), 0);
  pre.sizes[0] = vin.width;
  pre.sizes[1] = vin.height;
  ASSERT_EQ(dsp_video_preprocessing_cmd(&pre), 0);
}

// The table measured on the shaded flat field, loaded as the calibration and cut for the live
// view's window, brings the corners of the panel's picture up to the centre's luma.
TEST(RawVignette, TableAppliedFlattensThePreview) {
  hosttest::TempDir dir;
  const std::string before = dir / "before.png", after = dir / "after.png";
  int rc = 1;
  const std::string log = run_image(
      [&] {
        no_statistics();
        live_view();
        scene("flat on");
        scene("shading on");
        ASSERT_TRUE(settled_panel_png(before));
        VP mem = nullptr;
        ASSERT_EQ(get_mpl(HEAP_MPLID, VIG_TABLE_SIZE, &mem), E_OK);
        uint8_t* t = static_cast<uint8_t*>(mem);
        img_vignette_cal_req req{};
        req.lookup_shift = 1;
        req.compensate_ratio = 1024;
        req.output = t;
        rc = qova_img_cal_vignette(&req);
        // As the calibration hands a zoom step's table over: its grid and planes, its window.
        uint8_t rec[24] = {1};
        std::memcpy(rec + 1, t + 1, 4);
        for (int p = 0; p < 4; ++p) put_le32(rec + 8 + 4 * p, dram_phys(t + VIG_PLANE_AT[p]));
        ASSERT_EQ(cmd(0xB600084A, ptr(rec), ptr(t + VIG_WINDOW_AT)), 0);
        while (queued() > 0) dly_tsk(10);
        dly_tsk(100);
        ASSERT_EQ(cmd(0xB60008B5, 1), 0);
        ASSERT_EQ(img_extract_vignette(), 0);
        ASSERT_EQ(img_set_vignette(IMG_MODE_VIDEO, img_st.vignette[IMG_COPY_VIDEO]), 0);
        ASSERT_TRUE(settled_panel_png(after));
      },
      60 * sim::NS_PER_S, preview_stream);
  ASSERT_EQ(rc, 0) << log;
  // A corner's luma against the centre's, over the black of the range.
  const char* corner = "crop=iw/16:ih/16:iw*15/16:ih*15/16,";
  const char* centre = "crop=iw/16:ih/16:iw*15/32:ih*15/32,";
  const auto ratio = [&](const std::string& png) {
    return (yuv_avg(png, corner)[0] - 16) / (yuv_avg(png, centre)[0] - 16);
  };
  // The DSP model takes a tile's gain over the whole tile: the outer half of the corner's tile
  // keeps some of its fall-off.
  const double shaded = ratio(before), flattened = ratio(after);
  EXPECT_LT(shaded, 0.6);
  EXPECT_NEAR(flattened, 1.0, 0.15) << shaded;
}

// The lone grey dots of a black panel picture (as ffmpeg gives its luma): pixels above black
// whose four neighbours are black, as a hot pixel scaled down to the panel leaves it; the stamps'
// blocks are no lone pixels.
int lone_dots(const std::string& png) {
  const hosttest::Cmd c =
      hosttest::run("ffmpeg -v error -i " + png + " -f rawvideo -pix_fmt gray - | od -An -v -tu1");
  EXPECT_EQ(c.rc, 0) << c.out;
  std::vector<int> y;
  std::istringstream in(c.out);
  for (int v = 0; in >> v;) y.push_back(v);
  constexpr int PW = 360, PH = 240, BLACK = 20;
  EXPECT_EQ(y.size(), size_t{PW} * PH);
  if (y.size() != size_t{PW} * PH) return -1;
  int dots = 0;
  for (int r = 1; r + 1 < PH; ++r)
    for (int q = 1; q + 1 < PW; ++q) {
      const int at = r * PW + q;
      if (y[at] > BLACK && y[at - 1] <= BLACK && y[at + 1] <= BLACK && y[at - PW] <= BLACK &&
          y[at + PW] <= BLACK)
        ++dots;
    }
  return dots;
}

// Under the lens cap the panel shows the sensor's hot pixels; with the map the detection found
// set up for correction they are gone.
TEST(RawCorrection, HotPixelsLeaveThePanel) {
  hosttest::TempDir dir;
  const std::string before = dir / "before.png", after = dir / "after.png";
  int found = 0;
  const std::string log = run_image(
      [&] {
        no_statistics();
        live_view();
        scene("dark on");
        ASSERT_TRUE(settled_panel_png(before));
        img_bad_pixel_init_maps();
        uint8_t p[bpc_det::SIZE] = {1, 0, 1, 6};
        put_le16(p + bpc_det::UPPER, 500);
        put_le16(p + bpc_det::BLOCK_W, 160);
        put_le16(p + bpc_det::BLOCK_H, 160);
        found = img_detect_bad_pixel(0, p);
        const uint8_t level[9] = {0};
        ASSERT_EQ(img_bad_correction(1, level), 0);
        ASSERT_TRUE(settled_panel_png(after));
      },
      60 * sim::NS_PER_S, preview_stream);
  EXPECT_EQ(found, 6) << log;
  EXPECT_GT(lone_dots(before), 0);
  EXPECT_EQ(lone_dots(after), 0);
}

}  // namespace
