// Ten simulated minutes of an idle board with the input handlers running (the key scanner and
// the ADC sampler every 30 ms, the infrared clean-up every 250 ms, the USB cable poll every
// 300 ms), against the same ten minutes of a bare idle board in the same run. Rates are per
// second of host CPU time of the whole process.
#include <benchmark/benchmark.h>

#include "bootparam.h"
#include "key_input.h"
#include "ktest.h"
#include "peripheral.h"
#include "printk.h"
#include "sysmem.h"

namespace {

constexpr RELTIM IDLE_MS = 10 * 60 * 1000;

void report(benchmark::State& state) {
  state.counters["simulated_s"] =
      benchmark::Counter(IDLE_MS / 1000.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_IdleBoard(benchmark::State& state) {
  for (auto _ : state) ktest::run([] { dly_tsk(IDLE_MS); }, (IDLE_MS + 1000) * sim::NS_PER_MS);
  report(state);
}
BENCHMARK(BM_IdleBoard)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_IdleBoardWithInputs(benchmark::State& state) {
  for (auto _ : state) {
    ktest::run(
        [] {
          bp_load();
          mmu_setup();
          tsk_name_init();
          rtksys_init();
          peripheral_init();  // the ADC sampler and the infrared receiver with its clean-up
          button_init();
          hmi_key_hook_enable();
          hmi_input_start();  // the sampler on, the key scanner
          usb_hmi_init();
          dly_tsk(IDLE_MS);
        },
        (IDLE_MS + 5000) * sim::NS_PER_MS);
  }
  report(state);
}
BENCHMARK(BM_IdleBoardWithInputs)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
