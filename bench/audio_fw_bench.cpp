// The audio framework at the load of an idle recorder: the five audio tasks and the six clock
// objects running, the capture ring filled from the microphone and the playback ring playing
// it back (48000 Hz, 256-frame blocks), the clock objects turning every finished block into a
// message for the input and output tasks. Simulated seconds per CPU second of the whole process,
// beside the kernel's ping-pong of the same run.
#include <benchmark/benchmark.h>

#include "aud_test.h"
#include "pingpong.h"

namespace {

constexpr RELTIM RUN_MS = 60 * 1000;

void BM_AudioCaptureAndPlayback(benchmark::State& state) {
  uint64_t blocks = 0;
  for (auto _ : state) {
    ktest::run(
        [&] {
          input::system_up();
          aud_init();
          audtest::codec().set_source("tone:1000");
          constexpr uint32_t BYTES = 256 * 8;
          uint8_t* bufs[AUD_RING_DESCS];
          for (auto& b : bufs) b = audtest::nc_block(BYTES);
          const audtest::Ring cap = audtest::make_ring(true, bufs, BYTES);
          const audtest::Ring play = audtest::make_ring(false, bufs, BYTES);
          i2s_rx_enable();
          i2s_tx_enable();
          aud_clk_watch_on(0);
          aud_clk_watch_on(1);
          aud_dma_start_in(cap.desc, AUD_RING_DESCS, nullptr, 0);
          dly_tsk(20);
          aud_dma_start_out(play.desc, AUD_RING_DESCS, nullptr, 0);
          dly_tsk(RUN_MS);
          blocks += audtest::finished(AUD_RING_CAPTURE) + audtest::finished(AUD_RING_PLAYBACK);
        },
        (RUN_MS + 2000) * sim::NS_PER_MS);
  }
  state.counters["simulated_s"] =
      benchmark::Counter(RUN_MS / 1000.0 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["dma_blocks"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AudioCaptureAndPlayback)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
