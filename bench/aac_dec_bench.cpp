// AAC-LC decoding speed against faad and ffmpeg on the same stream in the same run: 60 s of
// 48 kHz stereo at 128 kbit/s made by sox and ffmpeg, decoded by the decoder core (called as the
// library's entry layer calls it), by `faad` and by `ffmpeg -threads 1 ... -f null -`.
// Reports seconds of audio per CPU second of each and the ratios; then the host tool
// `aac_dec_tool` against `faad`, each decoding the file into a WAV file (process start included).
//   bench_aac_dec [runs, default 3]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "aacdec_driver.h"
#include "audio/fixed.h"
#include "bench_clock.h"

namespace {

// The entry layer's work per frame: bind the input, search, decode, convert to output words.
size_t decode_all(const std::vector<uint8_t>& data, std::vector<uint32_t>& out) {
  alignas(64) static uint8_t work[aacdec_work::kSize];
  static aacdec_bits bits;
  aacdec_state* st = aacdec_open(AACDEC_ADTS, 0, &bits, nullptr, work);
  size_t pos = 0, frames = 0;
  while (pos < data.size()) {
    aacdec_bits_init(&bits, data.data() + pos, static_cast<int32_t>((data.size() - pos) * 8));
    bits.avail = static_cast<int32_t>((data.size() - pos) * 8);
    uint8_t sync = 0;
    int32_t header = 0, loas = 0;
    aacdec_outputs o;
    int32_t r = 0;
    while (sync != 4 && bits.avail > 16 && !r) r = aacdec_decode_frame(st, &header, &sync, &loas, &o, 1);
    if (sync != 4 || (r >= 0x1000 && r <= 0x1003)) break;
    aacdec_decode_frame(st, &header, &sync, &loas, &o, 1);
    pos += (static_cast<size_t>(bits.consumed) + 7) / 8;
    const int32_t* t = st->time_out;
    const int32_t* right = o.channels > 1 ? t + 1024 : t;
    for (int i = 0; i < 1024; ++i) {
      auto word = [](int32_t v) {
        return static_cast<uint16_t>(fx::add_sat(fx::add_sat(v, v), 0x8000) >> 16);
      };
      out[i] = word(t[i]) | (static_cast<uint32_t>(word(right[i])) << 16);
    }
    ++frames;
  }
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string dir = aactest::temp_dir();
  const std::string wav = dir + "/bench.wav", aac = dir + "/bench.aac";
  if (aactest::run("sox -n -r 48000 -c 2 " + wav + " synth 60 pluck 220 pluck 330 tremolo 3 gain -3") != 0 ||
      aactest::run("ffmpeg -y -i " + wav + " -c:a aac -b:a 128k " + aac) != 0) {
    std::fprintf(stderr, "bench_aac_dec: cannot make the stream (sox, ffmpeg)\n");
    return 1;
  }
  const std::vector<uint8_t> data = aactest::read_file(aac);
  double ours = 1e9, faad = 1e9, ffmpeg = 1e9, tool = 1e9, faad_file = 1e9;
  size_t frames = 0;
  std::vector<uint32_t> out(1024);
  for (int r = 0; r < runs; ++r) {
    double c0 = bench::cpu_now();
    frames = decode_all(data, out);
    ours = std::min(ours, bench::cpu_now() - c0);
    double f = bench::command_cpu("faad -q -f 2 -b 1 -o /dev/null " + aac);
    double g = bench::command_cpu("ffmpeg -threads 1 -c:a aac -i " + aac + " -f null -");
    if (f > 0) faad = std::min(faad, f);
    if (g > 0) ffmpeg = std::min(ffmpeg, g);
    const double t =
        bench::command_cpu(std::string(AAC_DEC_TOOL) + " adts " + aac + " " + dir + "/tool.wav");
    const double ff = bench::command_cpu("faad -q -o " + dir + "/faad.wav " + aac);
    if (t > 0) tool = std::min(tool, t);
    if (ff > 0) faad_file = std::min(faad_file, ff);
  }
  const double seconds = double(frames) * 1024 / 48000;
  std::printf("AAC-LC, 48 kHz stereo, 128 kbit/s, %.1f s of audio (best of %d runs)\n", seconds, runs);
  std::printf("  decoder core %.3f CPU s: %.0f s of audio per CPU second\n", ours, seconds / ours);
  std::printf("  faad         %.3f CPU s: %.0f s per CPU second (core / faad %.2f)\n", faad, seconds / faad, faad / ours);
  std::printf("  ffmpeg       %.3f CPU s: %.0f s per CPU second (core / ffmpeg %.2f)\n", ffmpeg, seconds / ffmpeg,
              ffmpeg / ours);
  std::printf("file to WAV file, process start included:\n");
  std::printf("  aac_dec_tool %.3f CPU s: %.0f s per CPU second\n", tool, seconds / tool);
  std::printf("  faad         %.3f CPU s: %.0f s per CPU second (tool / faad %.2f)\n", faad_file,
              seconds / faad_file, faad_file / tool);
  return 0;
}
