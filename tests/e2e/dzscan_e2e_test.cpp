// The digital-zoom scan across resets, through the run command's supervisor: a card with a small
// table is kept while the board boots once per step. The scan is started at every boot, once the
// recorder shows live view, as the zoom-scan application starts it; the scenario makes the DSP hang
// at one row's window, so the scan's watchdog resets the board and the next boot marks that step
// hung and goes on after it, or take another row at half its rate, which the frame-rate monitor
// fails. The card is judged by fsck.fat after every boot, the status file by its bytes and the
// listing by gcc.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arch/le.h"
#include "e2e_prefs.h"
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

struct Scan {
  int rc = -1;
  std::string out, err;
  std::vector<std::string> fsck_after;  // one a boot
  std::vector<uint8_t> status, errors;
  std::string listing;
};

// A fresh scan of the table on a new card, run to its end with a DSP fault at one row's window.
Scan run_scan(const std::vector<dzoom_step_t>& rows, const std::string& fault, uint16_t at) {
  Scan r;
  const hosttest::TempDir dir;
  const std::string img = dir / "card.img";
  mwrig::make_card(img, 256 * mwrig::MiB);
  put(img, dir.path, "STATUS_20_1.BIN", fresh_status());
  put(img, dir.path, "TABLE_20_1.BIN", bytes_of(rows));
  hosttest::new_chip(dir / "nand.img");
  const std::string scn = dir / "fault.scn";
  const std::string line = "0s dsp " + fault + " " + std::to_string(rows[at].cap_w) + "x" +
                           std::to_string(rows[at].cap_h) + "\n";
  EXPECT_TRUE(hosttest::write_file(scn, {line.begin(), line.end()}));
  RunOptions opt;
  opt.until = 600 * sim::NS_PER_S;
  opt.console = ConsoleMode::None;
  opt.scenario = scn;
  opt.nand_image = dir / "nand.img";
  opt.dsp_production = sim::DspProduction::Small;
  opt.card.image = img;
  opt.card.speed = "instant";
  opt.card_ready = scan_at_boot;
  opt.after_boot = [&](unsigned) { r.fsck_after.push_back(mwrig::fsck(img)); };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.rc = supervise(opt);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  r.status = mwrig::mcopy(img, "STATUS_20_1.BIN");
  r.errors = mwrig::mcopy(img, "DZ_SCAN_STAT.BIN");
  const std::vector<uint8_t> h = mwrig::mcopy(img, "TABLE_20_1.H");
  r.listing.assign(h.begin(), h.end());
  return r;
}

// Step 0 is skipped and every other step tested in a boot of its own; a row the DSP hangs at ends
// its boot by the watchdog and is marked hung at the next, a row whose frames come at half the
// rate fails the zoom test on the frame-rate monitor's late frames (the chip reset by the scan) and
// is left failed. Step 2 is the first of every twenty to cool the chip first; 3A rests at each
// tested step. The card is clean after every boot, the listing compiles and holds the table.
TEST(DzScanAcrossResets, EveryStepItsOwnBootFaultyRowsMarkedAndTheListingCompiles) {
  struct Case {
    const char* fault;
    uint16_t at;
    uint8_t states[ROWS];
    size_t boots, resets, watchdog_resets;
    const char* left;     // the line of the faulty step's state in the boot after it
    const char* monitor;  // the frame-rate monitor's callback the fault sets off
  };
  const Case cases[] = {
      {"hang-window", HUNG_STEP,
       {DZS_VCAP_PASS, DZS_ZOOM_PASS, DZS_ZOOM_HANG, DZS_ZOOM_PASS}, 4, 2, 1, nullptr,
       "vdsp_lost callback"},
      {"drop-window", 1, {DZS_VCAP_PASS, DZS_ZOOM_FAIL, DZS_ZOOM_PASS, DZS_ZOOM_PASS}, 5, 4, 0,
       "###Should not enter!! TESTING_ZOOM_FAIL", "vdsp_late callback"},
  };
  const std::vector<dzoom_step_t> rows = table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const Scan r = run_scan(rows, c.fault, c.at);
    const std::string tail = r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("the firmware switched the power off"), std::string::npos) << r.err;
    EXPECT_EQ(r.fsck_after.size(), c.boots) << r.err;
    EXPECT_EQ(count_of(r.err, "chip reset: booting again"), c.resets) << r.err;
    EXPECT_EQ(count_of(r.err, "chip reset by the watchdog: booting again"), c.watchdog_resets)
        << r.err;
    for (size_t b = 0; b < r.fsck_after.size(); ++b)
      EXPECT_EQ(r.fsck_after[b], "") << "after boot " << b + 1;
    EXPECT_NE(r.out.find("Skip step 0, assume pass"), std::string::npos) << tail;
    size_t passed = 0;
    for (uint8_t s : c.states) passed += s == DZS_ZOOM_PASS;
    EXPECT_EQ(count_of(r.out, "###Should not enter!! TESTING_ZOOM_PASS"), passed) << tail;
    if (c.left) {
      EXPECT_EQ(count_of(r.out, c.left), 1u) << tail;
    }
    EXPECT_EQ(count_of(r.out, "Cooling chip for 10 secs, sec:10"), 1u);
    EXPECT_EQ(count_of(r.out, "3A Disable"), ROWS - 1u);
    EXPECT_NE(r.out.find(c.monitor), std::string::npos) << tail;
    EXPECT_NE(r.out.find("####Dzoom scan test done"), std::string::npos) << tail;

    std::vector<uint8_t> status = fresh_status();
    put_le16(status.data() + 2, ROWS);
    std::copy(std::begin(c.states), std::end(c.states), status.begin() + DZSCAN_STATUS_HEAD);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.errors.size(), (ROWS + 1u) * 6);

    EXPECT_EQ(count_of(r.listing, " // fr_error, "), size_t{ROWS}) << r.listing;
    for (const dzoom_step_t& row : rows)
      EXPECT_NE(r.listing.find("{\t" + std::to_string(row.ratio) + ",\t" +
                               std::to_string(row.cap_w) + ",\t" + std::to_string(row.cap_h) +
                               ","),
                std::string::npos)
          << r.listing;
    const hosttest::TempDir dir;
    const std::string source =
        "typedef struct __attribute__((packed)) { unsigned short ratio, cap_w, cap_h, start_x, "
        "start_y; unsigned char bayer; unsigned short col_start, row_start, col_size, row_size, "
        "blank_h, blank_v; unsigned char binning, status, readout; } dzoom_step_t;\n"
        "#define CUSTOM_DZ_MAX_NUMSTEPS " +
        std::to_string(ROWS - 1) + "\n" + r.listing;
    ASSERT_TRUE(hosttest::write_file(dir / "table.c", {source.begin(), source.end()}));
    const hosttest::Cmd gcc =
        hosttest::run("gcc -fsyntax-only -Wall -Werror -x c " + dir / "table.c");
    EXPECT_EQ(gcc.rc, 0) << gcc.out << r.listing;
  }
}

// The zoom-scan application booted by its start mode: the step file made with mcopy holds three
// scans, one run a boot with the chip reset after each, its results written back; the fourth boot
// finds K equal to N and prints only the end. A card without either step file says so and scans
// nothing.
TEST(DzScanApp, OneStepABootAcrossResetsThenOnlyTheEnd) {
  struct Case {
    bool steps;
    size_t boots;
    const char* said;
  };
  for (const Case& c : {Case{true, 4, "---------------------Ddzoom scan end-------------------------"},
                        Case{false, 1, "Dzoom scan file not exist"}}) {
    SCOPED_TRACE(c.said);
    const hosttest::TempDir dir;
    const std::string img = dir / "card.img";
    mwrig::make_card(img, 64 * mwrig::MiB);
    const std::vector<dzoom_step_t> one = {table()[0]};
    std::vector<uint8_t> steps = {3, 0};
    for (uint8_t l = 1; l <= 3; ++l) {
      std::vector<uint8_t> status(DZSCAN_STATUS_HEAD + 1, 0);
      put_le16(status.data(), 1);
      put(img, dir.path, ("STATUS_20_" + std::to_string(l) + ".BIN").c_str(), status);
      put(img, dir.path, ("TABLE_20_" + std::to_string(l) + ".BIN").c_str(), bytes_of(one));
      steps.insert(steps.end(), {INPUT_MODE, l, 0});
    }
    if (c.steps) put(img, dir.path, "DZSCAN.BIN", steps);
    e2e_prefs::store_loop_length(dir / "nand.img", 1, [](USER_PREF& p) { p.set8(PREF_START_MODE, 5); });
    RunOptions opt;
    opt.until = 120 * sim::NS_PER_S;
    opt.console = ConsoleMode::None;
    opt.nand_image = dir / "nand.img";
    opt.dsp_production = sim::DspProduction::Small;
    opt.card.image = img;
    opt.card.speed = "instant";
    size_t boots = 0;
    opt.after_boot = [&](unsigned) { ++boots; };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = supervise(opt);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string tail = out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(boots, c.boots) << err;
    EXPECT_EQ(count_of(err, "chip reset: booting again"), c.boots - 1) << err;
    EXPECT_EQ(count_of(out, c.said), 1u) << tail;
    // Every boot that finds the file says so, the last one before finding no step left.
    EXPECT_EQ(count_of(out, "---------------------Ddzoom scan to be started"), c.steps ? c.boots : 0)
        << tail;
    EXPECT_EQ(count_of(out, "####Dzoom scan test done"), c.boots - 1) << tail;
    EXPECT_EQ(mwrig::fsck(img), "");
    if (!c.steps) continue;
    const std::vector<uint8_t> done = {3, 3, INPUT_MODE, 1, 2, INPUT_MODE, 2, 2, INPUT_MODE, 3, 2};
    EXPECT_EQ(mwrig::mcopy(img, "DZSCAN.BIN"), done) << "each scan answered 0";
    for (const char* listing : {"TABLE_20_1.H", "TABLE_20_2.H", "TABLE_20_3.H"})
      EXPECT_FALSE(mwrig::mcopy(img, listing).empty()) << listing;
  }
}

// One scan of two rows in input mode `mode` through the application, from a card of 256 MiB with
// its status, table and step files; the recorder starts in the scan's own mode.
struct AppScan {
  int rc = 0;
  size_t boots = 0;
  std::string out, err, tail;
};
AppScan app_scan(const hosttest::TempDir& dir, const std::string& img, uint8_t mode,
                 const std::vector<uint8_t>& status, int64_t seconds) {
  mwrig::make_card(img, 256 * mwrig::MiB);
  const std::string tag = std::to_string(mode) + "_1";
  put(img, dir.path, ("STATUS_" + tag + ".BIN").c_str(), status);
  put(img, dir.path, ("TABLE_" + tag + ".BIN").c_str(), bytes_of({table()[0], table()[1]}));
  put(img, dir.path, "DZSCAN.BIN", {1, 0, mode, 1, 0});
  e2e_prefs::store_loop_length(dir / "nand.img", 1, [](USER_PREF& p) { p.set8(PREF_START_MODE, 5); });
  RunOptions opt;
  opt.until = seconds * sim::NS_PER_S;
  opt.console = ConsoleMode::None;
  opt.nand_image = dir / "nand.img";
  opt.dsp_production = sim::DspProduction::Small;
  opt.card.image = img;
  opt.card.speed = "instant";
  AppScan r;
  opt.after_boot = [&](unsigned) { ++r.boots; };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.rc = supervise(opt);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  r.tail = r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
  return r;
}

// The scan's record step through the application: a step file of one scan in a recording input
// mode (1) over two rows. Row 0 is skipped and row 1 tested in a boot of its own (zoomed, then a
// minute of recording), the scan answering 0 and the step file's result written back; the zoom-only
// mode of the cases above never reaches the recording.
TEST(DzScanApp, RecordStepPassesThroughTheApplication) {
  const hosttest::TempDir dir;
  const std::string img = dir / "card.img";
  constexpr uint8_t RECORD_MODE = 1;
  std::vector<uint8_t> status(DZSCAN_STATUS_HEAD + 2, 0);
  put_le16(status.data(), 2);
  const AppScan r = app_scan(dir, img, RECORD_MODE, status, 200);
  const std::string& out = r.out;
  const std::string& tail = r.tail;
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.boots, 3u) << r.err;
  EXPECT_EQ(count_of(out, "Skip step 0, assume pass"), 1u) << tail;
  EXPECT_EQ(count_of(out, "TESTING_RECORD_PASS"), 1u) << tail;
  EXPECT_EQ(count_of(out, "AVoffsync num:0, sec:60"), 1u) << tail;
  EXPECT_EQ(count_of(out, "Main window id:0 ,VOUT window id:1"), 2u) << tail;
  EXPECT_EQ(count_of(out, "---------------------Ddzoom scan end-------------------------"), 1u) << tail;
  EXPECT_EQ(mwrig::fsck(img), "");
  EXPECT_EQ(mwrig::mcopy(img, "DZSCAN.BIN"), (std::vector<uint8_t>{1, 1, RECORD_MODE, 1, 2}));
  std::vector<uint8_t> tested(DZSCAN_STATUS_HEAD + 2, 0);
  put_le16(tested.data(), 2);
  put_le16(tested.data() + 2, 2);
  tested[DZSCAN_STATUS_HEAD] = DZS_VCAP_PASS;
  tested[DZSCAN_STATUS_HEAD + 1] = DZS_RECORD_PASS;
  EXPECT_EQ(mwrig::mcopy(img, "STATUS_1_1.BIN"), tested);
}

// The still step through the application, in a boot of its own under the watchdog: a still-test
// input mode (21, which names no source of its own and runs on the sensor the recorder shows)
// skips row 0 and takes its still at row 1, which passes by the scan's look at the movie pipe's
// state. The picture is a JPEG on the card that ffmpeg decodes; the step file's result is written
// back, the status file holds the passed states, and the listing carries no frame-rate columns.
TEST(DzScanApp, StillStepPassesInItsOwnBootUnderTheWatchdog) {
  constexpr uint8_t STILL_MODE = 21;
  const hosttest::TempDir dir;
  const std::string img = dir / "card.img";
  std::vector<uint8_t> status(DZSCAN_STATUS_HEAD + 2, 0);
  put_le16(status.data(), 2);
  const AppScan r = app_scan(dir, img, STILL_MODE, status, 100);
  const std::string& out = r.out;
  const std::string& tail = r.tail;
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.boots, 3u) << r.err;
  EXPECT_EQ(count_of(r.err, "chip reset by the watchdog"), 0u) << r.err;
  EXPECT_EQ(count_of(out, "qova_img_select_video_source: unknown video source"), 0u) << tail;
  EXPECT_EQ(count_of(out, "TESTING_STILL_PASS"), 1u) << tail;
  EXPECT_EQ(count_of(out, "Unknow flow!!!"), 0u) << tail;
  EXPECT_EQ(count_of(out, "---------------------Ddzoom scan end-------------------------"), 1u);
  EXPECT_EQ(mwrig::fsck(img), "");
  EXPECT_EQ(mwrig::mcopy(img, "DZSCAN.BIN"), (std::vector<uint8_t>{1, 1, STILL_MODE, 1, 2}));
  std::vector<uint8_t> passed = status;
  put_le16(passed.data() + 2, 2);
  passed[DZSCAN_STATUS_HEAD] = DZS_VCAP_PASS;
  passed[DZSCAN_STATUS_HEAD + 1] = DZS_STILL_PASS;
  EXPECT_EQ(mwrig::mcopy(img, "STATUS_21_1.BIN"), passed);
  const std::vector<uint8_t> h = mwrig::mcopy(img, "TABLE_21_1.H");
  const std::string listing(h.begin(), h.end());
  EXPECT_NE(listing.find("dzoom_table_custom"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(" // fr_error, "), std::string::npos) << listing;
  const std::vector<uint8_t> jpeg = mwrig::mcopy(img, "DCIM/100MEDIA/01010000_0001.JPG");
  ASSERT_TRUE(hosttest::write_file(dir / "still.jpg", jpeg));
  EXPECT_EQ(hosttest::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                          dir / "still.jpg").out,
            "mjpeg\n");
  const hosttest::Cmd dec =
      hosttest::run("ffmpeg -v error -i " + dir / "still.jpg" + " -f null - 2>&1");
  EXPECT_EQ(dec.rc, 0);
  EXPECT_EQ(dec.out, "");
}

}  // namespace
