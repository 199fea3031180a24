// The layout of the macroblock form the DSP's H.264 encoder and decoder exchange with the ARM
// instead of CAVLC: per macroblock a few 32-bit header words (stored most significant byte
// first), then the residual blocks coded JPEG-style (T.81 AC coding with Tables K.5 for luma and
// K.6 for chroma, visited from the last scan position down), the macroblock padded to a 32-bit
// boundary. This is an interface of the chip: the firmware's coders and the DSP model's both read
// it from here, and neither shares the other's code.
#pragma once
#include <cstddef>
#include <cstdint>

#include "arch/le.h"

// Framing of a converted CAVLC access unit in the decoder's input, in 32-bit words stored most
// significant byte first: the parameter sets and the slice header each after a start word; then
// a start word, the macroblock block's word (this byte, then the data's length in bytes over the
// next four bytes) and padding to a 32-byte boundary; the records, their length a multiple of
// 32 bytes; then a trailer of 16 words (zeros, an end of sequence optionally first, a start word
// and a zero word last).
inline constexpr uint32_t MB_UNIT_START_WORD = 0x00000001u;
inline constexpr uint8_t MB_UNIT_BLOCK_BYTE = 0x3b;
inline constexpr uint32_t MB_UNIT_EOS_WORD = 0x0a000000u;  // an end-of-sequence NAL unit
inline constexpr uint32_t MB_UNIT_TRAILER_WORDS = 16;
inline constexpr uint32_t MB_UNIT_ALIGN_BYTES = 32;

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

// The record shapes. A record is a run of 32-bit words, each stored most significant byte
// first, then the coefficient stream (mb_coef_stream) up to the next word boundary.
struct mb_word_t {
  uint8_t b[4];
};
static_assert(sizeof(mb_word_t) == 4 && alignof(mb_word_t) == 1);
constexpr uint32_t mb_word_get(const mb_word_t& w) { return get_be32(w.b); }
constexpr void mb_word_put(mb_word_t& w, uint32_t v) { put_be32(w.b, v); }

// Encoder input (the DSP encoder writes them, the CAVLC re-encoder reads them). B records carry
// only the motion words of the lists their blocks use: the shapes give the largest.
struct mb_enc_skip_t { mb_word_t hdr; };                             // skipped, cbp 0
struct mb_enc_p16x16_t { mb_word_t hdr, mv; };                      // also P skipped, cbp not 0
struct mb_enc_p8x8_t { mb_word_t hdr, ref; mb_word_t mv[4]; };      // blocks 0..3
struct mb_enc_b16x16_t { mb_word_t hdr; mb_word_t mv[2]; };         // list 0, list 1
struct mb_enc_b8x8_t { mb_word_t hdr, sub; mb_word_t mv[8]; };      // list-0 then list-1 words
struct mb_enc_i4x4_t { mb_word_t hdr; mb_word_t modes[2]; };        // blocks 0..7, 8..15
struct mb_enc_i16x16_t { mb_word_t hdr; };
static_assert(sizeof(mb_enc_skip_t) == 4 && sizeof(mb_enc_i16x16_t) == 4);
static_assert(sizeof(mb_enc_p16x16_t) == 8 && offsetof(mb_enc_p16x16_t, mv) == 4);
static_assert(sizeof(mb_enc_p8x8_t) == 24 && offsetof(mb_enc_p8x8_t, ref) == 4 &&
              offsetof(mb_enc_p8x8_t, mv) == 8);
static_assert(sizeof(mb_enc_b16x16_t) == 12 && offsetof(mb_enc_b16x16_t, mv) == 4);
static_assert(sizeof(mb_enc_b8x8_t) == 40 && offsetof(mb_enc_b8x8_t, sub) == 4 &&
              offsetof(mb_enc_b8x8_t, mv) == 8);
static_assert(sizeof(mb_enc_i4x4_t) == 12 && offsetof(mb_enc_i4x4_t, modes) == 4);

// Decoder input (the CAVLD library writes them). A record of several words opens with the first
// header word and ends with the complete one.
struct mb_dec_pskip_t { mb_word_t hdr; };
struct mb_dec_p16x16_t { mb_word_t first, mv, hdr; };
struct mb_dec_p8x8_t { mb_word_t first, ref; mb_word_t mv[4]; mb_word_t hdr; };
struct mb_dec_i4x4_t { mb_word_t first; mb_word_t modes[2]; mb_word_t hdr; };
struct mb_dec_i16x16_t { mb_word_t hdr; };
static_assert(sizeof(mb_dec_pskip_t) == 4 && sizeof(mb_dec_i16x16_t) == 4);
static_assert(sizeof(mb_dec_p16x16_t) == 12 && offsetof(mb_dec_p16x16_t, hdr) == 8);
static_assert(sizeof(mb_dec_p8x8_t) == 28 && offsetof(mb_dec_p8x8_t, mv) == 8 &&
              offsetof(mb_dec_p8x8_t, hdr) == 24);
static_assert(sizeof(mb_dec_i4x4_t) == 16 && offsetof(mb_dec_i4x4_t, hdr) == 12);
// Bits of the header kept in the first word: P_L0_16x16 keeps these; the other several-word
// records clear bits 27..16, 13..8 and 3.
inline constexpr uint32_t MB_DEC_FIRST_P16X16_KEEP = 0x7000c0f7u;
inline constexpr uint32_t MB_DEC_FIRST_CLEAR = 0x0fff3f08u;

// Words after the header word of an encoder-input record; `sub` is the word that follows the
// header (the B sub-partition word of a B_8x8 record, read only for one).
constexpr uint32_t mb_enc_words_after_header(uint32_t hdr, uint32_t sub, bool b_slice) {
  const bool skip = MB_HDR_SKIP.get(hdr), one = MB_HDR_ONE_PART.get(hdr);
  if (MB_HDR_INTRA.get(hdr)) return one ? 0 : 2;
  if (skip) return MB_HDR_CBP.get(hdr) == 0 || b_slice ? 0 : 1;
  if (!b_slice) return one ? 1 : 5;
  const uint32_t r0 = MB_HDR_REF0.get(hdr), r1 = MB_HDR_REF1.get(hdr);
  if (one) return (r0 <= 5 ? 1u : 0u) + (r1 <= 5 ? 1u : 0u);
  uint32_t n = 1;
  for (int blk = 0; blk < 4; blk++) {
    const bool direct = blk == 0 ? MB_HDR_DIRECT0.get(hdr) != 0 : (sub >> (31 - 4 * blk) & 1) != 0;
    const uint32_t l0 = blk == 0 ? r0 : sub >> (28 - 4 * blk) & 7;
    const uint32_t l1 = blk == 0 ? r1 : sub >> (12 - 4 * blk) & 7;
    if (!direct) n += (l0 <= 5 ? 1u : 0u) + (l1 <= 5 ? 1u : 0u);
  }
  return n;
}

// Sign-extends a field of the given width.
constexpr int32_t mb_signed(uint32_t v, uint32_t width) {
  return static_cast<int32_t>(v << (32 - width)) >> (32 - width);
}
