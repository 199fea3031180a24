// Boot sector, BPB and FSInfo: checked and turned into the volume's geometry at mount.
#include "arch/le.h"
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_chain.h"

namespace {

// Lists powers of two, so shifting by the sector shift that pf_bpb_derive works out equals
// dividing by the sector size.
bool sector_size_ok(uint32_t v) { return v == 512 || v == 1024 || v == 2048 || v == 4096; }
// Subtracting one and masking leaves zero for a power of two: 8 & 7 is 0, while 6 & 5 is 4 and is
// refused. Zero would pass that test too, so it is ruled out first.
bool cluster_size_ok(uint32_t v) { return v && v <= 128 && (v & (v - 1)) == 0; }
bool media_ok(uint8_t m) { return m == 0xF0 || m >= 0xF8; }

// Rounds down, and gives 0 for both 0 and 1. A 512-byte sector gives 9.
uint8_t log2_of(uint32_t v) {
  uint8_t s = 0;
  while (v > 1) v >>= 1, ++s;
  return s;
}

// As little-endian words these are the bytes "RRaA", "rrAa" and 00 00 55 AA of an FSInfo sector.
constexpr uint32_t FSI_LEAD = 0x41615252, FSI_STRUCT = 0x61417272, FSI_TRAIL = 0xAA550000;

// A scratch data page that can hold one sector of the volume.
int32_t scratch(PF_VOLUME* vol, PF_BUF** page, uint32_t bytes) {
  // A page asked for without a sector is reserved: pf_get_page passes over it when it looks for a
  // page to reuse. Each user must therefore hand it back with pf_data_release on every path.
  const int32_t rc = pf_data_get_page(vol, PF_NO_SECTOR, page);
  if (rc) return rc;
  // Before the rings exist the capacity is the whole page memory; afterwards it is one page, which
  // may be smaller than the sector asked for.
  if (pf_page_capacity(vol, *page) < bytes) {
    pf_data_release(vol, *page);
    return PF_E_NOCACHE;
  }
  return PF_OK;
}

}  // namespace

// The return value reports null arguments alone; the verdict on the sector is in *valid. The image
// must hold at least 512 bytes, because the signature is read at 510 and 511.
int pf_boot_check(const uint8_t* img, int* valid) {
  if (!img || !valid) return 1;
  const bool jump = (img[0] == 0xEB && img[2] == 0x90) || img[0] == 0xE9;
  *valid = jump && img[510] == 0x55 && img[511] == 0xAA && sector_size_ok(get_le16(img + 11)) &&
           cluster_size_ok(img[13]) && media_ok(img[21]);
  return 0;
}

// Fills the derived fields from the raw ones and is shared by pf_bpb_parse and pf_bpb_from_format,
// so that a parsed and a newly built volume get the same geometry. The order matters: the shifts
// come first, then the system area, the cluster count, the FAT type and last the fields that
// depend on the type.
void pf_bpb_derive(PF_BPB* b) {
  b->total_sectors = b->total16 ? b->total16 : b->total32;
  b->sectors_per_fat = b->fat16_size ? b->fat16_size : b->fat32_size;
  b->sector_shift = log2_of(b->bytes_per_sector);
  b->cluster_shift = log2_of(b->sectors_per_cluster);
  // Rounds the 32-byte root entries up to whole sectors. With 512-byte sectors, 512 entries take
  // 32 sectors and 513 take 33; a volume with no fixed root has 0.
  b->root_sectors = b->bytes_per_sector
                        ? static_cast<uint16_t>((uint32_t{b->root_entries} * 32 +
                                                 b->bytes_per_sector - 1) >> b->sector_shift)
                        : 0;
  // Widened to 64 bits because the number of FATs times a 32-bit FAT size can exceed 32 bits.
  const uint64_t fat_area = uint64_t{b->num_fats} * b->sectors_per_fat;
  const uint64_t fds = b->reserved + fat_area + b->root_sectors;
  b->first_data_sector = static_cast<uint32_t>(fds);
  // Sectors at the end that do not fill a cluster are dropped by the shift. A system area that
  // leaves no room gives 0 instead of wrapping.
  b->clusters = fds < b->total_sectors
                    ? static_cast<uint32_t>((b->total_sectors - fds) >> b->cluster_shift)
                    : 0;
  // The cluster count alone decides the type: 4084 clusters are FAT12, 4085 are FAT16 and 65525
  // are FAT32. This is settled before the count is lowered below, so that a short FAT cannot
  // change the type.
  b->fat_type = b->clusters < 4085 ? PF_FAT12 : b->clusters < 65525 ? PF_FAT16 : PF_FAT32;
  const uint64_t fat_bytes = uint64_t{b->sectors_per_fat} << b->sector_shift;
  uint64_t cap;
  // Entries the FAT has room for, at 1.5, 2 or 4 bytes each. A FAT12 table of 9 sectors of 512
  // bytes holds 4608 * 2 / 3 = 3072 entries.
  switch (b->fat_type) {
    case PF_FAT12: cap = fat_bytes * 2 / 3; break;
    case PF_FAT16: cap = fat_bytes / 2; break;
    default: cap = fat_bytes / 4; break;
  }
  // Entries 0 and 1 stand for no cluster, so those 3072 entries serve 3070 clusters. Clusters
  // beyond that have no entry and are left out of the volume.
  cap = cap >= 2 ? cap - 2 : 0;
  if (b->clusters > cap) b->clusters = static_cast<uint32_t>(cap);
  if (b->fat_type != PF_FAT32) {
    b->root_start = static_cast<uint32_t>(b->reserved + fat_area);
    b->fat_copies = b->num_fats;
    b->first_fat_sector = b->reserved;
  } else {
    // Cluster 2 is the first one in the data area, so root cluster 2 starts at first_data_sector.
    // pf_bpb_parse checks the range of the root cluster after this call.
    b->root_start = ((b->root_cluster - 2) << b->cluster_shift) + b->first_data_sector;
    // Bit 7 turns mirroring off and the low bits name the active FAT. With 32 reserved sectors,
    // 1000 sectors per FAT and flags 0x81, the FAT in use starts at 1032 and counts as a single
    // copy.
    if (b->ext_flags & 0x80) {
      b->fat_copies = 1;
      b->first_fat_sector = b->reserved + b->sectors_per_fat * (b->ext_flags & 7);
    } else {
      b->fat_copies = b->num_fats;
      b->first_fat_sector = b->reserved;
    }
  }
}

// Returns 1 for a null argument, 4 for a BPB that cannot be used and 0 otherwise. It does not look
// at the jump or the 55 AA signature; pf_read_boot runs pf_boot_check for those first. On a 4 the
// output has already been overwritten.
int32_t pf_bpb_parse(const uint8_t* img, PF_BPB* b) {
  if (!img || !b) return 1;
  *b = PF_BPB{};
  pf_memcpy(b->jump, img, 3);
  pf_memcpy(b->oem, img + 3, 8);
  b->bytes_per_sector = get_le16(img + 11);
  b->sectors_per_cluster = img[13];
  b->reserved = get_le16(img + 14);
  b->num_fats = img[16];
  b->root_entries = get_le16(img + 17);
  b->total16 = get_le16(img + 19);
  b->media = img[21];
  b->fat16_size = get_le16(img + 22);
  b->sectors_per_track = get_le16(img + 24);
  b->heads = get_le16(img + 26);
  b->hidden = get_le32(img + 28);
  b->total32 = get_le32(img + 32);
  const uint8_t* ext = img + 36;
  // A zero 16-bit FAT size marks the FAT32 layout, whose extra fields push the common tail from
  // offset 36 to 64. The type itself is not known yet, so this choice is checked against it after
  // the derivation.
  if (b->fat16_size == 0) {
    b->fat32_size = get_le32(img + 36);
    b->ext_flags = get_le16(img + 40);
    b->version = get_le16(img + 42);
    b->root_cluster = get_le32(img + 44);
    b->fsinfo_sector = get_le16(img + 48);
    b->backup_boot = get_le16(img + 50);
    ext = img + 64;
  }
  b->drive_number = ext[0];
  b->boot_sig = ext[2];
  b->serial = get_le32(ext + 3);
  pf_memcpy(b->label, ext + 7, 11);
  pf_memcpy(b->fs_type, ext + 18, 8);
  // Refused before any derivation: sizes that are no powers of two, no FAT or no FAT sectors,
  // and system areas that reach past the volume, all of which would make the geometry
  // arithmetic divide by zero or run below zero.
  if (!sector_size_ok(b->bytes_per_sector) || !cluster_size_ok(b->sectors_per_cluster) ||
      b->reserved == 0 || b->num_fats == 0)
    return 4;
  const uint32_t spf = b->fat16_size ? b->fat16_size : b->fat32_size;
  const uint32_t total = b->total16 ? b->total16 : b->total32;
  if (spf == 0) return 4;
  const uint64_t root_secs =
      (uint64_t{b->root_entries} * 32 + b->bytes_per_sector - 1) / b->bytes_per_sector;
  // Equality is refused as well, so at least one sector is left for data.
  if (uint64_t{b->reserved} + uint64_t{b->num_fats} * spf + root_secs >= total) return 4;
  pf_bpb_derive(b);
  if (b->fat_type == PF_FAT32) {
    if (b->total16 != 0 || b->fat16_size != 0 || b->version != 0) return 4;
    // Cluster numbers run from 2 to clusters + 1, measured against the count already limited by
    // the size of the FAT.
    if (b->root_cluster < 2 || b->root_cluster - 2 >= b->clusters) return 4;
    if ((b->ext_flags & 0x80) && (b->ext_flags & 7) >= b->num_fats) return 4;
  } else if (b->fat16_size == 0) {
    // The cluster count says FAT12 or FAT16, but the fields were read in the FAT32 layout, so the
    // two disagree.
    return 4;
  }
  return 0;
}

// Writes the raw fields back at the offsets pf_bpb_parse reads them from. It leaves the boot code
// bytes between the last field and offset 510 as they are, so the caller prepares them. The type
// selects the layout and must already be set.
int32_t pf_bpb_build(const PF_BPB* b, uint8_t* img) {
  if (!b || !img) return 1;
  if (b->fat_type < PF_FAT12 || b->fat_type > PF_FAT32) return 4;
  pf_memcpy(img, b->jump, 3);
  pf_memcpy(img + 3, b->oem, 8);
  put_le16(img + 11, b->bytes_per_sector);
  img[13] = b->sectors_per_cluster;
  put_le16(img + 14, b->reserved);
  img[16] = b->num_fats;
  put_le16(img + 17, b->root_entries);
  put_le16(img + 19, b->total16);
  img[21] = b->media;
  put_le16(img + 22, b->fat16_size);
  put_le16(img + 24, b->sectors_per_track);
  put_le16(img + 26, b->heads);
  put_le32(img + 28, b->hidden);
  put_le32(img + 32, b->total32);
  uint8_t* ext = img + 36;
  if (b->fat_type == PF_FAT32) {
    put_le32(img + 36, b->fat32_size);
    put_le16(img + 40, b->ext_flags);
    put_le16(img + 42, b->version);
    put_le32(img + 44, b->root_cluster);
    put_le16(img + 48, b->fsinfo_sector);
    put_le16(img + 50, b->backup_boot);
    pf_memset(img + 52, 0, 12);
    ext = img + 64;
  }
  ext[0] = b->drive_number;
  ext[1] = 0;
  ext[2] = b->boot_sig;
  put_le32(ext + 3, b->serial);
  pf_memcpy(ext + 7, b->label, 11);
  pf_memcpy(ext + 18, b->fs_type, 8);
  img[510] = 0x55;
  img[511] = 0xAA;
  return 0;
}

// Works out the FAT size for a new volume. The size depends on the cluster count, which in turn
// depends on how much space the FATs take. The result is refused with 4 when the cluster count
// belongs to another FAT type than the one requested.
int32_t pf_bpb_from_format(const PF_FORMAT_DESC* d, PF_BPB* b) {
  if (!d || !b) return 1;
  const bool jump = (d->jump[0] == 0xEB && d->jump[2] == 0x90) || d->jump[0] == 0xE9;
  if (!jump || !sector_size_ok(d->bytes_per_sector) || !cluster_size_ok(d->sectors_per_cluster) ||
      !media_ok(d->media) || d->fat_type < PF_FAT12 || d->fat_type > PF_FAT32 || d->num_fats == 0)
    return 4;
  const uint32_t bps = d->bytes_per_sector;
  const uint32_t root_secs = (uint32_t{d->root_entries} * 32 + bps - 1) / bps;
  if (uint64_t{d->reserved} + root_secs >= d->total_sectors) return 4;
  // What is left for the FATs and the clusters together; the check above keeps it at 1 or more.
  const uint32_t data = d->total_sectors - d->reserved - root_secs;
  const uint32_t e = d->fat_type == PF_FAT12 ? 12 : d->fat_type == PF_FAT16 ? 16 : 32;
  const uint32_t spc = d->sectors_per_cluster;
  auto clusters_with = [&](uint64_t fat) -> uint64_t {
    const uint64_t used = fat * d->num_fats;
    return used >= data ? 0 : (data - used) / spc;
  };
  // Compares in bits, which keeps the 12-bit entries exact, and counts the two reserved entries.
  auto fat_covers = [&](uint64_t fat, uint64_t clusters) {
    return fat * 8 * bps >= (clusters + 2) * e;
  };
  // Starts from a FAT large enough for the clusters there would be if FATs took no space, then
  // shrinks it while one sector less still covers its clusters. For FAT16 with 512-byte sectors,
  // one-sector clusters, two FATs and 20000 sectors, the start is 79; 78 still covers and 77 does
  // not, leaving 19844 clusters.
  uint64_t fat = (uint64_t{e} * (data / spc + 2) + 8 * bps - 1) / (8 * bps);
  while (fat > 1 && fat_covers(fat - 1, clusters_with(fat - 1))) --fat;
  const uint64_t clusters = clusters_with(fat);
  const int8_t type = clusters < 4085 ? PF_FAT12 : clusters < 65525 ? PF_FAT16 : PF_FAT32;
  if (type != d->fat_type || (type != PF_FAT32 && fat >= 65536) || clusters == 0) return 4;
  *b = PF_BPB{};
  pf_memcpy(b->jump, d->jump, 3);
  pf_memcpy(b->oem, d->oem, 8);
  b->bytes_per_sector = d->bytes_per_sector;
  b->sectors_per_cluster = d->sectors_per_cluster;
  b->num_fats = d->num_fats;
  b->reserved = d->reserved;
  b->root_entries = d->root_entries;
  b->media = d->media;
  b->sectors_per_track = d->sectors_per_track;
  b->heads = d->heads;
  b->hidden = d->hidden;
  b->drive_number = 0x80;
  b->serial = d->serial;
  // 0x29 states that the serial number, label and type text are present; pf_read_boot takes the
  // label from the boot sector on this value.
  b->boot_sig = 0x29;
  pf_memcpy(b->label, d->label, 11);
  pf_memcpy(b->fs_type, d->fs_type, 8);
  if (type == PF_FAT32) {
    b->fat32_size = static_cast<uint32_t>(fat);
    b->total32 = d->total_sectors;
    b->root_cluster = d->root_cluster;
    b->fsinfo_sector = d->fsinfo_sector;
    b->backup_boot = d->backup_boot;
  } else {
    b->fat16_size = static_cast<uint16_t>(fat);
    // Exactly one of the two total fields is set, and pf_bpb_derive takes the 16-bit one when it
    // is not zero.
    if (d->total_sectors <= 65535)
      b->total16 = static_cast<uint16_t>(d->total_sectors);
    else
      b->total32 = d->total_sectors;
  }
  pf_bpb_derive(b);
  return 0;
}

// The offsets lie within the first 512 bytes whatever the sector size. As in pf_boot_check, the
// return value reports null arguments and *valid holds the verdict.
int pf_fsinfo_check(const uint8_t* img, int* valid) {
  if (!img || !valid) return 1;
  *valid = get_le32(img) == FSI_LEAD && get_le32(img + 484) == FSI_STRUCT &&
           get_le32(img + 508) == FSI_TRAIL;
  return 0;
}

void pf_fsinfo_values(const uint8_t* img, uint32_t pair[2]) {
  pair[0] = get_le32(img + 488);
  pair[1] = get_le32(img + 492);
}

void pf_fsinfo_build(const uint32_t pair[2], uint8_t* img) {
  put_le32(img, FSI_LEAD);
  put_le32(img + 484, FSI_STRUCT);
  put_le32(img + 488, pair[0]);
  put_le32(img + 492, pair[1]);
  put_le32(img + 508, FSI_TRAIL);
}

// Mounts the partition, checks its boot sector and copies the geometry into the volume. The
// geometry is left alone until the sector has been accepted, and the failures after the partition
// is mapped close it again.
int32_t pf_read_boot(PF_VOLUME* vol) {
  // A card with no usable partition is no FAT volume either: an empty table in sector 0 is
  // what a damaged boot sector looks like to the disk manager.
  int32_t rc = pdm_part_mount(vol->part);
  if (rc == PDM_ENOPART) return PF_E_NOTFAT;
  rc = pf_part_map(vol, rc);
  if (rc) return rc;
  PDM_DISK_INFO info;
  if (pdm_part_disk_info(vol->part, &info) != PDM_OK) {
    pf_part_close(vol, 1);
    return PF_E_PDM;
  }
  // Both flags are cleared as well as set, so that a changed card does not inherit the state of
  // the one before.
  if (info.media_flags & PDM_MEDIA_FORMAT_AT_MOUNT) {
    vol->flags |= PF_VOL_FORMAT_AT_MOUNT;
    vol->format_param = info.format_param;
  } else {
    vol->flags &= ~PF_VOL_FORMAT_AT_MOUNT;
  }
  if (info.media_flags & PDM_MEDIA_FORMAT_COMPLETE)
    vol->flags |= PF_VOL_FORMAT_COMPLETE;
  else
    vol->flags &= ~PF_VOL_FORMAT_COMPLETE;

  PF_BUF* page = nullptr;
  // 512 bytes are enough here: the fields and the signature lie in the first 512 bytes, and the
  // real sector size is known only once they are parsed.
  rc = scratch(vol, &page, 512);
  if (rc) {
    pf_part_close(vol, 1);
    return rc;
  }
  uint32_t done = 0;
  rc = pf_part_map(vol, pdm_part_read(vol->part, page->mem, 0, 1, 512, &done));
  // A read that reports success but delivers no sector counts as an I/O error, since the page
  // would hold old bytes.
  if (rc == PF_OK && done != 1) rc = PF_E_IO;
  if (rc) {
    pf_data_release(vol, page);
    pf_part_close(vol, 1);
    return rc;
  }
  int valid = 0;
  PF_BPB b;
  pf_boot_check(page->mem, &valid);
  if (!valid || pf_bpb_parse(page->mem, &b) != 0) {
    pf_data_release(vol, page);
    pf_part_close(vol, 1);
    return PF_E_NOTFAT;
  }
  vol->bytes_per_sector = b.bytes_per_sector;
  vol->reserved = b.reserved;
  vol->root_entries = b.root_entries;
  vol->sectors_per_cluster = b.sectors_per_cluster;
  vol->num_fats = b.num_fats;
  vol->total_sectors = b.total_sectors;
  vol->sectors_per_fat = b.sectors_per_fat;
  vol->root_cluster = b.root_cluster;
  vol->fsinfo_sector = b.fsinfo_sector;
  vol->backup_boot = b.backup_boot;
  vol->ext_flags = b.ext_flags;
  vol->media = b.media;
  vol->fat_type = b.fat_type;
  vol->sector_shift = b.sector_shift;
  vol->cluster_shift = b.cluster_shift;
  vol->fat_copies = b.fat_copies;
  vol->root_sectors = b.root_sectors;
  vol->first_fat_sector = b.first_fat_sector;
  vol->root_start = b.root_start;
  vol->first_data_sector = b.first_data_sector;
  vol->clusters = b.clusters;
  pf_cache_label(vol, b.boot_sig == 0x29 ? b.label : "NO NAME    ");
  pf_data_release(vol, page);
  // Both stay unknown on FAT12 and FAT16, which have no FSInfo sector.
  vol->free_count = PF_UNKNOWN;
  vol->next_free = PF_UNKNOWN;
  pf_chain_hints_clear(vol);
  if (vol->fat_type == PF_FAT32) {
    rc = pf_fsinfo_read(vol);
    if (rc) {
      pf_part_close(vol, 1);
      return rc;
    }
  }
  return PF_OK;
}

// A bad signature fails the read, and with it the mount in pf_read_boot. Values out of range are
// merely ignored and leave the fields at PF_UNKNOWN.
int32_t pf_fsinfo_read(PF_VOLUME* vol) {
  PF_BUF* page = nullptr;
  int32_t rc = scratch(vol, &page, vol->bytes_per_sector);
  if (rc) return rc;
  uint32_t done = 0;
  rc = pf_part_read(vol, page->mem, vol->fsinfo_sector, 1, &done);
  if (rc == PF_OK && done != 1) rc = PF_E_IO;
  if (rc) {
    pf_data_release(vol, page);
    return rc;
  }
  int valid = 0;
  pf_fsinfo_check(page->mem, &valid);
  if (!valid) {
    pf_data_release(vol, page);
    return PF_E_NOTFAT;
  }
  uint32_t pair[2];
  pf_fsinfo_values(page->mem, pair);
  // Accepts 2 to clusters + 1 for both values: with 1000 clusters, 2 to 1001. The 0xFFFFFFFF that
  // FSInfo uses for "not known" is refused, as is a stored free count of 0 or 1.
  const auto plausible = [vol](uint32_t v) { return v >= 2 && v - 2 < vol->clusters; };
  if (plausible(pair[0])) vol->free_count = pair[0];
  if (plausible(pair[1])) vol->next_free = pair[1];
  pf_data_release(vol, page);
  return PF_OK;
}

int32_t pf_fsinfo_write(PF_VOLUME* vol) {
  PF_BUF* page = nullptr;
  int32_t rc = scratch(vol, &page, vol->bytes_per_sector);
  if (rc) return rc;
  uint32_t done = 0;
  // The sector is read first so that its signatures and other bytes survive the write.
  rc = pf_part_read(vol, page->mem, vol->fsinfo_sector, 1, &done);
  if (rc == PF_OK && done == 1) {
    put_le32(page->mem + 488, vol->free_count);
    rc = pf_part_write(vol, page->mem, vol->fsinfo_sector, 1, &done);
  }
  pf_data_release(vol, page);
  return (rc != PF_OK || done != 1) ? PF_E_IO : PF_OK;
}

int32_t pf_write_label_sectors(PF_VOLUME* vol, const char* label) {
  // Looks one character past the limit, so that a label of 12 or more is refused rather than cut.
  const uint32_t len = pf_strnlen(label, 12);
  if (len > 11) return PF_E_ARG;
  char field[11];
  for (uint32_t i = 0; i < 11; ++i) field[i] = i < len ? label[i] : ' ';
  // The label lies 7 bytes into the common tail: 36 + 7 = 43, or 64 + 7 = 71 on FAT32.
  const uint32_t at = vol->fat_type == PF_FAT32 ? 71 : 43;
  uint32_t sectors[2] = {0, 0};
  int n = 1;
  // The backup is written only when it lies inside the reserved area, so a bad number cannot
  // direct the write into a FAT or the data.
  if (vol->fat_type == PF_FAT32 && vol->backup_boot != 0 && vol->backup_boot < vol->reserved)
    sectors[n++] = vol->backup_boot;
  int32_t results[2] = {PF_OK, PF_OK};
  PF_BUF* page = nullptr;
  int32_t rc = scratch(vol, &page, vol->bytes_per_sector);
  if (rc) return rc;
  for (int i = 0; i < n; ++i) {
    uint32_t done = 0;
    rc = pf_part_read(vol, page->mem, sectors[i], 1, &done);
    if (rc == PF_OK && done != 1) rc = PF_E_IO;
    if (rc == PF_OK) {
      pf_memcpy(page->mem + at, field, 11);
      rc = pf_part_write(vol, page->mem, sectors[i], 1, &done);
      if (rc == PF_OK && done != 1) rc = PF_E_IO;
    }
    // A failure on the boot sector does not stop the loop; the backup is still tried.
    results[i] = rc;
  }
  pf_data_release(vol, page);
  // One good copy is enough. When both fail, the caller gets the boot sector's error.
  if (n == 2) return (results[0] == PF_OK || results[1] == PF_OK) ? PF_OK : results[0];
  return results[0];
}
