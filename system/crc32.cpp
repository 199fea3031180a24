/*
 * Computes the CRC-32 with the reflected polynomial 0xEDB88320, one byte at a time through a table
 * built at compile time. Data in pieces starts from 0xFFFFFFFF, passes each result to the next
 * update and is complemented once at the end.
 */
#include "crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = make_table();

}  // namespace

uint32_t crc32_update(const void* buf, size_t len, uint32_t crc) {
  const auto* p = static_cast<const uint8_t*>(buf);
  for (size_t i = 0; i < len; ++i) crc = CRC_TABLE[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t crc32_final(uint32_t crc) { return ~crc; }

uint32_t crc32(const void* buf, size_t len) {
  if (len == 0) return 0;
  return crc32_final(crc32_update(buf, len, 0xFFFFFFFFu));
}
