// What the memory, clock and board commands share: words that must be numbers, the processor's
// control register bits, and the clock routines that the clock commands call.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "qovsh.h"

// System control register bits.
inline constexpr uint32_t CP15_CR_M = 1u << 0;   // MMU
inline constexpr uint32_t CP15_CR_C = 1u << 2;   // data cache
inline constexpr uint32_t CP15_CR_I = 1u << 12;  // instruction cache

// A word that is wholly a number in any C base (0x hexadecimal, leading 0 octal, else decimal).
inline bool syscmd_number(const char* word, uint32_t* value) {
  if (!word || !*word || *word == '-' || *word == '+' || *word == ' ') return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(word, &end, 0);
  if (*end || v > 0xFFFFFFFFul) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Cleans and invalidates the whole data cache.
void syscmd_flush_d_cache();

// Steps the core PLL's multiplier one at a time towards the target until the core clock is at or
// beyond it (or the multiplier at its end), then tells the clock-change handlers; the clock
// reached, in Hz.
uint32_t corefreq_set(uint32_t target_hz);
// Sets the two DRAM delay lines and the two further delay-line words; 0.
int dram_dll_set(uint32_t dll0, uint32_t dll1, uint32_t word3, uint32_t word4);
