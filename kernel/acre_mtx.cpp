#include "objects.h"

using namespace kernel;

ER_ID acre_mtx(const T_CMTX* pk_cmtx) {
  KSVC_TASK(acre_mtx, 49);
  ID id = obj_lowest_free(mtx_table);
  if (id == 0) return E_NOID;
  ER er = mtx_create(&mtx_table[id - 1], pk_cmtx);
  return er == E_OK ? id : er;
}
