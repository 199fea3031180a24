// The AAC encoder library against ffmpeg's AAC encoder on the same 60 s of 48 kHz stereo audio:
// speed (seconds of audio per CPU second) and quality (segmental SNR and a noise-to-band-energy
// figure per Bark band), both streams decoded by ffmpeg. A timed program, not a Google Benchmark.
//   bench_aac_enc [seconds]
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numbers>
#include <string>
#include <vector>

#include "../tests/audio/fft.h"
#include "aac_enc_harness.h"
#include "aac_enc_tools.h"
#include "bench_clock.h"

namespace {

double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

std::vector<int16_t> decode(const std::string& file, const std::string& pcm) {
  aactest::run("ffmpeg -v error -y -i " + file + " -f s16le " + pcm);
  return aactest::read_s16(pcm);
}

// Delay of the decode against the input, by the best SNR over a range of lags.
int best_lag(const std::vector<int16_t>& in, const std::vector<int16_t>& out) {
  int best = 0;
  double best_e = 1e300;
  for (int lag = 0; lag <= 4096; ++lag) {
    double e = 0;
    for (size_t i = 48000 * 2; i < 48000 * 2 + 20000 && i + 2 * static_cast<size_t>(lag) < out.size(); ++i) {
      const double d = static_cast<double>(in[i]) - out[i + 2 * static_cast<size_t>(lag)];
      e += d * d;
    }
    if (e < best_e) { best_e = e; best = lag; }
  }
  return best;
}

double seg_snr(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int lag) {
  const size_t seg = 2 * 1024;
  double sum = 0;
  int n = 0;
  for (size_t p = 0; p + seg <= in.size() && p + seg + 2 * static_cast<size_t>(lag) <= out.size(); p += seg) {
    double s = 0, e = 0;
    for (size_t i = p; i < p + seg; ++i) {
      s += static_cast<double>(in[i]) * in[i];
      const double d = static_cast<double>(in[i]) - out[i + 2 * static_cast<size_t>(lag)];
      e += d * d;
    }
    if (s < 1e3 * seg) continue;  // skip near-silent segments
    sum += std::clamp(10 * std::log10(s / std::max(e, 1.0)), -10.0, 80.0);
    ++n;
  }
  return n ? sum / n : 0;
}

using audiotest::fft;

// Mean over blocks and Bark bands (below 15 kHz) of the coding noise's energy against the input's
// band energy, in dB (lower is better).
double noise_to_band(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int lag) {
  static const double edges[] = {0, 100, 200, 300, 400, 510, 630, 770, 920, 1080, 1270, 1480, 1720, 2000,
                                 2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15000};
  const size_t n = 2048;
  double sum = 0;
  int count = 0;
  std::vector<std::complex<double>> x(n), e(n);
  for (size_t p = 0; 2 * (p + n + static_cast<size_t>(lag)) <= out.size() && 2 * (p + n) <= in.size(); p += n) {
    for (int ch = 0; ch < 2; ++ch) {
      for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / n);
        const double a = in[2 * (p + i) + static_cast<size_t>(ch)];
        const double b = out[2 * (p + i + static_cast<size_t>(lag)) + static_cast<size_t>(ch)];
        x[i] = w * a;
        e[i] = w * (a - b);
      }
      fft(x);
      fft(e);
      for (size_t band = 0; band + 1 < std::size(edges); ++band) {
        double ex = 0, ee = 0;
        for (size_t k = 0; k < n / 2; ++k) {
          const double f = k * 48000.0 / n;
          if (f >= edges[band] && f < edges[band + 1]) {
            ex += std::norm(x[k]);
            ee += std::norm(e[k]);
          }
        }
        if (ex < 1e6) continue;
        sum += 10 * std::log10(std::max(ee, 1e-3) / ex);
        ++count;
      }
    }
  }
  return count ? sum / count : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  aactest::TempDir dir;
  const std::string wav = dir / "in.wav";
  // Music-like material: a chord of plucks over pink noise.
  aactest::run("sox -n -r 48000 -c 2 -b 16 " + wav + " synth " + std::to_string(seconds) +
               " pinknoise pluck C3 pluck E4 pluck G4 vol 0.5");
  aactest::Wav w;
  if (!aactest::read_wav(wav, w)) {
    std::fprintf(stderr, "sox failed\n");
    return 1;
  }
  std::printf("%d s of 48 kHz stereo\n\n", seconds);
  std::printf("| bit rate | library s/CPU s | ffmpeg s/CPU s | speed ratio | library segSNR | ffmpeg segSNR | library noise/band | ffmpeg noise/band |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (int kbps : {64, 128}) {
    const double t0 = process_cpu();
    const auto e = aactest::encode(w.samples, 48000, 2, kbps * 1000, aacenc::TP_ADTS);
    const double lib_cpu = process_cpu() - t0;
    aactest::write_file(dir / "lib.aac", e.stream);
    const double c0 = bench::children_cpu();
    aactest::run("ffmpeg -v error -y -threads 1 -i " + wav + " -c:a aac -aac_pns 0 -b:a " + std::to_string(kbps) +
                 "k -f adts " + (dir / "ff.aac"));
    const double ff_cpu = bench::children_cpu() - c0;
    const auto dl = decode(dir / "lib.aac", dir / "lib.pcm");
    const auto df = decode(dir / "ff.aac", dir / "ff.pcm");
    const int ll = best_lag(w.samples, dl), lf = best_lag(w.samples, df);
    std::printf("| %d kbit/s | %.0f | %.0f | %.1f | %.1f dB | %.1f dB | %.1f dB | %.1f dB |\n", kbps,
                seconds / lib_cpu, seconds / ff_cpu, ff_cpu / lib_cpu, seg_snr(w.samples, dl, ll),
                seg_snr(w.samples, df, lf), noise_to_band(w.samples, dl, ll), noise_to_band(w.samples, df, lf));
  }
  return 0;
}
