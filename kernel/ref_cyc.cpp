/*
 * Reports whether a cyclic handler is started, judged by its time-event queue link, and the time
 * to its next call.
 */
#include "objects.h"

using namespace kernel;

ER ref_cyc(ID cycid, T_RCYC* pk_rcyc) {
  KSVC_NOCHECK();
  TEVCB* c;
  if (ER er = obj_lookup(cyc_table, cycid, &c); er != E_OK) return er;
  pk_rcyc->cycstat = static_cast<uint16_t>(c->node.link.linked() ? TCYC_STA : TCYC_STP);
  pk_rcyc->lefttim = tev_left(c);
  return E_OK;
}
