// Blocks of the cached heap for the shell's records. The pool hands out blocks aligned for the
// chip's 32-bit words; records that hold host pointers need the host's alignment, so each block
// is taken a little larger and the record placed on the next boundary, with the distance back
// to the pool's block kept in the byte before it.
#include <cstdint>

#include "qovsh_priv.h"
#include "sysmem.h"

namespace {
constexpr uintptr_t ALIGN = alignof(std::max_align_t) < 8 ? 8 : alignof(std::max_align_t);
}

void* qovsh_alloc(size_t size) {
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, static_cast<UINT>(size + ALIGN), &blk) != E_OK || !blk) return nullptr;
  const uintptr_t raw = reinterpret_cast<uintptr_t>(blk);
  const uintptr_t at = (raw + ALIGN) & ~(ALIGN - 1);
  reinterpret_cast<uint8_t*>(at)[-1] = static_cast<uint8_t>(at - raw);
  return reinterpret_cast<void*>(at);
}

void qovsh_free(void* p) {
  if (!p) return;
  auto* at = static_cast<uint8_t*>(p);
  rel_mpl(HEAP_MPLID, at - at[-1]);
}
