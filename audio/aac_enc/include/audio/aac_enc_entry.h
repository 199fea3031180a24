// The AAC encoder's entry layer: the library's one configuration record and its argument-less
// operations. Setup places the encoder's areas and its transport state in the caller's work
// area and chooses the transport; init opens the encoder; each encode call turns 1024 stereo
// words (2048 in the SBR modes) into one frame at the start of the output buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/codec.h"

struct aacenc_config {
  uint32_t sample_rate;      // caller: input rate in Hz
  uint32_t core_rate;        // library: sample_rate, or half of it in the SBR modes
  uint32_t channels;         // caller: 1 or 2
  uint32_t core_channels;    // library: channels, or 1 with parametric stereo
  uint32_t bit_rate;         // caller: bit/s
  uint8_t periodic_restart;  // caller: restart at the rate's interval (cleared by setup)
  uint32_t quality;          // caller
  uint32_t analysis;         // caller
  char transport;            // caller: 'r' raw, 't' ADTS, 'a' ADIF, 'l' LOAS
  uint32_t mode;             // caller: 0 AAC-LC, 1 SBR, 3 SBR with parametric stereo
  uint32_t frame_bits;       // library: the last frame with its transport header, in bits
  uint8_t* out_ptr;          // caller
  const int16_t* in_ptr;     // caller: stereo words, left in the low half
  uint8_t* work;             // caller: at least kAacEncWorkBytes
  int32_t error;             // library: 0, or the encoder's refusal of the configuration
  codec_version version;     // library: "1392"
};
static_assert(offsetof(aacenc_config, core_rate) == 4 && offsetof(aacenc_config, bit_rate) == 16 &&
                  offsetof(aacenc_config, periodic_restart) == 20 &&
                  offsetof(aacenc_config, quality) == 24 &&
                  offsetof(aacenc_config, transport) == 32 && offsetof(aacenc_config, mode) == 36 &&
                  offsetof(aacenc_config, frame_bits) == 40 &&
                  offsetof(aacenc_config, out_ptr) == 48,
              "the record's field order");

extern aacenc_config aacenc_cfg;

// Work area: the persistent area, scratch areas A and B, then the transport state.
namespace aacenc_work {
inline constexpr size_t kPersistent = 0x00000;
inline constexpr size_t kScratchA = 0x14958;
inline constexpr size_t kScratchB = 0x15958;
inline constexpr size_t kTransport = 0x19958;
}  // namespace aacenc_work
inline constexpr size_t kAacEncWorkBytes = 0x19958 + 0x400;
static_assert(kAacEncWorkBytes <= kCodecSharedWorkBytes);

void aac_enc_setup();
void aac_enc_init();
void aac_enc_encode();
void aac_enc_header_repeat();
