/*
 * Reports the priority in force, including any raise through mutexes; a dormant task gives E_OBJ.
 */
#include "kernel_impl.h"

using namespace kernel;

ER get_pri(ID tskid, PRI* p_tskpri) {
  KSVC_NOCHECK();
  TCB* t;
  if (ER er = task_lookup(tskid, true, &t); er != E_OK) return er;
  if (t->state == TS_DORMANT) return E_OBJ;
  *p_tskpri = t->pri;
  return E_OK;
}
