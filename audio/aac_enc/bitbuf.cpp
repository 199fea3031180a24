/*
 * Keeps a bit-level ring buffer over bytes owned by the caller, most significant bit first.
 * Writing and reading advance separate positions that wrap from end, the last byte, back to start,
 * while count tracks bits put but not yet taken. An init function must set the positions before
 * bits are put or got.
 */
#include "aac_enc/bitbuf.h"

#include <cstring>

namespace aacenc {

// A start_bit of 10 skips one byte and begins at bit 5 of the next.
void aacenc_core_bw_init(aacenc_core_bw& bw, uint8_t* area, int capacity, int start_bit) {
  bw.start = bw.read = bw.write = area + start_bit / 8;
  bw.end = area + capacity - 1;
  bw.read_bit = bw.write_bit = 7 - (start_bit % 8);
  bw.count = 0;
  bw.size = 8 * capacity - start_bit;
}

void aacenc_sbr_bitbuf_reset(aacenc_core_bw& bw, uint8_t* area, int bytes) {
  bw.start = bw.read = bw.write = area;
  bw.end = area + bytes - 1;
  bw.read_bit = bw.write_bit = 7;
  bw.count = 0;
}

void aacenc_sbr_bitbuf_init(aacenc_core_bw& bw, uint8_t* area, int bytes) {
  aacenc_sbr_bitbuf_reset(bw, area, bytes);
  bw.size = 8 * bytes;
}

int aacenc_sbr_bits_put(aacenc_core_bw& bw, uint32_t value, int n) {
  if (n <= 0) return 0;
  bw.count += n;
  int left = n;
  while (left > 0) {
    // Each pass fills at most the rest of one byte: 12 bits at write_bit 2 go in as 3, 8 and 1.
    const int fit = left < bw.write_bit + 1 ? left : bw.write_bit + 1;
    const uint32_t bits = (value >> (left - fit)) & ((1u << fit) - 1);
    const int shift = bw.write_bit + 1 - fit;
    const uint8_t mask = static_cast<uint8_t>(((1u << fit) - 1) << shift);
    *bw.write = static_cast<uint8_t>((*bw.write & ~mask) | (bits << shift));
    bw.write_bit -= fit;
    left -= fit;
    if (bw.write_bit < 0) {
      bw.write_bit += 8;
      bw.write = bw.write == bw.end ? bw.start : bw.write + 1;
    }
  }
  return n;
}

uint32_t aacenc_sbr_bits_get(aacenc_core_bw& bw, int n) {
  if (n > 24 || n <= 0) return 0;
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    v = (v << 1) | ((*bw.read >> bw.read_bit) & 1u);
    if (--bw.read_bit < 0) {
      bw.read_bit = 7;
      bw.read = bw.read == bw.end ? bw.start : bw.read + 1;
    }
  }
  bw.count -= n;
  return v;
}

// Positions are carried over as offsets into the destination's own storage, which must hold as
// many bytes.
void aacenc_sbr_bitbuf_copy(const aacenc_core_bw& from, aacenc_core_bw& to) {
  uint8_t* base = to.start;
  std::memmove(base, from.start, static_cast<size_t>(from.end - from.start + 1));
  to.end = base + (from.end - from.start);
  to.read = base + (from.read - from.start);
  to.write = base + (from.write - from.start);
  to.read_bit = from.read_bit;
  to.write_bit = from.write_bit;
  to.count = from.count;
  to.size = from.size;
}

}  // namespace aacenc
