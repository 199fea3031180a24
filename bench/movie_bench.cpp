// A 1080p movie with sound recorded on the board (a timed program): the DSP model in replay
// mode codes 1920x1080 at 29.97 frames a second and 12 Mbit/s, the microphone's AAC beside it,
// the recorder writing one MP4 file to a card image; against the same recording with the DSP
// model's frames alone (video only, each frame taken from the object and let go, nothing
// written), in the same run. Both as simulated seconds per second of host CPU time. With a split
// time the recording is the car recorder's loop recording: one file per split, on a card large
// enough to hold them all.
//   bench_movie [simulated seconds, default 20] [split seconds, default none] [Mbit/s, default 12]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "avboard.h"
#include "bench_clock.h"
#include "host.h"
#include "kernel.h"
#include "mw/recorder.h"
#include "mwrig.h"

namespace {

// The peer's movie step: every frame of the context's stream taken and let go.
int32_t drop_step(av_mux_ctx* x, uint32_t) {
  if (x->base.state == 1 || x->base.state == 3) x->base.state = 5;
  for (;;) {
    bits_info_t* d = nullptr;
    const int32_t rc = mmgr_next_video_frame(&x->base, 1, &d);
    if (rc != MMGR_FRAME_OK && rc != MMGR_FRAME_EOS) return 0;
    mmgr_video_frame_done(&x->base);
    if (rc == MMGR_FRAME_EOS) {
      x->base.state = MMGR_CTX_ENDED;
      return 0;
    }
  }
}
constexpr av_movie_file_ops DROP{nullptr, drop_step, nullptr};

struct Result {
  bool ok = false;
  double cpu = 0;
  std::string end;  // the context's end line
};

Result record(bool movie, uint32_t secs, uint32_t split_s, uint32_t mbit) {
  hosttest::TempDir dir;
  const std::string img = dir.file("card.img");
  // A tenth more than the video's bytes for the sound's and the file system's.
  const uint64_t need = uint64_t{secs} * mbit * 137500;
  mwrig::make_card(img, std::max<uint64_t>(256ull << 20, ((need >> 20) + 64) << 20));
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  mwrig::Rig rig(spec);
  Result r;
  if (!rig.ready()) return r;
  rig.board().dsp.set_production(sim::DspProduction::Replay);
  rig.board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  rig.board().codec.set_source("tone:1000,0.5");
  avboard::picture_w = 1920;
  avboard::picture_h = 1080;
  r.ok = rig.on_task(
      [&] {
        av_private_context* c = avboard::board_movie(movie ? nullptr : &DROP);
        c->second_streams[0] = 0;
        c->audio_mode = movie ? 0 : 1;
        iav_encode_setup_rec& v = c->video_cfg[0];
        v.average_bitrate = mbit * 1000000;
        v.M = 3;
        v.N = 15;
        v.idr_interval = 1;
        v.vin_frame_rate = v.vout_frame_rate = 1;
        if (split_s) {
          c->movie_cfg[0].split_type = 3;
          c->movie_cfg[0].split_time = split_s * 1000;
        }
        avboard::go(MW_REC_TO_PREVIEW);
        const double c0 = bench::cpu_now();
        avboard::go(MW_REC_TO_MRECORD);
        dly_tsk(secs * 1000);
        avboard::go(MW_REC_TO_PREVIEW);
        r.cpu = bench::cpu_now() - c0;
        avboard::go(MW_REC_TO_IDLE);
      },
      (secs + 600) * sim::NS_PER_S);
  rig.unmount();
  const std::string tap = rig.board().log_tap();
  const size_t at = tap.rfind("MMGR End [0]");
  if (at != std::string::npos) r.end = tap.substr(at, tap.find('\n', at) - at);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t secs = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 20;
  const uint32_t split = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 0;
  const uint32_t mbit = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 12;
  if (mbit == 0) return 1;
  const Result alone = record(false, secs, split, mbit);
  const Result movie = record(true, secs, split, mbit);
  if (!alone.ok || !movie.ok || alone.cpu <= 0 || movie.cpu <= 0) return 1;
  const double a = secs / alone.cpu, m = secs / movie.cpu;
  std::printf("%u simulated seconds of 1920x1080 at 29.97, %u Mbit/s, replay mode", secs, mbit);
  if (split) std::printf(", loop recording split every %u s", split);
  std::printf("\n");
  std::printf("  movie with AAC sound to the card: %.1f simulated s per CPU second (%s)\n", m,
              movie.end.c_str());
  std::printf("  the DSP model's frames alone: %.1f simulated s per CPU second\n", a);
  std::printf("  ratio: %.2f\n", m / a);
  return 0;
}
