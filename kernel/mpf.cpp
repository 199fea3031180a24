// The fixed-size pool core: creation and the free list.
#include <cstring>

#include "objects.h"

namespace kernel {

uint32_t mpf_link(const uint8_t* blk) {
  uint32_t v;
  std::memcpy(&v, blk, sizeof v);
  return v;
}

void mpf_set_link(uint8_t* blk, uint32_t v) { std::memcpy(blk, &v, sizeof v); }

ER mpf_create(MPFCB* c, const T_CMPF* pk) {
  if (!pk || pk->blkcnt == 0 || pk->blksz == 0 || !pk->mpf) return E_PAR;
  const uint64_t blksz = (uint64_t{pk->blksz} + 3) & ~uint64_t{3};
  if (blksz * pk->blkcnt > 0xFFFFFFFFu) return E_PAR;
  qhead_init(&c->q, WK_MPF, static_cast<uint8_t>(pk->mpfatr & TA_TPRI), 0);
  c->area = static_cast<uint8_t*>(pk->mpf);
  c->blksz = static_cast<uint32_t>(blksz);
  c->nblk = pk->blkcnt;
  c->nfree = pk->blkcnt;
  // Ascending address order: block i links to block i + 1, the last ends the list.
  for (uint32_t i = 0; i < c->nblk; ++i)
    mpf_set_link(c->area + uint64_t{i} * c->blksz, i + 1 < c->nblk ? i + 2 : 0);
  c->free = c->area;
  return E_OK;
}

}  // namespace kernel
