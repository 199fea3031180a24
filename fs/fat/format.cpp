// The FAT formatter's building blocks. They run in the task of the block driver that formats an
// unmounted partition, never in the file-system server.
#include "fat_format.h"

#include "arch/le.h"
#include "pf_base.h"
#include "pf_volume.h"

// The NAND translation layer's erase, when that layer is part of the image.
extern int32_t nftl_api_erase_partition(uint32_t part, uint32_t level) __attribute__((weak));

namespace {

// Holds state that outlives one format call; fat_build_boot_sector reads the serial from it for
// each image it builds.
struct FormatState {
  uint32_t serial;  // the volume serial word; 0 = the fixed serial
};
FormatState fmt;


// The length is compared first because option tokens are slices of a longer string and end at a
// comma, not at a NUL. "FAT1" or "FAT160" therefore do not pass for "FAT16".
bool token_is(const char* t, uint32_t len, const char* word) {
  return len == pf_strlen(word) && pf_strncmp(t, word, len) == 0;
}

// Reads decimal digits from index `from` up to the first non-digit. It gives 0 when there are none
// or when `from` lies beyond the token, so a bare "spc" yields 0.
uint32_t number_at(const char* t, uint32_t len, uint32_t from) {
  uint32_t v = 0;
  for (uint32_t i = from; i < len && t[i] >= '0' && t[i] <= '9'; ++i) v = v * 10 + (t[i] - '0');
  return v;
}

// Accepts powers of two from 1 to 128. A power of two has a single bit set, so v & (v - 1) clears
// it to 0: 8 & 7 is 0, while 6 & 5 is 4 and is refused.
bool spc_valid(uint32_t v) { return v && v <= 128 && (v & (v - 1)) == 0; }

// FAT entries that a FAT of `sectors` 512-byte sectors holds.
uint64_t capacity(uint32_t width, uint64_t sectors) {
  // A sector has 4096 bits, which makes 341 1/3 FAT12 entries. Multiplying before dividing keeps
  // the thirds: 3 sectors hold 1024 entries, not 1023.
  switch (width) {
    case 12: return sectors * 1024 / 3;
    case 16: return sectors * 256;
    default: return sectors * 128;
  }
}

// Gives the largest sectors-per-cluster value accepted for a width and a size in MiB. For FAT32
// the limit grows with the size, so that a small volume keeps enough clusters to count as FAT32.
uint32_t spc_ceiling(uint32_t width, uint32_t mb) {
  if (width == 12) return 8;
  // Clusters above 32 KiB are outside what the published FAT specification allows; FAT16 stops
  // at 64 sectors whatever the size, so FAT16 ends at 2 GiB.
  if (width == 16) return 64;
  // A ceiling of 0 refuses each cluster size, so FAT32 at exactly 32 MiB passes the token check in
  // fat_format_options but is turned down at its end.
  if (mb <= 32) return 0;
  if (mb <= 64) return 1;
  if (mb <= 128) return 2;
  if (mb <= 256) return 4;
  if (mb <= 512) return 8;
  if (mb <= 1024) return 16;
  if (mb <= 2048) return 32;
  return 64;
}

// A reserved count of 0 means the default. FAT32 needs room for the boot sector, the two sectors
// after it and their copies at 6 to 8, hence 32.
uint32_t reserved_of(const FAT_FORMAT_PARAM* p) {
  return p->reserved ? p->reserved : (p->fat_width == 32 ? 32 : 1);
}

// Packs a sector number into the three-byte CHS form of a partition entry. With 63 sectors and 255
// heads, LBA 5000000 is cylinder 311, head 60, sector 6, stored as 3C 46 37.
void chs(uint32_t lba, const FAT_FORMAT_PARAM* p, uint8_t* out) {
  const uint32_t spt = p->sectors_per_track ? p->sectors_per_track : 63;
  const uint32_t heads = p->heads ? p->heads : 255;
  // CHS sectors count from 1, while heads and cylinders count from 0.
  const uint32_t sector = lba % spt + 1;
  const uint32_t head = (lba / spt) % heads;
  const uint32_t cyl = lba / (spt * heads);
  out[0] = static_cast<uint8_t>(head);
  // Cylinder bits 8 and 9 travel in the top two bits of the sector byte. Higher bits are dropped,
  // so a cylinder above 1023 wraps.
  out[1] = static_cast<uint8_t>(sector | ((cyl >> 2) & 0xC0));
  out[2] = static_cast<uint8_t>(cyl & 0xFF);
}

}  // namespace

// Parses the comma-separated options, then fills what they left open from the size in MiB.
// drive_selector must be set by the caller beforehand, since it is read here. Unknown and empty
// tokens are skipped. Returns 0, -1 when type, size and cluster size do not fit together, or -2
// when the low-level erase fails. With 100 MiB and no options the result is type 6, FAT16, 4
// sectors per cluster.
int32_t fat_format_options(uint32_t mb, const char* options, FAT_FORMAT_PARAM* p) {
  p->part_type = FAT_CHOOSE;
  p->sectors_per_cluster = FAT_CHOOSE;
  p->boot_sector = 0;
  p->reserved = 0;
  const char* s = options ? options : "";
  while (*s) {
    const char* t = s;
    uint32_t len = 0;
    while (t[len] && t[len] != ',') ++len;
    // Steps over the comma but stays on the NUL, so the outer loop ends without reading past the
    // string.
    s = t[len] ? t + len + 1 : t + len;
    if (token_is(t, len, "FAT12") || token_is(t, len, "fat12")) {
      if (mb > 4) {
        pf_print("FAT12 can't support this disk size (%d)", static_cast<int>(mb));
        return -1;
      }
      p->part_type = 1;
    } else if (token_is(t, len, "FAT16") || token_is(t, len, "fat16")) {
      if (mb < 4 || mb > 4096) {
        pf_print("FAT16 can't support this disk size (%d)", static_cast<int>(mb));
        return -1;
      }
      p->part_type = mb < 32 ? 4 : 6;
    } else if (token_is(t, len, "FAT32") || token_is(t, len, "fat32")) {
      if (mb < 32) {
        pf_print("FAT32 can't support this disk size (%d)", static_cast<int>(mb));
        return -1;
      }
      p->part_type = 0x0B;
    } else if (token_is(t, len, "ll1") || token_is(t, len, "ll2") || token_is(t, len, "ll3")) {
      // The erase runs as soon as its token is met, before later options are looked at. For other
      // drive selectors the token has no effect.
      if (p->drive_selector == 0 || p->drive_selector == 5) {
        const uint32_t level = static_cast<uint32_t>(t[2] - '0');
        const uint32_t part = p->drive_selector == 0 ? 3 : 4;
        // The erase function is a weak symbol and its address is null when nothing defines it, so
        // it must be tested before the call.
        if (!nftl_api_erase_partition || nftl_api_erase_partition(part, level) < 0) {
          pf_print("low level %u format failed", level);
          return -2;
        }
      }
    } else if (len >= 3 && pf_strncmp(t, "spc", 3) == 0) {
      // Digits start at index 4, after "spc" and one separator character that is not checked:
      // "spc=8" gives 8.
      const uint32_t v = number_at(t, len, 4);
      pf_print("spc value %d ", static_cast<int>(v));
      if (spc_valid(v)) {
        p->sectors_per_cluster = static_cast<uint16_t>(v);
      } else {
        pf_print("invalid SecPerClus value %d", static_cast<int>(v));
        // A bad value also discards a valid one from an earlier token, so the default for the size
        // applies.
        p->sectors_per_cluster = FAT_CHOOSE;
      }
    } else if (len >= 2 && pf_strncmp(t, "bs", 2) == 0) {
      // Here the number starts at index 3, after "bs" and one separator.
      p->boot_sector = number_at(t, len, 3);
      pf_print("BootSec value %d ", static_cast<int>(p->boot_sector));
    }
  }
  // Without a type option the size decides: below 4 MiB type 1, below 32 type 4, below 256 type 6,
  // otherwise 0x0B. The FAT width is then derived from the type, so the two cannot disagree.
  if (p->part_type == FAT_CHOOSE) p->part_type = mb < 4 ? 1 : mb < 32 ? 4 : mb < 256 ? 6 : 0x0B;
  p->fat_width = p->part_type == 1 ? 12 : (p->part_type == 4 || p->part_type == 6) ? 16 : 32;
  if (p->sectors_per_cluster == FAT_CHOOSE) {
    uint16_t spc;
    if (p->fat_width == 32)
      spc = mb < 260 ? 1 : mb < 8192 ? 8 : mb < 16384 ? 16 : mb < 32768 ? 32 : 64;
    else if (p->fat_width == 16)
      spc = mb < 16 ? 2 : mb < 128 ? 4 : mb < 256 ? 8 : mb < 512 ? 16 : mb < 1024 ? 32 : 64;
    else
      spc = 2;
    p->sectors_per_cluster = spc;
  }
  // An n-bit FAT addresses 2^n clusters of spc * 512 bytes, which is spc << (n - 11) MiB. FAT16
  // with 4 sectors per cluster reaches 4 << 5 = 128 MiB. The 64-bit shift is needed because 64 <<
  // 21 is close to the 32-bit limit.
  if (uint64_t{mb} > (uint64_t{p->sectors_per_cluster} << (p->fat_width - 11))) {
    pf_print("Can't support this format for this disk size!");
    return -1;
  }
  if (p->sectors_per_cluster > spc_ceiling(p->fat_width, mb)) {
    pf_print("Can't support this spc for this disk size!");
    return -1;
  }
  return 0;
}

// Finds the FAT length for a given cluster count by growing it one sector at a time. Each spc
// sectors of FAT take the place of one cluster, so the count shrinks as the table grows. For FAT16
// with 5000 clusters and spc 4, 20 sectors hold 5120 entries against 4995 clusters left, and 19
// are too few.
uint32_t fat_size_by_count(uint32_t width, uint32_t clusters, uint32_t spc) {
  if (spc == 0) spc = 1;
  uint32_t sectors = 1;
  uint64_t c = clusters;
  while (capacity(width, sectors) < c) {
    ++sectors;
    if (sectors % spc == 0) c = clusters > sectors / spc ? clusters - sectors / spc : 0;
  }
  return sectors;
}

// Finds the length of one of two equal FATs from the volume's sector count. The entry count starts
// as if the FATs took no space, then drops as they grow. FAT16 with 20480 sectors, 1 reserved, 32
// root and spc 4 has 20447 data sectors: 5113 entries to start with, and 21 sectors per FAT at the
// end.
uint32_t fat_size_by_iteration(uint32_t width, uint32_t total, uint32_t reserved,
                               uint32_t root_sectors, uint32_t spc) {
  if (spc == 0) spc = 1;
  const uint32_t data = total > reserved + root_sectors ? total - reserved - root_sectors : 0;
  // Entries 0 and 1 never describe a cluster, so two are added to the count; FAT32 gets one more.
  uint64_t c = data / spc + (width == 32 ? 3 : 2);
  // Sectors left over after the last whole cluster cost no cluster, so they are shared between the
  // two FATs first.
  uint32_t sectors = (data % spc) / 2;
  // Growing both FATs by spc / 2 uses up exactly one cluster. With spc 1 the smallest step is one
  // sector in each FAT, which costs two clusters.
  const uint32_t step = spc > 1 ? spc / 2 : 1;
  const uint32_t drop = spc > 1 ? 1 : 2;
  while (capacity(width, sectors) < c) {
    sectors += step;
    c = c > drop ? c - drop : 0;
  }
  return sectors;
}

// Classifies a boot sector by its cluster count, not by its type string. Returns 0 for an unusable
// sector, otherwise 1, 6 or 11 for FAT12, FAT16 or FAT32. The limits are 4084 clusters for FAT12
// and 65524 for FAT16.
int32_t fat_get_type(const uint8_t* b) {
  if (b[510] != 0x55 || b[511] != 0xAA) return 0;
  const uint32_t bps = get_le16(b + 11);
  const uint32_t spc = b[13];
  if (!(bps == 512 || bps == 1024 || bps == 2048 || bps == 4096) || !spc_valid(spc) ||
      bps * spc > 65536)
    return 0;
  // A zero 16-bit field means the value is in the 32-bit one, for the sector total here and for
  // the FAT length below.
  const uint32_t total = get_le16(b + 19) ? get_le16(b + 19) : get_le32(b + 32);
  const uint32_t spf = get_le16(b + 22) ? get_le16(b + 22) : get_le32(b + 36);
  const uint64_t used = uint64_t{b[16]} * spf + get_le16(b + 14);
  const uint64_t clusters = total > used ? (total - used) / spc : 0;
  if (clusters < 4085) return 1;
  if (clusters > 65524) return 11;
  return 6;
}

// Builds a partition table with one active entry at offset 446; the other three stay zero, which
// marks them unused. The position is stored as CHS and as LBA, and both must describe the same
// range.
void fat_build_mbr(const FAT_FORMAT_PARAM* p, uint8_t* img) {
  pf_memset(img, 0, 512);
  uint8_t* e = img + 446;
  e[0] = 0x80;
  chs(p->first_sector, p, e + 1);
  e[4] = static_cast<uint8_t>(p->part_type);
  chs(p->last_sector, p, e + 5);
  put_le32(e + 8, p->first_sector);
  put_le32(e + 12, p->sectors);
  img[510] = 0x55;
  img[511] = 0xAA;
}

// Builds the image from the parameters alone and writes nothing to the medium. sectors_per_fat
// must already be computed. Fields not set here stay zero, and some readers depend on it: a zero
// 16-bit total or FAT length sends them to the 32-bit field.
void fat_build_boot_sector(const FAT_FORMAT_PARAM* p, uint8_t* img) {
  pf_memset(img, 0, 512);
  const bool fat32 = p->fat_width == 32;
  img[0] = 0xEB;
  img[1] = fat32 ? 0x58 : 0x3C;
  img[2] = 0x90;
  pf_memcpy(img + 3, "MSWIN4.1", 8);
  put_le16(img + 11, 512);
  img[13] = static_cast<uint8_t>(p->sectors_per_cluster);
  put_le16(img + 14, reserved_of(p));
  img[16] = 2;
  put_le16(img + 17, fat32 ? 0 : (p->root_entries ? p->root_entries : 256));
  if (p->sectors < 65536)
    put_le16(img + 19, p->sectors);
  else
    put_le32(img + 32, p->sectors);
  img[21] = 0xF8;
  put_le16(img + 24, p->sectors_per_track);
  put_le16(img + 26, p->heads);
  put_le32(img + 28, p->first_sector);
  // The block with drive number, serial, label and type string has the same layout for each width
  // but starts at 64 on FAT32 and at 36 otherwise, so one pointer serves both.
  uint8_t* ext;
  if (fat32) {
    put_le32(img + 36, p->sectors_per_fat);
    // The root directory starts at cluster 2, the FSInfo sector is 1 and the backup boot sector is
    // 6. create_fat and fat_write_boot_sectors rely on these values.
    put_le32(img + 44, 2);
    put_le16(img + 48, 1);
    put_le16(img + 50, 6);
    ext = img + 64;
    pf_memcpy(ext + 18, "FAT32   ", 8);
  } else {
    put_le16(img + 22, p->sectors_per_fat);
    ext = img + 36;
    pf_memcpy(ext + 18, p->fat_width == 12 ? "FAT12   " : "FAT16   ", 8);
  }
  ext[0] = 0x80;
  ext[2] = 0x29;
  put_le32(ext + 3, fmt.serial ? fmt.serial : 0x87654321u);
  pf_memcpy(ext + 7, "NO NAME    ", 11);
  img[510] = 0x55;
  img[511] = 0xAA;
}

void fat_build_fsinfo(const void*, const void*, uint8_t* img) {
  pf_memset(img, 0, 512);
  put_le32(img, 0x41615252);
  put_le32(img + 484, 0x61417272);
  // All ones means that the free cluster count is unknown and has to be counted from the FAT.
  put_le32(img + 488, 0xFFFFFFFF);
  put_le32(img + 492, 0);
  img[510] = 0x55;
  img[511] = 0xAA;
}

// Builds the boot sector in memory and parses it back with the library's own reader, so a volume
// that would be taken for another FAT width is refused before anything is written.
int32_t fat_format_check(const FAT_FORMAT_PARAM* p) {
  uint8_t img[512];
  fat_build_boot_sector(p, img);
  PF_BPB b;
  const int want = p->fat_width == 12 ? PF_FAT12 : p->fat_width == 16 ? PF_FAT16 : PF_FAT32;
  if (pf_bpb_parse(img, &b) != 0) {
    pf_print("fat_format_check: no FAT%u volume fits these sectors", p->fat_width);
    return -1;
  }
  const uint64_t clusters = (b.total_sectors - b.first_data_sector) >> b.cluster_shift;
  const uint64_t entries = b.fat_type == PF_FAT12   ? (uint64_t{b.sectors_per_fat} * 512 * 2) / 3
                           : b.fat_type == PF_FAT16 ? uint64_t{b.sectors_per_fat} * 256
                                                    : uint64_t{b.sectors_per_fat} * 128;
  // The two extra entries are the reserved ones, 0 and 1; without them the last clusters could
  // have no entry in the FAT.
  if (b.fat_type != want || clusters + 2 > entries) {
    pf_print("fat_format_check: %llu clusters do not make a FAT%u volume",
             static_cast<unsigned long long>(clusters), p->fat_width);
    return -1;
  }
  return 0;
}

// Writes the boot sector and, for FAT32, the FSInfo sector and a third sector holding just the
// signature, each with a copy 6 sectors further on. The check comes first, so a bad layout leaves
// the medium untouched. The first failing write ends the sequence and its code is returned.
int32_t fat_write_boot_sectors(const FAT_FORMAT_PARAM* p, fat_write_fn write) {
  if (fat_format_check(p) != 0) return -1;
  uint8_t boot[512];
  fat_build_boot_sector(p, boot);
  int32_t rc = write(boot, p->first_sector, 1);
  if (rc < 0 || p->fat_width != 32) return rc;
  // The backup position is read from the image, so the copies follow what the boot sector
  // announces.
  const uint32_t backup = get_le16(boot + 50);
  rc = write(boot, p->first_sector + backup, 1);
  if (rc < 0) return rc;
  uint8_t info[512];
  fat_build_fsinfo(nullptr, nullptr, info);
  rc = write(info, p->first_sector + 1, 1);
  if (rc < 0) return rc;
  rc = write(info, p->first_sector + 1 + backup, 1);
  if (rc < 0) return rc;
  uint8_t sig[512] = {};
  sig[510] = 0x55;
  sig[511] = 0xAA;
  rc = write(sig, p->first_sector + 2, 1);
  if (rc < 0) return rc;
  return write(sig, p->first_sector + 2 + backup, 1);
}

// Writes empty FATs laid out as the given boot sector says, so `boot` must be the image that
// belongs to `p`. Returns the last write's result, the first negative one, or -1 when the buffer
// cannot be obtained or released.
int32_t create_fat(const FAT_FORMAT_PARAM* p, const uint8_t* boot, fat_write_fn write) {
  constexpr uint32_t BUF = 16384;
  auto* buf = static_cast<uint8_t*>(pf_os_mem_get(BUF));
  if (!buf) {
    pf_print("get_mpl() failed for create_fat buffer");
    return -1;
  }
  const uint32_t reserved = get_le16(boot + 14);
  const uint32_t nfats = boot[16];
  const uint32_t spf = get_le16(boot + 22) ? get_le16(boot + 22) : get_le32(boot + 36);
  const uint32_t fat1 = p->first_sector + reserved;
  int32_t rc = 0;
  for (uint32_t i = 0; i < nfats && rc >= 0; ++i) {
    const uint32_t start = fat1 + i * spf;
    pf_memset(buf, 0, 512);
    // Entry 0 repeats the media byte and entry 1 is an end mark. With media F8, FAT12 needs the
    // bytes F8 FF FF and FAT16 one more FF.
    buf[0] = boot[21];
    buf[1] = 0xFF;
    buf[2] = 0xFF;
    if (p->fat_width == 16) buf[3] = 0xFF;
    if (p->fat_width == 32) {
      buf[3] = 0x0F;
      put_le32(buf + 4, 0x0FFFFFFF);
      // Entry 2 belongs to the root directory, which on FAT32 is a cluster chain; the end mark
      // makes it one cluster long.
      put_le32(buf + 8, 0x0FFFFFFF);
    }
    rc = write(buf, start, 1);
    if (rc < 0) break;
    pf_memset(buf, 0, BUF);
    for (uint32_t s = 1; s < spf && rc >= 0;) {
      // The buffer holds 32 sectors, so longer runs are split. A FAT of 100 sectors goes out as 1,
      // then 32, 32, 32 and 3.
      const uint32_t n = spf - s < 32 ? spf - s : 32;
      rc = write(buf, start + s, n);
      s += n;
    }
  }
  // Reached after a failed write as well, so the buffer goes back on each path that obtained it.
  if (pf_os_mem_rel(buf) != 0) {
    pf_print("rel_mpl() failed for create_fat buffer");
    return -1;
  }
  return rc;
}
