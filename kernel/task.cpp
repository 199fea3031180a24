// The task core shared by the task services: creation, start, termination and the end of a task
// incarnation.
#include <cstdio>

#include "intc.h"
#include "kernel_impl.h"

namespace kernel {

TCB tcb_table[TCB_NUM];
void (*mutex_release_all)(TCB* t) = nullptr;
ER (*mutex_check_ceiling)(TCB* t, uint8_t pri) = nullptr;
void (*mutex_priority_changed)(TCB* t) = nullptr;
void (*pool_waiter_gone)(QHead* q) = nullptr;
ID (*object_id_of)(const QHead* q) = nullptr;

void task_entry(intptr_t arg);

namespace {

// A task's main routine returned, or the task called ext_tsk: the incarnation ends here, on its
// own context, with its call stack already abandoned.
void task_exit(intptr_t arg) {
  TCB* t = reinterpret_cast<TCB*>(arg);
  arch_cpsr_set(arch_cpsr_get() | CPSR_I | CPSR_F);
  if (ks.flags & KS_LOCKED) {
    // A task that ends inside a locked section gives the interrupt controller's enables back,
    // or every source (the tick included) would stay off for good.
    ks.flags &= static_cast<uint8_t>(~KS_LOCKED);
    intc_restore(ks.lock_mask);
  }
  if (t->mtx_held && mutex_release_all) {
    // No task woken by the release may preempt the ending one.
    uint8_t pri = t->pri;
    t->pri = 0;
    mutex_release_all(t);
    t->pri = pri;
  }
  t->ctx = nullptr;
  if (t->actcnt > 0) {
    --t->actcnt;
    make_non_ready(t);
    t->state = TS_DORMANT;
    task_start(t);
  } else {
    make_non_ready(t);
    t->state = TS_DORMANT;
  }
  exit_dispatch(t);
}

}  // namespace

ER task_lookup(ID tskid, bool self_ok, TCB** out) {
  if (tskid == TSK_SELF && self_ok) {
    if (!in_task_context()) return E_ID;
    tskid = tid_of(ks.cur);
  }
  if (!valid_tid(tskid)) return E_ID;
  TCB* t = tcb_of(tskid);
  if (t->state == 0) return E_NOEXS;
  *out = t;
  return E_OK;
}

ER task_create(ID id, const T_CTSK* pk) {
  if (!pk || !pk->stk || pk->stksz == 0 || pk->itskpri == 0 || pk->itskpri > 255 || !pk->task)
    return E_PAR;
  TCB* t = tcb_of(id);
  if (t->state != 0) return E_OBJ;
  TaskRecord* r = t->rec;
  r->id = static_cast<uint16_t>(id);
  r->atr = static_cast<uint8_t>(pk->tskatr);
  r->ipri = static_cast<uint8_t>(pk->itskpri);
  r->task = pk->task;
  r->isp = static_cast<char*>(pk->stk) + pk->stksz - 12;
  r->stksz = pk->stksz;
  r->exinf = pk->exinf;
  r->texrtn = nullptr;
  t->q.init();
  t->queue = nullptr;
  t->tmo.link.init();
  t->actcnt = 0;
  t->ctx = nullptr;
  t->mtx_held = nullptr;
  t->state = TS_DORMANT;
  if (pk->tskatr & TA_ACT) task_start(t);
  return E_OK;
}

void task_start(TCB* t) {
  TaskRecord* r = t->rec;
  t->pri = t->bpri = r->ipri;
  t->wupcnt = t->suscnt = 0;
  t->texptn = 0;
  t->wercd = E_OK;
  t->ttw = 0;
  t->queue = nullptr;
  t->q.init();
  t->tmo.link.init();
  t->mtx_held = nullptr;
  char label[16];
  std::snprintf(label, sizeof label, "task %u", r->id);
  t->ctx = arch_ctx_new(task_entry, task_exit, reinterpret_cast<intptr_t>(t),
                        CPSR_MODE_SVC, label);
  t->state = TS_TEXDIS | TS_RDY;
  prio_insert(&ks.ready, t);
}

void task_terminate(TCB* t) {
  if (t->tmo.link.linked()) delta_remove(&ks.tmo_queue, &t->tmo);
  QHead* q = t->queue;
  bool first_pool_waiter = q && q != &ks.ready && q->link.next == &t->q;
  if (t->queue) {
    q_remove(&t->q);
    ++t->queue->stamp;
    t->queue = nullptr;
  }
  t->texptn = 0;
  t->state = TS_DORMANT;
  if (t->mtx_held && mutex_release_all) mutex_release_all(t);
  if (first_pool_waiter && pool_waiter_gone && q->wait_kind == WK_MPL) pool_waiter_gone(q);
  if (t->ctx) {
    arch_ctx* c = t->ctx;
    t->ctx = nullptr;
    arch_ctx_kill(c);
  }
  if (t->actcnt > 0) {
    --t->actcnt;
    task_start(t);
  }
}

}  // namespace kernel
