// The mux manager's frame access and release on a recording with two streams: a minute of the
// DSP model's replay mode, the main and the second stream sharing the video object, read on its
// notifications by two marked movie contexts (each taking its own stream's frames, the release
// pass giving the ring back), against the same recording drained straight from the object by a
// reader that takes every descriptor as it comes (the DSP model producing the same frames). Both
// as frames per second of host CPU time.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "arch/dram.h"
#include "dsp/iav_api.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "irq.h"
#include "ktest.h"
#include "mqueue.h"
#include "mw/format.h"
#include "mw/recorder.h"
#include "systest.h"

namespace {

constexpr RELTIM REC_MS = 60000;
constexpr uint16_t W = 640, H = 360;

struct Reader {
  uint32_t obj;
  int q;
  bool mux;
  uint64_t frames[2];
  bool done;
  std::array<fmt_media_context_t, 2> media;
  std::array<mmgr_context, 2> ctx;
};
Reader rd;

// The plain reader: every descriptor as it comes, to the end of stream.
void drain_all() {
  while (iavobj_get_avail_desc_count(rd.obj) > 0) {
    const bits_info_t d = *dram_at<bits_info_t>(iavobj_peek_next_frame(rd.obj, 1));
    if (bits_pic_size(d) != BITS_PIC_EOS) ++rd.frames[fmt_desc_to_stream_index(&d) & 1];
    iavobj_remove_next_frame(rd.obj);
  }
}

// The mux contexts: each its own stream's frames, then the release pass.
void mux_all() {
  for (size_t s = 0; s < 2; ++s) {
    for (;;) {
      bits_info_t* d = nullptr;
      const int32_t rc = mmgr_next_video_frame(&rd.ctx[s], 1, &d);
      if (rc != MMGR_FRAME_OK && rc != MMGR_FRAME_EOS) break;
      mmgr_video_frame_done(&rd.ctx[s]);
      if (rc == MMGR_FRAME_EOS) break;
      ++rd.frames[s];
    }
  }
  mmgr_release_pass();
}

void reader_task(VP_INT) {
  for (;;) {
    uint32_t code = 0, n = 0, p2 = 0;
    if (rcv_mqueue(rd.q, &code, &n, &p2) != 0) break;
    if (rd.mux) mux_all();
    else drain_all();
    if (n == 0xffff) break;
  }
  rd.done = true;
  ext_tsk();
}

void mark_contexts(iavobj_t* o) {
  mmgr_init();
  for (uint32_t s = 0; s < 2; ++s) {
    rd.media[s] = fmt_media_context_t{};
    rd.media[s].head.type = FMT_CTX_MOVIE;
    rd.media[s].head.stream_index = s;
    rd.media[s].movie.video_obj = o;
    rd.ctx[s] = mmgr_context{};
    rd.ctx[s].in_use = 1;
    rd.ctx[s].type = MMGR_TYPE_MOVIE;
    rd.ctx[s].media = &rd.media[s];
    rd.ctx[s].mark_slot = mw_mmgr_mark(1, 0, &rd.ctx[s]);
  }
}

void record(bool mux) {
  ktest::run(
      [mux] {
        ktest::board().dsp.set_production(sim::DspProduction::Replay);
        dspboot::start(0x2000000);
        const uint32_t video = iavobj_create(8u << 20, 0x4000);
        rd.obj = video;
        rd.q = acre_mqueue(16);
        rd.mux = mux;
        rd.frames[0] = rd.frames[1] = 0;
        rd.done = false;
        if (mux) mark_contexts(const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[video - 1]));
        iav_encode_setup_rec enc[2] = {dspboot::encode_setup(3, 15, 6000000, video),
                                       dspboot::encode_setup(3, 15, 2000000, video)};
        enc[1].stream = 1;
        iav_default_cmd_config(1);
        iav_setup_video_encode(enc, 2);
        iav_default_cmd_config(0);
        iavobj_set_frame_thres(static_cast<int16_t>(rd.q), video, 15);
        iav_boot_dsp(ENCODE_MODE);
        static iav_video_preproc_rec pre{};
        pre = dspboot::preproc(W, H);
        set_video_preproc(&pre);
        dsp_rate_control_setup(2);
        const T_CTSK c = ktest::task(reader_task, 40);
        act_tsk(acre_tsk(&c));
        iav_encode_start_rec st[2] = {};
        st[0].encode_duration = st[1].encode_duration = 0xffffffff;
        st[1].stream = 1;
        dsp_start_video_encode(st, 2);
        dly_tsk(REC_MS);
        const iav_encode_stop_rec stop[2] = {{0, 0, 1}, {0, 1, 1}};
        dsp_stop_video_encode(stop, 2);
        while (!rd.done) dly_tsk(10);
      },
      (REC_MS / 1000 + 60) * sim::NS_PER_S);
}

void run(benchmark::State& state, bool mux) {
  uint64_t frames[2] = {};
  for (auto _ : state) {
    record(mux);
    frames[0] += rd.frames[0];
    frames[1] += rd.frames[1];
  }
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(frames[0] + frames[1]), benchmark::Counter::kIsRate);
  state.counters["main"] = benchmark::Counter(static_cast<double>(frames[0]) / state.iterations());
  state.counters["second"] =
      benchmark::Counter(static_cast<double>(frames[1]) / state.iterations());
}

void BM_TwoStreamsDrained(benchmark::State& state) { run(state, false); }
void BM_TwoStreamsThroughMuxContexts(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_TwoStreamsDrained)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_TwoStreamsThroughMuxContexts)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
