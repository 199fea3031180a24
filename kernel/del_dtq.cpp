#include "objects.h"

using namespace kernel;

ER del_dtq(ID dtqid) {
  KSVC_TASK(del_dtq, 49);
  DTQCB* c;
  if (ER er = obj_lookup(dtq_table, dtqid, &c); er != E_OK) return er;
  c->state = 0;
  c->rq.state = c->sq.state = 0;
  // Receivers first, then senders; whatever the ring held is dropped.
  qhead_delete(&c->rq);
  qhead_delete(&c->sq);
  c->count = 0;
  dispatch_check();
  return E_OK;
}
