#include "kernel_impl.h"

using namespace kernel;

ER def_tex(ID tskid, const T_DTEX* pk_dtex) {
  KSVC_TASK(def_tex, 50);
  TCB* t;
  if (ER er = task_lookup(tskid, true, &t); er != E_OK) return er;
  if (pk_dtex) {
    t->rec->texrtn = pk_dtex->texrtn;
  } else {
    t->rec->texrtn = nullptr;
    t->texptn = 0;
    t->state |= TS_TEXDIS;
  }
  return E_OK;
}
