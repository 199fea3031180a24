// Output post-processing: stages run on the stereo PCM the output task is about to play. Stage 0
// corrects clock drift (one stereo word inserted or dropped every N words) and applies the output
// gain; stage 1 mixes a second stream in with crossfade weights; stage 15 mixes a beep or sound
// clip in at a volume level. Each stage is a setup that binds its buffers and a process run once
// per output period; the output task calls them through the two tables below by stage number.
// A stereo word holds two signed 16-bit samples, one per half; every scaled or mixed value is
// computed per half and kept within its own 16 bits.
//
// A setup refuses what it cannot run: a stage whose count is 0, a drift mode with a period of 0
// or a crossfade row above 7 leaves the stage unbound (its output binding 0), and its process
// then writes nothing (stage 0: out_count 0).
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/codec.h"

inline constexpr int POSTPROC_STAGES = 16;
inline constexpr int POSTPROC_STAGE_DRIFT = 0;
inline constexpr int POSTPROC_STAGE_MIX = 1;
inline constexpr int POSTPROC_STAGE_BEEP = 15;

enum : uint16_t { POSTPROC_DRIFT_INSERT = 1, POSTPROC_DRIFT_DROP = 2 };

struct postproc_config_t {
  uint32_t stage_mask;     // bit s: stage s wanted
  uint32_t applied_mask;   // the mask whose setups have run
  int16_t gain;            // stage 0 output gain, Q15
  uint16_t count;          // stereo words per period
  uint16_t out_count;      // stage 0: stereo words written
  uint16_t drift_mode;     // POSTPROC_DRIFT_*, any other value: gain only
  uint32_t drift_reload;   // drift_period as taken at the last reload
  uint32_t drift_period;   // input words between two corrections
  int32_t drift_count;     // countdown to the next correction, kept across periods
  uint32_t held;           // mode 1: last word passed; mode 2: first half of a cut merge
  uint32_t merge_pending;  // mode 2: `held` waits for its partner
  uint32_t* buf_a;         // input
  uint32_t* buf_b;         // second stream
  uint32_t* buf_c;         // output
  uint32_t* buf_d;         // beep period
  int16_t mix_gain_1;      // stage 1 weight of the output stream, Q15
  int16_t mix_gain_2;      // stage 1 weight of the second stream, Q15
  uint32_t stage_param[POSTPROC_STAGES];  // stage 1: crossfade row 0-7; stage 15: level 0-8
  uint32_t** stage_in1[POSTPROC_STAGES];  // the buffer word holding each stage's first input
  uint32_t** stage_in2[POSTPROC_STAGES];  // ... its second input, 0 for none
  uint32_t** stage_out[POSTPROC_STAGES];  // ... its output, 0 while unbound
  codec_version version;                  // revision "" (empty)
};
static_assert(
    offsetof(postproc_config_t, applied_mask) == 4 && offsetof(postproc_config_t, gain) == 8 &&
        offsetof(postproc_config_t, count) == 10 && offsetof(postproc_config_t, out_count) == 12 &&
        offsetof(postproc_config_t, drift_mode) == 14 &&
        offsetof(postproc_config_t, drift_reload) == 16 &&
        offsetof(postproc_config_t, drift_period) == 20 &&
        offsetof(postproc_config_t, drift_count) == 24 && offsetof(postproc_config_t, held) == 28 &&
        offsetof(postproc_config_t, merge_pending) == 32 &&
        offsetof(postproc_config_t, buf_a) < offsetof(postproc_config_t, buf_d) &&
        offsetof(postproc_config_t, buf_d) < offsetof(postproc_config_t, mix_gain_1) &&
        offsetof(postproc_config_t, mix_gain_1) + 2 == offsetof(postproc_config_t, mix_gain_2) &&
        offsetof(postproc_config_t, mix_gain_2) + 2 == offsetof(postproc_config_t, stage_param) &&
        offsetof(postproc_config_t, stage_param) < offsetof(postproc_config_t, stage_in1) &&
        offsetof(postproc_config_t, stage_in1) < offsetof(postproc_config_t, stage_in2) &&
        offsetof(postproc_config_t, stage_in2) < offsetof(postproc_config_t, stage_out) &&
        offsetof(postproc_config_t, stage_out) < offsetof(postproc_config_t, version) &&
        sizeof(postproc_config_t) == offsetof(postproc_config_t, version) + sizeof(codec_version),
    "the record keeps its field order with the version block last");

extern postproc_config_t postproc_config;

// Stage 0: version block; binds A -> C; in mode 2 drift_count = drift_reload (taken from
// drift_period when 0), else 0.
void postproc_setup();
// Reads `count` words from A, writes `out_count` words to C.
void postproc_drift();
// Stage 1: binds C and B -> C; mix_gain_1 from the crossfade row in stage_param[1].
void postproc_mix_setup();
// C = mix_gain_1 x C + mix_gain_2 x B over `count` words.
void postproc_mix();
// Stage 15: binds C and D -> C.
void postproc_beep_setup();
// C = 32767 x C + volume[stage_param[15]] x D over `count` words.
void postproc_beep_mix();

// The stage tables, indexed by stage number; stages without operations hold empty ones.
using postproc_op_t = void (*)();
extern const postproc_op_t postproc_setup_ops[POSTPROC_STAGES];
extern const postproc_op_t postproc_process_ops[POSTPROC_STAGES];

// The crossfade rows (weight of the output stream, weight of the second stream) and the beep
// volume gains by level, Q15.
extern const int16_t postproc_crossfade[8][2];
extern const int16_t postproc_beep_volume[9];

// The current clip as the beep module keeps it; the clip feeder reads and advances it.
struct postproc_clip_t {
  const int16_t* samples;  // raw signed 16-bit PCM, one sample per channel per frame
  uint32_t channels;       // 1 or 2
  uint32_t length;         // frames
  uint32_t position;       // frames fed so far
  uint32_t period;         // stereo words per period (P)
  uint32_t ratio;          // repeat: output over clip rate; decimate: clip over output rate
  uint8_t decimate;        // 0 repeat samples, 1 drop samples
  uint8_t level;           // beep volume level 0-8
  uint8_t finished;        // set when the clip's last frame has been fed
  uint32_t valid;          // words the last feed wrote (at most P)
  uint32_t* output;        // the period buffer to fill
};

extern postproc_clip_t postproc_clip;

// Fills one period of `postproc_clip.output` from the clip: its samples scaled by the volume
// gain, repeated or decimated by the ratio, zero words after the clip's end. A period or a repeat
// ratio of 0 cannot feed anything: the clip is finished at once.
void postproc_clip_feed();
