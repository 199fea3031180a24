// Drive services for the FSInfo cache, free space and formatting.
#include "stg_fsi.h"

#include <cstring>

#include "arch/le.h"
#include "fat_format.h"
#include "ff.h"
#include "pf.h"
#include "printk.h"
#include "scm.h"
#include "sdfs.h"
#include "stg_links.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t COUNT_CHUNK_MAX = 256;

// fsi_flag holds 0 or 1 per drive and decides in stg_format_drive whether FSInfo is used on the
// fresh volume. fast_ecn records whether the counting hook is installed.
struct StgFsiState {
  uint8_t fsi_flag[STG_FSI_DRIVES];
  uint8_t fast_ecn;
};
StgFsiState sf;
FW_BSS(sf);


// FSInfo exists only on FAT32 volumes, so the cache and flag code asks this before it touches
// either.
bool fat32(int32_t format) { return format == SCM_FMT_FAT32 || format == SCM_FMT_FAT32_LBA; }

char letter_of(int index) { return static_cast<char>('A' + index); }

bool card_info(int index, SCM_CARD_INFO* info) {
  std::memset(info, 0, sizeof *info);
  return scardmgr_get_status(index, info) >= 0;
}

// A buffer from the cached heap, given back (with a message when that fails) at the end of the
// scope.
class HeapBuf {
 public:
  HeapBuf() = default;
  // buf_ is the aligned address to work with, raw_ the one the heap wants back. A failed take
  // resets raw_, so the destructor releases nothing. A second successful take would overwrite raw_
  // and lose the first block, so an object takes once.
  bool take(uint32_t size, uint32_t align) {
    void* a = nullptr;
    if (get_align_buf(&a, &raw_, size, align, 1) != 0 || !a) {
      raw_ = nullptr;
      return false;
    }
    buf_ = static_cast<uint8_t*>(a);
    size_ = size;
    return true;
  }
  // The largest block up to `size` bytes, halving down to `min`.
  bool take_halving(uint32_t size, uint32_t min, uint32_t align) {
    // From 131072 down to 512 this makes at most nine attempts. min must be above 0, because s >=
    // 0 holds for any unsigned s and the loop would have no lower end.
    for (uint32_t s = size; s >= min; s /= 2)
      if (take(s, align)) return true;
    return false;
  }
  ~HeapBuf() {
    if (raw_ && rel_align_buf(raw_, 1) != 0) printk("rel_align_buf failed");
  }
  // A copy would hold the same raw_ and release the block twice.
  HeapBuf(const HeapBuf&) = delete;
  HeapBuf& operator=(const HeapBuf&) = delete;
  uint8_t* get() const { return buf_; }
  uint32_t size() const { return size_; }

 private:
  uint8_t* buf_ = nullptr;
  void* raw_ = nullptr;
  uint32_t size_ = 0;
};

// The volume of a drive: its boot sector read straight from the medium (sector 0, or the
// sector the first partition entry names when sector 0 is a partition table).
struct Volume {
  uint32_t start;  // 512-byte sector of the boot sector
  uint8_t boot[SECTOR];
};

// 0, or -1 when a read fails.
int read_volume(int index, uint8_t* buf, Volume* v) {
  // buf must hold 512 bytes and suit the medium's reads; callers pass their aligned heap buffer.
  if (scm_read_sectors(index, buf, 0, 1) != 0) return -1;
  v->start = 0;
  if (fat_get_type(buf) == 0) {
    // The first partition entry starts at byte 446 and its start sector lies 8 bytes in, hence
    // 454. The sector read from there is not checked here, so callers test fat_get_type on v->boot
    // again.
    v->start = get_le32(buf + 454);
    if (scm_read_sectors(index, buf, v->start, 1) != 0) return -1;
  }
  // The boot sector is copied out because stg_count_free_clusters goes on to fill the same buffer
  // with FAT sectors.
  std::memcpy(v->boot, buf, SECTOR);
  return 0;
}

// The drive's format entry by its letter; the name its failure is reported under.
struct FormatEntry {
  int (*format)(const char* options);
  const char* name;
};

// The NAND entry comes from the link table and may be null while its name is set, which
// stg_format_drive reports as a failure. An unlisted letter gives a null name, and the format step
// is skipped.
FormatEntry format_entry(char letter) {
  switch (letter) {
    case 'a': case 'A': return {stg_links.nand.format_drive, "flfs2_format_drive"};
    case 'd': case 'D': return {sd1zod2_format_drive, "sd1zod2_format_drive"};
    case 'l': case 'L': return {sdiofs2_format_drive, "sdiofs2_format_drive"};
    default: return {nullptr, nullptr};
  }
}

// Case does not matter: 'd' and 'D' both give 3. Anything but a letter gives -1.
int index_of(char letter) {
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  return -1;
}

// d->fsi_cache_set must not be null; fsi_sync tests it before calling. The drive's entry reports
// failure as nonzero, which becomes STG_FSI_FAILED.
int set_cache_checked(int index, STG_DRIVE* d) {
  SCM_CARD_INFO info;
  if (!card_info(index, &info) || !info.present) return STG_FSI_NOT_PRESENT;
  if (!fat32(info.format)) return STG_FSI_NOT_FAT32;
  return d->fsi_cache_set(1) ? STG_FSI_FAILED : 0;
}

}  // namespace

// ---- FSInfo flags ----

void stg_set_fsi_flag(int index, int on) {
  // An index out of range is ignored, and reading one back gives 0.
  if (index >= 0 && index < STG_FSI_DRIVES) sf.fsi_flag[index] = on ? 1 : 0;
}

int stg_get_fsi_flag(int index) {
  return index >= 0 && index < STG_FSI_DRIVES ? sf.fsi_flag[index] : 0;
}

int stg_get_fs_fsi(int index) { return stg_get_fsi_flag(index); }
// The flag cannot be changed through this call; stg_set_fsi_flag does that.
int stg_set_fs_fsi(int, int) { return -1; }

// ---- the fast count ----

int stg_fast_ecn_enable(int on) {
  // Returns the new state, 1 or 0. With the hook set, stg_count_free_clusters does the file
  // system's free-cluster count.
  if (on) {
    pf_set_free_hook(stg_count_free_clusters);
    sf.fast_ecn = 1;
    return 1;
  }
  pf_clear_free_hook();
  sf.fast_ecn = 0;
  return 0;
}

int stg_fast_ecn_enabled() { return sf.fast_ecn; }

// ---- FSInfo caches ----

int stg_locked_write(int index, const void* buf, uint32_t sector, uint32_t count) {
  return scm_locked_write(index, buf, sector, count);
}

int stg_fsi_cache_set(int index, int mode) {
  STG_DRIVE* d = scm_get_drive(index);
  if (!d || !d->fsi_cache_set) return STG_FSI_FAILED;
  // Both modes need a present FAT32 card and end in the same call. Mode 1 also insists on a
  // mechanical medium, mode 2 does not. Any other mode switches the cache off without looking at
  // the card, so it also works once the card is gone.
  if (mode == 1 || mode == 2) {
    SCM_CARD_INFO info;
    if (!card_info(index, &info) || !info.present) return STG_FSI_NOT_PRESENT;
    if (!fat32(info.format)) return STG_FSI_NOT_FAT32;
    if (mode == 1 && !(info.type & SCM_TYPE_MECHANICAL)) return STG_FSI_NOT_MECHANICAL;
    return d->fsi_cache_set(1) ? STG_FSI_FAILED : 0;
  }
  return d->fsi_cache_set(0) ? STG_FSI_FAILED : 0;
}

// -1 covers a missing drive as well as a drive without the entry, so callers that want to know
// whether the cache is on test for > 0.
int stg_fsi_cache_status(int index) {
  STG_DRIVE* d = scm_get_drive(index);
  return d && d->fsi_cache_status ? d->fsi_cache_status() : -1;
}

int stg_fsi_flush(int index) {
  STG_DRIVE* d = scm_get_drive(index);
  return d && d->fsi_flush ? d->fsi_flush(0) : -1;
}

// ---- free space ----

int stg_get_free_clusters(int index) {
  STG_DRIVE* d = scm_get_drive(index);
  if (!d) return -1;
  // The drive's own number is preferred; -1 from it means it has none, and the file system is
  // asked instead. An absent card gives 0 free clusters, while a missing drive or a failed
  // pf_getdev gives -1.
  if (d->fsi_free_clusters) {
    const int v = d->fsi_free_clusters();
    if (v != -1) return v;
  }
  SCM_CARD_INFO info;
  if (!card_info(index, &info) || !info.present) return 0;
  PF_DEVINFO dev{};
  if (pf_getdev(letter_of(index), &dev) < 0) return -1;
  return static_cast<int>(dev.free_clusters);
}

int stg_fat32_free_clusters(int index) {
  if (!scm_get_drive(index)) return -1;
  const char letter = letter_of(index);
  // FSInfo use is off while pf_getdev runs, so the count does not rest on the stored one. It is
  // switched on again with a load before the result is returned.
  if (pf_setupfsi(letter, STG_FSI_NOUSE | STG_FSI_DROP) < 0) {
    printk("pf_setupfsi failed");
    return -1;
  }
  PF_DEVINFO dev{};
  if (pf_getdev(letter, &dev) < 0) {
    printk("pf_getdev failed");
    return -1;
  }
  if (pf_setupfsi(letter, STG_FSI_USE | STG_FSI_LOAD) < 0) {
    printk("pf_setupfsi failed");
    return -1;
  }
  return static_cast<int>(dev.free_clusters);
}

int fsi_sync(int index) {
  STG_DRIVE* d = scm_get_drive(index);
  if (!d) return -1;
  SCM_CARD_INFO info;
  const bool have_info = card_info(index, &info);
  // The state is noted before the cache goes off, so that the end of the function can put back
  // what it found.
  const bool cache_on = stg_fsi_cache_status(index) > 0;
  if (cache_on) d->fsi_cache_set(0);
  if (!have_info || !fat32(info.format)) return -1;
  const char letter = letter_of(index);
  // The recount walks the whole FAT: the FAT cache is eight times its size meanwhile.
  PF_VOLCFG cfg{};
  pf_getvolcfg(letter, &cfg);
  cfg.mode |= 1;
  cfg.fat_size *= 8;
  pf_setvolcfg(letter, &cfg);
  // The order matters: the first call runs with FSInfo use off, the second turns it on again. If
  // the first fails, the second is not tried.
  if (pf_setupfsi(letter, STG_FSI_NOUSE | STG_FSI_LOAD) < 0 ||
      pf_setupfsi(letter, STG_FSI_USE | STG_FSI_LOAD) < 0) {
    printk("pf_setupfsi failed");
    return -1;
  }
  cfg.mode |= 1;
  // cfg still holds the enlarged size, so dividing gives the old one back: 4 becomes 32 and then 4
  // again.
  cfg.fat_size /= 8;
  pf_setvolcfg(letter, &cfg);
  // A cache that will not come back is only reported; the sync itself has succeeded and still
  // returns 0.
  if (cache_on && (!d->fsi_cache_set || set_cache_checked(index, d) != 0))
    printk("fsi_cache_set failed");
  return 0;
}

// ---- the medium ----

void stg_check_format(int index) {
  switch (index) {
    case SCM_DRIVE_NAND:
      if (stg_links.nand.check_format) stg_links.nand.check_format();
      break;
    // 0 and 2 are the card numbers sdfs uses, the same pair stg_set_card_speed tries.
    case SCM_DRIVE_SD: sdfs_check_format(0); break;
    case SCM_DRIVE_SDIO: sdfs_check_format(2); break;
    default: break;
  }
}

int stg_format_drive(char letter, const char* options) {
  const int index = index_of(letter);
  const bool cache_on = index >= 0 && stg_fsi_cache_status(index) > 0;
  // The cache goes off before the volume beneath it is rewritten, and comes back after the new
  // format is known.
  if (cache_on) stg_fsi_cache_set(index, 0);
  const FormatEntry e = format_entry(letter);
  if (e.name) {
    // The format functions get an empty string in place of null options. An entry that is not
    // linked counts as -1.
    const int rc = e.format ? e.format(options ? options : "") : -1;
    if (rc < 0) {
      printk("%s failed", e.name);
      return rc;
    }
  }
  SCM_CARD_INFO info;
  std::memset(&info, 0, sizeof info);
  // The status is read after formatting, because the FAT type may have changed. Without it neither
  // FSInfo nor the cache is set up again, and the status error is returned.
  const int st = index >= 0 ? scardmgr_get_status(index, &info) : -1;
  if (st < 0) {
    printk("Can't get card status, skip enable fsi/fsi_cache");
    return st;
  }
  int rc = 0;
  if (fat32(info.format)) {
    const uint32_t mode = stg_get_fsi_flag(index) ? STG_FSI_USE | STG_FSI_LOAD
                                                  : STG_FSI_NOUSE | STG_FSI_DROP;
    const int r = pf_setupfsi(letter, mode);
    if (r < 0) {
      printk("pf_setupfsi failed");
      rc = r;
    }
  }
  if (cache_on) {
    // Mode 2 restores the cache without the mechanical-medium test, since it was on before. If
    // both this and pf_setupfsi fail, this code is the one returned.
    const int r = stg_fsi_cache_set(index, 2);
    if (r < 0) {
      printk("fsi_cache_set failed");
      rc = r;
    }
  }
  return rc;
}

int stg_set_card_speed(char letter, int mode) {
  const int index = index_of(letter);
  for (const int n : {0, 2})
    if (index >= 0 && sdfs_drive_index(n) == index) return sdfs_set_card_speed(n, mode);
  return -1;
}

// ---- the file system's hooks ----

int32_t stg_count_free_clusters(int32_t index, uint32_t chunk) {
  // chunk is the read size in sectors, 0 for a size chosen here. Returns the free count, or -1
  // without memory, -2 when the volume is not one this counts, -3 when a read fails.
  SCM_CARD_INFO info;
  if (!card_info(index, &info) || !info.present || !fat32(info.format)) return -2;
  HeapBuf buf;
  if (chunk) {
    // A size the caller names is taken exactly or not at all; only the default shrinks, from 256
    // sectors down to one.
    if (!buf.take(chunk * SECTOR, 32)) return -1;
  } else if (!buf.take_halving(COUNT_CHUNK_MAX * SECTOR, SECTOR, 32)) {
    return -1;
  }
  const uint32_t per_read = buf.size() / SECTOR;
  Volume v{};
  if (read_volume(index, buf.get(), &v) != 0) return -3;
  const uint8_t* b = v.boot;
  // Only a FAT32 boot sector with a sound geometry is counted; anything else is left to the
  // file system's own count.
  if (fat_get_type(b) != 11 || get_le16(b + 11) != SECTOR || b[16] == 0) return -2;
  const uint32_t reserved = get_le16(b + 14);
  // The 16-bit total is 0 when the volume is described by the 32-bit field.
  const uint32_t total = get_le16(b + 19) ? get_le16(b + 19) : get_le32(b + 32);
  const uint32_t fat_size = get_le32(b + 36);
  const uint32_t spc = b[13];
  // Computed in 64 bits so that the number of FATs times their size cannot wrap before it is
  // compared with total.
  const uint64_t system = reserved + uint64_t{b[16]} * fat_size;
  if (fat_size == 0 || total <= system) return -2;
  // For example, 32 reserved sectors and two FATs of 1000 give 2032 system sectors. With 802032 in
  // total and 8 per cluster that leaves 100000 clusters.
  const uint32_t clusters = static_cast<uint32_t>((total - system) / spc);
  // Entries 2 to clusters + 1 stand for the volume's clusters; the FAT may be longer.
  const uint64_t entries = uint64_t{clusters} + 2;
  const uint64_t fat_bytes = uint64_t{fat_size} * SECTOR;
  // Reads just the part of the FAT that holds those entries, rounded up to a sector and never past
  // the FAT's end. 100002 entries take 400008 bytes, so 782 sectors are read instead of 1000.
  const uint32_t sectors = static_cast<uint32_t>(
      (entries * 4 > fat_bytes ? fat_bytes : entries * 4 + SECTOR - 1) / SECTOR);
  const uint32_t fat_start = v.start + reserved;
  uint32_t free = 0;
  // i numbers the entries across all reads, so the first two and those behind the last cluster are
  // left out wherever the reads happen to split.
  uint64_t i = 0;
  for (uint32_t s = 0; s < sectors;) {
    const uint32_t n = sectors - s < per_read ? sectors - s : per_read;
    if (scm_read_sectors(index, buf.get(), fat_start + s, n) != 0) {
      printk("Device pread fail");
      return -3;
    }
    const uint8_t* e = buf.get();
    // The top four bits of a FAT32 entry are reserved and masked off: 0xF0000000 still counts as
    // free.
    for (uint32_t k = 0; k < n * (SECTOR / 4); ++k, ++i, e += 4)
      if (i >= 2 && i < entries && (get_le32(e) & 0x0FFFFFFFu) == 0) ++free;
    s += n;
  }
  if (free > clusters) {
    printk("get free space ERR");
    return static_cast<int32_t>(clusters);
  }
  return static_cast<int32_t>(free);
}

int32_t stg_zero_clusters(int32_t index, uint32_t cluster, uint32_t count) {
  // Follows the chain from cluster and zeroes up to count clusters that come after it; cluster
  // itself is not written. A chain that ends sooner is success. Clusters already zeroed stay so
  // when a later step returns -1.
  HeapBuf sec;
  if (!sec.take(SECTOR, 32)) return -1;
  Volume v{};
  if (read_volume(index, sec.get(), &v) != 0) return -1;
  const uint8_t* b = v.boot;
  const int type = fat_get_type(b);
  // Twelve-bit FAT entries are not followed here.
  if (type != 6 && type != 11) return -1;
  const uint32_t bps = get_le16(b + 11);
  // The volume may use sectors larger than the medium's 512 bytes: with 4096, units is 8.
  // Positions below are worked out in volume sectors and multiplied by units for each transfer.
  const uint32_t units = bps / SECTOR;  // 512-byte sectors per volume sector
  const uint32_t spc = b[13];
  const uint32_t reserved = get_le16(b + 14);
  const uint32_t fats = b[16];
  const uint32_t root_entries = get_le16(b + 17);
  const uint32_t fat16_size = get_le16(b + 22);
  // A 16-bit FAT size of 0 marks FAT32, whose size is in the 32-bit field; the same test sets
  // wide.
  const uint32_t fat_size = fat16_size ? fat16_size : get_le32(b + 36);
  const uint32_t total = get_le16(b + 19) ? get_le16(b + 19) : get_le32(b + 32);
  const bool wide = fat16_size == 0;
  // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors of 512. FAT32 has 0
  // entries here and so gets 0 sectors.
  const uint32_t root_sectors = (root_entries * 32 + bps - 1) / bps;
  const uint64_t first_data = reserved + uint64_t{fats} * fat_size + root_sectors;
  if (total <= first_data) return -1;
  // Clusters are numbered from 2, so 1000 of them end at number 1001.
  const uint32_t last_cluster = static_cast<uint32_t>((total - first_data) / spc) + 1;
  const uint32_t eoc = wide ? 0x0FFFFFF8u : 0xFFF8u;
  const uint32_t per_sector = bps / (wide ? 4 : 2);
  if (cluster < 2 || cluster > last_cluster) return -1;

  HeapBuf zeros;
  const uint32_t cluster_bytes = spc * bps;
  // A buffer smaller than a cluster just means more writes per cluster.
  if (!zeros.take_halving(cluster_bytes, SECTOR, 8)) return -1;
  std::memset(zeros.get(), 0, zeros.size());
  const uint32_t piece = zeros.size() / SECTOR;  // 512-byte sectors per write
  HeapBuf fat;
  if (!fat.take(bps, 32)) return -1;
  // No FAT sector has this number, so the first pass always reads. After that a sector is read
  // again only when the chain leaves it.
  uint32_t held = 0xFFFFFFFFu;  // the FAT sector in `fat`
  uint32_t cur = cluster;
  for (uint32_t k = 0; k < count; ++k) {
    // With 128 FAT32 entries per sector, cluster 300 is entry 44 of the FAT's third sector.
    const uint32_t fs = reserved + cur / per_sector;
    if (fs != held) {
      if (scm_read_sectors(index, fat.get(), v.start + fs * units, units) != 0) return -1;
      held = fs;
    }
    const uint32_t off = cur % per_sector;
    const uint32_t next =
        wide ? get_le32(fat.get() + off * 4) & 0x0FFFFFFFu : get_le16(fat.get() + off * 2);
    // The chain ends here; anything else that is not a cluster of the volume breaks it.
    if (next >= eoc) return 0;
    if (next < 2 || next > last_cluster) return -1;
    // Cluster 2 lies at first_data, hence next - 2. The sum is kept in 64 bits until the write.
    const uint64_t first = v.start + (first_data + uint64_t{next - 2} * spc) * units;
    const uint32_t all = spc * units;
    for (uint32_t s = 0; s < all;) {
      const uint32_t n = all - s < piece ? all - s : piece;
      if (scm_write_sectors(index, zeros.get(), static_cast<uint32_t>(first + s), n) != 0)
        return -1;
      s += n;
    }
    cur = next;
  }
  return 0;
}

// ---- links ----

void stg_services_link() {
  stg_links.check_format = stg_check_format;
  stg_links.get_fsi_flag = stg_get_fsi_flag;
  ff_links.stg_format_drive = stg_format_drive;
  ff_links.stg_count_free_clusters = stg_count_free_clusters;
  ff_links.stg_clear_dir_clusters = stg_zero_clusters;
  // The hook's type returns nothing, so the lambda drops the new state.
  ff_links.stg_set_fast_count = [](int on) { stg_fast_ecn_enable(on); };
  ff_links.stg_set_fsi_flag = stg_set_fsi_flag;
  // *format is written only when the status query succeeds; otherwise the caller's value stays.
  ff_links.stg_card_format = [](int index, int32_t* format) {
    SCM_CARD_INFO info{};
    const int rc = scardmgr_get_status(index, &info);
    if (rc >= 0) *format = info.format;
    return rc;
  };
}
