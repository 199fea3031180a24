/*
 * Ends another task's wait with E_RLWAI.
 */
#include "kernel_impl.h"

using namespace kernel;

ER rel_wai(ID tskid) {
  KSVC_TASK(rel_wai, 49);
  if (tskid == TSK_SELF) return E_OBJ;
  TCB* t;
  if (ER er = task_lookup(tskid, false, &t); er != E_OK) return er;
  if (!(t->state & TS_WAI)) return E_OBJ;
  QHead* q = t->queue;
  // Noted before wait_release takes the task off the queue: a large request at the head may have
  // held back smaller ones, which pool_waiter_gone can then serve.
  bool first_pool_waiter = q && q->link.next == &t->q && q->wait_kind == WK_MPL;
  wait_release(t, E_RLWAI);
  if (first_pool_waiter && pool_waiter_gone) pool_waiter_gone(q);
  dispatch_check();
  return E_OK;
}
