/*
 * Computes the reflected CRC-32 with polynomial 0xEDB88320 over memory or a file range, one table
 * lookup per byte. The running value starts at 0xFFFFFFFF, passes through the update step once per
 * chunk, and is inverted once at the end.
 */
#include "crc32.h"

#include <array>

#include "ff.h"
#include "sysmem.h"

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

int64_t crc32_file(FF_FILE* file, uint64_t offset, uint64_t length) {
  constexpr uint32_t STEP = 0x10000;
  void* buf = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&buf, &raw, STEP, CACHE_LINE, 1) != 0) return -1;
  int64_t result = -1;
  if (ff_fseek(file, static_cast<int64_t>(offset), FF_SEEK_SET) == 0) {
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t rest = length;
    while (rest) {
      const uint32_t n = rest < STEP ? static_cast<uint32_t>(rest) : STEP;
      // A short read leaves rest above zero, so the result stays -1 instead of covering part of
      // the range.
      if (ff_fread(buf, 1, n, file) != n) break;
      crc = crc32_update(buf, n, crc);
      rest -= n;
    }
    // A CRC fits in 32 bits, so it can't be mistaken for -1.
    if (rest == 0) result = length ? crc32_final(crc) : 0;
  }
  rel_align_buf(raw, 1);
  return result;
}
