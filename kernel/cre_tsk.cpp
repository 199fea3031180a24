#include "kernel_impl.h"

using namespace kernel;

ER cre_tsk(ID tskid, const T_CTSK* pk_ctsk) {
  KSVC_TASK(cre_tsk, 50);
  if (!valid_tid(tskid)) return E_ID;
  ER er = task_create(tskid, pk_ctsk);
  dispatch_check();
  return er;
}
