/*
 * Chooses the SBR settings for a bit rate, channel count and core sample rate from a fixed table
 * of tuned rows. The defaults fill a complete configuration first; configuring then overwrites the
 * fields that a table row governs, and reconfiguring does the same for a new bit rate later on. A
 * combination without a row counts as unsupported, and the check, configure and reconfigure calls
 * then return 0.
 */
#include "aac_enc/sbr.h"

namespace aacenc {

// Rows for the core rates the library's SBR modes produce (16000, 22050, 24000 Hz): bit rate from,
// below, core rate, coded channels, start, start (variant 1), stop, stop (variant 1), noise bands,
// noise floor offset, noise maximum level, stereo mode, frequency scale.
constinit const std::array<aacenc_sbr_tuning_row, kSbrTuningRows> aacenc_sbr_tuning{{
    {8000, 10000, 16000, 1, 1, 1, 0, 0, 1, 0, 6, 0, 3},
    {10000, 12000, 16000, 1, 2, 1, 6, 0, 1, 0, 6, 0, 3},
    {12000, 16000, 16000, 1, 4, 2, 6, 0, 1, 0, 6, 0, 3},
    {16000, 18000, 16000, 1, 4, 2, 8, 3, 1, 0, 6, 0, 3},
    {18000, 22000, 16000, 1, 6, 5, 11, 7, 2, 0, 6, 0, 2},
    {22000, 28000, 16000, 1, 10, 9, 12, 8, 2, 0, 6, 0, 2},
    {28000, 36000, 16000, 1, 12, 12, 13, 13, 2, 0, 3, 0, 2},
    {36000, 44000, 16000, 1, 14, 14, 13, 13, 2, 0, 3, 0, 1},
    {44000, 64001, 16000, 1, 15, 15, 13, 13, 2, 0, 3, 0, 1},
    {8000, 11369, 22050, 1, 1, 1, 1, 1, 1, 0, 6, 0, 3},
    {11369, 16000, 22050, 1, 3, 1, 4, 4, 1, 0, 6, 0, 3},
    {16000, 18000, 22050, 1, 3, 1, 5, 4, 1, 0, 6, 0, 3},
    {18000, 22000, 22050, 1, 4, 4, 8, 5, 2, 0, 6, 0, 2},
    {22000, 28000, 22050, 1, 7, 6, 8, 6, 2, 0, 6, 0, 2},
    {28000, 36000, 22050, 1, 10, 10, 9, 9, 2, 0, 3, 0, 2},
    {36000, 44000, 22050, 1, 11, 11, 10, 10, 2, 0, 3, 0, 1},
    {44000, 64001, 22050, 1, 13, 13, 12, 12, 2, 0, 3, 0, 1},
    {8000, 12000, 24000, 1, 1, 1, 1, 1, 1, 0, 6, 0, 3},
    {12000, 16000, 24000, 1, 3, 1, 4, 4, 1, 0, 6, 0, 3},
    {16000, 18000, 24000, 1, 3, 1, 5, 4, 1, 0, 6, 0, 3},
    {18000, 22000, 24000, 1, 4, 3, 8, 5, 2, 0, 6, 0, 2},
    {22000, 28000, 24000, 1, 7, 6, 8, 6, 2, 0, 6, 0, 2},
    {28000, 36000, 24000, 1, 10, 10, 8, 8, 2, 0, 3, 0, 2},
    {36000, 44000, 24000, 1, 11, 11, 8, 8, 2, 0, 3, 0, 1},
    {44000, 64001, 24000, 1, 13, 13, 11, 11, 2, 0, 3, 0, 1},
    {16000, 24000, 16000, 2, 4, 2, 1, 0, 1, 0, -3, 3, 3},
    {24000, 28000, 16000, 2, 8, 7, 10, 8, 1, 0, -3, 3, 3},
    {28000, 36000, 16000, 2, 10, 9, 12, 11, 2, 0, -3, 3, 2},
    {36000, 44000, 16000, 2, 13, 13, 13, 13, 2, 0, -3, 3, 2},
    {44000, 52000, 16000, 2, 15, 15, 13, 13, 2, 0, -3, 3, 2},
    {52000, 60000, 16000, 2, 15, 15, 13, 13, 3, 0, -3, 3, 1},
    {60000, 76000, 16000, 2, 15, 15, 13, 13, 3, 0, -3, 1, 1},
    {76000, 128001, 16000, 2, 15, 15, 13, 13, 3, 0, -3, 1, 1},
    {16000, 24000, 22050, 2, 2, 1, 1, 0, 1, 0, -3, 3, 3},
    {24000, 28000, 22050, 2, 5, 4, 6, 5, 1, 0, -3, 3, 3},
    {28000, 32000, 22050, 2, 5, 4, 8, 7, 2, 0, -3, 3, 2},
    {32000, 36000, 22050, 2, 7, 6, 8, 7, 2, 0, -3, 3, 2},
    {36000, 44000, 22050, 2, 10, 10, 9, 9, 2, 0, -3, 3, 2},
    {44000, 52000, 22050, 2, 12, 12, 9, 9, 3, 0, -3, 3, 2},
    {52000, 60000, 22050, 2, 13, 13, 10, 10, 3, 0, -3, 3, 1},
    {60000, 76000, 22050, 2, 14, 14, 12, 12, 3, 0, -3, 1, 1},
    {76000, 128001, 22050, 2, 14, 14, 12, 12, 3, 0, -3, 1, 1},
    {16000, 24000, 24000, 2, 2, 1, 1, 0, 1, 0, -3, 3, 3},
    {24000, 28000, 24000, 2, 5, 5, 6, 6, 1, 0, -3, 3, 3},
    {28000, 36000, 24000, 2, 7, 6, 8, 7, 2, 0, -3, 3, 2},
    {36000, 44000, 24000, 2, 10, 10, 8, 8, 2, 0, -3, 3, 2},
    {44000, 52000, 24000, 2, 12, 12, 8, 8, 3, 0, -3, 3, 2},
    {52000, 60000, 24000, 2, 13, 13, 8, 8, 3, 0, -3, 3, 1},
    {60000, 76000, 24000, 2, 14, 14, 8, 8, 3, 0, -3, 1, 1},
    {76000, 128001, 24000, 2, 15, 15, 12, 12, 3, 0, -3, 1, 1},
}};

// Rate ranges are half open and don't overlap within one channel count and core rate, so at most
// one row matches. Stereo at 48000 bit/s and 22050 Hz finds the row from 44000 to 52000: start 12,
// stop 9, three noise bands. The top limits of 64001 and 128001 let 64000 and 128000 in. Returns
// -1 when nothing matches.
int aacenc_sbr_tuning_index(int bitrate, int channels, int core_rate) {
  for (int i = 0; i < kSbrTuningRows; ++i) {
    const aacenc_sbr_tuning_row& r = aacenc_sbr_tuning[static_cast<size_t>(i)];
    if (r.channels == channels && r.core_rate == core_rate && r.from <= bitrate && bitrate < r.below) return i;
  }
  return -1;
}

// The core runs at half the input rate, so 44100 Hz input looks for rows at 22050 Hz. For input of
// 32000 Hz or more, core_rate is written even when the answer is 0; below that it is left alone.
int aacenc_sbr_check(int bitrate, int, int channels, int in_rate, int* core_rate) {
  if (in_rate < 32000) return 0;
  if (core_rate) *core_rate = in_rate / 2;
  return aacenc_sbr_tuning_index(bitrate, channels, in_rate / 2) < 0 ? 0 : 1;
}

int aacenc_sbr_defaults(aacenc_sbr_cfg_t& c, int two, int frame) {
  if (two != 2 || frame != 1024) return 1;
  // These values suit aacenc_sbr_open: 2048 samples give the 16 slots it insists on, and the
  // frequency scale, noise band and limiter settings are the ones for which the header leaves out
  // both optional groups. A table row may later change some of them and bring the first group
  // back.
  c = aacenc_sbr_cfg_t{};
  c.word8 = 8;
  c.std_bitrate = 24000;
  c.header_period_ms = 1000;
  c.xover_update_a = 1;
  c.coding_word = 1;
  c.env_compensation = 1;
  c.detector_param = 13000;
  c.frame_length = 2048;
  c.amp_res = 1;
  c.noise_max_level = 6;
  c.framing = {1, 1, 0, 1};
  c.stereo_mode = 3;
  c.df_first_env = 1;
  c.tonal_words = {4, 2, 2};
  c.start_freq = 5;
  c.stop_freq = 9;
  c.freq_scale = 2;
  c.alter_scale = 1;
  c.noise_bands = 2;
  c.limiter_bands = 2;
  c.limiter_gains = 2;
  c.interpol_freq = 1;
  // Both are about 0.3 in Q15. They make time coding of a frame's first envelope look dearer, by
  // 0.3 at once and 0.3 more for each frame in a run.
  c.df_edge_1st = 9830;
  c.df_edge_incr = 9830;
  return 1;
}

namespace {

void apply_tuning(aacenc_sbr_cfg_t& c, const aacenc_sbr_tuning_row& r, int variant) {
  c.start_freq = variant ? r.start_v1 : r.start;
  c.stop_freq = variant ? r.stop_v1 : r.stop;
  c.noise_bands = r.noise_bands;
  c.noise_floor_offset = r.nf_offset;
  c.noise_max_level = r.nf_max;
  c.stereo_mode = r.stereo;
  c.freq_scale = r.freq_scale;
}

// Missing-harmonics compensation costs more bits than the lowest rates can spend.
void clear_compensation(aacenc_sbr_cfg_t& c, int bitrate, int channels, int variant) {
  // This only ever clears the field. Once a low rate or the variant has switched compensation off,
  // a later reconfigure to a higher rate leaves it off; only fresh defaults bring it back.
  if (variant || (channels == 1 && bitrate < 16000) || (channels == 2 && bitrate < 20000)) c.env_compensation = 0;
}

}  // namespace

int aacenc_sbr_configure(aacenc_sbr_cfg_t& c, int bitrate, int channels, int core_rate, int word8,
                         int std_bitrate, int, int variant, int ps, int, int header_ms) {
  c.bitrate = bitrate;
  c.channels = static_cast<int16_t>(channels);
  c.core_rate = core_rate;
  c.word8 = static_cast<int16_t>(word8);
  c.std_bitrate = std_bitrate;
  c.header_period_ms = header_ms;
  // The caller's parameters are already stored by now, so a return of 0 leaves c partly updated,
  // with its former tuning still in place.
  const int i = aacenc_sbr_tuning_index(bitrate, channels, core_rate);
  if (i < 0) return 0;
  apply_tuning(c, aacenc_sbr_tuning[static_cast<size_t>(i)], variant);
  c.variant = static_cast<int16_t>(variant ? 1 : 0);
  clear_compensation(c, bitrate, channels, variant);
  if (ps) {
    // ps_on is only set here, not cleared, so c should come from aacenc_sbr_defaults.
    c.ps_on = 1;
    c.ps_flags = bitrate < 21000 ? kPsTenBands : 0;
  }
  return 1;
}

// Takes the tuning for a new bit rate but stores neither the channel count, core rate, header
// period nor variant passed in. They must be the ones c was configured with, since they serve only
// to find the row and pick its columns.
int aacenc_sbr_reconfigure(aacenc_sbr_cfg_t& c, int bitrate, int channels, int core_rate, int, int, int,
                           int variant, int ps, int, int) {
  c.bitrate = bitrate;
  const int i = aacenc_sbr_tuning_index(bitrate, channels, core_rate);
  if (i < 0) return 0;
  apply_tuning(c, aacenc_sbr_tuning[static_cast<size_t>(i)], variant);
  clear_compensation(c, bitrate, channels, variant);
  if (ps) c.ps_flags = bitrate < 21000 ? kPsTenBands : 0;
  return 1;
}

}  // namespace aacenc
