// Input pre-processing: block operations on raw capture blocks before they become PCM. A raw
// block holds frames of two 32-bit slots (left, right), the 16-bit sample in the low half of each
// slot. The operations take no arguments: the input task fills the records below, then calls.
// Everything is 16 x 16 and 32 x 32 bit fixed point with saturating additions; nothing allocates,
// prints or waits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// One step's view of the record's two buffer fields.
struct aud_pp_binding_t {
  uint32_t* const* in;   // the record's input-buffer field
  uint32_t* const* out;  // the record's output-buffer field
  uint32_t word;         // cleared by the binding
};

struct aud_preproc_t {
  uint32_t enable;          // AUD_PP_* bits, run in the input task's order
  int16_t gain;             // gain stage factor, Q15
  uint16_t block_length;    // frames (slots for the gain stage); nominal length for the fixer
  uint16_t actual_length;   // copied by gain and filter; frames really held, for the fixer
  uint32_t drift_interval;  // frames between two merged or inserted frames
  uint32_t output_count;    // frames written by the last length-fixer call
  uint32_t reserved;        // the word after the output count, cleared by the inits
  uint32_t* input;
  uint32_t* output;
  aud_pp_binding_t gain_step;
  aud_pp_binding_t fix_step;
  aud_pp_binding_t fir_step;
  char revision[8];  // "1403"
  char source[60];   // where the library's source lives
};
static_assert(offsetof(aud_preproc_t, gain) < offsetof(aud_preproc_t, block_length) &&
                  offsetof(aud_preproc_t, block_length) < offsetof(aud_preproc_t, actual_length) &&
                  offsetof(aud_preproc_t, actual_length) <
                      offsetof(aud_preproc_t, drift_interval) &&
                  offsetof(aud_preproc_t, drift_interval) < offsetof(aud_preproc_t, output_count) &&
                  offsetof(aud_preproc_t, output_count) < offsetof(aud_preproc_t, input) &&
                  offsetof(aud_preproc_t, input) < offsetof(aud_preproc_t, output) &&
                  offsetof(aud_preproc_t, output) < offsetof(aud_preproc_t, gain_step) &&
                  offsetof(aud_preproc_t, fir_step) < offsetof(aud_preproc_t, revision) &&
                  offsetof(aud_preproc_t, revision) + 8 == offsetof(aud_preproc_t, source),
              "the record keeps its field order");

enum : uint32_t {
  AUD_PP_GAIN_RAMP = 0x0001,
  AUD_PP_PCM_CALLBACK = 0x0400,
  AUD_PP_FIR = 0x0800,
  AUD_PP_NOISE_FLOOR = 0x1000,
  AUD_PP_AGC_B = 0x2000,
  AUD_PP_METER = 0x4000,
  AUD_PP_AGC_A = 0x8000,
};

// Frames per level-measurement chunk.
inline constexpr uint32_t AUD_PP_CHUNK = 512;

// A level measurement's parameters and results. Levels and peaks are in the squared-sample
// scale (full scale 0x7FFFFFFF).
struct aud_level_t {
  uint32_t chunks;  // chunks of 512 frames in the buffer
  const uint32_t* buffer;
  uint32_t channels;
  uint8_t left_select;  // the gain controls' mono source: non-zero = first slot
  int32_t level_1;
  int32_t peak_1;
  int32_t level_2;
  int32_t peak_2;
};

// The two automatic gain controls' shared state; every field starts at zero.
struct aud_agc_t {
  uint32_t up_step, down_step;
  uint32_t countdown, reload;
  uint32_t high_threshold, middle_threshold;
  uint32_t reduced;
  uint32_t loud_count, loud_hold;
  uint32_t quiet_count, quiet_hold;
  uint32_t low_threshold;
  uint32_t min_index, max_index;  // control B takes max_index as its target
  uint32_t gain_index;
  uint32_t b_min, b_max;
  uint32_t last_level;
};

extern aud_preproc_t aud_preproc;
extern aud_level_t aud_pp_meter;      // read by aud_pp_level
extern aud_level_t aud_pp_agc_input;  // read by aud_pp_agc_level and both gain controls
extern aud_agc_t aud_pp_agc_state;

// Start-up: revision and source texts, the gain stage's binding, output count cleared.
void aud_pp_init();
// Start-up: the length fixer's binding, output count cleared.
void aud_pp_resample_init();
// Filter switched on: its binding, a zeroed delay line, write index 0.
void aud_pp_fir_init();

// Q15 gain over `block_length` slots, two at a time; in place allowed.
void aud_pp_gain();
// 64-tap linear-phase low-pass of the left slot over `block_length` frames, written to both slots.
void aud_pp_fir();
// Meter measurement of aud_pp_meter.
void aud_pp_level();
// Gain-control and noise-floor measurement of aud_pp_agc_input.
void aud_pp_agc_level();
// Gain control A, then control B: each moves aud_pp_agc_state.gain_index.
void aud_pp_agc();
void aud_pp_agc2();
// Stretches or shrinks a block of `actual_length` frames to `block_length`.
void aud_pp_fix_length();

// The filter's 64 coefficients (Q31), coefficient 0 applied to the newest sample.
extern const std::array<int32_t, 64> aud_pp_fir_coefs;
