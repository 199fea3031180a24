// The coefficient layer of the macroblock exchange form: JPEG AC coding of one block, run order
// reversed (from the last scan position down), with an escape for sizes of 11 bits and more.
#include "dsp/mb_exchange.h"

#include <bit>
#include <cstdlib>

void mb_bits_put(mb_bits_t* b, uint32_t value, uint32_t n) {
  for (uint32_t i = n; i-- > 0;) {
    uint32_t byte = b->pos / 8;
    if (byte >= b->size) {
      b->overrun = true;
      return;
    }
    uint8_t mask = static_cast<uint8_t>(0x80 >> (b->pos % 8));
    if (value >> i & 1)
      b->base[byte] |= mask;
    else
      b->base[byte] &= static_cast<uint8_t>(~mask);
    b->pos++;
  }
}

uint32_t mb_bits_get(mb_bits_t* b, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t byte = b->pos / 8;
    if (byte >= b->size) {
      b->overrun = true;
      return 0;
    }
    v = v << 1 | (b->base[byte] >> (7 - b->pos % 8) & 1);
    b->pos++;
  }
  return v;
}

namespace {

void put_code(mb_bits_t* b, const std::array<mb_huff_code_t, 256>& t, uint32_t sym) {
  mb_bits_put(b, t[sym].code, t[sym].length);
}

}  // namespace

void mb_coef_write_block(mb_bits_t* b, std::span<const int16_t> coef,
                         const std::array<mb_huff_code_t, 256>& table) {
  uint32_t run = 0;
  int last = -1;  // scan position of the last code written
  for (size_t k = coef.size(); k-- > 0;) {
    int32_t c = coef[k];
    if (c == 0) {
      run++;
      continue;
    }
    uint32_t mag = static_cast<uint32_t>(std::abs(c));
    uint32_t size = 32 - static_cast<uint32_t>(std::countl_zero(mag));
    if (size >= 11) {
      put_code(b, table, 0xF0);
      mb_bits_put(b, run, 4);
      mb_bits_put(b, static_cast<uint16_t>(c), 16);
    } else {
      put_code(b, table, run << 4 | size);
      uint32_t amp = c > 0 ? static_cast<uint32_t>(c) : static_cast<uint32_t>(c - 1);
      mb_bits_put(b, amp & ((1u << size) - 1), size);
    }
    run = 0;
    last = static_cast<int>(k);
  }
  if (last != 0) put_code(b, table, 0x00);
}

int mb_coef_read_block(mb_bits_t* b, std::span<int16_t> coef,
                       const std::array<mb_huff_code_t, 256>& table) {
  for (auto& c : coef) c = 0;
  size_t left = coef.size();  // positions not yet passed, counted from the end
  while (left > 0) {
    // Find the symbol whose code the next bits start with (the code is prefix-free).
    uint32_t start = b->pos;
    int sym = -1;
    uint32_t code = 0;
    for (uint8_t len = 1; len <= 16 && sym < 0; len++) {
      code = code << 1 | mb_bits_get(b, 1);
      if (b->overrun) return -1;
      for (uint32_t s = 0; s < 256; s++)
        if (table[s].length == len && table[s].code == code) {
          sym = static_cast<int>(s);
          break;
        }
    }
    if (sym < 0) {
      b->pos = start;
      return -1;
    }
    if (sym == 0x00) return 0;  // EOB: the rest is zero
    uint32_t run;
    int32_t value;
    if (sym == 0xF0) {
      run = mb_bits_get(b, 4);
      value = static_cast<int16_t>(mb_bits_get(b, 16));
    } else {
      run = static_cast<uint32_t>(sym) >> 4;
      uint32_t size = static_cast<uint32_t>(sym) & 15;
      uint32_t amp = mb_bits_get(b, size);
      value = amp >> (size - 1) ? static_cast<int32_t>(amp)
                                : static_cast<int32_t>(amp) - static_cast<int32_t>((1u << size) - 1);
    }
    if (b->overrun || run + 1 > left) return -1;
    left -= run + 1;
    coef[left] = static_cast<int16_t>(value);
  }
  return 0;
}
