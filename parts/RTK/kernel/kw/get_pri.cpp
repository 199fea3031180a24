/*
 * Reads a task's current priority, resolving TSK_SELF to the running task and refusing absent or
 * dormant tasks.
 */
#include "kernel_impl.h"

using namespace kernel;

ER get_pri(ID tskid, PRI* p_tskpri) {
  KSVC_NOCHECK();
  if (tskid == TSK_SELF) {
    if (!in_task_context()) return E_ID;
    tskid = tid_of(ks.cur);
  }
  if (!valid_tid(tskid)) return E_ID;
  TCB* t = tcb_of(tskid);
  if (t->state == 0) return E_NOEXS;
  if (t->state == TS_DORMANT) return E_OBJ;
  *p_tskpri = t->pri;
  return E_OK;
}
