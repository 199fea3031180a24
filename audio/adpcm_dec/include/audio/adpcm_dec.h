// IMA ADPCM decoder: blocks of the IMA ADPCM WAV layout (a 4-byte header per channel with the
// first sample and the step index, then little-endian 32-bit words of eight 4-bit codes, the
// first in the lowest nibble, alternating left and right for stereo) into 16-bit PCM pairs.
//
// The caller fills `samples`, `channels`, `input` and `output`, calls `adpcm_dec_decode` once
// per block and reads `consumed`. Everything else comes from the block's header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/codec.h"

struct adpcmdec_config_t {
  uint16_t consumed;        // bytes of the block read by the last call
  uint32_t samples;         // samples per channel in a block, the header sample included (2041)
  int16_t predictor[2];     // left and right predictor
  uint8_t index[2];         // left and right step index (0 to 88)
  uint8_t channels;         // 2 for stereo blocks, any other value for mono
  int16_t* output;          // `samples` interleaved pairs, left first; mono fills both halves
  const uint8_t* input;     // the block
  codec_version version;    // "1396"
};
static_assert(offsetof(adpcmdec_config_t, consumed) < offsetof(adpcmdec_config_t, samples) &&
              offsetof(adpcmdec_config_t, samples) < offsetof(adpcmdec_config_t, predictor) &&
              offsetof(adpcmdec_config_t, predictor) < offsetof(adpcmdec_config_t, index) &&
              offsetof(adpcmdec_config_t, index) < offsetof(adpcmdec_config_t, channels) &&
              offsetof(adpcmdec_config_t, channels) < offsetof(adpcmdec_config_t, output) &&
              offsetof(adpcmdec_config_t, output) < offsetof(adpcmdec_config_t, input) &&
              offsetof(adpcmdec_config_t, input) < offsetof(adpcmdec_config_t, version),
              "the record keeps its field order with the version block last");

// The library's one record; its version block is filled from the start.
extern adpcmdec_config_t adpcmdec_config;

// Decodes one block. It reads the header and exactly the words its sample count needs,
// 4 x channels x (1 + ceil((samples - 1) / 8)) bytes, and nothing beyond; a header's step index
// above 88 is taken as 88. A sample count of 0 reads and writes nothing.
void adpcm_dec_decode();
