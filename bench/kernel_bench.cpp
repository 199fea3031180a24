// Kernel benchmarks on the simulated board. Rates are per second of host CPU time of the whole
// process (every firmware thread included), so a task switch's hand-over between host threads
// is charged in full.
#include <benchmark/benchmark.h>

#include "ktest.h"
#include "pingpong.h"

namespace {

// ---- data-queue words ----

constexpr int WORDS = 200000;
VP_INT ring[16];

// Send and receive by one task through the ring: the services alone, no task switch.
void BM_DataQueueSendReceive(benchmark::State& state) {
  for (auto _ : state) {
    ktest::run([] {
      T_CDTQ pk{TA_TFIFO, 16, ring};
      ID q = acre_dtq(&pk);
      VP_INT w;
      for (int i = 0; i < WORDS; ++i) {
        snd_dtq(q, i);
        rcv_dtq(q, &w);
      }
    });
  }
  state.counters["words"] =
      benchmark::Counter(1.0 * WORDS * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataQueueSendReceive)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A word sent to a receiver that waits for it: two task switches per word.
ID word_q;
void receiver(VP_INT) {
  VP_INT w;
  for (;;) rcv_dtq(word_q, &w);
}

void BM_DataQueueToWaitingReceiver(benchmark::State& state) {
  for (auto _ : state) {
    ktest::run([] {
      T_CDTQ pk{TA_TFIFO, 16, ring};
      word_q = acre_dtq(&pk);
      T_CTSK tk = ktest::task(receiver, ktest::ROOT_PRI - 10, 0, TA_ACT);
      acre_tsk(&tk);
      for (int i = 0; i < pingpong::ROUND_TRIPS; ++i) snd_dtq(word_q, i);
    });
  }
  state.counters["words"] =
      benchmark::Counter(1.0 * pingpong::ROUND_TRIPS * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataQueueToWaitingReceiver)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// ---- an idle board: ten simulated minutes with three cyclic handlers ----

constexpr RELTIM IDLE_MS = 10 * 60 * 1000;
unsigned long cyclic_calls;
void count(VP_INT) { ++cyclic_calls; }

void BM_IdleBoardThreeCyclicHandlers(benchmark::State& state) {
  for (auto _ : state) {
    cyclic_calls = 0;
    ktest::run(
        [] {
          // The periods of the key scanner, the ADC sampler and the USB cable poll.
          for (RELTIM period : {30u, 30u, 300u}) {
            T_CCYC pk{TA_STA, 0, count, period, 0};
            acre_cyc(&pk);
          }
          dly_tsk(IDLE_MS);
        },
        (IDLE_MS + 1000) * sim::NS_PER_MS);
  }
  state.counters["simulated_s"] =
      benchmark::Counter(IDLE_MS / 1000.0 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["cyclic_calls"] = static_cast<double>(cyclic_calls);
}
BENCHMARK(BM_IdleBoardThreeCyclicHandlers)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
