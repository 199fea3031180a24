// The semaphore core: creation, release and the wait shared by the service forms.
#include "objects.h"

namespace kernel {

ER sem_create(SEMCB* c, const T_CSEM* pk) {
  if (!pk) return E_PAR;
  // A count above the maximum could never be signalled back into range.
  if (pk->isemcnt > pk->maxsem) return E_PAR;
  qhead_init(&c->q, WK_SEM, static_cast<uint8_t>(pk->sematr & TA_TPRI), 0);
  c->count = pk->isemcnt;
  c->max = pk->maxsem;
  return E_OK;
}

ER sem_signal(ID semid) {
  SEMCB* c;
  if (ER er = obj_lookup(sem_table, semid, &c); er != E_OK) return er;
  if (c->count >= c->max) return E_QOVR;
  if (TCB* t = first_waiter(&c->q)) {
    wait_release(t, E_OK);
    dispatch_check();
  } else {
    ++c->count;
  }
  return E_OK;
}

ER sem_wait(ID semid, TMO tmo) {
  SEMCB* c;
  if (ER er = obj_lookup(sem_table, semid, &c); er != E_OK) return er;
  if (c->count > 0) {
    --c->count;
    return E_OK;
  }
  if (tmo == TMO_POL) return E_TMOUT;
  if (!tmo_valid(tmo)) return E_PAR;
  return wait_current(&c->q, q_prio(&c->q), TTW_SEM, tmo);
}

}  // namespace kernel
