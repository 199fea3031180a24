/*
 * Suspends a task and counts nested requests, up to 255 for one task.
 */
#include "kernel_impl.h"

using namespace kernel;

ER sus_tsk(ID tskid) {
  KSVC_TASK(sus_tsk, 49);
  bool self = tskid == TSK_SELF || (ks.cur && tskid == tid_of(ks.cur));
  if (tskid == TSK_SELF) {
    if (!in_task_context()) return E_ID;
    tskid = tid_of(ks.cur);
  }
  if (!valid_tid(tskid)) return E_ID;
  TCB* t = tcb_of(tskid);
  if (t->state == 0) return E_NOEXS;
  if (t->state == TS_DORMANT) return E_OBJ;
  if (self && (ks.flags & (KS_LOCKED | KS_DDSP))) return E_CTX;
  if (t->suscnt == 255) return E_QOVR;
  ++t->suscnt;
  if (t->state & TS_RDY) make_non_ready(t);
  // The waiting bit is left alone, so a task that was waiting is now both waiting and suspended.
  t->state = static_cast<uint16_t>((t->state & ~(TS_RDY | TS_RUN)) | TS_SUS);
  dispatch_check();
  return E_OK;
}
