// The CRC-32 of a stretch of an open file.
#include "crc32.h"
#include "ff.h"
#include "sysmem.h"

// Feeds the range through an aligned buffer in 64 KiB steps; the 64-bit result leaves room for -1,
// on a failed buffer, seek or read, beside every CRC value.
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
      if (ff_fread(buf, 1, n, file) != n) break;
      crc = crc32_update(buf, n, crc);
      rest -= n;
    }
    // A short read leaves rest above zero, so result stays -1.
    if (rest == 0) result = length ? crc32_final(crc) : 0;
  }
  rel_align_buf(raw, 1);
  return result;
}
