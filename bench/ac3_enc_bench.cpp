// The AC-3 encoder core against libavcodec's `ac3_fixed` and `ac3` encoders on the same input,
// same run: four kinds of sound (two tones a channel, speech, plucked notes, pink noise; the
// signals of tests/audio/ac3_signals.h) at 48 kHz 2/0 192 kbit/s and 1/0 96 kbit/s, each coded
// three times by each encoder; process CPU time, minimum and median of the three.  ffmpeg's
// figure is its `-benchmark` user time, which includes its start-up and input parsing; the same
// input copied to a null output as PCM (`-c:a pcm_s32le`) measures that part, and the encoder's
// own share is the difference.  Usage: bench_ac3_enc [seconds, default 20]; AC3_ENC_HASH=1 also
// prints a hash of the core's frames per case (to check that a change of speed alone keeps every
// bit).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "../tests/audio/ac3_signals.h"
#include "../tests/audio/ac3_test_util.h"
#include "ac3_enc_frame.h"
#include "audio/ac3_enc.h"
#include "audio/ac3_tables.h"

using namespace ac3t;

namespace {

using config = bench_config;
constexpr std::pair<ac3sig::kind, const char*> kSignals[] = {
    {ac3sig::tones, "tones"},
    {ac3sig::speech, "speech"},
    {ac3sig::plucked, "music (plucked notes)"},
    {ac3sig::pink_noise, "pink noise"},
};

double cpu_now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// One pass of the core over the interleaved samples: CPU seconds, and the frames' hash.
double encode_core(const std::vector<int32_t>& lr, const config& c, uint64_t* hash) {
  alignas(8) static uint8_t work[kAc3EncWorkBytes];
  ac3_enc_bind_work(work, sizeof work);
  ac3enc_result res;
  ac3_enc_lib_cmd(&res, AC3ENC_RESET, nullptr, 0);
  std::vector<uint16_t> out(1920);
  const size_t frames = lr.size() / 3072;
  uint64_t h = 1469598103934665603ull;
  const double t0 = cpu_now();
  for (size_t f = 0; f < frames; ++f) {
    const int32_t* base = lr.data() + f * 3072;
    encode_frame(res, base, c, out);
    if (hash) {
      const auto* rep = static_cast<const ac3enc_frame_report*>(res.report);
      for (int i = 0; i < rep->frame_words; ++i) h = (h ^ out[i]) * 1099511628211ull;
    }
  }
  const double t = cpu_now() - t0;
  if (hash) *hash = h;
  return t;
}

// ffmpeg's user time for one run of `codec` ("ac3", "ac3_fixed", or "pcm_s32le" for the start-up
// and input parsing alone).
double ffmpeg_time(const std::string& raw, const config& c, const std::string& codec) {
  const int nch = c.acmod == 1 ? 1 : 2;
  const std::string log = tmp_dir() + "/bench.log";
  const std::string rate =
      codec == "pcm_s32le" ? ""
                           : " -b:a " + std::to_string(ac3::kBitRateKbps[c.frmsizecod / 2]) + "k";
  run("ffmpeg -y -v info -nostats -benchmark -f s32le -ar " + std::to_string(c.rate) + " -ac " +
      std::to_string(nch) + " -i " + raw + " -c:a " + codec + rate + " -f null - 2>" + log);
  const auto text = read_file(log);
  const std::string s(text.begin(), text.end());
  const auto p = s.find("utime=");
  return p == std::string::npos ? 0 : std::atof(s.c_str() + p + 6);
}

struct stat3 {
  double min, median;
};
stat3 of3(std::array<double, 3> v) {
  std::sort(v.begin(), v.end());
  return {v[0], v[1]};
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 20;
  const bool hash = std::getenv("AC3_ENC_HASH") != nullptr;
  std::printf(
      "| configuration | signal | core ms | ac3_fixed ms | ac3 ms | ffmpeg start-up and parsing ms "
      "| core / ac3_fixed | core / ac3_fixed's encoding | core / ac3's encoding |\n"
      "|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& c : kBenchConfigs) {
    if (c.rate != 48000) continue;  // the 48 kHz configurations: 2/0 192 and 1/0 96 kbit/s
    const size_t n = static_cast<size_t>(c.rate * secs) / 1536 * 1536;
    const int nch = c.acmod == 1 ? 1 : 2;
    for (const auto& [kind, name] : kSignals) {
      const auto lr = ac3sig::q31(ac3sig::make(kind, c.rate, n), nch == 1);
      const std::string raw = tmp_dir() + "/bench.raw";
      write_file(raw, ac3sig::s32le(lr, nch));
      std::array<double, 3> core{}, fixed{}, flt{}, base{};
      uint64_t h = 0;
      for (int k = 0; k < 3; ++k) {
        core[k] = encode_core(lr, c, k == 0 && hash ? &h : nullptr);
        fixed[k] = ffmpeg_time(raw, c, "ac3_fixed");
        flt[k] = ffmpeg_time(raw, c, "ac3");
        base[k] = ffmpeg_time(raw, c, "pcm_s32le");
      }
      const auto sc = of3(core), sf = of3(fixed), sa = of3(flt), sb = of3(base);
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      std::printf(
          "| %s | %s | %.0f / %.0f | %.0f / %.0f | %.0f / %.0f | %.0f / %.0f | %.2f | %.2f | %.2f "
          "|",
          c.name, name, 1e3 * sc.min, 1e3 * sc.median, 1e3 * sf.min, 1e3 * sf.median, 1e3 * sa.min,
          1e3 * sa.median, 1e3 * sb.min, 1e3 * sb.median, ratio(sc.median, sf.median),
          ratio(sc.median, sf.median - sb.median), ratio(sc.median, sa.median - sb.median));
      if (hash) std::printf(" hash %016llx", static_cast<unsigned long long>(h));
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
