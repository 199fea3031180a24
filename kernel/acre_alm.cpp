#include "objects.h"

using namespace kernel;

ER_ID acre_alm(const T_CALM* pk_calm) {
  KSVC_TASK(acre_alm, 49);
  ID id = obj_lowest_free(alm_table);
  if (id == 0) return E_NOID;
  ER er = alm_create(&alm_table[id - 1], pk_calm);
  return er == E_OK ? id : er;
}
