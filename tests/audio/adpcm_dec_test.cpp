/*
 * Tests the IMA ADPCM block decoder through its global record adpcmdec_config. The helpers fill in
 * samples, channels, input and output and call adpcm_dec_decode, and the tests then read consumed
 * and index back from the same record, so those must be checked before the next decode overwrites
 * them. Output is left/right pairs for mono too, so a buffer holds two int16_t per sample. Uniform
 * blocks with one repeated code pin down word order, saturation and index limits, random blocks
 * beside guard pages pin down how far it reads and writes, and the last test compares whole files
 * with sox and ffmpeg.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "adpcm_memory.h"
#include "adpcm_wav.h"
#include "audio/adpcm_dec.h"
#include "audio/adpcm_tables.h"
#include "audio/codec.h"

using namespace adpcmtest;

namespace {

// Decodes one block of `samples` pairs from `block` into `out`.
void decode_into(const uint8_t* block, uint32_t samples, unsigned channels, int16_t* out) {
  adpcmdec_config.samples = samples;
  adpcmdec_config.channels = uint8_t(channels);
  adpcmdec_config.input = block;
  adpcmdec_config.output = out;
  adpcm_dec_decode();
}

// Sizes the result for pairs whatever the channel count: 2041 samples give 4082 values, and a mono
// block fills both sides.
std::vector<int16_t> decode_block(const std::vector<uint8_t>& block, uint32_t samples, unsigned channels) {
  std::vector<int16_t> out(2 * size_t(samples));
  decode_into(block.data(), samples, channels, out.data());
  return out;
}

// A block whose headers hold `first` and `index` and whose left and right data nibbles are all
// `left` and `right`.
std::vector<uint8_t> uniform_block(uint32_t samples, unsigned channels, int16_t first, uint8_t index,
                                   uint8_t left, uint8_t right) {
  // Each channel has a 4-byte header: first sample low byte then high byte, step index, and a
  // fourth byte left at 0 by the vector.
  std::vector<uint8_t> b(block_bytes(samples, channels));
  for (unsigned ch = 0; ch < channels; ++ch) {
    b[4 * ch] = uint8_t(first);
    b[4 * ch + 1] = uint8_t(uint16_t(first) >> 8);
    b[4 * ch + 2] = index;
  }
  // Data goes in 4-byte words of eight codes. In stereo even words are left and odd words right,
  // so bytes 8 to 11 are left and 12 to 15 right; mono uses only the left code. Both halves of a
  // byte get the same code, 0x9 becoming 0x99, so nibble order does not matter here.
  for (size_t pos = 4 * channels, w = 0; pos < b.size(); pos += 4, ++w) {
    const uint8_t nib = channels == 2 && w % 2 ? right : left;
    std::memset(&b[pos], nib | nib << 4, 4);
  }
  return b;
}

void fill_random(uint8_t* p, size_t n, std::mt19937& rng) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(rng());
}

}  // namespace

// The lookup must succeed before lib is dereferenced, hence the ASSERT. The revision is held both
// in the decoder's record and in the library entry, and the two have to change together.
TEST(AdpcmDec, RecordCarriesItsRevision) {
  const codec_library* lib = codec_library_find("ADPCM_DEC");
  ASSERT_NE(lib, nullptr);
  EXPECT_STREQ(adpcmdec_config.version.revision, "1396");
  EXPECT_STREQ(adpcmdec_config.version.revision, lib->revision);
  EXPECT_STREQ(adpcmdec_config.version.source, lib->source);
}

// The header supplies the first sample, so 2041 samples need 2040 codes, or 1020 bytes: with the
// 4-byte header that is 1024 bytes mono, and twice that in stereo.
TEST(AdpcmDec, WholeBlocksAreConsumed) {
  struct Case {
    unsigned channels;
    uint16_t consumed;
  };
  std::mt19937 rng(1);
  for (const Case& c : {Case{1, 1024}, Case{2, 2048}}) {
    std::vector<uint8_t> block(c.consumed);
    fill_random(block.data(), block.size(), rng);
    const std::vector<int16_t> out = decode_block(block, 2041, c.channels);
    EXPECT_EQ(adpcmdec_config.consumed, c.consumed);
    // The header samples come first.
    EXPECT_EQ(out[0], int16_t(block[0] | block[1] << 8));
    // In stereo the right header starts at byte 4. In mono those bytes are already data, and the
    // right output must copy the left.
    EXPECT_EQ(out[1], c.channels == 2 ? int16_t(block[4] | block[5] << 8) : out[0]);
    if (c.channels == 1) {
      for (size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i], out[i + 1]) << "pair " << i / 2;
    }
  }
}

TEST(AdpcmDec, StereoWordsAlternateLeftAndRight) {
  // Left words step up, right words step down: a swapped word would show as a turn.
  const std::vector<int16_t> out = decode_block(uniform_block(2041, 2, 0, 20, 0x1, 0x9), 2041, 2);
  // Codes 1 and 9 differ only in the sign bit, so both sides take steps of equal size in opposite
  // directions. Equal neighbours are allowed here; the two checks after the loop make sure that
  // each side really moved.
  for (size_t i = 2; i < out.size(); i += 2) {
    ASSERT_GE(out[i], out[i - 2]) << "left sample " << i / 2;
    ASSERT_LE(out[i + 1], out[i - 1]) << "right sample " << i / 2;
  }
  EXPECT_GT(out[out.size() - 2], 0);
  EXPECT_LT(out.back(), 0);
}

TEST(AdpcmDec, PredictorSaturates) {
  struct Case {
    int16_t from;
    uint8_t index;
    uint8_t nibble;
    int16_t first;  // the first decoded sample after the header
  };
  const Case cases[] = {
      {32000, 88, 0x7, 32767},    // 32000 + 32767 * 15 / 8 would wrap
      {-32000, 88, 0xF, -32768},
      {32767, 0, 0x7, 32767},     // the smallest step still cannot pass the top
      {-32768, 0, 0xF, -32768},
      {0, 88, 0x7, 32767},
      {100, 0, 0x4, 100 + 7 + 0}, // step 7: 7 + (7 >> 3)
  };
  for (const Case& c : cases) {
    // Nine mono samples are a header and one word of eight equal codes. out[0] and out[1] are the
    // header sample, so out[2] is the first one computed from a code.
    const std::vector<int16_t> out = decode_block(uniform_block(9, 1, c.from, c.index, c.nibble, 0), 9, 1);
    EXPECT_EQ(out[2], c.first) << c.from << " nibble " << int(c.nibble);
    // Seven more codes push the same way, so a clamped value has to stay at the limit and not turn
    // back. The case with code 4 is checked only on its first sample.
    for (size_t i = 2; i < out.size(); i += 2) {
      if (c.nibble == 0x7) {
        ASSERT_GE(out[i], out[i - 2]);
      }
      if (c.nibble == 0xF) {
        ASSERT_LE(out[i], out[i - 2]);
      }
    }
  }
}

// A code of magnitude 7 raises the index by 8, so 0 reaches 88 in 11 codes; magnitude 0 lowers it
// by 1, so 88 reaches 0 in 88 codes. Each channel gets 2040 codes, which leaves many that press
// against the limit. The sign bit, set in 0xF and 0x8, must not affect the index.
TEST(AdpcmDec, IndexStaysWithinTheTable) {
  std::mt19937 rng(2);
  // Largest codes drive the index up to the top and keep it there, smallest down to 0.
  decode_block(uniform_block(2041, 2, 0, 0, 0x7, 0xF), 2041, 2);
  EXPECT_EQ(adpcmdec_config.index[0], 88);
  EXPECT_EQ(adpcmdec_config.index[1], 88);
  decode_block(uniform_block(2041, 2, 0, 88, 0x0, 0x8), 2041, 2);
  EXPECT_EQ(adpcmdec_config.index[0], 0);
  EXPECT_EQ(adpcmdec_config.index[1], 0);
  // Whatever the nibbles, after any number of samples.
  std::vector<uint8_t> block(2048);
  fill_random(block.data(), block.size(), rng);
  // Bytes 2 and 6 are the left and right header indexes. Starting one channel at the top and the
  // other at the bottom puts both limits within reach from the first codes.
  block[2] = 88;
  block[6] = 0;
  std::vector<int16_t> out(2 * 2041);
  // Every pass decodes a longer prefix of the same block, so the index is checked at many stopping
  // points and not only at the end. The output buffer is sized for the longest.
  for (uint32_t n = 1; n <= 2041; n += 7) {
    decode_into(block.data(), n, 2, out.data());
    ASSERT_LE(adpcmdec_config.index[0], 88) << n;
    ASSERT_LE(adpcmdec_config.index[1], 88) << n;
  }
}

TEST(AdpcmDec, HeaderIndexAboveTheTableIsItsTop) {
  std::mt19937 rng(3);
  for (unsigned channels : {1u, 2u}) {
    std::vector<uint8_t> block(block_bytes(2041, channels));
    fill_random(block.data(), block.size(), rng);
    for (unsigned ch = 0; ch < channels; ++ch) block[4 * ch + 2] = 88;
    const std::vector<int16_t> at_top = decode_block(block, 2041, channels);
    // 89 is the first value past the table. 128 and 255 would turn negative if the byte were read
    // as signed and would then clamp to 0 instead of 88, giving other samples than at_top.
    for (uint8_t index : {89, 128, 255}) {
      for (unsigned ch = 0; ch < channels; ++ch) block[4 * ch + 2] = index;
      EXPECT_EQ(decode_block(block, 2041, channels), at_top) << int(index);
    }
  }
}

TEST(AdpcmDec, ReadsExactlyToTheEndOfTheBlock) {
  // Blocks placed against an inaccessible page: a read of one more word faults. The last data
  // words of 2, 9 and 2041 samples are only partly used.
  std::mt19937 rng(4);
  for (unsigned channels : {1u, 2u}) {
    for (uint32_t samples : {1u, 2u, 8u, 9u, 17u, 2041u}) {
      const uint32_t bytes = block_bytes(samples, channels);
      // The output is guarded as well, at exactly 4 bytes per sample, so writing one pair too many
      // also faults. One sample is all header, with no data word to read.
      GuardedBuffer in(bytes), out(4 * size_t(samples));
      fill_random(in.data(), bytes, rng);
      decode_into(in.data(), samples, channels, reinterpret_cast<int16_t*>(out.data()));
      EXPECT_EQ(adpcmdec_config.consumed, bytes) << channels << " x " << samples;
    }
  }
  // Zero samples must not touch even the header: a stereo header takes 8 bytes and only 4 are
  // there.
  GuardedBuffer in(4), out(4);
  decode_into(in.data(), 0, 2, reinterpret_cast<int16_t*>(out.data()));
  EXPECT_EQ(adpcmdec_config.consumed, 0);
}

TEST(AdpcmDec, RandomBlocksDecode) {
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    // Channel values 0, 1 and 3 all decode as mono, so the block size has to be computed for one
    // channel. The random header indexes often lie above 88, which also exercises the clamp.
    const unsigned channels = rng() % 4;  // anything but 2 is mono
    const uint32_t samples = 1 + rng() % 2041;
    const uint32_t bytes = block_bytes(samples, channels == 2 ? 2 : 1);
    GuardedBuffer in(bytes), out(4 * size_t(samples));
    fill_random(in.data(), bytes, rng);
    decode_into(in.data(), samples, channels, reinterpret_cast<int16_t*>(out.data()));
    ASSERT_EQ(adpcmdec_config.consumed, bytes);
    ASSERT_LE(adpcmdec_config.index[0], 88);
    ASSERT_LE(adpcmdec_config.index[1], 88);
  }
}

TEST(AdpcmDec, DecodingAllocatesNothing) {
  // Both buffers exist before the watch starts, so only the decoder's own allocations are counted.
  // The header index byte 0x5A is 90, so the clamped path is covered too.
  std::vector<uint8_t> block(2048, 0x5A);
  std::vector<int16_t> out(2 * 2041);
  AllocationWatch watch;
  for (unsigned channels : {1u, 2u}) decode_into(block.data(), 2041, channels, out.data());
  EXPECT_EQ(watch.count(), 0);
}

// Files made by the outside encoders, decoded here and by sox.
TEST(AdpcmDecTools, DecodesAsSoxDoes) {
  TempDir dir;
  const uint32_t rate = 32000;
  const size_t frames = 12800;  // 0.4 s: six blocks and a part
  struct File {
    std::string label;
    unsigned channels;
    std::string pcm, ima, by_ffmpeg;
  };
  std::vector<File> files;
  // Inputs and outputs are grouped by channel count because one ffmpeg run takes a single block
  // size for all its files.
  std::vector<std::string> ff_in[2], ff_out[2];
  for (const char* maker : {"ffmpeg", "sox"}) {
    for (unsigned channels : {1u, 2u}) {
      for (const Signal& s : kSignals) {
        const std::string stem = dir.file(std::string(maker) + std::to_string(channels) + s.name);
        File f{std::string(maker) + (channels == 2 ? " stereo, " : " mono, ") + s.name, channels,
               stem + ".wav", stem + ".ima.wav", stem + ".ff.raw"};
        // sox encodes its own files straight from the synthesiser.
        const bool by_sox = maker[0] == 's';
        const Cmd r = run(synth(s, channels, rate, frames, (by_sox ? "-e ima-adpcm " + f.ima : "-b 16 " + f.pcm)));
        ASSERT_EQ(r.rc, 0) << r.out;
        if (!by_sox) {
          ff_in[channels - 1].push_back(f.pcm);
          ff_out[channels - 1].push_back(f.ima);
        }
        files.push_back(f);
      }
    }
  }
  // 2041 samples per block in both layouts: 1024 bytes mono, 2048 stereo.
  for (unsigned channels : {1u, 2u}) {
    const Cmd r = run(ffmpeg_many(ff_in[channels - 1], ff_out[channels - 1],
                                  "-c:a adpcm_ima_wav -block_size " + std::to_string(1024 * channels)));
    ASSERT_EQ(r.rc, 0) << r.out;
  }
  std::vector<std::string> imas, raws;
  for (const File& f : files) {
    imas.push_back(f.ima);
    raws.push_back(f.by_ffmpeg);
  }
  const Cmd r = run(ffmpeg_many(imas, raws, "-f s16le"));
  ASSERT_EQ(r.rc, 0) << r.out;

  for (const File& f : files) {
    SCOPED_TRACE(f.label);
    ImaWav wav;
    std::string err;
    ASSERT_TRUE(read_ima_wav(f.ima, wav, err)) << err;
    ASSERT_EQ(wav.channels, f.channels);
    // The label begins with the maker's name. Only ffmpeg was asked for a block size, so the
    // layout of sox's files is not checked.
    if (f.label[0] == 'f') {
      EXPECT_EQ(wav.block_align, 1024 * f.channels);
      EXPECT_EQ(wav.samples_per_block, 2041u);
    }
    const Pcm ours = decode(wav);
    ASSERT_GE(ours.frames(), frames);

    const std::string raw = f.ima + ".sox.raw";
    const Cmd d = run("sox -V1 " + f.ima + " -t raw -e signed -b 16 " + raw);
    ASSERT_EQ(d.rc, 0) << d.out;
    const std::vector<int16_t> by_sox = read_raw16(raw);
    // std::mismatch with three iterators does not check the end of the second range, so sox's
    // output must be at least as long as ours.
    ASSERT_GE(by_sox.size(), ours.samples.size());
    const auto diff = std::mismatch(ours.samples.begin(), ours.samples.end(), by_sox.begin());
    EXPECT_TRUE(diff.first == ours.samples.end())
        << "first difference at sample " << diff.first - ours.samples.begin() << ": " << *diff.first
        << " against sox's " << *diff.second;

    // ffmpeg rounds every step its own way and drifts within a block: close, not equal.
    const std::vector<int16_t> by_ffmpeg = read_raw16(f.by_ffmpeg);
    ASSERT_GE(by_ffmpeg.size(), frames * f.channels);
    for (unsigned ch = 0; ch < f.channels; ++ch) {
      // At 30 dB the error has a thousandth of the signal's power.
      const double snr = snr_db(channel(by_ffmpeg, f.channels, ch), channel(ours.samples, f.channels, ch));
      EXPECT_GT(snr, 30.0) << "channel " << ch;
    }
  }
}
