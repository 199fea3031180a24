// HE-AAC v1 and v2 streams of the encoder library (modes 1 and 3) judged by ffmpeg, ffprobe and
// faad, and the SBR payloads read back bit by bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "../fft.h"
#include "aac_enc/aacenc.h"
#include "aac_enc/sbr.h"
#include "aac_enc_harness.h"
#include "aac_enc_tools.h"
#include "judge.h"

namespace {

using aactest::run;

bool sox_wav(const std::string& path, int rate, int channels, const std::string& synth, aactest::Wav& w) {
  const auto r = run("sox -R -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + path +
                     " " + synth);
  return r.rc == 0 && aactest::read_wav(path, w);
}

// Decodes with ffmpeg to 16-bit PCM at the stream's own rate; empty on any complaint.
std::vector<int16_t> ffmpeg_decode(const std::string& aac, const std::string& pcm, std::string* err = nullptr) {
  const auto r = hosttest::run_judge("ffmpeg -v error -y -i " + aac + " -f s16le " + pcm, {aac}, {pcm});
  if (err) *err = r.out;
  if (r.rc != 0) return {};
  return aactest::read_s16(pcm);
}

std::vector<int16_t> faad_decode(const std::string& aac, const std::string& wav) {
  const auto r = hosttest::run_judge("faad -q -o " + wav + " " + aac, {aac}, {wav});
  aactest::Wav w;
  if (r.rc != 0 || !aactest::read_wav(wav, w)) return {};
  return w.samples;
}

// Power spectrum of one channel averaged over Hann-windowed 2048-point blocks.
std::vector<double> spectrum(const std::vector<int16_t>& x, int channels, int ch, size_t start, size_t count) {
  const size_t n = 2048;
  std::vector<double> acc(n / 2, 0.0);
  std::vector<std::complex<double>> buf(n);
  for (size_t pos = start; pos + n <= start + count; pos += n / 2) {
    for (size_t i = 0; i < n; ++i) {
      const size_t idx = (pos + i) * static_cast<size_t>(channels) + static_cast<size_t>(ch);
      buf[i] = idx < x.size() ? (0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / n)) * x[idx] : 0.0;
    }
    audiotest::fft(buf);
    for (size_t k = 0; k < n / 2; ++k) acc[k] += std::norm(buf[k]);
  }
  return acc;
}

double band_db(const std::vector<double>& s, int rate, double lo, double hi) {
  double e = 1e-9;
  for (size_t k = 0; k < s.size(); ++k) {
    const double f = static_cast<double>(k) * rate / 2048;
    if (f >= lo && f < hi) e += s[k];
  }
  return 10 * std::log10(e);
}

int crossover_hz(int rate, int channels, int bitrate, int mode) {
  aacenc_handle_t h{};
  std::vector<uint32_t> a(2048), b(4096), p(21078);
  h = {a.data(), b.data(), p.data()};
  if (aacenc_open(&h, rate, channels, bitrate, mode, 0, 1, 0)) return -1;
  return aacenc_bandwidth(&h);
}

// ---------------------------------------------------------------------------------------------

struct StreamCase {
  int mode, rate, channels, bitrate;
};

class HeAacStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(HeAacStreams, OutsideDecodersAccept) {
  const StreamCase c = GetParam();
  aactest::TempDir dir;
  aactest::Wav w;
  ASSERT_TRUE(sox_wav(dir / "in.wav", c.rate, c.channels, "synth 1 pinknoise vol 0.3 : synth 1 sine 300-9000 vol 0.3", w));
  for (auto kind : {aacenc::TP_ADTS, aacenc::TP_LOAS}) {
    const auto e = aactest::encode(w.samples, c.rate, c.channels, c.bitrate, kind, 0, c.mode);
    ASSERT_EQ(e.rc, 0);
    const std::string aac = dir / (kind == aacenc::TP_ADTS ? "out.aac" : "out.latm");
    aactest::write_file(aac, e.stream);
    std::string err;
    const auto dec = ffmpeg_decode(aac, dir / "dec.pcm", &err);
    EXPECT_EQ(err, "");
    // Two output samples per core sample, two channels for mono SBR streams too (ffmpeg assumes
    // parametric stereo for those), one frame per 2048 input samples.
    const size_t out_ch = c.mode == 3 || c.channels == 1 ? 2 : 2;
    if (kind == aacenc::TP_ADTS) {
      EXPECT_EQ(dec.size(), e.frame_bytes.size() * 2048 * out_ch);
      auto r = run("ffprobe -v error -show_entries stream=profile,sample_rate,channels -of default=nw=1 " + aac);
      const std::string profile = c.mode == 1 && c.channels == 2 ? "profile=HE-AAC\n" : "profile=HE-AACv2";
      EXPECT_NE(r.out.find(profile), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << r.out;
      const auto fd = faad_decode(aac, dir / "faad.wav");
      EXPECT_FALSE(fd.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HeAacStreams,
    testing::Values(StreamCase{1, 32000, 1, 14000}, StreamCase{1, 32000, 2, 64000}, StreamCase{1, 44100, 1, 17999},
                    StreamCase{1, 44100, 2, 36000}, StreamCase{1, 48000, 1, 64000}, StreamCase{1, 48000, 2, 59999},
                    StreamCase{1, 48000, 2, 128000}, StreamCase{3, 48000, 2, 16000}, StreamCase{3, 48000, 2, 20999},
                    StreamCase{3, 48000, 2, 21000}, StreamCase{3, 44100, 2, 40000}, StreamCase{3, 32000, 2, 64000}));

// The high band's long-term level per SBR band follows the input's, in both decoders.
TEST(HeAacRange, SbrBandsFollowTheInput) {
  aactest::TempDir dir;
  struct Sig { std::string name, synth; };
  const std::vector<Sig> sigs{{"pink", "synth 3 pinknoise vol 0.3"},
                              // A lone sine over silence is what the decoder's gain limiter keeps SBR from
                              // rebuilding outside detection frames: the sweep runs over a noise floor.
                              {"sweep", "synth 3 pinknoise synth 3 sine mix 8000-20000 vol 0.3"}};
  for (const Sig& s : sigs) {
    aactest::Wav w;
    ASSERT_TRUE(sox_wav(dir / "in.wav", 48000, 2, s.synth, w));
    const auto e = aactest::encode(w.samples, 48000, 2, 64000, aacenc::TP_ADTS, 0, 1);
    ASSERT_EQ(e.rc, 0);
    aactest::write_file(dir / "o.aac", e.stream);
    const int xo = crossover_hz(48000, 2, 64000, 1);
    ASSERT_GT(xo, 5000);
    const auto in = spectrum(w.samples, 2, 0, 8192, 48000 * 3 - 16384);
    for (int dec = 0; dec < 2; ++dec) {
      const auto out = dec == 0 ? ffmpeg_decode(dir / "o.aac", dir / "d.pcm") : faad_decode(dir / "o.aac", dir / "d.wav");
      ASSERT_FALSE(out.empty());
      // Long-term spectra need no alignment beyond the codec delay being inside the window.
      const auto os = spectrum(out, 2, 0, 8192 + 4096, 48000 * 3 - 16384);
      for (double lo = xo + 750; lo + 1500 <= 15000; lo += 1500)
        EXPECT_NEAR(band_db(os, 48000, lo, lo + 1500) - band_db(in, 48000, lo, lo + 1500), 0.0, 2.0)
            << s.name << (dec ? " faad " : " ffmpeg ") << lo << " Hz";
    }
  }
}

TEST(HeAacRange, Speech) {
  aactest::TempDir dir;
  ASSERT_EQ(run("espeak-ng -w " + (dir / "s.wav") + " 'A dash camera records the road ahead, day and night.'").rc, 0);
  ASSERT_EQ(run("sox " + (dir / "s.wav") + " -r 48000 -c 2 -b 16 " + (dir / "s48.wav")).rc, 0);
  aactest::Wav w;
  ASSERT_TRUE(aactest::read_wav(dir / "s48.wav", w));
  const size_t frames = w.samples.size() / 2;
  ASSERT_GT(frames, 48000u);
  for (const auto& [mode, bitrate] : {std::pair{1, 32000}, std::pair{3, 24000}}) {
    const auto e = aactest::encode(w.samples, 48000, 2, bitrate, aacenc::TP_ADTS, 0, mode);
    ASSERT_EQ(e.rc, 0);
    aactest::write_file(dir / "s.aac", e.stream);
    const int xo = crossover_hz(48000, 2, bitrate, mode);
    const auto in = spectrum(w.samples, 2, 0, 0, frames);
    for (int dec = 0; dec < 2; ++dec) {
      std::string err;
      const auto out = dec == 0 ? ffmpeg_decode(dir / "s.aac", dir / "d.pcm", &err) : faad_decode(dir / "s.aac", dir / "d.wav");
      EXPECT_EQ(err, "");
      ASSERT_FALSE(out.empty());
      const auto os = spectrum(out, 2, 0, 0, out.size() / 2);
      // The synthetic speech has nothing above 11 kHz (it is made at 22.05 kHz).
      for (double lo = xo + 500; lo + 1500 <= 10500; lo += 1500)
        EXPECT_NEAR(band_db(os, 48000, lo, lo + 1500) - band_db(in, 48000, lo, lo + 1500), 0.0, 2.0)
            << "mode " << mode << (dec ? " faad " : " ffmpeg ") << lo << " Hz";
    }
  }
}

TEST(HeAacRange, SilenceStaysSilent) {
  aactest::TempDir dir;
  const std::vector<int16_t> zero(48000 * 2, 0);
  const auto e = aactest::encode(zero, 48000, 2, 48000, aacenc::TP_ADTS, 0, 1);
  ASSERT_EQ(e.rc, 0);
  aactest::write_file(dir / "o.aac", e.stream);
  const auto out = ffmpeg_decode(dir / "o.aac", dir / "d.pcm");
  ASSERT_FALSE(out.empty());
  for (int16_t v : out) ASSERT_LE(std::abs(v), 1);
}

// Energy per 512-sample block above `lo` Hz (one channel), by a DFT per block.
std::vector<double> high_energy(const std::vector<int16_t>& x, int channels, double lo, double hi) {
  std::vector<double> out;
  const size_t n = 512;
  for (size_t p = 0; (p + n) * static_cast<size_t>(channels) <= x.size(); p += n) {
    double e = 0;
    for (size_t k = static_cast<size_t>(lo * n / 48000); k < static_cast<size_t>(hi * n / 48000); ++k) {
      std::complex<double> s = 0;
      for (size_t i = 0; i < n; ++i)
        s += std::polar(static_cast<double>(x[(p + i) * static_cast<size_t>(channels)]), -2 * std::numbers::pi * k * i / n);
      e += std::norm(s);
    }
    out.push_back(e);
  }
  return out;
}

// First and last block above a tenth of the peak.
std::pair<int, int> span(const std::vector<double>& e, size_t from) {
  double peak = 0;
  for (size_t i = from; i < e.size(); ++i) peak = std::max(peak, e[i]);
  int first = -1, last = -1;
  for (size_t i = from; i < e.size(); ++i)
    if (e[i] > peak / 10) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
    }
  return {first, last};
}

TEST(HeAacRange, BurstsStartAndStopOnTime) {
  aactest::TempDir dir;
  aactest::Wav hf, lf;
  ASSERT_TRUE(sox_wav(dir / "hf.wav", 48000, 1, "synth 1.5 whitenoise vol 0.6 sinc 11500-14500", hf));
  ASSERT_TRUE(sox_wav(dir / "lf.wav", 48000, 1, "synth 1.5 sine 1000 vol 0.5", lf));
  // A 1 kHz marker (20 ms, the core's band) gives the codec delay; a 100 ms burst above the
  // crossover must come back where the marker says it should.
  std::vector<int16_t> st(2 * hf.samples.size(), 0);
  const size_t marker = 9600, burst = 38400, len = 4800;
  for (size_t i = 0; i < hf.samples.size(); ++i) {
    int16_t v = 0;
    if (i >= marker && i < marker + 960) v = lf.samples[i];
    if (i >= burst && i < burst + len) v = static_cast<int16_t>(v + hf.samples[i]);
    st[2 * i] = st[2 * i + 1] = v;
  }
  const auto e = aactest::encode(st, 48000, 2, 64000, aacenc::TP_ADTS, 0, 1);
  ASSERT_EQ(e.rc, 0);
  aactest::write_file(dir / "b.aac", e.stream);
  const auto in_hf = high_energy(st, 2, 11500, 14500);
  const auto [in_first, in_last] = span(in_hf, 0);
  for (int dec = 0; dec < 2; ++dec) {
    const auto d = dec == 0 ? ffmpeg_decode(dir / "b.aac", dir / "d.pcm") : faad_decode(dir / "b.aac", dir / "d.wav");
    ASSERT_FALSE(d.empty());
    // The marker's onset in the decode.
    size_t onset = 0;
    for (size_t i = 0; i < d.size() / 2; ++i)
      if (std::abs(d[2 * i]) > 4000) { onset = i; break; }
    ASSERT_GT(onset, marker);
    const int delay_blocks = static_cast<int>((onset - marker + 256) / 512);
    const auto out_hf = high_energy(d, 2, 11500, 14500);
    const auto [out_first, out_last] = span(out_hf, static_cast<size_t>(delay_blocks));
    // Within one frame (2048 samples, 4 blocks) of the input's start and stop.
    EXPECT_NEAR(out_first - delay_blocks, in_first, 4) << (dec ? "faad" : "ffmpeg");
    EXPECT_NEAR(out_last - delay_blocks, in_last, 4) << (dec ? "faad" : "ffmpeg");
  }
}

// ---------------------------------------------------------------------------------------------
// Parametric stereo

// Per-band left/right level difference of a decode, in dB, over bands of the whole spectrum.
std::vector<double> pan_db(const std::vector<int16_t>& d) {
  const auto l = spectrum(d, 2, 0, 16384, 48000 * 2 - 32768), r = spectrum(d, 2, 1, 16384, 48000 * 2 - 32768);
  std::vector<double> out;
  for (double lo : {200.0, 800.0, 2000.0, 5000.0, 10000.0})
    out.push_back(band_db(l, 48000, lo, lo * 1.6) - band_db(r, 48000, lo, lo * 1.6));
  return out;
}

TEST(HeAacPs, PansComeBack) {
  aactest::TempDir dir;
  aactest::Wav mono;
  ASSERT_TRUE(sox_wav(dir / "m.wav", 48000, 1, "synth 2 pinknoise vol 0.3", mono));
  for (double pan : {0.0, 4.0, -4.0, 10.0, -10.0, 18.0, -18.0, 60.0}) {
    std::vector<int16_t> st(2 * mono.samples.size());
    const double gl = pan >= 0 ? 1.0 : std::pow(10, pan / 20), gr = pan >= 0 ? std::pow(10, -pan / 20) : 1.0;
    for (size_t i = 0; i < mono.samples.size(); ++i) {
      st[2 * i] = static_cast<int16_t>(std::lround(mono.samples[i] * gl));
      st[2 * i + 1] = static_cast<int16_t>(std::lround(mono.samples[i] * gr));
    }
    const auto e = aactest::encode(st, 48000, 2, 32000, aacenc::TP_ADTS, 0, 3);
    ASSERT_EQ(e.rc, 0);
    aactest::write_file(dir / "p.aac", e.stream);
    for (int dec = 0; dec < 2; ++dec) {
      const auto d = dec == 0 ? ffmpeg_decode(dir / "p.aac", dir / "d.pcm") : faad_decode(dir / "p.aac", dir / "d.wav");
      ASSERT_FALSE(d.empty());
      for (double got : pan_db(d)) {
        const double want = pan > 30 ? std::max(got, 20.0) : pan;  // left only: 20 dB or more
        EXPECT_NEAR(got, want, 1.5) << (dec ? "faad " : "ffmpeg ") << pan;
      }
    }
  }
}

double coherence(const std::vector<int16_t>& d) {
  double ll = 0, rr = 0, lr = 0;
  for (size_t i = 2 * 16384; i + 1 < d.size() - 2 * 16384; i += 2) {
    ll += double(d[i]) * d[i];
    rr += double(d[i + 1]) * d[i + 1];
    lr += double(d[i]) * d[i + 1];
  }
  return lr / std::sqrt(ll * rr);
}

TEST(HeAacPs, CoherenceComesBack) {
  aactest::TempDir dir;
  aactest::Wav a, b;
  std::mt19937 rng(77);
  std::normal_distribution<double> g(0, 4000);
  a.samples.resize(96000);
  b.samples.resize(96000);
  for (size_t i = 0; i < a.samples.size(); ++i) {
    a.samples[i] = static_cast<int16_t>(g(rng));
    b.samples[i] = static_cast<int16_t>(g(rng));
  }
  for (bool same : {true, false}) {
    std::vector<int16_t> st(2 * a.samples.size());
    for (size_t i = 0; i < a.samples.size(); ++i) {
      st[2 * i] = a.samples[i];
      st[2 * i + 1] = same ? a.samples[i] : b.samples[i];
    }
    const auto e = aactest::encode(st, 48000, 2, 32000, aacenc::TP_ADTS, 0, 3);
    ASSERT_EQ(e.rc, 0);
    aactest::write_file(dir / "c.aac", e.stream);
    for (int dec = 0; dec < 2; ++dec) {
      const auto d = dec == 0 ? ffmpeg_decode(dir / "c.aac", dir / "d.pcm") : faad_decode(dir / "c.aac", dir / "d.wav");
      ASSERT_FALSE(d.empty());
      const double coh = coherence(d);
      EXPECT_EQ(same ? coh > 0.9 : std::abs(coh) < 0.3, true) << dec << " coherence " << coh;
    }
  }
}

// Each channel's level through the mono core and the stereo parameters, in both outside decoders:
// pink noise (above 20 Hz) at -12 dBFS in the left channel; the right one independent of it, the
// left delayed by 0.7 ms, the right 4 dB down (a level ratio on the default IID grid, whose
// steps are 2 to 3 dB wide), or the right out of phase at -0.7 times the left (whose mid is 15 dB
// below the channels' mean power). The mid of channels that differ carries less than their mean
// power, and the decoders' mixing only shares out what the mono channel brings.
double rms_db(const std::vector<int16_t>& d, int ch, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += double(d[2 * i + static_cast<size_t>(ch)]) * d[2 * i + static_cast<size_t>(ch)];
  return 10 * std::log10(e / double(to - from) / (32768.0 * 32768.0) + 1e-20);
}

// One row of the level table: the library mode, the signal kinds and the bit rates it is judged at.
struct LevelRow {
  int mode;
  std::vector<std::string> kinds;
  std::vector<int> bitrates;
};

void each_channel_keeps_its_level(const LevelRow& row) {
  aactest::TempDir dir;
  for (int rate : {32000, 48000}) {
    aactest::Wav ab;  // two independent noises
    ASSERT_TRUE(sox_wav(dir / "ab.wav", rate, 2, "synth 3 pinknoise pinknoise highpass 20", ab));
    const size_t n = ab.samples.size() / 2;
    std::vector<int16_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = ab.samples[2 * i];
      b[i] = ab.samples[2 * i + 1];
    }
    const auto delay = static_cast<size_t>(rate * 7 / 10000);
    for (const std::string& k : row.kinds) {
      std::vector<double> l(n), r(n);
      for (size_t i = 0; i < n; ++i) {
        l[i] = a[i];
        if (k == "independent") r[i] = b[i];
        else if (k == "delayed") r[i] = i >= delay ? a[i - delay] : 0.0;
        else if (k == "opposite") r[i] = -0.7 * a[i];
        else r[i] = a[i] * std::pow(10, -std::stod(k.substr(7)) / 20.0);  // "panned N": N dB down
      }
      double e = 0;
      for (double v : l) e += v * v;
      const double scale = 32768 * std::pow(10, -12 / 20.0) / std::sqrt(e / double(n));
      std::vector<int16_t> st(2 * n);
      for (size_t i = 0; i < n; ++i) {
        st[2 * i] = static_cast<int16_t>(std::clamp(std::lround(l[i] * scale), -32768L, 32767L));
        st[2 * i + 1] = static_cast<int16_t>(std::clamp(std::lround(r[i] * scale), -32768L, 32767L));
      }
      // Judged from half a second in to a third of a second before the end.
      const size_t from = static_cast<size_t>(rate / 2), to = n - static_cast<size_t>(rate / 3);
      const double want[2] = {rms_db(st, 0, from, to), rms_db(st, 1, from, to)};
      for (int bitrate : row.bitrates) {
        const auto enc = aactest::encode(st, rate, 2, bitrate, aacenc::TP_ADTS, 0, row.mode);
        ASSERT_EQ(enc.rc, 0);
        aactest::write_file(dir / "l.aac", enc.stream);
        for (int dec = 0; dec < 2; ++dec) {
          auto d = dec == 0 ? ffmpeg_decode(dir / "l.aac", dir / "d.pcm") : faad_decode(dir / "l.aac", dir / "d.wav");
          ASSERT_GE(d.size(), 2 * to) << k;
          // faad leaves out the first frame: the same stretch of its output is 2048 samples earlier.
          const size_t skip = dec == 0 ? 0 : 2048;
          // Opposite channels come back up to 2 dB low: their level ratio of 3.1 dB goes to the
          // grid's 4 dB, and the references' decorrelated signal, which carries most of the output
          // at negative coherence, loses about 1 dB below 1 kHz.
          const double tolerance = k == "opposite" ? 2.0 : 1.0;
          for (int c = 0; c < 2; ++c)
            EXPECT_NEAR(rms_db(d, c, from - skip, to - skip), want[c], tolerance)
                << "mode " << row.mode << " " << k << " " << rate << " Hz " << bitrate << " bit/s "
                << (dec ? "faad" : "ffmpeg") << " channel " << c;
        }
      }
    }
  }
}

TEST(HeAacPs, EachChannelKeepsItsLevel) {
  each_channel_keeps_its_level(
      {3, {"independent", "delayed", "panned 4", "opposite"}, {32000, 48000}});
}

// HE-AAC v1 at 32 kbit/s codes the pair in its core at about 13 kbit/s a channel, where a band
// whose mid or side would be left out of it (a source panned to one side) is coded left/right.
TEST(HeAacV1, EachChannelKeepsItsLevelAtLowRate) {
  each_channel_keeps_its_level({1, {"independent", "delayed", "panned 4"}, {32000}});
}

// At 48 kbit/s the core has about 24 kbit/s a channel, where a source panned 9 dB came back with
// its quieter channel 2 to 3 dB high through mid/side bands that left the side out.
TEST(HeAacV1, PannedChannelKeepsItsLevel) {
  each_channel_keeps_its_level({1, {"panned 9"}, {48000}});
}

// ---------------------------------------------------------------------------------------------
// Payloads read back

struct BitReader {
  const std::vector<uint8_t>& b;
  size_t pos = 0;
  uint32_t get(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos) v = v << 1 | ((b[pos / 8] >> (7 - pos % 8)) & 1u);
    return v;
  }
};

uint32_t crc10(const std::vector<uint8_t>& d, size_t from, size_t bits) {
  uint32_t crc = 0;
  for (size_t i = from; i < from + bits; ++i) {
    const uint32_t bit = (d[i / 8] >> (7 - i % 8)) & 1u;
    const uint32_t top = (crc >> 9) & 1u;
    crc = (crc << 1) & 0x3FF;
    if (top ^ bit) crc ^= 0x233;
  }
  return crc;
}

struct Frame {
  std::vector<uint8_t> bytes;
};

// Runs the SBR encoder on its own over `frames` frames of a signal with period 2048 (every frame
// the same), mono, 48 kHz.
std::vector<Frame> payloads(int header_ms, int crc, int frames, int bitrate = 24000) {
  using namespace aacenc;
  aacenc_sbr_cfg_t cfg{};
  aacenc_sbr_defaults(cfg, 2, 1024);
  EXPECT_EQ(aacenc_sbr_configure(cfg, bitrate, 1, 24000, 8, 24000, 0, 0, 0, 0, header_ms), 1);
  cfg.crc = static_cast<int16_t>(crc);
  static aacenc_sbr_t sbr;
  EXPECT_EQ(aacenc_sbr_open(sbr, cfg, nullptr), 0);
  static std::array<qmf_matrix, 2> re, im;
  std::vector<int16_t> pcm(2 * 2048);
  for (size_t i = 0; i < 2048; ++i)
    pcm[2 * i] = static_cast<int16_t>(3000 * std::sin(2 * std::numbers::pi * 300 * i / 2048) +
                                      2000 * std::sin(2 * std::numbers::pi * 700 * i / 2048));
  std::vector<Frame> out;
  for (int f = 0; f < frames; ++f) {
    Frame fr;
    fr.bytes.resize(256);
    int n = 0;
    aacenc_sbr_encode_frame(sbr, re, im, pcm.data(), 2, &n, fr.bytes.data(), 0);
    fr.bytes.resize(static_cast<size_t>(n));
    out.push_back(fr);
  }
  return out;
}

TEST(HeAacPayload, HeadersCrcAndTimeCoding) {
  struct Case { int header_ms; int crc; std::vector<int> headers; };
  // 48 kHz: a header every 23 frames, sent one frame late (and the first frame twice).
  const std::vector<Case> cases{{1000, 0, {0, 1, 24, 47}}, {1000, 1, {0, 1, 24, 47}}, {0, 0, {0, 1}}, {1, 1, {}}};
  for (const Case& c : cases) {
    const auto fr = payloads(c.header_ms, c.crc, 50);
    int time_coded = 0, plain = 0;
    for (size_t f = 0; f < fr.size(); ++f) {
      const auto& b = fr[f].bytes;
      ASSERT_GE(b.size(), 2u);
      ASSERT_LE(b.size(), 256u);
      BitReader r{b};
      EXPECT_EQ(r.get(4), c.crc ? 14u : 13u);
      if (c.crc) {
        const uint32_t crc = r.get(10);
        EXPECT_EQ(crc, crc10(b, 14, b.size() * 8 - 14)) << "frame " << f;
      }
      const bool header = r.get(1);
      const bool expect = c.header_ms == 1 || std::find(c.headers.begin(), c.headers.end(), int(f)) != c.headers.end();
      EXPECT_EQ(header, expect) << "frame " << f << " period " << c.header_ms;
      if (header) {
        r.get(1 + 4 + 4 + 3 + 2);
        const bool e1 = r.get(1), e2 = r.get(1);
        if (e1) r.get(5);
        if (e2) r.get(6);
      }
      EXPECT_EQ(r.get(1), 0u);  // bs_data_extra
      const uint32_t cls = r.get(2);
      if (cls != 0 || f < 3) continue;  // a grid of the start's transient
      const uint32_t n_env = 1u << r.get(2);
      r.get(1);
      // A steady signal: the first envelope is time-coded except where a header restarts the
      // chain, or where the run of time-coded frames has raised the bar past the frequency cost.
      if (n_env != 1) continue;
      const uint32_t df = r.get(1);
      if (header) {
        EXPECT_EQ(df, 0u) << "frame " << f;
      } else {
        time_coded += static_cast<int>(df);
        ++plain;
      }
    }
    EXPECT_GE(time_coded * 10, plain * 7) << "period " << c.header_ms;
  }
}

// bs_coupling of each payload of a stereo SBR encoder in switch mode (stereo mode 3).
std::vector<int> coupling_flags(const std::vector<int16_t>& pcm, int frames) {
  using namespace aacenc;
  aacenc_sbr_cfg_t cfg{};
  aacenc_sbr_defaults(cfg, 2, 1024);
  EXPECT_EQ(aacenc_sbr_configure(cfg, 40000, 2, 24000, 8, 24000, 0, 0, 0, 0, 1000), 1);
  EXPECT_EQ(cfg.stereo_mode, 3);
  static aacenc_sbr_t sbr;
  EXPECT_EQ(aacenc_sbr_open(sbr, cfg, nullptr), 0);
  static std::array<qmf_matrix, 2> re, im;
  std::vector<int> out;
  for (int f = 0; f < frames; ++f) {
    std::vector<uint8_t> b(256);
    int n = 0;
    aacenc_sbr_encode_frame(sbr, re, im, pcm.data() + 4096 * static_cast<size_t>(f), 2, &n, b.data(), 0);
    b.resize(static_cast<size_t>(n));
    BitReader r{b};
    r.get(4);
    if (r.get(1)) {
      r.get(14);
      const bool e1 = r.get(1), e2 = r.get(1);
      if (e1) r.get(5);
      if (e2) r.get(6);
    }
    r.get(1);
    out.push_back(static_cast<int>(r.get(1)));
  }
  return out;
}

TEST(HeAacPayload, SwitchModeCouplesOnlyWhereItPays) {
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0, 3000);
  const int frames = 12;
  std::vector<int16_t> same(4096 * frames), clicks(4096 * frames);
  for (size_t i = 0; i < same.size() / 2; ++i) {
    const auto v = static_cast<int16_t>(g(rng));
    same[2 * i] = same[2 * i + 1] = v;
    clicks[2 * i] = clicks[2 * i + 1] = static_cast<int16_t>(v / 8);
  }
  // Clicks in the left channel only: the two grids differ in those frames.
  for (int f = 3; f < frames; f += 2)
    for (size_t i = 0; i < 40; ++i) clicks[2 * (2048 * static_cast<size_t>(f) + 700 + i)] = static_cast<int16_t>(i % 2 ? 25000 : -25000);
  const auto fs = coupling_flags(same, frames);
  int coupled = 0;
  for (size_t f = 2; f < fs.size(); ++f) coupled += fs[f];
  EXPECT_GT(coupled, frames / 2);  // identical channels: level and balance are cheaper
  const auto fc = coupling_flags(clicks, frames);
  int lr = 0;
  for (size_t f = 4; f < fc.size(); ++f) lr += fc[f] == 0;
  EXPECT_GT(lr, 0);  // frames with differing grids go left/right
}

TEST(HeAacPayload, FirstFrameTwiceThenOneLate) {
  const auto fr = payloads(0, 0, 4);
  EXPECT_EQ(fr[0].bytes, fr[1].bytes);
  EXPECT_NE(fr[1].bytes, fr[2].bytes);  // the header frame, then frames without
}

// ---------------------------------------------------------------------------------------------
// Instance and hostile input

TEST(HeAacInstance, CrossoverAndFrameLengths) {
  using namespace aacenc;
  aacenc_sbr_cfg_t cfg{};
  aacenc_sbr_defaults(cfg, 2, 1024);
  ASSERT_EQ(aacenc_sbr_configure(cfg, 64000, 2, 24000, 8, 24000, 0, 0, 0, 0, 1000), 1);
  static aacenc_sbr_t sbr;
  int xo = 0;
  ASSERT_EQ(aacenc_sbr_open(sbr, cfg, &xo), 0);
  EXPECT_EQ(sbr.sbr_rate, 48000);
  EXPECT_EQ(xo, (48000 * sbr.bands.low[0] / 64 + 1) >> 1);
  EXPECT_EQ(aacenc_sbr_snap_bandwidth(sbr, xo), xo);
  for (int len : {1000, 4096, 512}) {
    cfg.frame_length = static_cast<int16_t>(len);
    EXPECT_EQ(aacenc_sbr_open(sbr, cfg, &xo), 1) << len;
  }
}

TEST(HeAacInstance, ReconfigureMidStreamKeepsTheSignal) {
  aactest::TempDir dir;
  aactest::Wav w;
  ASSERT_TRUE(sox_wav(dir / "in.wav", 48000, 2, "synth 2 sine 440 vol 0.4", w));
  aacenc_handle_t h{};
  std::vector<uint32_t> a(2048), b(4096), p(21078);
  h = {a.data(), b.data(), p.data()};
  ASSERT_EQ(aacenc_open(&h, 48000, 2, 64000, 1, 0, 1, 0), 0);
  aacenc::aacenc_tp_t tp{};
  aacenc::adts_header ah{};
  ah.protection_absent = 1;
  ah.profile = 1;
  ah.sampling_frequency_index = 6;
  ah.channel_configuration = 2;
  aacenc::aacenc_tp_adts_init(tp, ah);
  std::vector<uint8_t> stream, buf(1700);
  const size_t frames = w.samples.size() / 4096;
  for (size_t f = 0; f < frames; ++f) {
    if (f == frames / 2) {
      ASSERT_EQ(aacenc_reconfigure(&h, 48000, 2, 32000, 1, 0, 1, 0), 0);
    }
    aacenc::aacenc_out_desc_t d{buf.data(), 0, 0, 0};
    aacenc::aacenc_tp_begin(tp, d);
    ASSERT_EQ(aacenc_encode_frame(&h, w.samples.data() + 4096 * f, &d, aacenc::aacenc_tp_header_bits(tp), 0), 0);
    aacenc::aacenc_tp_end(tp, static_cast<int32_t>(d.end_bit - d.start_bit), aacenc_get_fullness(&h), d);
    stream.insert(stream.end(), buf.begin(), buf.begin() + (d.end_bit + 7) / 8);
  }
  aactest::write_file(dir / "r.aac", stream);
  std::string err;
  const auto d = ffmpeg_decode(dir / "r.aac", dir / "d.pcm", &err);
  EXPECT_EQ(err, "");
  ASSERT_GT(d.size(), 48000u);
  // No gap and no click: the level of every 10 ms stays near the sine's after the start.
  for (size_t i = 2 * 8192; i + 960 < d.size() - 2 * 8192; i += 960) {
    double e = 0;
    for (size_t k = i; k < i + 960; k += 2) e += double(d[k]) * d[k];
    const double rms = std::sqrt(e / 480);
    EXPECT_NEAR(20 * std::log10(rms / (0.4 * 32767 / std::sqrt(2.0))), 0.0, 2.0) << "at sample " << i / 2;
  }
}

TEST(HeAacInstance, HostileSignals) {
  aactest::TempDir dir;
  const size_t n = 48000 * 4;
  std::mt19937 rng(5);
  std::vector<std::vector<int16_t>> sigs(5, std::vector<int16_t>(2 * n));
  for (size_t i = 0; i < n; ++i) {
    sigs[1][2 * i] = sigs[1][2 * i + 1] = 32767;                                       // DC
    sigs[2][2 * i] = static_cast<int16_t>(rng()); sigs[2][2 * i + 1] = static_cast<int16_t>(rng());  // full-scale noise
    sigs[3][2 * i] = sigs[3][2 * i + 1] = (i / 24) % 2 ? 32767 : -32768;               // square
    const int16_t v = static_cast<int16_t>(rng() % 20000 - 10000);
    sigs[4][2 * i] = v;                                                                // left = -right
    sigs[4][2 * i + 1] = static_cast<int16_t>(-v);
  }
  for (size_t s = 0; s < sigs.size(); ++s)
    for (int mode : {1, 3}) {
      const auto e = aactest::encode(sigs[s], 48000, 2, mode == 1 ? 64000 : 32000, aacenc::TP_ADTS, 0, mode);
      ASSERT_EQ(e.rc, 0);
      aactest::write_file(dir / "h.aac", e.stream);
      std::string err;
      ffmpeg_decode(dir / "h.aac", dir / "h.pcm", &err);
      EXPECT_EQ(err, "") << "signal " << s << " mode " << mode;
    }
}

}  // namespace
