// AC-3 (ATSC A/52) encoder core: 1+1, mono and stereo, one sync frame per command 17.
// One static instance, no allocation, no printing.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t kAc3EncLibWord = 0x0201;

enum ac3enc_command : uint16_t {
  AC3ENC_RESET = 0,
  AC3ENC_ENCODE = 17,
};

struct ac3enc_result {
  uint16_t lib;       // kAc3EncLibWord, 0xFFFF for an unknown command
  int16_t status;     // 0, a code below, the preset, or -1 (unknown command)
  const void* report; // command 17: the frame report
};

// Parameter record of command 17.
struct ac3enc_cmd_param {
  uint16_t kind;                   // 10, not read
  const int32_t* const* in;        // six input pointers: L, C, R, Ls, Rs, LFE
  const uint16_t* stride;          // six strides in 32-bit samples
  const uint16_t* spare;           // not read
  uint16_t mode;                   // acmod 0-2, bit 10 drc2, bit 11 drc, bits 12-13 fscod
  uint16_t* out;                   // the frame, as 16-bit words
  uint16_t reserved;
  uint16_t frmsize;                // bits 8-13: frmsizecod
  uintptr_t test_switch;           // 0: encode
  void* reply;
};

// Frame report.
struct ac3enc_frame_report {
  uint16_t size;                   // 8
  uint16_t frame_words;            // 0 when the status is nonzero
  const uint16_t* end;             // last word written (crc2), or the output buffer
  uint16_t bw_index;               // 0..15
  const int16_t* peaks;            // six peak words by slot
  uint16_t loudness;
  uint16_t gain;
  uint16_t compr;
};

// Status codes of command 17.
enum : int16_t {
  AC3ENC_OK = 0,
  AC3ENC_NO_FIT = 1,
  AC3ENC_BAD_ACMOD = 2,
  AC3ENC_REFUSED = 3,
  AC3ENC_BAD_FSCOD = 4,
  AC3ENC_CHECK_FAILED = 0x7F01,    // an internal consistency check broke; see ac3_enc_check_text()
};

void ac3_enc_lib_cmd(ac3enc_result* res, uint32_t cmd, const ac3enc_cmd_param* param, uint32_t spare);

// The byte-swap switch of the entry layer: stored words get their two bytes exchanged.
void ac3_enc_set_byte_swap(bool on);

// Text of the last failed severity-1 check ("" when none).
const char* ac3_enc_check_text();

// Work area of the core (exponent, coefficient and mantissa stores); false when too small.
constexpr size_t kAc3EncWorkBytes = 0x9000;
bool ac3_enc_bind_work(void* area, size_t bytes);

// Per-block analysis results kept for tests: blksw, no-transient flag, gainrng, exponent
// strategy per channel of the last frame, the SNR trials of its search, dynrng per block, the
// rematrixing flags, the SNR offset and the unused bits.
struct ac3enc_frame_trace {
  uint8_t blksw[6][2];
  uint8_t notransient[6][2];
  uint8_t gainrng[6][2];
  uint8_t chexpstr[6][2];
  uint8_t dynrng[6];
  uint8_t dynrnge[6];
  uint8_t compr;
  int16_t trials[9];
  int ntrials;
  uint8_t skiple[6];
  uint16_t skipl[6];
  uint8_t rematflg[6][4];
  int16_t snr;       // the frame's SNR offset S (-240 .. 783)
  int16_t nauxbits;  // bits left unused after the mantissas and the skip fields
};
const ac3enc_frame_trace& ac3_enc_trace();

// The forward transform of one channel: 256 window-folded inputs (previous block's samples and
// this block's) to 256 coefficients; exposed for tests of the analysis.
void ac3_enc_forward_transform(const int32_t* prev, const int32_t* cur, bool short_blocks, int32_t* coef);

// The mantissa code of a normalised value (Q31) for pointer 1 to 15: the level index for the
// symmetric quantisers (1 to 5), the two's-complement code for 6 to 15.
int ac3_enc_quantise(int32_t x, int bap);
