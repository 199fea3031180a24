#include "objects.h"

using namespace kernel;

ER cre_flg(ID flgid, const T_CFLG* pk_cflg) {
  KSVC_TASK(cre_flg, 50);
  FLGCB* c;
  if (ER er = obj_free_slot(flg_table, flgid, &c); er != E_OK) return er;
  return flg_create(c, pk_cflg);
}
