// Fixed-point primitives shared by every codec library. Q31: v / 2^31, Q15: v / 2^15.
// Every operation is defined for every input: shifts by 32 or more give 0 or the sign, and the
// doubling multiplies saturate instead of overflowing.
#pragma once

#include <bit>
#include <cstdint>

namespace fx {

constexpr int32_t kMax32 = INT32_MAX;
constexpr int32_t kMin32 = INT32_MIN;

constexpr int32_t sat32(int64_t v) {
  return v > kMax32 ? kMax32 : v < kMin32 ? kMin32 : static_cast<int32_t>(v);
}
// sat32 for values that almost never leave the 32-bit range: one test on the common path.
constexpr int32_t sat32_rare(int64_t v) {
  const int32_t t = static_cast<int32_t>(v);
  if (t == v) [[likely]]
    return t;
  return v < 0 ? kMin32 : kMax32;
}
constexpr int16_t sat16(int32_t v) {
  return static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : v < INT16_MIN ? INT16_MIN : v);
}

// Saturating 32-bit add and subtract.
constexpr int32_t add_sat(int32_t a, int32_t b) { return sat32(int64_t{a} + b); }
constexpr int32_t sub_sat(int32_t a, int32_t b) { return sat32(int64_t{a} - b); }
// Negation and absolute value that map INT32_MIN to INT32_MAX.
constexpr int32_t neg_sat(int32_t a) { return a == kMin32 ? kMax32 : -a; }
// Without a branch on the sign, which is a coin toss on sound.
constexpr int32_t abs_sat(int32_t a) {
  const uint32_t m = static_cast<uint32_t>(a >> 31);
  const uint32_t u = (static_cast<uint32_t>(a) ^ m) - m;
  return static_cast<int32_t>(u > 0x7FFFFFFFu ? 0x7FFFFFFFu : u);
}

// High word of the 64-bit product (floor), i.e. (a * b) >> 32.
constexpr int32_t mul_hi(int32_t a, int32_t b) {
  return static_cast<int32_t>((int64_t{a} * b) >> 32);
}
// Q31 x Q31 -> Q31: the high word doubled with saturation (only -1 x -1 saturates).
constexpr int32_t mul_q31(int32_t a, int32_t b) {
  return sat32((int64_t{a} * b) >> 31);
}
// 32 x 16 high product: (a * b) >> 16, b a Q15 value.
constexpr int32_t mul_32x16(int32_t a, int16_t b) {
  return static_cast<int32_t>((int64_t{a} * b) >> 16);
}
// 32 x 16 doubled: a Q31 times a Q15 gives Q31, saturating.
constexpr int32_t mul_q31_q15(int32_t a, int16_t b) {
  return sat32((int64_t{a} * b) >> 15);
}
// Q15 x Q15 -> Q15, doubled with saturation.
constexpr int16_t mul_q15(int16_t a, int16_t b) {
  return sat16((int32_t{a} * b) >> 15);
}

// Redundant sign bits: how far `a` can be shifted left without overflow (31 for 0 and -1).
constexpr int norm32(int32_t a) {
  // One count of leading zeros (32 for 0, which gives 31) instead of a shift per bit.
  return std::countl_zero(static_cast<uint32_t>(a < 0 ? ~a : a)) - 1;
}
constexpr int norm16(int16_t a) { return norm32(a) - 16; }

// Arithmetic right shift with a clamped count: 32 or more gives 0 or -1 (the sign); a negative
// count shifts left.
constexpr int32_t shr(int32_t a, int n);
// Left shift with a clamped count that saturates instead of overflowing; a negative count
// shifts right.
constexpr int32_t shl_sat(int32_t a, int n) {
  if (n <= 0) return shr(a, -n);
  if (a == 0) return 0;
  if (n >= 32) return a < 0 ? kMin32 : kMax32;
  return sat32(static_cast<int64_t>(a) * (int64_t{1} << n));
}
constexpr int32_t shr(int32_t a, int n) {
  if (n < 0) return shl_sat(a, -n);
  if (n >= 32) return a < 0 ? -1 : 0;
  return a >> n;
}
// Plain left shift in unsigned arithmetic (wraps like the hardware's), count clamped to 0..31.
constexpr int32_t shl(int32_t a, int n) {
  if (n <= 0) return shr(a, -n);
  if (n >= 32) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(a) << n);
}
// Rounding right shift (adds half the last unit first).
constexpr int32_t shr_round(int32_t a, int n) {
  if (n <= 0) return shl_sat(a, -n);
  if (n >= 32) return 0;
  return static_cast<int32_t>((int64_t{a} + (int64_t{1} << (n - 1))) >> n);
}

}  // namespace fx
