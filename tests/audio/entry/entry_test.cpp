// The four codec entry layers, judged by ffmpeg: streams the encoder entry layers make decode in
// ffmpeg at the expected quality, streams ffmpeg makes decode through the decoder entry layers
// close to ffmpeg's own decoding, and the cases of each layer's record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/aac_dec_entry.h"
#include "audio/aac_enc_entry.h"
#include "audio/ac3_dec_entry.h"
#include "audio/ac3_enc_entry.h"
#include "entry_util.h"
#include "host.h"

namespace {

// Each codec is driven through one global record: a helper clears it, fills it in, runs set-up and
// then init, and after that moves input and output pointers from frame to frame. Tones go through
// the encoder helpers into a byte stream, which is either written to a file for ffmpeg or passed
// to a decoder helper, and a sine fit or a sample-by-sample comparison gives a figure in dB. The
// records outlive the helper calls, so tests read fields of the last run from them and must do so
// before the next run clears them. This one buffer serves all the codecs, so a new set-up takes it
// over from whichever codec ran before.
alignas(8) uint8_t work[kCodecSharedWorkBytes];

// Created at the first call and kept until the process ends. All tests share the directory, so
// file names must differ between tests unless overwriting is intended.
const hosttest::TempDir& tmp() {
  static const hosttest::TempDir d;
  return d;
}

// An odd last byte is dropped by the division, and an empty file gives an empty vector. The bytes
// are copied unchanged, so ffmpeg's little-endian samples come out right on a little-endian host.
std::vector<int16_t> read_s16(const std::string& path) {
  const auto b = hosttest::read_file(path);
  std::vector<int16_t> v(b.size() / 2);
  std::memcpy(v.data(), b.data(), v.size() * 2);
  return v;
}

// A 1 kHz tone, interleaved stereo (both channels alike), at three quarters of full scale / 4.
std::vector<int16_t> tone(uint32_t rate, double seconds) {
  // Counts sample pairs, not words: 48000 Hz for 1.6 seconds gives 76800 pairs and a vector of
  // 153600 words.
  const size_t n = static_cast<size_t>(rate * seconds);
  std::vector<int16_t> v(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * double(i) / rate));
    v[2 * i] = v[2 * i + 1] = s;
  }
  return v;
}

// Signal to residual of the best 1 kHz sine fit over one second of channel `ch` (of `nch`)
// starting a quarter second in: independent of the codec's delay.
double tone_snr(const std::vector<int16_t>& x, int nch, int ch, uint32_t rate) {
  // One second holds exactly 1000 periods of the tone, which makes the sine and cosine sums below
  // independent of each other. The window ends 1.25 seconds in, so at 48000 Hz at least 60000
  // samples per channel are needed.
  const size_t from = rate / 4, n = rate;
  // Too little output gives a value below every threshold used here, so a truncated decoding fails
  // its check instead of being read past its end.
  if (x.size() < (from + n) * size_t(nch)) return -100;
  double a = 0, b = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = 2 * M_PI * 1000.0 * double(from + i) / rate;
    const double v = x[(from + i) * nch + ch];
    a += v * std::cos(t);
    b += v * std::sin(t);
  }
  // Over whole periods the squares of the sine and of the cosine each sum to n / 2, so this
  // scaling turns the two sums into the amplitudes of the least-squares fit.
  a *= 2.0 / n;
  b *= 2.0 / n;
  double s = 0, r = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = 2 * M_PI * 1000.0 * double(from + i) / rate;
    const double f = a * std::cos(t) + b * std::sin(t);
    const double d = x[(from + i) * nch + ch] - f;
    s += f * f;
    r += d * d;
  }
  // A ratio of energies, hence the factor 10: at 30 dB the residual holds one thousandth of the
  // fitted sine's energy.
  return r == 0 ? 200 : 10 * std::log10(s / r);
}

// ffmpeg's decoding as interleaved 16-bit samples of `channels`.
std::vector<int16_t> ffmpeg_s16(const std::string& in, int channels, const std::string& opts = "") {
  // `opts` goes before -i because it holds input options, such as a forced demuxer or a decoder
  // setting. The output lands beside the input and -y replaces one left by an earlier call.
  const std::string out = in + ".s16";
  const auto r = hosttest::run("ffmpeg -y -v error " + opts + " -i " + in + " -f s16le -ac " +
                               std::to_string(channels) + " " + out);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a vector.
  EXPECT_EQ(r.rc, 0) << r.out;
  return read_s16(out);
}

// `frames` holds the byte length of each frame in order, and the lengths add up to bytes.size(),
// so raw frames without headers can still be separated. After a refused set-up `error` is non-zero
// and both vectors are empty.
struct AacStream {
  std::vector<uint8_t> bytes;
  std::vector<size_t> frames;
  int32_t error = 0;
};

// The input is read as interleaved stereo whatever `channels` says. The record is left as the last
// call set it, which callers use to look at core_channels or to try encoding after a refusal.
AacStream aac_encode(const std::vector<int16_t>& pcm, uint32_t rate, uint32_t channels,
                     uint32_t bit_rate, uint32_t mode, char transport, uint32_t quality = 1) {
  aacenc_cfg = aacenc_config{};
  aacenc_cfg.sample_rate = rate;
  aacenc_cfg.channels = channels;
  aacenc_cfg.bit_rate = bit_rate;
  aacenc_cfg.mode = mode;
  aacenc_cfg.quality = quality;
  aacenc_cfg.analysis = 1;
  aacenc_cfg.transport = transport;
  aacenc_cfg.work = work;
  aac_enc_setup();
  aac_enc_init();
  AacStream s;
  s.error = aacenc_cfg.error;
  // Read after both set-up and init, and before any frame is encoded, so a refused configuration
  // yields no bytes.
  if (s.error) return s;
  // With SBR the core runs at half the input rate, so 1024 core samples take 2048 input samples
  // per channel.
  const size_t per = mode ? 2048 : 1024;
  std::vector<int16_t> frame(2 * per);
  std::vector<uint8_t> out(4096);
  // Runs two frames past the end of the input to push out what the codec's delay holds back. For
  // 76800 pairs in mode 0 that makes 77 calls: 75 with the tone and 2 with silence.
  for (size_t at = 0; at < pcm.size() / 2 + 2 * per; at += per) {
    for (size_t i = 0; i < 2 * per; ++i) frame[i] = 2 * at + i < pcm.size() ? pcm[2 * at + i] : 0;
    // Both pointers are set again for every call, so the loop does not depend on whether the
    // encoder moves them.
    aacenc_cfg.in_ptr = frame.data();
    aacenc_cfg.out_ptr = out.data();
    aac_enc_encode();
    // Rounds up to whole bytes: 2729 bits take 342 bytes.
    const size_t n = (aacenc_cfg.frame_bits + 7) / 8;
    s.frames.push_back(n);
    s.bytes.insert(s.bytes.end(), out.begin(), out.begin() + static_cast<long>(n));
  }
  return s;
}

// `transport` is 't' for ADTS, 'l' for LOAS and 'r' for raw frames. `mode` is 0 for plain LC, 1
// with SBR and 3 with parametric stereo as well. `min_snr` is in dB and has to be exceeded, not
// just met.
struct AacCase {
  const char* name;
  char transport;
  uint32_t mode, bit_rate;
  double min_snr;
};

TEST(AacEncoderEntry, StreamsDecodeInFfmpegAtTheirQuality) {
  // The thresholds fall as more of the signal is described by parameters instead of being coded:
  // 30 dB for LC, 15 with SBR and 10 with parametric stereo.
  const AacCase cases[] = {
      {"lc_adts", 't', 0, 128000, 30}, {"lc_loas", 'l', 0, 128000, 30},
      {"he1_adts", 't', 1, 64000, 15}, {"he2_adts", 't', 3, 40000, 10},
      {"he1_loas", 'l', 1, 64000, 15},
  };
  const auto pcm = tone(48000, 1.6);
  for (const AacCase& c : cases) {
    const AacStream s = aac_encode(pcm, 48000, 2, c.bit_rate, c.mode, c.transport);
    ASSERT_EQ(s.error, 0) << c.name;
    const std::string path =
        tmp() / (std::string(c.name) + (c.transport == 'l' ? ".latm" : ".aac"));
    hosttest::write_file(path, s.bytes);
    // The LOAS demuxer is named outright, while ADTS is left to ffmpeg's own detection.
    const auto dec = ffmpeg_s16(path, 2, c.transport == 'l' ? "-f loas" : "");
    // Fitting at 48000 Hz also proves that SBR was decoded. The 24000 Hz core alone would give
    // about 38400 samples per channel for 1.6 seconds, too few for the fit, and the result would
    // be -100.
    EXPECT_GT(tone_snr(dec, 2, 0, 48000), c.min_snr) << c.name;
    EXPECT_GT(tone_snr(dec, 2, 1, 48000), c.min_snr) << c.name;
  }
}

TEST(AacEncoderEntry, AdtsFramesStartWithTheirHeaderAndRawFramesDecode) {
  const auto pcm = tone(48000, 1.6);
  const AacStream adts = aac_encode(pcm, 48000, 2, 128000, 0, 't');
  size_t a = 0;
  for (size_t f = 0; f < adts.frames.size(); ++f) {
    ASSERT_EQ(adts.bytes[a], 0xFF);
    ASSERT_EQ(adts.bytes[a + 1] & 0xF8, 0xF8) << "ID 1, MPEG-2 ADTS, no CRC";
    // The 13-bit frame length is spread over three bytes, 2 bits, 8 bits and 3 bits, and it counts
    // the header too. A length of 341 has 0 in byte 3, 42 in byte 4 and 5 in the top of byte 5: 42
    // * 8 + 5.
    const size_t len =
        (adts.bytes[a + 3] & 3u) << 11 | adts.bytes[a + 4] << 3 | adts.bytes[a + 5] >> 5;
    ASSERT_EQ(len, adts.frames[f]);
    // Stepping by the encoder's own frame size means that one wrong size makes the next header
    // check fail.
    a += adts.frames[f];
  }
  // Raw frames carry no header: the decoder entry layer takes them one by one at a given rate.
  const AacStream raw = aac_encode(pcm, 48000, 2, 128000, 0, 'r');
  aacdec_cfg = aacdec_config{};
  aacdec_cfg.work = work;
  aacdec_cfg.transport = 0;
  aacdec_cfg.raw_rate = 48000;
  aac_dec_setup();
  aac_dec_init();
  std::vector<int16_t> out(2 * kAacDecMaxOutput), all;
  size_t at = 0;
  for (size_t n : raw.frames) {
    aacdec_cfg.in_ptr = raw.bytes.data() + at;
    // The decoder is given exactly one frame, so it cannot run on into the next one, and `at`
    // advances by the known frame size rather than by what the decoder consumed.
    aacdec_cfg.in_size = aacdec_cfg.in_len = static_cast<uint32_t>(n);
    aacdec_cfg.out_ptr = out.data();
    aac_dec_prepare();
    aac_dec_decode();
    ASSERT_EQ(aacdec_cfg.error, 0);
    ASSERT_EQ(aacdec_cfg.out_ready, 1);
    // frame_len counts samples per channel, so a stereo frame has twice as many words.
    all.insert(all.end(), out.begin(), out.begin() + 2 * aacdec_cfg.frame_len);
    at += n;
  }
  EXPECT_GT(tone_snr(all, 2, 0, 48000), 30);
  // Mode 3 codes one channel: the ADTS channel configuration is 1.
  const AacStream ps = aac_encode(tone(48000, 0.1), 48000, 2, 40000, 3, 't');
  ASSERT_EQ(ps.error, 0);
  EXPECT_EQ(aacenc_cfg.core_channels, 1u);
  // The three bits of the channel configuration straddle two bytes: the top one is the last bit of
  // byte 2, the other two lead byte 3.
  EXPECT_EQ(((ps.bytes[2] & 1) << 2) | (ps.bytes[3] >> 6), 1);
}

// Raw frames, each given an ADTS header here (MPEG-4, LC, the core's rate and channels), so
// that ffmpeg can take them: its decoding judges the raw frames themselves.
TEST(AacEncoderEntry, RawFramesDecodeInFfmpegAtTheirQuality) {
  const AacCase cases[] = {{"lc_raw", 'r', 0, 128000, 30},
                           {"he1_raw", 'r', 1, 64000, 15},
                           {"he2_raw", 'r', 3, 40000, 10}};
  const auto pcm = tone(48000, 1.6);
  for (const AacCase& c : cases) {
    const AacStream s = aac_encode(pcm, 48000, 2, c.bit_rate, c.mode, c.transport);
    ASSERT_EQ(s.error, 0) << c.name;
    // The header has to name the core's rate, which is half the input rate in the SBR modes. The
    // 48000 Hz expected below then comes from the SBR data inside the frames.
    const uint32_t sfi = c.mode ? 6 : 3;  // 24000 or 48000 Hz
    const uint32_t ch = c.mode == 3 ? 1 : 2;
    std::vector<uint8_t> wrapped;
    size_t at = 0;
    for (size_t n : s.frames) {
      // The ADTS length field includes the 7 header bytes. For an LC frame with len 348, bytes 2
      // to 5 come out as 0x4C, 0x80, 0x2B and 0x9F, and 0x2B * 8 + 4 is 348 again.
      const size_t len = n + 7;
      const uint8_t h[7] = {0xFF,
                            0xF1,
                            static_cast<uint8_t>(0x40 | sfi << 2 | ch >> 2),
                            static_cast<uint8_t>((ch & 3) << 6 | len >> 11),
                            static_cast<uint8_t>(len >> 3),
                            static_cast<uint8_t>((len & 7) << 5 | 0x1F),
                            0xFC};
      wrapped.insert(wrapped.end(), h, h + 7);
      wrapped.insert(wrapped.end(), s.bytes.begin() + static_cast<long>(at),
                     s.bytes.begin() + static_cast<long>(at + n));
      at += n;
    }
    const std::string path = tmp() / (std::string(c.name) + ".aac");
    hosttest::write_file(path, wrapped);
    const auto dec = ffmpeg_s16(path, 2);
    EXPECT_GT(tone_snr(dec, 2, 0, 48000), c.min_snr) << c.name;
    EXPECT_GT(tone_snr(dec, 2, 1, 48000), c.min_snr) << c.name;
  }
}

TEST(AacEncoderEntry, ConfigurationsTheEncoderRefusesFailTheSetUp) {
  const auto pcm = tone(16000, 0.1);
  // Parametric stereo needs two channels; SBR does not run below 32 kHz input.
  const AacStream mono_ps = aac_encode(pcm, 48000, 1, 40000, 3, 't');
  EXPECT_NE(mono_ps.error, 0);
  EXPECT_TRUE(mono_ps.bytes.empty());
  const AacStream low_sbr = aac_encode(pcm, 16000, 2, 64000, 1, 't');
  EXPECT_NE(low_sbr.error, 0);
  std::vector<uint8_t> out(64, 0xAA);
  std::vector<int16_t> in(4096);
  // The record still holds the refused 16000 Hz set-up. Encoding with it must report zero bits and
  // leave the 0xAA fill alone, so a caller that ignores the error gets an empty frame.
  aacenc_cfg.in_ptr = in.data();
  aacenc_cfg.out_ptr = out.data();
  aac_enc_encode();
  EXPECT_EQ(aacenc_cfg.frame_bits, 0u);
  EXPECT_EQ(out[0], 0xAA) << "nothing written";
}

TEST(AacEncoderEntry, PeriodicRestartFollowsTheRate) {
  const auto pcm = tone(48000, 0.2);
  for (uint32_t rate : {48000u, 22050u}) {
    aacenc_cfg = aacenc_config{};
    aacenc_cfg.sample_rate = rate;
    aacenc_cfg.channels = 2;
    aacenc_cfg.bit_rate = 96000;
    aacenc_cfg.quality = 1;
    aacenc_cfg.analysis = 1;
    aacenc_cfg.transport = 'a';
    aacenc_cfg.work = work;
    aac_enc_setup();
    aac_enc_init();
    // Switched on after init and not through aac_encode, which never sets this field.
    aacenc_cfg.periodic_restart = 1;
    std::vector<uint8_t> out(4096);
    std::vector<int16_t> in(2048);
    int headers = 0;
    // Counting from 1 makes `f` the frame number. 47 frames of 1024 samples at 48000 Hz last just
    // over one second, and 95 frames are enough to see the second restart at 94.
    for (int f = 1; f <= 95; ++f) {
      aacenc_cfg.in_ptr = in.data();
      aacenc_cfg.out_ptr = out.data();
      aac_enc_encode();
      ASSERT_GT(aacenc_cfg.frame_bits, 0u);
      if (std::memcmp(out.data(), "ADIF", 4) == 0) ++headers;
    }
    // 48 kHz: the header before the first frame and again at frames 47 and 94.
    EXPECT_EQ(headers, rate == 48000 ? 3 : 1) << rate;
  }
}

// ---- AAC decoder ----

struct Decoded {
  std::vector<int16_t> pcm;  // stereo words
  uint32_t rate = 0;
  int errors = 0;
};

// `transport` is 2 for ADTS and 3 for LOAS. Errors are counted and decoding goes on, so a caller
// that wants a clean run has to check `errors` as well as the samples.
Decoded aac_decode(const std::vector<uint8_t>& s, uint32_t transport) {
  aacdec_cfg = aacdec_config{};
  aacdec_cfg.work = work;
  aacdec_cfg.transport = transport;
  aac_dec_setup();
  aac_dec_init();
  Decoded d;
  std::vector<int16_t> out(2 * kAacDecMaxOutput);
  size_t at = 0;
  while (at < s.size()) {
    aacdec_cfg.in_ptr = s.data() + at;
    aacdec_cfg.in_size = static_cast<uint32_t>(s.size() - at);
    // in_size tells how much of the stream is left, while in_len is limited to the most the
    // decoder takes at once.
    aacdec_cfg.in_len = std::min<uint32_t>(aacdec_cfg.in_size, kAacDecMaxInput);
    aacdec_cfg.out_ptr = out.data();
    aac_dec_prepare();
    aac_dec_decode();
    if (aacdec_cfg.error) ++d.errors;
    if (aacdec_cfg.out_ready) {
      d.pcm.insert(d.pcm.end(), out.begin(), out.begin() + 2 * aacdec_cfg.frame_len);
      d.rate = aacdec_cfg.sample_rate;
    }
    // A call that consumes nothing would be repeated with the same input for ever, so it ends the
    // loop.
    if (aacdec_cfg.consumed == 0) break;
    at += aacdec_cfg.consumed;
  }
  return d;
}

TEST(AacDecoderEntry, FfmpegStreamsDecodeLikeFfmpeg) {
  const std::string wav = tmp() / "tone44.wav";
  ASSERT_EQ(hosttest::run(
                "ffmpeg -y -v error -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=1.6 "
                "-ac 2 " +
                wav)
                .rc,
            0);
  const std::string aac = tmp() / "ff.aac";
  ASSERT_EQ(hosttest::run("ffmpeg -y -v error -i " + wav + " -c:a aac -b:a 128k -f adts " + aac).rc,
            0);
  const Decoded d = aac_decode(hosttest::read_file(aac), 2);
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(d.rate, 44100u);
  const auto ref = ffmpeg_s16(aac, 2);
  // Ensures more than one second of stereo, since the loop below compares only the length both
  // outputs share and would accept a short one.
  ASSERT_GT(d.pcm.size(), 44100u * 2);
  // Sample by sample against ffmpeg's own decoding.
  double s = 0, n = 0;
  // There is no search for an offset, so the delay has to equal ffmpeg's. A shift of one sample at
  // 44100 Hz would leave only about 17 dB for this tone, far below the 40 required.
  for (size_t i = 0; i < std::min(ref.size(), d.pcm.size()); ++i) {
    s += double(ref[i]) * ref[i];
    n += (double(ref[i]) - d.pcm[i]) * (double(ref[i]) - d.pcm[i]);
  }
  EXPECT_GT(10 * std::log10(s / std::max(n, 1.0)), 40);
}

TEST(AacDecoderEntry, EntryMadeStreamsRoundTripAndShortInputReportsTheSyncError) {
  const auto pcm = tone(48000, 1.6);
  const AacStream he = aac_encode(pcm, 48000, 2, 64000, 1, 't');
  const Decoded d = aac_decode(he.bytes, 2);
  EXPECT_EQ(d.rate, 48000u) << "SBR doubles the core rate";
  // These fields belong to the decoding just done and have to be checked before the next
  // aac_decode clears the record.
  EXPECT_EQ(aacdec_cfg.sbr_flag, 1u);
  EXPECT_EQ(aacdec_cfg.core_rate, 24000u);
  EXPECT_GT(tone_snr(d.pcm, 2, 0, 48000), 15);
  const AacStream loas = aac_encode(pcm, 48000, 2, 128000, 0, 'l');
  EXPECT_GT(tone_snr(aac_decode(loas.bytes, 3).pcm, 2, 1, 48000), 30);
  // Ten bytes of ADTS: no header can be found.
  std::vector<uint8_t> ten(he.bytes.begin(), he.bytes.begin() + 10);
  // Done by hand as a single call, because aac_decode would call again as long as input is
  // consumed and so overwrite the result to be checked.
  aacdec_cfg = aacdec_config{};
  aacdec_cfg.work = work;
  aacdec_cfg.transport = 2;
  aac_dec_setup();
  aac_dec_init();
  std::vector<int16_t> out(4096);
  aacdec_cfg.in_ptr = ten.data();
  aacdec_cfg.in_size = aacdec_cfg.in_len = 10;
  aacdec_cfg.out_ptr = out.data();
  aac_dec_prepare();
  aac_dec_decode();
  EXPECT_EQ(aacdec_cfg.error, 0x1002);
  EXPECT_EQ(aacdec_cfg.out_ready, 0);
  EXPECT_LE(aacdec_cfg.consumed, 10u);
}

// ---- AC-3 ----

std::vector<uint8_t> ac3_encode(uint32_t rate, uint32_t bit_rate, const std::vector<int16_t>& pcm,
                                std::vector<uint32_t>* words = nullptr, int32_t* error = nullptr) {
  ac3enc_cfg = ac3enc_config{};
  ac3enc_cfg.sample_rate = rate;
  ac3enc_cfg.bit_rate = bit_rate;
  ac3enc_cfg.acmod = 2;
  ac3enc_cfg.byte_swap = 1;
  ac3enc_cfg.work = work;
  ac3_enc_setup();
  ac3_enc_init();
  std::vector<uint8_t> s;
  std::vector<int32_t> in(2 * 1536);
  std::vector<uint8_t> out(4096);
  // An AC-3 frame takes 1536 samples per channel. One frame's worth of silence follows the input:
  // 76800 pairs make 50 frames and the loop runs 51 times. Each 16-bit sample sits in the upper
  // half of its 32-bit word.
  for (size_t at = 0; at * 2 < pcm.size() + 2 * 1536; at += 1536) {
    for (size_t i = 0; i < 2 * 1536; ++i)
      in[i] = 2 * at + i < pcm.size() ? int32_t{pcm[2 * at + i]} << 16 : 0;
    ac3enc_cfg.in_ptr = in.data();
    ac3enc_cfg.out_ptr = out.data();
    ac3_enc_encode();
    if (error) *error = ac3enc_cfg.error;
    if (ac3enc_cfg.frame_bits == 0) break;
    if (words) words->push_back(ac3enc_cfg.frame_bits / 16);
    s.insert(s.end(), out.begin(), out.begin() + ac3enc_cfg.frame_bits / 8);
  }
  return s;
}

TEST(Ac3EncoderEntry, FramesPassFfmpegsCrcCheckAndCarryTheTone) {
  for (uint32_t rate : {48000u, 44100u, 32000u}) {
    const auto pcm = tone(rate, 1.6);
    std::vector<uint32_t> words;
    const auto s = ac3_encode(rate, 192000, pcm, &words);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0], 0x0B);
    EXPECT_EQ(s[1], 0x77);
    if (rate == 48000) {
      // 192000 bit/s for 1536 samples at 48000 Hz is 6144 bits, which is 384 words.
      EXPECT_EQ(words[0], 384u) << "768-byte frames";
    }
    EXPECT_LE(words[0] * 2, ac3enc_max_frame_bytes(rate, 192000));
    const std::string path = tmp() / ("e" + std::to_string(rate) + ".ac3");
    hosttest::write_file(path, s);
    // With crccheck and explode a checksum error makes ffmpeg fail instead of concealing the
    // frame. The empty output required below also rules out errors that are only printed.
    const auto r =
        hosttest::run("ffmpeg -v error -err_detect crccheck+explode -i " + path + " -f null -");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "") << rate;
    EXPECT_GT(tone_snr(ffmpeg_s16(path, 2), 2, 0, rate), 30) << rate;
  }
}

TEST(Ac3EncoderEntry, At44kHzTheFrameSizeFollowsTheAccountAcrossRecordings) {
  // The account outlives a recording, so without this reset earlier encoding at 44100 Hz could
  // decide the first size.
  ac3enc_reset_accounts();
  const auto pcm = tone(44100, 0.2);
  std::vector<uint32_t> first, second;
  // 192000 bit/s at 44100 Hz needs 417.96 words per frame, so frames have to switch between 417
  // and 418. Only the first size of each recording is checked, as that shows what was carried
  // over.
  ac3_encode(44100, 192000, pcm, &first);
  ac3_encode(44100, 192000, pcm, &second);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], 417u) << "the first recording takes the shorter size";
  EXPECT_EQ(second[0], 418u) << "behind its bit rate, the next takes the longer";
}

TEST(Ac3EncoderEntry, UnknownBitRatesAndRatesAreRefusedWithoutFrames) {
  const auto pcm = tone(48000, 0.1);
  // 40000 and 640000 are bit rates AC-3 itself knows, but this encoder does not take them, and the
  // size function answers 0 for them as well.
  for (uint32_t bad : {40000u, 0u, 500000u, 640000u}) {
    int32_t error = 0;
    EXPECT_TRUE(ac3_encode(48000, bad, pcm, nullptr, &error).empty()) << bad;
    EXPECT_EQ(error, AC3ENC_BAD_BIT_RATE) << bad;
    EXPECT_EQ(ac3enc_max_frame_bytes(48000, bad), 0u);
  }
  int32_t error = 0;
  EXPECT_TRUE(ac3_encode(22050, 192000, pcm, nullptr, &error).empty());
  EXPECT_EQ(error, AC3ENC_BAD_RATE);
  // The largest frame of every taken rate fits the unit bound.
  EXPECT_EQ(ac3enc_max_frame_bytes(32000, 448000), 2688u);
  // 835.9 bytes are rounded up to whole 16-bit words, which gives 836, the longer of the two sizes
  // at this rate.
  EXPECT_EQ(ac3enc_max_frame_bytes(44100, 192000), 836u);
  EXPECT_EQ(ac3enc_max_frame_bytes(48000, 448000), 1792u);
}

struct Ac3Out {
  std::vector<int16_t> pcm;
  uint32_t rate = 0;
};

void ac3dec_defaults(uint16_t out_channels, uint8_t byte_order) {
  entrytest::ac3dec_stereo(work, out_channels, byte_order);
}

Ac3Out ac3_decode(const std::vector<uint8_t>& s, uint8_t byte_order) {
  ac3dec_defaults(2, byte_order);
  Ac3Out o;
  std::vector<int16_t> out(1536 * 6);
  size_t at = 0;
  while (at < s.size()) {
    ac3dec_cfg.in_ptr = s.data() + at;
    // in_size is a 16-bit field, so a longer stream is offered in windows of at most 65535 bytes
    // that move on with `consumed`.
    ac3dec_cfg.in_size = static_cast<uint16_t>(std::min<size_t>(s.size() - at, 0xFFFF));
    ac3dec_cfg.out_ptr = out.data();
    ac3_dec_decode();
    if (ac3dec_cfg.decoded) {
      o.pcm.insert(o.pcm.end(), out.begin(), out.begin() + 2 * 1536);
      o.rate = ac3dec_cfg.sample_rate;
    }
    if (ac3dec_cfg.consumed == 0) break;
    at += ac3dec_cfg.consumed;
  }
  return o;
}

TEST(Ac3DecoderEntry, FfmpegStreamsDecodeLikeFfmpegInEitherByteOrder) {
  const std::string ac3 = tmp() / "ff.ac3";
  ASSERT_EQ(hosttest::run(
                "ffmpeg -y -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1.6 "
                "-ac 2 -c:a ac3 -b:a 192k " +
                ac3)
                .rc,
            0);
  const auto s = hosttest::read_file(ac3);
  const Ac3Out d = ac3_decode(s, 1);
  EXPECT_EQ(d.rate, 48000u);
  // By default ffmpeg applies the dynamic range gains carried in the stream. They are switched off
  // here so that both decodings have the same level.
  const auto ref = ffmpeg_s16(ac3, 2, "-drc_scale 0");
  ASSERT_GT(d.pcm.size(), 48000u * 2);
  double sig = 0, n = 0;
  for (size_t i = 0; i < std::min(ref.size(), d.pcm.size()); ++i) {
    sig += double(ref[i]) * ref[i];
    n += (double(ref[i]) - d.pcm[i]) * (double(ref[i]) - d.pcm[i]);
  }
  EXPECT_GT(10 * std::log10(sig / std::max(n, 1.0)), 40);
  // The same stream as 16-bit little-endian words decodes identically with byte order 0.
  std::vector<uint8_t> swapped(s);
  // Swaps the bytes of each 16-bit word. AC-3 frames are whole words, so no byte of a frame is
  // left over.
  for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  EXPECT_EQ(ac3_decode(swapped, 0).pcm, d.pcm);
}

TEST(Ac3DecoderEntry, ShortInputNoiseAndOptionsOutOfRange) {
  const auto s = ac3_encode(48000, 192000, tone(48000, 0.2));
  ac3dec_defaults(2, 1);
  std::vector<int16_t> out(1536 * 6);
  ac3dec_cfg.in_ptr = s.data();
  ac3dec_cfg.in_size = 19;
  ac3dec_cfg.out_ptr = out.data();
  ac3_dec_decode();
  // Too little input is not consumed, so the caller can offer the same bytes again with more
  // behind them.
  EXPECT_EQ(ac3dec_cfg.need_more, 1);
  EXPECT_EQ(ac3dec_cfg.consumed, 0u);
  // 100 bytes of noise, then a frame that is not whole: the noise is consumed; then it decodes.
  std::vector<uint8_t> in(800, 0x5A);
  std::copy(s.begin(), s.begin() + 700, in.begin() + 100);
  in.resize(800);
  ac3dec_cfg.in_ptr = in.data();
  ac3dec_cfg.in_size = static_cast<uint16_t>(in.size());
  ac3_dec_decode();
  EXPECT_EQ(ac3dec_cfg.decoded, 0);
  // Consumption stops at the sync word, at offset 100, so the 700 bytes of the 768-byte frame are
  // kept for a later call.
  EXPECT_EQ(ac3dec_cfg.consumed, 100u);
  ac3dec_cfg.in_ptr = s.data();
  ac3dec_cfg.in_size = static_cast<uint16_t>(s.size());
  ac3_dec_decode();
  EXPECT_EQ(ac3dec_cfg.decoded, 1);
  // One call takes one frame, even though the whole stream was offered.
  EXPECT_EQ(ac3dec_cfg.consumed, 768u);
  // Out-of-range options take their defaults at set-up.
  ac3dec_cfg.output_mode = 9;
  ac3dec_cfg.out_channels = 9;
  ac3dec_cfg.word_length = 30;
  ac3dec_cfg.karaoke_row = 7;
  ac3dec_cfg.pcm_scale = -1;
  // Set-up corrects the values in the record itself, so a caller can read back the options really
  // in force.
  ac3_dec_setup();
  EXPECT_EQ(ac3dec_cfg.output_mode, 7);
  EXPECT_EQ(ac3dec_cfg.out_channels, 2);
  EXPECT_EQ(ac3dec_cfg.word_length, 24);
  EXPECT_EQ(ac3dec_cfg.karaoke_row, 3);
  EXPECT_EQ(ac3dec_cfg.pcm_scale, 0x7FFFFFFF);
}

TEST(Ac3DecoderEntry, EveryOutputCountKeepsEachChannelInItsOwnBuffer) {
  const auto s = ac3_encode(48000, 192000, tone(48000, 0.2));
  // A stereo stream decoded to 1 to 6 interleaved channels: the output never runs past its
  // frames, and the left and right channels of the stereo map stay apart.
  for (uint16_t n = 1; n <= 6; ++n) {
    ac3dec_defaults(n, 1);
    // 64 words with a known value follow the n * 1536 words of a frame, and any write past the
    // frame changes them.
    std::vector<int16_t> out(1536 * n + 64, 0x1234);
    ac3dec_cfg.in_ptr = s.data();
    ac3dec_cfg.in_size = static_cast<uint16_t>(s.size());
    ac3dec_cfg.out_ptr = out.data();
    ac3_dec_decode();
    ac3dec_cfg.in_ptr = s.data() + 768;
    ac3_dec_decode();
    ASSERT_EQ(ac3dec_cfg.decoded, 1) << n;
    for (size_t i = 1536 * n; i < out.size(); ++i) ASSERT_EQ(out[i], 0x1234) << n;
  }
  // 32-bit words of 16 bits: the sample in bits 8 to 23.
  ac3dec_defaults(2, 1);
  // A changed word length takes effect through another set-up.
  ac3dec_cfg.word_length = 16;
  ac3_dec_setup();
  std::vector<int32_t> w(1536 * 2);
  ac3dec_cfg.in_ptr = s.data() + 768;
  ac3dec_cfg.in_size = static_cast<uint16_t>(s.size() - 768);
  ac3dec_cfg.out_ptr = w.data();
  ac3_dec_decode();
  ASSERT_EQ(ac3dec_cfg.decoded, 1);
  // All-zero output would satisfy both checks in the loop, so at least one sample has to be
  // non-zero.
  bool any = false;
  for (int32_t v : w) {
    ASSERT_EQ(v & 0xFF, 0);
    ASSERT_TRUE(v >= -(1 << 23) && v < (1 << 23));
    any = any || v != 0;
  }
  EXPECT_TRUE(any);
}

TEST(CodecEntries, VersionBlocksStayTheSameAfterTwoSetUps) {
  // `v` refers to the live record, so the second set-up writes to it while `first` keeps the
  // earlier copy. A set-up that altered its block on every run would show up as a difference.
  auto twice = [](auto setup, const codec_version& v, const char* rev) {
    setup();
    const codec_version first = v;
    setup();
    EXPECT_EQ(std::memcmp(&first, &v, sizeof v), 0) << rev;
    EXPECT_STREQ(v.revision, rev);
  };
  aacdec_cfg.work = aacenc_cfg.work = ac3dec_cfg.work = ac3enc_cfg.work = work;
  twice(aac_dec_setup, aacdec_cfg.version, "1391");
  twice(ac3_dec_setup, ac3dec_cfg.version, "1393");
  twice(aac_enc_setup, aacenc_cfg.version, "1392");
  twice(ac3_enc_setup, ac3enc_cfg.version, "1395");
}

}  // namespace
