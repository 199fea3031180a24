#include "kernel_impl.h"

using namespace kernel;

ER chg_pri(ID tskid, PRI tskpri) {
  KSVC_TASK(chg_pri, 51);
  if (tskpri < 0 || tskpri > 255) return E_PAR;
  TCB* t;
  if (ER er = task_lookup(tskid, true, &t); er != E_OK) return er;
  if (t->state == TS_DORMANT) return E_OBJ;
  uint8_t pri = static_cast<uint8_t>(tskpri == TPRI_INI ? t->rec->ipri : tskpri);
  if (mutex_check_ceiling) {
    if (ER er = mutex_check_ceiling(t, pri); er != E_OK) return er;
  }
  ks.flags |= KS_PRICHG;
  t->bpri = pri;
  if (mutex_priority_changed) mutex_priority_changed(t);
  else change_priority(t, pri);
  ks.flags &= static_cast<uint8_t>(~KS_PRICHG);
  dispatch_check();
  return E_OK;
}
