// Layer II against ffmpeg's floating-point decoder: ffmpeg's encoder at every rate and bit rate it
// takes, twolame's modes, each checking the allocation table the rate map selects.
#include <gtest/gtest.h>

#include <set>

#include "internal.h"
#include "audio/mpeg_dec.h"
#include "mpeg_support.h"

using namespace mpegtest;

namespace {

// One row per sampling rate: the rate in Hz and the kbit/s values handed to the encoder as `-b:a`.
// A value the encoder refuses would leave its output missing for the later reads.
struct RateCase {
  int rate;
  std::vector<int> kbps;
};

// The test parameter is an index into this array, so the Range below and the number of rows must
// change together. The first three rates are MPEG-1, the last three LSF.
const RateCase kRates[] = {
    {44100, {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}},
    {48000, {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}},
    {32000, {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}},
    {22050, {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
    {24000, {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
    {16000, {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};

// The table the MPEG-1 map (or the LSF rule) selects, from the stream's first header.
int expected_table(const Bytes& s) {
  // The version bit is set for MPEG-1. With it clear the answer is 4 whatever the rate, bit rate
  // or mode.
  const int lsf = (s[1] & 0x08) ? 0 : 1;
  if (lsf) return 4;
  const int br = s[2] >> 4, sr = (s[2] >> 2) & 3, mono = (s[3] >> 6) == 3;
  // Indexed by the header's rate field (44.1, 48, 32 kHz), then mono, then bit-rate index. What
  // counts is the rate per channel: at 44.1 kHz, stereo at 192 kbit/s (index 10) and mono at 96
  // (index 6) both give table 1.
  static const int map[3][2][16] = {
      {{0, 2, 2, 2, 2, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 0}, {0, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {{0, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{0, 3, 3, 3, 3, 3, 3, 0, 0, 0, 1, 1, 1, 1, 1, 0}, {0, 3, 3, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}}};
  return map[sr][mono][br];
}

// The table is read from the decoder's global state, so the check must follow this file's decode
// and precede the next one. The expected value comes from the first header alone, which suits
// streams that keep one bit rate and channel count. A failed ASSERT leaves only this function; the
// caller's loop goes on.
void judge(const std::string& file, int channels, const std::vector<float>& ref, const std::string& what) {
  const Bytes s = read_file(file);
  ASSERT_GT(s.size(), 4u) << what;
  const Decoded d = decode_whole(s);
  EXPECT_EQ(d.layer, 2) << what;
  EXPECT_EQ(mpegdec::g.l2_table, expected_table(s)) << what;
  EXPECT_EQ(d.pcm.size(), ref.size()) << what;
  EXPECT_LT(rms_steps(d.pcm, ref), 1.0) << what;
  (void)channels;
}

}  // namespace

class MpegLayer2Rate : public ::testing::TestWithParam<int> {};

// Every bit rate ffmpeg's encoder takes at the rate, mono and stereo: two encoder runs and one
// reference run.
TEST_P(MpegLayer2Rate, FfmpegEncoderEveryBitRate) {
  const RateCase& rc = kRates[GetParam()];
  TempDir dir;
  std::vector<std::string> files;
  std::vector<int> chans;
  std::string script;
  for (int ch = 1; ch <= 2; ++ch) {
    const std::string wav = dir / ("in" + std::to_string(ch) + ".wav");
    write_signal_wav(wav, rc.rate, ch, rc.rate < 32000 ? 0.6 : 0.25);
    // One ffmpeg process reads the WAV once and writes every bit rate. Its options apply to the
    // next output named, so each codec and rate pair must stand before its file.
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -i " + wav;
    for (int kb : rc.kbps) {
      const std::string f = dir / (std::to_string(ch) + "_" + std::to_string(kb) + ".mp2");
      cmd += " -c:a mp2 -b:a " + std::to_string(kb) + "k " + f;
      // files and chans grow in step, since reference_many and judge pair them by index.
      files.push_back(f);
      chans.push_back(ch);
    }
    script += cmd + " & ";
  }
  std::string out;
  // Both encoder runs are in the background; `wait` holds the shell until they end, so the files
  // are complete before they are read.
  ASSERT_EQ(run("( " + script + " wait )", &out), 0) << out;
  const auto refs = reference_many(files, "mp2float", chans);
  for (size_t i = 0; i < files.size(); ++i) judge(files[i], chans[i], refs[i], files[i]);
}

INSTANTIATE_TEST_SUITE_P(Rates, MpegLayer2Rate, ::testing::Range(0, 6),
                         [](const auto& p) { return std::to_string(kRates[p.param].rate); });

namespace {

// The joint-stereo mode extensions of a stream's headers, walking frame by frame.
std::set<int> mode_extensions(const Bytes& s) {
  std::set<int> r;
  static const int kb1[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
  static const int kb2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  size_t i = 0;
  while (i + 4 <= s.size()) {
    // Without the 11 sync bits the walk moves on by one byte; after a header it jumps a whole
    // frame.
    if (s[i] != 0xFF || (s[i + 1] & 0xE0) != 0xE0) {
      ++i;
      continue;
    }
    const bool lsf = !(s[i + 1] & 8);
    const int br = s[i + 2] >> 4, pad = (s[i + 2] >> 1) & 1;
    static const int kRateOf[4] = {44100, 48000, 32000, 0};
    const int rate = kRateOf[(s[i + 2] >> 2) & 3] >> (lsf ? 1 : 0);
    // The reserved rate field maps to 0 and must stop the walk before the division below.
    if (rate == 0) break;
    // The extension bits count only in joint stereo (mode 1); value e sets the bound at sub-band 4
    // * e + 4.
    if (((s[i + 3] >> 6) & 3) == 1) r.insert((s[i + 3] >> 4) & 3);
    // 1152 samples are 144 bytes per bit/s over Hz: 192 kbit/s at 48 kHz gives 144 * 192000 /
    // 48000 = 576 bytes, plus one if padded. Bit-rate index 0 without padding gives 0, and the
    // break keeps the loop from standing still.
    const int len = 144 * (lsf ? kb2[br] : kb1[br]) * 1000 / rate + pad;
    if (len <= 0) break;
    i += size_t(len);
  }
  return r;
}

}  // namespace

// twolame's choices: joint stereo with every bound, dual channel, CRC and padding, at both rate
// families.
TEST(MpegLayer2, TwolameModes) {
  TempDir dir;
  const std::string noise48 = dir / "n48.wav", noise24 = dir / "n24.wav";
  const std::string w44 = dir / "s44.wav", w22 = dir / "s22.wav";
  std::string out;
  // Pink noise and white noise become the two channels. The seeds are fixed because the bounds
  // asserted at the end depend on what the encoder chooses for this input.
  const std::string src =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i anoisesrc=d=0.5:r=48000:a=0.5:c=pink:seed=1 "
      "-f lavfi -i anoisesrc=d=0.5:r=48000:a=0.5:seed=3 -filter_complex '[0][1]amerge=inputs=2' -ac 2 ";
  ASSERT_EQ(run(src + noise48 + " && ffmpeg -hide_banner -loglevel error -y -i " + noise48 + " -ar 24000 " + noise24, &out), 0)
      << out;
  write_signal_wav(w44, 44100, 2, 0.3);
  write_signal_wav(w22, 22050, 2, 0.6);
  struct Case {
    std::string name, options, input;
  };
  // The names carry meaning: the prefixes j48 and j24 pick the streams whose bounds are gathered
  // below, so p24 and pad22 stay out although they are joint stereo too.
  const std::vector<Case> cases = {
      {"j48_160", "-b 160 -m j", noise48}, {"j48_192", "-b 192 -m j", noise48}, {"j48_224", "-b 224 -m j", noise48},
      {"j24_96", "-b 96 -m j", noise24},   {"j24_128", "-b 128 -m j", noise24}, {"d48", "-b 192 -m d", noise48},
      {"d24", "-b 96 -m d", noise24},      {"p48", "-b 192 -m s -p", noise48},  {"p24", "-b 96 -m j -p", noise24},
      {"pad44", "-b 128 -m s -d", w44},    {"pad22", "-b 64 -m j -d", w22},     {"m44", "-b 96 -m m -p -d", w44},
  };
  std::string script;
  std::vector<std::string> files;
  std::vector<int> chans;
  for (const Case& c : cases) {
    files.push_back(dir / (c.name + ".mp2"));
    // The inputs are all stereo, so a single channel comes only from twolame's mono mode, found by
    // its option text.
    chans.push_back(c.options.find("-m m") != std::string::npos ? 1 : 2);
    script += "twolame --quiet " + c.options + " " + c.input + " " + files.back() + " & ";
  }
  ASSERT_EQ(run("( " + script + " wait )", &out), 0) << out;
  const auto refs = reference_many(files, "mp2float", chans);
  std::set<int> bounds48, bounds24;
  for (size_t i = 0; i < files.size(); ++i) {
    judge(files[i], chans[i], refs[i], cases[i].name);
    const std::set<int> me = mode_extensions(read_file(files[i]));
    // rfind from position 0 is a prefix test.
    if (cases[i].name.rfind("j48", 0) == 0) bounds48.insert(me.begin(), me.end());
    if (cases[i].name.rfind("j24", 0) == 0) bounds24.insert(me.begin(), me.end());
  }
  // At 48 kHz the three bit rates together must reach all four bounds; at 24 kHz two different
  // ones are enough.
  EXPECT_EQ(bounds48, (std::set<int>{0, 1, 2, 3}));
  EXPECT_GE(bounds24.size(), 2u);
  // The map's examples: 48 kHz stereo at index 8 selects table 0, 32 kHz stereo at index 2 table 3.
  mpegdec::Header h{};
  h.channels = 2;
  h.sr_index = 1;
  h.bitrate_index = 8;
  EXPECT_EQ(mpegdec::layer2_table(h), 0);
  h.sr_index = 2;
  h.bitrate_index = 2;
  EXPECT_EQ(mpegdec::layer2_table(h), 3);
  h.lsf = 1;
  // This index is not the raw header field, which has two bits and ends at 3. The bit-rate index
  // is still 2 from the check before.
  h.sr_index = 4;
  EXPECT_EQ(mpegdec::layer2_table(h), 4);
}
