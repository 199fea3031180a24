// HE-AAC decoding speed against faad and ffmpeg on the same streams in the same run. v1: 60 s of
// 44.1 kHz stereo and mono made by sox, their lower half coded by ffmpeg's AAC-LC encoder at
// 22.05 kHz with SBR payloads written by the test tree's stream maker. v2: 60 s of 48 kHz stereo
// pink noise panned 6 dB, coded by the library's own encoder in its parametric-stereo mode at
// 32 kbit/s. Each is decoded by the decoder core with its SBR tool (called per frame as the
// library's entry layer calls it), by `faad` and by `ffmpeg -threads 1 ... -f null -`. Reports
// seconds of audio per CPU second and the ratios.
//   bench_he_aac_dec [runs, default 3]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aac_enc/aacenc.h"
#include "aac_enc_harness.h"
#include "aac_sbr_streams.h"
#include "audio/aac_sbr.h"
#include "audio/fixed.h"
#include "bench_clock.h"

namespace {

// The entry layer's work per frame: core, SBR step, output words. Returns output samples.
size_t decode_all(const std::vector<uint8_t>& data, std::vector<uint32_t>& out) {
  alignas(64) static uint8_t work[aacdec_work::kSize];
  static aacdec_bits bits;
  static aacdec_sbr_element_list_t list;
  static int32_t pcm[4096];
  aacdec_state* st = aacdec_open(AACDEC_ADTS, 0, &bits, &list, work);
  aacdec_sbr_t* tool = nullptr;
  size_t pos = 0, samples = 0;
  while (pos < data.size()) {
    aacdec_bits_init(&bits, data.data() + pos, static_cast<int32_t>((data.size() - pos) * 8));
    bits.avail = static_cast<int32_t>((data.size() - pos) * 8);
    uint8_t sync = 0;
    int32_t header = 0, loas = 0;
    aacdec_outputs o;
    int32_t r = 0;
    list.count = 0;
    while (sync != 4 && bits.avail > 16 && !r) r = aacdec_decode_frame(st, &header, &sync, &loas, &o, 1);
    if (sync != 4 || (r >= 0x1000 && r <= 0x1003)) break;
    list.count = 0;
    r = aacdec_decode_frame(st, &header, &sync, &loas, &o, 1);
    pos += (static_cast<size_t>(bits.consumed) + 7) / 8;
    if (!tool && list.count) tool = aacdec_sbr_open(o.sample_rate, 1024, 0, o.channels == 1);
    int ch = o.channels, n = 1024;
    if (tool) {
      std::memcpy(pcm, st->time_out, 2048 * sizeof(int32_t));
      if (aacdec_sbr_decode(tool, &list, pcm, &ch, 0, 0, r == 0) == 0) {
        n = 2048;
      } else {
        tool = nullptr;
      }
    }
    const int32_t* t = n == 2048 ? pcm : st->time_out;
    const int32_t* right = ch > 1 ? t + n : t;
    const int up = n == 2048 ? 0 : 1;  // the core's words are at half scale
    for (int i = 0; i < n; ++i) {
      auto word = [up](int32_t v) { return static_cast<uint16_t>(fx::add_sat(fx::shl_sat(v, up), 0x8000) >> 16); };
      out[i] = word(t[i]) | (static_cast<uint32_t>(word(right[i])) << 16);
    }
    samples += static_cast<size_t>(n);
  }
  return samples;
}

// 60 s of 48 kHz stereo pink noise, 6 dB to the left, through the library's encoder in mode 3.
aactest::he_stream v2_stream() {
  aactest::he_stream s;
  const std::string raw = aactest::temp_dir() + "/bench_he_v2.raw";
  if (std::system(("sox -R -n -r 48000 -c 1 -b 16 -e signed -t raw " + raw + " synth 60 pinknoise gain -6").c_str()) != 0)
    return s;
  const std::vector<int16_t> m = aactest::read_s16(raw);
  std::vector<int16_t> st(2 * m.size());
  for (size_t i = 0; i < m.size(); ++i) {
    st[2 * i] = m[i];
    st[2 * i + 1] = static_cast<int16_t>(m[i] / 2);
  }
  const aactest::Encoded e = aactest::encode(st, 48000, 2, 32000, aacenc::TP_ADTS, 0, 3);
  if (e.rc != 0) return s;
  s.data = e.stream;
  s.path = aactest::temp_dir() + "/bench_he_v2.aac";
  aactest::write_file(s.path, s.data);
  return s;
}

void run_case(const char* name, int channels, int runs) {
  aactest::sbr_stream_params p;
  p.channels = channels;
  const bool v2 = channels == 0;
  const aactest::he_stream s =
      v2 ? v2_stream()
         : aactest::make_stream(name, p, channels == 2 ? "pluck 220 pinknoise tremolo 3 gain -3" : "pinknoise gain -3", 60);
  if (s.data.empty()) {
    std::fprintf(stderr, "bench_he_aac_dec: cannot make the stream (sox, ffmpeg)\n");
    std::exit(1);
  }
  double ours = 1e9, faad = 1e9, ffmpeg = 1e9;
  size_t samples = 0;
  std::vector<uint32_t> out(2048);
  for (int r = 0; r < runs; ++r) {
    double c0 = bench::cpu_now();
    samples = decode_all(s.data, out);
    ours = std::min(ours, bench::cpu_now() - c0);
    double f = bench::command_cpu("faad -q -f 2 -b 1 -o /dev/null " + s.path);
    double g = bench::command_cpu("ffmpeg -threads 1 -c:a aac -i " + s.path + " -f null -");
    if (f > 0) faad = std::min(faad, f);
    if (g > 0) ffmpeg = std::min(ffmpeg, g);
  }
  const double seconds = double(samples) / (v2 ? 48000 : 44100);
  std::printf("HE-AAC %s, %.1f s of audio (best of %d runs)\n",
              v2 ? "v2, 48 kHz parametric stereo 32 kbit/s" : channels == 2 ? "v1, 44.1 kHz stereo" : "v1, 44.1 kHz mono",
              seconds, runs);
  std::printf("  decoder core + SBR %.3f CPU s: %.0f s of audio per CPU second\n", ours, seconds / ours);
  std::printf("  faad               %.3f CPU s: %.0f s per CPU second (ours / faad %.2f)\n", faad, seconds / faad,
              faad / ours);
  std::printf("  ffmpeg             %.3f CPU s: %.0f s per CPU second (ours / ffmpeg %.2f)\n", ffmpeg,
              seconds / ffmpeg, ffmpeg / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  run_case("bench_he_stereo", 2, runs);
  run_case("bench_he_mono", 1, runs);
  run_case("bench_he_v2", 0, runs);
  return 0;
}
