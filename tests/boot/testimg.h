// Images for the boot programs' tests: noise bodies behind fresh headers, as the packer makes
// them (the tests that use it link boot_pack).
#pragma once
#include <cstdint>
#include <random>

#include "boot/pack.h"

namespace testimg {

inline constexpr uint32_t VER = 0x00010002, DATE = 0x07ea0c0d;

inline bootpack::bytes noise(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  bootpack::bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(r());
  return b;
}

// The image of `slot` (0 bst, 1 bld, 2 pba, 3 pri, 4 rmd, 5 rom, 6 dsp) with an n-byte body.
inline bootpack::image img(int slot, size_t n, uint32_t seed, uint32_t mem = 0, uint32_t flag = 0) {
  return {slot, bootpack::make_image(noise(n, seed), VER, DATE, mem, flag)};
}

}  // namespace testimg
