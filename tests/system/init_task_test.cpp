// Task 1 on the full image: its start-up steps in order, and the standard streams left open on
// the console for the rest of the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clib.h"
#include "posix.h"
#include "sim/board.h"
#include "system.h"

namespace {

std::vector<std::string> steps;
struct StdFd {
  int fstat_rc = -2;
  uint32_t mode = 0;
  int tty = -1;
};
StdFd std_fds[3];
int devices = 0;

void trace(const char* s) {
  steps.emplace_back(s);
  if (std::string(s) != "run_constructors") return;
  // The streams are open by now.
  for (int fd = 0; fd < 3; ++fd) {
    posix_stat st;
    std_fds[fd].fstat_rc = posix::fstat(fd, &st);
    std_fds[fd].mode = st.mode;
    std_fds[fd].tty = posix::isatty(fd);
  }
  devices = posix_device_count();
}

TEST(InitTask, StepsInOrderAndStandardStreams) {
  steps.clear();
  init_task_step_hook = trace;
  {
    sim::BoardConfig cfg;
    sim::Board board(cfg);
    board.power_on();
    EXPECT_EQ(board.run_until(sim::NS_PER_S), sim::Stop::TimeReached);
    EXPECT_EQ(board.bus_errors(), 0u);
  }
  init_task_step_hook = nullptr;
  const std::vector<std::string> expected = {
      "sys_heap_init", "hwtimer_init",      "posix_init",   "vtty_register",
      "sys_file_request", "clib_start",     "clib_streams_open", "srl_register",
      "pfd_init",      "run_constructors",
  };
  EXPECT_EQ(steps, expected);
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(std_fds[fd].fstat_rc, 0) << fd;
    EXPECT_EQ(std_fds[fd].mode, 0x21B6u) << fd;
    EXPECT_EQ(std_fds[fd].tty, 1) << fd << " is the console";
  }
  EXPECT_EQ(devices, 4) << "null, vtty, srl0, srl1";
  EXPECT_NE(clib_stdin, nullptr);
  EXPECT_NE(clib_stdout, nullptr);
  EXPECT_NE(clib_stderr, nullptr);
}

}  // namespace
