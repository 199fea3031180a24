// The data-queue core: the ring of words, direct hand-over between senders and receivers, and
// the forced send that drops the oldest word.
#include "objects.h"

namespace kernel {

namespace {

VP_INT* next_pos(const DTQCB* c, VP_INT* p) { return p == c->last ? c->ring : p + 1; }

void ring_put(DTQCB* c, VP_INT data) {
  *c->wr = data;
  c->wr = next_pos(c, c->wr);
  ++c->count;
}

// A waiting receiver takes the word straight, without the ring.
bool hand_to_receiver(DTQCB* c, VP_INT data) {
  TCB* r = first_waiter(&c->rq);
  if (!r) return false;
  r->wdata = data;
  wait_release(r, E_OK);
  dispatch_check();
  return true;
}

}  // namespace

ER dtq_create(DTQCB* c, const T_CDTQ* pk) {
  if (!pk) return E_PAR;
  if (pk->dtqcnt > 0 && !pk->dtq) return E_PAR;
  c->ring = pk->dtqcnt ? static_cast<VP_INT*>(pk->dtq) : nullptr;
  c->last = pk->dtqcnt ? c->ring + (pk->dtqcnt - 1) : nullptr;
  c->rd = c->wr = c->ring;
  c->count = 0;
  c->atr = static_cast<uint8_t>(pk->dtqatr & TA_TPRI);
  qhead_init(&c->rq, WK_RDTQ, TA_TFIFO, 0);
  qhead_init(&c->sq, WK_SDTQ, c->atr, 0);
  c->state = OBJ_EXISTS;
  return E_OK;
}

ER dtq_send(ID dtqid, VP_INT data, bool wait) {
  DTQCB* c;
  if (ER er = obj_lookup(dtq_table, dtqid, &c); er != E_OK) return er;
  if (hand_to_receiver(c, data)) return E_OK;
  const uint32_t capacity = c->ring ? static_cast<uint32_t>(c->last - c->ring) + 1 : 0;
  if (c->count < capacity) {
    ring_put(c, data);
    return E_OK;
  }
  if (!wait) return E_TMOUT;
  if (!can_wait()) return E_CTX;
  ks.cur->wparam[0] = data;
  return wait_current(&c->sq, q_prio(&c->sq), TTW_SDTQ, TMO_FEVR);
}

ER dtq_force_send(ID dtqid, VP_INT data) {
  DTQCB* c;
  if (ER er = obj_lookup(dtq_table, dtqid, &c); er != E_OK) return er;
  if (!c->ring) return E_ILUSE;
  if (hand_to_receiver(c, data)) return E_OK;
  const uint32_t capacity = static_cast<uint32_t>(c->last - c->ring) + 1;
  if (c->count == capacity) {
    // Full: the oldest word is lost.
    c->rd = next_pos(c, c->rd);
    --c->count;
  }
  ring_put(c, data);
  return E_OK;
}

ER dtq_receive(ID dtqid, VP_INT* p_data, TMO tmo) {
  DTQCB* c;
  if (ER er = obj_lookup(dtq_table, dtqid, &c); er != E_OK) return er;
  if (c->count > 0) {
    *p_data = *c->rd;
    c->rd = next_pos(c, c->rd);
    --c->count;
    // The first waiting sender's word enters the ring at once.
    if (TCB* s = first_waiter(&c->sq)) {
      ring_put(c, s->wparam[0]);
      wait_release(s, E_OK);
      dispatch_check();
    }
    return E_OK;
  }
  if (TCB* s = first_waiter(&c->sq)) {
    // A queue without a ring: the sender meets the receiver.
    *p_data = s->wparam[0];
    wait_release(s, E_OK);
    dispatch_check();
    return E_OK;
  }
  if (tmo == TMO_POL) return E_TMOUT;
  if (!tmo_valid(tmo)) return E_PAR;
  if (!can_wait()) return E_CTX;
  TCB* t = ks.cur;
  ER er = wait_current(&c->rq, false, TTW_RDTQ, tmo);
  if (er == E_OK) *p_data = t->wdata;
  return er;
}

}  // namespace kernel
