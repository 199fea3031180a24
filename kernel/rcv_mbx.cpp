/*
 * Receives a mailbox message, from the list head if one is queued, otherwise by waiting without a
 * time-out.
 */
#include "objects.h"

using namespace kernel;

ER rcv_mbx(ID mbxid, T_MSG** ppk_msg) {
  KSVC_TASK(rcv_mbx, 49);
  MBXCB* c;
  if (ER er = obj_lookup(mbx_table, mbxid, &c); er != E_OK) return er;
  if (T_MSG* m = c->head) {
    c->head = m->next;
    // Taking the last message must clear tail too, or it would still point at the message handed
    // out.
    if (!c->head) c->tail = nullptr;
    *ppk_msg = m;
    return E_OK;
  }
  if (!can_wait()) return E_CTX;
  TCB* t = ks.cur;
  ER er = wait_current(&c->q, q_prio(&c->q), TTW_MBX, TMO_FEVR);
  if (er == E_OK) *ppk_msg = reinterpret_cast<T_MSG*>(t->wdata);
  return er;
}
