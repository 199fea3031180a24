// Streams made at test time by sox and ffmpeg, kept in the build tree between test programs.
#pragma once

#include <string>
#include <vector>

namespace aactest {

struct stream_spec {
  const char* name;
  int rate;
  int channels;
  const char* signal;   // sox synth arguments after the duration
  const char* bitrate;
  const char* extra;    // further ffmpeg encoder options
};

// The table of streams: rates 8 to 96 kHz, mono and stereo, low to high bit rates, tones,
// plucks, sweeps and clicks, with and without the encoder's noise substitution.
const std::vector<stream_spec>& stream_table();
// Builds (once) and returns the path of the stream in the given container ("adts", "latm20",
// "latm1"); `seconds` of signal.
std::string stream_path(const stream_spec& s, const std::string& container, double seconds = 1.0);
// The same stream decoded by ffmpeg as "f32le" or "s16le", or by faad as 16-bit raw ("faad").
std::string reference_path(const stream_spec& s, const std::string& container, const std::string& kind,
                           double seconds = 1.0);

}  // namespace aactest
