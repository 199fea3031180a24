// Coding quality of the AC-3 encoder core against ffmpeg's `ac3` encoder on the same signals
// (tests/audio/ac3_signals.h): noise-to-mask ratio (tests/audio/nmr.h), SNR and, on the signals
// with attacks, the pre-echo before them; all streams decoded by liba52.  ffmpeg runs twice: with
// its own choices (bandwidth, coupling) and with the core's bandwidth and coupling off, which
// leaves the coding itself to compare.  Usage: bench_ac3_nmr [seconds, default 6]
// [configuration, e.g. "44.1 kHz 2/0"]; AC3_NMR_TRACE=1 prints each of the core's frames (SNR
// offset, unused bits, short blocks, exponent sets, the search's trials) to stderr.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/audio/ac3_signals.h"
#include "../tests/audio/ac3_test_util.h"
#include "ac3_enc_frame.h"
#include "../tests/audio/nmr.h"
#include "audio/ac3_enc.h"
#include "audio/ac3_tables.h"

using namespace ac3t;

namespace {

using config = bench_config;

// The core through command 17; returns the frames.
std::vector<std::vector<uint8_t>> encode_core(const std::vector<int32_t>& lr, const config& c) {
  static uint8_t* work = [] {
    static uint64_t area[kAc3EncWorkBytes / 8 + 1];
    return reinterpret_cast<uint8_t*>(area);
  }();
  ac3_enc_bind_work(work, kAc3EncWorkBytes);
  ac3enc_result res{};
  ac3_enc_lib_cmd(&res, AC3ENC_RESET, nullptr, 0);
  ac3_enc_set_byte_swap(false);
  std::vector<uint16_t> out(1920);
  std::vector<std::vector<uint8_t>> frames;
  for (size_t f = 0; f + 1 <= lr.size() / 3072; ++f) {
    encode_frame(res, lr.data() + f * 3072, c, out);
    const auto* rep = static_cast<const ac3enc_frame_report*>(res.report);
    if (res.status != 0) continue;
    if (std::getenv("AC3_NMR_TRACE")) {
      const auto& t = ac3_enc_trace();
      int sw = 0, sets = 0, skip = 0;
      for (int b = 0; b < 6; ++b)
        for (int ch = 0; ch < 2; ++ch) {
          sw += t.blksw[b][ch];
          sets += t.chexpstr[b][ch] != 0;
        }
      for (int b = 0; b < 6; ++b) skip += t.skiple[b] ? 9 + 8 * t.skipl[b] : 0;
      std::fprintf(stderr, "frame %zu S %d aux %d skip %d short %d sets %d trials", f, t.snr,
                   t.nauxbits, skip, sw, sets);
      for (int i = 0; i < t.ntrials; ++i) std::fprintf(stderr, " %d", t.trials[i]);
      std::fprintf(stderr, "\n");
    }
    std::vector<uint8_t> fr;
    for (int i = 0; i < rep->frame_words; ++i) {
      fr.push_back(static_cast<uint8_t>(out[i] >> 8));
      fr.push_back(static_cast<uint8_t>(out[i]));
    }
    frames.push_back(std::move(fr));
  }
  return frames;
}

struct score {
  double nmr, snr, pre_echo;
};

score judge(const std::vector<std::vector<float>>& ref, const std::vector<std::vector<float>>& dec,
            const std::vector<size_t>& attacks, double rate) {
  // Both channels' NMR ratios and SNRs are averaged (linear).
  const size_t nch = ref.size();
  double nm = 0, sn = 0;
  std::vector<std::vector<float>> aligned;
  size_t from = 3072, to = ref[0].size();
  for (size_t c = 0; c < nch; ++c) {
    int lag = 0;
    aligned.push_back(nmr::align(ref[c], dec[c], 2048, &lag));
    // The decoders' first frame and the end the delay leaves without output are not judged.
    to = std::min(to, ref[c].size() - static_cast<size_t>(lag) - 3072);
  }
  for (size_t c = 0; c < nch; ++c) {
    const std::vector<float> r0(ref[c].begin() + from, ref[c].begin() + to),
        t0(aligned[c].begin() + from, aligned[c].begin() + to);
    const auto r = nmr::measure(r0, t0, rate);
    nm += std::pow(10, r.nmr_db / 10);
    sn += std::pow(10, -r.snr_db / 10);
  }
  return {10 * std::log10(nm / nch), -10 * std::log10(sn / nch),
          ac3sig::pre_echo_db(ref, aligned, attacks, rate, from, to)};
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 6;
  const char* only = argc > 2 ? argv[2] : nullptr;  // a part of a configuration's name
  std::string echoes;  // the pre-echo table, printed after the NMR table
  std::printf(
      "| configuration | signal | core NMR | ffmpeg NMR | ffmpeg NMR, core's bandwidth | core SNR "
      "| ffmpeg SNR | ffmpeg SNR, core's bandwidth |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const auto& c : kBenchConfigs) {
    if (only && !std::strstr(c.name, only)) continue;
    const size_t n = static_cast<size_t>(c.rate * secs) / 1536 * 1536;
    const int nch = c.acmod == 1 ? 1 : 2;
    double sum_core = 0, sum_ff = 0, sum_ffbw = 0;
    for (int k = 0; k < static_cast<int>(std::size(ac3sig::kNames)); ++k) {
      const auto sig = ac3sig::make(static_cast<ac3sig::kind>(k), c.rate, n);
      const auto lr = ac3sig::q31(sig, nch == 1);
      // References: the input as it is, and the input after the core's DC blocker.
      std::vector<std::vector<float>> raw, blocked;
      for (int ch = 0; ch < nch; ++ch) {
        raw.push_back(ac3sig::reference(lr, ch, false));
        blocked.push_back(ac3sig::reference(lr, ch, true));
      }
      const auto frames = encode_core(lr, c);
      if (frames.empty()) continue;
      const int mode = nch == 1 ? A52_MONO : A52_STEREO;
      auto pick = [&](const std::vector<std::vector<float>>& slots) {
        std::vector<std::vector<float>> v;
        if (nch == 1) v.push_back(slots[1]);
        else {
          v.push_back(slots[0]);
          v.push_back(slots[2]);
        }
        return v;
      };
      const score core = judge(blocked, pick(a52_decode(frames, mode)), sig.attacks, c.rate);
      // ffmpeg on the same samples (as 32-bit PCM).
      const std::string raw_path = tmp_dir() + "/nmr.raw", ff = tmp_dir() + "/nmr_ff.ac3",
                        ffbw = tmp_dir() + "/nmr_ffbw.ac3";
      write_file(raw_path, ac3sig::s32le(lr, nch));
      const int kbps = ac3::kBitRateKbps[c.frmsizecod / 2];
      const std::string in = "ffmpeg -y -v error -f s32le -ar " + std::to_string(c.rate) + " -ac " +
                             std::to_string(nch) + " -i " + raw_path + " -c:a ac3 -b:a " +
                             std::to_string(kbps) + "k ";
      run(in + ff);
      // The core's bandwidth: endmant bins of fs/512 each.
      const int16_t bw_index = [&] {
        ac3enc_result res{};
        ac3_enc_lib_cmd(&res, AC3ENC_RESET, nullptr, 0);
        // A status preset returns the frame set-up's bandwidth without coding.
        std::vector<uint16_t> out(1920);
        encode_frame(res, lr.data(), c, out);
        return static_cast<int16_t>(static_cast<const ac3enc_frame_report*>(res.report)->bw_index);
      }();
      const int endmant = 3 * 4 * bw_index + 73;
      const int cutoff = static_cast<int>(std::ceil(endmant * c.rate / 512.0)) + 1;
      run(in + "-channel_coupling 0 -cutoff " + std::to_string(cutoff) + " " + ffbw);
      const score theirs =
          judge(raw, pick(a52_decode(split_frames(read_file(ff)), mode)), sig.attacks, c.rate);
      const score theirs_bw =
          judge(raw, pick(a52_decode(split_frames(read_file(ffbw)), mode)), sig.attacks, c.rate);
      std::printf("| %s | %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |\n", c.name,
                  ac3sig::kNames[k], core.nmr, theirs.nmr, theirs_bw.nmr, core.snr, theirs.snr,
                  theirs_bw.snr);
      std::fflush(stdout);
      if (!sig.attacks.empty()) {
        char line[200];
        std::snprintf(line, sizeof line, "| %s | %s | %.1f | %.1f | %.1f |\n", c.name,
                      ac3sig::kNames[k], core.pre_echo, theirs.pre_echo, theirs_bw.pre_echo);
        echoes += line;
      }
      sum_core += core.nmr;
      sum_ff += theirs.nmr;
      sum_ffbw += theirs_bw.nmr;
    }
    const double k = static_cast<double>(std::size(ac3sig::kNames));
    std::printf("| %s | mean | %.1f | %.1f | %.1f | | | |\n", c.name, sum_core / k, sum_ff / k,
                sum_ffbw / k);
  }
  std::printf("\n| configuration | signal | core pre-echo | ffmpeg pre-echo | ffmpeg pre-echo, core's "
              "bandwidth |\n|---|---|---|---|---|\n%s", echoes.c_str());
  return 0;
}
