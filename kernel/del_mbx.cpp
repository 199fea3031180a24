#include "objects.h"

using namespace kernel;

ER del_mbx(ID mbxid) {
  KSVC_TASK(del_mbx, 49);
  MBXCB* c;
  if (ER er = obj_lookup(mbx_table, mbxid, &c); er != E_OK) return er;
  // Queued messages are dropped; they belong to their senders.
  c->head = c->tail = nullptr;
  qhead_delete(&c->q);
  dispatch_check();
  return E_OK;
}
