// The application's start on the run command's board: the start-up lines in their order, the
// boot application by cable and input, the battery check, and a board that stays up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host.h"

namespace {

// Runs the application binary once, in the constructor, and keeps what it printed in `out`, so the
// tests only search that text. The flash image, the scenario and the log tap of one run all sit in
// `dir`.
struct Board {
  hosttest::TempDir dir;
  std::string out;
  // `args` replaces the default as a whole: a caller that passes its own options must give
  // `--until` again, as the callers with `--until 5500ms` do. An empty scenario adds no scenario
  // option at all.
  Board(const std::string& scenario, const std::string& args = "--until 6s") {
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
    // The whole tap comes before the process output, so the order in this text is true to time
    // only within each of the two. A string found only in the process output has to come after the
    // tap's strings in an `in_order` list.
    out = std::string(t.begin(), t.end()) + r.out;
  }
  bool has(const char* s) const { return out.find(s) != std::string::npos; }
};

// Looks for each string from the end of the one before, so other output may stand between them and
// a string listed twice needs two occurrences. ASSERT leaves only this helper at the first miss;
// the calling test goes on.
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
            "(G-Blending Buffer) Remain HEAP_MPLID", "val == 1023 AMP_check_usb_cable = 0",
            "sys_status.pref->volume\t= 64 ", "AMP_play_open--app_init",
            "Recorder (20) start", "@@@@@@@@@@@@@@@@@@@@  Vireo boot DSP  --- ",
            "@@@@@@@@@@@@@@@  Vireo start to handle messages  --- ",
            "[board] power off after 6.000 s of simulated time"});
}

struct BootCase {
  const char* name;
  const char* scenario;
  const char* line;    // what must be printed
  const char* absent;  // what must not be (null: nothing)
};

// 694 and 695 are the two sides of the battery limit without a cable, and 694 with the cable boots
// all the same. The absent text `power off after 0` matches a power-off within the first simulated
// second, such as one at 0.5 s, but not the one at 6.000 s.
const BootCase CASES[] = {
    {"CableGivesUsbMenu", "0s usb-cable in\n",
     "app_usb_menu_start:app_timer_register(TIMER_1HZ, exit_menu_mode)", "Recorder (20) start"},
    {"NoCableGivesCarRecorder", "", "Recorder (20) start",
     "app_usb_menu_start:app_timer_register(TIMER_1HZ, exit_menu_mode)"},
    {"Battery694PowersOff", "0s adc 1 694\n", "val == 694 AMP_check_usb_cable = 0",
     "Vireo boot DSP"},
    {"Battery695Boots", "0s adc 1 695\n", "Recorder (20) start", "power off after 0"},
    {"Battery694WithCableBoots", "0s adc 1 694\n0s usb-cable in\n",
     "app_usb_menu_start:app_timer_register(TIMER_1HZ, exit_menu_mode)", nullptr},
};

class BootApp : public testing::TestWithParam<BootCase> {};

TEST_P(BootApp, Table) {
  const BootCase& c = GetParam();
  Board r(c.scenario);
  EXPECT_TRUE(r.has(c.line)) << c.line << "\n" << r.out;
  if (c.absent) {
    EXPECT_FALSE(r.has(c.absent)) << c.absent << "\n" << r.out;
  }
  // The case is picked by its name, so renaming that row turns its expectation round. The other
  // rows must run to the 6 s limit of Board's default arguments.
  if (std::string(c.name) == "Battery694PowersOff") {
    EXPECT_FALSE(r.has("[board] power off after 6.000 s")) << r.out;
  } else {
    EXPECT_TRUE(r.has("[board] power off after 6.000 s")) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Boot, BootApp, testing::ValuesIn(CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Boot, AppDisabledStartsNoTask) {
  Board r("", "--until 5500ms --cmdline 'vireo=cardv_type app=disable'");
  EXPECT_FALSE(r.has("Host control manager ready")) << r.out;
}

}  // namespace

namespace {

// The command line's words on the run command's board: the printed lines of each row.
struct CmdlineRow {
  const char* name;
  const char* cmdline;  // null: the board's default
  // ValuesIn copies the rows, but a copied initializer_list still points to the same array. That
  // array lives as long as CMDLINES, which is at namespace scope; rows built inside a function
  // would leave it dangling.
  std::initializer_list<const char*> lines;
};

const CmdlineRow CMDLINES[] = {
    {"Default",
     nullptr,
     {"Vireo set to CarDV type", "Vireo emergency type set to EMERGENCY_LOCK_FILE",
      "Recorder (20) start", "Vireo DCF set to type CarDV"}},
    {"DvBeatsCarDv",
     "vireo=dv_type,cardv_type emergency_type=editor",
     {"Vireo set to DV type", "Vireo emergency type set to EMERGENCY_EDITOR",
      "Vireo DCF set to type 2"}},
    {"AvchdAndFolders",
     "vireo=cardv_type,avchd folder=all mode=image",
     {"Vireo set to CarDV type", "Vireo file system set to AVCHD",
      "Vireo emergency type set to EMERGENCY_LOCK_FILE", "Switch mode by menu",
      "USB image will show all folders"}},
    // The advanced browser without the DCF root: the plain browser stays, with two lines.
    {"AdvancedThumbnailsWithAvchd",
     "vireo=cardv_type,advthm,avchd",
     {"Vireo set to CarDV type", "Current file system doesn't have DCIM root",
      "Turn off advanced thumbnail mode", "Recorder (20) start"}},
};

class Cmdline : public testing::TestWithParam<CmdlineRow> {};

TEST_P(Cmdline, Lines) {
  const CmdlineRow& c = GetParam();
  Board r("", c.cmdline ? std::string("--until 5500ms --cmdline '") + c.cmdline + "'" : "--until 5500ms");
  in_order(r.out, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Boot, Cmdline, testing::ValuesIn(CMDLINES),
                         [](const auto& i) { return std::string(i.param.name); });

// A clock file of 2007 or 2038 at boot: the clock is set to 2014-01-01 00:00 and kept so.
TEST(Boot, ClockOutsideItsYearsIsReset) {
  struct Row {
    uint32_t seconds;  // since 1970
    bool reset;
  };
  constexpr uint32_t Y2014 = 1388534400;
  // The two start values to be reset are whole minutes. This matters because the reset keeps the
  // seconds: the clock starts again at exactly Y2014, with nothing added.
  for (const Row row : {Row{1180656000, true},      // 2007-06-01
                        Row{2147400000, true},      // 2038-01-19
                        Row{1293301800, false}}) {  // 2010-12-25 18:30
    hosttest::TempDir d;
    const std::string rtc = d / "rtc.txt";
    const std::string text =
        "seconds " + std::to_string(row.seconds) + "\nnanos 0\nalarm 0\narmed 0\nvalid 1\n";
    hosttest::write_file(rtc, std::vector<uint8_t>(text.begin(), text.end()));
    // The same file gives the clock its start and holds its saved state after the run, so it is
    // read back below.
    Board r("", "--until 5500ms --rtc '" + rtc + "'");
    EXPECT_EQ(r.has("reset max time"), row.reset) << row.seconds;
    const auto saved = hosttest::read_file(rtc);
    const std::string s(saved.begin(), saved.end());
    const uint32_t now = static_cast<uint32_t>(std::stoul(s.substr(s.find("seconds ") + 8)));
    const uint32_t from = row.reset ? Y2014 : row.seconds;
    EXPECT_GE(now, from) << s;
    // The run lasts 5.5 s, so at most 5 whole seconds are added: 1293301800 may become 1293301805
    // but not 1293301806.
    EXPECT_LE(now, from + 5) << s;
  }
}

}  // namespace
