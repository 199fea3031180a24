/*
 * Wakes a task sleeping in TTW_SLP, or counts the wakeup for a later sleep to use up.
 */
#include "kernel_impl.h"

using namespace kernel;

namespace {

ER wakeup(ID tskid) {
  TCB* t;
  if (ER er = task_lookup(tskid, true, &t); er != E_OK) return er;
  if (t->state == TS_DORMANT) return E_OBJ;
  if ((t->state & TS_WAI) && t->ttw == TTW_SLP) {
    wait_release(t, E_OK);
    dispatch_check();
    return E_OK;
  }
  // A task waiting for something else also gets here, so its wakeup is kept.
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
