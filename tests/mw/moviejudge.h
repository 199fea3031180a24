// Movie files of a card image judged by the outside tools: mdir's listing of a folder, a file
// copied out with mcopy, and one ffprobe (frame counts, duration, the first packet) with one
// ffmpeg decoding every frame. Each verdict is reused for files of the same bytes (a power-cut
// sweep finds the movies closed before its cut again and again), as a start of ffprobe or ffmpeg
// costs about half a CPU second.
#pragma once
#include <cstdlib>
#include <fstream>
#include "match.h"
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "judge.h"
#include "mwrig.h"

namespace moviejudge {

inline std::string probe(const std::string& file, const std::string& args) {
  return hosttest::run_judge("ffprobe -v error " + args + " " + file, {file}).out;
}
inline std::string field(const std::string& text, const std::string& key) {
  hosttest::smatch mm;
  const hosttest::regex re(key + "=([^\\n]*)");
  return hosttest::regex_search(text, mm, re) ? std::string(mm[1]) : "";
}

// The card image's files of a folder, as mdir lists them (short names, in directory order).
inline std::vector<std::string> listing(const std::string& img, const std::string& dir) {
  const std::string out =
      hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mwrig::volume(img) + " ::" + dir).out;
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    const size_t slash = l.rfind('/');
    if (slash != std::string::npos && slash + 1 < l.size()) v.push_back(l.substr(slash + 1));
  }
  return v;
}

// A file of the image copied out for the judges.
inline std::string copy_out(const mwrig::CardRig& card, const std::string& dir,
                            const std::string& name) {
  const std::vector<uint8_t> bytes = mwrig::mcopy(card.img, dir + "/" + name);
  const std::string path = card.dir.path + "/" + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

struct Judged {
  int frames = 0;
  double duration = 0;
  bool key_first = false;
  std::string decode;
  int64_t first_pts = -1;
};

// One ffprobe for the counts, the duration and the packets, one ffmpeg for the decode.
inline Judged judge(const std::string& f) {
  Judged j;
  const std::string v = probe(f,
                              "-count_frames -select_streams v -show_entries "
                              "stream=nb_frames,nb_read_frames:format=duration:packet=pts,flags");
  j.frames = std::atoi(field(v, "nb_read_frames").c_str());
  EXPECT_EQ(field(v, "nb_frames"), field(v, "nb_read_frames")) << f;
  j.duration = std::atof(field(v, "duration").c_str());
  j.first_pts = std::atoll(field(v, "pts").c_str());
  j.key_first = field(v, "flags").find('K') != std::string::npos;
  j.decode = hosttest::run_judge("ffmpeg -v error -i " + f + " -f null - 2>&1", {f}).out;
  return j;
}

// The two streams of a movie with sound as ffprobe reads them, and ffmpeg's decode of both.
struct Streams {
  std::string vcodec, acodec, rate, channels, decode;
  double vdur = 0, adur = 0;
};
inline Streams streams_of(const std::string& f) {
  Streams s;
  // One probe: the video stream's entries come first, the audio stream's after them.
  const std::string both =
      probe(f, "-show_entries stream=codec_type,codec_name,sample_rate,channels,duration");
  const size_t at = both.find("codec_type=audio");
  const size_t cut = at == std::string::npos ? both.size() : both.rfind("[STREAM]", at);
  const std::string v = both.substr(0, cut), a = both.substr(cut);
  s.vcodec = field(v, "codec_name");
  s.vdur = std::atof(field(v, "duration").c_str());
  s.acodec = field(a, "codec_name");
  s.rate = field(a, "sample_rate");
  s.channels = field(a, "channels");
  s.adur = std::atof(field(a, "duration").c_str());
  s.decode = hosttest::run_judge("ffmpeg -v error -i " + f + " -f null - 2>&1", {f}).out;
  return s;
}

}  // namespace moviejudge
