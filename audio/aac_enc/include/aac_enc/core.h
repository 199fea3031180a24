// The AAC core: set-up and reset, the rate control and the frame encoder, in the caller's areas.
#pragma once

#include <array>
#include <cstdint>

#include "aac_enc/bitbuf.h"
#include "aac_enc/psy.h"
#include "aac_enc/qc.h"
#include "aac_enc/stereo_prepro.h"

namespace aacenc {

enum element_type : int { ID_SCE = 0, ID_CPE = 1, ID_DSE = 4 };

struct element {
  int type;
  int tag;
  int channels;
  int ch0;
  int ch1;
};

struct aacenc_bitres_elem {
  int32_t bitrate_per_ch;
  int32_t average;
  int32_t max_bits;
  int32_t level;
  int32_t max_level;
  int32_t share;  // Q15
};

struct aacenc_adj_thr_elem {
  int32_t pe_min;
  int32_t pe_max;
  int32_t pe_offset;
  int32_t last_desired_pe;
  int32_t last_dyn_bits;
  int32_t correction;
};

struct aacenc_qc {
  int32_t frame_bits;
  int32_t max_bits;
  int32_t end_bits;
  int32_t channels;
  int32_t elements;
  int32_t fullness;
  int32_t quality;
  int32_t max_bitres_factor;
  int32_t padding;
  int32_t pe_base;
  std::array<aacenc_bitres_elem, 3> br;
  std::array<aacenc_adj_thr_elem, 3> at;
};

// Per-element accounting of the current frame.
struct elem_bits {
  int32_t stat;
  int32_t dyn;
  int32_t ext;
  int32_t fill;
  int32_t pe;
};

struct core_state {
  int32_t rate, bitrate, in_ch, coded_ch, bandwidth, analysis, layout_option, stereo_disable, quality;
  int32_t layout;
  int32_t n_el;
  std::array<element, 3> el;
  aacenc_qc qc;
  std::array<elem_bits, 3> eb;
  int32_t align_bits;
  int32_t frame_fill;
  int32_t prepro_on;
  aacenc_stereo_prepro sp;
  psy_cfg lcfg;
  psy_cfg scfg;
  std::array<psy_channel, 2> ch;
  std::array<aacenc_psy_out_ch, 2> psy_out;
  std::array<psy_out_el, 3> el_out;
  std::array<ch_view, 2> view;
  std::array<qc_ch, 2> q;
};

// Perceptual-entropy work of one element: per channel and band the PE, its constant part and its
// active lines, and the sums.
struct pe_work {
  std::array<std::array<int32_t, kMaxFlatBands>, 2> band_pe, band_const, band_active;
  int32_t pe, constant, active;
  std::array<int32_t, 2> ch_pe;
  // Hole flags per channel and band: 0 no hole allowed, 1 allowed, 2 a hole was opened.
  std::array<std::array<uint8_t, kMaxFlatBands>, 2> hole_flag;
};

// Threshold-adaptation work of one element: fourth roots of the thresholds, the thresholds before
// a step and the bands' weights when the remaining PE difference is shared out.
struct adapt_work {
  std::array<std::array<int32_t, kMaxFlatBands>, 2> root;
  std::array<std::array<int32_t, kMaxFlatBands>, 2> before;
  std::array<std::array<int64_t, kMaxFlatBands>, 2> weight;  // shares of the remaining PE
};

// Per-frame scratch of the core in scratch area B: the spectra and the transform scratch (also
// the TNS detection's and the short-window reordering's).
struct core_scratch_b {
  std::array<std::array<int32_t, 1024>, 2> spectrum;
  // The transform's scratch is free once an element's analysis and grouped view are built: the
  // threshold adaptation and then the section building of its rate control work there.
  union {
    std::array<int32_t, 1024> transform;
    adapt_work adapt;
    section_work sections;
  };
  pe_work pe;
};
static_assert(sizeof(adapt_work) <= sizeof(core_scratch_b::transform), "adaptation work");
static_assert(sizeof(section_work) <= sizeof(core_scratch_b::transform), "section work");
// Scratch area A: the quantised spectra. Every channel of an element has its scale factors
// estimated before any of them is quantised, so the estimation works there first.
struct core_scratch_a {
  union {
    std::array<std::array<int16_t, 1024>, 2> quant;
    scf_work scf;
  };
};
static_assert(sizeof(scf_work) <= sizeof(core_scratch_a::quant), "scale-factor work");

// The core's configuration words, in the order the library fills them.
constexpr int kCoreCfgWords = 18;
enum core_cfg_word {
  CORE_CFG_RATE, CORE_CFG_BITRATE, CORE_CFG_IN_CH, CORE_CFG_CODED_CH, CORE_CFG_BANDWIDTH,
  CORE_CFG_LAYOUT, CORE_CFG_ANALYSIS, CORE_CFG_STEREO_DISABLE = 13, CORE_CFG_QUALITY = 14,
  CORE_CFG_ANC = 15, CORE_CFG_ANC_OPT = 16, CORE_CFG_ANC_RATE = 17
};
// Defaults the library starts from before it sets the words an open decides.
void aacenc_core_cfg_defaults(std::array<int32_t, kCoreCfgWords>& cfg);

// Set-up from the configuration; 0, or 1 when it is refused.
int aacenc_core_open(core_state& c, int rate, int bitrate, int in_ch, int coded_ch, int bandwidth,
                     int analysis, int layout_option, int stereo_disable, int quality);
// The same checks, re-deriving in place: the reservoir, the pre-processing's measures and the
// analysis' history carry over.
int aacenc_core_reset(core_state& c, int rate, int bitrate, int in_ch, int coded_ch, int bandwidth,
                      int analysis, int layout_option, int stereo_disable, int quality);
// Encodes one frame of interleaved pairs into the buffer at start_bit; returns payload bytes.
int core_encode(core_state& c, core_scratch_a& sa, core_scratch_b& sb, const int16_t* pcm,
                uint8_t* buffer, int start_bit, int header_bits,
                const uint8_t* sbr_payload = nullptr, int sbr_bytes = 0);

// Rate-control pieces, exposed for tests.
void aacenc_qc_frame_budget(core_state& c, int header_bits);
int aacenc_bitres_init(core_state& c);
int static_bits(const ch_view* v, int channels, const psy_out_el& el);
// PE bounds around the PE base, the PE offset of low rates and a neutral correction, per element.
void aacenc_adj_thr_init(std::array<aacenc_adj_thr_elem, 3>& at, int32_t pe_base,
                         const std::array<aacenc_bitres_elem, 3>& br, int elements);
// Codes element e within its budget and at most room bits, reserving the extension bits of
// sbr_bytes; -1 without coding when its reservoir level has left 0 to its maximum.
int aacenc_qc_element(core_state& c, int e, int sbr_bytes, int32_t room, core_scratch_a& sa,
                      core_scratch_b& sb);
void aacenc_qc_fill(core_state& c);
// Writes the frame's raw data block at start_bit and reports its whole bytes; 0 when the bits
// written match the rate control's accounting, -1 when not, 1 for an element it cannot write.
// The SBR payload (sbr_bytes of it) goes in a fill element behind the element that reserved it.
int aacenc_write_raw_block(const core_state& c, uint8_t* buffer, int start_bit, int& bytes,
                           const uint8_t* sbr_payload = nullptr);
void aacenc_qc_update_bitres(core_state& c);
// Hole flags of an element, with the minimum SNRs adjusted for hole avoidance and M/S bands and
// the spread energies scaled (and coupled in M/S bands) as the flags read them.
void aacenc_init_ah_flags(ch_view* v, int channels, bool holes, const psy_out_el& el, pe_work& d);
// While the PE stays above the target: weak channels of M/S bands give up their bands, then holes
// open in the element's weakest flagged bands, from the top band down across both channels.
void aacenc_allow_more_holes(ch_view* v, int channels, int32_t target, pe_work& d, const psy_out_el& el);

}  // namespace aacenc
