// Quantisation and coding of one channel: the grouped view of the analysis output, the quantiser
// and scale factors, noiseless coding (sections, counting, writing) and the raw data block.
#pragma once

#include <array>
#include <cstdint>

#include "aac_enc/bitbuf.h"
#include "aac_enc/psy.h"

namespace aacenc {

constexpr int kMaxFlatBands = 128;  // groups x bands of one channel
constexpr int kMaxSections = 60;

// One channel's analysis output with short windows interleaved per group (the bitstream's order),
// so that every (group, band) is one contiguous range of lines.
struct ch_view {
  int groups;
  int bands;          // bands per group
  int max_sfb;        // coded bands per group
  int window_seq;
  int window_shape;
  int grouping;
  int exp;
  std::array<int, 8> group_len;
  std::array<int16_t, kMaxFlatBands + 1> off;  // flat band i = g * bands + b
  int32_t* lines;  // the channel's spectrum, reordered in place
  // Band values (flat index) in the analysis output, adapted there by the rate control.
  int32_t* energy;
  int32_t* thr;
  int32_t* spread;
  int32_t* min_snr;
  std::array<int32_t, kMaxFlatBands> ff;
  std::array<int16_t, kMaxFlatBands> nl;  // relevant lines
  const tns_data* tns;
};

struct section {
  int cb;
  int start;  // flat band
  int len;
  int bits;
};

struct section_data {
  int count;
  std::array<section, kMaxSections> sec;
  int side_bits;
  int spec_bits;
  int scf_bits;
  int first_scf_band;  // flat band of the first section with a codebook, -1 for none
};

// Quantiser output of one channel.
struct qc_ch {
  int global_gain;
  std::array<int16_t, kMaxFlatBands> scf;  // offsets from the global gain
  std::array<uint16_t, kMaxFlatBands> maxv;
  int16_t* quant;  // 1024 values in scratch area A
  section_data sd;
  int max_q;
};

// Builds the grouped view of an analysis output; short windows are reordered in place in the
// analysis spectrum (through `scratch`, 1024 words).
void make_view(aacenc_psy_out_ch& psy, int32_t* spectrum, ch_view& v, int32_t* scratch);

// Quantiser of the standard: |q| = int(|x|^3/4 2^(-3s/16) + 0.4054) on Q31 lines, at most 8191.
int quantize_line(int32_t x, int s);
int aacenc_quantize_band(int s, int n, const int32_t* lines, int16_t* out);
int32_t aacenc_band_distortion(const int32_t* lines, int n, int s);
// Form factors (sum of square roots of |x|, scaled by 2^-8) and relevant lines of every band.
void form_factors(ch_view& v);
// Scale-factor estimation work of one channel: the scale factors, the merging passes' lowest
// allowed values, distortions and energy terms, and a run's tentative values.
struct scf_work {
  std::array<int32_t, kMaxFlatBands> sf;
  std::array<int32_t, kMaxFlatBands> lowest;
  std::array<int32_t, kMaxFlatBands> dist;
  std::array<int32_t, kMaxFlatBands> o;
  std::array<int32_t, kMaxFlatBands> old;  // scale factors before a run is tried
  std::array<int32_t, kMaxFlatBands> nd;   // a run's new distortions
};
static_assert(sizeof(scf_work) == 6 * 4 * kMaxFlatBands, "scale-factor work");

// Scale factors and global gain of one channel from its (adapted) thresholds.
// With a quality option above 0 a local search refines each band's scale factor by its distortion.
void aacenc_estimate_scf(ch_view& v, qc_ch& q, scf_work& w, int quality = 0);
int aacenc_quantize_channel(const ch_view& v, qc_ch& q);

// Section-building work of one group: per section its first band, length, bits and the bits of
// every codebook.
struct section_work {
  struct sec {
    int start, len, bits;
    int32_t lookup[12];
  };
  std::array<sec, 64> ws;
};

// Noiseless coding: sections, scale-factor bits; returns side + spectral + scale-factor bits.
int aacenc_count_channel_bits(const ch_view& v, qc_ch& q, section_work& work);
// Sections of group g, appended to the channel's section data: bands joined by their best codebook,
// then the neighbouring pair of largest gain merged while a merge saves bits.
void aacenc_build_sections(const ch_view& v, qc_ch& q, section_work& work, int g);
// Scale-factor bits of the section data along the difference chain; also marks its first band.
int aacenc_count_scf_bits(qc_ch& q);
// Bits of one band range under each codebook 0..11 (0x1FFFFFFF where a book cannot code it).
void aacenc_band_bit_lookup(const int16_t* q, int n, int maxv, int32_t* lookup);
// Writers; an error text goes to the library's buffer on a mismatch.
int aacenc_write_scf(int diff, aacenc_core_bw& bw);
int aacenc_write_spectrum(const int16_t* q, int n, int cb, aacenc_core_bw& bw);
int aacenc_write_ics(int common_window, const ch_view& v, const qc_ch& q, aacenc_core_bw& bw);
int write_ics_info(const ch_view& v, aacenc_core_bw& bw);
// Bits of TNS side information of a channel.
int tns_side_bits(const ch_view& v);
// Fill elements for `bits` (7 + 8k each, at most 2167), carrying payload bytes when given.
int aacenc_write_fill(const uint8_t* payload, int bits, aacenc_core_bw& bw);
// The library's error-message buffer (last text written, empty when none).
const char* error_text();
void error_clear();

}  // namespace aacenc
