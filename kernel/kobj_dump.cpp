// The kernel object dump of the debugger's object browser. The header and the four id lists come
// first, then thirteen sections of {count, records}. Walks along queues run with interrupts
// masked; the rest reads the control blocks as they stand, so one dump may mix instants.
#include "kobj_dump.h"

#include "arch/dram.h"
#include "kernel_cfg.h"
#include "objects.h"

namespace kernel {
extern void (*inh_table[128])(INTNO);
extern void (*exc_table[8])();
}  // namespace kernel

using namespace kernel;

namespace {

// Bytes each slot of a kind may take: its record, its waiting-task ids and its queue entries.
constexpr uint32_t RESERVE[KOBJ_KINDS] = {116, 28, 20, 32, 28, 20, 32, 36, 36, 28};
constexpr uint32_t HEADER_WORDS = 27;

// Interrupts masked for one queue walk, the status word put back after it.
struct MaskedWalk {
  uint32_t saved = arch_cpsr_get();
  MaskedWalk() { arch_cpsr_set(saved | CPSR_I | CPSR_F); }
  ~MaskedWalk() { arch_cpsr_set(saved); }
};

// Code addresses go out without the Thumb bit; a host function's address keeps its low word.
uint32_t code_addr(const void* fn) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn)) & ~1u; }
uint32_t data_addr(const void* p, size_t len = 1) {
  if (p && dram_contains(p, len)) return dram_phys(p);
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
bool dram_phys_contains(uint32_t phys, size_t len) {
  return phys >= DRAM_PHYS_BASE && len <= DRAM_SIZE && phys - DRAM_PHYS_BASE <= DRAM_SIZE - len;
}
uint32_t word_of(VP_INT v) { return static_cast<uint32_t>(static_cast<uintptr_t>(v)); }

// The bytes from the lowest word that is no longer 0xFFFFFFFF up to the top of an area in DRAM.
uint32_t high_water(uint32_t low, uint32_t size) {
  if (!size || !dram_phys_contains(low, size)) return 0;
  const auto* p = static_cast<const uint32_t*>(dram_ptr(low));
  uint32_t i = 0;
  while (i < size / 4 && p[i] == 0xFFFFFFFFu) ++i;
  return size - i * 4;
}

// A bounded writer: a record goes in whole or not at all.
struct Out {
  std::span<uint32_t> buf;
  size_t n = 0;
  bool full = false;
  bool room(size_t words) const { return !full && n + words <= buf.size(); }
  void put(uint32_t w) {
    if (n < buf.size()) buf[n++] = w;
    else full = true;
  }
};

uint8_t object_kind(const QHead* q) {
  switch (q->wait_kind) {
    case WK_SEM: return 5;
    case WK_FLG: return 6;
    case WK_SDTQ: case WK_RDTQ: return 7;
    case WK_MBX: return 8;
    case WK_MTX: return 9;
    case WK_MPF: return 10;
    case WK_MPL: return 11;
    default: return 0;
  }
}

// {count, ids} of a wait queue in queue order; the count goes first, so the ids are gathered.
void waiters(Out& o, const QHead& q) {
  uint32_t ids[TCB_NUM];
  uint32_t n = 0;
  {
    MaskedWalk m;
    for (const QLink* l = q.link.next; l != &q.link && n < TCB_NUM; l = l->next)
      ids[n++] = static_cast<uint32_t>(tid_of(container_of(const_cast<QLink*>(l), &TCB::q)));
  }
  o.put(n);
  for (uint32_t i = 0; i < n; ++i) o.put(ids[i]);
}

template <class Rec>
const Rec* static_rec(std::span<const Rec> recs, size_t index) {
  for (const Rec& r : recs)
    if (r.id == index + 1) return &r;
  return nullptr;
}

bool write_task(Out& o, size_t i) {
  const TCB& t = tcb_table[i];
  if (t.state == 0 || !t.rec) return false;
  const TaskRecord& r = *t.rec;
  const bool dormant = (t.state & TS_DMT) != 0;
  const bool waiting = (t.state & TS_WAI) != 0;
  o.put(static_cast<uint32_t>(i + 1));
  o.put(r.atr);
  o.put(word_of(r.exinf));
  o.put(code_addr(reinterpret_cast<const void*>(r.task)));
  o.put(r.ipri);
  o.put(static_cast<uint32_t>(r.stksz));
  // The initial stack pointer sits 12 bytes below the area's top.
  const auto* area = r.isp ? static_cast<const char*>(r.isp) + 12 - r.stksz : nullptr;
  const uint32_t low = area && dram_contains(area, r.stksz) ? dram_phys(area) : 0;
  o.put(low ? low + static_cast<uint32_t>(r.stksz) : 0);
  o.put(0);  // each task runs on its own host stack: no saved stack pointer on the area
  o.put(high_water(low, static_cast<uint32_t>(r.stksz)));
  o.put(0);
  o.put(code_addr(reinterpret_cast<const void*>(r.texrtn)));
  o.put(&t == ks.cur ? 1u : static_cast<uint32_t>(t.state & 0x0E1F));
  o.put(dormant ? r.ipri : t.pri);
  o.put(dormant ? r.ipri : t.bpri);
  o.put(waiting ? t.ttw : 0);
  const QHead* q = waiting ? t.queue : nullptr;
  o.put(q ? object_kind(q) : 0);
  o.put(q && object_id_of ? static_cast<uint32_t>(object_id_of(q)) : 0);
  uint32_t left = 0;
  {
    MaskedWalk m;
    if (waiting && t.tmo.link.linked()) left = delta_left(&ks.tmo_queue, &t.tmo);
  }
  o.put(left);
  o.put(dormant ? 0 : !(t.state & TS_TEXDIS));
  o.put(t.texptn);
  o.put((t.state >> 13) & 1);
  o.put(t.actcnt);
  o.put(t.wupcnt);
  o.put(t.suscnt);
  const bool flag_wait = waiting && q && q->wait_kind == WK_FLG;
  o.put(flag_wait ? word_of(t.wparam[0]) : 0);
  o.put(flag_wait ? word_of(t.wparam[1]) : 0);
  o.put(waiting && q && q->wait_kind == WK_MPL ? word_of(t.wparam[0]) : 0);
  return true;
}

bool write_sem(Out& o, size_t i) {
  const SEMCB& c = sem_table[i];
  if (!(c.q.state & OBJ_EXISTS)) return false;
  const KCFG_SEM* s = static_rec(kcfg_static_sems, i);
  for (uint32_t w : {static_cast<uint32_t>(i + 1), uint32_t{c.q.atr}, s ? s->pk.isemcnt : 0u,
                     c.max, c.count, 0u})
    o.put(w);
  waiters(o, c.q);
  return true;
}

bool write_flg(Out& o, size_t i) {
  const FLGCB& c = flg_table[i];
  if (!(c.q.state & OBJ_EXISTS)) return false;
  const KCFG_FLG* s = static_rec(kcfg_static_flags, i);
  for (uint32_t w : {static_cast<uint32_t>(i + 1), uint32_t{c.q.atr}, s ? s->pk.iflgptn : 0u,
                     static_cast<uint32_t>(c.pattern)})
    o.put(w);
  waiters(o, c.q);
  return true;
}

bool write_dtq(Out& o, size_t i) {
  const DTQCB& c = dtq_table[i];
  if (!(c.state & OBJ_EXISTS)) return false;
  const KCFG_DTQ* s = static_rec(kcfg_static_dtqs, i);
  for (uint32_t w : {static_cast<uint32_t>(i + 1), uint32_t{c.atr}, s ? s->pk.dtqcnt : 0u,
                     s ? data_addr(s->pk.dtq) : 0u, c.count, 0u})
    o.put(w);
  waiters(o, c.sq);
  waiters(o, c.rq);
  return true;
}

bool write_mbx(Out& o, size_t i) {
  const MBXCB& c = mbx_table[i];
  if (!(c.q.state & OBJ_EXISTS)) return false;
  const KCFG_MBX* s = static_rec(kcfg_static_mbxs, i);
  for (uint32_t w : {static_cast<uint32_t>(i + 1), uint32_t{c.q.atr},
                     s ? static_cast<uint32_t>(s->pk.maxmpri) : 0u, s ? data_addr(s->pk.mprihd) : 0u,
                     0u, 0u})
    o.put(w);
  waiters(o, c.q);
  return true;
}

bool write_mtx(Out& o, size_t i) {
  const MTXCB& c = mtx_table[i];
  if (!(c.q.state & OBJ_EXISTS)) return false;
  for (uint32_t w : {static_cast<uint32_t>(i + 1), uint32_t{c.q.atr}, uint32_t{c.q.aux},
                     static_cast<uint32_t>(tid_of(c.owner))})
    o.put(w);
  waiters(o, c.q);
  return true;
}

bool write_mpf(Out& o, size_t i) {
  const MPFCB& c = mpf_table[i];
  if (!(c.q.state & OBJ_EXISTS)) return false;
  for (uint32_t w : {static_cast<uint32_t>(i + 1), uint32_t{c.q.atr}, c.nblk, c.blksz,
                     data_addr(c.area), c.nblk - c.nfree, 0u})
    o.put(w);
  waiters(o, c.q);
  return true;
}

bool write_mpl(Out& o, size_t i) {
  const MPLCB& c = mpl_table[i];
  if (!(c.q.state & OBJ_EXISTS)) return false;
  for (uint32_t w : {static_cast<uint32_t>(i + 1), uint32_t{c.q.atr}, c.size, data_addr(c.area),
                     0u, 0u, 0u, 0u})
    o.put(w);
  waiters(o, c.q);
  return true;
}

RELTIM tev_time_left(const TEVCB& c) {
  MaskedWalk m;
  return tev_left(&c);
}

bool write_cyc(Out& o, size_t i) {
  const TEVCB& c = cyc_table[i];
  if (!(c.state & OBJ_EXISTS)) return false;
  for (uint32_t w : {static_cast<uint32_t>(i + 1), uint32_t{c.atr}, word_of(c.exinf),
                     code_addr(reinterpret_cast<const void*>(c.hdr)), c.cyctim, c.cycphs,
                     c.node.link.linked() ? 1u : 0u, tev_time_left(c)})
    o.put(w);
  return true;
}

bool write_alm(Out& o, size_t i) {
  const TEVCB& c = alm_table[i];
  if (!(c.state & OBJ_EXISTS)) return false;
  for (uint32_t w : {static_cast<uint32_t>(i + 1), uint32_t{static_cast<uint8_t>(c.atr & ~ALM_KIND)},
                     word_of(c.exinf), code_addr(reinterpret_cast<const void*>(c.hdr)),
                     c.node.link.linked() ? 1u : 0u, tev_time_left(c)})
    o.put(w);
  return true;
}

using writer_fn = bool (*)(Out&, size_t);
constexpr writer_fn WRITERS[KOBJ_KINDS] = {write_task, write_sem, write_flg, write_dtq, write_mbx,
                                           write_mtx, write_mpf, write_mpl, write_cyc, write_alm};
constexpr size_t WORST_WORDS[KOBJ_KINDS] = {27, 6 + 1 + TCB_NUM, 4 + 1 + TCB_NUM,
                                            6 + 2 + 2 * TCB_NUM, 6 + 1 + TCB_NUM,
                                            4 + 1 + TCB_NUM, 7 + 1 + TCB_NUM,
                                            8 + 1 + TCB_NUM, 8, 6};

// A section: its count word, then every slot's record, the count set afterwards.
void section(Out& o, size_t slots, writer_fn writer, size_t worst) {
  const size_t at = o.n;
  o.put(0);
  uint32_t count = 0;
  for (size_t i = 0; i < slots && !o.full; ++i) {
    if (!o.room(worst)) {
      // Room for less than the largest record: try it on a scratch and copy it when it fits.
      uint32_t scratch[6 + 2 + 2 * TCB_NUM];
      Out s{std::span<uint32_t>(scratch)};
      if (!writer(s, i)) continue;
      if (!o.room(s.n)) {
        o.full = true;
        break;
      }
      for (size_t k = 0; k < s.n; ++k) o.put(scratch[k]);
      ++count;
      continue;
    }
    if (writer(o, i)) ++count;
  }
  if (at < o.buf.size()) o.buf[at] = count;
}

// {count, ids} of the tasks or handlers on a time queue, in expiry order.
template <class Pick>
void time_list(Out& o, const QLink& head, Pick pick) {
  uint32_t ids[TCB_NUM + CYC_NUM + ALM_NUM];
  uint32_t n = 0;
  {
    MaskedWalk m;
    for (const QLink* l = head.next; l != &head && n < std::size(ids); l = l->next) {
      const uint32_t id = pick(container_of(const_cast<QLink*>(l), &DeltaNode::link));
      if (id) ids[n++] = id;
    }
  }
  o.put(n);
  for (uint32_t i = 0; i < n; ++i) o.put(ids[i]);
}

template <size_t N>
uint32_t tev_id(const DeltaNode* d, TEVCB (&table)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (&table[i].node == d) return static_cast<uint32_t>(i + 1);
  return 0;
}

}  // namespace

void kobj_kernel_counts(uint16_t slots[KOBJ_KINDS], uint16_t statics[KOBJ_KINDS]) {
  const size_t st[KOBJ_KINDS] = {kcfg_static_tasks.size(), kcfg_static_sems.size(),
                                 kcfg_static_flags.size(), kcfg_static_dtqs.size(),
                                 kcfg_static_mbxs.size(), kcfg_static_mtxs.size(),
                                 kcfg_static_mpfs.size(), kcfg_static_mpls.size(),
                                 kcfg_static_cycs.size(), kcfg_static_alms.size()};
  for (int k = 0; k < KOBJ_KINDS; ++k) {
    slots[k] = static_cast<uint16_t>(kcfg_limits[k]);
    statics[k] = static_cast<uint16_t>(st[k]);
  }
}

size_t kobj_dump_size(const kobj_work& w) {
  size_t size = 124;
  for (int k = 0; k < KOBJ_KINDS; ++k) size += size_t{w.slots[k]} * RESERVE[k] + 4;
  return size + 1640 + 16 * size_t{w.routines} + 4;
}

size_t kobj_dump_fill(const kobj_work& w, std::span<uint32_t> buf) {
  Out o{buf};
  // A control block only exists within the kernel's own tables, whatever the host claims.
  constexpr int LIMITS[KOBJ_KINDS] = {TCB_NUM, SEM_NUM, FLG_NUM, DTQ_NUM, MBX_NUM,
                                      MTX_NUM, MPF_NUM, MPL_NUM, CYC_NUM, ALM_NUM};
  const bool non_task = ks.nest != 0 || ks.cur == nullptr;
  for (uint32_t v : {1u, 1u, 0u, w.stack_size, w.stack_low ? w.stack_low + w.stack_size : 0u, 0u,
                     high_water(w.stack_low, w.stack_size), 0u, 0u, w.hdr_word2, w.hdr_word1})
    o.put(v);
  for (int k = 0; k < KOBJ_KINDS; ++k)
    o.put(w.slots[k] > w.statics[k] ? uint32_t{w.slots[k]} - w.statics[k] : 0);
  o.put(non_task);
  o.put((ks.flags & KS_LOCKED) ? 1 : 0);
  o.put((ks.flags & KS_DDSP) ? 0 : 1);
  o.put(non_task || (ks.flags & (KS_LOCKED | KS_DDSP)) ? 1 : 0);
  uint64_t systim;
  {
    MaskedWalk m;
    systim = ks.systim;
  }
  o.put(static_cast<uint32_t>(systim));
  o.put(static_cast<uint32_t>(systim >> 32));
  // The ready queue, the time-out queue, and the handlers on the time-event queue.
  waiters(o, ks.ready);
  time_list(o, ks.tmo_queue, [](DeltaNode* d) {
    return static_cast<uint32_t>(tid_of(container_of(d, &TCB::tmo)));
  });
  time_list(o, ks.tev_queue, [](DeltaNode* d) { return tev_id(d, cyc_table); });
  time_list(o, ks.tev_queue, [](DeltaNode* d) { return tev_id(d, alm_table); });
  for (int k = 0; k < KOBJ_KINDS; ++k)
    section(o, std::min<size_t>(w.slots[k], static_cast<size_t>(LIMITS[k])), WRITERS[k],
            WORST_WORDS[k]);
  // Interrupt and exception handlers: every slot.
  auto handlers = [&](size_t n, auto addr_of) {
    o.put(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
      o.put(static_cast<uint32_t>(i));
      o.put(0);
      o.put(addr_of(i));
    }
  };
  handlers(128, [](size_t i) { return code_addr(reinterpret_cast<const void*>(inh_table[i])); });
  handlers(8, [](size_t i) { return code_addr(reinterpret_cast<const void*>(exc_table[i])); });
  // The routine table the host pointed at: {value, routine} pairs in DRAM.
  const bool table_ok = w.routines && dram_phys_contains(w.routine_table, size_t{w.routines} * 8);
  const uint32_t* pairs = table_ok ? static_cast<const uint32_t*>(dram_ptr(w.routine_table)) : nullptr;
  const uint32_t n = table_ok ? w.routines : 0;
  o.put(n);
  for (uint32_t i = 0; i < n && o.room(4); ++i) {
    o.put(i);
    o.put(0);
    o.put(pairs[2 * i]);
    o.put(pairs[2 * i + 1] & ~1u);
  }
  return o.n * 4;
}

uint32_t kobj_task_entry(ID tskid) {
  if (!valid_tid(tskid)) return 0;
  const TCB* t = tcb_of(tskid);
  return t->state && t->rec ? code_addr(reinterpret_cast<const void*>(t->rec->task)) : 0;
}
