// Soft mantissa-exponent values for the HF adjustment: value = m x 2^e with m normalised to
// [2^30, 2^31) in magnitude (or 0). Integer arithmetic only.
#include "sbr_internal.h"

namespace {

// floor(sqrt(i x 2^54)) for i = 0..255, the first guess for the root of a 62-bit value.
struct root_table {
  uint32_t v[256];
};
constexpr root_table kRoot = [] {
  root_table t{};
  for (uint64_t i = 0; i < 256; ++i) {
    const uint64_t m = i << 54;
    uint64_t r = 0;
    for (uint64_t bit = uint64_t{1} << 31; bit; bit >>= 1)
      if ((r + bit) * (r + bit) <= m) r += bit;
    t.v[i] = static_cast<uint32_t>(r);
  }
  return t;
}();

// floor(sqrt(m)) for 2^60 <= m < 2^62: the table's guess, two Newton steps, then the last unit.
uint64_t isqrt62(uint64_t m) {
  if (m < (uint64_t{1} << 60)) {
    uint64_t r = 0;
    for (uint64_t bit = uint64_t{1} << 31; bit; bit >>= 1)
      if ((r + bit) * (r + bit) <= m) r += bit;
    return r;
  }
  uint64_t r = kRoot.v[m >> 54];
  r = (r + m / r) >> 1;
  r = (r + m / r) >> 1;
  while (r * r > m) --r;
  while ((r + 1) * (r + 1) <= m) ++r;
  return r;
}

}  // namespace

sbr_sf sf_norm64(int64_t v, int e) {
  if (v == 0) return {0, -200};
  // Bring v into [2^30, 2^31) in magnitude.
  uint64_t a = static_cast<uint64_t>(v < 0 ? -v : v);
  int lz = __builtin_clzll(a);  // 64-bit leading zeros
  int shift = 33 - lz;          // bits above bit 30
  int64_t m;
  if (shift > 0) {
    m = v >> shift;
  } else {
    m = v * (int64_t{1} << -shift);
  }
  return {static_cast<int32_t>(m), e + shift};
}

sbr_sf sf_mul(sbr_sf a, sbr_sf b) {
  if (a.m == 0 || b.m == 0) return {0, -200};
  return sf_norm64((int64_t{a.m} * b.m) >> 31, a.e + b.e + 31);
}

sbr_sf sf_div(sbr_sf a, sbr_sf b) {
  if (a.m == 0) return {0, -200};
  if (b.m == 0) return {a.m < 0 ? -0x7FFFFFFF : 0x7FFFFFFF, 100};
  return sf_norm64((int64_t{a.m} << 31) / b.m, a.e - b.e - 31);
}

sbr_sf sf_add(sbr_sf a, sbr_sf b) {
  if (a.m == 0) return b;
  if (b.m == 0) return a;
  if (a.e < b.e) {
    sbr_sf t = a;
    a = b;
    b = t;
  }
  const int d = a.e - b.e;
  if (d > 62) return a;
  // Both mantissas widened by 30 bits before the alignment keeps the smaller one's bits.
  int64_t s = (int64_t{a.m} << 30) + ((int64_t{b.m} << 30) >> d);
  return sf_norm64(s, a.e - 30);
}

sbr_sf sf_sqrt(sbr_sf a) {
  if (a.m <= 0) return {0, -200};
  // sqrt(m 2^e) with e made even: sqrt(m') 2^(e'/2), m' widened to 62 bits.
  uint64_t m = static_cast<uint64_t>(a.m);
  int e = a.e;
  if (e & 1) {
    m <<= 1;
    e -= 1;
  }
  m <<= 30;
  e -= 30;
  const uint64_t r = isqrt62(m);
  return sf_norm64(static_cast<int64_t>(r), e / 2);
}

bool sf_less(sbr_sf a, sbr_sf b) {
  if (a.m == 0) return b.m > 0;
  if (b.m == 0) return false;
  if (a.e != b.e) return a.e < b.e;
  return a.m < b.m;
}

int32_t sf_fixed(sbr_sf a, int q) {
  if (a.m == 0) return 0;
  const int s = a.e + q;  // value x 2^q = m x 2^s
  if (s >= 0) return fx::shl_sat(a.m, s > 31 ? 31 : s);
  return fx::shr(a.m, -s > 31 ? 32 : -s);
}
