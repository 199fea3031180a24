// Playback on the board's DSP model: a 1920x1080 x264 clip (CABAC, B pictures) played through the
// DSP interface and the model's decoder, in displayed pictures per second of host CPU time; the
// peer is ffmpeg decoding the same clip on one thread. A timed program.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "bench_clock.h"
#include "dsp/dsp_cmd_dec.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "irq.h"
#include "ktest.h"
#include "systest.h"

namespace {

// Makes a clip, times ffmpeg decoding it as a child process, then plays the same bytes on the
// simulated board and compares the two rates. The board's figure covers the whole ktest::run, boot
// and decoder set-up included, just as the peer's covers ffmpeg's start. The exit status is 0 only
// when the model counts exactly FRAMES pictures.
constexpr unsigned FRAMES = 120;

}  // namespace

int main() {
  const std::string clip = "/tmp/bench_dsp_dec_" + std::to_string(getpid()) + ".264";
  const std::string make = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                           std::to_string(FRAMES) +
                           " -c:v libx264 -preset veryfast -profile:v high -x264-params bframes=2 -b:v 8M -f h264 " + clip;
  if (std::system(make.c_str()) != 0) return 1;
  std::ifstream f(clip, std::ios::binary);
  std::vector<uint8_t> stream{std::istreambuf_iterator<char>(f), {}};
  // Appends a start code and a NAL unit of type 11, end of stream, for the board's copy alone; the
  // peer reads the file without it.
  for (uint8_t b : {0, 0, 0, 1, 0x0b}) stream.push_back(b);

  // Child CPU time accumulates and already holds the encoder's run, so only the difference from
  // here belongs to the decode.
  const double c0 = bench::children_cpu();
  const std::string peer = "ffmpeg -loglevel error -threads 1 -i " + clip + " -f null -";
  if (std::system(peer.c_str()) != 0) return 1;
  const double peer_cpu = bench::children_cpu() - c0;

  unsigned shown = 0;
  const double s0 = bench::cpu_now();
  ktest::run(
      [&] {
        dspboot::start(0x1000000);
        iav_boot_dsp(DECODE_MODE);
        const uint32_t obj = iavobj_create(0x800000, 0x1000);
        iavobj_set_obj_mode(IAV_OBJ_H264_DEC, obj);
        iav_h264_decode_setup_rec s{};
        s.bits_obj_a = obj;
        s.selector = 1;
        dsp_h264_decode_setup_cmd(&s);
        const uint32_t base = iavobj_get_bits_base(obj);
        // The stream must fit the 8 MiB object: 120 pictures at 30 per second and 8 Mbit/s come to
        // about 4 MB.
        std::memcpy(dram_ptr(base), stream.data(), stream.size());
        const iav_h264_decode_rec d{base, base + static_cast<uint32_t>(stream.size()) - 1, FRAMES,
                                    0, 1, 0, 0};
        dsp_h264_decode_cmd(&d);
        // Polls every 50 simulated ms and gives up after 200 tries, 10 simulated seconds, so a
        // stalled decoder still ends the run.
        for (int k = 0; k < 200 && ktest::board().dsp.decoder().decoded() < FRAMES; ++k) dly_tsk(50);
        shown = ktest::board().dsp.decoder().decoded();
      },
      60 * sim::NS_PER_S);
  const double own_cpu = bench::cpu_now() - s0;
  std::remove(clip.c_str());
  std::printf("1920x1080 H.264 playback, %u pictures shown\n", shown);
  std::printf("DSP model (firmware, board and decoder): %.1f pictures per CPU second\n", shown / own_cpu);
  std::printf("ffmpeg, one thread (peer): %.1f pictures per CPU second\n", FRAMES / peer_cpu);
  // Above 1 the model is faster; with all pictures shown this equals peer_cpu / own_cpu.
  std::printf("ratio: %.2f\n", (shown / own_cpu) / (FRAMES / peer_cpu));
  return shown == FRAMES ? 0 : 1;
}
