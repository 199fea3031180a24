// The car recorder's error roads and its two small applications through the run command: a
// card with "firmware.bin" asks for the update, which on "Yes" programs the flash and powers
// off, and with a corrupt file fails and leaves the device on and the flash as it was (judged by
// fwpack.py); a card pulled while recording stops the recording with the storage error and the
// card put back is mounted again; fsck.fat finds no damage (the pulled movie's clusters are only
// lost, as after a power cut). The event clips of the overlapped kind end by themselves 20 to 30 s
// after their key and start at an IDR picture, a later key writing a clip of its own; the
// emergency clip is cut, joined and copied into "EMERGENCY" at the length the first segment gives
// (ffprobe and ffmpeg judge the clips).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "judge.h"
#include "match.h"
#include "mwrig.h"
#include "sim/board.h"

namespace {

using hosttest::run;

struct Card {
  hosttest::TempDir dir;
  std::string card() const { return dir / "card.img"; }
  std::string nand() const { return dir / "nand.img"; }
  std::string part() const { return dir / "part.img"; }
  // The run command on this card and chip with the cable in from 0 s and `scenario` after it;
  // `card_options` after the card's file, `extra` options last.
  hosttest::Cmd cardv(const std::string& until, const std::string& scenario,
                      const std::string& extra = "",
                      const std::string& card_options = ",size=256M") const {
    const std::string scn = dir / "drive.scn";
    const std::string text = "0s usb-cable in\n" + scenario;
    hosttest::write_file(scn, std::vector<uint8_t>(text.begin(), text.end()));
    hosttest::new_chip(nand());
    return run(std::string(CARDV_BINARY) + " --until " + until + " --scenario " + scn + " --nand " +
               nand() + " --card " + card() + card_options + " --rtc " + (dir / "rtc") +
               " --console none --dsp-production small " + extra + " 2>&1");
  }
  // The names in a folder of the card's volume (taken out first).
  std::vector<std::string> names(const std::string& folder) const {
    const hosttest::Cmd r = run("mdir -b -i " + part() + " ::" + folder);
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      const size_t slash = line.rfind('/');
      if (slash != std::string::npos && slash + 1 < line.size())
        out.push_back(line.substr(slash + 1));
    }
    return out;
  }
  // A file of the card's volume copied out; its host path.
  std::string copy_out(const std::string& path) const {
    const std::string f = dir / path.substr(path.rfind('/') + 1);
    EXPECT_EQ(run("mcopy -n -i " + part() + " ::" + path + " " + f).rc, 0) << path;
    return f;
  }
  // The volume out of the card and back in.
  void take_volume() const { ASSERT_FALSE(hosttest::card_volume(card(), part()).empty()); }
  void put_volume() const { ASSERT_TRUE(hosttest::put_card_volume(card(), part())); }
  // The firmware's partitions as fwpack.py reads them off the chip: one line per image, its name,
  // whether its header is there and its CRC.
  std::string flash() const {
    return run("python3 " FWPACK_PY " nand " + nand() +
               " 2048,64,64,2048 | python3 -c 'import json,sys\n"
               "for n, e in sorted(json.load(sys.stdin)[\"entries\"].items()):\n"
               "  print(n, e[\"magic_ok\"], e[\"crc\"])'")
        .out;
  }
};

std::string tail(const std::string& s) { return s.substr(s.size() > 4000 ? s.size() - 4000 : 0); }

struct Update {
  const char* name;
  bool corrupt;
};
class FirmwareUpdate : public testing::TestWithParam<Update> {};

// The card formatted by a first boot, "firmware.bin" put in its root; at the next boot the
// question comes up over the recorder, UP selects "Yes" and SET starts the job.
TEST_P(FirmwareUpdate, YesProgramsAndPowersOffOrFailsAndStaysOn) {
  const Update& c = GetParam();
  Card k;
  ASSERT_EQ(k.cardv("6s", "").rc, 0);
  std::vector<uint8_t> fw = hosttest::read_file(BOOT_FIRMWARE_BIN);
  ASSERT_GT(fw.size(), 8192u);
  // A byte of the second image's data (images start on 2048-byte boundaries, each after its
  // 256-byte header): its CRC no longer holds.
  if (c.corrupt) fw[6144 + 256 + 100] ^= 0xFF;
  const std::string file = k.dir / "firmware.bin";
  hosttest::write_file(file, fw);
  k.take_volume();
  ASSERT_EQ(run("mcopy -i " + k.part() + " " + file + " ::/firmware.bin").rc, 0);
  k.put_volume();
  const std::string before = k.flash();
  const hosttest::Cmd r = k.cardv("40s", "15s key UP\n16s key SET\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  EXPECT_NE(r.out.find("dialog: Firmware update? [No]"), std::string::npos) << tail(r.out);
  EXPECT_NE(r.out.find("dialog: Firmware update? -> Yes"), std::string::npos);
  EXPECT_NE(r.out.find("busy: Processing..."), std::string::npos);
  const std::string after = k.flash();
  if (c.corrupt) {
    EXPECT_NE(r.out.find("Firmware update failed"), std::string::npos) << tail(r.out);
    EXPECT_EQ(r.out.find("======= Power Off ======="), std::string::npos) << "the device stays on";
    EXPECT_NE(r.out.find("power off after 40.000 s"), std::string::npos);
    EXPECT_NE(r.out.find("app_switch_to: replaced 18 by 20"), std::string::npos);
    EXPECT_EQ(after, before) << "the flash as it was";
  } else {
    EXPECT_NE(r.out.find("Firmware update done: power off"), std::string::npos) << tail(r.out);
    EXPECT_NE(r.out.find("======= Power Off ======="), std::string::npos);
    EXPECT_EQ(r.out.find("power off after 40.000 s"), std::string::npos) << "the job powers off";
    // The chip was made by the same build's programmer, so the update writes the images it
    // already held: each is whole after the job.
    for (const char* image : {"bst True", "bld True", "pri True", "rom True", "dsp True"})
      EXPECT_NE(after.find(image), std::string::npos) << image << " programmed: " << after;
  }
}
INSTANTIATE_TEST_SUITE_P(CarApps, FirmwareUpdate,
                         testing::Values(Update{"Good", false}, Update{"Corrupt", true}),
                         [](const testing::TestParamInfo<Update>& i) { return i.param.name; });

// The card pulled while recording: the storage error stops the recording to live view (the
// internal drive taking over); put back, the card is mounted again and stays clean.
TEST(CarApps, CardPulledWhileRecording) {
  Card k;
  const hosttest::Cmd r = k.cardv("60s", "30s sd-remove 0\n40s sd-insert 0 " + k.card() + "\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  const size_t pulled = r.out.find("Card removed: D");
  ASSERT_NE(pulled, std::string::npos) << tail(r.out);
  EXPECT_NE(r.out.find("REC: STORAGE IO ERROR", pulled), std::string::npos);
  EXPECT_NE(r.out.find("Card inserted: D", pulled), std::string::npos) << "mounted again";
  k.take_volume();
  const hosttest::Cmd fsck = run("fsck.fat -n " + k.part() + " 2>&1");
  EXPECT_FALSE(mwrig::damaged(fsck.out)) << fsck.out;
}

// ---- event and emergency clips ----

// The boot command line of the clips' kind.
std::string clip_kind(const char* type) {
  return "--cmdline '" + std::string(sim::DEFAULT_CMDLINE) + " emergency_type=" + type + "'";
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the outside tools say of a clip: its seconds, its first packet's flags and first picture,
// its packets' presentation times that come twice, and ffmpeg's complaints.
struct Clip {
  double seconds = 0;
  std::string first_flags, first_picture;
  int repeated_pts = -1;
  std::string errors;
};
Clip judge_clip(const std::string& f) {
  SCOPED_TRACE(f);
  Clip c;
  c.seconds = std::atof(
      hosttest::run_judge("ffprobe -v error -show_entries format=duration -of csv=p=0 " + f, {f})
          .out.c_str());
  const std::string packets =
      hosttest::run_judge(
          "ffprobe -v error -select_streams v -show_entries packet=pts,flags -of csv=p=0 " + f, {f})
          .out;
  std::istringstream in(packets);
  std::set<std::string> seen;
  c.repeated_pts = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.empty()) continue;
    const size_t comma = l.find(',');
    if (seen.empty()) c.first_flags = l.substr(comma + 1);
    if (!seen.insert(l.substr(0, comma)).second) ++c.repeated_pts;
  }
  // The first picture decoded: whether it is a key frame and its type ("1,I").
  const std::string frame =
      hosttest::run_judge(
          "ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries "
          "frame=pict_type,key_frame -of csv=p=0 " +
              f,
          {f})
          .out;
  c.first_picture = frame.substr(0, frame.find('\n'));
  const std::vector<hosttest::MovieRead> read = hosttest::read_movies({f});
  c.errors = read.empty() ? "not read" : read[0].errors;
  return c;
}

// The overlapped kind's key at 20 s and again at 55 s: each clip keeps the seconds before its key
// (9 s at most) and ends by itself 20 to 30 s after it, its end told before the second key; the
// second key writes a clip of its own. Each clip starts at an IDR picture that is a sync sample,
// every presentation time comes once and every picture decodes.
TEST(CarApps, OverlappedEventClipsEndByThemselvesAndStartAtAnIdr) {
  Card k;
  const hosttest::Cmd r = k.cardv("85s",
                                  "20s console t app msg 0xFFFE000E\\r\n"
                                  "55s console t app msg 0xFFFE000E\\r\n",
                                  clip_kind("prec_overlapped"));
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  EXPECT_EQ(count_of(r.out, "[Debug - Event recording] Overlapped case. Event recording starts."),
            2u)
      << tail(r.out);
  EXPECT_EQ(count_of(r.out, "[Debug - Event recording] Event recording is going to stop."), 2u);
  EXPECT_EQ(count_of(r.out, "[Debug - Event recording] Event recording stops."), 2u);
  const size_t second = r.out.rfind("Overlapped case. Event recording starts.");
  EXPECT_LT(r.out.find("Event recording stops."), second) << "the first clip ended by itself";
  k.take_volume();
  const std::vector<std::string> clips = k.names("/EVENT");
  ASSERT_EQ(clips.size(), 2u) << tail(r.out);
  for (const std::string& name : clips) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(hosttest::regex_match(name, hosttest::regex(R"(\d{8}_\d{4}_E000[12]\.MP4)")));
    const Clip c = judge_clip(k.copy_out("/EVENT/" + name));
    EXPECT_GE(c.seconds, 20.0) << "20 s after the key at least";
    EXPECT_LE(c.seconds, 9.0 + 30.0) << "30 s after the key at most, 9 s before it";
    EXPECT_EQ(c.first_flags.substr(0, 1), "K") << "a sync sample first";
    EXPECT_EQ(c.first_picture, "1,I") << "an IDR picture first";
    EXPECT_EQ(c.repeated_pts, 0);
    EXPECT_EQ(c.errors, "") << "every picture decodes";
  }
}

// The editor kind's key 30 s after power-on, in the recording's first segment: the recording is
// split at once, the countdown's split closes the post-event file 120 s after the recording began,
// the two are joined and the clip is copied into "EMERGENCY", its source going; it is those
// 120 s, read and decoded whole.
TEST(CarApps, EmergencyClipLandsInTheEmergencyFolder) {
  Card k;
  const hosttest::Cmd r = k.cardv("195s", "30s console t app msg 0xFFFE000E\\r\n",
                                  clip_kind("editor"), ",speed=instant");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  EXPECT_EQ(r.out.find("the editor failed"), std::string::npos) << tail(r.out);
  EXPECT_NE(r.out.find("***** rec_car_sensor_copy_tsk  dst file D:\\EMERGENCY\\"),
            std::string::npos)
      << tail(r.out);
  k.take_volume();
  const std::vector<std::string> clips = k.names("/EMERGENCY");
  ASSERT_EQ(clips.size(), 1u) << tail(r.out);
  for (const std::string& movie : k.names("/DCIM/100MEDIA"))
    EXPECT_NE(movie, clips[0]) << "the joined source went";
  const Clip c = judge_clip(k.copy_out("/EMERGENCY/" + clips[0]));
  EXPECT_NEAR(c.seconds, 120.0, 2.5);
  EXPECT_EQ(c.first_flags.substr(0, 1), "K");
  EXPECT_EQ(c.repeated_pts, 0);
  EXPECT_EQ(c.errors, "") << "read and decoded whole";
}

}  // namespace
