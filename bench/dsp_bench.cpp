// The DSP interface and the board's DSP model in live view: a boot into ENCODE_MODE and a minute
// of frames (VDSP and VOUT interrupts, messages, the interface tasks), as simulated seconds per
// second of host CPU time; the same minute of an idle board is the peer.
#include <benchmark/benchmark.h>

#include <cstring>

#include "arch/dram.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/ucld.h"
#include "irq.h"
#include "ktest.h"
#include "systest.h"
#include "ucode/ucode_gen.h"

namespace {

constexpr RELTIM LIVE_MS = 60000;

void BM_LiveView(benchmark::State& state) {
  for (auto _ : state) {
    ktest::run(
        [] {
          systest::system_start();
          irq_table_init();
          for (int i = 0; i < ucode::IMAGES; ++i) {
            const auto img = ucode::make_image(static_cast<ucode::Image>(i));
            std::memcpy(dram_ptr(ucode::SLOTS[i].load), img.data(), img.size());
          }
          ucld_mark_done(UCLD_ST_UCODE);
          iav_init(0xc3500000, 0x4b00000, 0x100000);
          iav_boot_dsp(ENCODE_MODE);
          dly_tsk(LIVE_MS);
        },
        120 * sim::NS_PER_S);
  }
  state.counters["sim_seconds"] =
      benchmark::Counter(LIVE_MS / 1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LiveView)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_IdleMinute(benchmark::State& state) {
  for (auto _ : state) ktest::run([] { dly_tsk(LIVE_MS); }, 120 * sim::NS_PER_S);
  state.counters["sim_seconds"] =
      benchmark::Counter(LIVE_MS / 1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IdleMinute)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
