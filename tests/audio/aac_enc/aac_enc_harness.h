// Drives the encoder library through its entry layer (transport begin, encode, end with the
// fullness, and the frame moved to the buffer start), as the encode task's cells do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aac_enc/transport.h"

namespace aactest {

struct Wav {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
};
bool read_wav(const std::string& path, Wav& w);

struct Encoded {
  int rc = 0;
  std::vector<uint8_t> stream;
  std::vector<size_t> frame_bytes;      // whole frames, header included
  std::vector<uint32_t> payload_bits;   // raw data block bits per frame
};

// Encodes interleaved samples of `channels` (1 or 2) channels; enough frames are encoded for the
// delay line to flush the whole input.
Encoded encode(const std::vector<int16_t>& samples, int rate, int channels, int bitrate,
               aacenc::aacenc_tp_kind kind, int quality = 0, int mode = 0);

}  // namespace aactest
