// MD5 (RFC 1321): four rounds of sixteen operations over each 64-byte block, little-endian words.
#include "md5.h"

#include <cstring>

#include "arch/le.h"

namespace {

// The per-operation left rotations and the sine-derived constants, floor(abs(sin(i + 1)) * 2^32).
constexpr uint8_t SHIFT[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                               5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Every count in SHIFT lies between 4 and 23. A count of 0 would shift right by 32, which is
// undefined for a 32-bit value.
uint32_t rotl(uint32_t x, unsigned n) { return x << n | x >> (32 - n); }

void transform(uint32_t st[4], const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = get_le32(block + 4 * i);
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  for (unsigned i = 0; i < 64; ++i) {
    uint32_t f;
    unsigned g;
    // Each group of sixteen steps has its own mixing function and visits all sixteen words once in
    // its own order: step 16 takes word (5 * 16 + 1) % 16 = 1, step 17 word 6.
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    // The old d is kept for a, since d is overwritten next; f already holds the mix of the old b,
    // c and d.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + K[i] + m[g], SHIFT[i]);
    a = t;
  }
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

}  // namespace

void md5_init(md5_ctx* c) {
  c->state[0] = 0x67452301;
  c->state[1] = 0xefcdab89;
  c->state[2] = 0x98badcfe;
  c->state[3] = 0x10325476;
  c->bytes = 0;
}

// Whole blocks are hashed straight from the caller's data; only a remainder of 0 to 63 bytes waits
// in the context, its length being bytes % 64.
void md5_update(md5_ctx* c, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t have = static_cast<size_t>(c->bytes % 64);
  c->bytes += len;
  if (have) {
    const size_t take = len < 64 - have ? len : 64 - have;
    std::memcpy(c->block + have, p, take);
    p += take;
    len -= take;
    have += take;
    // The block is still not full, so returning here keeps the copy at the end from overwriting
    // its start.
    if (have < 64) return;
    transform(c->state, c->block);
  }
  for (; len >= 64; p += 64, len -= 64) transform(c->state, p);
  std::memcpy(c->block, p, len);
}

std::array<uint8_t, 16> md5_final(md5_ctx* c) {
  // Taken before padding, because md5_update also counts the padding bytes.
  const uint64_t bits = c->bytes * 8;
  // A one bit, zeros up to 56 bytes into the last block, then the length in bits.
  static constexpr uint8_t PAD[64] = {0x80};
  const size_t have = static_cast<size_t>(c->bytes % 64);
  // With 3 bytes waiting, 53 are added to reach 56; with 60 waiting, 60 are added to reach 120, in
  // a second block. The most is 64, at 56 waiting, which is the size of PAD.
  md5_update(c, PAD, have < 56 ? 56 - have : 120 - have);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (8 * i));
  // These 8 bytes complete the block, so md5_update transforms it and state is final.
  md5_update(c, len, 8);
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 4; ++i) put_le32(out.data() + 4 * i, c->state[i]);
  return out;
}
