/*
 * Ends a task's sleep, or counts the wakeup, up to 255, when the task is not in a TTW_SLP wait.
 * The task and interrupt entries share one body.
 */
#include "kernel_impl.h"

using namespace kernel;

namespace {

ER wakeup(ID tskid) {
  if (tskid == TSK_SELF) {
    if (!in_task_context()) return E_ID;
    tskid = tid_of(ks.cur);
  }
  if (!valid_tid(tskid)) return E_ID;
  TCB* t = tcb_of(tskid);
  if (t->state == 0) return E_NOEXS;
  if (t->state == TS_DORMANT) return E_OBJ;
  if ((t->state & TS_WAI) && t->ttw == TTW_SLP) {
    wait_release(t, E_OK);
    dispatch_check();
    return E_OK;
  }
  if (t->wupcnt == 255) return E_QOVR;
  ++t->wupcnt;
  return E_OK;
}

}  // namespace

ER wup_tsk(ID tskid) {
  KSVC_TASK(wup_tsk, 49);
  return wakeup(tskid);
}

ER iwup_tsk(ID tskid) {
  KSVC_INT(iwup_tsk, 49);
  return wakeup(tskid);
}
