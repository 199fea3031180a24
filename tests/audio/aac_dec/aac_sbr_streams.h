// The test-side HE-AAC stream maker shared by the SBR tests and the benchmark.
#pragma once

#include <complex>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "aacdec_driver.h"
#include "sbr/sbr_internal.h"

namespace aactest {

struct sbr_stream_params {
  int out_rate = 44100;
  int channels = 1;
  int start = 5, stop = 9, xover = 0;
  int freq_scale = 2, alter = 1, noise_bands = 2;
  int amp_res = 1;
  int n_env = 2;           // FIXFIX envelopes: 1, 2 or 4
  int invf = 2;
  bool crc = false;
  bool coupling = false;
  int header_every = 10;   // frames between headers (the first always has one)
  int first_header = 0;    // frames before this one carry payloads without a header
  int skip_payload = -1;   // this frame carries no payload
  int bad_crc = -1;        // this frame's CRC is wrong
  int noise_level = 10;    // noise floor start value (2^(6 - value))
  bool extra2 = true;
  int limiter_bands = 2, limiter_gains = 2, interpol = 1, smoothing = 1;
  // Mono streams: ps_data() of each frame (empty: none), carried as extended data with id 2.
  std::function<bit_writer(int frame)> ps;
};

struct channel_data {
  std::vector<std::vector<int>> env;  // per envelope
};

struct he_stream {
  std::string path;
  std::vector<uint8_t> data;
};

void fft(std::vector<std::complex<double>>& a);
// An envelope or noise delta of `book` written as its code word.
void put_code(bit_writer& w, int book, int value);
// The band tables the decoder builds for the stream's header (all zero when it refuses them).
aacdec_sbr_freq_bands_t tables_for(const sbr_stream_params& p);
// One sbr_extension_data() after the extension type: header (when asked) and channel data.
bit_writer sbr_payload(const sbr_stream_params& p, const aacdec_sbr_freq_bands_t& t,
                       const std::vector<channel_data>& ch, bool header, const bit_writer* ps = nullptr);
// Writes `bits` of payload as a fill element of extension type 13 (14 with its CRC).
void put_fill(bit_writer& w, const std::vector<uint8_t>& payload, size_t bits, bool crc, bool bad_crc = false);
// Makes an HE-AAC ADTS stream: `signal` is sox synth arguments for `seconds` at the output rate
// (no data when sox or ffmpeg fails).
he_stream make_stream(const std::string& name, const sbr_stream_params& p, const std::string& signal,
                      double seconds = 2.0);
// The ADTS stream's raw blocks in LOAS/LATM (AudioMuxElement with its StreamMuxConfig each frame).
std::vector<uint8_t> to_loas(const std::vector<uint8_t>& adts);

}  // namespace aactest
