/*
 * Reports an event flag's current pattern and the id of its first waiting task, changing neither.
 */
#include "objects.h"

using namespace kernel;

ER ref_flg(ID flgid, T_RFLG* pk_rflg) {
  KSVC_NOCHECK();
  FLGCB* c;
  if (ER er = obj_lookup(flg_table, flgid, &c); er != E_OK) return er;
  pk_rflg->wtskid = static_cast<uint16_t>(tid_of(first_waiter(&c->q)));
  pk_rflg->flgptn = c->pattern;
  return E_OK;
}
