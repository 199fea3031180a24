#include "objects.h"

using namespace kernel;

ER_ID acre_mpl(const T_CMPL* pk_cmpl) {
  KSVC_TASK(acre_mpl, 49);
  ID id = obj_lowest_free(mpl_table);
  if (id == 0) return E_NOID;
  ER er = mpl_create(&mpl_table[id - 1], pk_cmpl);
  return er == E_OK ? id : er;
}
