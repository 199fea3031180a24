// The SBR encoder of the AAC encoder library (HE-AAC, modes 1 and 3): the 2:1 downsampler that feeds
// the core, the configuration and its bit-rate tuning, the frequency band tables every decoder
// derives from the header, the QMF analysis with its slot energies, and the detectors whose results
// the payload carries (transients and frame splitting, the time grid, tonality and inverse
// filtering, missing harmonics, the noise floor). Fixed point throughout; all state lives in memory
// the library hands in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace aacenc {

// ---------------------------------------------------------------------------------------------
// 2:1 downsampler: a 49-tap symmetric low-pass FIR evaluated at every second input sample.

inline constexpr int kDs2Taps = 49;
inline constexpr int kDs2Delay = 25;

// 37 words: coefficient table id (an offset rather than a pointer, so the record keeps its size on a
// 64-bit host), filter length, 64 history samples (newest first), the two rates and the delay.
struct aacenc_ds2_t {
  int32_t table;
  int32_t length;
  std::array<int16_t, 64> history;
  int32_t in_rate;
  int32_t out_rate;
  int32_t delay;
};
static_assert(sizeof(aacenc_ds2_t) == 37 * 4, "downsampler state is 37 words");

// The 25 distinct taps (Q14); taps 24..48 mirror 24..0.
inline constexpr std::array<int16_t, 25> kDs2Half{
    -6, -5, 17, 51, 43, -25, -75, -11, 108, 92, -96, -199, 9, 291, 173, -306, -443, 162, 761, 247,
    -1064, -1191, 1282, 5020, 6831};

// -1 when the input rate is not twice the output rate (the filter is still usable), else 0.
int aacenc_ds2_init(aacenc_ds2_t& st, int in_rate, int out_rate);
// Consumes input samples two at a time (stride in 16-bit samples) and writes one output per pair;
// *out_count receives outputs x output stride. Input and output may share a buffer.
int aacenc_ds2_run(aacenc_ds2_t& st, const int16_t* in, int in_count, int in_stride, int16_t* out,
                   int* out_count, int out_stride);

// ---------------------------------------------------------------------------------------------
// Configuration and bit-rate tuning.

struct aacenc_sbr_cfg_t {
  int32_t bitrate;
  int16_t channels;
  int32_t core_rate;
  int16_t word8;
  int32_t std_bitrate;
  int32_t header_period_ms;
  int16_t instance_word;
  int16_t crc;
  int16_t xover_update_a;
  int16_t coding_word;
  int16_t env_compensation;
  int32_t detector_param;
  int32_t noise_floor_offset;
  int16_t variant;
  int16_t frame_length;
  int16_t header_word;
  int16_t amp_res;
  int32_t noise_max_level;
  int32_t tran_xover_hz;
  std::array<int16_t, 4> framing;  // first framing word, spreading, static framing, log2 static envelopes
  int8_t stereo_mode;
  int16_t df_first_env;
  std::array<int16_t, 3> tonal_words;  // inverse filtering 4, missing harmonics 2, header word 2
  int32_t reserved;
  int32_t start_freq;
  int32_t stop_freq;
  int16_t ps_mono_core;
  int16_t ps_on;
  int32_t ps_flags;
  int16_t xover_update_b;
  int32_t freq_scale;
  int32_t alter_scale;
  int16_t noise_bands;
  int16_t limiter_bands;
  int32_t limiter_gains;
  int16_t interpol_freq;
  int16_t smoothing_mode;
  int32_t df_edge_1st;
  int32_t df_edge_incr;
};

inline constexpr int32_t kPsTenBands = 0x20000;

struct aacenc_sbr_tuning_row {
  int32_t from, below, core_rate;
  int8_t channels, start, start_v1, stop, stop_v1, noise_bands, nf_offset, nf_max, stereo, freq_scale;
};
inline constexpr int kSbrTuningRows = 50;
extern const std::array<aacenc_sbr_tuning_row, kSbrTuningRows> aacenc_sbr_tuning;

// 1 when a tuning exists for the total bit rate at input rate / 2 (stored in *core_rate), else 0.
int aacenc_sbr_check(int bitrate, int unused, int channels, int in_rate, int* core_rate);
int aacenc_sbr_defaults(aacenc_sbr_cfg_t& cfg, int two, int frame);
int aacenc_sbr_configure(aacenc_sbr_cfg_t& cfg, int bitrate, int channels, int core_rate, int word8,
                         int std_bitrate, int unused, int variant, int ps, int unused2, int header_ms);
int aacenc_sbr_reconfigure(aacenc_sbr_cfg_t& cfg, int bitrate, int channels, int core_rate, int word8,
                           int std_bitrate, int unused, int variant, int ps, int unused2, int header_ms);
int aacenc_sbr_tuning_index(int bitrate, int channels, int core_rate);

// ---------------------------------------------------------------------------------------------
// Frequency band tables.

struct aacenc_sbr_header_t {
  int32_t lead;
  uint8_t amp_res;
  int32_t start_freq, stop_freq, xover_band, noise_bands;
  int32_t header_word;
  int32_t extra_1, extra_2;
  int32_t reserved;
  int32_t limiter_bands, limiter_gains, interpol_freq, smoothing_mode, alter_scale, freq_scale;
  int32_t coupling, prev_coupling;
};

int aacenc_sbr_k0(int rate, int start_freq);  // -1 for an index above 15
int aacenc_sbr_k2(int rate, int stop_freq);   // raw stop table; -1 for a rate without one
int aacenc_sbr_k0_k2_check(int rate, int bands, int start_freq, int stop_freq, int unused, int* k0, int* k2);
int aacenc_sbr_start_freq_hz(int start_freq, int bands, int rate);
int aacenc_sbr_stop_freq_hz(int stop_freq, int bands, int rate);
int aacenc_sbr_master_table(uint8_t* table, int* count, int k0, int k2, int freq_scale, int alter_scale);
int aacenc_sbr_hires_table(uint8_t* table, int* count, const uint8_t* master, int master_count,
                           int* xover_band, int unused, int bands);
int aacenc_sbr_lores_table(uint8_t* table, int* count, const uint8_t* high, int high_count);
int aacenc_sbr_noise_table(uint8_t* table, int* count, int noise_bands, const uint8_t* low, int low_count);

struct aacenc_sbr_patch_t {
  int32_t src_start, src_stop, guard_start, target_start, offset, bands;
};
struct aacenc_sbr_patches_t {
  std::array<aacenc_sbr_patch_t, 6> patch;
  int32_t count;
  std::array<int8_t, 64> index;  // the source band the decoder copies into each band, -1 in a guard
};
int aacenc_sbr_patches(aacenc_sbr_patches_t& p, int xover_ctrl, int high_start, const uint8_t* master,
                       int master_count, int rate, int bands);

// ---------------------------------------------------------------------------------------------
// QMF analysis bank.

inline constexpr int kQmfBands = 64;
inline constexpr int kQmfSlots = 32;
using qmf_matrix = std::array<std::array<int16_t, kQmfBands>, kQmfSlots>;
using energy_matrix = std::array<std::array<int32_t, kQmfBands>, kQmfSlots>;

// The 640-tap window in polyphase order (66 groups of 5, Q15), derived from the standard's table.
extern const std::array<int16_t, 330> aacenc_qmf_proto;
// (sin, cos) of (4k + 1) pi / 256, and sin(k pi / 64), Q15.
extern const std::array<int16_t, 64> aacenc_qmf_pre_twiddle;
extern const std::array<int16_t, 33> aacenc_qmf_post_twiddle;

struct aacenc_qmf_t {
  int32_t bands;
  int32_t proto_len;
  int32_t current_scale;  // block exponent of this frame's outputs: value = X * 2^scale
  int32_t prev_scale;     // block exponent of the filter state
  int32_t taps;
  int32_t slots;
  int32_t out_shift;               // right shift of the 32-bit outputs into 16 bits
  std::array<int16_t, 640> state;  // newest sample first
};

int aacenc_qmf_open(aacenc_qmf_t& q, int unused, int frame_length);
// pcm may be null (no input: silence, headroom 15).
void aacenc_qmf_analysis(const int16_t* pcm, int stride, qmf_matrix& re, qmf_matrix& im, aacenc_qmf_t& q);
// Into the row pointers: energy[t][k] = (re[2t]^2 + im[2t]^2 + re[2t+1]^2 + im[2t+1]^2) / 2 for t < slots / 2.
void aacenc_sbr_slot_energy(int32_t* const* energy, const qmf_matrix& re, const qmf_matrix& im,
                            int bands, int slots);

}  // namespace aacenc

namespace aacenc {

// ---------------------------------------------------------------------------------------------
// Transient detection and frame splitting. Energies come as 32 row pointers (rows 0..15 the
// previous frame at exponent scales[0], rows 16..31 this frame at scales[1]); a value v stands for
// the energy v * 2^-scale.

struct aacenc_sbr_tran_t {
  std::array<int32_t, 24> mean_hist;  // band-mean energies of 1.5 frames of time slots
  std::array<int32_t, 48> value;      // detection values
  int32_t threshold;                  // detector parameter / 64 (carried, not read)
  int32_t floor_const;                // 0.5 in Q31
  int32_t split_thr;                  // thousandths
  int32_t tran_band;                  // QMF band of the transient frequency limit
  int32_t value_len;                  // 3 N
  int32_t slots;                      // N, time slots per frame
  int32_t bands;
  int32_t mode;
  int32_t avg_len;                    // L
  int32_t per_frame;                  // M = N + 2
  int32_t onset;
  int32_t exp_ref;                    // 27
  int32_t running_max;
  int32_t look_back;                  // B
  int32_t prev_low_energy;            // the splitter's low-band energy of the previous frame
  int32_t prev_low_scale;
};

// {position or split flag, transient flag}
using aacenc_sbr_tran_vec = std::array<int32_t, 2>;

int aacenc_sbr_split_threshold(int frame_length, int sbr_rate, int chan_std_rate, int bitrate);
int aacenc_sbr_tran_open(aacenc_sbr_tran_t& t, int frame_length, int sbr_rate, int chan_std_rate, int bitrate,
                         int threshold, int mode, int tran_band, int slots, int bands, int look_back);
void aacenc_sbr_tran_detect(int32_t* const* energy, const int32_t* scales, aacenc_sbr_tran_t& t, int k_lo, int k_hi,
                            aacenc_sbr_tran_vec& out, int half_step);
void aacenc_sbr_frame_split(int32_t* const* energy, const int32_t* scales, aacenc_sbr_tran_t& t, const uint8_t* hi,
                            int hi_count, int step, int qmf_slots, aacenc_sbr_tran_vec& out);

// ---------------------------------------------------------------------------------------------
// Time grid.

enum aacenc_sbr_class : int32_t { FIXFIX = 0, FIXVAR = 1, VARFIX = 2, VARVAR = 3 };

// What sbr_grid() carries.
struct aacenc_sbr_grid_t {
  int32_t buf_start;
  int32_t slots;
  int32_t frame_class;
  int32_t fixfix_env;
  int32_t abs_border;       // FIXVAR: the trailing border; VARFIX: the leading one
  int32_t n_rel;
  int32_t pointer;
  std::array<int32_t, 4> rel;
  std::array<int32_t, 6> freq_res;  // per envelope, in time order
  int32_t abs_lead, abs_trail, n_left, n_right;  // VARVAR
  std::array<int32_t, 4> rel_left, rel_right;
};

// Envelope and noise-floor borders as a decoder derives them from the grid.
struct aacenc_sbr_frame_info_t {
  int32_t n_env;
  std::array<int32_t, 6> borders;
  std::array<uint8_t, 5> freq_res;
  int32_t tran_env;  // l_A of the decoder, the envelope starting at the transient (0: none)
  int32_t n_noise;
  std::array<int32_t, 3> noise_borders;
};

struct aacenc_sbr_grid_gen_t {
  int32_t middle, static_framing, static_env, fixfix_res, spread, dmin, dmax, allow_spread;
  int32_t prev_class;
  int32_t prev_trail;
  int32_t n_follow;
  std::array<int32_t, 12> follow;       // borders carried into the next frame
  std::array<int32_t, 12> follow_res;   // resolution of the envelope starting at each
  int32_t follow_tran;                  // index of the transient border in the follow part, or -1
  int32_t follow_fill;
  int32_t slots;
  aacenc_sbr_grid_t grid;
  aacenc_sbr_frame_info_t info;
};

int aacenc_sbr_grid_open(aacenc_sbr_grid_gen_t& g, int allow_spread, int static_env, int static_framing,
                         int slots, int fixfix_res);
const aacenc_sbr_frame_info_t& aacenc_sbr_grid_frame(aacenc_sbr_grid_gen_t& g, const aacenc_sbr_tran_vec& tv);
// The frame information a decoder derives from a grid record; false when the record breaks the
// standard's limits.
bool aacenc_sbr_grid_info(const aacenc_sbr_grid_t& grid, aacenc_sbr_frame_info_t& info);

}  // namespace aacenc

namespace aacenc {

// ---------------------------------------------------------------------------------------------
// Tonality, inverse filtering, missing harmonics and the noise floor (one object per channel).

struct aacenc_sbr_invf_params_t {
  std::array<int8_t, 4> sbr_steps, orig_steps, energy_borders;
  std::array<std::array<int8_t, 5>, 5> regions, regions_transient;
  std::array<int8_t, 5> energy_comp;
};
extern const std::array<aacenc_sbr_invf_params_t, 2> aacenc_sbr_invf_params;  // default, variant 1

struct aacenc_sbr_invf_t {
  const aacenc_sbr_invf_params_t* params;
  int32_t n_bands;
  std::array<int32_t, 5> prev_sbr_region, prev_orig_region;
  std::array<std::array<int32_t, 3>, 5> hist_orig, hist_sbr;  // oldest first, Q11
  std::array<int32_t, 5> smooth_orig, smooth_sbr, energy_db;
  std::array<uint8_t, 6> borders;
};

inline constexpr int kSbrMaxHiBands = 48;

struct aacenc_sbr_mhdet_t {
  int32_t n_bands;
  int32_t prev_transient, prev_tran_frame, prev_tran_pos;
  // Per estimate (4: the previous frame's two, this frame's two): tonal difference (Q11) and the
  // detection flags; the guide vectors carried from the last estimate examined.
  std::array<std::array<int32_t, kSbrMaxHiBands>, 4> diff;
  std::array<std::array<uint8_t, kSbrMaxHiBands>, 4> detected;
  std::array<int32_t, kSbrMaxHiBands> guide_diff, guide_orig;
  std::array<uint8_t, kSbrMaxHiBands> guide_det;
  std::array<int8_t, kSbrMaxHiBands> prev_comp;
  std::array<uint8_t, kSbrMaxHiBands> prev_add;
};

struct aacenc_sbr_nfe_t {
  std::array<std::array<int32_t, 5>, 4> hist;  // oldest first
  std::array<uint8_t, 6> borders;
  int32_t max_level, weight, n_bands, noise_bands, offset, variant_const;
};

struct aacenc_sbr_toncorr_t {
  int32_t invf_enabled, fixed_mode, mh_enabled;
  std::array<std::array<int32_t, 64>, 4> quota;  // Q11, rows 0 and 1 the previous frame's estimates
  std::array<int64_t, 4> energy;                 // per estimate, sum of |x|^2 in input-sample units
  aacenc_sbr_patches_t patches;
  aacenc_sbr_mhdet_t mh;
  aacenc_sbr_invf_t invf;
  aacenc_sbr_nfe_t nfe;
};

// What one frame's tonality correction hands on.
struct aacenc_sbr_toncorr_out_t {
  std::array<uint8_t, 5> invf_mode;
  int32_t add_harmonic_flag;
  std::array<uint8_t, kSbrMaxHiBands> add_harmonic;
  std::array<int8_t, kSbrMaxHiBands> compensation;
  std::array<std::array<int32_t, 5>, 2> noise;  // Q31 levels per noise envelope and band
};

struct aacenc_sbr_bands_t {
  std::array<uint8_t, 49> master, high;
  std::array<uint8_t, 25> low;
  std::array<uint8_t, 6> noise;
  int32_t n_master, n_high, n_low, n_noise;
};

int aacenc_sbr_toncorr_open(aacenc_sbr_toncorr_t& tc, const aacenc_sbr_bands_t& b, int sbr_rate, int noise_bands,
                            int noise_max_level, int noise_offset, int variant, int invf_word, int mh_word);
void aacenc_sbr_tonality(aacenc_sbr_toncorr_t& tc, const qmf_matrix& re, const qmf_matrix& im, int k2, int qmf_scale);
void aacenc_sbr_toncorr_frame(aacenc_sbr_toncorr_t& tc, const aacenc_sbr_bands_t& b,
                              const aacenc_sbr_frame_info_t& info, const aacenc_sbr_tran_vec& tv,
                              aacenc_sbr_toncorr_out_t& out);
// min(30, (18 - ilog4(level)) >> 2): the standard's noise-floor index.
int aacenc_sbr_noise_index(int32_t level);

}  // namespace aacenc

#include "aac_enc/bitbuf.h"

namespace aacenc {

// ---------------------------------------------------------------------------------------------
// Envelope and noise-floor coding state (one for the envelopes, one for the noise floor).

struct aacenc_sbr_code_env_t {
  int32_t offset;       // 2 low - high (noise: the band count)
  int32_t valid;        // previous values exist
  int32_t n_low, n_high;
  std::array<int32_t, kSbrMaxHiBands> prev;  // the last envelope at high resolution
  int32_t start_bits, lav;                   // of the current amp_res
  int32_t df_first_env;                      // time coding of the first envelope allowed
  int32_t df_edge_1st, df_edge_incr;         // Q15
  int32_t run;                               // consecutive frames with a time-coded first envelope
};

int aacenc_sbr_code_open(aacenc_sbr_code_env_t& s, int n_low, int n_high, int df_first_env, int df_edge_1st,
                         int df_edge_incr);
int aacenc_sbr_code_set_res(aacenc_sbr_code_env_t& env, aacenc_sbr_code_env_t& noise, int amp_res);
// Rewrites values[] (count envelopes of n_low or n_high bands, by res[]) into deltas in place and
// sets df[]. noise: every envelope has n_high bands and the noise books are used. balance: the
// balance books, values halved (a coupled pair's second channel).
void aacenc_sbr_code_values(int32_t* values, const uint8_t* res, aacenc_sbr_code_env_t& s, int32_t* df, int count,
                            bool noise, bool header_active, int amp_res, bool balance = false);

// ---------------------------------------------------------------------------------------------
// Parametric stereo.

struct aacenc_ps_t {
  int32_t band_mode;  // 1: 20 bands, 0: 10 bands
  int32_t n_bands;
  int32_t prev_iid_on, prev_icc_on;
  int32_t flags;
  int32_t started;                  // a PS header went out
  std::array<int8_t, 20> prev_iid, prev_icc;
  std::array<int8_t, 20> iid, icc;  // this frame's indices
  int32_t scale;                    // exponent of the stored half-frame sums (value = sum 2^(2 scale))
  std::array<std::array<int64_t, 4>, 20> prev_half;  // per bin: P_L, P_R, C_re, C_im
  // The last 12 QMF slots of both channels (left re, left im, right re, right im): the older 6
  // keep bands 0..2 for the hybrid filters, the newer 6 every band for the 6-slot-late bins.
  int32_t delay_scale;  // their exponent
  std::array<std::array<std::array<int16_t, 3>, 6>, 4> delay_old;
  std::array<std::array<std::array<int16_t, kQmfBands>, 6>, 4> delay_new;
  int32_t bits;                     // bits waiting in the PS buffer
  std::array<uint8_t, 128> buf;
  aacenc_core_bw bw;
  // Downmix gains (Q27, 1 to 16) of the last frame: per QMF band for the SBR part, and one for the
  // core's time-domain mid signal over the bands below the crossover.
  std::array<int32_t, kQmfBands> mix_gain;
  int32_t core_gain, core_gain_prev;
};

int aacenc_ps_open(aacenc_ps_t& ps, int flags);
void aacenc_ps_analyse(aacenc_ps_t& ps, qmf_matrix& lr, qmf_matrix& li, qmf_matrix& rr, qmf_matrix& ri,
                       int32_t& l_scale, int32_t& r_scale);
int aacenc_ps_write(aacenc_ps_t& ps, int header_frame);
// The mono downmix of both channels' QMF data (at one exponent) into the left matrices. The mid
// (L + R) / 2 of channels that differ carries less power than the two channels on average (half
// of it for independent ones), and the decoder's stereo mixing only shares out the power it is
// given: each band's mid is raised to the mean power of L and R (by at most 6 dB, for channels in
// opposite phase), its gain moving slot by slot from the last frame's. Sets the core's gain for
// the bands below `kx` (aacenc_ps_core_mid).
void aacenc_ps_downmix(aacenc_ps_t& ps, qmf_matrix& lr, qmf_matrix& li, const qmf_matrix& rr, const qmf_matrix& ri,
                       int kx);
// The core's mid signal of 2048 interleaved pairs, in place in the left samples, with the gain
// that the downmix found for the bands the core codes, moving sample by sample from the last
// frame's.
void aacenc_ps_core_mid(aacenc_ps_t& ps, int16_t* pairs, int count);
// Hybrid analysis of one channel: 12 delay slots (older 6 bands 0..2, newer 6 all bands) and the
// frame's 32 slots into 16 complex sub-bands per slot, 6 slots late: QMF band 0 into 8 (0..7),
// bands 1 and 2 into 4 each (8..11, 12..15).
using ps_hybrid_matrix = std::array<std::array<int16_t, 16>, kQmfSlots>;
void aacenc_ps_hybrid(const std::array<std::array<int16_t, 3>, 6>& old_re,
                      const std::array<std::array<int16_t, 3>, 6>& old_im,
                      const std::array<std::array<int16_t, kQmfBands>, 6>& new_re,
                      const std::array<std::array<int16_t, kQmfBands>, 6>& new_im, const qmf_matrix& re,
                      const qmf_matrix& im, ps_hybrid_matrix& out_re, ps_hybrid_matrix& out_im);

// ---------------------------------------------------------------------------------------------
// The SBR encoder instance.

struct aacenc_sbr_chan_t {
  aacenc_qmf_t qmf;
  aacenc_sbr_tran_t tran;
  aacenc_sbr_grid_gen_t grid;
  aacenc_sbr_toncorr_t tc;
  std::array<std::array<int32_t, 64>, 32> energy;
  int32_t prev_half;                // which half of `energy` holds the previous frame (0 or 1)
  std::array<int32_t, 2> escale;    // energy exponents of the previous frame and this one
  aacenc_sbr_code_env_t env_code, noise_code;
  int32_t amp_res;
  int32_t coupled_prev;             // the previous frame was coded as level and balance
  // This frame's results.
  aacenc_sbr_tran_vec tv;
  aacenc_sbr_grid_t grid_rec;
  aacenc_sbr_frame_info_t info;
  aacenc_sbr_toncorr_out_t tco;
  std::array<int32_t, 5 * kSbrMaxHiBands> env;
  std::array<int32_t, 10> noise;
  std::array<int32_t, 5> df_env;
  std::array<int32_t, 2> df_noise;
};

struct aacenc_sbr_payload_t {
  int32_t header_bits, crc, data_bits, fill_bits;
  std::array<std::array<uint8_t, 256>, 2> area;
  std::array<aacenc_core_bw, 2> bw;
  int32_t cur;  // index of the buffer being written
  int32_t prev_bits;
  int32_t first;
};

struct aacenc_sbr_t {
  int32_t channels;      // SBR channels coded (1, or 2 for a channel pair)
  int32_t analysed;      // channels analysed (2 in parametric stereo)
  int32_t sbr_rate, frame_length, xover_hz;
  aacenc_sbr_bands_t bands;
  int32_t env_comp;
  aacenc_sbr_header_t header;
  int32_t header_active, crc, header_period, frame_count;
  int8_t stereo_mode;
  int32_t ps_on;
  int32_t payload_bytes;
  aacenc_sbr_payload_t pl;
  std::array<aacenc_sbr_chan_t, 2> ch;
  aacenc_ps_t ps;
};


int aacenc_sbr_open(aacenc_sbr_t& sbr, const aacenc_sbr_cfg_t& cfg, int* crossover_hz);
int aacenc_sbr_reopen(aacenc_sbr_t& sbr, const aacenc_sbr_cfg_t& cfg);
void aacenc_sbr_close(aacenc_sbr_t& sbr);
int aacenc_sbr_snap_bandwidth(const aacenc_sbr_t& sbr, int hz);
// One frame of 2048 full-rate samples per channel: pcm[c + n stride]. Writes the payload (at most
// 256 bytes) and its length; 0.
// re and im are scratch for both channels' QMF matrices.
int aacenc_sbr_encode_frame(aacenc_sbr_t& sbr, std::array<qmf_matrix, 2>& re, std::array<qmf_matrix, 2>& im,
                            const int16_t* pcm, int stride, int* out_bytes, uint8_t* out_buf, int force_header);

}  // namespace aacenc
