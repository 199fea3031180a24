/*
 * Synthesises test signals, gets reference decodings from the ffmpeg and mpg123 command-line
 * tools, runs the decoder under test and measures the distance between the two. The external
 * decodings go through a raw sample file written beside the input and read back. The decoder under
 * test is driven through the global mpegdec_cfg, which drain fills before each call and reads
 * after it, so two decodings must not overlap. Tool and decoder failures are recorded as non-fatal
 * gtest failures, and the helpers still return what they have.
 */
#include "mpeg_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "audio/mpeg_dec.h"

namespace mpegtest {

int run(const std::string& cmd, std::string* out) {
  hosttest::Cmd r = hosttest::run(cmd);
  if (out) *out = std::move(r.out);
  return r.rc;
}

Bytes read_file(const std::string& path) { return hosttest::read_file(path); }

void write_file(const std::string& path, const Bytes& data) { hosttest::write_file(path, data); }


namespace {
// Appends the low n bytes of v, least significant first, as WAV fields need: put_le(b, 0x1234, 2)
// adds 0x34, then 0x12.
void put_le(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
}  // namespace

void write_signal_wav(const std::string& path, int rate, int channels, double seconds, unsigned seed) {
  const size_t frames = size_t(rate * seconds);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.05);
  Bytes b;
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8-byte chunk header: the whole header is 44 bytes, so 36 of
  // them count beside the samples.
  put_le(b, uint32_t(36 + frames * channels * 2), 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(b, 16, 4);
  put_le(b, 1, 2);
  put_le(b, uint32_t(channels), 2);
  put_le(b, uint32_t(rate), 4);
  put_le(b, uint32_t(rate * channels * 2), 4);
  put_le(b, uint32_t(channels * 2), 2);
  put_le(b, 16, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put_le(b, uint32_t(frames * channels * 2), 4);
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    for (int c = 0; c < channels; ++c) {
      // The channels get different tones and phases, so swapped or merged channels show up in a
      // comparison.
      const double f0 = c ? 330.0 : 440.0;
      double v = 0.3 * std::sin(2 * M_PI * f0 * t) + 0.15 * std::sin(2 * M_PI * 3.1 * f0 * t + c) +
                 0.1 * std::sin(2 * M_PI * (rate / 5.3) * t) + noise(rng);
      // The tones add up to 0.55 at most, so the clamp acts just on noise peaks of about three
      // sigma or more. The limit 0.7 becomes 22937 in 16 bits.
      v = std::max(-0.7, std::min(0.7, v));
      put_le(b, uint32_t(uint16_t(int16_t(std::lround(v * 32767)))), 2);
    }
  }
  write_file(path, b);
}

std::vector<std::vector<float>> reference_many(const std::vector<std::string>& files,
                                               const std::string& decoder, const std::vector<int>& channels) {
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y";
  // The decoder option must stand before each -i, since ffmpeg applies an option to the next file
  // named. Paths are in single quotes, so they must not contain one.
  for (const auto& f : files) cmd += " -c:a " + decoder + " -i '" + f + "'";
  for (size_t i = 0; i < files.size(); ++i)
    cmd += " -map " + std::to_string(i) + ":a -c:a pcm_f32le -f f32le '" + files[i] + ".f32'";
  std::string out;
  const int rc = run(cmd, &out);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  std::vector<std::vector<float>> r;
  for (size_t i = 0; i < files.size(); ++i) {
    const Bytes raw = read_file(files[i] + ".f32");
    std::vector<float> v(raw.size() / 4);
    std::memcpy(v.data(), raw.data(), v.size() * 4);
    if (channels[i] == 1) {
      std::vector<float> s(v.size() * 2);
      // Mono sample k goes to places 2k and 2k + 1: {a, b} becomes {a, a, b, b}, which lines up
      // with the decoder's stereo output.
      for (size_t k = 0; k < v.size(); ++k) s[2 * k] = s[2 * k + 1] = v[k];
      v.swap(s);
    }
    r.push_back(std::move(v));
  }
  return r;
}

std::vector<int16_t> mpg123_stereo(const std::string& file) {
  std::string out;
  const int rc = run("mpg123 -q --stereo -e s16 -O '" + file + ".s16' '" + file + "'", &out);
  EXPECT_EQ(rc, 0) << file << "\n" << out;
  const Bytes raw = read_file(file + ".s16");
  std::vector<int16_t> v(raw.size() / 2);
  std::memcpy(v.data(), raw.data(), v.size() * 2);
  return v;
}

std::vector<float> reference_stereo(const std::string& file, const std::string& decoder, int channels) {
  return reference_many({file}, decoder, {channels})[0];
}

namespace {

// Calls the decoder on `window` from `pos` until it neither consumes nor produces.
void drain(const Bytes& window, size_t& pos, Decoded& d) {
  // 4608 bytes are 1152 stereo pairs of 16-bit samples; the further 64 entries are slack beyond
  // the limit checked below.
  static int16_t out[4608 / 2 + 64];
  for (int guard = 0; guard < 1000000; ++guard) {
    mpegdec_cfg.in_ptr = window.data() + pos;
    mpegdec_cfg.in_bytes = uint32_t(window.size() - pos);
    mpegdec_cfg.out_ptr = out;
    mpeg_dec_decode();
    const uint32_t used = mpegdec_cfg.consumed;
    const uint32_t made = mpegdec_cfg.out_bytes;
    EXPECT_LE(used, window.size() - pos);
    EXPECT_LE(made, 4608u);
    pos += used;
    if (made) {
      d.pcm.insert(d.pcm.end(), out, out + made / 2);
      ++d.frames;
      d.sample_rate = mpegdec_cfg.sample_rate;
      d.layer = int(mpegdec_cfg.layer);
      d.mode = mpegdec_cfg.mode;
      d.version_flags = mpegdec_cfg.version_flags;
    }
    // A call may consume without producing, or the reverse, so the loop ends when both are zero:
    // what is left then needs more input.
    if (used == 0 && made == 0) return;
  }
  ADD_FAILURE() << "decoder does not settle";
}

}  // namespace

Decoded decode_whole(const Bytes& stream) {
  mpeg_dec_setup();
  mpeg_dec_init();
  Decoded d;
  size_t pos = 0;
  drain(stream, pos, d);
  return d;
}

Decoded decode_chunked(const Bytes& stream, std::vector<size_t> sizes, unsigned seed) {
  mpeg_dec_setup();
  mpeg_dec_init();
  Decoded d;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(1, 3000);
  Bytes window;
  size_t at = 0, k = 0;
  while (at < stream.size()) {
    // A zero entry is replaced by a random size, so zeros and fixed sizes can be mixed. The list
    // must not be empty, because its size is the divisor.
    size_t n = sizes[k++ % sizes.size()];
    if (n == 0) n = pick(rng);
    n = std::min(n, stream.size() - at);
    window.insert(window.end(), stream.begin() + long(at), stream.begin() + long(at + n));
    at += n;
    size_t pos = 0;
    drain(window, pos, d);
    // Bytes the decoder left stay at the front and the next chunk joins them, so a frame split
    // over several chunks becomes whole in the window.
    window.erase(window.begin(), window.begin() + long(pos));
  }
  return d;
}

double rms_steps(const std::vector<int16_t>& ours, const std::vector<float>& ref) {
  const size_t n = std::min(ours.size(), ref.size());
  // With nothing to compare, the huge value keeps an empty decoding from passing as a perfect
  // match.
  if (n == 0) return 1e9;
  double acc = 0;
  for (size_t i = 0; i < n; ++i) {
    // The reference is clamped as 16-bit output would be, so proper saturation is no error: 1.2
    // scales to 39321.6, is cut to 32767 and matches a sample of 32767.
    const double e = double(ours[i]) - std::clamp(double(ref[i]) * 32768.0, -32768.0, 32767.0);
    acc += e * e;
  }
  return std::sqrt(acc / double(n));
}

double rms_steps(const std::vector<int16_t>& ours, const std::vector<int16_t>& ref) {
  const size_t n = std::min(ours.size(), ref.size());
  if (n == 0) return 1e9;
  double acc = 0;
  for (size_t i = 0; i < n; ++i) {
    // The difference is taken in double because its square can pass the int range: 65535 squared
    // is about 4.29e9.
    const double e = double(ours[i]) - double(ref[i]);
    acc += e * e;
  }
  return std::sqrt(acc / double(n));
}

}  // namespace mpegtest
