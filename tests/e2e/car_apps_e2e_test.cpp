// The car recorder's error roads and its two small applications through the run command: a
// card with "firmware.bin" asks for the update, which on "Yes" programs the flash and powers
// off, and with a corrupt file fails and leaves the device on and the flash as it was (judged by
// fwpack.py); a card pulled while recording stops the recording with the storage error and the
// card put back is mounted again; fsck.fat finds no damage (the pulled movie's clusters are only
// lost, as after a power cut). The event clips of the overlapped kind end by themselves 20 to 30 s
// after their key and start at an IDR picture, a later key writing a clip of its own; the
// emergency clip is cut, joined and copied into "EMERGENCY" at the length the first segment gives
// (ffprobe and ffmpeg judge the clips). The console's test targets while the recorder runs: a
// batch file of keys and HMI messages, the stream throughput on two card profiles (fsck.fat), the
// digital zoom on the panel and the white-balance calibration saved into the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_prefs.h"
#include "gps_track.h"
#include "host.h"
#include "judge.h"
#include "match.h"
#include "mwrig.h"
#include "powercut.h"
#include "nand_board.h"
#include "nftl.h"
#include "nvd.h"
#include "sim/board.h"

namespace {

using hosttest::run;

struct Card {
  hosttest::TempDir dir;
  std::string card() const { return dir / "card.img"; }
  std::string nand() const { return dir / "nand.img"; }
  std::string part() const { return dir / "part.img"; }
  // The run command on this card and chip with the cable in from 0 s and `scenario` after it;
  // on a new board's chip; `card_options` after the card's file, `extra` options last.
  hosttest::Cmd cardv(const std::string& until, const std::string& scenario,
                      const std::string& extra = "",
                      const std::string& card_options = ",size=256M") const {
    hosttest::new_chip(nand());
    return again(until, scenario, extra, card_options);
  }
  // The same on the chip as the last run left it.
  hosttest::Cmd again(const std::string& until, const std::string& scenario,
                      const std::string& extra = "",
                      const std::string& card_options = ",size=256M") const {
    const std::string scn = dir / "drive.scn";
    const std::string text = "0s usb-cable in\n" + scenario;
    hosttest::write_file(scn, std::vector<uint8_t>(text.begin(), text.end()));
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
  // The card formatted by a first boot, `fw` put in its root as "firmware.bin".
  void with_firmware(const std::vector<uint8_t>& fw) const {
    ASSERT_EQ(cardv("6s", "").rc, 0);
    put_firmware(fw);
  }
  void put_firmware(const std::vector<uint8_t>& fw) const {
    const std::string file = dir / "firmware.bin";
    hosttest::write_file(file, fw);
    take_volume();
    ASSERT_EQ(run("mcopy -i " + part() + " " + file + " ::/firmware.bin").rc, 0);
    put_volume();
  }
  // The names in the card's root.
  std::string root() const {
    take_volume();
    return run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + part() + " ::/").out;
  }
  // The volume out of the card and back in.
  void take_volume() const { ASSERT_FALSE(hosttest::card_volume(card(), part()).empty()); }
  void put_volume() const { ASSERT_TRUE(hosttest::put_card_volume(card(), part())); }
  // The firmware's partitions as fwpack.py reads them off the chip: one line per image, its name,
  // whether its header is there and its CRC.
  // One interpreter, started without a shell: the power-cut sweep reads the chip twice a cut.
  std::string flash() const {
    return run("python3 " FWPACK_PY " nand " + nand() + " 2048,64,64,2048 --lines").out;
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
  std::vector<uint8_t> fw = hosttest::read_file(BOOT_FIRMWARE_BIN);
  ASSERT_GT(fw.size(), 8192u);
  // A byte of the second image's data (images start on 2048-byte boundaries, each after its
  // 256-byte header): its CRC no longer holds.
  if (c.corrupt) fw[6144 + 256 + 100] ^= 0xFF;
  k.with_firmware(fw);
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
    // The chip was made by the same build's programmer, so the update finds every image
    // already there and leaves it: each is whole after the job.
    for (const char* image : {"bst True", "bld True", "pri True", "rom True", "dsp True"})
      EXPECT_NE(after.find(image), std::string::npos) << image << " programmed: " << after;
    // The programmed file keeps its bytes under another name: the next power-ons ask nothing
    // and the car records.
    for (int boot = 0; boot < 2; ++boot) {
      const hosttest::Cmd later = k.again("20s", "");
      ASSERT_EQ(later.rc, 0) << tail(later.out);
      EXPECT_EQ(later.out.find("Firmware update?"), std::string::npos) << tail(later.out);
      EXPECT_NE(later.out.find("rec_car: record"), std::string::npos) << tail(later.out);
    }
    const std::string names = k.root();
    EXPECT_NE(names.find("firmware.done"), std::string::npos) << names;
    EXPECT_EQ(names.find("firmware.bin"), std::string::npos) << names;
  }
}
INSTANTIATE_TEST_SUITE_P(CarApps, FirmwareUpdate,
                         testing::Values(Update{"Good", false}, Update{"Corrupt", true}),
                         [](const testing::TestParamInfo<Update>& i) { return i.param.name; });

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// One image of a firmware file: its name in the table and where its header lies.
struct FileImage {
  std::string name;
  uint32_t header, img_len;
};

// The images of a firmware file in the order the update programs them.
std::vector<FileImage> images_of(const std::vector<uint8_t>& fw) {
  static const char* const NAMES[] = {"bst", "bld", "pba", "pri", "rmd", "rom", "dsp"};
  std::vector<FileImage> out;
  for (int i = 0; i < 7; ++i) {
    const uint32_t start = le32(fw, 8 * i), end = le32(fw, 8 * i + 4);
    if (start < end) out.push_back({NAMES[i], start, le32(fw, start + 12)});
  }
  return out;
}

// A power cut at chosen NAND writes of an update from the card, with the build's own images
// under the next version number, so that every image is rewritten. Whatever the cut left, the
// next power-on enters only whole programs (the table never records a torn image, and a boot
// loader is entered only when the table records it) or stops where it should: the bootstrap's
// halt while the bootstrap or the boot loader is rewritten, the boot loader's prompt while the
// firmware is. The update offered again (through the boot loader, or through the firmware
// entered by a debugger where the chip can no longer start it) completes, writing only what the
// cut left undone, and the board then boots through the chain and records without a question.
TEST(CarApps, AnUpdateCutAtAnyNandWriteBootsWholeOrStopsAndCompletesWhenOfferedAgain) {
  std::vector<uint8_t> fw = hosttest::read_file(BOOT_FIRMWARE_BIN);
  ASSERT_GT(fw.size(), 8192u);
  const std::vector<FileImage> images = images_of(fw);
  for (const FileImage& i : images) fw[i.header + 4] += 1;  // the version's minor number
  // A device updated once already (its calibration store made on the way), then a card with
  // the next version.
  Card golden;
  golden.with_firmware(hosttest::read_file(BOOT_FIRMWARE_BIN));
  const hosttest::Cmd first = golden.again("40s", "15s key UP\n16s key SET\n");
  ASSERT_NE(first.out.find("Firmware update done: power off"), std::string::npos)
      << tail(first.out);
  golden.put_firmware(fw);
  const std::string golden_root = golden.root();
  ASSERT_NE(golden_root.find("firmware.bin"), std::string::npos) << golden_root;

  // The update's writes from its first: per image the table written twice (emptied, recorded;
  // each an erase and a page in each of its two blocks) around the image's erases and pages.
  constexpr uint32_t PAGE = 2048, BLOCK = 64 * PAGE;
  struct Window {
    std::string name;
    int64_t start, image, end;  // the emptying's first write, the image's first, the recording's
  };
  std::vector<Window> windows;
  int64_t at = 0;
  for (const FileImage& i : images) {
    const int64_t writes = (i.img_len + BLOCK - 1) / BLOCK + (i.img_len + PAGE - 1) / PAGE;
    windows.push_back({i.name, at, at + 4, at + 4 + writes});
    at += 8 + writes;
  }
  // Cut points (writes completed before the cut): the bootstrap's erase, the first table copy
  // while bld is emptied and while it is recorded, a write inside every other image, the last
  // write of the last image and of its recording.
  struct Point {
    int64_t writes;
    std::string in;  // the image being written, or empty while a table is
  };
  std::vector<Point> points;
  for (const Window& w : windows) {
    if (w.name == "bst") points.push_back({w.image, w.name});
    if (w.name == "bld") points.push_back({w.start + 1, ""});
    if (w.name != "bst") points.push_back({w.image + (w.end - w.image) / 2, w.name});
    if (w.name == "bld") points.push_back({w.end + 1, ""});
  }
  points.push_back({windows.back().end - 1, windows.back().name});
  points.push_back({windows.back().end + 3, ""});
  std::sort(points.begin(), points.end(),
            [](const Point& a, const Point& b) { return a.writes < b.writes; });

  Card k;
  int64_t cut = -1;
  hosttest::Cmd cut_run{};
  std::map<std::string, int> ends;
  const auto restore = [&] {
    for (const char* f : {"card.img", "nand.img"})
      ASSERT_EQ(run("cp --sparse=always " + golden.dir / f + " " + k.dir / f).rc, 0);
  };
  const powercut::Medium medium{
      restore, [&](int64_t n) { cut = n; },
      [&] { return cut_run.out.find("power cut: booting again") != std::string::npos; }};
  const std::string keys = "15s key UP\n16s key SET\n";
  const powercut::Run sweep_run{
      [] {},
      [&] {
        if (cut < 0) return;
        // The update is done about 17 s in, so every cut falls before that and the next power-on
        // has entered or stopped within a second of it: 40 s leaves it more than 20.
        cut_run = k.again("40s", keys + "16s nand-cut " + std::to_string(cut + 1) + "\n");
      },
      [&](int64_t n) {
        SCOPED_TRACE("cut during write " + std::to_string(n + 1) + " of the update");
        const std::string& out = cut_run.out;
        const size_t fell = out.find("power cut: booting again");
        ASSERT_NE(fell, std::string::npos) << tail(out);
        // The cut fell inside the write the points were chosen for.
        const Point& p = *std::find_if(points.begin(), points.end(),
                                       [&](const Point& q) { return q.writes == n; });
        const size_t last = out.rfind(" to NAND flash ...", fell);
        ASSERT_NE(last, std::string::npos) << tail(out.substr(0, fell));
        const size_t verdict = out.find("program ok", last);
        if (!p.in.empty()) {
          EXPECT_EQ(out.compare(out.rfind("program ", last) + 8, p.in.size(), p.in), 0)
              << tail(out.substr(0, fell));
          EXPECT_TRUE(verdict == std::string::npos || verdict > fell) << "inside the image";
        }
        // What the next power-on entered, or where it stopped.
        const std::string after = out.substr(fell);
        const bool bld = after.find("boot loader entered") != std::string::npos;
        const bool firmware = after.find("firmware entered") != std::string::npos;
        const char* end = firmware ? "firmware" : bld ? "prompt" : "halt";
        ++ends[end];
        if (bld && !firmware) {
          EXPECT_NE(after.find("qovboot> "), std::string::npos) << tail(after);
        }
        if (!bld) {
          EXPECT_NE(out.rfind("the processor halted"), std::string::npos) << tail(after);
          EXPECT_TRUE(after.find("bootstrap: ") != std::string::npos ||
                      after.find("NAND block 0 holds no bootstrap") != std::string::npos)
              << tail(after);
        }
        // The table records no torn image; the boot loader entered inside an image's window
        // (both copies of the table alike) was the one it records.
        const std::string table = k.flash();
        EXPECT_EQ(table.find("True False"), std::string::npos) << table;
        if (bld && !p.in.empty()) {
          EXPECT_NE(table.find("bld True True"), std::string::npos) << table;
        }
        // Offered again: through the chain when the firmware starts, else entered directly.
        const hosttest::Cmd again =
            k.again("90s", "30s key UP\n31s key SET\n", firmware ? "" : "--boot direct");
        EXPECT_NE(again.out.find("dialog: Firmware update? [No]"), std::string::npos)
            << tail(again.out);
        EXPECT_NE(again.out.find("Firmware update done: power off"), std::string::npos)
            << tail(again.out);
        // The recorder starts about 9 s after power-on on a formatted card.
        const hosttest::Cmd next = k.again("15s", "");
        EXPECT_NE(next.out.find("firmware entered"), std::string::npos) << tail(next.out);
        EXPECT_EQ(next.out.find("Firmware update?"), std::string::npos) << tail(next.out);
        EXPECT_NE(next.out.find("rec_car: record"), std::string::npos) << tail(next.out);
        const std::string done = k.flash();
        for (const FileImage& i : images)
          EXPECT_NE(done.find(i.name + " True True " + std::to_string(le32(fw, i.header + 4))),
                    std::string::npos)
              << done;
      }};
  std::vector<int64_t> at_writes;
  for (const Point& p : points) at_writes.push_back(p.writes);
  const powercut::Outcome o = powercut::sweep(medium, sweep_run, at_writes);
  EXPECT_EQ(o.cuts, static_cast<int64_t>(at_writes.size()));
  // Each way a power-on may end was seen.
  EXPECT_GT(ends["halt"], 0);
  EXPECT_GT(ends["prompt"], 0);
  EXPECT_GT(ends["firmware"], 0);
}

// The card pulled while recording: the storage error stops the recording to live view (the
// internal drive taking over); put back, the card is mounted again and stays clean.
TEST(CarApps, CardPulledWhileRecording) {
  Card k;
  const hosttest::Cmd r = k.cardv("60s", "30s sd-remove 0\n40s sd-insert 0 " + k.card() + "\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  const size_t pulled = r.out.find("Card removed: D");
  ASSERT_NE(pulled, std::string::npos) << tail(r.out);
  // The recorder may meet the missing card before the card's own task reports it gone.
  const size_t mounted = r.out.find("Card inserted: D");
  ASSERT_LT(mounted, pulled) << tail(r.out);
  EXPECT_NE(r.out.find("REC: STORAGE IO ERROR", mounted), std::string::npos) << tail(r.out);
  EXPECT_NE(r.out.find("Card inserted: D", pulled), std::string::npos) << "mounted again";
  k.take_volume();
  const hosttest::Cmd fsck = run("fsck.fat -n " + k.part() + " 2>&1");
  EXPECT_FALSE(mwrig::damaged(fsck.out)) << fsck.out;
}

// A factory card: "cal.txt" in its root, put in while the recorder runs, counts seven seconds
// down on the console and runs its command; the NAND's calibration store keeps the result.
TEST(CarApps, CalibrationCardCountsDownAndRuns) {
  Card k;
  ASSERT_EQ(k.cardv("6s", "").rc, 0);
  const std::string file = k.dir / "cal.txt";
  const std::string text = "// line station 4\r\ncal status wb\r\ncal wb 1 2 3\r\n";
  hosttest::write_file(file, std::vector<uint8_t>(text.begin(), text.end()));
  k.take_volume();
  ASSERT_EQ(run("mcopy -i " + k.part() + " " + file + " ::/cal.txt").rc, 0);
  k.put_volume();
  const hosttest::Cmd r = k.again("40s", "20s sd-remove 0\n22s sd-insert 0 " + k.card() + "\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  const size_t parsed = r.out.find("[CAL]execute sys command:0xf0(status)");
  ASSERT_NE(parsed, std::string::npos) << tail(r.out);
  size_t at = parsed;
  for (const char* line : {"calib_timer_handler:6", "calib_timer_handler:5", "calib_timer_handler:1",
                           "Calibration is beginning......", "[STATUS]wb: 0x0"}) {
    at = r.out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << tail(r.out);
  }
  // Once only: the handler left the timer.
  EXPECT_EQ(r.out.find("Calibration is beginning......", at), std::string::npos);
  EXPECT_NE(r.out.find("[CAL]init site 08: enable:1 status:0x00 size:256(wb)"), std::string::npos);
}

// The calibration store's wb record on the chip the run left, as the offline reader takes it out
// of the NAND image: twelve 16-bit gains.
size_t count_of(const std::string& text, const std::string& what);

// Object `object` of a store (by default the calibration store, block object + 1) as the
// offline reader takes it out.
std::vector<uint8_t> stored_object(const Card& k, int object, int inst = 1) {
  NFTL_INFO part{};
  mwrig::nand = open_nand(k.nand());
  EXPECT_TRUE(mwrig::nand);
  {
    mwrig::CardRig card(64 * mwrig::MiB);
    EXPECT_TRUE(card.rig->on_task([&] {
      for (int p = 0; p < NFTL_PARTS; ++p) nftl_api_init_lock(p);
      for (int i = 0; i < NVD_INSTANCES; ++i) nvd_init_lock(i);
      nvd_api_get_size(inst, 0);
      nftl_api_get_info(inst, &part);
    }));
  }
  mwrig::nand.reset();
  const std::string sectors = k.dir / "calib.img", obj = k.dir / "object.bin";
  // The built-in chip: 2 KiB pages, 64-byte spares, 64 pages a block.
  const hosttest::Cmd c = run(
      "python3 " NFTL_IMAGE_PY " sectors '" + k.nand() + "' 2048 64 64 " +
      std::to_string(part.trl_first) + " " + std::to_string(part.zones) + " " +
      std::to_string(part.phys_per_zone) + " " + std::to_string(part.log_per_zone) + " '" +
      sectors + "' && python3 " NFTL_IMAGE_PY " nvd-object '" + sectors + "' " + std::to_string(inst) + " " + std::to_string(object) + " '" + obj + "'");
  EXPECT_EQ(c.rc, 0) << c.out;
  return hosttest::read_file(obj);
}

std::vector<uint16_t> stored_wb(const Card& k) {
  const std::vector<uint8_t> b = stored_object(k, 3);
  std::vector<uint16_t> v;
  for (size_t i = 0; i + 1 < b.size() && v.size() < 12; i += 2)
    v.push_back(static_cast<uint16_t>(b[i] | b[i + 1] << 8));
  return v;
}

// A factory card with "cal wb" under warm light: the countdown, the run and its OK line, the
// measured gains in the chip's store (read back by the offline reader); the same card under a
// light eight times as strong, with the first run's gains as its reference and a tight
// tolerance: NG, and the store as the first run left it.
TEST(CarApps, WhiteBalanceCalibrationFromTheCard) {
  Card k;
  ASSERT_EQ(k.cardv("6s", "").rc, 0);
  const auto put_cal = [&](const std::string& text) {
    const std::string file = k.dir / "cal.txt";
    hosttest::write_file(file, std::vector<uint8_t>(text.begin(), text.end()));
    k.take_volume();
    ASSERT_EQ(run("mcopy -o -i " + k.part() + " " + file + " ::/cal.txt").rc, 0);
    k.put_volume();
  };
  const std::string insert =
      "0s scene illuminant 3000\n20s sd-remove 0\n22s sd-insert 0 " + k.card() + "\n";
  put_cal("cal wb 1 1024 1024 3000 5000\r\n");
  hosttest::Cmd r = k.again("48s", insert);
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  size_t at = r.out.find("[CAL]execute cal site:8(wb)");
  ASSERT_NE(at, std::string::npos) << tail(r.out);
  for (const char* line : {"calib_timer_handler:1", "Calibration is beginning......",
                           "[OK]WB Calibration: (LCT)RGain/BGain:", "[OK]wb calibration: (1)"}) {
    at = r.out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << tail(r.out);
  }
  int gr = 0, gb = 0;
  const size_t g = r.out.find("(LCT)RGain/BGain:");
  ASSERT_EQ(std::sscanf(r.out.c_str() + g, "(LCT)RGain/BGain:%d/%d", &gr, &gb), 2);
  // Warm light: less red, more blue than unity.
  EXPECT_LT(gr, 1000);
  EXPECT_GT(gb, 1050);
  const std::vector<uint16_t> first = stored_wb(k);
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first[0], gr);
  EXPECT_EQ(first[1], 1024);
  EXPECT_EQ(first[2], gb);

  // A tight factory tolerance of 5 against the first run's gains: eight times the light clips the
  // brightest tiles and moves the blue gain past it (by some 13 steps).
  put_cal("cal wb 1 " + std::to_string(gr) + " " + std::to_string(gb) + " 5 5\r\n");
  r = k.again("48s", "0s scene light 8\n" + insert);
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  EXPECT_NE(r.out.find("[NG]WB Calibration: (LCT)RGain/BGain:"), std::string::npos) << tail(r.out);
  EXPECT_NE(r.out.find("[NG]wb calibration:"), std::string::npos) << tail(r.out);
  EXPECT_EQ(stored_wb(k), first);

  // The golden unit's gains as the references (this model's sensor is the golden one): the run
  // passes, and after the next boot, the card without its command, live view shows the grey
  // card under the same warm light grey through the calibrated white balance.
  put_cal("cal wb 1 " + std::to_string(gr) + " " + std::to_string(gb) + " 20 20\r\n");
  r = k.again("48s", insert);
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  ASSERT_NE(r.out.find("[OK]wb calibration: (1)"), std::string::npos) << tail(r.out);
  k.take_volume();
  ASSERT_EQ(run("mdel -i " + k.part() + " ::/cal.txt").rc, 0);
  k.put_volume();
  const std::string png = k.dir / "grey.png";
  r = k.again("16s", "0s scene illuminant 3000\n15s capture panel " + png + "\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  EXPECT_EQ(r.out.find("wb compensation values has error"), std::string::npos) << tail(r.out);
  // ffmpeg's averages of the grey patch's middle: U and V at the grey of 128.
  const hosttest::Cmd c = run("ffmpeg -v error -i " + png +
                              " -vf 'crop=iw/16:ih/10:iw*25/32:ih*9/20,signalstats,"
                              "metadata=print:file=-' -f null -");
  ASSERT_EQ(c.rc, 0) << c.out;
  const auto avg = [&](const char* key) {
    const size_t found = c.out.find(key);
    return found == std::string::npos ? -1.0
                                      : std::atof(c.out.c_str() + found + std::strlen(key));
  };
  EXPECT_NEAR(avg("lavfi.signalstats.UAVG="), 128, 4) << c.out;
  EXPECT_NEAR(avg("lavfi.signalstats.VAVG="), 128, 4) << c.out;
}

// The fixed-focus monitor from a card shows the focus value once a second while the operator
// turns the lens, and a key ends it: the run finishes and the recorder goes on.
TEST(CarApps, FixedFocusMonitorEndsOnAKey) {
  Card k;
  ASSERT_EQ(k.cardv("6s", "").rc, 0);
  const std::string file = k.dir / "cal.txt";
  const std::string text = "cal ff\r\n";
  hosttest::write_file(file, std::vector<uint8_t>(text.begin(), text.end()));
  k.take_volume();
  ASSERT_EQ(run("mcopy -i " + k.part() + " " + file + " ::/cal.txt").rc, 0);
  k.put_volume();
  const hosttest::Cmd r = k.again(
      "40s", "20s sd-remove 0\n22s sd-insert 0 " + k.card() + "\n34s key SET\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  size_t at = r.out.find("Calibration is beginning......");
  ASSERT_NE(at, std::string::npos) << tail(r.out);
  EXPECT_GE(count_of(r.out.substr(at), "Fixed lens value: "), 3u) << tail(r.out);
  for (const char* line : {"[OK]ff calibration: (", "Calibration site ff is finished"}) {
    at = r.out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << tail(r.out);
  }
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
// every presentation time comes once and every picture decodes. A format asked for on the console
// while the recorder records is refused, and the clips after it are there all the same.
TEST(CarApps, OverlappedEventClipsEndByThemselvesAndStartAtAnIdr) {
  Card k;
  const hosttest::Cmd r = k.cardv("85s",
                                  "15s console t app format\\r\n"
                                  "20s console t app hmi 0xFFFE000E\\r\n"
                                  "55s console t app hmi 0xFFFE000E\\r\n",
                                  clip_kind("prec_overlapped"));
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  EXPECT_EQ(count_of(r.out, "app: format job -1"), 1u) << "refused while recording";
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
  const hosttest::Cmd r = k.cardv("195s", "30s console t app hmi 0xFFFE000E\\r\n",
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

// The beeps a driver hears: the power-on tone at the start-up, a key tone at each PLY_KEY press
// while recording (and no other key tone), the refusal tone 6 s after the cable goes (with the
// status messages' own), the power-off tone last, whole before the power goes. sox reads the
// speaker's WAV; every tone in it is one of the ROM clips with each sample played four times at
// 48 kHz, the same on both channels, at one gain (the codec's volume). The recording goes on
// through the key presses and its movies decode without a complaint. The scenario is the shipped
// one (scenarios/keys.scn), behind the car's supply as the run command plays it.
TEST(CarBeeps, StartKeysRefusalAndPowerOffSoundInTheSpeaker) {
  Card k;
  const std::string wav = k.dir / "speaker.wav", raw = k.dir / "speaker.raw";
  const std::vector<uint8_t> shipped =
      hosttest::read_file(std::string(CARDV_SCENARIOS) + "/keys.scn");
  ASSERT_FALSE(shipped.empty());
  const hosttest::Cmd r =
      k.cardv("46s", std::string(shipped.begin(), shipped.end()), "--audio-out " + wav);
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  ASSERT_NE(r.out.find("the firmware switched the power off"), std::string::npos) << tail(r.out);
  EXPECT_EQ(run("soxi -r " + wav).out + run("soxi -c " + wav).out + run("soxi -b " + wav).out,
            "48000\n2\n16\n");
  ASSERT_EQ(run("sox " + wav + " -t raw -e signed -b 16 " + raw).rc, 0);
  const std::vector<uint8_t> bytes = hosttest::read_file(raw);
  std::vector<int16_t> left, right;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    left.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
    right.push_back(static_cast<int16_t>(bytes[i + 2] | bytes[i + 3] << 8));
  }
  EXPECT_EQ(left, right) << "both channels";
  // The tones: runs of sound apart by more than 100 ms of silence (the error tone's own pause is
  // 50 ms).
  struct Burst {
    size_t at, end;
    std::string clip;
  };
  std::vector<Burst> bursts;
  for (size_t i = 0; i < left.size(); ++i) {
    if (left[i] == 0) continue;
    if (bursts.empty() || i - bursts.back().end > 4800) bursts.push_back({i, i + 1, ""});
    else bursts.back().end = i + 1;
  }
  ASSERT_FALSE(bursts.empty());
  // Each burst against each clip repeated four times per sample: the clip that fits within a
  // few steps of rounding at one gain (its quiet first samples come before the first sound).
  const char* const clips[] = {"poweron_12k.pcm", "poweroff_12k.pcm", "optone_12k.pcm",
                               "shutter_12k.pcm", "error_12k.pcm",    "short_shutter_12k.pcm"};
  for (const char* clip : clips) {
    const std::vector<uint8_t> pcm = hosttest::read_file(std::string(CARDV_ROMFS_SRC "/") + clip);
    ASSERT_GT(pcm.size(), 0u) << clip;
    std::vector<double> want;
    for (size_t i = 0; i + 2 <= pcm.size(); i += 2)
      want.insert(want.end(), 4, static_cast<int16_t>(pcm[i] | pcm[i + 1] << 8));
    for (Burst& b : bursts) {
      for (size_t back = 0; back <= 16 && back <= b.at && b.clip.empty(); ++back) {
        const size_t s0 = b.at - back;
        if (s0 + want.size() > left.size() || s0 + want.size() < b.end) continue;
        double wc = 0, cc = 0, worst = 0;
        for (size_t i = 0; i < want.size(); ++i) {
          wc += left[s0 + i] * want[i];
          cc += want[i] * want[i];
        }
        const double g = wc / cc;
        for (size_t i = 0; i < want.size(); ++i)
          worst = std::max(worst, std::abs(left[s0 + i] - g * want[i]));
        if (worst <= 3.0 && g > 0.5 && g < 1.01) b.clip = clip;
      }
    }
  }
  std::vector<double> keys;
  bool refusal = false;
  for (const Burst& b : bursts) {
    const double at_s = b.at / 48000.0;
    EXPECT_NE(b.clip, "") << "a tone at " << at_s << " s that is no clip";
    if (b.clip == "optone_12k.pcm") keys.push_back(at_s);
    if (b.clip == "error_12k.pcm" && at_s >= 29.5 && at_s < 30.5) refusal = true;
  }
  EXPECT_EQ(bursts.front().clip, "poweron_12k.pcm");
  EXPECT_LT(bursts.front().at, 48000u * 5) << "at the start-up";
  ASSERT_EQ(keys.size(), 2u);
  // A press lasts 200 ms; the tone comes while the key is down.
  EXPECT_GE(keys[0], 18.0);
  EXPECT_LE(keys[0], 18.2);
  EXPECT_GE(keys[1], 20.0);
  EXPECT_LE(keys[1], 20.2);
  EXPECT_TRUE(refusal) << "the refusal tone some 6 s after the cable went";
  EXPECT_EQ(bursts.back().clip, "poweroff_12k.pcm") << "last, whole";
  k.take_volume();
  std::vector<std::string> movies;
  for (const std::string& m : k.names("/DCIM/100MEDIA"))
    movies.push_back(k.copy_out("/DCIM/100MEDIA/" + m));
  ASSERT_FALSE(movies.empty()) << tail(r.out);
  for (const hosttest::MovieRead& m : hosttest::read_movies(movies)) EXPECT_EQ(m.errors, "");
}

// The application's test target while the car recorder runs. A batch file on the card (mcopy)
// stops the recording with the REC key, starts and stops it twice in a loop of HMI messages and
// starts it with its last line, which has no line feed and keeps its last character; its steps
// take their sleeps and 100 ms each (the shell's "time" says how long); the log tap sees the same
// sequence. An empty file and a missing one are refused; the other words answer as they should.
TEST(AppTarget, BatchDrivesTheRecorderAndKeepsItsLastLine) {
  Card k;
  ASSERT_EQ(k.cardv("6s", "").rc, 0);
  const std::string batch = k.dir / "batch.txt", empty = k.dir / "empty.txt";
  const std::string text =
      "# the recorder stops and starts\r\nkey 12 0\nkey 12 1\nsleep 2000\nloop 2\nhmi 0xFFFE000C\n"
      "sleep 1000\nend\nhmi 0xFFFE000C";
  hosttest::write_file(batch, std::vector<uint8_t>(text.begin(), text.end()));
  hosttest::write_file(empty, {});
  k.take_volume();
  ASSERT_EQ(run("mcopy -i " + k.part() + " " + batch + " ::/batch.txt").rc, 0);
  ASSERT_EQ(run("mcopy -i " + k.part() + " " + empty + " ::/empty.txt").rc, 0);
  k.put_volume();
  const std::string tap = k.dir / "tap.txt";
  const hosttest::Cmd r = k.again("41s",
                                  "20s console time t app batch d:\\\\batch.txt\\r\n"
                                  "30s console t app batch d:\\\\empty.txt\\r\n"
                                  "31s console t app batch d:\\\\none.txt\\r\n"
                                  "32s console t app ptk_lv 5\\r\n"
                                  "33s console t app aqp set 1 2 3\\r\n"
                                  "34s console t app nvd rd pref 1\\r\n"
                                  "35s console t app stream_thruput file h 65536\\r\n"
                                  "36s console t app\\r\n"
                                  "37s console t app mempool\\r\n"
                                  "38s console t app vdspmon on\\r\n"
                                  "38.5s console t app vdspmon off\\r\n"
                                  "39s console t img -face ftrack 1\\r\n",
                                  "--log-tap " + tap);
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  std::string out = r.out;
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  const size_t start = out.find("batch d:\\batch.txt is starting\n");
  const size_t done = out.find("batch d:\\batch.txt completed\n");
  ASSERT_NE(start, std::string::npos) << tail(out);
  ASSERT_NE(done, std::string::npos) << tail(out);
  EXPECT_NE(out.find("batch d:\\batch.txt has 8 lines\n"), std::string::npos);
  const std::string during = out.substr(start, done - start);
  EXPECT_EQ(count_of(during, "HMSG_USER_RECORD_BUTTON"), 4u) << during;
  EXPECT_EQ(count_of(during, "rec_car: record"), 2u) << during;
  // 11 steps of 100 ms and 4000 ms of sleeps; "time" polls every 100 ms.
  hosttest::smatch m;
  ASSERT_TRUE(hosttest::regex_search(out.substr(done), m,
                                     hosttest::regex(R"(real\s+0m\s*(\d+)\.(\d+)s)")))
      << tail(out);
  const int ms = std::stoi(m.str(1)) * 1000 + std::stoi(m.str(2));
  EXPECT_GE(ms, 5100);
  EXPECT_LT(ms, 5300);
  // The log tap, which sees every line of the core log, in the same order.
  const std::vector<uint8_t> t = hosttest::read_file(tap);
  std::string seen(t.begin(), t.end());
  seen.erase(std::remove(seen.begin(), seen.end(), '\r'), seen.end());
  // After the recording that starts by itself: the key's stop, then the batch's messages.
  size_t at = seen.find("rec_car: record");
  ASSERT_NE(at, std::string::npos);
  for (const char* line : {"HMSG_USER_RECORD_BUTTON", "HMSG_USER_RECORD_BUTTON", "rec_car: record",
                           "HMSG_USER_RECORD_BUTTON", "HMSG_USER_RECORD_BUTTON",
                           "rec_car: record"}) {
    at = seen.find(line, at + 1);
    ASSERT_NE(at, std::string::npos) << line;
  }
  EXPECT_EQ(count_of(seen, "HMSG_USER_RECORD_BUTTON"), 5u);
  for (const char* line :
       {"batch d:\\empty.txt is empty\n", "Fatal error! d:\\none.txt does not exist (",
        " Don't have this level!", "Not enough parameters: [intra16x16_bias]",
        "The FW didn't contain app_adj_rd implementation.\n",
        "Usage: stream_thruput [slot] [bs]\nWhere\n", "t app command parameters\n",
        "---===== MEMORY POOL STATISTICS =====---\nHEAP: total_remain = ",
        "NON-HEAP: total_remain = ", "IAV: max_free_block = "})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << tail(out);
}

double rate_of(const std::string& out, const char* what) {
  hosttest::smatch m;
  if (!hosttest::regex_search(out, m,
                              hosttest::regex(std::string(R"(\(bs=65536\) )") + what +
                                              R"( throughput : ([0-9.]+) Mbit/sec)")))
    return 0;
  return std::stod(m.str(1));
}

// The file stream's throughput on a class 10 and a class 2 card, the recording stopped first:
// each write rate stays under what the card's media time allows and the class 10 card writes
// several times faster; the file is gone afterwards and fsck.fat finds the volume clean.
TEST(AppTarget, StreamThroughputFollowsTheCardProfile) {
  std::map<std::string, double> write;
  for (const char* profile : {"class10", "class2"}) {
    SCOPED_TRACE(profile);
    Card k;
    const hosttest::Cmd r = k.cardv("70s",
                                    "20s console t app hmi 0xFFFE000C\\r\n"
                                    "24s console t app stream_thruput file d 65536\\r\n",
                                    "", std::string(",size=256M,speed=") + profile);
    ASSERT_EQ(r.rc, 0) << tail(r.out);
    sim::SdSpeed speed;
    ASSERT_TRUE(sim::sd_speed_profile(profile, &speed));
    // Mbit (2^20 bits) a second that the media time of 512-byte blocks allows.
    const double media = 512.0 * 8 / 1048576 / (double(speed.write_block_ns) / 1e9);
    write[profile] = rate_of(r.out, "write");
    EXPECT_GT(write[profile], media / 4) << tail(r.out);
    EXPECT_LT(write[profile], media) << tail(r.out);
    EXPECT_GT(rate_of(r.out, "read"), 0) << tail(r.out);
    EXPECT_NE(r.out.find("(bs=65536) write time elapsed : 20.0"), std::string::npos);
    k.take_volume();
    for (const std::string& name : k.names("/"))
      EXPECT_EQ(name.find("throughput"), std::string::npos) << name;
    const hosttest::Cmd fsck = run("fsck.fat -n " + k.part() + " 2>&1");
    EXPECT_EQ(fsck.rc, 0) << fsck.out;
  }
  EXPECT_GT(write["class10"], 3 * write["class2"]);
}

// The calibration store's object the white-balance record lives in, as "nvd stat calib" shows
// its CRC; empty when the text has none.
std::string calib_crc(const std::string& stat) {
  hosttest::smatch m;
  if (!hosttest::regex_search(stat, m,
                              hosttest::regex(R"(<object ID 3>[^<]*crc check sum of object: (0x[0-9a-f]+))")))
    return "";
  return m.str(1);
}

// The image target while the car recorder runs: the digital zoom moves 20 steps and the panel
// shows another picture; a low colour-temperature reference stored and saved with "-wb_cal"
// changes the calibration store's CRC.
TEST(ImgTarget, ZoomAndWhiteBalanceCalibration) {
  Card k;
  const std::string p1 = k.dir / "p1.png", p2 = k.dir / "p2.png";
  const hosttest::Cmd r = k.cardv("36s",
                                  "18s capture panel " + p1 +
                                      "\n"
                                      "19s console t img -dzoom 0 5 20\\r\n"
                                      "23s capture panel " + p2 +
                                      "\n"
                                      "24s console t img -dzoom status\\r\n"
                                      "25s console nvd stat calib\\r\n"
                                      "26s console t img -wb_cal 1 500 1024 600\\r\n"
                                      "30s console t img -wb_cal 4\\r\n"
                                      "32s console nvd stat calib\\r\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  std::string out = r.out;
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_NE(out.find("t img -dzoom status\ncurrent step: 20\n"), std::string::npos) << tail(out);
  EXPECT_NE(hosttest::read_file(p1), hosttest::read_file(p2)) << "the zoomed panel";
  const size_t save = out.find("t img -wb_cal 4\n");
  ASSERT_NE(save, std::string::npos) << tail(out);
  EXPECT_NE(out.find("Ref Ravg : 500\nRef Gavg : 1024\nRef Bavg : 600\n"), std::string::npos);
  EXPECT_NE(out.find("Low Color-Temperature Ref Ravg: 500, Ref Gavg: 1024, Ref Bavg: 600", save),
            std::string::npos);
  const std::string before = calib_crc(out.substr(0, save)), after = calib_crc(out.substr(save));
  ASSERT_NE(before, "") << tail(out);
  ASSERT_NE(after, "") << tail(out);
  EXPECT_NE(before, after);
}

}  // namespace

namespace {

// Where the menu's and the zoom bar's objects land on the 320 x 240 panel (the 960 x 480 layout
// a third across and half down).
struct Box {
  int x, y, w, h;
  std::string geometry() const {
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
           std::to_string(y);
  }
};
Box tab_icon(int n) { return {11, 21 + n * 34, 17, 20}; }
constexpr Box MENU_FRAME{40, 14, 270, 40};  // beside the tab column, above the first row
constexpr Box ZOOM_FILL{112, 219, 40, 18};  // the first 120 of the fill's 250
constexpr Box ZOOM_MARKER{119, 203, 2, 10};

// The share of a box's pixels within 12 % of a colour.
double share_of(const std::string& png, const Box& b, const std::string& colour) {
  const hosttest::Cmd c =
      run("convert '" + png + "' -crop " + b.geometry() + " +repage -fuzz 12% -fill black +opaque '" +
          colour + "' -fill white -opaque '" + colour + "' -colorspace Gray -format '%[fx:mean]' info:");
  EXPECT_EQ(c.rc, 0) << c.out;
  return std::atof(c.out.c_str());
}

}  // namespace

// The menu key opens the setup menu over the stopped recorder: its frame and the tab column of
// the recorder's tabs (video, the dynamic tab, setup), the first current; DOWN makes the next one
// current; the menu key closes it and live view comes back, where the REC key records a movie
// ffprobe reads; the menu key while recording opens nothing. Then the zoom: the L key let go
// starts a zoom in with the zoom enabled in the preferences and the bar shows in its colours,
// the fill growing with the zoom, the scene growing; the next stops it and the bar fades out.
TEST(CarMenu, MenuOverLiveViewThenTheZoomBar) {
  Card k;
  USER_PREF p{USER_PREF_DEFAULT};
  app_pref_apply_reset_values(p);
  p.set8(0x65, 1);
  e2e_prefs::store_prefs(k.nand(), p);
  const std::string live = k.dir / "live.png", menu = k.dir / "menu.png",
                    down = k.dir / "down.png", back = k.dir / "back.png",
                    rec = k.dir / "rec.png", z1 = k.dir / "z1.png", z2 = k.dir / "z2.png",
                    z3 = k.dir / "z3.png", zf = k.dir / "fading.png";
  const hosttest::Cmd r = k.again(
      "56s",
      "28s key REC\n31s capture panel " + live + "\n32s key DEL\n33s capture panel " + menu +
          "\n34s key DOWN\n35s capture panel " + down + "\n36s key DEL\n38s capture panel " +
          back +
          "\n39s key L\n39500ms capture panel " + z1 + "\n41s capture panel " + z2 +
          "\n41100ms key L\n42200ms capture panel " + zf + "\n43s capture panel " + z3 +
          "\n44s key REC\n48s key DEL\n49s capture panel " + rec + "\n52s key REC\n");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  EXPECT_NE(r.out.find("Menu (4) start"), std::string::npos);
  EXPECT_NE(r.out.find("Menu (4) stop"), std::string::npos);

  const char* DARK = "rgb(40,40,40)";  // the menu's frame
  const char* CURRENT = "rgb(60,60,140)";  // the current tab's face
  const char* TAB = "rgb(255,255,255)";    // the other tabs' face
  EXPECT_GT(share_of(menu, MENU_FRAME, DARK), 0.6) << "the frame about the first row's text";
  EXPECT_LT(share_of(live, MENU_FRAME, DARK), 0.2);
  EXPECT_LT(share_of(back, MENU_FRAME, DARK), 0.2) << "closed by the second menu key";
  EXPECT_LT(share_of(rec, MENU_FRAME, DARK), 0.2) << "no menu while recording";
  // Three tabs: the current one first, then the one DOWN moved to; no fourth.
  EXPECT_GT(share_of(menu, tab_icon(0), CURRENT), 0.3);
  EXPECT_GT(share_of(menu, tab_icon(1), TAB), 0.3);
  EXPECT_GT(share_of(menu, tab_icon(2), TAB), 0.3);
  EXPECT_LT(share_of(menu, tab_icon(3), TAB) + share_of(menu, tab_icon(3), CURRENT), 0.05);
  EXPECT_GT(share_of(down, tab_icon(0), TAB), 0.3);
  EXPECT_GT(share_of(down, tab_icon(1), CURRENT), 0.3);

  // The zoom bar: its frame and its fill, which grows as the zoom moves, then faded and hidden.
  const char* FILL = "rgb(255,160,0)";
  EXPECT_GT(share_of(z1, ZOOM_MARKER, "red"), 0.5);
  EXPECT_LT(share_of(z3, ZOOM_MARKER, "red"), 0.2);
  EXPECT_LT(share_of(back, ZOOM_MARKER, "red"), 0.2);
  EXPECT_LT(share_of(back, ZOOM_FILL, FILL), 0.05);
  EXPECT_GT(share_of(z2, ZOOM_FILL, FILL), share_of(z1, ZOOM_FILL, FILL) + 0.2);
  EXPECT_LT(share_of(z3, ZOOM_FILL, FILL), 0.05);
  // Half way through the fade the fill lets the picture through.
  EXPECT_LT(share_of(zf, ZOOM_FILL, FILL), share_of(z2, ZOOM_FILL, FILL) / 2);
  const hosttest::Cmd warm = run("convert '" + zf + "' -crop " + ZOOM_FILL.geometry() +
                                 " +repage -format '%[fx:mean.r-mean.b]' info:");
  EXPECT_GT(std::atof(warm.out.c_str()), 0.4) << "still there, dimmed";
  EXPECT_NE(r.out.find("3A Disable"), std::string::npos);
  // The picture zoomed: the scene's dark square across the middle row grows wider.
  auto dark = [](const std::string& png) {
    return std::atof(run("convert '" + png + "' -crop 320x1+0+120 +repage -colorspace Gray "
                         "-threshold 25% -negate -format '%[fx:mean*w]' info:")
                         .out.c_str());
  };
  EXPECT_GT(dark(z3), dark(back) * 1.3) << dark(back);

  // The recording made after the menu: a movie ffprobe reads.
  k.take_volume();
  // The second movie: the one recorded after the menu.
  const std::vector<std::string> movies = k.names("/DCIM/100MEDIA");
  ASSERT_EQ(movies.size(), 2u) << run("MTOOLS_SKIP_CHECK=1 mdir -/ -i " + k.part() + " ::/").out;
  const std::string movie = "/DCIM/100MEDIA/" + movies.back();
  const hosttest::Cmd probe =
      run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + k.copy_out(movie) + "'");
  EXPECT_EQ(probe.rc, 0) << probe.out;
  EXPECT_GT(std::atof(probe.out.c_str()), 1.0);
}

// With the advanced menu asked for on the boot line the encoder tab joins the recorder's tabs;
// the card pulled while the menu is open closes it, and the recorder shows "No Card" as it does
// without the menu.
TEST(CarMenu, AdvancedMenuThenTheCardPulledUnderIt) {
  Card k;
  const std::string menu = k.dir / "menu.png", pulled = k.dir / "pulled.png";
  const hosttest::Cmd r = k.cardv(
      "38s",
      "28s key REC\n32s key DEL\n33s capture panel " + menu + "\n34s sd-remove 0\n37s capture panel " +
          pulled + "\n",
      "--cmdline '" + std::string(sim::DEFAULT_CMDLINE) + " vireo=adv_menu_on'");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const char* TAB = "rgb(255,255,255)";
  for (int n : {1, 2, 3}) EXPECT_GT(share_of(menu, tab_icon(n), TAB), 0.3) << n;
  EXPECT_LT(share_of(menu, tab_icon(4), TAB), 0.05);
  const size_t removed = r.out.find("Card removed: D");
  ASSERT_NE(removed, std::string::npos);
  EXPECT_NE(r.out.find("Menu (4) stop", removed), std::string::npos);
  EXPECT_LT(share_of(pulled, MENU_FRAME, "rgb(40,40,40)"), 0.2);
  // The card-state box with its text.
  EXPECT_GT(share_of(pulled, Box{77, 62, 167, 30}, "rgb(30,30,30)"), 0.3);
  EXPECT_GT(share_of(pulled, Box{120, 105, 80, 28}, "white"), 0.05);
}

// This board's fixed lens through the run command: a whole start with live view moves no lens and
// runs no focus search, and a factory card's "cal af" ends NG with the calibration store's focus
// block as it was.
TEST(CarApps, FocusCalibrationRefusedForTheFixedLens) {
  Card k;
  ASSERT_EQ(k.cardv("6s", "").rc, 0);
  const std::vector<uint8_t> before = stored_object(k, 1);
  ASSERT_GE(before.size(), 0x800u);
  const std::string file = k.dir / "cal.txt";
  const std::string text = "cal af 1 2\r\n";
  hosttest::write_file(file, std::vector<uint8_t>(text.begin(), text.end()));
  k.take_volume();
  ASSERT_EQ(run("mcopy -o -i " + k.part() + " " + file + " ::/cal.txt").rc, 0);
  k.put_volume();
  const hosttest::Cmd r = k.again("40s", "20s sd-remove 0\n22s sd-insert 0 " + k.card() + "\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  size_t at = r.out.find("[CAL]execute cal site:1(af)");
  ASSERT_NE(at, std::string::npos) << tail(r.out);
  at = r.out.find("[NG]af calibration:", at);
  EXPECT_NE(at, std::string::npos) << tail(r.out);
  for (const char* none : {"Boundary", "Peak found", "Lens calibration fail", "GOTO 2m"})
    EXPECT_EQ(r.out.find(none), std::string::npos) << none;
  EXPECT_EQ(stored_object(k, 1), before);
}

// Formatting through the menu: the setup tab's Format item asks twice, formats the card with its
// progress box and reports; fsck.fat finds the new volume clean and it holds only the new, empty
// folders (the movies recorded before are gone). The card pulled while it formats and a card whose
// write-protect switch is on each end with their notice, and OK goes back to the recorder.
TEST(CarMenu, FormatThroughThePopup) {
  const Box TITLE{70, 54, 180, 18};      // the dialog's title bar
  const char* TITLE_BLUE = "rgb(51,52,142)";
  // Stop the recording, open the menu, the setup tab, down to Format, SET; "Yes" twice.
  auto keys = [](const std::string& dir, const std::string& mid) {
    return "28s key REC\n32s key DEL\n33s key DOWN\n34s key DOWN\n35s key L\n"
           "38s key SET\n39s capture panel " + dir + "/q1.png\n40s key UP\n41s key SET\n"
           "42s capture panel " + dir + "/q2.png\n43s key UP\n44s key SET\n" + mid +
           "50s capture panel " + dir + "/end.png\n51s key SET\n";
  };
  struct row {
    const char* name;
    const char* mid;  // scenario lines while it formats
    bool wp;
    const char* notice;
  } rows[] = {
      {"formatted", "44200ms capture panel %s/busy.png\n", false, "Format successful."},
      {"pulled", "44100ms sd-remove 0\n", false, "Card absent. Operation failed."},
      {"protected", "", true, ""},
  };
  for (const row& c : rows) {
    Card k;
    const std::string dir = k.dir / "";
    char mid[256];
    std::snprintf(mid, sizeof mid, c.mid, dir.c_str());
    if (c.wp) {
      ASSERT_EQ(k.cardv("6s", "").rc, 0);
    }
    // The formatted card is judged as the format left it, before the recorder records again.
    const bool formatted = std::string(c.name) == "formatted";
    const std::string until = formatted ? "50500ms" : "54s";
    const hosttest::Cmd r = c.wp ? k.again(until, keys(dir, mid), "", ",size=256M,wp")
                                 : k.cardv(until, keys(dir, mid));
    ASSERT_EQ(r.rc, 0) << tail(r.out);
    if (c.wp) {
      // A write-protected card is never formatted: the Menu hands the recorder its key instead
      // of asking.
      EXPECT_EQ(r.out.find("dialog: Format memory card?"), std::string::npos) << tail(r.out);
      EXPECT_NE(r.out.find("app_switch_to: returned to 20"), std::string::npos) << tail(r.out);
      continue;
    }
    const size_t q1 = r.out.find("dialog: Format memory card? -> Yes");
    ASSERT_NE(q1, std::string::npos) << c.name << tail(r.out);
    const size_t q2 = r.out.find("dialog: CAUTION ALL FILES WILL BE DELETED? -> Yes", q1);
    ASSERT_NE(q2, std::string::npos) << c.name;
    const size_t notice = r.out.find(std::string("dialog: ") + c.notice + " [OK]", q2);
    EXPECT_NE(notice, std::string::npos) << c.name << tail(r.out);
    for (const char* png : {"q1.png", "q2.png", "end.png"})
      EXPECT_GT(share_of(dir + png, TITLE, TITLE_BLUE), 0.3) << c.name << " " << png;
    if (!formatted) {
      const size_t ok = r.out.find(std::string("dialog: ") + c.notice + " -> OK", notice);
      EXPECT_NE(ok, std::string::npos) << c.name;
      EXPECT_NE(r.out.find("app_switch_to: returned to 20", ok), std::string::npos) << c.name;
      continue;
    }
    EXPECT_LT(r.out.find(".MP4 Opened"), q1) << "a movie recorded before";
    EXPECT_NE(r.out.find("busy: Processing...", q2), std::string::npos);
    EXPECT_GT(share_of(dir + "busy.png", TITLE, TITLE_BLUE), 0.3) << "the progress box";
    k.take_volume();
    const hosttest::Cmd fsck = run("fsck.fat -n " + k.part() + " 2>&1");
    EXPECT_FALSE(mwrig::damaged(fsck.out)) << fsck.out;
    EXPECT_EQ(fsck.rc, 0) << fsck.out;
    // Everything on the new volume: the two empty folders the recorder's root makes; the movies
    // recorded before the format are gone.
    const hosttest::Cmd all = run("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + k.part() + " ::/");
    EXPECT_EQ(all.out, "::/DCIM/\n::/MISC/\n") << all.out;
  }
}

// The setup tab's Time Setup: on a blank clock the pop-up starts at 2014; the year moved back,
// February chosen and the day moved down from the 1st lands on the month's last day: 29 in 2012,
// 28 in 2013. SET writes the clock: the next movie's date-named file follows, and the clock file
// of the run command keeps it into the next start.
TEST(CarMenu, TimeSettingLeapDays) {
  const Box BOX_EDGE{61, 40, 3, 150};  // the pop-up's box left of its rows
  struct row {
    const char* years_back;
    const char* prefix;
  } rows[] = {{"39s key UP\n40s key UP\n", "0229"}, {"40s key UP\n", "0228"}};
  for (const row& c : rows) {
    Card k;
    const std::string pop = k.dir / "time.png";
    const hosttest::Cmd r = k.cardv(
        "64s", "28s key REC\n32s key DEL\n33s key DOWN\n34s key DOWN\n"
               "37s key SET\n" + std::string(c.years_back) +
               "41s key L\n42s key DOWN\n43s key L\n44s key UP\n45s capture panel " + pop +
               "\n46s key SET\n47s key DEL\n49s key REC\n60s key REC\n");
    ASSERT_EQ(r.rc, 0) << tail(r.out);
    const size_t opened = r.out.find("app_switch_to: opened 7");
    ASSERT_NE(opened, std::string::npos) << tail(r.out);
    EXPECT_GT(share_of(pop, BOX_EDGE, "rgb(28,28,28)"), 0.8);
    const size_t movie = r.out.find(".MP4 Opened", opened);
    ASSERT_NE(movie, std::string::npos);
    const size_t name = r.out.rfind('\\', movie);
    EXPECT_EQ(r.out.substr(name + 1, 4), c.prefix) << r.out.substr(name, 30);
    // The next start records under the same date.
    const hosttest::Cmd again = k.again("20s", "");
    const size_t next = again.out.find(".MP4 Opened");
    ASSERT_NE(next, std::string::npos) << tail(again.out);
    EXPECT_EQ(again.out.substr(again.out.rfind('\\', next) + 1, 4), c.prefix);
  }
}

// Default setting from the setup tab: "Yes" stores the restore request (u32 0x78 = 1) in the
// chip's preference block at once, before the menu is left, and the next start brings the
// defaults back (the request cleared with them).
TEST(CarMenu, DefaultSettingStoredAtOnce) {
  Card k;
  e2e_prefs::store_loop_length(k.nand(), 1);
  const std::string notice = k.dir / "notice.png";
  const hosttest::Cmd r = k.again(
      "44s", "28s key REC\n32s key DEL\n33s key DOWN\n34s key DOWN\n35s key L\n36s key L\n"
             "39s key SET\n40s key UP\n41s key SET\n42s capture panel " +
                 notice + "\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  EXPECT_NE(r.out.find("dialog: Reset system settings to default values? -> Yes"), std::string::npos)
      << tail(r.out);
  EXPECT_NE(r.out.find("dialog: Will take effect after reboot. [OK]"), std::string::npos);
  EXPECT_GT(share_of(notice, Box{70, 54, 180, 18}, "rgb(51,52,142)"), 0.3) << "the notice";
  USER_PREF p{};
  std::vector<uint8_t> b = stored_object(k, 0, 0);
  ASSERT_EQ(b.size(), USER_PREF_SIZE);
  std::copy(b.begin(), b.end(), p.b.begin());
  EXPECT_EQ(p.u32(PREF_RESET), 1u);
  EXPECT_EQ(p.u8(PREF_RECYCLE), 1) << "no setting changed yet";
  const hosttest::Cmd next = k.again("8s", "");
  ASSERT_EQ(next.rc, 0) << tail(next.out);
  b = stored_object(k, 0, 0);
  ASSERT_EQ(b.size(), USER_PREF_SIZE);
  std::copy(b.begin(), b.end(), p.b.begin());
  EXPECT_EQ(p.u32(PREF_RESET), 0u);
  USER_PREF reset{USER_PREF_DEFAULT};
  app_pref_apply_reset_values(reset);
  EXPECT_EQ(p.u8(PREF_RECYCLE), reset.u8(PREF_RECYCLE)) << "the default loop length back";
}

namespace {

// The still-camera variant on the battery (no cable), as the still camera is used.
hosttest::Cmd dsc_run(const Card& k, const std::string& until, const std::string& scenario,
                      const std::string& extra = "") {
  const std::string scn = k.dir / "dsc.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(scenario.begin(), scenario.end()));
  return run(std::string(CARDV_BINARY) +
             " --cmdline 'mmc8=disable vireo=dsc_type vireo=dcf_type_cardv' --until " + until +
             " --scenario " + scn + " --nand " + k.nand() + " --card " + k.card() +
             ",size=256M --rtc " + (k.dir / "rtc") + " --console none --dsp-production small " +
             extra + " 2>&1");
}

}  // namespace

// File number in the still-camera recorder's Menu (the car recorder lists no such item): a movie
// recorded, then the setup tab's first item set to the other choice (L, SET) and the Menu left,
// which saves the block. The card's movies are deleted on the host; at the next start the next
// movie continues the numbers with "Serial" and begins them again with "Reset" (mdir).
TEST(CarMenu, FileNumberSerialOrResetAfterTheCardWasEmptied) {
  struct Row {
    const char* name;
    uint8_t stored;    // the choice before: the Menu moves to the other one
    const char* next;  // the number of the movie after the card was emptied
  } rows[] = {{"serial", 0, "0002"}, {"reset", 1, "0001"}};
  auto movies = [](const Card& k) {
    std::vector<std::string> m;
    for (const std::string& n : k.names("/DCIM/100MEDIA"))
      if (n.size() > 4 && n.substr(n.size() - 4) == ".MP4") m.push_back(n);
    return m;
  };
  for (const Row& c : rows) {
    SCOPED_TRACE(c.name);
    Card k;
    USER_PREF p{USER_PREF_DEFAULT};
    app_pref_apply_reset_values(p);
    p.set8(PREF_START_MODE, 1);
    p.set8(PREF_KEEP_FILE_IDS, c.stored);
    e2e_prefs::store_prefs(k.nand(), p);
    const hosttest::Cmd r = dsc_run(
        k, "30s",
        "12s key REC\n18s key REC\n21s key DEL\n22s key DOWN\n23s key DOWN\n24s key SET\n"
        "25s key L\n26s key SET\n27s key DEL\n");
    ASSERT_EQ(r.rc, 0) << tail(r.out);
    EXPECT_EQ(r.out.find("Fail to MW_DMF_"), std::string::npos) << tail(r.out);
    std::vector<uint8_t> b = stored_object(k, 0, 0);
    ASSERT_EQ(b.size(), USER_PREF_SIZE);
    EXPECT_EQ(b[PREF_KEEP_FILE_IDS], c.stored ? 0 : 1) << "the other choice stored";
    k.take_volume();
    const std::vector<std::string> first = movies(k);
    ASSERT_EQ(first.size(), 1u) << tail(r.out);
    EXPECT_NE(first[0].find("0001."), std::string::npos) << first[0];
    ASSERT_EQ(run("mdel -i " + k.part() + " '::/DCIM/100MEDIA/*'").rc, 0);
    k.put_volume();
    const hosttest::Cmd again = dsc_run(k, "22s", "12s key REC\n18s key REC\n");
    ASSERT_EQ(again.rc, 0) << tail(again.out);
    k.take_volume();
    const std::vector<std::string> next = movies(k);
    ASSERT_EQ(next.size(), 1u) << tail(again.out);
    EXPECT_NE(next[0].find(std::string(c.next) + "."), std::string::npos) << next[0];
  }
}

// The mode pages: the console opens page 56 over the stopped recorder and the panel shows its
// picture, "mode_menu00.jpg" of the ROM; DOWN moves to page 57, whose picture follows. Each
// capture against both pictures by ImageMagick's PSNR.
TEST(CarMenu, ModePagesShowTheirPictures) {
  Card k;
  const std::string p56 = k.dir / "p56.png", p57 = k.dir / "p57.png";
  const hosttest::Cmd r =
      k.cardv("36s", "26s key REC\n28s console t app switch 56\\r\n31s capture panel " + p56 +
                         "\n32s key DOWN\n35s capture panel " + p57 + "\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  EXPECT_NE(r.out.find("app_switch_to: replaced 56 by 57"), std::string::npos) << tail(r.out);
  auto psnr = [](const std::string& png, const char* picture) {
    const hosttest::Cmd c = run("compare -metric PSNR '" + png + "' '" CARDV_ROMFS_SRC "/" +
                                picture + "' null: 2>&1");
    return c.out.find("inf") == 0 ? 99.0 : std::atof(c.out.c_str());
  };
  EXPECT_GT(psnr(p56, "mode_menu00.jpg"), 40);
  EXPECT_LT(psnr(p56, "mode_menu01.jpg"), 30);
  EXPECT_GT(psnr(p57, "mode_menu01.jpg"), 40);
  EXPECT_LT(psnr(p57, "mode_menu00.jpg"), 30);
}

// Time Zone moves the clock the GPS sets: a track from 23:59:00 UTC on 31 December 2026 and the
// zone 0; the recording stopped, the setup tab's Time Zone (the twelfth row) raised to +3 with
// its slider, the Menu left; the movie recorded before is named at 23:59 UTC, the next one by the
// local time the next fix gave, 02:59 on 1 January (month, day, hour and minute before its number).
TEST(CarMenu, TimeZoneMovesTheGpsClock) {
  Card k;
  ASSERT_FALSE(make_track(k.dir, 90, [](int) { return 10.0; }).empty());
  USER_PREF p{USER_PREF_DEFAULT};
  app_pref_apply_reset_values(p);
  p.set8(PREF_GPS, 1);
  p.set8(PREF_TIME_ZONE, 0);
  e2e_prefs::store_prefs(k.nand(), p);
  std::string keys = "0s gps " + (k.dir / "track.nmea") + "\n28s key REC\n30s key DEL\n"
                     "31s key DOWN\n32s key DOWN\n";
  for (int i = 0; i < 11; ++i) keys += std::to_string(33000 + i * 500) + "ms key L\n";
  keys += "40s key SET\n41s key DOWN\n42s key DOWN\n43s key DOWN\n44s key SET\n45s key DEL\n"
          "48s key REC\n54s key REC\n";
  const hosttest::Cmd r = k.again("56s", keys);
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  std::vector<uint8_t> b = stored_object(k, 0, 0);
  ASSERT_EQ(b.size(), USER_PREF_SIZE);
  EXPECT_EQ(b[PREF_TIME_ZONE], 3) << tail(r.out);
  k.take_volume();
  const std::vector<std::string> movies = k.names("/DCIM/100MEDIA");
  ASSERT_FALSE(movies.empty());
  std::string names, zoned, utc;
  for (const std::string& m : movies) {
    names += m + " ";
    if (m.find(".MP4") == std::string::npos) continue;
    if (m.rfind("01010259_", 0) == 0) zoned = m;
    if (m.rfind("1231235", 0) == 0) utc = m;
  }
  EXPECT_FALSE(zoned.empty()) << names;
  EXPECT_FALSE(utc.empty()) << "the movie before, at UTC: " << names;
}

// The Contrast slider previews each step on the picture and DEL puts the stored contrast back:
// the DSP's colour matrix (its luma row, in the DSP trace) scaled by 66/64 and 68/64 for the two
// steps, then as before the slider. The Sharpness slider likewise: the sharpening's gains (32 and
// 16 at the middle level) become 48 and 64 for the two steps, 32 again after DEL.
TEST(CarMenu, ContrastSliderPreviewsThenCancelsInTheDspTrace) {
  Card k;
  const std::string trace = k.dir / "dsp.txt";
  const hosttest::Cmd r = k.cardv(
      "44s",
      "28s key REC\n30s key DEL\n31s key DOWN\n32s key L\n32500ms key L\n33s key L\n"
      "33500ms key L\n34s key SET\n35s key DOWN\n36s key DOWN\n38s key DEL\n38500ms key L\n"
      "39s key SET\n39500ms key DOWN\n40s key DOWN\n41s key DEL\n43s key DEL\n",
      "--dsp-trace " + trace);
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  EXPECT_NE(r.out.find("app_switch_to: opened 44"), std::string::npos) << tail(r.out);
  // The luma row of every colour matrix, with the board's time of the command (ms).
  const std::vector<uint8_t> raw = hosttest::read_file(trace);
  std::istringstream in(std::string(raw.begin(), raw.end()));
  std::vector<std::pair<double, std::vector<int>>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" rgb_to_yuv_setup ") == std::string::npos) continue;
    std::vector<int> y;
    for (int i = 0; i < 3; ++i) {
      const std::string key = "matrix_values[" + std::to_string(i) + "]=";
      const size_t at = line.find(key);
      y.push_back(at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size()));
    }
    rows.emplace_back(std::atof(line.c_str()), y);
  }
  std::vector<int> before;
  std::vector<std::vector<int>> after;  // distinct matrices from the slider on
  for (const auto& [ms, y] : rows) {
    if (ms < 34000) before = y;
    else if (after.empty() || after.back() != y) after.push_back(y);
  }
  ASSERT_EQ(before.size(), 3u);
  auto scaled = [&before](int c) {
    std::vector<int> v;
    for (int m : before) v.push_back(m * c / 64);
    return v;
  };
  const std::vector<std::vector<int>> want = {scaled(66), scaled(68), before};
  EXPECT_EQ(after, want);
  EXPECT_NE(r.out.find("app_switch_to: opened 45"), std::string::npos) << tail(r.out);
  // The sharpening's positive and negative gains, each change from the Sharpness slider on.
  std::istringstream sharp(std::string(raw.begin(), raw.end()));
  std::vector<std::pair<int, int>> gains;
  for (std::string line; std::getline(sharp, line);) {
    const size_t at = line.find("alpha_max_pos=");
    if (line.find(" luma_sharpeness_setup ") == std::string::npos || at == std::string::npos ||
        std::atof(line.c_str()) < 38600)
      continue;
    const std::pair<int, int> g{std::atoi(line.c_str() + at + 14),
                                std::atoi(line.c_str() + line.find("alpha_max_neg=") + 14)};
    if (gains.empty() || gains.back() != g) gains.push_back(g);
  }
  const std::vector<std::pair<int, int>> want_gains = {{32, 16}, {48, 24}, {64, 32}, {32, 16}};
  EXPECT_EQ(gains, want_gains);
}

// Refusals on the panel, in the still camera's video tab: Pre-recording with time lapse on gives
// "Please turn off time lapse." in the Menu's dialog (its title bar over the menu) and opens no
// list; OK closes it and the Menu is there again. Time lapse with dual streams on likewise.
TEST(CarMenu, RefusalsOnThePanel) {
  const Box TITLE{70, 54, 180, 18};
  const char* TITLE_BLUE = "rgb(51,52,142)";
  struct Row {
    const char* name;
    uint16_t pref;
    const char* keys;  // from the Menu's first tab to the refused item
    const char* message;
  } rows[] = {
      {"pre-recording under time lapse", 0x11, "32s key L\n33s key L\n",
       "Please turn off time lapse."},
      {"time lapse under dual streams", 0x12, "32s key L\n33s key L\n34s key L\n",
       "Please turn off dual stream."},
  };
  for (const Row& c : rows) {
    SCOPED_TRACE(c.name);
    Card k;
    USER_PREF p{USER_PREF_DEFAULT};
    app_pref_apply_reset_values(p);
    p.set8(PREF_START_MODE, 1);
    p.set8(c.pref, 1);
    e2e_prefs::store_prefs(k.nand(), p);
    const std::string refused = k.dir / "refused.png", back = k.dir / "back.png";
    const std::string keys = std::string("12s key REC\n18s key REC\n30s key DEL\n") + c.keys + "36s key SET\n37s capture panel " +
                             refused + "\n38s key SET\n39s capture panel " + back + "\n";
    const hosttest::Cmd r = dsc_run(k, "40s", keys);
    ASSERT_EQ(r.rc, 0) << tail(r.out);
    EXPECT_NE(r.out.find(std::string("dialog: ") + c.message + " [OK]"), std::string::npos)
        << tail(r.out);
    EXPECT_EQ(r.out.find("app_switch_to: opened 5"), std::string::npos) << "no list opened";
    EXPECT_GT(share_of(refused, TITLE, TITLE_BLUE), 0.3) << "the dialog's title bar";
    EXPECT_LT(share_of(back, TITLE, TITLE_BLUE), 0.1) << "closed by OK";
    EXPECT_GT(share_of(back, MENU_FRAME, "rgb(40,40,40)"), 0.6) << "the Menu again";
  }
}

// The print preview with a printer's "connected" event posted on the console (the board has no
// still-image class to post it): two photos copied onto the card with mtools; the preview opens
// the current one, DOWN the next, the zoom key held zooms in and SET back to the whole picture
// (PSNR against ImageMagick's scaling of each photo); DEL opens the Menu with only the two print
// tabs, whose rows name the printer's capabilities.
TEST(CarMenu, PrintPreviewShowsBrowsesAndZooms) {
  Card k;
  ASSERT_EQ(k.cardv("6s", "").rc, 0);
  const std::string pics[2] = {k.dir / "p1.jpg", k.dir / "p2.jpg"};
  const char* sources[2] = {"testsrc", "smptebars"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(run(std::string("ffmpeg -v error -y -f lavfi -i ") + sources[i] +
                  "=size=640x480 -frames:v 1 -pix_fmt yuvj420p '" + pics[i] + "'").rc, 0);
    ASSERT_EQ(run("convert '" + pics[i] + "' -resize '320x240!' '" + pics[i] + ".png'").rc, 0);
  }
  k.take_volume();
  run("mmd -i " + k.part() + " ::/DCIM/100MEDIA");
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(run("mcopy -i " + k.part() + " '" + pics[i] + "' ::/DCIM/100MEDIA/01010000_020" +
                  std::to_string(i + 1) + ".JPG").rc, 0);
  k.put_volume();
  const std::string d = k.dir / "";
  const hosttest::Cmd r = k.cardv(
      "47s", "20s key REC\n24s console t app switch 47\\r\n27s console t app hmi 0x00091002\\r\n"
             "31s capture panel " + d + "shown.png\n32s key DOWN\n35s capture panel " + d +
             "next.png\n36s console t app hmi 0xFFFE0008\\r\n36300ms console t app hmi "
             "0xFFFEA008\\r\n38s capture panel " + d + "zoom.png\n39s key SET\n41s capture panel " +
             d + "whole.png\n44s key DEL\n46s capture panel " + d + "menu.png\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  const size_t first = r.out.find("Start playing D:\\DCIM\\100MEDIA\\01010000_0202.JPG");
  EXPECT_NE(first, std::string::npos) << tail(r.out);
  EXPECT_NE(r.out.find("Start playing D:\\DCIM\\100MEDIA\\01010000_0201.JPG", first),
            std::string::npos);
  auto psnr = [](const std::string& a, const std::string& b) {
    const hosttest::Cmd c = run("compare -metric PSNR '" + a + "' '" + b + "' null: 2>&1");
    return c.out.find("inf") == 0 ? 99.0 : std::atof(c.out.c_str());
  };
  const std::string p1 = pics[0] + ".png", p2 = pics[1] + ".png";
  EXPECT_GT(psnr(d + "shown.png", p2), 25);
  EXPECT_LT(psnr(d + "shown.png", p1), 15);
  EXPECT_GT(psnr(d + "next.png", p1), 25);
  EXPECT_LT(psnr(d + "zoom.png", p1), 15) << "zoomed in";
  EXPECT_GT(psnr(d + "whole.png", p1), 25) << "SET: the whole picture again";
  EXPECT_NE(r.out.find("Menu (4) start"), std::string::npos);
  EXPECT_GT(share_of(d + "menu.png", MENU_FRAME, "rgb(40,40,40)"), 0.6);
  const char* TAB = "rgb(255,255,255)";
  EXPECT_GT(share_of(d + "menu.png", tab_icon(1), TAB), 0.3) << "the second print tab";
  EXPECT_LT(share_of(d + "menu.png", tab_icon(2), TAB), 0.05) << "no third tab";
}

namespace {

// The "pref" store (partition 0, instance 0) as the offline reader takes it out of the chip the
// run left: object 0's bytes and whether the store's record of it holds its CRC.
std::vector<uint8_t> stored_prefs(const Card& k, bool* crc_ok) {
  NFTL_INFO part{};
  mwrig::nand = open_nand(k.nand());
  EXPECT_TRUE(mwrig::nand);
  {
    mwrig::CardRig card(64 * mwrig::MiB);
    EXPECT_TRUE(card.rig->on_task([&] {
      for (int p = 0; p < NFTL_PARTS; ++p) nftl_api_init_lock(p);
      for (int i = 0; i < NVD_INSTANCES; ++i) nvd_init_lock(i);
      nvd_api_get_size(0, 0);
      nftl_api_get_info(0, &part);
    }));
  }
  mwrig::nand.reset();
  const std::string sectors = k.dir / "pref.img", obj = k.dir / "pref.bin";
  const hosttest::Cmd c = run(
      "python3 " NFTL_IMAGE_PY " sectors '" + k.nand() + "' 2048 64 64 " +
      std::to_string(part.trl_first) + " " + std::to_string(part.zones) + " " +
      std::to_string(part.phys_per_zone) + " " + std::to_string(part.log_per_zone) + " '" +
      sectors + "' && python3 " NFTL_IMAGE_PY " nvd-object '" + sectors + "' 0 0 '" + obj +
      "' && python3 " NFTL_IMAGE_PY " nvd '" + sectors + "' 0");
  EXPECT_EQ(c.rc, 0) << c.out;
  // The first object's record: {"size": ..., ..., "crc_ok": true}.
  const size_t first = c.out.find("\"objects\": [{");
  const size_t crc = c.out.find("\"crc_ok\": ", first);
  *crc_ok = first != std::string::npos && crc != std::string::npos &&
            c.out.compare(crc + 10, 4, "true") == 0;
  return hosttest::read_file(obj);
}

}  // namespace

namespace {

// A run of 16-bit stereo samples off a WAV file (its left channel), through sox.
std::vector<double> wav_left(const std::string& wav, const std::string& raw) {
  EXPECT_EQ(run("sox " + wav + " -t raw -e signed -b 16 -c 2 -r 48000 " + raw).rc, 0);
  const std::vector<uint8_t> b = hosttest::read_file(raw);
  std::vector<double> x;
  for (size_t i = 0; i + 4 <= b.size(); i += 4) x.push_back(int16_t(b[i] | b[i + 1] << 8));
  return x;
}

// The signal-to-noise ratio in dB of `got` against `ref` over ref[from, from + n), at the lag of
// `got` within [lo, hi) and the gain that match them best (the speaker plays at its volume).
double snr_db(const std::vector<double>& got, const std::vector<double>& ref, size_t from, size_t n,
              long lo, long hi) {
  double best = -1e9;
  if (from + n > ref.size()) return best;
  for (long lag = lo; lag < hi; ++lag) {
    if (lag < 0 || size_t(lag) + n > got.size()) continue;
    double gr = 0, gg = 0, rr = 0;
    for (size_t i = 0; i < n; ++i) {
      const double r = ref[from + i], g = got[size_t(lag) + i];
      gr += g * r;
      gg += g * g;
      rr += r * r;
    }
    if (gg <= 0 || rr <= 0) continue;
    best = std::max(best, 10 * std::log10(rr / std::max(rr - gr * gr / gg, 1.0)));
  }
  return best;
}

}  // namespace

// A new device set to one-minute loops through the Menu: the recording stopped, the menu key,
// two L to Recycle, SET opens its list at "2 min", R to "1 min", SET stores it, the menu key
// leaves the Menu (which saves the block), REC records again: the minutes after are movies of
// one minute each (ffprobe, ffmpeg); the chip's stored block holds the byte, its CRC whole. Two
// whole loops and the cut one show the choice; the ten-minute run of one-minute loops is the run
// command's own case.
TEST(CarMenu, OneMinuteLoopsChosenInTheMenu) {
  Card k;
  const std::string tabs = k.dir / "video_tab.png", list = k.dir / "list.png",
                    setup = k.dir / "setup_tab.png";
  const hosttest::Cmd r = k.cardv(
      "200s",
      "28s key REC\n32s key DEL\n33s capture panel " + tabs +
          "\n34s key L\n35s key L\n36s key SET\n37s capture panel " + list +
          "\n38s key R\n39s key SET\n40s key UP\n41s capture panel " + setup +
          "\n42s key DEL\n44s key REC\n185s usb-cable out\n",
      "", ",size=512M");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  EXPECT_NE(r.out.find("Menu (4) stop"), std::string::npos);
  bool crc_ok = false;
  const std::vector<uint8_t> block = stored_prefs(k, &crc_ok);
  ASSERT_EQ(block.size(), 512u);
  EXPECT_EQ(block[0xA5], 1) << "Recycle: 1 min";
  EXPECT_TRUE(crc_ok);

  k.take_volume();
  EXPECT_EQ(run("fsck.fat -n " + k.part() + " 2>&1").rc, 0);
  std::vector<std::string> movies;
  for (const std::string& n : k.names("/DCIM/100MEDIA"))
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".MP4") == 0) movies.push_back(n);
  // The short movie before the menu, two one-minute loops, the third cut by the ignition.
  ASSERT_GE(movies.size(), 4u) << run("MTOOLS_SKIP_CHECK=1 mdir -/ -i " + k.part() + " ::/").out;
  for (size_t i = 1; i < movies.size(); ++i) {
    SCOPED_TRACE(movies[i]);
    const std::string f = k.copy_out("/DCIM/100MEDIA/" + movies[i]);
    EXPECT_EQ(run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "");
    const double d = std::atof(
        run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + f).out.c_str());
    if (i + 1 < movies.size()) EXPECT_NEAR(d, 60.0, 0.5) << "a whole loop";
    else EXPECT_GT(d, 1.0);
  }
  // The panel: the video tab's rows and, after UP (the car recorder skips the photo tab), the
  // setup tab's, each row a white text on the Menu's dark frame.
  const Box ROW{60, 58, 240, 26};  // the second row
  for (const std::string& png : {tabs, setup}) {
    EXPECT_GT(share_of(png, ROW, "rgb(40,40,40)"), 0.3) << png;
    EXPECT_GT(share_of(png, ROW, "white"), 0.05) << png;
  }
}

// The resolution through the Menu: the recording stopped, the video tab's Resolution list moved
// to its next choice and stored, the Menu left and a movie recorded: the input and the output were
// set up again under the live view, the recorder's buffers fit the new bit rate and the movie has
// the new size (ffprobe), its whole length of pictures, and decodes whole; the card is clean.
TEST(CarMenu, ResolutionChangedThroughTheMenu) {
  Card k;
  const hosttest::Cmd r = k.cardv("56s",
                                  "28s key REC\n32s key DEL\n33s key SET\n34s key L\n35s key SET\n"
                                  "36s key DEL\n40s key REC\n52s key REC\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  EXPECT_EQ(r.out.find("over IAV buffer"), std::string::npos) << tail(r.out);
  EXPECT_EQ(r.out.find("did not report"), std::string::npos) << tail(r.out);
  k.take_volume();
  const hosttest::Cmd fsck = run("fsck.fat -n " + k.part() + " 2>&1");
  EXPECT_FALSE(mwrig::damaged(fsck.out)) << fsck.out;
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  std::vector<std::string> movies;
  for (const std::string& n : k.names("/DCIM/100MEDIA"))
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".MP4") == 0) movies.push_back(n);
  ASSERT_EQ(movies.size(), 2u);
  std::string size[2];
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(movies[i]);
    const std::string f = k.copy_out("/DCIM/100MEDIA/" + movies[i]);
    EXPECT_EQ(run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "");
    size[i] = run("ffprobe -v error -select_streams v -show_entries stream=width,height -of "
                  "csv=p=0 " + f).out;
    if (i == 1) {
      // Twelve seconds between the two keys, every picture of them (the DSP's own timer gives
      // fewer).
      const int frames = std::atoi(run("ffprobe -v error -count_packets -select_streams v "
                                       "-show_entries stream=nb_read_packets -of csv=p=0 " + f)
                                       .out.c_str());
      EXPECT_GT(frames, 10 * 29) << frames;
    }
  }
  // The small production makes pictures a quarter of each side: 720x480, then 1280x720.
  EXPECT_EQ(size[0], "180,120\n") << "the resolution the device starts with";
  EXPECT_EQ(size[1], "320,180\n") << "the list's next choice";
}

// The language through the Menu: the setup tab's second page in Russian (the device's first
// language), then Language set to English in its list: the page's texts change at once (the two
// panels differ where the rows' texts are, ImageMagick's compare), and leaving the Menu stores
// the language byte 0.
TEST(CarMenu, LanguageSwitchesTheTexts) {
  Card k;
  const std::string ru = k.dir / "ru.png", en = k.dir / "en.png";
  std::string keys = "28s key REC\n32s key DEL\n33s key UP\n";
  for (int i = 0; i < 7; ++i) keys += std::to_string(34000 + 500 * i) + "ms key L\n";
  keys += "38s capture panel " + ru + "\n39s key SET\n40s key R\n41s key SET\n42s capture panel " +
          en + "\n43s key DEL\n";
  const hosttest::Cmd r = k.cardv("46s", keys);
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  EXPECT_NE(r.out.find("language_set-----handling"), std::string::npos);
  const hosttest::Cmd diff = run("compare -metric AE '" + ru + "' '" + en + "' null: 2>&1");
  EXPECT_GT(std::atof(diff.out.c_str()), 500.0) << diff.out;
  bool crc_ok = false;
  const std::vector<uint8_t> block = stored_prefs(k, &crc_ok);
  ASSERT_EQ(block.size(), 512u);
  EXPECT_EQ(block[0x04], 0) << "English";
  EXPECT_TRUE(crc_ok);
}

// The playback road with its sound: a short drive recorded with the microphone on (hearing a
// tone), REC stops it, PLY_KEY opens the browser, SET opens the movie and SET plays it to its end.
// The speaker (--audio-out) carries the movie's sound as ffmpeg decodes it off the card: for the
// rest of the movie's length, matching ffmpeg's decode by its signal-to-noise ratio. The volume
// keys while it plays (L four steps down from the loudest, then R two up) set the speaker's
// level, judged by ffmpeg's volumedetect over a second before and after each.
TEST(CarApps, ThePlayedMovieSoundsInTheSpeaker) {
  Card k;
  e2e_prefs::store_loop_length(k.nand(), 1, [](USER_PREF& p) { p.set8(PREF_MIC, 1); });
  const std::string wav = k.dir / "speaker.wav";
  const hosttest::Cmd r =
      k.again("44s",
              "20s key REC\n24s key PLY_KEY\n28s key SET\n32s key SET\n35s key L\n"
              "35500ms key L\n36s key L\n36500ms key L\n38500ms key R\n39s key R\n",
              "--audio-in tone:997 --audio-out " + wav);
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  const size_t at = r.out.find("Start playing ");
  ASSERT_NE(at, std::string::npos) << tail(r.out);
  const size_t eol = r.out.find('\n', at);
  std::string name = r.out.substr(r.out.rfind('\\', eol) + 1, eol - r.out.rfind('\\', eol) - 1);
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
  k.take_volume();
  const std::string movie = k.copy_out("/DCIM/100MEDIA/" + name);
  const std::string raw = k.dir / "ref.raw";
  ASSERT_EQ(run("ffmpeg -v error -y -i " + movie + " -map 0:a -ac 2 -ar 48000 -f s16le " + raw).rc,
            0);
  const std::vector<uint8_t> b = hosttest::read_file(raw);
  std::vector<double> ref;
  for (size_t i = 0; i + 4 <= b.size(); i += 4) ref.push_back(int16_t(b[i] | b[i + 1] << 8));
  const double length = double(ref.size()) / 48000;
  ASSERT_GT(length, 3.0) << "a movie with its sound";
  const std::vector<double> got = wav_left(wav, k.dir / "speaker.raw");
  // The runs of sound in the speaker apart by more than 100 ms of silence: the last is the
  // movie's, as long as its sound.
  std::vector<std::pair<size_t, size_t>> bursts;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == 0) continue;
    if (bursts.empty() || i - bursts.back().second > 4800) bursts.emplace_back(i, i + 1);
    else bursts.back().second = i + 1;
  }
  ASSERT_FALSE(bursts.empty());
  // The movie opened paused on its first picture: SET plays it on, its sound from 600 ms on (the
  // point ahead of the picture where the sound is taken up again).
  const auto [from, to] = bursts.back();
  EXPECT_NEAR(double(to - from) / 48000, length - 0.6, 0.15) << tail(r.out);
  // A second of it against ffmpeg's decode of the same second of the movie, within a block's lag
  // (the speaker's ring may begin with a block of silence).
  EXPECT_GT(snr_db(got, ref, 48000 * 8 / 5, 48000, long(from + 48000 - 2048),
                   long(from + 48000 + 2048)),
            30.0)
      << tail(r.out);
  // The mean level (dB) of the speaker over a second from board time `second` (the WAV starts at
  // 0 s).
  auto level = [&](double second) {
    const hosttest::Cmd v = run("ffmpeg -v info -ss " + std::to_string(second) + " -t 1 -i " + wav +
                                " -af volumedetect -f null - 2>&1");
    const size_t p = v.out.find("mean_volume: ");
    EXPECT_NE(p, std::string::npos) << v.out;
    return p == std::string::npos ? 0.0 : std::atof(v.out.c_str() + p + 13);
  };
  // Each step is 7.5 dB of the codec's DAC (the loudest is 2 dB under full scale).
  const double loud = level(33.8), down = level(37.2), up = level(39.8);
  EXPECT_LT(down, loud - 10) << "four steps down: 15 dB";
  EXPECT_GT(up, down + 4) << "two steps up: 7.5 dB";
  EXPECT_LT(up, loud - 4);
}

// The video recorder's quick view (DOWN after a recording) opens the video player on the card's
// movies; with the core clock lowered under the 1080p decode's (the console's corefreq) every
// movie of the card, recorded at 1080p, is refused: the player walks them all, says "No valid
// files." and goes back to the recorder, which records again.
TEST(CarApps, QuickViewOfUnplayableMoviesSaysNoValidFiles) {
  Card k;
  e2e_prefs::store_loop_length(k.nand(), 1, [](USER_PREF& p) { p.set32(PREF_VIDEO_RES, 4); });
  const hosttest::Cmd r =
      k.again("46s",
              "20s key REC\n22s console t app switch 21\\r\n26s key REC\n32s key REC\n"
              "35s console corefreq 100000000\\r\n37s key DOWN\n42s key REC\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  const size_t player = r.out.find("replaced 21 by 27");
  ASSERT_NE(player, std::string::npos) << tail(r.out);
  const size_t none = r.out.find("No valid files.", player);
  ASSERT_NE(none, std::string::npos) << tail(r.out);
  EXPECT_NE(r.out.find("does not support 1080p/i decode", player), std::string::npos);
  EXPECT_EQ(r.out.find("Start playing", none), std::string::npos);
  const size_t back = r.out.find("replaced 27 by 21", none);
  ASSERT_NE(back, std::string::npos) << tail(r.out);
  EXPECT_NE(r.out.find("rec_video: record", back), std::string::npos) << "REC records again";
}
