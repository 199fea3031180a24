/*
 * Zeroes a task's state, but only from dormant; any other state gives E_OBJ.
 */
#include "kernel_impl.h"

using namespace kernel;

ER del_tsk(ID tskid) {
  KSVC_TASK(del_tsk, 49);
  TCB* t;
  if (ER er = task_lookup(tskid, false, &t); er != E_OK) return er;
  if (t->state != TS_DORMANT) return E_OBJ;
  t->state = 0;
  return E_OK;
}
