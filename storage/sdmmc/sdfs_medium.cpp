// The SD block drivers' medium: the format check, the media change and formats by drive.
#include <cstdlib>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "bootparam.h"
#include "fat_format.h"
#include "printk.h"
#include "scm.h"
#include "sdfs.h"
#include "sdfs_priv.h"
#include "sdmmc.h"
#include "stk.h"
#include "sysmem.h"
#include "system.h"

using namespace sdfs_impl;

// ==== the medium ====

void sdfs_check_format(int n) {
  SDFS_INSTANCE* in = inst(n);
  SDMMC_CARD* c = card_of(n);
  if (!in || !c) return;
  // Nothing of an earlier card may stand for this one.
  std::memset(in->boot, 0, SECTOR);
  in->fsi.sector = NONE;
  if (!card_in(n)) {
    printk("sdfs_check_format() called while card is absent!");
    return;
  }
  uint8_t* s0 = in->sector0;
  if (sd_pread(n, s0, 0, 1) != 0) {
    c->format = 0;
    return;
  }
  // Without the 55 AA signature the sector is cleared, so a partition type and start taken from it
  // are zero.
  if (s0[510] != 0x55 || s0[511] != 0xAA) std::memset(s0, 0, SECTOR);
  int32_t format = fat_get_type(s0);
  uint32_t start = 0;
  if (format) {
    // Sector 0 is itself a volume's boot sector here, so there is no partition table to keep and
    // start stays 0.
    std::memcpy(in->boot, s0, SECTOR);
    std::memset(s0, 0, SECTOR);
  } else {
    // The first partition entry begins at byte 446, with its type at 450 and its start sector at
    // 454.
    format = s0[450];
    start = get_le32(s0 + 454);
    if (start != 0 && start < total_sectors(c)) {
      if (sd_pread(n, in->boot, start, 1) != 0) {
        std::memset(in->boot, 0, SECTOR);
        c->format = 0;
        return;
      }
    } else {
      start = 0;
    }
  }
  const int32_t type = fat_get_type(in->boot);
  if (format == 0) format = type;
  c->format = format;
  // The file system keeps the FSInfo sector where the volume's boot sector names it.
  if (type == 11) {
    // Byte 48 gives the FSInfo sector relative to the volume; 0 and 0xFFFF mean none. A volume at
    // 8192 that names sector 1 yields 8193.
    const uint32_t rel = get_le16(in->boot + 48);
    if (rel != 0 && rel != 0xFFFF) in->fsi.sector = start + rel;
  }
}

void sdfs_media_change(int n) {
  SDFS_INSTANCE* in = inst(n);
  SDMMC_CARD* c = card_of(n);
  if (!in) return;
  if (c && card_in(n) && c->rca && (c->is_sd || c->is_mmc)) {
    pdm_disk_media_inserted(in->disk);
    sdfs_check_format(n);
    // Removal switched the cache off, so it comes back on here if it was in use.
    if (sdfs.fsi_was_on[n]) sdfs_fsi_cache_set(n, 1);
    return;
  }
  pdm_disk_media_ejected(in->disk);
  if (attached(*in) && pf_unmount(letter_of(n), 1) < 0)
    printk("pf_unmount failed");
  // Noted before the next line clears fsi.on. The sector number is dropped last, because
  // sdfs_fsi_cache_set needs it to write a changed copy.
  sdfs.fsi_was_on[n] = in->fsi.on;
  if (in->fsi.on) sdfs_fsi_cache_set(n, 0);
  in->fsi.sector = NONE;
}

int sdfs_format_drive(int n, const char* options) {
  SDFS_INSTANCE* in = inst(n);
  if (!in || sdfs_drive_index(n) < 0) return -1;
  if (attached(*in) && pf_unmount(letter_of(n), 1) < 0)
    printk("pf_unmount failed");
  const int rc = sdfs_format(n, in->disk, options ? options : "");
  if (rc) printk("pf_format failed");
  // Runs after a failed format too, since that may have overwritten part of the card and the
  // recorded boot sector must be read afresh.
  pdm_disk_media_inserted(in->disk);
  sdfs_check_format(n);
  return rc;
}

int sd1zod2_format_drive(const char* options) { return sdfs_format_drive(0, options); }
int sdiofs2_format_drive(const char* options) { return sdfs_format_drive(2, options); }

void sdfs_fill_drive(int n, STG_DRIVE* d) {
  const SDFS_SLOT_OPS* ops = sdfs_slot_ops(n);
  // A slot without an operations table leaves d unchanged.
  if (!ops || !d) return;
  d->read = ops->read;
  d->write = ops->write;
  d->iostat_enable = ops->iostat_enable;
  d->get_iostat = ops->get_iostat;
  d->locked_write = ops->locked_write;
  d->fsi_cache_set = ops->fsi_cache_set;
  d->fsi_cache_status = ops->fsi_cache_status;
  d->fsi_free_clusters = ops->fsi_free_clusters;
  d->fsi_flush = ops->fsi_flush;
  d->get_boot_sector = ops->get_boot_sector;
}
