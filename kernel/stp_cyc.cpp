/*
 * Dequeues a cyclic handler; stopping one that is not queued succeeds too.
 */
#include "objects.h"

using namespace kernel;

ER stp_cyc(ID cycid) {
  KSVC_TASK(stp_cyc, 49);
  TEVCB* c;
  if (ER er = obj_lookup(cyc_table, cycid, &c); er != E_OK) return er;
  tev_stop(c);
  return E_OK;
}
