// The kernel's own records and the primitives its services share: queue links, the ready queue,
// waiting and releasing, the delta-ordered time queues, the dispatcher and the service entry.
#pragma once
#include <cstddef>

#include "arch/cpu.h"
#include "kernel.h"

namespace kernel {

// ---- queues ----

struct QLink {
  QLink* next;
  QLink* prev;
  void init() { next = prev = this; }
  bool empty() const { return next == this; }
  bool linked() const { return next != this; }
};

inline void q_insert_before(QLink* pos, QLink* e) {
  e->next = pos;
  e->prev = pos->prev;
  pos->prev->next = e;
  pos->prev = e;
}
inline void q_remove(QLink* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->init();
}

template <class T, class M>
inline T* container_of(M* member, M T::*field) {
  const auto off = reinterpret_cast<std::ptrdiff_t>(&(static_cast<T*>(nullptr)->*field));
  return reinterpret_cast<T*>(reinterpret_cast<char*>(member) - off);
}

// Bit 0x80 of an object's state word: the object exists.
inline constexpr uint16_t OBJ_EXISTS = 0x80;

// Wait-kind codes of the queue heads, stamped into every control block of a kind at start-up;
// the reference services turn a queue head back into an object id through them.
enum : uint16_t {
  WK_READY = 0x0002,
  WK_SEM = 0x1004,
  WK_FLG = 0x000C,
  WK_MTX = 0x0084,
  WK_SDTQ = 0x0014,
  WK_RDTQ = 0x0024,
  WK_MBX = 0x0044,
  WK_MPF = 0x2004,
  WK_MPL = 0x4004,
};

// The head that begins every object control block: its queue of waiting tasks.
struct QHead {
  QLink link;
  uint16_t state;
  uint16_t stamp;
  uint16_t wait_kind;  // TTW_ code of the object kind, fixed at start-up
  uint8_t atr;
  uint8_t aux;
};

// ---- tasks ----

enum : uint16_t {
  TS_RUN = 0x0001, TS_RDY = 0x0002, TS_WAI = 0x0004, TS_SUS = 0x0008, TS_DMT = 0x0010,
  TS_TRANS = 0x0020, TS_LOCK = 0x0040, TS_MTX = 0x0080, TS_DLY = 0x0100, TS_TEXDIS = 0x1000,
  TS_INS = 0x8000,
};
inline constexpr uint16_t TS_DORMANT = TS_TEXDIS | TS_DMT;

// The creation record every task has: the static table's entry or a RAM record.
struct TaskRecord {
  uint16_t id;
  uint8_t atr;
  uint8_t ipri;
  TASK_FP task;
  VP isp;
  size_t stksz;
  VP_INT exinf;
  TEXRTN_FP texrtn;
};

// An entry of a delta-ordered time queue: its time counts from the expiry of the entry before.
struct DeltaNode {
  QLink link;
  uint32_t rel;
  void (*expire)(DeltaNode* n);
};

struct MTXCB;

struct TCB {
  QLink q;           // the ready queue or a wait queue; self-linked in none
  uint16_t state;
  uint16_t stamp;
  QHead* queue;      // head the task is linked into
  uint8_t pri;       // current priority
  uint8_t bpri;      // base priority
  uint8_t actcnt;
  uint8_t wupcnt;
  uint8_t suscnt;
  ER wercd;          // wait result
  uint16_t texptn;
  uint16_t ttw;      // wait reason while waiting
  DeltaNode tmo;     // time-out queue entry
  arch_ctx* ctx;     // the running incarnation's context
  MTXCB* mtx_held;   // mutexes held, most recent first
  TaskRecord* rec;
  // The kernel's words of the stack top reserve: the wait's parameter and what the releasing
  // side hands over.
  VP_INT wparam[2];
  VP_INT wdata;
};

// ---- kernel state ----

enum : uint8_t { KS_DSP = 0x01, KS_LOCKED = 0x02, KS_DDSP = 0x04, KS_PRICHG = 0x08 };

struct KernelState {
  TCB* cur;
  QHead ready;
  QLink tmo_queue;   // time-outs of waiting tasks
  QLink tev_queue;   // cyclic and alarm handlers
  uint8_t flags;
  uint8_t nest;      // nested non-task contexts
  uint8_t tick_busy;
  uint64_t systim;
  uint32_t lock_mask;  // controller enables saved by the CPU lock
  uint32_t lock_cpsr;  // IRQ/FIQ bits saved by the CPU lock
  int ctx_check;       // context checks on
};

extern KernelState ks;
extern TCB tcb_table[TCB_NUM];

inline bool valid_tid(ID id) { return id >= 1 && id <= TCB_NUM; }
inline TCB* tcb_of(ID id) { return &tcb_table[id - 1]; }
inline ID tid_of(const TCB* t) { return t ? static_cast<ID>(t - tcb_table) + 1 : 0; }
inline bool in_task_context() { return ks.nest == 0 && ks.cur != nullptr; }
// The running task may be switched out: a task context, the CPU not locked, dispatching allowed.
inline bool can_wait() {
  return in_task_context() && !(ks.flags & (KS_LOCKED | KS_DDSP));
}

// ---- service entry ----

// Every service is an interrupt point; its body then runs with IRQ and FIQ masked, and on the
// way out both are unmasked whatever they were before. The unmasking is an interrupt point
// too: an interrupt that became pending during the body (a source enabled, the CPU lock
// released) is taken as the service returns, as the processor takes it once its mask clears.
// While a context is being abandoned the interrupt point does nothing, so the exit never
// throws during an unwinding.
struct SvcSection {
  SvcSection() {
    arch_require_firmware_context("a kernel service");
    arch_interrupt_point();
    arch_cpsr_set(arch_cpsr_get() | CPSR_I | CPSR_F);
  }
  ~SvcSection() noexcept(false) {
    arch_cpsr_set(arch_cpsr_get() & ~(CPSR_I | CPSR_F));
    arch_interrupt_point();
  }
  SvcSection(const SvcSection&) = delete;
  SvcSection& operator=(const SvcSection&) = delete;
};

[[noreturn]] void ctx_check_failed(const char* name, int line);
inline void ctx_check_task(const char* name, int line) {
  if (ks.ctx_check && sns_ctx()) ctx_check_failed(name, line);
}
inline void ctx_check_int(const char* name, int line) {
  if (ks.ctx_check && !sns_ctx()) ctx_check_failed(name, line);
}

}  // namespace kernel

// Opens a checked task-context service; while a context is being abandoned every service
// does nothing.
#define KSVC_TASK(name, line)                  \
  if (arch_ctx_dying()) return E_CTX;          \
  kernel::ctx_check_task(#name, line);         \
  kernel::SvcSection svc_section_
#define KSVC_INT(name, line)                   \
  if (arch_ctx_dying()) return E_CTX;          \
  kernel::ctx_check_int(#name, line);          \
  kernel::SvcSection svc_section_
#define KSVC_NOCHECK()                         \
  if (arch_ctx_dying()) return E_CTX;          \
  kernel::SvcSection svc_section_

namespace kernel {

// ---- ready queue and dispatching ----

void prio_insert(QHead* q, TCB* t);  // behind every task of its own priority
TCB* first_ready();
void make_ready(TCB* t);             // into the ready queue, unless suspended
void make_non_ready(TCB* t);         // out of the ready queue
// Whether a queue keeps its tasks in priority order (else first come first served).
bool q_prio(const QHead* q);
// Sets the current priority and moves the task behind its equals in a priority-ordered queue
// (a variable pool then serves its waiters anew). No dispatch check.
void change_priority(TCB* t, uint8_t pri);
void dispatch_check();
// Switches away from an ended task (not saved) and never returns.
[[noreturn]] void exit_dispatch(TCB* old);

// ---- waiting ----

// Puts the running task into a wait: into `q` (priority-ordered when `prio`), or into no queue
// when q is null; a positive time-out also enters the time-out queue. Runs the dispatcher and
// returns the wait result.
ER wait_current(QHead* q, bool prio, uint16_t ttw, TMO tmo);
// Ends the wait of `t` with the result `er`: out of its wait queue and the time-out queue, ready
// unless suspended. No dispatch check.
void wait_release(TCB* t, ER er);
// Takes a waiting task out of its wait queue and the time-out queue without making it ready.
void wait_cancel(TCB* t);
// Releases every task of a wait queue, in queue order, with the result `er`. No dispatch check.
void wait_release_all(QHead* q, ER er);
inline TCB* first_waiter(QHead* q) {
  return q->link.empty() ? nullptr : container_of(q->link.next, &TCB::q);
}

// ---- time queues ----

void delta_insert(QLink* head, DeltaNode* n, uint32_t t);
void delta_remove(QLink* head, DeltaNode* n);
uint32_t delta_left(QLink* head, const DeltaNode* n);  // time left, this entry included
// Spends one tick on a delta queue: expires the entries due.
void delta_tick(QLink* head);

// ---- tasks ----

// The control block of an existing task; id 0 names the calling task where `self_ok`.
// E_ID for an id out of range (or 0 without a calling task), E_NOEXS for a missing task.
ER task_lookup(ID tskid, bool self_ok, TCB** out);
ER task_create(ID id, const T_CTSK* pk);
void task_start(TCB* t);         // dormant -> ready, on a fresh context
void task_terminate(TCB* t);     // any state but dormant -> dormant (not the running task)
// Hooks of the synchronisation objects, installed by the modules that have them.
extern void (*mutex_release_all)(TCB* t);
extern ER (*mutex_check_ceiling)(TCB* t, uint8_t pri);  // E_ILUSE when a ceiling forbids pri
// The task's base priority changed: sets its current priority (the base raised by the mutexes
// it holds), repositions it, and passes the change on to the owner of an inheritance mutex it
// waits for.
extern void (*mutex_priority_changed)(TCB* t);
extern void (*pool_waiter_gone)(QHead* q);
extern ID (*object_id_of)(const QHead* q);

}  // namespace kernel
