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
#include <sstream>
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

namespace {

// The frames on the CEC line as the TV logged them ("[board] cec: 10 47 ... (acked)").
struct CecFrame {
  std::vector<unsigned> bytes;
  std::string status;
};
std::vector<CecFrame> cec_frames(const std::string& out) {
  std::vector<CecFrame> frames;
  const hosttest::regex line_re(R"(\[board\] cec:((?: [0-9a-f]{2})+) \(([a-z ]+)\))");
  for (auto it = hosttest::sregex_iterator(out.begin(), out.end(), line_re);
       it != hosttest::sregex_iterator(); ++it) {
    CecFrame f;
    std::istringstream in((*it)[1].str());
    unsigned b = 0;
    while (in >> std::hex >> b) f.bytes.push_back(b);
    f.status = (*it)[2];
    frames.push_back(f);
  }
  return frames;
}

std::string hex(const std::vector<unsigned>& bytes) {
  std::string s;
  char b[4];
  for (unsigned x : bytes) {
    std::snprintf(b, sizeof b, "%s%02x", s.empty() ? "" : " ", x);
    s += b;
  }
  return s;
}

}  // namespace

// The recorder on a TV's CEC line, in a run of the run command: it claims recording device 1
// when the TV is found, reports the physical address edid-decode reads from the TV's EDID, and
// answers the TV's queries and requests; pulled out and plugged again it claims the next address.
// Every frame it sends has the length and operands the CEC standard gives its opcode.
TEST(HdmiRun, TalksCecWithTheTv) {
  hosttest::TempDir dir;
  const std::string edid = dir / "tv1080.edid";
  hosttest::write_file(edid, edidgen::tv1080());
  const hosttest::Cmd decoded = hosttest::run("edid-decode " + edid + " 2>&1");
  hosttest::smatch m;
  ASSERT_TRUE(hosttest::regex_search(decoded.out, m,
                                     hosttest::regex(R"(Source physical address: (\d+)\.(\d+)\.(\d+)\.(\d+))")))
      << decoded.out;
  const unsigned pa_hi = std::stoul(m[1]) << 4 | std::stoul(m[2]);
  const unsigned pa_lo = std::stoul(m[3]) << 4 | std::stoul(m[4]);

  const std::string scenario = "6s cec 01 46\n"
                               "6500ms cec 01 8f\n"
                               "7s cec 0f 36\n"
                               "7500ms cec 01 8f\n"
                               "8s cec 01 41 24\n"
                               "8500ms cec 01 1a 01\n"
                               "9s cec 01 42 03\n"
                               "9500ms cec 0f 85\n"
                               "10s cec 01 83\n"
                               "11s hdmi out\n"
                               "12s hdmi in " + edid + "\n";
  const hosttest::Cmd r = run_with_monitor(dir, edid, "18s", scenario);
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const std::vector<CecFrame> frames = cec_frames(r.out);
  ASSERT_FALSE(frames.empty()) << r.out.substr(0, 4000);

  // The CEC standard's opcodes the recorder may send, with their operand lengths (least, most).
  struct Op {
    unsigned opcode, least, most;
  };
  const Op ops[] = {{0x00, 2, 2}, {0x04, 0, 0},  {0x0A, 1, 1}, {0x1B, 1, 1}, {0x32, 3, 3},
                    {0x36, 0, 0}, {0x47, 1, 14}, {0x82, 2, 2}, {0x84, 3, 3}, {0x87, 3, 3},
                    {0x8E, 1, 1}, {0x90, 1, 1},  {0x9E, 1, 1}};
  std::vector<std::string> sent;
  for (const CecFrame& f : frames) {
    const unsigned from = f.bytes[0] >> 4;
    if (from == 0 || f.bytes.size() < 2) continue;  // the TV's own, and the polls
    sent.push_back(hex(f.bytes));
    const Op* op = nullptr;
    for (const Op& o : ops)
      if (o.opcode == f.bytes[1]) op = &o;
    ASSERT_NE(op, nullptr) << hex(f.bytes);
    EXPECT_GE(f.bytes.size() - 2, op->least) << hex(f.bytes);
    EXPECT_LE(f.bytes.size() - 2, op->most) << hex(f.bytes);
    // Broadcast answers go to 0xF, the others to the TV, and the TV acknowledged them.
    const bool broadcast = f.bytes[1] == 0x82 || f.bytes[1] == 0x84 || f.bytes[1] == 0x36;
    EXPECT_EQ(f.bytes[0] & 0xF, broadcast ? 0xFu : 0u) << hex(f.bytes);
    EXPECT_EQ(f.status, broadcast ? "broadcast" : "acked") << hex(f.bytes);
  }
  char report1[32], report2[32], active[32];
  std::snprintf(report1, sizeof report1, "1f 84 %02x %02x 01", pa_hi, pa_lo);
  std::snprintf(report2, sizeof report2, "2f 84 %02x %02x 01", pa_hi, pa_lo);
  std::snprintf(active, sizeof active, "1f 82 %02x %02x", pa_hi, pa_lo);
  const std::vector<std::string> want = {
      report1,                                // claimed 1 when the TV was found
      "10 47 51 6f 76 61 20 43 61 6d",        // the TV's own question after the report
      "10 47 51 6f 76 61 20 43 61 6d",        // Give OSD Name
      "10 90 00",                             // on
      "10 90 01",                             // in standby after the TV's Standby
      "10 1b 11",                             // playing after Play forward
      active,                                 // Request Active Source
      report1,                                // Give Physical Address
      "10 47 51 6f 76 61 20 43 61 6d",        // and the TV asks again
      report2,                                // plugged again: the next address
      "20 47 51 6f 76 61 20 43 61 6d",
  };
  std::string lines;
  for (const CecFrame& f : frames) lines += hex(f.bytes) + " (" + f.status + ")\n";
  EXPECT_EQ(sent, want) << lines;
  size_t polls = 0;
  for (const CecFrame& f : frames)
    if (f.bytes.size() == 1 && f.bytes[0] == 0x22) ++polls;
  EXPECT_EQ(polls, 1u) << "the second claim starts after the address of the first";
}

// The address claim with other recording devices behind the TV, in runs of the run command: the
// TV's log shows the polls to the addresses tried, and the report from the one taken (none when
// all three are taken).
TEST(HdmiRun, ClaimsTheFirstFreeRecordingAddress) {
  struct Case {
    const char* taken;
    std::vector<std::string> polls;
    std::string report;  // "" for none
  };
  const Case cases[] = {
      {"1 2", {"11 (poll acked)", "22 (poll acked)", "99 (poll not acked)"}, "9f 84 10 00 01"},
      {"1 2 9", {"11 (poll acked)", "22 (poll acked)", "99 (poll acked)"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    hosttest::TempDir dir;
    const std::string edid = dir / "tv1080.edid";
    hosttest::write_file(edid, edidgen::tv1080());
    std::string scenario;
    std::istringstream in(c.taken);
    for (std::string a; in >> a;) scenario += "0s cec-device " + a + "\n";
    const hosttest::Cmd r = run_with_monitor(dir, edid, "7s", scenario);
    ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    std::vector<std::string> polls;
    std::vector<std::string> reports;
    for (const CecFrame& f : cec_frames(r.out)) {
      if (f.bytes.size() == 1) polls.push_back(hex(f.bytes) + " (" + f.status + ")");
      if (f.bytes.size() >= 2 && f.bytes[1] == 0x84) reports.push_back(hex(f.bytes));
    }
    EXPECT_EQ(polls, c.polls);
    EXPECT_EQ(reports, c.report.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{c.report});
  }
}
