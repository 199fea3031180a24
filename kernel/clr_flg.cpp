#include "objects.h"

using namespace kernel;

ER clr_flg(ID flgid, FLGPTN clrptn) {
  KSVC_TASK(clr_flg, 50);
  FLGCB* c;
  if (ER er = obj_lookup(flg_table, flgid, &c); er != E_OK) return er;
  c->pattern &= clrptn;
  ++c->q.stamp;
  return E_OK;
}
