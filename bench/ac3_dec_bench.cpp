// The AC-3 decoder core against liba52 (C path) and libavcodec's ac3_fixed decoder, frames per
// host CPU second, same input and same run.  Usage: bench_ac3_dec [seconds of audio, default 20]
// [core51 | coreLoRo | a52_51 | a52_LoRo: one decoder, once, in that output mode (for profilers)]
#include <ctime>
#include <string>

#include "../tests/audio/ac3_test_util.h"

using namespace ac3t;

namespace {

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The core and liba52 take turns, best of seven runs each: the machine is shared, and turns
// let a change of load hit both alike, so the least disturbed run stands for each decoder.
struct pair_times {
  double core, a52;
};
pair_times time_pair(const std::vector<std::vector<uint8_t>>& frames, int mode, int a52_mode) {
  drive_opts o;
  o.output_mode = mode;
  o.lfe_out = mode == 7;
  o.stereo_mode = 2;
  o.collect = false;
  pair_times best{1e9, 1e9};
  for (int i = 0; i < 7; ++i) {
    double t0 = cpu_seconds();
    drive(frames, o);
    best.core = std::min(best.core, cpu_seconds() - t0);
    t0 = cpu_seconds();
    a52_decode(frames, a52_mode, false);
    best.a52 = std::min(best.a52, cpu_seconds() - t0);
  }
  return best;
}

// ffmpeg's own CPU time (utime) for decoding with ac3_fixed.
double time_ffmpeg(const std::string& path) {
  const std::string log = path + ".bench";
  run("ffmpeg -v info -nostats -benchmark -c:a ac3_fixed -i " + path + " -f null - 2>" + log);
  const auto text = read_file(log);
  const std::string s(text.begin(), text.end());
  const auto p = s.find("utime=");
  return p == std::string::npos ? 0 : std::atof(s.c_str() + p + 6);
}

}  // namespace

int main(int argc, char** argv) {
  const int secs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string path = tmp_dir() + "/bench51.ac3";
  run("ffmpeg -y -v error -f lavfi -i \"aevalsrc=exprs='0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t)|"
      "0.3*sin(2*PI*1250*t)|0.2*sin(2*PI*60*t)|0.2*(random(0)*2-1)|0.2*(random(1)*2-1)':s=48000:d=" +
      std::to_string(secs) + ":c=5.1\" -c:a ac3 -b:a 448k " + path);
  const auto frames = split_frames(read_file(path));
  const double n = static_cast<double>(frames.size());
  if (argc > 2) {
    const std::string what = argv[2];
    const bool full = what.find("51") != std::string::npos;
    if (what.rfind("a52", 0) == 0) {
      a52_decode(frames, full ? A52_3F2R | A52_LFE : A52_STEREO, false);
      return 0;
    }
    drive_opts o;
    o.output_mode = full ? 7 : 2;
    o.lfe_out = full;
    o.collect = false;
    drive(frames, o);
    return 0;
  }
  const pair_times t51 = time_pair(frames, 7, A52_3F2R | A52_LFE), t20 = time_pair(frames, 2, A52_STEREO);
  const double core51 = t51.core, a51 = t51.a52, core20 = t20.core, a20 = t20.a52;
  const double ff = time_ffmpeg(path);
  std::printf("frames %zu\n", frames.size());
  std::printf("5.1 to 5.1:  core %.0f fps, liba52 %.0f fps, time ratio core/liba52 %.2f\n", n / core51, n / a51, core51 / a51);
  std::printf("5.1 to Lo/Ro: core %.0f fps, liba52 %.0f fps, time ratio core/liba52 %.2f\n", n / core20, n / a20, core20 / a20);
  if (ff > 0) std::printf("libavcodec ac3_fixed 5.1: %.0f fps (incl. ffmpeg start-up), time ratio core/ac3_fixed %.2f\n", n / ff, core51 / ff);
  return 0;
}
