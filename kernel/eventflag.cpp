// The event-flag core: creation, setting with the release of satisfied waiters, and the wait
// shared by the service forms.
#include "objects.h"

namespace kernel {

namespace {

bool satisfied(FLGPTN pattern, FLGPTN waiptn, MODE mode) {
  return (mode & TWF_ORW) ? (pattern & waiptn) != 0 : (pattern & waiptn) == waiptn;
}

}  // namespace

ER flg_create(FLGCB* c, const T_CFLG* pk) {
  if (!pk) return E_PAR;
  qhead_init(&c->q, WK_FLG, static_cast<uint8_t>(pk->flgatr & (TA_TPRI | TA_WMUL | TA_CLR)), 0);
  c->lock_holder = nullptr;
  c->pattern = pk->iflgptn;
  return E_OK;
}

ER flg_set(ID flgid, FLGPTN setptn) {
  FLGCB* c;
  if (ER er = obj_lookup(flg_table, flgid, &c); er != E_OK) return er;
  if (setptn == 0) return E_OK;
  const FLGPTN old = c->pattern;
  c->pattern |= setptn;
  if (c->pattern == old) return E_OK;
  // Every waiter whose condition holds is released, in queue order, with the whole pattern;
  // a clearing flag stops at the first.
  QLink* head = &c->q.link;
  for (QLink* p = head->next; p != head;) {
    TCB* t = container_of(p, &TCB::q);
    p = p->next;
    if (!satisfied(c->pattern, static_cast<FLGPTN>(t->wparam[0]), static_cast<MODE>(t->wparam[1])))
      continue;
    wait_release(t, E_OK);
    t->wparam[0] = static_cast<VP_INT>(c->pattern);
    if (c->q.atr & TA_CLR) {
      c->pattern = 0;
      break;
    }
  }
  ++c->q.stamp;
  dispatch_check();
  return E_OK;
}

ER flg_wait(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn, TMO tmo) {
  FLGCB* c;
  if (ER er = obj_lookup(flg_table, flgid, &c); er != E_OK) return er;
  if (waiptn == 0) return E_PAR;
  if (!(c->q.atr & TA_WMUL) && !c->q.link.empty()) return E_ILUSE;
  if (satisfied(c->pattern, waiptn, wfmode)) {
    if (p_flgptn) *p_flgptn = c->pattern;
    if (c->q.atr & TA_CLR) c->pattern = 0;
    return E_OK;
  }
  if (tmo == TMO_POL) {
    if (p_flgptn) *p_flgptn = c->pattern;
    return E_TMOUT;
  }
  if (!tmo_valid(tmo)) return E_PAR;
  if (!can_wait()) return E_CTX;
  TCB* t = ks.cur;
  t->wparam[0] = static_cast<VP_INT>(waiptn);
  t->wparam[1] = static_cast<VP_INT>(wfmode);
  t->wdata = reinterpret_cast<VP_INT>(&c->pattern);
  ER er = wait_current(&c->q, q_prio(&c->q), TTW_FLG, tmo);
  t->wdata = 0;
  if (p_flgptn) *p_flgptn = static_cast<FLGPTN>(t->wparam[0]);
  return er;
}

}  // namespace kernel
