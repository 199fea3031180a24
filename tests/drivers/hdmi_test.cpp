// The HDMI transmitter and the sink's EDID against a monitor on the board's cable: a corpus of
// EDIDs shaped like real sinks, each first judged by edid-decode, then read over the DDC and
// parsed, and compared with what edid-decode prints for the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include "match.h"
#include <sstream>
#include <string>
#include <vector>

#include "cec.h"
#include "drv_test.h"
#include "edid_gen.h"
#include "hdmi.h"
#include "host.h"
#include "kernel.h"
#include "peripheral.h"
#include "sim/hdmi_monitor.h"
#include "vdev.h"
#include "vout.h"

namespace {

using drv::B;
using drv::count;
using drv::run;
using edidgen::Block;

struct Sample {
  const char* name;
  Block edid;
};
std::vector<Sample> corpus() {
  return {{"tv1080", edidgen::tv1080()},
          {"tv720", edidgen::tv720()},
          {"dvi12", edidgen::dvi12()},
          {"mapped", edidgen::mapped()},
          {"plain", edidgen::descriptors_only()}};
}

// The corpus's files, for edid-decode and the scenario.
std::string tmp_file(const std::string& name, const Block& b) {
  static hosttest::TempDir dir;
  const std::string path = dir / (name + ".edid");
  EXPECT_TRUE(hosttest::write_file(path, b));
  return path;
}

// edid-decode's verdict and its text for a file.
hosttest::Cmd decode(const std::string& path) {
  return hosttest::run("edid-decode --check -s " + path);
}

// What edid-decode says of the sink.
struct Expected {
  std::vector<unsigned> vics;  // the last video block's
  struct Dtd {
    unsigned w, h;
    bool interlaced;
    unsigned khz, hfront, hsync, vfront, vsync;
  };
  std::vector<Dtd> dtds;
  std::string phys;  // "A.B.C.D" or ""
  bool basic_audio = false, ycbcr444 = false, ycbcr422 = false, has3d = false;
  std::vector<std::pair<unsigned, std::string>> vic3d;  // VIC with a specific 3D capability
};
unsigned num(const std::string& s) { return static_cast<unsigned>(std::stoul(s)); }

Expected expected(const std::string& text) {
  Expected e;
  std::istringstream in(text);
  std::string line;
  const hosttest::regex vic(R"(^\s+VIC\s+(\d+):)");
  const hosttest::regex dtd(R"(^\s+DTD \d+:\s+(\d+)x(\d+)(i?)\s.*\s(\d+)\.(\d+) MHz)");
  const hosttest::regex hf(R"(Hfront\s+(\d+) Hsync\s+(\d+))");
  const hosttest::regex vf(R"(Vfront\s+(\d+) Vsync\s+(\d+))");
  const hosttest::regex phys(R"(Source physical address: ([0-9.]+))");
  const hosttest::regex v3d(R"(^\s+VIC\s+(\d+):.*\(([a-z -]+, [a-z]+)\))");
  bool in_video = false, in_3d = false;
  hosttest::smatch m;
  while (std::getline(in, line)) {
    // Each video block's descriptors fill the record's list from its start again.
    const bool heading = line.size() > 2 && line.back() == ':';
    if (heading && line.find("  Video Data Block:") == 0) in_video = true, e.vics.clear();
    else if (heading && line.find("Data Block") != std::string::npos) in_video = false;
    if (line.find("3D VIC indices") != std::string::npos) in_3d = true;
    if (in_3d && hosttest::regex_search(line, m, v3d)) {
      e.vic3d.emplace_back(num(m[1]), m[2]);
      continue;
    }
    if (in_video && hosttest::regex_search(line, m, vic)) e.vics.push_back(num(m[1]));
    if (hosttest::regex_search(line, m, dtd)) {
      Expected::Dtd d{
          num(m[1]), num(m[2]), m[3] == "i", num(m[4]) * 100 + num(m[5].str().substr(0, 2)),
          0,         0,         0,           0};
      std::getline(in, line);
      if (hosttest::regex_search(line, m, hf)) d.hfront = num(m[1]), d.hsync = num(m[2]);
      std::getline(in, line);
      if (hosttest::regex_search(line, m, vf)) d.vfront = num(m[1]), d.vsync = num(m[2]);
      e.dtds.push_back(d);
    }
    if (hosttest::regex_search(line, m, phys)) e.phys = m[1];
    if (line.find("Basic audio support") != std::string::npos) e.basic_audio = true;
    if (line.find("YCbCr 4:4:4") != std::string::npos) e.ycbcr444 = true;
    if (line.find("YCbCr 4:2:2") != std::string::npos) e.ycbcr422 = true;
    if (line.find("3D present") != std::string::npos) e.has3d = true;
  }
  return e;
}

// A board with the transmitter registered by the driver start-up, and a monitor for its cable.
struct Tv {
  sim::HdmiMonitor& monitor = B().monitor;
  Tv() { peripheral_init(); }
};

TEST(Hdmi, CorpusMatchesEdidDecode) {
  for (const Sample& s : corpus()) {
    SCOPED_TRACE(s.name);
    const hosttest::Cmd d = decode(tmp_file(s.name, s.edid));
    ASSERT_EQ(d.rc, 0) << d.out;
    const Expected e = expected(d.out);
    EXPECT_FALSE(e.dtds.empty());
    run([&] {
      Tv tv;
      tv.monitor.plug(s.edid);
      const int r = hdmi_cable_check(0);
      const hdmi_sink_caps& c = *hdmi_sink();
      const bool hdmi = d.out.find("00-0C-03") != std::string::npos;
      if (hdmi) {
        EXPECT_FALSE(e.vics.empty());
      }
      EXPECT_EQ(r, hdmi ? 0 : -1);
      if (s.edid[19] < 3) {
        EXPECT_EQ(c.error, EDID_VERSION);
        EXPECT_EQ(count(drv::log(), "EDID version 1.2\r\n"), 1u);
        return;
      }
      // VICs in order (the record keeps 16).
      for (size_t i = 0; i < e.vics.size() && i < HDMI_VICS; ++i)
        EXPECT_EQ(c.vic[i].code, e.vics[i]) << i;
      // Every DTD is a timing item with the same numbers.
      for (const Expected::Dtd& x : e.dtds) {
        bool found = false;
        for (const hdmi_timing& t : c.timing) {
          const unsigned vact = x.interlaced ? x.h / 2 : x.h;
          if (t.pclk && t.hact == x.w && t.vact == vact && t.interlaced == x.interlaced &&
              t.pclk == x.khz / 1 && t.hfp == x.hfront && t.hsync == x.hsync && t.vfp == x.vfront &&
              t.vsync == x.vsync)
            found = true;
        }
        EXPECT_TRUE(found) << x.w << "x" << x.h << " " << x.khz;
      }
      if (!e.phys.empty()) {
        char p[16];
        snprintf(p, sizeof p, "%u.%u.%u.%u", c.phys[0] >> 4, c.phys[0] & 15, c.phys[1] >> 4,
                 c.phys[1] & 15);
        EXPECT_EQ(e.phys, p);
      }
      if (hdmi) {
        EXPECT_EQ(bool(c.audio & 0x0D), e.basic_audio);
        EXPECT_EQ(bool(c.colour & 2), e.ycbcr444);
        EXPECT_EQ(bool(c.colour & 4), e.ycbcr422);
        EXPECT_EQ(bool(c.vsdb.flags3d & 0x80), e.has3d);
      }
      for (const auto& [vic, what] : e.vic3d) {
        bool seen = false;
        for (const hdmi_vic_entry& v : c.vic)
          if (v.code == vic && (v.s3d & 0x100)) seen = true;
        EXPECT_TRUE(seen) << vic << " " << what;
      }
    });
  }
}

}  // namespace

namespace {

Block resealed(Block b, size_t block) {
  unsigned sum = 0;
  for (size_t i = 0; i < 127; ++i) sum += b[block * 128 + i];
  b[block * 128 + 127] = static_cast<uint8_t>((256 - sum % 256) % 256);
  return b;
}

TEST(Hdmi, EdidErrorCodes) {
  struct Case {
    const char* what;
    Block edid;
    uint8_t error;
  };
  Block bad_header = edidgen::tv1080();
  bad_header[1] = 0xFE;
  Block no_oui = edidgen::tv720();
  for (size_t i = 128 + 4; i < 256 - 3; ++i)
    if (no_oui[i] == 0x03 && no_oui[i + 1] == 0x0C && no_oui[i + 2] == 0x00) no_oui[i] = 0x04;
  Block bad_map = edidgen::mapped();
  bad_map[128] = 0x02;
  Block bad_sum = edidgen::tv1080();
  bad_sum[50] ^= 0x10;
  const Case cases[] = {
      {"bad header", resealed(bad_header, 0), EDID_BAD_HEADER},
      {"version 1.2", edidgen::dvi12(), EDID_VERSION},
      {"no extension", edidgen::descriptors_only(), EDID_NO_EXTENSION},
      {"no HDMI OUI", resealed(no_oui, 1), EDID_NO_HDMI},
      {"bad block map", resealed(bad_map, 1), EDID_BLOCK_MAP},
      {"checksum failing twice", bad_sum, EDID_CHECKSUM},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    run([&] {
      Tv tv;
      tv.monitor.plug(k.edid);
      EXPECT_EQ(hdmi_cable_check(0), -1);
      EXPECT_EQ(hdmi_sink()->error, k.error);
      EXPECT_EQ(count(drv::log(), std::string(hdmi_edid_message(k.error)) + "\r\n"), 1u);
      if (k.error == EDID_VERSION) {
        EXPECT_EQ(count(drv::log(), "EDID version 1.2\r\n"), 1u);
      }
      if (k.error == EDID_VERSION || k.error == EDID_NO_EXTENSION || k.error == EDID_CHECKSUM) {
        uint8_t st[HDMI_STATE_SIZE];
        hdmi_get_state(0, st);
        EXPECT_EQ(reinterpret_cast<hdmi_state_rec*>(st)->vcap & 0x14, 0x14u);
      }
    });
  }
}

TEST(Hdmi, BusFailureFailsTheReadWithoutStaleBytes) {
  run([] {
    Tv tv;
    tv.monitor.plug(edidgen::tv1080());
    // The cable is in, but the DDC does not acknowledge.
    B().i2c.detach(1, 0x30);
    B().i2c.detach(1, 0x50);
    hdmi_sink_caps& c = *hdmi_sink();
    memset(c.base, 0x5A, sizeof c.base);
    EXPECT_EQ(hdmi_cable_check(0), -1);
    EXPECT_EQ(c.error, EDID_CHECKSUM);
    EXPECT_EQ(c.timing[0].hact, 720u) << "only the forced 480p item";
    for (uint8_t b : c.base) ASSERT_EQ(b, 0);
    B().i2c.attach(1, 0x30, tv.monitor.sink().segment_device());
    B().i2c.attach(1, 0x50, tv.monitor.sink().edid_device());
  });
}

// A sink that lists no 480i format gets the 480i row in its timing list for the transmitter to
// fall back on, but no 480i capability: the recorder never picks a mode the sink did not offer.
TEST(Hdmi, AnAssumedFormatIsNoCapability) {
  run([] {
    Tv tv;
    tv.monitor.plug(edidgen::tv720());
    EXPECT_EQ(hdmi_cable_check(0), 0);
    const hdmi_sink_caps& c = *hdmi_sink();
    bool assumed = false;
    for (const hdmi_timing& t : c.timing)
      if (t.hact && t.code == 6) assumed = t.assumed == 1;
    EXPECT_TRUE(assumed) << "the 480i row is there, marked";
    uint8_t st[HDMI_STATE_SIZE];
    hdmi_get_state(0, st);
    const uint32_t vcap = reinterpret_cast<hdmi_state_rec*>(st)->vcap;
    EXPECT_EQ(vcap & 0x20, 0u) << "no 480i capability";
    EXPECT_EQ(vcap & 0x84, 0x84u) << "720p50 and 480p, which it lists";
    EXPECT_EQ(count(drv::log(), "Video cap : HDMI_VO_480I\r\n"), 0u);
  });
}

TEST(Hdmi, TimingMatching) {
  run([] {
    Tv tv;
    tv.monitor.plug(edidgen::descriptors_only());
    hdmi_cable_check(0);
    hdmi_sink_caps& c = *hdmi_sink();
    // The SXGA DTD matches no row.
    EXPECT_EQ(c.timing[0].hact, 1280u);
    EXPECT_EQ(c.timing[0].code, 1u);
  });
  run([] {
    Tv tv;
    tv.monitor.plug(edidgen::tv720());
    EXPECT_EQ(hdmi_cable_check(0), 0);
    hdmi_sink_caps& c = *hdmi_sink();
    // The 1280x720 DTD at 74.25 MHz matches row 2 (74.17 MHz) and gets code 4.
    EXPECT_EQ(c.timing[0].pclk, 7425u);
    EXPECT_EQ(c.timing[0].code, 4u);
    const int at = hdmi_timing_search(&c, 1280, 720, 440, 0);
    ASSERT_GE(at, 0);
    EXPECT_EQ(c.timing[at].code, 19u);
    EXPECT_EQ(hdmi_timing_search(&c, 1280, 721, 440, 0), -1);
    EXPECT_EQ(c.error, EDID_NO_TIMING);
    // A full list ignores the rest.
    for (int i = 0; i < 40; ++i) hdmi_add_cea_timing(&c, 34);
    EXPECT_EQ(c.timing[HDMI_TIMINGS - 1].code, 34u);
    uint8_t row[37];
    EXPECT_EQ(hdmi_cea_timing(82, row), -1);
    EXPECT_EQ(hdmi_cea_timing(2, row), 0);
  });
}

// The hot-plug listener's calls, with their virtual times.
std::vector<std::pair<uint32_t, uint64_t>> heard;
void listener(uint32_t ev) { heard.emplace_back(ev, ktest::now_ms()); }

TEST(Hdmi, HotPlugTimeline) {
  run([] {
    Tv tv;
    heard.clear();
    hdmi_add_listener(0, listener);
    dly_tsk(200);
    tv.monitor.plug(edidgen::tv1080());
    dly_tsk(900);
    EXPECT_TRUE(heard.empty()) << "0.9 s is not yet a sink";
    dly_tsk(100);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, 1u);
    dly_tsk(2000);
    EXPECT_EQ(heard.size(), 1u) << "announced once";
    // A 60 ms glitch is a removal.
    tv.monitor.set_lines(false, false);
    dly_tsk(70);
    tv.monitor.set_lines(true, true);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].first, 0u);
    // Hot-plug without receiver sense is never a sink.
    tv.monitor.set_lines(true, false);
    dly_tsk(3000);
    EXPECT_EQ(heard.size(), 2u);
    hdmi_remove_listener(0, listener);
  });
}

}  // namespace

namespace {

// Every mode the 1080p TV is offered: the transmitter's timing, the AVI InfoFrame and the audio
// clock, as the monitor receives them.
TEST(Hdmi, ConfigVoutOnThe1080pTv) {
  struct Mode {
    uint32_t mode;
    uint8_t vic;
    uint32_t hact, vact_reg;
    double tmds_hz;
  };
  const Mode modes[] = {
      {1, 4, 1280, 720, 74.25e6 / 1.001},
      {2, 3, 720, 480, 27e6},
      {3, 5, 1920, 540, 74.25e6 / 1.001},
      {4, 18, 720, 576, 27e6},
      {5, 6, 1440, 240, 27e6},
      {6, 21, 1440, 288, 27e6},
      {7, 19, 1280, 720, 74.25e6},
      {8, 20, 1920, 540, 74.25e6},
      {11, 33, 1920, 1080, 74.25e6},
      {12, 34, 1920, 1080, 74.25e6 / 1.001},
  };
  run([&] {
    Tv tv;
    tv.monitor.plug(edidgen::tv1080());
    ASSERT_EQ(hdmi_cable_check(0), 0);
    for (const Mode& m : modes) {
      SCOPED_TRACE(m.mode);
      EXPECT_EQ(hdmi_config_vout(0, m.mode, 2), 0);
      EXPECT_EQ(B().hdmi.reg(0x29C), m.hact);
      EXPECT_EQ(B().hdmi.reg(0x298), m.vact_reg);
      const auto avi = tv.monitor.infoframe(sim::HdmiMonitor::AVI);
      EXPECT_EQ(avi.type, 0x82);
      EXPECT_EQ(avi.length, 13);
      EXPECT_TRUE(avi.sum_ok);
      EXPECT_EQ(avi.pb[4], m.vic);
      EXPECT_TRUE(tv.monitor.sending(6)) << "AVI every frame";
      const auto au = tv.monitor.infoframe(sim::HdmiMonitor::AUDIO);
      EXPECT_EQ(au.type, 0x84);
      EXPECT_TRUE(au.sum_ok);
      EXPECT_EQ(au.pb[1], 1) << "two channels";
      EXPECT_TRUE(tv.monitor.infoframe(sim::HdmiMonitor::VSI).sum_ok);
      for (uint32_t fs : {32000u, 44100u, 48000u}) {
        EXPECT_EQ(hdmi_dev_set_audio(0, 0, fs), 0);
        EXPECT_TRUE(tv.monitor.audio_clock_ok(fs, m.tmds_hz))
            << fs << " N " << tv.monitor.n() << " CTS " << tv.monitor.cts();
      }
    }
    EXPECT_EQ(hdmi_config_vout(0, 9, 2), -1);
    // Standard-definition interlaced modes take this transmitter's fixed timings.
    struct Sd {
      uint32_t mode;
      uint16_t height, lines;
      uint8_t rate;
    };
    for (const Sd& sd : {Sd{5, 480, 240, 0}, Sd{6, 576, 288, 25}}) {
      SCOPED_TRACE(sd.mode);
      ASSERT_EQ(hdmi_config_vout(0, sd.mode, 1), 0);
      const vout_info& i = *vout_get_info(0);
      EXPECT_EQ(i.width, 720u);
      EXPECT_EQ(i.height, sd.height);
      EXPECT_EQ(i.lines, sd.lines);
      EXPECT_EQ(i.rate, sd.rate);
      EXPECT_EQ(i.scan, 1u);
      EXPECT_EQ(i.last, 2u);
    }
    // The status block names the mode and its flag.
    EXPECT_EQ(hdmi_config_vout(0, 12, 2), 0);
    EXPECT_EQ(vout_get_info(0)->mode, 12u);
    EXPECT_EQ(vout_get_info(0)->scan, 2u);
    EXPECT_EQ(B().hdmi.reg(0x2A4) & 1, 1u) << "video on";
    EXPECT_EQ(B().hdmi.reg(0x2A0), 0u) << "1080p30: both syncs positive, progressive";
    EXPECT_EQ(hdmi_set_mode_flag(0, 1), 0);
    EXPECT_EQ(vout_get_info(0)->scan, 1u);
    // 1080i60 side-by-side: the sink lists it for VIC 5, and the vendor InfoFrame says 3D.
    EXPECT_EQ(hdmi_get_3d_struct(0, 3, 2), 0x000F0141);
    EXPECT_EQ(hdmi_config_vout(0, 3 | 0x8000, 2), 0);
    const auto vsi = tv.monitor.infoframe(sim::HdmiMonitor::VSI);
    EXPECT_TRUE(vsi.sum_ok);
    EXPECT_EQ(vsi.length, 7);
    EXPECT_EQ(vsi.pb[4], 0x40);
    EXPECT_EQ(vsi.pb[5], 0x80);
    EXPECT_TRUE(tv.monitor.sending(12));
  });
}

// Channel 0's output format follows the format row (digital format code, sync and field bits in
// the control shadow) and its second converter the colour kind: RGB by SD or HD matrix, RGB for a
// DVI sink with its own matrix, YCbCr 4:2:2 on an HD row passed through with its clamps.
TEST(Hdmi, OutputFormatAndConverterByRow) {
  struct Row {
    uint32_t mode;
    uint32_t code, bits15, bit21, bit5;
    uint32_t matrix0, clamp0;  // first words of the second converter's matrix and clamps
  };
  const Row rows[] = {
      {1, 4, 0x1F, 0, 0, 0x1F450400, 0x00FF0000},   {2, 1, 0x1C, 0, 0, 0x1EA70400, 0x00FF0000},
      {3, 6, 0x1F, 1, 0, 0x1F450400, 0x00FF0000},   {5, 0, 0x1C, 1, 1, 0x1EA70400, 0x00FF0000},
      {7, 5, 0x1F, 0, 0, 0x1F450400, 0x00FF0000},   {12, 0xD, 0x0F, 0, 0, 0x1F450400, 0x00FF0000},
  };
  run([&] {
    Tv tv;
    tv.monitor.plug(edidgen::tv1080());
    ASSERT_EQ(hdmi_cable_check(0), 0);
    for (const Row& r : rows) {
      SCOPED_TRACE(r.mode);
      ASSERT_EQ(hdmi_config_vout(0, r.mode, 2), 0);
      const uint32_t c = vout_get_shadow_regs(0)[0];
      EXPECT_EQ(c & 0xF, r.code);
      EXPECT_EQ((c >> 15) & 0x1F, r.bits15);
      EXPECT_EQ((c >> 21) & 1, r.bit21);
      EXPECT_EQ((c >> 5) & 1, r.bit5);
      EXPECT_EQ((c >> 25) & 0xF, 8u) << "bit 28 alone of 25-28";
      EXPECT_EQ((c >> 11) & 3, 2u) << "RGB";
      EXPECT_EQ(B().vout.reg(VO_CSC2), r.matrix0);
      EXPECT_EQ(B().vout.reg(VO_CLAMP2), r.clamp0);
    }
    hdmi_dev* d = hdmi_get_dev(0);
    ASSERT_EQ(d->set_csc(d, 2), 0);
    EXPECT_EQ((vout_get_shadow_regs(0)[0] >> 11) & 3, 3u) << "YCbCr 4:2:2";
    EXPECT_EQ(B().vout.reg(VO_CSC2), 0x00000400u) << "matrix set 5 passes the picture through";
    EXPECT_EQ(B().vout.reg(VO_CLAMP2), 0x0EB00100u) << "clamp set 11";
    ASSERT_EQ(d->set_csc(d, 0), 0);
  });
  run([] {
    Tv tv;
    tv.monitor.plug(edidgen::dvi12());
    EXPECT_EQ(hdmi_cable_check(0), -1);
    EXPECT_EQ(hdmi_dev_config_video(0, 2, 1), -2);
    EXPECT_EQ(vout_get_shadow_regs(0)[0] & 0xF, 1u) << "480p";
    EXPECT_EQ(B().vout.reg(VO_CSC2), 0x1E6F04A8u) << "RGB to a DVI sink: matrix set 1";
    EXPECT_EQ(B().vout.reg(VO_CLAMP2), 0x00FF0000u);
  });
}

TEST(Hdmi, DviMonitorGetsRgbWithoutInfoFrames) {
  run([] {
    Tv tv;
    tv.monitor.plug(edidgen::dvi12());
    EXPECT_EQ(hdmi_cable_check(0), -1);
    EXPECT_EQ(hdmi_dev_config_video(0, 2, 1), -2);
    EXPECT_EQ(B().hdmi.reg(0x130) & ~3u, 0u) << "no InfoFrames, only the general control packet";
    EXPECT_EQ(B().hdmi.reg(0x008) & 1, 0u) << "DVI operation";
    EXPECT_EQ(B().hdmi.reg(0x008) & 2, 2u) << "output enabled";
    uint8_t st[HDMI_STATE_SIZE];
    hdmi_get_state(0, st);
    EXPECT_EQ(reinterpret_cast<hdmi_state_rec*>(st)->colour, 0u);
    EXPECT_EQ(hdmi_sink()->cable, HDMI_CABLE_DVI);
    EXPECT_EQ(hdmi_sink()->error, EDID_VERSION);
    hdmi_dev* d = hdmi_get_dev(0);
    EXPECT_EQ(d->set_audio(d, 0, 48000), -1) << "no audio for a DVI sink";
    EXPECT_EQ(B().hdmi.reg(0x130) & ~3u, 0u);
  });
}

}  // namespace

namespace {

// Hostile sinks: mutants of the corpus with their checksums made good, so that the parse sees
// them. Each parses or fails with one of its codes, and nothing is read or written out of bounds
// (the sanitizer build of this test says so).
TEST(Hdmi, HostileEdids) {
  std::mt19937 rng(89);
  std::vector<Block> mutants;
  for (const Sample& s : corpus()) {
    for (int k = 0; k < 6; ++k) {
      Block b = s.edid;
      for (int f = 0; f < 8; ++f) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      mutants.push_back(b);
    }
    if (s.edid.size() < 256) continue;
    Block b = s.edid;
    b[128 + 2] = 0xFF;  // DTD offset past 127
    mutants.push_back(b);
    b = s.edid;
    for (size_t i = 128 + 4; i < 128 + size_t{b[128 + 2]}; ++i) b[i] |= 0x1F;  // lying lengths
    mutants.push_back(b);
    b = s.edid;
    for (size_t i = 54; i < 126; ++i) b[i] = (i - 54) % 18 < 5 ? 0 : 'A';  // unterminated texts
    b[54 + 3] = 0xFC;
    b[72 + 3] = 0xFF;
    b[90 + 3] = 0xFE;
    mutants.push_back(b);
  }
  // An oversized 3D list: thirty entries after the vendor block's fields.
  Block big = edidgen::tv1080();
  {
    edidgen::Cea c;
    std::vector<uint8_t> v{0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x1E, 0x20, 0x80, 0x1E};
    for (int i = 0; i < 15; ++i) v.insert(v.end(), {static_cast<uint8_t>(i << 4 | 8), 0x10});
    auto vb = edidgen::vendor_block(v);
    c.data = edidgen::video_block({16, 4, 5});
    c.data.insert(c.data.end(), vb.begin(), vb.end());
    const Block ext = edidgen::cea_block(c);
    std::copy(ext.begin(), ext.end(), big.begin() + 128);
  }
  mutants.push_back(big);
  for (Block& b : mutants) {
    for (size_t blk = 0; blk < b.size() / 128; ++blk) b = resealed(b, blk);
  }
  const uint8_t allowed[] = {0,
                             EDID_BAD_HEADER,
                             EDID_VERSION,
                             EDID_NO_EXTENSION,
                             EDID_NO_HDMI,
                             EDID_BLOCK_MAP,
                             EDID_CHECKSUM,
                             EDID_CORRUPTED};
  run(
      [&] {
        Tv tv;
        for (size_t i = 0; i < mutants.size(); ++i) {
          tv.monitor.plug(mutants[i]);
          hdmi_dev_shutdown(0);
          hdmi_cable_check(0);
          const uint8_t e = hdmi_sink()->error;
          EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), e), std::end(allowed))
              << "mutant " << i << " error " << int(e);
        }
      },
      600 * sim::NS_PER_S);
}

}  // namespace

namespace {

// The scenario's "hdmi in <edid-file>" and "hdmi out" plug and pull the monitor.
TEST(Hdmi, ScenarioPlugsAndPullsTheMonitor) {
  const std::string path = tmp_file("scenario", edidgen::tv720());
  run([&] {
    Tv tv;
    const sim::Scenario::Handler* h = sim::Scenario::handler("hdmi");
    ASSERT_NE(h, nullptr);
    EXPECT_NE((*h)(B(), "in /nonexistent.edid"), "");
    EXPECT_NE((*h)(B(), "sideways"), "");
    EXPECT_EQ((*h)(B(), "in " + path), "");
    EXPECT_EQ(hdmi_hotplug_query(0), 1);
    EXPECT_EQ(hdmi_cable_check(0), 0);
    EXPECT_EQ(hdmi_sink()->vic[0].code, 4u);
    EXPECT_EQ((*h)(B(), "out"), "");
    EXPECT_EQ(hdmi_hotplug_query(0), 0);
  });
}

}  // namespace

namespace {

// Monitor-descriptor text has no NUL in an EDID: thirteen bytes at most, or up to its 0x0A.
TEST(Hdmi, MonitorTextEndsAtThirteenBytesOr0A) {
  for (const std::string& name : {std::string("0123456789ABC"), std::string("SHORT")}) {
    edidgen::Base base;
    base.extensions = 0;
    put_dtd(base.desc[0], edidgen::DTD_SXGA);
    edidgen::put_text(base.desc[1], 0xFC, name);
    edidgen::put_text(base.desc[2], 0xFF, "ZZZZZZZZZZZZZ");
    run([&] {
      Tv tv;
      tv.monitor.plug(edidgen::base_block(base));
      hdmi_cable_check(0);
      EXPECT_EQ(count(drv::log(), "Monitor name\r\n" + name + "\r\n"), 1u);
      EXPECT_EQ(count(drv::log(), "ZZZ"), 0u) << "the walk ends at the first monitor descriptor";
    });
  }
}

}  // namespace

namespace {

// The CEC line as the TV on it saw it: every frame in the [board] line's words.
std::vector<std::string> tv_saw() {
  std::vector<std::string> out;
  for (const sim::CecLine::Seen& s : B().hdmi.cec.seen()) out.push_back(sim::CecLine::describe(s));
  return out;
}
std::vector<std::string> tv_saw_polls() {
  std::vector<std::string> out;
  for (const sim::CecLine::Seen& s : B().hdmi.cec.seen())
    if (s.bytes.size() == 1) out.push_back(sim::CecLine::describe(s));
  return out;
}

// A scenario event played now, as the run command plays it.
void event(const std::string& name, const std::string& args) {
  const sim::Scenario::Handler* h = sim::Scenario::handler(name);
  ASSERT_NE(h, nullptr) << name;
  EXPECT_EQ((*h)(B(), args), "") << name << " " << args;
}

// Plugs the TV and lets the transmitter find it and read its EDID; the CEC device then claims.
void plug_tv(const std::string& edid_path) {
  event("hdmi", "in " + edid_path);
  dly_tsk(1100);  // the hot-plug watch's debounce
  EXPECT_EQ(hdmi_cable_check(0), 0);
  dly_tsk(1000);
}

// The address claim when a sink is plugged in: polls to 1, 2 and 9 in turn from after the last
// address taken, the first nobody acknowledges taken and reported; pulled out the device forgets
// both addresses, and plugged in again it claims again.
TEST(Cec, AddressClaimByPolls) {
  const std::string path = tmp_file("cec", edidgen::tv1080());
  struct Case {
    std::vector<std::string> taken;
    uint8_t first;
    std::vector<std::string> polls;
    uint8_t again;  // after the cable was pulled and put back (the other devices gone with it)
  };
  const Case cases[] = {
      {{}, 1, {"cec: 11 (poll not acked)"}, 2},
      {{"1", "2"}, 9,
       {"cec: 11 (poll acked)", "cec: 22 (poll acked)", "cec: 99 (poll not acked)"}, 1},
      {{"1", "2", "9"}, 0xF,
       {"cec: 11 (poll acked)", "cec: 22 (poll acked)", "cec: 99 (poll acked)"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    run([&] {
      Tv tv;
      B().hdmi.cec.clear_seen();
      for (const std::string& a : c.taken) event("cec-device", a);
      plug_tv(path);
      EXPECT_EQ(cec_logical_addr(), c.first);
      EXPECT_EQ(tv_saw_polls(), c.polls);
      const std::vector<std::string> saw = tv_saw();
      const bool reported = std::find(saw.begin(), saw.end(), "cec: " +
                                          std::string(c.first == 9 ? "9f" : "1f") +
                                          " 84 10 00 01 (broadcast)") != saw.end();
      EXPECT_EQ(reported, c.first != 0xF);
      EXPECT_EQ(cec_phys_addr(), 0x1000);
      event("hdmi", "out");
      hdmi_dev_shutdown(0);  // as the display manager does when the sink goes
      dly_tsk(200);
      EXPECT_EQ(cec_logical_addr(), 0xF);
      EXPECT_EQ(cec_phys_addr(), 0xFFFF);
      plug_tv(path);
      EXPECT_EQ(cec_logical_addr(), c.again);
    });
  }
}

std::vector<cec_msg> heard_cec;
void cec_heard(const cec_msg* m) { heard_cec.push_back(*m); }

// The TV's queries and requests in turn, each with the recorder's answer on the line (or none)
// and the device's state after it.
TEST(Cec, AnswersTheTv) {
  const std::string path = tmp_file("cec", edidgen::tv1080());
  struct Step {
    std::vector<uint8_t> sent;
    std::vector<std::string> answers;  // the recorder's frames as the TV saw them
    uint8_t power, deck;
  };
  const Step steps[] = {
      {{0x01, 0x46}, {"cec: 10 47 51 6f 76 61 20 43 61 6d (acked)"}, CEC_POWER_ON, 0x1A},
      {{0x01, 0x8F}, {"cec: 10 90 00 (acked)"}, CEC_POWER_ON, 0x1A},
      {{0x0F, 0x36}, {}, CEC_POWER_STANDBY, 0x1F},
      {{0x01, 0x8F}, {"cec: 10 90 01 (acked)"}, CEC_POWER_STANDBY, 0x1F},
      {{0x01, 0x41, 0x24}, {}, CEC_POWER_ON, 0x11},
      {{0x01, 0x42, 0x03}, {}, CEC_POWER_ON, 0x1A},
      {{0x01, 0x41, 0x05}, {"cec: 10 04 (acked)"}, CEC_POWER_ON, 0x17},
      {{0x01, 0x1A, 0x01}, {"cec: 10 1b 17 (acked)"}, CEC_POWER_ON, 0x17},
      {{0x0F, 0x85}, {"cec: 1f 82 10 00 (broadcast)"}, CEC_POWER_ON, 0x17},
      // The TV asks the name of a device that reports its address.
      {{0x01, 0x83},
       {"cec: 1f 84 10 00 01 (broadcast)", "cec: 10 47 51 6f 76 61 20 43 61 6d (acked)"},
       CEC_POWER_ON,
       0x17},
      {{0x01, 0xFF}, {"cec: 10 00 ff 04 (acked)"}, CEC_POWER_ON, 0x17},
      {{0x01, 0x00, 0x46, 0x00}, {}, CEC_POWER_ON, 0x17},
      // The device answers only the queries it has a state for: tuner and vendor questions, tuner
      // steps and vendor messages are left to the callbacks.
      {{0x01, 0x08, 0x03}, {}, CEC_POWER_ON, 0x17},
      {{0x01, 0x8C}, {}, CEC_POWER_ON, 0x17},
      {{0x01, 0x05}, {}, CEC_POWER_ON, 0x17},
      {{0x01, 0x89}, {}, CEC_POWER_ON, 0x17},
      {{0x01, 0x8A, 0x41}, {}, CEC_POWER_ON, 0x17},
  };
  run([&] {
    Tv tv;
    plug_tv(path);
    ASSERT_EQ(cec_logical_addr(), 1);
    heard_cec.clear();
    EXPECT_EQ(cec_attach_callback(cec_heard), 0);
    EXPECT_EQ(cec_attach_callback(nullptr), -1);
    for (const Step& s : steps) {
      SCOPED_TRACE(::testing::PrintToString(s.sent));
      B().hdmi.cec.clear_seen();
      EXPECT_EQ(B().hdmi.cec.tv_send(s.sent), "");
        dly_tsk(900);
      std::vector<std::string> answers;
      for (const sim::CecLine::Seen& f : B().hdmi.cec.seen())
        if (f.from_recorder) answers.push_back(sim::CecLine::describe(f));
      EXPECT_EQ(answers, s.answers);
      EXPECT_EQ(cec_status() & CEC_POWER_MASK, s.power);
      EXPECT_EQ(cec_deck_info(), s.deck);
    }
    EXPECT_EQ(heard_cec.size(), std::size(steps) + 1)
        << "every valid message reaches the callback, the TV's own question included";
    EXPECT_EQ(cec_detach_callback(cec_heard), 0);
  });
}

// Each of the device's own senders puts one frame on the line, its length the table's operands
// plus header and opcode, directed to the TV or broadcast as the table allows.
TEST(Cec, SendersFollowTheTable) {
  const std::string path = tmp_file("cec", edidgen::tv1080());
  struct Case {
    int (*send)(int dir, const cec_msg* in);
    uint8_t opcode;
  };
  const Case cases[] = {
      {cec_msg_give_tuner_status, 0x08},
      {cec_msg_tuner_status, 0x07},
      {cec_msg_tuner_step_decrement, 0x06},
      {cec_msg_tuner_step_increment, 0x05},
      {cec_msg_vendor_id, 0x87},
      {cec_msg_give_vendor_id, 0x8C},
      {cec_msg_vendor_command, 0x89},
      {cec_msg_vendor_button_down, 0x8A},
      {cec_msg_vendor_button_up, 0x8B},
      {cec_msg_menu_request, 0x8D},
      {cec_msg_menu_status, 0x8E},
  };
  run([&] {
    Tv tv;
    plug_tv(path);
    ASSERT_EQ(cec_logical_addr(), 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.opcode);
      B().hdmi.cec.clear_seen();
      EXPECT_EQ(c.send(1, nullptr), 0);
      const cec_msg_desc* d = cec_msg_lookup(c.opcode);
      ASSERT_NE(d, nullptr);
      ASSERT_EQ(B().hdmi.cec.seen().size(), 1u);
      const sim::CecLine::Seen& f = B().hdmi.cec.seen()[0];
      EXPECT_TRUE(f.from_recorder);
      EXPECT_EQ(f.bytes.size(), d->operands + 2u);
      EXPECT_EQ(f.bytes[1], c.opcode);
      EXPECT_EQ(f.bytes[0], d->addressing == 2 ? 0x1F : 0x10);
      EXPECT_TRUE(f.acked);
    }
  });
}

// Frames no device should act on: each is dropped before its operands are read, without an
// answer and without reaching a callback; a valid query after them is answered as usual.
TEST(Cec, HostileFramesAreDropped) {
  const std::string path = tmp_file("cec", edidgen::tv1080());
  const std::vector<std::vector<uint8_t>> hostile = {
      {0x01},                                    // a poll
      {0x01, 0x47},                              // Set OSD Name without its name
      {0x01, 0x42},                              // Deck Control without its mode
      {0x02, 0x46},                              // for another device
      {0x01, 0x77},                              // an opcode outside the table
      {0x01, 0x82, 0x10, 0x00},                  // a broadcast-only message directed
      {0x0F, 0x46},                              // a directed-only message broadcast
      {0x0F, 0xFF},                              // Abort broadcast
      std::vector<uint8_t>(20, 0x01),            // longer than the controller's 16 bytes
      std::vector<uint8_t>(17, 0x0F),
  };
  run([&] {
    Tv tv;
    plug_tv(path);
    ASSERT_EQ(cec_logical_addr(), 1);
    heard_cec.clear();
    cec_attach_callback(cec_heard);
    B().hdmi.cec.clear_seen();
    for (const auto& f : hostile) EXPECT_EQ(B().hdmi.cec.tv_send(f), "");
    dly_tsk(3000);
    for (const sim::CecLine::Seen& f : B().hdmi.cec.seen())
      EXPECT_FALSE(f.from_recorder) << sim::CecLine::describe(f);
    EXPECT_TRUE(heard_cec.empty());
    EXPECT_EQ(B().hdmi.cec.tv_send({0x01, 0x8F}), "");
    dly_tsk(500);
    ASSERT_EQ(heard_cec.size(), 1u);
    EXPECT_EQ(heard_cec[0].data[1], 0x8F);
    cec_detach_callback(cec_heard);
  });
}

// The scenario's CEC events are checked when the scenario is loaded.
TEST(Cec, ScenarioEventsAreChecked) {
  struct Case {
    const char* line;
    bool ok;
  };
  const Case cases[] = {{"1s cec 01 46", true},      {"1s cec 0146", true},
                        {"1s cec 0", false},         {"1s cec zz", false},
                        {"1s cec", false},           {"1s cec-device 4", true},
                        {"1s cec-device 15", false}, {"1s cec-device x", false}};
  for (const Case& c : cases) {
    sim::Scenario s;
    EXPECT_EQ(s.parse(std::string(c.line) + "\n").empty(), c.ok) << c.line;
  }
}

}  // namespace
