// CAVLC recording: the DSP hands over each picture as its header NAL units (header ring) and its
// macroblocks in the exchange form (pjpeg ring); the re-encoding library writes the finished
// CAVLC access unit into the video buffer object's bits buffer and counts the bits of each
// macroblock category for the DSP's rate control. Addresses are ARM (DRAM physical) addresses.
#pragma once
#include <cstddef>
#include <cstdint>

#include "audio/codec.h"

inline constexpr uint32_t CAVLC_RESULTS_MAX = 6;  // what one results report carries

// Bits the library wrote per macroblock category of one picture.
struct cavlc_result_t {
  uint32_t bits_a;
  uint32_t bits_b;
  uint32_t bits_c;
  uint32_t bits_d;
};
static_assert(sizeof(cavlc_result_t) == 16);

inline constexpr uint32_t CAVLC_SLOT_SIZES = 22;

// The library's one record, shared by the service (caller) and the library. Ring ends are last
// bytes; addresses are DRAM physical addresses (bits 30 and 31 set).
struct cavlc_config_t {
  uint32_t bits_start, bits_end;  // caller: the video buffer object's bits buffer
  uint32_t src_start, src_end;    // caller: the header ring, the DSP's per-picture results
  uint32_t aux_start, aux_end;    // caller: the pjpeg ring of macroblock records
  uint32_t bits_pos;              // caller: where the next finished picture goes
  uint32_t src_addr;              // caller: the current picture's header data
  uint32_t aux_pos;               // library: read position in the pjpeg ring, kept between pictures
  uint32_t consumed;              // library: bytes produced for the last picture
  uint32_t src_bytes;             // caller: header data size; library: the header bytes copied
  uint32_t coded_bits;            // library: pjpeg bits the last picture used (whole 32 bytes)
  uint32_t aux_block, src_block;  // the service's pool blocks of the two rings (not the library's)
  uint32_t jpeg_error;            // library: progressive JPEG error (that path is not built: 0)
  uint32_t cavlc_error;           // library: see CAVLC_ERR_*
  uint32_t slice_type;            // library: of the last picture, 0 P, 1 B, 2 I, 3 SP, 4 SI
  uint32_t slot;                  // caller: pictures coded in the current batch
  cavlc_result_t slot_stats[CAVLC_RESULTS_MAX];  // library: per picture of the batch
  uint32_t slot_sizes[CAVLC_SLOT_SIZES];         // caller: each picture's size in bits
  codec_version version;                         // library: "1399"
};
static_assert(sizeof(cavlc_config_t) == 392);
static_assert(offsetof(cavlc_config_t, bits_pos) == 24 &&
              offsetof(cavlc_config_t, consumed) == 36 &&
              offsetof(cavlc_config_t, coded_bits) == 44 &&
              offsetof(cavlc_config_t, jpeg_error) == 56 &&
              offsetof(cavlc_config_t, cavlc_error) == 60 && offsetof(cavlc_config_t, slot) == 68 &&
              offsetof(cavlc_config_t, slot_stats) == 72 &&
              offsetof(cavlc_config_t, slot_sizes) == 168 &&
              offsetof(cavlc_config_t, version) == 256);

extern cavlc_config_t cavlc_config;

// cavlc_error values.
enum : uint32_t {
  CAVLC_ERR_NONE = 0,
  CAVLC_ERR_NO_SLICE = 1,   // the header data held no slice (or a parameter set it cannot use)
  CAVLC_ERR_BAD_MB = 2,     // a macroblock record that does not match its header word
  CAVLC_ERR_OUT_FULL = 3,   // the picture did not fit in the bits buffer
};

// The record the library works on.
cavlc_config_t* cavlc_enc_state_get();
// Set-up for a recording: revision text, pjpeg read position at the ring base, the parsed
// parameter sets forgotten.
void cavlc_lib_setup();
// Codes one picture: header data at src_addr (src_bytes), macroblocks at aux_pos, output at
// bits_pos; slot_stats[slot] receives the category counts.
void cavlc_lib_encode();
