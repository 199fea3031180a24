#include "objects.h"

using namespace kernel;

ER unl_mtx(ID mtxid) {
  KSVC_TASK(unl_mtx, 49);
  MTXCB* m;
  if (ER er = obj_lookup(mtx_table, mtxid, &m); er != E_OK) return er;
  TCB* t = ks.cur;
  if (!t || m->owner != t) return E_ILUSE;
  mtx_hand_over(m);
  // Back to the base priority, raised again by whatever the mutexes still held ask for.
  mtx_set_priority(t, mtx_raised_priority(t, t->bpri));
  dispatch_check();
  return E_OK;
}
