// The firmware image boots on the board: reset path, kernel start, the two static tasks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "arch/dram.h"
#include "sim/board.h"
#include "tools.h"

namespace {

// The start-up lines go through the print service: into the core log, which the board taps; the
// console's output switch is off from reset, so the UART stays silent.
TEST(FirmwareBoot, StartUpLinesReachTheCoreLog) {
  sim::Board board;
  board.power_on();
  EXPECT_EQ(board.run_until(2 * sim::NS_PER_S), sim::Stop::TimeReached);
  EXPECT_EQ(board.bus_errors(), 0u);
  const std::string& log = board.log_tap();
  size_t banner = log.find("System software running on the RTK uITRON 4.0 real-time kernel\r\n");
  size_t branch = log.find("Branch: HEAD\r\n");
  size_t map = log.find("Memory Usage:\r\n"
                        "fios/dma:           0xc0000000 - 0xc007ffff [0x00080000]\r\n");
  size_t total = log.find("total memory: 0x08000000\r\n");
  size_t cpu = log.find("cache id part number: 0x926\r\n");
  ASSERT_NE(banner, std::string::npos) << log;
  ASSERT_NE(branch, std::string::npos) << log;
  ASSERT_NE(map, std::string::npos) << log;
  ASSERT_NE(total, std::string::npos) << log;
  ASSERT_NE(cpu, std::string::npos) << log;
  EXPECT_LT(banner, branch);
  EXPECT_LT(branch, map);
  EXPECT_LT(map, total);
  EXPECT_LT(total, cpu);
  // The console's output switch is off: the UART carries only the shell's banner and prompt.
  const std::string& con = board.console();
  EXPECT_EQ(con.rfind("\033[4h*****", 0), 0u) << con;
  EXPECT_EQ(con.find("System software"), std::string::npos) << con;
  ASSERT_GE(con.size(), 5u);
  EXPECT_EQ(con.substr(con.size() - 5), "a:\\> ");
  // The text is in the core log ring itself.
  EXPECT_EQ(std::string(dram_at<const char>(0xC00A0000), log.size()), log);
}

TEST(FirmwareBoot, ScenarioCommandLineAndPowerOff) {
  sim::Board board;
  ASSERT_EQ(board.scenario().parse("0s cmdline usb=disable,x\n1500ms power-off\n"), "");
  board.power_on();
  const uint32_t* t = dram_at<uint32_t>(sim::Board::TAGS_PHYS);
  EXPECT_STREQ(reinterpret_cast<const char*>(&t[11]), "usb=disable,x");
  EXPECT_EQ(board.run_until(10 * sim::NS_PER_S), sim::Stop::PowerOff);
  EXPECT_EQ(board.now(), 1500 * sim::NS_PER_MS);
}

TEST(FirmwareBoot, TwoBootsPrintTheSameBytes) {
  auto boot = [] {
    sim::Board board;
    board.power_on();
    board.run_until(sim::NS_PER_S);
    return board.console() + "|" + board.log_tap();
  };
  const std::string first = boot();
  EXPECT_GT(first.size(), 100u);
  EXPECT_EQ(first, boot());
}

TEST(FirmwareBoot, RunCommandEndsAtTheGivenTimeAndRepeats) {
  const std::string tap_file = testing::TempDir() + "cardv_boot_tap.txt";
  auto run = [&] {
    const fstest::Cmd r = fstest::run(CARDV_BINARY + hosttest::own_nand_option() + " --until 1500ms --card none --log-tap " + tap_file);
    EXPECT_EQ(r.rc, 0);
    return r.out;
  };
  // The first boot on a new chip makes its drive and preferences; the runs compared come after.
  run();
  std::string a = run();
  // The terminal shows the tapped log: the start-up lines the print service took.
  EXPECT_NE(a.find("Branch: HEAD\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("Memory Usage:\r\n"), std::string::npos) << a;
  // The tap file holds them too, and nothing else.
  std::string file;
  if (FILE* f = std::fopen(tap_file.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) file.append(buf, n);
    std::fclose(f);
  }
  EXPECT_NE(file.find("Branch: HEAD\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("cached heap:        0xc0760000 - 0xc349ffff [0x02d40000]\r\n"),
            std::string::npos) << file;
  // Line by line and in order: the shell's banner, which the print service does not take, may
  // come between the application's start-up lines.
  size_t at = 0;
  for (size_t from = 0, end; from < file.size(); from = end) {
    end = file.find("\r\n", from);
    end = end == std::string::npos ? file.size() : end + 2;
    const size_t found = a.find(file.substr(from, end - from), at);
    ASSERT_NE(found, std::string::npos) << file.substr(from, end - from);
    at = found + (end - from);
  }
  EXPECT_NE(a.find("power off after 1.500 s of simulated time"), std::string::npos) << a;
  EXPECT_EQ(a, run());
}

}  // namespace

TEST(FirmwareBoot, TheBootModeWordIsARunOption) {
  struct Row { const char* word; int rc; };
  const Row rows[] = {{"0x800", 0}, {"3073", 0}, {"0xzz", 2}, {"", 2}, {"0x100000000", 2}};
  for (const Row& r : rows) {
    const fstest::Cmd c = fstest::run(std::string(CARDV_BINARY) + " --until 1ms --card none " +
                                      "--nand none --boot-mode '" + r.word + "'");
    EXPECT_EQ(c.rc, r.rc) << r.word << ": " << c.out;
    if (r.rc == 2) {
      EXPECT_NE(c.out.find("bad boot-mode word"), std::string::npos) << c.out;
    }
  }
}
