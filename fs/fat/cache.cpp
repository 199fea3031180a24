// The sector cache of a volume: a ring of FAT pages and a ring of data pages over memory the
// block driver supplied, least recently used pages reused first, and direct transfers past the
// cache that stay coherent with it.
#include <initializer_list>

#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_chain.h"

namespace {

// Says that the page is taken, not that its content has been read: pf_get_page sets the flag
// before the caller fills the page.
inline bool valid(const PF_BUF* p) { return p->flags & PF_BUF_VALID; }
inline bool dirty(const PF_BUF* p) { return p->flags & PF_BUF_DIRTY; }
// True for unused pages too. A page that is both valid and without a sector is one reserved as
// scratch memory.
inline bool scratch_page(const PF_BUF* p) { return p->first == PF_NO_SECTOR; }
inline PF_BUF** head_of(PF_VOLUME* vol, const PF_BUF* p) {
  return (p->flags & PF_BUF_FAT) ? &vol->fat_head : &vol->data_head;
}
// The subtraction comes after the comparison and so cannot wrap, even for a page near the top of
// the sector range.
inline bool holds(const PF_BUF* p, uint32_t s) {
  return !scratch_page(p) && s >= p->first && s - p->first < p->count;
}

// Leaves p's own links pointing into the ring, so insert_before must follow. A caller that moves
// the head page must move the head pointer as well.
void unlink(PF_BUF* p) {
  p->prev->next = p->next;
  p->next->prev = p->prev;
}

// The rings are circular, so inserting before the head puts the page at the tail.
void insert_before(PF_BUF* pos, PF_BUF* p) {
  p->next = pos;
  p->prev = pos->prev;
  pos->prev->next = p;
  pos->prev = p;
}

// Makes p the most recently used page. The tail already sits just before the head, so for it
// moving the head pointer is enough.
void to_head(PF_BUF** head, PF_BUF* p) {
  if (p == *head) return;
  if (p != (*head)->prev) {
    unlink(p);
    insert_before(*head, p);
  }
  *head = p;
}

// The null pointers let the next pf_page_dirty start a new range instead of widening the old one.
void mark_clean(PF_BUF* p) {
  p->flags &= ~PF_BUF_DIRTY;
  p->dirty_first = p->dirty_last = nullptr;
}

// Builds one ring of `units` 512-byte units with pages of `size` sectors; null when not even
// `min_pages` pages fit.
PF_BUF* build_ring(PF_VOLUME* vol, PF_BUF* bufs, uint8_t* mem, uint32_t units, uint32_t size,
                   uint16_t fat_flag) {
  // A page's size in 512-byte units: 4 sectors of 2048 bytes make 16. Descriptors are spaced the
  // same way, so page 2 uses bufs[32] and the memory at unit 32. Units that do not fill a page
  // stay unused.
  const uint32_t c = size * (vol->bytes_per_sector / 512u);
  const uint32_t pages = units / c;
  PF_BUF* head = nullptr;
  for (uint32_t k = 0; k < pages; ++k) {
    PF_BUF* p = &bufs[k * c];
    *p = PF_BUF{};
    p->flags = fat_flag;
    p->mem = mem + size_t{k} * c * 512;
    p->cur = p->mem;
    p->count = size;
    p->first = PF_NO_SECTOR;
    // The first page links to itself; later ones go in at the tail, which keeps the ring in memory
    // order.
    if (!head) {
      head = p->next = p->prev = p;
    } else {
      insert_before(head, p);
    }
  }
  return head;
}

uint32_t ring_pages(const PF_VOLUME* vol, uint32_t units, uint32_t size) {
  const uint32_t c = size * (vol->bytes_per_sector / 512u);
  return c ? units / c : 0;
}

// Where `sector` goes in a page of `ring`: the page's first sector and size. 34 when the data
// ring takes no page for the sector.
int32_t placement(const PF_VOLUME* vol, uint16_t ring, uint32_t s, uint32_t* first,
                  uint32_t* count) {
  // FAT pages are aligned to multiples of the page size counted from sector 0: with 8 sectors per
  // page, sector 37 falls in the page that starts at 32. The FAT ring gives out no scratch pages.
  if (ring == PF_RING_FAT) {
    if (s == PF_NO_SECTOR) return PF_E_NOSECTOR;
    *first = s - s % vol->fat_size;
    *count = vol->fat_size;
    return PF_OK;
  }
  if (s == PF_NO_SECTOR) {
    *first = PF_NO_SECTOR;
    *count = vol->data_size;
    return PF_OK;
  }
  // Data pages are aligned from the first data sector rather than from sector 0, so that they line
  // up with clusters. With data from sector 100 and 8 sectors per page, sector 115 belongs to the
  // page at 108.
  const uint32_t fds = vol->first_data_sector;
  const bool in_data = vol->fat_type == PF_FAT32 ? (s >= fds && s < vol->total_sectors)
                                                 : s >= fds;
  if (in_data) {
    *count = vol->data_size;
    *first = s - (s - fds) % vol->data_size;
    return PF_OK;
  }
  if (vol->fat_type == PF_FAT32) {
    // Below the data area, FAT32 caches the FSInfo sector alone, in a page of one sector. Other
    // sectors there, and those past the volume's end, are refused.
    if (s != vol->fsinfo_sector) return PF_E_NOSECTOR;
    *first = s;
    *count = 1;
    return PF_OK;
  }
  *first = s - s % vol->data_size;
  *count = vol->data_size;
  // The last page before the data area is cut short, so that no sector can be in two pages. With
  // data from sector 100 and pages of 8, the page at 96 holds 4 sectors.
  if (*first + *count > fds) *count = fds - *first;
  return PF_OK;
}

// Relies on vol->ring, which the calling path sets beforehand. Each ring has a read counter
// followed by a write counter, the order pf_cache_stats reports.
void count_stat(PF_VOLUME* vol, bool write, uint32_t n) {
  vol->stats[vol->ring * 2 + (write ? 1 : 0)] += n;
}

// Reads the `n` sectors of page `p` from `from` into their place; a short count is accepted only
// at the end of the volume. Failure invalidates the page.
int32_t read_into(PF_VOLUME* vol, PF_BUF* p, uint32_t from, uint32_t n) {
  // `from` must lie in the page; its distance from the page's first sector gives the place in
  // memory. This lets pf_data_fetch_for_write load a page in separate pieces.
  uint32_t done = 0;
  int32_t rc = pf_part_read(vol, p->mem + (size_t{from - p->first} << vol->sector_shift), from, n,
                            &done);
  if (rc == PF_OK && done < n && from + done != vol->total_sectors) rc = PF_E_IO;
  // Released at once, so that a later search cannot find a page whose content never arrived.
  if (rc) pf_page_release(head_of(vol, p), p);
  return rc;
}

int32_t fill_page(PF_VOLUME* vol, PF_BUF* p, int owner_flag) {
  const int32_t rc = read_into(vol, p, p->first, p->count);
  if (rc) return rc;
  mark_clean(p);
  count_stat(vol, false, p->count);
  p->owner = owner_flag ? vol->owner : nullptr;
  return PF_OK;
}

// A write to a protected medium gets the same code as a volume that is not mounted.
int32_t access_check(PF_VOLUME* vol, const void* mem, bool write) {
  if (!vol || !mem) return PF_E_ARG;
  if (!(vol->flags & PF_VOL_ATTACHED) || !pf_media_present(vol)) return PF_E_NOTMOUNTED;
  if (write && pf_write_protected(vol)) return PF_E_NOTMOUNTED;
  return PF_OK;
}

bool in_data_area(const PF_VOLUME* vol, uint32_t s) {
  return s >= vol->first_data_sector && (vol->fat_type != PF_FAT32 || s < vol->total_sectors);
}

// The last data-page boundary at or before the last sector of [s, s + n), not before s.
uint32_t split_point(const PF_VOLUME* vol, uint32_t s, uint32_t n) {
  // n must be at least 1. With data from sector 100 and pages of 8, sectors 103 to 112 split at
  // 108, while 110 to 111 lie within one page and give 110 back.
  const uint32_t last = s + n - 1;
  const uint32_t b = last - (last - vol->first_data_sector) % vol->data_size;
  return b > s ? b : s;
}

}  // namespace

// Only records the memory; pf_cache_init cuts it into pages. Both sizes are in 512-byte units, and
// bufs needs one descriptor for each unit.
void pf_cache_layout(PF_VOLUME* vol, PF_BUF* bufs, uint8_t* mem, uint16_t fat_units,
                     uint16_t data_units) {
  vol->bufs = bufs;
  vol->mem = mem;
  vol->fat_units = fat_units;
  vol->data_units = data_units;
}

// Zero keeps the present size. The rings are cut to this size in pf_cache_init, so it has to be
// set before that call.
void pf_cache_set_fat_size(PF_VOLUME* vol, uint32_t s) {
  if (s) vol->fat_size = s;
}

void pf_cache_set_data_size(PF_VOLUME* vol, uint32_t s) {
  if (s) vol->data_size = s;
}

// Rebuilds both rings from nothing. Changes still in old pages are lost, so they must be flushed
// beforehand. Write-through is switched off and the ownership rule on.
int32_t pf_cache_init(PF_VOLUME* vol) {
  vol->cache_mode = (vol->cache_mode & ~(PF_CACHE_WT_ALL | PF_CACHE_WT_FAT)) | PF_CACHE_OWNERS;
  for (uint32_t& s : vol->stats) s = 0;
  pf_memset(vol->mem, 0, (uint32_t{vol->fat_units} + vol->data_units) * 512u);
  // The data ring needs two pages because a reserved scratch page cannot be reused; with a single
  // page, a lookup made while it is held would find no room.
  if (ring_pages(vol, vol->fat_units, vol->fat_size) < 1 ||
      ring_pages(vol, vol->data_units, vol->data_size) < 2)
    return PF_E_NOCACHE;
  const uint32_t units_per_sector = vol->bytes_per_sector / 512u;
  vol->fat_head = build_ring(vol, vol->bufs, vol->mem, vol->fat_units, vol->fat_size, PF_BUF_FAT);
  vol->data_head = build_ring(vol, vol->bufs + vol->fat_units,
                              vol->mem + size_t{vol->fat_units} * 512, vol->data_units,
                              vol->data_size, 0);
  vol->page_bytes[PF_RING_FAT] = vol->fat_size * units_per_sector * 512;
  vol->page_bytes[PF_RING_DATA] = vol->data_size * units_per_sector * 512;
  return PF_OK;
}

// Before the rings exist, get_page_any hands out the start of the page memory, so all of that
// memory counts as one page.
uint32_t pf_page_capacity(const PF_VOLUME* vol, const PF_BUF* page) {
  if (!vol->data_head) return (uint32_t{vol->fat_units} + vol->data_units) * 512u;
  return vol->page_bytes[(page->flags & PF_BUF_FAT) ? PF_RING_FAT : PF_RING_DATA];
}

// Finds the page for a sector or assigns one. When *found is 0 the page is assigned but still has
// old bytes, and the caller must fill or release it. No sector is read here, though a dirty page
// may be written to make room.
int32_t pf_get_page(PF_VOLUME* vol, uint16_t ring, uint32_t sector, PF_BUF** page, int* found) {
  *page = nullptr;
  *found = 0;
  vol->ring = ring;
  PF_BUF** head = ring == PF_RING_FAT ? &vol->fat_head : &vol->data_head;
  if (!*head) return PF_E_NOCACHE;
  if (sector != PF_NO_SECTOR) {
    PF_BUF* p = *head;
    do {
      // Used pages stay in front of unused ones: taking a page moves it to the head and releasing
      // it moves it to the tail. The first unused page therefore ends the search.
      if (!valid(p)) break;
      if (holds(p, sector)) {
        // A page may start before the sector asked for, so cur points at that sector and not at
        // the page's start.
        p->cur = p->mem + (size_t{sector - p->first} << vol->sector_shift);
        to_head(head, p);
        *page = p;
        *found = 1;
        return PF_OK;
      }
      p = p->next;
    } while (p != *head);
  }
  uint32_t first = 0, count = 0;
  // Done before a page is chosen, so that a refused sector pushes nothing out of the cache.
  int32_t rc = placement(vol, ring, sector, &first, &count);
  if (rc) return rc;
  PF_BUF* victim = nullptr;
  // Walks from the tail, the least recently used end. An unused page is taken at once, a reserved
  // scratch page is passed over, and the head is the last one tried.
  for (PF_BUF* p = (*head)->prev;; p = p->prev) {
    if (!valid(p)) {
      victim = p;
      break;
    }
    if (!scratch_page(p)) {
      // On failure the old page keeps its sectors and its dirty range, and the request fails
      // instead of losing the changes.
      rc = pf_page_write_back(vol, p);
      if (rc) return rc;
      vol->ring = ring;
      mark_clean(p);
      victim = p;
      break;
    }
    if (p == *head) break;
  }
  // Every page of the ring is held as scratch memory.
  if (!victim) return PF_E_NOCACHE;
  victim->first = first;
  victim->count = count;
  victim->owner = nullptr;
  mark_clean(victim);
  // A scratch page has nothing to be read, so it is reported as found and no caller tries to fill
  // it.
  if (sector == PF_NO_SECTOR) {
    victim->cur = victim->mem;
    *found = 1;
  } else {
    victim->cur = victim->mem + (size_t{sector - first} << vol->sector_shift);
  }
  victim->flags |= PF_BUF_VALID;
  to_head(head, victim);
  *page = victim;
  return PF_OK;
}

namespace {

int32_t get_page_any(PF_VOLUME* vol, uint16_t ring, uint32_t sector, PF_BUF** page) {
  PF_BUF** head = ring == PF_RING_FAT ? &vol->fat_head : &vol->data_head;
  if (!*head) {
    // Before the first mount: the first descriptor over the start of the page memory.
    PF_BUF* p = &vol->bufs[0];
    *p = PF_BUF{};
    // Each call made in this state resets and returns the same descriptor, so two such pages
    // cannot be held at once.
    p->mem = p->cur = vol->mem;
    p->first = PF_NO_SECTOR;
    p->count = 1;
    *page = p;
    return PF_OK;
  }
  int found = 0;
  return pf_get_page(vol, ring, sector, page, &found);
}

}  // namespace

// Does not tell whether the content was in the cache. A caller that needs the sector's bytes uses
// pf_fat_fetch instead.
int32_t pf_fat_get_page(PF_VOLUME* vol, uint32_t sector, PF_BUF** page) {
  return get_page_any(vol, PF_RING_FAT, sector, page);
}

int32_t pf_data_get_page(PF_VOLUME* vol, uint32_t sector, PF_BUF** page) {
  return get_page_any(vol, PF_RING_DATA, sector, page);
}

namespace {

// Reads the page from the medium on a miss. A page already cached comes back with its owner
// unchanged; the check for another owner's changes is in take_found.
int32_t fetch_page(PF_VOLUME* vol, uint16_t ring, uint32_t sector, PF_BUF** page, int owner_flag) {
  int found = 0;
  int32_t rc = pf_get_page(vol, ring, sector, page, &found);
  if (rc || found) return rc;
  rc = fill_page(vol, *page, owner_flag);
  if (rc) *page = nullptr;
  return rc;
}

// A page found in the cache that another owner left dirty is written back before this owner
// takes it.
int32_t take_found(PF_VOLUME* vol, PF_BUF** page, int owner_flag) {
  PF_BUF* p = *page;
  int32_t rc = PF_OK;
  // The new owner is not entered here; pf_data_page_done does that after the change. A dirty page
  // without an owner also counts as foreign once the volume has a current owner.
  if (owner_flag && dirty(p) && (vol->cache_mode & PF_CACHE_OWNERS) && p->owner != vol->owner) {
    rc = pf_page_write_back(vol, p);
    if (rc) *page = nullptr;
  }
  return rc;
}

}  // namespace

int32_t pf_fat_fetch(PF_VOLUME* vol, uint32_t sector, PF_BUF** page) {
  return fetch_page(vol, PF_RING_FAT, sector, page, 0);
}

int32_t pf_data_fetch(PF_VOLUME* vol, uint32_t sector, PF_BUF** page, int owner_flag) {
  return fetch_page(vol, PF_RING_DATA, sector, page, owner_flag);
}

int32_t pf_data_fetch_owned(PF_VOLUME* vol, uint32_t sector, PF_BUF** page, int owner_flag) {
  int found = 0;
  int32_t rc = pf_get_page(vol, PF_RING_DATA, sector, page, &found);
  if (rc) return rc;
  if (found) return take_found(vol, page, owner_flag);
  PF_BUF* p = *page;
  rc = fill_page(vol, p, owner_flag);
  if (rc) *page = nullptr;
  return rc;
}

// Like pf_data_fetch_owned, but on a miss it can skip reading the sectors from `sector` to the end
// of its cluster. Those may then hold leftover bytes, so it suits only callers for whom their old
// content does not matter.
int32_t pf_data_fetch_for_write(PF_VOLUME* vol, uint32_t sector, PF_BUF** page, int owner_flag) {
  int found = 0;
  int32_t rc = pf_get_page(vol, PF_RING_DATA, sector, page, &found);
  if (rc) return rc;
  if (found) return take_found(vol, page, owner_flag);
  PF_BUF* p = *page;
  const uint32_t end = p->first + p->count;
  // Outside the data area there are no clusters to reason about, so the page is read whole.
  if (!in_data_area(vol, sector)) {
    rc = read_into(vol, p, p->first, p->count);
  } else {
    const uint32_t fds = vol->first_data_sector;
    // The first sector after the cluster. With data from sector 100 and 4-sector clusters, sector
    // 109 gives 108 + 4 = 112. In an 8-sector page that starts at 108, h is 1 and t is 4.
    const uint32_t e = fds + (((sector - fds) >> vol->cluster_shift) << vol->cluster_shift) +
                       vol->sectors_per_cluster;
    const uint32_t h = sector - p->first;
    const uint32_t t = end > e ? end - e : 0;
    if (h == 0) {
      // The write starts at the page's start, so only sectors of following clusters need reading,
      // and none when the cluster reaches the page's end.
      if (end > e) rc = read_into(vol, p, e, t);
    } else if (end <= e) {
      // The page ends within the cluster, so only the sectors before the write are needed.
      rc = read_into(vol, p, p->first, h);
    } else if (h > 2 && e - sector > 2 && t > 2) {
      // Two reads are made only when the head, the skipped part and the tail are each longer than
      // 2 sectors; otherwise one read brings in the whole page.
      rc = read_into(vol, p, p->first, h);
      // A cluster that ends at the end of the volume has nothing after it to read.
      if (rc == PF_OK && e < vol->total_sectors) rc = read_into(vol, p, e, t);
    } else {
      rc = read_into(vol, p, p->first, p->count);
    }
  }
  if (rc) {
    *page = nullptr;
    return rc;
  }
  p->owner = owner_flag ? vol->owner : nullptr;
  return PF_OK;
}

// Starts at p->cur, which must already point at the first changed sector; n of 0 counts as 1. Both
// ends are kept as sector starts and the range only grows: changes to sectors 2 and 6 of a page
// later write 2 to 6, so those between must hold good data too.
void pf_page_dirty(PF_VOLUME* vol, PF_BUF* p, uint32_t n) {
  uint8_t* a = p->cur;
  uint8_t* b = p->cur + (size_t{n ? n - 1 : 0} << vol->sector_shift);
  if (!p->dirty_first || a < p->dirty_first) p->dirty_first = a;
  if (!p->dirty_last || b > p->dirty_last) p->dirty_last = b;
  p->flags |= PF_BUF_DIRTY;
}

// The last step of a FAT change, after pf_page_dirty: with either write-through mode on, the page
// goes to the medium now, otherwise it waits for a flush or for reuse.
int32_t pf_fat_page_done(PF_VOLUME* vol, PF_BUF* p) {
  to_head(&vol->fat_head, p);
  p->owner = nullptr;
  if (vol->cache_mode & (PF_CACHE_WT_ALL | PF_CACHE_WT_FAT)) return pf_page_write_back(vol, p);
  return PF_OK;
}

// Enters the current owner, which take_found and pf_cache_flush_owner later compare.
int32_t pf_data_page_done(PF_VOLUME* vol, PF_BUF* p, int owner_flag) {
  to_head(&vol->data_head, p);
  if (owner_flag) p->owner = vol->owner;
  if (vol->cache_mode & PF_CACHE_WT_ALL) return pf_page_write_back(vol, p);
  return PF_OK;
}

// Writes the dirty range in one transfer. Null, clean and scratch pages count as success, so
// callers need not test for them.
int32_t pf_page_write_back(PF_VOLUME* vol, PF_BUF* p) {
  if (!p || !dirty(p) || scratch_page(p)) return PF_OK;
  const bool fat = p->flags & PF_BUF_FAT;
  vol->ring = fat ? PF_RING_FAT : PF_RING_DATA;
  // Turns the pointers into sector indexes: with 512-byte sectors, byte offsets 1024 and 3072 give
  // 2 and 6, thus 5 sectors from p->first + 2.
  const size_t a = static_cast<size_t>(p->dirty_first - p->mem) >> vol->sector_shift;
  const size_t b = static_cast<size_t>(p->dirty_last - p->mem) >> vol->sector_shift;
  const uint32_t start = p->first + static_cast<uint32_t>(a);
  const auto count = static_cast<uint32_t>(b - a + 1);
  uint32_t done = 0;
  int32_t rc = pf_part_write(vol, p->dirty_first, start, count, &done);
  // Returning before mark_clean keeps the range, so that a later flush tries it again.
  if (rc) return rc;
  if (done < count) return PF_E_IO;
  count_stat(vol, true, count);
  // The page turns clean only after the mirror succeeds. A failed mirror leaves it dirty, and the
  // next attempt writes the main copy again as well.
  if (fat) {
    rc = pf_fat_mirror(vol, p->dirty_first, start, count);
    if (rc) return rc;
  }
  mark_clean(p);
  return PF_OK;
}

// Drops the page without writing it, so changes that matter must be written back first. The page
// ends at the tail, where pf_get_page looks first for a page to use.
void pf_page_release(PF_BUF** head, PF_BUF* p) {
  p->flags &= ~(PF_BUF_VALID | PF_BUF_DIRTY);
  p->dirty_first = p->dirty_last = nullptr;
  p->first = PF_NO_SECTOR;
  p->owner = nullptr;
  p->cur = p->mem;
  // Moving the head on by one turns the old head into the tail without touching a link.
  if (p == *head) {
    *head = p->next;
  } else if (p != (*head)->prev) {
    unlink(p);
    insert_before(*head, p);
  }
}

void pf_fat_release(PF_VOLUME* vol, PF_BUF* page) {
  // Does nothing while there is no ring, since the page handed out before the first mount is
  // linked into none.
  if (vol->fat_head && page && (page->flags & PF_BUF_FAT)) pf_page_release(&vol->fat_head, page);
}

void pf_data_release(PF_VOLUME* vol, PF_BUF* page) {
  if (vol->data_head && page && !(page->flags & PF_BUF_FAT))
    pf_page_release(&vol->data_head, page);
}

namespace {

// Goes on after an error so that one bad page does not hold back the others, and returns the first
// error. Pages stay cached.
int32_t flush_ring(PF_VOLUME* vol, PF_BUF* head) {
  if (!head) return PF_OK;
  int32_t first_err = PF_OK;
  PF_BUF* p = head;
  do {
    if (valid(p)) {
      const int32_t rc = pf_page_write_back(vol, p);
      if (rc && first_err == PF_OK) first_err = rc;
    }
    p = p->next;
  } while (p != head);
  return first_err;
}

}  // namespace

// The FSInfo sector follows the FAT and is skipped when the FAT could not be written.
int32_t pf_cache_flush_fat(PF_VOLUME* vol) {
  const int32_t rc = flush_ring(vol, vol->fat_head);
  return rc ? rc : pf_fsinfo_flush(vol);
}
int32_t pf_cache_flush_data(PF_VOLUME* vol) { return flush_ring(vol, vol->data_head); }

// The FAT goes before the data, and a FAT error leaves the data pages unwritten.
int32_t pf_cache_flush(PF_VOLUME* vol) {
  const int32_t rc = pf_cache_flush_fat(vol);
  return rc ? rc : pf_cache_flush_data(vol);
}

// Pages without an owner are written too, since their changes could belong to anybody. Unlike
// flush_ring, it stops at the first error.
int32_t pf_cache_flush_owner(PF_VOLUME* vol, const void* owner) {
  if ((vol->cache_mode & PF_CACHE_WT_ALL) || !vol->data_head) return PF_OK;
  PF_BUF* p = vol->data_head;
  do {
    if (!p->owner || p->owner == owner) {
      const int32_t rc = pf_page_write_back(vol, p);
      if (rc) return rc;
    }
    p = p->next;
  } while (p != vol->data_head);
  return PF_OK;
}

int32_t pf_cache_write_through_on(PF_VOLUME* vol) {
  // Flushing first leaves no dirty page from before the mode, which pf_write_direct relies on when
  // it marks pages clean. If the flush fails, the mode stays off.
  const int32_t rc = pf_cache_flush(vol);
  if (rc) return rc;
  vol->cache_mode |= PF_CACHE_WT_ALL;
  return PF_OK;
}

void pf_cache_write_through_off(PF_VOLUME* vol) { vol->cache_mode &= ~PF_CACHE_WT_ALL; }

// Changes not yet written are lost. Each release moves the head on to the next page, so the loop
// ends at the first unused one; the guard bounds it in any case.
void pf_cache_drop_pages(PF_VOLUME* vol) {
  for (PF_BUF** head : {&vol->fat_head, &vol->data_head}) {
    if (!*head) continue;
    for (uint32_t guard = 0; valid(*head) && guard < 0x10000u; ++guard)
      pf_page_release(head, *head);
  }
}

void pf_cache_invalidate(PF_VOLUME* vol) {
  // What the medium held may have changed under the cache, and with it every chain.
  pf_chain_hints_clear(vol);
  pf_cache_drop_pages(vol);
}

// Looks at the head page alone, and changes neither its cur pointer nor the ring order. A 0 means
// that the most recent page does not hold the sector, though another page may. The caller keeps
// offset and len within the page.
int pf_data_peek(PF_VOLUME* vol, uint32_t sector, uint32_t offset, void* out, uint32_t len) {
  PF_BUF* p = vol->data_head;
  if (!p || !valid(p) || !holds(p, sector)) return 0;
  pf_memcpy(out, p->mem + (size_t{sector - p->first} << vol->sector_shift) + offset, len);
  return 1;
}

// Sets cur but does not move the page to the head, so a hit here does not protect it from reuse.
PF_BUF* pf_data_find(PF_VOLUME* vol, uint32_t sector) {
  PF_BUF* head = vol->data_head;
  if (!head) return nullptr;
  PF_BUF* p = head;
  do {
    if (!valid(p)) break;
    if (holds(p, sector)) {
      p->cur = p->mem + (size_t{sector - p->first} << vol->sector_shift);
      return p;
    }
    p = p->next;
  } while (p != head);
  return nullptr;
}

namespace {

PF_BUF* ring_find(PF_BUF* head, uint32_t sector) {
  if (!head) return nullptr;
  PF_BUF* p = head;
  do {
    if (!valid(p)) break;
    if (holds(p, sector)) return p;
    p = p->next;
  } while (p != head);
  return nullptr;
}

// The sector is on the medium when this succeeds, whatever the write-through mode.
int32_t write_sector(PF_VOLUME* vol, uint16_t ring, const void* mem, uint32_t sector) {
  if (sector >= vol->total_sectors) return PF_E_RANGE;
  vol->ring = ring;
  PF_BUF* p = ring_find(ring == PF_RING_FAT ? vol->fat_head : vol->data_head, sector);
  // A cached sector goes through its page, so that the page cannot later overwrite the medium with
  // older bytes. The write-back takes the page's whole dirty range along.
  if (p) {
    p->cur = p->mem + (size_t{sector - p->first} << vol->sector_shift);
    pf_memcpy(p->cur, mem, vol->bytes_per_sector);
    pf_page_dirty(vol, p, 1);
    return pf_page_write_back(vol, p);
  }
  uint32_t done = 0;
  const int32_t rc = pf_part_write(vol, mem, sector, 1, &done);
  if (rc) return rc;
  if (done < 1) return PF_E_IO;
  count_stat(vol, true, 1);
  return PF_OK;
}

// Calls fn(page, first overlapping sector, count) for every valid data page (scratch pages
// skipped) that overlaps [s, s + n).
template <class F>
void for_overlaps(PF_VOLUME* vol, uint32_t s, uint32_t n, F fn) {
  PF_BUF* head = vol->data_head;
  if (!head || n == 0) return;
  PF_BUF* p = head;
  do {
    if (!valid(p)) break;
    if (!scratch_page(p)) {
      // The ends are 64-bit so that a range near the top cannot wrap. A page of sectors 108 to 115
      // and a request for 110 to 119 overlap in 110 to 115.
      const uint64_t lo = s > p->first ? s : p->first;
      const uint64_t hi_a = uint64_t{s} + n, hi_b = uint64_t{p->first} + p->count;
      const uint64_t hi = hi_a < hi_b ? hi_a : hi_b;
      if (lo < hi) {
        // The callback returns false to stop early. It must not reorder the ring, because the walk
        // follows the links.
        if (!fn(p, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - lo))) return;
      }
    }
    p = p->next;
  } while (p != head);
}

}  // namespace

int32_t pf_fat_write_sector(PF_VOLUME* vol, const void* mem, uint32_t sector) {
  return write_sector(vol, PF_RING_FAT, mem, sector);
}

int32_t pf_data_write_sector(PF_VOLUME* vol, const void* mem, uint32_t sector) {
  return write_sector(vol, PF_RING_DATA, mem, sector);
}

// Reads past the cache, then lays the cached sectors over the result, because a dirty page is
// newer than the medium.
int32_t pf_read_direct(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t count,
                       uint32_t* out) {
  *out = 0;
  if (sector >= vol->total_sectors) return PF_E_RANGE;
  vol->ring = PF_RING_DATA;
  uint32_t done = 0;
  const int32_t rc = pf_part_read(vol, mem, sector, count, &done);
  if (rc) return rc;
  *out = done;
  count_stat(vol, false, count);
  auto* dst = static_cast<uint8_t*>(mem);
  const uint32_t shift = vol->sector_shift;
  uint32_t copied = 0;
  for_overlaps(vol, sector, done, [&](PF_BUF* p, uint32_t lo, uint32_t n) {
    pf_memcpy(dst + (size_t{lo - sector} << shift), p->mem + (size_t{lo - p->first} << shift),
              n << shift);
    copied += n;
    // Pages do not share sectors, so once as many sectors are copied as were read, no further page
    // can overlap.
    return copied < done;
  });
  // A short read is fine only when it stops at the end of the volume; *out then gives the true
  // count.
  if (done < count && sector + done != vol->total_sectors) return PF_E_IO;
  return PF_OK;
}

// Updates the cached sectors first, then writes the whole range to the medium unless the cache
// took all of it and write-through is off. After a partial overlap the pages stay dirty and are
// written once more later, with the same bytes.
int32_t pf_write_direct(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t count,
                        uint32_t* out) {
  *out = 0;
  if (sector >= vol->total_sectors) return PF_E_RANGE;
  vol->ring = PF_RING_DATA;
  const auto* src = static_cast<const uint8_t*>(mem);
  const uint32_t shift = vol->sector_shift;
  uint32_t placed = 0;
  for_overlaps(vol, sector, count, [&](PF_BUF* p, uint32_t lo, uint32_t n) {
    p->cur = p->mem + (size_t{lo - p->first} << shift);
    pf_memcpy(p->cur, src + (size_t{lo - sector} << shift), n << shift);
    pf_page_dirty(vol, p, n);
    placed += n;
    return true;
  });
  *out = placed;
  const bool wt = vol->cache_mode & PF_CACHE_WT_ALL;
  if (placed == count && !wt) return PF_OK;
  uint32_t done = 0;
  const int32_t rc = pf_part_write(vol, mem, sector, count, &done);
  if (rc) return rc;
  *out = done;
  count_stat(vol, true, count);
  // Valid only because write-through leaves no older changes waiting: this clears every data page,
  // not just those the transfer touched.
  if (wt && placed) {
    for (PF_BUF* p = vol->data_head;;) {
      if (valid(p)) mark_clean(p);
      p = p->next;
      if (p == vol->data_head) break;
    }
  }
  return PF_OK;
}

int32_t pf_fat_read_bytes(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t offset,
                          uint32_t len) {
  int32_t rc = access_check(vol, mem, false);
  if (rc) return rc;
  if (uint64_t{offset} + len > vol->bytes_per_sector) return PF_E_ARG;
  PF_BUF* p = nullptr;
  rc = pf_fat_fetch(vol, sector, &p);
  if (rc) return rc;
  pf_memcpy(mem, p->cur + offset, len);
  return PF_OK;
}

// The order is fixed: fetch so that the rest of the sector is kept, change, mark dirty, then
// finish, which may write the page out.
int32_t pf_fat_write_bytes(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t offset,
                           uint32_t len) {
  int32_t rc = access_check(vol, mem, true);
  if (rc) return rc;
  if (uint64_t{offset} + len > vol->bytes_per_sector) return PF_E_ARG;
  PF_BUF* p = nullptr;
  rc = pf_fat_fetch(vol, sector, &p);
  if (rc) return rc;
  pf_memcpy(p->cur + offset, mem, len);
  pf_page_dirty(vol, p, 1);
  return pf_fat_page_done(vol, p);
}

// For less than one sector; a length of 0 or of a full sector is refused. *done is set here,
// whereas pf_data_read adds to it.
int32_t pf_data_read_part(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t offset,
                          uint32_t len, uint32_t* done, int owner_flag) {
  int32_t rc = access_check(vol, mem, false);
  if (rc) return rc;
  if (len == 0 || len >= vol->bytes_per_sector || uint64_t{offset} + len > vol->bytes_per_sector)
    return PF_E_ARG;
  PF_BUF* p = nullptr;
  rc = pf_data_fetch(vol, sector, &p, owner_flag);
  if (rc) return rc;
  pf_memcpy(mem, p->cur + offset, len);
  *done = len;
  return PF_OK;
}

int32_t pf_data_write_part(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t offset,
                           uint32_t len, uint32_t* done, int owner_flag, int partial) {
  int32_t rc = access_check(vol, mem, true);
  if (rc) return rc;
  if (len == 0 || len >= vol->bytes_per_sector || uint64_t{offset} + len > vol->bytes_per_sector)
    return PF_E_ARG;
  PF_BUF* p = nullptr;
  // With partial set, the rest of the cluster from this sector on may not be read in, as
  // pf_data_fetch_for_write describes.
  rc = partial ? pf_data_fetch_for_write(vol, sector, &p, owner_flag)
               : pf_data_fetch_owned(vol, sector, &p, owner_flag);
  if (rc) return rc;
  pf_memcpy(p->cur + offset, mem, len);
  pf_page_dirty(vol, p, 1);
  rc = pf_data_page_done(vol, p, owner_flag);
  if (rc == PF_OK) *done = len;
  return rc;
}

// Whole sectors go directly to the caller's memory. For a length with a fraction of a sector, that
// fraction may be left out, so the caller must go by *done, which this adds to.
int32_t pf_data_read(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t bytes,
                     uint32_t* done, int owner_flag) {
  int32_t rc = access_check(vol, mem, false);
  if (rc) return rc;
  if (bytes < vol->bytes_per_sector) return PF_E_ARG;
  const uint32_t shift = vol->sector_shift;
  auto* dst = static_cast<uint8_t*>(mem);
  uint32_t n = bytes >> shift;
  uint32_t got = 0;
  if ((bytes & (vol->bytes_per_sector - 1)) == 0) {
    rc = pf_read_direct(vol, dst, sector, n, &got);
    *done += got << shift;
    if (rc == PF_OK && got < n) rc = PF_E_IO;
    return rc;
  }
  if (PF_BUF* p = pf_data_find(vol, sector)) {
    const uint32_t avail = p->first + p->count - sector;
    // The page holds at least one sector beyond the whole ones, so the fraction can be copied as
    // well. With 512-byte sectors, 1300 bytes are 2 sectors and 276 bytes; a page with 3 sectors
    // left serves them all, one with 2 gives 1024.
    if (n < avail) {
      pf_memcpy(dst, p->cur, bytes);
      *done += bytes;
      return PF_OK;
    }
    pf_memcpy(dst, p->cur, avail << shift);
    *done += avail << shift;
    dst += size_t{avail} << shift;
    sector += avail;
    n -= avail;
  }
  if (n == 0) return PF_OK;
  // With data from sector 100 and pages of 8, 5300 bytes from sector 103 are 10 sectors, split at
  // 108: five are read directly and five through the page at 108. That page also holds sector 113
  // with the 180 bytes left over.
  const uint32_t b = in_data_area(vol, sector) ? split_point(vol, sector, n) : sector + n;
  const uint32_t before = b - sector, after = n - before;
  if (before) {
    rc = pf_read_direct(vol, dst, sector, before, &got);
    if (rc) return rc;
    *done += got << shift;
    if (got < before) return PF_E_IO;
    dst += size_t{before} << shift;
  }
  if (after) {
    PF_BUF* p = nullptr;
    rc = pf_data_fetch(vol, b, &p, owner_flag);
    if (rc) return rc;
    // Fits in the page, because the split point lies in the same page as the last sector.
    pf_memcpy(dst, p->cur, after << shift);
    *done += after << shift;
  }
  return PF_OK;
}

// Splits like pf_data_read and writes whole sectors only. The bytes of a last incomplete sector
// are not written and are missing from *done, so the caller has to pass them on separately.
int32_t pf_data_write(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t bytes,
                      uint32_t* done, int owner_flag, int partial) {
  int32_t rc = access_check(vol, mem, true);
  if (rc) return rc;
  if (bytes < vol->bytes_per_sector) return PF_E_ARG;
  const uint32_t shift = vol->sector_shift;
  const auto* src = static_cast<const uint8_t*>(mem);
  const uint32_t n = bytes >> shift;
  uint32_t put = 0;
  if ((bytes & (vol->bytes_per_sector - 1)) == 0) {
    rc = pf_write_direct(vol, src, sector, n, &put);
    *done += put << shift;
    if (rc == PF_OK && put < n) rc = PF_E_IO;
    return rc;
  }
  const uint32_t b = in_data_area(vol, sector) ? split_point(vol, sector, n) : sector + n;
  const uint32_t before = b - sector, after = n - before;
  if (before) {
    rc = pf_write_direct(vol, src, sector, before, &put);
    if (rc) return rc;
    *done += put << shift;
    if (put < before) return PF_E_IO;
    src += size_t{before} << shift;
  }
  if (after) {
    PF_BUF* p = nullptr;
    rc = partial ? pf_data_fetch_for_write(vol, b, &p, owner_flag)
                 : pf_data_fetch_owned(vol, b, &p, owner_flag);
    if (rc) return rc;
    pf_memcpy(p->cur, src, after << shift);
    pf_page_dirty(vol, p, after);
    rc = pf_data_page_done(vol, p, owner_flag);
    // The last piece is not counted when finishing its page fails, although its bytes are already
    // in the cache.
    if (rc) return rc;
    *done += after << shift;
  }
  return PF_OK;
}

void pf_cache_stats(PF_VOLUME* vol, uint32_t* fat_read, uint32_t* fat_written,
                    uint32_t* data_read, uint32_t* data_written) {
  *fat_read = vol->stats[0];
  *fat_written = vol->stats[1];
  *data_read = vol->stats[2];
  *data_written = vol->stats[3];
}

void pf_cache_stats_reset(PF_VOLUME* vol) {
  for (uint32_t& s : vol->stats) s = 0;
}
