/*
 * Stops the handler's timer event first, then zeroes its block's state.
 */
#include "objects.h"

using namespace kernel;

ER del_cyc(ID cycid) {
  KSVC_TASK(del_cyc, 49);
  TEVCB* c;
  if (ER er = obj_lookup(cyc_table, cycid, &c); er != E_OK) return er;
  tev_stop(c);
  c->state = 0;
  return E_OK;
}
