// CAVLC recording: the DSP hands over each picture as its header NAL units (header ring) and its
// macroblocks in the exchange form (pjpeg ring); the re-encoding library writes the finished
// CAVLC access unit into the video buffer object's bits buffer and counts the bits of each
// macroblock category for the DSP's rate control. Addresses are ARM (DRAM physical) addresses.
#pragma once
#include <cstdint>

inline constexpr uint32_t CAVLC_RESULTS_MAX = 6;  // what one results report carries

// Bits the library wrote per macroblock category of one picture.
struct cavlc_result_t {
  uint32_t bits_a;
  uint32_t bits_b;
  uint32_t bits_c;
  uint32_t bits_d;
};
static_assert(sizeof(cavlc_result_t) == 16);

// The library's revision text and build path.
struct cavlc_version_t {
  char revision[8];
  char path[40];
};

// The coder's state, shared by the service and the library. Ring limits are last bytes.
struct cavlc_enc_state_t {
  uint32_t out_base, out_limit;  // bits buffer of the video buffer object
  uint32_t hdr_base, hdr_limit;  // header ring
  uint32_t pj_base, pj_limit;    // pjpeg ring
  uint32_t out_wp;               // where the next finished picture goes
  uint32_t hdr_ptr;              // the current picture's header data
  uint32_t pj_ptr;               // read position in the pjpeg ring, kept between pictures
  uint32_t out_bytes;            // bytes produced for the last picture
  uint32_t hdr_bytes;            // header data size; after coding the header bytes copied
  uint32_t pj_bytes;             // pjpeg bytes the last picture used
  uint32_t pj_block, hdr_block;  // pool blocks of the two rings
  uint32_t cavlc_err;            // see CAVLC_ERR_*
  uint32_t slice_type;           // of the last picture: 0 P, 1 B, 2 I, 3 SP, 4 SI
  uint32_t n_results;            // pictures coded in the current batch
  cavlc_result_t results[CAVLC_RESULTS_MAX];
  uint32_t total_bits[CAVLC_RESULTS_MAX];
  cavlc_version_t version;
};

// cavlc_err values.
enum : uint32_t {
  CAVLC_ERR_NONE = 0,
  CAVLC_ERR_NO_SLICE = 1,   // the header data held no slice (or a parameter set it cannot use)
  CAVLC_ERR_BAD_MB = 2,     // a macroblock record that does not match its header word
  CAVLC_ERR_OUT_FULL = 3,   // the picture did not fit in the bits buffer
};

// The coder state the library works on.
cavlc_enc_state_t* cavlc_enc_state_get();
// Set-up for a recording: revision text, pjpeg read position at the ring base, the parsed
// parameter sets forgotten.
void cavlc_lib_setup();
// Codes one picture: header data at hdr_ptr (hdr_bytes), macroblocks at pj_ptr, output at out_wp;
// results[n_results] receives the category counts.
void cavlc_lib_encode();
