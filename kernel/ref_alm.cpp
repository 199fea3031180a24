/*
 * Reports whether an alarm is started, judged by its link in the time-event queue, and the time
 * left.
 */
#include "objects.h"

using namespace kernel;

ER ref_alm(ID almid, T_RALM* pk_ralm) {
  KSVC_NOCHECK();
  TEVCB* c;
  if (ER er = obj_lookup(alm_table, almid, &c); er != E_OK) return er;
  pk_ralm->almstat = static_cast<uint16_t>(c->node.link.linked() ? TALM_STA : TALM_STP);
  pk_ralm->lefttim = tev_left(c);
  return E_OK;
}
