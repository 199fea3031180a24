/*
 * Copies a task's state, priorities, wait details and request counts from its control block into
 * the caller's packet.
 */
#include "kernel_impl.h"

using namespace kernel;

ER ref_tsk(ID tskid, T_RTSK* pk) {
  KSVC_NOCHECK();
  TCB* t;
  if (ER er = task_lookup(tskid, true, &t); er != E_OK) return er;
  // The order of the tests matters: dormant is compared as a whole value, then the run and ready
  // bits are tested; what remains keeps both wait and suspend bits, so a task in both states shows
  // both.
  uint16_t st = t->state;
  if (st == TS_DORMANT) pk->tskstat = TTS_DMT;
  else if (st & TS_RUN) pk->tskstat = TTS_RUN;
  else if (st & TS_RDY) pk->tskstat = TTS_RDY;
  else pk->tskstat = static_cast<uint16_t>(st & (TTS_WAI | TTS_SUS));
  pk->tskpri = t->pri;
  pk->tskbpri = t->bpri;
  if (st & TS_WAI) {
    pk->tskwait = t->ttw;
    // A wait without a queue, or an id hook that is not installed, reports object 0.
    pk->wobjid = static_cast<uint16_t>(t->queue && object_id_of ? object_id_of(t->queue) : 0);
    pk->lefttmo = t->tmo.link.linked()
                      ? static_cast<int32_t>(delta_left(&ks.tmo_queue, &t->tmo)) : 0;
  } else {
    pk->tskwait = 0;
    pk->wobjid = 0;
    pk->lefttmo = -1;
  }
  pk->actcnt = t->actcnt;
  pk->wupcnt = t->wupcnt;
  pk->suscnt = t->suscnt;
  return E_OK;
}
