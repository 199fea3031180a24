// The shell's `cp` of a large file on the card against the file API's own `ff_copy` of the same
// file, in the same boot (a timed program): MB of file per host CPU second, best of a few rounds.
//
//   bench_cp [MB]   (100 by default)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_clock.h"
#include "ff.h"
#include "shellrig.h"

int main(int argc, char** argv) {
  const int mb = argc > 1 ? std::atoi(argv[1]) : 100;
  if (mb <= 0 || mb > 120) return 2;  // the source is written from DRAM
  shelltest::Shell sh;
  if (!sh.booted()) return 1;
  shelltest::Job job;
  char line[96];
  std::snprintf(line, sizeof line, "savebin d:\\src.bin 0xC0000000 l 0x%x", mb << 20);
  if (shelltest::run(sh, job, line).rc != 0) return 1;
  const int rounds = 3;
  double cp_rate = 0, ff_rate = 0;
  for (int round = 0; round < rounds; ++round) {
    double t0 = bench::cpu_now();
    const shelltest::Result r = shelltest::run(sh, job, "cp d:\\src.bin d:\\cp.bin");
    const double cp_s = bench::cpu_now() - t0;
    if (r.rc != 0) {
      std::fprintf(stderr, "cp failed: %d %s\n", r.rc, r.out.c_str());
      return 1;
    }
    int rc = -1;
    t0 = bench::cpu_now();
    sh.on_task([&] { rc = ff_copy("d:\\src.bin", "d:\\ff.bin"); });
    const double ff_s = bench::cpu_now() - t0;
    if (rc < 0) {
      std::fprintf(stderr, "ff_copy failed: %d\n", rc);
      return 1;
    }
    sh.on_task([] {
      ff_remove("d:\\cp.bin");
      ff_remove("d:\\ff.bin");
    });
    cp_rate = std::max(cp_rate, mb / cp_s);
    ff_rate = std::max(ff_rate, mb / ff_s);
  }
  std::printf("best of %d rounds, a %d MB file on the card:\n", rounds, mb);
  std::printf("cp: %.0f MB per CPU second\n", cp_rate);
  std::printf("  peer: ff_copy of the same file, %.0f MB per CPU second (cp at %.2f of it)\n",
              ff_rate, cp_rate / ff_rate);
  return 0;
}
