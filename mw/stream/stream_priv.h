// What the stream implementations share: the module's levelled print, the posting of their
// event words, an implementation mutex held for a scope, and the milliseconds of the system
// clock for the speed watches.
#pragma once
#include <cstdint>

#include "kernel.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "printk.h"

namespace mw::stream {

inline constexpr int MOD_STREAM = 7;

// A failure point: the levelled print of the stream module with the source file and line.
#define STREAM_FAIL() \
  printk_lvl(::mw::stream::MOD_STREAM, 1, 0, "%s:failed at line %u", __FILE__, __LINE__)

// Reports and posts one event word; -1 for the caller's return.
inline int32_t fail_post(uint32_t word, const char* file, unsigned line) {
  printk_lvl(MOD_STREAM, 1, 0, "%s:failed at line %u,param=%x", file, line, word);
  mw_post_event(word);
  return -1;
}
#define STREAM_POST(word) ::mw::stream::fail_post((word), __FILE__, __LINE__)

class MtxLock {
 public:
  explicit MtxLock(ID mtx) : mtx_(mtx), ok_(mtx > 0 && loc_mtx(mtx) == E_OK) {}
  ~MtxLock() {
    if (ok_) unl_mtx(mtx_);
  }
  MtxLock(const MtxLock&) = delete;
  MtxLock& operator=(const MtxLock&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  ID mtx_;
  bool ok_;
};

inline ID make_mutex() {
  const T_CMTX cmtx{0, 0};
  const ER_ID id = acre_mtx(&cmtx);
  return id > 0 ? id : 0;
}

// The system clock's milliseconds, low word.
inline uint32_t now_ms() {
  SYSTIM t{};
  if (get_tim(&t) != E_OK) STREAM_FAIL();
  return t.ltime;
}

// Length of a UTF-16 path, at most `max` units.
inline size_t wlen(const char16_t* s, size_t max) {
  size_t n = 0;
  while (s && n < max && s[n]) ++n;
  return n;
}

// The drive letter of a path as an index (a or A is 0); -1 when it is no letter.
inline int path_drive(const char16_t* path) {
  if (!path) return -1;
  const char16_t c = path[0];
  if (c >= u'a' && c <= u'z') return c - u'a';
  if (c >= u'A' && c <= u'Z') return c - u'A';
  return -1;
}

// Prints the line and posts the word; -1 for the caller's return.
inline int32_t refuse(const char* line, uint32_t word) {
  printk("%s", line);
  mw_post_event(word);
  return -1;
}

// An operation slot that does nothing.
inline int32_t empty_op() { return 0; }

// An implementation's instance table: `count` cleared records, 32-byte aligned, from `pool`;
// null when the pool has no room.
template <class T>
T* take_table(uint32_t count, ID pool, void** raw) {
  void* blk = nullptr;
  if (get_mpl_align_buf(&blk, raw, static_cast<uint32_t>(count * sizeof(T)), 32, pool) != 0 ||
      !blk)
    return nullptr;
  T* t = static_cast<T*>(blk);
  for (uint32_t i = 0; i < count; ++i) t[i] = T{};
  return t;
}

}  // namespace mw::stream
