// Streams of the encoder judged by outside decoders: ffmpeg, ffprobe and faad.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "../fft.h"
#include "aac_enc/aacenc.h"
#include "aac_enc_harness.h"
#include "aac_enc_tools.h"

namespace {

using aactest::run;

struct Range { int lo, hi; };
// Lowest and highest bit rate tried per channel; the caller multiplies by the channel count.
Range per_channel_range(int rate) {
  if (rate <= 12000) return {8000, 40000};
  if (rate <= 24000) return {16000, 80000};
  return {16000, 160000};
}

// Effect chain for sox; kinds without a case of their own, 4 among them, give pink noise.
std::string sox_signal(int kind) {
  switch (kind) {
    case 0: return "synth 1.5 sine 1000 vol 0.5";
    case 1: return "synth 1.5 pluck C4 pluck E4 vol 0.7";
    case 2: return "synth 1.5 sine 100-3500 vol 0.5";
    case 3: return "synth 1.5 square 3 vol 0.3";
    default: return "synth 1.5 pinknoise vol 0.4";
  }
}

// Needs sox on the path. The -R option makes its random numbers repeatable, so the noise signals
// are the same on each run. False means that sox failed or its file could not be read.
bool make_wav(const std::string& path, int rate, int channels, const std::string& synth, aactest::Wav& w) {
  const auto r = run("sox -R -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + path + " " + synth);
  return r.rc == 0 && aactest::read_wav(path, w);
}

// Signal to error ratio in dB with out read lag sample frames later than in. The lag is multiplied
// by the channel count because the samples are interleaved, and only the overlap of both is
// summed. The floor of 1.0 on the error keeps the ratio finite for identical streams.
double snr_at(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int channels, int lag) {
  double s = 0, e = 0;
  const size_t off = static_cast<size_t>(lag * channels);
  for (size_t i = 0; i < in.size() && i + off < out.size(); ++i) {
    s += static_cast<double>(in[i]) * in[i];
    const double d = static_cast<double>(in[i]) - out[i + off];
    e += d * d;
  }
  return 10 * std::log10(s / std::max(e, 1.0));
}

// Long-term power per Bark band of one channel (Hann-windowed 2048-point DFTs by FFT).
std::vector<double> bark_energies(const std::vector<int16_t>& x, int channels, int ch, size_t start,
                                  size_t count, int rate, const std::vector<double>& edges) {
  const size_t n = 2048;
  std::vector<double> acc(edges.size() - 1, 0.0);
  std::vector<std::complex<double>> buf(n);
  // Windows overlap by half, and only those that fit wholly into the count sample frames are used.
  for (size_t pos = start; pos + n <= start + count; pos += n / 2) {
    for (size_t i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / n);
      const size_t idx = (pos + i) * static_cast<size_t>(channels) + static_cast<size_t>(ch);
      // Positions past the end of the samples read as silence, so a decode that is shorter than
      // the requested range is still usable.
      buf[i] = idx < x.size() ? w * x[idx] : 0.0;
    }
    audiotest::fft(buf);
    // The input is real, so the upper half of the spectrum mirrors the lower and is left out. At
    // 48000 Hz the bins lie 23.4 Hz apart.
    for (size_t k = 0; k < n / 2; ++k) {
      const double f = static_cast<double>(k) * rate / n;
      for (size_t b = 0; b + 1 < edges.size(); ++b)
        if (f >= edges[b] && f < edges[b + 1]) acc[b] += std::norm(buf[k]);
    }
  }
  return acc;
}

// signal is the kind passed to sox_signal, and level picks the bit rate from per_channel_range.
struct StreamCase {
  int rate;
  int channels;
  int signal;
  int level;  // 0 lowest, 1 middle, 2 highest bit rate
};

class AacEncStreams : public testing::TestWithParam<StreamCase> {};

// Encodes one generated signal to ADTS, has three outside programs read it, then compares the
// ffmpeg decode with the input: first its alignment, then for some cases its spectrum.
TEST_P(AacEncStreams, OutsideDecodersAccept) {
  const StreamCase c = GetParam();
  aactest::TempDir dir;
  aactest::Wav w;
  ASSERT_TRUE(make_wav(dir / "in.wav", c.rate, c.channels, sox_signal(c.signal), w));
  const Range r = per_channel_range(c.rate);
  // The middle level is the mean of both ends: stereo at 48000 Hz gives 2 * (16000 + 160000) / 2 =
  // 176000 bit/s.
  const int bitrate = c.channels * (c.level == 0 ? r.lo : c.level == 2 ? r.hi : (r.lo + r.hi) / 2);
  const auto e = aactest::encode(w.samples, c.rate, c.channels, bitrate, aacenc::TP_ADTS);
  ASSERT_EQ(e.rc, 0);
  const std::string aac = dir / "out.aac";
  aactest::write_file(aac, e.stream);

  auto res = run("ffmpeg -v error -i " + aac + " -f null -");
  EXPECT_EQ(res.rc, 0);
  // At this log level ffmpeg reports errors only, so a stream it merely tolerates with a complaint
  // fails here.
  EXPECT_EQ(res.out, "");
  res = run("faad -q -o " + (dir / "faad.wav") + " " + aac);
  EXPECT_EQ(res.rc, 0) << res.out;
  res = run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of default=nw=1 " + aac);
  EXPECT_NE(res.out.find("codec_name=aac"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("profile=LC"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("channels=" + std::to_string(c.channels)), std::string::npos) << res.out;

  res = run("ffmpeg -v error -y -i " + aac + " -f s16le " + (dir / "dec.pcm"));
  ASSERT_EQ(res.rc, 0);
  const auto dec = aactest::read_s16(dir / "dec.pcm");
  // Each encoded frame must decode to 1024 samples per channel, so no frame may be dropped by the
  // decoder.
  EXPECT_EQ(dec.size(), e.frame_bytes.size() * 1024 * static_cast<size_t>(c.channels));
  // The decode lags the input by the 1600 samples of the delay line.
  const double at = snr_at(w.samples, dec, c.channels, 1600);
  for (int lag : {1600 - 64, 1600 + 64, 0}) EXPECT_GT(at, snr_at(w.samples, dec, c.channels, lag)) << lag;

  // The spectrum is judged only for pink noise at the highest rate, where there is energy across
  // the bands and enough bits to keep it.
  if (c.level == 2 && c.signal == 4) {
    aacenc_handle_t h{};
    // The handle only points into these vectors, so they have to outlive it. This encoder is
    // opened with the settings of the test stream just to ask for its bandwidth.
    std::vector<uint32_t> sa(1024), sb(3922), sp(9320);
    h = {sa.data(), sb.data(), sp.data()};
    ASSERT_EQ(aacenc_open(&h, c.rate, c.channels, bitrate, 0, 0, 1, 0), 0);
    const double bw = aacenc_bandwidth(&h);
    const std::vector<double> edges{0, 100, 200, 300, 400, 510, 630, 770, 920, 1080, 1270, 1480, 1720, 2000,
                                    2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 24000};
    const size_t frames_in = w.samples.size() / static_cast<size_t>(c.channels);
    for (int ch = 0; ch < c.channels; ++ch) {
      auto ein = bark_energies(w.samples, c.channels, ch, 0, frames_in, c.rate, edges);
      // Drops the delay from the decode so that the windows of both analyses cover the same
      // stretch of signal.
      std::vector<int16_t> aligned(dec.begin() + 1600 * c.channels, dec.end());
      auto eout = bark_energies(aligned, c.channels, ch, 0, frames_in, c.rate, edges);
      for (size_t b = 0; b + 1 < edges.size(); ++b) {
        // Bands reaching past half the sample rate are incomplete, and an empty input band would
        // divide by zero.
        if (edges[b + 1] > c.rate / 2.0 || ein[b] <= 0) continue;
        const double db = 10 * std::log10(std::max(eout[b], 1e-9) / ein[b]);
        // Bands wholly inside the bandwidth must keep their level within 2 dB, and those wholly
        // above it must fall by more than 40 dB. A band that straddles the limit is not judged.
        if (edges[b + 1] <= bw) {
          EXPECT_NEAR(db, 0.0, 2.0) << "band " << edges[b] << " Hz";
        } else if (edges[b] >= bw) {
          EXPECT_LT(db, -40.0) << "band " << edges[b] << " Hz";
        }
      }
    }
  }
}

// Levels cycle by i % 3 and signals by i % 4, except that level 2 is always noise, which the
// spectrum check needs. Case 2, 11025 Hz mono, is thus level 2 with signal 4, and case 3, 11025 Hz
// stereo, is level 0 with signal 3.
std::vector<StreamCase> stream_cases() {
  std::vector<StreamCase> v;
  int i = 0;
  for (int rate : {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000})
    for (int ch : {1, 2}) {
      const int level = i % 3;
      v.push_back({rate, ch, level == 2 ? 4 : i % 4, level});
      ++i;
    }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Table, AacEncStreams, testing::ValuesIn(stream_cases()),
                         [](const testing::TestParamInfo<StreamCase>& p) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique; the last case becomes 48000_2ch_sig3_rate0.
                           return std::to_string(p.param.rate) + "_" + std::to_string(p.param.channels) +
                                  "ch_sig" + std::to_string(p.param.signal) + "_rate" + std::to_string(p.param.level);
                         });

TEST(AacEncTransports, LoasAdifAndRawDecode) {
  aactest::TempDir dir;
  aactest::Wav w;
  ASSERT_TRUE(make_wav(dir / "in.wav", 24000, 2, "synth 2 sine 440 vol 0.5", w));
  // LOAS through ffmpeg's demuxer, StreamMuxConfig every 11 frames.
  auto e = aactest::encode(w.samples, 24000, 2, 64000, aacenc::TP_LOAS);
  ASSERT_EQ(e.rc, 0);
  aactest::write_file(dir / "out.loas", e.stream);
  auto res = run("ffmpeg -v error -f loas -i " + (dir / "out.loas") + " -f null -");
  EXPECT_EQ(res.rc, 0);
  EXPECT_EQ(res.out, "");
  std::vector<int> with_config;
  size_t pos = 0;
  // Walks from one LOAS header to the next. Each starts with an 11-bit sync word, 0x56 and three
  // set bits, then a 13-bit length that leaves out these 3 bytes. The top bit of the fourth byte
  // is useSameStreamMux, and 0 there means that the frame carries a configuration.
  for (int f = 0; pos + 3 < e.stream.size(); ++f) {
    ASSERT_EQ(e.stream[pos], 0x56);
    ASSERT_EQ(e.stream[pos + 1] >> 5, 7);
    if (!(e.stream[pos + 3] & 0x80)) with_config.push_back(f);
    pos += 3 + ((e.stream[pos + 1] & 0x1F) << 8 | e.stream[pos + 2]);
  }
  // Guards the two element reads below.
  ASSERT_GE(with_config.size(), 2u);
  EXPECT_EQ(with_config[0], 0);
  EXPECT_EQ(with_config[1], 11);

  // ADIF through faad; its header only in frame 0.
  e = aactest::encode(w.samples, 24000, 2, 64000, aacenc::TP_ADIF);
  ASSERT_EQ(e.rc, 0);
  aactest::write_file(dir / "out.adif", e.stream);
  EXPECT_EQ(std::string(e.stream.begin(), e.stream.begin() + 4), "ADIF");
  res = run("faad -q -o " + (dir / "adif.wav") + " " + (dir / "out.adif"));
  EXPECT_EQ(res.rc, 0) << res.out;
  aactest::Wav dec;
  ASSERT_TRUE(aactest::read_wav(dir / "adif.wav", dec));
  EXPECT_GT(dec.samples.size(), w.samples.size() / 2);

  // Raw frames with ADTS headers put on by the test.
  e = aactest::encode(w.samples, 24000, 2, 64000, aacenc::TP_RAW);
  ASSERT_EQ(e.rc, 0);
  std::vector<uint8_t> adts;
  pos = 0;
  for (size_t f = 0; f < e.frame_bytes.size(); ++f) {
    // The ADTS length field counts the 7 header bytes as well as the payload.
    const size_t len = e.frame_bytes[f] + 7;
    // MPEG-4 without CRC, profile LC, rate index 6 for 24000 Hz, two channels. A length of 300 is
    // spread as 0, 37 and 4 << 5, giving the bytes 0x80, 0x25 and 0x9F. The set bits after it are
    // the buffer fullness 0x7FF, and the final two zero bits stand for one raw data block.
    const uint8_t h[7] = {0xFF, 0xF1, static_cast<uint8_t>(1 << 6 | 6 << 2), static_cast<uint8_t>(2 << 6 | len >> 11),
                          static_cast<uint8_t>(len >> 3), static_cast<uint8_t>((len & 7) << 5 | 0x1F), 0xFC};
    adts.insert(adts.end(), h, h + 7);
    adts.insert(adts.end(), e.stream.begin() + static_cast<long>(pos), e.stream.begin() + static_cast<long>(pos + e.frame_bytes[f]));
    pos += e.frame_bytes[f];
  }
  aactest::write_file(dir / "raw.aac", adts);
  res = run("ffmpeg -v error -i " + (dir / "raw.aac") + " -f null -");
  EXPECT_EQ(res.rc, 0);
  EXPECT_EQ(res.out, "");
}

TEST(AacEncTransports, AdtsFramesOpenWithTheirHeader) {
  std::vector<int16_t> pcm(48000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(i * 0.05));
  const auto e = aactest::encode(pcm, 48000, 1, 64000, aacenc::TP_ADTS);
  ASSERT_EQ(e.rc, 0);
  size_t pos = 0;
  for (size_t f = 0; f < e.frame_bytes.size(); ++f) {
    ASSERT_EQ(e.stream[pos], 0xFF);
    // The mask leaves out the MPEG version bit and the CRC flag, so only the rest of the sync word
    // and the zero layer bits are checked.
    ASSERT_EQ(e.stream[pos + 1] & 0xF6, 0xF0);
    // Joins the 13-bit length from 2, 8 and 3 bits. Since pos advances by it, one wrong length
    // would also make the next sync check fail.
    const size_t len = (size_t{e.stream[pos + 3]} & 3) << 11 | size_t{e.stream[pos + 4]} << 3 | e.stream[pos + 5] >> 5;
    ASSERT_EQ(len, e.frame_bytes[f]);
    pos += len;
  }
}

}  // namespace

namespace {

TEST(AacEncQuality, EveryQualityOptionDecodes) {
  aactest::TempDir dir;
  aactest::Wav w;
  ASSERT_TRUE(make_wav(dir / "in.wav", 44100, 2, "synth 1 pluck C4 pinknoise vol 0.4", w));
  double snr[4] = {};
  // Each round overwrites the same two files, for which ffmpeg needs -y.
  for (int q = 0; q <= 3; ++q) {
    const auto e = aactest::encode(w.samples, 44100, 2, 96000, aacenc::TP_ADTS, q);
    ASSERT_EQ(e.rc, 0);
    aactest::write_file(dir / "q.aac", e.stream);
    const auto res = run("ffmpeg -v error -y -i " + (dir / "q.aac") + " -f s16le " + (dir / "q.pcm"));
    ASSERT_EQ(res.rc, 0);
    EXPECT_EQ(res.out, "");
    snr[q] = snr_at(w.samples, aactest::read_s16(dir / "q.pcm"), 2, 1600);
  }
  // The search only moves scale factors towards less distortion at the same rate.
  EXPECT_GT(snr[1], snr[0] - 1.0);
}

}  // namespace
