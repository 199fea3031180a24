/*
 * Tests the IMA ADPCM block encoder through its global record adpcmenc_config, mostly by decoding
 * its blocks again with adpcm_dec_decode. The record carries predictor and index from one call to
 * the next, so consecutive encode_block calls form one stream, and start_stream must come first
 * wherever a test needs a known state. A block stores its first sample and its starting index in
 * the header, which lets the decoder work without that history and still land on the encoder's
 * predictor. The later tests hand complete files to ffprobe, ffmpeg and sox, and run the
 * command-line converter in both directions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "adpcm_memory.h"
#include "adpcm_wav.h"
#include "audio/adpcm_dec.h"
#include "audio/adpcm_enc.h"
#include "audio/adpcm_tables.h"
#include "audio/codec.h"

using namespace adpcmtest;

namespace {

// A fresh stream: predictors and indexes 0.
void start_stream() { adpcmenc_config = adpcmenc_config_t{.version = adpcmenc_config.version}; }

// Encodes `samples` pairs of `pairs` as one block.
std::vector<uint8_t> encode_block(const std::vector<int16_t>& pairs, uint32_t samples, unsigned channels) {
  // The largest block used here is 2048 bytes; the extra 64 give slack. The 0xEE filler makes a
  // byte the encoder counted but never wrote show up as nonzero where tests expect zeros. The
  // final resize trusts produced, so tests check the size of the result.
  std::vector<uint8_t> out(2048 + 64, 0xEE);
  adpcmenc_config.samples = samples;
  adpcmenc_config.channels = uint8_t(channels);
  adpcmenc_config.input = pairs.data();
  adpcmenc_config.output = out.data();
  adpcm_enc_encode();
  out.resize(adpcmenc_config.produced);
  return out;
}

// Needs no reset between blocks, since predictor and index are taken from the block's header.
std::vector<int16_t> decode_block(const std::vector<uint8_t>& block, uint32_t samples, unsigned channels) {
  std::vector<int16_t> out(2 * size_t(samples));
  adpcmdec_config.samples = samples;
  adpcmdec_config.channels = uint8_t(channels);
  adpcmdec_config.input = block.data();
  adpcmdec_config.output = out.data();
  adpcm_dec_decode();
  return out;
}

// The 4-bit codes of one channel of a block, in order.
std::vector<uint8_t> codes_of(const std::vector<uint8_t>& block, unsigned channels, unsigned ch) {
  std::vector<uint8_t> codes;
  // Starts after all headers at this channel's first word and skips the other channel's words: for
  // the right side of a stereo block the words are at bytes 12, 20, 28 and so on. The low nibble
  // comes first in time, so byte 0x21 yields code 1 and then code 2.
  for (size_t w = 4 * channels + 4 * ch; w + 4 <= block.size(); w += 4 * channels)
    for (int b = 0; b < 4; ++b) {
      codes.push_back(block[w + b] & 15);
      codes.push_back(block[w + b] >> 4);
    }
  return codes;
}

// The two sides run at different frequencies, 0.05 and 0.13 radians per sample, so exchanged
// channels would not match. An amplitude of 0 makes a side silent, and amplitudes must stay within
// the int16_t range.
std::vector<int16_t> tone_pairs(uint32_t samples, double amp_left, double amp_right, double phase = 0) {
  std::vector<int16_t> p(2 * size_t(samples));
  for (size_t i = 0; i < samples; ++i) {
    p[2 * i] = int16_t(amp_left * std::sin(phase + 0.05 * double(i)));
    p[2 * i + 1] = int16_t(amp_right * std::sin(phase + 0.13 * double(i)));
  }
  return p;
}

// Keeps the low 16 bits of each random number, so samples cover the full range and jump far more
// than the step can follow at first.
std::vector<int16_t> noise_pairs(uint32_t samples, std::mt19937& rng) {
  std::vector<int16_t> p(2 * size_t(samples));
  for (auto& s : p) s = int16_t(rng());
  return p;
}

}  // namespace

// As for the decoder, the revision in the record and the one in the library entry must change
// together.
TEST(AdpcmEnc, RecordCarriesItsRevision) {
  const codec_library* lib = codec_library_find("ADPCM_ENC");
  ASSERT_NE(lib, nullptr);
  EXPECT_STREQ(adpcmenc_config.version.revision, "1397");
  EXPECT_STREQ(adpcmenc_config.version.revision, lib->revision);
  EXPECT_STREQ(adpcmenc_config.version.source, lib->source);
}

// In a fresh stream the header sample and index are 0 and every difference is 0, so even the
// header bytes are 0. The second half leaves out start_stream on purpose, so that the loud block's
// index is carried into the silent one.
TEST(AdpcmEnc, SilentMonoBlock) {
  const std::vector<int16_t> silence(2 * 2041, 0);
  start_stream();
  std::vector<uint8_t> block = encode_block(silence, 2041, 1);
  ASSERT_EQ(block.size(), 1024u);
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; }));

  // After loud sound the carried index falls step by step; once it is 0 every code is 0.
  encode_block(tone_pairs(2041, 30000, 0), 2041, 1);
  const uint8_t carried = adpcmenc_config.index[0];
  // The index must start high enough for its fall to be worth watching.
  ASSERT_GT(carried, 40);
  block = encode_block(silence, 2041, 1);
  ASSERT_EQ(block.size(), 1024u);
  EXPECT_EQ(block[2], carried);
  const std::vector<uint8_t> codes = codes_of(block, 1, 0);
  ASSERT_EQ(codes.size(), 2040u);
  // Replays the index from the codes as a decoder would. While the step is large, even code 0
  // moves the predictor by an eighth of the step, so the codes need not be 0 yet; at index 0 the
  // step is 7 and 7 >> 3 is 0, so silence can hold still.
  int index = carried;
  size_t n = 0;
  for (; n < codes.size() && index > 0; ++n)
    index = std::clamp(index + adpcm_index_adjust[codes[n]], 0, ADPCM_STEP_INDEX_MAX);
  // The index drops by at most 1 per code, so the fall takes at least as many codes as the carried
  // index, which is 88 at most. The limit of 100 leaves little room for codes that raise it again.
  ASSERT_LT(n, 100u);
  for (; n < codes.size(); ++n) ASSERT_EQ(codes[n], 0) << "code " << n;
  EXPECT_EQ(adpcmenc_config.index[0], 0);
  EXPECT_EQ(adpcmenc_config.predictor[0], 0);
}

TEST(AdpcmEnc, StereoWordsAlternateAfterTheHeader) {
  // One channel silent from the start of a stream, the other loud: the silent channel's words
  // are zero and sit every other word after the 8-byte header.
  for (unsigned loud : {0u, 1u}) {
    start_stream();
    const std::vector<int16_t> pairs = tone_pairs(2041, loud == 0 ? 20000 : 0, loud == 1 ? 20000 : 0, 1.0);
    const std::vector<uint8_t> block = encode_block(pairs, 2041, 2);
    ASSERT_EQ(block.size(), 2048u);
    for (size_t w = 8; w < block.size(); w += 4) {
      // The word at byte 8 is left, the one at 12 right, the one at 16 left again.
      const bool left = (w - 8) / 4 % 2 == 0;
      // The top byte is widened to uint32_t before the shift, because a byte of 128 or more
      // shifted by 24 would not fit a signed int.
      const uint32_t word = block[w] | block[w + 1] << 8 | block[w + 2] << 16 | uint32_t(block[w + 3]) << 24;
      if (left == (loud == 0))
        EXPECT_NE(word, 0u) << "word at " << w;
      else
        EXPECT_EQ(word, 0u) << "word at " << w;
    }
  }
}

TEST(AdpcmEnc, FullScaleStepSaturates) {
  struct Case {
    int16_t from, to;
  };
  for (const Case& c : {Case{-32768, 32767}, Case{32767, -32768}}) {
    for (unsigned channels : {1u, 2u}) {
      std::vector<int16_t> pairs(2 * 2041, c.to);
      // Only the first pair is at the near end, and it goes into the header unchanged. The encoder
      // then has to cross 65535 units starting from index 0, the smallest step.
      pairs[0] = pairs[1] = c.from;
      start_stream();
      const std::vector<uint8_t> block = encode_block(pairs, 2041, channels);
      const std::vector<int16_t> out = decode_block(block, 2041, channels);
      // Straight to the far end without turning back; a wrapped predictor would leap to the
      // near end instead. Past it, the track stays in the far half.
      size_t i = 2;
      // Walks the left samples until one equals the target exactly, which is where clamping puts
      // it. Comparing the two booleans lets one check serve both the rising and the falling case.
      for (; i < out.size() && out[i] != c.to; i += 2) {
        ASSERT_EQ(out[i] > out[i - 2], c.to > c.from) << "sample " << i / 2;
        ASSERT_EQ(out[i + 1], out[i]);  // the same input on both sides
      }
      // i counts values and not pairs, so 200 means fewer than 100 samples.
      ASSERT_LT(i, 200u) << "never reached " << c.to;
      // Now goes through both sides. The subtraction is done in int, so a distance of up to 65535
      // cannot wrap and hide a leap to the wrong end.
      for (; i < out.size(); ++i) ASSERT_LT(std::abs(out[i] - c.to), 16384) << "sample " << i / 2;
      EXPECT_EQ(adpcmenc_config.predictor[0], c.to);
    }
  }
}

TEST(AdpcmEnc, DecoderFollowsTheEncodersTrack) {
  // Consecutive blocks of a stream for each size, including partly filled last words: the
  // decoder rebuilds exactly the encoder's predictor and index, every block decodes on its own,
  // and the unused nibbles of a last word are 0.
  std::mt19937 rng(7);
  for (unsigned channels : {1u, 2u}) {
    // One sample is a header alone. 2 and 16 samples give 1 and 15 codes and leave nibbles unused,
    // while 9, 17 and 2041 give 8, 16 and 2040 codes and fill their words exactly.
    for (uint32_t samples : {1u, 2u, 9u, 16u, 17u, 2041u}) {
      SCOPED_TRACE(std::to_string(channels) + " x " + std::to_string(samples));
      start_stream();
      for (int b = 0; b < 4; ++b) {
        // Tones and noise take turns, so a block often starts with an index suited to the other
        // kind of signal.
        const std::vector<int16_t> pairs =
            b % 2 ? noise_pairs(samples, rng) : tone_pairs(samples, 25000, 9000, 0.7 * b);
        // Copied before encoding, because the call replaces the record's indexes with those at the
        // end of the block.
        const uint8_t carried[2] = {adpcmenc_config.index[0], adpcmenc_config.index[1]};
        const std::vector<uint8_t> block = encode_block(pairs, samples, channels);
        ASSERT_EQ(block.size(), block_bytes(samples, channels));
        for (unsigned ch = 0; ch < channels; ++ch) {
          // The header holds the input sample itself and not the encoder's prediction, so any
          // error built up in the block before ends here.
          EXPECT_EQ(int16_t(block[4 * ch] | block[4 * ch + 1] << 8), pairs[ch]);
          EXPECT_EQ(block[4 * ch + 2], carried[ch]);
          EXPECT_EQ(block[4 * ch + 3], 0);
          const std::vector<uint8_t> codes = codes_of(block, channels, ch);
          // The header sample has no code, so the first unused nibble is number samples - 1: with
          // 2 samples, code 0 is real and 1 to 7 are padding.
          for (size_t n = samples - 1; n < codes.size(); ++n) EXPECT_EQ(codes[n], 0) << "pad nibble " << n;
        }
        const std::vector<int16_t> out = decode_block(block, samples, channels);
        EXPECT_EQ(adpcmdec_config.consumed, block.size());
        for (unsigned ch = 0; ch < channels; ++ch) {
          EXPECT_EQ(adpcmdec_config.predictor[ch], adpcmenc_config.predictor[ch]);
          EXPECT_EQ(adpcmdec_config.index[ch], adpcmenc_config.index[ch]);
          // The last decoded pair must equal the predictor the encoder stopped at, for example
          // out[32] and out[33] for 17 stereo samples.
          EXPECT_EQ(out[2 * (samples - 1) + ch], adpcmenc_config.predictor[ch]);
        }
      }
    }
  }
  // The track sample by sample: encoding the first n samples ends on the n-th decoded sample.
  start_stream();
  const std::vector<int16_t> pairs = noise_pairs(2041, rng);
  const std::vector<int16_t> out = decode_block(encode_block(pairs, 2041, 2), 2041, 2);
  // Each code depends only on samples up to its own, so encoding a prefix gives the same track as
  // the whole block, provided the stream restarts at index 0 each time. For n = 14 the predictors
  // are compared with out[26] and out[27].
  for (uint32_t n = 1; n <= 2041; n += 13) {
    start_stream();
    encode_block(pairs, n, 2);
    ASSERT_EQ(adpcmenc_config.predictor[0], out[2 * (n - 1)]) << n;
    ASSERT_EQ(adpcmenc_config.predictor[1], out[2 * (n - 1) + 1]) << n;
  }
}

TEST(AdpcmEnc, MonoIgnoresTheRightInput) {
  std::mt19937 rng(8);
  std::vector<int16_t> quiet = tone_pairs(2041, 12000, 0);
  std::vector<int16_t> noisy = quiet;
  // Odd positions are the right side; the left stays the same in both inputs. The stream is
  // restarted before each encoding, since a carried index would make the headers differ even for
  // equal input.
  for (size_t i = 1; i < noisy.size(); i += 2) noisy[i] = int16_t(rng());
  start_stream();
  const std::vector<uint8_t> a = encode_block(quiet, 2041, 1);
  start_stream();
  const std::vector<uint8_t> b = encode_block(noisy, 2041, 1);
  EXPECT_EQ(a.size(), 1024u);
  EXPECT_EQ(a, b);
  const std::vector<int16_t> out = decode_block(a, 2041, 1);
  for (size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i], out[i + 1]);
}

TEST(AdpcmEnc, IndexStaysWithinTheTable) {
  std::mt19937 rng(9);
  start_stream();
  // The stream is not restarted between the 20 blocks, so each one begins with whatever index the
  // last left behind. The input changes kind every 64 values, or 32 pairs, which drives the index
  // up and down many times within a block.
  for (int b = 0; b < 20; ++b) {
    std::vector<int16_t> pairs(2 * 2041);
    // Full-scale jumps, silence and noise in runs.
    for (size_t i = 0; i < pairs.size(); ++i)
      pairs[i] = (i / 64) % 3 == 0 ? (rng() & 1 ? 32767 : -32768) : (i / 64) % 3 == 1 ? 0 : int16_t(rng());
    const std::vector<uint8_t> block = encode_block(pairs, 2041, 2);
    ASSERT_LE(block[2], 88);
    ASSERT_LE(block[6], 88);
    ASSERT_LE(adpcmenc_config.index[0], 88);
    ASSERT_LE(adpcmenc_config.index[1], 88);
  }
  // A carried index from outside the table starts the block at its top.
  adpcmenc_config.index[0] = 200;
  adpcmenc_config.index[1] = 255;
  const std::vector<uint8_t> block = encode_block(std::vector<int16_t>(2 * 9, 0), 9, 2);
  EXPECT_EQ(block[2], 88);
  EXPECT_EQ(block[6], 88);
}

// With no samples there is no first sample for a header, so not even the 8 header bytes of a
// stereo block may appear.
TEST(AdpcmEnc, ZeroSamplesWriteNothing) {
  start_stream();
  std::vector<int16_t> pairs(2, 5);
  GuardedBuffer out(4);
  adpcmenc_config.samples = 0;
  adpcmenc_config.channels = 2;
  adpcmenc_config.input = pairs.data();
  adpcmenc_config.output = out.data() + 4;  // the guard page itself: any write faults
  adpcm_enc_encode();
  EXPECT_EQ(adpcmenc_config.produced, 0);
}

TEST(AdpcmEnc, WritesExactlyItsBlock) {
  std::mt19937 rng(10);
  for (unsigned channels : {1u, 2u})
    for (uint32_t samples : {1u, 2u, 9u, 2041u}) {
      const uint32_t bytes = block_bytes(samples, channels);
      // Fills in the record directly because encode_block's spare bytes would hide an overrun. The
      // input is 4 bytes per sample for mono as well, since the encoder is handed pairs in both
      // cases.
      GuardedBuffer in(4 * size_t(samples)), out(bytes);
      for (size_t i = 0; i < in.size(); ++i) in.data()[i] = uint8_t(rng());
      start_stream();
      adpcmenc_config.samples = samples;
      adpcmenc_config.channels = uint8_t(channels);
      adpcmenc_config.input = reinterpret_cast<const int16_t*>(in.data());
      adpcmenc_config.output = out.data();
      adpcm_enc_encode();
      EXPECT_EQ(adpcmenc_config.produced, bytes);
    }
}

TEST(AdpcmEnc, EncodingAllocatesNothing) {
  const std::vector<int16_t> pairs = tone_pairs(2041, 10000, 10000);
  std::vector<uint8_t> out(2048);
  start_stream();
  // Everything that needs memory is set up before the watch starts, and the output is large enough
  // for stereo, the bigger of the two blocks.
  adpcmenc_config.samples = 2041;
  adpcmenc_config.input = pairs.data();
  adpcmenc_config.output = out.data();
  AllocationWatch watch;
  for (uint8_t channels : {1, 2}) {
    adpcmenc_config.channels = channels;
    adpcm_enc_encode();
  }
  EXPECT_EQ(watch.count(), 0);
}

// The encoder's files judged by ffprobe, ffmpeg and sox, and its quality against ffmpeg's own
// IMA ADPCM encoder on the same signals.
namespace {

// ffprobe's codec name, channels and duration of the first stream, one per line.
std::vector<std::string> ffprobe_stream(const std::string& file) {
  // Keys the probe does not print stay "missing", which fails a string comparison and becomes 0 in
  // atof, so a failed probe cannot pass for a good one.
  const Cmd r = run("ffprobe -v error -show_entries stream=codec_name,channels,duration -of default=nw=1 " + file);
  std::vector<std::string> v(3, "missing");
  size_t pos = 0;
  while (pos < r.out.size()) {
    // When the last line has no newline, find returns npos and min turns it into the length of the
    // text; pos then moves past the end and the loop stops.
    const size_t end = std::min(r.out.find('\n', pos), r.out.size());
    const std::string line = r.out.substr(pos, end - pos);
    // Slots are chosen by the key's first letters: "co" goes to 0, "ch" to 1 and "d" to 2,
    // whatever order ffprobe prints them in.
    for (const char* key : {"codec_name=", "channels=", "duration="})
      if (line.rfind(key, 0) == 0)
        v[key[0] == 'c' ? (key[1] == 'o' ? 0 : 1) : 2] = line.substr(std::strlen(key));
    pos = end + 1;
  }
  return v;
}

}  // namespace

TEST(AdpcmEncTools, OutsideToolsReadTheBlocks) {
  TempDir dir;
  const uint32_t rate = 32000;
  // Exactly six blocks, so no padding blurs the lengths and decoded output can be compared for
  // equality.
  const size_t frames = 6 * 2041;
  struct File {
    std::string label;
    unsigned channels;
    std::string pcm, ours, theirs;
    Pcm input;
  };
  std::vector<File> files;
  std::vector<std::string> ff_in, ff_out, ours;
  std::string ff_encode = "ffmpeg -v error -y";
  for (unsigned channels : {1u, 2u})
    for (const Signal& s : kSignals) {
      const std::string stem = dir.file(s.name + std::to_string(channels));
      File f{std::string(s.name) + (channels == 2 ? " stereo" : " mono"), channels, stem + ".wav",
             stem + ".ours.wav", stem + ".ffmpeg.wav", {}};
      const Cmd r = run(synth(s, channels, rate, frames, "-b 16 " + f.pcm));
      ASSERT_EQ(r.rc, 0) << r.out;
      std::string err;
      ASSERT_TRUE(read_pcm_wav(f.pcm, f.input, err)) << err;
      ASSERT_EQ(f.input.frames(), frames);
      const ImaWav wav = encode(f.input);
      EXPECT_EQ(wav.block_align, 1024 * channels);
      ASSERT_TRUE(write_ima_wav(f.ours, wav));
      // Inputs are added in the same order as files, because the -map options built below refer to
      // them by position.
      ff_encode += " -i " + f.pcm;
      files.push_back(std::move(f));
    }
  // ffmpeg's encoder on the same signals, with the same block sizes; then ffmpeg decodes ours,
  // and must have nothing to say about them.
  for (size_t i = 0; i < files.size(); ++i)
    ff_encode += " -map " + std::to_string(i) + ":a -c:a adpcm_ima_wav -block_size " +
                 std::to_string(1024 * files[i].channels) + " " + files[i].theirs;
  Cmd r = run(ff_encode);
  ASSERT_EQ(r.rc, 0) << r.out;
  std::vector<std::string> nulls;
  for (const File& f : files) {
    ours.push_back(f.ours);
    nulls.push_back("-");
  }
  r = run(ffmpeg_many(ours, nulls, "-f null"));
  EXPECT_EQ(r.rc, 0);
  // Any text at all counts as a complaint about our files, even when ffmpeg exits with 0.
  EXPECT_EQ(r.out, "");

  for (const unsigned channels : {1u, 2u}) {
    // All mono files come before the stereo ones, so this picks the first signal of each layout.
    const File& f = files[(channels - 1) * std::size(kSignals)];
    SCOPED_TRACE(f.label);
    const std::vector<std::string> probe = ffprobe_stream(f.ours);
    EXPECT_EQ(probe[0], "adpcm_ima_wav");
    EXPECT_EQ(probe[1], std::to_string(channels));
    // 12246 frames at 32000 Hz last 0.3826875 s, and the tolerance of 0.0001 s is about three
    // frames.
    EXPECT_NEAR(std::atof(probe[2].c_str()), double(frames) / rate, 1e-4);
  }

  for (const File& f : files) {
    SCOPED_TRACE(f.label);
    ImaWav wav;
    std::string err;
    ASSERT_TRUE(read_ima_wav(f.ours, wav, err)) << err;
    const Pcm decoded = decode(wav);
    ASSERT_EQ(decoded.frames(), frames);

    r = run("sox -V1 " + f.ours + " -t raw -e signed -b 16 " + f.ours + ".raw");
    ASSERT_EQ(r.rc, 0) << r.out;
    const std::vector<int16_t> by_sox = read_raw16(f.ours + ".raw");
    EXPECT_EQ(by_sox, decoded.samples);

    // ffmpeg's file goes through the same decoder as ours, so the two ratios differ only through
    // the encoders.
    r = run("sox -V1 " + f.theirs + " -t raw -e signed -b 16 " + f.theirs + ".raw");
    ASSERT_EQ(r.rc, 0) << r.out;
    const std::vector<int16_t> theirs = read_raw16(f.theirs + ".raw");
    ASSERT_GE(theirs.size(), f.input.samples.size());
    for (unsigned ch = 0; ch < f.channels; ++ch) {
      const std::vector<int16_t> in = channel(f.input.samples, f.channels, ch);
      const double snr_ours = snr_db(in, channel(by_sox, f.channels, ch));
      const double snr_theirs = snr_db(in, channel(theirs, f.channels, ch));
      // Our encoder may be up to 1 dB worse than ffmpeg's; the measured values go into the test
      // report either way.
      EXPECT_GT(snr_ours, snr_theirs - 1.0) << "channel " << ch;
      RecordProperty(f.label + " ch" + std::to_string(ch),
                     std::to_string(snr_ours) + " dB against ffmpeg's " + std::to_string(snr_theirs));
    }
  }
}

TEST(AdpcmEncTools, HostToolConvertsBothWays) {
  TempDir dir;
  const std::string tool = ADPCM_WAV_TOOL;
  const std::string pcm = dir.file("in.wav"), ima = dir.file("ima.wav"), back = dir.file("back.wav");
  // 5000 is 2 * 2041 + 918, so the third block is padded, and the true length has to survive in
  // the file for the round trip to return 5000 frames.
  const size_t frames = 5000;  // two whole blocks and a part
  Cmd r = run(synth(kSignals[1], 2, 16000, frames, "-b 16 " + pcm));
  ASSERT_EQ(r.rc, 0) << r.out;
  r = run(tool + " encode " + pcm + " " + ima);
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::vector<std::string> probe = ffprobe_stream(ima);
  EXPECT_EQ(probe[0], "adpcm_ima_wav");
  EXPECT_EQ(probe[1], "2");
  EXPECT_NEAR(std::atof(probe[2].c_str()), double(frames) / 16000, 1e-4);
  r = run(tool + " decode " + ima + " " + back);
  ASSERT_EQ(r.rc, 0) << r.out;

  Pcm in, out;
  ImaWav wav;
  std::string err;
  ASSERT_TRUE(read_pcm_wav(pcm, in, err)) << err;
  ASSERT_TRUE(read_pcm_wav(back, out, err)) << err;
  ASSERT_TRUE(read_ima_wav(ima, wav, err)) << err;
  EXPECT_EQ(wav.frames, frames);
  EXPECT_EQ(out.frames(), frames);
  EXPECT_EQ(out.samples, decode(wav).samples);
  EXPECT_GT(snr_db(in.samples, out.samples), 20.0);

  // sox decodes the padded last block whole; what the file holds is the same.
  r = run("sox -V1 " + ima + " -t raw -e signed -b 16 " + dir.file("sox.raw"));
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::vector<int16_t> by_sox = read_raw16(dir.file("sox.raw"));
  // std::equal does not check the end of sox's samples, so this length check must come first.
  ASSERT_GE(by_sox.size(), out.samples.size());
  EXPECT_TRUE(std::equal(out.samples.begin(), out.samples.end(), by_sox.begin()));

  // Wrong input: a clear message, nothing written.
  r = run(tool + " encode " + ima + " " + dir.file("x.wav"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("not 16-bit PCM"), std::string::npos) << r.out;
  r = run(tool + " decode " + pcm + " " + dir.file("x.wav"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("not 4-bit IMA ADPCM"), std::string::npos) << r.out;
  // The shell's test returns 0 only if the file exists.
  EXPECT_FALSE(run("test -e " + dir.file("x.wav")).rc == 0);
}
