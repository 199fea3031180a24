// The SBR Huffman books as the SBR encoder reads them: code words and lengths indexed by
// value + LAV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/sbr_tables.h"

namespace aacenc {

struct sbr_book {
  std::span<const aac_huff_code> codes;
  int lav;
  static constexpr sbr_book of(const sbr_huff_book& b) { return {b.codes, b.lav}; }
  uint32_t code(size_t i) const { return codes[i].code; }
  int length(size_t i) const { return codes[i].length; }
};

sbr_book sbr_env_book(int amp_res, bool time, bool balance);
sbr_book sbr_noise_book(bool time, bool balance);

}  // namespace aacenc
