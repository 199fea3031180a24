// Directory entries on the volume: the record of a new entry with its short name, numeric tail
// and long name; writing short and long-name entries with roll-back; deletion; new directory
// clusters with "." and ".."; attribute changes; and mkdir and rmdir built on them.
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_name.h"
#include "pf_chain.h"
#include "pf_dir.h"
#include "pf_entry.h"
#include "pf_file.h"

namespace {

// Hands `rc` back unchanged so that a return statement can record it on the way out. PF_OK records
// nothing; `vol` is null where the path named no volume.
int32_t recorded(PF_VOLUME* vol, int32_t rc) {
  if (rc) pf_record_error(vol, rc);
  return rc;
}

// Short names of a directory that carry a tail and begin like `text`: marks in the bitmap the
// tails of the window [b, b + bits) that are taken, and answers the highest tail taken and how
// many names carry one.
int32_t mark_taken(PF_VOLUME* vol, uint32_t dir_start, const char* text, uint32_t b,
                   uint32_t bits, uint32_t* bitmap, uint32_t* highest, uint32_t* count) {
  *highest = *count = 0;
  PF_DIR_CURSOR cur;
  int32_t rc = pf_dir_init(&cur, vol, dir_start, 0);
  // PF_E_RANGE counts as a directory with nothing to scan: both counts stay 0 and tail 1 is free.
  if (rc == PF_E_RANGE) return PF_OK;
  if (rc) return rc;
  return pf_dir_each(&cur, [&](const uint8_t* e) {
    if (!pf_is_file_entry(e)) return false;
    uint8_t raw[11];
    pf_memcpy(raw, e, 11);
    // On the volume 0xE5 in the first byte marks a deleted entry, so a name that really begins
    // with it is stored with 0x05. It is turned back before the comparison with `text`.
    if (raw[0] == 0x05) raw[0] = 0xE5;
    char name[13];
    if (static_cast<uint8_t>(text[0]) == raw[0] && pf_unpack_sfn(raw, e[11], name) == PF_OK) {
      uint32_t n = 0;
      int tilde = 0, last = 0;
      if (pf_parse_tail(name, &n, &tilde, &last)) {
        // Rebuilds `text` with the tail found and compares whole names, so whatever pf_set_tail
        // does to make room for more digits is the same on both sides.
        char cand[13];
        pf_strcpy(cand, text);
        if (pf_set_tail(cand, n) == PF_OK && pf_strcmp(cand, name) == 0) {
          ++*count;
          if (n > *highest) *highest = n;
          // `highest` and `count` cover every matching tail, the bitmap just this window. With b =
          // 1 and 32 bits, tail 5 sets bit 4, while tail 33 gives 32 and is left for the next
          // window.
          if (n >= b && n - b < bits) bitmap[(n - b) / 32] |= 1u << ((n - b) % 32);
        }
      }
    }
    return false;
  });
}

}  // namespace

// The lowest tail no name of the directory carries. Each window of the bitmap costs a pass over
// the directory; when as many names carry a tail as the highest tail taken (names made one after
// the other), every tail up to it is in use and the first pass already knows the answer.
int32_t pf_unique_tail(char* text, uint32_t dir_start, PF_VOLUME* vol) {
  uint32_t n = 0;
  int tilde = 0, last = 0;
  if (!pf_parse_tail(text, &n, &tilde, &last)) return PF_OK;
  // Without a bitmap of its own the volume lends a single word, so a pass then covers 32 tails.
  const uint32_t words = vol->tail_words ? vol->tail_words : 1;
  uint32_t* bitmap = vol->tail_bitmap ? vol->tail_bitmap : &vol->tail_word;
  const uint32_t bits = 32 * words;
  for (uint32_t b = 1; b <= 999999; b += bits) {
    pf_memset(bitmap, 0, words * 4);
    uint32_t highest = 0, count = 0;
    const int32_t rc = mark_taken(vol, dir_start, text, b, bits, bitmap, &highest, &count);
    if (rc) return rc;
    for (uint32_t k = 0; k < bits && b + k <= 999999; ++k) {
      if (!(bitmap[k / 32] & (1u << (k % 32)))) {
        // When tail 1 is free `text` is left as it came, so the caller must pass a name that
        // already carries tail 1.
        if (b + k != 1) return pf_set_tail(text, b + k);
        return PF_OK;
      }
    }
    // Reached with the whole window taken. Tails 1 to 40 and 32 bits: count and highest are both
    // 40, so the answer is 41. Tails 1 to 32 and 50: count is 33, highest 50, so there is a gap
    // and the next window finds 33.
    if (count == highest) return highest >= 999999 ? PF_E_EXISTS : pf_set_tail(text, highest + 1);
  }
  return PF_E_EXISTS;
}

// Fills the record in memory only; the caller still has to set its sector, offset and start
// cluster before writing it. Without `parent` the numeric tail is not checked against any
// directory. An empty short name ends with 1.
int32_t pf_new_entry(PF_DIRENT* rec, const PF_STR* name, uint8_t attr, int set_times,
                     const PF_DIRENT* parent, PF_VOLUME* vol) {
  pf_memset(rec, 0, sizeof *rec);
  rec->attr = attr;
  rec->vol = vol;
  if (set_times) {
    uint16_t d = 0, t = 0;
    pf_clock_date(&d, &t);
    rec->cdate = rec->adate = rec->wdate = d;
    rec->ctime = rec->wtime = t;
    rec->ctime_fine = 1;
  }
  int needs_long = 0;
  const int32_t rc = pf_make_short_name(name, rec->short_name, &needs_long);
  if (rc) return rc;
  if (rec->short_name[0] == 0) return 1;
  if (!needs_long) {
    pf_lfn_clear(rec);
    return PF_OK;
  }
  if (parent) {
    const int32_t trc = pf_unique_tail(rec->short_name, parent->start_cluster, vol);
    if (trc) return trc;
  }
  // Taken after the tail is settled: long-name entries carry this checksum to tie them to their
  // short name, and a later change of the tail would orphan them.
  rec->checksum = pf_sfn_checksum(rec->short_name);
  const uint32_t units = pf_str_to_wide(name, rec->long_name, PF_NAME_UNITS);
  // 13 units fit in one long entry, rounded up: 13 units give 1, 14 give 2, 255 give 20.
  rec->lfn_count = static_cast<uint8_t>((units + 12) / 13);
  rec->ordinal = 1;
  return PF_OK;
}

int32_t pf_put_bytes(PF_VOLUME* vol, const void* data, uint32_t sector, uint32_t offset,
                     uint32_t n) {
  uint32_t done = 0;
  const int32_t rc = pf_data_write_part(vol, data, sector, offset, n, &done, 0, 0);
  if (rc) return rc;
  return done == n ? PF_OK : PF_E_IO;
}

// Writes the 32-byte short entry at the place the record names. The sector must lie in the root
// directory area or the data area, which keeps a bad position from overwriting the FATs. Start
// cluster 1 stands for the root, which has no entry of its own. `set_archive` changes the record
// too, not just the volume.
int32_t pf_write_sfn(PF_DIRENT* rec, int set_archive) {
  if (!rec || !rec->vol) return PF_E_ARG;
  PF_VOLUME* vol = rec->vol;
  if (rec->sector == PF_NO_SECTOR || rec->sector >= vol->total_sectors) return PF_E_RANGE;
  if (rec->sector < vol->first_data_sector - vol->root_sectors) return PF_E_EOF;
  if (rec->start_cluster == 1) return PF_E_CLUSTER;
  if (set_archive) rec->attr |= 0x20;
  uint8_t e[32];
  pf_sfn_from_dirent(rec, e);
  return pf_put_bytes(vol, e, rec->sector, rec->offset, 32);
}

// Writes the short entry, then the long ones backwards from it, part 1 directly in front.
// `sectors` may name up to two preceding sectors, nearest first; without them pf_prev_sector looks
// each one up.
int32_t pf_write_entry(PF_DIRENT* rec, const uint32_t sectors[2], int set_archive) {
  int32_t rc = pf_write_sfn(rec, set_archive);
  if (rc) return rc;
  if (rec->lfn_count == 0 || (rec->case_byte & 0x18) || rec->long_name[0] == 0) return PF_OK;
  PF_VOLUME* vol = rec->vol;
  uint32_t s = rec->sector, off = rec->offset;
  uint32_t list = 0;
  // Positions kept for the roll-back. A name of 255 units takes 20 long entries; `lfn_count` must
  // not exceed 21.
  uint32_t pos_s[21], pos_o[21];
  uint32_t written = 0;
  rc = PF_OK;
  for (uint32_t k = 1; k <= rec->lfn_count; ++k) {
    // At the start of a sector the next part goes to the end of the preceding one. With 512-byte
    // sectors and the short entry at offset 32, part 1 lands at 0, part 2 at 480 of the sector
    // before. Twenty parts take 640 bytes and so cross at most two boundaries.
    if (off == 0) {
      uint32_t prev = PF_NO_SECTOR;
      if (sectors && list < 2 && sectors[list] != PF_NO_SECTOR) {
        prev = sectors[list++];
      } else {
        rc = pf_prev_sector(&prev, vol, s);
        if (rc) break;
      }
      s = prev;
      off = vol->bytes_per_sector;
    }
    off -= 32;
    uint8_t e[32];
    pf_lfn_build(rec, k, e);
    rc = pf_put_bytes(vol, e, s, off, 32);
    if (rc) break;
    pos_s[written] = s;
    pos_o[written] = off;
    ++written;
  }
  if (rc == PF_OK) return PF_OK;
  // No half-written entry stays behind.
  const uint8_t gone = 0xE5;
  pf_put_bytes(vol, &gone, rec->sector, rec->offset, 1);
  for (uint32_t k = 0; k < written; ++k) pf_put_bytes(vol, &gone, pos_s[k], pos_o[k], 1);
  return PF_E_IO;
}

// Makes a cursor from a bare position, for an entry already looked up. With 512-byte sectors the
// shift is 4 and the mask 15, for 16 entries a sector.
void pf_dir_at(PF_DIR_CURSOR* cur, PF_VOLUME* vol, uint32_t sector, uint16_t offset) {
  pf_memset(cur, 0, sizeof *cur);
  cur->vol = vol;
  cur->shift = static_cast<uint8_t>(vol->sector_shift - 5);
  cur->mask = static_cast<uint16_t>((1u << cur->shift) - 1);
  cur->sector = sector;
  cur->offset = offset;
  cur->index = PF_DIR_NOINDEX - 1;
  cur->sec_index = 0x7FFFFFFF;
}

// Marks the entry deleted but leaves its cluster chain to the caller. `cur` must stand on the
// short entry; the long ones are walked on a copy, so it still does when the short one is marked
// last.
int32_t pf_delete_entry(PF_DIRENT* rec, PF_DIR_CURSOR* cur) {
  if (!rec || !cur || !rec->vol) return PF_E_ARG;
  PF_VOLUME* vol = rec->vol;
  pf_dir_hint_freed(rec);
  const uint8_t gone = 0xE5;
  int32_t rc;
  if (rec->lfn_count > 0 && !(rec->case_byte & 0x18)) {
    PF_DIR_CURSOR back = *cur;
    for (uint32_t k = 0; k < rec->lfn_count; ++k) {
      rc = pf_dir_prev(&back);
      if (rc) return rc;
      // Stops at anything that is not a live long-name entry, so a run shorter than `lfn_count`
      // does not cost a neighbouring file its entry.
      if ((back.entry[11] & 0x0F) != 0x0F || back.entry[0] == 0xE5) break;
      rc = pf_put_bytes(vol, &gone, back.sector, back.offset, 1);
      if (rc) return rc;
    }
  }
  rc = pf_put_bytes(vol, &gone, cur->sector, cur->offset, 1);
  if (rc) return rc;
  if (vol->cache_mode & PF_CACHE_WT_FAT) return pf_cache_flush(vol);
  return PF_OK;
}

// `first` is a sector, not a cluster, and `n` counts sectors. With n = 8 and 3 sectors to a page,
// the writes are 2 sectors at first + 6, 3 at first + 3, then 3 at `first`. The page can stay
// zeroed until the dot entries are put in for that final write.
int32_t pf_init_dir_cluster(PF_VOLUME* vol, uint32_t first, uint32_t n, int dots,
                            const PF_DIRENT* rec, const PF_DIRENT* parent) {
  if (!vol || n == 0) return PF_E_ARG;
  PF_BUF* page = nullptr;
  int32_t rc = pf_data_get_page(vol, PF_NO_SECTOR, &page);
  if (rc) return rc;
  const uint32_t cap = pf_page_capacity(vol, page);
  const uint32_t per = cap >> vol->sector_shift;
  if (per == 0) {
    pf_data_release(vol, page);
    return PF_E_NOCACHE;
  }
  pf_memset(page->mem, 0, cap);
  // Chunks from the last to the first, so that the chunk with the dot entries goes last.
  const uint32_t chunks = (n + per - 1) / per;
  for (uint32_t k = chunks; k-- > 0 && rc == PF_OK;) {
    const uint32_t s = first + k * per;
    const uint32_t cnt = (k + 1 == chunks) ? n - k * per : per;
    if (k == 0 && dots && rec) {
      PF_DIRENT d = *rec;
      pf_strcpy(d.short_name, ".");
      d.size = 0;
      pf_sfn_from_dirent(&d, page->mem);
      pf_strcpy(d.short_name, "..");
      // FAT wants cluster 0 in ".." when the parent is the root, on FAT32 as well, where the root
      // has a real cluster number.
      const bool root = !parent || parent->start_cluster == 1 || parent->sector == PF_NO_SECTOR;
      d.start_cluster = root ? 0 : parent->start_cluster;
      pf_sfn_from_dirent(&d, page->mem + 32);
    }
    uint32_t done = 0;
    rc = pf_write_direct(vol, page->mem, s, cnt, &done);
    if (rc == PF_OK && done < cnt) rc = PF_E_IO;
  }
  pf_data_release(vol, page);
  return rc;
}

// The entry is written only after its cluster has been allocated and initialised, so a failure
// before that leaves no name to take back, only a chain to free.
int32_t pf_mkdir_core(PF_VOLUME* vol, const PF_STR* path, PF_MKDIR_INFO* info) {
  PF_DIRENT parent;
  PF_STR name{};
  int32_t rc = pf_find_parent(&parent, vol, path, &name);
  if (rc) return rc;
  if (!(parent.attr & 0x10) || name.head == name.tail) return PF_E_BADNAME;
  if (info) info->parent_len = parent.path_len;
  PF_PATTERN pat;
  pf_pattern_init(&pat, &name);
  if (pat.wild) return PF_E_BADNAME;
  PF_DIRENT rec;
  rc = pf_dir_lookup(vol, parent.start_cluster, &rec, 0, &pat, 0x77, nullptr, nullptr);
  if (rc == PF_OK) return PF_E_EXISTS;
  // Only a definite "not found" lets the creation go on; a failed lookup could hide an existing
  // name.
  if (rc != PF_E_NOTFOUND) return rc;
  const uint32_t units = pf_str_units(&name);
  if (units > 255 || parent.path_len + static_cast<int32_t>(units) >= 260) return PF_E_BADNAME;
  rc = pf_new_entry(&rec, &name, 0x10, 1, &parent, vol);
  if (rc) return rc;
  uint32_t sectors[2];
  uint32_t slot = 0;
  PF_DIRENT where;
  // One slot for the short entry plus one for each long part. `where` is the short entry's place,
  // from which pf_write_entry works backwards through `sectors`.
  rc = pf_find_free_slots(&where, rec.lfn_count + 1u, vol, parent.start_cluster, sectors, nullptr,
                          0x77, &slot);
  if (rc) return rc;
  rec.sector = where.sector;
  rec.offset = where.offset;
  rec.start_cluster = 0;
  PF_CHAIN chain;
  PF_PAIR pair;
  // The chain is bound to the record's own start cluster, which must be 0 here: the walk allocates
  // the first cluster and stores it there. If it is still 0 after a successful walk, the volume is
  // full.
  pf_chain_init(&chain, &pair, vol, &rec.start_cluster);
  uint32_t first_new = 0, cluster = 0;
  rc = pf_chain_walk(&chain, 0, 1, 0, &first_new, &cluster);
  if (rc == PF_OK && rec.start_cluster == 0) rc = PF_E_FULL;
  if (rc) return rc;
  // Data clusters are numbered from 2: with 8 sectors to a cluster, cluster 5 begins 24 sectors
  // into the data area.
  rc = pf_init_dir_cluster(vol, vol->first_data_sector + ((rec.start_cluster - 2) << vol->cluster_shift),
                           vol->sectors_per_cluster, 1, &rec, &parent);
  if (rc == PF_OK) rc = pf_write_entry(&rec, sectors, 0);
  if (rc) {
    // Gives the new cluster back, as no entry refers to it; the caller gets the first error, not
    // the result of this call.
    pf_chain_free(&chain, rec.start_cluster, PF_NO_SECTOR, 0xFFFFFFFFu);
    return rc;
  }
  pf_dir_hint_added(vol, parent.start_cluster, &rec);
  if (info) {
    info->slot = slot;
    info->parent_start = parent.start_cluster;
    pf_memcpy(&info->ent, &rec, sizeof rec);
  }
  return pf_cache_flush(vol);
}

int32_t pf_mkdir_path(const PF_STR* path, PF_MKDIR_INFO* info) {
  if (!path || path->head == path->tail) return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = pf_volume_of_path(path);
  if (!vol) return recorded(nullptr, PF_E_ARG);
  int32_t rc = pf_check_write(vol);
  if (rc == PF_OK) rc = pf_mkdir_core(vol, path, info);
  return recorded(vol, rc);
}

// `at` must stand on the short entry of `rec`. An open directory or the current one is refused
// before anything is written.
int32_t pf_rmdir_empty(PF_VOLUME* vol, PF_DIRENT* rec, PF_DIR_CURSOR* at) {
  if (pf_find_open_dir(rec)) return PF_E_OPEN;
  if (pf_is_cwd(vol, rec->start_cluster)) return PF_E_EOF;
  const bool root = rec->start_cluster == 1 ||
                    (vol->fat_type == PF_FAT32 && rec->start_cluster == vol->root_cluster);
  PF_DIR_CURSOR cur;
  // Anything that cannot be read counts as not empty: nothing is removed on a doubt.
  int32_t rc = pf_dir_init(&cur, vol, rec->start_cluster, root ? 0 : 2);
  if (rc == PF_OK) {
    bool taken = false;
    rc = pf_dir_each(&cur, [&](const uint8_t* e) { return taken = pf_is_file_entry(e); });
    if (rc || taken) return PF_E_NOTEMPTY;
  } else if (rc != PF_E_RANGE) {
    return PF_E_NOTEMPTY;
  }
  // As for a file: FAT[1] unclean while the entry is gone and its chain not yet freed.
  const bool frees = !pf_chain_maybe_shared(rec);
  // pf_fat_set_clean also flushes, so the mark is written out before the entry goes. An error in
  // any later step returns without setting the volume clean again. A chain that may be shared is
  // left alone, and then only the entry is removed.
  rc = frees ? pf_fat_set_clean(vol, 0) : PF_OK;
  if (rc == PF_OK) rc = pf_delete_entry(rec, at);
  if (rc || !frees) return rc;
  PF_CHAIN chain;
  PF_PAIR pair;
  pf_chain_init(&chain, &pair, vol, &rec->start_cluster);
  rc = pf_chain_free(&chain, rec->start_cluster, PF_NO_SECTOR, 0xFFFFFFFFu);
  return rc ? rc : pf_fat_reclean(vol);
}

int32_t pf_rmdir_core(const PF_STR* path) {
  if (!path || path->head == path->tail) return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = pf_volume_of_path(path);
  if (!vol) return recorded(nullptr, PF_E_NOTMOUNTED);
  int32_t rc = pf_check_write(vol);
  if (rc) return recorded(vol, rc);
  PF_DIRENT rec;
  rc = pf_find_entry(&rec, vol, path);
  if (rc) return recorded(vol, rc);
  // A read-only directory is refused with the same code as a path that is no directory.
  if (!(rec.attr & 0x10) || (rec.attr & 0x01)) return recorded(vol, PF_E_NOTDIR);
  if (rec.start_cluster == 1 ||
      (vol->fat_type == PF_FAT32 && rec.start_cluster == vol->root_cluster))
    return recorded(vol, PF_E_EOF);
  PF_DIR_CURSOR at;
  pf_dir_at(&at, vol, rec.sector, rec.offset);
  rc = pf_rmdir_empty(vol, &rec, &at);
  if (rc == PF_OK) rc = pf_cache_flush(vol);
  return recorded(vol, rc);
}

// The low byte of `word` holds attribute bits; 0x2000 adds them, 0x4000 removes them, neither
// replaces the whole set, and 0x2000 wins if both are given. The directory bit cannot be changed
// either way. The record is altered before the write, so it keeps the new value even if that
// fails.
int32_t pf_set_attr_core(PF_DIRENT* rec, uint32_t word) {
  if (!rec || !rec->vol) return PF_E_ARG;
  uint32_t bits = word & 0xFF;
  if (rec->attr & 0x10) {
    if (rec->start_cluster == 1 || rec->sector == PF_NO_SECTOR) return PF_E_BADNAME;
    if (pf_find_open_dir(rec)) return PF_E_OPEN;
    bits = (bits & ~0x04u) | 0x10;
  } else {
    if (rec->attr & 0x08) return PF_E_ARG;
    if (pf_file_is_open(rec)) return PF_E_OPEN;
    bits &= ~0x10u;
  }
  bits &= ~0x40u;
  // From attributes 0x21, word 0x2002 gives 0x23, 0x4001 gives 0x20 and 0x0002 gives 0x02. For a
  // directory `bits` always includes 0x10, so the removing case has to put it back.
  uint32_t a;
  if (word & 0x2000)
    a = rec->attr | bits;
  else if (word & 0x4000)
    a = (rec->attr & ~bits) | (rec->attr & 0x10);
  else
    a = bits;
  rec->attr = static_cast<uint8_t>(a);
  // A file of size 0 must have start cluster 0 in its entry.
  if (!(rec->attr & 0x10) && rec->size == 0) rec->start_cluster = 0;
  return pf_write_sfn(rec, 0);
}
