// MD5 message digest (RFC 1321): fed in pieces of any length.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

struct md5_ctx {
  uint32_t state[4];
  uint64_t bytes;       // message length so far
  uint8_t block[64];    // the partial block
};

void md5_init(md5_ctx* c);
void md5_update(md5_ctx* c, const void* data, size_t len);
// The 16 digest bytes, in order; the context is spent.
std::array<uint8_t, 16> md5_final(md5_ctx* c);
