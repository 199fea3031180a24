// The small soft mantissa-exponent operations, inline: the HF generator and adjuster call them in
// their inner loops. value = m x 2^e with m normalised to [2^30, 2^31) in magnitude (or 0).
// Included from sbr_internal.h, right after the record and the declarations.
#pragma once

#include <cstdint>

#include "audio/fixed.h"
#include "sbr_internal.h"

inline sbr_sf sf_norm64(int64_t v, int e) {
  if (v == 0) return {0, -200};
  // Bring v into [2^30, 2^31) in magnitude.
  const uint64_t a = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const int lz = __builtin_clzll(a);  // 64-bit leading zeros
  const int shift = 33 - lz;          // bits above bit 30
  const int64_t m = shift > 0 ? v >> shift : v * (int64_t{1} << -shift);
  return {static_cast<int32_t>(m), e + shift};
}

inline sbr_sf sf_mul(sbr_sf a, sbr_sf b) {
  if (a.m == 0 || b.m == 0) return {0, -200};
  return sf_norm64((int64_t{a.m} * b.m) >> 31, a.e + b.e + 31);
}

inline sbr_sf sf_div(sbr_sf a, sbr_sf b) {
  if (a.m == 0) return {0, -200};
  if (b.m == 0) return {a.m < 0 ? -0x7FFFFFFF : 0x7FFFFFFF, 100};
  return sf_norm64((int64_t{a.m} << 31) / b.m, a.e - b.e - 31);
}

inline sbr_sf sf_add(sbr_sf a, sbr_sf b) {
  if (a.m == 0) return b;
  if (b.m == 0) return a;
  if (a.e < b.e) {
    const sbr_sf t = a;
    a = b;
    b = t;
  }
  const int d = a.e - b.e;
  if (d > 62) return a;
  // Both mantissas widened by 30 bits before the alignment keeps the smaller one's bits.
  const int64_t s = (int64_t{a.m} << 30) + ((int64_t{b.m} << 30) >> d);
  return sf_norm64(s, a.e - 30);
}

inline bool sf_less(sbr_sf a, sbr_sf b) {
  if (a.m == 0) return b.m > 0;
  if (b.m == 0) return false;
  if (a.e != b.e) return a.e < b.e;
  return a.m < b.m;
}

inline int32_t sf_fixed(sbr_sf a, int q) {
  if (a.m == 0) return 0;
  const int s = a.e + q;  // value x 2^q = m x 2^s
  if (s >= 0) return fx::shl_sat(a.m, s > 31 ? 31 : s);
  return fx::shr(a.m, -s > 31 ? 32 : -s);
}
