#include "kernel_impl.h"

using namespace kernel;

ER ref_tsk_stk(ID tskid, T_RSTK* pk) {
  KSVC_NOCHECK();
  TCB* t;
  if (ER er = task_lookup(tskid, true, &t); er != E_OK) return er;
  const TaskRecord* r = t->rec;
  // The initial stack pointer sits 12 bytes below the area's end.
  pk->stk = static_cast<char*>(r->isp) + 12 - r->stksz;
  pk->stksz = r->stksz;
  return E_OK;
}
