// CAVLD: converts one H.264 access unit coded with CAVLC (Baseline subset: one slice per
// picture, at most 1350 macroblocks, P_Skip, P_L0_16x16, P_8x8 with 8x8 sub-partitions,
// Intra_4x4 and Intra_16x16) into the DSP decoder's input form: the parameter sets and slice
// header copied as words, then the macroblocks in the exchange form (dsp/mb_exchange.h), framed
// with start codes and padded to 32 bytes. Output words are native 32-bit values; the DSP reads
// them most significant byte first.
#pragma once
#include <cstdint>

inline constexpr uint32_t CAVLD_STAGE_IN_BYTES = 64 * 1024;
inline constexpr uint32_t CAVLD_STAGE_OUT_BYTES = 128 * 1024;
inline constexpr uint32_t CAVLD_WORK_BYTES = 40 * 1024;
inline constexpr uint32_t CAVLD_MAX_MBS = 1350;

// err bits.
enum : uint32_t {
  CAVLD_ERR_START_CODE = 0x1,  // a unit that does not start with 00 00 00 01
  CAVLD_ERR_PARAM_SET = 0x2,   // a parameter set outside the subset
  CAVLD_ERR_SLICE = 0x4,       // a slice or macroblock outside the subset, or before its sets
  CAVLD_ERR_REFS = 0x8,        // more than two active reference indices (still converted)
  CAVLD_ERR_DATA = 0x10,       // data that runs past its NAL unit or breaks the syntax
  CAVLD_ERR_OUTPUT = 0x20,     // the output would pass the staging buffer (nothing written)
};

// Shared between the decode path and the library. The library reads frame_start..frame_end
// (inclusive; emulation prevention is removed there in place) and writes stage_out.
struct cavld_io_t {
  uint8_t* in_base;
  uint8_t* in_limit;
  uint8_t* out_base;
  uint8_t* out_limit;
  uint8_t* frame_start;
  uint8_t* frame_end;
  uint8_t* read_ptr;
  uint8_t* out_wp;
  uint8_t* out_end;
  uint32_t* dec_wp;
  uint8_t* stage_in;
  uint32_t* stage_out;  // CAVLD_STAGE_OUT_BYTES
  uint8_t* work;        // CAVLD_WORK_BYTES
  uint32_t err;
  uint32_t status;
  uint32_t slices;
  uint32_t consumed;
  uint32_t out_bytes;
  char version[8];
  char build_path[40];
};

// Lays out the work area and points the library's context at it.
void cavld_layout(cavld_io_t* io);
// Starts a stream: revision text, dec_wp at the start of stage_out, parameter sets forgotten.
void cavld_open(cavld_io_t* io);
// Ends a stream: the next start parses the parameter sets again.
void cavld_close();
// Converts the unit at read_ptr..frame_end; its output runs from the dec_wp on entry to the
// dec_wp on return (unchanged when the unit failed). Returns 0, or -1 when it yields nothing.
int cavld_decode_unit(cavld_io_t* io);
