// The OSD drawn by the object engine and saved on the card through `AMP_gobj_save_osd`, on the
// full image: ImageMagick's `identify` reads an 8-bit BMP of the OSD's size, and `compare` finds
// it equal to the OSD buffer on screen as the test paints it with the palette.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "appfw/amp_gfx.h"
#include "host.h"
#include "mw/display.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "sim/capture.h"

namespace {

GOBJ screen{GOBJ_TYPE_SCREEN, 0, 0, 0, 0, 64, 40, 0, 0};
GOBJ red{GOBJ_TYPE_SHAPE | 0x105, 0x0101, 0, 3, 2, 17, 9, 0, 0};
GOBJ blue{GOBJ_TYPE_SHAPE | 0x205, 0x0202, 0, 10, 6, 30, 20, 0, 0};
GOBJ* const objs[] = {&screen, &red, &blue, nullptr};
const GOBJ_LAYOUT layouts[] = {objs};

TEST(GuiSave, SavedOsdIsReadByIdentifyAndEqualsTheOsd) {
  hosttest::TempDir dir;
  const std::string img = dir.file("card.img");
  mwrig::make_card(img, 256 * mwrig::MiB);
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  auto rig = std::make_unique<mwrig::Rig>(spec);
  ASSERT_TRUE(rig->ready());
  vout_rgb pal[256] = {};
  uint8_t alpha[256] = {};
  pal[1] = {255, 0, 0};
  pal[2] = {0, 0, 255};
  alpha[1] = alpha[2] = 15;
  sim::Picture osd;
  int32_t rc = 9;
  ASSERT_TRUE(rig->on_task([&] {
    const int32_t root = 3;
    mw_set_root_drive(&root);
    gobj_graphics_install();
    AMP_display_cmd0d(reinterpret_cast<uintptr_t>(pal), reinterpret_cast<uintptr_t>(alpha));
    AMP_gobj_set_scaling(0);
    AMP_gobj_enable_osd();
    AMP_gobj_set_layouts(1, layouts);
    AMP_gobj_show(1);
    AMP_gobj_show(2);
    AMP_gobj_update();
    rc = AMP_gobj_save_osd();
    // The buffer on screen, painted with the palette.
    d1_osd_t o{};
    AMP_display_cmd(D1_GET_OSD_CONFIG, 0, reinterpret_cast<uintptr_t>(&o));
    const uint8_t* shown = o.shown == 2 ? o.buf2 : o.buf1;
    osd.fill_black(o.width, o.height);
    for (uint32_t y = 0; y < o.height; ++y)
      for (uint32_t x = 0; x < o.width; ++x) {
        const vout_rgb c = pal[shown[y * o.pitch + x]];
        uint8_t* d = &osd.rgb[(size_t(y) * o.width + x) * 3];
        d[0] = c.r;
        d[1] = c.g;
        d[2] = c.b;
      }
  }));
  EXPECT_EQ(rc, 0);
  const std::string tap = rig->board().log_tap();
  EXPECT_NE(tap.find("Save OSD as bitmap successfully. (D:\\OSD_0001.bmp)"), std::string::npos)
      << tap;
  rig->unmount();
  ASSERT_TRUE(hosttest::write_file(dir.file("osd.bmp"), mwrig::mcopy(img, "OSD_0001.BMP")));
  ASSERT_TRUE(sim::write_png(osd, dir.file("osd.png")));
  const auto id = hosttest::run("identify -format '%m %w %h %z %r' '" + dir.file("osd.bmp") + "'");
  ASSERT_EQ(id.rc, 0) << id.out;
  EXPECT_EQ(id.out, "BMP3 64 40 8 PseudoClass sRGB ") << "a palette BMP of the OSD's size";
  const auto cmp = hosttest::run("compare -metric AE '" + dir.file("osd.bmp") + "' '" +
                                 dir.file("osd.png") + "' null: 2>&1");
  EXPECT_EQ(cmp.out, "0");
  // Not an empty picture: both boxes are in it.
  int reds = 0, blues = 0;
  for (size_t i = 0; i < osd.rgb.size(); i += 3) {
    reds += osd.rgb[i] == 255;
    blues += osd.rgb[i + 2] == 255;
  }
  EXPECT_GT(reds, 0);
  EXPECT_EQ(blues, 30 * 20);
}

}  // namespace
