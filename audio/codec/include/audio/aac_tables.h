// The AAC standard's tables both AAC libraries read: sampling-frequency indexes, scale-factor band
// offsets per rate and window length, TNS_MAX_BANDS, and the noiseless-coding Huffman codebooks.
// The band offsets and codebooks are generated (aac_tables.cpp) from the data in audio/codec/tables.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// Sampling-frequency indexes 0..11 carry band tables; 12 (7350 Hz) is signalled but has none,
// 13 and 14 are reserved and 15 escapes to an explicit 24-bit rate.
inline constexpr int kAacRateCount = 12;
inline constexpr int kAacRateEscape = 15;
inline constexpr std::array<uint32_t, 13> aac_sample_rates{
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// The index whose rate is exactly `rate`, or -1 (then the rate is coded after index 15).
constexpr int aac_rate_index(uint32_t rate) {
  for (int i = 0; i < static_cast<int>(aac_sample_rates.size()); ++i)
    if (aac_sample_rates[i] == rate) return i;
  return -1;
}

// TNS_MAX_BANDS of the Main and LC profiles, per sampling-frequency index.
inline constexpr std::array<uint8_t, kAacRateCount> aac_tns_max_bands_long{
    31, 31, 34, 40, 42, 51, 46, 46, 42, 42, 42, 39};
inline constexpr std::array<uint8_t, kAacRateCount> aac_tns_max_bands_short{
    9, 9, 10, 14, 14, 14, 14, 14, 14, 14, 14, 14};

// Scale-factor bands of one window length at one rate: `offset` has num_swb + 1 entries, from 0
// to 1024 (long) or 128 (short).
struct aac_swb_table {
  int num_swb;
  std::span<const uint16_t> offset;
};
extern const std::array<aac_swb_table, kAacRateCount> aac_swb_long;
extern const std::array<aac_swb_table, kAacRateCount> aac_swb_short;

// One code word: `length` bits, sent most significant first, right-aligned in `code`.
struct aac_huff_code {
  uint32_t code;
  uint8_t length;
};

// Spectral codebook n (1..11; entry 0 is empty). A tuple of `dim` values maps to the index
// sum of (value + off) * mod^k, first value most significant, with off = lav for signed books
// and 0 for unsigned ones (whose values are magnitudes, each non-zero one followed by a sign
// bit). Book 11 codes magnitudes up to 16, where 16 is the escape.
struct aac_spectral_book {
  int dim;
  bool is_signed;
  int lav;
  int mod;
  std::span<const aac_huff_code> codes;
};
extern const std::array<aac_spectral_book, 12> aac_spectral_books;

// Scale-factor codebook: entry i codes the difference i - 60.
extern const std::span<const aac_huff_code, 121> aac_scalefactor_book;
