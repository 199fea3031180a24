// One frame of the AC-3 encoder core for the benches: interleaved stereo (or mono in the left
// words) through the encode command.
#pragma once

#include <cstdint>
#include <vector>

#include "../tests/audio/ac3_test_util.h"
#include "audio/ac3_enc.h"

inline void encode_frame(ac3enc_result& res, const int32_t* base, const ac3t::bench_config& c,
                         std::vector<uint16_t>& out) {
  static constexpr uint16_t strides[6] = {2, 2, 2, 2, 2, 2}, zero[6] = {};
  const int32_t* in[6] = {base, base, base + 1, base, base, base};
  ac3enc_cmd_param p{10,
                     in,
                     strides,
                     zero,
                     static_cast<uint16_t>((c.fscod << 12) | c.acmod),
                     out.data(),
                     0,
                     static_cast<uint16_t>(c.frmsizecod << 8),
                     0,
                     nullptr};
  ac3_enc_lib_cmd(&res, AC3ENC_ENCODE, &p, 0);
}
