// The car recorder's screen end to end: the run command (the cable in from 0 s, as
// scripts/run.sh does) on a new card, the panel captured twice while the recorder records by
// itself and once after `key REC` has stopped it. ImageMagick judges the PNGs: the clock's text
// changes with the time while the date's stays, the REC icon shows while recording and not
// after the stop, the recorded time shows, and live view stays lit and varied under the texts.
// The pictures of the ROM file system at the start and at Power Off are judged against ffmpeg's
// decoding of the same files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"

namespace {

using hosttest::run;

// Where the recorder's objects land on the 320 x 240 panel (the 960 x 480 layout scaled).
struct Region {
  const char* name;
  int x, y, w, h;
  std::string geometry() const {
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
           std::to_string(y);
  }
};
constexpr Region REC_ICON{"REC icon", 4, 6, 24, 34};
constexpr Region REC_TIME{"recorded time", 28, 8, 108, 32};
constexpr Region CLOCK{"clock", 150, 175, 96, 28};
constexpr Region DATE{"date", 133, 203, 112, 28};

double number(const std::string& s) { return std::atof(s.c_str()); }

// The PSNR (dB) of a capture against a picture ffmpeg decoded and scaled to the capture's size;
// identical pictures answer a large value.
double psnr(const std::string& capture, const std::string& reference) {
  const hosttest::Cmd c = run("compare -metric PSNR '" + capture + "' '" + reference +
                              "' null: 2>&1");
  if (c.out.find("inf") != std::string::npos) return 100;
  return std::atof(c.out.c_str());
}

std::string decoded(const hosttest::TempDir& dir, const std::string& jpeg, const std::string& tag) {
  const std::string out = dir / (tag + ".png");
  const hosttest::Cmd c = run("ffmpeg -v error -y -i '" + jpeg +
                              "' -vf scale=320:240 -pix_fmt rgb24 '" + out + "'");
  EXPECT_EQ(c.rc, 0) << c.out;
  return out;
}

// The share of a region's pixels near a colour (ImageMagick: the pixels within 15 % of it white,
// the rest black, then the mean).
double share(const std::string& png, const Region& r, const char* colour) {
  const hosttest::Cmd c =
      run("convert '" + png + "' -crop " + r.geometry() +
          " +repage -fuzz 15% -fill black +opaque '" + colour + "' -fill white -opaque '" + colour +
          "' -colorspace Gray -format '%[fx:mean]' info:");
  EXPECT_EQ(c.rc, 0) << c.out;
  return number(c.out);
}

// A region's text as a mask of its near-white pixels (the texts' body colour), in a file.
std::string text_mask(const hosttest::TempDir& dir, const std::string& png, const Region& r,
                      const std::string& tag) {
  const std::string out = dir / (tag + ".png");
  const hosttest::Cmd c = run("convert '" + png + "' -crop " + r.geometry() +
                              " +repage -fuzz 6% -fill black +opaque white -fill white -opaque "
                              "white -colorspace Gray '" +
                              out + "'");
  EXPECT_EQ(c.rc, 0) << c.out;
  return out;
}

// The board's scene stamps the frame number over the picture's bottom as 20 black or white
// cells; a D1 (720x480) picture fills the panel, so the stamp runs under the date. In the panel's
// 320x240 cell i covers x from (32 + 32 i) * 4 / 9 for 32 * 4 / 9, y from 208 for 16. The cells
// white in either picture (read on the band's middle row) are blanked in a mask of the region,
// so that the masks compare the texts alone.
std::string without_stamp(const hosttest::TempDir& dir, const std::string& mask, const Region& r,
                          const std::string& a, const std::string& b, const std::string& tag) {
  std::string draw;
  for (const std::string& png : {a, b}) {
    const hosttest::Cmd row =
        run("convert '" + png + "' -crop 320x1+0+216 +repage -colorspace Gray -depth 8 txt:-");
    for (int i = 0; i < 20; ++i) {
      const int x0 = (32 + 32 * i) * 4 / 9, x1 = (64 + 32 * i) * 4 / 9;
      const std::string at = "\n" + std::to_string((x0 + x1) / 2) + ",0: (";
      const size_t p = row.out.find(at);
      if (p == std::string::npos) continue;
      const size_t v = row.out.find('(', p);
      if (v == std::string::npos || std::atoi(row.out.c_str() + v + 1) < 190) continue;
      draw += " -draw 'rectangle " + std::to_string(x0 - 1 - r.x) + "," + std::to_string(207 - r.y) +
              " " + std::to_string(x1 + 1 - r.x) + "," + std::to_string(225 - r.y) + "'";
    }
  }
  const std::string out = dir / (tag + ".png");
  const hosttest::Cmd c = run("convert '" + mask + "' -fill black" + draw + " '" + out + "'");
  EXPECT_EQ(c.rc, 0) << c.out;
  return out;
}

// ImageMagick's count of differing pixels of two pictures of one size.
long differing(const std::string& a, const std::string& b) {
  const hosttest::Cmd c = run("compare -metric AE '" + a + "' '" + b + "' null: 2>&1");
  return std::atol(c.out.c_str());
}

// Colours in the whole picture and its mean brightness (0 to 1).
long colours(const std::string& png) {
  return std::atol(run("identify -format '%k' '" + png + "'").out.c_str());
}
double brightness(const std::string& png) {
  return number(run("convert '" + png + "' -colorspace Gray -format '%[fx:mean]' info:").out);
}

TEST(RecorderScreen, ClockRecIconAndRecordedTimeOverLiveView) {
  hosttest::TempDir dir;
  const std::string first = dir / "rec15.png", second = dir / "rec26.png",
                    stopped = dir / "stopped.png";
  const std::string scn = dir / "drive.scn";
  const std::string s =
      "0s usb-cable in\n"
      "15s capture panel " +
      first +
      "\n"
      "26s capture panel " +
      second +
      "\n"
      "28s key REC\n"
      "33s capture panel " +
      stopped + "\n";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run(std::string(CARDV_BINARY) + " --until 34s --scenario " + scn + " --nand " +
          (dir / "nand.img") + " --card " + (dir / "card.img") + ",size=256M --rtc " +
          (dir / "rtc") + " --console none --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);

  for (const std::string& png : {first, second, stopped}) {
    SCOPED_TRACE(png);
    EXPECT_GT(colours(png), 50) << "live view's scene under the texts";
    EXPECT_GT(brightness(png), 0.1) << "lit";
    // The date and the clock: white text in their boxes.
    EXPECT_GT(share(png, DATE, "white"), 0.05);
    EXPECT_GT(share(png, CLOCK, "white"), 0.05);
  }
  // Eleven seconds on: the clock's text changed, the date's did not.
  EXPECT_GT(differing(text_mask(dir, first, CLOCK, "c1"), text_mask(dir, second, CLOCK, "c2")), 10);
  EXPECT_EQ(differing(without_stamp(dir, text_mask(dir, first, DATE, "d1"), DATE, first, second, "d1s"),
                      without_stamp(dir, text_mask(dir, second, DATE, "d2"), DATE, first, second, "d2s")),
            0);
  // Recording: the red REC icon and the recorded time, which counts on.
  for (const std::string& png : {first, second}) {
    SCOPED_TRACE(png);
    EXPECT_GT(share(png, REC_ICON, "red"), 0.05);
    EXPECT_GT(share(png, REC_TIME, "white"), 0.05);
  }
  EXPECT_GT(
      differing(text_mask(dir, first, REC_TIME, "t1"), text_mask(dir, second, REC_TIME, "t2")), 10);
  // Stopped by the REC key: no icon any more.
  EXPECT_LT(share(stopped, REC_ICON, "red"), 0.01);
  EXPECT_NE(r.out.find("stop_record_test"), std::string::npos);
}

// A captured screen every quarter second over a span of the run.
struct Shots {
  std::string tag;
  double from, to;
  std::vector<std::string> files;
  std::string scenario(const hosttest::TempDir& dir) {
    std::string out;
    for (double t = from; t <= to + 1e-9; t += 0.25) {
      files.push_back(dir / (tag + std::to_string(files.size()) + ".png"));
      out += std::to_string(t) + "s capture panel " + files.back() + "\n";
    }
    return out;
  }
  // The first shot that shows the picture, or -1.
  int first_match(const std::string& reference, double db) const {
    for (size_t i = 0; i < files.size(); ++i)
      if (psnr(files[i], reference) > db) return static_cast<int>(i);
    return -1;
  }
};

// Power on in the car: the start-up's picture shows on the panel before the recorder's live view,
// and at the ignition off the Power Off picture shows before the panel goes dark. Each picture
// is found among the captures by its PSNR against ffmpeg's decoding of the ROM file.
TEST(RecorderScreen, BootAndPowerOffPicturesFromTheRom) {
  hosttest::TempDir dir;
  const std::string boot_ref = decoded(dir, CARDV_ROMFS_SRC "/Halvorn1.jpg", "boot_ref");
  const std::string off_ref = decoded(dir, CARDV_ROMFS_SRC "/powerOff_Halvorn.jpg", "off_ref");
  Shots boot{"boot", 0.5, 5.0, {}}, off{"off", 36.0, 46.0, {}};
  const std::string live = dir / "live.png";
  const std::string s = "0s usb-cable in\n" + boot.scenario(dir) + "15s capture panel " + live +
                        "\n25s usb-cable out\n" + off.scenario(dir);
  const std::string scn = dir / "drive.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run(std::string(CARDV_BINARY) + " --until 47s --scenario " + scn + " --nand " +
          (dir / "nand.img") + " --card " + (dir / "card.img") + ",size=256M --rtc " +
          (dir / "rtc") + " --console none --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  constexpr double SAME_PICTURE_DB = 28;
  const int b = boot.first_match(boot_ref, SAME_PICTURE_DB);
  ASSERT_GE(b, 0) << "the boot picture never showed";
  // The live view that follows is the road, not the picture.
  EXPECT_LT(psnr(live, boot_ref), 15);
  EXPECT_GT(colours(live), 50);
  const int o = off.first_match(off_ref, SAME_PICTURE_DB);
  ASSERT_GE(o, 0) << "the power-off picture never showed";
  // Dark after it: a later capture is black, or the board's power went off with the panel
  // before the next capture was due (no file).
  bool dark = false;
  for (size_t i = static_cast<size_t>(o) + 1; i < off.files.size() && !dark; ++i)
    dark = access(off.files[i].c_str(), F_OK) != 0 ? r.out.find("the firmware switched the power off") !=
                                                 std::string::npos
                                           : brightness(off.files[i]) < 0.01;
  EXPECT_TRUE(dark) << "the panel stayed lit after the power-off picture";
  EXPECT_NE(r.out.find("======= Power Off ======="), std::string::npos);
}

}  // namespace
