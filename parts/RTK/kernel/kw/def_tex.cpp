/*
 * Sets a task's exception routine; a null packet removes it, clears the exception pattern and sets
 * TS_TEXDIS, so no old pattern outlives the routine.
 */
#include "kernel_impl.h"

using namespace kernel;

ER def_tex(ID tskid, const T_DTEX* pk_dtex) {
  KSVC_TASK(def_tex, 50);
  if (tskid == TSK_SELF) {
    if (!in_task_context()) return E_ID;
    tskid = tid_of(ks.cur);
  }
  if (!valid_tid(tskid)) return E_ID;
  TCB* t = tcb_of(tskid);
  if (t->state == 0) return E_NOEXS;
  if (pk_dtex) {
    t->rec->texrtn = pk_dtex->texrtn;
  } else {
    t->rec->texrtn = nullptr;
    t->texptn = 0;
    t->state |= TS_TEXDIS;
  }
  return E_OK;
}
