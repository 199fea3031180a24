// The supervisor and the console's host side, booting the kernel-test image: resets by the
// watchdog, the real-time clock kept in a file across runs, console input from a
// pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "console.h"
#include "drv_time.h"
#include "host.h"
#include "hwtimer.h"
#include "ktest.h"
#include "peripheral.h"
#include "printk.h"
#include "rct.h"
#include "supervisor.h"
#include "uart.h"

namespace {

struct Captured {
  int rc;
  std::string out, err;
};

// The capture redirects the file descriptors themselves, so it also collects what the child
// processes of the boots print. Both streams are read back only after supervise has returned.
Captured supervise_captured(const RunOptions& opt) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int rc = supervise(opt);
  return {rc, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

// The limit is in simulated time: a body that loops for ever still ends there.
RunOptions options() {
  RunOptions opt;
  opt.until = 20 * sim::NS_PER_S;
  opt.console = ConsoleMode::None;
  return opt;
}

TEST(Supervisor, WatchdogResetBootsAgainAndTellsWhy) {
  ktest::set_body([] {
    // The same body runs in each boot; the reset flag is what tells the second boot from the first
    // and ends the cycle.
    if (wdt_get_reset_flag()) {
      printk("boot after a watchdog reset");
      return;
    }
    printk("cold boot");
    wdt_start(100);
    // Nothing restarts the watchdog from here on, so it expires while the task sleeps.
    for (;;) dly_tsk(1000);
  });
  Captured c = supervise_captured(options());
  // The body is global to the test program; clearing it keeps it from leaking into the next test.
  ktest::set_body(nullptr);
  EXPECT_EQ(c.rc, 0) << c.err;
  size_t cold = c.out.find("cold boot\r\n");
  size_t again = c.out.find("boot after a watchdog reset\r\n");
  ASSERT_NE(cold, std::string::npos) << c.out;
  ASSERT_NE(again, std::string::npos) << c.out;
  EXPECT_LT(cold, again);
  // The search starts one past the first hit, so it finds only a second cold boot.
  EXPECT_EQ(c.out.find("cold boot", cold + 1), std::string::npos) << "booted cold once only";
  EXPECT_NE(c.err.find("chip reset by the watchdog: booting again (boot 2)"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("power off"), std::string::npos) << c.err;
}

TEST(Supervisor, SoftwareResetIsNotAWatchdogReset) {
  // Every boot is a fresh child process: a file marks that the first one happened.
  static std::string marker;
  // Static, so that the body can use it without a capture.
  marker = testing::TempDir() + "cardv_soft_reset_marker";
  // A marker left by an earlier run would make the first boot take itself for the second.
  std::remove(marker.c_str());
  ktest::set_body([] {
    printk("flag %d", wdt_get_reset_flag());
    if (FILE* f = std::fopen(marker.c_str(), "r")) {
      std::fclose(f);
      return;
    }
    // The marker must exist before the reset, or each boot would reset again.
    if (FILE* f = std::fopen(marker.c_str(), "w")) std::fclose(f);
    rct_reset_chip();
    for (;;) dly_tsk(1000);
  });
  Captured c = supervise_captured(options());
  ktest::set_body(nullptr);
  std::remove(marker.c_str());
  EXPECT_EQ(c.rc, 0) << c.err;
  size_t first = c.out.find("flag 0\r\n");
  ASSERT_NE(first, std::string::npos) << c.out;
  // Both boots must print flag 0: the second one follows a reset, but not one by the watchdog.
  EXPECT_NE(c.out.find("flag 0\r\n", first + 1), std::string::npos) << "two boots: " << c.out;
  EXPECT_EQ(c.out.find("flag 1"), std::string::npos) << c.out;
  EXPECT_NE(c.err.find("chip reset: booting again (boot 2)"), std::string::npos) << c.err;
}

TEST(Supervisor, RealTimeClockKeptInAFileAcrossRuns) {
  RunOptions opt = options();
  opt.rtc_file = testing::TempDir() + "cardv_rtc_test.txt";
  std::remove(opt.rtc_file.c_str());
  ktest::set_body([] {
    peripheral_init();
    // The month counts from 0 and the year is written in full: this is 11 August 2010, 16:50:01.
    time_tm set{1, 50, 16, 11, 7, 2010, 0, 0, 0};
    time_set(&set);
    dly_tsk(3000);
  });
  Captured first = supervise_captured(opt);
  EXPECT_EQ(first.rc, 0) << first.err;
  std::ifstream f(opt.rtc_file);
  std::stringstream saved;
  saved << f.rdbuf();
  sim::RtcState st;
  ASSERT_TRUE(st.parse(saved.str())) << saved.str();
  EXPECT_TRUE(st.valid);
  // 14832 days * 86400 + 60601 seconds for 16:50:01 make 1281545401; the 3 is the delay of 3000 ms
  // before the run ended.
  EXPECT_EQ(st.seconds, 1281545401u + 3);
  // This body does not set the clock, so the time it prints can only come from the file.
  ktest::set_body([] {
    peripheral_init();
    time_tm now{};
    time_get(&now);
    char buf[TIME_TEXT_SIZE];
    printk("now %s", time_format_r(&now, buf));
  });
  Captured second = supervise_captured(opt);
  ktest::set_body(nullptr);
  EXPECT_EQ(second.rc, 0) << second.err;
  // 16:50:01 plus the 3 seconds of the first run; the time between the two runs does not count.
  EXPECT_NE(second.out.find("now Wed Aug 11 16:50:04 2010"), std::string::npos) << second.out;
  std::remove(opt.rtc_file.c_str());
}

// Boot after boot, the clock file's time advances by exactly the simulated time each run took.
TEST(Supervisor, RealTimeClockKeepsItsPhaseAcrossBoots) {
  RunOptions opt = options();
  opt.rtc_file = testing::TempDir() + "cardv_rtc_phase.txt";
  std::remove(opt.rtc_file.c_str());
  // Joins seconds and nanoseconds into one count, so a lost fraction shows in the difference.
  // EXPECT is used because ASSERT cannot return from a lambda with a result.
  const auto saved = [&] {
    std::ifstream f(opt.rtc_file);
    std::stringstream text;
    text << f.rdbuf();
    sim::RtcState st;
    EXPECT_TRUE(st.parse(text.str())) << text.str();
    return uint64_t{st.seconds} * sim::NS_PER_S + st.nanos;
  };
  ktest::set_body([] {
    peripheral_init();
    time_tm set{1, 50, 16, 11, 7, 2010, 0, 0, 0};
    time_set(&set);
    for (;;) dly_tsk(1000);
  });
  // The odd nanoseconds leave the clock inside a second; a file that kept whole seconds only would
  // fail the comparison below.
  opt.until = 2 * sim::NS_PER_S + 123456789;
  ASSERT_EQ(supervise_captured(opt).rc, 0);
  uint64_t before = saved();
  ktest::set_body([] {
    peripheral_init();
    for (;;) dly_tsk(1000);
  });
  opt.until = 7 * sim::NS_PER_S + 300000000;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Captured c = supervise_captured(opt);
    ASSERT_EQ(c.rc, 0) << c.err;
    const uint64_t after = saved();
    // Each run must add exactly 7300000000 ns. The saved value becomes the next starting point, so
    // each of the three boots is checked by itself.
    EXPECT_EQ(after - before, uint64_t{opt.until});
    before = after;
  }
  ktest::set_body(nullptr);
  std::remove(opt.rtc_file.c_str());
}

// ---- console input ----

struct Pty {
  int master = -1, slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master)) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios t{};
    if (slave >= 0 && tcgetattr(slave, &t) == 0) {
      // Raw mode passes bytes unchanged: no echo, no waiting for a full line, no translation of
      // CR. O_NOCTTY above keeps the terminal from becoming the test's controlling one.
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

// A run on a terminal killed by a signal gives the terminal back in the modes it found.
TEST(Console, ASignalEndingTheRunRestoresTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    // A shell's terminal: lines, echo, signals.
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_iflag |= ICRNL;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
    // Read back because tcsetattr succeeds even if only part of the change was taken; the final
    // comparison needs the modes really in force.
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    // The run's output goes to a pipe: once the run is gone, nothing of it (its boot) may still
    // hold the pipe open.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t run = fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
      close(out[0]);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[1]);
      dup2(pty.slave, STDIN_FILENO);
      ktest::set_body([] {
        for (;;) dly_tsk(1000);
      });
      RunOptions opt = options();
      opt.console = ConsoleMode::Stdin;
      // In real time, so that the run is still there when the signal comes.
      opt.until = 20 * sim::NS_PER_S;
      opt.realtime = true;
      // _exit leaves without the test program's exit handlers, which belong to the parent.
      _exit(supervise(opt));
    }
    termios during{};
    // A signal sent before the run has switched off line mode would prove nothing about restoring
    // it.
    hosttest::wait_until([&] {
      tcgetattr(pty.slave, &during);
      return !(during.c_lflag & ICANON);
    });
    EXPECT_FALSE(during.c_lflag & ICANON) << "the run took the terminal";
    kill(run, sig);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    // The run must die of the signal itself; restoring the terminal and then exiting normally
    // would not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    // The parent's own write end would also hold the pipe open, and the end of file would not
    // come.
    close(out[1]);
    const bool ended = hosttest::wait_until([&] {
      pollfd p{out[0], POLLIN, 0};
      char buf[4096];
      // poll comes first so that read cannot block. Pending output is drained in pieces over
      // several rounds; a read of 0 means that the last writer is gone.
      return poll(&p, 1, 0) > 0 && read(out[0], buf, sizeof buf) <= 0;
    });
    close(out[0]);
    EXPECT_TRUE(ended) << "the boot outlived the run";
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

// Keys from a pseudo-terminal reach the firmware's line reader; a terminal's Backspace key (DEL,
// its erase character) erases as BS does.
TEST(Console, PseudoTerminalReachesUartGets) {
  for (const char* erase : {"\b", "\x7f"}) {
    SCOPED_TRACE(static_cast<int>(erase[0]));
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    std::string line;
    int n = -1;
    uint64_t delivered = 0;
    // Eight bytes are typed: h, x, the erase key, four letters and CR. The erase removes the x,
    // which leaves the five characters of hello.
    const std::string keys = std::string("hx") + erase + "ello\r";
    ktest::Result r = ktest::run(
        [&] {
          peripheral_init();
          // What the UART sends goes back to the terminal, as in the supervisor's pty mode.
          int m = pty.master;
          ktest::board().uart.set_sink([m](const char* d, size_t len) {
            ssize_t w = write(m, d, len);
            (void)w;
          });
          ConsoleInput in(ktest::board().uart, pty.master);
          in.attach();
          // Typed from a second host thread, because uart_gets keeps this one busy until the CR
          // arrives. Bytes written to the slave come out at the master, where ConsoleInput reads
          // them.
          std::thread typist([&] {
            ssize_t w = write(pty.slave, keys.data(), keys.size());
            (void)w;
          });
          char buf[64];
          n = uart_gets(0, buf, sizeof buf, 1);
          line = buf;
          typist.join();
          delivered = in.delivered();
        },
        3600 * sim::NS_PER_S);
    EXPECT_EQ(r.stop, sim::Stop::PowerOff);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(line, "hello");
    EXPECT_EQ(delivered, 8u);
    // The echo came back through the terminal.
    const std::string want = "hx\b \bello\r\n";
    std::string echo;
    char buf[64];
    // With nothing to read, a blocking read would hang; now it returns -1 and the wait goes round
    // again.
    fcntl(pty.slave, F_SETFL, O_NONBLOCK);
    hosttest::wait_until([&] {
      const ssize_t k = read(pty.slave, buf, sizeof buf);
      if (k > 0) echo.append(buf, static_cast<size_t>(k));
      return echo.size() >= want.size();
    });
    EXPECT_EQ(echo, want);
  }
}

}  // namespace
