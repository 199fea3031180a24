// The display manager on a kernel-test board with the DSP booted, the panel and the TV encoder:
// output switches captured from the output model as PNG files and judged by Pillow (the OSD at
// its place and size), the listener events around each switch, a device that fails to
// configure, the OSD buffers and their pitch rule, the double buffer, and the colour table
// against Pillow's YCbCr conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "display_rig.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iav_vout.h"
#include "dspboot.h"
#include "edid_gen.h"
#include "host.h"
#include "ktest.h"
#include "lcd.h"
#include "mw/display.h"
#include "mw/resource.h"
#include "mwboard.h"
#include "peripheral.h"
#include "sim/capture.h"
#include "sysmem.h"

namespace {

using mwboard::count_of;
using namespace display_rig;

int32_t cmd(uint32_t c, uintptr_t a1 = 0, uintptr_t a2 = 0) { return AMP_display_cmd(c, a1, a2); }
template <class T>
uintptr_t p(T* v) {
  return reinterpret_cast<uintptr_t>(v);
}

d1_osd_t osd(uint32_t ch = 0) {
  d1_osd_t o{};
  EXPECT_EQ(cmd(D1_GET_OSD_CONFIG, ch, p(&o)), 0);
  return o;
}
d1_vout_t vout(uint32_t ch = 0) {
  d1_vout_t v{};
  EXPECT_EQ(cmd(D1_GET_VOUT_CONFIG, ch, p(&v)), 0);
  return v;
}

// The OSD drawn: its left half red, its right half blue.
void paint_halves() {
  const d1_osd_t o = osd();
  for (uint32_t y = 0; y < o.height; ++y)
    for (uint32_t x = 0; x < o.width; ++x) o.buf1[y * o.pitch + x] = x < o.width / 2 ? 1 : 2;
  clean_d_cache_region(o.buf1, o.size);
}

std::string trace;
void on(const char* tag, uint32_t ch, uint32_t event) {
  trace += std::string(trace.empty() ? "" : " ") + tag + std::to_string(event) + "/" +
           std::to_string(ch);
}
// Listener A hears device changes and the after-change phase 0; B the after-change phase 1 and
// the video layer's enable.
const d1_listener_t LISTENER_A{[](uint32_t ch) { on("A", ch, 2); },
                               1,
                               0,
                               [](uint32_t ch) { on("A", ch, 3); },
                               1,
                               0,
                               nullptr,
                               0,
                               0,
                               nullptr,
                               0,
                               0,
                               0};
const d1_listener_t LISTENER_B{[](uint32_t ch) { on("B", ch, 2); },
                               1,
                               0,
                               [](uint32_t ch) { on("B", ch, 3); },
                               1,
                               0,
                               [](uint32_t ch) { on("B", ch, 6); },
                               1,
                               0,
                               [](uint32_t ch) { on("B", ch, 7); },
                               1,
                               0,
                               1};

struct Shot {
  std::string file;
  unsigned width, height;
};

TEST(Display, OutputSwitchesShowTheOsdAtItsPlaceAndSize) {
  hosttest::TempDir dir;
  std::vector<Shot> shots;
  std::vector<std::string> traces;
  d1_vout_t after_hdmi{};
  int32_t hdmi_rc = 9;
  const std::string tap = run_board([&] {
    start_display();
    set_palette();
    ASSERT_EQ(cmd(D1_ADD_LISTENER, p(&LISTENER_A)), 0);
    ASSERT_EQ(cmd(D1_ADD_LISTENER, p(&LISTENER_B)), 0);
    const d1_size_t size{320, 240};
    ASSERT_EQ(cmd(D1_SET_OSD_SIZE, 0, p(&size)), 0);
    paint_halves();
    struct Step {
      d1_vout_key_t key;
      sim::Screen screen;
      const char* name;
    } steps[] = {
        {{D1_DEV_LCD, LCD_MODE_360, 0, 0}, sim::Screen::Panel, "panel.png"},
        {{D1_DEV_TV, 5, 0, 0}, sim::Screen::Tv, "ntsc.png"},
        {{D1_DEV_TV, 6, 0, 0}, sim::Screen::Tv, "pal.png"},
        {{D1_DEV_LCD, LCD_MODE_360, 0, 0}, sim::Screen::Panel, "panel2.png"},
    };
    bool first = true;
    for (const Step& s : steps) {
      trace.clear();
      ASSERT_EQ(cmd(D1_CONFIG_VOUT, 0, p(&s.key)), 0) << s.name;
      if (first) {
        ASSERT_EQ(cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_OSD), 0);
      }
      first = false;
      traces.push_back(trace);
      settle();
      const std::string f = dir / s.name;
      ASSERT_TRUE(sim::capture_png(ktest::board(), s.screen, f));
      const sim::Picture pic = sim::capture(ktest::board(), s.screen);
      shots.push_back({f, pic.width, pic.height});
    }
    // A mode the HDMI transmitter does not offer: the request fails and the panel stays, named.
    const d1_vout_key_t hdmi{D1_DEV_HDMI, 9, 0, 0};
    hdmi_rc = cmd(D1_CONFIG_VOUT, 0, p(&hdmi));
    after_hdmi = vout();
    settle();
    ASSERT_TRUE(sim::capture_png(ktest::board(), sim::Screen::Panel, dir / "after-hdmi.png"));
    shots.push_back({dir / "after-hdmi.png", 360, 240});
  });
  ASSERT_EQ(shots.size(), 5u);
  // Each switch: before-change to both listeners, A's after-change in phase 0, B's in phase 1.
  EXPECT_EQ(traces[0], "A2/0 B2/0 A3/0 B3/0");
  for (size_t i = 1; i < traces.size(); ++i) EXPECT_EQ(traces[i], "A2/0 B2/0 A3/0 B3/0") << i;
  EXPECT_EQ(hdmi_rc, -1) << "the request failed, though the panel came back";
  EXPECT_EQ(after_hdmi.device, D1_DEV_LCD);
  EXPECT_EQ(after_hdmi.mode, LCD_MODE_360);
  EXPECT_EQ(count_of(tap, "Config new VOUT device fail."), 1u);

  // Pillow finds the red and the blue halves: {x0, y0, x1, y1} exclusive ends.
  std::string files;
  for (const Shot& s : shots) files += " '" + s.file + "'";
  const auto r =
      hosttest::run(hosttest::pillow_python() +
                    " -c '\n"
                    "import sys\n"
                    "from PIL import Image\n"
                    "for f in sys.argv[1:]:\n"
                    "  im = Image.open(f).convert(\"RGB\")\n"
                    "  def box(cond):\n"
                    "    m = Image.new(\"L\", im.size)\n"
                    "    m.putdata([255 if cond(c) else 0 for c in im.getdata()])\n"
                    "    return m.getbbox()\n"
                    "  print(im.size, box(lambda c: c[0] > 200 and c[1] < 60 and c[2] < 60),\n"
                    "        box(lambda c: c[2] > 200 and c[0] < 60 and c[1] < 60))\n"
                    "'" +
                    files);
  ASSERT_EQ(r.rc, 0) << r.out;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  // The panel (360 x 240, progressive): no zoom, centred across: red 20..179, blue 180..339.
  // NTSC (720 x 480, interlaced): zoom 2 both ways, offset 40 across; the OSD's 240 lines in
  // 120 lines a field. PAL (720 x 576): the same across, 24 lines a field down; PAL's active
  // window holds 290 lines a field, so the picture's rows are 576 / 290 field lines.
  const std::vector<std::string> want = {
      "(360, 240) (20, 0, 180, 240) (180, 0, 340, 240)",
      "(720, 480) (40, 0, 360, 480) (360, 0, 680, 480)",
      "(720, 576) (40, 47, 360, 526) (360, 47, 680, 526)",
      "(360, 240) (20, 0, 180, 240) (180, 0, 340, 240)",
      "(360, 240) (20, 0, 180, 240) (180, 0, 340, 240)",
  };
  EXPECT_EQ(got, want) << r.out;
}

// A monitor on the HDMI cable: the check finds the sink, channel 0 switches to 720p60 on the
// transmitter, the sink hears the mode in the AVI InfoFrame, and the OSD comes out of channel 0
// at the monitor's size, red left of blue.
TEST(Display, HdmiMonitorTakesChannel0) {
  int32_t check = 9, state = 9, rc = 9;
  d1_vout_t now{};
  uint8_t vic = 0;
  Box red, blue;
  const std::string tap = run_board([&] {
    start_display();
    set_palette();
    const d1_size_t size{320, 240};
    ASSERT_EQ(cmd(D1_SET_OSD_SIZE, 0, p(&size)), 0);
    paint_halves();
    ktest::board().monitor.plug(edidgen::tv1080());
    check = cmd(D1_HDMI_CHECK, p(&state));
    const d1_vout_key_t hdmi{D1_DEV_HDMI, 1, 0, 0};
    rc = cmd(D1_CONFIG_VOUT, 0, p(&hdmi));
    ASSERT_EQ(cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_OSD), 0);
    now = vout();
    settle();
    vic = ktest::board().monitor.infoframe(sim::HdmiMonitor::AVI).pb[4];
    const sim::Picture pic = ktest::board().vout.draw(1280, 720);
    red = find(pic, true);
    blue = find(pic, false);
  });
  EXPECT_EQ(check, 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(now.device, D1_DEV_HDMI);
  EXPECT_EQ(now.mode, 1u);
  EXPECT_EQ(vic, 4) << "720p60";
  EXPECT_EQ(count_of(tap, "Config new VOUT device fail."), 0u);
  ASSERT_GE(red.x0, 0);
  ASSERT_GE(blue.x0, 0);
  EXPECT_EQ(red.x1, blue.x0) << red << " " << blue;
  EXPECT_EQ(red.x1 - red.x0, blue.x1 - blue.x0);
  EXPECT_EQ(red.y0, blue.y0);
  EXPECT_EQ(red.y1, blue.y1);
}

// Ten listeners fill the table; an eleventh is refused (it would never be called); one listed
// twice stays listed once.
TEST(Display, ListenerTableFull) {
  static d1_listener_t ls[11] = {};
  std::vector<int32_t> rc;
  int32_t again = 9, gone = 9, unlisted = 9, freed = 9;
  run_board([&] {
    start_display();
    for (d1_listener_t& l : ls) rc.push_back(cmd(D1_ADD_LISTENER, p(&l)));
    again = cmd(D1_ADD_LISTENER, p(&ls[3]));
    gone = cmd(D1_REMOVE_LISTENER, p(&ls[3]));
    unlisted = cmd(D1_REMOVE_LISTENER, p(&ls[10]));
    freed = cmd(D1_ADD_LISTENER, p(&ls[10]));
  });
  EXPECT_EQ(rc, (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1}));
  EXPECT_EQ(again, 0);
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(unlisted, -1);
  EXPECT_EQ(freed, 0) << "the slot given back takes it";
}

TEST(Display, PitchRule) {
  const struct {
    uint32_t width, pitch;
  } cases[] = {{1, 1024},    {360, 1024},  {960, 1024},  {1023, 1024}, {1024, 1024},
               {1025, 1056}, {1280, 1280}, {1300, 1312}, {1920, 1920}};
  for (const auto& c : cases) EXPECT_EQ(d1_osd_pitch(c.width), c.pitch) << c.width;
}

// The OSD buffers: one block for both buffers while double-buffered, the second half-way; a size
// of 0 and a block the pool cannot give are refused and leave no buffer to draw into; a swap
// without double buffering changes nothing.
TEST(Display, OsdBuffers) {
  d1_osd_t dbl{}, zero{}, huge{};
  int32_t swap_off = 9, zero_rc = 9, huge_rc = 9, swap_on = 9;
  uint32_t shown_after_swap = 0;
  const std::string tap = run_board([&] {
    start_display();
    EXPECT_EQ(cmd(D1_SWAP_OSD, 0), -1);
    ASSERT_EQ(cmd(D1_SET, D1_PARAM_DOUBLE_BUFFER, 1), 0);
    const d1_size_t s{960, 480};
    ASSERT_EQ(cmd(D1_SET_OSD_SIZE, 0, p(&s)), 0);
    dbl = osd();
    swap_on = cmd(D1_SWAP_OSD, 0);
    shown_after_swap = osd().shown;
    ASSERT_EQ(cmd(D1_SET, D1_PARAM_DOUBLE_BUFFER, 0), 0);
    swap_off = cmd(D1_SWAP_OSD, 0);
    const d1_size_t z{0, 480};
    zero_rc = cmd(D1_SET_OSD_SIZE, 1, p(&z));
    zero = osd(1);
    const d1_size_t h{1920, 60000};
    huge_rc = cmd(D1_SET_OSD_SIZE, 1, p(&h));
    huge = osd(1);
  });
  EXPECT_EQ(dbl.pitch, 1024u);
  EXPECT_EQ(dbl.size, 2u * 1024 * 480);
  EXPECT_EQ(dbl.buf2 - dbl.buf1, 1024 * 480);
  EXPECT_EQ(dbl.shown, 1u);
  EXPECT_EQ(swap_on, 0);
  EXPECT_EQ(shown_after_swap, 2u);
  EXPECT_EQ(swap_off, -1);
  EXPECT_EQ(zero_rc, -1);
  EXPECT_EQ(zero.buf1, nullptr);
  EXPECT_EQ(zero.width, 0u);
  EXPECT_EQ(huge_rc, -1);
  EXPECT_EQ(huge.buf1, nullptr);
  EXPECT_EQ(huge.width, 0u);
  EXPECT_EQ(count_of(tap, "(VOUT-0 OSD Buffer) Remain HEAP_MPLID"), 1u);
}

// The colour table against Pillow's RGB to YCbCr conversion (the same full-range BT.601 matrix,
// then clamped to the video ranges), within 1; and the table the display keeps and hands to the
// output.
TEST(Display, PaletteAgainstPillow) {
  std::vector<vout_rgb> rgb = {{0, 0, 0},       {255, 255, 255}, {255, 0, 0},    {0, 255, 0},
                               {0, 0, 255},     {255, 255, 0},   {0, 255, 255},  {255, 0, 255},
                               {128, 128, 128}, {16, 32, 48},    {200, 100, 50}, {1, 254, 3},
                               {77, 200, 180},  {250, 10, 240},  {35, 35, 200},  {90, 0, 0}};
  std::string list;
  for (const vout_rgb& c : rgb)
    list +=
        "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "),";
  const auto r =
      hosttest::run(hosttest::pillow_python() +
                    " -c '\n"
                    "from PIL import Image\n"
                    "px = [" +
                    list +
                    "]\n"
                    "im = Image.new(\"RGB\", (len(px), 1)); im.putdata(px)\n"
                    "for y, cb, cr in im.convert(\"YCbCr\").getdata(): print(y, cb, cr)\n'");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::istringstream in(r.out);
  const auto clamp = [](int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; };
  for (const vout_rgb& c : rgb) {
    int y = 0, cb = 0, cr = 0;
    ASSERT_TRUE(in >> y >> cb >> cr);
    const uint32_t got = d1_rgb_to_ycbcr(c);
    const int what[3] = {clamp(y, 16, 235), clamp(cb, 16, 240), clamp(cr, 16, 240)};
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(static_cast<int>(got >> (16 - 8 * i) & 0xFF), what[i], 1)
          << int(c.r) << "," << int(c.g) << "," << int(c.b) << " component " << i;
  }
  EXPECT_EQ(d1_rgb_to_ycbcr({255, 255, 255}), 235u << 16 | 128u << 8 | 128u);
  EXPECT_EQ(d1_rgb_to_ycbcr({0, 0, 0}), 16u << 16 | 128u << 8 | 128u);

  std::vector<uint8_t> table;
  uint32_t clut_red = 0;
  run_board([&] {
    start_display();
    set_palette();
    const d1_osd_t o = osd();
    table.assign(o.clut, o.clut + 9);
    EXPECT_EQ(o.palette, palette);
    EXPECT_EQ(o.alpha, alpha);
    clut_red = ktest::board().vout.reg(sim::Vout::AUX + 4);
  });
  const uint32_t red = d1_rgb_to_ycbcr({255, 0, 0}), blue = d1_rgb_to_ycbcr({0, 0, 255});
  const auto bytes = [](uint32_t v) {
    return std::vector<uint8_t>{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                                static_cast<uint8_t>(v)};
  };
  std::vector<uint8_t> want = bytes(d1_rgb_to_ycbcr({0, 0, 0}));
  for (uint32_t v : {red, blue}) {
    const auto b = bytes(v);
    want.insert(want.end(), b.begin(), b.end());
  }
  EXPECT_EQ(table, want);
  EXPECT_EQ(clut_red, 15u << 28 | red) << "the output's table entry, opaque";
}

// Channel 0's restart: with the output running it comes back at once, the DSP's control word
// untouched; with the output's clock stopped the restart writes 0x101 to the DSP's control
// register (the model keeps the word) and reports what the last restart gave.
TEST(Display, Channel0RestartWakesTheDspWhenTheOutputStaysSilent) {
  int32_t healthy = 9, stalled = 9;
  uint32_t word_healthy = 9, word_stalled = 0;
  int32_t checks = 9;
  const std::string tap = run_board([&] {
    start_display();
    const d1_vout_key_t lcd{D1_DEV_LCD, LCD_MODE_360, 0, 0};
    ASSERT_EQ(cmd(D1_CONFIG_VOUT, 0, p(&lcd)), 0);
    healthy = cmd(D1_VOUT0_RESTART);
    word_healthy = ktest::board().dsp.reset_read(0);
    ktest::board().dsp.fail_vout_clock(true);
    stalled = cmd(D1_VOUT0_RESTART);
    word_stalled = ktest::board().dsp.reset_read(0);
    ktest::board().dsp.fail_vout_clock(false);
    int32_t state = 9;
    checks = cmd(D1_HDMI_CHECK, p(&state));
  });
  EXPECT_EQ(healthy, 0);
  EXPECT_EQ(word_healthy, 0u);
  EXPECT_EQ(word_stalled, 0x101u);
  EXPECT_EQ(stalled, -1) << "the DSP never answered the restart";
  // No sink on the HDMI port: five tries, each shutting the transmitter down, and -1.
  EXPECT_EQ(checks, -1);
  EXPECT_EQ(count_of(tap, "HDMI check "), 5u);
  EXPECT_EQ(count_of(tap, "HDMI check 5 times"), 1u);
}

}  // namespace
