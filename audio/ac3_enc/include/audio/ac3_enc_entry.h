// The AC-3 encoder's entry layer: the library's one configuration record and its argument-less
// operations. Setup binds the core's buffers and fixed parameters, init chooses the frame size
// from the bit rate, and each encode call turns 1536 two-channel 32-bit sample frames into one
// sync frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/codec.h"

struct ac3enc_config {
  uint32_t sample_rate;   // caller: 48000, 44100 or 32000
  uint32_t reserved0;     // nothing reads or writes it
  uint32_t bit_rate;      // caller: bit/s
  uint16_t acmod;         // caller: A/52 audio coding mode (0 1+1, 1 mono, 2 stereo)
  uint16_t drc;           // caller: dynamic-range words on
  uint16_t drc2;          // caller: dynamic-range words of the second 1+1 channel on
  uint32_t frames;        // library: frames encoded since setup
  uint32_t reserved1;     // nothing reads or writes it
  uint32_t frame_bits;    // library: the last frame, 16 x its words; 0 when none was made
  uint8_t byte_swap;      // caller: frames in stream byte order in memory
  uint8_t spare;          // caller: copied at setup, not read
  uint8_t* out_ptr;       // caller: room for ac3enc_max_frame_bytes()
  const int32_t* in_ptr;  // caller: left, right interleaved, signed 32-bit
  uint8_t* work;          // caller: at least kAc3EncEntryWorkBytes
  int32_t error;          // library: 0, or why the configuration or the last frame was refused
  codec_version version;  // library: "1395"
};
static_assert(offsetof(ac3enc_config, bit_rate) == 8 && offsetof(ac3enc_config, acmod) == 12 &&
                  offsetof(ac3enc_config, frames) == 20 &&
                  offsetof(ac3enc_config, frame_bits) == 28 &&
                  offsetof(ac3enc_config, byte_swap) == 32,
              "the record's field order");

extern ac3enc_config ac3enc_cfg;

// Refusals in `error` besides the core's own status codes.
inline constexpr int32_t AC3ENC_BAD_BIT_RATE = 0x100;
inline constexpr int32_t AC3ENC_BAD_RATE = 0x101;
inline constexpr int32_t AC3ENC_NO_WORK = 0x102;

inline constexpr size_t kAc3EncEntryWorkBytes = 0x9000;
static_assert(kAc3EncEntryWorkBytes <= kCodecSharedWorkBytes);

// The bit-rate index (A/52 frmsizecod / 2) of a bit rate the encoder takes, or -1.
int ac3enc_bit_rate_index(uint32_t bit_rate);
// The largest frame of a rate and bit rate in bytes (a 44.1 kHz stream alternates two sizes);
// 0 when the encoder does not take them.
uint32_t ac3enc_max_frame_bytes(uint32_t sample_rate, uint32_t bit_rate);
// The 44.1 kHz accounts back to start-up (bits produced, bits due).
void ac3enc_reset_accounts();

void ac3_enc_setup();
void ac3_enc_init();
void ac3_enc_encode();
