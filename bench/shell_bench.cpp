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

// CPU seconds of a boot to the console's prompt with a start script of `lines` true commands.
double boot_cpu(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "true\n";
  put_script(text);
  const double t0 = bench::cpu_now();
  {
    Shell sh;
    if (!sh.booted()) std::exit(1);
  }
  return bench::cpu_now() - t0;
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
  double base = 1e9, full = 1e9;
  for (int round = 0; round < 3; ++round) {
    base = std::min(base, boot_cpu(1));
    full = std::min(full, boot_cpu(lines + 1));
  }
  const double per_s = lines / (full - base);
  std::printf("start script of %d true lines: %.3f CPU s over a one-line script's boot (%.3f s)\n",
              lines, full - base, base);
  std::printf("  %.0f commands per CPU second\n", per_s);
  fstest::run("MTOOLS_SKIP_CHECK=1 mdel -i " + shelltest::mtools_volume(shelltest::card_image()) +
              " ::autoexec.ash");

  Shell sh;
  if (!sh.booted()) return 1;
  const double cycles = task_cycles_per_cpu_s(sh, lines);
  std::printf("  peer: %.0f task lives (make, start, wait, delete) per CPU second; the shell "
              "runs %.2f commands per task life\n", cycles, per_s / cycles);
  const sim::ns_t span = 500 * sim::NS_PER_S;
  double t0 = bench::cpu_now();
  sh.run_for(span);
  const double idle = 500.0 / (bench::cpu_now() - t0);
  sh.send("sleep 600\r");
  sh.run_for(50 * sim::NS_PER_MS);
  t0 = bench::cpu_now();
  sh.run_for(span);
  const double waiting = 500.0 / (bench::cpu_now() - t0);
  std::printf("console waiting on a foreground sleep 600: %.0f simulated seconds per CPU second\n",
              waiting);
  std::printf("console idle at its prompt: %.0f simulated seconds per CPU second (%.1f times)\n",
              idle, idle / waiting);
  return 0;
}
