// Operations on a whole volume: its label, device information, buffering mode, configuration,
// FSInfo handling and synchronisation, and the library-wide name settings.
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_name.h"
#include "pf_chain.h"
#include "pf_dir.h"
#include "pf_entry.h"
#include "pf_file.h"
#include "pf_volops.h"

namespace {

// Carries out requests on a volume found by its letter, and a few on the whole library. A typical
// call checks its arguments, has the medium checked for reading or writing, does its work through
// the cache, directory and FAT layers, and returns a code; failures also go to pf_record_error.
// The state lives in the volume structure and in pf_lib, so settings made here steer later calls.
// Where cached data could be lost, flushing comes before invalidating or dropping pages.
int32_t recorded(PF_VOLUME* vol, int32_t rc) {
  if (rc) pf_record_error(vol, rc);
  return rc;
}

// The failure is recorded here without a volume, so callers just return PF_E_ARG and do not record
// it again.
PF_VOLUME* volume(int letter) {
  PF_VOLUME* vol = pf_volume_of_letter(letter);
  if (!vol) pf_record_error(nullptr, PF_E_ARG);
  return vol;
}

// Looks at the label held in memory, space-padded to 11 bytes, and not at the root directory.
bool no_label(const PF_VOLUME* vol) { return pf_memcmp(vol->label, "NO NAME    ", 11) == 0; }

// The root's volume-label entry, and where it is.
int32_t find_label(PF_VOLUME* vol, PF_DIRENT* out, bool* found) {
  *found = false;
  PF_DIR_CURSOR cur;
  int32_t rc = pf_dir_init(&cur, vol, 1, 0);
  // A range error here means no label: the answer is PF_OK with found still false.
  if (rc == PF_E_RANGE) return PF_OK;
  if (rc) return rc;
  return pf_dir_each(&cur, [&](const uint8_t* e) {
    // Long-name entries have attribute 0x0F, which includes the label bit 0x08, so they must be
    // ruled out before that bit is tested. Deleted entries start with 0xE5.
    if (e[0] == 0xE5 || (e[11] & 0x0F) == 0x0F || !(e[11] & 0x08)) return false;
    pf_memset(out, 0, sizeof *out);
    pf_dir_fill_entry(&cur, out);
    *found = true;
    return true;
  });
}

}  // namespace

void pf_copy_label(const PF_VOLUME* vol, char out[12]) {
  pf_memcpy(out, vol->label, 11);
  out[11] = 0;
}

// The fields of out are filled only after the free count succeeds, so an error leaves them
// untouched.
int32_t pf_getdev_core(int letter, PF_DEVINFO* out) {
  PF_VOLUME* vol = volume(letter);
  if (!vol) return PF_E_ARG;
  if (!out) return recorded(vol, PF_E_ARG);
  int32_t rc = pf_check_read(vol);
  uint32_t n = 0;
  if (rc == PF_OK) rc = pf_free_count(vol, &n);
  if (rc) return recorded(vol, rc);
  out->clusters = vol->clusters;
  out->free_clusters = n;
  out->bytes_per_sector = vol->bytes_per_sector;
  out->sectors_per_cluster = vol->sectors_per_cluster;
  return PF_OK;
}

// Builds an 11-byte field, rewrites the root's label entry or makes a new one, flushes, and only
// then writes the label sectors. An error before that point leaves those sectors as they were.
int32_t pf_setvol_core(int letter, const PF_STR* label) {
  PF_VOLUME* vol = volume(letter);
  if (!vol) return PF_E_ARG;
  if (!label) return recorded(vol, PF_E_ARG);
  uint8_t raw[24] = {};
  uint32_t len = 0;
  if (label->mode == PF_STR_WIDE) {
    const auto* w = reinterpret_cast<const pf_wchar*>(label->head);
    uint32_t units = 0;
    while (w[units] && units < 12) ++units;
    // In this mode each unit is stored as two bytes, low byte first. Five units fill 10 bytes and
    // pass; six reach 12 and are refused below.
    if (pf_lib.mixed_volume) {
      for (uint32_t k = 0; k < units && len < 12; ++k) {
        raw[len++] = static_cast<uint8_t>(w[k]);
        if (len < 12) raw[len++] = static_cast<uint8_t>(w[k] >> 8);
      }
    } else {
      len = pf_str_to_8bit(label, raw, 12);
    }
  } else {
    // Measuring up to 12 is enough to tell a label that is too long from one that fits.
    len = pf_strnlen(reinterpret_cast<const char*>(label->head), 12);
    pf_memcpy(raw, label->head, len);
  }
  if (len == 0 || len > 11) return recorded(vol, PF_E_LETTER);
  int32_t rc = pf_check_write(vol);
  if (rc) return recorded(vol, rc);
  char field[12];
  for (uint32_t k = 0; k < 11; ++k) {
    const uint8_t c = k < len ? raw[k] : ' ';
    // "Disk1" becomes "DISK1" and six spaces. In mixed mode the bytes are halves of UTF-16 units,
    // so changing their case could alter other characters.
    field[k] = static_cast<char>(pf_lib.mixed_volume ? c : pf_toupper(c));
  }
  field[11] = 0;
  PF_DIRENT e;
  bool found = false;
  rc = find_label(vol, &e, &found);
  if (rc) return recorded(vol, rc);
  // With no label entry yet, one free slot is found, and only its sector and offset are taken over
  // into the cleared entry.
  if (!found) {
    uint32_t sectors[2];
    PF_DIRENT where;
    rc = pf_find_free_slots(&where, 1, vol, 1, sectors, nullptr, 0x77, nullptr);
    if (rc) return recorded(vol, rc);
    pf_memset(&e, 0, sizeof e);
    e.vol = vol;
    e.sector = where.sector;
    e.offset = where.offset;
    e.attr = 0x08;
  }
  // Takes the terminator along with the 11 characters.
  pf_memcpy(e.short_name, field, 12);
  uint16_t d = 0, t = 0;
  pf_clock_date(&d, &t);
  e.wdate = d;
  e.wtime = t;
  e.lfn_count = 0;
  rc = pf_write_sfn(&e, 0);
  // The root's name hints do not know the label's new name.
  pf_dir_hints_forget(vol);
  if (rc == PF_OK) rc = pf_cache_flush_fat(vol);
  if (rc == PF_OK) rc = pf_cache_flush_owner(vol, nullptr);
  if (rc) return recorded(vol, rc);
  rc = pf_write_label_sectors(vol, field);
  // Runs even if the sector write failed, since the directory entry already has the new name; rc
  // still reports the failure.
  pf_cache_label(vol, field);
  return recorded(vol, rc);
}

int32_t pf_getvol_core(int letter, PF_LABEL_INFO* out) {
  PF_VOLUME* vol = volume(letter);
  if (!vol) return PF_E_ARG;
  if (!out) return recorded(vol, PF_E_ARG);
  int32_t rc = pf_check_read(vol);
  if (rc) return recorded(vol, rc);
  // The label in memory decides: if it is the "NO NAME" text, the root is not searched at all.
  if (no_label(vol)) return recorded(vol, PF_E_NOTFOUND);
  PF_DIRENT e;
  bool found = false;
  rc = find_label(vol, &e, &found);
  if (rc) return recorded(vol, rc);
  // The directory entry is preferred because it also has the date and time. Without one, the label
  // in memory is returned with both set to 0.
  if (found) {
    pf_memset(out->name, ' ', 11);
    for (uint32_t k = 0; k < 11 && e.short_name[k]; ++k) out->name[k] = e.short_name[k];
    out->name[11] = 0;
    out->attr = e.attr;
    out->date = e.wdate;
    out->time = e.wtime;
  } else {
    pf_copy_label(vol, out->name);
    out->attr = 0x08;
    out->date = out->time = 0;
  }
  return PF_OK;
}

// Works in the opposite order to pf_setvol_core: label sectors first, then the label in memory,
// then the directory entry. A volume without a label answers PF_E_NOTFOUND before the write check.
int32_t pf_remove_label(int letter) {
  PF_VOLUME* vol = volume(letter);
  if (!vol) return PF_E_ARG;
  int32_t rc = pf_check_read(vol);
  if (rc) return recorded(vol, rc);
  if (no_label(vol)) return recorded(vol, PF_E_NOTFOUND);
  rc = pf_check_write(vol);
  if (rc) return recorded(vol, rc);
  rc = pf_write_label_sectors(vol, "NO NAME    ");
  if (rc) return recorded(vol, rc);
  pf_cache_label(vol, "NO NAME    ");
  PF_DIRENT e;
  bool found = false;
  rc = find_label(vol, &e, &found);
  if (rc == PF_OK && found) {
    const uint8_t gone = 0xE5;
    uint32_t done = 0;
    // Overwriting the first byte of the entry with 0xE5 deletes it, and find_label then passes
    // over it.
    rc = pf_data_write_part(vol, &gone, e.sector, e.offset, 1, &done, 0, 0);
    if (rc == PF_OK && done != 1) rc = PF_E_IO;
  }
  if (rc == PF_OK) rc = pf_cache_flush_owner(vol, nullptr);
  return recorded(vol, rc);
}

int32_t pf_setbufmode_core(int letter, uint32_t mode) {
  PF_VOLUME* vol = volume(letter);
  if (!vol) return PF_E_ARG;
  if (mode > 7) return recorded(vol, PF_E_ARG);
  int32_t rc = pf_check_write(vol);
  if (rc) return recorded(vol, rc);
  // Pending FAT changes are written before the mode changes, unless write-through already covers
  // everything.
  if ((mode & 4) && !(vol->cache_mode & PF_CACHE_WT_ALL)) {
    rc = pf_cache_flush_fat(vol);
    if (rc) return recorded(vol, rc);
  }
  if (mode & 1) {
    rc = pf_cache_write_through_on(vol);
    if (rc) return recorded(vol, rc);
  } else {
    pf_cache_write_through_off(vol);
  }
  // The mode bits sit at the same positions as these two flags, so they are copied straight in;
  // the other cache_mode bits stay.
  vol->cache_mode = (vol->cache_mode & ~(PF_CACHE_OWNERS | PF_CACHE_WT_FAT)) |
                    (mode & (PF_CACHE_OWNERS | PF_CACHE_WT_FAT));
  return PF_OK;
}

// The flags form two on/off pairs: 1 and 2 switch reading of FSInfo, 4 and 8 its upkeep. So 5 is
// accepted, while 3 and 12 contradict themselves and are refused.
int32_t pf_setupfsi_core(int letter, uint32_t flags) {
  PF_VOLUME* vol = volume(letter);
  if (!vol) return PF_E_ARG;
  if (!(vol->flags & PF_VOL_ATTACHED) || flags == 0 || flags >= 16 || (flags & 3) == 3 ||
      (flags & 12) == 12)
    return recorded(vol, PF_E_ARG);
  int32_t rc = pf_check_read(vol);
  if (rc) return recorded(vol, rc);
  if (vol->fat_type != PF_FAT32) return recorded(vol, PF_E_NOTFAT32);
  // Either choice forgets the counts held in memory, so values obtained under the old setting are
  // not used again.
  if (flags & 3) {
    vol->fsi_flags &= ~PF_FSI_VALID;
    vol->free_count = PF_UNKNOWN;
    vol->next_free = PF_UNKNOWN;
    if (flags & 1)
      vol->fsi_flags |= PF_FSI_READ;
    else
      vol->fsi_flags &= ~PF_FSI_READ;
  }
  if (flags & 4) {
    vol->fsi_flags |= PF_FSI_KEEP;
    // With flags 5 the valid bit has just been cleared above, so the free clusters are counted
    // instead of FSInfo being updated from a known count.
    if ((vol->fsi_flags & PF_FSI_VALID) && vol->free_count != PF_UNKNOWN) {
      rc = pf_fsinfo_update(vol);
    } else {
      uint32_t n = 0;
      rc = pf_free_count(vol, &n);
    }
  }
  if (flags & 8) vol->fsi_flags &= ~PF_FSI_KEEP;
  return recorded(vol, rc);
}

// Writes the FAT, then the directory entries of open files, then cached data. Mode 1 also drops
// the cached pages, which must wait until the flush has succeeded.
int32_t pf_sync_core(int letter, uint32_t mode) {
  PF_VOLUME* vol = volume(letter);
  if (!vol) return PF_E_ARG;
  if (mode > 1) return recorded(vol, PF_E_ARG);
  int32_t rc = pf_check_write(vol);
  if (rc == PF_OK) rc = pf_cache_flush_fat(vol);
  if (rc) return recorded(vol, rc);
  for (PF_HANDLE& h : vol->handles) {
    if (!(h.flags & PF_H_USED) || !h.fnode) continue;
    PF_FNODE* fn = h.fnode;
    // Handles can share a file node. The flags are cleared after the first write, so the entry is
    // not written twice; after a failure they stay set for the next sync.
    if (!(fn->flags & (PF_FN_SIZE | PF_FN_ACCESS))) continue;
    rc = pf_write_sfn(&fn->ent, 1);
    if (rc) return recorded(vol, rc);
    fn->flags &= ~(PF_FN_SIZE | PF_FN_ACCESS);
  }
  // Comes after the entry writes so that anything they leave in the cache goes out too.
  rc = pf_cache_flush_data(vol);
  if (rc) return recorded(vol, rc);
  // Everything is on the medium now, so the places known in chains stay true (the medium changes
  // under the library only while it is unmounted): the file API syncs so after each written file
  // it closes in write-through mode, and a recording that closes its file at each reservation
  // must not walk the whole chain again when it reopens it.
  if (mode == 1) pf_cache_drop_pages(vol);
  return PF_OK;
}

int32_t pf_setvolcfg_core(int letter, const PF_VOLCFG* cfg) {
  if (!cfg) return recorded(nullptr, PF_E_ARG);
  // Letter -1 addresses the whole library: 0x10000 sets the no-check flag, 0x20000 clears it, both
  // together are refused, and 0 changes nothing.
  if (letter == -1) {
    const uint32_t m = cfg->mode;
    if ((m & ~0x30000u) || m == 0x30000) return recorded(nullptr, PF_E_ARG);
    if (m & 0x10000) pf_lib.config |= PF_CFG_NOCHECK;
    if (m & 0x20000) pf_lib.config &= ~PF_CFG_NOCHECK;
    return PF_OK;
  }
  PF_VOLUME* vol = volume(letter);
  if (!vol) return PF_E_ARG;
  if (!(vol->flags & PF_VOL_ATTACHED) || cfg->mode >= 4 || cfg->flags >= 16 ||
      (cfg->flags & 3) == 3 || (cfg->flags & 12) == 12)
    return recorded(vol, PF_E_ARG);
  // A size of 0 is taken as 1, which also keeps the divisions below from dividing by zero.
  const uint32_t fat_size = cfg->fat_size ? cfg->fat_size : 1;
  const uint32_t data_size = cfg->data_size ? cfg->data_size : 1;
  if ((cfg->mode & 1) && vol->fat_units / fat_size < 1) return recorded(vol, PF_E_ARG);
  // The data cache must keep at least two pages: 8 units allow a size of 4, but 5 would leave only
  // one.
  if ((cfg->mode & 2) && vol->data_units / data_size < 2) return recorded(vol, PF_E_ARG);
  int32_t rc = pf_media_check(vol);
  if (rc) return recorded(vol, rc);
  // Open files or directories block each change, even one that touches only the flags.
  if (vol->open_files || vol->open_dirs) return recorded(vol, PF_E_OPEN);
  if (cfg->mode & 3) {
    if (vol->flags & PF_VOL_MOUNTED) {
      // Changed pages must be written before the cache is invalidated, and the sizes may change
      // only once it is empty. An unmounted volume just takes the new sizes.
      rc = pf_cache_flush(vol);
      if (rc) return recorded(vol, rc);
      pf_cache_invalidate(vol);
    }
    if (cfg->mode & 1) pf_cache_set_fat_size(vol, fat_size);
    if (cfg->mode & 2) pf_cache_set_data_size(vol, data_size);
    if (vol->flags & PF_VOL_MOUNTED) {
      rc = pf_cache_init(vol);
      if (rc) return recorded(vol, rc);
    }
  }
  // Flags 1 and 2 set and clear config bit 1, flags 4 and 8 do the same for bit 4; a pair left at
  // 0 keeps its bit.
  if (cfg->flags & 1) vol->config |= 1;
  if (cfg->flags & 2) vol->config &= ~1u;
  if (cfg->flags & 4) vol->config |= 4;
  if (cfg->flags & 8) vol->config &= ~4u;
  return PF_OK;
}

int32_t pf_getvolcfg_core(int letter, PF_VOLCFG* out) {
  if (!out) return recorded(nullptr, PF_E_ARG);
  if (letter == -1) {
    out->mode = pf_lib.config | ((pf_lib.config & PF_CFG_NOCHECK) ? 0 : PF_CFG_CHECK);
    out->flags = out->fat_size = out->data_size = 0;
    return PF_OK;
  }
  PF_VOLUME* vol = volume(letter);
  if (!vol) return PF_E_ARG;
  if (!(vol->flags & PF_VOL_ATTACHED)) return recorded(vol, PF_E_ARG);
  const int32_t rc = pf_media_check(vol);
  if (rc) return recorded(vol, rc);
  out->mode = 0;
  // Gives the on/off pairs as pf_setvolcfg_core takes them: config 4 yields 4 | 2 = 6, config 0
  // yields 2 | 8 = 10.
  out->flags = (vol->config & 5) | ((vol->config & 1) ? 0 : 2) | ((vol->config & 4) ? 0 : 8);
  out->fat_size = vol->fat_size;
  out->data_size = vol->data_size;
  return PF_OK;
}

int32_t pf_set_tail_bitmap(int letter, uint32_t words, uint32_t* buf) {
  PF_VOLUME* vol = volume(letter);
  if (!vol) return PF_E_ARG;
  if (!words || !buf) return recorded(vol, PF_E_ARG);
  const int32_t rc = pf_check_read(vol);
  if (rc) return recorded(vol, rc);
  vol->tail_words = words;
  // The volume keeps the pointer, not a copy, so the buffer must stay valid while the volume uses
  // it.
  vol->tail_bitmap = buf;
  return PF_OK;
}

int32_t pf_set_name_mode(uint32_t mode) {
  if (mode == 0) return recorded(nullptr, PF_E_ARG);
  // Only the low two bits are kept.
  pf_lib.sfn_mode = mode & 3;
  return PF_OK;
}

int32_t pf_set_codepage(const PF_CODEPAGE_OPS* ops) {
  if (!ops || !ops->to_ucs || !ops->from_ucs || !ops->charlen || !ops->byte_class ||
      !ops->maxlen || !ops->sixth)
    return recorded(nullptr, PF_E_ARG);
  // The code page cannot change while a volume is mounted. The table is copied, so the caller's
  // structure may go away afterwards.
  if (pf_lib.mounted) return recorded(nullptr, PF_E_FSIOFF);
  pf_lib.cp = *ops;
  return PF_OK;
}

int32_t pf_set_volume_link(int letter, uint32_t mode, const PF_VOLLINK* rec) {
  PF_VOLUME* vol = volume(letter);
  if (!vol) return PF_E_ARG;
  if (mode > 1 || (mode == 1 && !rec)) return recorded(vol, PF_E_ARG);
  // Open files block both switching on and switching off.
  if (vol->open_files) return recorded(vol, PF_E_OPEN);
  const int32_t rc = pf_check_read(vol);
  if (rc) return recorded(vol, rc);
  if (mode == 0) {
    vol->clink_flags = 0;
    vol->clink_entries = nullptr;
    vol->clink_interval = 0;
    vol->clink_count = 0;
    return PF_OK;
  }
  if (!rec->entries || rec->per_file == 0) return recorded(vol, PF_E_ARG);
  // The caller's array must hold per_file * 4 bytes for each of PF_FILES files; per_file = 16
  // clears 64 * PF_FILES bytes. The volume keeps the pointer until mode 0 removes it.
  pf_memset(rec->entries, 0, rec->per_file * 4 * PF_FILES);
  vol->clink_entries = rec->entries;
  vol->clink_count = rec->per_file;
  vol->clink_interval = rec->interval;
  vol->clink_flags = 1;
  return PF_OK;
}

int32_t pf_format_volume(int letter, uintptr_t param) {
  PF_VOLUME* vol = volume(letter);
  if (!vol) return PF_E_ARG;
  if (!(vol->flags & PF_VOL_ATTACHED) || !pf_media_present(vol)) return recorded(vol, PF_E_ARG);
  // Both resets have run even when the call then ends with PF_E_WP.
  pf_volume_files_reset(vol);
  pf_dir_reset(vol);
  if (pf_write_protected(vol)) return recorded(vol, PF_E_WP);
  int32_t rc = pf_part_format(vol, param);
  if (rc) return recorded(vol, rc);
  const bool was_mounted = vol->flags & PF_VOL_MOUNTED;
  // Saved so that the caller's cache and FSInfo settings outlast the remount.
  const uint32_t cache_mode = vol->cache_mode;
  const uint16_t fsi = vol->fsi_flags;
  if (was_mounted) {
    // Pages cached from the old contents go first; written back later, they would land on the new
    // format.
    pf_cache_invalidate(vol);
    pf_unmount_volume(vol, 1);
  }
  rc = pf_mount_volume(vol, 1);
  if (rc) return recorded(vol, rc);
  if (was_mounted) {
    vol->cache_mode = cache_mode;
    vol->fsi_flags = fsi & static_cast<uint16_t>(~PF_FSI_STALE);
  }
  // Here the format step has left nothing to initialise, so the free clusters are only counted
  // afresh.
  if (vol->flags & PF_VOL_FORMAT_COMPLETE) {
    vol->fsi_flags &= static_cast<uint16_t>(vol->fat_type == PF_FAT32 ? ~PF_FSI_VALID : ~7u);
    uint32_t n = 0;
    rc = pf_free_count(vol, &n);
    return recorded(vol, rc);
  }
  rc = pf_fat_init(vol);
  if (rc == PF_OK) rc = pf_clear_root(vol);
  if (rc) return recorded(vol, rc);
  // On FAT32 the root directory takes one cluster, so 1000 clusters leave 999 free. On FAT12 and
  // FAT16 the root lies outside the cluster area and all are free.
  vol->free_count = vol->clusters - (vol->fat_type == PF_FAT32 ? 1 : 0);
  vol->fsi_flags |= PF_FSI_VALID;
  if (vol->fat_type != PF_FAT32) {
    vol->fsi_flags &= static_cast<uint16_t>(~3u);
  } else {
    // The FSInfo sector counts the new free clusters whatever the upkeep setting.
    rc = pf_fsinfo_write(vol);
  }
  return recorded(vol, rc);
}
