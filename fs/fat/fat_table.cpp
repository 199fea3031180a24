// FAT entries as the volume layer and the cache need them: the constant values per FAT type,
// entries read and written directly through the cache, copies mirrored after a write-back, and
// empty FATs and root directories for a volume formatted at mount.
#include "pflib.h"

namespace {

struct FatValues {
  uint32_t bad, eoc_min, eoc, fat0_base, mask;
};
constexpr FatValues fat_values[3] = {
    {0xFF7, 0xFF8, 0xFFF, 0xF00, 0xFFF},
    {0xFFF7, 0xFFF8, 0xFFFF, 0xFF00, 0xFFFF},
    {0x0FFFFFF7, 0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFF00, 0x0FFFFFFF},
};

// Byte offset of a cluster's entry in the FAT.
uint64_t entry_offset(const PF_VOLUME* vol, uint32_t c) {
  switch (vol->fat_type) {
    case PF_FAT12: return uint64_t{c} + c / 2;
    case PF_FAT16: return uint64_t{c} * 2;
    default: return uint64_t{c} * 4;
  }
}

// The entry's bytes, sector by sector (a FAT12 entry may straddle two sectors).
int32_t entry_io(PF_VOLUME* vol, uint32_t c, uint8_t* bytes, uint32_t n, bool write) {
  const uint64_t off = entry_offset(vol, c);
  const uint32_t mask = vol->bytes_per_sector - 1u;
  for (uint32_t i = 0; i < n;) {
    const uint64_t o = off + i;
    const uint64_t sector = (o >> vol->sector_shift) + vol->first_fat_sector;
    if (sector > 0xFFFFFFFFu) return PF_E_CLUSTER;
    const auto in = static_cast<uint32_t>(o & mask);
    uint32_t len = n - i;
    if (in + len > vol->bytes_per_sector) len = vol->bytes_per_sector - in;
    const auto s = static_cast<uint32_t>(sector);
    const int32_t rc = write ? pf_fat_write_bytes(vol, bytes + i, s, in, len)
                             : pf_fat_read_bytes(vol, bytes + i, s, in, len);
    if (rc) return rc;
    i += len;
  }
  return PF_OK;
}

uint32_t entry_bytes(const PF_VOLUME* vol) { return vol->fat_type == PF_FAT32 ? 4 : 2; }

// A scratch data page zeroed over its whole memory, and its size in sectors.
int32_t zero_page(PF_VOLUME* vol, PF_BUF** page, uint32_t* sectors) {
  const int32_t rc = pf_data_get_page(vol, PF_NO_SECTOR, page);
  if (rc) return rc;
  const uint32_t cap = pf_page_capacity(vol, *page);
  *sectors = cap >> vol->sector_shift;
  if (*sectors == 0) {
    pf_data_release(vol, *page);
    return PF_E_NOCACHE;
  }
  pf_memset((*page)->mem, 0, cap);
  return PF_OK;
}

int32_t write_zeros(PF_VOLUME* vol, uint32_t from, uint32_t to, bool direct) {
  PF_BUF* page = nullptr;
  uint32_t per = 0;
  int32_t rc = zero_page(vol, &page, &per);
  if (rc) return rc;
  for (uint32_t s = from; s < to && rc == PF_OK;) {
    const uint32_t n = to - s < per ? to - s : per;
    uint32_t done = 0;
    rc = direct ? pf_write_direct(vol, page->mem, s, n, &done)
                : pf_part_write(vol, page->mem, s, n, &done);
    if (rc == PF_OK && done < n) rc = PF_E_IO;
    s += n;
  }
  pf_data_release(vol, page);
  return rc;
}

}  // namespace

int32_t pf_fat_mirror(PF_VOLUME* vol, const void* data, uint32_t first, uint32_t count) {
  if (first < vol->reserved || vol->sectors_per_fat == 0) return PF_OK;
  const uint32_t q = (first - vol->reserved) / vol->sectors_per_fat;
  const uint32_t r = (first - vol->reserved) % vol->sectors_per_fat;
  int32_t result = PF_OK;
  for (uint32_t j = 0; j < vol->fat_copies; ++j) {
    if (j == q) continue;
    uint32_t done = 0;
    const int32_t rc =
        pf_part_write(vol, data, vol->reserved + r + j * vol->sectors_per_fat, count, &done);
    if (result == PF_OK) result = rc ? rc : (done < count ? PF_E_IO : PF_OK);
  }
  return result;
}

int32_t pf_fat_get_raw(PF_VOLUME* vol, uint32_t c, uint32_t* value) {
  if (!vol) return PF_E_ARG;
  *value = PF_UNKNOWN;
  if (vol->fat_type < PF_FAT12 || vol->fat_type > PF_FAT32) return PF_E_FATTYPE;
  if (c >= vol->clusters + 2) return PF_E_CLUSTER;
  uint8_t b[4] = {};
  const int32_t rc = entry_io(vol, c, b, entry_bytes(vol), false);
  if (rc) return rc;
  const uint32_t w = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                     uint32_t{b[3]} << 24;
  switch (vol->fat_type) {
    case PF_FAT12: *value = (c & 1) ? (w & 0xFFFF) >> 4 : w & 0xFFF; break;
    case PF_FAT16: *value = w & 0xFFFF; break;
    default: *value = w & 0x0FFFFFFF; break;
  }
  return PF_OK;
}

int32_t pf_fat_put_raw(PF_VOLUME* vol, uint32_t c, uint32_t value) {
  if (!vol) return PF_E_ARG;
  if (vol->fat_type < PF_FAT12 || vol->fat_type > PF_FAT32) return PF_E_FATTYPE;
  if (c >= vol->clusters + 2) return PF_E_CLUSTER;
  if (value > fat_values[vol->fat_type].mask) return PF_E_RANGE;
  const uint32_t n = entry_bytes(vol);
  uint8_t b[4] = {};
  int32_t rc = entry_io(vol, c, b, n, false);
  if (rc) return rc;
  uint32_t w = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  switch (vol->fat_type) {
    case PF_FAT12:
      w = (c & 1) ? (w & 0x000F) | (value << 4) : (w & 0xF000) | value;
      break;
    case PF_FAT16: w = value; break;
    default: w = (w & 0xF0000000) | value; break;
  }
  for (uint32_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(w >> (8 * i));
  rc = entry_io(vol, c, b, n, true);
  return rc;
}

int32_t pf_fat_init(PF_VOLUME* vol) {
  if (vol->fat_type < PF_FAT12 || vol->fat_type > PF_FAT32) return PF_E_FATTYPE;
  int32_t rc = write_zeros(vol, vol->reserved, vol->root_start, false);
  if (rc) return rc;
  const FatValues& v = fat_values[vol->fat_type];
  rc = pf_fat_put_raw(vol, 0, vol->media | v.fat0_base);
  if (rc == PF_OK) rc = pf_fat_put_raw(vol, 1, v.mask);
  if (rc == PF_OK) rc = pf_cache_flush(vol);
  return rc;
}

int32_t pf_fat_mark_root(PF_VOLUME* vol) {
  if (vol->fat_type != PF_FAT32) return PF_E_FATTYPE;
  const int32_t rc = pf_fat_put_raw(vol, vol->root_cluster, fat_values[PF_FAT32].eoc);
  return rc ? rc : pf_cache_flush(vol);
}

int32_t pf_clear_root(PF_VOLUME* vol) {
  if (!vol) return PF_E_ARG;
  int32_t rc;
  if (vol->fat_type == PF_FAT12 || vol->fat_type == PF_FAT16) {
    rc = write_zeros(vol, vol->root_start, vol->first_data_sector, true);
  } else if (vol->fat_type == PF_FAT32) {
    rc = write_zeros(vol, vol->root_start, vol->root_start + vol->sectors_per_cluster, true);
    if (rc == PF_OK) rc = pf_fat_mark_root(vol);
  } else {
    return PF_E_NOTFAT;
  }
  if (rc == PF_OK) pf_cache_label(vol, "NO NAME    ");
  return rc;
}

void pf_cache_label(PF_VOLUME* vol, const char* label) {
  pf_memcpy(vol->label, label, 11);
  vol->label[11] = 0;
}
