// Layer III against ffmpeg's floating-point decoder: libmp3lame at all nine rates (every bit rate,
// VBR, ABR, joint stereo on and off, no reservoir), the lame command's modes and libshine.
#include <gtest/gtest.h>

#include "audio/mpeg_dec.h"
#include "mpeg_support.h"

using namespace mpegtest;

namespace {

// The test parameter indexes this array. The first three rates are MPEG-1 and take the first
// bit-rate list; the other six take the second.
constexpr int kRates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
constexpr int kMpeg1Kbps[14] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
// Must stay as long as the MPEG-1 list: the conditional in the range-for below yields an array
// only if both have the same type, length included.
constexpr int kLsfKbps[14] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// One reference run covers all files, matched to them by index, so chans needs one entry per file.
// The checks do not abort, so one bad stream does not hide the others.
void judge_all(const std::vector<std::string>& files, const std::vector<int>& chans, int layer = 3) {
  const auto refs = reference_many(files, "mp3float", chans);
  for (size_t i = 0; i < files.size(); ++i) {
    const Decoded d = decode_whole(read_file(files[i]));
    EXPECT_EQ(d.layer, layer) << files[i];
    EXPECT_EQ(d.pcm.size(), refs[i].size()) << files[i];
    EXPECT_LT(rms_steps(d.pcm, refs[i]), 1.0) << files[i];
  }
}

}  // namespace

class MpegLayer3Rate : public ::testing::TestWithParam<int> {};

TEST_P(MpegLayer3Rate, Libmp3lameEveryBitRateVbrAbrJointReservoir) {
  const int rate = kRates[GetParam()];
  const bool mpeg1 = rate >= 32000;
  TempDir dir;
  const std::string wav = dir / "in.wav";
  write_signal_wav(wav, rate, 2, mpeg1 ? 0.25 : 0.6);
  std::vector<std::string> files;
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y -i " + wav;
  // Each call adds one output to the same ffmpeg command, options before file name. `-write_xing
  // 0` leaves out the information frame, so that the stream starts with audio.
  auto add = [&](const std::string& name, const std::string& opts) {
    files.push_back(dir / (name + ".mp3"));
    cmd += " -c:a libmp3lame -write_xing 0 " + opts + " " + files.back();
  };
  for (int kb : mpeg1 ? kMpeg1Kbps : kLsfKbps) add("cbr" + std::to_string(kb), "-b:a " + std::to_string(kb) + "k");
  const std::string mid = mpeg1 ? "128k" : "48k";
  add("vbr2", "-q:a 2");
  add("vbr6", "-q:a 6");
  add("abr", "-abr 1 -b:a " + mid);
  add("lr", "-joint_stereo 0 -b:a " + mid);
  // Without the reservoir each frame holds all its own main data; the other streams may reach back
  // into earlier frames.
  add("nores", "-reservoir 0 -b:a " + mid);
  std::string out;
  // A single foreground command, so its exit status stands for all the outputs.
  ASSERT_EQ(run(cmd, &out), 0) << out;
  judge_all(files, std::vector<int>(files.size(), 2));
}

INSTANTIATE_TEST_SUITE_P(Rates, MpegLayer3Rate, ::testing::Range(0, 9),
                         [](const auto& p) { return std::to_string(kRates[p.param]); });

// The lame command's forced middle/side, dual channel, mono and CRC, and libshine's choices.
TEST(MpegLayer3, LameModesAndShine) {
  TempDir dir;
  const std::string s44 = dir / "s44.wav", s22 = dir / "s22.wav", s48 = dir / "s48.wav";
  write_signal_wav(s44, 44100, 2, 0.3);
  write_signal_wav(s22, 22050, 2, 0.6);
  write_signal_wav(s48, 48000, 2, 0.3);
  struct Case {
    std::string name, cmd;
    int channels;
  };
  // Each command ends with its input, because the output path is appended below. The channel count
  // is that of the coded stream: the mono cases start from stereo WAVs.
  const std::vector<Case> cases = {
      {"ms44", "lame --quiet -t -m f -b 128 " + s44, 2},   {"ms22", "lame --quiet -t -m f -b 64 " + s22, 2},
      {"dual44", "lame --quiet -t -m d -b 192 " + s44, 2}, {"dual22", "lame --quiet -t -m d -b 96 " + s22, 2},
      {"mono44", "lame --quiet -t -m m -b 64 " + s44, 1},  {"mono22", "lame --quiet -t -m m -b 32 " + s22, 1},
      {"crc44", "lame --quiet -t -p -b 160 " + s44, 2},    {"crc22", "lame --quiet -t -p -m m -b 40 " + s22, 1},
      {"crc48vbr", "lame --quiet -t -p -V 3 " + s48, 2},
  };
  std::string script;
  std::vector<std::string> files;
  std::vector<int> chans;
  for (const Case& c : cases) {
    files.push_back(dir / (c.name + ".mp3"));
    chans.push_back(c.channels);
    script += c.cmd + " " + files.back() + " & ";
  }
  // The three tuples must have the same type to form one list, so each holds a literal, a
  // std::string and an int.
  for (const auto& [name, in, kb] : {std::tuple{"shine44", s44, 128}, std::tuple{"shine48", s48, 192},
                                     std::tuple{"shine22", s22, 64}}) {
    files.push_back(dir / (std::string(name) + ".mp3"));
    chans.push_back(2);
    script += "ffmpeg -hide_banner -loglevel error -y -i " + in + " -c:a libshine -write_xing 0 -b:a " + std::to_string(kb) + "k " +
              files.back() + " & ";
  }
  std::string out;
  // The encoders run side by side, and `wait` lets them finish before any file is read.
  ASSERT_EQ(run("( " + script + " wait )", &out), 0) << out;
  judge_all(files, chans);
}
