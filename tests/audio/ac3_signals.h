// Signals that judge the AC-3 encoder's coding against ffmpeg's (tests and bench_ac3_nmr): two
// tones a channel, an exponential sweep, synthetic castanets, independent pink noise and plucked
// notes, each with the starts of its attacks; the reference the encoder's own DC blocker leaves;
// and the pre-echo before each attack.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ac3sig {

// A made signal: two channels at full scale 1.0 and the sample indices where attacks start.
struct made {
  std::vector<double> l, r;
  std::vector<size_t> attacks;
};

struct rng {
  uint32_t seed = 12345;
  double next() {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) / double(1 << 24) * 2 - 1;
  }
};

// Pink noise by Paul Kellet's filter of white noise.
struct pink {
  double b[7]{};
  double next(rng& w0) {
    const double w = w0.next();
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

enum kind { tones, sweep, castanets, pink_noise, plucked, speech };
constexpr const char* kNames[] = {"tones",      "sweep",         "castanets",
                                  "pink noise", "plucked chord", "speech"};

// Two-pole resonator (a formant) at `hz` with bandwidth `bw` Hz.
struct resonator {
  double a1 = 0, a2 = 0, g = 0, y1 = 0, y2 = 0;
  void tune(double hz, double bw, double rate) {
    const double r = std::exp(-M_PI * bw / rate);
    a1 = 2 * r * std::cos(2 * M_PI * hz / rate);
    a2 = -r * r;
    g = 1 - r;
  }
  double next(double x) {
    const double y = g * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// The sweep's lowest and highest frequencies: 20 Hz to 0.45 fs.
constexpr double kSweepFrom = 20, kSweepTo = 0.45;

// The exponential sweep's frequency at sample i of n.
inline double sweep_hz(double rate, size_t i, size_t n) {
  const double f1 = kSweepTo * rate;
  return kSweepFrom * std::exp(double(i) / n * std::log(f1 / kSweepFrom));
}

inline made make(kind k, double rate, size_t n) {
  made m{std::vector<double>(n), std::vector<double>(n), {}};
  auto& l = m.l;
  auto& r = m.r;
  rng w;
  switch (k) {
    case tones:
      for (size_t i = 0; i < n; ++i) {
        const double t = i / rate;
        l[i] = 0.4 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 3100 * t);
        r[i] = 0.3 * std::sin(2 * M_PI * 660 * t) + 0.05 * std::sin(2 * M_PI * 5200 * t);
      }
      break;
    case sweep: {
      const double f0 = kSweepFrom, f1 = kSweepTo * rate, T = n / rate, lk = std::log(f1 / f0);
      for (size_t i = 0; i < n; ++i) {
        const double t = i / rate;
        const double ph = 2 * M_PI * f0 * T / lk * (std::exp(t / T * lk) - 1);
        l[i] = 0.5 * std::sin(ph);
        r[i] = 0.35 * std::sin(ph);
      }
      break;
    }
    case castanets: {
      // Clicks of resonant wood over near silence: a sharp attack, two damped resonances and a
      // burst of noise, in a rhythm of 4 to 12 strokes a second.
      size_t at = static_cast<size_t>(0.05 * rate);
      for (int s = 0; at < n; ++s) {
        m.attacks.push_back(at);
        const double fa = 1800 + 400 * (s % 3), fb = 3900 + 700 * (s % 2),
                     amp = 0.5 + 0.3 * ((s * 7) % 5) / 4;
        const double pan = 0.3 + 0.4 * ((s * 3) % 4) / 3;
        for (size_t i = 0; i < static_cast<size_t>(0.06 * rate) && at + i < n; ++i) {
          const double t = i / rate;
          const double v = amp * (0.6 * std::exp(-t / 0.004) * std::sin(2 * M_PI * fa * t) +
                                  0.3 * std::exp(-t / 0.002) * std::sin(2 * M_PI * fb * t) +
                                  0.4 * std::exp(-t / 0.0007) * w.next());
          l[at + i] += v * (1 - pan);
          r[at + i] += v * pan;
        }
        at += static_cast<size_t>(rate * (s % 4 == 3 ? 0.25 : 0.085 + 0.02 * (s % 2)));
      }
      for (size_t i = 0; i < n; ++i) {
        l[i] += 0.0003 * w.next();
        r[i] += 0.0003 * w.next();
      }
      break;
    }
    case pink_noise: {
      pink a, b;
      for (size_t i = 0; i < n; ++i) {
        l[i] = 0.25 * a.next(w);
        r[i] = 0.25 * b.next(w);
      }
      break;
    }
    case plucked: {
      // Decaying harmonic notes, a new one every 0.4 s, with a little vibrato.
      static const double kNotes[] = {196.0, 246.9, 293.7, 392.0, 493.9, 587.3, 329.6, 440.0};
      for (int note = 0; note * 0.4 * rate < n; ++note) {
        const size_t at = static_cast<size_t>(note * 0.4 * rate);
        m.attacks.push_back(at);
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
      break;
    }
    case speech: {
      // Syllables of a talking voice: a gliding glottal pulse train through three formants
      // (vowels), some opened by a hiss of noise (fricatives), short pauses between words; the
      // voice in the centre, a little to the left.
      static const double kVowels[][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480},
                                          {570, 840, 2410},  {300, 870, 2240},  {660, 1720, 2410}};
      resonator f[3], hiss;
      double phase = 0;
      for (size_t at = static_cast<size_t>(0.03 * rate), s = 0; at < n; ++s) {
        const size_t len = static_cast<size_t>(rate * (0.12 + 0.03 * (s % 5)));
        const size_t fric = s % 3 == 1 ? static_cast<size_t>(0.06 * rate) : 0;
        m.attacks.push_back(at);
        const auto& v = kVowels[(s * 5) % 6];
        for (int j = 0; j < 3; ++j) f[j].tune(v[j], 60 + 40 * j, rate);
        hiss.tune(std::min(5500.0, 0.4 * rate), 3000, rate);
        const double f0 = 105 + 40 * ((s * 3) % 4) / 3.0;
        for (size_t i = 0; i < fric + len && at + i < n; ++i) {
          double x = 0;
          if (i < fric) {
            const double t = double(i) / fric;
            x = 0.25 * std::sin(M_PI * t) * hiss.next(w.next());
          } else {
            const double t = double(i - fric) / len;
            phase += f0 * (1.15 - 0.3 * t) / rate;
            const double pulse = phase - std::floor(phase) < 0.08 ? 1.0 : 0.0;
            const double env = std::min(1.0, t * 12) * std::min(1.0, (1 - t) * 6);
            const double src = pulse + 0.02 * w.next();
            x = env * 0.28 * (f[0].next(src) + 0.6 * f[1].next(src) + 0.3 * f[2].next(src));
          }
          l[at + i] += 0.55 * x;
          r[at + i] += 0.45 * x;
        }
        at += fric + len + static_cast<size_t>(rate * (s % 4 == 3 ? 0.18 : 0.04));
      }
      for (size_t i = 0; i < n; ++i) {
        l[i] += 0.0005 * w.next();
        r[i] += 0.0005 * w.next();
      }
      break;
    }
  }
  return m;
}

// Interleaved Q31 samples (left, right) of a made signal; a mono request codes (l + r) / 2 in
// both words.
inline std::vector<int32_t> q31(const made& m, bool mono) {
  std::vector<int32_t> lr(2 * m.l.size());
  for (size_t i = 0; i < m.l.size(); ++i) {
    const double l = mono ? 0.5 * (m.l[i] + m.r[i]) : m.l[i], r = mono ? l : m.r[i];
    lr[2 * i] = static_cast<int32_t>(std::clamp(l, -1.0, 0.99999) * 2147483648.0);
    lr[2 * i + 1] = static_cast<int32_t>(std::clamp(r, -1.0, 0.99999) * 2147483648.0);
  }
  return lr;
}

// The first `nch` words of each interleaved Q31 sample pair as raw s32le bytes, for ffmpeg.
inline std::vector<uint8_t> s32le(const std::vector<int32_t>& lr, int nch) {
  std::vector<uint8_t> bytes;
  bytes.reserve(lr.size() / 2 * nch * 4);
  for (size_t i = 0; i < lr.size() / 2; ++i)
    for (int ch = 0; ch < nch; ++ch) {
      const uint32_t v = static_cast<uint32_t>(lr[2 * i + ch]);
      for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
  return bytes;
}

// Word `ch` of interleaved Q31 samples as it is (`blocked` false) or after the encoder's DC
// blocker (a 0.7 Hz high-pass whose phase is no coding error), full scale 1.0.
inline std::vector<float> reference(const std::vector<int32_t>& lr, int ch, bool blocked) {
  std::vector<float> v(lr.size() / 2);
  double st = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double x = lr[2 * i + ch] / 2147483648.0;
    if (!blocked) {
      v[i] = static_cast<float>(x);
      continue;
    }
    const double y = x * (0x3FF80000 / 2147483648.0) - st;
    st += y * 3.0 / 32768.0;
    v[i] = static_cast<float>(y / (0x3FF80000 / 2147483648.0));
  }
  return v;
}

// Pre-echo: the coding error's energy from 10 ms to 1 ms before each attack (where the attack
// cannot mask it) against the signal's energy in the attack's first 10 ms, summed over the
// attacks and channels, in dB (lower is better). `ref` and `test` are aligned per channel.
inline double pre_echo_db(const std::vector<std::vector<float>>& ref,
                          const std::vector<std::vector<float>>& test,
                          const std::vector<size_t>& attacks, double rate, size_t from, size_t to) {
  const size_t w = static_cast<size_t>(0.010 * rate), gap = static_cast<size_t>(0.001 * rate);
  double err = 0, sig = 0;
  for (size_t c = 0; c < ref.size(); ++c)
    for (size_t a : attacks) {
      if (a < from + w || a + w > to) continue;
      for (size_t i = a - w; i < a - gap; ++i) {
        const double d = double(ref[c][i]) - test[c][i];
        err += d * d;
      }
      for (size_t i = a; i < a + w; ++i) sig += double(ref[c][i]) * ref[c][i];
    }
  if (sig == 0) return 0;
  return 10 * std::log10(std::max(err, 1e-30) / sig);
}

}  // namespace ac3sig
