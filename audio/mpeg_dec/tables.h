// Constant tables of the MPEG audio decoder, generated from the standard's tables by
// gen_tables.py (see tables.cpp).
#pragma once

#include <array>
#include <cstdint>

namespace mpegdec {

// Bit rates in kbit/s, [lsf * 48 + (layer - 1) * 16 + index]; index 0 (free format) and 15 give 0.
extern const std::array<uint16_t, 96> kBitrateKbps;
// Sample rates by sample-rate index 0 to 8 and the frame-length multipliers
// 12000 * 2^26 / fs (Layer I) and 144000 * 2^26 / fs (Layers II and III).
extern const std::array<uint32_t, 9> kRate;
extern const std::array<uint32_t, 9> kFrameMul1;
extern const std::array<uint32_t, 9> kFrameMul2;

// One allocation value of a Layer II sub-band: the sample (or codeword) width in bits and either
// the level offset d (negative: ungrouped samples) or the level count 3, 5 or 9 of a grouped
// codeword.
struct L2Quant {
  int16_t bits;
  int16_t d;
};
static_assert(sizeof(L2Quant) == 4);
// Layer II allocation tables 0 to 4: sub-band limit, allocation field width per sub-band, and the
// index into kL2Quant of allocation value 1 of each sub-band.
extern const std::array<uint8_t, 5> kL2Sblimit;
extern const std::array<std::array<uint8_t, 32>, 5> kL2Nbal;
extern const std::array<std::array<uint16_t, 32>, 5> kL2Offset;
extern const std::array<L2Quant, 869> kL2Quant;

// Layers I and II: 27 rows x 64 scale-factor indexes of m_k * 2^((3 - i) / 3), Q30.
extern const std::array<int32_t, 27 * 64> kProduct;
// The 16 bits below each entry (exact value * 2^46 - entry * 2^16): with them the 15- and 16-bit
// samples of small scale factors keep their precision, which the Q30 entries alone lose.
extern const std::array<int32_t, 27 * 64> kProductLow;
// The synthesis window in Q30: 17 rows of 32, row j holding D[j + 32 (u mod 16)] at u with
// the sign (-1)^(u + 1) folded in.
extern const std::array<int32_t, 544> kWindow;
// Matrixing factors 1 / (2 cos((2i + 1) pi / 2M)) in Q27 for M = 32, 16, 8, 4, 2 in turn.
extern const std::array<int32_t, 31> kDctFactor;

}  // namespace mpegdec
