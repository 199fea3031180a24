// Coding quality of the AC-3 encoder core against ffmpeg's `ac3` encoder on the same signals:
// noise-to-mask ratio (tests/audio/nmr.h) and SNR, both streams decoded by liba52.  ffmpeg runs
// twice: with its own choices (bandwidth, coupling) and with the core's bandwidth and coupling
// off, which leaves the coding itself to compare.  Usage: bench_ac3_nmr [seconds, default 6]
// [configuration, e.g. "44.1 kHz 2/0"]; AC3_NMR_TRACE=1 prints each of the core's frames (SNR
// offset, unused bits, short blocks, exponent sets, the search's trials) to stderr.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "../tests/audio/ac3_test_util.h"
#include "../tests/audio/nmr.h"
#include "audio/ac3_enc.h"
#include "audio/ac3_tables.h"

using namespace ac3t;

namespace {

struct signal {
  const char* name;
  std::function<void(double rate, size_t n, std::vector<double>& l, std::vector<double>& r)> make;
};

uint32_t g_seed = 12345;
double noise() {
  g_seed = g_seed * 1664525u + 1013904223u;
  return (g_seed >> 8) / double(1 << 24) * 2 - 1;
}

// Pink noise by Paul Kellet's filter of white noise.
struct pink {
  double b[7]{};
  double next() {
    const double w = noise();
    b[0] = 0.99886 * b[0] + w * 0.0555179;
    b[1] = 0.99332 * b[1] + w * 0.0750759;
    b[2] = 0.96900 * b[2] + w * 0.1538520;
    b[3] = 0.86650 * b[3] + w * 0.3104856;
    b[4] = 0.55000 * b[4] + w * 0.5329522;
    b[5] = -0.7616 * b[5] - w * 0.0168980;
    const double v = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
    b[6] = w * 0.115926;
    return v * 0.11;
  }
};

const signal kSignals[] = {
    {"tones",
     [](double rate, size_t n, auto& l, auto& r) {
       for (size_t i = 0; i < n; ++i) {
         const double t = i / rate;
         l[i] = 0.4 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 3100 * t);
         r[i] = 0.3 * std::sin(2 * M_PI * 660 * t) + 0.05 * std::sin(2 * M_PI * 5200 * t);
       }
     }},
    {"sweep",
     [](double rate, size_t n, auto& l, auto& r) {
       // Exponential sweep from 20 Hz to 0.45 fs over the whole signal.
       const double f0 = 20, f1 = 0.45 * rate, T = n / rate, k = std::log(f1 / f0);
       for (size_t i = 0; i < n; ++i) {
         const double t = i / rate;
         const double ph = 2 * M_PI * f0 * T / k * (std::exp(t / T * k) - 1);
         l[i] = 0.5 * std::sin(ph);
         r[i] = 0.35 * std::sin(ph);
       }
     }},
    {"castanets",
     [](double rate, size_t n, auto& l, auto& r) {
       // Clicks of resonant wood over near silence: a sharp attack, two damped resonances and a
       // burst of noise, in a rhythm of 4 to 12 strokes a second.
       std::fill(l.begin(), l.end(), 0.0);
       std::fill(r.begin(), r.end(), 0.0);
       size_t at = static_cast<size_t>(0.05 * rate);
       int k = 0;
       while (at < n) {
         const double f1 = 1800 + 400 * (k % 3), f2 = 3900 + 700 * (k % 2),
                      amp = 0.5 + 0.3 * ((k * 7) % 5) / 4;
         const double pan = 0.3 + 0.4 * ((k * 3) % 4) / 3;
         for (size_t i = 0; i < static_cast<size_t>(0.06 * rate) && at + i < n; ++i) {
           const double t = i / rate;
           const double v = amp * (0.6 * std::exp(-t / 0.004) * std::sin(2 * M_PI * f1 * t) +
                                   0.3 * std::exp(-t / 0.002) * std::sin(2 * M_PI * f2 * t) +
                                   0.4 * std::exp(-t / 0.0007) * noise());
           l[at + i] += v * (1 - pan);
           r[at + i] += v * pan;
         }
         at += static_cast<size_t>(rate * (k % 4 == 3 ? 0.25 : 0.085 + 0.02 * (k % 2)));
         ++k;
       }
       for (size_t i = 0; i < n; ++i) {
         l[i] += 0.0003 * noise();
         r[i] += 0.0003 * noise();
       }
     }},
    {"pink noise",
     [](double, size_t n, auto& l, auto& r) {
       pink a, b;
       for (size_t i = 0; i < n; ++i) {
         l[i] = 0.25 * a.next();
         r[i] = 0.25 * b.next();
       }
     }},
    {"plucked chord",
     [](double rate, size_t n, auto& l, auto& r) {
       // Decaying harmonic notes, a new one every 0.4 s, with a little vibrato.
       std::fill(l.begin(), l.end(), 0.0);
       std::fill(r.begin(), r.end(), 0.0);
       static const double kNotes[] = {196.0, 246.9, 293.7, 392.0, 493.9, 587.3, 329.6, 440.0};
       for (int note = 0; note * 0.4 * rate < n; ++note) {
         const size_t at = static_cast<size_t>(note * 0.4 * rate);
         const double f = kNotes[note % 8], pan = (note % 5) / 4.0;
         for (size_t i = 0; i < static_cast<size_t>(1.6 * rate) && at + i < n; ++i) {
           const double t = i / rate;
           double v = 0;
           for (int h = 1; h <= 12 && h * f < 0.45 * rate; ++h)
             v += std::exp(-t * (1.5 + 0.6 * h)) / h *
                  std::sin(2 * M_PI * h * f * t * (1 + 0.002 * std::sin(2 * M_PI * 5 * t)));
           l[at + i] += 0.15 * v * (1 - pan);
           r[at + i] += 0.15 * v * pan;
         }
       }
     }},
};

struct config {
  const char* name;
  int rate, fscod, frmsizecod, acmod;
};
const config kConfigs[] = {
    {"48 kHz 2/0 192 kbit/s", 48000, 0, 20, 2},
    {"44.1 kHz 2/0 192 kbit/s", 44100, 1, 20, 2},
    {"44.1 kHz 1/0 96 kbit/s", 44100, 1, 12, 1},
    {"48 kHz 1/0 96 kbit/s", 48000, 0, 12, 1},
};

// The core through command 17; returns the frames.
// One frame of interleaved stereo (or mono in the left words) through the core.
void encode_frame(ac3enc_result& res, const int32_t* base, const config& c, std::vector<uint16_t>& out) {
  static constexpr uint16_t strides[6] = {2, 2, 2, 2, 2, 2}, zero[6] = {};
  const int32_t* in[6] = {base, base, base + 1, base, base, base};
  ac3enc_cmd_param p{10,
                     in,
                     strides,
                     zero,
                     static_cast<uint16_t>((c.fscod << 12) | c.acmod),
                     out.data(),
                     0,
                     static_cast<uint16_t>(c.frmsizecod << 8),
                     0,
                     nullptr};
  ac3_enc_lib_cmd(&res, AC3ENC_ENCODE, &p, 0);
}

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
  double nmr, snr;
};

score judge(const std::vector<std::vector<float>>& ref, const std::vector<std::vector<float>>& dec,
            int nch, double rate) {
  // Both channels' NMR ratios and SNRs are averaged (linear).
  double nm = 0, sn = 0;
  for (int c = 0; c < nch; ++c) {
    int lag = 0;
    const auto a = nmr::align(ref[c], dec[c], 2048, &lag);
    // The decoders' first frame and the end the delay leaves without output are not judged.
    const size_t from = 3072, to = ref[c].size() - static_cast<size_t>(lag) - 3072;
    const std::vector<float> r0(ref[c].begin() + from, ref[c].begin() + to),
        t0(a.begin() + from, a.begin() + to);
    const auto r = nmr::measure(r0, t0, rate);
    nm += std::pow(10, r.nmr_db / 10);
    sn += std::pow(10, -r.snr_db / 10);
  }
  return {10 * std::log10(nm / nch), -10 * std::log10(sn / nch)};
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 6;
  std::printf(
      "| configuration | signal | core NMR | ffmpeg NMR | ffmpeg NMR, core's bandwidth | core SNR "
      "| ffmpeg SNR | ffmpeg SNR, core's bandwidth |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  const char* only = argc > 2 ? argv[2] : nullptr;  // a part of a configuration's name
  for (const auto& c : kConfigs) {
    if (only && !std::strstr(c.name, only)) continue;
    const size_t n = static_cast<size_t>(c.rate * secs) / 1536 * 1536;
    const int nch = c.acmod == 1 ? 1 : 2;
    double sum_core = 0, sum_ff = 0, sum_ffbw = 0;
    for (const auto& s : kSignals) {
      std::vector<double> l(n), r(n);
      g_seed = 12345;
      s.make(c.rate, n, l, r);
      if (nch == 1)
        for (size_t i = 0; i < n; ++i) l[i] = 0.5 * (l[i] + r[i]);
      std::vector<int32_t> lr(2 * n);
      for (size_t i = 0; i < n; ++i) {
        lr[2 * i] = static_cast<int32_t>(std::clamp(l[i], -1.0, 0.99999) * 2147483648.0);
        lr[2 * i + 1] =
            static_cast<int32_t>(std::clamp(nch == 1 ? l[i] : r[i], -1.0, 0.99999) * 2147483648.0);
      }
      // References: the input as it is, and the input after the core's DC blocker (a 0.7 Hz
      // high-pass whose phase is no coding error).
      std::vector<std::vector<float>> raw(nch, std::vector<float>(n)),
          blocked(nch, std::vector<float>(n));
      for (int ch = 0; ch < nch; ++ch) {
        double st = 0;
        for (size_t i = 0; i < n; ++i) {
          const double x = lr[2 * i + ch] / 2147483648.0;
          raw[ch][i] = static_cast<float>(x);
          const double y = x * (0x3FF80000 / 2147483648.0) - st;
          st += y * 3.0 / 32768.0;
          blocked[ch][i] = static_cast<float>(y / (0x3FF80000 / 2147483648.0));
        }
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
      const score core = judge(blocked, pick(a52_decode(frames, mode)), nch, c.rate);
      // ffmpeg on the same samples (as 32-bit PCM).
      const std::string raw_path = tmp_dir() + "/nmr.raw", ff = tmp_dir() + "/nmr_ff.ac3",
                        ffbw = tmp_dir() + "/nmr_ffbw.ac3";
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i < n; ++i)
        for (int ch = 0; ch < nch; ++ch) {
          uint8_t b[4];
          std::memcpy(b, &lr[2 * i + ch], 4);
          bytes.insert(bytes.end(), b, b + 4);
        }
      write_file(raw_path, bytes);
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
          judge(raw, pick(a52_decode(split_frames(read_file(ff)), mode)), nch, c.rate);
      const score theirs_bw =
          judge(raw, pick(a52_decode(split_frames(read_file(ffbw)), mode)), nch, c.rate);
      std::printf("| %s | %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |\n", c.name, s.name,
                  core.nmr, theirs.nmr, theirs_bw.nmr, core.snr, theirs.snr, theirs_bw.snr);
      std::fflush(stdout);
      sum_core += core.nmr;
      sum_ff += theirs.nmr;
      sum_ffbw += theirs_bw.nmr;
    }
    const double k = static_cast<double>(std::size(kSignals));
    std::printf("| %s | mean | %.1f | %.1f | %.1f | | | |\n", c.name, sum_core / k, sum_ff / k,
                sum_ffbw / k);
  }
  return 0;
}
