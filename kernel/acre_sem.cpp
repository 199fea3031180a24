#include "objects.h"

using namespace kernel;

ER_ID acre_sem(const T_CSEM* pk_csem) {
  KSVC_TASK(acre_sem, 49);
  ID id = obj_lowest_free(sem_table);
  if (id == 0) return E_NOID;
  ER er = sem_create(&sem_table[id - 1], pk_csem);
  return er == E_OK ? id : er;
}
