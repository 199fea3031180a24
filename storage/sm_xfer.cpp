// The transfer helpers: copies between a caller's buffer and a DMA transfer area.
#include <cstdint>
#include <cstring>

#include "arch/dram.h"
#include "sm.h"

uint32_t stg_dram_base() { return DRAM_PHYS_BASE; }

namespace {

// One 32-byte block between the caller's side and the transfer area's words. The caller's side
// is read or written in the widest unit its address allows.
void block_in(uint8_t* area, const uint8_t* buf) {
  const auto a = reinterpret_cast<uintptr_t>(buf);
  for (int w = 0; w < 8; ++w) {
    uint32_t word;
    const uint8_t* src = buf + 4 * w;
    if (a % 4 == 0) {
      std::memcpy(&word, src, 4);
    } else if (a % 2 == 0) {
      uint16_t lo, hi;
      std::memcpy(&lo, src, 2);
      std::memcpy(&hi, src + 2, 2);
      word = lo | static_cast<uint32_t>(hi) << 16;
    } else {
      word = src[0] | static_cast<uint32_t>(src[1]) << 8 | static_cast<uint32_t>(src[2]) << 16 |
             static_cast<uint32_t>(src[3]) << 24;
    }
    std::memcpy(area + 4 * w, &word, 4);
  }
}

void block_out(uint8_t* buf, const uint8_t* area) {
  const auto a = reinterpret_cast<uintptr_t>(buf);
  for (int w = 0; w < 8; ++w) {
    uint32_t word;
    std::memcpy(&word, area + 4 * w, 4);
    uint8_t* dst = buf + 4 * w;
    if (a % 4 == 0) {
      std::memcpy(dst, &word, 4);
    } else if (a % 2 == 0) {
      const uint16_t lo = static_cast<uint16_t>(word), hi = static_cast<uint16_t>(word >> 16);
      std::memcpy(dst, &lo, 2);
      std::memcpy(dst + 2, &hi, 2);
    } else {
      for (int b = 0; b < 4; ++b) dst[b] = static_cast<uint8_t>(word >> (8 * b));
    }
  }
}

}  // namespace

void stg_dma_copy_in(void* area, const void* buf, uint32_t len) {
  if (len % 32) {
    std::memcpy(area, buf, len);
    return;
  }
  auto* a = static_cast<uint8_t*>(area);
  const auto* b = static_cast<const uint8_t*>(buf);
  for (uint32_t off = 0; off < len; off += 32) block_in(a + off, b + off);
}

void stg_dma_copy_out(void* buf, const void* area, uint32_t len) {
  if (len % 32) {
    std::memcpy(buf, area, len);
    return;
  }
  auto* b = static_cast<uint8_t*>(buf);
  const auto* a = static_cast<const uint8_t*>(area);
  for (uint32_t off = 0; off < len; off += 32) block_out(b + off, a + off);
}
