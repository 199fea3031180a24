// Waiting and releasing, and the delta-ordered time queues.
#include "kernel_impl.h"

namespace kernel {

void delta_insert(QLink* head, DeltaNode* n, uint32_t t) {
  QLink* pos = head->next;
  // Entries due at the same moment expire in insertion order.
  while (pos != head) {
    DeltaNode* e = container_of(pos, &DeltaNode::link);
    if (e->rel > t) {
      e->rel -= t;
      break;
    }
    t -= e->rel;
    pos = pos->next;
  }
  n->rel = t;
  q_insert_before(pos, &n->link);
}

void delta_remove(QLink* head, DeltaNode* n) {
  if (!n->link.linked()) return;
  if (n->link.next != head) container_of(n->link.next, &DeltaNode::link)->rel += n->rel;
  q_remove(&n->link);
}

uint32_t delta_left(QLink* head, const DeltaNode* n) {
  uint32_t sum = 0;
  for (QLink* p = head->next; p != head; p = p->next) {
    const DeltaNode* e = container_of(p, &DeltaNode::link);
    sum += e->rel;
    if (e == n) break;
  }
  return sum;
}

void delta_tick(QLink* head) {
  while (!head->empty()) {
    DeltaNode* e = container_of(head->next, &DeltaNode::link);
    if (e->rel >= 1) {
      --e->rel;
      return;
    }
    q_remove(&e->link);
    e->expire(e);
  }
}

namespace {

void timeout_expired(DeltaNode* n) {
  TCB* t = container_of(n, &TCB::tmo);
  wait_release(t, (t->state & TS_DLY) ? E_OK : E_TMOUT);
}

}  // namespace

ER wait_current(QHead* q, bool prio, uint16_t ttw, TMO tmo) {
  // A wait needs a task that can be switched out.
  if (ks.nest || !ks.cur || (ks.flags & (KS_LOCKED | KS_DDSP))) return E_CTX;
  TCB* t = ks.cur;
  make_non_ready(t);
  t->state = static_cast<uint16_t>((t->state & ~(TS_RDY | TS_RUN)) | TS_WAI |
                                   (ttw == TTW_DLY ? TS_DLY : 0));
  t->ttw = ttw;
  t->wercd = E_OK;
  if (q) {
    if (prio) {
      prio_insert(q, t);
    } else {
      q_insert_before(&q->link, &t->q);
      t->queue = q;
      ++q->stamp;
    }
  }
  if (tmo > 0 || ttw == TTW_DLY) {
    t->tmo.expire = timeout_expired;
    delta_insert(&ks.tmo_queue, &t->tmo, static_cast<uint32_t>(tmo));
  }
  dispatch_check();
  return t->wercd;
}

void wait_cancel(TCB* t) {
  // A flag waiter always leaves with a pattern: the flag's pattern of this moment, which a
  // satisfying set replaces with the pattern it released.
  if (t->ttw == TTW_FLG && t->wdata)
    t->wparam[0] = static_cast<VP_INT>(*reinterpret_cast<const FLGPTN*>(t->wdata));
  if (t->tmo.link.linked()) delta_remove(&ks.tmo_queue, &t->tmo);
  if (t->queue) {
    q_remove(&t->q);
    ++t->queue->stamp;
    t->queue = nullptr;
  }
  t->ttw = 0;
}

void wait_release(TCB* t, ER er) {
  wait_cancel(t);
  t->wercd = er;
  make_ready(t);
}

void wait_release_all(QHead* q, ER er) {
  while (TCB* t = first_waiter(q)) wait_release(t, er);
}

}  // namespace kernel
