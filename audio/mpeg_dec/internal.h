// The MPEG audio decoder's private state and the calls between its parts.
#pragma once

#include <array>
#include <cstdint>

#include "audio/fixed.h"
#include "audio/mpeg_dec.h"
#include "tables.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 headers start conversions and shifts from a self-initialised "undefined"
// vector, which its uninitialised-use warnings report at every use inlined into this library.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
// The filterbanks have portable versions and, on x86-64, versions for hosts with wider vector
// units (AVX2, AVX-512), picked when the program loads.
#define MPEGDEC_PORTABLE [[gnu::target("default")]]
#define MPEGDEC_AVX512 [[gnu::target("avx512f,avx512dq,avx512vl")]]
#else
#define MPEGDEC_PORTABLE
#endif

namespace mpegdec {

constexpr int kResBytes = 3392;    // one reservoir buffer: the largest frame plus the look-back
constexpr int kLookBack = 512;     // where a frame's own bytes start in its buffer
constexpr int kMaxFrame = 2880;    // the largest frame after its header

// The fields of one frame header.
struct Header {
  int channels;        // 1 or 2
  int lsf;             // 1 for MPEG-2 low sampling frequencies and MPEG 2.5
  int mpeg25;
  int layer;           // 1 to 3
  int crc;             // a CRC word follows the header
  int bitrate_index;
  int sr_index;        // 0 to 8
  int padding;
  int priv;
  int mode;            // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  int mode_ext;
  int copyright;
  int original;
  int emphasis;
};

// One granule's side information for one channel.
struct Granule {
  int part2_3_length;
  int big_values;          // pairs, at most 288
  int global_gain;
  int scalefac_compress;
  int window_switching;
  int block_type;
  int mixed;
  int table[3];
  int subblock_gain[3];
  int region1;             // values before region 1 and region 2
  int region2;
  int preflag;
  int scalefac_scale;
  int count1table;
};

struct SideInfo {
  int main_data_begin;
  int scfsi[2][4];
  Granule gr[2][2];
  bool bad;                // the frame yields no samples
};

// Layer III state kept from granule to granule and frame to frame.
struct Layer3State {
  SideInfo si;
  int32_t xr[2][576];              // quantised, then requantised Q29 values
  int nz[2];                       // xr[ch] holds only zeros from here on (after the Huffman data)
  uint8_t scl[2][22];              // long-block scale factors
  uint8_t scs[2][39];              // short-block scale factors [3 * band + window]
  uint8_t illegal[2][40];          // LSF: the intensity position that is not one, per factor
  uint8_t illegal_s[2][39];
  int32_t overlap[2][32][18];
  int32_t hybrid[2][18][32];       // per channel: 18 blocks of 32 sub-band samples
  // The requantised magnitudes 0 to 15 (most of a granule's values) at each gain index.
  int32_t small[378][16];
  int32_t res_start;               // first valid reservoir byte of the current buffer
  int32_t prev_start, prev_end;    // the previous buffer's valid bytes
};

struct State {
  // Input of the current call.
  const uint8_t* in;
  uint32_t in_size;
  uint32_t in_pos;
  int32_t bsize;                   // bytes still unread

  // Progress of the current frame, so that it may span calls.
  bool have_header, have_side, have_data;
  int32_t framesize;               // after the 4 header bytes
  int32_t ssize, dsize;
  int32_t fsizeold;                // bytes the previous buffer holds of the previous frame; -1 before any
  int32_t prev_nopad;              // previous free-format frame's length without padding
  bool free_format, prev_free_format;
  bool resync;

  Header hdr;
  bool locked;
  int lock_layer, lock_sr, lock_channels;
  uint32_t header_word;

  // The two reservoir buffers, used alternately frame by frame.
  // (8 bytes more, always zero, so the bit readers may look ahead without a check.)
  std::array<std::array<uint8_t, kResBytes + 8>, 2> res;
  int bsnum;                       // the current buffer
  int wp;                          // write position in the current buffer
  int rp;                          // bit reader: byte position and bit within it
  int bitindex;

  mpegdec_synth_state synth;

  // Layer II grouped codewords: the product-table rows of their three samples.
  std::array<std::array<uint8_t, 3>, 32> group3;
  std::array<std::array<uint8_t, 3>, 128> group5;
  std::array<std::array<uint8_t, 3>, 1024> group9;
  int l2_table;                    // allocation table of the last Layer II frame

  Layer3State l3;
};

extern State g;

// A word that may be a header (and, once a layer is locked, of that layer); its fields; the
// frame's length after the header (0 for free format).
bool head_check(uint32_t h);
Header parse(uint32_t h);
int32_t frame_length(const Header& h);

// Bit reader over the current reservoir buffer, MSB first; bytes past its end read as 0.
// getbits_slow takes every read the inline path leaves (lengths above 24, the buffer's end).
uint32_t getbits_slow(int n);
inline int32_t bitpos() { return g.rp * 8 + g.bitindex; }
inline void set_bitpos(int32_t p) {
  g.rp = p >> 3;
  g.bitindex = p & 7;
}
// The next n bits (n at most 24) without taking them.
inline uint32_t peekbits(int n) {
  if (g.rp > kResBytes) return 0;
  const uint8_t* b = &g.res[size_t(g.bsnum)][size_t(g.rp)];
  const uint32_t w = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  return (w << g.bitindex) >> (32 - n);
}
inline void skipbits(int n) { set_bitpos(bitpos() + n); }
inline uint32_t getbits(int n) {
  if (n > 0 && n <= 24 && g.rp < kResBytes) {
    const uint32_t v = peekbits(n);
    skipbits(n);
    return v;
  }
  return getbits_slow(n);
}
inline uint32_t get1() {
  if (g.rp >= kResBytes) return getbits_slow(1);
  const uint32_t v = (uint32_t{g.res[size_t(g.bsnum)][size_t(g.rp)]} >> (7 - g.bitindex)) & 1;
  skipbits(1);
  return v;
}

// Layers I and II (layer12.cpp).
void layer12_setup();
int layer2_table(const Header& h);
void decode_layer1(int16_t* out, uint32_t& counter);
void decode_layer2(int16_t* out, uint32_t& counter);

// Layer III (layer3.cpp): the side information (returns the main-data length in bits), the
// granules of one frame.
void layer3_setup();
int32_t layer3_side_info();
void decode_layer3(int16_t* out, uint32_t& counter);
// Steps of the granule loop, on g.l3: one quantised magnitude at a gain index; joint stereo of
// both channels' requantised values; alias reduction and the hybrid filterbank of one channel.
int32_t layer3_requant(int32_t x, int idx);
void layer3_stereo(const Granule& right);
void layer3_hybrid(const Granule& gi, int ch);
// One sub-band's 36-point IMDCT times a window (a row of kImdctWin).
void layer3_imdct36(const int32_t* x, int32_t* z, const int32_t* win);

// Requantisation of Layers I and II: level times the product-table entry (row, scale-factor
// index) extended by its low bits, to Q29. Scale factors reach 2.0 and the top level of a
// quantiser slightly more than its step count, so loud streams carry sub-band samples up to 8/3:
// they are kept whole (Q29 holds them), for a loud sine or square wave clipped to 1.0 here would
// no longer sum back to the signal in the synthesis. Only the 32-bit range bounds the value.
inline int32_t requant12(int32_t level, int row, int scf) {
  const size_t i = size_t(row * 64 + scf);
  return fx::sat32(int64_t{level} * (int64_t{kProduct[i]} * 65536 + kProductLow[i]) >> 17);
}

}  // namespace mpegdec
