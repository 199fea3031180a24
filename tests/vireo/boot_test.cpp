// The application's start on the run command's board: the start-up lines in their order, the
// boot application by cable and input, the battery check, and a board that stays up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host.h"

namespace {

struct Board {
  hosttest::TempDir dir;
  std::string out;
  Board(const std::string& scenario, const std::string& args = "--until 4s") {
    std::string cmd = CARDV_BINARY " --card none --nand '" + dir / "nand.img" + "' " + args;
    if (!scenario.empty()) {
      hosttest::write_file(dir / "s.txt", std::vector<uint8_t>(scenario.begin(), scenario.end()));
      cmd += " --scenario '" + dir / "s.txt" + "'";
    }
    // The application's lines after its first go to the log ring only: the tap keeps them.
    const std::string tap = dir / "tap.txt";
    const auto r = hosttest::run(cmd + " --console none --log-tap '" + tap + "'");
    EXPECT_EQ(r.rc, 0) << r.out;
    const auto t = hosttest::read_file(tap);
    out = std::string(t.begin(), t.end()) + r.out;
  }
  bool has(const char* s) const { return out.find(s) != std::string::npos; }
};

void in_order(const std::string& out, std::initializer_list<const char*> lines) {
  size_t at = 0;
  for (const char* l : lines) {
    const size_t found = out.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n" << out;
    at = found + std::strlen(l);
  }
}

TEST(Boot, StartUpLinesInOrderAndTheBoardStaysUp) {
  Board r("");
  in_order(r.out,
           {"Host control manager ready", "@@@@@@@@@@@@@@@  Vireo start to init  --- ",
            "User preference didn't exist", "Save default preference", "Re-load default preference",
            "val == 1023 AMP_check_usb_cable = 0", "sys_status.pref->volume\t= 64 ",
            "boot picture Z:\\Halvorn1.jpg: no player, skipped", "Recorder (20) start",
            "@@@@@@@@@@@@@@@@@@@@  Vireo boot DSP  --- ",
            "@@@@@@@@@@@@@@@  Vireo start to handle messages  --- ",
            "[board] power off after 4.000 s of simulated time"});
}

struct BootCase {
  const char* name;
  const char* scenario;
  const char* line;    // what must be printed
  const char* absent;  // what must not be (null: nothing)
};

const BootCase CASES[] = {
    {"CableGivesUsbMenu", "0s usb-cable in\n", "USB menu (1) start", "Recorder (20) start"},
    {"NoCableGivesCarRecorder", "", "Recorder (20) start", "USB menu (1) start"},
    {"Battery694PowersOff", "0s adc 1 694\n", "val == 694 AMP_check_usb_cable = 0",
     "Vireo boot DSP"},
    {"Battery695Boots", "0s adc 1 695\n", "Recorder (20) start", "power off after 0"},
    {"Battery694WithCableBoots", "0s adc 1 694\n0s usb-cable in\n", "USB menu (1) start", nullptr},
};

class BootApp : public testing::TestWithParam<BootCase> {};

TEST_P(BootApp, Table) {
  const BootCase& c = GetParam();
  Board r(c.scenario);
  EXPECT_TRUE(r.has(c.line)) << c.line << "\n" << r.out;
  if (c.absent) {
    EXPECT_FALSE(r.has(c.absent)) << c.absent << "\n" << r.out;
  }
  if (std::string(c.name) == "Battery694PowersOff") {
    EXPECT_FALSE(r.has("[board] power off after 4.000 s")) << r.out;
  } else {
    EXPECT_TRUE(r.has("[board] power off after 4.000 s")) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Boot, BootApp, testing::ValuesIn(CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Boot, AppDisabledStartsNoTask) {
  Board r("", "--until 3s --cmdline 'vireo=cardv_type app=disable'");
  EXPECT_FALSE(r.has("Host control manager ready")) << r.out;
}

}  // namespace
