// The storage monitor's pass on a 64 GiB card (a timed program): the free space taken from the
// drive's cached FSInfo count, against the same pass without it (the file system's device
// information, whose free-cluster count the FAT library keeps from the mount on). The monitor runs at a period of 1 ms with a reserve larger than the card, so that every
// pass reports to a stand-in recorder, which counts them; the card model counts the sectors read.
//   bench_storagemon [simulated milliseconds per kind, default 2000]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_clock.h"
#include "kernel.h"
#include "mw/monitor.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "sim/sd_card.h"
#include "stg_fsi.h"
#include "tools.h"

namespace {

uint32_t reports;

constexpr MW_MODULE_DESC COUNTING_RECORDER{[] { return 0; },
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           [](uint32_t cmd, uintptr_t, uintptr_t) {
                                             if (cmd == RECORDER_STORAGE_LOW) ++reports;
                                             return 0;
                                           },
                                           nullptr};

struct Kind {
  const char* name;
  int fsi;
  double passes_per_cpu_s = 0;
  double sectors_per_pass = 0;
  uint32_t passes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const uint32_t ms = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 2000;
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  mwrig::make_card(img, 64ull << 30);
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  mwrig::Rig rig(spec);
  if (!rig.ready()) return 1;
  Kind kinds[2] = {{"with the FSInfo count", 1}, {"without it (the file system's count)", 0}};
  const sim::SdCard* card = rig.board().sd.card(0);
  bool ok = false;
  rig.on_task(
      [&] {
        const int32_t root = 3;
        mw_set_root_drive(&root);
        AMP_recorder_cmd(0xBA001001, reinterpret_cast<uintptr_t>(&COUNTING_RECORDER), 0);
        const int32_t mon = mw_monitor_ids[MW_MON_ROW_STORAGE];
        if (mon < 0) return;
        mw_monitor_set_param(mon, MW_MON_PARAM_PERIOD, 1);
        mw_monitor_set_param(mon, MW_MON_PARAM_REPORT_EVERY, 1);
        const storagemon_valid_t v{0x7fffffff, 0, -1};
        for (Kind& k : kinds) {
          stg_set_fsi_flag(3, k.fsi);
          // One pass first, so that any count kept from the mount is in place.
          AMP_system_cmd(0xB0000075, 'D', 0);
          reports = 0;
          const uint64_t s0 = card->sectors_read();
          const double c0 = bench::cpu_now();
          mw_monitor_func(mon, MW_MON_VALIDATE, reinterpret_cast<uintptr_t>(&v));
          dly_tsk(ms);
          mw_monitor_func(mon, MW_MON_INVALIDATE, 0);
          const double took = bench::cpu_now() - c0;
          k.passes = reports;
          if (!k.passes) return;
          k.passes_per_cpu_s = k.passes / took;
          k.sectors_per_pass = double(card->sectors_read() - s0) / k.passes;
        }
        ok = true;
      },
      3600 * sim::NS_PER_S);
  if (!ok) return 1;
  std::printf("storage monitor passes on a 64 GiB card (instant card, %u simulated ms each)\n", ms);
  for (const Kind& k : kinds)
    std::printf("  %s: %u passes, %.0f passes per CPU second, %.1f sectors read per pass\n", k.name,
                k.passes, k.passes_per_cpu_s, k.sectors_per_pass);
  std::printf("  ratio: %.1f\n", kinds[0].passes_per_cpu_s / kinds[1].passes_per_cpu_s);
  return 0;
}
