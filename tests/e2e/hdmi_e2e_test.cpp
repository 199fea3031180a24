// A TV on the HDMI port end to end: the run command powered on in the car with a 1080p TV on the
// cable shows the car recorder's live view on the TV at the mode the recorder picked (the picture
// the monitor receives, judged by ImageMagick by its size and pixels, and the AVI InfoFrame it
// was sent); pulling the cable during the recording returns the picture to the panel and the
// recording goes on; plugging it again moves the picture back.
#include <gtest/gtest.h>

#include <algorithm>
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

// The run command powered on in the car with a monitor of `edid` on the cable from the start;
// its console and board lines.
hosttest::Cmd run_with_monitor(const hosttest::TempDir& dir, const std::string& edid,
                               const std::string& until, const std::string& scenario) {
  const std::string scn = dir / "hdmi.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(scenario.begin(), scenario.end()));
  hosttest::new_chip(dir / "nand.img");
  return hosttest::run(std::string(CARDV_BINARY) + " --until " + until + " --scenario " + scn +
                       " --nand " + (dir / "nand.img") + " --card " + (dir / "card.img") +
                       ",size=256M --rtc " + (dir / "rtc") +
                       " --console none --dsp-production small --hdmi " + edid + " 2>&1");
}

// The last mode the recorder set up for the monitor and the VIC the monitor was last told in the
// AVI InfoFrame; "" and -1 when there was none.
struct Sent {
  std::string mode;
  int vic = -1;
};
Sent last_sent(const std::string& out) {
  Sent s;
  const hosttest::regex mode_re("HDMI mode = (\\w+) \\(0x[0-9a-f]+\\)");
  const hosttest::regex vic_re(
      "hdmi: AVI InfoFrame type 0x82 VIC (\\d+), checksum ok, sent every frame");
  for (auto it = hosttest::sregex_iterator(out.begin(), out.end(), mode_re);
       it != hosttest::sregex_iterator(); ++it)
    s.mode = (*it)[1];
  for (auto it = hosttest::sregex_iterator(out.begin(), out.end(), vic_re);
       it != hosttest::sregex_iterator(); ++it)
    s.vic = std::stoi((*it)[1]);
  return s;
}

// The VICs of an EDID's video data blocks as edid-decode lists them.
std::vector<int> vics_of(const std::string& edid) {
  const hosttest::Cmd d = hosttest::run("edid-decode " + edid + " 2>&1");
  std::vector<int> out;
  const hosttest::regex vic_re("\\n\\s+VIC\\s+(\\d+):");
  for (auto it = hosttest::sregex_iterator(d.out.begin(), d.out.end(), vic_re);
       it != hosttest::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

// The share of a box of a capture whose pixels are near a colour (ImageMagick).
double share_of(const std::string& png, const std::string& box, const std::string& colour) {
  const hosttest::Cmd c = hosttest::run(
      "convert '" + png + "' -crop " + box + " +repage -fuzz 15% -fill black +opaque '" + colour +
      "' -fill white -opaque '" + colour + "' -colorspace Gray -format '%[fx:mean]' info:");
  return std::atof(c.out.c_str());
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

// The mode the recorder drives is one the monitor lists, whatever its EDID offers: a monitor of
// 1080p alone, one of 720p and 480p (with 1080p60, which the transmitter cannot send, and VGA),
// and a TV of 480i. edid-decode reads each EDID's VICs; the AVI InfoFrame the monitor last got
// names one of them, and the monitor's picture is that mode's size with the recorder's screen
// whole on it: the recorded time clear of the left edge and the REC dot beside it.
TEST(HdmiRun, TheMonitorGetsAModeItLists) {
  using edidgen::Block;
  const auto sink = [](std::vector<uint8_t> vics, const edidgen::Dtd& first) {
    edidgen::Base b;
    put_dtd(b.desc[0], first);
    edidgen::put_range(b.desc[1], 24, 75, 15, 80, 150);
    edidgen::put_text(b.desc[2], 0xFC, "MONITOR");
    edidgen::put_text(b.desc[3], 0xFF, "SN0042");
    edidgen::Cea c;
    for (const auto& v : {edidgen::video_block(vics), edidgen::audio_block(), edidgen::vcdb(),
                          edidgen::vendor_block({0x03, 0x0C, 0x00, 0x10, 0x00})})
      c.data.insert(c.data.end(), v.begin(), v.end());
    return edidgen::join({edidgen::base_block(b), edidgen::cea_block(c)});
  };
  const edidgen::Dtd DTD_480P{2700, 720, 138, 16, 62, 480, 45, 9, 6, 160, 90};
  // The screen's 960 x 480 layout on the monitor's picture: scaled to the 480-line pictures,
  // doubled and centred on 1080 lines.
  struct Case {
    const char* name;
    Block edid;
    const char* mode;
    unsigned w, h;
    double sx, sy;
    int oy;
  };
  const Case cases[] = {
      {"1080p", sink({0x90, 31, 34, 33, 32}, edidgen::DTD_1080P60), "1080p30", 1920, 1080, 2, 2,
       60},
      {"720p+480p", sink({16, 4, 2, 3, 1}, edidgen::DTD_1080P60), "480p", 720, 480, 0.75, 1, 0},
      {"480i TV", sink({0x86, 7, 2, 3, 1}, DTD_480P), "480i", 720, 480, 0.75, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    hosttest::TempDir dir;
    const std::string edid = dir / "monitor.edid", png = dir / "hdmi.png";
    hosttest::write_file(edid, k.edid);
    const std::vector<int> listed = vics_of(edid);
    ASSERT_FALSE(listed.empty());
    const hosttest::Cmd r =
        run_with_monitor(dir, edid, "42s", "0s usb-cable in\n40s capture hdmi " + png + "\n");
    ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    const Sent sent = last_sent(r.out);
    EXPECT_EQ(sent.mode, k.mode);
    EXPECT_NE(std::find(listed.begin(), listed.end(), sent.vic), listed.end())
        << "VIC " << sent.vic << " is not the monitor's";
    const Screen s = look(png);
    EXPECT_EQ(s.w, k.w);
    EXPECT_EQ(s.h, k.h);
    EXPECT_TRUE(lit(png)) << "live view on the monitor";
    // A box of the layout on the picture.
    const auto box = [&](int x, int y, int w, int h) {
      return std::to_string(int(w * k.sx)) + "x" + std::to_string(int(h * k.sy)) + "+" +
             std::to_string(int(x * k.sx)) + "+" + std::to_string(int(y * k.sy) + k.oy);
    };
    // The red REC dot left of the recorded time, and nothing white at the picture's left edge
    // beside them (a screen wider than the picture shows the time's first digit there).
    EXPECT_GT(share_of(png, box(24, 28, 48, 40), "rgb(255,0,0)"), 0.15) << "the REC dot";
    EXPECT_LT(share_of(png, box(0, 28, 21, 40), "white"), 0.01) << "the time is cut at the edge";
  }
}
