// What the format module's sources share: the levelled print of the module with the source
// position of a failing step.
#pragma once
#include "dsp/iavobj.h"
#include "kernel.h"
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

}  // namespace mw::format

// Bytes into a decode object's ring at its write position, handed over to the reader; 0 or -1.
int32_t fmt_put_bits(const iavobj_t* o, const uint8_t* bytes, uint32_t n);

#define FMT_FAIL() \
  printk_lvl(::mw::format::MOD_FORMAT, 1, 0, "%s:failed at line %u", __FILE__, __LINE__)
