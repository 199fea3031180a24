// Byte-order stream I/O and the memory stream. Each getter reads its bytes with one read and each
// putter writes them with one write, so a short transfer is seen at once and reported.
#include <algorithm>
#include <array>
#include <cstring>

#include "arch/le.h"
#include "fmt_priv.h"
#include "mw/fmt_io.h"

namespace {

// The line number is passed in by the getter, so the log points to the getter that failed and not
// to this helper. A short read counts as a failure, and the stream is not moved back over the
// bytes it did take.
int32_t read_n(const STREAM_DESC* s, STREAM_CONTEXT* c, uint8_t* buf, int32_t n, unsigned line) {
  if (!s || !s->read || s->read(c, n, buf) != n) {
    printk_lvl(mw::format::MOD_FORMAT, 1, 0, "%s:failed at line %u", __FILE__, line);
    return -1;
  }
  return 0;
}

int32_t write_n(const STREAM_DESC* s, STREAM_CONTEXT* c, const uint8_t* buf, int32_t n,
                unsigned line) {
  if (!s || !s->write || s->write(c, n, buf) != n) {
    printk_lvl(mw::format::MOD_FORMAT, 1, 0, "%s:failed at line %u", __FILE__, line);
    return -1;
  }
  return 0;
}

constexpr std::array<uint8_t, 512> zero_block{};

}  // namespace

int32_t get_byte(const STREAM_DESC* s, STREAM_CONTEXT* c, uint8_t* out) {
  uint8_t b[1];
  if (read_n(s, c, b, 1, __LINE__) < 0) return -1;
  *out = b[0];
  return 0;
}
// The value is decoded from a local buffer and stored only after a full read, so a failed call
// leaves the output untouched. The other getters work the same way.
int32_t get_le16(const STREAM_DESC* s, STREAM_CONTEXT* c, uint16_t* out) {
  uint8_t b[2];
  if (read_n(s, c, b, 2, __LINE__) < 0) return -1;
  *out = get_le16(b);
  return 0;
}
int32_t get_le32(const STREAM_DESC* s, STREAM_CONTEXT* c, uint32_t* out) {
  uint8_t b[4];
  if (read_n(s, c, b, 4, __LINE__) < 0) return -1;
  *out = get_le32(b);
  return 0;
}
int32_t get_be16(const STREAM_DESC* s, STREAM_CONTEXT* c, uint16_t* out) {
  uint8_t b[2];
  if (read_n(s, c, b, 2, __LINE__) < 0) return -1;
  *out = get_be16(b);
  return 0;
}
int32_t get_be32(const STREAM_DESC* s, STREAM_CONTEXT* c, uint32_t* out) {
  uint8_t b[4];
  if (read_n(s, c, b, 4, __LINE__) < 0) return -1;
  *out = get_be32(b);
  return 0;
}
int32_t get_be64(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t* out) {
  uint8_t b[8];
  if (read_n(s, c, b, 8, __LINE__) < 0) return -1;
  *out = get_be64(b);
  return 0;
}

int32_t put_byte(const STREAM_DESC* s, STREAM_CONTEXT* c, uint8_t v) {
  const uint8_t b[1] = {v};
  return write_n(s, c, b, 1, __LINE__);
}
int32_t put_le16(const STREAM_DESC* s, STREAM_CONTEXT* c, uint16_t v) {
  uint8_t b[2];
  put_le16(b, v);
  return write_n(s, c, b, 2, __LINE__);
}
int32_t put_le32(const STREAM_DESC* s, STREAM_CONTEXT* c, uint32_t v) {
  uint8_t b[4];
  put_le32(b, v);
  return write_n(s, c, b, 4, __LINE__);
}
// Goes out as two 32-bit writes, low half first. If the second fails, the first four bytes are
// already in the stream.
int32_t put_le64(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t v) {
  if (put_le32(s, c, static_cast<uint32_t>(v)) < 0) return -1;
  return put_le32(s, c, static_cast<uint32_t>(v >> 32));
}
int32_t put_be16(const STREAM_DESC* s, STREAM_CONTEXT* c, uint16_t v) {
  uint8_t b[2];
  put_be16(b, v);
  return write_n(s, c, b, 2, __LINE__);
}
int32_t put_be32(const STREAM_DESC* s, STREAM_CONTEXT* c, uint32_t v) {
  uint8_t b[4];
  put_be32(b, v);
  return write_n(s, c, b, 4, __LINE__);
}
// The high half goes first here, so 0x0000000100000002 is written as 00 00 00 01 00 00 00 02.
int32_t put_be64(const STREAM_DESC* s, STREAM_CONTEXT* c, uint64_t v) {
  if (put_be32(s, c, static_cast<uint32_t>(v >> 32)) < 0) return -1;
  return put_be32(s, c, static_cast<uint32_t>(v));
}
// Returns n on success, not 0 as the other putters do, so callers must test for a negative result
// only when n is not negative.
int32_t put_zeros(const STREAM_DESC* s, STREAM_CONTEXT* c, int32_t n) {
  for (int32_t left = n; left > 0;) {
    // Cuts the run to the size of the zero block: 1200 bytes go out as 512, 512 and 176.
    const int32_t piece = std::min<int32_t>(left, zero_block.size());
    if (write_n(s, c, zero_block.data(), piece, __LINE__) < 0) return -1;
    left -= piece;
  }
  return n;
}

// ---- the memory stream ----

namespace {

// Loads the block holding `pos` into the cache, keeping the backing stream's position.
int32_t load_block(fmt_memstream_t* m, uint64_t block) {
  const STREAM_DESC* s = m->backing;
  if (!s || !s->tell || !s->seek || !s->read) {
    FMT_FAIL();
    return -1;
  }
  const int64_t kept = s->tell(m->backing_ctx);
  if (kept < 0 || s->seek(m->backing_ctx, static_cast<int64_t>(block), 0) < 0) {
    FMT_FAIL();
    return -1;
  }
  const int32_t got = s->read(m->backing_ctx, static_cast<int32_t>(m->block_size), m->cache);
  // The position is put back before the read result is judged, so a failed read does not leave the
  // backing stream moved.
  if (s->seek(m->backing_ctx, kept, 0) < 0 || got < 1) {
    FMT_FAIL();
    // The read may have overwritten part of the cache, so its old tag can't stand. All ones is
    // never a block start for block sizes above 1, which forces a reload.
    m->cache_pos = ~uint64_t{0};
    return -1;
  }
  m->cache_pos = block;
  return got;
}

}  // namespace

// Works in two modes: without a cache the cursor is a memory address and the bytes are copied from
// there; with one, they come block by block from the backing stream. The cursor moves by what was
// copied, and a count below n means the window or the data ended.
int32_t fmt_memstream_read(fmt_memstream_t* m, int32_t n, void* buf) {
  if (n <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buf);
  uintptr_t& cur = *m->cursor;
  if (!m->cache) {
    if (cur < m->base || cur >= m->limit) return 0;
    const uint32_t take = static_cast<uint32_t>(std::min<uintptr_t>(n, m->limit - cur));
    std::memcpy(out, reinterpret_cast<const void*>(cur), take);
    cur += take;
    return static_cast<int32_t>(take);
  }
  // With a cache the cursor is a file position; a block read short at the end of the file holds
  // fewer bytes than the block size, and what lies past them is not copied.
  int32_t copied = 0;
  while (copied < n && cur < m->limit) {
    // The mask needs a block size that is a power of two. With 4096, cursor 5000 falls in block
    // 4096 at offset 904.
    const uint64_t block = cur & ~static_cast<uint64_t>(m->block_size - 1);
    int32_t valid = static_cast<int32_t>(m->block_size);
    // A valid count of 0 means nothing has been loaded yet, whatever the position tag says.
    if (block != m->cache_pos || m->cache_valid == 0) {
      valid = load_block(m, block);
      // Blocks copied earlier in this call are not reported, though the cursor has already moved
      // past them.
      if (valid < 0) return -1;
      m->cache_valid = static_cast<uint32_t>(valid);
    }
    valid = static_cast<int32_t>(m->cache_valid);
    const uint32_t in_block = static_cast<uint32_t>(cur - block);
    // The cursor is past the bytes the block really holds. Without this stop the unsigned
    // subtraction below would wrap, or the loop would spin on takes of 0.
    if (in_block >= static_cast<uint32_t>(valid)) break;
    uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(valid) - in_block,
                                       static_cast<uint32_t>(n - copied));
    take = static_cast<uint32_t>(std::min<uintptr_t>(take, m->limit - cur));
    std::memcpy(out + copied, m->cache + in_block, take);
    copied += static_cast<int32_t>(take);
    cur += take;
  }
  return copied;
}

// The cursor is used as a memory address, so this needs a stream without a cache. A write that
// crosses the limit is cut short and returns the smaller count, while one that starts at the limit
// returns -1, even for n = 0.
int32_t fmt_memstream_write(fmt_memstream_t* m, int32_t n, const void* buf) {
  uintptr_t& cur = *m->cursor;
  if (cur < m->base || cur >= m->limit) return -1;
  if (n <= 0) return 0;
  const uint32_t take = static_cast<uint32_t>(std::min<uintptr_t>(n, m->limit - cur));
  std::memcpy(reinterpret_cast<void*>(cur), buf, take);
  cur += take;
  return static_cast<int32_t>(take);
}

// Origin 2 counts backwards from the limit: in a window of 1000 to 1500, pos 100 lands on 1400. An
// unknown origin goes to the base. A target outside the window is clamped and still returns 0, so
// only fmt_memstream_tell shows where the cursor ended up.
int32_t fmt_memstream_seek(fmt_memstream_t* m, int64_t pos, int32_t origin) {
  const int64_t base = static_cast<int64_t>(m->base);
  const int64_t limit = static_cast<int64_t>(m->limit);
  int64_t at = base;
  switch (origin) {
    case 0: at = base + pos; break;
    case 1: at = static_cast<int64_t>(*m->cursor) + pos; break;
    case 2: at = limit - pos; break;
    default: break;
  }
  *m->cursor = static_cast<uintptr_t>(std::clamp(at, base, limit));
  return 0;
}

int64_t fmt_memstream_tell(fmt_memstream_t* m) {
  return static_cast<int64_t>(*m->cursor - m->base);
}
// This is the size of the window, not the number of bytes written so far.
int64_t fmt_memstream_length(fmt_memstream_t* m) { return static_cast<int64_t>(m->limit - m->base); }

// The entries are matched by position, so their order must follow the fields of
// fmt_memstream_ops_t.
const fmt_memstream_ops_t fmt_memstream_ops = {
    fmt_memstream_read, fmt_memstream_write, fmt_memstream_seek,
    fmt_memstream_tell, fmt_memstream_length,
};

// ---- memory family ----

namespace {

// Room for `width` bytes at the cursor; logs and refuses otherwise.
bool mem_room(const uintptr_t* cur, uintptr_t base, uintptr_t limit, uint32_t width) {
  // The subtraction comes last because it would wrap with the cursor past the limit. Comparing the
  // room left, rather than cursor plus width, also avoids overflow at high addresses.
  if (*cur < base || *cur >= limit || limit - *cur < width) {
    printk_lvl(mw::format::MOD_FORMAT, 1, 0, "mem_put: cursor 0x%lx window [0x%lx, 0x%lx) %u",
               static_cast<unsigned long>(*cur), static_cast<unsigned long>(base),
               static_cast<unsigned long>(limit), width);
    return false;
  }
  return true;
}

// N is taken from the array's size, so the width checked and the width copied can't differ. The
// value is written whole or not at all, and the cursor moves only on success.
template <int N>
int32_t mem_put(uintptr_t* cur, uintptr_t base, uintptr_t limit, const uint8_t (&b)[N]) {
  if (!mem_room(cur, base, limit, N)) return -1;
  std::memcpy(reinterpret_cast<void*>(*cur), b, N);
  *cur += N;
  return 0;
}

}  // namespace

int32_t mem_put_byte(uintptr_t* cur, uintptr_t base, uintptr_t limit, uint8_t v) {
  const uint8_t b[1] = {v};
  return mem_put(cur, base, limit, b);
}
int32_t mem_put_le16(uintptr_t* cur, uintptr_t base, uintptr_t limit, uint16_t v) {
  uint8_t b[2];
  put_le16(b, v);
  return mem_put(cur, base, limit, b);
}
int32_t mem_put_le32(uintptr_t* cur, uintptr_t base, uintptr_t limit, uint32_t v) {
  uint8_t b[4];
  put_le32(b, v);
  return mem_put(cur, base, limit, b);
}
int32_t mem_put_be16(uintptr_t* cur, uintptr_t base, uintptr_t limit, uint16_t v) {
  uint8_t b[2];
  put_be16(b, v);
  return mem_put(cur, base, limit, b);
}
int32_t mem_put_be32(uintptr_t* cur, uintptr_t base, uintptr_t limit, uint32_t v) {
  uint8_t b[4];
  put_be32(b, v);
  return mem_put(cur, base, limit, b);
}
int32_t mem_put_zeros(uintptr_t* cur, uintptr_t base, uintptr_t limit, uint32_t n) {
  // Comes before the room check, which refuses a cursor at the limit; an empty fill there still
  // succeeds.
  if (n == 0) return 0;
  if (!mem_room(cur, base, limit, n)) return -1;
  std::memset(reinterpret_cast<void*>(*cur), 0, n);
  *cur += n;
  return 0;
}
// Unlike the fixed-width putters, this copies what fits and returns that count: 16 bytes with room
// for 10 return 10. Callers that need all of it must compare the result with n.
int32_t mem_put_buffer(uintptr_t* cur, uintptr_t base, uintptr_t limit, const void* buf,
                       uint32_t n) {
  if (*cur < base || *cur >= limit) {
    FMT_FAIL();
    return -1;
  }
  const uint32_t take = static_cast<uint32_t>(std::min<uintptr_t>(n, limit - *cur));
  std::memcpy(reinterpret_cast<void*>(*cur), buf, take);
  *cur += take;
  return static_cast<int32_t>(take);
}

namespace {

// A short read fails, but the cursor has already passed the bytes that were there: a four-byte get
// with three left returns -1 and leaves the cursor at the limit.
template <int N>
int32_t mem_get(fmt_memstream_t* m, uint8_t (&b)[N]) {
  if (fmt_memstream_read(m, N, b) != N) {
    FMT_FAIL();
    return -1;
  }
  return 0;
}

}  // namespace

int32_t mem_get_byte(fmt_memstream_t* m, uint8_t* out) {
  uint8_t b[1];
  if (mem_get(m, b) < 0) return -1;
  *out = b[0];
  return 0;
}
int32_t mem_get_le16(fmt_memstream_t* m, uint16_t* out) {
  uint8_t b[2];
  if (mem_get(m, b) < 0) return -1;
  *out = get_le16(b);
  return 0;
}
int32_t mem_get_le32(fmt_memstream_t* m, uint32_t* out) {
  uint8_t b[4];
  if (mem_get(m, b) < 0) return -1;
  *out = get_le32(b);
  return 0;
}
int32_t mem_get_be16(fmt_memstream_t* m, uint16_t* out) {
  uint8_t b[2];
  if (mem_get(m, b) < 0) return -1;
  *out = get_be16(b);
  return 0;
}
// The first byte is the most significant, so 00 00 01 02 gives 258.
int32_t mem_get_be32(fmt_memstream_t* m, uint32_t* out) {
  uint8_t b[4];
  if (mem_get(m, b) < 0) return -1;
  *out = get_be32(b);
  return 0;
}
