/*
 * Reports a variable pool's first waiting task and its free space.
 */
#include "objects.h"

using namespace kernel;

ER ref_mpl(ID mplid, T_RMPL* pk_rmpl) {
  KSVC_NOCHECK();
  MPLCB* c;
  if (ER er = obj_lookup(mpl_table, mplid, &c); er != E_OK) return er;
  pk_rmpl->wtskid = static_cast<uint16_t>(tid_of(first_waiter(&c->q)));
  // Both sizes include block headers: a largest block of 64 serves a request of up to 60 bytes.
  mpl_totals(c, &pk_rmpl->fmplsz, &pk_rmpl->fblksz);
  return E_OK;
}
