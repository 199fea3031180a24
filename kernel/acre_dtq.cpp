#include "objects.h"

using namespace kernel;

ER_ID acre_dtq(const T_CDTQ* pk_cdtq) {
  KSVC_TASK(acre_dtq, 49);
  ID id = obj_lowest_free(dtq_table);
  if (id == 0) return E_NOID;
  ER er = dtq_create(&dtq_table[id - 1], pk_cdtq);
  return er == E_OK ? id : er;
}
