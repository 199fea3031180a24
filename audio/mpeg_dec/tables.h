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

namespace mpegdec {

// Layer III Huffman lookups in kHuff: a root table of `root` bits at `offset`; entries are leaves
// (symbol | consumed bits << 8) or links (1 << 31 | bits << 16 | offset).
struct HuffTable {
  uint16_t offset;
  uint8_t root;        // 0: the selector has no codes (all values 0)
  uint8_t linbits;
  uint8_t code_table;  // the code table of the selector (0 for none)
};
extern const std::array<uint32_t, 4806> kHuff;
extern const std::array<HuffTable, 32> kHuffSelect;
extern const std::array<HuffTable, 2> kHuffQuad;   // count1 tables A and B

// Scale-factor band starts (and the end) of the nine rates: long blocks, short blocks per window.
extern const std::array<std::array<uint16_t, 23>, 9> kSfbLong;
extern const std::array<std::array<uint8_t, 14>, 9> kSfbShort;
extern const std::array<uint8_t, 22> kPretab;
extern const std::array<std::array<uint8_t, 2>, 16> kSlen;
// 13818-3: scale factors per partition for each table row and block kind (long, short, mixed).
extern const std::array<std::array<std::array<uint8_t, 4>, 3>, 6> kLsfNrOfSfb;
struct LsfSfc {
  uint8_t row;
  uint8_t slen[4];
  uint8_t preflag;
};
// [intensity right channel * 512 + scalefac_compress]
extern const std::array<LsfSfc, 1024> kLsfSfc;

extern const std::array<int32_t, 8> kAliasCs;   // Q31
extern const std::array<int32_t, 8> kAliasCa;

// Gains 2^((46 - index) / 4): Q30 value, Q30 mantissa in [0.5, 1] and its exponent.
extern const std::array<int32_t, 378> kGainQ30;
extern const std::array<int32_t, 378> kGainMant;
extern const std::array<int8_t, 378> kGainExp;
// |x|^(4/3) = mantissa * 2^exponent, mantissa in (2^29, 2^30].
extern const std::array<int32_t, 8207> kPow43Mant;
extern const std::array<int8_t, 8207> kPow43Exp;

// IMDCT cosines in Q30 ([i][k]) and windows in Q27 of half the standard window: block types 0 to
// 3 (type 2: the 12-point window), then the same with odd taps negated, for odd sub-bands.
extern const std::array<int32_t, 36 * 18> kImdct36;
extern const std::array<int32_t, 12 * 6> kImdct12;
// The factored 36-point transform's factors: 2 cos((2n + 1) pi / 72) in Q29, Lee's odd-half
// factors 1 / (2 cos((2n + 1) pi / 36)) in Q28, the 9-point DCT-II's cos((2n + 1) k pi / 18) in Q29
// ([k][n], n < 4).
extern const std::array<int32_t, 18> kImdctPre;
extern const std::array<int32_t, 9> kImdctLee;
extern const std::array<int32_t, 9 * 4> kImdctDct9;
extern const std::array<int32_t, 2 * 4 * 36> kImdctWin;

// Intensity stereo in Q27: MPEG-1 positions 0 to 6, then times sqrt(2) for middle/side frames;
// LSF 2^(-n/4) (scale 0) and 2^(-n/2) (scale 1) for n = 0..31, then times sqrt(2).
extern const std::array<int32_t, 14> kIsLeft;
extern const std::array<int32_t, 14> kIsRight;
extern const std::array<int32_t, 128> kIsLsf;

}  // namespace mpegdec
