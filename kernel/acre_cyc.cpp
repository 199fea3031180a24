#include "objects.h"

using namespace kernel;

ER_ID acre_cyc(const T_CCYC* pk_ccyc) {
  KSVC_TASK(acre_cyc, 49);
  ID id = obj_lowest_free(cyc_table);
  if (id == 0) return E_NOID;
  ER er = cyc_create(&cyc_table[id - 1], pk_ccyc);
  return er == E_OK ? id : er;
}
