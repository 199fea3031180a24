// Stereo pre-processing of a channel pair: the side signal is attenuated in the time domain by an
// amount that follows the stereo character, the perceptual entropy and the bit rate.
#pragma once

#include <cstdint>

namespace aacenc {

struct aacenc_stereo_prepro {
  int32_t pe_factor;
  int32_t inc_factor;
  int32_t dec_factor;
  int32_t energy_l;
  int32_t energy_r;
  int32_t hp_l;
  int32_t hp_r;
  int32_t smoothed_pe;
  int32_t smoothed_balance;
  int32_t last_stereo;
  int32_t avg_energy;
  int32_t impact;
  int32_t applied;      // attenuation in hundredths of a dB
  int32_t gain;         // linear gain of the applied attenuation, Q31
  int32_t enable;
  int32_t fixed;
  int32_t att_max;
  int32_t level_limit;
  int32_t stereo_lo, stereo_hi;
  int32_t balance_lo, balance_hi;
  int32_t pe_lo, pe_hi;
  int32_t pe_cap;
  // Per channel, the gain (Q29) that gave the last frame's narrowed channel its own power back.
  int32_t keep_l, keep_r;
};
static_assert(sizeof(aacenc_stereo_prepro) == 27 * 4);

// Set-up (`reset` false) or reset (true: keeps energies, measures, level limit and gain) from the
// bit rate, core rate, coded bandwidth in Hz and the coded and total long band counts.
void aacenc_stereo_prepro_init(aacenc_stereo_prepro& sp, int bitrate, int rate, int bandwidth, int coded_bands,
                        int all_bands, bool reset);
// Before the element's analysis: measures, new attenuation and the side-signal scaling of the
// interleaved sample pairs (stride 2). Each narrowed channel is then brought back to the power it
// had (the image narrows, the level stays), the gains moving sample by sample from the last
// frame's.
void aacenc_stereo_prepro_apply(aacenc_stereo_prepro& sp, int16_t* pcm, int samples);
// After coding: the channels' window and high-pass energies (spectrum exponents el, er), the
// element's PE and the analysis' stereo activity.
void aacenc_stereo_prepro_update(aacenc_stereo_prepro& sp, int32_t win_l, int32_t win_r, int32_t hp_l,
                          int32_t hp_r, int exp_l, int exp_r, int32_t pe, int activity);

}  // namespace aacenc
