// The variable-size pool core: first-fit allocation from an address-ordered free list, release
// with merging, and the service of waiting tasks in queue order (no request overtakes an
// earlier one).
#include <cstring>

#include "objects.h"

namespace kernel {

namespace {

constexpr uint32_t MIN_BLOCK = 16;
// Field offsets of a free block's header.
constexpr uint32_t F_NEXT = 0, F_PREV = 4, F_SIZE = 8, F_END = 12;

uint32_t ld(const MPLCB* c, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, c->area + off, sizeof v);
  return v;
}
void st(MPLCB* c, uint32_t off, uint32_t v) { std::memcpy(c->area + off, &v, sizeof v); }

uint32_t round_block(uint64_t bytes) {
  const uint64_t b = (bytes + 3) & ~uint64_t{3};
  return static_cast<uint32_t>(b < MIN_BLOCK ? MIN_BLOCK : b);
}

void free_unlink(MPLCB* c, uint32_t f) {
  const uint32_t prev = ld(c, f + F_PREV), next = ld(c, f + F_NEXT);
  if (prev != MPL_NIL) st(c, prev + F_NEXT, next);
  else c->free_head = next;
  if (next != MPL_NIL) st(c, next + F_PREV, prev);
}

// The allocated block's header, from the end of the lowest-addressed free block that fits, so
// that the free block keeps its place in the list; MPL_NIL when nothing fits.
uint32_t carve(MPLCB* c, uint32_t bsz) {
  for (uint32_t f = c->free_head; f != MPL_NIL; f = ld(c, f + F_NEXT)) {
    const uint32_t size = ld(c, f + F_SIZE);
    if (size < bsz) continue;
    if (size - bsz < MIN_BLOCK) {
      free_unlink(c, f);
      st(c, f, size);
      return f;
    }
    const uint32_t rest = size - bsz;
    st(c, f + F_SIZE, rest);
    st(c, f + F_END, f + rest);
    st(c, f + rest, bsz);
    return f + rest;
  }
  return MPL_NIL;
}

// Whether `hdr` is the header of an allocated block: the area is tiled by free blocks (from
// the list) and allocated blocks (each header holding its size), walked from the start.
bool is_allocated_block(const MPLCB* c, uint32_t hdr) {
  uint64_t pos = 0;
  uint32_t f = c->free_head;
  while (pos < hdr) {
    if (f != MPL_NIL && f < pos) return false;
    if (pos == f) {
      pos += ld(c, f + F_SIZE);
      f = ld(c, f + F_NEXT);
      continue;
    }
    const uint32_t raw = ld(c, static_cast<uint32_t>(pos));
    if (raw == 0 || raw > c->size) return false;
    pos += round_block(raw);
  }
  return pos == hdr && pos != f;
}

void serve_waiters(MPLCB* c) {
  while (TCB* t = first_waiter(&c->q)) {
    const uint32_t blk = carve(c, static_cast<uint32_t>(t->wparam[0]));
    if (blk == MPL_NIL) break;
    t->wdata = reinterpret_cast<VP_INT>(c->area + blk + 4);
    wait_release(t, E_OK);
  }
}

void waiter_gone(QHead* q) { serve_waiters(container_of(q, &MPLCB::q)); }

}  // namespace

void mpl_install_hooks() { pool_waiter_gone = waiter_gone; }

ER mpl_create(MPLCB* c, const T_CMPL* pk) {
  if (!pk || pk->mplsz == 0 || !pk->mpl) return E_PAR;
  // Whole words of the caller's area only, and room for at least one free block's header.
  const uint32_t size = pk->mplsz & ~3u;
  if (size < MIN_BLOCK) return E_PAR;
  qhead_init(&c->q, WK_MPL, static_cast<uint8_t>(pk->mplatr & TA_TPRI), 0);
  c->lock_holder = nullptr;
  c->area = static_cast<uint8_t*>(pk->mpl);
  c->size = size;
  c->free_head = 0;
  st(c, F_NEXT, MPL_NIL);
  st(c, F_PREV, MPL_NIL);
  st(c, F_SIZE, size);
  st(c, F_END, size);
  return E_OK;
}

ER mpl_get(ID mplid, UINT blksz, VP* p_blk, bool wait) {
  MPLCB* c;
  if (ER er = obj_lookup(mpl_table, mplid, &c); er != E_OK) return er;
  if (blksz == 0 || blksz > c->size) return E_PAR;
  // A request whose block (header included) exceeds the pool could never be served.
  const uint32_t bsz = round_block(uint64_t{blksz} + 4);
  if (bsz > c->size) return E_PAR;
  TCB* t = ks.cur;
  const TCB* first = first_waiter(&c->q);
  const bool may_try = !first || ((c->q.atr & TA_TPRI) && t && t->pri < first->pri);
  if (may_try) {
    if (uint32_t blk = carve(c, bsz); blk != MPL_NIL) {
      *p_blk = c->area + blk + 4;
      return E_OK;
    }
  }
  if (!wait) return E_TMOUT;
  if (!can_wait()) return E_CTX;
  t->wparam[0] = bsz;
  ER er = wait_current(&c->q, q_prio(&c->q), TTW_MPL, TMO_FEVR);
  if (er == E_OK) *p_blk = reinterpret_cast<VP>(t->wdata);
  return er;
}

ER mpl_release(MPLCB* c, VP blk) {
  const auto addr = reinterpret_cast<uintptr_t>(blk);
  const auto base = reinterpret_cast<uintptr_t>(c->area);
  if (!blk || addr < base + 4 || addr - base > c->size) return E_PAR;
  const auto hdr = static_cast<uint32_t>(addr - base - 4);
  const uint32_t raw = ld(c, hdr);
  if (raw == 0 || uint64_t{hdr} + raw > c->size) return E_PAR;
  const uint32_t size = round_block(raw);
  if (uint64_t{hdr} + size > c->size) return E_PAR;
  // A block that is not one of the pool's allocated blocks (a stray address, a block given
  // back twice) is refused and the pool stays as it was.
  if (!is_allocated_block(c, hdr)) return E_PAR;

  uint32_t prev = MPL_NIL, next = c->free_head;
  while (next != MPL_NIL && next < hdr) {
    prev = next;
    next = ld(c, next + F_NEXT);
  }
  uint32_t start = hdr, len = size;
  if (next != MPL_NIL && hdr + size == next) {
    len += ld(c, next + F_SIZE);
    next = ld(c, next + F_NEXT);
  }
  if (prev != MPL_NIL && ld(c, prev + F_END) == hdr) {
    start = prev;
    len += ld(c, prev + F_SIZE);
    prev = ld(c, prev + F_PREV);
  }
  st(c, start + F_NEXT, next);
  st(c, start + F_PREV, prev);
  st(c, start + F_SIZE, len);
  st(c, start + F_END, start + len);
  if (next != MPL_NIL) st(c, next + F_PREV, start);
  if (prev != MPL_NIL) st(c, prev + F_NEXT, start);
  else c->free_head = start;
  ++c->q.stamp;
  serve_waiters(c);
  return E_OK;
}

void mpl_totals(const MPLCB* c, uint32_t* total, uint32_t* largest) {
  *total = *largest = 0;
  for (uint32_t f = c->free_head; f != MPL_NIL; f = ld(c, f + F_NEXT)) {
    const uint32_t size = ld(c, f + F_SIZE);
    *total += size;
    if (size > *largest) *largest = size;
  }
}

}  // namespace kernel
