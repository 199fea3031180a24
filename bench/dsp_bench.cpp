// The DSP interface and the board's DSP model in live view: a boot into ENCODE_MODE and a minute
// of frames (VDSP and VOUT interrupts, messages, the interface tasks), as simulated seconds per
// second of host CPU time; the same minute of an idle board is the peer. And a minute of
// recording in the model's replay mode through the operation API and the encode flow, with a
// reader task draining the video object on its notifications (and ten minutes of it at 1080p, for
// the cost of a long run once the first group of pictures is coded).
#include <benchmark/benchmark.h>

#include <cstring>

#include "arch/dram.h"
#include "dsp/iav_api.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mqueue.h"
#include "dspboot.h"
#include "irq.h"
#include "ktest.h"
#include "systest.h"

namespace {

constexpr RELTIM LIVE_MS = 60000;

void BM_LiveView(benchmark::State& state) {
  for (auto _ : state) {
    ktest::run(
        [] {
          dspboot::start(0x100000);
          iav_boot_dsp(ENCODE_MODE);
          dly_tsk(LIVE_MS);
        },
        120 * sim::NS_PER_S);
  }
  state.counters["sim_seconds"] =
      benchmark::Counter(LIVE_MS / 1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LiveView)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

struct Drain {
  uint32_t obj;
  int q;
  uint64_t bytes, frames;
  bool done;
};
Drain drain;

// The recorder's reader: takes every frame it is told of, to the end of stream.
void drain_task(VP_INT) {
  for (;;) {
    uint32_t code = 0, n = 0, p2 = 0;
    if (rcv_mqueue(drain.q, &code, &n, &p2) != 0) break;
    while (iavobj_get_avail_desc_count(drain.obj) > 0) {
      const bits_info_t d = *dram_at<bits_info_t>(iavobj_peek_next_frame(drain.obj, 1));
      if (bits_pic_size(d) != BITS_PIC_EOS) {
        drain.bytes += bits_pic_size(d);
        ++drain.frames;
      }
      iavobj_remove_next_frame(drain.obj);
    }
    if (n == 0xffff) break;
  }
  drain.done = true;
  ext_tsk();
}

uint16_t rec_w, rec_h;
RELTIM rec_ms;

// Arguments: the picture's width and height, the minutes recorded.
void BM_ReplayRecording(benchmark::State& state) {
  rec_w = static_cast<uint16_t>(state.range(0));
  rec_h = static_cast<uint16_t>(state.range(1));
  rec_ms = static_cast<RELTIM>(state.range(2) * 60000);
  uint64_t frames = 0;
  for (auto _ : state) {
    ktest::run(
        [] {
          ktest::board().dsp.set_production(sim::DspProduction::Replay);
          dspboot::start(0x2000000);
          const uint32_t video = iavobj_create(8u << 20, 0x4000);
          drain = Drain{video, acre_mqueue(16), 0, 0, false};
          iav_encode_setup_rec enc = dspboot::encode_setup(3, 15, 12000000, video);
          iav_default_cmd_config(1);
          iav_setup_video_encode(&enc, 1);
          iav_default_cmd_config(0);
          iavobj_set_frame_thres(static_cast<int16_t>(drain.q), video, 15);
          iav_boot_dsp(ENCODE_MODE);
          static iav_video_preproc_rec pre{};
          const uint16_t sizes[11] = {rec_w, rec_h, rec_w, rec_h, rec_w, rec_h, 0, 0, 0, 0, 0};
          std::memcpy(pre.sizes, sizes, sizeof sizes);
          set_video_preproc(&pre);
          dsp_rate_control_setup(2);
          const T_CTSK c = ktest::task(drain_task, 40);
          act_tsk(acre_tsk(&c));
          iav_encode_start_rec st{};
          st.encode_duration = 0xffffffff;
          dsp_start_video_encode(&st, 1);
          dly_tsk(rec_ms);
          const iav_encode_stop_rec stop{0, 0, 1};
          dsp_stop_video_encode(&stop, 1);
          while (!drain.done) dly_tsk(10);
        },
        (rec_ms / 1000 + 60) * sim::NS_PER_S);
    frames += drain.frames;
  }
  state.counters["sim_seconds"] =
      benchmark::Counter(rec_ms / 1000.0 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames) / state.iterations());
}
BENCHMARK(BM_ReplayRecording)
    ->Args({1920, 1080, 1})
    ->Args({640, 360, 1})
    ->Args({1920, 1080, 10})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void BM_IdleMinute(benchmark::State& state) {
  for (auto _ : state) ktest::run([] { dly_tsk(LIVE_MS); }, 120 * sim::NS_PER_S);
  state.counters["sim_seconds"] =
      benchmark::Counter(LIVE_MS / 1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IdleMinute)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
