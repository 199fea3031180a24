// The firmware image boots on the board: reset path, kernel start, the two static tasks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "arch/dram.h"
#include "sim/board.h"

namespace {

std::string boot_console(sim::ns_t until, sim::Stop* stop = nullptr) {
  sim::Board board;
  board.power_on();
  sim::Stop s = board.run_until(until);
  if (stop) *stop = s;
  EXPECT_EQ(board.bus_errors(), 0u);
  return board.console();
}

TEST(FirmwareBoot, StartsAndEndsItsStaticTasksInOrder) {
  sim::Stop stop;
  std::string out = boot_console(2 * sim::NS_PER_S, &stop);
  EXPECT_EQ(stop, sim::Stop::TimeReached);
  size_t reset = out.find("reset: entering the kernel");
  size_t init = out.find("init_task: system set-up");
  size_t main = out.find("main_task: bring-up done");
  ASSERT_NE(reset, std::string::npos) << out;
  ASSERT_NE(init, std::string::npos) << out;
  ASSERT_NE(main, std::string::npos) << out;
  EXPECT_LT(reset, init);
  EXPECT_LT(init, main);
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
  EXPECT_EQ(boot_console(sim::NS_PER_S), boot_console(sim::NS_PER_S));
}

TEST(FirmwareBoot, RunCommandEndsAtTheGivenTimeAndRepeats) {
  auto run = [] {
    std::string out;
    FILE* p = popen(CARDV_BINARY " --until 1500ms 2>&1", "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    return out;
  };
  std::string a = run();
  EXPECT_NE(a.find("main_task"), std::string::npos) << a;
  EXPECT_NE(a.find("power off after 1.500 s of simulated time"), std::string::npos) << a;
  EXPECT_EQ(a, run());
}

}  // namespace
