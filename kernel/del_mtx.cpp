#include "objects.h"

using namespace kernel;

ER del_mtx(ID mtxid) {
  KSVC_TASK(del_mtx, 49);
  MTXCB* m;
  if (ER er = obj_lookup(mtx_table, mtxid, &m); er != E_OK) return er;
  m->q.state = 0;
  if (TCB* owner = m->owner) {
    // The owner loses the mutex; its priority is raised by the mutexes it still holds, but not
    // first lowered to its base.
    mtx_held_remove(owner, m);
    m->owner = nullptr;
    mtx_set_priority(owner, mtx_raised_priority(owner, owner->pri));
  }
  qhead_delete(&m->q);
  dispatch_check();
  return E_OK;
}
