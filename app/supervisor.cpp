#include "supervisor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "sim/log.h"

namespace {

// One boot of the board, in the child. Reports the simulated time it reached through `fd`.
[[noreturn]] void boot_once(const RunOptions& opt, sim::ns_t budget, int fd) {
  sim::BoardConfig cfg;
  cfg.cmdline = opt.cmdline;
  cfg.console_to_stdout = true;
  // The console's output switch is off from reset until a command turns it on, so the terminal
  // shows the tapped log.
  cfg.log_tap_to_stdout = true;
  cfg.log_tap_file = opt.log_tap;
  sim::Board board(cfg);
  if (!opt.scenario.empty()) {
    std::string err = board.scenario().load_file(opt.scenario);
    if (!err.empty()) {
      sim::board_log("%s", err.c_str());
      _exit(BOOT_ERROR);
    }
  }
  sim::cpu().set_realtime(opt.realtime);
  board.power_on();
  sim::Stop why = board.run_until(budget);
  sim::ns_t reached = board.now();
  ssize_t w = write(fd, &reached, sizeof reached);
  (void)w;
  std::fflush(stdout);
  int code = BOOT_OFF;
  switch (why) {
    case sim::Stop::Reset: code = BOOT_RESET; break;
    case sim::Stop::Halted: code = BOOT_HALTED; break;
    case sim::Stop::Stalled: code = BOOT_STALLED; break;
    default: break;
  }
  if (board.bus_errors()) code = BOOT_ERROR;
  // Task threads are parked; leave without running their destructors.
  _exit(code);
}

}  // namespace

int supervise(const RunOptions& opt) {
  // Every boot adds to the tap file; a run starts it afresh.
  if (!opt.log_tap.empty()) {
    std::FILE* f = std::fopen(opt.log_tap.c_str(), "w");
    if (!f) {
      sim::board_log("cannot create the log tap file '%s'", opt.log_tap.c_str());
      return 2;
    }
    std::fclose(f);
  }
  sim::ns_t left = opt.until;
  for (unsigned boot = 1;; ++boot) {
    int fds[2];
    if (pipe(fds) != 0) sim::board_fatal("pipe: %s", std::strerror(errno));
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) sim::board_fatal("fork: %s", std::strerror(errno));
    if (pid == 0) {
      close(fds[0]);
      boot_once(opt, left, fds[1]);
    }
    close(fds[1]);
    sim::ns_t reached = 0;
    ssize_t r = read(fds[0], &reached, sizeof reached);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (r != sizeof reached) reached = 0;
    left = reached >= left ? 0 : left - reached;
    if (!WIFEXITED(status)) {
      sim::board_log("the board died (signal %d)", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      return 2;
    }
    switch (WEXITSTATUS(status)) {
      case BOOT_OFF:
        sim::board_log("power off after %.3f s of simulated time", (opt.until - left) / 1e9);
        return 0;
      case BOOT_RESET:
        sim::board_log("chip reset: booting again (boot %u)", boot + 1);
        if (left == 0) return 0;
        continue;
      case BOOT_HALTED:
        sim::board_log("the processor halted");
        return 1;
      case BOOT_STALLED:
        sim::board_log("simulated time stopped advancing");
        return 1;
      default:
        sim::board_log("the board stopped on an error");
        return 1;
    }
  }
}
