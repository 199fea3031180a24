// The bad-pixel coordinate listing of a full boot on a card: the DSP booted for encoding and the
// 1080p source selected, the detection over the board's raw frames under a lens cap or a flat
// field, the correction set up with the map found and the listing written to the card, where
// mtools reads it back as the sensor model's defects of each kind, and ffmpeg the raw frame beside
// it as Bayer data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "arch/le.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dspboot.h"
#include "image/img_bpc.h"
#include "image/sensor_img.h"
#include "mwrig.h"
#include "sim/raw.h"
#include "sim/scenario.h"

namespace {

constexpr uint32_t W = 1920, H = 1080;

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

}  // namespace
