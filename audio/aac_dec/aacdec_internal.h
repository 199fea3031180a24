// Internals shared by the decoder's modules.
#pragma once

#include <array>
#include <cstdint>

#include "audio/aac_dec.h"
#include "audio/aac_tables.h"
#include "audio/fixed.h"

// ---- fixed-point maths (shared with the SBR tool) ------------------------------------------------
int aacdec_norm(int32_t x);
int aacdec_headroom(const int32_t* a, int n);
void aacdec_shift_array(int32_t* a, int n, int s);
int32_t aacdec_div(int32_t a, int32_t b);
int32_t aacdec_isqrt(int32_t a, int n);
struct aacdec_me {
  int32_t m;
  int8_t e;
};
aacdec_me aacdec_me_add(int32_t a, int ea, int32_t b, int eb);
aacdec_me aacdec_me_div(int32_t a, int ea, int32_t b, int eb);
aacdec_me aacdec_me_sqrt(int32_t a, int ea);
extern const std::array<int32_t, 256> aacdec_recip_table;
extern const std::array<int32_t, 256> aacdec_root_table;

// High word of the product and its saturating double (the decoder's two multiply forms).
inline int32_t hi(int32_t a, int32_t b) { return fx::mul_hi(a, b); }
inline int32_t hi2(int32_t a, int32_t b) {
  int32_t h = fx::mul_hi(a, b);
  return fx::add_sat(h, h);
}
inline int clz32(uint32_t v) { return v ? __builtin_clz(v) : 32; }
// fx::sat32 for values that almost never leave the 32-bit range: one test on the common path.
inline int32_t aacdec_sat(int64_t v) {
  const int32_t t = static_cast<int32_t>(v);
  if (__builtin_expect(t == v, 1)) return t;
  return v < 0 ? INT32_MIN : INT32_MAX;
}

// ---- bit window --------------------------------------------------------------------------------
// The next 48 or more unread bits at the top of a 64-bit word, while eight bytes from the read
// position lie inside the buffer and the cache holds no bytes read ahead of the stream's end;
// false otherwise (the caller takes the byte-by-byte path).
inline bool aacdec_bits_window(const aacdec_bits* b, uint64_t* window) {
  if (b->overrun || b->end - b->read < 7) return false;
  const uint8_t* p = b->read;
  uint64_t next = 0;
  for (int i = 0; i < 8; ++i) next = (next << 8) | p[i];
  // The 16-bit cache on top, its consumed bits shifted out.
  *window = ((uint64_t{b->cache} << 48) | (next >> 16)) << (16 - b->cache_bits);
  return true;
}
// Consumes n bits (at most the window's: the cached bits + 48) after aacdec_bits_window gave true.
inline void aacdec_bits_advance(aacdec_bits* b, int n) {
  const int t = n - b->cache_bits;
  if (t <= 0) {
    b->cache_bits = static_cast<uint8_t>(-t);
  } else {
    const int bytes = (t + 7) >> 3;
    b->read += bytes;
    b->cache = b->read[-1];
    b->cache_bits = static_cast<uint8_t>(8 * bytes - t);
  }
  b->avail -= n;
  b->consumed += n;
  b->overrun = b->cache_bits > b->avail;
}

// ---- small complex FFT (SBR and parametric stereo) -----------------------------------------------
void aacdec_fft_small(int32_t* buf, int n, int direction);
void aacdec_fft_small_inverse(int32_t* buf, int m);

// ---- FFT of the filterbank -----------------------------------------------------------------------
void aacdec_fft(int32_t* buf, int log2n, int32_t stage_gain, int* exponent, int* headroom_flag);
int aacdec_imdct_long(int32_t* x);
int aacdec_imdct_short(int32_t* x);
void aacdec_filterbank_init(aacdec_filterbank* fb, int32_t* overlap);
void aacdec_filterbank_long(aacdec_filterbank* fb, aacdec_channel* ch, int32_t* out, int stride);
void aacdec_filterbank_short(aacdec_filterbank* fb, aacdec_channel* ch, int32_t* out, int stride);
extern const std::array<int32_t, 1024> aacdec_sine_long;
extern const std::array<int32_t, 1024> aacdec_kbd_long;
extern const std::array<int32_t, 128> aacdec_sine_short;
extern const std::array<int32_t, 128> aacdec_kbd_short;

// ---- Huffman decoding and inverse quantisation ---------------------------------------------------
struct aacdec_book {
  int8_t dim, width, offset, reserved;
  const uint16_t* tree;  // nodes of four entries
};
extern aacdec_book aacdec_books[13];  // 0 empty, 1..11 spectral, 12 scale factors
void aacdec_huff_init();
int aacdec_tree_nodes(int book);
uint32_t aacdec_huff_decode(aacdec_bits* b, const uint16_t* tree);
int aacdec_huff_unpack(uint32_t leaf, int* out, const aacdec_book* book);
int32_t aacdec_huff_escape(aacdec_bits* b, int32_t v);
int aacdec_band_exponent(int32_t max_mag, int q);
int32_t aacdec_dequantise(int32_t x, int q, int c);
int32_t aacdec_decode_spectrum_long(aacdec_bits* b, aacdec_channel* ch);
int32_t aacdec_decode_spectrum_short(aacdec_bits* b, aacdec_channel* ch);
void aacdec_apply_pulse(const uint8_t* pulse, const uint16_t* swb_offset, int32_t* spectrum);
extern const std::array<int32_t, 257> aacdec_pow43_table;
extern const std::array<std::array<int32_t, 14>, 4> aacdec_gain_table;
extern const std::array<std::array<int8_t, 14>, 4> aacdec_exp_table;

// ---- sampling-frequency table ---------------------------------------------------------------------
struct aacdec_sfi_row {
  int32_t rate;
  int num_swb_long;
  const uint16_t* swb_long;
  int num_swb_short;
  const uint16_t* swb_short;
};
const aacdec_sfi_row& aacdec_sfi(int sfi);  // rows 12..15 are all zero

// ---- headers ---------------------------------------------------------------------------------------
struct aacdec_adts_header {
  uint8_t seen;
  int32_t frame_length;
  int32_t buffer_fullness;
};
extern aacdec_adts_header aacdec_adts;
int32_t aacdec_adts_sync(aacdec_bits* b, int32_t* bit_count, int32_t frame_walk, uint8_t* state,
                         int8_t* mpeg_id);
int32_t aacdec_parse_adts_header(aacdec_bits* b, aacdec_stream_info* info, aacdec_crc* crc,
                                 int* raw_blocks);
int32_t aacdec_parse_adif_header(aacdec_bits* b, aacdec_adif* adif, int32_t* block_start);
void aacdec_latm_init(aacdec_latm* l);
int32_t aacdec_loas_sync(aacdec_bits* b, int32_t* bit_count, int32_t frame_walk, uint8_t* state,
                         int32_t* frame_length);
int32_t aacdec_loas_check_config(aacdec_bits* b, int32_t* bit_count, uint8_t* state,
                                 int32_t* frame_length);
int32_t aacdec_parse_latm_frame(aacdec_bits* b, aacdec_latm* l, int32_t* block_start);
int32_t aacdec_decode_pce(aacdec_bits* b, aacdec_pce* p, int32_t* block_start);
void aacdec_decode_dse(aacdec_bits* b, aacdec_dse* d, int32_t* block_start);
bool aacdec_pce_has_tag(const aacdec_pce* p, int tag);
void aacdec_pce_invalidate(aacdec_pce* p);
// The LOAS frame length (bytes, sync layer included) of the frame parsed last.
int32_t aacdec_latm_frame_bytes();

// ---- channel syntax --------------------------------------------------------------------------------
int32_t aacdec_decode_sce(aacdec_bits* b, aacdec_channel* ch, const aacdec_stream_info* info,
                          uint8_t* tag);
int32_t aacdec_decode_cpe(aacdec_bits* b, aacdec_channel* ch0, aacdec_channel* ch1,
                          const aacdec_stream_info* info, aacdec_crc* crc, uint8_t* tag);
int32_t aacdec_decode_ics(aacdec_bits* b, aacdec_channel* ch);
int32_t aacdec_parse_ics_info(aacdec_bits* b, aacdec_channel* ch);
extern aacdec_counts aacdec_count;

// ---- tools ------------------------------------------------------------------------------------------
void aacdec_process_single(aacdec_channel* ch0, aacdec_channel* ch1, int index);
void aacdec_process_pair(aacdec_channel* ch0, aacdec_channel* ch1);
void aacdec_align_long(aacdec_channel* ch);
void aacdec_align_short(aacdec_channel* ch);
void aacdec_ms_noise_pairing(aacdec_channel* ch0, aacdec_channel* ch1);
void aacdec_ms_stereo(aacdec_channel* ch0, aacdec_channel* ch1);
void aacdec_intensity_stereo(aacdec_channel* ch0, aacdec_channel* ch1);
void aacdec_noise_and_tns(aacdec_channel* ch, int index);
void aacdec_noise_fill(int32_t* lines, int n, int32_t gain, int d, uint16_t* seed);
int aacdec_tns_lpc(const int32_t* parcor, int order, int32_t* lpc);
void aacdec_tns_filter(aacdec_channel* ch);
void aacdec_noise_reset();
extern const std::array<int32_t, 8> aacdec_tns_coef3;
extern const std::array<int32_t, 16> aacdec_tns_coef4;
