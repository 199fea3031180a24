// The IMA ADPCM libraries against sox on the same 60 s stereo file, in host CPU seconds:
//   bench_adpcm [seconds of audio, default 60]
// sox synthesises a 48 kHz stereo sweep with noise; then, in this run:
//  - the encoder and decoder libraries work on it in memory (2041-sample blocks, this process's
//    CPU time, best of three passes);
//  - the host tool adpcm_wav converts the file to IMA ADPCM and back (child processes);
//  - sox converts the same file to IMA ADPCM and back (child processes, its own block size).
// Rates are samples (both channels counted) per CPU second; ratios are against sox.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adpcm_wav.h"
#include "audio/adpcm_dec.h"
#include "audio/adpcm_enc.h"
#include "bench_clock.h"

using namespace adpcmtest;

namespace {

// CPU seconds of a child command; negative when it fails.
double child(const std::string& cmd) {
  const double c0 = bench::children_cpu();
  const Cmd r = run(cmd);
  if (r.rc != 0) {
    fprintf(stderr, "bench_adpcm: %s\n%s", cmd.c_str(), r.out.c_str());
    return -1;
  }
  return bench::children_cpu() - c0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  TempDir dir;
  const std::string pcm = dir.file("in.wav");
  const Cmd made = run("sox -V1 -D -n -r 48000 -c 2 -b 16 " + pcm + " synth " + std::to_string(seconds) +
                       " sine 50-15000 sine 15000-50 synth whitenoise mix vol 0.7");
  Pcm input;
  std::string err;
  if (made.rc != 0 || !read_pcm_wav(pcm, input, err)) {
    fprintf(stderr, "bench_adpcm: no input: %s %s\n", made.out.c_str(), err.c_str());
    return 1;
  }
  const double samples = double(input.samples.size());

  // In memory: the recorder's block loop.
  const size_t blocks = input.frames() / kBlockSamples;
  std::vector<uint8_t> stream(blocks * 2048);
  std::vector<int16_t> out(2 * kBlockSamples);
  double enc = 1e9, dec = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    adpcmenc_config = adpcmenc_config_t{.version = adpcmenc_config.version};
    adpcmenc_config.samples = kBlockSamples;
    adpcmenc_config.channels = 2;
    double c0 = bench::cpu_now();
    for (size_t b = 0; b < blocks; ++b) {
      adpcmenc_config.input = input.samples.data() + b * 2 * kBlockSamples;
      adpcmenc_config.output = stream.data() + b * 2048;
      adpcm_enc_encode();
    }
    enc = std::min(enc, bench::cpu_now() - c0);
    adpcmdec_config.samples = kBlockSamples;
    adpcmdec_config.channels = 2;
    adpcmdec_config.output = out.data();
    c0 = bench::cpu_now();
    int64_t sink = 0;
    for (size_t b = 0; b < blocks; ++b) {
      adpcmdec_config.input = stream.data() + b * 2048;
      adpcm_dec_decode();
      sink += out[b % out.size()];
    }
    dec = std::min(dec, bench::cpu_now() - c0);
    if (sink == INT64_MIN) puts("");
  }
  const double lib_samples = double(blocks * kBlockSamples * 2);

  const std::string ours = dir.file("ours.wav"), theirs = dir.file("sox.wav");
  const double tool_enc = child(std::string(ADPCM_WAV_TOOL) + " encode " + pcm + " " + ours);
  const double tool_dec = child(std::string(ADPCM_WAV_TOOL) + " decode " + ours + " " + dir.file("ours.back.wav"));
  const double sox_enc = child("sox -V1 " + pcm + " -e ima-adpcm " + theirs);
  const double sox_dec = child("sox -V1 " + theirs + " -e signed -b 16 " + dir.file("sox.back.wav"));
  if (tool_enc < 0 || tool_dec < 0 || sox_enc < 0 || sox_dec < 0) return 1;

  const double sox_enc_rate = samples / sox_enc, sox_dec_rate = samples / sox_dec;
  printf("IMA ADPCM, %.0f s of 48 kHz stereo (%.1f million samples)\n", seconds, samples / 1e6);
  printf("  %-34s %8.1f M samples per CPU second  (%.1f x sox)\n", "encoder library, in memory:",
         lib_samples / enc / 1e6, lib_samples / enc / sox_enc_rate);
  printf("  %-34s %8.1f M samples per CPU second  (%.1f x sox)\n", "decoder library, in memory:",
         lib_samples / dec / 1e6, lib_samples / dec / sox_dec_rate);
  printf("  %-34s %8.1f M samples per CPU second  (%.1f x sox)\n", "adpcm_wav encode, file to file:",
         samples / tool_enc / 1e6, samples / tool_enc / sox_enc_rate);
  printf("  %-34s %8.1f M samples per CPU second  (%.1f x sox)\n", "adpcm_wav decode, file to file:",
         samples / tool_dec / 1e6, samples / tool_dec / sox_dec_rate);
  printf("  %-34s %8.1f M samples per CPU second\n", "sox encode, file to file:", sox_enc_rate / 1e6);
  printf("  %-34s %8.1f M samples per CPU second\n", "sox decode, file to file:", sox_dec_rate / 1e6);
  return 0;
}
