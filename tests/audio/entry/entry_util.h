// Helpers of the entry-layer tests and benchmark.
#pragma once

#include <cstdint>

#include "audio/ac3_dec_entry.h"

namespace entrytest {

// The AC-3 decoder set up for a 2/0 output of `out_channels` 16-bit channels in line mode,
// without karaoke or LFE, at unity scale, and reset.
inline void ac3dec_stereo(uint8_t* work, uint16_t out_channels, uint8_t byte_order) {
  ac3dec_cfg = ac3dec_config{};
  ac3dec_cfg.work = work;
  ac3dec_cfg.karaoke_row = 4;
  ac3dec_cfg.compression_mode = 2;
  ac3dec_cfg.stereo_mode = 2;
  ac3dec_cfg.output_mode = 2;
  ac3dec_cfg.lfe_out = 0;
  ac3dec_cfg.out_channels = out_channels;
  ac3dec_cfg.pcm_scale = 0x7FFFFFFF;
  ac3dec_cfg.byte_order = byte_order;
  ac3_dec_setup();
  ac3_dec_init();
}

}  // namespace entrytest
