/*
 * Hands a message to the first waiting receiver, or links it into the mailbox by arrival or by
 * priority. The message itself is linked, not a copy, so its memory stays in use while it is
 * queued.
 */
#include "objects.h"

using namespace kernel;

namespace {
uint16_t msg_pri(const T_MSG* m) { return reinterpret_cast<const T_MSG_PRI*>(m)->msgpri; }
}  // namespace

ER snd_mbx(ID mbxid, T_MSG* pk_msg) {
  KSVC_TASK(snd_mbx, 50);
  MBXCB* c;
  if (ER er = obj_lookup(mbx_table, mbxid, &c); er != E_OK) return er;
  if (!pk_msg) return E_PAR;
  pk_msg->next = nullptr;
  if (TCB* r = first_waiter(&c->q)) {
    r->wdata = reinterpret_cast<VP_INT>(pk_msg);
    wait_release(r, E_OK);
    dispatch_check();
    return E_OK;
  }
  if (!(c->q.atr & TA_MPRI)) {
    if (c->tail) c->tail->next = pk_msg;
    else c->head = pk_msg;
    c->tail = pk_msg;
    return E_OK;
  }
  // Before the first message of a less urgent priority: equal priorities keep arrival order.
  T_MSG** link = &c->head;
  // With 1, 3, 3 queued, a new 3 goes last and a new 2 right after the 1.
  while (*link && msg_pri(*link) <= msg_pri(pk_msg)) {
    link = &(*link)->next;
  }
  pk_msg->next = *link;
  *link = pk_msg;
  if (!pk_msg->next) c->tail = pk_msg;
  ++c->q.stamp;
  return E_OK;
}
