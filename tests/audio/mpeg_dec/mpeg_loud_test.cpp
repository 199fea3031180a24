// Loud Layer II streams against mpg123 and ffmpeg: signals whose sub-band samples exceed 1.0
// (scale factors from the top rows of the table), as twolame and ffmpeg's encoder write them for
// full-scale sines and square waves. Each stream is judged only where the two references agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "audio/mpeg_dec.h"
#include "mpeg_support.h"

using namespace mpegtest;

namespace {

struct Signal {
  const char* name;
  const char* expr;  // ffmpeg aevalsrc expression of t
};

// Square waves low in the band put their fundamental (4/pi of the amplitude) into sub-band 0,
// beyond 1.0 from about -2 dBFS up.
constexpr Signal kSignals[] = {
    {"sine0", "0.99997*sin(2*PI*997*t)"},
    {"square0_100", "0.99997*if(lt(mod(t*100,1),0.5),1,-1)"},
    {"square1_60", "0.891*if(lt(mod(t*60,1),0.5),1,-1)"},
    {"square3_100", "0.7071*if(lt(mod(t*100,1),0.5),1,-1)"},
    {"mix0", "0.6*if(lt(mod(t*80,1),0.5),1,-1)+0.4*sin(2*PI*3100*t)"},
};

struct Coding {
  const char* name;
  int rate;
  int channels;
  const char* ffmpeg;   // the options of ffmpeg's encoder, or null for twolame's
  const char* twolame;  // twolame's options
};

constexpr Coding kCodings[] = {
    {"ff48", 48000, 2, "-c:a mp2 -b:a 192k", nullptr},
    {"ff44mono", 44100, 1, "-c:a mp2 -b:a 96k", nullptr},
    {"ff24", 24000, 2, "-c:a mp2 -b:a 96k", nullptr},
    {"tl48j", 48000, 2, nullptr, "-b 192 -m j"},
    {"tl44s", 44100, 2, nullptr, "-b 256 -m s"},
    {"tl32m", 32000, 1, nullptr, "-b 96 -m m"},
};

}  // namespace

TEST(MpegLoud, Layer2AgainstMpg123AndFfmpeg) {
  TempDir dir;
  // One ffmpeg writes every signal's WAV and one codes the ffmpeg streams (a start of ffmpeg
  // costs more than the coding of 0.3 s); the twolame streams are coded side by side.
  const std::string ff = "ffmpeg -hide_banner -loglevel error -y";
  std::string sources = ff, outputs, coding = ff, coded, twolame;
  std::vector<std::string> files, names;
  std::vector<int> chans;
  int n = 0, m = 0;
  for (const Coding& c : kCodings)
    for (const Signal& s : kSignals) {
      const std::string base = dir / (std::string(c.name) + "_" + s.name);
      sources += " -f lavfi -i \"aevalsrc='" + std::string(s.expr) + "':s=" + std::to_string(c.rate) +
                 ":d=0.3\"";
      outputs += " -map " + std::to_string(n++) + " -ac " + std::to_string(c.channels) + " " + base + ".wav";
      if (c.ffmpeg) {
        coding += " -i " + base + ".wav";
        coded += " -map " + std::to_string(m++) + " " + c.ffmpeg + " " + base + ".mp2";
      } else {
        twolame += "twolame --quiet " + std::string(c.twolame) + " " + base + ".wav " + base + ".mp2 & ";
      }
      files.push_back(base + ".mp2");
      names.push_back(std::string(c.name) + "_" + s.name);
      chans.push_back(c.channels);
    }
  std::string out;
  ASSERT_EQ(run(sources + outputs, &out), 0) << out;
  ASSERT_EQ(run("( " + twolame + coding + coded + " & wait )", &out), 0) << out;
  const auto ffmpeg = reference_many(files, "mp2float", chans);
  int loud = 0, agreed = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::vector<int16_t> mpg123 = mpg123_stereo(files[i]);
    const Decoded d = decode_whole(read_file(files[i]));
    ASSERT_EQ(d.pcm.size(), mpg123.size()) << names[i];
    EXPECT_LT(rms_steps(d.pcm, mpg123), 1.0) << names[i];
    // ffmpeg drops the first frame of some of twolame's joint-stereo streams: the firmware is
    // judged against it where the two references agree (well within a step).
    if (ffmpeg[i].size() != mpg123.size() || rms_steps(mpg123, ffmpeg[i]) > 0.6) continue;
    ++agreed;
    EXPECT_LT(rms_steps(d.pcm, ffmpeg[i]), 1.0) << names[i];
    int worst = 0;
    for (size_t k = 0; k < d.pcm.size(); ++k)
      worst = std::max(worst, std::abs(d.pcm[k] - mpg123[k]));
    EXPECT_LE(worst, 2) << names[i];
    loud += *std::max_element(mpg123.begin(), mpg123.end()) >= 29205;  // -1 dBFS
  }
  EXPECT_GE(agreed, int(files.size()) * 3 / 4);
  // The encoders keep sines below 1.0 in the sub-bands, but the low square waves (their
  // fundamental beyond 1.0 in sub-band 0) come within 1 dB of full scale in every coding.
  EXPECT_GE(loud, int(std::size(kCodings)));
}
