// Task switches and idle simulated time, per second of host CPU time of the whole process
// (the firmware runs on task threads, not on the benchmark's own thread).
#include <benchmark/benchmark.h>

#include "ktest.h"

namespace {

constexpr int ROUND_TRIPS = 20000;

// Two tasks wake each other in turn: every wake-up is one task switch.
void BM_TaskSwitch(benchmark::State& state) {
  for (auto _ : state) {
    ktest::run([] {
      T_CTSK pk = ktest::task([](VP_INT) {
        for (int i = 0; i < ROUND_TRIPS; ++i) {
          slp_tsk();
          wup_tsk(ktest::ROOT_ID);
        }
        ext_tsk();
      }, ktest::ROOT_PRI - 1, 0, TA_ACT);
      cre_tsk(2, &pk);
      for (int i = 0; i < ROUND_TRIPS; ++i) {
        wup_tsk(2);
        slp_tsk();
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * ROUND_TRIPS * 2);
  state.SetLabel("items = task switches");
}
BENCHMARK(BM_TaskSwitch)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// An idle board: the 1 ms tick interrupts 1000 times a second and nothing becomes ready.
void BM_IdleSimulatedSecond(benchmark::State& state) {
  constexpr int SECONDS = 60;
  for (auto _ : state) {
    ktest::run([] { dly_tsk(SECONDS * 1000); });
  }
  state.SetItemsProcessed(state.iterations() * SECONDS);
  state.SetLabel("items = simulated seconds");
}
BENCHMARK(BM_IdleSimulatedSecond)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
