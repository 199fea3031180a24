// The HE-AAC modes of the AAC encoder library: the SBR analysis of a stereo 48 kHz frame in frames
// per CPU second, and whole HE-AAC v1 (64 kbit/s stereo) and v2 (32 kbit/s) encodes in seconds of
// audio per CPU second against ffmpeg's AAC-LC encoder at the same rate, with the SBR stage's share.
// A timed program, not a Google Benchmark.
//   bench_he_aac_enc [seconds]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "aac_enc/sbr.h"
#include "aac_enc_harness.h"
#include "aac_enc_tools.h"

namespace {

double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

using namespace aacenc;

aacenc_sbr_t g_sbr;
std::array<qmf_matrix, 2> g_re, g_im;
std::array<aacenc_qmf_t, 2> g_qmf;
std::array<aacenc_sbr_toncorr_t, 2> g_tc;
std::array<energy_matrix, 2> g_energy;

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  aactest::TempDir dir;
  const std::string wav = dir / "in.wav";
  aactest::run("sox -n -r 48000 -c 2 -b 16 " + wav + " synth " + std::to_string(seconds) +
               " pinknoise pluck C3 pluck E4 pluck G4 vol 0.5");
  aactest::Wav w;
  if (!aactest::read_wav(wav, w)) {
    std::fprintf(stderr, "sox failed\n");
    return 1;
  }
  const size_t frames = w.samples.size() / 4096;

  // 1. The analysis alone: downsampling, QMF, slot energies and tonality of both channels.
  {
    aacenc_sbr_bands_t b{};
    int k0 = 0, k2 = 0, x = 0;
    aacenc_sbr_k0_k2_check(48000, 64, 14, 8, 0, &k0, &k2);
    aacenc_sbr_master_table(b.master.data(), &b.n_master, k0, k2, 1, 1);
    aacenc_sbr_hires_table(b.high.data(), &b.n_high, b.master.data(), b.n_master, &x, 0, 64);
    aacenc_sbr_lores_table(b.low.data(), &b.n_low, b.high.data(), b.n_high);
    aacenc_sbr_noise_table(b.noise.data(), &b.n_noise, 3, b.low.data(), b.n_low);
    std::array<aacenc_ds2_t, 2> ds{};
    for (int c = 0; c < 2; ++c) {
      aacenc_ds2_init(ds[static_cast<size_t>(c)], 48000, 24000);
      aacenc_qmf_open(g_qmf[static_cast<size_t>(c)], 0, 2048);
      aacenc_sbr_toncorr_open(g_tc[static_cast<size_t>(c)], b, 48000, 3, -3, 0, 0, 4, 2);
    }
    std::vector<int16_t> frame(4096);
    const double t0 = process_cpu();
    for (size_t f = 0; f < frames; ++f) {
      for (int c = 0; c < 2; ++c) {
        const size_t cc = static_cast<size_t>(c);
        const int16_t* in = w.samples.data() + 4096 * f + c;
        aacenc_qmf_analysis(in, 2, g_re[cc], g_im[cc], g_qmf[cc]);
        std::array<int32_t*, 32> rows{};
        for (size_t i = 0; i < 32; ++i) rows[i] = g_energy[cc][i].data();
        aacenc_sbr_slot_energy(rows.data() + 16, g_re[cc], g_im[cc], 64, 32);
        aacenc_sbr_tonality(g_tc[cc], g_re[cc], g_im[cc], k2, g_qmf[cc].current_scale);
        std::copy(in, in + 4096 - c, frame.begin() + c);
        int n = 0;
        aacenc_ds2_run(ds[cc], frame.data() + c, 2048, 2, frame.data() + c, &n, 2);
      }
    }
    const double cpu = process_cpu() - t0;
    std::printf("SBR analysis, stereo 48 kHz: %.0f frames per CPU second (%.0f times real time)\n\n",
                frames / cpu, frames / cpu * 2048 / 48000);
  }

  // 2. Whole encodes against ffmpeg's AAC-LC, and the SBR stage alone on the same input.
  std::printf("| stream | library s/CPU s | SBR stage share | ffmpeg aac (LC) s/CPU s | speed ratio |\n|---|---|---|---|---|\n");
  struct Run { const char* name; int mode, kbps; };
  for (const Run r : {Run{"HE-AAC v1 stereo 64 kbit/s", 1, 64}, Run{"HE-AAC v2 32 kbit/s", 3, 32}}) {
    const double t0 = process_cpu();
    const auto e = aactest::encode(w.samples, 48000, 2, r.kbps * 1000, aacenc::TP_ADTS, 0, r.mode);
    const double lib_cpu = process_cpu() - t0;
    if (e.rc) {
      std::fprintf(stderr, "encoder refused %s: %d\n", r.name, e.rc);
      return 1;
    }
    aacenc_sbr_cfg_t cfg{};
    aacenc_sbr_defaults(cfg, 2, 1024);
    aacenc_sbr_configure(cfg, r.kbps * 1000, r.mode == 3 ? 1 : 2, 24000, 8, 24000, 0, 0, r.mode == 3, 0, 1000);
    aacenc_sbr_open(g_sbr, cfg, nullptr);
    std::array<uint8_t, 256> out{};
    const double s0 = process_cpu();
    for (size_t f = 0; f < frames; ++f) {
      int n = 0;
      aacenc_sbr_encode_frame(g_sbr, g_re, g_im, w.samples.data() + 4096 * f, 2, &n, out.data(), 0);
    }
    const double sbr_cpu = process_cpu() - s0;
    const double c0 = bench::children_cpu();
    aactest::run("ffmpeg -v error -y -threads 1 -i " + wav + " -c:a aac -b:a " + std::to_string(r.kbps) + "k -f adts " +
                 (dir / "ff.aac"));
    const double ff_cpu = bench::children_cpu() - c0;
    std::printf("| %s | %.0f | %.0f %% | %.0f | %.1f |\n", r.name, seconds / lib_cpu, 100 * sbr_cpu / lib_cpu,
                seconds / ff_cpu, ff_cpu / lib_cpu);
  }
  return 0;
}
