// The image pipeline in live view on a kernel-test board: the DSP encoding and the OV2710 running
// for a simulated minute with the "Image Manager" task in video (a per-frame step for every DSP
// frame: the statistics fetch, the 3A callback, the video-input wait), against the same minute
// of the same board without the pipeline, in simulated seconds per CPU second.
#include <benchmark/benchmark.h>

#include <ctime>

#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dspboot.h"
#include "image/aaa_algo.h"
#include "image/img_aaa.h"
#include "image/img_state.h"
#include "image/sensor_img.h"
#include "irq.h"
#include "ktest.h"
#include "ov2710.h"
#include "peripheral.h"
#include "systest.h"

namespace {

constexpr RELTIM LIVE_MS = 60000;

// The board with the DSP booted into encode mode.
void boot_board() {
  systest::system_start();
  irq_table_init();
  peripheral_init();
  dspboot::init(0x400000);
  iav_default_cmd_config(1);
  iav_default_cmd_config(0);
  iav_boot_dsp(ENCODE_MODE);
}

void live_view(benchmark::State& state, bool pipeline) {
  uint32_t stepped = 0;
  for (auto _ : state) {
    ktest::run(
        [pipeline, &stepped] {
          boot_board();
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

// The 3A run (statistics parse, AE, AWB, ADJ) on one 12 x 8 block, and the flicker detector's
// step (its two band-pass filters on the block's 8 row means, the windows and votes) that the
// per-frame step runs beside it while detection is on, each against the statistics parse alone of
// the same block, in runs per CPU second; the device needs 30 a second. The block is a frame of
// the running board; the loop runs in the board's task between two frames.
constexpr int AAA_RUNS = 20000;

enum class AaaPart { run, parse, flicker };

void aaa_runs(benchmark::State& state, AaaPart part) {
  for (auto _ : state) {
    ktest::run(
        [part, &state] {
          boot_board();
          sensor_img_register();
          AMP_sensor_img_cmd(0xB6000849, 1, 0);
          sensor_init(0);
          img_enable_aaa_stat(1);
          dly_tsk(200);
          img_get_aaa_statistics(nullptr);
          aaa_algo_init(0);
          img_st.mode = img_st.mode_request = IMG_MODE_VIDEO;
          img_parse_aeawb_stat();
          // Detection stays enabled after each decision: every run steps it, warm-ups included.
          if (part == AaaPart::flicker) {
            aaa_flicker_detect(0, 1);
            aaa_enable_flicker_detect(1);
          }
          aaa_result r{};
          const std::clock_t c0 = std::clock();
          for (int k = 0; k < AAA_RUNS; ++k) {
            switch (part) {
              case AaaPart::run: aaa_algo_run(&img_st, &r); break;
              case AaaPart::parse: img_parse_aeawb_stat(); break;
              case AaaPart::flicker: aaa_flicker_detect(1, 0); break;
            }
          }
          const double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
          state.counters["runs_per_cpu_s"] = AAA_RUNS / cpu;
        },
        120 * sim::NS_PER_S);
  }
}

void BM_AaaRun(benchmark::State& state) { aaa_runs(state, AaaPart::run); }
void BM_AaaStatParse(benchmark::State& state) { aaa_runs(state, AaaPart::parse); }
void BM_AaaFlickerDetect(benchmark::State& state) { aaa_runs(state, AaaPart::flicker); }
BENCHMARK(BM_AaaRun)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AaaStatParse)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AaaFlickerDetect)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
