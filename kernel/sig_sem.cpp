/*
 * Both entries signal through sem_signal and differ only in their guard.
 */
#include "objects.h"

using namespace kernel;

ER sig_sem(ID semid) {
  KSVC_TASK(sig_sem, 49);
  return sem_signal(semid);
}

ER isig_sem(ID semid) {
  KSVC_INT(isig_sem, 49);
  return sem_signal(semid);
}
