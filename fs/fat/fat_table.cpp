// FAT entries as the volume layer and the cache need them: the constant values per FAT type,
// entries read and written directly through the cache, copies mirrored after a write-back, and
// empty FATs and root directories for a volume formatted at mount.
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_chain.h"
#include "pf_dir.h"

namespace {

// `clean`: the bit of FAT[1] that says the volume was left whole (FAT16 and FAT32 define it; the
// top bit of FAT12's entry 1 serves the same way, no reader of FAT12 looking at it).
struct FatValues {
  uint32_t bad, eoc_min, eoc, fat0_base, mask, clean;
};
constexpr FatValues fat_values[3] = {
    {0xFF7, 0xFF8, 0xFFF, 0xF00, 0xFFF, 0x800},
    {0xFFF7, 0xFFF8, 0xFFFF, 0xFF00, 0xFFFF, 0x8000},
    {0x0FFFFFF7, 0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFF00, 0x0FFFFFFF, 0x08000000},
};

// Byte offset of a cluster's entry in the FAT.
uint64_t entry_offset(const PF_VOLUME* vol, uint32_t c) {
  switch (vol->fat_type) {
    case PF_FAT12: return uint64_t{c} + c / 2;
    case PF_FAT16: return uint64_t{c} * 2;
    default: return uint64_t{c} * 4;
  }
}

// The sector of the entry's byte `o` in the copy in use; computed wide, so that a FAT reaching
// beyond sector 65535 of the volume is read and written in its place.
uint32_t entry_sector(const PF_VOLUME* vol, uint64_t o) {
  return static_cast<uint32_t>((o >> vol->sector_shift) + vol->first_fat_sector);
}

// The entry's bytes, sector by sector (a FAT12 entry may straddle two sectors). Reads fall back
// to another copy as the driver-error callback decides; writes go to the copy in use.
int32_t entry_io(PF_VOLUME* vol, uint32_t c, uint8_t* bytes, uint32_t n, bool write) {
  const uint64_t off = entry_offset(vol, c);
  const uint32_t mask = vol->bytes_per_sector - 1u;
  for (uint32_t i = 0; i < n;) {
    const uint64_t o = off + i;
    const auto in = static_cast<uint32_t>(o & mask);
    uint32_t len = n - i;
    if (in + len > vol->bytes_per_sector) len = vol->bytes_per_sector - in;
    const uint32_t s = entry_sector(vol, o);
    int32_t rc;
    if (write) {
      rc = pf_fat_write_bytes(vol, bytes + i, s, in, len);
    } else {
      PF_BUF* page = nullptr;
      uint32_t held = 0;
      rc = pf_fat_load_sector(vol, s, &page, &held);
      if (rc == PF_OK) pf_memcpy(bytes + i, page->cur + in, len);
    }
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

int32_t pf_fat_clean(PF_VOLUME* vol, int* clean) {
  uint32_t v = 0;
  const int32_t rc = pf_fat_get_raw(vol, 1, &v);
  if (rc == PF_OK) *clean = (v & fat_values[vol->fat_type].clean) != 0;
  return rc;
}

int32_t pf_fat_set_clean(PF_VOLUME* vol, int clean) {
  uint32_t v = 0;
  int32_t rc = pf_fat_get_raw(vol, 1, &v);
  if (rc) return rc;
  const uint32_t bit = fat_values[vol->fat_type].clean;
  const uint32_t want = clean ? v | bit : v & ~bit;
  if (want == v) return pf_cache_flush(vol);
  rc = pf_fat_put_raw(vol, 1, want);
  // The clean mark reaches the other copies before the copy that is read: a cut in between
  // leaves that one unclean, and the next mount writes every copy again.
  if (rc == PF_OK && clean && vol->fat_copies > 1) {
    PF_BUF* page = nullptr;
    uint32_t held = 0;
    rc = pf_fat_load_sector(vol, entry_sector(vol, entry_offset(vol, 1)), &page, &held);
    if (rc == PF_OK) rc = pf_fat_mirror(vol, page->cur, held, 1);
  }
  return rc ? rc : pf_cache_flush(vol);
}

int32_t pf_fat_reclean(PF_VOLUME* vol) {
  if (vol->flags & PF_VOL_UNSETTLED) return PF_OK;
  // The free count the step changed reaches FSInfo first: a clean volume's count is trusted.
  const int32_t rc = pf_fsinfo_flush(vol);
  return rc ? rc : pf_fat_set_clean(vol, 1);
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
  pf_dir_hints_forget(vol);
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

uint32_t pf_fat_bad_value(const PF_VOLUME* vol) { return fat_values[vol->fat_type].bad; }
uint32_t pf_fat_eoc_min(const PF_VOLUME* vol) { return fat_values[vol->fat_type].eoc_min; }
uint32_t pf_fat_eoc_value(const PF_VOLUME* vol) { return fat_values[vol->fat_type].eoc; }
uint32_t pf_fat_mask(const PF_VOLUME* vol) { return fat_values[vol->fat_type].mask; }

int32_t pf_fat_load_sector(PF_VOLUME* vol, uint32_t sector, PF_BUF** page, uint32_t* held) {
  uint32_t copy = (vol->ext_flags & 0x80) ? (vol->ext_flags & 7u) : 0;
  uint32_t s = sector;
  // A callback that keeps asking for the same sector again is given up on after a while.
  for (int tries = 0;; ++tries) {
    const int32_t rc = pf_fat_fetch(vol, s, page);
    if (rc == PF_OK) {
      *held = s;
      return PF_OK;
    }
    if (rc != PF_E_DRIVER || !vol->drverr || tries >= 32) return rc;
    const int32_t answer = vol->drverr(vol->last_driver_error);
    if (answer == 0) continue;
    if (answer != 1 || vol->fat_copies < 2 || copy + 1 >= vol->fat_copies) return PF_E_DRIVER;
    s += vol->sectors_per_fat;
    ++copy;
  }
}

namespace {

// Makes the buffer hold the FAT sector `want` (of the copy in use), writing the sector it held
// back first when the buffer is in release-before-move mode.
int32_t buf_load(PF_VOLUME* vol, PF_FATBUF* buf, uint32_t want, PF_BUF** page) {
  if (buf->want != want && buf->have != PF_NO_SECTOR && buf->mode == 1) {
    PF_BUF* old = nullptr;
    int found = 0;
    // Only a page still in the cache can be dirty.
    PF_BUF* p = vol->fat_head;
    if (p) {
      do {
        if (!(p->flags & PF_BUF_VALID)) break;
        if (p->first != PF_NO_SECTOR && buf->have >= p->first && buf->have - p->first < p->count) {
          old = p;
          found = 1;
          break;
        }
        p = p->next;
      } while (p != vol->fat_head);
    }
    if (found) {
      const int32_t rc = pf_page_write_back(vol, old);
      if (rc) return rc;
    }
  }
  uint32_t s = want;
  if (buf->want == want && buf->have != PF_NO_SECTOR) s = buf->have;
  uint32_t held = 0;
  int32_t rc;
  if (s != want) {
    rc = pf_fat_fetch(vol, s, page);
    held = s;
  } else {
    rc = pf_fat_load_sector(vol, want, page, &held);
  }
  if (rc) {
    buf->want = buf->have = PF_NO_SECTOR;
    return rc;
  }
  buf->want = want;
  buf->have = held;
  return PF_OK;
}

// Pointer to byte `in` of the sector the buffer holds (the page's current sector).
uint8_t* at(PF_BUF* page, uint32_t in) { return page->cur + in; }

}  // namespace

void pf_fatbuf_init(PF_FATBUF* buf, uint32_t mode) {
  buf->want = buf->have = PF_NO_SECTOR;
  buf->mode = mode;
}

int32_t pf_fat_load(PF_VOLUME* vol, PF_FATBUF* buf, uint32_t c) {
  if (!vol) return PF_E_ARG;
  if (c >= vol->clusters + 2) return PF_E_CLUSTER;
  PF_BUF* page = nullptr;
  return buf_load(vol, buf, entry_sector(vol, entry_offset(vol, c)), &page);
}

int32_t pf_fat_get(PF_VOLUME* vol, uint32_t c, uint32_t* value, PF_FATBUF* buf) {
  if (!vol) return PF_E_ARG;
  *value = PF_UNKNOWN;
  if (vol->fat_type < PF_FAT12 || vol->fat_type > PF_FAT32) return PF_E_FATTYPE;
  if (c >= vol->clusters + 2) return PF_E_CLUSTER;
  const uint64_t off = entry_offset(vol, c);
  const auto in = static_cast<uint32_t>(off & (vol->bytes_per_sector - 1u));
  PF_BUF* page = nullptr;
  int32_t rc = buf_load(vol, buf, entry_sector(vol, off), &page);
  if (rc) return rc;
  const uint8_t* b = at(page, in);
  switch (vol->fat_type) {
    case PF_FAT12: {
      uint32_t lo = b[0], hi;
      if (in + 1 < vol->bytes_per_sector) {
        hi = b[1];
      } else {
        PF_FATBUF second;
        pf_fatbuf_init(&second, 0);
        PF_BUF* p2 = nullptr;
        rc = buf_load(vol, &second, entry_sector(vol, off + 1), &p2);
        if (rc) return rc;
        hi = p2->cur[0];
      }
      const uint32_t w = lo | hi << 8;
      *value = (c & 1) ? w >> 4 : w & 0xFFF;
      break;
    }
    case PF_FAT16: *value = get_le16(b); break;
    default: *value = get_le32(b) & 0x0FFFFFFF; break;
  }
  return PF_OK;
}

int32_t pf_fat_put(PF_VOLUME* vol, uint32_t c, uint32_t value, PF_FATBUF* buf) {
  if (!vol) return PF_E_ARG;
  if (vol->fat_type < PF_FAT12 || vol->fat_type > PF_FAT32) return PF_E_FATTYPE;
  if (c >= vol->clusters + 2) return PF_E_CLUSTER;
  if (value > fat_values[vol->fat_type].mask) return PF_E_RANGE;
  const uint64_t off = entry_offset(vol, c);
  const auto in = static_cast<uint32_t>(off & (vol->bytes_per_sector - 1u));
  PF_BUF* page = nullptr;
  int32_t rc = buf_load(vol, buf, entry_sector(vol, off), &page);
  if (rc) return rc;
  uint8_t* b = at(page, in);
  switch (vol->fat_type) {
    case PF_FAT12: {
      if (in + 1 < vol->bytes_per_sector) {
        uint32_t w = get_le16(b);
        w = (c & 1) ? (w & 0x000F) | (value << 4) : (w & 0xF000) | value;
        put_le16(b, static_cast<uint16_t>(w));
        pf_page_dirty(vol, page, 1);
        return pf_fat_page_done(vol, page);
      }
      // Straddling two sectors: both end up dirty.
      uint32_t lo = b[0];
      PF_FATBUF second;
      pf_fatbuf_init(&second, 0);
      PF_BUF* p2 = nullptr;
      rc = buf_load(vol, &second, entry_sector(vol, off + 1), &p2);
      if (rc) return rc;
      uint32_t hi = p2->cur[0];
      uint32_t w = lo | hi << 8;
      w = (c & 1) ? (w & 0x000F) | (value << 4) : (w & 0xF000) | value;
      p2->cur[0] = static_cast<uint8_t>(w >> 8);
      pf_page_dirty(vol, p2, 1);
      rc = pf_fat_page_done(vol, p2);
      if (rc) return rc;
      PF_FATBUF again = *buf;
      again.mode = 0;
      rc = buf_load(vol, &again, buf->want, &page);
      if (rc) return rc;
      page->cur[in] = static_cast<uint8_t>(w);
      pf_page_dirty(vol, page, 1);
      return pf_fat_page_done(vol, page);
    }
    case PF_FAT16: put_le16(b, static_cast<uint16_t>(value)); break;
    default: put_le32(b, (get_le32(b) & 0xF0000000u) | value); break;
  }
  pf_page_dirty(vol, page, 1);
  return pf_fat_page_done(vol, page);
}

int32_t pf_fatbuf_flush(PF_VOLUME* vol, PF_FATBUF* buf) {
  if (buf->have == PF_NO_SECTOR || !vol->fat_head) return PF_OK;
  PF_BUF* p = vol->fat_head;
  do {
    if (!(p->flags & PF_BUF_VALID)) break;
    if (p->first != PF_NO_SECTOR && buf->have >= p->first && buf->have - p->first < p->count)
      return pf_page_write_back(vol, p);
    p = p->next;
  } while (p != vol->fat_head);
  return PF_OK;
}
