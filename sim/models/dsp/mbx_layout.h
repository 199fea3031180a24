// The DSP decoder's input form of a converted CAVLC access unit, as this model reads it: the
// framing words around the slice and the macroblock records. Kept here, apart from the firmware,
// because the model is the judge of what the firmware writes.
#pragma once
#include <cstdint>

namespace sim::dsp::mbx {

// Framing (words as read most significant byte first).
inline constexpr uint32_t START_WORD = 0x00000001u;
inline constexpr uint8_t MB_BLOCK_BYTE = 0x3b;    // first byte after the slice's second start code
inline constexpr uint32_t EOS_WORD = 0x0a000000u;  // end-of-sequence NAL unit in the trailer
inline constexpr uint32_t TRAILER_WORDS = 16;      // after the macroblock data
inline constexpr uint32_t ALIGN_BYTES = 32;

// A field of a record word: bits [shift, shift + width).
struct Field {
  uint32_t shift, width;
  constexpr uint32_t of(uint32_t w) const { return w >> shift & ((1u << width) - 1); }
};
constexpr int32_t sign_extend(uint32_t v, uint32_t width) {
  return static_cast<int32_t>(v << (32 - width)) >> (32 - width);
}

// Header word.
inline constexpr Field SKIP{31, 1};
inline constexpr Field ONE_PART{30, 1};
inline constexpr Field INTRA{29, 1};
inline constexpr Field LAST{28, 1};
inline constexpr Field CBP{22, 6};  // chroma in the top two bits, luma 8x8 blocks below
inline constexpr Field I16_CHROMA{26, 2};
inline constexpr Field I16_MODE{24, 2};
inline constexpr Field I16_AC{22, 2};
inline constexpr Field QPD{16, 6};
inline constexpr Field LEFT_EDGE{15, 1};
inline constexpr Field TOP_EDGE{14, 1};
inline constexpr Field CHROMA_PRED{12, 2};
inline constexpr Field REF0{4, 3};
// Motion word.
inline constexpr Field MV_X{16, 15};
inline constexpr Field MV_Y{0, 12};
// Reference word of four 8x8 blocks: blocks 1, 2, 3.
inline constexpr Field SUB_REF[3] = {{24, 3}, {20, 3}, {16, 3}};
// Kind bits that the first and the complete header of a record share.
inline constexpr uint32_t KIND_MASK = 0xe0000000u;

static_assert(SKIP.of(0x80000000u) == 1 && ONE_PART.of(0x40000000u) == 1 && INTRA.of(0x20000000u) == 1);
static_assert(CBP.of(0x0fc00000u) == 0x3f && QPD.of(0x003f0000u) == 0x3f);
static_assert(I16_CHROMA.shift == CBP.shift + 4 && I16_AC.shift == CBP.shift);
static_assert(MV_X.of(0x7fff0000u) == 0x7fff && MV_Y.of(0xfffu) == 0xfff);
static_assert(sign_extend(0x3f, 6) == -1 && sign_extend(0x1f, 6) == 31 && sign_extend(0x800, 12) == -2048);
static_assert(REF0.of(0x70u) == 7 && SUB_REF[0].of(0x07000000u) == 7 && SUB_REF[2].of(0x00070000u) == 7);

// Words of each record after its first word (the complete header ends every record of more
// than one word).
inline constexpr uint32_t WORDS_P16 = 2;  // motion word, complete header
inline constexpr uint32_t WORDS_P8 = 6;   // reference word, four motion words, complete header
inline constexpr uint32_t WORDS_I4 = 3;   // two mode words, complete header

}  // namespace sim::dsp::mbx
