// The SBR Huffman books as the SBR encoder reads them: code words and lengths indexed by
// value + LAV.
#pragma once

#include <cstdint>

#include "audio/sbr_enc_tables.h"

namespace aacenc {

struct sbr_book {
  const uint32_t* code;
  const uint8_t* length;
  int lav;
  template <int N>
  static constexpr sbr_book of(const sbr_enc_book<N>& b) {
    return {b.code.data(), b.length.data(), b.lav};
  }
};

sbr_book sbr_env_book(int amp_res, bool time, bool balance);
sbr_book sbr_noise_book(bool time, bool balance);

}  // namespace aacenc
