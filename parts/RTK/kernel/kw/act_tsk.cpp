/*
 * Activates a task for task and interrupt callers alike. A dormant task with nothing queued is
 * started and a dispatch check follows; otherwise the request is counted, up to 255.
 */
#include "kernel_impl.h"

using namespace kernel;

namespace {

ER activate(ID tskid) {
  if (tskid == TSK_SELF) {
    if (!in_task_context()) return E_ID;
    tskid = tid_of(ks.cur);
  }
  if (!valid_tid(tskid)) return E_ID;
  TCB* t = tcb_of(tskid);
  if (t->state == 0) return E_NOEXS;
  if (t->state == TS_DORMANT && t->actcnt == 0) {
    task_start(t);
    dispatch_check();
    return E_OK;
  }
  if (t->actcnt == 255) return E_QOVR;
  ++t->actcnt;
  return E_OK;
}

}  // namespace

ER act_tsk(ID tskid) {
  KSVC_TASK(act_tsk, 53);
  return activate(tskid);
}

ER iact_tsk(ID tskid) {
  KSVC_INT(iact_tsk, 53);
  return activate(tskid);
}
