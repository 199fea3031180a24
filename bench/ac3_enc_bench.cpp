// The AC-3 encoder core against libavcodec's ac3_fixed encoder on the same input, same run:
// 2/0 at 192 kbit/s, frames per host CPU second.  Usage: bench_ac3_enc [seconds, default 20]
#include <cmath>
#include <ctime>
#include <string>

#include "../tests/audio/ac3_test_util.h"
#include "audio/ac3_enc.h"

using namespace ac3t;

int main(int argc, char** argv) {
  const int secs = argc > 1 ? std::atoi(argv[1]) : 20;
  const size_t n = static_cast<size_t>(48000) * secs / 1536 * 1536;
  std::vector<int32_t> lr(2 * n);
  uint32_t seed = 1;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = i / 48000.0;
    const double l = 0.3 * std::sin(2 * M_PI * 440 * t) + 0.05 * ((seed >> 8) / double(1 << 24) - 0.5);
    const double r = 0.3 * std::sin(2 * M_PI * 1250 * t) + 0.1 * std::sin(2 * M_PI * 7000 * t);
    lr[2 * i] = static_cast<int32_t>(l * 2147483647.0);
    lr[2 * i + 1] = static_cast<int32_t>(r * 2147483647.0);
  }
  alignas(8) static uint8_t work[kAc3EncWorkBytes];
  ac3_enc_bind_work(work, sizeof work);
  ac3enc_result res;
  ac3_enc_lib_cmd(&res, AC3ENC_RESET, nullptr, 0);
  std::vector<uint16_t> out(1920);
  const uint16_t strides[6] = {2, 2, 2, 2, 2, 2}, zero[6] = {};
  const size_t frames = n / 1536;
  const double t0 = static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
  for (size_t f = 0; f < frames; ++f) {
    const int32_t* base = lr.data() + f * 3072;
    const int32_t* in[6] = {base, base, base + 1, base, base, base};
    ac3enc_cmd_param p{10, in, strides, zero, 2, out.data(), 0, 20 << 8, 0, nullptr};
    ac3_enc_lib_cmd(&res, AC3ENC_ENCODE, &p, 0);
  }
  const double core = static_cast<double>(std::clock()) / CLOCKS_PER_SEC - t0;
  const std::string raw = tmp_dir() + "/bench.raw", log = tmp_dir() + "/bench.log";
  std::vector<uint8_t> bytes(lr.size() * 4);
  std::memcpy(bytes.data(), lr.data(), bytes.size());
  write_file(raw, bytes);
  run("ffmpeg -y -v info -nostats -benchmark -f s32le -ar 48000 -ac 2 -i " + raw +
      " -c:a ac3_fixed -b:a 192k -f null - 2>" + log);
  const auto text = read_file(log);
  const std::string s(text.begin(), text.end());
  const auto p = s.find("utime=");
  const double ff = p == std::string::npos ? 0 : std::atof(s.c_str() + p + 6);
  std::printf("frames %zu\ncore %.0f fps\n", frames, frames / core);
  if (ff > 0) std::printf("ac3_fixed %.0f fps (incl. ffmpeg start-up and input parsing), time ratio core/ac3_fixed %.2f\n", frames / ff, core / ff);
  return 0;
}
