// Open files: the shared record of a file (its entry, chain cursor and locks) and the handles
// on it; open and create, close, remove, the handle's state, the cluster-link buffer and locks.
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_name.h"
#include "pf_chain.h"
#include "pf_dir.h"
#include "pf_entry.h"
#include "pf_file.h"

namespace {

// Passes the code through so that a return statement can record and return in one step. Success is
// not recorded, so an earlier error stays in place.
int32_t recorded(PF_VOLUME* vol, int32_t rc) {
  if (rc) pf_record_error(vol, rc);
  return rc;
}

// Finds the volume by address alone and never reads through h, so a stray pointer can be tested.
// The remainder test rejects an address inside a record: one 4 bytes past the start of a handle
// leaves 4, not 0.
PF_VOLUME* volume_of_handle_record(const PF_HANDLE* h) {
  const auto a = reinterpret_cast<uintptr_t>(h);
  for (PF_VOLUME& v : pf_lib.vol) {
    const auto lo = reinterpret_cast<uintptr_t>(&v.handles[0]);
    const auto hi = reinterpret_cast<uintptr_t>(&v.handles[PF_FILES]);
    if (a >= lo && a < hi && (a - lo) % sizeof(PF_HANDLE) == 0) return &v;
  }
  return nullptr;
}

int32_t lock_sem_count;  // lock semaphores in existence

void release_fnode(PF_FNODE* fn) {
  // The guard keeps a count already at zero from wrapping. The record becomes free only when its
  // last handle goes, and the link buffer is then dropped but not freed, since the record does not
  // own it.
  if (fn->handles) --fn->handles;
  if (fn->handles == 0) {
    fn->flags = 0;
    fn->chain.links = nullptr;
    fn->chain.links_used = fn->chain.links_cap = 0;
  }
}

// Truncation to nothing: the entry goes out with no cluster before the chain is freed, so that a
// cut in between leaves lost clusters, never an entry pointing into free space.
// FAT[1] is marked unclean around the two steps, and the next mount after such a cut frees them.
int32_t truncate_entry(PF_VOLUME* vol, PF_DIRENT* ent) {
  const uint32_t start = ent->start_cluster;
  // Cluster numbers below 2 name no data cluster, so such an entry has no chain to free. A chain
  // that another entry may share stays allocated, and FAT[1] is then left alone.
  const bool frees = start >= 2 && !pf_chain_maybe_shared(ent);
  int32_t rc = frees ? pf_fat_set_clean(vol, 0) : PF_OK;
  if (rc) return rc;
  ent->start_cluster = 0;
  ent->size = 0;
  uint16_t d = 0, t = 0;
  pf_clock_date(&d, &t);
  ent->wdate = ent->adate = d;
  ent->wtime = t;
  rc = pf_write_sfn(ent, 1);
  if (rc || !frees) return rc;
  // The chain works through a pointer to its start cluster, and the entry's own field is already
  // zero here, so the saved start is lent through a local word.
  uint32_t word = start;
  PF_CHAIN ch;
  PF_PAIR pair;
  pf_chain_init(&ch, &pair, vol, &word);
  rc = pf_chain_free(&ch, start, PF_NO_SECTOR, 0xFFFFFFFFu);
  // FAT[1] is marked clean again only after the whole chain was freed. A failed free leaves the
  // mark, so the next mount still looks for lost clusters.
  return rc ? rc : pf_fat_reclean(vol);
}

}  // namespace

bool pf_handle_valid(const PF_HANDLE* h) {
  // The order matters: flags are read only once the address is known to be a handle record. The
  // mark stays set after a close, so a closed handle still passes here and is caught by
  // pf_handle_check.
  return h && volume_of_handle_record(h) && (h->flags & PF_H_MARK);
}

int32_t pf_handle_check(PF_HANDLE* h) {
  if (!pf_handle_valid(h)) return PF_E_ARG;
  if (!(h->flags & PF_H_USED) || !h->fnode || (h->fnode->flags & 3) != 3 || !h->fnode->ent.vol)
    return PF_E_BADHANDLE;
  return PF_OK;
}

// Stores the error on the handle only while it is open, and on its volume when the shared record
// is live. Otherwise the error is recorded with no volume. A zero code changes nothing.
void pf_handle_record(PF_HANDLE* h, int32_t rc) {
  if (!rc) return;
  PF_VOLUME* vol = nullptr;
  if (pf_handle_valid(h) && h->fnode && (h->fnode->flags & 3) == 3) {
    vol = h->fnode->ent.vol;
    if (h->flags & PF_H_USED) h->last_error = rc;
  }
  pf_record_error(vol, rc);
}

// Splits a byte position into sector index and offset. With 512-byte sectors, position 1300 gives
// index 2 and offset 276. The resolved sector is dropped only when the index changes, so a move
// within one sector keeps it. The handle must have a shared record.
void pf_handle_seek_raw(PF_HANDLE* h, uint32_t pos) {
  const PF_VOLUME* vol = h->fnode->ent.vol;
  const uint32_t si = pos >> vol->sector_shift;
  if (si != h->sector_index) h->sector = PF_NO_SECTOR;
  h->position = pos;
  h->sector_index = si;
  h->offset = static_cast<uint16_t>(pos & (vol->bytes_per_sector - 1u));
}

void pf_handle_pair_clear(PF_HANDLE* h) {
  pf_pair_clear(&h->pos_pair);
  pf_pair_clear(&h->walk);
}

// Lends this handle's walk pair to the chain that all handles of the file share, and makes the
// handle the volume's current owner. Each use must end with pf_handle_unbind, as pf_fstat_handle
// does around pf_slack_bytes.
void pf_handle_bind(PF_HANDLE* h) {
  PF_CHAIN* ch = &h->fnode->chain;
  pf_chain_bind(ch, &h->walk);
  pf_chain_remember(ch, &h->pos_pair);
  ch->vol->owner = h;
}

// Keeps where the walk ended as the handle's position pair, then detaches it, so that the shared
// chain holds no pointer into a handle that may be closed next.
void pf_handle_unbind(PF_HANDLE* h) {
  h->pos_pair = h->walk;
  h->fnode->chain.pair = nullptr;
}

// Drops what is remembered about the chain from index onward, in the shared chain and in each open
// handle on the file. With index 5, a pair at 4 survives and one at 5 or 7 is cleared. Resolved
// sectors are dropped whatever their position.
void pf_fnode_forget(PF_FNODE* fn, uint32_t index) {
  pf_chain_forget_from(&fn->chain, index);
  PF_VOLUME* vol = fn->ent.vol;
  for (PF_HANDLE& h : vol->handles) {
    if ((h.flags & PF_H_USED) && h.fnode == fn) {
      if (h.walk.index >= index) pf_pair_clear(&h.walk);
      if (h.pos_pair.index >= index) pf_pair_clear(&h.pos_pair);
      h.sector = PF_NO_SECTOR;
    }
  }
}

// A file is identified by the sector and offset of its directory entry, so a second open joins the
// first one's record and keeps that record's entry, not the caller's copy. Each successful call
// adds one reference that release_fnode must return. Null means all records are taken.
PF_FNODE* pf_fnode_get(PF_VOLUME* vol, const PF_DIRENT* ent) {
  for (PF_FNODE& fn : vol->fnodes) {
    if ((fn.flags & 3) == 3 && fn.ent.vol == vol && fn.ent.sector == ent->sector &&
        fn.ent.offset == ent->offset) {
      ++fn.handles;
      return &fn;
    }
  }
  for (PF_FNODE& fn : vol->fnodes) {
    if (fn.flags & PF_FN_USED) continue;
    pf_memset(&fn, 0, sizeof fn);
    fn.flags = PF_FN_TAKEN;
    fn.handles = 1;
    pf_memcpy(&fn.ent, ent, sizeof *ent);
    fn.ent.vol = vol;
    // The chain points at the start cluster inside the record's own entry, so both see the same
    // value when the first cluster is allocated or removed.
    pf_chain_init(&fn.chain, nullptr, vol, &fn.ent.start_cluster);
    // The volume's link pool gives each record its own slice.
    if ((vol->clink_flags & 1) && vol->clink_entries && vol->clink_count) {
      // The slot number picks the slice: with 64 links per record, the third record has slot 2 and
      // starts at link 128.
      const auto slot = static_cast<uint32_t>(&fn - vol->fnodes);
      fn.chain.links = vol->clink_entries + slot * vol->clink_count;
      pf_memset(fn.chain.links, 0, vol->clink_count * 4);
      fn.chain.links_cap = vol->clink_count;
      fn.chain.interval_m1 = vol->clink_interval;
      // The first link is known without reading the FAT. An empty file or one without a valid
      // cluster starts with no links used.
      if (fn.ent.size && fn.ent.start_cluster >= 2) {
        fn.chain.links[0] = fn.ent.start_cluster;
        fn.chain.links_used = 1;
      }
    }
    return &fn;
  }
  return nullptr;
}

int32_t pf_file_is_open(const PF_DIRENT* ent) {
  if (!ent || !ent->vol) return 0;
  for (const PF_FNODE& fn : ent->vol->fnodes) {
    if ((fn.flags & 3) == 3 && fn.ent.vol == ent->vol && fn.ent.sector == ent->sector &&
        fn.ent.offset == ent->offset)
      return 1;
  }
  return 0;
}

// The result points into the shared record, whose size may be newer than the entry on the card. It
// may be used only while the file stays open.
const PF_DIRENT* pf_find_open(const PF_DIRENT* ent) {
  if (!ent || !ent->vol) return nullptr;
  for (const PF_FNODE& fn : ent->vol->fnodes) {
    if ((fn.flags & 3) == 3 && fn.ent.vol == ent->vol && fn.ent.sector == ent->sector &&
        fn.ent.offset == ent->offset)
      return &fn.ent;
  }
  return nullptr;
}

namespace {

// The handle part of an open: the shared record and a free handle.
int32_t take_handle(PF_VOLUME* vol, const PF_DIRENT* ent, uint32_t mode, PF_HANDLE** out) {
  PF_FNODE* fn = pf_fnode_get(vol, ent);
  if (!fn) return PF_E_NORECORD;
  for (PF_HANDLE& h : vol->handles) {
    if (h.flags & PF_H_USED) continue;
    pf_memset(&h, 0, sizeof h);
    h.flags = PF_H_MARK | PF_H_USED;
    h.mode = mode;
    h.fnode = fn;
    h.sector = PF_NO_SECTOR;
    // Append starts at the size in the shared record, which counts what other handles have already
    // written. Other modes start at 0 from the cleared record.
    if (mode & 4) pf_handle_seek_raw(&h, fn->ent.size);
    *out = &h;
    return PF_OK;
  }
  // Without a handle nothing would ever close this reference, so it is given back here.
  release_fnode(fn);
  return PF_E_NOHANDLE;
}

}  // namespace

int32_t pf_open_entry(PF_DIRENT* ent, uint32_t mode, PF_HANDLE** out) {
  if (!ent || !out || !ent->vol) return PF_E_ARG;
  *out = nullptr;
  if (ent->attr & 0x10) return PF_E_ISDIR;
  // 0x0D covers mode bits 1, 4 and 8, so a read-only file opens only when none of them is set.
  if ((ent->attr & 0x01) && (mode & 0x0D)) return PF_E_ARG;
  if (mode & 1) {
    // Truncation frees the clusters, and another open handle would go on using them, so a file
    // already open is refused.
    if (pf_file_is_open(ent)) return PF_E_EXISTS;
    const int32_t rc = truncate_entry(ent->vol, ent);
    if (rc) return rc;
  }
  return take_handle(ent->vol, ent, mode, out);
}

int32_t pf_open_core(const PF_STR* path, uint32_t mode, PF_HANDLE** out) {
  if (!out) return recorded(nullptr, PF_E_ARG);
  *out = nullptr;
  if (!path) return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = pf_volume_of_path(path);
  if (!vol) return recorded(nullptr, PF_E_ARG);
  int32_t rc = pf_check_read(vol);
  if (rc) return recorded(vol, rc);
  // Mode 2 alone is plain reading; every other mode needs a writable volume.
  if (mode != 2 && pf_write_protected(vol)) return recorded(vol, PF_E_WP);
  PF_DIRENT parent;
  PF_STR name{};
  rc = pf_find_parent(&parent, vol, path, &name);
  if (rc == PF_E_ARG) rc = PF_E_BADPATH;
  if (rc) return recorded(vol, rc);
  const uint32_t units = pf_str_units(&name);
  if (!(parent.attr & 0x10) || name.head == name.tail || units > 255)
    return recorded(vol, PF_E_BADPATH);
  PF_PATTERN pat;
  pf_pattern_init(&pat, &name);
  if (pat.wild) return recorded(vol, PF_E_BADNAME);
  PF_DIRENT ent;
  // Bit 2 demands an existing file. Without it the other branch creates the file or takes over one
  // of the same name.
  if (mode & 2) {
    rc = pf_dir_lookup(vol, parent.start_cluster, &ent, 0, &pat, 0x77, nullptr, nullptr);
    if (rc) return recorded(vol, rc);
    if (ent.attr & 0x10) return recorded(vol, PF_E_ISDIR);
    if ((mode & 8) && (ent.attr & 0x01)) return recorded(vol, PF_E_ARG);
  } else {
    // The full path must stay below 260 units: a parent path of 250 with a name of 9 passes at
    // 259, while a name of 10 is refused.
    if (parent.path_len + static_cast<int32_t>(units) >= 260) return recorded(vol, PF_E_BADPATH);
    // Checked before anything is written, so that a full handle table does not leave a new empty
    // file behind.
    if (vol->open_files >= PF_FILES) return recorded(vol, PF_E_NORECORD);
    // Names "." and ".." never become files.
    if (pat.len <= 2 && pat.text[0] == u'.' && (pat.len == 1 || pat.text[1] == u'.'))
      return recorded(vol, PF_E_BADNAME);
    rc = pf_new_entry(&ent, &name, 0, 1, &parent, vol);
    if (rc == 1) return recorded(vol, PF_E_BADPATH);
    if (rc) return recorded(vol, rc);
    uint32_t sectors[2];
    PF_DIRENT where;
    // The search does two jobs: it looks for the name and for a run of free slots. The run holds
    // the long-name entries plus the short one, so lfn_count 2 asks for 3 slots.
    rc = pf_find_free_slots(&where, ent.lfn_count + 1u, vol, parent.start_cluster, sectors, &pat,
                            0x77, nullptr);
    if (rc == PF_E_EXISTS) {
      // The name is taken, and where holds the existing entry, which replaces the new one prepared
      // above. Bit 0x10 insists on a new file and fails here.
      pf_memcpy(&ent, &where, sizeof ent);
      if (mode & 0x10) return recorded(vol, PF_E_EXISTS);
      if (ent.attr & 0x10) return recorded(vol, PF_E_ISDIR);
      if ((mode & 1) && pf_file_is_open(&ent)) return recorded(vol, PF_E_EXISTS);
      if ((ent.attr & 0x01) && (mode & 0x0D)) return recorded(vol, PF_E_ARG);
      if (mode & 1) {
        rc = truncate_entry(vol, &ent);
        if (rc) return recorded(vol, rc);
      }
    } else if (rc) {
      return recorded(vol, rc);
    } else {
      // A new file owns no cluster until data is written, so start and size are both zero.
      ent.sector = where.sector;
      ent.offset = where.offset;
      ent.start_cluster = 0;
      ent.size = 0;
      rc = pf_write_entry(&ent, sectors, 1);
      if (rc) return recorded(vol, rc);
      pf_dir_hint_added(vol, parent.start_cluster, &ent);
    }
  }
  PF_HANDLE* h = nullptr;
  rc = take_handle(vol, &ent, mode, &h);
  if (rc) return recorded(vol, rc);
  // Counted only once the handle is taken; pf_close_core takes it off again.
  ++vol->open_files;
  *out = h;
  return PF_OK;
}

int32_t pf_close_core(PF_HANDLE* h) {
  if (!pf_handle_valid(h)) return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = volume_of_handle_record(h);
  int32_t rc = pf_check_read(vol);
  if (rc) return recorded(vol, rc);
  if (pf_write_protected(vol) && h->mode != 2) return recorded(vol, PF_E_WP);
  // A handle already closed passes the address test above but fails here, so closing twice reports
  // an error and releases nothing.
  if (pf_handle_check(h)) return recorded(vol, PF_E_ARG);
  PF_FNODE* fn = h->fnode;
  vol->owner = h;
  // Under an exclusive lock only its owner may close.
  if ((fn->lock.flags & 2) && fn->lock.owner != h) {
    pf_handle_record(h, PF_E_ACCESS);
    return PF_E_ACCESS;
  }
  // Only the last handle writes the shared entry, and only if size or access changed. 0x19 leaves
  // out read-only files, volume labels and directories.
  if (fn->handles == 1 && !(fn->ent.attr & 0x19) && !pf_write_protected(vol) &&
      (fn->flags & (PF_FN_SIZE | PF_FN_ACCESS))) {
    // The last data and the clusters holding it reach the card before the entry giving the size.
    if (vol->cache_mode & PF_CACHE_OWNERS) {
      rc = pf_cache_flush_fat(vol);
      if (rc == PF_OK) rc = pf_cache_flush_owner(vol, h);
      if (rc) {
        pf_handle_record(h, rc);
        return rc;
      }
    }
    rc = pf_write_sfn(&fn->ent, (fn->flags & PF_FN_SIZE) ? 1 : 0);
    // A close that cannot write the entry keeps the handle open: a later close may succeed.
    if (rc) {
      pf_handle_record(h, rc);
      return rc;
    }
    fn->flags &= ~(PF_FN_SIZE | PF_FN_ACCESS);
  }
  // This flush also serves closes that skipped the entry write. Nothing has been released yet, so
  // a failure leaves the handle open and usable for another try.
  if (vol->cache_mode & PF_CACHE_OWNERS) {
    rc = pf_cache_flush_fat(vol);
    if (rc == PF_OK) rc = pf_cache_flush_owner(vol, h);
    if (rc) {
      pf_handle_record(h, rc);
      return rc;
    }
  }
  if (h->locks) {
    if (fn->lock.flags & 1) {
      // Takes off only this handle's share: with 5 locks on the file and 2 from this handle, 3
      // remain and the semaphore stays taken for the others.
      fn->lock.count = fn->lock.count > h->locks ? static_cast<uint16_t>(fn->lock.count - h->locks)
                                                 : 0;
      if (fn->lock.count == 0) pf_flock_release(h);
    } else if (fn->lock.flags & 2) {
      fn->lock.count = 0;
      pf_flock_release(h);
    }
    if (fn->lock.count == 0) {
      fn->lock.flags = 0;
      fn->lock.owner = nullptr;
    }
    h->locks = 0;
  }
  // Comes after the lock cleanup, which still needs the record; once its last reference is gone,
  // the record can be reused.
  release_fnode(fn);
  h->flags &= ~PF_H_USED;
  h->fnode = nullptr;
  if (vol->open_files) --vol->open_files;
  vol->owner = nullptr;
  return PF_OK;
}

int32_t pf_remove_entry(PF_DIRENT* ent) {
  PF_VOLUME* vol = ent->vol;
  // The whole chain goes, also clusters reserved beyond the size; a chain another name may
  // still hold stays. FAT[1] is marked unclean while the entry is gone and its chain is not yet
  // freed, so that the next mount after a cut there frees the chain.
  const bool frees = ent->start_cluster >= 2 && !pf_chain_maybe_shared(ent);
  int32_t rc = frees ? pf_fat_set_clean(vol, 0) : PF_OK;
  if (rc) return rc;
  PF_DIR_CURSOR at;
  pf_dir_at(&at, vol, ent->sector, ent->offset);
  rc = pf_delete_entry(ent, &at);
  // If the delete failed, the entry may still point at the chain, so the clusters are not freed.
  if (rc || !frees) return rc;
  uint32_t word = ent->start_cluster;
  PF_CHAIN ch;
  PF_PAIR pair;
  pf_chain_init(&ch, &pair, vol, &word);
  rc = pf_chain_free(&ch, word, PF_NO_SECTOR, 0xFFFFFFFFu);
  return rc ? rc : pf_fat_reclean(vol);
}

int32_t pf_remove_entry_checked(PF_VOLUME*, PF_DIRENT* ent) {
  if (ent->attr & 0x19) return PF_E_WP;
  // Handles of an open file would keep using clusters that removal returns to free space.
  if (pf_file_is_open(ent)) return PF_E_OPEN;
  return pf_remove_entry(ent);
}

int32_t pf_remove_core(const PF_STR* path) {
  if (!path || path->head == path->tail) return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = pf_volume_of_path(path);
  if (!vol) return recorded(nullptr, PF_E_ARG);
  int32_t rc = pf_check_write(vol);
  if (rc) return recorded(vol, rc);
  PF_DIRENT ent;
  rc = pf_find_entry(&ent, vol, path);
  // An entry with no sector has no place in a directory from which it could be deleted.
  if (rc == PF_OK && ent.sector == PF_NO_SECTOR) rc = PF_E_WP;
  if (rc == PF_OK) rc = pf_remove_entry_checked(vol, &ent);
  if (rc == PF_OK) rc = pf_cache_flush(vol);
  return recorded(vol, rc);
}

// Returns -1 for a bad handle. Reading the last error does not clear it.
int32_t pf_handle_error(PF_HANDLE* h) {
  const int32_t rc = pf_handle_check(h);
  if (rc) {
    pf_record_error(nullptr, rc);
    return -1;
  }
  return h->last_error;
}

int32_t pf_feof_core(PF_HANDLE* h) {
  int32_t rc = pf_handle_check(h);
  if (rc) {
    pf_handle_record(h, rc);
    return rc;
  }
  rc = pf_check_read(h->fnode->ent.vol);
  if (rc) {
    pf_handle_record(h, rc);
    return rc;
  }
  // An empty file is at its end at once, since 0 >= 0.
  return h->position >= h->fnode->ent.size ? 1 : 0;
}

int32_t pf_ftell_core(PF_HANDLE* h, uint32_t* pos) {
  int32_t rc = pf_handle_check(h);
  if (rc == PF_OK && !pos) rc = PF_E_ARG;
  if (rc == PF_OK) rc = pf_check_read(h->fnode->ent.vol);
  if (rc) {
    pf_handle_record(h, rc);
    return rc;
  }
  *pos = h->position;
  return PF_OK;
}

// Mode 1 attaches the caller's link buffer to the shared record, so it serves all handles of the
// file; mode 0 detaches it. Only the pointer is kept, so the buffer must stay alive until it is
// detached or the last handle closes.
int32_t pf_fsetclstlink_core(PF_HANDLE* h, uint32_t mode, const PF_CLINK_DESC* desc) {
  int32_t rc = pf_handle_check(h);
  if (rc == PF_OK) rc = pf_check_read(h->fnode->ent.vol);
  if (rc == PF_OK && !(mode == 0 || (mode == 1 && desc && desc->entries))) rc = PF_E_ARG;
  if (rc) {
    pf_handle_record(h, rc);
    return rc;
  }
  PF_FNODE* fn = h->fnode;
  PF_CHAIN* ch = &fn->chain;
  if (mode == 0) {
    ch->links = nullptr;
    ch->links_used = ch->links_cap = ch->covered = ch->walked = 0;
    return PF_OK;
  }
  pf_memset(desc->entries, 0, desc->count * 4);
  ch->links = desc->entries;
  ch->links_cap = desc->count;
  ch->interval_m1 = desc->interval_m1;
  ch->links_used = ch->covered = ch->walked = 0;
  // The capacity test keeps a buffer of zero entries from being written to.
  if (fn->ent.size && ch->links_cap && fn->ent.start_cluster >= 2) {
    ch->links[0] = fn->ent.start_cluster;
    ch->links_used = 1;
  }
  pf_handle_pair_clear(h);
  ch->last = ch->last_index = 0;
  return PF_OK;
}

// ---- locks ----

int32_t pf_flock_acquire(PF_HANDLE* h, PF_HANDLE*) {
  PF_LOCK& l = h->fnode->lock;
  // The semaphore is created with the first lock on a file and reused while it exists.
  if (l.sem == 0 && l.count == 0 && lock_sem_count != -1) {
    const int32_t id = pf_os_sem_create();
    if (id <= 0) return PF_E_LOCK;
    l.sem = static_cast<uint32_t>(id);
    ++lock_sem_count;
  }
  // Conflicts are refused before this point, so the semaphore is free: taking it never waits.
  if (l.sem && pf_os_sem_take(l.sem) != 0) return PF_E_LOCK;
  return PF_OK;
}

void pf_flock_release(PF_HANDLE* h) {
  PF_LOCK& l = h->fnode->lock;
  if (!l.sem) return;
  pf_os_sem_give(l.sem);
  // A request counted in waiting still needs the semaphore, so it is deleted only when there is
  // none.
  if (l.waiting == 0) {
    pf_os_sem_delete(l.sem);
    l.sem = 0;
    if (lock_sem_count > 0) --lock_sem_count;
  }
}

void pf_flock_reset() { lock_sem_count = 0; }
int32_t pf_flock_count() { return lock_sem_count; }

int32_t pf_lock_core(PF_HANDLE* h, uint32_t mode) {
  int32_t rc = pf_handle_check(h);
  if (rc == PF_OK) rc = pf_check_read(h->fnode->ent.vol);
  // Kind 1 is shared, 2 exclusive and 4 unlock. Combinations such as 3 are refused.
  const uint32_t kind = mode & 7;
  if (rc == PF_OK && kind != 1 && kind != 2 && kind != 4) rc = PF_E_ARG;
  if (rc) {
    pf_handle_record(h, rc);
    return rc;
  }
  PF_LOCK& l = h->fnode->lock;
  if (kind == 4) {
    // A handle can give back only locks it took itself, so one reader cannot undo another's.
    if (h->locks == 0 || l.count == 0 || ((l.flags & 2) && l.owner != h)) {
      pf_handle_record(h, PF_E_LOCK);
      return PF_E_LOCK;
    }
    --h->locks;
    if (--l.count == 0) {
      pf_flock_release(h);
      l.owner = nullptr;
      l.flags = 0;
    }
    return PF_OK;
  }
  const bool exclusive = kind == 2;
  if (l.count) {
    // A request that would have to wait is refused: the server must never block on a lock that
    // only a later request could release.
    const bool conflict = (exclusive && (l.flags & 1)) || (!exclusive && (l.flags & 2)) ||
                          ((l.flags & 2) && l.owner != h);
    // Shared locks add up across handles, and an exclusive owner may lock again. Changing kind is
    // refused even for the holder: it must unlock fully first.
    if (conflict) {
      pf_handle_record(h, PF_E_LOCK);
      return PF_E_LOCK;
    }
  } else {
    ++l.waiting;
    rc = pf_flock_acquire(h, exclusive ? h : nullptr);
    --l.waiting;
    if (rc) {
      pf_handle_record(h, rc);
      return rc;
    }
    l.flags = exclusive ? 2 : 1;
    l.owner = exclusive ? h : nullptr;
  }
  // Both counts rise together, so the file's count is the sum over its handles. An exclusive lock
  // taken twice needs two unlocks.
  ++l.count;
  ++h->locks;
  return PF_OK;
}

int32_t pf_fstat_handle(PF_HANDLE* h, PF_FSTAT* out) {
  int32_t rc = pf_handle_check(h);
  if (rc == PF_OK && !out) rc = PF_E_ARG;
  if (rc == PF_OK) rc = pf_check_read(h->fnode->ent.vol);
  if (rc) {
    pf_handle_record(h, rc);
    return rc;
  }
  PF_FNODE* fn = h->fnode;
  out->size = fn->ent.size;
  out->position = h->position;
  uint32_t slack = 0;
  pf_handle_bind(h);
  rc = pf_slack_bytes(h, &slack);
  pf_handle_unbind(h);
  if (rc) {
    pf_handle_record(h, rc);
    return rc;
  }
  // With 512-byte sectors and a cluster shift of 3, a cluster has 4096 bytes. A size of 5000 uses
  // 904 bytes of its second cluster, so tail is 3192; with a slack of 4096 the space beyond the
  // size is 7288.
  const uint32_t cb = uint32_t{fn->ent.vol->bytes_per_sector} << fn->ent.vol->cluster_shift;
  const uint32_t tail = fn->ent.size % cb ? cb - fn->ent.size % cb : 0;
  out->whole_slack = slack;
  out->allocated_beyond = fn->ent.start_cluster >= 2 ? slack + tail : 0;
  out->lock_flags = fn->lock.flags;
  out->owner = fn->lock.owner;
  out->handle_locks = h->locks;
  out->file_locks = fn->lock.count;
  return PF_OK;
}

// Drops all handles and records at once and writes nothing to the card, so pending entry changes
// go with them. Handles still held by callers then fail pf_handle_check.
void pf_volume_files_reset(PF_VOLUME* vol) {
  for (PF_FNODE& fn : vol->fnodes) {
    fn.flags &= ~0xFu;
    fn.chain.links = nullptr;
    fn.handles = 0;
  }
  for (PF_HANDLE& h : vol->handles) h.flags &= ~PF_H_USED;
  vol->open_files = 0;
}
