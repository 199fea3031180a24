#include "objects.h"

using namespace kernel;

ER del_mpl(ID mplid) {
  KSVC_TASK(del_mpl, 49);
  MPLCB* c;
  if (ER er = obj_lookup(mpl_table, mplid, &c); er != E_OK) return er;
  // The area is forgotten; blocks still out are simply no longer the pool's.
  qhead_delete(&c->q);
  c->area = nullptr;
  c->size = 0;
  c->free_head = MPL_NIL;
  dispatch_check();
  return E_OK;
}
