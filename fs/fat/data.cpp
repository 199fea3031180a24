// File data: read, write, seek, end of file, size changes, pre-allocation, trimming and sync.
// The whole sectors of a request go straight between the caller's buffer and the medium, one
// request per contiguous run; only partial head and tail sectors pass through the cache.
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_name.h"
#include "pf_chain.h"
#include "pf_entry.h"
#include "pf_file.h"

namespace {

constexpr uint32_t kZeroBytes = 4096;
const uint8_t zeros[kZeroBytes] = {};

PF_VOLUME* vol_of(PF_HANDLE* h) { return h->fnode->ent.vol; }
uint32_t cluster_bytes(const PF_VOLUME* vol) {
  return uint32_t{vol->bytes_per_sector} << vol->cluster_shift;
}
uint32_t clusters_for(const PF_VOLUME* vol, uint64_t bytes) {
  const uint64_t cb = cluster_bytes(vol);
  return static_cast<uint32_t>((bytes + cb - 1) / cb);
}

int32_t fail(PF_HANDLE* h, int32_t rc) {
  pf_handle_record(h, rc);
  return rc;
}

// The common entry: a valid and usable handle on a readable (or writable) volume; the handle
// becomes the volume's operation in progress.
int32_t enter(PF_HANDLE* h, bool write) {
  int32_t rc = pf_handle_check(h);
  if (rc) return rc;
  PF_VOLUME* vol = vol_of(h);
  rc = write ? pf_check_write(vol) : pf_check_read(vol);
  if (rc) return rc;
  // A remount in the check forgets the file: the handle is then no longer usable.
  rc = pf_handle_check(h);
  if (rc) return rc;
  pf_handle_bind(h);
  return PF_OK;
}

int32_t read_allowed(const PF_HANDLE* h) {
  if (!(h->mode & 8) && (h->mode & 5)) return PF_E_ARG;
  if (h->fnode->lock.count && h->locks == 0) return PF_E_ACCESS;
  return PF_OK;
}

int32_t write_allowed(const PF_HANDLE* h) {
  if (!(h->mode & 8) && (h->mode & 2)) return PF_E_ARG;
  const PF_LOCK& l = h->fnode->lock;
  if (l.count && ((l.flags & 1) || h->locks == 0)) return PF_E_ACCESS;
  return PF_OK;
}

// The checks a read or a write of `count` items of `size` bytes begins with.
int32_t begin_transfer(PF_HANDLE* h, const void* buf, uint32_t size, uint32_t count,
                       uint32_t* items, bool write) {
  if (!items) return PF_E_ARG;
  *items = 0;
  if (!buf || size == 0 || count == 0) return PF_E_ARG;
  const int32_t rc = enter(h, write);
  if (rc) return rc;
  return write ? write_allowed(h) : read_allowed(h);
}

// The position moves by `bytes`; the sector stays known while the new position is in the same
// cluster as the old one.
void advance(PF_HANDLE* h, uint32_t bytes) {
  PF_VOLUME* vol = vol_of(h);
  const uint32_t old_si = h->sector_index;
  const uint32_t old_sector = h->sector;
  const uint32_t pos = h->position + bytes;
  const uint32_t si = pos >> vol->sector_shift;
  h->position = pos;
  h->sector_index = si;
  h->offset = static_cast<uint16_t>(pos & (vol->bytes_per_sector - 1u));
  const bool fixed_root = *h->fnode->chain.start == 1 && vol->fat_type != PF_FAT32;
  if (old_sector != PF_NO_SECTOR && !fixed_root &&
      (si >> vol->cluster_shift) == (old_si >> vol->cluster_shift))
    h->sector = old_sector + (si - old_si);
  else if (si != old_si)
    h->sector = PF_NO_SECTOR;
}

// The sector under the position; where the chain ends before it, the handle is put back at the
// end of the file.
int32_t map_current(PF_HANDLE* h) {
  if (h->sector != PF_NO_SECTOR) return PF_OK;
  uint32_t s = PF_NO_SECTOR;
  const int32_t rc = pf_chain_sector(&h->fnode->chain, h->sector_index, 0, &s, nullptr);
  if (rc) return rc;
  h->sector = s;
  if (s == PF_NO_SECTOR) {
    pf_handle_seek_raw(h, h->fnode->ent.size);
    return PF_E_EOF;
  }
  return PF_OK;
}

// The run of whole sectors from the position on, at most `whole` bytes: its first sector in
// h->sector and its length in *k sectors.
int32_t map_run(PF_HANDLE* h, uint32_t whole, uint32_t* k) {
  PF_FNODE* fn = h->fnode;
  uint32_t nsec = 0;
  const int32_t rc = pf_chain_run(&fn->chain, h->sector_index, whole, &h->sector, &nsec);
  if (rc) return rc;
  if (h->sector == PF_NO_SECTOR || nsec == 0) {
    pf_handle_seek_raw(h, fn->ent.size);
    return PF_E_EOF;
  }
  *k = whole >> vol_of(h)->sector_shift;
  if (nsec < *k) *k = nsec;
  return PF_OK;
}

void grow_size(PF_HANDLE* h) {
  if (h->position > h->fnode->ent.size) h->fnode->ent.size = h->position;
}

void stamp_write(PF_FNODE* fn) {
  uint16_t d = 0, t = 0;
  pf_clock_date(&d, &t);
  fn->ent.wdate = fn->ent.adate = d;
  fn->ent.wtime = t;
  fn->flags |= PF_FN_SIZE | PF_FN_ACCESS;
}

// Writes the entry of the file now and clears its pending bits.
int32_t entry_now(PF_FNODE* fn) {
  const int32_t rc = pf_write_sfn(&fn->ent, 1);
  if (rc == PF_OK) fn->flags &= ~(PF_FN_SIZE | PF_FN_ACCESS);
  return rc;
}

}  // namespace

int32_t pf_read_core(void* buf, uint32_t size, uint32_t count, PF_HANDLE* h, uint32_t* items) {
  int32_t rc = begin_transfer(h, buf, size, count, items, false);
  if (rc) return fail(h, rc);
  PF_FNODE* fn = h->fnode;
  PF_VOLUME* vol = vol_of(h);
  const uint32_t start = h->position;
  if (start >= fn->ent.size) {
    pf_handle_unbind(h);
    return fail(h, PF_E_EOF);
  }
  const uint64_t total = uint64_t{size} * count;
  uint64_t want = fn->ent.size - start;
  if (total < want) want = total;
  auto* dst = static_cast<uint8_t*>(buf);
  uint64_t done = 0;
  const uint32_t bps = vol->bytes_per_sector;
  while (done < want && rc == PF_OK) {
    const auto left = static_cast<uint32_t>(want - done < 0xFFFFFFFFu ? want - done : 0xFFFFFFFFu);
    if (h->offset != 0 || left < bps) {
      rc = map_current(h);
      if (rc) break;
      uint32_t n = bps - h->offset;
      if (n > left) n = left;
      uint32_t got = 0;
      rc = pf_data_read_part(vol, dst + done, h->sector, h->offset, n, &got, 1);
      if (rc) break;
      advance(h, n);
      done += n;
      continue;
    }
    uint32_t k = 0;
    rc = map_run(h, left & ~(bps - 1u), &k);
    if (rc) break;
    uint32_t got = 0;
    rc = pf_read_direct(vol, dst + done, h->sector, k, &got);
    if (rc == PF_OK && got < k) rc = PF_E_IO;
    if (rc) break;
    advance(h, k << vol->sector_shift);
    done += uint64_t{k} << vol->sector_shift;
  }
  *items = static_cast<uint32_t>(done / size);
  if (*items < count) pf_handle_seek_raw(h, start + *items * size);
  if (*items && !(vol->config & 1)) {
    uint16_t d = 0, t = 0;
    pf_clock_date(&d, &t);
    if (fn->ent.adate != d) {
      fn->ent.adate = d;
      fn->flags |= PF_FN_ACCESS;
    }
  }
  pf_handle_unbind(h);
  return rc ? fail(h, rc) : PF_OK;
}

int32_t pf_alloc_at_end(PF_HANDLE* h, uint32_t n, uint32_t* bytes, uint32_t* first_sector) {
  *bytes = 0;
  *first_sector = PF_NO_SECTOR;
  PF_VOLUME* vol = vol_of(h);
  if (pf_known_full(vol)) return PF_E_FULL;
  PF_FNODE* fn = h->fnode;
  const bool first_run = fn->ent.start_cluster < 2;
  uint32_t count = 0;
  int32_t rc = pf_chain_sector_alloc(&fn->chain, 0, n, first_sector, &count);
  if (rc) return rc;
  // A file's first run is linked on the card at once: its entry follows it there, so that a
  // power cut before the file's next sync leaves a file whose chain the next boot can free or
  // cut, never clusters no entry reaches.
  if (first_run && fn->ent.start_cluster >= 2 && !pf_write_protected(vol)) {
    rc = pf_cache_flush_fat(vol);
    if (rc == PF_OK) rc = entry_now(fn);
    if (rc) return rc;
  }
  const uint64_t have = uint64_t{count} << vol->sector_shift;
  *bytes = have < n ? static_cast<uint32_t>(have) : n;
  return PF_OK;
}

int32_t pf_write_bytes(PF_HANDLE* h, const void* buf, uint32_t n, uint32_t* written) {
  *written = 0;
  PF_FNODE* fn = h->fnode;
  PF_VOLUME* vol = vol_of(h);
  int32_t result = PF_OK;
  if (n > 0xFFFFFFFFu - h->position) {
    result = PF_E_TOOBIG;
    pf_handle_record(h, result);
    n = 0xFFFFFFFFu - h->position;
  }
  const auto* src = static_cast<const uint8_t*>(buf);
  const uint32_t bps = vol->bytes_per_sector;
  uint32_t done = 0;
  int32_t rc = PF_OK;
  // Head: the rest of a sector already begun.
  if (h->offset != 0 && n) {
    rc = map_current(h);
    if (rc == PF_OK) {
      uint32_t k = bps - h->offset;
      if (k > n) k = n;
      uint32_t put = 0;
      rc = pf_data_write_part(vol, src, h->sector, h->offset, k, &put, 1, 0);
      if (rc == PF_OK) {
        advance(h, k);
        grow_size(h);
        done += k;
      }
    }
  }
  // Bytes that fit in the clusters the chain has.
  uint64_t chain_end = 0;
  if (rc == PF_OK && done < n) {
    uint32_t have = 0;
    const uint32_t need = clusters_for(vol, uint64_t{h->position} + (n - done));
    if (need > clusters_for(vol, fn->ent.size) && !fn->chain.last) {
      // Clusters beyond the size are only trusted after a walk to the end of the chain, which
      // also finds a chain that runs in a loop.
      rc = pf_chain_length(&fn->chain, &have);
      if (have > need) have = need;
    } else {
      rc = pf_chain_count(&fn->chain, h->position + (n - done), &have);
    }
    chain_end = uint64_t{have} * cluster_bytes(vol);
    if (rc == PF_OK && h->position > chain_end) rc = PF_E_CHAIN;  // size beyond the chain
  }
  while (rc == PF_OK && n - done >= bps && h->position + uint64_t{bps} <= chain_end) {
    uint64_t room = chain_end - h->position;
    uint32_t whole = (n - done) & ~(bps - 1u);
    if (whole > room) whole = static_cast<uint32_t>(room) & ~(bps - 1u);
    uint32_t k = 0;
    rc = map_run(h, whole, &k);
    if (rc) break;
    uint32_t put = 0;
    rc = pf_write_direct(vol, src + done, h->sector, k, &put);
    if (rc == PF_OK && put < k) rc = PF_E_IO;
    if (rc) break;
    advance(h, k << vol->sector_shift);
    grow_size(h);
    done += k << vol->sector_shift;
  }
  // Bytes beyond the chain: one allocated run after another, written straight into it.
  while (rc == PF_OK && n - done >= bps) {
    uint32_t got = 0, first = PF_NO_SECTOR;
    const uint32_t whole = (n - done) & ~(bps - 1u);
    rc = pf_alloc_at_end(h, whole, &got, &first);
    if (rc) break;
    if (got == 0) {
      rc = PF_E_FULL;
      break;
    }
    const uint32_t k = got >> vol->sector_shift;
    h->sector = first;
    uint32_t put = 0;
    rc = pf_write_direct(vol, src + done, first, k, &put);
    if (rc == PF_OK && put < k) rc = PF_E_IO;
    if (rc) break;
    advance(h, k << vol->sector_shift);
    grow_size(h);
    done += k << vol->sector_shift;
    // The run may reach beyond what was written into it (its last cluster).
    const PF_CHAIN* ch = &fn->chain;
    chain_end = ch->last ? uint64_t{ch->last_index + 1} * cluster_bytes(vol) : h->position;
  }
  // Tail: less than a sector, at the start of a sector.
  if (rc == PF_OK && done < n) {
    const uint32_t k = n - done;
    if (h->position + uint64_t{k} > chain_end) {
      uint32_t got = 0, first = PF_NO_SECTOR;
      rc = pf_alloc_at_end(h, k, &got, &first);
      if (rc == PF_OK && got == 0) rc = PF_E_FULL;
      if (rc == PF_OK) h->sector = first;
    } else {
      rc = map_current(h);
    }
    if (rc == PF_OK) {
      if (h->offset + k > bps) {
        rc = PF_E_NOTSUP;
      } else {
        uint32_t put = 0;
        // Nothing of the file follows in this cluster: the page need not be read first.
        const int at_end = (h->offset == 0 && h->position >= fn->ent.size) ? 1 : 0;
        rc = pf_data_write_part(vol, src + done, h->sector, h->offset, k, &put, 1, at_end);
        if (rc == PF_OK) {
          advance(h, k);
          grow_size(h);
          done += k;
        }
      }
    }
  }
  *written = done;
  if (rc) return rc;
  return result;
}

int32_t pf_write_core(const void* buf, uint32_t size, uint32_t count, PF_HANDLE* h,
                      uint32_t* items) {
  int32_t rc = begin_transfer(h, buf, size, count, items, true);
  if (rc) return fail(h, rc);
  PF_FNODE* fn = h->fnode;
  PF_VOLUME* vol = vol_of(h);
  const uint32_t size_before = fn->ent.size;
  if (h->mode & 4) pf_handle_seek_raw(h, fn->ent.size);
  // A position past the end: the gap reads as zeros.
  if (h->position > fn->ent.size) {
    uint32_t gap = h->position - fn->ent.size;
    pf_handle_seek_raw(h, fn->ent.size);
    while (gap && rc == PF_OK) {
      const uint32_t k = gap < kZeroBytes ? gap : kZeroBytes;
      uint32_t put = 0;
      rc = pf_write_bytes(h, zeros, k, &put);
      gap -= put;
      if (rc == PF_OK && put < k) rc = PF_E_FULL;
    }
    if (rc) {
      pf_handle_unbind(h);
      return fail(h, rc);
    }
  }
  const uint32_t start = h->position;
  const uint64_t total = uint64_t{size} * count;
  uint32_t put = 0;
  rc = pf_write_bytes(h, buf, total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total),
                      &put);
  *items = put / size;
  if (*items < count) {
    const uint32_t end = start + *items * size;
    if (fn->ent.size > end) fn->ent.size = end > size_before ? end : size_before;
    pf_handle_seek_raw(h, end);
  }
  if (*items) {
    stamp_write(fn);
    if ((vol->config & 4) || (vol->cache_mode & PF_CACHE_WT_ALL)) {
      const int32_t erc = entry_now(fn);
      if (rc == PF_OK) rc = erc;
    }
  }
  pf_handle_unbind(h);
  return rc ? fail(h, rc) : PF_OK;
}

int32_t pf_seek_core(PF_HANDLE* h, int32_t offset, int32_t origin) {
  int32_t rc = enter(h, false);
  if (rc) return fail(h, rc);
  pf_handle_unbind(h);
  uint32_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = h->position; break;
    case 2: base = h->fnode->ent.size; break;
    default: return fail(h, PF_E_ARG);
  }
  if (offset < 0 && static_cast<uint32_t>(-int64_t{offset}) > base) return fail(h, PF_E_ARG);
  if (offset > 0 && static_cast<uint32_t>(offset) > 0xFFFFFFFFu - base)
    return fail(h, PF_E_TOOBIG);
  const auto pos = static_cast<uint32_t>(int64_t{base} + offset);
  h->sector = PF_NO_SECTOR;
  pf_handle_seek_raw(h, pos);
  return PF_OK;
}

int32_t pf_setpos_core(PF_HANDLE* h, const uint64_t* pos) {
  int32_t rc = enter(h, false);
  if (rc == PF_OK && !pos) rc = PF_E_ARG;
  if (rc) return fail(h, rc);
  pf_handle_unbind(h);
  h->sector = PF_NO_SECTOR;
  pf_handle_seek_raw(h, static_cast<uint32_t>(*pos));
  return PF_OK;
}

int32_t pf_fsync_core(PF_HANDLE* h) {
  int32_t rc = enter(h, false);
  if (rc) return fail(h, rc);
  pf_handle_unbind(h);
  PF_VOLUME* vol = vol_of(h);
  PF_FNODE* fn = h->fnode;
  // The data and the clusters holding it reach the card before the entry giving the size.
  rc = pf_cache_flush_fat(vol);
  if (rc == PF_OK) rc = pf_cache_flush_owner(vol, h);
  if (rc == PF_OK && (fn->flags & (PF_FN_SIZE | PF_FN_ACCESS)) && !pf_write_protected(vol))
    rc = pf_write_sfn(&fn->ent, (fn->flags & PF_FN_SIZE) ? 1 : 0);
  if (rc == PF_OK) fn->flags &= ~(PF_FN_SIZE | PF_FN_ACCESS);
  if (rc == PF_OK) rc = pf_cache_flush_owner(vol, h);
  return rc ? fail(h, rc) : PF_OK;
}

namespace {

// Makes the chain cover `bytes` (from the start of the file), one allocated run after another.
// Answers how far it got when the volume fills.
int32_t cover(PF_HANDLE* h, uint64_t bytes, uint64_t* covered) {
  PF_VOLUME* vol = vol_of(h);
  PF_FNODE* fn = h->fnode;
  const uint32_t need = clusters_for(vol, bytes);
  uint32_t have = 0;
  int32_t rc = pf_chain_count(&fn->chain, bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes), &have);
  while (rc == PF_OK && have < need) {
    uint32_t got = 0, first = 0;
    const uint64_t missing = uint64_t{need - have} * cluster_bytes(vol);
    rc = pf_alloc_at_end(h, missing > 0xFFFFFFFFu ? 0xFFFFFFFFu - cluster_bytes(vol) + 1
                                                  : static_cast<uint32_t>(missing),
                         &got, &first);
    if (rc == PF_OK && got == 0) rc = PF_E_FULL;
    if (rc == PF_OK) have += clusters_for(vol, got);
  }
  *covered = uint64_t{have} * cluster_bytes(vol);
  return rc;
}

}  // namespace

int32_t pf_trim_clusters(PF_HANDLE* h) {
  PF_FNODE* fn = h->fnode;
  PF_VOLUME* vol = vol_of(h);
  PF_CHAIN* ch = &fn->chain;
  if (fn->ent.start_cluster < 2) return PF_OK;
  const uint32_t need = clusters_for(vol, fn->ent.size);
  if (ch->last && ch->last_index + 1 == need) return PF_OK;
  uint32_t first_free = 0;
  int32_t rc;
  if (need == 0) {
    first_free = fn->ent.start_cluster;
    fn->ent.start_cluster = 0;
    pf_fnode_forget(fn, 0);
    ch->last = ch->last_index = 0;
  } else {
    uint32_t first_new = 0, keep = 0;
    rc = pf_chain_walk(ch, need - 1, 0, 0, &first_new, &keep);
    if (rc) return rc;
    if (keep == PF_NO_SECTOR) return PF_OK;  // the chain is shorter than the size
    PF_FATBUF buf;
    pf_fatbuf_init(&buf, 0);
    uint32_t next = 0;
    rc = pf_fat_get(vol, keep, &next, &buf);
    if (rc) return rc;
    if (next < 2) return PF_E_CHAIN;
    if (next >= pf_fat_bad_value(vol)) {
      ch->last = keep;
      ch->last_index = need - 1;
      return PF_OK;
    }
    // The entry with its new size reaches the card before the end mark shortens the chain,
    // and the end mark goes in before the rest is freed: a cut leaves lost clusters only.
    rc = pf_cache_flush(vol);
    if (rc == PF_OK) rc = pf_fat_put(vol, keep, pf_fat_eoc_value(vol), &buf);
    if (rc == PF_OK) rc = pf_fatbuf_flush(vol, &buf);
    if (rc) return rc;
    pf_fnode_forget(fn, need);
    ch->last = keep;
    ch->last_index = need - 1;
    first_free = next;
  }
  stamp_write(fn);
  rc = entry_now(fn);
  if (rc == PF_OK && (vol->cache_mode & PF_CACHE_WT_FAT)) rc = pf_cache_flush_owner(vol, h);
  if (rc) return rc;
  return pf_chain_free(ch, first_free, PF_NO_SECTOR, 0xFFFFFFFFu);
}

int32_t pf_trim_core(PF_HANDLE* h) {
  int32_t rc = enter(h, true);
  if (rc == PF_OK) rc = write_allowed(h);
  if (rc) return fail(h, rc);
  rc = pf_trim_clusters(h);
  pf_handle_unbind(h);
  return rc ? fail(h, rc) : PF_OK;
}

int32_t pf_prealloc_core(PF_HANDLE* h, uint32_t n, uint32_t* reserved) {
  if (!reserved) return fail(h, PF_E_ARG);
  *reserved = 0;
  int32_t rc = enter(h, true);
  if (rc == PF_OK) rc = write_allowed(h);
  if (rc) return fail(h, rc);
  PF_FNODE* fn = h->fnode;
  if (n > 0xFFFFFFFFu - fn->ent.size) {
    pf_handle_record(h, PF_E_TOOBIG);
    n = 0xFFFFFFFFu - fn->ent.size;
  }
  uint64_t covered = 0;
  rc = cover(h, uint64_t{fn->ent.size} + n, &covered);
  const uint64_t beyond = covered > fn->ent.size ? covered - fn->ent.size : 0;
  *reserved = static_cast<uint32_t>(beyond < n ? beyond : n);
  if (rc == PF_OK) {
    stamp_write(fn);
    rc = entry_now(fn);
  }
  pf_handle_unbind(h);
  return rc ? fail(h, rc) : PF_OK;
}

int32_t pf_extend_to(PF_VOLUME* vol, PF_HANDLE* h, uint32_t s, int flush) {
  PF_FNODE* fn = h->fnode;
  const uint32_t old = fn->ent.size;
  uint64_t covered = 0;
  int32_t rc = cover(h, s, &covered);
  if (rc) {
    pf_trim_clusters(h);
    return rc;
  }
  fn->ent.size = s;
  stamp_write(fn);
  rc = entry_now(fn);
  if (rc) {
    fn->ent.size = old;
    pf_write_sfn(&fn->ent, 1);
    return rc;
  }
  if (flush || (vol->cache_mode & PF_CACHE_WT_ALL)) {
    rc = pf_cache_flush_fat(vol);
    if (rc == PF_OK) rc = pf_cache_flush_owner(vol, h);
  }
  return rc;
}

namespace {

int32_t set_size(PF_HANDLE* h, uint32_t s, int flush) {
  PF_FNODE* fn = h->fnode;
  PF_VOLUME* vol = vol_of(h);
  int32_t rc = PF_OK;
  if (s > fn->ent.size) {
    rc = pf_extend_to(vol, h, s, flush);
  } else if (s < fn->ent.size) {
    const uint32_t old = fn->ent.size;
    fn->ent.size = s;
    stamp_write(fn);
    rc = entry_now(fn);
    if (rc) {
      fn->ent.size = old;
      pf_write_sfn(&fn->ent, 1);
    } else {
      rc = pf_trim_clusters(h);
    }
  }
  if (h->position > fn->ent.size) pf_handle_seek_raw(h, fn->ent.size);
  return rc;
}

}  // namespace

int32_t pf_setsize_core(PF_HANDLE* h, uint32_t s) {
  int32_t rc = enter(h, true);
  if (rc == PF_OK) rc = write_allowed(h);
  if (rc) return fail(h, rc);
  rc = set_size(h, s, 0);
  pf_handle_unbind(h);
  return rc ? fail(h, rc) : PF_OK;
}

int32_t pf_setsize_path(const PF_STR* path, uint32_t s) {
  PF_HANDLE* h = nullptr;
  int32_t rc = pf_open_core(path, 0x0A, &h);
  if (rc) {
    if (rc == PF_E_ISDIR) rc = PF_E_BADPATH;
    if (rc == PF_E_ARG) rc = PF_E_WP;
    pf_record_error(nullptr, rc);
    return rc;
  }
  PF_VOLUME* vol = vol_of(h);
  rc = enter(h, true);
  if (rc == PF_OK) rc = write_allowed(h);
  if (rc == PF_OK) {
    const uint32_t before = h->fnode->ent.size;
    rc = set_size(h, s, 1);
    if (rc == PF_OK && s < before) {
      rc = pf_cache_flush_owner(vol, h);
      if (rc == PF_OK) rc = pf_cache_flush_fat(vol);
    }
    pf_handle_unbind(h);
  }
  const int32_t crc = pf_close_core(h);
  if (rc == PF_OK) rc = crc;
  if (rc) pf_record_error(vol, rc);
  return rc;
}

int32_t pf_slack_bytes(PF_HANDLE* h, uint32_t* out) {
  *out = 0;
  PF_FNODE* fn = h->fnode;
  if (fn->ent.start_cluster < 2) return PF_OK;
  PF_VOLUME* vol = vol_of(h);
  uint32_t total = 0;
  const int32_t rc = pf_chain_length(&fn->chain, &total);
  if (rc) return rc;
  uint32_t need = clusters_for(vol, fn->ent.size);
  if (need == 0) need = 1;
  *out = total > need ? (total - need) * cluster_bytes(vol) : 0;
  return PF_OK;
}
