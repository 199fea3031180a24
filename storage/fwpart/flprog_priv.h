// What the firmware programming and the firmware update share inside the storage layer.
#pragma once
#include <cstdint>

#include "ff.h"
#include "sysmem.h"

namespace flprog_impl {

// A buffer of the cached heap, given back when it goes out of scope.
class AlignBuf {
 public:
  AlignBuf(uint32_t size, uint32_t align = 32) {
    void* a = nullptr;
    if (size && get_align_buf(&a, &raw_, size, align, 1) >= 0 && a) {
      p_ = static_cast<uint8_t*>(a);
    } else {
      raw_ = nullptr;
    }
  }
  ~AlignBuf() { release(); }
  AlignBuf(const AlignBuf&) = delete;
  AlignBuf& operator=(const AlignBuf&) = delete;
  uint8_t* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the buffer back now: the heap's result.
  int release() {
    if (!raw_) return 0;
    const int r = rel_align_buf(raw_, 1);
    raw_ = nullptr;
    p_ = nullptr;
    return r;
  }

 private:
  void* raw_ = nullptr;
  uint8_t* p_ = nullptr;
};

// Reads exactly `n` bytes at `offset` of the file.
inline bool read_at(FF_FILE* f, uint64_t offset, void* buf, uint32_t n) {
  if (ff_fseek(f, static_cast<int64_t>(offset), FF_SEEK_SET) < 0) return false;
  return n == 0 || ff_fread(buf, 1, n, f) == n;
}

// Hands the first `length` bytes of a firmware partition (`first`, `count`: blocks on NAND,
// sectors on the sector media) to `sink` piece by piece, passing over bad blocks as the
// loaders do. False when a read or the sink fails or the partition ends first.
using PartSink = bool (*)(void* ctx, const uint8_t* p, uint32_t n);
bool read_partition(uint32_t first, uint32_t count, uint32_t length, PartSink sink, void* ctx);

}  // namespace flprog_impl
