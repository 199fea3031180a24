#include "objects.h"

using namespace kernel;

ER_ID acre_flg(const T_CFLG* pk_cflg) {
  KSVC_TASK(acre_flg, 49);
  ID id = obj_lowest_free(flg_table);
  if (id == 0) return E_NOID;
  ER er = flg_create(&flg_table[id - 1], pk_cflg);
  return er == E_OK ? id : er;
}
