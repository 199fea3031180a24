// Internals of the SBR tool shared by its modules: header and band tables, the parsed frame, the
// previous-frame record, the channel with its QMF matrix, and the soft mantissa-exponent values
// the HF adjustment computes with.
#pragma once

#include <array>
#include <cstdint>

#include "../aacdec_internal.h"
#include "audio/aac_sbr.h"

enum : int8_t { SBR_SYNC_NONE = 0, SBR_SYNC_UPSAMPLE = 1, SBR_SYNC_ACTIVE = 2 };

struct aacdec_sbr_freq_bands_t {
  uint8_t n_lo, n_hi, n_q, n_master;
  uint8_t kx, kmax;
  uint8_t limiter[13];  // borders relative to kx
  uint8_t n_limiter;
  uint8_t n_invf;
  uint8_t low[25], high[49], noise[6], master[49];
};

struct aacdec_sbr_header_t {
  int8_t sync;
  uint8_t frame_error, prev_frame_error;
  uint8_t time_slots, time_step;
  uint16_t frame_length, out_rate, field2;
  uint8_t channel_mode;  // 1 mono, 2 stereo, 4 mono with PS
  uint8_t amp_res, start_freq, stop_freq, xover_band, freq_scale, alter_scale, noise_bands,
      limiter_bands, limiter_gains, interpol_freq, smoothing_mode;
  aacdec_sbr_freq_bands_t* bands;
};

struct aacdec_sbr_frame_info_t {
  uint8_t frame_class;  // 0 FIXFIX, 1 FIXVAR, 2 VARFIX, 3 VARVAR
  uint8_t n_env;
  uint8_t borders[6];
  uint8_t freq_res[5];
  int8_t transient;
  uint8_t n_noise;
  uint8_t noise_borders[3];
};
static_assert(sizeof(aacdec_sbr_frame_info_t) == 18);

struct aacdec_sbr_frame_t {
  int32_t n_values;
  aacdec_sbr_frame_info_t info;
  uint8_t dir_env[5], dir_noise[2], invf[5];
  uint8_t coupling;      // 0 none, 1 level channel, 2 balance channel
  int32_t amp_res;       // 0 1.5 dB, 1 3.0 dB
  uint8_t harmonic[48];
  int32_t env[240];      // deltas or start values, then packed energies
  int32_t noise[10];
};

struct aacdec_sbr_prev_t {
  int32_t env[48];
  int32_t noise[5];
  uint8_t amp_res;
  uint8_t last_border;
  uint8_t coupling;
  uint8_t invf[5];
};

// ---- header and band tables --------------------------------------------------------------------
void aacdec_sbr_header_init(aacdec_sbr_header_t* h, int32_t core_rate, int32_t frame_length);
int aacdec_sbr_parse_header(aacdec_sbr_header_t* h, aacdec_bits* b, int element_type);
int aacdec_sbr_build_freq_tables(aacdec_sbr_header_t* h);
int aacdec_sbr_master_table(aacdec_sbr_freq_bands_t* t, int rate, int start, int stop, int scale,
                            int alter);
void aacdec_sbr_geometric_bands(uint8_t* widths, int start, int stop, int count);
void aacdec_sbr_sort_bytes(uint8_t* v, int n);
int32_t aacdec_sbr_log2_ratio(int a, int b);
struct aacdec_sbr_patch_t {
  uint8_t src_start, src_end, guard, target, offset, bands;
};
int aacdec_sbr_limiter_bands(uint8_t* table, uint8_t* count, const uint8_t* low, int n_lo,
                             const aacdec_sbr_patch_t* patches, int n_patches, int setting);

// ---- payload parsing ---------------------------------------------------------------------------
struct aacdec_ps_t;
int aacdec_sbr_parse_sce(aacdec_sbr_header_t* h, aacdec_sbr_frame_t* f, aacdec_ps_t* ps, aacdec_bits* b);
int aacdec_sbr_parse_cpe(aacdec_sbr_header_t* h, aacdec_sbr_frame_t* l, aacdec_sbr_frame_t* r, aacdec_bits* b);
int aacdec_sbr_crc_check(aacdec_bits* b, int32_t length);
int aacdec_sbr_check_frame_info(const aacdec_sbr_frame_info_t* fi, int time_slots);
int aacdec_sbr_huff_decode(aacdec_bits* b, int book);
int aacdec_sbr_tree_nodes(int book);

// ---- envelope and noise decoding ---------------------------------------------------------------
void aacdec_sbr_prev_init(aacdec_sbr_prev_t* p, int time_slots);
void aacdec_sbr_decode_data(aacdec_sbr_header_t* h, aacdec_sbr_frame_t* l, aacdec_sbr_prev_t* pl,
                            aacdec_sbr_frame_t* r, aacdec_sbr_prev_t* pr);
void aacdec_sbr_merge_stereo(aacdec_sbr_frame_t* l, const aacdec_sbr_frame_t* r,
                             const aacdec_sbr_header_t* h);
// Packed energy: mantissa in bits 8..31 (Q31 with the low byte dropped), exponent in bits 0..7.
inline int32_t sbr_pack(int32_t m, int e) {
  return static_cast<int32_t>((static_cast<uint32_t>(m) & 0xFFFFFF00u) | (static_cast<uint32_t>(e) & 0xFFu));
}
inline int32_t sbr_unpack_m(int32_t p) { return static_cast<int32_t>(static_cast<uint32_t>(p) & 0xFFFFFF00u); }
inline int sbr_unpack_e(int32_t p) { return static_cast<int8_t>(p & 0xFF); }

// ---- soft mantissa-exponent values (value = m x 2^e, m normalised or 0) -------------------------
struct sbr_sf {
  int32_t m;
  int e;
};
sbr_sf sf_norm64(int64_t v, int e);
inline sbr_sf sf_make(int32_t m, int e) { return sf_norm64(m, e); }
sbr_sf sf_mul(sbr_sf a, sbr_sf b);
sbr_sf sf_div(sbr_sf a, sbr_sf b);
sbr_sf sf_add(sbr_sf a, sbr_sf b);
sbr_sf sf_sqrt(sbr_sf a);
bool sf_less(sbr_sf a, sbr_sf b);  // positive values
// m x 2^e as a 32-bit integer scaled by 2^q, saturated.
int32_t sf_fixed(sbr_sf a, int q);
// Their inline definitions (all but the root).
#include "sbr_soft.h"

// ---- the QMF matrix of one channel: row r of the frame is index r + 2 (rows -2 and -1 hold the
// two low-band slots the predictor needs from the frame before). The rows are references: a frame's
// matrix is laid over the channel's saved slots, its overlap slots, the PCM buffer, the slot
// buffer and the core input (or the auxiliary buffer), each slot 64 real then 64 imaginary words.
constexpr int kSbrRows = 40;
constexpr int kSbrSlotWords = 128;
struct aacdec_sbr_qmf_t {
  int32_t* re[kSbrRows];
  int32_t* im[kSbrRows];
};

// Block exponents of one channel's QMF matrix. A region's stored values are its values in QMF
// units (the standard's subband samples x 2^6, the scale of the analysis output) shifted left by
// the region's exponent; each region is scaled on its own to the headroom its signal leaves.
struct aacdec_sbr_exponents_t {
  int32_t ana;       // new analysis rows 6..37, bands below kx
  int32_t ana2;      // second analysis field, cleared by each analysis
  int32_t ovl_low;   // overlap rows 0..5 and the predictor's two saved slots, bands below kx
  int32_t high;      // high band of rows 0..31
  int32_t ovl_high;  // high band of the overlap rows
  int32_t syn;       // the exponent the synthesis kernels take their input at
  int32_t ps;        // parametric stereo state and output (left and right rows)
};
static_assert(sizeof(aacdec_sbr_exponents_t) == 7 * 4);
constexpr int32_t kSbrAnaExp = 0;  // the analysis output's exponent
constexpr int32_t kSbrSynExp = 0;  // the synthesis kernels' input exponent
// Headroom (the smallest count of redundant sign bits, 31 for an all-zero region) and rescaling
// (left with saturation for s > 0, arithmetically right otherwise) of frame rows [r0, r1) over
// bands [k0, k1). Rows -2 and -1 are the predictor's saved slots.
int aacdec_sbr_headroom_cplx(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1);
int aacdec_sbr_headroom_real(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1);
void aacdec_sbr_rescale_cplx(aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, int s);
void aacdec_sbr_rescale_real(aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, int s);
// The same rescaling (of the parts the installed set uses) for a count s that does not exceed the
// region's measured headroom: a left shift then cannot overflow and needs no saturation.
void aacdec_sbr_rescale_within(aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, int s);
struct aacdec_sbr_analysis_t {
  // The 320 newest samples, newest first, from word 32 x 32 on at a frame's start; each slot's
  // 32 samples go in front, and the history is moved back once per frame.
  int32_t state[320 + 32 * 32];
  // Bands below this count are the only ones the channel keeps (the rest it clears): the
  // complex kernel leaves the others unwritten. 0 or 32 for all 32.
  int bands_used;
};
struct aacdec_sbr_synthesis_t {
  // The 1280-word state the same way: 10 x 128 words behind the frame's 32 new slots.
  int32_t v[1280 + 32 * 128];
};
// Fills frame rows 6..37, bands 0..31; sets the analysis exponent and clears the second field.
void aacdec_sbr_qmf_analysis(aacdec_sbr_analysis_t* a, const int32_t* in, aacdec_sbr_qmf_t* x,
                             aacdec_sbr_exponents_t* e);
// Frame rows 0..31: the low bands (below kx) at the overlap low-band exponent in rows 0..5 and
// the analysis exponent from row 6 on, the high band at the high-band exponent.
void aacdec_sbr_qmf_synthesis(aacdec_sbr_synthesis_t* s, const aacdec_sbr_qmf_t* x, int32_t* out,
                              int bands, const aacdec_sbr_exponents_t* e, int kx);
// The same one slot at a time: slot l (0..31) of the frame from one row into out + bands x l, the
// low bands shifted by sh_low and the high bands by sh_high on their way to the synthesis
// exponent (left for a positive count); then once per frame the end, which moves the state's
// history behind the next frame's slots.
void aacdec_sbr_qmf_synthesis_slot(aacdec_sbr_synthesis_t* s, const int32_t* re, const int32_t* im,
                                   int32_t* out, int bands, int l, int kx, int sh_low, int sh_high);
void aacdec_sbr_qmf_synthesis_end(aacdec_sbr_synthesis_t* s, int bands);

// ---- HF generation -----------------------------------------------------------------------------
struct aacdec_sbr_hf_settings_t {
  int n_patches;
  int src_low, src_high;
  aacdec_sbr_patch_t patch[7];  // room for the candidate that is judged after it is written
};
struct aacdec_sbr_hf_state_t {
  int32_t bw_prev[5];
};
int aacdec_sbr_patches(aacdec_sbr_hf_settings_t* s, int kx, const uint8_t* master, int n_master,
                       int kmax, int rate);
int32_t aacdec_sbr_chirp(int mode, int prev_mode, int32_t prev_bw);
// Brings the low bands of the overlap, saved and new rows to one exponent and writes the high
// band of rows [first_row, end_row) at that exponent minus 2 (a quarter of the source scale).
void aacdec_sbr_hf_generate(aacdec_sbr_hf_state_t* st, const aacdec_sbr_hf_settings_t* s,
                            const aacdec_sbr_freq_bands_t* t, aacdec_sbr_qmf_t* x, aacdec_sbr_exponents_t* e,
                            int32_t* alias_deg, int first_row, int end_row, const uint8_t* invf,
                            const uint8_t* prev_invf, int real);

// ---- HF adjustment -----------------------------------------------------------------------------
struct aacdec_sbr_adjust_t {
  sbr_sf g_buf[48];
  sbr_sf q_buf[48];
  uint8_t startup;
  int8_t carried_transient;
  uint8_t phase;
  uint16_t noise_index;
  uint16_t harmonic_memory[3];
  int prev_ref_e;  // largest envelope energy exponent of the last frame (-200 for none)
};
void aacdec_sbr_env_reset(aacdec_sbr_adjust_t* a);
// Takes the generated high band at the high-band exponent and leaves the whole high band of rows
// 0..31 at one exponent (high), the overlap rows' at the overlap high-band exponent.
void aacdec_sbr_adjust(aacdec_sbr_adjust_t* a, const aacdec_sbr_header_t* h, const aacdec_sbr_frame_t* f,
                       aacdec_sbr_qmf_t* x, aacdec_sbr_exponents_t* e, const int32_t* alias_deg, int real);

// ---- channel -----------------------------------------------------------------------------------
struct aacdec_sbr_channel_t {
  aacdec_sbr_prev_t* prev;
  aacdec_sbr_qmf_t x;
  int32_t* overlap;                     // 6 slots kept from frame to frame
  int32_t lpc[2][kSbrSlotWords];        // the last two slots before the next frame's first
  aacdec_sbr_analysis_t ana;
  aacdec_sbr_synthesis_t syn;
  aacdec_sbr_adjust_t adj;
  aacdec_sbr_hf_state_t hf;
  int kx, kmax;
  int32_t alias_deg[64];
  aacdec_sbr_exponents_t exp;
};
int aacdec_sbr_channel_create(aacdec_sbr_channel_t* c, aacdec_sbr_header_t* h, aacdec_sbr_prev_t* p);
int aacdec_sbr_channel_reset(aacdec_sbr_channel_t* c, aacdec_sbr_header_t* h, const aacdec_sbr_prev_t* p);
// The matrix of one frame: frame rows 0..5 on the overlap slots, 6..13 on PCM words 3072 on,
// 14..29 on the 16-slot buffer, 30..37 on `tail`: the channel's 1024 core input words, or with
// parametric stereo the auxiliary buffer (the left output overwrites the input).
void aacdec_sbr_bind_rows(aacdec_sbr_channel_t* c, int32_t* pcm, int32_t* slots, int32_t* tail);
// Processes one frame over the rows bound above; the output (2048 samples, 1024 down-sampled) goes
// to `out` (PCM words 2048 on), which may overlay rows already synthesised. With `ps` the output
// is left (PCM words 0 on, over the consumed input) and `right_out` (words 2048 on) gets right,
// synthesised from the same rows with the `right` channel's bank.
void aacdec_sbr_channel_process(aacdec_sbr_channel_t* c, const int32_t* core_in, int32_t* out,
                                aacdec_sbr_header_t* h, const aacdec_sbr_frame_t* f, aacdec_sbr_prev_t* p,
                                int enabled, int down_sampled, aacdec_ps_t* ps = nullptr,
                                aacdec_sbr_channel_t* right = nullptr, int32_t* right_out = nullptr);

// The shared HF generator settings (built from channel 0's tables).
extern aacdec_sbr_hf_settings_t aacdec_sbr_hf_settings;

// ---- routine table: complex for mono (PS needs it), real-valued for stereo -----------------------
// One slot of the gain application: gains and noise levels as 32-bit amplitudes (value x 2^0 of
// the QMF units for noise and sines; gains as soft values), the envelope's indices carried over.
struct aacdec_sbr_slot_t {
  int32_t* re;  // row from kx
  int32_t* im;
  int kx, count;
  const sbr_sf* gain;
  const int32_t* noise;
  const int32_t* sine;
  bool transient;
  int phase;
  uint16_t* noise_index;
  int low_shift;  // from the output exponent to the low band's (the real set's spread into kx - 1)
};
struct aacdec_sbr_routines_t {
  uint8_t mode;  // 1 complex, 0 real-valued
  // Parametric stereo is decoded (complex set only): a tool opened for a mono core, or one put
  // on the complex set by aacdec_sbr_select_mode. A stereo stream never decodes it.
  uint8_t ps;
  // u: the 64 windowed values of one analysis slot; bands 0..31 into the rows.
  void (*ana_kernel)(const int32_t* u, int32_t* re, int32_t* im);
  // One synthesis slot's 64 (or 32) bands into the 128 (64) new state values, bands below kx
  // shifted by sh_low, the others by sh_high (to the synthesis exponent, left when positive).
  void (*syn_kernel)(const int32_t* re, const int32_t* im, int bands, int kx, int sh_low, int sh_high,
                     int32_t* v);
  // Second-order predictor of source band k over the 40 buffer rows (Q29 coefficients, [0] real,
  // [1] imaginary) and, real-valued only, the band's reflection coefficient (Q31).
  void (*predictor)(const aacdec_sbr_qmf_t* x, int k, int32_t a0[2], int32_t a1[2], int32_t* rc);
  // Mean energy per complex value of rows [r0, r1) over subbands [k0, k1).
  sbr_sf (*energy)(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1);
  // The same per subband of [k0, k1) into out[0..k1 - k0).
  void (*energy_sub)(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, sbr_sf* out);
  void (*apply_slot)(const aacdec_sbr_slot_t* s);
  // Real-valued only: gains of neighbouring subbands with aliasing grouped (energy domain).
  void (*alias_reduce)(sbr_sf* gain, const sbr_sf* est, const bool* band_sine, const int32_t* deg, int kx,
                       int count);
  int (*headroom)(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1);
  void (*rescale)(aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, int s);
};
extern aacdec_sbr_routines_t aacdec_sbr_routines;
void aacdec_sbr_install_routines(int complex_set, int ps = 1);

void aacdec_sbr_ana_kernel_cplx(const int32_t* u, int32_t* re, int32_t* im);
void aacdec_sbr_ana_kernel_real(const int32_t* u, int32_t* re, int32_t* im);
void aacdec_sbr_syn_kernel_cplx(const int32_t* re, const int32_t* im, int bands, int kx, int sh_low,
                                int sh_high, int32_t* v);
void aacdec_sbr_syn_kernel_real(const int32_t* re, const int32_t* im, int bands, int kx, int sh_low,
                                int sh_high, int32_t* v);
void aacdec_sbr_predictor_cplx(const aacdec_sbr_qmf_t* x, int k, int32_t a0[2], int32_t a1[2], int32_t* rc);
void aacdec_sbr_predictor_real(const aacdec_sbr_qmf_t* x, int k, int32_t a0[2], int32_t a1[2], int32_t* rc);
sbr_sf aacdec_sbr_energy_cplx(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1);
sbr_sf aacdec_sbr_energy_real(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1);
void aacdec_sbr_energy_sub_cplx(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, sbr_sf* out);
void aacdec_sbr_energy_sub_real(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, sbr_sf* out);
void aacdec_sbr_apply_slot_cplx(const aacdec_sbr_slot_t* s);
void aacdec_sbr_apply_slot_real(const aacdec_sbr_slot_t* s);
void aacdec_sbr_alias_reduce(sbr_sf* gain, const sbr_sf* est, const bool* band_sine, const int32_t* deg, int kx,
                             int count);

// ---- parametric stereo --------------------------------------------------------------------------
// The ten hybrid bands (QMF band 0 split into 6, bands 1 and 2 into 2 each) followed by QMF bands
// 3 to 63: 71 processing bands of the 20-band configuration.
constexpr int kPsHybridBands = 10;
constexpr int kPsBands = kPsHybridBands + 61;
constexpr int kPsAllpassBands = 30;     // below: fractional delay and three all-pass links
constexpr int kPsShortDelayBand = 42;   // from here on a delay of one slot instead of 14
// Decorrelator lines, each a power of two long enough for its delay: 4 entries in the all-pass
// bands (delay 2), 16 up to the short-delay band (delay 14), 2 above (delay 1); the all-pass
// links' lines hold 4, 8 and 8 entries (delays 3, 4, 5). Complex entries, real then imaginary.
constexpr int kPsDelayWords = 2 * (kPsAllpassBands * 4 + (kPsShortDelayBand - kPsAllpassBands) * 16 +
                                   (kPsBands - kPsShortDelayBand) * 2);
constexpr int kPsLinkBandWords = 2 * (4 + 8 + 8);
constexpr int kPsLinkWords = kPsAllpassBands * kPsLinkBandWords;

struct aacdec_ps_t {
  uint8_t suppress;
  uint8_t present;
  uint8_t enable_iid, enable_icc, enable_ext;
  uint8_t iid_mode, icc_mode;  // 0..2 after the reduction of modes 3..5
  uint8_t fine_iid;
  uint8_t frame_class;         // 0 fixed, 1 variable
  uint8_t n_env;               // 0..4 as coded, 5 with the closing envelope of the variable class
  uint8_t borders[6];          // QMF slots, 0..32
  uint8_t iid_dt[5], icc_dt[5];
  int8_t iid[5][34], icc[5][34];
  int8_t iid_prev[34], icc_prev[34];
  // Mixing per processing band: H11, H12, H21, H22 of the current slot and their per-slot
  // increments, Q30.
  int32_t h[22][4];
  int32_t dh[22][4];
  // QMF bands in use at the previous envelope start (decorrelator memory of bands above is stale).
  int32_t prev_bands;
  // Signal state, all at the QMF matrix's scale. `pos` counts slots; the circular delay lines are
  // indexed by it.
  uint32_t pos;
  int32_t hyb_re[3][13], hyb_im[3][13];  // QMF bands 0..2, oldest first, the newest last
  // The decorrelator's lines, bound over memory a mono stream leaves unused: the delay lines
  // (kPsDelayWords) over channel 1's overlap slots, the all-pass links' lines (kPsLinkWords)
  // over channel 1's analysis state.
  int32_t* delay;
  int32_t* links;
  // Per parameter band: peak-decayed power, smoothed power, smoothed peak difference.
  int64_t peak[20], smooth[20], peak_diff[20];
  // Exponent of the signal state and of the left and right rows the PS writes.
  int32_t exp;
};
// Clears the record and binds its lines; the two regions must hold kPsDelayWords and
// kPsLinkWords.
int aacdec_ps_init(aacdec_ps_t* ps, int32_t* delay_mem, int32_t* link_mem);
// Clears the decorrelator lines (their memory served another channel meanwhile).
void aacdec_ps_clear_lines(aacdec_ps_t* ps);
// Before a frame's synthesis: brings the state to an exponent at or below every region of the
// channel's matrix, with room for the mixing, and stores it in the record and as the channel's
// PS exponent.
void aacdec_ps_align(aacdec_ps_t* ps, aacdec_sbr_exponents_t* e);
int aacdec_ps_parse(aacdec_ps_t* ps, aacdec_bits* b, int32_t bits_left);
void aacdec_ps_decode(aacdec_ps_t* ps);
// At the first slot of envelope `env`: the mixing coefficients the envelope reaches at its end
// and the per-slot steps towards them.
void aacdec_ps_envelope_start(aacdec_ps_t* ps, int env, int bands_in_use);
// One QMF slot: the mono rows (bands 0 .. bands_in_use - 1) become left in place, right goes to
// the right rows. The hybrid filters reach 6 slots ahead: `ahead` is the mono row 6 slots later
// (the frame's matrix holds it), so that the output is not delayed.
// The slot's low bands (below kx; at the overlap exponent in slots 0..5, else the analysis
// exponent) and high bands are first brought to the PS exponent; left and right leave at it.
void aacdec_ps_slot(aacdec_ps_t* ps, int32_t* re, int32_t* im, int32_t* right_re, int32_t* right_im,
                    const int32_t* ahead_re, const int32_t* ahead_im, int bands_in_use,
                    const aacdec_sbr_exponents_t* e, int slot, int kx);
// The ten hybrid bands of QMF bands 0..2 centred 6 slots before `re`/`im`, the newest input; the
// history moves by one slot.
void aacdec_ps_hybrid_analysis(aacdec_ps_t* ps, const int32_t* re, const int32_t* im, int32_t* out_re,
                               int32_t* out_im);
// sin and cos of x pi, x in Q31 (one turn = 2^32), from the quarter-wave table; Q30 results.
int32_t aacdec_ps_sin_pi(int32_t x);
int32_t aacdec_ps_cos_pi(int32_t x);
// Parameter band of each of the 22 processing bands.
extern const std::array<uint8_t, 22> aacdec_ps_group_param;
