/*
 * Forces another task to end; the caller cannot name itself, and absent or dormant tasks are
 * refused.
 */
#include "kernel_impl.h"

using namespace kernel;

ER ter_tsk(ID tskid) {
  KSVC_TASK(ter_tsk, 49);
  if (tskid == TSK_SELF || (ks.cur && tskid == tid_of(ks.cur))) return E_ILUSE;
  if (!valid_tid(tskid)) return E_ID;
  TCB* t = tcb_of(tskid);
  if (t->state == 0) return E_NOEXS;
  if (t->state == TS_DORMANT) return E_OBJ;
  task_terminate(t);
  dispatch_check();
  return E_OK;
}
