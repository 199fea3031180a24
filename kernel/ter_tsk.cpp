/*
 * Ends another task, never the caller; an activation still counted in actcnt starts it again
 * inside task_terminate.
 */
#include "kernel_impl.h"

using namespace kernel;

ER ter_tsk(ID tskid) {
  KSVC_TASK(ter_tsk, 49);
  if (tskid == TSK_SELF || (ks.cur && tskid == tid_of(ks.cur))) return E_ILUSE;
  TCB* t;
  if (ER er = task_lookup(tskid, false, &t); er != E_OK) return er;
  if (t->state == TS_DORMANT) return E_OBJ;
  task_terminate(t);
  dispatch_check();
  return E_OK;
}
