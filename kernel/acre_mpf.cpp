#include "objects.h"

using namespace kernel;

ER_ID acre_mpf(const T_CMPF* pk_cmpf) {
  KSVC_TASK(acre_mpf, 49);
  ID id = obj_lowest_free(mpf_table);
  if (id == 0) return E_NOID;
  ER er = mpf_create(&mpf_table[id - 1], pk_cmpf);
  return er == E_OK ? id : er;
}
