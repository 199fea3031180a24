// The NAND translation layer: mount scan, reads, writes in and out of place with the retry of
// failed programs, bad blocks, erases of logical blocks and of the partition, the check for
// stray data and the locked API. The table area lives in nftl_tbl.cpp.
//
// Power may fail at any program or erase. Data reaches a page before the page is marked used,
// and a page not marked used is never read (it reads as 0xFF), so a page left half-programmed is
// never seen. A block written out of place only wins over its old copy once its completion mark
// is in; until then the mount scan erases it and the old copy stands.
#include <algorithm>
#include <cstring>
#include <vector>

#include "arch/le.h"
#include "nftl_priv.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace nftl_impl {

namespace {

struct NftlModule {
  NFTL_PART part[NFTL_PARTS];
};
NftlModule nftl;
FW_BSS(nftl);

constexpr const char* NAMES[NFTL_PARTS] = {"nftl_prf", "nftl_cal", "nftl_raw", "nftl_stg",
                                           "nftl_stg2"};

// Spare bytes of the two geometries.
constexpr uint32_t M1_LOG = 0, M1_BAD = 5, M1_CTR = 9, M1_MAP = 11, M1_DONE = 15;
constexpr uint32_t M2_BAD = 0, M2_CTR = 1, M2_LOG = 2, M2_USED = 5, M2_DONE = 63;
constexpr uint8_t DONE_MARK = 0x00;

constexpr int RETRY = 1;

class PartLock {
 public:
  explicit PartLock(NFTL_PART& p) : p_(p) {
    if (p_.locked && loc_mtx(p_.mtx) != E_OK) printk("%s: lock failure", name(p_));
  }
  ~PartLock() {
    if (p_.locked && unl_mtx(p_.mtx) != E_OK) printk("%s: unlock failure", name(p_));
  }
  PartLock(const PartLock&) = delete;
  PartLock& operator=(const PartLock&) = delete;

 private:
  NFTL_PART& p_;
};

bool take(void** aligned, void** raw, uint32_t size) {
  return get_align_buf(aligned, raw, size, 8, 1) == 0 && *aligned;
}

void give(void*& raw) {
  if (raw) rel_align_buf(raw, 1);
  raw = nullptr;
}

uint32_t phys_blocks(const NFTL_PART& p) { return p.zones * p.ppz; }
uint32_t log_blocks(const NFTL_PART& p) { return p.zones * p.lpz; }

// ---- bad blocks ----

bool listed(const NFTL_PART& p, uint32_t rb) { return p.blk[rb] & BLK_BAD; }

void list_bad(NFTL_PART& p, uint32_t rb) {
  if (rb >= phys_blocks(p) || listed(p, rb)) return;
  p.blk[rb] = BLK_BAD;
  if (p.bb_count >= NFTL_BB_MAX) {
    // The block stays out of service all the same; the partition takes no more writes.
    printk("%s: dranger! too many bad blocks!", name(p));
    p.read_only = 1;
    return;
  }
  p.bb[p.bb_count++] = rb;
}

// ---- page-use maps ----

struct Map {
  uint64_t used;  // bit p: page p holds data (mode 2: or is consumed)
  uint8_t ctr;
  bool done;
  uint16_t log;   // the logical number of page 0's spare
};

// Reads the spares of the first `pages` pages of a relative block (all of them unless the page-
// use map is not wanted) and decodes them.
int read_map(NFTL_PART& p, uint32_t rb, Map* m, uint32_t pages = 0) {
  const int r = nand_oread(p.trl_first, rb, 0, pages ? pages : p.ppb, p.spare_buf, NAND_SPARE);
  if (r < 0) return r;
  const uint8_t* sp = p.spare_buf;
  *m = Map{};
  if (p.mode == 1) {
    m->used = ~get_le32(sp + M1_MAP) & 0xFFFFFFFFull;
    m->ctr = sp[M1_CTR];
    m->done = sp[M1_DONE] == DONE_MARK;
    m->log = get_le16(sp + M1_LOG);
  } else {
    for (uint32_t pg = 0; pg < (pages ? pages : p.ppb); ++pg)
      if (sp[pg * 64 + M2_USED] == 0x00) m->used |= 1ull << pg;
    m->ctr = sp[M2_CTR];
    m->done = sp[M2_DONE] == DONE_MARK;
    m->log = get_le16(sp + M2_LOG);
  }
  return 0;
}

uint32_t top_used(uint64_t used) { return used ? 64 - __builtin_clzll(used) : 0; }

bool is_blank(const uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (b[i] != 0xFF) return false;
  return true;
}

// ---- bad-block handler ----

int bad_blk_handler(NFTL_PART& p, int result) {
  ++p.handler_calls;
  if (++p.depth > NFTL_MAX_RETRY) return NFTL_WRITE_FAILED;
  switch (result) {
    case NAND_OP_DRIVER_ER:
      printk("%s: nftl_bad_blk_handler (NAND_OP_DRIVER_ER)", name(p));
      return NAND_OP_DRIVER_ER;
    case NAND_OP_ERASE_ER:
      printk("%s: nftl_bad_blk_handler (NAND_OP_ERASE_ER)", name(p));
      return 0;
    case NAND_OP_PROG_ER:
      printk("%s: nftl_bad_blk_handler (NAND_OP_PROG_ER)", name(p));
      return RETRY;
    case NAND_OP_READ_ER:
      printk("%s: nftl_bad_blk_handler (NAND_OP_READ_ER)", name(p));
      return NAND_OP_READ_ER;
    case NAND_OP_WP_ER:
      printk("%s: nftl_bad_blk_handler (NAND_OP_WP_ER)", name(p));
      return NAND_OP_WP_ER;
    case NAND_OP_NOT_READY_ER:
      printk("%s: nftl_bad_blk_handler (NAND_OP_NOT_READY_ER)", name(p));
      return NAND_OP_NOT_READY_ER;
    case NAND_OP_MARK_BBLK_ER:
      printk("%s: nftl_bad_blk_handler (NAND_OP_MARK_BBLK_ER)", name(p));
      return NAND_OP_MARK_BBLK_ER;
    default:
      printk("%s: nftl_bad_blk_handler (fatal error)", name(p));
      return NFTL_WRITE_FAILED;
  }
}

// ---- erasing and the search for a free block ----

int erase_rel(NFTL_PART& p, uint32_t rb) {
  const int r = nand_erase_rel(p.trl_first, rb);
  if (r < 0) {
    list_bad(p, rb);
    ++p.erase_errors;
    return r;
  }
  p.blk[rb] = static_cast<uint8_t>(p.blk[rb] | BLK_CLEAN);
  return 0;
}

// Whether relative block `at` can take pages of block `old` by the chip's copy-back: the same
// device, then what the chip's copy-back mode asks (1: the same plane by block number modulo
// the planes; 2: the same plane of consecutive blocks; 3: the same half of the device and the
// same residue modulo half the planes).
bool cb_compatible(const NFTL_PART& p, uint32_t at, uint32_t old) {
  const NAND_HOST* h = p.host;
  const uint32_t a = p.trl_first + at, o = p.trl_first + old;
  const uint32_t bpd = h->blocks_per_device;
  if (bpd && a / bpd != o / bpd) return false;
  const uint32_t ad = bpd ? a % bpd : a, od = bpd ? o % bpd : o;
  const uint32_t planes = std::max<uint32_t>(h->planes, 1);
  switch (h->cb_mode) {
    case 1:
      return ad % planes == od % planes;
    case 2:
      return h->blocks_per_plane && ad / h->blocks_per_plane == od / h->blocks_per_plane;
    case 3: {
      const uint32_t half = std::max<uint32_t>(bpd / 2, 1), hp = std::max<uint32_t>(planes / 2, 1);
      return ad / half == od / half && ad % hp == od % hp;
    }
    default:
      return true;
  }
}

// A block gone bad in service gives up the copy it held: erased and marked bad again, so that the
// scan neither brings the copy back nor takes the block into service untested. When the erase
// fails, page 0's marker retires the block for good.
void retire(NFTL_PART& p, uint32_t rb) {
  const uint32_t abs = p.trl_first + rb;
  if (nand_erase_at(abs) == 0) {
    nand_mark_bad_markers(abs);
    return;
  }
  std::memset(p.mark_buf, 0xFF, p.spare_size);
  p.mark_buf[p.mode == 1 ? M1_BAD : M2_BAD] = 0x00;
  nand_owrite(p.trl_first, rb, 0, 1, p.mark_buf, NAND_SPARE);
}

// A free block of the zone, erased: from the cursor to the zone's end, then from its start;
// with `near` a block, only those that can take its pages by copy-back. Blocks not erased in
// this mount are erased before they are handed out.
int search_once(NFTL_PART& p, uint32_t zone, uint32_t near = NONE) {
  const uint32_t first = zone * p.ppz, end = first + p.ppz;
  uint32_t at = std::clamp(p.cursor[zone], first, end - 1);
  for (uint32_t n = 0; n < p.ppz; ++n, at = at + 1 == end ? first : at + 1) {
    if (p.ptbl[at] != NONE || listed(p, at)) continue;
    if (near != NONE && !cb_compatible(p, at, near)) continue;
    if (!(p.blk[at] & BLK_CLEAN) && erase_rel(p, at) < 0) continue;
    p.cursor[zone] = at;
    return static_cast<int>(at);
  }
  return -1;
}

// The search for a fresh block; with `near` a block (the old copy) it first keeps to blocks its
// pages can reach by copy-back, then takes any.
int search_erased_block(NFTL_PART& p, uint32_t zone, uint32_t near = NONE) {
  const bool cb = near != NONE && p.host->cb_mode;
  int rb = cb ? search_once(p, zone, near) : -1;
  if (rb < 0) rb = search_once(p, zone);
  if (rb >= 0) return rb;
  printk(cb ? "%s: nftl_search_erased_block_cb fail!" : "%s: nftl_search_erased_block fail!", name(p));
  printk("%s: Try to do nftl_reclaim_bad_block...", name(p));
  reclaim_bad_block(p, 2);
  printk("%s: Retry nftl_search_erased_block", name(p));
  rb = search_once(p, zone);
  return rb >= 0 ? rb : NFTL_NO_ROOM;
}

// ---- programming pages ----

// The main area of page `pg` of the logical block for sectors [s0, s0 + n) of the page: the
// caller's data for a whole page, else the page buffer with the old page (when `old` is a
// block) or 0xFF under the new sectors.
const uint8_t* assemble(NFTL_PART& p, uint32_t old, uint32_t pg, uint32_t s0, uint32_t n,
                        const uint8_t* data) {
  if (s0 == 0 && n == p.spp) return data;
  std::memset(p.page_buf, 0xFF, p.page_size);
  if (old != NONE && nand_oread(p.trl_first, old, pg, 1, p.page_buf, NAND_MAIN_ECC) < 0)
    std::memset(p.page_buf, 0xFF, p.page_size);
  std::memcpy(p.page_buf + s0 * 512, data, n * 512);
  return p.page_buf;
}

// The spare of a data page of logical block `zl` into `sp`.
void data_spare(const NFTL_PART& p, uint8_t* sp, uint16_t zl) {
  std::memset(sp, 0xFF, p.spare_size);
  if (p.mode == 1) {
    put_le16(sp + M1_LOG, zl);
  } else {
    sp[M2_USED] = 0x00;
    for (uint32_t s = 0; s < 4; ++s) put_le16(sp + s * 16 + M2_LOG, zl);
  }
}

int prog_page(NFTL_PART& p, uint32_t rb, uint32_t pg, const uint8_t* main, uint16_t zl) {
  if (int r = nand_owrite(p.trl_first, rb, pg, 1, main, NAND_MAIN_ECC)) return r;
  data_spare(p, p.mark_buf, zl);
  return nand_owrite(p.trl_first, rb, pg, 1, p.mark_buf, NAND_SPARE);
}

int prog_page0_spare(NFTL_PART& p, uint32_t rb, const uint8_t* sp) {
  return nand_owrite(p.trl_first, rb, 0, 1, sp, NAND_SPARE);
}

// One piece of a write: sectors [s0, s0 + n) of logical block `lb` (inside the block).
struct Piece {
  uint32_t lb;
  uint32_t s0;
  uint32_t n;
  const uint8_t* data;
};

uint32_t page_lo(const NFTL_PART& p, const Piece& w) { return w.s0 / p.spp; }
uint32_t page_hi(const NFTL_PART& p, const Piece& w) { return (w.s0 + w.n - 1) / p.spp; }

// The sectors of page `pg` that the piece writes, and where their data starts.
void page_part(const NFTL_PART& p, const Piece& w, uint32_t pg, uint32_t* s, uint32_t* n,
               const uint8_t** d) {
  const uint32_t a = std::max(w.s0, pg * p.spp), b = std::min(w.s0 + w.n, (pg + 1) * p.spp);
  *s = a - pg * p.spp;
  *n = b - a;
  *d = w.data + size_t{a - w.s0} * 512;
}

// Whether the pages the piece needs in block `rb` (from `from` to the last written page) are
// erased: a page left half-programmed by a power cut is not marked used but is not blank.
bool pages_blank(NFTL_PART& p, uint32_t rb, uint32_t from, uint32_t to) {
  for (uint32_t pg = from; pg <= to; ++pg) {
    if (!is_blank(p.spare_buf + pg * p.spare_size, p.spare_size)) return false;
    if (nand_oread(p.trl_first, rb, pg, 1, p.page_buf, NAND_MAIN) < 0) return false;
    if (!is_blank(p.page_buf, p.page_size)) return false;
  }
  return true;
}

// In place: the data first, then the marks.
int write_in_place(NFTL_PART& p, uint32_t rb, const Map& m, const Piece& w, uint16_t zl) {
  const uint32_t lo = page_lo(p, w), hi = page_hi(p, w);
  for (uint32_t pg = lo; pg <= hi; ++pg) {
    uint32_t s, n;
    const uint8_t* d;
    page_part(p, w, pg, &s, &n, &d);
    const uint8_t* main = assemble(p, NONE, pg, s, n, d);
    if (int r = nand_owrite(p.trl_first, rb, pg, 1, main, NAND_MAIN_ECC)) return r;
  }
  if (p.mode == 1) {
    uint32_t bits = 0;
    for (uint32_t pg = lo; pg <= hi; ++pg) {
      data_spare(p, p.mark_buf, zl);
      if (int r = nand_owrite(p.trl_first, rb, pg, 1, p.mark_buf, NAND_SPARE)) return r;
      bits |= 1u << pg;
    }
    std::memset(p.mark_buf, 0xFF, p.spare_size);
    put_le32(p.mark_buf + M1_MAP, ~(static_cast<uint32_t>(m.used) | bits));
    return prog_page0_spare(p, rb, p.mark_buf);
  }
  // Mode 2: the pages below the first written page are consumed, so the used pages stay a prefix.
  const uint32_t from = top_used(m.used);
  std::memset(p.mark_buf, 0xFF, SPARE_BYTES);
  for (uint32_t pg = from; pg <= hi; ++pg) {
    uint8_t* sp = p.mark_buf + (pg - from) * p.spare_size;
    if (pg >= lo) data_spare(p, sp, zl);
    else sp[M2_USED] = 0x00;
  }
  return nand_owrite(p.trl_first, rb, from, hi - from + 1, p.mark_buf, NAND_SPARE);
}

// Out of place into a fresh block: taken with the next copy counter, inherited pages and the new
// data in ascending order, the completion mark, then the old copy erased.
int write_out_of_place(NFTL_PART& p, uint32_t old, const Map& m, const Piece& w, bool cb) {
  const uint32_t zone = w.lb / p.lpz;
  const uint16_t zl = static_cast<uint16_t>(w.lb % p.lpz);
  const int found = search_erased_block(p, zone, cb ? old : NONE);
  if (found < 0) return found;
  const uint32_t nb = static_cast<uint32_t>(found);
  p.blk[nb] = static_cast<uint8_t>(p.blk[nb] & ~BLK_CLEAN);
  const uint32_t lo = page_lo(p, w), hi = page_hi(p, w);
  uint64_t range = 0;
  for (uint32_t pg = lo; pg <= hi; ++pg) range |= 1ull << pg;
  const uint64_t want = (old == NONE ? 0 : m.used) | range;
  const uint8_t ctr = old == NONE ? 0 : static_cast<uint8_t>(m.ctr >= 254 ? 0 : m.ctr + 1);

  // Taken.
  std::memset(p.mark_buf, 0xFF, p.spare_size);
  if (p.mode == 1) {
    put_le16(p.mark_buf + M1_LOG, zl);
    p.mark_buf[M1_CTR] = ctr;
    put_le32(p.mark_buf + M1_MAP, ~static_cast<uint32_t>(want));
  } else {
    put_le16(p.mark_buf + M2_LOG, zl);
    p.mark_buf[M2_CTR] = ctr;
  }
  if (int r = prog_page0_spare(p, nb, p.mark_buf)) {
    list_bad(p, nb);
    return r;
  }
  const uint32_t top = top_used(want);
  // Whole pages of new data and pages taken over by copy-back go to the chip a run at a time,
  // still in ascending order, so that another task's operation waits for a run, not each page
  // for one of theirs. Until the completion mark the scan drops the block whatever a cut left.
  auto whole_new = [&](uint32_t pg) {
    if (!(range >> pg & 1)) return false;
    uint32_t s, n;
    const uint8_t* d;
    page_part(p, w, pg, &s, &n, &d);
    return s == 0 && n == p.spp;
  };
  auto copied = [&](uint32_t pg) {
    return !(range >> pg & 1) && old != NONE && (m.used >> pg & 1) && pg > 0 && !listed(p, old);
  };
  for (uint32_t pg = 0; pg < top; ++pg) {
    int r = 0;
    if (whole_new(pg) || copied(pg)) {
      const bool fresh = whole_new(pg);
      uint32_t end = pg + 1;
      while (end < top && (fresh ? whole_new(end) : copied(end))) ++end;
      const uint32_t k = end - pg;
      if (fresh) {
        uint32_t s, n;
        const uint8_t* d;
        page_part(p, w, pg, &s, &n, &d);
        r = nand_owrite(p.trl_first, nb, pg, k, d, NAND_MAIN_ECC);
        for (uint32_t i = 0; i < k && r == 0; ++i) data_spare(p, p.mark_buf + i * p.spare_size, zl);
        if (r == 0) r = nand_owrite(p.trl_first, nb, pg, k, p.mark_buf, NAND_SPARE);
      } else {
        // Page and spare as they are (page 0's spare holds this copy's own marks, and a block
        // gone bad its markers: those are copied by hand below).
        r = nand_copy_pages(p.trl_first, old, pg, k, nb);
      }
      if (r) {
        list_bad(p, nb);
        if (r == NAND_OP_PROG_ER) ++p.prog_errors;
        return r;
      }
      pg = end - 1;
      continue;
    }
    if (range >> pg & 1) {
      uint32_t s, n;
      const uint8_t* d;
      page_part(p, w, pg, &s, &n, &d);
      const bool had = old != NONE && (m.used >> pg & 1);
      r = prog_page(p, nb, pg, assemble(p, had ? old : NONE, pg, s, n, d), zl);
    } else if (old != NONE && (m.used >> pg & 1)) {
      // A page of the old copy that no longer reads is left out (it reads as 0xFF).
      if (nand_oread(p.trl_first, old, pg, 1, p.page_buf, NAND_MAIN_ECC) < 0) {
        ++p.read_errors;
        list_bad(p, old);
        if (p.mode == 2) {
          std::memset(p.mark_buf, 0xFF, p.spare_size);
          p.mark_buf[M2_USED] = 0x00;
          r = nand_owrite(p.trl_first, nb, pg, 1, p.mark_buf, NAND_SPARE);
        }
      } else {
        r = prog_page(p, nb, pg, p.page_buf, zl);
      }
    } else if (p.mode == 2) {
      std::memset(p.mark_buf, 0xFF, p.spare_size);
      p.mark_buf[M2_USED] = 0x00;
      r = nand_owrite(p.trl_first, nb, pg, 1, p.mark_buf, NAND_SPARE);
    }
    if (r) {
      list_bad(p, nb);
      if (r == NAND_OP_PROG_ER) ++p.prog_errors;
      return r;
    }
  }
  std::memset(p.mark_buf, 0xFF, p.spare_size);
  p.mark_buf[p.mode == 1 ? M1_DONE : M2_DONE] = DONE_MARK;
  if (int r = prog_page0_spare(p, nb, p.mark_buf)) {
    list_bad(p, nb);
    if (r == NAND_OP_PROG_ER) ++p.prog_errors;
    return r;
  }
  // The new copy is whole: the tables name it and the old one goes.
  const uint32_t idx = zone * p.lpz + zl;
  p.ltbl[idx] = static_cast<uint16_t>(nb - zone * p.ppz);
  p.ptbl[nb] = zl;
  if (old != NONE) {
    p.ptbl[old] = NONE;
    if (listed(p, old)) retire(p, old);
    else erase_rel(p, old);
  }
  return 0;
}

// ---- splitting a write, its steps and the retry journal ----

NFTL_REQ split(const NFTL_PART& p, uint32_t sector, uint32_t count) {
  NFTL_REQ q{};
  const uint32_t off = sector % p.spb;
  q.lblock = static_cast<uint16_t>(sector / p.spb);
  q.page = static_cast<uint16_t>(off / p.spp);
  q.sec = static_cast<uint16_t>(off % p.spp);
  uint32_t rem = count;
  if (off) {
    uint32_t at = off;
    if (q.sec) {
      q.lead = static_cast<uint16_t>(std::min<uint32_t>(rem, p.spp - q.sec));
      rem -= q.lead;
      at += q.lead;
    }
    q.pages = static_cast<uint16_t>(std::min<uint32_t>(rem / p.spp, (p.spb - at) / p.spp));
    rem -= q.pages * p.spp;
    at += q.pages * p.spp;
    if (rem && rem < p.spp && at < p.spb) {
      q.trail = static_cast<uint16_t>(rem);
      rem = 0;
    }
  }
  q.blocks = static_cast<uint16_t>(rem / p.spb);
  q.last_pages = static_cast<uint16_t>(rem % p.spb / p.spp);
  q.last_secs = static_cast<uint16_t>(rem % p.spp);
  return q;
}

// The sectors of logical block `lblock` that one journalled step writes.
Piece piece_of(const NFTL_PART& p, const NFTL_REQ& q, const uint8_t* data) {
  if (q.lead || q.pages || q.trail)
    return {q.lblock, uint32_t{q.page} * p.spp + q.sec,
            uint32_t{q.lead} + uint32_t{q.pages} * p.spp + q.trail, data};
  if (q.blocks) return {q.lblock, 0, p.spb, data};
  return {q.lblock, 0, uint32_t{q.last_pages} * p.spp + q.last_secs, data};
}

// The base type of a step: first block (0), whole block (2) or last block (3).
uint8_t kind_of(uint8_t type) {
  return type <= STEP_FIRST_MOVE ? STEP_FIRST_IN_PLACE
                                 : type == STEP_WHOLE_BLOCK ? STEP_WHOLE_BLOCK : STEP_LAST_IN_PLACE;
}

// Runs the step journalled at the current depth: in place into the old block's free pages when
// it has them, else into a fresh block with the old block's pages (a whole block always goes to
// a fresh block).
int run_step(NFTL_PART& p, uint8_t kind) {
  const Piece w = piece_of(p, p.journal[p.depth], p.j_data);
  const uint32_t zone = w.lb / p.lpz;
  const uint16_t zl = static_cast<uint16_t>(w.lb % p.lpz);
  const uint16_t e = p.ltbl[zone * p.lpz + zl];
  const uint32_t old = e == NONE ? NONE : zone * p.ppz + e;
  Map m{};
  if (old != NONE) {
    if (int r = read_map(p, old, &m); r < 0) {
      // The old copy's marks cannot be read: its pages cannot be told apart, so it stays.
      ++p.read_errors;
      return r;
    }
  }
  p.j_old = static_cast<uint16_t>(old);
  p.j_used = m.used;
  p.j_map = &p.j_used;
  const uint32_t lo = page_lo(p, w), hi = page_hi(p, w);
  bool in_place = false;
  if (kind != STEP_WHOLE_BLOCK && old != NONE && !listed(p, old)) {
    uint64_t range = 0;
    for (uint32_t pg = lo; pg <= hi; ++pg) range |= 1ull << pg;
    const uint32_t from = p.mode == 1 ? lo : top_used(m.used);
    in_place = m.done && !(m.used & range) && from <= lo && pages_blank(p, old, from, hi);
  }
  p.j_type = kind == STEP_WHOLE_BLOCK ? kind : static_cast<uint8_t>(in_place ? kind : kind + 1);
  if (!in_place) return write_out_of_place(p, old, m, w, kind != STEP_WHOLE_BLOCK);
  const int r = write_in_place(p, old, m, w, zl);
  if (r < 0) {
    list_bad(p, old);
    if (r == NAND_OP_PROG_ER) ++p.prog_errors;
  }
  return r;
}

// Retry of a failed program: the journalled request runs again one level deeper. The failing
// block is listed by now, so an in-place step (types 0 and 3) moves its block, with the pages
// it held, to a block near it, and the other steps take another fresh block.
int retry_write(NFTL_PART& p) {
  p.journal[p.depth] = p.journal[p.depth - 1];
  return run_step(p, kind_of(p.j_type));
}

int write_step(NFTL_PART& p, uint8_t kind, const NFTL_REQ& q, const uint8_t* data) {
  p.depth = 0;
  p.journal[0] = q;
  p.j_data = data;
  // A step is a dozen chip operations (marks, page runs, the old copy's erase): it keeps the
  // chip throughout, so that a small write beside another partition's long erase costs one wait.
  const bool held = nand_hold();
  int rc = 0;
  for (int r = run_step(p, kind); r != 0; r = retry_write(p)) {
    r = bad_blk_handler(p, r);
    if (r != RETRY) {
      rc = r;
      break;
    }
  }
  nand_release(held);
  return rc;
}

// ---- the scan ----

// Erases a block the scan does not keep.
void scan_erase(NFTL_PART& p, uint32_t rb) {
  if (listed(p, rb)) retire(p, rb);
  else erase_rel(p, rb);
}

// Whether copy counter `a` is newer than `b` (counters run modulo 255).
bool newer(uint8_t a, uint8_t b) {
  const uint32_t d = (a + 255u - b) % 255u;
  return d != 0 && d < 128;
}

int cre_lba_tbl(NFTL_PART& p) {
  std::fill_n(p.ltbl, log_blocks(p), NONE);
  for (uint32_t zone = 0; zone < p.zones; ++zone) {
    for (uint32_t i = 0; i < p.ppz; ++i) {
      const uint32_t rb = zone * p.ppz + i;
      Map m{};
      if (int r = read_map(p, rb, &m, 4)) {
        list_bad(p, rb);
        ++p.read_errors;
        return r;
      }
      const uint8_t* sp = p.spare_buf;
      const uint32_t at = p.mode == 1 ? M1_BAD : M2_BAD;
      bool initial = false, late = false;
      for (uint32_t pg = 0; pg < 4; ++pg)
        if (sp[pg * p.spare_size + at] != 0xFF) (pg < 2 ? initial : late) = true;
      if (initial) {
        list_bad(p, rb);
        continue;
      }
      // A block that went bad while it held data (a read that failed) stays out of service but
      // keeps serving its logical block until a write moves the pages that still read.
      if (late) list_bad(p, rb);
      uint16_t log = m.log;
      if (p.mode == 1) {
        if (!m.used) continue;
        if (log == NONE) {
          const uint32_t first = __builtin_ctzll(m.used);
          if (nand_oread(p.trl_first, rb, first, 1, p.spare_buf, NAND_SPARE) == 0)
            log = get_le16(sp + M1_LOG);
        }
      } else if (log == NONE) {
        continue;
      }
      if (log == NONE) {
        printk("%s: nftl_cre_lba_tbl erase current block %d", name(p), static_cast<int>(rb));
        scan_erase(p, rb);
        continue;
      }
      if (log >= p.lpz) {
        printk("%s: nftl_cre_lba_tbl LBA abnormal, erase block %d", name(p), static_cast<int>(rb));
        scan_erase(p, rb);
        continue;
      }
      if (!m.done) {
        // Taken by a write that power cut short: the old copy (or nothing) stands.
        printk("%s: nftl_cre_lba_tbl erase current block %d", name(p), static_cast<int>(rb));
        scan_erase(p, rb);
        continue;
      }
      uint16_t& e = p.ltbl[zone * p.lpz + log];
      if (e == NONE) {
        e = static_cast<uint16_t>(i);
        continue;
      }
      // Two whole copies: the newer one stays.
      const uint32_t other = zone * p.ppz + e;
      Map om{};
      const bool other_read = read_map(p, other, &om, 4) == 0;
      // A copy in a block still in service beats one in a block gone bad, then the newer wins.
      const bool mine_good = !listed(p, rb), other_good = !listed(p, other);
      const bool take_mine = mine_good != other_good ? mine_good : newer(m.ctr, om.ctr);
      if (other_read && take_mine) {
        printk("%s: nftl_cre_lba_tbl erase current block %d", name(p), static_cast<int>(other));
        scan_erase(p, other);
        e = static_cast<uint16_t>(i);
      } else {
        printk("%s: nftl_cre_lba_tbl erase current block %d", name(p), static_cast<int>(rb));
        scan_erase(p, rb);
      }
    }
  }
  return 0;
}

// ---- initialisation ----

void free_all(NFTL_PART& p) {
  release_tchunk(p);
  give(p.ltbl_raw);
  give(p.ptbl_raw);
  give(p.blk_raw);
  give(p.bb_raw);
  give(p.page_raw);
  give(p.spare_raw);
  give(p.mark_raw);
  const int part = p.part;
  const ID mtx = p.mtx;
  const uint32_t locked = p.locked;
  p = NFTL_PART{};
  p.part = part;
  p.mtx = mtx;
  p.locked = locked;
}

}  // namespace

int build_tables(NFTL_PART& p) {
  std::fill_n(p.ptbl, phys_blocks(p), NONE);
  for (uint32_t zone = 0; zone < p.zones; ++zone)
    for (uint32_t l = 0; l < p.lpz; ++l) {
      const uint16_t e = p.ltbl[zone * p.lpz + l];
      if (e == NONE) continue;
      if (e >= p.ppz) return NFTL_NO_ROOM;
      p.ptbl[zone * p.ppz + e] = static_cast<uint16_t>(l);
    }
  return 0;
}

namespace {

int nftl_init(NFTL_PART& p, uint32_t options) {
  NAND_HOST* h = nand_get_host();
  if (p.init || !h || !h->present) return NFTL_NO_ROOM;
  const NAND_LAYOUT& l = h->layout[p.part];
  if (!l.zones || l.trl_blocks <= l.reserve) return NFTL_NO_ROOM;
  free_all(p);
  p.host = h;
  p.page_size = static_cast<uint16_t>(h->main_size);
  p.spare_size = static_cast<uint16_t>(h->spare_size);
  p.ppb = static_cast<uint16_t>(h->pages_per_block);
  if (p.page_size == 512 && p.spare_size == 16 && p.ppb == 32) p.mode = 1;
  else if (p.page_size == 2048 && p.spare_size == 64 && p.ppb == 64) p.mode = 2;
  else return NFTL_NO_ROOM;
  p.spp = static_cast<uint8_t>(p.page_size / 512);
  p.spb = static_cast<uint16_t>(p.spp * p.ppb);
  p.trl_blocks = l.trl_blocks;
  if (p.trl_blocks > 0xFFFE) {
    p.trl_blocks = 0xFFFE;
    printk("%s: exceed the maximun supported blocks, set total blocks to 0x%x", name(p), 0xFFFEu);
  }
  p.zones = l.zones;
  p.ppz = static_cast<uint16_t>(l.phys_per_zone);
  p.lpz = static_cast<uint16_t>(l.log_per_zone);
  p.trl_first = l.trl_first;
  p.tbl_first = l.tbl_first;
  p.tbl_blocks = l.tbl_blocks;
  p.options |= options;
  if (p.zones > ZONES_MAX || uint64_t{p.zones} * p.ppz > p.trl_blocks) return NFTL_NO_ROOM;
  p.sectors = p.zones * p.lpz * p.spb;

  void* a = nullptr;
  if (!take(&a, &p.spare_raw, SPARE_BYTES)) return -1;
  p.spare_buf = static_cast<uint8_t*>(a);
  if (!take(&a, &p.mark_raw, SPARE_BYTES)) return -1;
  p.mark_buf = static_cast<uint8_t*>(a);
  if (!take(&a, &p.page_raw, PAGE_BYTES)) return -1;
  p.page_buf = static_cast<uint8_t*>(a);
  if (!take(&a, &p.bb_raw, BB_BYTES)) return -1;
  p.bb = static_cast<uint32_t*>(a);
  std::memset(p.bb, 0xFF, BB_BYTES);
  if (!take(&a, &p.blk_raw, phys_blocks(p))) return -1;
  p.blk = static_cast<uint8_t*>(a);
  std::memset(p.blk, 0, phys_blocks(p));
  if (!take(&a, &p.ptbl_raw, phys_blocks(p) * 2)) {
    printk("%s: pget_mpl() failed for physical NAND translation table", name(p));
    return -1;
  }
  p.ptbl = static_cast<uint16_t*>(a);

  if ((p.options & NFTL_OPT_TABLE) && p.tbl_blocks && l.tchunk_pages) {
    p.tpages = l.tchunk_pages;
    if (int r = load_tchunks(p); r < 0) return r;
  }
  if (!p.tbl_in_use) {
    if (!take(&a, &p.ltbl_raw, log_blocks(p) * 2)) {
      printk("%s: pget_mpl() failed for logical NAND translation table", name(p));
      return -1;
    }
    p.ltbl = static_cast<uint16_t*>(a);
  }
  if (p.loaded) {
    for (uint32_t i = 0; i < p.bb_count; ++i)
      if (p.bb[i] < phys_blocks(p)) p.blk[p.bb[i]] = BLK_BAD;
  } else {
    p.bb_count = 0;
    std::memset(p.bb, 0xFF, BB_BYTES);
    for (uint32_t z = 0; z < p.zones; ++z) p.cursor[z] = z * p.ppz;
    if (int r = cre_lba_tbl(p)) return r;
  }
  if (int r = build_tables(p)) return r;
  if (p.bb_count >= NFTL_BB_MAX) {
    printk("%s: dranger! too many bad blocks!", name(p));
    return NFTL_NO_ROOM;
  }
  p.init = 1;
  return 0;
}

int nftl_deinit(NFTL_PART& p) {
  if (!p.init) return 0;
  int r = 0;
  if (p.tbl_in_use && p.armed) r = flush(p);
  free_all(p);
  return r < 0 ? r : 0;
}

bool usable(const NFTL_PART& p, const void* buf, uint32_t sector, uint32_t count) {
  return p.init && p.host && p.host->present && buf && count > 0 && sector < p.sectors &&
         count <= p.sectors - sector;
}

int nftl_lread(NFTL_PART& p, void* out, uint32_t sector, uint32_t count) {
  if (!usable(p, out, sector, count)) return -1;
  auto* dst = static_cast<uint8_t*>(out);
  while (count) {
    const uint32_t lb = sector / p.spb, s0 = sector % p.spb;
    const uint32_t n = std::min(count, p.spb - s0);
    const uint32_t zone = lb / p.lpz;
    const uint16_t e = p.ltbl[lb];
    if (e == NONE) {
      std::memset(dst, 0xFF, size_t{n} * 512);
    } else {
      const uint32_t rb = zone * p.ppz + e;
      Map m{};
      int r = read_map(p, rb, &m);
      for (uint32_t s = s0; r == 0 && s < s0 + n;) {
        const uint32_t pg = s / p.spp, in = s % p.spp;
        const uint32_t k = std::min(s0 + n - s, p.spp - in);
        uint8_t* d = dst + size_t{s - s0} * 512;
        if (!(m.used >> pg & 1)) {
          std::memset(d, 0xFF, size_t{k} * 512);
        } else if (k == p.spp) {
          r = nand_oread(p.trl_first, rb, pg, 1, d, NAND_MAIN_ECC);
        } else if ((r = nand_oread(p.trl_first, rb, pg, 1, p.page_buf, NAND_MAIN_ECC)) == 0) {
          std::memcpy(d, p.page_buf + in * 512, size_t{k} * 512);
        }
        s += k;
      }
      if (r < 0) {
        list_bad(p, rb);
        if (r == NAND_OP_READ_ER) {
          ++p.read_errors;
          // The mapping stays: the next write of the block moves every page that still reads.
          printk("%s: nftl_lread (NAND_OP_READ_ER) (lba = %d, pba = %d)", name(p),
                 static_cast<int>(lb), static_cast<int>(p.trl_first + rb));
        }
        return r;
      }
    }
    dst += size_t{n} * 512;
    sector += n;
    count -= n;
  }
  return 0;
}

int nftl_lwrite(NFTL_PART& p, const void* in, uint32_t sector, uint32_t count) {
  if (!usable(p, in, sector, count)) return -1;
  if (p.read_only) return NAND_OP_WP_ER;
  before_change(p);
  const auto* src = static_cast<const uint8_t*>(in);
  const NFTL_REQ rq = split(p, sector, count);
  uint16_t lb = rq.lblock;
  if (rq.lead || rq.pages || rq.trail) {
    NFTL_REQ q{};
    q.sec = rq.sec, q.page = rq.page, q.lblock = lb;
    q.lead = rq.lead, q.pages = rq.pages, q.trail = rq.trail;
    if (int r = write_step(p, STEP_FIRST_IN_PLACE, q, src)) return r;
    src += size_t{piece_of(p, q, src).n} * 512;
    ++lb;
  }
  for (uint16_t k = rq.blocks; k > 0; --k, ++lb, src += size_t{p.spb} * 512) {
    NFTL_REQ q{};
    q.lblock = lb;
    q.blocks = k;
    if (int r = write_step(p, STEP_WHOLE_BLOCK, q, src)) return r;
  }
  if (rq.last_pages || rq.last_secs) {
    NFTL_REQ q{};
    q.lblock = lb;
    q.last_pages = rq.last_pages, q.last_secs = rq.last_secs;
    if (int r = write_step(p, STEP_LAST_IN_PLACE, q, src)) return r;
  }
  return 0;
}

int nftl_erase_lba(NFTL_PART& p, uint32_t first, uint32_t count) {
  if (!p.init || first > log_blocks(p) || count > log_blocks(p) - first) return -1;
  before_change(p);
  int r = 0;
  for (uint32_t lb = first; lb < first + count; ++lb) {
    const uint16_t e = p.ltbl[lb];
    if (e == NONE) continue;
    const uint32_t rb = lb / p.lpz * p.ppz + e;
    p.ltbl[lb] = NONE;
    p.ptbl[rb] = NONE;
    if (listed(p, rb)) retire(p, rb);
    else r = erase_rel(p, rb);
  }
  return r;
}

// Erase, zeros into every main area, read back, erase, zeros into the spares, read back, erase.
// 0 when the block held up; `main_compare` also compares the main areas.
int test_block(const NAND_HOST* h, uint32_t abs, bool main_compare, uint8_t* buf) {
  const uint32_t ppb = h->pages_per_block, main = h->main_size, spare = h->spare_size;
  if (nand_erase_at(abs)) return -1;
  for (uint32_t pg = 0; pg < ppb; ++pg) {
    std::memset(buf, 0, main);
    if (nand_owrite(0, abs, pg, 1, buf, NAND_MAIN)) return -1;
    if (nand_oread(0, abs, pg, 1, buf, NAND_MAIN)) return -1;
    if (main_compare)
      for (uint32_t i = 0; i < main; ++i)
        if (buf[i]) return -1;
  }
  if (nand_erase_at(abs)) return -1;
  for (uint32_t pg = 0; pg < ppb; ++pg) {
    std::memset(buf, 0, spare);
    if (nand_owrite(0, abs, pg, 1, buf, NAND_SPARE)) return -1;
    if (nand_oread(0, abs, pg, 1, buf, NAND_SPARE)) return -1;
    for (uint32_t i = 0; i < spare; ++i)
      if (buf[i]) return -1;
  }
  return nand_erase_at(abs) ? -1 : 0;
}

}  // namespace

int reclaim_bad_block(NFTL_PART& p, uint32_t mask) {
  std::vector<uint32_t> aside(p.bb, p.bb + p.bb_count);
  p.bb_count = 0;
  std::memset(p.bb, 0xFF, BB_BYTES);
  for (uint32_t rb : aside) p.blk[rb] = 0;
  for (uint32_t rb : aside) {
    const uint32_t abs = p.trl_first + rb;
    const int kind = nand_is_bad_block(abs);
    // A block that still holds a logical block's data stays listed until it is moved.
    const bool tested = (static_cast<uint32_t>(kind) & mask) && p.ptbl[rb] == NONE;
    if (!tested) {
      if (kind || p.ptbl[rb] != NONE) list_bad(p, rb);
      continue;
    }
    if (test_block(p.host, abs, true, p.page_buf) == 0) {
      p.blk[rb] = BLK_CLEAN;
      continue;
    }
    nand_mark_bad_markers(abs);
    if (nand_is_bad_block(abs)) list_bad(p, rb);
    else printk("%s: nftl_makr_bad_blk failure!", name(p));
  }
  return static_cast<int>(p.bb_count);
}

namespace {

int nftl_erase_partition(NFTL_PART& p, int kind) {
  NAND_HOST* h = nand_get_host();
  if (!h || !h->present) return -1;
  const NAND_LAYOUT& l = h->layout[p.part];
  int rc = 0;
  // The blocks this erase left blank: the rescan hands them out without erasing them again.
  std::vector<uint32_t> blank;
  if (kind >= 1 && kind <= 3) {
    std::vector<uint8_t> buf(std::max<uint32_t>(h->main_size, h->spare_size));
    for (uint32_t b = l.part_first; b < l.part_first + l.blocks && rc == 0; ++b) {
      const int bad = nand_is_bad_block(b);
      bool fail = false;
      if (kind == 1 && bad == 0) {
        const int e = nand_erase_at(b);
        fail = e == NAND_OP_MARK_BBLK_ER;
        if (e == 0) blank.push_back(b);
      } else if (kind == 1 && bad == 2) {
        // A late bad block comes back when it passes the test.
        if (test_block(h, b, true, buf.data()) != 0 && !nand_is_bad_block(b))
          fail = nand_mark_bad_markers(b) != 0;
      } else if (kind != 1 && bad != 1 && bad != 4) {
        if (test_block(h, b, kind == 3, buf.data()) != 0 && !nand_is_bad_block(b))
          fail = nand_mark_bad_markers(b) != 0;
      }
      if (fail) {
        printk("nand_mark_bad_blkfailed at %d", static_cast<int>(b));
        printk("%s: erase_partition: blanking failed!", name(p));
        rc = -1;
      }
    }
  }
  if (p.init) {
    const uint32_t options = p.options;
    p.armed = 0;  // the saved copy went with the erase
    free_all(p);
    if (nftl_init(p, options) < 0) {
      printk("%s: erase_partition: init tables failed!", name(p));
      free_all(p);
      return -1;
    }
    for (uint32_t b : blank) {
      const uint32_t rb = b - p.trl_first;
      if (b >= p.trl_first && rb < phys_blocks(p) && p.ptbl[rb] == NONE && !listed(p, rb))
        p.blk[rb] = static_cast<uint8_t>(p.blk[rb] | BLK_CLEAN);
    }
  }
  return rc;
}

int nftl_check(NFTL_PART& p, NFTL_STRAY* list, uint32_t size) {
  if (!p.init) return -1;
  int count = 0;
  for (uint32_t rb = 0; rb < phys_blocks(p); ++rb) {
    if (listed(p, rb)) continue;
    Map m{};
    if (read_map(p, rb, &m)) return -1;
    for (uint32_t pg = 0; pg < p.ppb; ++pg) {
      if (m.used >> pg & 1) continue;
      if (nand_oread(p.trl_first, rb, pg, 1, p.page_buf, NAND_MAIN)) return -1;
      for (uint32_t s = 0; s < p.spp; ++s) {
        if (is_blank(p.page_buf + s * 512, 512)) continue;
        if (list && static_cast<uint32_t>(count) < size)
          list[count] = NFTL_STRAY{static_cast<uint16_t>(rb), static_cast<uint16_t>(pg),
                                   static_cast<uint16_t>(s)};
        ++count;
      }
    }
  }
  return count;
}

template <typename Fn>
auto locked(int part, Fn fn) -> decltype(fn(std::declval<NFTL_PART&>())) {
  if (part < 0 || part >= NFTL_PARTS) return -1;
  NFTL_PART& p = part_of(part);
  PartLock lock(p);
  return fn(p);
}

}  // namespace

NFTL_PART& part_of(int part) {
  NFTL_PART& p = nftl.part[part];
  p.part = part;
  return p;
}

const char* name(const NFTL_PART& p) { return NAMES[p.part]; }

}  // namespace nftl_impl

using namespace nftl_impl;

const char* nftl_part_name(int part) {
  return part >= 0 && part < NFTL_PARTS ? NAMES[part] : nullptr;
}

int nftl_api_init_lock(int part) {
  if (part < 0 || part >= NFTL_PARTS) return -1;
  NFTL_PART& p = part_of(part);
  const T_CMTX cmtx{0, 0};
  const ER_ID id = acre_mtx(&cmtx);
  if (id <= 0) return -1;
  p.mtx = id;
  p.locked = 1;
  return 0;
}

int nftl_api_deinit_lock(int part) {
  if (part < 0 || part >= NFTL_PARTS) return -1;
  NFTL_PART& p = part_of(part);
  if (p.locked && del_mtx(p.mtx) != E_OK) return -1;
  p.mtx = 0;
  p.locked = 0;
  return 0;
}

int nftl_api_is_init(int part) {
  return locked(part, [](NFTL_PART& p) { return static_cast<int>(p.init); });
}

int nftl_api_init(int part, uint32_t options) {
  return locked(part, [options](NFTL_PART& p) {
    if (p.init) return NFTL_NO_ROOM;
    const int r = nftl_init(p, options);
    if (r < 0) free_all(p);
    return r;
  });
}

int nftl_api_deinit(int part) { return locked(part, nftl_deinit); }

int nftl_api_erase_partition(int part, int kind) {
  return locked(part, [kind](NFTL_PART& p) { return nftl_erase_partition(p, kind); });
}

// The FAT formatter's low-level format words reach the partition through this form.
int32_t nftl_api_erase_partition(uint32_t part, uint32_t kind) {
  return nftl_api_erase_partition(static_cast<int>(part), static_cast<int>(kind));
}

int nftl_api_flush(int part) { return locked(part, flush); }

int nftl_api_read(int part, void* buf, uint32_t sector, uint32_t count) {
  return locked(part, [&](NFTL_PART& p) { return nftl_lread(p, buf, sector, count); });
}

int nftl_api_write(int part, const void* buf, uint32_t sector, uint32_t count) {
  return locked(part, [&](NFTL_PART& p) { return nftl_lwrite(p, buf, sector, count); });
}

int nftl_api_erase_lba(int part, uint32_t first, uint32_t count) {
  return locked(part, [&](NFTL_PART& p) { return nftl_erase_lba(p, first, count); });
}

uint32_t nftl_api_get_sectors(int part) {
  if (part < 0 || part >= NFTL_PARTS) return 0;
  NFTL_PART& p = part_of(part);
  PartLock lock(p);
  return p.init ? p.sectors : 0;
}

int nftl_api_get_info(int part, NFTL_INFO* info) {
  if (!info) return -1;
  return locked(part, [info](NFTL_PART& p) {
    *info = NFTL_INFO{p.tbl_first, p.tbl_blocks, p.trl_first, p.trl_blocks, p.lpz, p.ppz,
                      p.bb_count, p.sectors, p.zones};
    return 0;
  });
}

int nftl_api_reclaim(int part, uint32_t mask) {
  return locked(part, [mask](NFTL_PART& p) {
    if (!p.init) return -1;
    before_change(p);
    return reclaim_bad_block(p, mask);
  });
}

int nftl_api_check(int part, NFTL_STRAY* list, uint32_t size) {
  return locked(part, [&](NFTL_PART& p) { return nftl_check(p, list, size); });
}

int nftl_api_get_bb_info(int part, NFTL_BB_INFO* info) {
  if (!info) return -1;
  return locked(part, [info](NFTL_PART& p) {
    *info = NFTL_BB_INFO{p.bb_count, p.bb, p.handler_calls, p.prog_errors, p.read_errors,
                         p.erase_errors};
    return 0;
  });
}

int nftl_api_map(int part, bool physical, uint32_t block, uint16_t* entry) {
  if (!entry) return -1;
  return locked(part, [&](NFTL_PART& p) {
    if (!p.init || block >= (physical ? phys_blocks(p) : log_blocks(p))) return -1;
    *entry = physical ? p.ptbl[block] : p.ltbl[block];
    return 0;
  });
}

int nftl_api_is_bad(int part, uint32_t block) {
  return locked(part, [&](NFTL_PART& p) {
    if (!p.init || block >= phys_blocks(p)) return -1;
    return listed(p, block) ? 1 : 0;
  });
}

int nftl_api_mark_bad(int part, uint32_t block) {
  return locked(part, [&](NFTL_PART& p) {
    if (!p.init || block >= phys_blocks(p)) return -1;
    if (listed(p, block)) return 1;
    before_change(p);
    if (nand_mark_bad_markers(p.trl_first + block) != 0) return -2;
    // The maps keep a copy the block holds: the next write of its logical block moves it.
    list_bad(p, block);
    return 0;
  });
}

int nftl_tables_loaded(int part) {
  return locked(part, [](NFTL_PART& p) { return static_cast<int>(p.loaded); });
}

int nftl_tchunk_current(int part) {
  return locked(part, [](NFTL_PART& p) { return p.tbl_in_use ? static_cast<int>(p.tchunk_cur) : -1; });
}

int nftl_tchunk_count(int part) {
  return locked(part, [](NFTL_PART& p) { return p.tbl_in_use ? static_cast<int>(p.tchunks) : -1; });
}

int nftl_read_only(int part) {
  return locked(part, [](NFTL_PART& p) { return static_cast<int>(p.read_only); });
}
