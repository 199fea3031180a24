// CAVLC clips made at test time by libx264, cut into access units of 4-byte start codes (SEI and
// delimiters dropped), and the CAVLD library run over them on host buffers for the reference.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "dsp/cavld.h"

namespace cavld_clips {

using Bytes = std::vector<uint8_t>;

// A directory of this process's own, removed at exit (the files in it are removed by their users).
inline std::string temp_dir() {
  static char path[] = "/tmp/cavld_clips_XXXXXX";
  static const bool made = [] {
    if (!mkdtemp(path)) return false;
    std::atexit([] { rmdir(path); });
    return true;
  }();
  (void)made;
  return path;
}

inline Bytes slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// An elementary stream of libx264 in the converter's subset: Baseline, CAVLC, 16x16 and 4x4
// partitions only, two references, one slice per picture.
inline Bytes x264_clip(const std::string& name, const std::string& size, int frames,
                       const std::string& params = "partitions=i4x4:ref=2:keyint=12:scenecut=0",
                       const std::string& filter = "") {
  const std::string path = temp_dir() + "/" + name + ".264";
  EXPECT_EQ(sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25" +
               (filter.empty() ? "" : "," + filter) + " -frames:v " + std::to_string(frames) +
               " -c:v libx264 -threads 1 -coder 0 -profile:v baseline -x264-params " + params +
               " -f h264 " + path),
            0);
  Bytes b = slurp(path);
  std::remove(path.c_str());
  return b;
}

// The NAL units of an elementary stream: payloads without start codes or trailing zeros.
inline std::vector<Bytes> nal_units(const Bytes& es) {
  std::vector<Bytes> out;
  size_t i = 0, start = SIZE_MAX;
  auto close = [&](size_t end) {
    while (end > start && es[end - 1] == 0) end--;
    out.emplace_back(es.begin() + static_cast<long>(start), es.begin() + static_cast<long>(end));
  };
  while (i + 3 <= es.size()) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      if (start != SIZE_MAX) close(i);
      start = i + 3;
      i += 3;
    } else {
      i++;
    }
  }
  if (start != SIZE_MAX) close(es.size());
  return out;
}

// One access unit per slice, the parameter sets before it, as the demuxers feed them.
inline std::vector<Bytes> access_units(const Bytes& es) {
  std::vector<Bytes> aus;
  Bytes cur;
  for (const Bytes& n : nal_units(es)) {
    const uint32_t type = n[0] & 0x1f;
    if (type == 6 || type == 9) continue;
    cur.insert(cur.end(), {0, 0, 0, 1});
    cur.insert(cur.end(), n.begin(), n.end());
    if (type == 1 || type == 5) {
      aus.push_back(cur);
      cur.clear();
    }
  }
  return aus;
}

// The library over the units in order, on host buffers: each unit's output as the DSP reads it
// (every word most significant byte first), empty for a unit that yields nothing.
inline std::vector<Bytes> reference(const std::vector<Bytes>& units) {
  std::vector<uint32_t> stage(CAVLD_STAGE_OUT_BYTES / 4);
  std::vector<uint8_t> work(CAVLD_WORK_BYTES);
  cavld_io_t io{};
  io.stage_out = stage.data();
  io.work = work.data();
  cavld_layout(&io);
  cavld_open(&io);
  std::vector<Bytes> out;
  for (Bytes u : units) {
    io.dec_wp = io.stage_out;
    io.frame_start = io.read_ptr = u.data();
    io.frame_end = u.data() + u.size() - 1;
    Bytes o;
    if (cavld_decode_unit(&io) == 0)
      for (const uint32_t* w = io.stage_out; w < io.dec_wp; w++)
        for (int k = 3; k >= 0; k--) o.push_back(static_cast<uint8_t>(*w >> (8 * k)));
    out.push_back(o);
  }
  cavld_close();
  return out;
}

}  // namespace cavld_clips
