/*
 * Deletes the wait queue, then drops the pool's pointers; the memory itself is not freed here.
 */
#include "objects.h"

using namespace kernel;

ER del_mpf(ID mpfid) {
  KSVC_TASK(del_mpf, 49);
  MPFCB* c;
  if (ER er = obj_lookup(mpf_table, mpfid, &c); er != E_OK) return er;
  qhead_delete(&c->q);
  c->free = c->area = nullptr;
  c->nfree = 0;
  dispatch_check();
  return E_OK;
}
