// Bit reader over a circular buffer, and the CRC unit that re-reads protected regions.
#include <cstring>

#include "aacdec_internal.h"

// The end pointer is the last byte itself, not one past it, and at least one byte is assumed so
// that the wrap's modulus is never 0. No bits are available yet.
void aacdec_bits_init(aacdec_bits* b, const uint8_t* buf, int32_t size_bits) {
  int32_t bytes = (size_bits + 7) / 8;
  if (bytes < 1) bytes = 1;
  b->start = buf;
  b->end = buf + bytes - 1;
  b->read = buf;
  b->write = buf;
  b->cache_bits = 0;
  b->write_free = 16;
  b->cache = 0;
  b->write_cache = 0;
  b->overrun = 0;
  b->avail = 0;
  b->consumed = 0;
}

void aacdec_bits_step(const aacdec_bits* b, const uint8_t** p, int32_t n) {
  int64_t size = b->end - b->start + 1;
  int64_t idx = ((*p - b->start) + int64_t{n}) % size;
  // The remainder keeps the sign of a backward step: in 8 bytes, index 1 moved by -3 gives -2,
  // hence 6.
  if (idx < 0) idx += size;
  *p = b->start + idx;
}

void aacdec_bits_skip(aacdec_bits* b, int32_t n) {
  if (n == 0) return;
  if (n > 0) {
    b->avail -= n;
    b->consumed += n;
    // Counts from the top of the 16-bit cache, two bytes before the read position. With 3 bits
    // cached and n = 5, p is 18: the byte at the read position is loaded and 6 of its bits stay
    // unread.
    int64_t p = 16 - int64_t{b->cache_bits} + n;
    aacdec_bits_step(b, &b->read, static_cast<int32_t>(p / 8 - 2));
    b->cache = *b->read;
    aacdec_bits_step(b, &b->read, 1);
    b->cache_bits = static_cast<uint8_t>(8 - p % 8);
  } else {
    int64_t m = -int64_t{n};
    b->avail += static_cast<int32_t>(m);
    b->consumed -= static_cast<int32_t>(m);
    // Going back, 3 cached bits and m = 5 give p = 15: one byte back, with all 8 bits unread
    // again.
    int64_t p = b->cache_bits + m + 7;
    aacdec_bits_step(b, &b->read, static_cast<int32_t>(-(p / 8)));
    b->cache = *b->read;
    aacdec_bits_step(b, &b->read, 1);
    b->cache_bits = static_cast<uint8_t>(p % 8 + 1);
  }
}

// The last piece of a read: at most 8 bits.
static uint32_t get_small(aacdec_bits* b, int n) {
  // Refilling at 8 bits or fewer leaves 8 to 16 in the cache, enough for any n up to 8 without
  // overflowing it.
  if (b->cache_bits <= 8) {
    b->cache = static_cast<uint16_t>((b->cache << 8) | *b->read);
    aacdec_bits_step(b, &b->read, 1);
    b->cache_bits = static_cast<uint8_t>(b->cache_bits + 8);
  }
  b->cache_bits = static_cast<uint8_t>(b->cache_bits - n);
  uint32_t v = (static_cast<uint32_t>(b->cache) >> b->cache_bits) & ((1u << n) - 1);
  b->avail -= n;
  b->consumed += n;
  // The available count includes the cached bits, so a larger cache holds bytes from beyond the
  // stream's end.
  b->overrun = b->cache_bits > b->avail;
  return v;
}

uint32_t aacdec_bits_get(aacdec_bits* b, int n) {
  uint64_t w;
  // The window needs eight bytes without a wrap; otherwise the bytewise path below does the read.
  // Excluding n = 0 avoids a shift by 64.
  if (n >= 1 && n <= 32 && aacdec_bits_window(b, &w)) {
    aacdec_bits_advance(b, n);
    return static_cast<uint32_t>(w >> (64 - n));
  }
  if (b->overrun) {
    // The cache may hold bytes read ahead of the stream's end: reload it from the buffer.
    int c = b->cache_bits;
    // Back and forward by the same amount leaves position and counts unchanged but fetches the
    // bytes again.
    aacdec_bits_skip(b, -c);
    aacdec_bits_skip(b, c);
  }
  uint32_t v = 0;
  // High bits come first: n = 11 reads 8 bits, shifted up by 3, then the last 3.
  while (n > 8) {
    n -= 8;
    v += get_small(b, 8) << n;
  }
  return v + get_small(b, n);
}

// Alignment is relative to the available count saved in the reference: 13 bits consumed since then
// means 3 more are read.
void aacdec_bits_byte_align(aacdec_bits* b, int32_t* reference) {
  int32_t d = *reference - b->avail;
  int32_t r = d % 8;
  if (r != 0) aacdec_bits_get(b, 8 - r);
  *reference = b->avail;
}

void aacdec_bits_copy(aacdec_bits* to, const aacdec_bits* from) { std::memcpy(to, from, sizeof *to); }

// ---- CRC ------------------------------------------------------------------------------------------
static constexpr std::array<uint16_t, 256> make_crc_table() {
  // Entry i is the remainder of byte i shifted through polynomial 0x8005, top bit first; entry 1
  // is 0x8005.
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i << 8;
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? ((c << 1) ^ 0x8005) : (c << 1);
    t[i] = static_cast<uint16_t>(c);
  }
  return t;
}
static constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

const uint16_t* aacdec_crc_table() { return kCrcTable.data(); }
uint16_t aacdec_crc_byte(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>(kCrcTable[(byte ^ (crc >> 8)) & 0xFF] ^ (crc << 8));
}
// Eight of these, top bit first, equal one byte step; the check uses it for lengths that are not
// whole bytes.
uint16_t aacdec_crc_bit(uint16_t crc, unsigned bit) {
  return static_cast<uint16_t>((crc << 1) ^ (((bit ^ (crc >> 15)) & 1) ? 0x8005 : 0));
}

// Every initialised CRC state points at these same five regions, so only one can be in use at a
// time.
static aacdec_crc_region crc_regions[5];

void aacdec_crc_init(aacdec_crc* c) {
  c->active = 0;
  c->region_count = 0;
  c->check = 0;
  c->table = kCrcTable.data();
  for (int i = 0; i < 5; ++i) {
    c->regions[i] = &crc_regions[i];
    std::memset(c->regions[i], 0, sizeof(aacdec_crc_region));
  }
}

int aacdec_crc_region_begin(aacdec_crc* c, const aacdec_bits* b, int32_t requested) {
  if (c->region_count >= 5) return -1;
  int i = c->region_count++;
  aacdec_crc_region* r = c->regions[i];
  r->active = 1;
  r->requested = requested;
  r->actual = 0;
  // The snapshot lets the check read the region again later, so the buffer must still hold those
  // bytes by then.
  aacdec_bits_copy(&r->saved, b);
  return i;
}

void aacdec_crc_region_end(aacdec_crc* c, const aacdec_bits* b, int index) {
  if (index < 0 || index >= 5) return;
  aacdec_crc_region* r = c->regions[index];
  r->active = 0;
  // The length is the drop in available bits, which holds only if none are added while the region
  // is open.
  r->actual = r->saved.avail - b->avail;
}

void aacdec_crc_set_check(aacdec_crc* c, uint16_t check) { c->check = check; }

int32_t aacdec_crc_check(aacdec_crc* c) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < c->region_count; ++i) {
    aacdec_crc_region* r = c->regions[i];
    int32_t actual = r->actual < 0 ? 0 : r->actual;
    // A requested length of 0 or less covers all bits read; a positive one caps them, and any
    // shortfall is fed as zeros. Requesting 192 after reading 100 adds 92 zero bits.
    int32_t n = r->requested <= 0 ? actual : (r->requested < actual ? r->requested : actual);
    aacdec_bits rd;
    aacdec_bits_copy(&rd, &r->saved);
    for (int32_t k = 0; k < n / 8; ++k) crc = aacdec_crc_byte(crc, static_cast<uint8_t>(aacdec_bits_get(&rd, 8)));
    for (int32_t k = 0; k < n % 8; ++k) crc = aacdec_crc_bit(crc, aacdec_bits_get(&rd, 1));
    if (r->requested > actual) {
      int32_t z = r->requested - actual;
      for (int32_t k = 0; k < z / 8; ++k) crc = aacdec_crc_byte(crc, 0);
      for (int32_t k = 0; k < z % 8; ++k) crc = aacdec_crc_bit(crc, 0);
    }
  }
  // Frees the regions for the next round without another init.
  c->region_count = 0;
  return crc == c->check ? 0 : AACDEC_CRC_CHECK_ERROR;
}
