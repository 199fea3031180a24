#include "kernel_impl.h"

using namespace kernel;

namespace {

ER activate(ID tskid) {
  TCB* t;
  if (ER er = task_lookup(tskid, true, &t); er != E_OK) return er;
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
