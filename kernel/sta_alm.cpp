/*
 * Starts an alarm; one already running is queued again with the new time.
 */
#include "objects.h"

using namespace kernel;

ER sta_alm(ID almid, RELTIM almtim) {
  KSVC_TASK(sta_alm, 50);
  TEVCB* c;
  if (ER er = obj_lookup(alm_table, almid, &c); er != E_OK) return er;
  if (almtim == 0) return E_PAR;
  tev_start(c, almtim);
  return E_OK;
}
