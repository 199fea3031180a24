// Cluster chains: following a file's chain from its start cluster, mapping a file sector to a
// volume sector, growing chains by runs of free clusters, freeing chains, the free-cluster count
// and next-free hint, FSInfo upkeep, and the optional cluster-link buffer of an open file.
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_chain.h"

namespace {

uint32_t interval(const PF_CHAIN* ch) { return uint32_t{ch->interval_m1} + 1; }

bool in_range(const PF_VOLUME* vol, uint32_t c) { return c >= 2 && c - 2 < vol->clusters; }

uint32_t cluster_bytes(const PF_VOLUME* vol) {
  return uint32_t{vol->bytes_per_sector} << vol->cluster_shift;
}

// The chain's first cluster: the FAT32 root record stands for the root cluster.
uint32_t first_of(const PF_CHAIN* ch) {
  const uint32_t s = *ch->start;
  if (s == 1 && ch->vol->fat_type == PF_FAT32) return ch->vol->root_cluster;
  return s;
}

// The known places of the chain that starts at `start`, or null.
PF_CHAIN_HINT* hint_of(PF_VOLUME* vol, uint32_t start) {
  for (PF_CHAIN_HINT& h : vol->hints)
    if (h.start == start) return &h;
  return nullptr;
}

// Learns that the cluster at `index` of the chain starting at `start` is `cluster`.
void hint_note(PF_VOLUME* vol, uint32_t start, uint32_t index, uint32_t cluster) {
  if (start < 2 || index == 0) return;
  PF_CHAIN_HINT* h = hint_of(vol, start);
  if (!h) {
    h = &vol->hints[vol->hint_next++ % PF_HINTS];
    *h = PF_CHAIN_HINT{start, {}};
  }
  // near[0]: the furthest place (appends start there); near[1]: the latest place before it (a
  // walk going through the chain, a listing, goes on from there); near[2]: the one before that
  // when it lay lower (a stream that looked a little ahead, to count its clusters, and then
  // writes where it stands).
  const PF_PAIR p{index, cluster};
  if (index > h->near[0].index) {
    h->near[2] = h->near[1];
    h->near[1] = h->near[0];
    h->near[0] = p;
  } else if (index == h->near[0].index) {
    h->near[0] = p;
  } else if (index != h->near[1].index) {
    if (h->near[1].index < index) h->near[2] = h->near[1];
    h->near[1] = p;
  }
}

// The link buffer learns the cluster at `index` when it is the next one it lacks.
void clink_record(PF_CHAIN* ch, uint32_t index, uint32_t cluster) {
  if (!ch->links || ch->links_used >= ch->links_cap) return;
  const uint32_t iv = interval(ch);
  if (index % iv == 0 && index / iv == ch->links_used) {
    ch->links[ch->links_used++] = cluster;
    ch->walked = 0;
    ch->covered = index;
  } else if (index > ch->covered) {
    ++ch->walked;
    ch->covered = index;
  }
}

// Clusters from `index` on are gone: the link buffer forgets them.
void clink_cut(PF_CHAIN* ch, uint32_t index) {
  if (!ch->links) return;
  const uint32_t iv = interval(ch);
  const uint32_t keep = (index + iv - 1) / iv;
  if (ch->links_used > keep) ch->links_used = keep;
  ch->covered = index ? index - 1 : 0;
  ch->walked = 0;
}

// After a FAT change on FAT32 the FSInfo sector must not keep the count the volume had before:
// with upkeep on it is written at once (a failed write makes the count unknown); with upkeep off
// it is marked stale and written with the next flush of the FAT. Either way the count must be
// known, so the first change of a mount counts the free clusters.
void fsinfo_touch(PF_VOLUME* vol) {
  if (vol->fat_type != PF_FAT32) return;
  if (!(vol->fsi_flags & PF_FSI_VALID) || vol->free_count == PF_UNKNOWN) {
    uint32_t n = 0;
    if (pf_free_count(vol, &n) != PF_OK) return;
  }
  if (vol->fsi_flags & PF_FSI_KEEP) {
    if (pf_fsinfo_write(vol) != PF_OK) {
      vol->free_count = PF_UNKNOWN;
      vol->fsi_flags &= ~PF_FSI_VALID;
    }
    return;
  }
  vol->fsi_flags |= PF_FSI_STALE;
}

// The in-memory count follows a change of `delta` clusters only while it is valid.
void count_change(PF_VOLUME* vol, int64_t delta) {
  if (vol->free_count == PF_UNKNOWN) return;
  if (!(vol->fsi_flags & PF_FSI_VALID)) {
    vol->free_count = PF_UNKNOWN;
    return;
  }
  const int64_t v = int64_t{vol->free_count} + delta;
  vol->free_count = v < 0 ? 0 : static_cast<uint32_t>(v);
}

// Calls fn(cluster, value) for the entries of clusters [from, to], sector by sector for FAT16
// and FAT32; fn answers false to stop. A FAT read failure is returned.
template <class F>
int32_t scan_entries(PF_VOLUME* vol, uint32_t from, uint32_t to, F fn) {
  PF_FATBUF buf;
  pf_fatbuf_init(&buf, 0);
  if (vol->fat_type == PF_FAT12) {
    for (uint32_t c = from; c <= to; ++c) {
      uint32_t v = 0;
      const int32_t rc = pf_fat_get(vol, c, &v, &buf);
      if (rc) return rc;
      if (!fn(c, v)) return PF_OK;
    }
    return PF_OK;
  }
  const uint32_t w = vol->fat_type == PF_FAT32 ? 4 : 2;
  const uint32_t per = vol->bytes_per_sector / w;
  for (uint32_t c = from; c <= to;) {
    uint32_t v = 0;
    int32_t rc = pf_fat_get(vol, c, &v, &buf);  // loads the sector of c
    if (rc) return rc;
    PF_BUF* page = nullptr;
    rc = pf_fat_fetch(vol, buf.have, &page);
    if (rc) return rc;
    const uint32_t in = c % per;
    uint32_t end = c + (per - in) - 1;
    if (end > to) end = to;
    const uint8_t* p = page->cur + in * w;
    for (uint32_t k = c; k <= end; ++k, p += w) {
      const uint32_t val = w == 4 ? (get_le32(p) & 0x0FFFFFFF) : get_le16(p);
      if (!fn(k, val)) return PF_OK;
    }
    if (end == 0xFFFFFFFFu) break;
    c = end + 1;
  }
  return PF_OK;
}

int32_t plugin_used(PF_VOLUME* vol, uint32_t first, uint32_t count) {
  const auto low = static_cast<uint8_t>(vol - pf_lib.vol);
  vol->plugin_ctx = pf_stamp_next(vol->plugin_ctx, low);
  const int32_t rc = vol->plugin->used(vol->plugin_ctx, first, count);
  vol->plugin_ctx = pf_stamp_next(vol->plugin_ctx, low);
  return rc ? PF_E_PLUGIN : PF_OK;
}

int32_t plugin_freed(PF_VOLUME* vol, uint32_t first, uint32_t count) {
  const auto low = static_cast<uint8_t>(vol - pf_lib.vol);
  vol->plugin_ctx = pf_stamp_next(vol->plugin_ctx, low);
  const int32_t rc = vol->plugin->freed(vol->plugin_ctx, first, count);
  vol->plugin_ctx = pf_stamp_next(vol->plugin_ctx, low);
  return rc ? PF_E_PLUGIN : PF_OK;
}

bool has_plugin(const PF_VOLUME* vol) { return vol->plugin && vol->fat_type != PF_FAT12; }

// A run of freed clusters goes to the plug-in and, on a discarding medium, to the partition.
int32_t report_freed(PF_VOLUME* vol, uint32_t first, uint32_t len) {
  if (len == 0) return PF_OK;
  if (has_plugin(vol)) plugin_freed(vol, first, len);
  if (vol->flags & PF_VOL_DISCARD)
    return pf_part_discard(vol, vol->first_data_sector + ((first - 2) << vol->cluster_shift),
                           len << vol->cluster_shift);
  return PF_OK;
}

// Walks from the best known place towards `target`. On return *cur is the cluster at *idx;
// *idx < target means the chain ended there (its last cluster is then recorded).
int32_t walk_to(PF_CHAIN* ch, uint32_t target, uint32_t* cur, uint32_t* idx) {
  PF_VOLUME* vol = ch->vol;
  uint32_t c = first_of(ch), i = 0;
  if (c == 0) {
    *cur = 0;
    *idx = 0;
    return PF_OK;
  }
  if (!in_range(vol, c)) return PF_E_CLUSTER;
  if (ch->links && ch->links_used == 0) clink_record(ch, 0, c);
  if (ch->links && ch->links_used) {
    uint32_t q = target / interval(ch);
    if (q >= ch->links_used) q = ch->links_used - 1;
    if (q * interval(ch) > i && in_range(vol, ch->links[q])) {
      i = q * interval(ch);
      c = ch->links[q];
    }
  }
  const PF_PAIR* cands[2] = {ch->pair, &ch->remembered};
  for (const PF_PAIR* p : cands) {
    if (p && p->index > i && p->index <= target && in_range(vol, p->cluster)) {
      i = p->index;
      c = p->cluster;
    }
  }
  if (ch->last && ch->last_index > i && ch->last_index <= target && in_range(vol, ch->last)) {
    i = ch->last_index;
    c = ch->last;
  }
  const uint32_t start = first_of(ch);
  if (const PF_CHAIN_HINT* h = hint_of(vol, start)) {
    for (const PF_PAIR& p : h->near) {
      if (p.index > i && p.index <= target && in_range(vol, p.cluster)) {
        i = p.index;
        c = p.cluster;
      }
    }
  }
  PF_FATBUF buf;
  pf_fatbuf_init(&buf, 0);
  const uint32_t bad = pf_fat_bad_value(vol);
  uint32_t steps = 0;
  while (i < target) {
    if (ch->last == c && ch->last_index == i) break;  // known end
    uint32_t v = 0;
    const int32_t rc = pf_fat_get(vol, c, &v, &buf);
    // A FAT sector that cannot be read is never taken for the end of the chain: an extending
    // walk would link new clusters over the data behind it.
    if (rc) return rc;
    if (v < 2) return PF_E_CHAIN;
    if (v >= bad) {
      ch->last = c;
      ch->last_index = i;
      break;
    }
    if (v - 2 >= vol->clusters) return PF_E_CLUSTER;
    // A chain longer than the volume has clusters runs in a loop.
    if (++steps > vol->clusters) return PF_E_CHAIN;
    c = v;
    ++i;
    clink_record(ch, i, c);
  }
  hint_note(vol, start, i, c);
  *cur = c;
  *idx = i;
  return PF_OK;
}

// Appends up to `n` clusters after the chain's last cluster `tail` at index `tail_idx` (tail 0:
// the chain is empty). Answers the first new cluster and how many were linked.
int32_t append(PF_CHAIN* ch, uint32_t tail, uint32_t tail_idx, uint32_t n, uint32_t* first,
               uint32_t* got) {
  PF_VOLUME* vol = ch->vol;
  *first = PF_NO_SECTOR;
  *got = 0;
  const uint32_t x = tail ? tail_idx + 1 : 0;
  uint32_t f = 0, l = 0;
  // The new run carries its end mark before the old end points at it (the allocation links
  // it): a cut in between leaves lost clusters, never a chain into free space.
  int32_t rc = pf_cluster_alloc(ch, n, x, &f, &l, tail);
  if (rc) {
    if (tail) {
      ch->last = tail;
      ch->last_index = tail_idx;
    }
    return rc;
  }
  if (f == PF_NO_SECTOR) return PF_E_FULL;
  if (tail == 0) {
    *ch->start = f;
    clink_record(ch, 0, f);
  } else {
    clink_record(ch, x, f);
  }
  for (uint32_t k = 1; k <= l - f; ++k) clink_record(ch, x + k, f + k);
  ch->last = l;
  ch->last_index = x + (l - f);
  hint_note(vol, first_of(ch), ch->last_index, l);
  *first = f;
  *got = l - f + 1;
  return PF_OK;
}

}  // namespace

// ---- cursor set-up ----

void pf_pair_clear(PF_PAIR* p) {
  if (p) p->index = p->cluster = 0;
}

void pf_chain_init(PF_CHAIN* ch, PF_PAIR* pair, PF_VOLUME* vol, uint32_t* start) {
  pf_memset(ch, 0, sizeof *ch);
  ch->start = start;
  ch->pair = pair;
  ch->vol = vol;
  pf_pair_clear(pair);
}

void pf_chain_reset(PF_CHAIN* ch, uint32_t* start) {
  ch->start = start;
  ch->last = ch->last_index = 0;
  pf_pair_clear(&ch->remembered);
  ch->links_used = 0;
  ch->covered = 0;
  ch->walked = 0;
}

void pf_chain_hint_end(PF_VOLUME* vol, uint32_t start, uint32_t index, uint32_t cluster) {
  if (start < 2 || index == 0) return;
  PF_CHAIN_HINT* h = hint_of(vol, start);
  if (!h) {
    hint_note(vol, start, index, cluster);
    return;
  }
  // The latest place before the old end (where a stream wrote last) stays for the stream that
  // opens again there.
  if (index > h->near[0].index) h->near[0] = PF_PAIR{index, cluster};
}

void pf_chain_hints_clear(PF_VOLUME* vol) {
  for (PF_CHAIN_HINT& h : vol->hints) h = PF_CHAIN_HINT{};
  vol->hint_next = 0;
}

void pf_chain_bind(PF_CHAIN* ch, PF_PAIR* pair) { ch->pair = pair; }
void pf_chain_remember(PF_CHAIN* ch, const PF_PAIR* pair) { ch->remembered = *pair; }

void pf_chain_forget_from(PF_CHAIN* ch, uint32_t index) {
  clink_cut(ch, index);
  if (ch->remembered.index >= index) pf_pair_clear(&ch->remembered);
  if (ch->pair && ch->pair->index >= index) pf_pair_clear(ch->pair);
  if (ch->last && ch->last_index >= index) ch->last = ch->last_index = 0;
}

// ---- chain operations ----

int32_t pf_chain_next(PF_CHAIN* ch, uint32_t c, uint32_t i, uint32_t* next, PF_FATBUF* buf) {
  PF_VOLUME* vol = ch->vol;
  if (ch->links && i % interval(ch) == 0 && i / interval(ch) < ch->links_used) {
    *next = ch->links[i / interval(ch)];
    return PF_OK;
  }
  const int32_t rc = pf_fat_get(vol, c, next, buf);
  if (rc) return rc;
  if (*next < 2) return PF_E_CHAIN;
  if (*next < pf_fat_bad_value(vol)) clink_record(ch, i, *next);
  return PF_OK;
}

int32_t pf_chain_set(PF_CHAIN* ch, uint32_t c, uint32_t i, uint32_t value, int update,
                     PF_FATBUF* buf) {
  PF_VOLUME* vol = ch->vol;
  if (value > pf_fat_mask(vol)) return PF_E_RANGE;
  const int32_t rc = pf_fat_put(vol, c, value, buf);
  if (rc) return rc;
  if (update && ch->links) {
    if (value == 0)
      clink_cut(ch, i);
    else if (value < pf_fat_bad_value(vol))
      clink_record(ch, i + 1, value);
  }
  return PF_OK;
}

int32_t pf_chain_walk(PF_CHAIN* ch, uint32_t target, int mode, uint32_t extra,
                      uint32_t* first_new, uint32_t* out) {
  *first_new = *out = PF_NO_SECTOR;
  uint32_t cur = 0, idx = 0;
  if (mode == 2) {
    // Straight to the end of the chain.
    int32_t rc = walk_to(ch, 0xFFFFFFFFu, &cur, &idx);
    if (rc) return rc;
    if (extra == 0) {
      *out = cur ? cur : PF_NO_SECTOR;
      return PF_OK;
    }
    uint32_t got = 0;
    rc = append(ch, cur, idx, extra, first_new, &got);
    if (rc) return rc;
    *out = *first_new + got - 1;
    return PF_OK;
  }
  int32_t rc = walk_to(ch, target, &cur, &idx);
  if (rc) return rc;
  if (cur != 0 && idx == target) {
    *out = cur;
    return PF_OK;
  }
  if (mode == 0) return PF_OK;
  // Mode 1: allocate what is missing up to the target.
  uint32_t missing = cur == 0 ? target + 1 : target - idx;
  while (missing) {
    uint32_t f = 0, got = 0;
    rc = append(ch, cur, idx, missing, &f, &got);
    if (rc) return rc;
    if (*first_new == PF_NO_SECTOR) *first_new = f;
    idx = cur == 0 ? got - 1 : idx + got;
    cur = f + got - 1;
    missing -= got;
  }
  *out = cur;
  return PF_OK;
}

int32_t pf_chain_map(PF_CHAIN* ch, uint32_t s, int mode, uint32_t bytes, uint32_t* sector,
                     uint32_t* count, uint32_t* fresh) {
  PF_VOLUME* vol = ch->vol;
  *sector = PF_NO_SECTOR;
  *count = 0;
  if (fresh) *fresh = PF_NO_SECTOR;
  if (*ch->start == 1 && vol->fat_type != PF_FAT32) {
    if (s < vol->root_sectors) {
      *sector = vol->root_start + s;
      *count = vol->root_sectors - s;
    }
    return PF_OK;
  }
  const uint32_t ci = s >> vol->cluster_shift;
  const uint32_t spc = vol->sectors_per_cluster;
  uint32_t first_new = PF_NO_SECTOR, cluster = PF_NO_SECTOR;
  int32_t rc;
  uint32_t run = 1;
  if (mode == 2) {
    const uint32_t secs = (bytes + vol->bytes_per_sector - 1) >> vol->sector_shift;
    const uint32_t want = (secs + spc - 1) >> vol->cluster_shift;
    rc = pf_chain_walk(ch, ci, 2, want ? want : 1, &first_new, &cluster);
    if (rc) return rc;
    if (first_new == PF_NO_SECTOR) return PF_E_FULL;
    run = cluster - first_new + 1;
    cluster = first_new;
    if (ch->pair) *ch->pair = PF_PAIR{ch->last_index - (run - 1), first_new};
  } else {
    rc = pf_chain_walk(ch, ci, mode, 0, &first_new, &cluster);
    if (rc) return rc;
    if (cluster == PF_NO_SECTOR) return PF_OK;
    if (ch->pair) *ch->pair = PF_PAIR{ci, cluster};
  }
  if (fresh) *fresh = first_new;
  const uint32_t in = mode == 2 ? 0 : (s & (spc - 1));
  *sector = vol->first_data_sector + ((cluster - 2) << vol->cluster_shift) + in;
  *count = (run << vol->cluster_shift) - in;
  return PF_OK;
}

namespace {

int32_t sector_checks(const PF_CHAIN* ch, uint32_t s) {
  if (!ch || !ch->vol || !ch->pair) return PF_E_ARG;
  const uint8_t l = ch->vol->letter;
  if (l < 'A' || l > 'Z') return PF_E_NOLETTER;
  if (s > (0xFFFFFFFFu >> ch->vol->sector_shift)) return PF_E_TOOBIG;
  return PF_OK;
}

}  // namespace

int32_t pf_chain_sector(PF_CHAIN* ch, uint32_t s, int extend, uint32_t* sector,
                        uint32_t* fresh) {
  *sector = PF_NO_SECTOR;
  const int32_t rc = sector_checks(ch, s);
  if (rc) return rc;
  uint32_t count = 0;
  return pf_chain_map(ch, s, extend ? 1 : 0, 0, sector, &count, fresh);
}

int32_t pf_chain_sector_alloc(PF_CHAIN* ch, uint32_t s, uint32_t bytes, uint32_t* sector,
                              uint32_t* count) {
  *sector = PF_NO_SECTOR;
  *count = 0;
  const int32_t rc = sector_checks(ch, s);
  if (rc) return rc;
  return pf_chain_map(ch, s, 2, bytes, sector, count, nullptr);
}

int32_t pf_chain_run(PF_CHAIN* ch, uint32_t s, uint32_t bytes, uint32_t* sector,
                     uint32_t* nsec) {
  *nsec = 0;
  int32_t rc = sector_checks(ch, s);
  if (rc) return rc;
  PF_VOLUME* vol = ch->vol;
  uint32_t count = 0;
  if (*sector == PF_NO_SECTOR) {
    rc = pf_chain_map(ch, s, 0, 0, sector, &count, nullptr);
    if (rc || *sector == PF_NO_SECTOR) return rc;
  }
  if (*ch->start == 1 && vol->fat_type != PF_FAT32) {
    const uint32_t left = vol->root_start + vol->root_sectors - *sector;
    const uint32_t want = (bytes + vol->bytes_per_sector - 1) >> vol->sector_shift;
    *nsec = left < want ? left : want;
    return PF_OK;
  }
  const uint32_t spc = vol->sectors_per_cluster;
  const uint32_t rel = *sector - vol->first_data_sector;
  uint32_t cur = (rel >> vol->cluster_shift) + 2;
  uint32_t n = spc - (rel & (spc - 1));
  const uint64_t want = (uint64_t{bytes} + vol->bytes_per_sector - 1) >> vol->sector_shift;
  const uint32_t ci = s >> vol->cluster_shift;
  uint32_t idx = ci;
  if (ch->pair) *ch->pair = PF_PAIR{ci, cur};
  PF_FATBUF buf;
  pf_fatbuf_init(&buf, 0);
  const uint32_t bad = pf_fat_bad_value(vol);
  while (n < want) {
    if (ch->last == cur && ch->last_index == idx) break;
    uint32_t v = 0;
    rc = pf_chain_next(ch, cur, idx + 1, &v, &buf);
    if (rc) return rc;
    if (v >= bad) {
      ch->last = cur;
      ch->last_index = idx;
      break;
    }
    if (v != cur + 1) break;
    cur = v;
    ++idx;
    n += spc;
    if (ch->pair) *ch->pair = PF_PAIR{idx, cur};
  }
  hint_note(vol, first_of(ch), idx, cur);
  *nsec = n;
  return PF_OK;
}

int32_t pf_chain_count(PF_CHAIN* ch, uint32_t bytes, uint32_t* n) {
  *n = 0;
  const uint32_t s = *ch->start;
  if (s == 0 || (s == 1 && ch->vol->fat_type != PF_FAT32)) return PF_OK;
  // A chain whose end is known has all its clusters counted already.
  if (ch->last && in_range(ch->vol, ch->last)) {
    *n = ch->last_index + 1;
    return PF_OK;
  }
  const uint32_t cb = cluster_bytes(ch->vol);
  const uint32_t need = bytes / cb + (bytes % cb ? 1 : 0);
  if (need == 0) return PF_OK;
  uint32_t cur = 0, idx = 0;
  const int32_t rc = walk_to(ch, need - 1, &cur, &idx);
  if (rc) return rc;
  *n = idx + 1;
  return PF_OK;
}

int32_t pf_chain_length(PF_CHAIN* ch, uint32_t* n) {
  *n = 0;
  const uint32_t s = *ch->start;
  if (s == 0 || (s == 1 && ch->vol->fat_type != PF_FAT32)) return PF_OK;
  uint32_t cur = 0, idx = 0;
  const int32_t rc = walk_to(ch, 0xFFFFFFFFu, &cur, &idx);
  if (rc) return rc;
  *n = idx + 1;
  return PF_OK;
}

int32_t pf_chain_advance(PF_CHAIN* ch, uint32_t a, uint32_t b, uint32_t* last, uint32_t* next) {
  *last = *next = 0;
  if (*ch->start == 0 || a < 2 || b == 0) return PF_OK;
  PF_VOLUME* vol = ch->vol;
  if (b == 0xFFFFFFFFu && ch->last && in_range(vol, ch->last)) {
    *last = ch->last;
    *next = pf_fat_eoc_value(vol);
    return PF_OK;
  }
  const uint32_t cb = cluster_bytes(vol);
  const uint32_t steps = b / cb + (b % cb ? 1 : 0);
  // The index of `a` in the chain: 0 for the first cluster, else where the caller's pair says.
  uint32_t idx = a == first_of(ch) ? 0 : (ch->pair ? ch->pair->index : 0);
  PF_FATBUF buf;
  pf_fatbuf_init(&buf, 0);
  const uint32_t bad = pf_fat_bad_value(vol);
  uint32_t c = a;
  for (uint32_t k = 1;; ++k) {
    uint32_t v = 0;
    const int32_t rc = pf_fat_get(vol, c, &v, &buf);
    if (rc) return rc;
    if (v < 2) return PF_E_CHAIN;
    if (k >= steps || v >= bad) {
      if (v >= bad) {
        ch->last = c;
        ch->last_index = idx;
      }
      if (ch->pair) ch->pair->index = idx;
      *last = c;
      *next = v;
      return PF_OK;
    }
    if (v - 2 >= vol->clusters) return PF_E_CLUSTER;
    if (k > vol->clusters) return PF_E_CHAIN;
    c = v;
    ++idx;
  }
}

int32_t pf_chain_free(PF_CHAIN* ch, uint32_t first, uint32_t index, uint32_t bytes) {
  if (!ch || !ch->vol) return PF_E_ARG;
  PF_VOLUME* vol = ch->vol;
  if (first == 0 || bytes == 0) return PF_OK;
  if (!in_range(vol, first)) return PF_E_CLUSTER;
  // The places known in chains may lie in what is freed here.
  pf_chain_hints_clear(vol);
  // Whatever drops or shortens the entry (and the end mark of a kept head) reaches the card
  // before the first freed cluster does: a cut in between leaves lost clusters, never an entry
  // on free clusters that the next allocation would hand to another file.
  if (const int32_t frc = pf_cache_flush(vol)) return frc;
  PF_FATBUF buf;
  pf_fatbuf_init(&buf, 1);
  int32_t rc = pf_fat_load(vol, &buf, first);
  if (rc) return rc;
  const uint32_t bad = pf_fat_bad_value(vol);
  const uint32_t cb = cluster_bytes(vol);
  const bool runs = (vol->flags & PF_VOL_DISCARD) || has_plugin(vol);
  uint32_t run_first = 0, run_len = 0;
  uint32_t freed = 0;
  uint32_t c = first;
  int32_t result = PF_OK;
  while (c < bad) {
    if (!in_range(vol, c)) {
      result = PF_E_CLUSTER;
      break;
    }
    uint32_t v = 0;
    rc = pf_fat_get(vol, c, &v, &buf);
    if (rc) {
      result = rc;
      break;
    }
    if (v == 0) break;
    if (v == 1) {
      result = PF_E_CHAIN;
      break;
    }
    if (index != PF_NO_SECTOR)
      rc = pf_chain_set(ch, c, index++, 0, 1, &buf);
    else
      rc = pf_fat_put(vol, c, 0, &buf);
    if (rc) {
      result = rc;
      break;
    }
    ++freed;
    if (runs) {
      if (run_len && c == run_first + run_len) {
        ++run_len;
      } else {
        rc = report_freed(vol, run_first, run_len);
        if (rc && result == PF_OK) result = rc;
        run_first = c;
        run_len = 1;
      }
    }
    bytes = bytes > cb ? bytes - cb : 0;
    if (bytes == 0) break;
    c = v;
  }
  if (runs) {
    rc = report_freed(vol, run_first, run_len);
    if (rc && result == PF_OK) result = rc;
  }
  count_change(vol, freed);
  rc = pf_fatbuf_flush(vol, &buf);
  if (rc && result == PF_OK) result = rc;
  if (freed) fsinfo_touch(vol);
  return result;
}

int32_t pf_chain_mark_owned(PF_VOLUME* vol, uint32_t start, uint8_t* owned) {
  PF_FATBUF buf;
  pf_fatbuf_init(&buf, 0);
  const uint32_t bad = pf_fat_bad_value(vol);
  // A cluster already marked ends the walk: its rest is marked too (a chain shared with another
  // name, or a loop).
  for (uint32_t c = start; in_range(vol, c) && !(owned[c >> 3] & (1u << (c & 7)));) {
    owned[c >> 3] |= static_cast<uint8_t>(1u << (c & 7));
    uint32_t v = 0;
    // A FAT that cannot be read marks nothing sure: the caller frees nothing then.
    if (const int32_t rc = pf_fat_get(vol, c, &v, &buf)) return rc;
    if (v >= bad) break;
    c = v;
  }
  return PF_OK;
}

int32_t pf_chain_reclaim(PF_VOLUME* vol, const uint8_t* owned) {
  pf_chain_hints_clear(vol);
  PF_FATBUF buf;
  pf_fatbuf_init(&buf, 1);
  const uint32_t bad = pf_fat_bad_value(vol);
  // The whole FAT is read here anyway: the free count is counted afresh, since the one the cut
  // left in FSInfo may predate the chain's freeing.
  uint32_t zeros = 0;
  int32_t rc = PF_OK;
  for (uint32_t c = 2; c < vol->clusters + 2 && rc == PF_OK; ++c) {
    uint32_t v = 0;
    rc = pf_fat_get(vol, c, &v, &buf);
    if (rc == PF_OK && v != 0 && v != bad && !(owned[c >> 3] & (1u << (c & 7)))) {
      rc = pf_fat_put(vol, c, 0, &buf);
      v = 0;
    }
    if (rc == PF_OK && v == 0) ++zeros;
  }
  const int32_t frc = pf_fatbuf_flush(vol, &buf);
  if (rc == PF_OK) rc = frc;
  if (rc) return rc;
  vol->free_count = zeros;
  vol->fsi_flags |= PF_FSI_VALID;
  if (vol->fat_type == PF_FAT32) vol->fsi_flags |= PF_FSI_STALE;
  rc = pf_cache_flush(vol);
  return rc ? rc : pf_fsinfo_flush(vol);
}

int32_t pf_search_free(PF_VOLUME* vol, uint32_t start, uint32_t end, uint32_t n, uint32_t* first,
                       uint32_t* last) {
  *first = *last = PF_NO_SECTOR;
  const uint32_t top = vol->clusters + 1;
  if (!in_range(vol, start)) start = 2;
  if (!in_range(vol, end)) end = top;
  uint32_t best_first = 0, best_len = 0, run_first = 0, run_len = 0;
  bool done = false;
  auto close_run = [&] {
    if (run_len > best_len) {
      best_first = run_first;
      best_len = run_len;
    }
    run_len = 0;
  };
  auto visit = [&](uint32_t c, uint32_t v) {
    if (v == 0) {
      if (run_len == 0) run_first = c;
      if (++run_len >= n) {
        best_first = run_first;
        best_len = run_len;
        done = true;
        return false;
      }
    } else {
      close_run();
    }
    return true;
  };
  int32_t rc = PF_OK;
  if (start <= end) {
    rc = scan_entries(vol, start, end, visit);
    if (rc) return rc;
    // Only a scan that passed the last cluster wraps, and not while a run touches it.
    if (!done && end == top && run_len == 0 && start > 2) {
      close_run();
      rc = scan_entries(vol, 2, start - 1, visit);
      if (rc) return rc;
    }
  } else {
    rc = scan_entries(vol, start, top, visit);
    if (rc) return rc;
    if (!done) {
      close_run();
      rc = scan_entries(vol, 2, end, visit);
      if (rc) return rc;
    }
  }
  if (!done) close_run();
  if (best_len == 0) return PF_OK;
  *first = best_first;
  *last = best_first + best_len - 1;
  return PF_OK;
}

int32_t pf_cluster_alloc(PF_CHAIN* ch, uint32_t n, uint32_t x, uint32_t* first, uint32_t* last,
                         uint32_t tail) {
  PF_VOLUME* vol = ch->vol;
  *first = *last = PF_NO_SECTOR;
  if (n == 0) return PF_OK;
  if (pf_known_full(vol)) return PF_OK;
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint32_t f = PF_NO_SECTOR, l = PF_NO_SECTOR;
    bool from_plugin = false;
    if (has_plugin(vol)) {
      uint32_t hint = PF_NO_SECTOR;
      for (PF_FNODE& fn : vol->fnodes) {
        if ((fn.flags & 3) == 3 && &fn.chain == ch && fn.chain.last &&
            in_range(vol, fn.chain.last + 1))
          hint = fn.chain.last + 1;
      }
      uint32_t pf = 0, cnt = 0;
      const auto low = static_cast<uint8_t>(vol - pf_lib.vol);
      vol->plugin_ctx = pf_stamp_next(vol->plugin_ctx, low);
      const int32_t prc = vol->plugin->allocate(vol->plugin_ctx, n, &hint, &pf, &cnt);
      vol->plugin_ctx = pf_stamp_next(vol->plugin_ctx, low);
      if (prc == 0 && pf == static_cast<uint32_t>(-2)) return PF_OK;  // volume full
      if (cnt > n) cnt = n;
      if (prc == 0 && pf != static_cast<uint32_t>(-3) && cnt && in_range(vol, pf) &&
          in_range(vol, pf + cnt - 1)) {
        f = pf;
        l = pf + cnt - 1;
        from_plugin = true;
      }
    }
    if (f == PF_NO_SECTOR) {
      const int32_t rc = pf_search_free(vol, vol->next_free, PF_NO_SECTOR, n, &f, &l);
      if (rc) return rc;
      if (f == PF_NO_SECTOR) return PF_OK;
    }
    PF_FATBUF buf;
    pf_fatbuf_init(&buf, 0);
    int32_t rc = pf_fat_load(vol, &buf, f);
    if (rc) return rc;
    if (from_plugin) {
      // Only free clusters are taken: a used first cluster is reported and asked for again.
      uint32_t v = 0;
      rc = pf_fat_get(vol, f, &v, &buf);
      if (rc) return rc;
      if (v != 0) {
        plugin_used(vol, f, 1);
        continue;
      }
      for (uint32_t c = f + 1; c <= l; ++c) {
        rc = pf_fat_get(vol, c, &v, &buf);
        if (rc) return rc;
        if (v != 0) {
          l = c - 1;
          break;
        }
      }
    }
    const uint32_t eoc = pf_fat_eoc_value(vol);
    // The run is linked from its end backwards, so that every entry written points at one that
    // is already part of the run; a run across FAT sectors reaches the card sector by sector in
    // that order.
    buf.mode = 1;
    rc = pf_chain_set(ch, l, x + (l - f), eoc, 0, &buf);
    for (uint32_t c = l; rc == PF_OK && c > f; --c) rc = pf_chain_set(ch, c - 1, 0, c, 0, &buf);
    // The old end of the chain points at the run in the same write when its entry shares the
    // run's first FAT sector, else in the write right after. Left in the cache until the next
    // sync, a cut would leave the run on the card with nothing pointing at it.
    bool linked = false;
    if (rc == PF_OK && tail) {
      PF_FATBUF at;
      pf_fatbuf_init(&at, 0);
      rc = pf_fat_load(vol, &at, tail);
      if (rc == PF_OK && at.have == buf.have) {
        rc = pf_fat_put(vol, tail, f, &buf);
        linked = true;
      }
    }
    if (rc == PF_OK) rc = pf_fatbuf_flush(vol, &buf);
    if (rc == PF_OK && tail && !linked) {
      PF_FATBUF at;
      pf_fatbuf_init(&at, 0);
      rc = pf_fat_put(vol, tail, f, &at);
      if (rc == PF_OK) rc = pf_fatbuf_flush(vol, &at);
      linked = true;
    }
    if (rc) {
      // The chain keeps its old end; the run goes back to the free clusters.
      if (linked) {
        pf_fat_put_raw(vol, tail, eoc);
        pf_chain_free(ch, f, PF_NO_SECTOR, 0xFFFFFFFFu);
      }
      return rc;
    }
    const uint32_t count = l - f + 1;
    vol->next_free = in_range(vol, l + 1) ? l + 1 : 2;
    if (!(vol->fat_type == PF_FAT32 && l == vol->root_cluster)) count_change(vol, -int64_t{count});
    rc = PF_OK;
    if (has_plugin(vol)) rc = plugin_used(vol, f, count);
    if (rc == PF_OK) fsinfo_touch(vol);
    if (rc) {
      pf_chain_free(ch, f, PF_NO_SECTOR, 0xFFFFFFFFu);
      return rc;
    }
    *first = f;
    *last = l;
    return PF_OK;
  }
  return PF_OK;
}

int32_t pf_alloc_bytes(PF_CHAIN* ch, uint32_t bytes, uint32_t* first, uint32_t* last,
                       uint32_t* got) {
  *got = 0;
  const uint32_t cb = cluster_bytes(ch->vol);
  const uint32_t n = bytes / cb + (bytes % cb ? 1 : 0);
  const int32_t rc = pf_cluster_alloc(ch, n, 1, first, last);
  if (rc || *first == PF_NO_SECTOR) return rc;
  const uint32_t have = *last - *first + 1;
  *got = have >= n ? bytes : have * cb;
  return PF_OK;
}

int32_t pf_chain_find_prev(PF_VOLUME* vol, uint32_t c, uint32_t v, uint32_t* out) {
  *out = PF_NO_SECTOR;
  if (c >= pf_fat_bad_value(vol)) return PF_E_CHAIN;
  if (c >= vol->clusters + 2) c = vol->clusters + 1;
  PF_FATBUF buf;
  pf_fatbuf_init(&buf, 0);
  for (uint32_t k = c; k >= 2; --k) {
    uint32_t e = 0;
    const int32_t rc = pf_fat_get(vol, k, &e, &buf);
    if (rc) return rc;
    if (e == v) {
      *out = k;
      return PF_OK;
    }
  }
  // Nothing leads to v: it starts its chain.
  *out = v;
  return PF_OK;
}

int32_t pf_prev_sector(uint32_t* out, PF_VOLUME* vol, uint32_t s) {
  *out = PF_NO_SECTOR;
  if (s < vol->root_start) return PF_E_ARG;
  if (vol->fat_type != PF_FAT32 && s < vol->first_data_sector) {
    if (s == vol->root_start) return PF_E_NOSECTOR;
    *out = s - 1;
    return PF_OK;
  }
  const uint32_t rel = s - vol->first_data_sector;
  if (rel & (vol->sectors_per_cluster - 1u)) {
    *out = s - 1;
    return PF_OK;
  }
  const uint32_t c = (rel >> vol->cluster_shift) + 2;
  uint32_t p = 0;
  int32_t rc = pf_chain_find_prev(vol, c, c, &p);
  // A chain may come back to a lower cluster: the clusters above are searched too.
  if (rc == PF_OK && p == c && c < vol->clusters + 1)
    rc = pf_chain_find_prev(vol, vol->clusters + 1, c, &p);
  if (rc) return rc;
  // The first cluster of its chain has no sector before it: answering its own last sector would
  // hand a sector after `s` to a caller that writes backwards.
  if (p == c) return PF_E_CLUSTER;
  *out = vol->first_data_sector + ((p - 2) << vol->cluster_shift) + vol->sectors_per_cluster - 1;
  return PF_OK;
}

int32_t pf_clink_lookup(PF_CHAIN* ch, uint32_t index, uint32_t* out, int* found) {
  *found = 0;
  *out = PF_NO_SECTOR;
  if (!ch->links || ch->links_used == 0) return PF_OK;
  const uint32_t q = index / interval(ch), r = index % interval(ch);
  if (q >= ch->links_used) return PF_OK;
  uint32_t c = ch->links[q];
  PF_FATBUF buf;
  pf_fatbuf_init(&buf, 0);
  for (uint32_t k = 0; k < r; ++k) {
    uint32_t v = 0;
    const int32_t rc = pf_fat_get(ch->vol, c, &v, &buf);
    if (rc) return rc;
    if (v < 2) return PF_E_CHAIN;
    if (v >= pf_fat_bad_value(ch->vol)) return PF_OK;
    c = v;
  }
  *out = c;
  *found = 1;
  return PF_OK;
}

bool pf_known_full(PF_VOLUME* vol) {
  if (!(vol->fsi_flags & PF_FSI_VALID) || vol->free_count != 0) return false;
  // A count of 0 may come from a wrong FSInfo value counted down: only the FAT says full.
  uint32_t zeros = 0;
  const int32_t rc = scan_entries(vol, 2, vol->clusters + 1, [&](uint32_t, uint32_t v) {
    if (v == 0) ++zeros;
    return true;
  });
  if (rc) return false;
  vol->free_count = zeros;
  if (zeros && vol->fat_type == PF_FAT32) vol->fsi_flags |= PF_FSI_STALE;
  return zeros == 0;
}

int32_t pf_free_count(PF_VOLUME* vol, uint32_t* out) {
  *out = PF_UNKNOWN;
  if ((vol->fsi_flags & PF_FSI_VALID) && vol->free_count != PF_UNKNOWN) {
    *out = vol->free_count;
    return PF_OK;
  }
  uint32_t count = PF_UNKNOWN;
  if (vol->fat_type == PF_FAT32 && (vol->fsi_flags & PF_FSI_READ)) {
    const uint32_t before = vol->free_count;
    vol->free_count = PF_UNKNOWN;
    if (pf_fsinfo_read(vol) == PF_OK && vol->free_count != PF_UNKNOWN) count = vol->free_count;
    if (count == PF_UNKNOWN) vol->free_count = before;
  }
  // The hook counts the FAT on the medium: what the FAT pages hold must be there first, or the
  // count misses the clusters taken or freed since they were last written.
  if (count == PF_UNKNOWN && vol->fat_type == PF_FAT32 && pf_lib.free_hook &&
      pf_cache_flush_fat(vol) == PF_OK) {
    int l = vol->letter;
    l = (l >= 'a' && l <= 'z') ? l - 'a' : l - 'A';
    const int32_t v = pf_lib.free_hook(l, 0);
    if (v >= 0) count = static_cast<uint32_t>(v);
  }
  if (count == PF_UNKNOWN) {
    uint32_t zeros = 0;
    const int32_t rc = scan_entries(vol, 2, vol->clusters + 1, [&](uint32_t, uint32_t v) {
      if (v == 0) ++zeros;
      return true;
    });
    if (rc) return rc;
    count = zeros;
  }
  vol->free_count = count;
  vol->fsi_flags |= PF_FSI_VALID;
  if (vol->fat_type == PF_FAT32 && (vol->fsi_flags & PF_FSI_KEEP)) {
    if (pf_fsinfo_write(vol) != PF_OK) {
      vol->free_count = PF_UNKNOWN;
      vol->fsi_flags &= ~PF_FSI_VALID;
    }
  }
  *out = count;
  return PF_OK;
}

int32_t pf_fsinfo_flush(PF_VOLUME* vol) {
  if (!(vol->fsi_flags & PF_FSI_STALE) || vol->fat_type != PF_FAT32) return PF_OK;
  if (!(vol->fsi_flags & PF_FSI_VALID) || vol->free_count == PF_UNKNOWN) return PF_OK;
  const int32_t rc = pf_fsinfo_write(vol);
  if (rc == PF_OK) vol->fsi_flags &= ~PF_FSI_STALE;
  return rc;
}

int32_t pf_fsinfo_update(PF_VOLUME* vol) {
  if (vol->fat_type != PF_FAT32) return PF_E_NOTFAT32;
  if (!(vol->fsi_flags & PF_FSI_KEEP)) return PF_E_FSIOFF;
  if (!(vol->fsi_flags & PF_FSI_VALID) || vol->free_count == PF_UNKNOWN) return PF_OK;
  return pf_fsinfo_write(vol);
}

void pf_set_free_hook(int32_t (*hook)(int32_t drive, uint32_t arg)) { pf_lib.free_hook = hook; }
void pf_clear_free_hook() { pf_lib.free_hook = nullptr; }

namespace {

int32_t handle_volume(uint32_t handle, uint32_t start, uint32_t count, PF_VOLUME** out) {
  if (((handle >> 8) & 0xFF) != 6) return PF_E_ARG;
  PF_VOLUME* vol = pf_volume_of_handle(handle);
  if (!vol) return PF_E_ARG;
  const int32_t rc = pf_check_read(vol);
  if (rc) return rc;
  if (!in_range(vol, start) || count == 0) return PF_E_ARG;
  *out = vol;
  return PF_OK;
}

}  // namespace

int32_t pf_read_fat_entries(uint32_t handle, uint32_t start, uint32_t count, int32_t* values,
                            uint32_t* done) {
  PF_VOLUME* vol = nullptr;
  if (!values || !done) return PF_E_ARG;
  *done = 0;
  int32_t rc = handle_volume(handle, start, count, &vol);
  if (rc) return rc;
  uint64_t end = uint64_t{start} + count - 1;
  if (end > vol->clusters + 1) end = vol->clusters + 1;
  const uint32_t eoc = pf_fat_eoc_min(vol), bad = pf_fat_bad_value(vol);
  rc = scan_entries(vol, start, static_cast<uint32_t>(end), [&](uint32_t c, uint32_t v) {
    values[c - start] = v >= eoc ? -1 : (v == bad ? -9 : static_cast<int32_t>(v));
    ++*done;
    return true;
  });
  return rc;
}

int32_t pf_find_free_run(uint32_t handle, uint32_t start, uint32_t count, uint32_t* first,
                         uint32_t* length) {
  PF_VOLUME* vol = nullptr;
  if (!first || !length) return PF_E_ARG;
  *length = 0;
  int32_t rc = handle_volume(handle, start, count, &vol);
  if (rc) return rc;
  uint32_t f = 0, l = 0;
  const uint64_t end = uint64_t{start} + count - 1;
  rc = pf_search_free(vol, start, end > 0xFFFFFFFFu ? PF_NO_SECTOR : static_cast<uint32_t>(end),
                      0xFFFFFFFFu, &f, &l);
  if (rc) return rc;
  *first = f;
  *length = f == PF_NO_SECTOR ? 0 : l - f + 1;
  return PF_OK;
}
