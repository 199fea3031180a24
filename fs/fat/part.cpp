// Partition access of a volume: every transfer and every question about the medium goes through
// these wrappers, which turn the disk manager's answers into the library's result codes.
#include "pf_base.h"
#include "pf_volume.h"

// Turns a disk manager result into a library code. For a driver error it fetches the driver's own
// code and keeps it both in the library and in the volume; other results leave the stored codes as
// they were. `vol` must not be null, so callers check it first.
int32_t pf_part_map(PF_VOLUME* vol, int32_t rc) {
  if (rc == PDM_OK) return PF_OK;
  if (rc == PDM_EDRIVER) {
    const int32_t code = pdm_part_get_error(vol->part);
    pf_lib.last_driver_error = code;
    vol->last_driver_error = code;
    return PF_E_DRIVER;
  }
  return PF_E_PDM;
}

// Reads `count` sectors in units of the volume's sector size. `done` must be valid; it is zeroed
// before the call, but left untouched when `vol` is null.
int32_t pf_part_read(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t count,
                     uint32_t* done) {
  if (!vol) return PF_E_ARG;
  *done = 0;
  return pf_part_map(vol,
                     pdm_part_read(vol->part, mem, sector, count, vol->bytes_per_sector, done));
}

int32_t pf_part_write(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t count,
                      uint32_t* done) {
  if (!vol) return PF_E_ARG;
  *done = 0;
  return pf_part_map(vol,
                     pdm_part_write(vol->part, mem, sector, count, vol->bytes_per_sector, done));
}

int32_t pf_part_close(PF_VOLUME* vol, uint32_t mode) {
  if (!vol) return PF_E_ARG;
  return pf_part_map(vol, pdm_part_unmount(vol->part, mode == 1 ? 1 : 0));
}

// A partition that is not mounted is mounted for the duration of the format and unmounted again
// even if the format fails. The format's error takes precedence over the unmount's.
int32_t pf_part_format(PF_VOLUME* vol, uintptr_t param) {
  if (!vol) return PF_E_ARG;
  const bool mounted = vol->flags & PF_VOL_MOUNTED;
  if (!mounted) {
    const int32_t rc = pf_part_map(vol, pdm_part_mount(vol->part));
    if (rc) return rc;
  }
  int32_t rc = pf_part_map(vol, pdm_part_format(vol->part, param));
  if (!mounted) {
    const int32_t rc2 = pf_part_map(vol, pdm_part_unmount(vol->part, 1));
    if (rc == PF_OK) rc = rc2;
  }
  return rc;
}

int32_t pf_part_discard(PF_VOLUME* vol, uint32_t sector, uint32_t count) {
  if (!vol) return PF_E_ARG;
  return pf_part_map(vol, pdm_part_discard(vol->part, sector, count, vol->bytes_per_sector));
}

int32_t pf_part_set_event(PF_VOLUME* vol, pdm_event_fn fn, uintptr_t arg) {
  if (!vol) return PF_E_ARG;
  // The disk manager's result is passed on as it is, without the mapping used by the transfers.
  return pdm_part_set_event(vol->part, fn, arg);
}

namespace {

// A yes/no state of the volume's partition; no volume, or no answer, counts as no.
uint32_t part_flag(PF_VOLUME* vol, int32_t (*query)(uint32_t, uint32_t*)) {
  uint32_t f = 0;
  // A nonzero query result means no answer, so f is not used then.
  if (!vol || query(vol->part, &f)) return 0;
  return f;
}

}  // namespace

uint32_t pf_media_present(PF_VOLUME* vol) { return part_flag(vol, pdm_part_media_state); }

uint32_t pf_media_changed(PF_VOLUME* vol) { return part_flag(vol, pdm_part_media_changed); }

uint32_t pf_write_protected(PF_VOLUME* vol) { return part_flag(vol, pdm_part_write_protected); }

// Asks whether the partition supports discard and mirrors the answer in the volume's flag. If the
// query fails, the flag keeps its earlier state and -1 is returned.
int32_t pf_discard_mode(PF_VOLUME* vol) {
  uint32_t f = 0;
  if (!vol || pdm_part_can_discard(vol->part, &f)) return -1;
  if (f)
    vol->flags |= PF_VOL_DISCARD;
  else
    vol->flags &= ~PF_VOL_DISCARD;
  return 0;
}

// A null function is ignored, so a callback once set can be replaced but not removed here.
void pf_set_error_callback(PF_VOLUME* vol, pf_drverr_fn fn) {
  if (vol && fn) vol->drverr = fn;
}

// Changes nothing in the volume; the result just tells whether there is one.
int32_t pf_part_detach(PF_VOLUME* vol) { return vol ? PF_OK : PF_E_ARG; }
