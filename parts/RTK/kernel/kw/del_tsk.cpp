/*
 * Deletes a task by clearing its state to 0, allowed only when it is dormant.
 */
#include "kernel_impl.h"

using namespace kernel;

ER del_tsk(ID tskid) {
  KSVC_TASK(del_tsk, 49);
  if (!valid_tid(tskid)) return E_ID;
  TCB* t = tcb_of(tskid);
  if (t->state == 0) return E_NOEXS;
  if (t->state != TS_DORMANT) return E_OBJ;
  t->state = 0;
  return E_OK;
}
