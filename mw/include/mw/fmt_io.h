// Fixed-width integers put into and got from container headers in either byte order: the stream
// family works on any middleware stream (files), the memory family on a cursor inside a memory
// window (headers built or parsed in memory). A small memory stream offers a stream's read, write,
// seek, tell and length over a memory window, or over a file through a block cache, so that the
// parsers' memory getters can read either.
#pragma once
#include <cstdint>

#include "mw/stream.h"

// ---- stream family: 0, or -1 when the stream moves fewer bytes than asked ----
int32_t get_byte(const STREAM_DESC* s, STREAM_CONTEXT* c, uint8_t* out);
int32_t get_le16(const STREAM_DESC* s, STREAM_CONTEXT* c, uint16_t* out);
int32_t get_le32(const STREAM_DESC* s, STREAM_CONTEXT* c, uint32_t* out);
int32_t get_be16(const STREAM_DESC* s, STREAM_CONTEXT* c, uint16_t* out);
int32_t get_be32(const STREAM_DESC* s, STREAM_CONTEXT* c, uint32_t* out);
int32_t get_be64(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t* out);
int32_t put_byte(const STREAM_DESC* s, STREAM_CONTEXT* c, uint8_t v);
int32_t put_le16(const STREAM_DESC* s, STREAM_CONTEXT* c, uint16_t v);
int32_t put_le32(const STREAM_DESC* s, STREAM_CONTEXT* c, uint32_t v);
int32_t put_le64(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t v);
int32_t put_be16(const STREAM_DESC* s, STREAM_CONTEXT* c, uint16_t v);
int32_t put_be32(const STREAM_DESC* s, STREAM_CONTEXT* c, uint32_t v);
int32_t put_be64(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t v);
// n zero bytes in pieces of at most 512; n, or -1 when a piece is short.
int32_t put_zeros(const STREAM_DESC* s, STREAM_CONTEXT* c, int32_t n);

constexpr uint32_t bswap32(uint32_t v) {
  return v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24;
}
constexpr uint64_t bswap64(uint64_t v) {
  return static_cast<uint64_t>(bswap32(static_cast<uint32_t>(v))) << 32 |
         bswap32(static_cast<uint32_t>(v >> 32));
}

// ---- the memory stream ----
// `cursor` refers to the word holding the current address (a file position when `cache` is set).
struct fmt_memstream_t {
  uintptr_t* cursor;
  uintptr_t base;
  uintptr_t limit;
  uint8_t* cache;       // block cache buffer, or null for a plain memory window
  uint64_t cache_pos;   // position of the cached block; ~0 when none is cached
  uint32_t block_size;  // a power of two
  uint32_t cache_valid; // bytes the cached block holds (a block at the end of a file is short)
  const STREAM_DESC* backing;
  STREAM_CONTEXT* backing_ctx;
};

// The five operations, in this order.
struct fmt_memstream_ops_t {
  int32_t (*read)(fmt_memstream_t* m, int32_t n, void* buf);
  int32_t (*write)(fmt_memstream_t* m, int32_t n, const void* buf);
  int32_t (*seek)(fmt_memstream_t* m, int64_t pos, int32_t origin);
  int64_t (*tell)(fmt_memstream_t* m);
  int64_t (*length)(fmt_memstream_t* m);
};
extern const fmt_memstream_ops_t fmt_memstream_ops;

int32_t fmt_memstream_read(fmt_memstream_t* m, int32_t n, void* buf);
int32_t fmt_memstream_write(fmt_memstream_t* m, int32_t n, const void* buf);
int32_t fmt_memstream_seek(fmt_memstream_t* m, int64_t pos, int32_t origin);
int64_t fmt_memstream_tell(fmt_memstream_t* m);
int64_t fmt_memstream_length(fmt_memstream_t* m);

// ---- memory family ----
// Putters: (cursor, window base, window limit, value); advance the cursor by the width; -1 without
// writing when the cursor lies outside [base, limit) or the value does not fit before the limit.
int32_t mem_put_byte(uintptr_t* cur, uintptr_t base, uintptr_t limit, uint8_t v);
int32_t mem_put_le16(uintptr_t* cur, uintptr_t base, uintptr_t limit, uint16_t v);
int32_t mem_put_le32(uintptr_t* cur, uintptr_t base, uintptr_t limit, uint32_t v);
int32_t mem_put_be16(uintptr_t* cur, uintptr_t base, uintptr_t limit, uint16_t v);
int32_t mem_put_be32(uintptr_t* cur, uintptr_t base, uintptr_t limit, uint32_t v);
int32_t mem_put_zeros(uintptr_t* cur, uintptr_t base, uintptr_t limit, uint32_t n);
// Copies n bytes, cut to the room left; the count copied, or -1 with the cursor outside.
int32_t mem_put_buffer(uintptr_t* cur, uintptr_t base, uintptr_t limit, const void* buf,
                       uint32_t n);
// Getters through the memory stream's read: 0, or -1 when fewer bytes come back.
int32_t mem_get_byte(fmt_memstream_t* m, uint8_t* out);
int32_t mem_get_le16(fmt_memstream_t* m, uint16_t* out);
int32_t mem_get_le32(fmt_memstream_t* m, uint32_t* out);
int32_t mem_get_be16(fmt_memstream_t* m, uint16_t* out);
int32_t mem_get_be32(fmt_memstream_t* m, uint32_t* out);
