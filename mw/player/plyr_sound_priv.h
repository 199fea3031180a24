// The sound pipe's tables of its open: the buffer units for the free memory, the frames fed per
// codec, the output rate on HDMI and the AC-3 output channels.
#pragma once
#include <cstdint>

#include "audio/aud_play.h"

namespace plyr_sound {

struct feed_t {
  uint32_t runout, start;  // frames per run-out request and at the start of playback
};
// Units of 4096 bytes (with 16 bytes of descriptors each) for the memory, at most 64; 0 when
// the free memory does not exceed the reserve.
int32_t buffer_units(uint32_t max_bytes, uint32_t free_bytes, uint32_t min_reserve);
feed_t feed_amounts(uint8_t codec);
uint32_t out_rate(uint32_t rate, bool hdmi);
uint32_t ac3_out_channels(uint8_t output_type, uint8_t lfe, uint32_t file_channels);
// The decode set-up of the file open (what the audio layer is asked to play).
const aud_dec_request_t& open_setup();

}  // namespace plyr_sound
