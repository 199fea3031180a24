// Standard tables of spectral band replication (ISO/IEC 14496-3 subpart 4) that the SBR decoder
// reads: the envelope and noise Huffman codebooks, the QMF prototype window and the noise table.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "audio/aac_tables.h"

// A codebook: entry i codes the value i - lav.
struct sbr_dec_book {
  int lav;
  std::span<const aac_huff_code> codes;
};
// In the order t/f env 1.5 dB, t/f env balance 1.5 dB, t/f env 3.0 dB, t/f env balance 3.0 dB,
// t noise 3.0 dB, t noise balance 3.0 dB.
enum : int {
  SBR_BOOK_T_ENV15 = 0, SBR_BOOK_F_ENV15, SBR_BOOK_T_BAL15, SBR_BOOK_F_BAL15,
  SBR_BOOK_T_ENV30, SBR_BOOK_F_ENV30, SBR_BOOK_T_BAL30, SBR_BOOK_F_BAL30,
  SBR_BOOK_T_NOISE30, SBR_BOOK_T_NOISE_BAL30,
};
extern const std::array<sbr_dec_book, 10> sbr_dec_books;
// c[0..639] in Q31.
extern const std::array<int32_t, 640> sbr_dec_qmf_window;
// V[0..511]: (real, imaginary) in Q31.
extern const std::array<std::array<int32_t, 2>, 512> sbr_dec_noise_table;
