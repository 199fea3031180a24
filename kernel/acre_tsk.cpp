#include "kernel_impl.h"

using namespace kernel;

ER_ID acre_tsk(const T_CTSK* pk_ctsk) {
  KSVC_TASK(acre_tsk, 49);
  for (ID id = 1; id <= TCB_NUM; ++id) {
    if (tcb_of(id)->state != 0) continue;
    ER er = task_create(id, pk_ctsk);
    dispatch_check();
    return er == E_OK ? id : er;
  }
  return E_NOID;
}
