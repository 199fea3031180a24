// The OSD saved as "D:\OSD_0001.bmp" on the full image with a card: Pillow opens the file read
// off the card image with mcopy and finds the canvas pixel for pixel, for widths that are and
// are not multiples of 4; a full card fails the save without its success line; power cut at
// every write of the save leaves a card that fsck.fat finds consistent.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "judge.h"
#include "mw/display.h"
#include "mw/graphics.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "powercut.h"
#include "tools.h"

namespace {

using mwrig::MiB;

template <class T>
uintptr_t p(T* v) {
  return reinterpret_cast<uintptr_t>(v);
}

// A canvas of w x h: boxes of red, blue and a colour whose alpha is 0 (saved as 0), on the
// background 4 (green, opaque).
struct Scene {
  gobj_t canvas, a, b, c;
  gobj_t* objs[4];
  gfx_layout_t layout;
  vout_rgb pal[256] = {};
  uint8_t alpha[256] = {};
  Scene(uint16_t w, uint16_t h)
      : canvas{GOBJ_KIND_BOX, 0, 0, 0, 0, w, h, 0, 0},
        a{GOBJ_KIND_BOX | 0x100, 0x0101, 0, 3, 2, 17, 9, 0, 0},
        b{GOBJ_KIND_BOX | 0x200, 0x0302, 0, 10, 6, 30, 20, 0, 0},
        c{GOBJ_KIND_BOX | 0x300,
          0x0505,
          0,
          static_cast<uint16_t>(w - 7),
          static_cast<uint16_t>(h - 5),
          7,
          5,
          0,
          0},
        objs{&canvas, &a, &b, &c},
        layout{4, objs} {
    pal[1] = {255, 0, 0};
    pal[2] = {0, 0, 255};
    pal[3] = {255, 255, 255};
    pal[4] = {0, 200, 0};
    pal[5] = {9, 9, 9};
    for (int i = 1; i < 5; ++i) alpha[i] = 15;
  }
};

// The scene drawn and saved on the card's task; the canvas as the file must hold it.
int32_t draw_and_save(Scene& s, std::vector<uint8_t>* expect) {
  const int32_t root = 3;
  mw_set_root_drive(&root);
  // The image's GUI object engine takes a layout record of its own: the small library here.
  gfx_set_engine(nullptr);
  AMP_display_cmd(D1_SET_PALETTE, p(s.pal), p(s.alpha));
  AMP_graphics_cmd(GFX_SET, GFX_PARAM_OSD_SCALING, 0);
  AMP_graphics_cmd(GFX_BACKGROUND, 4, 0);
  AMP_graphics_cmd(GFX_REGISTER_LAYOUTS, 1, p(&s.layout));
  for (uint32_t id = 1; id <= 3; ++id) AMP_graphics_cmd(GFX_SHOW, 0, id);
  if (expect) {
    const osd_canvas_t& c = osd_state.canvas[0][0];
    expect->clear();
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x) {
        const uint8_t v = c.rows[y][x];
        expect->push_back(v == osd_state.transparent || !s.alpha[v] ? 0 : v);
      }
  }
  return AMP_graphics_cmd(GFX_SAVE_BITMAP, 0, 0);
}

struct Card {
  fstest::TempDir dir;
  std::string img;
  std::unique_ptr<mwrig::Rig> rig;
  explicit Card(uint64_t bytes = 256 * MiB) {
    img = dir.file("card.img");
    mwrig::make_card(img, bytes);
  }
  void boot() {
    rig.reset();
    CardSpec spec;
    spec.image = img;
    spec.speed = "instant";
    rig = std::make_unique<mwrig::Rig>(spec);
    ASSERT_TRUE(rig->ready());
  }
};

TEST(OsdBitmap, PillowReadsTheCanvasPixelForPixel) {
  for (const auto& [w, h] :
       {std::pair<uint16_t, uint16_t>{64, 40}, std::pair<uint16_t, uint16_t>{61, 37}}) {
    Card card;
    card.boot();
    Scene s(w, h);
    std::vector<uint8_t> expect;
    int32_t rc = 9;
    ASSERT_TRUE(card.rig->on_task([&] { rc = draw_and_save(s, &expect); }));
    EXPECT_EQ(rc, 0);
    const std::string tap = card.rig->board().log_tap();
    EXPECT_NE(tap.find("Save OSD as bitmap successfully. (D:\\OSD_0001.bmp)"), std::string::npos)
        << tap;
    card.rig->unmount();
    const std::vector<uint8_t> file = mwrig::mcopy(card.img, "OSD_0001.BMP");
    const uint32_t row = (w + 3u) & ~3u;
    ASSERT_EQ(file.size(), 1078u + row * h) << "rows padded to 4 bytes, counted in the size";
    const std::string bmp = card.dir.file("osd.bmp");
    ASSERT_TRUE(hosttest::write_file(bmp, file));
    const auto r = hosttest::run(hosttest::pillow_python() +
                                 " -c '\n"
                                 "import sys\n"
                                 "from PIL import Image\n"
                                 "im = Image.open(sys.argv[1])\n"
                                 "print(im.mode, im.size[0], im.size[1])\n"
                                 "print(*im.getpalette()[3:15])\n"
                                 "print(*im.getdata())\n' '" +
                                 bmp + "'");
    ASSERT_EQ(r.rc, 0) << r.out;
    std::istringstream in(r.out);
    std::string mode;
    unsigned pw = 0, ph = 0;
    in >> mode >> pw >> ph;
    EXPECT_EQ(mode, "P");
    EXPECT_EQ(pw, w);
    EXPECT_EQ(ph, h);
    std::vector<int> pal(12);
    for (int& v : pal) in >> v;
    EXPECT_EQ(pal, (std::vector<int>{255, 0, 0, 0, 0, 255, 255, 255, 255, 0, 200, 0}));
    std::vector<uint8_t> got;
    for (int v; in >> v;) got.push_back(static_cast<uint8_t>(v));
    EXPECT_EQ(got, expect) << w << "x" << h;
    EXPECT_EQ(mwrig::fsck(card.img), "");
  }
}

TEST(OsdBitmap, FullCardFailsWithoutTheSuccessLine) {
  Card card(64 * MiB);
  // Fill the volume to within a kilobyte of its end from the host.
  const uint64_t free = mwrig::mdir_free_bytes(card.img);
  ASSERT_GT(free, 4096u);
  const std::string big = card.dir.file("big.bin");
  fstest::must("truncate -s " + std::to_string(free - 1024) + " '" + big + "'");
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(card.img) + " '" + big +
               "' ::BIG.BIN");
  card.boot();
  Scene s(200, 150);
  int32_t rc = 9;
  ASSERT_TRUE(card.rig->on_task([&] { rc = draw_and_save(s, nullptr); }));
  EXPECT_EQ(rc, -1);
  const std::string tap = card.rig->board().log_tap();
  EXPECT_EQ(tap.find("Save OSD as bitmap successfully."), std::string::npos);
  EXPECT_NE(tap.find("Save OSD as bitmap failed"), std::string::npos) << tap;
}

// A power cut after any write of the save leaves a consistent volume.
TEST(OsdBitmap, PowerCutsDuringTheSave) {
  Card card;
  const std::string start = card.dir.file("start.img");
  EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
  bool lost = false;
  const powercut::Medium medium{
      [&] {
        card.rig.reset();
        EXPECT_TRUE(hosttest::copy_sparse(start, card.img));
      },
      [&](int64_t n) {
        lost = false;
        if (!card.rig) return;
        if (n < 0) {
          card.rig->board().sd.card(0)->power_loss_after_writes(0);
        } else {
          card.rig->board().sd.card(0)->power_loss_after_writes(static_cast<uint64_t>(n) + 1,
                                                                [&] { lost = true; });
        }
      },
      [&] { return lost; }};
  int wrong = 0;
  const powercut::Run run{
      [&] { card.boot(); },
      [&] {
        Scene s(61, 37);
        card.rig->on_task([&] { draw_and_save(s, nullptr); });
        card.rig->unmount();
      },
      [&](int64_t cut) {
        card.rig->unmount();
        card.rig.reset();
        const std::string f = mwrig::fsck(card.img);
        if (mwrig::damaged(f)) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << cut << ": " << f;
        }
      }};
  const powercut::Outcome out = powercut::sweep(medium, run, 60);
  EXPECT_TRUE(out.ended);
  EXPECT_GT(out.cuts, 0);
  EXPECT_EQ(wrong, 0) << out.cuts << " cuts";
}

}  // namespace
