// The playback path's decoding: an AAC-LC (ADTS) and an AC-3 stream made by ffmpeg from the same
// stereo 48 kHz material, fed chunk by chunk into the audio decode buffer object as the player's
// demuxer feeds it, decoded by the decode task and played by the output task to the codec chip's
// speaker on the simulated board; simulated seconds of sound per CPU second of the whole process,
// beside the decoder libraries' host tools on the same streams (aac_dec_tool, a52dec), measured in
// the same run.
// A timed program: build/bench/bench_audio_play [seconds]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "aud_play_rig.h"
#include "bench_clock.h"
#include "host.h"
#include "ktest.h"

namespace {

struct Run {
  double cpu = 0;
  double audio_s = 0;
};

Run play(const std::vector<audplay::Chunk>& chunks, uint8_t format, uint8_t user, uint32_t secs) {
  Run out;
  size_t samples = 0;
  const double t0 = bench::cpu_now();
  ktest::run(
      [&] {
        audplay::Player p;
        p.up(format, user);
        aud_dec_request_t r = audplay::movie(format, p.obj);
        r.aac_type = format == 0x20 ? 2 : 0;
        r.user = user;
        r.prefill_ms = 500;
        r.ac3 = aud_ac3_opts_t{4, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0x7FFFFFFF, 1};
        samples = p.play(r, chunks, 0).size() / 2;
      },
      (uint64_t{secs} * 2 + 20) * 1000 * sim::NS_PER_MS);
  out.cpu = bench::cpu_now() - t0;
  out.audio_s = double(samples) / 48000;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t secs = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 30;
  hosttest::TempDir dir;
  const std::string wav = dir / "in.wav", aac = dir / "in.aac", ac3 = dir / "in.ac3";
  const std::string made = "sox -n -r 48000 -c 2 -b 16 " + wav + " synth " + std::to_string(secs) +
                           " pluck C3 pluck E3 pinknoise vol 0.3 && ffmpeg -v error -y -i " + wav +
                           " -c:a aac -b:a 128k -f adts " + aac + " && ffmpeg -v error -y -i " +
                           wav + " -c:a ac3 -b:a 192k -f ac3 " + ac3;
  if (std::system(made.c_str()) != 0) return 1;
  struct Stream {
    const char* name;
    std::vector<audplay::Chunk> chunks;
    uint8_t format, user;
    std::string tool;
  };
  // AC-3 at 192 kbit/s and 48 kHz: 768 bytes a frame of 1536 samples.
  const Stream streams[] = {
      {"AAC-LC 128 kbit/s", audplay::adts_chunks(audplay::slurp(aac)), 0x20, 0,
       std::string(AAC_DEC_TOOL) + " adts " + aac + " " + (dir / "o.wav")},
      {"AC-3 192 kbit/s", audplay::fixed_chunks(audplay::slurp(ac3), 768, 2880), 0x50, 1,
       "a52dec -o wav " + ac3}};
  std::printf(
      "| stream | decode and output tasks s/CPU s | host tool s/CPU s | ratio |\n"
      "|---|---|---|---|\n");
  for (const Stream& s : streams) {
    const Run r = play(s.chunks, s.format, s.user, secs);
    const double tool = bench::command_cpu(s.tool);
    const double task_rate = r.audio_s / r.cpu, tool_rate = secs / tool;
    std::printf("| %s | %.0f (%.1f s played) | %.0f | %.2f |\n", s.name, task_rate, r.audio_s,
                tool_rate, task_rate / tool_rate);
  }
  return 0;
}
