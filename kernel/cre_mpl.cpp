#include "objects.h"

using namespace kernel;

ER cre_mpl(ID mplid, const T_CMPL* pk_cmpl) {
  KSVC_TASK(cre_mpl, 50);
  MPLCB* c;
  if (ER er = obj_free_slot(mpl_table, mplid, &c); er != E_OK) return er;
  return mpl_create(c, pk_cmpl);
}
