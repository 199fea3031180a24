// AC-3 (ATSC A/52) decoder core: one static instance, one command entry, one audio block
// (256 samples per output channel, Q31) per decode command.  No allocation, no printing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/codec.h"

constexpr uint16_t kAc3DecLibWord = 0x0701;

enum ac3dec_command : uint16_t {
  AC3DEC_RESET = 0,
  AC3DEC_SYNC_INFO = 1,
  AC3DEC_CRC = 2,
  AC3DEC_BLOCK = 3,
};

// Result of every command.
struct ac3dec_result {
  uint16_t lib;        // kAc3DecLibWord, 0xFFFF for an unknown command
  int16_t status;
  const void* info;    // command 1: the frame information record; otherwise nullptr
};

// Command 1's record.
struct ac3dec_sync_param {
  uint16_t kind;             // 5
  const uint16_t* frame;     // the sync word; each word holds two stream bytes, first in the upper half
  int16_t bit_pos;           // 0
  uint16_t reserved;         // 0
  int16_t width_sel;         // 0
};

// Command 2's record.
struct ac3dec_crc_param {
  uint16_t kind;             // 6
  const uint16_t* words;
  uint16_t reserved[3];
  int16_t count;
};

// Frame information filled by command 1 (ten u16 fields, packed as the comments say).
struct ac3dec_frame_info {
  uint16_t size;             // 10
  uint16_t stream;           // fscod 14-15, frmsizecod 8-13, rate shift 4-7, lfeon 3, acmod 0-2
  uint16_t frame_words;
  uint16_t crc1_words;       // words after the sync word up to the 5/8 point
  uint16_t ids;              // bsid 11-15, bsmod 8-10, cmixlev 6-7, surmixlev 4-5, dsurmod 2-3, copyrightb 1, origbs 0
  uint16_t dialnorm;         // dialnorm 0-4, dialnorm2 8-12
  uint16_t langcod;          // langcod 0-7, langcod2 8-15
  uint16_t production;       // audprodi2e 15, roomtyp2 13-14, mixlevel2 8-12, audprodie 7, roomtyp 5-6, mixlevel 0-4
  uint16_t xbsi1;            // bsid 6: xbsi1e 14, dmixmod 12-13, ltrtcmixlev 9-11, ltrtsurmixlev 6-8, lorocmixlev 3-5, lorosurmixlev 0-2; else timecod1e 14, timecod1 0-13
  uint16_t xbsi2;            // bsid 6: xbsi2e 14, dsurexmod 12-13, dheadphonmod 10-11, adconvtyp 9, xbsi2 1-8, encinfo 0; else timecod2e 14, timecod2 0-13
};
static_assert(sizeof(ac3dec_frame_info) == 20);

// Command 3's record.
struct ac3dec_block_param {
  uint16_t kind;                 // 0x11
  const uint16_t* frame;
  int16_t bit_pos;
  uint16_t reserved;
  int16_t width_sel;
  int32_t* const* out;           // six output pointers by slot (L, C, R, Ls, Rs, LFE), 256 Q31 each
  const uint16_t* per_out_a;     // six values, kept
  const uint16_t* per_out_b;     // six values, kept
  uint16_t config;               // output mode 0-2, LFE out bit 3, dual mono 8-9, stereo mode 10-11, compression 12-13
  uint16_t block;                // 0..5
  int32_t cut;                   // Q31
  int32_t boost;                 // Q31
  int32_t scale;                 // Q31, 0x7FFFFFFF = 1.0
  uint16_t conceal_limit;        // 0: no limit
  const int32_t* matrix;         // caller's 6x6 Q31 matrix [out][in], or nullptr
  const int32_t* karaoke;        // six flags f0..f5, or nullptr
  uint16_t kept;
};

// Block status values of command 3.
enum ac3dec_block_status : int16_t {
  AC3DEC_DECODED = 0,
  AC3DEC_CONCEALED = 1,
  AC3DEC_MUTED = 2,
  AC3DEC_BAD_BSID = 3,
  AC3DEC_TOO_MANY_CHANNELS = 4,
};

// Fatal bits (the frame's data is unusable).
enum : uint32_t {
  AC3DEC_F_CPL_COORD = 0x8,
  AC3DEC_F_DELTA_BAND = 0x10,
  AC3DEC_F_READ_LEFT = 0x20,
  AC3DEC_F_READ_RIGHT = 0x40,
  AC3DEC_F_NEG_SKIP = 0x80,
  AC3DEC_F_NO_CPLSTR = 0x100,
  AC3DEC_F_CPL_DUALMONO = 0x200,
  AC3DEC_F_NO_REMATSTR = 0x400,
  AC3DEC_F_REUSE_CPLEXP = 0x800,
  AC3DEC_F_REUSE_CHEXP = 0x1000,
  AC3DEC_F_REUSE_LFEEXP = 0x2000,
  AC3DEC_F_CHBWCOD = 0x4000,
  AC3DEC_F_NO_BAIE = 0x8000,
  AC3DEC_F_NO_SNROFFST = 0x10000,
  AC3DEC_F_NO_CPLLEAK = 0x20000,
};
// Warning bits.
enum : uint32_t {
  AC3DEC_W_SHORT_READ = 0x1,
  AC3DEC_W_LONG_READ = 0x2,
  AC3DEC_W_CONCEALED = 0x4,
  AC3DEC_W_MUTED = 0x8,
  AC3DEC_W_ADDBSI = 0x10,
};

// The single command entry.  `cmd` bits 0-15: the command; bits 16-31: its argument (command 2:
// the CRC register to start from; command 3: the frame error flag, signed).
void ac3_dec_lib_cmd(ac3dec_result* res, uint32_t cmd, const void* record);

// The fatal and warning words (only ever set; the caller clears them).
uint32_t ac3_dec_fatal();
uint32_t ac3_dec_warning();
void ac3_dec_clear_errors();

// Work area: the core's buffers live in the caller's memory from offset 0x2700 to 0x66C8 of the
// shared codec work area.  Returns false (and keeps the previous binding) when the area is too
// small or misaligned; command 3 mutes while nothing is bound.
constexpr size_t kAc3DecWorkOffset = 0x2700;
constexpr size_t kAc3DecWorkEnd = 0x66C8;
constexpr size_t kAc3DecWorkBytes = kAc3DecWorkEnd - kAc3DecWorkOffset;
static_assert(kAc3DecWorkEnd <= kCodecSharedWorkBytes);
bool ac3_dec_bind_work(void* area, size_t bytes);

// Inputs of the downmix matrix.
struct ac3dec_mix_in {
  int acmod, lfeon, bsmod;
  int cmixlev, surmixlev;
  bool ext1;                      // extended mixing levels present (Annex D, acmod 3 and up)
  int ltrtcmixlev, ltrtsurmixlev, lorocmixlev, lorosurmixlev;
  int output_mode;                // 0..7 after the Lt/Rt substitution
  int lfe_out;
  int dual_mono;
  const int32_t* karaoke;         // six flags or nullptr
};
// Fills M[out slot][in slot] (Q31) by the decoder's rules; returns true on overload.
bool ac3_dec_build_matrix(const ac3dec_mix_in& in, int32_t m[6][6]);

// The inverse transform of one channel: 256 coefficients (Q31) to the 256 quarter-scale y
// components the windowing takes (see the decoder's output stage). `short_blocks` selects the
// two 256-point transforms.
void ac3_dec_inverse_transform(const int32_t* coef, bool short_blocks, int32_t* out);
