// MPEG audio decoding speed against libavcodec's fixed-point decoder in the same run (a timed
// program): frames per host CPU second. libavcodec runs inside the ffmpeg command, timed by its
// own -benchmark user time, less the same command's time on a one-frame file.
//
//   build/bench/bench_mpeg_dec [seconds of audio, default 60]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/mpeg_dec.h"
#include "mpeg_support.h"

using namespace mpegtest;

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// ffmpeg's own user time decoding `file` with `decoder`, in seconds.
double ffmpeg_utime(const std::string& file, const std::string& decoder) {
  std::string out;
  run("ffmpeg -hide_banner -nostdin -benchmark -threads 1 -c:a " + decoder + " -i " + file + " -f null - ", &out);
  const size_t at = out.find("utime=");
  return at == std::string::npos ? -1.0 : std::atof(out.c_str() + at + 6);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  TempDir dir;
  write_signal_wav(dir / "s.wav", 48000, 2, seconds);
  write_signal_wav(dir / "t.wav", 48000, 2, 0.02);
  std::string out;
  if (run("ffmpeg -hide_banner -loglevel error -y -i " + (dir / "s.wav") + " -c:a mp2 -b:a 192k " + (dir / "s.mp2") +
              " && ffmpeg -hide_banner -loglevel error -y -i " + (dir / "t.wav") + " -c:a mp2 -b:a 192k " + (dir / "t.mp2"),
          &out) != 0) {
    std::fprintf(stderr, "%s\n", out.c_str());
    return 1;
  }
  const Bytes s = read_file(dir / "s.mp2");
  const int rounds = 3;
  int frames = 0;
  const double t0 = cpu_seconds();
  for (int r = 0; r < rounds; ++r) frames += decode_whole(s).frames;
  const double ours = cpu_seconds() - t0;

  double best = 1e9, base = 1e9;
  for (int r = 0; r < rounds; ++r) {
    best = std::min(best, ffmpeg_utime(dir / "s.mp2", "mp2"));
    base = std::min(base, ffmpeg_utime(dir / "t.mp2", "mp2"));
  }
  const double theirs = (best - base) * rounds;
  std::printf("Layer II stereo 192 kbit/s, %d frames per run\n", frames / rounds);
  std::printf("  MPEG_DEC            %.0f frames per CPU second\n", frames / ours);
  std::printf("  libavcodec mp2      %.0f frames per CPU second\n", theirs > 0 ? frames / theirs : 0.0);
  std::printf("  time ratio (ours / libavcodec): %.2f\n", theirs > 0 ? ours / theirs : 0.0);
  return 0;
}
