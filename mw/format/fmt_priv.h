// What the format module's sources share: the levelled print of the module with the source
// position of a failing step, the module mutex and pool blocks held for a scope.
#pragma once
#include "dsp/iavobj.h"
#include "kernel.h"
#include "mw/mw_util.h"
#include "printk.h"

namespace mw::format {

inline constexpr int MOD_FORMAT = 8;

// Holds a module mutex for a scope.
class MutexLock {
 public:
  explicit MutexLock(ID mtx) : mtx_(mtx) { loc_mtx(mtx_); }
  ~MutexLock() { unl_mtx(mtx_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  ID mtx_;
};

// A block of the middleware's pool (kind 2) held for a scope; `p` null when none was left.
struct PoolBlock {
  void* p = nullptr;
  void* raw = nullptr;
  explicit PoolBlock(uint32_t size) {
    if (mw_mpl_get(mw_get_mpl_id(2), &p, &raw, size) != 0) p = raw = nullptr;
  }
  ~PoolBlock() {
    if (raw) mw_mpl_rel(mw_get_mpl_id(2), raw);
  }
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;
};

}  // namespace mw::format

// Bytes into a decode object's ring at its write position, handed over to the reader; 0 or -1.
int32_t fmt_put_bits(const iavobj_t* o, const uint8_t* bytes, uint32_t n);

#define FMT_FAIL() \
  printk_lvl(::mw::format::MOD_FORMAT, 1, 0, "%s:failed at line %u", __FILE__, __LINE__)
