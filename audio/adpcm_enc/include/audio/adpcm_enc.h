// IMA ADPCM encoder: 16-bit PCM into blocks of the IMA ADPCM WAV layout, a 4-byte header per
// channel (first sample, step index, a zero byte), then little-endian 32-bit words of eight
// 4-bit codes, the first code in the lowest nibble, alternating left and right for stereo.
//
// The caller fills `samples`, `channels`, `input` and `output`, calls `adpcm_enc_encode` once
// per block and reads `produced`. Predictors and step indexes carry from block to block; clear
// them (and `produced`) to start a stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/codec.h"

struct adpcmenc_config_t {
  uint16_t produced;        // bytes written by the last call
  uint32_t samples;         // samples per channel in a block, the header sample included (2041)
  int16_t predictor[2];     // left and right predictor
  uint8_t index[2];         // left and right step index (0 to 88)
  uint8_t* output;          // the block
  const int16_t* input;     // `samples` interleaved pairs, left first, whatever `channels` is
  uint8_t channels;         // 2 for stereo blocks, any other value for mono
  codec_version version;    // "1397"
};
static_assert(offsetof(adpcmenc_config_t, produced) < offsetof(adpcmenc_config_t, samples) &&
              offsetof(adpcmenc_config_t, samples) < offsetof(adpcmenc_config_t, predictor) &&
              offsetof(adpcmenc_config_t, predictor) < offsetof(adpcmenc_config_t, index) &&
              offsetof(adpcmenc_config_t, index) < offsetof(adpcmenc_config_t, output) &&
              offsetof(adpcmenc_config_t, output) < offsetof(adpcmenc_config_t, input) &&
              offsetof(adpcmenc_config_t, input) < offsetof(adpcmenc_config_t, channels) &&
              offsetof(adpcmenc_config_t, channels) < offsetof(adpcmenc_config_t, version),
              "the record keeps its field order with the version block last");

// The library's one record; its version block is filled from the start.
extern adpcmenc_config_t adpcmenc_config;

// Encodes one block of `samples` pairs from `input` to `output`. A block takes
// 4 x channels x (1 + ceil((samples - 1) / 8)) bytes; a sample count of 0 writes nothing.
void adpcm_enc_encode();
