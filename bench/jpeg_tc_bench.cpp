// The JPEG transcoder and the input low-pass filter against outside tools, in host CPU time:
//   bench_jpeg_tc [runs, default 5]
// - A 1920x1080 photo coded by cjpeg with optimised tables (4:2:0): the transcoder rewrites it
//   with the standard tables in its buffer (this process's CPU time, best of the runs), against
//   `jpegtran -optimize` and plain `jpegtran` on the same file (child processes, best of the
//   runs; their time includes starting the program and reading and writing the files).
// - 10 s of 48 kHz sound through the 64-tap filter in blocks of 1024 frames, against sox's `fir`
//   effect with the same 64 coefficients on the same samples.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio/jpeg_tc.h"
#include "audio/preprocess.h"
#include "bench_clock.h"
#include "host.h"
#include "jpeg_markers.h"

namespace {

using hosttest::TempDir;

// A road-like scene: sky gradient, a textured road, lane marks and sensor noise.
std::string photo(int w, int h) {
  std::mt19937 rng(1);
  std::string s = "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
  s.reserve(s.size() + size_t(w) * size_t(h) * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int n = int(rng() % 16);
      int r, g, b;
      if (y < h / 2) {
        r = 90 + y / 8 + n;
        g = 140 + y / 10 + n;
        b = 220 - y / 12 + n;
      } else {
        const bool mark = std::abs(x - w / 2) < 6 + (y - h / 2) / 20 && (y / 40) % 2 == 0;
        const int t = int(40 * std::sin(x * 0.07) * std::cos(y * 0.05));
        r = g = b = mark ? 235 : 90 + t + n * 2;
      }
      s += char(std::clamp(r, 0, 255));
      s += char(std::clamp(g, 0, 255));
      s += char(std::clamp(b, 0, 255));
    }
  return s;
}

double best_command(const std::string& cmd, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double t = bench::command_cpu(cmd);
    if (t < 0) return -1;
    best = std::min(best, t);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  TempDir dir;

  // ---- JPEG transcoder.
  const std::string ppm = dir / "photo.ppm", jpg = dir / "photo.jpg";
  const std::string img = photo(1920, 1080);
  if (!hosttest::write_file(ppm, std::vector<uint8_t>(img.begin(), img.end())) ||
      hosttest::run("cjpeg -quality 90 -optimize -sample 2x2 " + ppm + " > " + jpg).rc != 0) {
    fprintf(stderr, "bench_jpeg_tc: cjpeg failed\n");
    return 1;
  }
  const std::vector<uint8_t> in = hosttest::read_file(jpg);
  jpegtc_markers_t mk;
  jpegtc_frame_info_t fi;
  if (!jpegtest::parse(in, mk, fi)) return 1;
  std::vector<uint8_t> buf(in.size() * 2), work(JPEGTC_WORK_SIZE);
  jpegtc_init_tables();
  double ours = 1e9;
  int32_t out_len = 0;
  for (int i = 0; i < runs; ++i) {
    std::memcpy(buf.data(), in.data(), in.size());
    const double c0 = bench::cpu_now();
    out_len =
        jpegtc_transcode(buf.data(), work.data(), JPEGTC_WORK_SIZE, uint32_t(buf.size()), &fi, &mk);
    ours = std::min(ours, bench::cpu_now() - c0);
  }
  if (out_len <= 0) {
    fprintf(stderr, "bench_jpeg_tc: transcode failed\n");
    return 1;
  }
  const double opt = best_command("jpegtran -optimize " + jpg + " > " + dir / "opt.jpg", runs);
  const double plain = best_command("jpegtran " + jpg + " > " + dir / "plain.jpg", runs);
  if (opt < 0 || plain < 0) return 1;
  printf("JPEG transcoder, 1920x1080 4:2:0 photo of %zu bytes -> %d bytes, best of %d\n", in.size(),
         out_len, runs);
  printf("  %-28s %8.2f CPU ms\n", "jpegtc_transcode:", ours * 1e3);
  printf("  %-28s %8.2f CPU ms  (transcoder %.2f x its time)\n", "jpegtran -optimize:", opt * 1e3,
         ours / opt);
  printf("  %-28s %8.2f CPU ms  (transcoder %.2f x its time)\n", "jpegtran:", plain * 1e3,
         ours / plain);

  // ---- Low-pass filter.
  constexpr uint32_t kRate = 48000, kSeconds = 10, kBlock = 1024;
  constexpr uint32_t kFrames = kRate * kSeconds / kBlock * kBlock;
  std::vector<int16_t> mono(kFrames);
  std::mt19937 rng(2);
  for (uint32_t i = 0; i < kFrames; ++i)
    mono[i] = int16_t(8000 * std::sin(i * 0.01 + i * i * 1e-9) + int(rng() % 4000) - 2000);
  std::vector<uint32_t> frames(2 * size_t(kFrames));
  double fir = 1e9;
  for (int pass = 0; pass < runs; ++pass) {
    for (uint32_t i = 0; i < kFrames; ++i) frames[2 * i] = frames[2 * i + 1] = uint16_t(mono[i]);
    aud_pp_fir_init();
    aud_preproc.block_length = kBlock;
    const double c0 = bench::cpu_now();
    for (uint32_t b = 0; b < kFrames; b += kBlock) {
      aud_preproc.input = aud_preproc.output = frames.data() + 2 * size_t(b);
      aud_pp_fir();
    }
    fir = std::min(fir, bench::cpu_now() - c0);
  }
  // sox on the same samples, raw mono 16-bit, with the coefficients as reals.
  const std::string raw = dir / "in.raw", coefs = dir / "coefs.txt";
  hosttest::write_file(
      raw, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(mono.data()),
                                reinterpret_cast<uint8_t*>(mono.data()) + mono.size() * 2));
  std::string text;
  for (int32_t c : aud_pp_fir_coefs) text += std::to_string(c / 2147483648.0) + "\n";
  hosttest::write_file(coefs, std::vector<uint8_t>(text.begin(), text.end()));
  const double sox = best_command(
      "sox -V1 -t s16 -r 48000 -c 1 " + raw + " -t s16 " + dir / "out.raw" + " fir " + coefs, runs);
  if (sox < 0) return 1;
  const double ours_rate = kFrames / (fir * 1e6), sox_rate = kFrames / (sox * 1e6);
  printf("64-tap low-pass, %u frames of 48 kHz in blocks of %u, best of %d\n", kFrames, kBlock,
         runs);
  printf("  %-28s %8.1f frames per CPU microsecond  (%.2f x sox)\n", "aud_pp_fir:", ours_rate,
         ours_rate / sox_rate);
  printf("  %-28s %8.1f frames per CPU microsecond\n", "sox fir:", sox_rate);
  return 0;
}
