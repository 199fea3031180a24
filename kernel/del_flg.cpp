/*
 * Deletes the flag's wait queue, then dispatches in case a more urgent task became ready.
 */
#include "objects.h"

using namespace kernel;

ER del_flg(ID flgid) {
  KSVC_TASK(del_flg, 49);
  FLGCB* c;
  if (ER er = obj_lookup(flg_table, flgid, &c); er != E_OK) return er;
  qhead_delete(&c->q);
  dispatch_check();
  return E_OK;
}
