// MPEG audio decoder library (MPEG_DEC): MPEG-1, MPEG-2 low sampling frequencies and MPEG 2.5,
// Layers I, II and III, into 16-bit stereo PCM. One static configuration record, three entry
// points without arguments; the input may arrive in chunks of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/codec.h"

struct mpegdec_config {
  uint32_t sample_rate;        // library: Hz of the last header
  uint8_t reserved0;           // nothing reads or writes it
  uint8_t mode;                // library: channel mode of the last header (3 = single channel)
  uint32_t layer;              // library: 1, 2 or 3
  uint32_t reserved1[8];       // nothing reads or writes them
  uint32_t consumed;           // library: input bytes taken by this call
  uint32_t out_bytes;          // library: PCM bytes written by this call (128 per 32-sample block)
  uint32_t in_bytes;           // caller: bytes at in_ptr
  int16_t* out_ptr;            // caller: PCM, left and right interleaved (one stereo word per sample)
  const uint8_t* in_ptr;       // caller: input bytes
  uint8_t frame_ready;         // caller: set when out_bytes was not 0
  uint8_t last_chunk;          // caller: the decode task's last-chunk flag; not read here
  uint8_t version_flags;       // library: bit 0 low sampling frequency, bit 1 MPEG 2.5
  uint8_t result;              // library: 0 a frame's audio was decoded, 1 more input is needed
  codec_version version;       // library: revision "1442"
};
static_assert(offsetof(mpegdec_config, mode) == 5);
static_assert(offsetof(mpegdec_config, layer) == 8);
static_assert(offsetof(mpegdec_config, consumed) == 44);
static_assert(offsetof(mpegdec_config, in_bytes) == 52);
static_assert(offsetof(mpegdec_config, frame_ready) == 56 + 2 * sizeof(void*));
static_assert(offsetof(mpegdec_config, version) == 60 + 2 * sizeof(void*));

extern mpegdec_config mpegdec_cfg;

// Writes the version block and clears the whole decoder state.
void mpeg_dec_setup();
// Nothing to do: setup already leaves a fresh stream.
void mpeg_dec_init();
// Takes what it can of in_ptr/in_bytes and decodes at most one frame into out_ptr.
void mpeg_dec_decode();

// The synthesis filterbank's state: per channel two buffers of 17 x 16 matrixed values, and the
// buffer offset shared by both channels.
struct mpegdec_synth_state {
  int32_t buf[2][2][17 * 16];
  int32_t bo;
};

// 32 Q29 sub-band samples of one channel to 32 PCM samples in every other 16-bit slot from
// out[counter / 2] (+ 1 for channel 1); the counter grows by 128. Returns 0.
int mpeg_dec_synth(mpegdec_synth_state& st, std::span<const int32_t, 32> band, int channel,
                   int16_t* out, uint32_t& counter);
// Channel 0 synthesised into both slots of 32 stereo words.
void mpeg_dec_synth_mono(mpegdec_synth_state& st, std::span<const int32_t, 32> band, int16_t* out,
                         uint32_t& counter);
// The matrixing: 32 sub-band samples to the two 17-value halves, written with a stride of 16.
void mpeg_dec_dct64(int32_t* out0, int32_t* out1, std::span<const int32_t, 32> band);
