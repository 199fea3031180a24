// Spectral band replication (HE-AAC) for the AAC decoder core: the fill-element collector that the
// core's element loop calls, and the tool that turns 1024 core samples per channel into 2048
// samples at twice the core rate (or 1024 at the core rate in down-sampled mode).
#pragma once

#include <cstdint>

#include "audio/aac_dec.h"

struct aacdec_sbr_element_t {
  int32_t element_type;    // 0 single channel element, 1 channel pair element
  int32_t extension_type;  // 13 SBR data, 14 SBR data with CRC
  int32_t byte_count;      // 1..268
  uint8_t payload[268];    // byte 0: the nibble after the extension type, in its low 4 bits
};
struct aacdec_sbr_element_list_t {
  uint32_t count;  // 0..2
  aacdec_sbr_element_t element[2];
};

struct aacdec_sbr_t;

// Called by the core for every fill element: stores SBR payloads, skips everything else.
void aacdec_sbr_fill_element(aacdec_bits* b, aacdec_sbr_element_list_t* list, int prev_element_id);

// Opens the one instance; nullptr when the rate cannot be served.
aacdec_sbr_t* aacdec_sbr_open(int32_t core_rate, int32_t frame_length, int down_sampled, int mono);
int aacdec_sbr_select_mode(int mode);


// Decodes one frame. Returns 0 when pcm holds SBR output (channels set to 2 when PS made stereo),
// 2 when the tool failed this frame (the caller forgets the instance and outputs the core).
int aacdec_sbr_decode(aacdec_sbr_t* sbr, const aacdec_sbr_element_list_t* list, int32_t* pcm,
                      int* channels, int down_sampled, int downmix, int core_frame_good);
