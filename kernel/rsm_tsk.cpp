/*
 * Takes back one suspension of another task, readying it when none is left and it is not waiting.
 */
#include "kernel_impl.h"

using namespace kernel;

ER rsm_tsk(ID tskid) {
  KSVC_TASK(rsm_tsk, 49);
  if (tskid == TSK_SELF) return E_OBJ;
  TCB* t;
  if (ER er = task_lookup(tskid, false, &t); er != E_OK) return er;
  if (t->state == TS_DORMANT || !(t->state & TS_SUS)) return E_OBJ;
  // Suspensions nest: from suscnt 2 the first call only leaves 1, and the second goes on to clear
  // TS_SUS.
  if (--t->suscnt > 0) return E_OK;
  t->state &= static_cast<uint16_t>(~TS_SUS);
  if (!(t->state & TS_WAI)) {
    make_ready(t);
    dispatch_check();
  }
  return E_OK;
}
