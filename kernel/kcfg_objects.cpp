// Routines 4 to 12 of the kernel start: the object tables are cleared and stamped with their
// wait-kind codes, then the configuration's static objects are created. Also the mapping from
// a queue head back to its object's id.
#include <algorithm>

#include "kernel_cfg.h"
#include "objects.h"

namespace kernel {

// In these tables slot i holds the object with id i + 1.
SEMCB sem_table[SEM_NUM];
FLGCB flg_table[FLG_NUM];
MTXCB mtx_table[MTX_NUM];
DTQCB dtq_table[DTQ_NUM];
MBXCB mbx_table[MBX_NUM];
MPFCB mpf_table[MPF_NUM];
MPLCB mpl_table[MPL_NUM];
TEVCB cyc_table[CYC_NUM];
TEVCB alm_table[ALM_NUM];

void mutex_install_hooks();
void mpl_install_hooks();

namespace {

template <class CB, size_t N>
ID index_of(const CB (&table)[N], const CB* c) {
  return static_cast<ID>(c - table) + 1;
}

// The stamped kind decides which control block the head is taken to sit in, so a wrong stamp would
// yield a wrong address and id. Heads of other kinds, such as the ready queue, give 0.
ID id_of_queue(const QHead* q) {
  switch (q->wait_kind) {
    case WK_SEM: return index_of(sem_table, container_of(const_cast<QHead*>(q), &SEMCB::q));
    case WK_FLG: return index_of(flg_table, container_of(const_cast<QHead*>(q), &FLGCB::q));
    case WK_MTX: return index_of(mtx_table, container_of(const_cast<QHead*>(q), &MTXCB::q));
    // A data queue has two heads at different offsets, so each needs its own code; both lead to
    // the same id.
    case WK_RDTQ: return index_of(dtq_table, container_of(const_cast<QHead*>(q), &DTQCB::rq));
    case WK_SDTQ: return index_of(dtq_table, container_of(const_cast<QHead*>(q), &DTQCB::sq));
    case WK_MBX: return index_of(mbx_table, container_of(const_cast<QHead*>(q), &MBXCB::q));
    case WK_MPF: return index_of(mpf_table, container_of(const_cast<QHead*>(q), &MPFCB::q));
    case WK_MPL: return index_of(mpl_table, container_of(const_cast<QHead*>(q), &MPLCB::q));
    default: return 0;
  }
}

// A blank queue head of a kind: not existing, empty, its wait-kind code stamped.
void blank(QHead& q, uint16_t kind) {
  q = QHead{};
  // An empty queue links to itself. With the null links left by the clearing, empty() would be
  // false and first_waiter would follow a null pointer.
  q.link.init();
  q.wait_kind = kind;
}

// Creates the kind's static objects in table order; any failure halts the start.
template <class Rec, class CB, size_t N, class Core>
void create_static(std::span<const Rec> recs, CB (&table)[N], Core core) {
  // Set on every call, always to the same function, so the hook is in place before the first
  // static object is created and even when a kind has none.
  object_id_of = id_of_queue;
  for (size_t i = 0; i < recs.size(); ++i) {
    CB* c = nullptr;
    ER er = obj_free_slot(table, recs[i].id, &c);
    // The core runs only when a slot was obtained, so c is not used while null; er then holds the
    // result of whichever step failed.
    if (er == E_OK) er = core(c, &recs[i].pk);
    if (er != E_OK) kernel_halt("\r\nPANIC: initial task creation error %l\r\n");
  }
}

}  // namespace

}  // namespace kernel

using namespace kernel;

void kcfg_create_sems() {
  for (auto& c : sem_table) {
    c = SEMCB{};
    // Stamping has to follow the clearing, which would wipe the code. Every slot gets it,
    // including those without a static object, so an object created there later is recognised too.
    blank(c.q, WK_SEM);
  }
  create_static(kcfg_static_sems, sem_table, sem_create);
}

void kcfg_create_flags() {
  for (auto& c : flg_table) {
    c = FLGCB{};
    blank(c.q, WK_FLG);
    c.lock_holder = nullptr;
  }
  create_static(kcfg_static_flags, flg_table, flg_create);
}

void kcfg_create_dtqs() {
  for (auto& c : dtq_table) {
    c = DTQCB{};
    // Waiting receivers and waiting senders queue separately, each head under its own code.
    blank(c.rq, WK_RDTQ);
    blank(c.sq, WK_SDTQ);
  }
  create_static(kcfg_static_dtqs, dtq_table, dtq_create);
}

void kcfg_create_mbxs() {
  for (auto& c : mbx_table) {
    c = MBXCB{};
    blank(c.q, WK_MBX);
  }
  create_static(kcfg_static_mbxs, mbx_table, mbx_create);
}

void kcfg_create_mtxs() {
  for (auto& c : mtx_table) {
    c = MTXCB{};
    blank(c.q, WK_MTX);
  }
  // The hooks go in after the table is cleared and before the first static mutex exists.
  mutex_install_hooks();
  create_static(kcfg_static_mtxs, mtx_table, mtx_create);
}

void kcfg_create_mpfs() {
  for (auto& c : mpf_table) {
    c = MPFCB{};
    blank(c.q, WK_MPF);
  }
  create_static(kcfg_static_mpfs, mpf_table, mpf_create);
}

void kcfg_create_mpls() {
  for (auto& c : mpl_table) {
    c = MPLCB{};
    blank(c.q, WK_MPL);
    c.lock_holder = nullptr;
  }
  // As with mutexes, the hooks are in place before any static pool is created.
  mpl_install_hooks();
  create_static(kcfg_static_mpls, mpl_table, mpl_create);
}

void kcfg_create_cycs() {
  for (auto& c : cyc_table) {
    c = TEVCB{};
    // Time events have no wait queue to stamp, only a time queue node. Self-linked means not
    // running: linked() tests next != this, so a merely zeroed node would pass for a started
    // handler.
    c.node.link.init();
  }
  create_static(kcfg_static_cycs, cyc_table, cyc_create);
}

// Alarms use the same control block type as cyclic handlers but their own table, so both kinds
// number their ids from 1.
void kcfg_create_alms() {
  for (auto& c : alm_table) {
    c = TEVCB{};
    c.node.link.init();
  }
  create_static(kcfg_static_alms, alm_table, alm_create);
}
