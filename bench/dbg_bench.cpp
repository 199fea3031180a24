// An idle board with the debugger's agents started: without a probe the link's receiver blocks
// and no poll runs, so ten idle minutes cost what they cost a bare board; with a (silent) probe
// the 1 ms channel poll and the 200 ms time-out check run. All three in the same run.
#include <benchmark/benchmark.h>

#include "dbg.h"
#include "kernel.h"
#include "ktest.h"
#include "sim/dcc.h"
#include "sys_heap.h"

namespace {

constexpr RELTIM IDLE_MS = 10 * 60 * 1000;

struct Silent : sim::Dcc::Probe {
  void from_target(uint32_t) override {}
};

void idle(benchmark::State& state, bool agents, bool probe) {
  Silent host;
  if (probe) sim::dcc().attach(&host);
  for (auto _ : state) {
    ktest::run(
        [agents] {
          if (agents) {
            sys_heap_init();
            port_start();
            vtty_start();
          }
          dly_tsk(IDLE_MS);
        },
        (IDLE_MS + 1000) * sim::NS_PER_MS);
  }
  sim::dcc().detach();
  state.counters["simulated_s"] =
      benchmark::Counter(IDLE_MS / 1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_IdleBare(benchmark::State& s) { idle(s, false, false); }
void BM_IdleDebuggerNoProbe(benchmark::State& s) { idle(s, true, false); }
void BM_IdleDebuggerSilentProbe(benchmark::State& s) { idle(s, true, true); }
BENCHMARK(BM_IdleBare)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_IdleDebuggerNoProbe)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_IdleDebuggerSilentProbe)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
