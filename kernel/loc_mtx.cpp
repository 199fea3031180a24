#include "objects.h"

using namespace kernel;

ER loc_mtx(ID mtxid) {
  KSVC_TASK(loc_mtx, 49);
  MTXCB* m;
  if (ER er = obj_lookup(mtx_table, mtxid, &m); er != E_OK) return er;
  if (!in_task_context()) return E_CTX;
  TCB* t = ks.cur;
  if (m->owner == t) return E_ILUSE;
  if (m->q.atr == TA_CEILING && t->bpri < m->q.aux) return E_ILUSE;
  if (!m->owner) {
    mtx_take(m, t);
    return E_OK;
  }
  if (!can_wait()) return E_CTX;
  // Inheritance goes one level: the owner runs at the waiter's priority, and nothing is passed
  // on to the owner of a mutex that the owner itself waits for.
  if (m->q.atr == TA_INHERIT && t->pri < m->owner->pri) change_priority(m->owner, t->pri);
  return wait_current(&m->q, q_prio(&m->q), TTW_MTX, TMO_FEVR);
}
