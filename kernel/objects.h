// Control blocks of the synchronisation, communication and memory objects and of the time-event
// handlers, their tables, and the helpers their services share.
#pragma once
#include "kernel_impl.h"

namespace kernel {

// ---- control blocks ----

struct SEMCB {
  QHead q;
  uint32_t count;
  uint32_t max;
};

// Event flag. q.state bits 0x0001 (scan running), 0x0002 (changed during a scan) and 0x0004
// (internal lock held) belong to the long operations; each of them is one masked step here, so
// they are never seen set between services.
struct FLGCB {
  QHead q;
  TCB* lock_holder;
  FLGPTN pattern;
};

// Mutex: attribute in q.atr, ceiling priority in q.aux.
struct MTXCB {
  QHead q;
  TCB* owner;
  MTXCB* next_held;  // the owner's held list, most recently locked first
  MTXCB* prev_held;
};

struct DTQCB {
  VP_INT* ring;  // dtqcnt words; null when dtqcnt is 0
  VP_INT* last;  // the ring's last element
  VP_INT* rd;    // oldest word
  VP_INT* wr;    // next free word
  uint32_t count;
  uint16_t state;
  uint8_t atr;
  QHead rq;      // receivers, first come first served
  QHead sq;      // senders, ordered by dtqatr
};

struct MBXCB {
  QHead q;
  T_MSG* head;
  T_MSG* tail;
};

// Fixed pool: a free block's first 32-bit word is the number of the next free block plus one
// (0 ends the list), so blocks of any size from 4 bytes hold it.
struct MPFCB {
  QHead q;
  uint8_t* free;
  uint32_t nfree;
  uint8_t* area;
  uint32_t nblk;
  uint32_t blksz;
};

// Variable pool. Free blocks begin with four 32-bit words {next, previous, size, end}, the
// links and the end as offsets from the area start (MPL_NIL for none); an allocated block
// begins with one word holding its size.
inline constexpr uint32_t MPL_NIL = 0xFFFFFFFF;
struct MPLCB {
  QHead q;
  TCB* lock_holder;
  uint32_t free_head;
  uint32_t size;
  uint8_t* area;
};

// Cyclic and alarm handler: the same layout; the attribute byte of an alarm carries ALM_KIND.
inline constexpr uint8_t ALM_KIND = 0x40;
inline constexpr uint8_t TEV_FIRST = 0x01;  // state byte: first expiry after a start pending
struct TEVCB {
  DeltaNode node;  // time-event queue entry
  uint16_t state;
  uint16_t stamp;
  uint8_t atr;
  uint8_t sbyte;
  RELTIM cyctim;
  RELTIM cycphs;
  CYC_FP hdr;
  VP_INT exinf;
};

extern SEMCB sem_table[SEM_NUM];
extern FLGCB flg_table[FLG_NUM];
extern MTXCB mtx_table[MTX_NUM];
extern DTQCB dtq_table[DTQ_NUM];
extern MBXCB mbx_table[MBX_NUM];
extern MPFCB mpf_table[MPF_NUM];
extern MPLCB mpl_table[MPL_NUM];
extern TEVCB cyc_table[CYC_NUM];
extern TEVCB alm_table[ALM_NUM];

// ---- lookups ----

inline uint16_t& obj_state(SEMCB& c) { return c.q.state; }
inline uint16_t& obj_state(FLGCB& c) { return c.q.state; }
inline uint16_t& obj_state(MTXCB& c) { return c.q.state; }
inline uint16_t& obj_state(DTQCB& c) { return c.state; }
inline uint16_t& obj_state(MBXCB& c) { return c.q.state; }
inline uint16_t& obj_state(MPFCB& c) { return c.q.state; }
inline uint16_t& obj_state(MPLCB& c) { return c.q.state; }
inline uint16_t& obj_state(TEVCB& c) { return c.state; }

// The control block of an id: E_ID outside 1..limit, E_NOEXS when it does not exist.
template <class CB, size_t N>
inline ER obj_lookup(CB (&table)[N], ID id, CB** out) {
  if (id < 1 || id > static_cast<ID>(N)) return E_ID;
  CB* c = &table[id - 1];
  if (!(obj_state(*c) & OBJ_EXISTS)) return E_NOEXS;
  *out = c;
  return E_OK;
}

// For cre_: E_ID outside 1..limit, E_OBJ when the id is in use.
template <class CB, size_t N>
inline ER obj_free_slot(CB (&table)[N], ID id, CB** out) {
  if (id < 1 || id > static_cast<ID>(N)) return E_ID;
  CB* c = &table[id - 1];
  if (obj_state(*c) & OBJ_EXISTS) return E_OBJ;
  *out = c;
  return E_OK;
}

// For acre_: the lowest free id, or 0.
template <class CB, size_t N>
inline ID obj_lowest_free(CB (&table)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (!(obj_state(table[i]) & OBJ_EXISTS)) return static_cast<ID>(i + 1);
  return 0;
}

// A fresh queue head of a kind, empty, with the exists bit.
inline void qhead_init(QHead* q, uint16_t kind, uint8_t atr, uint8_t aux) {
  q->link.init();
  q->state = OBJ_EXISTS;
  ++q->stamp;
  q->wait_kind = kind;
  q->atr = atr;
  q->aux = aux;
}

// Deletion: the exists bit goes first, so that no new wait starts; then every waiter is
// released with E_DLT in queue order, and the dispatch check runs once.
inline void qhead_delete(QHead* q) {
  q->state = 0;
  ++q->stamp;
  wait_release_all(q, E_DLT);
}

// A time-out argument: TMO_POL, TMO_FEVR or positive milliseconds.
inline bool tmo_valid(TMO tmo) { return tmo >= TMO_FEVR; }

// ---- creation cores (shared by cre_, acre_ and the configuration's creators) ----

ER sem_create(SEMCB* c, const T_CSEM* pk);
ER flg_create(FLGCB* c, const T_CFLG* pk);
ER mtx_create(MTXCB* c, const T_CMTX* pk);
ER dtq_create(DTQCB* c, const T_CDTQ* pk);
ER mbx_create(MBXCB* c, const T_CMBX* pk);
ER mpf_create(MPFCB* c, const T_CMPF* pk);
ER mpl_create(MPLCB* c, const T_CMPL* pk);
ER cyc_create(TEVCB* c, const T_CCYC* pk);
ER alm_create(TEVCB* c, const T_CALM* pk);

// ---- shared operations ----

// Semaphore release (sig_sem, isig_sem).
ER sem_signal(ID semid);
// Event flag set (set_flg, iset_flg).
ER flg_set(ID flgid, FLGPTN setptn);
// Data-queue sends: `wait` is false for the polling forms.
ER dtq_send(ID dtqid, VP_INT data, bool wait);
ER dtq_force_send(ID dtqid, VP_INT data);
ER dtq_receive(ID dtqid, VP_INT* p_data, TMO tmo);
// Flag wait (wai_flg, pol_flg, twai_flg).
ER flg_wait(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn, TMO tmo);
// Semaphore wait.
ER sem_wait(ID semid, TMO tmo);
// Variable pool allocation: `wait` is false for pget_mpl.
ER mpl_get(ID mplid, UINT blksz, VP* p_blk, bool wait);
// Mutexes: the most urgent of `pri` and what the held mutexes ask for; a priority change that
// moves the task only when the priority differs; taking a mutex; handing it to its next owner.
uint8_t mtx_raised_priority(const TCB* t, uint8_t pri);
void mtx_set_priority(TCB* t, uint8_t pri);
void mtx_take(MTXCB* m, TCB* t);
void mtx_held_remove(TCB* t, MTXCB* m);
void mtx_hand_over(MTXCB* m);
// Fixed pools: a free block's link word.
uint32_t mpf_link(const uint8_t* blk);
void mpf_set_link(uint8_t* blk, uint32_t v);
// Variable pools: release with merging and the service of the waiters; the free totals.
ER mpl_release(MPLCB* c, VP blk);
void mpl_totals(const MPLCB* c, uint32_t* total, uint32_t* largest);
// Time-event handlers: (re)queue with a time, take out.
void tev_start(TEVCB* c, RELTIM t);
void tev_stop(TEVCB* c);
// Time left until the next call, 0 when stopped.
RELTIM tev_left(const TEVCB* c);
// CPU lock and unlock (task and interrupt forms alike); `cpsr` is the status word before the
// calling service masked it. The unlock runs the dispatch check.
void cpu_lock_from(uint32_t cpsr);
void cpu_unlock();

}  // namespace kernel
