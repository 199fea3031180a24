/*
 * Rotates one priority level of the ready queue by taking out its first task and inserting it
 * again by priority.
 */
#include "kernel_impl.h"

using namespace kernel;

ER rot_rdq(PRI tskpri) {
  KSVC_TASK(rot_rdq, 49);
  if (tskpri < 0 || tskpri > 255) return E_PAR;
  // TPRI_SELF means the caller's current priority, not its base one, so it needs a calling task.
  if (tskpri == TPRI_SELF) {
    if (!in_task_context()) return E_PAR;
    tskpri = ks.cur->pri;
  }
  QLink* head = &ks.ready.link;
  for (QLink* p = head->next; p != head; p = p->next) {
    TCB* t = container_of(p, &TCB::q);
    if (t->pri != tskpri) continue;
    // A task holding an object's internal lock keeps its place.
    if (t->state & TS_LOCK) return E_OK;
    q_remove(&t->q);
    prio_insert(&ks.ready, t);
    dispatch_check();
    return E_OK;
  }
  // A level with no ready task is still a success.
  return E_OK;
}
