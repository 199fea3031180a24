// The ready queue, the dispatch rule and the dispatcher with its idle loop.
#include "kernel_impl.h"

void (*kernel_switch_hook)(ID new_id, ID old_id) = nullptr;

namespace kernel {

KernelState ks;

void prio_insert(QHead* q, TCB* t) {
  QLink* pos = q->link.next;
  while (pos != &q->link && container_of(pos, &TCB::q)->pri <= t->pri) pos = pos->next;
  q_insert_before(pos, &t->q);
  t->queue = q;
  ++q->stamp;
}

bool q_prio(const QHead* q) {
  switch (q->wait_kind) {
    case WK_READY: return true;
    case WK_MTX: return q->atr != TA_TFIFO;  // priority, inheritance and ceiling mutexes
    case WK_RDTQ: return false;
    default: return (q->atr & TA_TPRI) != 0;
  }
}

void change_priority(TCB* t, uint8_t pri) {
  t->pri = pri;
  QHead* q = t->queue;
  if (!q || !q_prio(q)) return;
  q_remove(&t->q);
  prio_insert(q, t);
  if (q->wait_kind == WK_MPL && pool_waiter_gone) pool_waiter_gone(q);
}

TCB* first_ready() {
  return ks.ready.link.empty() ? nullptr : container_of(ks.ready.link.next, &TCB::q);
}

void make_ready(TCB* t) {
  if (t->state & TS_SUS) {
    t->state = static_cast<uint16_t>((t->state & ~(TS_WAI | TS_DLY | TS_RDY)) | TS_SUS);
    return;
  }
  t->state = static_cast<uint16_t>((t->state & ~(TS_WAI | TS_DLY)) | TS_RDY);
  prio_insert(&ks.ready, t);
}

void make_non_ready(TCB* t) {
  if (t->queue == &ks.ready) {
    q_remove(&t->q);
    t->queue = nullptr;
    ++ks.ready.stamp;
  }
  t->state &= static_cast<uint16_t>(~(TS_RDY | TS_RUN));
}

namespace {

void switch_hook(TCB* next, TCB* old) {
  if (kernel_switch_hook && next != old) kernel_switch_hook(tid_of(next), tid_of(old));
}

// Sleeps until an interrupt has made a task ready.
void idle() {
  while (ks.ready.link.empty()) {
    uint32_t cpsr = arch_cpsr_get();
    arch_cpsr_set(cpsr & ~(CPSR_I | CPSR_F));
    arch_wait_for_interrupt();
    arch_cpsr_set(cpsr);
  }
}

// Hands the CPU to the first ready task. Runs with bit 0 of the state byte set; returns in the
// context of the task that is current then. An ended task (`exiting`) is not saved: its
// context is left for good.
void switch_loop(TCB* old, bool exiting) {
  for (;;) {
    TCB* next = first_ready();
    if (!next) {
      if (old) old->state &= static_cast<uint16_t>(~TS_RUN);
      switch_hook(nullptr, old);
      old = nullptr;
      ks.cur = nullptr;
      idle();
      continue;
    }
    if (old && old != next) old->state &= static_cast<uint16_t>(~TS_RUN);
    next->state |= TS_RUN;
    switch_hook(next, old);
    ks.cur = next;
    if (next->ctx != arch_ctx_self()) {
      if (exiting) arch_ctx_exit_to(next->ctx);
      arch_ctx_switch(next->ctx);
    }
    // An interrupt taken while the CPU changed hands may have readied a more urgent task.
    if (first_ready() == ks.cur) break;
    old = ks.cur;
  }
  ks.flags &= static_cast<uint8_t>(~KS_DSP);
}

}  // namespace

void dispatch_check() {
  if (ks.flags || ks.nest) return;
  if (first_ready() == ks.cur) return;
  ks.flags |= KS_DSP;
  switch_loop(ks.cur, false);
}

void exit_dispatch(TCB* old) {
  ks.flags |= KS_DSP;
  switch_loop(old, true);
  // Only reached when the ended task's own context is chosen again, which cannot happen: a
  // restarted task gets a fresh context.
  arch_halt();
}

// The start routine of every task context: finishes the switch that brought the CPU here, then
// calls the main routine with its extended information.
void task_entry(intptr_t arg) {
  TCB* t = reinterpret_cast<TCB*>(arg);
  if (first_ready() == ks.cur) ks.flags &= static_cast<uint8_t>(~KS_DSP);
  else switch_loop(ks.cur, false);
  t->rec->task(t->rec->exinf);
}

}  // namespace kernel
