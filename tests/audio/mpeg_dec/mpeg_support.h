// Test support for the MPEG audio decoder: streams made at test time with ffmpeg, twolame or
// lame, the reference decoding by ffmpeg's floating-point decoders, and the firmware decoder fed
// whole or in chunks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace mpegtest {

using Bytes = std::vector<uint8_t>;

using hosttest::TempDir;

// Runs a shell command; returns its exit status, its output in `out`.
int run(const std::string& cmd, std::string* out = nullptr);
Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data);

// A 16-bit WAV of `seconds` of a test signal (tones and noise, peaking near -3 dBFS).
void write_signal_wav(const std::string& path, int rate, int channels, double seconds, unsigned seed = 1);

// ffmpeg's float decoding (decoder name such as "mp2float") of the file, as interleaved floats in
// the stream's own channel count, each channel duplicated to stereo when mono.
std::vector<float> reference_stereo(const std::string& file, const std::string& decoder, int channels);
// Several files in one ffmpeg run.
std::vector<std::vector<float>> reference_many(const std::vector<std::string>& files,
                                               const std::string& decoder, const std::vector<int>& channels);

// mpg123's decoding of the file to 16-bit stereo (mono duplicated), interleaved.
std::vector<int16_t> mpg123_stereo(const std::string& file);

// What the firmware decoder reported.
struct Decoded {
  std::vector<int16_t> pcm;         // stereo interleaved
  int frames = 0;                   // calls that produced audio
  uint32_t sample_rate = 0;
  int layer = 0;
  int mode = -1;
  int version_flags = 0;
};

// Fresh setup, then the whole stream as one window.
Decoded decode_whole(const Bytes& stream);
// Fresh setup, then the stream in chunks; each window is the unconsumed bytes plus the next
// chunk. `sizes` cycles; a size of 0 means seeded random sizes from 1 to 3000.
Decoded decode_chunked(const Bytes& stream, std::vector<size_t> sizes, unsigned seed = 7);

// RMS of (ours - reference * 32768) over the common length, in 16-bit steps.
double rms_steps(const std::vector<int16_t>& ours, const std::vector<float>& ref);
// RMS of the difference of two 16-bit decodings over the common length, in steps.
double rms_steps(const std::vector<int16_t>& ours, const std::vector<int16_t>& ref);

}  // namespace mpegtest
