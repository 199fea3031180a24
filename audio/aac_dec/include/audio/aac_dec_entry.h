// The AAC decoder's entry layer: the library's one configuration record and its argument-less
// operations. Setup lays out the work area, init opens the core for the stream's transport,
// prepare binds the input bytes, and each decode call decodes one frame (through SBR when the
// stream carries it) into 16-bit stereo words, the left sample in the low half.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/aac_dec.h"
#include "audio/codec.h"

struct aacdec_config {
  uint32_t reserved;       // nothing reads or writes it
  uint8_t sync_state;      // library, core: 4 = synchronised
  uint8_t channel_mode;    // core: 0 one channel, 1 a pair, 2 two singles; 3 after SBR made two
  uint32_t transport;      // caller: 0 raw, 1 ADIF, 2 ADTS, 3 LATM/LOAS
  uint32_t mpeg_id;        // library
  uint32_t object_type;    // library: the LATM audio object type
  uint32_t profile;        // core
  uint32_t sbr_mono;       // library
  uint32_t sbr_flag;       // library: 0 no SBR output, 1 SBR, 3 SBR made two channels of one
  uint32_t frame_len;      // core, library: samples per channel of the frame
  uint32_t channels;       // core, SBR tool, library
  uint32_t out_channels;   // caller: not read
  uint32_t in_len;         // caller, core: bytes offered for this frame (at most 2048)
  uint32_t header_done;    // core, library
  uint32_t downmix;        // library (0)
  uint32_t stream_word;    // caller: not read
  uint32_t raw_rate;       // caller: rate of a raw stream
  int32_t error;           // library: 0 or the core's code
  uint32_t sample_rate;    // core, library
  uint32_t core_rate;      // library
  uint32_t frames;         // library: frames output since setup
  uint32_t errors;         // library: calls that ended in an error
  int8_t sbr_downsampled;  // caller: SBR output at the core rate
  uint32_t consumed;       // library: input bytes used by the call
  uint32_t in_size;        // caller: the whole input size
  int16_t* out_ptr;        // caller: frame_len stereo words
  const uint8_t* in_ptr;   // caller
  uint8_t out_ready;       // library: 1 when a frame's PCM was written
  uint8_t* work;           // caller: at least kAacDecWorkBytes
  codec_version version;   // library: "1391"
};
static_assert(offsetof(aacdec_config, sync_state) == 4 && offsetof(aacdec_config, transport) == 8 &&
                  offsetof(aacdec_config, error) == 64 &&
                  offsetof(aacdec_config, sbr_downsampled) == 84 &&
                  offsetof(aacdec_config, consumed) == 88,
              "the record's field order");

extern aacdec_config aacdec_cfg;

// The bytes one decode call takes at most, and the output words of one call at most.
inline constexpr uint32_t kAacDecMaxInput = 2048;
inline constexpr uint32_t kAacDecMaxOutput = 2048;
inline constexpr size_t kAacDecWorkBytes = aacdec_work::kSize;
static_assert(kAacDecWorkBytes <= kCodecSharedWorkBytes);

void aac_dec_setup();
void aac_dec_init();
void aac_dec_prepare();
void aac_dec_decode();
