// The car recorder's error roads and its two small applications through the run command: a
// card with "firmware.bin" asks for the update, which on "Yes" programs the flash and powers
// off, and with a corrupt file fails and leaves the device on and the flash as it was (judged by
// fwpack.py); a card pulled while recording stops the recording with the storage error and the
// card put back is mounted again; fsck.fat finds no damage (the pulled movie's clusters are only
// lost, as after a power cut).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "judge.h"
#include "mwrig.h"

namespace {

using hosttest::run;


struct Card {
  hosttest::TempDir dir;
  std::string card() const { return dir / "card.img"; }
  std::string nand() const { return dir / "nand.img"; }
  std::string part() const { return dir / "part.img"; }
  // The run command on this card and chip with the cable in from 0 s and `scenario` after it.
  hosttest::Cmd cardv(const std::string& until, const std::string& scenario) const {
    const std::string scn = dir / "drive.scn";
    const std::string text = "0s usb-cable in\n" + scenario;
    hosttest::write_file(scn, std::vector<uint8_t>(text.begin(), text.end()));
    hosttest::new_chip(nand());
    return run(std::string(CARDV_BINARY) + " --until " + until + " --scenario " + scn +
               " --nand " + nand() + " --card " + card() + ",size=256M --rtc " + (dir / "rtc") +
               " --console none --dsp-production small 2>&1");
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
  const hosttest::Cmd r =
      k.cardv("60s", "30s sd-remove 0\n40s sd-insert 0 " + k.card() + "\n");
  ASSERT_EQ(r.rc, 0) << tail(r.out);
  const size_t pulled = r.out.find("Card removed: D");
  ASSERT_NE(pulled, std::string::npos) << tail(r.out);
  EXPECT_NE(r.out.find("REC: STORAGE IO ERROR", pulled), std::string::npos);
  EXPECT_NE(r.out.find("Card inserted: D", pulled), std::string::npos) << "mounted again";
  k.take_volume();
  const hosttest::Cmd fsck = run("fsck.fat -n " + k.part() + " 2>&1");
  EXPECT_FALSE(mwrig::damaged(fsck.out)) << fsck.out;
}

}  // namespace
