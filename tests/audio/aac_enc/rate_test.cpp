// Rate control over whole streams: long-run bit rate, frame limits, the padding pattern, mono
// input and reconfiguration.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "aac_enc/aacenc.h"
#include "aac_enc_harness.h"
#include "aac_enc_tools.h"

namespace {

using aactest::run;

std::vector<int16_t> sox(const aactest::TempDir& dir, int rate, int channels, const std::string& synth) {
  const std::string path = dir / "sig.wav";
  // The -R option keeps sox's random generator repeatable, so noise signals are the same from run
  // to run. A failed command or an unreadable file yields an empty vector, which callers can test.
  const auto r = run("sox -R -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + path + " " + synth);
  aactest::Wav w;
  if (r.rc != 0 || !aactest::read_wav(path, w)) return {};
  return w.samples;
}

TEST(AacEncRate, PinkNoiseHoldsTheBitRate) {
  aactest::TempDir dir;
  const auto pcm = sox(dir, 48000, 2, "synth 60 pinknoise vol 0.5");
  ASSERT_EQ(pcm.size(), 2u * 60 * 48000);
  const auto e = aactest::encode(pcm, 48000, 2, 128000, aacenc::TP_ADTS);
  ASSERT_EQ(e.rc, 0);
  // Time is counted in coded frames of 1024 samples, not in input samples, so frames added at the
  // ends of the stream do not distort the rate.
  const double seconds = e.frame_bytes.size() * 1024.0 / 48000;
  const double rate = 8.0 * e.stream.size() / seconds;
  // The margin is 256 bit/s. A 56-bit header on each of the 46.875 frames a second would cost 2625
  // bit/s, so headers have to be paid for out of the nominal rate.
  EXPECT_NEAR(rate, 128000, 128000 * 0.002);
}

TEST(AacEncRate, NoFrameExceedsItsLimits) {
  aactest::TempDir dir;
  struct Signal { const char* synth; };
  for (int channels : {1, 2}) {
    // Broadband noise and square waves at 16 kbit/s per channel demand far more bits than the rate
    // offers, which pushes the encoder towards its limits.
    for (const char* synth : {"synth 1 whitenoise", "synth 1 square 440", "synth 1 square 50 square 3000"}) {
      const auto pcm = sox(dir, 48000, channels, synth);
      ASSERT_FALSE(pcm.empty());
      for (auto kind : {aacenc::TP_ADTS, aacenc::TP_LOAS, aacenc::TP_ADIF, aacenc::TP_RAW}) {
        const auto e = aactest::encode(pcm, 48000, channels, 16000 * channels, kind);
        ASSERT_EQ(e.rc, 0);
        for (size_t f = 0; f < e.frame_bytes.size(); ++f) {
          // The payload limit grows with the channels, 6144 bits each. The byte limit below stays
          // at 1536 = 2 x 6144 / 8 for mono as well.
          ASSERT_LE(e.payload_bits[f], 6144u * static_cast<unsigned>(channels)) << synth << " frame " << f;
          ASSERT_LE(e.frame_bytes[f], 1536u) << synth << " frame " << f;
        }
      }
    }
  }
}

TEST(AacEncRate, QuietToneFramesFollowTheAccumulator) {
  aactest::TempDir dir;
  const auto pcm = sox(dir, 44100, 2, "synth 3 sine 1000 vol 0.01");
  const auto e = aactest::encode(pcm, 44100, 2, 64000, aacenc::TP_ADTS);
  ASSERT_EQ(e.rc, 0);
  // 64000 x 128 / 44100 = 185 rest 33500: a 186th byte whenever the accumulator runs out.
  int32_t acc = 0;
  // The accumulator is advanced for each frame, including those not compared, because its state
  // carries over. The first steps leave 10600, 21200, 31800 and 42400, each with 186 bytes; the
  // fifth leaves 8900 without running out, so that frame has 185.
  for (size_t f = 0; f < e.frame_bytes.size(); ++f) {
    acc -= 33500;
    size_t expect = 185;
    if (acc <= 0) {
      acc += 44100;
      expect = 186;
    }
    // Frames that see the tone's abrupt end may borrow from the reservoir, and so may the first
    // ones after the cleared history, whose bands of independent dither noise (sox dithers each
    // channel) a pair at 32 kbit/s a channel codes left/right.
    if (f >= 5 && f + 2 < pcm.size() / 2 / 1024) {
      EXPECT_EQ(e.frame_bytes[f], expect) << f;
    }
  }
}

TEST(AacEncRate, MonoIgnoresTheRightSamples) {
  std::mt19937 rng(102);
  std::vector<int16_t> a(2048 * 6), b;
  // Even for a mono encoder the input is interleaved in pairs, 2048 values per frame. The left
  // samples are equal in both runs; the right ones are zero in one and noise in the other.
  for (size_t i = 0; i < a.size(); i += 2) a[i] = static_cast<int16_t>(6000 * std::sin(i * 0.01));
  b = a;
  for (size_t i = 1; i < b.size(); i += 2) b[i] = static_cast<int16_t>(rng());
  std::vector<uint8_t> outs[2];
  for (int run_i = 0; run_i < 2; ++run_i) {
    aacenc_handle_t h{};
    // The caller owns the three work buffers and the handle merely points to them, so they must
    // outlive it. Allocating them inside the loop gives both runs the same zeroed start.
    std::vector<uint32_t> sa(1024), sb(3922), sp(9320);
    h = {sa.data(), sb.data(), sp.data()};
    ASSERT_EQ(aacenc_open(&h, 32000, 1, 48000, 0, 0, 1, 0), 0);
    std::vector<uint8_t> buf(1636);
    for (int f = 0; f < 6; ++f) {
      aacenc::aacenc_out_desc_t d{buf.data(), 0, 0, 0};
      ASSERT_EQ(aacenc_encode_frame(&h, (run_i ? b : a).data() + 2048 * f, &d, 0, 0), 0);
      outs[run_i].insert(outs[run_i].end(), buf.begin(), buf.begin() + d.end_bit / 8);
    }
  }
  EXPECT_EQ(outs[0], outs[1]);
}

TEST(AacEncRate, ReconfigureLeavesNoGap) {
  aactest::TempDir dir;
  const int rate = 44100;
  std::vector<int16_t> pcm(2 * rate * 2);
  for (size_t i = 0; i < pcm.size() / 2; ++i)
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 500 * i / rate));
  aacenc_handle_t h{};
  std::vector<uint32_t> sa(1024), sb(3922), sp(9320);
  h = {sa.data(), sb.data(), sp.data()};
  ASSERT_EQ(aacenc_open(&h, rate, 2, 128000, 0, 0, 1, 0), 0);
  aacenc::aacenc_tp_t tp{};
  aacenc::adts_header ah{};
  ah.protection_absent = 1;
  ah.profile = 1;
  ah.sampling_frequency_index = 4;
  ah.channel_configuration = 2;
  aacenc::aacenc_tp_adts_init(tp, ah);
  std::vector<uint8_t> stream, buf(1636);
  const size_t frames = pcm.size() / 2048;
  for (size_t f = 0; f < frames; ++f) {
    if (f == frames / 2) {
      // The handle and its buffers stay open, so the overlap history survives the change at frame
      // 43 of 86. Opening anew here would lose it and leave a hole in the tone.
      ASSERT_EQ(aacenc_reconfigure(&h, rate, 2, 64000, 0, 0, 1, 0), 0);
    }
    aacenc::aacenc_out_desc_t d{buf.data(), 0, 0, 0};
    aacenc::aacenc_tp_begin(tp, d);
    // 56 bits are the 7-byte ADTS header without checksum. The order matters: begin comes before
    // the payload, and end can run only once the payload length and the buffer fullness are known.
    ASSERT_EQ(aacenc_encode_frame(&h, pcm.data() + 2048 * f, &d, 56, 0), 0);
    aacenc::aacenc_tp_end(tp, static_cast<int32_t>(d.end_bit - d.start_bit), aacenc_get_fullness(&h), d);
    stream.insert(stream.end(), buf.begin(), buf.begin() + d.end_bit / 8);
  }
  aactest::write_file(dir / "r.aac", stream);
  const auto res = run("ffmpeg -v error -y -i " + (dir / "r.aac") + " -f s16le " + (dir / "r.pcm"));
  ASSERT_EQ(res.rc, 0) << res.out;
  const auto dec = aactest::read_s16(dir / "r.pcm");
  // Every 256-sample stretch after the start-up follows the tone.
  for (size_t pos = 4096; pos + 256 + 1600 < dec.size() / 2 && pos + 256 < pcm.size() / 2; pos += 256) {
    double s = 0, e = 0;
    for (size_t i = pos; i < pos + 256; ++i) {
      // The decoded signal lags the input by 1600 samples. Without this offset a perfect stream
      // would also fail, because the 500 Hz tone would be compared out of phase.
      const double x = pcm[2 * i], y = dec[2 * (i + 1600)];
      s += x * x;
      e += (x - y) * (x - y);
    }
    // Silence in place of the tone makes the error equal to the signal, 0 dB, so a gap stays far
    // below 15 dB. The floor of 1 on the error avoids a division by zero.
    ASSERT_GT(10 * std::log10(s / std::max(e, 1.0)), 15.0) << "at " << pos;
  }
}

}  // namespace
