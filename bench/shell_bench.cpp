// The console shell on the recorder's firmware (a timed program): commands per host CPU second
// of a start script of `true` lines, against the kernel's own cost of making, starting and
// deleting a task in the same run; and simulated seconds per CPU second while the console waits
// on a foreground sleep, against the same console idle at its prompt.
//
//   bench_shell [LINES]   (1000 by default)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_clock.h"
#include "kernel.h"
#include "shellrig.h"
#include "tools.h"

namespace {

using shelltest::Shell;

void put_script(const std::string& text) {
  fstest::TempDir dir;
  const std::string f = dir.file("autoexec.ash");
  {
    std::ofstream o(f, std::ios::binary);
    o << text;
  }
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + shelltest::mtools_volume(shelltest::card_image()) +
               " '" + f + "' ::autoexec.ash");
}

// Runs the board in steps of a millisecond until the console shows `text`.
bool run_to(Shell& sh, const std::string& text, sim::ns_t limit) {
  const sim::ns_t end = sh.board().now() + limit;
  while (sh.console().find(text) == std::string::npos) {
    if (sh.board().now() >= end) return false;
    sh.run_for(sim::NS_PER_MS);
  }
  return true;
}

// The peer: a task made, started, run to its end and deleted, as every job's task is, by a task
// of the same boot; the task outranks its maker, so it runs to its end at once.
void child_task(VP_INT) { ext_tsk(); }

double task_cycles_per_cpu_s(Shell& sh, int n) {
  double cpu = 0;
  sh.on_task([&] {
    static uint8_t stack[0x8000];
    const double t0 = bench::cpu_now();
    for (int i = 0; i < n; ++i) {
      const T_CTSK c{TA_HLNG, 0, child_task, 90, sizeof stack, stack};
      const ER_ID id = acre_tsk(&c);
      if (id <= 0) std::exit(1);
      act_tsk(id);
      del_tsk(id);
    }
    cpu = bench::cpu_now() - t0;
  });
  return n / cpu;
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = 5;
  // Commands take no simulated time of their own: a second's sleep on each side of them keeps
  // the marks apart; the idle board's CPU time for those two seconds is taken off.
  std::string script = "echo script start\nsleep 1\n";
  for (int i = 0; i < lines; ++i) script += "true\n";
  script += "sleep 1\necho script end\n";
  put_script(script);
  double commands = 0, lives = 0, waiting = 0, idle = 0;
  const sim::ns_t span = 200 * sim::NS_PER_S;
  for (int round = 0; round < rounds; ++round) {
    // The start script runs before the console's prompt, while the shell's rig boots the board;
    // its commands are timed from its first line's output to its last's.
    double t0 = 0, t1 = 0;
    {
      Shell::before_prompt = [&](Shell& s) {
        if (!run_to(s, "script start\r\n", 30 * sim::NS_PER_S)) std::exit(1);
        t0 = bench::cpu_now();
        if (!run_to(s, "script end\r\n", 600 * sim::NS_PER_S)) std::exit(1);
        t1 = bench::cpu_now();
      };
      Shell boot;
      Shell::before_prompt = nullptr;
      if (!boot.booted()) return 1;
      Shell* sh = &boot;
      lives = std::max(lives, task_cycles_per_cpu_s(*sh, lines));
      double c0 = bench::cpu_now();
      sh->run_for(span);
      const double idle_rate = 200.0 / (bench::cpu_now() - c0);
      idle = std::max(idle, idle_rate);
      commands = std::max(commands, lines / (t1 - t0 - 2.0 / idle_rate));
      sh->send("sleep 600\r");
      sh->run_for(50 * sim::NS_PER_MS);
      c0 = bench::cpu_now();
      sh->run_for(span);
      waiting = std::max(waiting, 200.0 / (bench::cpu_now() - c0));
    }
  }
  fstest::run("MTOOLS_SKIP_CHECK=1 mdel -i " + shelltest::mtools_volume(shelltest::card_image()) +
              " ::autoexec.ash");
  std::printf("best of %d rounds:\n", rounds);
  std::printf("start script of %d true lines: %.0f commands per CPU second\n", lines, commands);
  std::printf("  peer: %.0f task lives (make, start, end, delete) per CPU second (%.2f commands "
              "per task life)\n", lives, commands / lives);
  std::printf("console waiting on a foreground sleep 600: %.0f simulated seconds per CPU second\n",
              waiting);
  std::printf("  peer: the console idle at its prompt, %.0f simulated seconds per CPU second "
              "(%.1f times)\n", idle, idle / waiting);
  return 0;
}
