#include "objects.h"

using namespace kernel;

ER sta_cyc(ID cycid) {
  KSVC_TASK(sta_cyc, 49);
  TEVCB* c;
  if (ER er = obj_lookup(cyc_table, cycid, &c); er != E_OK) return er;
  // The phase is not kept: the next call comes one period from now.
  tev_start(c, c->cyctim);
  return E_OK;
}
