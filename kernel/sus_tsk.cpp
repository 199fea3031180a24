/*
 * Suspends a task, counting nested requests up to 255.
 */
#include "kernel_impl.h"

using namespace kernel;

ER sus_tsk(ID tskid) {
  KSVC_TASK(sus_tsk, 49);
  TCB* t;
  if (ER er = task_lookup(tskid, true, &t); er != E_OK) return er;
  const bool self = t == ks.cur;
  if (t->state == TS_DORMANT) return E_OBJ;
  if (self && (ks.flags & (KS_LOCKED | KS_DDSP))) return E_CTX;
  if (t->suscnt == 255) return E_QOVR;
  ++t->suscnt;
  // A task that is waiting skips this step, keeps TS_WAI and gains TS_SUS beside it.
  if (t->state & TS_RDY) make_non_ready(t);
  t->state = static_cast<uint16_t>((t->state & ~(TS_RDY | TS_RUN)) | TS_SUS);
  dispatch_check();
  return E_OK;
}
