/*
 * Polls a fixed pool, popping the head block off its free list.
 */
#include "objects.h"

using namespace kernel;

ER pget_mpf(ID mpfid, VP* p_blk) {
  KSVC_TASK(pget_mpf, 49);
  MPFCB* c;
  if (ER er = obj_lookup(mpf_table, mpfid, &c); er != E_OK) return er;
  if (!c->free) return E_TMOUT;
  uint8_t* blk = c->free;
  const uint32_t next = mpf_link(blk);
  // Link 3 with 16-byte blocks means area + 32; link 0 leaves the list empty.
  c->free = next ? c->area + uint64_t{next - 1} * c->blksz : nullptr;
  --c->nfree;
  *p_blk = blk;
  return E_OK;
}
