/*
 * Deletes the semaphore's wait queue before dispatch_check, so any task switch comes last.
 */
#include "objects.h"

using namespace kernel;

ER del_sem(ID semid) {
  KSVC_TASK(del_sem, 49);
  SEMCB* c;
  if (ER er = obj_lookup(sem_table, semid, &c); er != E_OK) return er;
  qhead_delete(&c->q);
  dispatch_check();
  return E_OK;
}
