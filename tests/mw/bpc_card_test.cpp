// The bad-pixel coordinate listing of a full boot on a card: the DSP booted for encoding and the
// 1080p source selected, the detection over the board's raw frames under a lens cap or a flat
// field, the correction set up with the map found and the listing written to the card, where
// mtools reads it back as the sensor model's defects of each kind, and ffmpeg the raw frame beside
// it as Bayer data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "arch/le.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_api.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iav_vout.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "image/cal.h"
#include "image/img_bpc.h"
#include "image/img_param.h"
#include "image/img_vigcal.h"
#include "image/sensor_img.h"
#include "gpio.h"
#include "lcd.h"
#include "mwrig.h"
#include "sim/capture.h"
#include "sim/nand.h"
#include "sim/raw.h"
#include "sim/scenario.h"
#include "sysmem.h"

namespace {

constexpr uint32_t W = 1920, H = 1080;
constexpr uint32_t PANEL_SUPPLY = 49;  // the application lights the panel: no application runs

struct ListCase {
  const char* name;
  const char* light;  // the scenario's scene event
  uint8_t type, method, frames;
  bool hot, dead;  // the kinds of the sensor's defects to be listed
};

const ListCase LISTS[] = {
    {"BrightAverage", "dark on", 0, 0, 2, true, false},
    {"BrightOr", "dark on", 0, 1, 2, true, false},
    {"DarkAverage", "flat on", 1, 0, 2, false, true},
    {"BothOr", "flat on", 2, 1, 1, true, true},
};

// "x,y" lines of the listing up to its "count=N" line; the count in `count`.
std::vector<std::pair<int, int>> coordinates(const std::vector<uint8_t>& file, int* count) {
  std::vector<std::pair<int, int>> v;
  std::istringstream in(std::string(file.begin(), file.end()));
  std::string line;
  while (std::getline(in, line)) {
    int x = 0, y = 0;
    if (std::sscanf(line.c_str(), "count=%d", count) == 1) break;
    if (std::sscanf(line.c_str(), "%d,%d", &x, &y) == 2) v.emplace_back(x, y);
  }
  return v;
}

// A boot of its own for each case: the DSP booted and the source selected, the scene's light
// set, the detection, the correction and the listing, then the card read back.
TEST(BpcCard, ListingHoldsTheSensorsDefectsOfEachKind) {
  for (const ListCase& k : LISTS) {
    SCOPED_TRACE(k.name);
    mwrig::CardRig card(64 * mwrig::MiB);
    ASSERT_TRUE(card.rig->ready());
    sim::Board& board = card.rig->board();
    const sim::Scenario::Handler* scene = sim::Scenario::handler("scene");
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ((*scene)(board, k.light), "");
    int found = -2, listed = -2;
    bool up = false;
    ASSERT_TRUE(card.rig->on_task([&] {
      dspboot::init(0x1000000);
      iav_default_cmd_config(1);
      iav_default_cmd_config(0);
      // The middleware has the image manager registered already.
      sensor_img_register();
      up = iav_boot_dsp(ENCODE_MODE) == 0 && AMP_sensor_img_cmd(0xB6000849, 1, 0) == 0;
      if (!up) return;
      img_bad_pixel_init_maps();
      uint8_t p[bpc_det::SIZE] = {k.frames, k.type, k.method, 6};
      put_le16(p + bpc_det::UPPER, 500);
      put_le16(p + bpc_det::LOWER, 300);
      put_le16(p + bpc_det::BLOCK_W, 160);
      put_le16(p + bpc_det::BLOCK_H, 160);
      found = img_detect_bad_pixel(0, p);
      const uint8_t level[9] = {0};
      img_bad_correction(4, level);
      listed = img_bpc_dump_coordinates(0);
    }));
    card.rig->unmount();
    ASSERT_TRUE(up) << board.log_tap();
    std::vector<std::pair<int, int>> want;
    for (const sim::video::Defect& d : sim::video::sensor_defects(0, W, H))
      if (d.hot ? k.hot : k.dead) want.emplace_back(d.x, d.y);
    EXPECT_EQ(found, static_cast<int>(want.size())) << board.log_tap();
    ASSERT_EQ(listed, 0) << board.log_tap();
    int count = -1;
    EXPECT_EQ(coordinates(mwrig::mcopy(card.img, "bpc_coord_still.txt"), &count), want);
    EXPECT_EQ(count, static_cast<int>(want.size()));
    const std::vector<uint8_t> raw = mwrig::mcopy(card.img, "bpc_still_1920x1080.raw");
    ASSERT_EQ(raw.size(), size_t{W} * H * 2);
    const std::string file = card.dir / "frame.raw";
    ASSERT_TRUE(hosttest::write_file(file, raw));
    const hosttest::Cmd c = hosttest::run(
        "ffmpeg -v error -f rawvideo -pix_fmt bayer_gbrg16le -s 1920x1080 -i " + file +
        " -frames:v 1 -f framecrc -");
    EXPECT_EQ(c.rc, 0) << c.out;
    EXPECT_NE(c.out.find("0,          0,          0,        1,"), std::string::npos) << c.out;
    EXPECT_EQ(mwrig::fsck(card.img), "");
  }
}

// The DSP booted for encoding with the live view's stream set up, the 1080p source selected, and
// the panel showing the live view with nothing encoding.
bool live_view(sim::Board& board) {
  gpio_config(PANEL_SUPPLY, GPIO_FUNC_OUT);
  gpio_set(PANEL_SUPPLY);
  dspboot::init(0x1000000);
  iav_default_cmd_config(1);
  const uint32_t video = iavobj_create(0x400000, 0x4000);
  iav_encode_setup_rec enc = dspboot::encode_setup(1, 30, 2000000, video);
  if (video == 0 || dsp_h264_encode_setup_cmd(&enc) != 0) return false;
  iav_default_cmd_config(0);
  sensor_img_register();
  if (iav_boot_dsp(ENCODE_MODE) != 0 || AMP_sensor_img_cmd(0xB6000849, 1, 0) != 0) return false;
  if (lcd_config(0, LCD_MODE_360, 0) != 0) return false;
  void* area = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&area, &raw, 48, 32, 0) != 0) return false;
  std::memset(area, 0, 48);
  if (iav_register_vout_area(dram_phys(area), 0) != 0) return false;
  board.dsp.start_vout_clock(dsp_addr_of(dram_phys(area)));
  iav_video_preproc_rec pre = dspboot::preproc(1920, 1080);
  img_vin_info vin{};
  if (img_get_vin_info(&vin) != 0) return false;
  pre.sizes[0] = vin.width;
  pre.sizes[1] = vin.height;
  return dsp_video_preprocessing_cmd(&pre) == 0;
}

// The panel's picture a few frames on.
bool panel_png(sim::Board& board, const std::string& file) {
  dly_tsk(300);
  return sim::capture_png(board, sim::Screen::Panel, file);
}

// The lone grey dots of a black panel picture (its luma as ffmpeg gives it): pixels above black
// whose four neighbours are black, as a hot pixel scaled down to the panel leaves it.
// The frame number's stamp in white shows that the panel is lit at all.
int lone_dots(const std::string& png) {
  const hosttest::Cmd c =
      hosttest::run("ffmpeg -v error -i " + png + " -f rawvideo -pix_fmt gray - | od -An -v -tu1");
  std::vector<int> y;
  std::istringstream in(c.out);
  for (int v = 0; in >> v;) y.push_back(v);
  constexpr int PW = 360, PH = 240, BLACK = 20;
  if (c.rc != 0 || y.size() != size_t{PW} * PH) return -1;
  if (std::count_if(y.begin(), y.end(), [](int v) { return v > 200; }) < 100) return -1;
  int dots = 0;
  for (int r = 1; r + 1 < PH; ++r)
    for (int q = 1; q + 1 < PW; ++q) {
      const int at = r * PW + q;
      dots += y[at] > BLACK && y[at - 1] <= BLACK && y[at + 1] <= BLACK &&
              y[at - PW] <= BLACK && y[at + PW] <= BLACK;
    }
  return dots;
}

// Hot pixels the panel shows under the lens cap are found, their map saved in the calibration
// store on the NAND, and the power cut: at the next boot the map comes back from the store and
// the live view shows none of them.
TEST(BpcCard, CorrectionOutlivesAPowerCut) {
  std::string err;
  std::shared_ptr<sim::NandChip> chip = sim::NandChip::open(sim::NandGeometry{}, "", &err);
  ASSERT_TRUE(chip && sim::nand_factory(*chip, {}, &err)) << err;
  mwrig::nand = chip;
  mwrig::CardRig card(64 * mwrig::MiB);
  const std::string before = card.dir / "before.png", after = card.dir / "after.png";
  const sim::Scenario::Handler* scene = sim::Scenario::handler("scene");
  ASSERT_NE(scene, nullptr);
  ASSERT_EQ((*scene)(card.rig->board(), "dark on"), "");
  int found = -2, saved = -2, stored = -2;
  bool up = false, shot = false;
  ASSERT_TRUE(card.rig->on_task([&] {
    sim::Board& board = card.rig->board();
    if (!(up = live_view(board))) return;
    img_bad_pixel_init_maps();
    cal_init();
    shot = panel_png(board, before);
    uint8_t p[bpc_det::SIZE] = {1, 0, 1, 6};
    put_le16(p + bpc_det::UPPER, 500);
    put_le16(p + bpc_det::BLOCK_W, 160);
    put_le16(p + bpc_det::BLOCK_H, 160);
    found = img_detect_bad_pixel(0, p);
    saved = img_save_bad_pixel(4);
    stored = cal_save_all(CAL_BADPIXEL);
  }));
  const std::string first = card.rig->board().log_tap();
  ASSERT_TRUE(up) << first;
  ASSERT_TRUE(shot);
  EXPECT_EQ(found, 6) << first;
  EXPECT_EQ(saved, 0) << first;
  EXPECT_EQ(stored, 0) << first;
  // The power goes with the card still mounted; the chip keeps what was programmed.
  card.rig.reset();
  card.reboot();
  ASSERT_EQ((*scene)(card.rig->board(), "dark on"), "");
  int loaded = -2;
  up = shot = false;
  ASSERT_TRUE(card.rig->on_task([&] {
    sim::Board& board = card.rig->board();
    if (!(up = live_view(board))) return;
    img_bad_pixel_init_maps();
    cal_init();
    loaded = img_load_bad_pixel_map(1);
    shot = panel_png(board, after);
  }));
  const std::string second = card.rig->board().log_tap();
  card.rig->unmount();
  mwrig::nand.reset();
  ASSERT_TRUE(up) << second;
  ASSERT_TRUE(shot);
  EXPECT_EQ(loaded, 0) << second;
  EXPECT_GT(lone_dots(before), 0);
  EXPECT_EQ(lone_dots(after), 0) << second;
}

// The vignette calibration's files on the card: the raw frame before it, and each gain plane as
// bytes and as text, one line per row of points, as the table holds them.
TEST(VignetteCard, RawFrameAndGainPlanes) {
  mwrig::CardRig card(64 * mwrig::MiB);
  ASSERT_TRUE(card.rig->ready());
  const sim::Scenario::Handler* scene = sim::Scenario::handler("scene");
  ASSERT_NE(scene, nullptr);
  ASSERT_EQ((*scene)(card.rig->board(), "flat on"), "");
  ASSERT_EQ((*scene)(card.rig->board(), "shading on"), "");
  std::vector<uint8_t> table(VIG_TABLE_SIZE);
  img_vignette_cal_req req{};
  int rc = -2;
  bool up = false;
  ASSERT_TRUE(card.rig->on_task([&] {
    if (!(up = live_view(card.rig->board()))) return;
    req.lookup_shift = 1;
    req.compensate_ratio = 1024;
    req.save = 0x01 | 0x10 | 0x20;
    req.output = table.data();
    rc = qova_img_cal_vignette(&req);
  }));
  card.rig->unmount();
  ASSERT_TRUE(up);
  ASSERT_EQ(rc, 0) << card.rig->board().log_tap();
  const uint32_t nh = req.tiles_h, nv = req.tiles_v;
  EXPECT_EQ(mwrig::mcopy(card.img, "vigcal_before_1.raw").size(), size_t{W} * H * 2);
  // GBRG: the planes hold green (odd rows' cell start), blue, red, green.
  const char* names[4] = {"Gb", "B", "R", "Gr"};
  for (int p = 0; p < 4; ++p) {
    const std::string base = std::string("vigcal_gain_") + names[p] + "_1";
    const std::vector<uint8_t> bin = mwrig::mcopy(card.img, base + ".bin");
    EXPECT_EQ(bin, std::vector<uint8_t>(table.begin() + VIG_PLANE_AT[p],
                                        table.begin() + VIG_PLANE_AT[p] + nh * nv))
        << base;
    std::string want;
    for (uint32_t r = 0; r < nv; ++r) {
      for (uint32_t q = 0; q < nh; ++q) want += std::to_string(bin.empty() ? 0 : bin[r * nh + q]) + ",";
      want += "\n";
    }
    const std::vector<uint8_t> text = mwrig::mcopy(card.img, base + ".txt");
    EXPECT_EQ(std::string(text.begin(), text.end()), want) << base;
  }
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

}  // namespace
