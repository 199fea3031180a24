#include "objects.h"

using namespace kernel;

ER rel_mpf(ID mpfid, VP blk) {
  KSVC_TASK(rel_mpf, 50);
  MPFCB* c;
  if (ER er = obj_lookup(mpf_table, mpfid, &c); er != E_OK) return er;
  const auto off = reinterpret_cast<uintptr_t>(blk) - reinterpret_cast<uintptr_t>(c->area);
  if (off >= uint64_t{c->nblk} * c->blksz) return E_PAR;
  // Only a block boundary is a block, and a block already free cannot be given back again:
  // either would corrupt the free list.
  if (off % c->blksz != 0) return E_PAR;
  auto* b = static_cast<uint8_t*>(blk);
  for (uint8_t* f = c->free; f;) {
    if (f == b) return E_PAR;
    const uint32_t next = mpf_link(f);
    f = next ? c->area + uint64_t{next - 1} * c->blksz : nullptr;
  }
  if (TCB* t = first_waiter(&c->q)) {
    t->wdata = reinterpret_cast<VP_INT>(blk);
    wait_release(t, E_OK);
    dispatch_check();
    return E_OK;
  }
  mpf_set_link(b, c->free ? static_cast<uint32_t>((c->free - c->area) / c->blksz) + 1 : 0);
  c->free = b;
  ++c->nfree;
  return E_OK;
}
