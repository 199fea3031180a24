// Prints random buffers with their software codes, for the reference implementation in Python:
// "calc <256 bytes> <3 bytes>", "sector <512 bytes> <3 bytes>", "parity <3 bytes> <2 bytes>".
#include <cstdio>
#include <random>

#include "nand.h"

namespace {
void hex(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) std::printf("%02x", p[i]);
}
}  // namespace

int main() {
  std::mt19937 g(20);
  uint8_t buf[512], code[3];
  for (int round = 0; round < 200; ++round) {
    for (uint8_t& b : buf) b = static_cast<uint8_t>(g());
    if (round == 0)
      for (uint8_t& b : buf) b = 0xFF;
    if (round == 1)
      for (uint8_t& b : buf) b = 0;
    nand_ecc_calc(buf, code);
    std::printf("calc ");
    hex(buf, 256);
    std::printf(" ");
    hex(code, 3);
    std::printf("\nsector ");
    nand_ecc_sector(buf, code);
    hex(buf, 512);
    std::printf(" ");
    hex(code, 3);
    std::printf("\nparity ");
    nand_ecc_parity(buf, code);
    hex(buf, 3);
    std::printf(" ");
    hex(code, 2);
    std::printf("\n");
  }
  return 0;
}
