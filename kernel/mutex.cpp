// The mutex core: ownership, the held lists of the tasks, priority inheritance and ceilings,
// and the hooks through which the task services reach them.
#include "objects.h"

namespace kernel {

namespace {

bool is_ceiling(const MTXCB* m) { return m->q.atr == TA_CEILING; }
bool is_inherit(const MTXCB* m) { return m->q.atr == TA_INHERIT; }
uint8_t ceiling(const MTXCB* m) { return m->q.aux; }

void held_push(TCB* t, MTXCB* m) {
  m->prev_held = nullptr;
  m->next_held = t->mtx_held;
  if (t->mtx_held) t->mtx_held->prev_held = m;
  t->mtx_held = m;
  t->state |= TS_MTX;
}

}  // namespace

void mtx_held_remove(TCB* t, MTXCB* m) {
  if (m->prev_held) m->prev_held->next_held = m->next_held;
  else t->mtx_held = m->next_held;
  if (m->next_held) m->next_held->prev_held = m->prev_held;
  m->next_held = m->prev_held = nullptr;
  if (!t->mtx_held) t->state &= static_cast<uint16_t>(~TS_MTX);
}

// The most urgent of `pri` and what the mutexes `t` holds ask for: each ceiling mutex's ceiling
// and each inheritance mutex's first waiter.
uint8_t mtx_raised_priority(const TCB* t, uint8_t pri) {
  for (const MTXCB* m = t->mtx_held; m; m = m->next_held) {
    if (is_ceiling(m) && ceiling(m) < pri) pri = ceiling(m);
    if (is_inherit(m)) {
      if (const TCB* w = first_waiter(const_cast<QHead*>(&m->q)); w && w->pri < pri) pri = w->pri;
    }
  }
  return pri;
}

// Moves the task only when its priority really changes.
void mtx_set_priority(TCB* t, uint8_t pri) {
  if (pri != t->pri) change_priority(t, pri);
}

// `t` becomes the owner; a ceiling mutex raises it to the ceiling.
void mtx_take(MTXCB* m, TCB* t) {
  m->owner = t;
  held_push(t, m);
  if (is_ceiling(m) && ceiling(m) < t->pri) change_priority(t, ceiling(m));
}

// The owner gives the mutex up; it passes to the first waiter that may have it (a waiter more
// urgent than a ceiling is sent away with E_ILUSE).
void mtx_hand_over(MTXCB* m) {
  mtx_held_remove(m->owner, m);
  m->owner = nullptr;
  while (TCB* w = first_waiter(&m->q)) {
    if (is_ceiling(m) && w->bpri < ceiling(m)) {
      wait_release(w, E_ILUSE);
      continue;
    }
    wait_release(w, E_OK);
    mtx_take(m, w);
    break;
  }
}

namespace {

void release_all(TCB* t) {
  while (MTXCB* m = t->mtx_held) mtx_hand_over(m);
}

MTXCB* waited_mutex(const TCB* t) {
  if ((t->state & TS_WAI) && t->queue && t->queue->wait_kind == WK_MTX)
    return container_of(t->queue, &MTXCB::q);
  return nullptr;
}

ER check_ceiling(TCB* t, uint8_t pri) {
  for (const MTXCB* m = t->mtx_held; m; m = m->next_held)
    if (is_ceiling(m) && pri < ceiling(m)) return E_ILUSE;
  if (const MTXCB* m = waited_mutex(t); m && is_ceiling(m) && pri < ceiling(m)) return E_ILUSE;
  return E_OK;
}

void priority_changed(TCB* t) {
  change_priority(t, mtx_raised_priority(t, t->bpri));
  if (MTXCB* m = waited_mutex(t); m && is_inherit(m) && m->owner)
    mtx_set_priority(m->owner, mtx_raised_priority(m->owner, m->owner->bpri));
}

}  // namespace

void mutex_install_hooks() {
  mutex_release_all = release_all;
  mutex_check_ceiling = check_ceiling;
  mutex_priority_changed = priority_changed;
}

ER mtx_create(MTXCB* c, const T_CMTX* pk) {
  if (!pk) return E_PAR;
  qhead_init(&c->q, WK_MTX, static_cast<uint8_t>(pk->mtxatr & 0x03),
             static_cast<uint8_t>(pk->ceilpri));
  c->owner = nullptr;
  c->next_held = c->prev_held = nullptr;
  return E_OK;
}

}  // namespace kernel
