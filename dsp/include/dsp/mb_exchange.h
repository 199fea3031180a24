// The macroblock form the DSP's H.264 encoder and decoder exchange with the ARM instead of CAVLC:
// per macroblock a few 32-bit header words (stored most significant byte first), then the
// residual blocks coded JPEG-style (T.81 AC coding with Tables K.5 for luma and K.6 for chroma,
// visited from the last scan position down), the macroblock padded to a 32-bit boundary.
#pragma once
#include <cstdint>
#include <span>

#include "dsp/mb_coef_tables.h"

// Fields of the macroblock header word: shift and width.
struct mb_field_t {
  uint8_t shift;
  uint8_t width;
  constexpr uint32_t get(uint32_t w) const { return w >> shift & ((1u << width) - 1); }
  constexpr uint32_t put(uint32_t v) const { return (v & ((1u << width) - 1)) << shift; }
};
inline constexpr mb_field_t MB_HDR_SKIP{31, 1};
inline constexpr mb_field_t MB_HDR_ONE_PART{30, 1};  // inter: one 16x16 partition; intra: 16x16
inline constexpr mb_field_t MB_HDR_INTRA{29, 1};
inline constexpr mb_field_t MB_HDR_LAST{28, 1};       // last macroblock (decoder input only)
inline constexpr mb_field_t MB_HDR_CBP{22, 6};        // chroma 27..26, luma 8x8 blocks 25..22
inline constexpr mb_field_t MB_HDR_CBP_CHROMA{26, 2};
inline constexpr mb_field_t MB_HDR_I16_PRED{24, 2};   // Intra_16x16: Intra16x16PredMode
inline constexpr mb_field_t MB_HDR_I16_AC{22, 2};     // Intra_16x16: luma AC present when not 0
inline constexpr mb_field_t MB_HDR_QPD{16, 6};        // mb_qp_delta, two's complement
inline constexpr mb_field_t MB_HDR_LEFT_EDGE{15, 1};
inline constexpr mb_field_t MB_HDR_TOP_EDGE{14, 1};
inline constexpr mb_field_t MB_HDR_CHROMA_PRED{12, 2};
inline constexpr mb_field_t MB_HDR_CATEGORY{8, 4};    // encoder input: bit counter 0..3
inline constexpr mb_field_t MB_HDR_DIRECT0{7, 1};     // encoder B_8x8 input: block 0 direct
inline constexpr mb_field_t MB_HDR_REF0{4, 3};        // 6 for intra; above 5: list 0 unused (B)
inline constexpr mb_field_t MB_HDR_REF1{0, 3};        // encoder B: above 5: list 1 unused

// Motion word: mvd x (15-bit) and y (12-bit), two's complement.
inline constexpr mb_field_t MB_MV_X{16, 15};
inline constexpr mb_field_t MB_MV_Y{0, 12};
// Reference word of P_8x8 and B sub-partition word: reference indices of 8x8 blocks 1..3
// (list 0 at 24, 20, 16; list 1 at 8, 4, 0) and the direct flags of B blocks 1..3 (27, 23, 19).
inline constexpr uint8_t MB_SUB_REF0_SHIFT[3] = {24, 20, 16};
inline constexpr uint8_t MB_SUB_REF1_SHIFT[3] = {8, 4, 0};
inline constexpr uint8_t MB_SUB_DIRECT_SHIFT[3] = {27, 23, 19};
// A reference index above this says the list is not used.
inline constexpr uint32_t MB_REF_MAX = 5;

// Sign-extends a field of the given width.
constexpr int32_t mb_signed(uint32_t v, uint32_t width) {
  return static_cast<int32_t>(v << (32 - width)) >> (32 - width);
}

// A bit stream over 32-bit words stored most significant byte first.
struct mb_bits_t {
  uint8_t* base;
  uint32_t size;  // bytes
  uint32_t pos;   // bits from base
  bool overrun;
};

void mb_bits_put(mb_bits_t* b, uint32_t value, uint32_t n);  // n 1..32
uint32_t mb_bits_get(mb_bits_t* b, uint32_t n);               // n 0..32
// Codes one residual block (coefficients in zig-zag scan order, n of 15 or 16).
void mb_coef_write_block(mb_bits_t* b, std::span<const int16_t> coef,
                         const std::array<mb_huff_code_t, 256>& table);
// Reads one block back; 0, or −1 for a code the table lacks or a block that overflows.
int mb_coef_read_block(mb_bits_t* b, std::span<int16_t> coef,
                       const std::array<mb_huff_code_t, 256>& table);
