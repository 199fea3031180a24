// The main task's bring-up on the full image: which steps run for a boot command line, in which
// order, what the console shows, and that nothing follows once the main task has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include "match.h"
#include <string>
#include <vector>

#include "sim/board.h"
#include "system.h"
#include "tools.h"
#include "version.h"

namespace {

std::vector<std::string> steps;

std::vector<std::string> boot_trace(const std::string& cmdline, std::string* tap = nullptr) {
  steps.clear();
  main_task_step_hook = [](const char* s) { steps.emplace_back(s); };
  sim::BoardConfig cfg;
  cfg.cmdline = cmdline;
  {
    sim::Board board(cfg);
    board.power_on();
    EXPECT_EQ(board.run_until(2 * sim::NS_PER_S), sim::Stop::TimeReached);
    EXPECT_EQ(board.bus_errors(), 0u);
    if (tap) *tap = board.log_tap();
  }
  main_task_step_hook = nullptr;
  return steps;
}

// Every step in the build, in its order.
const std::vector<std::string> ALL_STEPS = {
    "set_tsk_name",    "fp_traps_init", "def_exc",         "chg_pri",    "version_init",
    "board_clock_setup", "rtksys_init", "banner",          "mem_map_print", "cpu_id_print",
    "cmd_static_link", "peripheral_init", "swdog_init",    "ui",         "board_ui_start",
    "storage_init",    "ucld_init",       "usb_start",       "rct_usb_phy_off", "aud_init",  "iav_init",
    "mw_startup",      "hcm_init",      "qovsh",           "md_init",
};

std::vector<std::string> without(const std::vector<std::string>& skipped) {
  std::vector<std::string> out;
  for (const std::string& s : ALL_STEPS)
    if (std::find(skipped.begin(), skipped.end(), s) == skipped.end()) out.push_back(s);
  return out;
}

struct TraceCase {
  const char* cmdline;
  std::vector<std::string> expected;
};

class BringUpTrace : public testing::TestWithParam<TraceCase> {};

TEST_P(BringUpTrace, StepsInOrder) {
  const TraceCase& c = GetParam();
  EXPECT_EQ(boot_trace(c.cmdline), c.expected) << "command line: '" << c.cmdline << "'";
}

// The steps whose subsystems exist so far.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, BringUpTrace,
    testing::Values(TraceCase{sim::DEFAULT_CMDLINE, ALL_STEPS},
                    TraceCase{"", ALL_STEPS},
                    TraceCase{"iav=disable", without({"iav_init", "mw_startup", "hcm_init"})},
                    TraceCase{"mw=disable", without({"mw_startup"})},
                    TraceCase{"app=disable", without({"hcm_init", "md_init"})},
                    TraceCase{"audio=disable", without({"aud_init"})},
                    TraceCase{"qovsh=disable", without({"qovsh"})},
                    TraceCase{"ui=disable", without({"ui", "board_ui_start"})},
                    TraceCase{"usb=disable,x", without({"usb_start", "rct_usb_phy_off"})},
                    TraceCase{"usb=x usb=disable", without({"usb_start", "rct_usb_phy_off"})},
                    TraceCase{"usb=enable", ALL_STEPS},
                    TraceCase{"usb=Disable", ALL_STEPS},
                    TraceCase{"test=disable", without({"cmd_static_link"})},
                    TraceCase{"test=x,disable usb=disable iav=disable",
                              without({"cmd_static_link", "usb_start", "rct_usb_phy_off", "iav_init",
                                       "mw_startup", "hcm_init"})}));

TEST(BringUp, BannerNamesTheBuild) {
  std::string tap;
  boot_trace(sim::DEFAULT_CMDLINE, &tap);
  version_init();
  const std::string built = std::string("Built: ") + version_get("zozavi") + "\n\r\n";
  const size_t branch = tap.find("----\r\nBranch: HEAD\r\n" + built + "Memory Usage:\r\n");
  EXPECT_NE(branch, std::string::npos) << tap;
}

std::string run_cardv(const std::string& args, const std::string& nand) {
  // Without a card: the first run that makes the default card says so, the next do not.
  const fstest::Cmd r = fstest::run(CARDV_BINARY " --card none --nand '" + nand + "' " + args);
  EXPECT_EQ(r.rc, 0);
  return r.out;
}

TEST(BringUp, RunCommandBootsToTheEndOfTheMainTask) {
  // Every boot writes to the chip (drive A: and the translation layer's records), and what it
  // finds there sets how long the next boot takes: both runs start from copies of one chip.
  fstest::TempDir dir;
  const std::string chip = dir / "nand.img", first = dir / "first.img", second = dir / "second.img";
  run_cardv("--until 1s", chip);
  std::filesystem::copy_file(chip, first);
  std::filesystem::copy_file(chip, second);
  const std::string out = run_cardv("--until 7s", first);
  const char* const lines[] = {
      "System software running on the RTK uITRON 4.0 real-time kernel\r\n",
      "Branch: HEAD\r\n",
      "Built: ",
      "Memory Usage:\r\n",
      "fios/dma:           0xc0000000 - 0xc007ffff [0x00080000]\r\n",
      "rtos + app:         0xc0100000 - 0xc074ffff [0x00650000]\r\n",
      "cached heap:        0xc0760000 - 0xc349ffff [0x02d40000]\r\n",
      "non-cached heap:    0xc34a0000 - 0xc34fffff [0x00060000]\r\n",
      "dsp:                0xc3500000 - 0xc7ffffff [0x04b00000]\r\n",
      "total memory: 0x08000000\r\n",
      "cache id part number: 0x926\r\n",
      "cache type d-cache size: 16 KB\r\n",
      "cache type i-cache line size: 32 byte\r\n",
      "Initialize SCM\r\n",
      "Initialize STK task\r\n",
      "Initialize debou task\r\n",
  };
  size_t at = 0;
  for (const char* l : lines) {
    const size_t found = out.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n" << out;
    at = found + std::strlen(l);
  }
  // The main task ends within three seconds (its start-script step waits one, and the boot
  // programs and the sensor's start come first), leaving the shell's prompt: from then on the
  // console says nothing more until the simulated time runs out.
  const std::string tail = "[board] power off after 7.000 s of simulated time\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  const std::string first_second = run_cardv("--until 6s", second);
  EXPECT_NE(first_second.find("qovsh ;)"), std::string::npos);
  const std::string tail1 = "[board] power off after 6.000 s of simulated time\n";
  ASSERT_GE(first_second.size(), tail1.size());
  EXPECT_EQ(first_second.substr(first_second.size() - tail1.size()), tail1);
  // The application's time stamps depend on what the NAND image held when the run began.
  // The image manager's frame-divider word carries a record's address where the recorder reads a
  // pipe number, which it refuses naming the number: the address differs from run to run.
  const auto unstamped = [](const std::string& s) {
    return hosttest::regex_replace(hosttest::regex_replace(s, hosttest::regex(" --- [0-9]+"), " --- N"),
                              hosttest::regex("Pipeline -?[0-9]+ is not active"), "Pipeline P is not active");
  };
  // Once the car recorder has reached live view (after the start-up's picture) its ticks and the
  // frame monitor go on in time: the runs agree up to there.
  const auto until_live_view = [](const std::string& s, size_t end) {
    const size_t live = s.find("Vireo boot to preview");
    return s.substr(0, std::min(end, live));
  };
  EXPECT_EQ(unstamped(until_live_view(out, out.size() - tail.size())),
            unstamped(until_live_view(first_second, first_second.size() - tail1.size())));
}

}  // namespace

namespace {

// The DSP model's run options: the trace file is kept (made at power-on), a production mode
// other than full, small or replay is refused.
TEST(BringUp, DspRunOptions) {
  fstest::TempDir dir;
  const std::string trace = dir.file("dsp.trace");
  const fstest::Cmd ok = fstest::run(CARDV_BINARY + hosttest::own_nand_option() + " --card none --until 1s --dsp-production small --dsp-trace " + trace);
  EXPECT_EQ(ok.rc, 0) << ok.out;
  EXPECT_TRUE(std::filesystem::exists(trace));
  const fstest::Cmd bad = fstest::run(CARDV_BINARY + hosttest::own_nand_option() + " --card none --until 1s --dsp-production fast");
  EXPECT_EQ(bad.rc, 2);
  EXPECT_NE(bad.out.find("--dsp-production takes full, small or replay, not 'fast'"), std::string::npos) << bad.out;
}

}  // namespace
