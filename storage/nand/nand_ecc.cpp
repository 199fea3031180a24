// The software Hamming codes of the low-level NAND test: 256 bytes to 3 bytes (16 line parities
// over the byte index bits, 6 column parities over the bit positions, all stored inverted), a
// 512-byte sector as the XOR of its halves' codes, and the code of three user bytes.
#include "nand.h"

namespace {

// Line parities as a 16-bit word (bit k: LP k) and the XOR of all bytes.
void parities(const uint8_t* data, unsigned n, uint32_t* lp, unsigned* col) {
  *lp = 0;
  *col = 0;
  for (unsigned i = 0; i < n; ++i) {
    *col ^= data[i];
    if (__builtin_parity(data[i]))
      for (unsigned k = 0; k < 8; ++k) *lp ^= 1u << (2 * k + ((i >> k) & 1));
  }
}

unsigned column_parities(unsigned col) {
  unsigned cp = 0;
  for (unsigned k = 0; k < 3; ++k)
    for (unsigned bit = 0; bit < 8; ++bit)
      if ((col >> bit) & 1) cp ^= 1u << (2 * k + ((bit >> k) & 1));
  return cp;
}

}  // namespace

void nand_ecc_calc(const uint8_t* data, uint8_t code[3]) {
  uint32_t lp;
  unsigned col;
  parities(data, 256, &lp, &col);
  code[0] = static_cast<uint8_t>(~lp);
  code[1] = static_cast<uint8_t>(~(lp >> 8));
  code[2] = static_cast<uint8_t>((~column_parities(col) << 2) | 3);
}

void nand_ecc_sector(const uint8_t* data, uint8_t code[3]) {
  uint8_t a[3], b[3];
  nand_ecc_calc(data, a);
  nand_ecc_calc(data + 256, b);
  for (int i = 0; i < 3; ++i) code[i] = static_cast<uint8_t>(a[i] ^ b[i]);
  const unsigned first = ((a[1] >> 7) ^ (a[1] >> 6)) & 1;
  const unsigned second = ((b[1] >> 7) ^ (b[1] >> 6)) & 1;
  code[2] = static_cast<uint8_t>((code[2] & 0xFC) | second << 1 | first);
}

void nand_ecc_parity(const uint8_t* data, uint8_t code[2]) {
  // LP0: bytes 0 and 2; LP1: byte 1; LP2: bytes 0 and 1; LP3: byte 2.
  const unsigned p0 = __builtin_parity(data[0]), p1 = __builtin_parity(data[1]),
                 p2 = __builtin_parity(data[2]);
  const unsigned lp = (p0 ^ p2) | p1 << 1 | (p0 ^ p1) << 2 | p2 << 3;
  const unsigned cp = column_parities(data[0] ^ data[1] ^ data[2]);
  code[0] = static_cast<uint8_t>(~((cp & 0xF) << 4 | lp));
  code[1] = static_cast<uint8_t>(~(0xFCu | (cp >> 4)) | 0xFC);
}
