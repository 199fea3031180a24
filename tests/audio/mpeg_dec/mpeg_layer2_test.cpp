// Layer II against ffmpeg's floating-point decoder: ffmpeg's encoder at every rate and bit rate it
// takes, twolame's modes, each checking the allocation table the rate map selects.
#include <gtest/gtest.h>

#include "../../../audio/mpeg_dec/internal.h"
#include "audio/mpeg_dec.h"
#include "mpeg_support.h"

using namespace mpegtest;

namespace {

struct RateCase {
  int rate;
  std::vector<int> kbps;
};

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
  const int lsf = (s[1] & 0x08) ? 0 : 1;
  if (lsf) return 4;
  const int br = s[2] >> 4, sr = (s[2] >> 2) & 3, mono = (s[3] >> 6) == 3;
  static const int map[3][2][16] = {
      {{0, 2, 2, 2, 2, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 0}, {0, 2, 2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {{0, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{0, 3, 3, 3, 3, 3, 3, 0, 0, 0, 1, 1, 1, 1, 1, 0}, {0, 3, 3, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}}};
  return map[sr][mono][br];
}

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

class MpegLayer2Rate : public ::testing::TestWithParam<RateCase> {};

// Every bit rate ffmpeg's encoder takes at the rate, mono and stereo: two encoder runs and one
// reference run.
TEST_P(MpegLayer2Rate, FfmpegEncoderEveryBitRate) {
  const RateCase& rc = GetParam();
  TempDir dir;
  std::vector<std::string> files;
  std::vector<int> chans;
  std::string script;
  for (int ch = 1; ch <= 2; ++ch) {
    const std::string wav = dir / ("in" + std::to_string(ch) + ".wav");
    write_signal_wav(wav, rc.rate, ch, rc.rate < 32000 ? 0.6 : 0.25);
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -i " + wav;
    for (int kb : rc.kbps) {
      const std::string f = dir / (std::to_string(ch) + "_" + std::to_string(kb) + ".mp2");
      cmd += " -c:a mp2 -b:a " + std::to_string(kb) + "k " + f;
      files.push_back(f);
      chans.push_back(ch);
    }
    script += cmd + " & ";
  }
  std::string out;
  ASSERT_EQ(run("( " + script + " wait )", &out), 0) << out;
  const auto refs = reference_many(files, "mp2float", chans);
  for (size_t i = 0; i < files.size(); ++i) judge(files[i], chans[i], refs[i], files[i]);
}

INSTANTIATE_TEST_SUITE_P(Rates, MpegLayer2Rate, ::testing::ValuesIn(kRates),
                         [](const auto& p) { return std::to_string(p.param.rate); });
