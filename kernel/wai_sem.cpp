/*
 * Three entries pass sem_wait a timeout of TMO_FEVR, TMO_POL or the caller's choice.
 */
#include "objects.h"

using namespace kernel;

ER wai_sem(ID semid) {
  KSVC_TASK(wai_sem, 49);
  return sem_wait(semid, TMO_FEVR);
}

ER pol_sem(ID semid) {
  KSVC_TASK(pol_sem, 49);
  return sem_wait(semid, TMO_POL);
}

ER twai_sem(ID semid, TMO tmout) {
  KSVC_TASK(twai_sem, 50);
  return sem_wait(semid, tmout);
}
