// The codec entry layers against the cores driven directly and against outside decoders, on the
// same input in the same run: the AC-3 decoder through its entry layer against the core's own
// drive and liba52, the AAC decoder through its entry layer against the core's own drive.
// Usage: bench_audio_entry [seconds of audio, default 10]
#include <ctime>
#include <string>

#include "../tests/audio/ac3_test_util.h"
#include "../tests/audio/entry/entry_util.h"
#include "aacdec_driver.h"
#include "audio/aac_dec_entry.h"
#include "audio/ac3_dec_entry.h"

namespace {

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

alignas(8) uint8_t work[kCodecSharedWorkBytes];

void ac3_entry(const std::vector<uint8_t>& s) {
  entrytest::ac3dec_stereo(work, 2, 1);
  static int16_t out[1536 * 2];
  for (size_t at = 0; at < s.size();) {
    ac3dec_cfg.in_ptr = s.data() + at;
    ac3dec_cfg.in_size = static_cast<uint16_t>(std::min<size_t>(s.size() - at, 0xFFFF));
    ac3dec_cfg.out_ptr = out;
    ac3_dec_decode();
    if (!ac3dec_cfg.consumed) break;
    at += ac3dec_cfg.consumed;
  }
}

void aac_entry(const std::vector<uint8_t>& s) {
  aacdec_cfg = aacdec_config{};
  aacdec_cfg.work = work;
  aacdec_cfg.transport = 2;
  aac_dec_setup();
  aac_dec_init();
  static int16_t out[2 * kAacDecMaxOutput];
  for (size_t at = 0; at < s.size();) {
    aacdec_cfg.in_ptr = s.data() + at;
    aacdec_cfg.in_size = static_cast<uint32_t>(s.size() - at);
    aacdec_cfg.in_len = std::min<uint32_t>(aacdec_cfg.in_size, kAacDecMaxInput);
    aacdec_cfg.out_ptr = out;
    aac_dec_prepare();
    aac_dec_decode();
    if (!aacdec_cfg.consumed) break;
    at += aacdec_cfg.consumed;
  }
}

// Best of seven turns each, the contenders taking turns so that a change of load hits all alike.
template <class... F>
std::vector<double> best_of(F... fns) {
  std::vector<double> best(sizeof...(fns), 1e9);
  for (int i = 0; i < 7; ++i) {
    size_t k = 0;
    ((best[k] = std::min(best[k],
                         [&] {
                           const double t0 = cpu_seconds();
                           fns();
                           return cpu_seconds() - t0;
                         }()),
      ++k),
     ...);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string dir = ac3t::tmp_dir();
  const std::string tone =
      "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=" + std::to_string(seconds) +
      " -f lavfi -i anoisesrc=d=" + std::to_string(seconds) +
      ":c=pink:a=0.1:r=48000 -filter_complex amix=inputs=2 -ac 2 ";
  ac3t::run("ffmpeg -y -v error " + tone + "-c:a ac3 -b:a 192k " + dir + "/b.ac3");
  ac3t::run("ffmpeg -y -v error " + tone + "-c:a aac -b:a 128k -f adts " + dir + "/b.aac");
  const auto ac3 = ac3t::read_file(dir + "/b.ac3");
  const auto aac = ac3t::read_file(dir + "/b.aac");
  if (ac3.empty() || aac.empty()) {
    std::fprintf(stderr, "ffmpeg made no streams\n");
    return 1;
  }
  const auto frames = ac3t::split_frames(ac3);
  ac3t::drive_opts o;
  o.output_mode = 2;
  o.lfe_out = 0;
  o.collect = false;
  const auto t3 = best_of([&] { ac3_entry(ac3); }, [&] { ac3t::drive(frames, o); },
                          [&] { ac3t::a52_decode(frames, A52_STEREO, false); });
  // The core's own drive hands each frame to a sink that keeps nothing, as the entry layer does.
  const aactest::pcm_sink drop{[](void*, const int16_t*, int, int, int) {}, nullptr};
  const auto ta =
      best_of([&] { aac_entry(aac); },
              [&] { aactest::decode(AACDEC_ADTS, aac, 0, nullptr, SIZE_MAX, {}, &drop); });
  std::printf("| work | entry layer (s) | peer (s) | entry against peer |\n|---|---|---|---|\n");
  std::printf(
      "| AC-3 %d s stereo 192 kbit/s, against the core's own drive | %.3f | %.3f | %.2f |\n",
      seconds, t3[0], t3[1], t3[0] / t3[1]);
  std::printf("| AC-3 %d s stereo 192 kbit/s, against liba52 | %.3f | %.3f | %.2f |\n", seconds,
              t3[0], t3[2], t3[0] / t3[2]);
  std::printf(
      "| AAC-LC %d s stereo 128 kbit/s, against the core's own drive | %.3f | %.3f | %.2f |\n",
      seconds, ta[0], ta[1], ta[0] / ta[1]);
  return 0;
}
