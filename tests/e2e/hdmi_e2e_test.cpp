// A TV on the HDMI port end to end: the run command powered on in the car with a 1080p TV on the
// cable shows the car recorder's live view on the TV at the mode the recorder picked (the picture
// the monitor receives, judged by ImageMagick by its size and pixels, and the AVI InfoFrame it
// was sent); pulling the cable during the recording returns the picture to the panel and the
// recording goes on; plugging it again moves the picture back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include "match.h"
#include <string>
#include <vector>

#include "edid_gen.h"
#include "host.h"

namespace {

// What ImageMagick sees in a screen capture: its size, its distinct colours and the share of its
// pixels that are not black.
struct Screen {
  unsigned w = 0, h = 0, colours = 0;
  double lit_share = 0;
};
Screen look(const std::string& path) {
  Screen s;
  const hosttest::Cmd id = hosttest::run("identify -format '%w %h %k' " + path);
  std::sscanf(id.out.c_str(), "%u %u %u", &s.w, &s.h, &s.colours);
  const hosttest::Cmd lit = hosttest::run("convert " + path +
                                          " -colorspace gray -threshold 6% -format '%[fx:mean]' info:");
  s.lit_share = std::atof(lit.out.c_str());
  return s;
}

bool lit(const std::string& path) {
  const Screen s = look(path);
  return s.colours > 20 && s.lit_share > 0.5;
}

}  // namespace

TEST(HdmiRun, LiveViewMovesToTheTvAndBackToThePanel) {
  hosttest::TempDir dir;
  const std::string edid = dir / "tv1080.edid";
  const std::vector<uint8_t> tv = edidgen::tv1080();
  hosttest::write_file(edid, tv);
  const hosttest::Cmd check = hosttest::run("edid-decode --check " + edid + " 2>&1");
  ASSERT_EQ(check.rc, 0) << check.out;

  const std::string tv40 = dir / "tv40.png", panel40 = dir / "panel40.png",
                    tv60 = dir / "tv60.png", panel60 = dir / "panel60.png",
                    tv70 = dir / "tv70.png", panel70 = dir / "panel70.png";
  const std::string scenario = "0s usb-cable in\n"
                               "40s capture hdmi " + tv40 + "\n"
                               "40s capture panel " + panel40 + "\n"
                               "45s hdmi out\n"
                               "60s capture hdmi " + tv60 + "\n"
                               "60s capture panel " + panel60 + "\n"
                               "62s hdmi in " + edid + "\n"
                               "70s capture hdmi " + tv70 + "\n"
                               "70s capture panel " + panel70 + "\n"
                               "75s usb-cable out\n";
  const std::string scn = dir / "hdmi.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(scenario.begin(), scenario.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r = hosttest::run(
      std::string(CARDV_BINARY) + " --until 85s --scenario " + scn + " --nand " + (dir / "nand.img") +
      " --card " + (dir / "card.img") + ",size=256M --rtc " + (dir / "rtc") +
      " --console none --dsp-production small --hdmi " + edid + " 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);

  // The recorder picked its mode for the TV and the TV was told which picture it gets.
  hosttest::smatch m;
  ASSERT_TRUE(hosttest::regex_search(r.out, m, hosttest::regex("HDMI mode = (\\w+) \\(0x([0-9a-f]+)\\)")))
      << r.out.substr(0, 4000);
  const std::string mode_name = m[1];
  ASSERT_TRUE(hosttest::regex_search(
      r.out, m, hosttest::regex("hdmi: AVI InfoFrame type 0x82 VIC (\\d+), checksum ok, sent every frame")))
      << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const int vic = std::stoi(m[1]);
  struct Size {
    int vic;
    const char* name;
    unsigned w, h;
  };
  const Size sizes[] = {{4, "720p60", 1280, 720},  {5, "1080i60", 1920, 1080},
                        {34, "1080p30", 1920, 1080}, {3, "480p", 720, 480},
                        {2, "480p", 720, 480},       {6, "480i", 720, 480}};
  const Size* want = nullptr;
  for (const Size& s : sizes)
    if (s.vic == vic) want = &s;
  ASSERT_NE(want, nullptr) << "VIC " << vic;
  EXPECT_EQ(mode_name, want->name);

  // On the TV while it is there, the panel dark; after the cable is pulled the other way round.
  const Screen on_tv = look(tv40);
  EXPECT_EQ(on_tv.w, want->w);
  EXPECT_EQ(on_tv.h, want->h);
  EXPECT_TRUE(lit(tv40)) << "live view on the TV";
  EXPECT_FALSE(lit(panel40)) << "the panel is off while the TV shows the picture";
  EXPECT_FALSE(lit(tv60)) << "no TV on the cable";
  EXPECT_TRUE(lit(panel60)) << "live view back on the panel";
  EXPECT_TRUE(lit(tv70)) << "the TV plugged again takes the picture back";
  EXPECT_FALSE(lit(panel70));

  // The recording went on across the pull: started once, never stopped before the ignition.
  const size_t started = r.out.find("rec_car: record");
  ASSERT_NE(started, std::string::npos);
  const size_t pulled = r.out.find("45.000 s:");
  ASSERT_NE(pulled, std::string::npos);
  const size_t stopped = r.out.find("stop_record_test");
  EXPECT_LT(started, pulled);
  EXPECT_TRUE(stopped == std::string::npos || stopped > r.out.find("75.000 s:"))
      << "the recording stopped before the ignition went off";
}
