// The library state and the volume records: attach, mount, unmount, drop on a media change,
// detach, the entry checks every operation starts with, and the cluster plug-in of a volume.
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_dir.h"
#include "pf_entry.h"
#include "pf_file.h"

// Keeps the one global library record and takes volumes from attached to mounted and back. A
// letter or handle is resolved to a slot of pf_lib.vol; pf_check_read then runs pf_media_check,
// which drops a volume whose medium changed and mounts the new one before the operation goes on.
// Mounting reads the boot sector, starts the cache, makes the root the current directory and then
// tells the plug-in. Unmounting flushes the cache first, while a drop does not. pf_lib_init has to
// run before pf_attach_drive, since it clears the slots.
PF_SYSTEM pf_lib;

namespace {

uint32_t index_of(const PF_VOLUME* vol) { return static_cast<uint32_t>(vol - pf_lib.vol); }

bool mounted(const PF_VOLUME* vol) { return vol->flags & PF_VOL_MOUNTED; }

void count_down_mounted() {
  if (pf_lib.mounted) --pf_lib.mounted;
}

// Calls into the plug-in with the context stamped before and after, as the task recorded.
int32_t plugin_call_mount(PF_VOLUME* vol, bool mount, uint32_t mode) {
  int32_t tid = 0;
  if (pf_os_get_tid(&tid) != 0) return PF_E_NOTSUP;
  // The task id and the fresh stamp are stored before the call, so pf_handle_owner answers 0 when
  // the plug-in calls back from this task with the context it was given.
  vol->plugin_tid = tid;
  const auto low = static_cast<uint8_t>(index_of(vol));
  vol->plugin_ctx = pf_stamp_next(vol->plugin_ctx, low);
  const int32_t rc = mount ? vol->plugin->mount(vol->plugin_ctx, mode)
                           : vol->plugin->unmount(vol->plugin_ctx, mode);
  // The second stamp retires the context once the call is over: a copy the plug-in kept no longer
  // equals plugin_ctx.
  vol->plugin_ctx = pf_stamp_next(vol->plugin_ctx, low);
  return rc ? PF_E_PLUGIN : PF_OK;
}

void plugin_remove(PF_VOLUME* vol) {
  vol->plugin = nullptr;
  vol->plugin_ctx = 0;
  vol->plugin_word = 0;
}

// A mount that failed after the boot sector was read leaves nothing mounted behind, so that the
// next attempt (a new card, an explicit mount) starts from an unmounted partition.
int32_t mount_failed(PF_VOLUME* vol, int32_t rc) {
  vol->flags &= ~PF_VOL_MOUNTED;
  vol->cwd_flags = 0;
  pf_cache_invalidate(vol);
  pf_part_close(vol, 1);
  return rc;
}

// Records only a nonzero rc, so a success leaves the last error as it was.
int32_t recorded(PF_VOLUME* vol, int32_t rc) {
  if (rc) pf_record_error(vol, rc);
  return rc;
}

}  // namespace

void pf_record_error(PF_VOLUME* vol, int32_t err) {
  pf_lib.last_error = err;
  if (vol) vol->last_error = err;
}

int32_t pf_lib_init(uint32_t config, uint32_t param) {
  if ((config & ~(PF_CFG_NOCHECK | PF_CFG_CHECK)) != 0 ||
      config == (PF_CFG_NOCHECK | PF_CFG_CHECK)) {
    pf_lib.last_error = PF_E_ARG;
    return PF_E_ARG;
  }
  // Forgets attached drives and the free hook as well, so both have to be set up after this call.
  pf_memset(&pf_lib, 0, sizeof pf_lib);
  pf_lib.config = config & PF_CFG_NOCHECK;
  pf_lib.param = param;
  pf_lib.sfn_mode = 1;
  pf_lib.cp = pf_cp932_ops;
  pf_lib.ctx[0].cur_vol = &pf_lib.vol[0];
  pf_lib.free_hook = nullptr;
  pf_flock_reset();
  pf_lib.flags |= 1;
  return PF_OK;
}

// Case does not matter and only the low byte counts: 'c' gives index 2. The slot returned need not
// be attached, so callers test PF_VOL_ATTACHED where it matters.
PF_VOLUME* pf_volume_of_letter(int letter) {
  const int c = pf_toupper(letter & 0xFF);
  if (c < 'A' || c >= 'A' + PF_VOLUMES) return nullptr;
  return &pf_lib.vol[c - 'A'];
}

// Bits 16 to 31 are ignored, so a stamped plug-in context resolves to its slot just as a plain
// handle does.
PF_VOLUME* pf_volume_of_handle(uint32_t handle) {
  if ((handle & 0xFF00) != PF_VOLUME_KIND || (handle & 0xFF) >= PF_VOLUMES) return nullptr;
  return &pf_lib.vol[handle & 0xFF];
}

uint32_t pf_volume_handle(const PF_VOLUME* vol) { return PF_VOLUME_KIND | index_of(vol); }

// The medium is checked before the mounted flag because that check may itself drop the old volume
// and mount the new card; its mount error is then returned here.
int32_t pf_check_read(PF_VOLUME* vol) {
  if (!vol) return PF_E_ARG;
  const int32_t rc = pf_media_check(vol);
  if (rc) return rc;
  return mounted(vol) ? PF_OK : PF_E_NOTMOUNTED;
}

int32_t pf_check_write(PF_VOLUME* vol) {
  const int32_t rc = pf_check_read(vol);
  if (rc) return rc;
  return pf_write_protected(vol) ? PF_E_WP : PF_OK;
}

int32_t pf_media_check(PF_VOLUME* vol) {
  if (pf_media_present(vol)) {
    if (pf_media_changed(vol)) {
      // The drop has to come first: pf_mount_volume returns at once for a volume still marked
      // mounted and would not read the new boot sector.
      if (mounted(vol)) pf_drop_volume(vol);
      return pf_mount_volume(vol, 0);
    }
    return PF_OK;
  }
  if (pf_media_changed(vol) && mounted(vol)) pf_drop_volume(vol);
  // A missing medium is no error here. Callers see the cleared flag and answer for themselves:
  // pf_check_read with PF_E_NOTMOUNTED, pf_mount_core with PF_E_ARG.
  vol->flags &= ~PF_VOL_MOUNTED;
  return PF_OK;
}

int32_t pf_attach_drive(PF_DRIVE* drv) {
  if (!drv) return PF_E_ARG;
  // The wanted letter is saved and the record cleared first, so a refused drive comes back with
  // letter 0 and status 0.
  const int letter = drv->letter;
  drv->letter = 0;
  drv->status = 0;
  if (pf_lib.attached >= PF_VOLUMES) return PF_E_NOVOLSLOT;
  const PF_CACHE_CFG* c = drv->cache;
  const auto aligned = [](const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; };
  // A drive without cache settings (a null drive) holds its letter but never mounts.
  if (!drv->part) return PF_E_ARG;
  if (c && (c->fat_size >= 65536 || c->data_size >= 32768 || c->fat_units < 1 ||
            c->data_units < 2 || !c->bufs || !c->mem || !aligned(c->bufs) || !aligned(c->mem)))
    return PF_E_ARG;
  // A size of 0 counts as 1, which also keeps the divisions below from dividing by zero.
  const uint32_t fat_size = c && c->fat_size ? c->fat_size : 1;
  const uint32_t data_size = c && c->data_size ? c->data_size : 1;
  // There must be room for one group of fat_size units and two of data_size: 15 data units of size
  // 8 give 15 / 8 = 1 and are refused, 16 give 2 and pass.
  if (c && (c->fat_units / fat_size < 1 || c->data_units / data_size < 2)) return PF_E_ARG;
  PF_VOLUME* vol = nullptr;
  if (letter == 0) {
    for (PF_VOLUME& v : pf_lib.vol) {
      if (!(v.flags & PF_VOL_ATTACHED)) {
        vol = &v;
        break;
      }
    }
    if (!vol) return PF_E_NOVOLSLOT;
  } else {
    const bool alpha = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
    if (!alpha) return PF_E_ARG;
    vol = pf_volume_of_letter(letter);
    if (!vol || (vol->flags & PF_VOL_ATTACHED)) return PF_E_LETTER;
  }
  pf_memset(vol, 0, sizeof *vol);
  vol->free_count = PF_UNKNOWN;
  vol->next_free = PF_UNKNOWN;
  vol->part = drv->part;
  vol->letter = static_cast<uint8_t>('A' + index_of(vol));
  vol->tail_words = 1;
  // Points into the record itself, so a copied or moved PF_VOLUME would still refer to the old
  // place.
  vol->tail_bitmap = &vol->tail_word;
  if (pf_discard_mode(vol) != 0) return PF_E_PDM;
  if (c) pf_cache_layout(vol, c->bufs, c->mem, c->fat_units, c->data_units);
  pf_cache_set_fat_size(vol, fat_size);
  pf_cache_set_data_size(vol, data_size);
  // From here on the call returns PF_OK even if the medium cannot be mounted: the error is only
  // recorded, and a later check or mount can try again.
  vol->flags |= PF_VOL_ATTACHED;
  drv->status |= PF_DRIVE_ATTACHED;
  drv->letter = static_cast<int8_t>(vol->letter);
  ++pf_lib.attached;
  const int32_t rc = pf_media_check(vol);
  if (rc) {
    if (pf_media_present(vol)) drv->status |= PF_DRIVE_PRESENT;
    pf_record_error(vol, rc);
    return PF_OK;
  }
  if (pf_media_present(vol)) {
    drv->status |= PF_DRIVE_PRESENT;
    if (!mounted(vol)) {
      // pf_media_check mounts only on a reported change; a medium that is present without one is
      // mounted here.
      const int32_t mrc = pf_mount_volume(vol, 0);
      if (mrc) pf_record_error(vol, mrc);
    }
    if (mounted(vol)) drv->status |= PF_DRIVE_MOUNTED;
  }
  return PF_OK;
}

// Mode 0 is the full mount. Another mode skips the format at mount and the settling of moves. The
// plug-in is given the mode too, or 1 when PF_VOL_FORMAT_AT_MOUNT is set.
int32_t pf_mount_volume(PF_VOLUME* vol, uint32_t mode) {
  if (mounted(vol)) return PF_OK;
  int32_t rc = pf_read_boot(vol);
  // Nothing needs undoing yet; the failures after this point go through mount_failed.
  if (rc) return rc;
  rc = pf_part_set_event(vol, pf_media_event, reinterpret_cast<uintptr_t>(vol));
  if (rc) return mount_failed(vol, rc);
  // The sector size must be a nonzero multiple of 512: 2048 & 0x1FF is 0 and passes, 520 leaves 8
  // and is refused.
  if (vol->bytes_per_sector == 0 || (vol->bytes_per_sector & 0x1FF) != 0)
    return mount_failed(vol, PF_E_FATTYPE);
  rc = pf_cache_init(vol);
  if (rc) return mount_failed(vol, rc);
  pf_volume_files_reset(vol);
  pf_dir_reset(vol);
  // Set before pf_root_entry, which refuses an unmounted volume; mount_failed clears it again.
  vol->flags |= PF_VOL_MOUNTED;
  vol->cwd_flags = 1;
  rc = pf_root_entry(vol, &vol->cwd);
  if (rc) return mount_failed(vol, rc);
  if (mode == 0 && (vol->flags & PF_VOL_FORMAT_AT_MOUNT)) {
    rc = pf_part_format(vol, vol->format_param);
    if (rc == PF_OK && !(vol->flags & PF_VOL_FORMAT_COMPLETE)) {
      rc = pf_fat_init(vol);
      if (rc == PF_OK) rc = pf_clear_root(vol);
      // The FSInfo sector still counts the old card's free clusters: every cluster but the
      // root's is free now.
      if (rc == PF_OK && vol->fat_type == PF_FAT32) {
        vol->free_count = vol->clusters - 1;
        rc = pf_fsinfo_write(vol);
      }
    }
    if (rc) return mount_failed(vol, rc);
  }
  if (vol->plugin && vol->fat_type != PF_FAT12) {
    rc = plugin_call_mount(vol, true, (vol->flags & PF_VOL_FORMAT_AT_MOUNT) ? 1 : mode);
    if (rc) return mount_failed(vol, rc);
  }
  vol->fsi_flags = 0;
  // Counted after the last step that can fail the mount, so mount_failed need not touch the count.
  ++pf_lib.mounted;
  // A move cut short is settled before either of its names is read or deleted (a volume just
  // formatted has none, and its FAT may be rebuilt next).
  vol->flags &= ~PF_VOL_UNSETTLED;
  // Moves that cannot be settled do not fail the mount; the flag keeps the fact for later.
  if (mode == 0 && !(vol->flags & PF_VOL_FORMAT_AT_MOUNT) && pf_moves_settle(vol) != PF_OK)
    vol->flags |= PF_VOL_UNSETTLED;
  return PF_OK;
}

// Unlike pf_unmount_volume this flushes nothing, because the cached blocks belong to a medium that
// is gone or replaced.
void pf_drop_volume(PF_VOLUME* vol) {
  // Open files and directories of the old medium are forgotten.
  pf_volume_files_reset(vol);
  pf_dir_reset(vol);
  pf_cache_invalidate(vol);
  bool go_on = true;
  if (vol->plugin && vol->fat_type != PF_FAT12) go_on = plugin_call_mount(vol, false, 1) == PF_OK;
  if (go_on && pf_part_close(vol, 1) == PF_OK && mounted(vol)) {
    vol->cwd_flags = 0;
    vol->flags &= ~PF_VOL_MOUNTED;
  }
  count_down_mounted();
}

int32_t pf_unmount_volume(PF_VOLUME* vol, uint32_t mode) {
  if (!mounted(vol)) return PF_E_NOTMOUNTED;
  const bool forced = mode & 1;
  pf_volume_files_reset(vol);
  pf_dir_reset(vol);
  int32_t first = pf_cache_flush_fat(vol);
  // The data flush runs even if the FAT flush failed, so that as much as possible is written; the
  // first error is the one reported.
  const int32_t data = pf_cache_flush_data(vol);
  if (first == PF_OK) first = data;
  // An unforced unmount stops here, still mounted and with its cache kept. A forced one goes on
  // and gives up what could not be written.
  if (first && !forced) return first;
  pf_cache_invalidate(vol);
  if (vol->plugin && vol->fat_type != PF_FAT12) {
    const int32_t rc = plugin_call_mount(vol, false, forced ? 1 : 0);
    if (rc && first == PF_OK) first = rc;
  }
  const int32_t rc = pf_part_close(vol, forced ? 1 : 0);
  if (rc == PF_OK) {
    vol->cwd_flags = 0;
    vol->flags &= ~PF_VOL_MOUNTED;
  }
  if (first == PF_OK) first = rc;
  if (forced || first == PF_OK) count_down_mounted();
  return first;
}

int32_t pf_unmount_core(int letter, uint32_t mode) {
  PF_VOLUME* vol = pf_volume_of_letter(letter);
  if (!vol || !(vol->flags & PF_VOL_ATTACHED) || (mode != 0 && !(mode & 1))) {
    pf_record_error(vol, PF_E_ARG);
    return PF_E_ARG;
  }
  const bool forced = mode & 1;
  // A replaced medium is dropped before pf_unmount_volume could flush the old card's blocks onto
  // the new one.
  if (pf_media_changed(vol) && mounted(vol)) pf_drop_volume(vol);
  if (!mounted(vol)) return PF_OK;
  bool busy = false;
  if (vol->open_files || vol->open_dirs) {
    pf_record_error(vol, PF_E_OPEN);
    if (!forced) return PF_E_OPEN;
    busy = true;
  }
  const int32_t rc = pf_unmount_volume(vol, mode);
  if (rc) {
    pf_record_error(vol, rc);
    // A forced unmount answers 1 for a failed step as well as for files that were open; the actual
    // code is in the error record.
    return forced ? 1 : rc;
  }
  return busy ? 1 : PF_OK;
}

int32_t pf_mount_core(int letter) {
  PF_VOLUME* vol = pf_volume_of_letter(letter);
  if (!vol || !(vol->flags & PF_VOL_ATTACHED)) {
    pf_record_error(vol, PF_E_ARG);
    return PF_E_ARG;
  }
  int32_t rc = pf_media_check(vol);
  if (rc) return recorded(vol, rc);
  if (!pf_media_present(vol)) return recorded(vol, PF_E_ARG);
  if (mounted(vol)) return PF_OK;
  return recorded(vol, pf_mount_volume(vol, 0));
}

int32_t pf_detach_core(int letter) {
  PF_VOLUME* vol = pf_volume_of_letter(letter);
  if (!vol || !(vol->flags & PF_VOL_ATTACHED) || mounted(vol)) {
    pf_record_error(vol, PF_E_ARG);
    return PF_E_ARG;
  }
  if (vol->plugin) {
    vol->plugin_ctx = 0;
    // When close fails, the volume stays attached and keeps its plug-in.
    if (vol->plugin->close(0) != 0) return recorded(vol, PF_E_PLUGIN);
    plugin_remove(vol);
  }
  pf_part_detach(vol);
  vol->flags &= ~PF_VOL_ATTACHED;
  if (pf_lib.attached) --pf_lib.attached;
  return PF_OK;
}

void pf_set_current_volume(PF_VOLUME* vol) { pf_lib.ctx[0].cur_vol = vol; }
PF_VOLUME* pf_get_current_volume() { return pf_lib.ctx[0].cur_vol; }

int32_t pf_get_cwd(PF_VOLUME* vol, PF_DIRENT* out) {
  if (!vol) return PF_E_ARG;
  if (!mounted(vol)) return PF_E_NOTMOUNTED;
  pf_memcpy(out, &vol->cwd, sizeof *out);
  return PF_OK;
}

int32_t pf_set_cwd(PF_VOLUME* vol, const PF_DIRENT* in) {
  if (!vol) return PF_E_ARG;
  if (!mounted(vol)) return PF_E_NOTMOUNTED;
  pf_memcpy(&vol->cwd, in, sizeof *in);
  return PF_OK;
}

// Answers -1 for yes and 0 for no. The root matches as cluster 1, the start pf_root_entry gives
// it.
int32_t pf_is_cwd(PF_VOLUME* vol, uint32_t cluster) {
  if (!vol) return PF_E_ARG;
  if (!mounted(vol)) return PF_E_NOTMOUNTED;
  return ((vol->cwd_flags & 1) && vol->cwd.start_cluster == cluster) ? -1 : 0;
}

int32_t pf_volume_geometry(uint32_t handle, PF_GEOMETRY* out) {
  PF_VOLUME* vol = pf_volume_of_handle(handle);
  if (!vol || !out) return PF_E_ARG;
  const int32_t rc = pf_check_read(vol);
  if (rc) return rc;
  out->total_sectors = vol->total_sectors;
  out->clusters = vol->clusters;
  out->sectors_per_fat = vol->sectors_per_fat;
  out->bytes_per_sector = vol->bytes_per_sector;
  out->sectors_per_cluster = vol->sectors_per_cluster;
  out->fat_type = static_cast<uint8_t>(vol->fat_type);
  out->root_cluster = vol->fat_type == PF_FAT32 ? vol->root_cluster : PF_UNKNOWN;
  return PF_OK;
}

// Answers 0 for the current context used by the task of the last stamped plug-in call, 1 for a
// different task and -1 for a bad or outdated handle. The task is compared first, so a different
// task gets 1 even with an outdated stamp.
int32_t pf_handle_owner(uint32_t handle) {
  PF_VOLUME* vol = pf_volume_of_handle(handle);
  int32_t tid = 0;
  if (!vol || pf_os_get_tid(&tid) != 0) return -1;
  if (tid != vol->plugin_tid) return 1;
  return handle == vol->plugin_ctx ? 0 : -1;
}

int32_t pf_last_error() { return pf_lib.last_error; }

int32_t pf_last_driver_error(int letter) {
  PF_VOLUME* vol = pf_volume_of_letter(letter);
  if (!vol) {
    pf_record_error(nullptr, PF_E_ARG);
    return PF_E_ARG;
  }
  return vol->last_driver_error;
}

// Counts up the upper half, sets the low byte and keeps bits 8 to 15, which hold the handle kind:
// 0x00020103 with low 3 gives 0x00030103. After 0xFFFF the count goes to 1 and not 0, so a stamp
// always differs from a plain handle, whose upper half is 0.
uint32_t pf_stamp_next(uint32_t stamp, uint8_t low) {
  uint32_t upper = (stamp >> 16) + 1;
  if (upper > 0xFFFF) upper = 1;
  return upper << 16 | (stamp & 0xFF00) | low;
}

uint16_t pf_u16_make(uint16_t, uint8_t high, uint8_t low) {
  return static_cast<uint16_t>(high << 8 | low);
}

int32_t pf_set_plugin(int letter, const PF_PLUGIN_OPS* ops, uintptr_t word) {
  PF_VOLUME* vol = pf_volume_of_letter(letter);
  if (!vol) return recorded(nullptr, PF_E_ARG);
  if (ops) {
    if (vol->plugin) return recorded(vol, PF_E_ARG);
    // All entries must be filled, because the calls in this code test only that a plug-in is set,
    // not the single function.
    if (!ops->open || !ops->close || !ops->mount || !ops->unmount || !ops->event ||
        !ops->sixth || !ops->allocate || !ops->used || !ops->freed || !ops->request)
      return recorded(vol, PF_E_ARG);
    vol->plugin = ops;
    vol->plugin_word = word;
    vol->plugin_ctx = 0;
    const int32_t rc = ops->open(0);
    // pf_stamp_next keeps bits 8 to 15, so the kind has to be put in here for later contexts to
    // resolve in pf_volume_of_handle.
    vol->plugin_ctx = pf_volume_handle(vol);
    if (rc) {
      plugin_remove(vol);
      return recorded(vol, PF_E_PLUGIN);
    }
    // A volume mounted before the plug-in came is announced to it now; if it refuses, the
    // installation is undone.
    if (pf_media_present(vol) && !pf_media_changed(vol) && mounted(vol) &&
        vol->fat_type != PF_FAT12 && plugin_call_mount(vol, true, 0) != PF_OK) {
      vol->plugin_ctx = 0;
      ops->close(0);
      plugin_remove(vol);
      return recorded(vol, PF_E_PLUGIN);
    }
    return PF_OK;
  }
  if (!vol->plugin) return recorded(vol, PF_E_ARG);
  if (mounted(vol) && vol->fat_type != PF_FAT12 && plugin_call_mount(vol, false, 0) != PF_OK)
    return recorded(vol, PF_E_PLUGIN);
  vol->plugin_ctx = 0;
  if (vol->plugin->close(0) != 0) return recorded(vol, PF_E_PLUGIN);
  plugin_remove(vol);
  return PF_OK;
}

intptr_t pf_plugin_request(int letter, uint32_t word, void* record) {
  PF_VOLUME* vol = pf_volume_of_letter(letter);
  if (!vol) {
    pf_record_error(nullptr, PF_E_ARG);
    return -1;
  }
  if (!vol->plugin) {
    pf_record_error(vol, PF_E_NOPLUGIN);
    return -1;
  }
  int32_t tid = 0;
  if (pf_os_get_tid(&tid) != 0) {
    pf_record_error(vol, PF_E_NOTSUP);
    return -1;
  }
  vol->plugin_tid = tid;
  const auto low = static_cast<uint8_t>(index_of(vol));
  vol->plugin_ctx = pf_stamp_next(vol->plugin_ctx, low);
  // The result goes back untouched, so -1 can be the plug-in's own answer as well as a refusal
  // above.
  const intptr_t r = vol->plugin->request(vol->plugin_ctx, word, record);
  vol->plugin_ctx = pf_stamp_next(vol->plugin_ctx, low);
  return r;
}

void pf_media_event(uint32_t event, uintptr_t arg) {
  auto* vol = reinterpret_cast<PF_VOLUME*>(arg);
  if (!vol || event != PDM_EVENT_EJECTED || !vol->plugin || vol->fat_type == PF_FAT12) return;
  const uint32_t ctx = vol->plugin_ctx;
  // The context reads 0 while the event runs and then comes back unchanged: an event neither
  // advances the stamp nor records a task.
  vol->plugin_ctx = 0;
  vol->plugin->event(ctx, event);
  vol->plugin_ctx = ctx;
}

int32_t pf_root_entry(PF_VOLUME* vol, PF_DIRENT* ent) {
  if (!vol || !ent) return PF_E_ARG;
  if (!mounted(vol)) return PF_E_NOTMOUNTED;
  pf_memset(ent, 0, sizeof *ent);
  ent->long_name[0] = u'\\';
  ent->short_name[0] = '\\';
  ent->attr = 0x10;
  ent->vol = vol;
  ent->path_len = 3;
  // FAT data clusters are numbered from 2, so 1 cannot be mistaken for the first cluster of a real
  // directory.
  ent->start_cluster = 1;
  ent->sector = PF_NO_SECTOR;
  return PF_OK;
}
