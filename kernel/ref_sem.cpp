/*
 * Reports a semaphore's count and the id of its first waiting task, changing neither.
 */
#include "objects.h"

using namespace kernel;

ER ref_sem(ID semid, T_RSEM* pk_rsem) {
  KSVC_NOCHECK();
  SEMCB* c;
  if (ER er = obj_lookup(sem_table, semid, &c); er != E_OK) return er;
  const TCB* w = first_waiter(&c->q);
  pk_rsem->wtskid = static_cast<uint16_t>(tid_of(w));
  pk_rsem->semcnt = c->count;
  return E_OK;
}
