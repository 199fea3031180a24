// The image pipeline in live view on a kernel-test board: the DSP encoding and the OV2710 running
// for a simulated minute with the "Image Manager" task in video (a per-frame step for every DSP
// frame: the statistics fetch, the 3A callback, the video-input wait), against the same minute
// of the same board without the pipeline, in simulated seconds per CPU second.
#include <benchmark/benchmark.h>

#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dspboot.h"
#include "image/img_state.h"
#include "image/sensor_img.h"
#include "irq.h"
#include "ktest.h"
#include "ov2710.h"
#include "peripheral.h"
#include "systest.h"

namespace {

constexpr RELTIM LIVE_MS = 60000;

void live_view(benchmark::State& state, bool pipeline) {
  uint32_t stepped = 0;
  for (auto _ : state) {
    ktest::run(
        [pipeline, &stepped] {
          systest::system_start();
          irq_table_init();
          peripheral_init();
          dspboot::init(0x400000);
          iav_default_cmd_config(1);
          iav_default_cmd_config(0);
          iav_boot_dsp(ENCODE_MODE);
          if (pipeline) {
            sensor_img_register();
            AMP_sensor_img_cmd(0xB6000849, 1, 0);
          }
          sensor_init(0);
          if (pipeline) AMP_sensor_img_cmd(0xB6000850, 1, 0);
          dly_tsk(LIVE_MS);
          stepped = img_st.frames_in_mode();
        },
        120 * sim::NS_PER_S);
  }
  state.counters["sim_seconds"] =
      benchmark::Counter(LIVE_MS / 1000.0 * state.iterations(), benchmark::Counter::kIsRate);
  // Frames the per-frame step ran in video in the last minute (about 1,800 at 30 fps).
  state.counters["frames_stepped"] = stepped;
}

void BM_LiveViewBoard(benchmark::State& state) { live_view(state, false); }
void BM_LiveViewImagePipeline(benchmark::State& state) { live_view(state, true); }
BENCHMARK(BM_LiveViewBoard)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_LiveViewImagePipeline)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
