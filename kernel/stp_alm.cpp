/*
 * Takes an alarm off the time-event queue; one not queued also gives E_OK.
 */
#include "objects.h"

using namespace kernel;

ER stp_alm(ID almid) {
  KSVC_TASK(stp_alm, 49);
  TEVCB* c;
  if (ER er = obj_lookup(alm_table, almid, &c); er != E_OK) return er;
  tev_stop(c);
  return E_OK;
}
