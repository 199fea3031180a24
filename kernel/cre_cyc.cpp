#include "objects.h"

using namespace kernel;

ER cre_cyc(ID cycid, const T_CCYC* pk_ccyc) {
  KSVC_TASK(cre_cyc, 50);
  TEVCB* c;
  if (ER er = obj_free_slot(cyc_table, cycid, &c); er != E_OK) return er;
  return cyc_create(c, pk_ccyc);
}
