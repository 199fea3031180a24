/*
 * Puts the calling task to sleep, unless a wakeup counted earlier lets it return at once.
 */
#include "kernel_impl.h"

using namespace kernel;

namespace {

ER sleep(TMO tmout) {
  TCB* t = ks.cur;
  if (!t || ks.nest) return E_CTX;
  // With wupcnt at 2, two calls return E_OK and the third waits.
  if (t->wupcnt > 0) {
    --t->wupcnt;
    return E_OK;
  }
  if (tmout == TMO_POL) return E_TMOUT;
  return wait_current(nullptr, false, TTW_SLP, tmout);
}

}  // namespace

ER slp_tsk() {
  KSVC_TASK(slp_tsk, 49);
  return sleep(TMO_FEVR);
}

ER tslp_tsk(TMO tmout) {
  KSVC_TASK(tslp_tsk, 49);
  if (tmout < TMO_FEVR) return E_PAR;
  return sleep(tmout);
}
