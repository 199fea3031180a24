// Soft mantissa-exponent values for the HF adjustment: value = m x 2^e with m normalised to
// [2^30, 2^31) in magnitude (or 0). Integer arithmetic only; the small operations are inline
// (sbr_soft.h), the root is here with its table.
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
