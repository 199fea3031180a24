// The AC-3 decoder's entry layer: the library's one configuration record and its argument-less
// operations. Setup checks the options and lays out the work area, init resets the core, and each
// decode call finds one sync frame in the input, checks its two CRCs, decodes its six blocks and
// interleaves the channels into 16-bit samples or 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/codec.h"

struct ac3dec_config {
  uint32_t sample_rate;      // library: 48000, 44100 or 32000
  uint8_t status;            // library: the sync-information status of the last frame
  uint32_t frames;           // library: frames decoded since setup
  const uint8_t* in_ptr;     // caller
  void* out_ptr;             // caller: 1536 sample frames of out_channels samples
  uint32_t consumed;         // library
  uint8_t need_more;         // library: the input held fewer than 20 bytes
  uint16_t in_size;          // caller
  uint8_t decoded;           // library: a whole frame was decoded
  uint8_t karaoke_row;       // caller: 0-3, 4 none
  uint8_t compression_mode;  // caller: 0-3
  uint8_t stereo_mode;       // caller: 0-2
  uint8_t dual_mono_mode;    // caller: 0-3
  uint8_t output_mode;       // caller: 0-7
  uint8_t lfe_out;           // caller: 0 or 1
  uint16_t channel_order;    // caller: 0-2
  uint16_t word_length;      // caller: 0 16-bit samples, 1-24 32-bit words
  uint16_t out_channels;     // caller: 1-6
  int32_t boost;             // caller: Q31
  int32_t cut;               // caller: Q31
  int32_t pcm_scale;         // caller: Q31
  uint8_t byte_order;        // caller: 0 16-bit little-endian words, 1 stream order
  uint32_t fatal;            // library
  uint32_t warning;          // library
  uint8_t print_warnings;    // caller
  uint8_t* work;             // caller: at least kAc3DecEntryWorkBytes
  uint32_t bsid, bsmod, cmixlev, surmixlev, dsurmod, dialnorm, langcod, lfeon, audprodie, mixlevel,
      roomtyp, copyrightb, origbs;  // library: the last frame's bit-stream information
  codec_version version;            // library: "1393"
};
static_assert(offsetof(ac3dec_config, status) == 4 && offsetof(ac3dec_config, frames) == 8 &&
                  offsetof(ac3dec_config, in_ptr) == 16,
              "the record's field order");

extern ac3dec_config ac3dec_cfg;

namespace ac3dec_work {
inline constexpr size_t kFrame = 0x0000;  // 3840 bytes of 16-bit words
inline constexpr size_t kFrameBytes = 3840;
inline constexpr size_t kChannels = 0x0F00;  // six buffers of 256 Q31 samples
inline constexpr size_t kCore = 0x2700;
}  // namespace ac3dec_work
inline constexpr size_t kAc3DecEntryWorkBytes = 0x66C8;
static_assert(kAc3DecEntryWorkBytes <= kCodecSharedWorkBytes);

void ac3_dec_setup();
void ac3_dec_init();
void ac3_dec_pre_decode();
void ac3_dec_decode();
void ac3_dec_read_bsi();
