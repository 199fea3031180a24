// The kernel's plain ping-pong: a semaphore hand-over between two tasks of equal priority, the
// peer that other benchmarks of the board are measured against in the same run.
#pragma once
#include <benchmark/benchmark.h>

#include "ktest.h"

namespace pingpong {

inline constexpr int ROUND_TRIPS = 20000;
inline ID sem_a, sem_b;

inline void partner(VP_INT) {
  for (;;) {
    wai_sem(sem_a);
    sig_sem(sem_b);
  }
}

// Each round trip is two hand-overs: each task releases the other from its wait and the CPU
// passes to it.
inline void BM_SemaphoreHandOver(benchmark::State& state) {
  for (auto _ : state) {
    ktest::run([] {
      T_CSEM pk{TA_TFIFO, 0, 1};
      sem_a = acre_sem(&pk);
      sem_b = acre_sem(&pk);
      T_CTSK tk = ktest::task(partner, ktest::ROOT_PRI, 0, TA_ACT);
      acre_tsk(&tk);
      for (int i = 0; i < ROUND_TRIPS; ++i) {
        sig_sem(sem_a);
        wai_sem(sem_b);
      }
    });
  }
  state.counters["hand_overs"] =
      benchmark::Counter(2.0 * ROUND_TRIPS * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SemaphoreHandOver)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace pingpong
