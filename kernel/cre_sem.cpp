#include "objects.h"

using namespace kernel;

ER cre_sem(ID semid, const T_CSEM* pk_csem) {
  KSVC_TASK(cre_sem, 50);
  SEMCB* c;
  if (ER er = obj_free_slot(sem_table, semid, &c); er != E_OK) return er;
  return sem_create(c, pk_csem);
}
