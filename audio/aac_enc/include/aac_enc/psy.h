// Analysis of one element per frame: block switching, the windowed MDCT in block floating point,
// band energies and thresholds, temporal noise shaping, the mid/side decision and grouping.
#pragma once

#include <array>
#include <cstdint>

namespace aacenc {

enum window_sequence : int { ONLY_LONG = 0, LONG_START = 1, EIGHT_SHORT = 2, LONG_STOP = 3 };

constexpr int kMaxLongBands = 51;
constexpr int kMaxShortBands = 15;
constexpr int kMaxGroupedBands = 8 * 16;  // short windows: window/group x band, 16 per row
constexpr int kDelayLine = 1600;
constexpr int kTnsMaxOrderLong = 12;
constexpr int kTnsMaxOrderShort = 5;

struct tns_cfg {
  int enabled;
  int max_order;
  int coef_res;
  int start_band;
  int stop_band;
  int analysis_start_band;
  int analysis_stop_band;
  int low_band;
  int start_line;
  int stop_line;
  int analysis_start_line;
  int analysis_stop_line;
  int threshold;  // prediction gain x 100 that must be exceeded
  std::array<int32_t, kTnsMaxOrderLong + 1> lag_window;
};

// One window length's configuration, built at set-up for the core rate and bit rate.
struct psy_cfg {
  int band_count;
  std::array<int16_t, kMaxLongBands + 1> offset;
  int lowpass_line;
  int coded_bands;
  std::array<int32_t, kMaxLongBands> thr_quiet;
  std::array<int32_t, kMaxLongBands> thr_up, thr_down;  // threshold spreading factors (Q31)
  std::array<int32_t, kMaxLongBands> en_up, en_down;    // energy spreading factors (Q31)
  std::array<int32_t, kMaxLongBands> min_snr;
  int32_t clip_energy;
  tns_cfg tns;
  // Mid/side only where the weaker of mid and side is below 1/300 of the stronger (at 32 kbit/s
  // a channel and below, where the weaker one's bands do not survive the thresholds: a source
  // panned 9 dB came back with its quieter channel 2 to 3 dB high at 24 kbit/s a channel).
  bool ms_near_mono;
};

struct block_switch {
  int window_seq;
  int next_seq;
  int attack;
  int last_attack;
  int attack_index;
  int last_attack_index;
  int32_t smoothed_hp;
  std::array<std::array<int32_t, 8>, 2> win_energy;  // [0] last frame, [1] this frame
  std::array<std::array<int32_t, 8>, 2> hp_energy;
  int32_t max_hp;
  int group_count;
  std::array<int, 8> group_len;
  int32_t hp_x1;  // high-pass filter memory
  int32_t hp_y1;
};

// Per-window TNS results and the data written for them.
struct tns_data {
  std::array<int, 8> active;
  std::array<int, 8> gain;
  std::array<int, 8> n_filt;
  std::array<int, 8> coef_res;
  std::array<int, 8> length;
  std::array<int, 8> order;
  std::array<std::array<int, kTnsMaxOrderLong>, 8> index;
  std::array<std::array<int32_t, kTnsMaxOrderLong>, 8> coef;  // inverse-quantised, Q31
};

// Analysis state of one channel, kept between frames.
struct psy_channel {
  block_switch bs;
  std::array<int16_t, kDelayLine> delay;
  std::array<int32_t, kMaxLongBands> prev_thr;
  int prev_exp;
  int32_t* spectrum;  // 1024 lines in scratch area B
  int exp;
  std::array<int32_t, kMaxGroupedBands> energy;  // per window (short: window x 16 + band)
  std::array<int32_t, kMaxGroupedBands> threshold;
  std::array<int32_t, kMaxGroupedBands> spread;
  tns_data tns;
};

// The analysis output of one channel for rate control and quantisation.
struct aacenc_psy_out_ch {
  int band_count;         // bands per group (long: all bands)
  int groups;             // 1 for long windows
  std::array<int, 8> group_len;
  int coded_bands;        // per group: bands up to the last with a non-zero line
  int window_seq;
  int window_shape;
  int grouping;           // scale_factor_grouping bits
  const int16_t* offset;  // band offsets of the window length
  const int32_t* spectrum;
  int exp;
  std::array<int32_t, kMaxGroupedBands> energy;  // per group x band: index g x band_count + b
  std::array<int32_t, kMaxGroupedBands> spread;
  std::array<int32_t, kMaxGroupedBands> threshold;
  std::array<int32_t, kMaxGroupedBands> min_snr;
  int32_t win_energy;     // summed window energies of the frame
  int32_t hp_energy;      // summed high-pass energies
  const tns_data* tns;
};

struct psy_out_el {
  int common_window;
  int ms_mode;  // 0 none, 1 per band, 2 all
  std::array<uint8_t, kMaxGroupedBands> ms_flags;
  int activity;
};

// Set-up of the long (`is_short` 0) or short configuration.
void psy_cfg_init(psy_cfg& cfg, int rate, int bitrate_per_ch, int bandwidth, int channels,
                  int tns_option, bool is_short);
void psy_channel_init(psy_channel& ch, int32_t* spectrum);

// Block switching of one channel on 1024 new samples at `stride`.
void psy_block_switch(block_switch& bs, const int16_t* pcm, int stride);
// Window-sequence agreement of a channel pair.
void psy_sync_windows(block_switch& a, block_switch& b);
// Windowed MDCT of the delay line and the new samples into ch.spectrum (block floating point);
// `scratch` holds 1024 words.
void psy_filterbank(psy_channel& ch, const int16_t* pcm, int stride, int32_t* scratch);

// The whole analysis of one element of `channels` (1 or 2) channels on interleaved PCM.
// `common_window_allowed` enables the pair's window synchronisation and M/S.
void psy_analyse(const psy_cfg& lcfg, const psy_cfg& scfg, psy_channel* const* ch, int channels,
                 const int16_t* const* pcm, int stride, bool common_window_allowed,
                 aacenc_psy_out_ch* out, psy_out_el& el, int32_t* scratch);

// TNS of one window: detection on `lines` with band `energy`; returns the gain.
int tns_detect(const tns_cfg& cfg, const int16_t* offset, const int32_t* lines,
               const int32_t* energy, tns_data& t, int window, int32_t* scratch);
// Schur recursion on the lag-windowed autocorrelation r[0 .. cfg.max_order]: reflection
// coefficients, prediction gain x 100 (0 when the final error is 200 or less) and the active flag.
int tns_levinson(const tns_cfg& cfg, const int32_t* r, tns_data& t, int window);
// Whether the second channel of a pair takes the first channel's filter.
bool tns_take_first(int g0, int g1);
// Quantises the detected coefficients of an active window (resolution cfg.coef_res).
void tns_quantise(const tns_cfg& cfg, tns_data& t, int window);
// Applies the kept filter of a window to its lines [start, stop).
void tns_filter(int32_t* lines, int start, int stop, const int32_t* coef, int order);
// Band of a frequency in a band table of `band_count` bands of a window of n lines.
int freq_to_band(int freq, int rate, int n, const int16_t* offset, int band_count);

}  // namespace aacenc
