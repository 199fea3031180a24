// The firmware's side of the macroblock exchange form (its layout is arch/mb_exchange.h): the
// coefficient layer's bit stream and block coder over the generated Tables K.5 and K.6.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "arch/mb_exchange.h"
#include "dsp/mb_coef_tables.h"

// A bit stream over 32-bit words stored most significant byte first.
struct mb_bits_t {
  uint8_t* base;
  uint32_t size;  // bytes
  uint32_t pos;   // bits from base
  bool overrun;
};

void mb_bits_put(mb_bits_t* b, uint32_t value, uint32_t n);  // n 1..32
uint32_t mb_bits_get(mb_bits_t* b, uint32_t n);               // n 0..32
// Codes one residual block (coefficients in zig-zag scan order, n of 15 or 16).
void mb_coef_write_block(mb_bits_t* b, std::span<const int16_t> coef,
                         const std::array<mb_huff_code_t, 256>& table);
// Reads one block back; 0, or −1 for a code the table lacks or a block that overflows.
int mb_coef_read_block(mb_bits_t* b, std::span<int16_t> coef,
                       const std::array<mb_huff_code_t, 256>& table);
