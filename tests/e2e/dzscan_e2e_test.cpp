// The digital-zoom scan across resets, through the run command's supervisor: a card with a small
// table is kept while the board boots once per step. The scan is started at every boot, once the
// recorder shows live view, as the zoom-scan application starts it; the scenario makes the DSP hang
// at one row's window, so the scan's watchdog resets the board and the next boot marks that step
// hung and goes on after it. The card is judged by fsck.fat after every boot, the status file by
// its bytes and the listing by gcc.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch/le.h"
#include "host.h"
#include "image/img_dzscan.h"
#include "image/img_state.h"
#include "kernel.h"
#include "mw/mw.h"
#include "mwrig.h"
#include "printk.h"
#include "rct.h"
#include "supervisor.h"

namespace {

constexpr uint8_t INPUT_MODE = 20, OUTPUT_MODE = 1;  // the zoom test alone, a minute a step
// Four rows inside every read-out of the sensor, each window of its own size.
constexpr uint16_t ROWS = 4;
constexpr uint16_t HUNG_STEP = 2;

std::vector<dzoom_step_t> table() {
  std::vector<dzoom_step_t> rows;
  for (uint16_t k = 0; k < ROWS; ++k) {
    const uint16_t w = static_cast<uint16_t>(960 - 64 * k), h = static_cast<uint16_t>(540 - 36 * k);
    rows.push_back(dzoom_step_t{static_cast<uint16_t>(1000 * 960 / w), w, h,
                                static_cast<uint16_t>(32 * k), static_cast<uint16_t>(90 + 18 * k),
                                1, 0, 0, 960, 720, 1300, 750, 0, 6, 4});
  }
  return rows;
}

std::vector<uint8_t> bytes_of(const std::vector<dzoom_step_t>& rows) {
  const auto* b = reinterpret_cast<const uint8_t*>(rows.data());
  return {b, b + rows.size() * sizeof(dzoom_step_t)};
}

std::vector<uint8_t> fresh_status() {
  std::vector<uint8_t> f(DZSCAN_STATUS_HEAD + ROWS, 0);
  put_le16(f.data(), ROWS);
  return f;
}

void put(const std::string& img, const std::string& dir, const char* name,
         const std::vector<uint8_t>& bytes) {
  const std::string src = dir + "/src.bin";
  ASSERT_TRUE(hosttest::write_file(src, bytes));
  const hosttest::Cmd r = hosttest::run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(img) +
                                        " " + src + " ::" + name);
  ASSERT_EQ(r.rc, 0) << r.out;
}

// The boot's share of the scan: once live view runs, 0xB60008F0 as the zoom-scan application
// sends it; a finished scan switches the board off.
void scan_at_boot() {
  for (int i = 0; i < 600 && !(img_st.mode == IMG_MODE_VIDEO && img_st.frames_in_mode() > 30); ++i)
    dly_tsk(100);
  const uint8_t rec[3] = {INPUT_MODE, OUTPUT_MODE, 0};
  const int32_t rc = AMP_sensor_img_cmd(0xB60008F0, reinterpret_cast<uintptr_t>(rec), 0);
  printk("dzscan e2e: the scan answered %d", static_cast<int>(rc));
  if (rc == 0) rct_power_off();
}

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(DzScanAcrossResets, EveryStepItsOwnBootAHungStepMarkedAndTheListingCompiles) {
  const hosttest::TempDir dir;
  const std::string img = dir / "card.img";
  mwrig::make_card(img, 256 * mwrig::MiB);
  const std::vector<dzoom_step_t> rows = table();
  put(img, dir.path, "STATUS_20_1.BIN", fresh_status());
  put(img, dir.path, "TABLE_20_1.BIN", bytes_of(rows));
  ASSERT_TRUE(hosttest::new_chip(dir / "nand.img"));
  const std::string scn = dir / "hang.scn";
  const dzoom_step_t& bad = rows[HUNG_STEP];
  const std::string hang = "0s dsp hang-window " + std::to_string(bad.cap_w) + "x" +
                           std::to_string(bad.cap_h) + "\n";
  ASSERT_TRUE(hosttest::write_file(scn, {hang.begin(), hang.end()}));

  RunOptions opt;
  opt.until = 600 * sim::NS_PER_S;
  opt.console = ConsoleMode::None;
  opt.scenario = scn;
  opt.nand_image = dir / "nand.img";
  opt.dsp_production = sim::DspProduction::Small;
  opt.card.image = img;
  opt.card.speed = "instant";
  opt.card_ready = scan_at_boot;
  std::vector<std::string> fsck_after;
  opt.after_boot = [&](unsigned) { fsck_after.push_back(mwrig::fsck(img)); };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int rc = supervise(opt);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0) << err;

  // Step 0 is skipped, steps 1 and 3 pass a boot each, step 2 hangs the DSP: four boots, the third
  // ended by the watchdog.
  EXPECT_NE(err.find("the firmware switched the power off"), std::string::npos) << err;
  EXPECT_EQ(fsck_after.size(), 4u) << err;
  EXPECT_EQ(count_of(err, "chip reset: booting again"), 2u) << err;
  EXPECT_NE(err.find("chip reset by the watchdog: booting again (boot 4)"), std::string::npos)
      << err;
  EXPECT_NE(err.find("dsp: the capture window " + std::to_string(bad.cap_w) + "x" +
                     std::to_string(bad.cap_h)),
            std::string::npos)
      << err;
  for (size_t b = 0; b < fsck_after.size(); ++b)
    EXPECT_EQ(fsck_after[b], "") << "after boot " << b + 1;
  EXPECT_NE(out.find("Skip step 0, assume pass"), std::string::npos);
  EXPECT_EQ(count_of(out, "###Should not enter!! TESTING_ZOOM_PASS"), 2u)
      << "steps 1 and 3: " << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  EXPECT_NE(out.find("numsteps:4 curr_test_step:2"), std::string::npos) << "the hung boot's";
  // Step 2 is the first of every twenty to cool the chip first; each tested step rests 3A while
  // the zoom moves; the frame-rate monitor's callbacks count the hung DSP's lost frames.
  EXPECT_EQ(count_of(out, "Cooling chip for 10 secs, sec:10"), 1u);
  EXPECT_EQ(count_of(out, "3A Disable"), 3u);
  EXPECT_NE(out.find("vdsp_lost callback"), std::string::npos);
  EXPECT_NE(out.find("####Dzoom scan test done"), std::string::npos);

  std::vector<uint8_t> status = fresh_status();
  put_le16(status.data() + 2, ROWS);
  const uint8_t states[ROWS] = {DZS_VCAP_PASS, DZS_ZOOM_PASS, DZS_ZOOM_HANG, DZS_ZOOM_PASS};
  std::copy(std::begin(states), std::end(states), status.begin() + DZSCAN_STATUS_HEAD);
  EXPECT_EQ(mwrig::mcopy(img, "STATUS_20_1.BIN"), status);
  EXPECT_EQ(mwrig::mcopy(img, "DZ_SCAN_STAT.BIN").size(), (ROWS + 1u) * 6);

  const std::vector<uint8_t> h = mwrig::mcopy(img, "TABLE_20_1.H");
  const std::string listing(h.begin(), h.end());
  EXPECT_EQ(count_of(listing, " // fr_error, "), size_t{ROWS}) << listing;
  for (const dzoom_step_t& r : rows)
    EXPECT_NE(listing.find("{\t" + std::to_string(r.ratio) + ",\t" + std::to_string(r.cap_w) +
                           ",\t" + std::to_string(r.cap_h) + ","),
              std::string::npos)
        << listing;
  const std::string source =
      "typedef struct __attribute__((packed)) { unsigned short ratio, cap_w, cap_h, start_x, "
      "start_y; unsigned char bayer; unsigned short col_start, row_start, col_size, row_size, "
      "blank_h, blank_v; unsigned char binning, status, readout; } dzoom_step_t;\n"
      "#define CUSTOM_DZ_MAX_NUMSTEPS " +
      std::to_string(ROWS - 1) + "\n" + listing;
  ASSERT_TRUE(hosttest::write_file(dir / "table.c", {source.begin(), source.end()}));
  const hosttest::Cmd gcc =
      hosttest::run("gcc -fsyntax-only -Wall -Werror -x c " + dir / "table.c");
  EXPECT_EQ(gcc.rc, 0) << gcc.out << listing;
}

}  // namespace
