#include "objects.h"

using namespace kernel;

ER_ID acre_mbx(const T_CMBX* pk_cmbx) {
  KSVC_TASK(acre_mbx, 49);
  ID id = obj_lowest_free(mbx_table);
  if (id == 0) return E_NOID;
  ER er = mbx_create(&mbx_table[id - 1], pk_cmbx);
  return er == E_OK ? id : er;
}
