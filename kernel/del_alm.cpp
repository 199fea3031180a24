#include "objects.h"

using namespace kernel;

ER del_alm(ID almid) {
  KSVC_TASK(del_alm, 49);
  TEVCB* c;
  if (ER er = obj_lookup(alm_table, almid, &c); er != E_OK) return er;
  tev_stop(c);
  c->state = 0;
  return E_OK;
}
