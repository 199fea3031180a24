// The table area of a translation-layer partition: a ring of tchunks, each a saved copy of the
// logical table, the bad-block list and the zone cursors, with a marker page programmed up to
// three times (prepared, saved, invalidated). A mount that finds a saved tchunk loads it instead
// of scanning every block's spares.
//
// A tchunk is only ever saved into once: one found live but unsaved at mount (the system stopped
// without a save, perhaps in the middle of one) is invalidated and the ring moves on, so no page
// of the area is programmed twice without an erase.
#include <algorithm>
#include <cstring>

#include "arch/le.h"
#include "nftl_priv.h"
#include "printk.h"
#include "sysmem.h"

namespace nftl_impl {

namespace {

constexpr uint32_t MARK_A = 0x11335577;
constexpr uint32_t MARK_B = 0x27398067;
constexpr uint8_t LIVE = 0xA5;

uint32_t log_bytes(const NFTL_PART& p) { return p.zones * p.lpz * 2; }

// The area block and page of sequence page `n` (over the good blocks only); false past the end.
bool seq_addr(const NFTL_PART& p, uint32_t n, uint32_t* block, uint32_t* page) {
  uint32_t k = n / p.ppb;
  for (uint32_t b = p.tbl_first; b < p.tbl_first + p.tbl_blocks; ++b) {
    if (std::find(p.tbl_bad, p.tbl_bad + p.tbl_bad_count, b) != p.tbl_bad + p.tbl_bad_count)
      continue;
    if (k-- == 0) {
      *block = b;
      *page = n % p.ppb;
      return true;
    }
  }
  return false;
}

uint8_t* marker(const NFTL_PART& p) { return p.tbuf + p.marker_page * p.page_size; }

int prog_marker(NFTL_PART& p, uint32_t c, const uint8_t* page) {
  uint32_t b, pg;
  if (!seq_addr(p, c * p.tpages + p.marker_page, &b, &pg)) return -1;
  return nand_owrite(0, b, pg, 1, page, NAND_MAIN);
}

int prepare(NFTL_PART& p, uint32_t c) {
  uint8_t* m = marker(p);
  std::memset(m, 0xFF, p.page_size);
  put_le32(m + 0, MARK_A);
  m[8] = LIVE;
  put_le32(m + 12, MARK_B);
  return prog_marker(p, c, m);
}

int invalidate(NFTL_PART& p, uint32_t c) {
  uint8_t* m = marker(p);
  std::memset(m, 0xFF, p.page_size);
  m[8] = 0x00;
  return prog_marker(p, c, m);
}

int erase_area(NFTL_PART& p) {
  int r = 0;
  for (uint32_t b = p.tbl_first; b < p.tbl_first + p.tbl_blocks; ++b) {
    if (std::find(p.tbl_bad, p.tbl_bad + p.tbl_bad_count, b) != p.tbl_bad + p.tbl_bad_count)
      continue;
    if (int e = nand_erase_at(b)) r = e;
  }
  return r;
}

// The data pages of tchunk `c` as one run, read or programmed.
int data_run(NFTL_PART& p, uint32_t c, bool program) {
  for (uint32_t i = 0; i < p.tdata; ++i) {
    uint32_t b, pg;
    if (!seq_addr(p, c * p.tpages + i, &b, &pg)) return -1;
    uint8_t* at = p.tbuf + i * p.page_size;
    const int r = program ? nand_owrite(0, b, pg, 1, at, NAND_MAIN_ECC)
                          : nand_oread(0, b, pg, 1, at, NAND_MAIN_ECC);
    if (r) return r;
  }
  return 0;
}

// Moves to the tchunk after `c` (erasing the area at the end of the ring) and prepares it.
int advance(NFTL_PART& p, uint32_t next) {
  if (next >= p.tchunks) {
    if (int r = erase_area(p)) return r;
    next = 0;
  }
  p.tchunk_cur = next;
  if (int r = prepare(p, next)) return r;
  p.armed = 1;
  return 0;
}

}  // namespace

void release_tchunk(NFTL_PART& p) {
  if (p.tbuf_raw) rel_align_buf(p.tbuf_raw, 1);
  p.tbuf_raw = nullptr;
  p.tbuf = nullptr;
  if (p.tbl_in_use) p.ltbl = nullptr;
  p.tbl_in_use = 0;
  p.armed = 0;
}

int load_tchunks(NFTL_PART& p) {
  p.tv_pages = (4096 + p.page_size - 1) / p.page_size;
  if (p.tpages < p.tv_pages + 3) return 0;
  p.tl_pages = p.tpages - p.tv_pages - 2;
  // An area too small for the partition's table is not used: the mount scans.
  if (p.tl_pages * p.page_size < log_bytes(p) || p.zones * 4 > p.page_size) return 0;
  p.tdata = p.tpages - 1;
  p.cursor_page = p.tl_pages + p.tv_pages;
  p.marker_page = p.cursor_page + 1;

  void* a = nullptr;
  if (get_align_buf(&a, &p.tbuf_raw, p.tpages * p.page_size, 8, 1) != 0 || !a) {
    p.tbuf_raw = nullptr;
    return -1;
  }
  p.tbuf = static_cast<uint8_t*>(a);
  std::memset(p.tbuf, 0xFF, p.tpages * p.page_size);

  p.tbl_bad_count = 0;
  for (uint32_t b = p.tbl_first; b < p.tbl_first + p.tbl_blocks; ++b) {
    if (nand_is_bad_block(b) == 0) continue;
    if (p.tbl_bad_count == TBL_BAD_MAX) {
      printk("%s: too many bad blocks in the table area", name(p));
      release_tchunk(p);
      return 0;
    }
    p.tbl_bad[p.tbl_bad_count++] = b;
  }
  p.tchunks = p.ppb * (p.tbl_blocks - p.tbl_bad_count) / p.tpages;
  if (!p.tchunks) {
    release_tchunk(p);
    return 0;
  }
  p.ltbl = reinterpret_cast<uint16_t*>(p.tbuf);
  p.tbl_in_use = 1;

  uint32_t next = p.tchunks;  // none live: start the ring again
  for (uint32_t c = 0; c < p.tchunks; ++c) {
    uint32_t b, pg;
    if (!seq_addr(p, c * p.tpages + p.marker_page, &b, &pg)) break;
    uint8_t* m = marker(p);
    if (nand_oread(0, b, pg, 1, m, NAND_MAIN) != 0) continue;
    if (get_le32(m + 12) != MARK_B || m[8] != LIVE) continue;
    const bool saved = get_le32(m + 0) == MARK_A && get_le32(m + 4) == MARK_A;
    if (saved && data_run(p, c, false) == 0) {
      const uint8_t* v = p.tbuf + p.tl_pages * p.page_size;
      const uint32_t count = get_le32(v);
      if (count < NFTL_BB_MAX) {
        p.bb_count = count;
        std::memcpy(p.bb, v + 4, count * 4);
        const uint8_t* cur = p.tbuf + p.cursor_page * p.page_size;
        for (uint32_t z = 0; z < p.zones; ++z) p.cursor[z] = get_le32(cur + z * 4);
        p.loaded = 1;
      }
    }
    if (!p.loaded) std::memset(p.tbuf, 0xFF, p.tdata * p.page_size);
    if (int r = invalidate(p, c)) return r;
    next = c + 1;
    break;
  }
  return advance(p, next);
}

int flush(NFTL_PART& p) {
  if (!p.tbl_in_use || !p.armed) return -1;
  // The image holds a count and 1023 entries; a fuller list is not saved.
  if (p.bb_count > p.tv_pages * p.page_size / 4 - 1) return -1;
  uint8_t* v = p.tbuf + p.tl_pages * p.page_size;
  std::memset(v, 0xFF, p.tv_pages * p.page_size);
  put_le32(v, p.bb_count);
  std::memcpy(v + 4, p.bb, p.bb_count * 4);
  uint8_t* cur = p.tbuf + p.cursor_page * p.page_size;
  std::memset(cur, 0xFF, p.page_size);
  for (uint32_t z = 0; z < p.zones; ++z) put_le32(cur + z * 4, p.cursor[z]);
  if (int r = data_run(p, p.tchunk_cur, true)) return r;
  uint8_t* m = marker(p);
  std::memset(m, 0xFF, p.page_size);
  put_le32(m + 4, MARK_A);
  if (int r = prog_marker(p, p.tchunk_cur, m)) return r;
  p.armed = 0;
  return 0;
}

int validate_next(NFTL_PART& p) {
  if (!p.tbl_in_use) return -1;
  if (int r = invalidate(p, p.tchunk_cur)) return r;
  return advance(p, p.tchunk_cur + 1);
}

void before_change(NFTL_PART& p) {
  if (!(p.options & NFTL_OPT_TABLE) || !p.tbl_in_use || p.armed) return;
  if (validate_next(p) == 0) return;
  printk("%s: nftl_validate_next_tchunk failed", name(p));
  // No saved copy may outlive the change: the next mount scans.
  erase_area(p);
}

}  // namespace nftl_impl
