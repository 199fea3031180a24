// What outside tools say of an H.264 elementary stream: ffprobe's picture types and key frames,
// ffmpeg's trace of the headers, a silent decode, and the decoded pictures; and the stream's own
// units as a reader splits them.
#pragma once
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"

namespace h264check {

struct ProbedFrame {
  char type;  // 'I', 'P' or 'B'
  bool key;
};

// ffprobe's frames in display order.
inline std::vector<ProbedFrame> probe_frames(const std::string& path) {
  const hosttest::Cmd c = hosttest::run(
      "ffprobe -v error -show_entries frame=key_frame,pict_type -of csv=p=0 -f h264 '" + path + "'");
  std::vector<ProbedFrame> out;
  std::istringstream in(c.out);
  std::string line;
  while (std::getline(in, line)) {
    ProbedFrame f{'?', false};
    std::istringstream l(line);
    std::string item;
    while (std::getline(l, item, ',')) {
      if (item == "I" || item == "P" || item == "B") f.type = item[0];
      else if (item == "1") f.key = true;
    }
    if (f.type != '?') out.push_back(f);
  }
  return out;
}

inline std::string trace_headers(const std::string& path) {
  return hosttest::run("ffmpeg -hide_banner -nostdin -f h264 -i '" + path +
                       "' -c:v copy -bsf:v trace_headers -f null - 2>&1")
      .out;
}

// The value ffmpeg's header trace gives the first syntax element of this name; -1 when none.
inline long trace_value(const std::string& trace, const std::string& name) {
  const size_t at = trace.find(" " + name + " ");
  if (at == std::string::npos) return -1;
  const size_t eq = trace.find(" = ", at);
  const size_t eol = trace.find('\n', at);
  if (eq == std::string::npos || eq > eol) return -1;
  return std::stol(trace.substr(eq + 3));
}

// ffmpeg's complaints while decoding the whole stream (empty when it decodes clean).
inline std::string decode_errors(const std::string& path) {
  return hosttest::run("ffmpeg -hide_banner -nostdin -v error -f h264 -i '" + path + "' -f null - 2>&1").out;
}

// The decoded pictures in display order, each w x h bytes of one format: "gray" or "rgb24".
inline std::vector<std::vector<uint8_t>> decode(const std::string& path, int w, int h,
                                                const std::string& fmt, const std::string& out_path) {
  hosttest::run("ffmpeg -hide_banner -nostdin -v error -f h264 -i '" + path + "' -f rawvideo -pix_fmt " +
                fmt + " -y '" + out_path + "'");
  const std::vector<uint8_t> all = hosttest::read_file(out_path);
  const size_t one = static_cast<size_t>(w) * h * (fmt == "rgb24" ? 3 : 1);
  std::vector<std::vector<uint8_t>> pics;
  for (size_t at = 0; one && at + one <= all.size(); at += one) pics.emplace_back(all.begin() + at, all.begin() + at + one);
  return pics;
}

struct Unit {
  int type;
  size_t start_code;  // bytes of the start code before it
};

// The units of one access unit, by their start codes.
inline std::vector<Unit> units(const std::vector<uint8_t>& au) {
  std::vector<Unit> out;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      const size_t sc = (i > 0 && au[i - 1] == 0) ? 4 : 3;
      out.push_back({au[i + 3] & 0x1f, sc});
      i += 2;
    }
  }
  return out;
}

}  // namespace h264check
