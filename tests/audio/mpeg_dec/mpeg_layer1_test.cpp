// Layer I, which no packaged encoder writes: frames of chosen allocations, scale factors and
// samples from the test-side writer, decoded by ffmpeg from the same bytes.
#include <gtest/gtest.h>

#include <random>
#include <span>

#include "audio/mpeg_dec.h"
#include "mpeg_support.h"
#include "mpeg_writer.h"

using namespace mpegtest;

namespace {

struct Layer1Case {
  const char* name;
  int version;       // 3 MPEG-1, 2 LSF
  int sr_bits;
  int bitrate_index;
  int mode;
  int mode_ext;
  int crc;
  bool random_padding;
  bool loud = false;  // scale factors 0 to 3 (2.0 down to 1.0) in a few low sub-bands
};

constexpr int kKbps[2][15] = {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                              {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}};
constexpr int kRates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};

// `frames` Layer I frames with random content of the given shape; the bit-rate index written into
// the headers may differ from the one that sets the frame length (free format).
Bytes layer1_stream(const Layer1Case& c, int header_bitrate_index, int frames, unsigned seed) {
  std::mt19937 rng(seed);
  const int lsf = c.version == 3 ? 0 : 1;
  const int rate = kRates[lsf][c.sr_bits];
  const int nch = c.mode == 3 ? 1 : 2;
  const int bound = c.mode == 1 ? 4 * c.mode_ext + 4 : 32;
  Bytes out;
  for (int f = 0; f < frames; ++f) {
    HeaderFields h;
    h.version = c.version;
    h.layer = 1;
    h.crc = c.crc;
    h.bitrate_index = header_bitrate_index;
    h.sr_bits = c.sr_bits;
    h.padding = c.random_padding ? int(rng() & 1) : 0;
    h.mode = c.mode;
    h.mode_ext = c.mode_ext;
    const size_t bytes = size_t((12 * kKbps[lsf][c.bitrate_index] * 1000 / rate + h.padding) * 4);
    BitWriter w;
    put_header(w, h);
    if (c.crc) w.put(0, 16);
    const size_t budget = bytes * 8;
    // Allocations: a random set of sub-bands, as many as fit.
    int alloc[2][32] = {};
    int scf[2][32] = {};
    size_t used = w.bits() + 4 * size_t(nch == 2 ? bound * 2 + (32 - std::min(bound, 32)) : 32);
    if (nch == 2 && bound > 32) used = w.bits() + 4 * 64;
    const int top = c.loud ? 2 + int(rng() % 4) : 4 + int(rng() % 24);
    for (int sb = 0; sb < top; ++sb) {
      for (int ch = 0; ch < nch; ++ch) {
        if (ch == 1 && sb >= bound) {
          alloc[1][sb] = alloc[0][sb];
          if (alloc[0][sb]) used += 6;
          continue;
        }
        if (rng() % 3 == 0) continue;
        const int n = 1 + int(rng() % 14);
        const size_t cost = 6 + 12 * size_t(n + 1);
        if (used + cost + (sb >= bound && nch == 2 ? 6 : 0) > budget) continue;
        alloc[ch][sb] = n;
        used += cost;
      }
    }
    for (int ch = 0; ch < 2; ++ch)
      for (int sb = 0; sb < 32; ++sb) scf[ch][sb] = c.loud ? int(rng() % 4) : 10 + int(rng() % 30);
    for (int sb = 0; sb < std::min(bound, 32); ++sb)
      for (int ch = 0; ch < nch; ++ch) w.put(uint32_t(alloc[ch][sb]), 4);
    for (int sb = std::min(bound, 32); sb < 32; ++sb) w.put(uint32_t(alloc[0][sb]), 4);
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < nch; ++ch)
        if (alloc[ch][sb]) w.put(uint32_t(scf[ch][sb]), 6);
    for (int blk = 0; blk < 12; ++blk)
      for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < (sb < bound ? nch : 1); ++ch)
          if (const int n = alloc[ch][sb]) w.put(uint32_t(rng() % ((1u << (n + 1)) - 1)), n + 1);
    EXPECT_LE(w.bits(), budget) << c.name;
    w.pad_to(bytes);
    out.insert(out.end(), w.bytes().begin(), w.bytes().end());
  }
  return out;
}

const Layer1Case kCases[] = {
    {"mono48", 3, 1, 6, 3, 0, 0, false},     {"stereo48", 3, 1, 12, 0, 0, 0, false},
    {"joint0", 3, 1, 10, 1, 0, 0, false},     {"joint1", 3, 1, 10, 1, 1, 0, false},
    {"joint2", 3, 1, 10, 1, 2, 0, false},     {"joint3", 3, 1, 10, 1, 3, 0, false},
    {"dual32", 3, 2, 8, 2, 0, 1, false},      {"crc44pad", 3, 0, 9, 0, 0, 1, true},
    {"lsf24", 2, 1, 10, 0, 0, 0, false},      {"lsf16mono", 2, 2, 5, 3, 0, 1, false},
    {"lsf22joint", 2, 0, 12, 1, 2, 0, true},
};

// Twelve frames of each case into a file of its name; ffmpeg's decoding of each.
std::vector<std::vector<float>> write_and_reference(const TempDir& dir,
                                                    std::span<const Layer1Case> cases,
                                                    unsigned seed,
                                                    std::vector<std::string>& files) {
  std::vector<int> chans;
  for (const Layer1Case& c : cases) {
    files.push_back(dir / (std::string(c.name) + ".mp1"));
    chans.push_back(c.mode == 3 ? 1 : 2);
    write_file(files.back(), layer1_stream(c, c.bitrate_index, 12, seed));
  }
  return reference_many(files, "mp1float", chans);
}

}  // namespace

TEST(MpegLayer1, WriterFramesAgainstFfmpeg) {
  TempDir dir;
  std::vector<std::string> files;
  const auto refs = write_and_reference(dir, kCases, 11, files);
  for (size_t i = 0; i < files.size(); ++i) {
    const Decoded d = decode_whole(read_file(files[i]));
    EXPECT_EQ(d.layer, 1) << kCases[i].name;
    EXPECT_EQ(d.pcm.size(), refs[i].size()) << kCases[i].name;
    EXPECT_LT(rms_steps(d.pcm, refs[i]), 1.0) << kCases[i].name;
    EXPECT_EQ(d.version_flags, kCases[i].version == 2 ? 1 : 0) << kCases[i].name;
  }
}

// Sub-band samples beyond 1.0 (the top scale factors) decode as mpg123 and ffmpeg decode them.
TEST(MpegLayer1, LoudFramesAgainstMpg123AndFfmpeg) {
  TempDir dir;
  const Layer1Case cases[] = {{"loud48", 3, 1, 12, 0, 0, 0, false, true},
                              {"loudmono44", 3, 0, 6, 3, 0, 0, false, true},
                              {"loudjoint32", 3, 2, 10, 1, 0, 0, false, true},
                              {"loudlsf24", 2, 1, 10, 0, 0, 0, false, true}};
  std::vector<std::string> files;
  const auto refs = write_and_reference(dir, cases, 23, files);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::vector<int16_t> mpg123 = mpg123_stereo(files[i]);
    const Decoded d = decode_whole(read_file(files[i]));
    ASSERT_EQ(d.pcm.size(), mpg123.size()) << cases[i].name;
    ASSERT_LT(rms_steps(mpg123, refs[i]), 0.6) << cases[i].name;
    EXPECT_LT(rms_steps(d.pcm, mpg123), 1.0) << cases[i].name;
    EXPECT_LT(rms_steps(d.pcm, refs[i]), 1.0) << cases[i].name;
  }
}

// Free format at 48 kHz, where Layer I frames are never padded: the frames are as long as those of
// 448 kbit/s (index 14). ffmpeg decodes the copy with that index in every header; the firmware gives the same
// PCM for both copies.
TEST(MpegLayer1, FreeFormatEqualsItsIndexedCopy) {
  TempDir dir;
  const Layer1Case c{"free48", 3, 1, 14, 0, 0, 0, false};
  const Bytes free_stream = layer1_stream(c, 0, 12, 5);
  const Bytes indexed = layer1_stream(c, 14, 12, 5);
  write_file(dir / "indexed.mp1", indexed);
  const auto ref = reference_stereo(dir / "indexed.mp1", "mp1float", 2);
  const Decoded a = decode_whole(free_stream);
  const Decoded b = decode_whole(indexed);
  EXPECT_GT(a.pcm.size(), 0u);
  EXPECT_EQ(a.pcm, b.pcm);
  EXPECT_EQ(b.pcm.size(), ref.size());
  EXPECT_LT(rms_steps(b.pcm, ref), 1.0);
  const Decoded chunked = decode_chunked(free_stream, {7});
  EXPECT_EQ(chunked.pcm, a.pcm);
}
