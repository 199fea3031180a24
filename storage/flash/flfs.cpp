// The flash block driver: drive A: on the translation layer's partition 3, storage drive 0
// "NFTL Media", and the null block driver.
//
// The FSInfo sector of a FAT32 volume changes with every cluster taken or freed; the driver keeps
// it in RAM and lets only every 101st write of it reach the flash (the flusher writes the copy
// when the cache is flushed). Reads of it come from the copy while the copy is valid.
#include "flfs.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "arch/le.h"
#include "bootparam.h"
#include "fat_format.h"
#include "ff.h"
#include "nand.h"
#include "nftl.h"
#include "printk.h"
#include "scm.h"
#include "stg_links.h"
#include "stk.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t NONE = 0xFFFFFFFFu;
// flfs_format clears the disk from this buffer, FORMAT_ZERO_SECTORS at a time. 32 sectors of 512
// bytes make exactly 0x4000, so the two constants have to change together.
constexpr uint32_t FORMAT_BUF = 0x4000;
constexpr uint32_t FORMAT_ZERO_SECTORS = 32;
constexpr int NULL_SLOTS = 13;

// The RAM copy of the FSInfo sector. valid means that reads may be answered from copy; dirty means
// that a write to the flash is still owed and not yet handed to the flusher. A copy can be valid
// without being dirty, for example after a write that was let through.
struct FsiCache {
  uint8_t copy[SECTOR];
  uint32_t on;
  uint32_t valid;
  uint32_t dirty;
  uint32_t count;  // cached writes since the flash last saw the sector
  ID mtx;
};

struct FLFS {
  PF_DRIVE drive;
  PDM_DISK_TABLE table;
  uint32_t disk;
  uint32_t part;
  PF_CACHE_CFG cache;
  // page and ctrl are the aligned addresses in use; page_raw and ctrl_raw are what rel_align_buf
  // takes back. Both kinds are needed, since the aligned address can't be used for the release.
  uint8_t* page;
  void* page_raw;
  PF_BUF* ctrl;
  void* ctrl_raw;
  uint8_t sector0[SECTOR];
  uint8_t boot[SECTOR];
  uint32_t fsi_sector;  // NONE without a FAT32 volume
  FsiCache fsi;
  uint8_t stat_on;
  FLFS_IOSTAT stat;
  int32_t format;
  // The cache setting noted when the medium went, so that flfs_media_change can switch the cache
  // on again with the next one. flfs_init carries it over its reset.
  uint32_t fsi_was_on;
  STK_WRITE_REQ req;
  uint32_t attached;
};

struct NullDrive {
  PF_DRIVE drive;
  PDM_DISK_TABLE table;
  uint32_t disk;
  uint32_t part;
};

struct FlfsModule {
  FLFS fl;
  NullDrive nul[NULL_SLOTS];
};
FlfsModule flfs;
FW_BSS(flfs);

FLFS& fl = flfs.fl;

// Holds a mutex for the length of a scope. An id of zero or below locks nothing: that is the state
// before flfs_fsi_cache_set has created the mutex, and also when creating it failed.
class Lock {
 public:
  explicit Lock(ID id) : id_(id) {
    if (id_ > 0) loc_mtx(id_);
  }
  ~Lock() {
    if (id_ > 0) unl_mtx(id_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  ID id_;
};

uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// Tests the host's present flag, which drive_insert and drive_eject set and clear, so an eject
// stops the reads and writes here although the translation layer may still be initialized.
bool nand_there() {
  const NAND_HOST* h = nand_get_host();
  return h && h->present;
}

bool stg_ready() { return nand_there() && nftl_api_is_init(FLFS_NFTL_PART) == 1; }

// Adds one finished transfer to the statistics. The histogram index is the smallest b with 2^b >=
// count: 1 sector goes to 0, 5 sectors go to 3, 8 also go to 3, and counts too large for the table
// land in its last entry. start must come from now_ms() before the transfer.
void account(bool write, uint32_t count, uint32_t start) {
  if (!fl.stat_on) return;
  const uint32_t ms = now_ms() - start;
  int b = 0;
  while (b < FLFS_HIST - 1 && (1u << b) < count) ++b;
  if (write) {
    fl.stat.wr_bytes += uint64_t{count} * SECTOR;
    fl.stat.wr_ms += ms;
    ++fl.stat.wr_hist[b];
  } else {
    fl.stat.rd_bytes += uint64_t{count} * SECTOR;
    fl.stat.rd_ms += ms;
    ++fl.stat.rd_hist[b];
  }
}

// True when the range holds the FSInfo sector. The subtraction replaces sector + count, which
// could wrap; the test before it keeps the subtraction from wrapping. For sector 100 and count 8,
// an FSInfo sector of 107 is inside (7 < 8) and 108 is not. A count of 0 holds nothing.
bool fsi_in(uint32_t sector, uint32_t count) {
  return fl.fsi_sector != NONE && sector <= fl.fsi_sector && fl.fsi_sector - sector < count;
}

int nftl_read(void* buf, uint32_t sector, uint32_t count) {
  return nftl_api_read(FLFS_NFTL_PART, buf, sector, count) == 0 ? 0 : -1;
}

int nftl_write(const void* buf, uint32_t sector, uint32_t count) {
  return nftl_api_write(FLFS_NFTL_PART, buf, sector, count) == 0 ? 0 : -1;
}

// ---- the cache settings ----

bool number(const char* s, uint32_t* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  // Base 0 takes decimal, 0x and leading-zero octal: "0x20" gives 32 and "010" gives 8.
  const unsigned long v = std::strtoul(s, &end, 0);
  // The whole string has to be used up, so "12k" is refused. The limit matches the uint16_t page
  // counts that take_cache stores.
  if (!end || *end || v > 0xFFFFu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Gives back whatever part of the cache is held. The pointers are cleared so that a second call,
// or one after half a take_cache, releases nothing twice.
void release_cache() {
  if (fl.page_raw) rel_align_buf(fl.page_raw, 1);
  if (fl.ctrl_raw) rel_align_buf(fl.ctrl_raw, 1);
  fl.page = nullptr, fl.page_raw = nullptr;
  fl.ctrl = nullptr, fl.ctrl_raw = nullptr;
}

// Allocates the sector pages and one PF_BUF for each of them, then describes both in fl.cache. On
// failure the page block may already be held, so the caller has to run release_cache before it
// tries again.
bool take_cache(uint32_t fat_pages, uint32_t data_pages, uint32_t fat_bufs, uint32_t data_bufs) {
  const uint32_t units = fat_pages + data_pages;
  void* a = nullptr;
  if (get_align_buf(&a, &fl.page_raw, units * SECTOR, 8, 1) != 0 || !a) {
    // The raw pointer is cleared so that release_cache does not hand back a block that was not
    // obtained.
    fl.page_raw = nullptr;
    return false;
  }
  fl.page = static_cast<uint8_t*>(a);
  if (get_align_buf(&a, &fl.ctrl_raw, units * static_cast<uint32_t>(sizeof(PF_BUF)), 8, 1) != 0 ||
      !a) {
    fl.ctrl_raw = nullptr;
    return false;
  }
  fl.ctrl = static_cast<PF_BUF*>(a);
  fl.cache = PF_CACHE_CFG{fl.ctrl, fl.page, static_cast<uint16_t>(fat_pages),
                          static_cast<uint16_t>(data_pages), fat_bufs, data_bufs};
  return true;
}

// "flfs2_cache": exactly four numbers, buffers not above their pages.
bool cache_option(uint32_t v[4]) {
  // The order is FAT pages, data pages, FAT buffers, data buffers. v may be partly filled when the
  // answer is false; flfs_init then overwrites all four with the defaults.
  if (bp_get_count("flfs2_cache") != 4) return false;
  for (int i = 0; i < 4; ++i)
    if (!number(bp_get_value("flfs2_cache", i + 1), &v[i])) return false;
  // The buffer counts must not be zero, and since they are not above the page counts, the page
  // counts can't be zero either.
  return v[2] <= v[0] && v[3] <= v[1] && v[2] && v[3];
}

// ---- the per-drive sets of the disk manager ----

int32_t op_init(uint32_t disk) {
  if (!disk) return -1;
  pdm_disk_media_inserted(disk);
  return 0;
}
// Clearing the status also drops the mounted bit, so a later flfs_media_change or
// flfs2_format_drive does not try to unmount the drive.
int32_t op_finalize(uint32_t disk) {
  pdm_disk_media_ejected(disk);
  fl.drive.letter = 0;
  fl.drive.status = 0;
  return 0;
}
int32_t op_mount(uint32_t disk) { return disk ? 0 : -1; }
// The disk manager's format parameter carries a pointer to the option string; zero stands for no
// options.
int32_t op_format(uint32_t disk, uintptr_t param) {
  const char* options = reinterpret_cast<const char*>(param);
  return flfs_format(0, disk, options ? options : "");
}
int32_t op_read(uint32_t disk, void* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  return flfs_pread(disk, buf, sector, count, done);
}
int32_t op_write(uint32_t disk, const void* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  return flfs_pwrite(disk, buf, sector, count, done);
}

constexpr PDM_DRIVER_OPS FL_OPS = {op_init, op_finalize, op_mount, op_mount,
                                   op_format, op_read, op_write, flfs_disk_info};

int32_t fl_disk_init(PDM_DRIVER_AREA* area, uint32_t word) {
  if (!area) return -1;
  area->ops = &FL_OPS;
  area->word = word;
  return 0;
}

// The null drives: no medium ever.
template <int N>
struct Null {
  // These functions are handed a disk number but no slot. The slot is therefore the template
  // argument: each N has its own functions, and finalize can reach flfs.nul[N].
  static int32_t init(uint32_t disk) { return disk ? 0 : -1; }
  static int32_t finalize(uint32_t disk) {
    pdm_disk_media_ejected(disk);
    flfs.nul[N].drive.letter = 0;
    flfs.nul[N].drive.status = 0;
    return 0;
  }
  static int32_t zero(uint32_t) { return 0; }
  static int32_t format(uint32_t, uintptr_t) { return -1; }
  static int32_t read(uint32_t, void*, uint32_t, uint32_t, uint32_t*) { return -1; }
  static int32_t write(uint32_t, const void*, uint32_t, uint32_t, uint32_t*) { return -1; }
  static int32_t info(uint32_t, PDM_DISK_INFO*) { return 0; }
  static constexpr PDM_DRIVER_OPS ops = {init, finalize, zero, zero, format, read, write, info};
  static int32_t disk_init(PDM_DRIVER_AREA* area, uint32_t word) {
    if (!area) return -1;
    area->ops = &ops;
    area->word = word;
    return 0;
  }
};

// Expands 0 to NULL_SLOTS - 1 into a table of the matching disk_init functions, built at compile
// time. nullfs_init_drive uses it to turn a slot known at run time into the right Null<N>.
template <int... N>
constexpr auto null_inits(std::integer_sequence<int, N...>) {
  return std::array<int32_t (*)(PDM_DRIVER_AREA*, uint32_t), sizeof...(N)>{Null<N>::disk_init...};
}
constexpr auto NULL_INITS = null_inits(std::make_integer_sequence<int, NULL_SLOTS>{});

// ---- drive 0 of the card manager ----

int drive_info(SCM_CARD_INFO* info) {
  const NAND_HOST* h = nand_get_host();
  if (!h || !info) return -1;
  *info = SCM_CARD_INFO{};
  info->present = h->present;
  info->type = SCM_TYPE_MEMORY;
  // The top byte of the id is the maker and the next one the device: 0xABCD1234 gives 0xAB and
  // 0xCD. The shift binds before the mask.
  info->maker_id = static_cast<int32_t>(h->id >> 24);
  info->device_id = static_cast<int32_t>(h->id >> 16 & 0xFF);
  std::memcpy(info->name, h->name, sizeof info->name);
  info->sector_size = SECTOR;
  info->format = fl.format;
  const NAND_LAYOUT& stg = h->layout[FLFS_NFTL_PART];
  // The size is computed from the partition layout and not asked from the translation layer, so it
  // does not depend on the partition being initialized.
  info->total_sectors = stg.zones * stg.log_per_zone * h->sectors_per_block;
  std::strcpy(info->speed, "N/A");
  return 0;
}

int drive_insert() {
  NAND_HOST* h = nand_get_host();
  if (!h) return -1;
  // The flag changes before the message is posted, so that whoever handles the message already
  // finds the new state.
  h->present = 1;
  stk_post_a_insert();
  return 0;
}

int drive_eject() {
  NAND_HOST* h = nand_get_host();
  if (!h) return -1;
  h->present = 0;
  stk_post_a_eject();
  return 0;
}

int drive_sync() { return nftl_api_flush(FLFS_NFTL_PART); }

int get_iostat(void* out) { return flfs_get_iostat(static_cast<FLFS_IOSTAT*>(out)); }

// ---- the storage layer's NAND entries ----

int host_state() {
  const NAND_HOST* h = nand_get_host();
  if (!h) return -1;
  return (h->present ? STG_NAND_PRESENT : 0) | (h->error ? STG_NAND_ERROR : 0);
}

int link_init_lock(int part) { return nftl_api_init_lock(part); }
// A partition that is already up is left as it is and reported as success, so callers can repeat
// the call.
int link_init(int part, int with_table) {
  if (nftl_api_is_init(part) == 1) return 0;
  return nftl_api_init(part, with_table ? NFTL_OPT_TABLE : 0);
}
int link_deinit(int part) { return nftl_api_deinit(part); }

// The write function handed to fat_write_boot_sectors and create_fat, with flfs_write's result
// reduced to 0 or -1.
int32_t format_write(const void* mem, uint32_t first, uint32_t count) {
  return flfs_write(mem, first, count) == 0 ? 0 : -1;
}

}  // namespace

// ==== start ====

PF_DRIVE* flfs_init() {
  printk("Initialize FL%d block driver ...", 1);
  // The old buffers have to go before fl is reset, since the reset wipes the raw pointers needed
  // to release them.
  release_cache();
  const ID mtx = fl.fsi.mtx;
  const uint32_t was_on = fl.fsi_was_on;
  fl = FLFS{};
  // The mutex survives the reset: flfs_fsi_cache_set creates one only when the id is zero, and a
  // wiped id would leave the old mutex behind.
  fl.fsi.mtx = mtx;
  fl.fsi_was_on = was_on;
  fl.fsi_sector = NONE;
  fl.table = PDM_DISK_TABLE{fl_disk_init, 0};
  if (pdm_open_disk(&fl.table, &fl.disk) != 0) printk("pdm_open_disk failed");
  if (pdm_open_partition(fl.disk, 0, &fl.part) != 0) printk("pdm_open_partition failed");
  uint32_t v[4];
  // The boot option is tried first. If it is absent, malformed or asks for more memory than there
  // is, the defaults are used; only when these fail too does the function return null, with
  // attached still 0.
  if (!(cache_option(v) && take_cache(v[0], v[1], v[2], v[3]))) {
    release_cache();
    v[0] = FLFS_FAT_PAGES, v[1] = FLFS_DATA_PAGES, v[2] = FLFS_FAT_BUFS, v[3] = FLFS_DATA_BUFS;
    if (!take_cache(v[0], v[1], v[2], v[3])) {
      printk("fl%dfs_init() - get_align_buf failed!", 1);
      release_cache();
      return nullptr;
    }
  }
  printk("fl%dfs2 - fat pages:%d, dat pages:%d, fat buf:%d, data buf:%d", 1,
         static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
         static_cast<int>(v[3]));
  fl.drive = PF_DRIVE{fl.part, &fl.cache, 'a', 0, {}};
  fl.attached = 1;
  return &fl.drive;
}

const PF_CACHE_CFG* flfs_cache_cfg() { return fl.attached ? &fl.cache : nullptr; }

// ==== the file-system face ====

int32_t flfs_pread(uint32_t, void* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  if (!buf || !done) return -1;
  *done = 0;
  if (!nand_there()) return -1;
  const uint32_t start = now_ms();
  flusher_mark(SCM_DRIVE_NAND, 1);
  int rc = 0;
  // The sector on the flash may be older than the copy by the writes held back since, so the copy
  // has to win. The surrounding sectors are read first and the copy is laid over its place: for
  // sector 100, count 8 and FSInfo at 103 that is byte 3 * 512 = 1536. A read of the single sector
  // skips the flash.
  if (fl.fsi.on && fl.fsi.valid && fsi_in(sector, count)) {
    if (count > 1) rc = nftl_read(buf, sector, count);
    if (rc == 0) {
      Lock lock(fl.fsi.mtx);
      std::memcpy(static_cast<uint8_t*>(buf) + size_t{fl.fsi_sector - sector} * SECTOR,
                  fl.fsi.copy, SECTOR);
    }
  } else {
    rc = nftl_read(buf, sector, count);
  }
  flusher_mark(SCM_DRIVE_NAND, 0);
  if (rc) return -1;
  *done = count;
  account(false, count, start);
  return 0;
}

int32_t flfs_pwrite(uint32_t, const void* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  if (!buf || !done) return -1;
  *done = 0;
  if (!nand_there()) return -1;
  const uint32_t start = now_ms();
  flusher_mark(SCM_DRIVE_NAND, 1);
  const auto* b = static_cast<const uint8_t*>(buf);
  int rc = 0;
  bool keep = false;
  uint32_t k = 0;
  // k is the place of the FSInfo sector in the request. With sector 100, count 8 and FSInfo at
  // 103, k is 3: when the sector is kept back, 100 to 102 are written from the start of buf, and
  // the 8 - 3 - 1 = 4 sectors from 104 on come from 4 * 512 bytes into it.
  if (fl.fsi.on && fsi_in(sector, count)) {
    k = fl.fsi_sector - sector;
    Lock lock(fl.fsi.mtx);
    std::memcpy(fl.fsi.copy, b + size_t{k} * SECTOR, SECTOR);
    fl.fsi.valid = 1;
    fl.fsi.dirty = 1;
    // While count is below FLFS_FSI_DEFER the write stays in RAM and count grows; the next one
    // goes through and starts count again at 0. The copy takes the new data in both cases, so
    // reads stay current.
    keep = fl.fsi.count < FLFS_FSI_DEFER;
    fl.fsi.count = keep ? fl.fsi.count + 1 : 0;
    if (!keep) fl.fsi.dirty = 0;
  }
  if (keep) {
    // Only the FSInfo sector stays in RAM; the sectors around it go to the flash.
    if (k > 0) rc = nftl_write(b, sector, k);
    if (rc == 0 && count - k - 1 > 0)
      rc = nftl_write(b + size_t{k + 1} * SECTOR, fl.fsi_sector + 1, count - k - 1);
  } else {
    rc = nftl_write(b, sector, count);
  }
  if (fl.fsi.on) flusher_mark(SCM_DRIVE_NAND, 0);
  else flusher_mark(SCM_DRIVE_NAND, 1);
  if (rc) return -1;
  *done = count;
  account(true, count, start);
  return 0;
}

int32_t flfs_disk_info(uint32_t disk, PDM_DISK_INFO* info) {
  if (!disk || !info || !stg_ready()) return -1;
  const uint32_t total = nftl_api_get_sectors(FLFS_NFTL_PART);
  *info = PDM_DISK_INFO{};
  info->total_sectors = total;
  // 1008 is 16 heads times 63 sectors. The division rounds down: 1000000 sectors give 992
  // cylinders, which cover 999936 of them, so total_sectors is the exact size.
  info->cylinders = static_cast<uint16_t>(total / 1008);
  info->heads = 16;
  info->sectors_per_track = 63;
  info->bytes_per_sector = SECTOR;
  info->media_flags = 8;
  info->format_param = 0;
  return 0;
}

int flfs_format(int drive, uint32_t, const char* options) {
  if (drive != 0 || !stg_ready()) return -1;
  const uint32_t sectors = nftl_api_get_sectors(FLFS_NFTL_PART);
  FAT_FORMAT_PARAM p{};
  p.drive_selector = 0;
  // The option parser wants the size in megabytes; 2048 sectors of 512 bytes are one.
  if (fat_format_options(sectors / 2048, options ? options : "", &p) != 0) return -1;
  // The low-level words may have erased the partition: its size stands, its tables were rebuilt.
  const bool fat32 = p.fat_width == 32;
  const uint32_t spc = p.sectors_per_cluster;
  const uint32_t spf = fat_size_by_count(p.fat_width, sectors / spc, spc);
  const uint32_t e = (fat32 ? 32 : 17) + 2 * spf;
  // Without a given boot sector, the volume starts where its data area falls on a multiple of the
  // cluster size counted from sector 0. e is the length in front of the data: with FAT32, 8
  // sectors per cluster and 100 per FAT, e is 232 and hidden is 8 * 30 - 232 = 8. The result is at
  // least one cluster, which leaves sector 0 to the master boot record.
  const uint32_t hidden = p.boot_sector ? p.boot_sector : spc * ((e + spc - 1) / spc + 1) - e;
  // Past this point sectors - hidden can't wrap.
  if (hidden >= sectors) return -1;
  p.first_sector = hidden;
  p.last_sector = sectors - 1;
  p.sectors = sectors - hidden;
  p.heads = 16;
  p.sectors_per_track = 63;
  p.caller_word = static_cast<uint16_t>((sectors - 1) / 1008 + 1);
  p.reserved = fat32 ? 32 : 1;
  p.sectors_per_fat = spf;
  if (fat_format_check(&p) != 0) return -1;

  void* raw = nullptr;
  void* a = nullptr;
  if (get_align_buf(&a, &raw, FORMAT_BUF, 8, 1) != 0 || !a) {
    printk("get_align_buf() failed for fl%dfs_format() buffer", 1);
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(a);
  uint8_t boot[SECTOR];
  fat_build_boot_sector(&p, boot);
  // FAT32 leaves the 16-bit FAT size at 0 and uses the 32-bit field instead.
  const uint32_t fat_sectors = get_le16(boot + 22) ? get_le16(boot + 22) : get_le32(boot + 36);
  uint32_t end = p.first_sector + get_le16(boot + 14) + boot[16] * fat_sectors;
  // Behind the FATs, FAT32 has its first cluster cleared, the other widths their root directory.
  // That one holds 16 entries to a sector, rounded up: 512 entries take 32 sectors.
  end += fat32 ? boot[13] : (get_le16(boot + 17) + 15) / 16;
  int rc = 0;
  std::memset(buf, 0, FORMAT_BUF);
  // Clearing starts at sector 0, so the old master boot record goes first. The last round writes
  // just what is left up to end.
  for (uint32_t s = 0; s < end && rc == 0;) {
    const uint32_t k = std::min(end - s, FORMAT_ZERO_SECTORS);
    rc = format_write(buf, s, k);
    s += k;
  }
  // The master boot record goes last: a format cut short leaves sector 0 without its
  // signature, and the next boot formats again instead of mounting half a volume.
  if (rc == 0) rc = fat_write_boot_sectors(&p, format_write);
  if (rc == 0) rc = create_fat(&p, boot, format_write);
  if (rc == 0) {
    fat_build_mbr(&p, buf);
    rc = format_write(buf, 0, 1);
  }
  // The buffer is released whether the writes worked or not.
  if (rel_align_buf(raw, 1) != 0) {
    printk("rel_align_buf() failed for fl%dfs_format() buffer", 1);
    return -1;
  }
  return rc < 0 ? -1 : 0;
}

// ==== the medium ====

void flfs_check_format() {
  // The old boot sector and FSInfo position are dropped before the first return, so that a medium
  // that can't be read does not inherit them.
  std::memset(fl.boot, 0, SECTOR);
  fl.fsi_sector = NONE;
  if (!stg_ready()) return;
  uint8_t* s0 = fl.sector0;
  if (nftl_read(s0, 0, 1) != 0) {
    fl.format = 0;
    return;
  }
  if (s0[510] != 0x55 || s0[511] != 0xAA) {
    std::memset(s0, 0, SECTOR);
    fl.format = 0;
    return;
  }
  // A type found in sector 0 itself means a volume without a partition table, starting at 0.
  // Otherwise the first partition entry gives the type and the start, and the boot sector is read
  // from there.
  int32_t format = fat_get_type(s0);
  uint32_t start = 0;
  if (format) {
    std::memcpy(fl.boot, s0, SECTOR);
  } else {
    format = s0[0x1C2];
    start = get_le32(s0 + 0x1C6);
    if (start == 0 || start >= nftl_api_get_sectors(FLFS_NFTL_PART) ||
        nftl_read(fl.boot, start, 1) != 0) {
      std::memset(fl.boot, 0, SECTOR);
      fl.format = 0;
      return;
    }
    if (format == 0) format = fat_get_type(fl.boot);
  }
  fl.format = format;
  // The test asks the boot sector and not fl.format, which may hold another type code from the
  // partition entry. The FSInfo position is relative to the volume: start 63 and 1 in the boot
  // sector give sector 64. 0 and 0xFFFF mean that there is none.
  if (fat_get_type(fl.boot) == 11) {
    const uint32_t rel = get_le16(fl.boot + 48);
    if (rel != 0 && rel != 0xFFFF) fl.fsi_sector = start + rel;
  }
}

void flfs_media_change() {
  const bool mounted = fl.attached && (fl.drive.status & PF_DRIVE_MOUNTED);
  if (nftl_api_is_init(FLFS_NFTL_PART) != 1 || !nand_there()) {
    if (mounted && pf_unmount('a', 1) < 0) printk("pf_unmount failed");
    pdm_disk_media_ejected(fl.disk);
    // The setting is noted before flfs_fsi_cache_set(0) clears it, and fsi_sector is dropped only
    // afterwards, because switching off may still have to write a changed copy there.
    fl.fsi_was_on = fl.fsi.on;
    if (fl.fsi.on) flfs_fsi_cache_set(0);
    fl.fsi_sector = NONE;
    return;
  }
  pdm_disk_media_inserted(fl.disk);
  flfs_check_format();
  // This comes after flfs_check_format, so the cache starts with the FSInfo position of the new
  // volume.
  if (fl.fsi_was_on) flfs_fsi_cache_set(1);
}

int flfs2_format_drive(const char* options) {
  if (!fl.attached) return -1;
  if ((fl.drive.status & PF_DRIVE_MOUNTED) && pf_unmount('a', 1) < 0) printk("pf_unmount failed");
  // The cached FSInfo sector belongs to the volume being replaced.
  fl.fsi.valid = fl.fsi.dirty = fl.fsi.count = 0;
  // Without a position, fsi_in matches nothing and flfs_fsi_flush posts nothing, so no old FSInfo
  // sector can reach the new volume. flfs_check_format sets the position again, and it runs after
  // a failed format too, to show what is really on the flash.
  fl.fsi_sector = NONE;
  const int rc = flfs_format(0, fl.disk, options ? options : "");
  if (rc) printk("pf_format failed");
  pdm_disk_media_inserted(fl.disk);
  flfs_check_format();
  return rc;
}

int flfs_get_format() { return fl.format; }
void flfs_set_format(int format) { fl.format = format; }

// ==== storage drive 0 ====

int flfs_read(void* buf, uint32_t sector, uint32_t count) {
  if (!buf || !nand_there()) return -1;
  return nftl_read(buf, sector, count);
}

int flfs_write(const void* buf, uint32_t sector, uint32_t count) {
  if (!buf || !nand_there()) return -1;
  return nftl_write(buf, sector, count);
}

int flfs_iostat_enable(int on) {
  if (on) {
    // Switching on starts the counters from zero. Switching off keeps them, but flfs_get_iostat
    // then refuses to hand them out.
    fl.stat = FLFS_IOSTAT{};
    fl.stat_on = 1;
  } else {
    fl.stat_on = 0;
  }
  return 0;
}

int flfs_get_iostat(FLFS_IOSTAT* out) {
  if (!out || !fl.stat_on) return -1;
  *out = fl.stat;
  return 0;
}

int flfs_locked_write(const void* buf, uint32_t sector, uint32_t count) {
  if (!fl.fsi.on) return -1;
  Lock lock(fl.fsi.mtx);
  // Asked again under the mutex, because flfs_fsi_cache_set(0) may have switched the cache off
  // while this call waited. flfs_write takes no lock itself, so calling it from here can't block
  // on the same mutex.
  if (!fl.fsi.on) return -1;
  const uint32_t start = now_ms();
  const int rc = flfs_write(buf, sector, count);
  if (rc == 0) account(true, count, start);
  return rc;
}

int flfs_fsi_cache_set(int on) {
  if (on) {
    // The mutex is created once and stays when the cache is switched off. Switching on fills
    // nothing: the copy becomes valid with the first FSInfo write that passes through flfs_pwrite.
    if (!fl.fsi.mtx) {
      const T_CMTX cmtx{TA_TFIFO, 0};
      const ER_ID id = acre_mtx(&cmtx);
      if (id > 0) fl.fsi.mtx = id;
    }
    fl.fsi.on = 1;
    return 0;
  }
  Lock lock(fl.fsi.mtx);
  // The changed copy is written before the cache goes: the flusher's locked write would find
  // the cache off and refuse it, and the change would be lost.
  if (fl.fsi.on && fl.fsi.dirty && fl.fsi_sector != NONE && nand_there())
    nftl_write(fl.fsi.copy, fl.fsi_sector, 1);
  fl.fsi.on = fl.fsi.valid = fl.fsi.dirty = fl.fsi.count = 0;
  return 0;
}

int flfs_fsi_cache_status() { return static_cast<int>(fl.fsi.on); }

int flfs_fsi_free_clusters() {
  if (!nand_there() || !fl.fsi.on || (fl.format != 0x0B && fl.format != 0x0C)) return -1;
  Lock lock(fl.fsi.mtx);
  // Offset 0x1E8 of the FSInfo sector is its count of free clusters. The value 0xFFFFFFFF, which
  // stands for unknown there, comes out as -1, the same as a copy that isn't valid.
  return fl.fsi.valid ? static_cast<int>(get_le32(fl.fsi.copy + 0x1E8)) : -1;
}

int flfs_fsi_flush(int from_handler) {
  if (fl.fsi.dirty && fl.fsi_sector != NONE) {
    // The request and the copy it points to live in fl, so they outlast this call, which only
    // posts and does not wait for the write.
    fl.req = STK_WRITE_REQ{SCM_DRIVE_NAND, fl.fsi.copy, fl.fsi_sector, 1};
    flusher_post(&fl.req, from_handler);
    fl.fsi.dirty = 0;
    fl.fsi.count = 0;
  }
  return 0;
}

int flfs_get_boot_sector(uint8_t* buf) {
  if (!buf) return -1;
  std::memcpy(buf, fl.boot, SECTOR);
  return 0;
}

void flfs_fill_drive(STG_DRIVE* d) {
  if (!d) return;
  d->read = flfs_read;
  d->write = flfs_write;
  d->iostat_enable = flfs_iostat_enable;
  d->get_iostat = get_iostat;
  d->locked_write = flfs_locked_write;
  d->fsi_cache_set = flfs_fsi_cache_set;
  d->fsi_cache_status = flfs_fsi_cache_status;
  d->fsi_free_clusters = flfs_fsi_free_clusters;
  d->fsi_flush = flfs_fsi_flush;
  d->get_boot_sector = flfs_get_boot_sector;
  d->get_info = drive_info;
  d->insert = drive_insert;
  d->eject = drive_eject;
  d->sync = drive_sync;
}

// ==== the null block driver ====

PF_DRIVE* nullfs_init_drive(int slot) {
  if (slot < 0 || slot >= NULL_SLOTS) return nullptr;
  NullDrive& n = flfs.nul[slot];
  n = NullDrive{};
  // A filled table.init also marks the slot as set up; nullfs_drive returns null for a slot where
  // it is missing.
  n.table = PDM_DISK_TABLE{NULL_INITS[static_cast<size_t>(slot)], 0};
  if (pdm_open_disk(&n.table, &n.disk) != 0) printk("pdm_open_disk failed");
  if (pdm_open_partition(n.disk, 0, &n.part) != 0) printk("pdm_open_partition failed");
  // The letter follows the slot: slot 0 is a and slot 12 is m.
  n.drive = PF_DRIVE{n.part, nullptr, static_cast<int8_t>('a' + slot), 0, {}};
  return &n.drive;
}

PF_DRIVE* nullfs_drive(int slot) {
  if (slot < 0 || slot >= NULL_SLOTS || !flfs.nul[slot].table.init) return nullptr;
  return &flfs.nul[slot].drive;
}

// ==== links ====

void flfs_storage_link() {
  STG_NAND_LINK& l = stg_links.nand;
  l.host_state = host_state;
  l.nftl_init_lock = link_init_lock;
  l.nftl_init = link_init;
  l.nftl_deinit = link_deinit;
  l.media_change = flfs_media_change;
  l.get_format = flfs_get_format;
  l.set_format = flfs_set_format;
  l.check_format = flfs_check_format;
  l.format_drive = flfs2_format_drive;
  ff_links.flfs_init = flfs_init;
  ff_links.nullfs_init_drive = nullfs_init_drive;
  stg_links.fs.nullfs_drive = nullfs_drive;
}
