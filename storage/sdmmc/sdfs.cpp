// The SD block drivers: the file-system face ("sdfs2") and the raw face ("sd") of the two card
// slots, with the FSInfo cache, the statistics, the format check, the media change, the disk
// information and the formatting with the SD card file-system layout.
#include "sdfs.h"

#include <cstdlib>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "bootparam.h"
#include "fat_format.h"
#include "printk.h"
#include "scm.h"
#include "sdmmc.h"
#include "stk.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr uint32_t SECTOR = 512;
// The masks in window_of and room work only while this is a power of two; the assertion below
// proves no more than that it is a multiple of 64 KiB.
constexpr uint32_t WINDOW = SDQOV_DMA_WINDOW;
constexpr uint32_t NONE = 0xFFFFFFFFu;
// Memory the controller cannot reach by DMA (a task's stack on this board) passes through a
// staging area of this many sectors.
constexpr uint32_t STAGE_SECTORS = 64;
// Two sectors, because fs_write_dram pairs a lone sector with its neighbour here. A smaller buffer
// would be overrun by that copy.
constexpr uint32_t BOUNCE_BYTES = 1024;
// The instance's DRAM block: staging area, bounce buffer, sector 0, boot sector, FSInfo copy.
// Smaller than its 64 KiB alignment, it never straddles a DMA window.
constexpr uint32_t OFF_STAGE = 0;
constexpr uint32_t OFF_BOUNCE = STAGE_SECTORS * SECTOR;
constexpr uint32_t OFF_SECTOR0 = OFF_BOUNCE + BOUNCE_BYTES;
constexpr uint32_t OFF_BOOT = OFF_SECTOR0 + SECTOR;
constexpr uint32_t OFF_FSI = OFF_BOOT + SECTOR;
// With the values above, the bounce buffer starts at 32768, sector 0 at 33792, the boot sector at
// 34304 and the FSInfo copy at 34816. The block is 35328 bytes long, which fits in one aligned 64
// KiB.
constexpr uint32_t BLOCK_BYTES = OFF_FSI + SECTOR;
constexpr uint32_t BLOCK_ALIGN = 64 * 1024;
static_assert(BLOCK_BYTES <= BLOCK_ALIGN && WINDOW % BLOCK_ALIGN == 0);

// Must hold at least FORMAT_ZERO_SECTORS sectors: 32 * 512 is exactly these 16384 bytes, and the
// wiping loop in sdfs_format writes that many from the buffer at once.
constexpr uint32_t FORMAT_BUF = 16 * 1024;
constexpr uint32_t FORMAT_ZERO_SECTORS = 32;


// The volume's FSInfo sector kept in memory. A write through sdfs2_pwrite is what fills the copy;
// switching the cache on or reading the sector does not. A dirty copy is therefore a valid one,
// and switching off clears both marks together.
struct FsiCache {
  uint8_t* copy;  // the FSInfo sector (DRAM)
  uint32_t on;
  uint32_t valid;
  uint32_t dirty;
  uint32_t deferred;  // writes kept from the card since it last saw the sector
  ID mtx;
  // Where the volume's FSInfo sector lies on the card; NONE without a FAT32 volume.
  uint32_t sector;
};

struct IoStat {
  uint8_t on;
  SDFS_IOSTAT s;
};

// What an instance takes once per boot and keeps: its DRAM block and its locks.
struct Resources {
  // The address the allocator wants back, as opposed to the aligned one in mem. These fields stay
  // outside SDFS_INSTANCE because sdfs_init resets that whole structure and would otherwise lose
  // the block and the locks at each start.
  void* raw;
  uint8_t* mem;
  ID mtx;
  ID fsi_mtx;
};

// The state of one slot between two calls of sdfs_init. The pointers into the DRAM block are
// borrowed from Resources and set again by ready; the page and descriptor memory is owned here and
// goes back through release_cache.
struct SDFS_INSTANCE {
  // The file system's page memory and page descriptors (aligned address, raw block).
  uint8_t* page;
  void* page_raw;
  PF_BUF* ctrl;
  void* ctrl_raw;
  uint8_t* sector0;
  uint8_t* boot;
  PDM_DISK_TABLE table;
  uint32_t disk;
  uint32_t part;
  PF_DRIVE drive;
  PF_CACHE_CFG cache;
  FsiCache fsi;
  IoStat stat;
  uint8_t* bounce;  // 1 KB
  uint8_t* stage;
  STK_WRITE_REQ req;  // the flusher's request for this instance's FSInfo sector
  // Set as the last step of sdfs_init, so a start that failed part way leaves it 0 and
  // sdfs_cache_cfg keeps returning null.
  uint32_t attached;  // sdfs_init ran
};

struct SdfsModule {
  SDFS_INSTANCE inst[SDFS_INSTANCES];
  Resources res[SDFS_INSTANCES];
  // The FSInfo cache was on when the instance's card last went away.
  uint32_t fsi_was_on[SDFS_INSTANCES];
};
SdfsModule sdfs;
FW_BSS(sdfs);

// Instance numbers carry the controller in bit 0 and the card in bit 1. Only 0 and 2 are served,
// that is, both cards of controller 0; number 1 has a drive index but no instance.
bool exists(int n) { return n == 0 || n == 2; }

SDMMC_HOST* host_of(int n) { return exists(n) ? sdmmc_get_host(n & 1) : nullptr; }

// Bit 1 picks the card: instance 0 gives card[0] and instance 2 gives card[1] of the same host.
SDMMC_CARD* card_of(int n) {
  SDMMC_HOST* h = host_of(n);
  return h ? &h->card[(n >> 1) & 1] : nullptr;
}

bool card_in(int n) {
  SDMMC_HOST* h = host_of(n);
  SDMMC_CARD* c = card_of(n);
  return h && c && h->card_present(h, c) != 0;
}

char letter_of(int n) { return static_cast<char>('a' + sdfs_drive_index(n)); }

// The low word of the system time wraps around, so use it only for differences. Unsigned
// subtraction, as in account, stays right across one wrap.
uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// The instance's memory and locks, taken at its first use in this boot.
bool ready(int n) {
  if (!exists(n)) return false;
  Resources& r = sdfs.res[n];
  SDFS_INSTANCE& in = sdfs.inst[n];
  // Block and mutex are checked separately, so a call that got the memory but no mutex keeps the
  // memory and tries just the mutex again next time.
  if (!r.mem) {
    void* a = nullptr;
    if (get_align_buf(&a, &r.raw, BLOCK_BYTES, BLOCK_ALIGN, 1) != 0 || !a) {
      printk("sdfs_init() - get_align_buf failed!");
      r.raw = nullptr;
      return false;
    }
    r.mem = static_cast<uint8_t*>(a);
    std::memset(r.mem, 0, BLOCK_BYTES);
  }
  if (!r.mtx) {
    const T_CMTX cmtx{TA_TFIFO, 0};
    const ER_ID id = acre_mtx(&cmtx);
    if (id > 0) r.mtx = id;
  }
  // Set on every call, since sdfs_init clears the instance and with it these pointers. The FSInfo
  // mutex may still be 0 here; it is created when the cache is first switched on.
  in.stage = r.mem + OFF_STAGE;
  in.bounce = r.mem + OFF_BOUNCE;
  in.sector0 = r.mem + OFF_SECTOR0;
  in.boot = r.mem + OFF_BOOT;
  in.fsi.copy = r.mem + OFF_FSI;
  in.fsi.mtx = r.fsi_mtx;
  return r.mtx > 0;
}

// The usual entry to an instance. It may allocate memory and create a mutex, so it belongs in task
// context; sdfs_fsi_flush, which can serve a handler, goes without it.
SDFS_INSTANCE* inst(int n) { return ready(n) ? &sdfs.inst[n] : nullptr; }

// Holds a mutex for a scope. An ID of 0 locks nothing, which is the case for the FSInfo mutex
// before the cache was ever on. Where both locks are needed, the FSInfo mutex is taken first and
// the instance mutex inside it, by way of sd_pwrite; keep that order, or two tasks can block each
// other.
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

// ==== transfers ====

uint32_t card_addr(const SDMMC_CARD* c, uint32_t sector) {
  // Block-addressed cards take the sector number itself, the others a byte offset: sector 8
  // becomes 4096. The 32-bit product holds for sectors below 8388608, which is 4 GiB.
  return c->block_addr ? sector : sector * SECTOR;
}

uint32_t window_of(uint32_t phys) { return phys & ~(WINDOW - 1); }
// Compares the windows of the first and last byte. A sector that ends exactly on a window boundary
// does not straddle.
bool straddles(uint32_t phys) { return window_of(phys) != window_of(phys + SECTOR - 1); }
// Whole sectors from `phys` to the end of its window (1024 from a window start).
uint32_t room(uint32_t phys) { return (WINDOW - (phys & (WINDOW - 1))) / SECTOR; }

// What one transfer needs, bundled for the helpers below. It is built in card_request under the
// instance lock, which is what lets the helpers use the single bounce buffer and staging area.
struct Io {
  SDFS_INSTANCE& in;
  SDMMC_HOST* h;
  SDMMC_CARD* c;
  uint32_t addr(uint32_t sector) const { return card_addr(c, sector); }
  // The erase count announced before a write is an SD command, so other cards skip it and report
  // success.
  int announce(uint32_t blocks) const {
    return c->is_sd ? sdmmc_set_wr_blk_erase_count(h, c, blocks) : 0;
  }
};

// One sector into DRAM, through the bounce buffer when it straddles a window.
int read_one(const Io& io, uint8_t* buf, uint32_t sector) {
  // The bounce buffer lies inside one window, so the controller can fill it in one go; the sector
  // is copied on only after a good read, and a failed one leaves the caller's buffer alone.
  if (!straddles(dram_phys(buf))) return sdmmc_read_single(io.h, io.c, io.addr(sector), buf);
  const int rc = sdmmc_read_single(io.h, io.c, io.addr(sector), io.in.bounce);
  if (rc == 0) std::memcpy(buf, io.in.bounce, SECTOR);
  return rc;
}

// Cuts a transfer of DRAM at the controller's DMA windows: a single sector, or one that
// straddles a window, goes alone; the rest in runs that stay inside one window.
template <class Byte, class One, class Run>
int by_windows(Byte* buf, uint32_t sector, uint32_t count, uint32_t* done, One one, Run run) {
  if (count == 1) {
    const int rc = one(buf, sector);
    if (rc == 0) ++*done;
    return rc;
  }
  // Example: a buffer starting 700 bytes before a window end, five sectors. The first fits and
  // forms a run of one, the second has 188 bytes left in the window and goes through the
  // single-sector call, the last three form a run in the next window. Sectors are counted only
  // after their piece succeeded, so on an error *done is the length of the good beginning.
  for (uint32_t i = 0; i < count;) {
    Byte* p = buf + size_t{i} * SECTOR;
    const uint32_t ph = dram_phys(p);
    if (straddles(ph)) {
      const int rc = one(p, sector + i);
      if (rc) return rc;
      ++*done;
      ++i;
      continue;
    }
    // Grows the run while the last byte of the next sector is still in the window of the first
    // byte. This takes the buffer to be physically contiguous, as only its start is translated.
    uint32_t n = 1;
    while (i + n < count && window_of(ph + (n + 1) * SECTOR - 1) == window_of(ph)) ++n;
    const int rc = run(p, sector + i, n);
    if (rc) return rc;
    *done += n;
    i += n;
  }
  return 0;
}

// Reads into DRAM: runs inside one window with CMD18, a straddling sector alone.
int read_dram(const Io& io, uint8_t* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  return by_windows(
      buf, sector, count, done, [&](uint8_t* p, uint32_t s) { return read_one(io, p, s); },
      [&](uint8_t* p, uint32_t s, uint32_t n) {
        return sdmmc_read_multi(io.h, io.c, io.addr(s), p, n);
      });
}

// One sector written alone (announced to an SD card first).
int write_one(const Io& io, const uint8_t* buf, uint32_t sector) {
  // The announcement applies to the write command that follows it, so nothing may come between the
  // two. If it fails, no data is sent.
  int rc = io.announce(1);
  if (rc) return rc;
  uint8_t* src = const_cast<uint8_t*>(buf);
  if (straddles(dram_phys(buf))) {
    std::memcpy(io.in.bounce, buf, SECTOR);
    src = io.in.bounce;
  }
  return sdmmc_write_single(io.h, io.c, io.addr(sector), src);
}

int write_run(const Io& io, const uint8_t* src, uint32_t sector, uint32_t n) {
  const int rc = io.announce(n);
  if (rc) return rc;
  return sdmmc_write_multi(io.h, io.c, io.addr(sector), const_cast<uint8_t*>(src), n);
}

// The file system's writes from DRAM: never a single block inside a multi-sector request. The
// last sector goes with the one before it, a sector at a window end with the one after it.
int fs_write_dram(const Io& io, const uint8_t* buf, uint32_t sector, uint32_t count,
                  uint32_t* done) {
  if (count == 1) {
    const int rc = write_one(io, buf, sector);
    if (rc == 0) ++*done;
    return rc;
  }
  // Example: four sectors with room for three in the window. The first three go as a run; the one
  // left over is joined by its predecessor in the bounce buffer, and sectors 2 and 3 are written
  // together. *done grows by 3 and then by 1.
  for (uint32_t i = 0; i < count;) {
    const uint32_t r = count - i;
    const uint8_t* p = buf + size_t{i} * SECTOR;
    const uint32_t w = room(dram_phys(p));
    uint32_t first = sector + i, n;
    const uint8_t* src = p;
    bool again = false;
    if (r == 1) {
      // Reading one sector before p is valid here: a request for a single sector returned above,
      // so a last sector always has one in front of it in the same buffer.
      std::memcpy(io.in.bounce, p - SECTOR, 2 * SECTOR);
      src = io.in.bounce;
      first -= 1;
      n = 2;
      again = true;
    } else if (w <= 1) {
      // Room 1 means just this sector fits, room 0 that it straddles. In either case at least two
      // sectors remain, so the next one exists and can be copied along.
      std::memcpy(io.in.bounce, p, 2 * SECTOR);
      src = io.in.bounce;
      n = 2;
    } else {
      n = w >= r ? r : w;
    }
    const int rc = write_run(io, src, first, n);
    if (rc) return rc;
    // The sector written again was counted before.
    *done += again ? n - 1 : n;
    i = first - sector + n;
  }
  return 0;
}

// The raw face's writes from DRAM: runs inside one window, a straddling sector alone.
int raw_write_dram(const Io& io, const uint8_t* buf, uint32_t sector, uint32_t count,
                   uint32_t* done) {
  return by_windows(
      buf, sector, count, done,
      [&](const uint8_t* p, uint32_t s) { return write_one(io, p, s); },
      [&](const uint8_t* p, uint32_t s, uint32_t n) { return write_run(io, p, s, n); });
}

// The two writes differ in how they cut a request: FsWrite rewrites a neighbour to avoid a single
// block, RawWrite lets single blocks through.
enum class Op { Read, FsWrite, RawWrite };

// A transfer of any memory: DRAM directly, other memory through the staging area in pieces
// that never leave a single sector behind.
int transfer(const Io& io, Op op, void* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  auto* b = static_cast<uint8_t*>(buf);
  // The whole buffer must lie in DRAM to go directly. A buffer that is only partly there takes the
  // staging path below.
  if (dram_contains(b, size_t{count} * SECTOR)) {
    switch (op) {
      case Op::Read: return read_dram(io, b, sector, count, done);
      case Op::FsWrite: return fs_write_dram(io, b, sector, count, done);
      case Op::RawWrite: return raw_write_dram(io, b, sector, count, done);
    }
  }
  for (uint32_t i = 0; i < count;) {
    uint32_t n = count - i < STAGE_SECTORS ? count - i : STAGE_SECTORS;
    // Gives up one sector when exactly one would be left over. 129 sectors go as 64, 63 and 2
    // instead of 64, 64 and 1.
    if (count - i - n == 1) --n;
    uint8_t* p = b + size_t{i} * SECTOR;
    uint32_t got = 0;
    int rc;
    if (op == Op::Read) {
      rc = read_dram(io, io.in.stage, sector + i, n, &got);
      // Copies only the sectors that arrived, before the error is looked at, so that after a
      // failure the caller's buffer agrees with *done.
      std::memcpy(p, io.in.stage, size_t{got} * SECTOR);
    } else {
      std::memcpy(io.in.stage, p, size_t{n} * SECTOR);
      rc = op == Op::FsWrite ? fs_write_dram(io, io.in.stage, sector + i, n, &got)
                             : raw_write_dram(io, io.in.stage, sector + i, n, &got);
    }
    *done += got;
    if (rc) return rc;
    i += n;
  }
  return 0;
}

// ==== statistics ====

int bucket(uint32_t count) {
  // Bucket i takes counts up to 2 to the power i: 1 goes to bucket 0, 2 to bucket 1, 3 and 4 to
  // bucket 2, 5 to 8 to bucket 3. Larger counts than the table covers fall into the last bucket.
  for (int i = 0; i < SDFS_HIST; ++i)
    if (count <= (1u << i)) return i;
  return SDFS_HIST - 1;
}

// Bytes come from the sectors actually moved, the histogram from the size asked for. A failed
// request therefore still adds its time and its place in the histogram.
void account(SDFS_INSTANCE& in, bool write, uint32_t t0, uint32_t count, uint32_t done) {
  if (!in.stat.on) return;
  SDFS_IOSTAT& s = in.stat.s;
  const uint32_t ms = now_ms() - t0;
  const int b = bucket(count);
  if (write) {
    s.wr_ms += ms;
    s.wr_bytes += uint64_t{done} * SECTOR;
    ++s.wr_hist[b];
  } else {
    s.rd_ms += ms;
    s.rd_bytes += uint64_t{done} * SECTOR;
    ++s.rd_hist[b];
  }
}

// ==== the card side of a request: the instance lock, the transfer, the messages, the
// flusher's stamp and the statistics ====

struct Face {
  // The texts and behaviour that tell the two faces apart. `failed` is used as a printf format
  // with the return code, so it must hold exactly one %d.
  const char* absent;
  const char* failed;
  bool fs;
};
constexpr Face FS_READ{"sdfs2_pread() called when card is absent", "sdfs2_pread() failed (%d)",
                       true};
constexpr Face FS_WRITE{"sdfs2_pwrite() called when card is absent", "sdfs2_pwrite() failed (%d)",
                        true};
constexpr Face RAW_READ{"sd_pread() called when card is absent", "sd_pread() failed (%d)", false};
constexpr Face RAW_WRITE{"sd_pwrite() called when card is absent", "sd_pwrite() failed (%d)",
                         false};

// The common path of both faces. Callers have already checked the instance, the buffer and the
// card, and hand in a *done of 0, because the transfer adds to it. The start time is taken before
// the lock, so the statistics include the wait for other requests.
int card_request(int n, const Face& f, Op op, void* buf, uint32_t sector, uint32_t count,
                 uint32_t* done) {
  SDFS_INSTANCE& in = sdfs.inst[n];
  const uint32_t t0 = in.stat.on ? now_ms() : 0;
  int rc;
  {
    // Covers the transfer alone. Printing, the flusher's stamp and the statistics come after it is
    // released, so a slow console does not hold up other requests.
    Lock lock(sdfs.res[n].mtx);
    const Io io{in, host_of(n), card_of(n)};
    rc = count ? transfer(io, op, buf, sector, count, done) : 0;
  }
  // The driver's own code shows up only in the message; callers get a plain -1.
  if (rc < 0) {
    printk(f.failed, rc);
    rc = -1;
  }
  // Raw requests leave no stamp. That includes sdfs_locked_write, which goes through the raw face.
  if (f.fs) flusher_mark(sdfs_drive_index(n), in.fsi.on ? 0 : 1);
  account(in, op != Op::Read, t0, count, *done);
  return rc;
}

// The file system took the drive at its attach.
bool attached(const SDFS_INSTANCE& in) {
  return in.attached && (in.drive.status & PF_DRIVE_ATTACHED);
}

// Subtracting first avoids the overflow that sector + count could have near the top of the range.
// With FSInfo at 8193, a request from 8190 for 4 sectors contains it (3 < 4), one for 3 sectors
// does not.
bool fsi_in(const SDFS_INSTANCE& in, uint32_t sector, uint32_t count) {
  return in.fsi.sector != NONE && in.fsi.sector >= sector && in.fsi.sector - sector < count;
}

// The flusher's request for the cached FSInfo sector.
STK_WRITE_REQ* flush_request(int n) {
  // There is one request record per instance, so a second flush rewrites the first one's record.
  // It points at the live copy, not at a snapshot.
  SDFS_INSTANCE& in = sdfs.inst[n];
  in.req = STK_WRITE_REQ{sdfs_drive_index(n), in.fsi.copy, in.fsi.sector, 1};
  return &in.req;
}

// ==== the format ====

struct Chs {
  uint32_t mb;
  uint16_t heads;
  uint16_t spt;
};
// Heads and sectors per track by size; above the last entry 128/63 for the disk information
// and the formatter's options, 255/63 for the SD layout.
constexpr Chs CHS[] = {{2, 2, 16},    {16, 2, 32},   {32, 4, 32},    {128, 8, 32},  {256, 16, 32},
                       {504, 16, 63}, {1008, 32, 63}, {2016, 64, 63}, {4032, 128, 63}};

// Sizes match the first entry not below them: 1910 MB gives 64 heads and 63 sectors. The 4032
// entry serves the SD layout alone; the other callers leave the table there and get 128/63 for
// everything above 2016 MB.
Chs chs_of(uint32_t mb, bool sd_layout) {
  for (const Chs& c : CHS) {
    if (!sd_layout && c.mb == 4032) break;
    if (mb <= c.mb) return c;
  }
  return Chs{0, static_cast<uint16_t>(sd_layout ? 255 : 128), 63};
}

// Sector numbers are 32 bits wide, so a capacity beyond 2 TiB is cut to the largest count that
// fits.
uint32_t total_sectors(const SDMMC_CARD* c) {
  const uint64_t s = c->capacity / SECTOR;
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

// The formatter's write callback has no argument for the instance, so the instance is fixed as a
// template argument.
template <int N>
int32_t format_write(const void* mem, uint32_t first, uint32_t count) {
  return sd_pwrite(N, mem, first, count) == 0 ? 0 : -1;
}

// ==== the per-slot sets ====

template <int N>
struct Slot {
  static int32_t init(uint32_t disk) {
    if (!disk) return -1;
    pdm_disk_media_inserted(disk);
    return 0;
  }
  static int32_t finalize(uint32_t disk) {
    pdm_disk_media_ejected(disk);
    // Clearing the status makes attached() false, which keeps a later media change or format from
    // unmounting a drive the file system has let go.
    sdfs.inst[N].drive.letter = 0;
    sdfs.inst[N].drive.status = 0;
    return 0;
  }
  static int32_t mount(uint32_t disk) { return disk ? 0 : -1; }
  static int32_t unmount(uint32_t disk) { return disk ? 0 : -1; }
  static int32_t format(uint32_t disk, uintptr_t param) {
    const char* options = reinterpret_cast<const char*>(param);
    return sdfs_format(N, disk, options ? options : "");
  }
  static int32_t read(uint32_t disk, void* buf, uint32_t sector, uint32_t count,
                      uint32_t* done) {
    return sdfs2_pread(N, disk, buf, sector, count, done);
  }
  static int32_t write(uint32_t disk, const void* buf, uint32_t sector, uint32_t count,
                       uint32_t* done) {
    return sdfs2_pwrite(N, disk, buf, sector, count, done);
  }
  static int32_t info(uint32_t disk, PDM_DISK_INFO* out) { return sdfs_disk_info(N, disk, out); }
  static int32_t disk_init(PDM_DRIVER_AREA* area, uint32_t word);
  static int raw_read(void* buf, uint32_t sector, uint32_t count) {
    return sd_pread(N, buf, sector, count);
  }
  static int raw_write(const void* buf, uint32_t sector, uint32_t count) {
    return sd_pwrite(N, buf, sector, count);
  }
  static int iostat_enable(int on) { return sdfs_iostat_enable(N, on); }
  static int get_iostat(void* out) { return sdfs_get_iostat(N, static_cast<SDFS_IOSTAT*>(out)); }
  static int locked_write(const void* buf, uint32_t sector, uint32_t count) {
    return sdfs_locked_write(N, buf, sector, count);
  }
  static int fsi_cache_set(int on) { return sdfs_fsi_cache_set(N, on); }
  static int fsi_cache_status() { return sdfs_fsi_cache_status(N); }
  static int fsi_free_clusters() { return sdfs_fsi_free_clusters(N); }
  static int fsi_flush(int from_handler) { return sdfs_fsi_flush(N, from_handler); }
  static int get_boot_sector(uint8_t* buf) { return sdfs_get_boot_sector(N, buf); }
  static void check_format() { sdfs_check_format(N); }
  static void media_change() { sdfs_media_change(N); }
  static int format_drive(const char* options) { return sdfs_format_drive(N, options); }

  // Builds the function table for one slot. The members are static and bound to N because the
  // tables hold plain function pointers without an instance number.
  static constexpr SDFS_SLOT_OPS ops() {
    return SDFS_SLOT_OPS{N,
                         N == 0 ? SCM_DRIVE_SD : SCM_DRIVE_SDIO,
                         N == 0 ? 'd' : 'l',
                         {init, finalize, mount, unmount, format, read, write, info},
                         disk_init,
                         raw_read,
                         raw_write,
                         iostat_enable,
                         get_iostat,
                         locked_write,
                         fsi_cache_set,
                         fsi_cache_status,
                         fsi_free_clusters,
                         fsi_flush,
                         get_boot_sector,
                         check_format,
                         media_change,
                         format_drive};
  }
};

// Entry 0 belongs to instance 0 and entry 1 to instance 2; disk_init and sdfs_slot_ops both rely
// on that order.
constexpr SDFS_SLOT_OPS SLOT_OPS[2] = {Slot<0>::ops(), Slot<2>::ops()};

// Defined after SLOT_OPS because it points back into that table, while the table already holds its
// address.
template <int N>
int32_t Slot<N>::disk_init(PDM_DRIVER_AREA* area, uint32_t word) {
  if (!area) return -1;
  area->ops = &SLOT_OPS[N == 0 ? 0 : 1].disk;
  area->word = word;
  return 0;
}

// ==== the cache settings ====

bool number(const char* s, uint32_t* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. Trailing
  // characters refuse the value, as does anything above 65535, since the page counts end up in
  // 16-bit fields.
  const unsigned long v = std::strtoul(s, &end, 0);
  if (!end || *end || v > 0xFFFFu) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

struct CacheWish {
  uint32_t fat_pages, data_pages, fat_bufs, data_bufs;
};

// "sdfs2_cache": four numbers, buffers not above their pages; also what the FAT library needs
// of its rings (a FAT page and two data pages at least), else the defaults.
bool cache_option(CacheWish* w) {
  if (bp_get_count("sdfs2_cache") != 4) return false;
  uint32_t v[4];
  for (int i = 0; i < 4; ++i)
    if (!number(bp_get_value("sdfs2_cache", i + 1), &v[i])) return false;
  *w = CacheWish{v[0], v[1], v[2], v[3]};
  // The order is FAT pages, data pages, FAT buffers, data buffers. For example 16, 32, 1, 4
  // passes, while 16, 3, 1, 2 fails because 3 / 2 leaves one page per data buffer. The test for
  // zero buffers has to come before the divisions.
  if (w->fat_bufs > w->fat_pages || w->data_bufs > w->data_pages) return false;
  if (!w->fat_bufs || !w->data_bufs || w->fat_pages / w->fat_bufs < 1 ||
      w->data_pages / w->data_bufs < 2)
    return false;
  return true;
}

// Can be called again at once, as the pointers are cleared. sdfs_init depends on that when it
// cleans up after a failed or half-finished take_cache.
void release_cache(SDFS_INSTANCE& in) {
  if (in.page_raw) rel_align_buf(in.page_raw, 1);
  if (in.ctrl_raw) rel_align_buf(in.ctrl_raw, 1);
  in.page = nullptr, in.page_raw = nullptr;
  in.ctrl = nullptr, in.ctrl_raw = nullptr;
}

// Allocates one 512-byte page and one descriptor for each FAT and data page. If the second
// allocation fails, the first stays recorded in the instance, and the caller must run
// release_cache.
bool take_cache(SDFS_INSTANCE& in, const CacheWish& w) {
  const uint32_t units = w.fat_pages + w.data_pages;
  void* a = nullptr;
  // Cache-line aligned pages move by DMA without a copy.
  if (get_align_buf(&a, &in.page_raw, units * SECTOR, CACHE_LINE, 1) != 0 || !a) {
    in.page_raw = nullptr;
    return false;
  }
  in.page = static_cast<uint8_t*>(a);
  if (get_align_buf(&a, &in.ctrl_raw, units * static_cast<uint32_t>(sizeof(PF_BUF)), 8, 1) != 0 ||
      !a) {
    in.ctrl_raw = nullptr;
    return false;
  }
  in.ctrl = static_cast<PF_BUF*>(a);
  in.cache = PF_CACHE_CFG{in.ctrl, in.page, static_cast<uint16_t>(w.fat_pages),
                          static_cast<uint16_t>(w.data_pages), w.fat_bufs, w.data_bufs};
  return true;
}

}  // namespace

// ==== start ====

int sdfs_drive_index(int n) {
  switch (n) {
    case 0: return SCM_DRIVE_SD;
    case 1: return 4;
    case 2: return SCM_DRIVE_SDIO;
    default: return -1;
  }
}

// The way back from sdfs_drive_index for the two instances that exist. Index 4, which that
// function gives for number 1, yields -1 here.
int sdfs_instance_of(int index) {
  if (index == SCM_DRIVE_SD) return 0;
  if (index == SCM_DRIVE_SDIO) return 2;
  return -1;
}

const SDFS_SLOT_OPS* sdfs_slot_ops(int n) {
  if (n == 0) return &SLOT_OPS[0];
  if (n == 2) return &SLOT_OPS[1];
  return nullptr;
}

const PF_CACHE_CFG* sdfs_cache_cfg(int n) {
  return exists(n) && sdfs.inst[n].attached ? &sdfs.inst[n].cache : nullptr;
}

PF_DRIVE* sdfs_init(int n) {
  if (!exists(n)) return nullptr;
  printk("Initialize SD%d block driver ...", n);
  SDFS_INSTANCE& in = sdfs.inst[n];
  // Has to come before the instance is cleared; afterwards the addresses of the old cache memory
  // would be gone. The clearing also switches off the statistics and the FSInfo cache.
  release_cache(in);
  in = SDFS_INSTANCE{};
  in.fsi.sector = NONE;
  if (!ready(n)) return nullptr;
  const SDFS_SLOT_OPS& ops = *sdfs_slot_ops(n);

  in.table = PDM_DISK_TABLE{ops.disk_init, 0};
  if (pdm_open_disk(&in.table, &in.disk) != 0) printk("pdm_open_disk failed");
  if (pdm_open_partition(in.disk, 0, &in.part) != 0) printk("pdm_open_partition failed");

  CacheWish w{};
  bool ok = cache_option(&w) && take_cache(in, w);
  // Reached both for a missing or refused setting and for one that is too large to allocate.
  // Whatever the first try obtained is returned before the defaults are tried.
  if (!ok) {
    release_cache(in);
    w = CacheWish{SDFS_FAT_PAGES, SDFS_DATA_PAGES, SDFS_FAT_BUFS, SDFS_DATA_BUFS};
    if (!take_cache(in, w)) {
      printk("sdfs_init() - get_align_buf failed!");
      release_cache(in);
      return nullptr;
    }
  }
  printk("sdfs2 - fat pages:%d, dat pages:%d, fat buf:%d, data buf:%d",
         static_cast<int>(w.fat_pages), static_cast<int>(w.data_pages),
         static_cast<int>(w.fat_bufs), static_cast<int>(w.data_bufs));
  // The drive keeps a pointer to the instance's own cache description, which works because the
  // instances are static. Its status starts at 0; attached() looks there for the flag the file
  // system sets.
  in.drive = PF_DRIVE{in.part, &in.cache, static_cast<int8_t>(ops.letter), 0, {}};
  in.attached = 1;
  return &in.drive;
}

namespace {

// Whether the card of a request is in; a request without one says so on the console.
bool card_there(int n, const Face& f) {
  if (card_in(n)) return true;
  printk("%s", f.absent);
  return false;
}

// The start of a request through the file-system face: its instance, or null where there is
// nothing to do (no instance, no buffer, no card); the flusher learns the drive is in use.
SDFS_INSTANCE* fs_request_start(int n, const Face& f, const void* buf, uint32_t* done) {
  SDFS_INSTANCE* in = inst(n);
  if (!in || !buf || !done) return nullptr;
  *done = 0;
  if (!card_there(n, f)) return nullptr;
  flusher_mark(sdfs_drive_index(n), 1);
  return in;
}

}  // namespace

// ==== the raw face ====

int sd_pread(int n, void* buf, uint32_t sector, uint32_t count) {
  // The instance comes first because inst() also prepares the staging and bounce buffers the
  // transfer may need. This face does not look at the FSInfo cache, so it sees what is on the
  // card, even if a newer copy is held in memory.
  if (!inst(n) || !buf || !card_there(n, RAW_READ)) return -1;
  uint32_t done = 0;
  return card_request(n, RAW_READ, Op::Read, buf, sector, count, &done);
}

int sd_pwrite(int n, const void* buf, uint32_t sector, uint32_t count) {
  if (!inst(n) || !buf || !card_there(n, RAW_WRITE)) return -1;
  uint32_t done = 0;
  return card_request(n, RAW_WRITE, Op::RawWrite, const_cast<void*>(buf), sector, count, &done);
}

int sdfs_iostat_enable(int n, int on) {
  if (!exists(n)) return -1;
  IoStat& st = sdfs.inst[n].stat;
  if (on) {
    // Switching on restarts all counters from zero, even if they were already running. Switching
    // off keeps them, but sdfs_get_iostat refuses then, so read them first.
    st = IoStat{};
    st.on = 1;
  } else {
    st.on = 0;
  }
  return 0;
}

int sdfs_get_iostat(int n, SDFS_IOSTAT* out) {
  if (!exists(n) || !out || !sdfs.inst[n].stat.on) return -1;
  *out = sdfs.inst[n].stat.s;
  return 0;
}

int sdfs_locked_write(int n, const void* buf, uint32_t sector, uint32_t count) {
  SDFS_INSTANCE* in = inst(n);
  if (!in || !in->fsi.on) return -1;
  Lock lock(in->fsi.mtx);
  // Asked again under the lock, because sdfs_fsi_cache_set may have switched the cache off while
  // this call was waiting. The first test merely saves the wait.
  if (!in->fsi.on) return -1;
  return sd_pwrite(n, buf, sector, count);
}

int sdfs_fsi_cache_set(int n, int on) {
  SDFS_INSTANCE* in = inst(n);
  if (!in) return -1;
  FsiCache& f = in->fsi;
  if (on) {
    // Created once and also stored in Resources, so that ready() can hand the same mutex to the
    // instance after the next sdfs_init.
    if (!f.mtx) {
      const T_CMTX cmtx{TA_TFIFO, 0};
      const ER_ID id = acre_mtx(&cmtx);
      if (id > 0) f.mtx = sdfs.res[n].fsi_mtx = id;
    }
    f.on = 1;
    return 0;
  }
  Lock lock(f.mtx);
  // A changed copy is written before the cache goes: a request left to the flusher would find
  // the cache off and be refused, and the change would be lost.
  if (f.on && f.dirty && f.sector != NONE && card_in(n))
    sd_pwrite(n, f.copy, f.sector, 1);
  f.on = 0;
  f.valid = 0;
  f.dirty = 0;
  f.deferred = 0;
  return 0;
}

int sdfs_fsi_cache_status(int n) { return exists(n) ? static_cast<int>(sdfs.inst[n].fsi.on) : -1; }

// Answers from the cached copy alone and gives -1 until the sector has been written through the
// file-system face with the cache on.
int sdfs_fsi_free_clusters(int n) {
  SDFS_INSTANCE* in = inst(n);
  SDMMC_CARD* c = card_of(n);
  if (!in || !c || !card_in(n) || !in->fsi.on) return -1;
  if (c->format != SCM_FMT_FAT32 && c->format != SCM_FMT_FAT32_LBA) return -1;
  Lock lock(in->fsi.mtx);
  if (!in->fsi.valid) return -1;
  // Offset 488 is the free cluster count of a FAT32 FSInfo sector. The value 0xFFFFFFFF, which
  // FAT32 uses for an unknown count, turns into -1 and so looks like the other refusals.
  return static_cast<int>(get_le32(in->fsi.copy + 488));
}

// The caller may be an interrupt handler, where waiting for a mutex is not allowed, so neither
// inst() nor Lock can be used here. Nothing is written in this call: the request is handed to the
// flusher, and 0 also comes back when there was nothing to post.
int sdfs_fsi_flush(int n, int from_handler) {
  if (!exists(n)) return -1;
  FsiCache& f = sdfs.inst[n].fsi;
  if (f.dirty && f.sector != NONE && f.copy) {
    flusher_post(flush_request(n), from_handler);
    f.dirty = 0;
    f.deferred = 0;
  }
  return 0;
}

int sdfs_get_boot_sector(int n, uint8_t* buf) {
  SDFS_INSTANCE* in = inst(n);
  if (!in || !buf) return -1;
  // Hands out what the last sdfs_check_format read, without touching the card. The sector is all
  // zeros when that check found no card or no readable volume.
  std::memcpy(buf, in->boot, SECTOR);
  return 0;
}

// ==== the file-system face ====

int32_t sdfs2_pread(int n, uint32_t, void* buf, uint32_t sector, uint32_t count,
                    uint32_t* done) {
  SDFS_INSTANCE* in = fs_request_start(n, FS_READ, buf, done);
  if (!in) return -1;
  FsiCache& f = in->fsi;
  // A request for just the FSInfo sector is answered from memory. A longer one is read whole from
  // the card, and the copy is then laid over its place, because the sector on the card may be
  // older.
  if (f.on && f.valid && fsi_in(*in, sector, count)) {
    auto* b = static_cast<uint8_t*>(buf);
    const uint32_t k = f.sector - sector;
    if (count > 1) {
      // The other sectors of the request come from the card.
      const int rc = card_request(n, FS_READ, Op::Read, buf, sector, count, done);
      if (rc) return rc;
    }
    Lock lock(f.mtx);
    std::memcpy(b + size_t{k} * SECTOR, f.copy, SECTOR);
    *done = count;
    return 0;
  }
  return card_request(n, FS_READ, Op::Read, buf, sector, count, done);
}

int32_t sdfs2_pwrite(int n, uint32_t, const void* buf, uint32_t sector, uint32_t count,
                     uint32_t* done) {
  SDFS_INSTANCE* in = fs_request_start(n, FS_WRITE, buf, done);
  if (!in) return -1;
  FsiCache& f = in->fsi;
  auto* b = static_cast<uint8_t*>(const_cast<void*>(buf));
  // Example: FSInfo at 103 and a write of 8 sectors from 100. k is 3, so 100 to 102 are written,
  // 103 stays in memory and 104 to 107 are written; *done becomes 3 + 1 + 4 = 8.
  if (f.on && fsi_in(*in, sector, count)) {
    const uint32_t k = f.sector - sector;
    bool keep;
    {
      Lock lock(f.mtx);
      std::memcpy(f.copy, b + size_t{k} * SECTOR, SECTOR);
      f.valid = 1;
      f.dirty = 1;
      // After SDFS_FSI_DEFER writes held back in a row, the next one goes through to the card and
      // the count starts again. That limits how far the sector on the card can fall behind.
      keep = f.deferred < SDFS_FSI_DEFER;
      f.deferred = keep ? f.deferred + 1 : 0;
    }
    if (keep) {
      // Only the FSInfo sector stays in the cache: the sectors around it go to the card.
      uint32_t got = 0;
      if (k > 0) {
        const int rc = card_request(n, FS_WRITE, Op::FsWrite, b, sector, k, &got);
        *done = got;
        if (rc) return rc;
      }
      *done = k + 1;
      if (count - k - 1 > 0) {
        got = 0;
        const int rc = card_request(n, FS_WRITE, Op::FsWrite, b + size_t{k + 1} * SECTOR,
                                    f.sector + 1, count - k - 1, &got);
        *done += got;
        if (rc) return rc;
      }
      return 0;
    }
  }
  // Taken without the cache, for requests that miss the FSInfo sector, and for the write that is
  // due to go through. The latter sends the whole request unsplit, FSInfo sector included.
  return card_request(n, FS_WRITE, Op::FsWrite, b, sector, count, done);
}

int32_t sdfs_disk_info(int n, uint32_t disk, PDM_DISK_INFO* out) {
  SDMMC_HOST* h = host_of(n);
  SDMMC_CARD* c = card_of(n);
  if (!h || !c || !disk || !out || !inst(n) || !card_in(n) || !c->initialised) return -1;
  const uint32_t ts = total_sectors(c);
  // Shifting by 11 turns sectors into megabytes, 2048 sectors each. For 15564800 sectors that is
  // 7600 MB, hence 128 heads, 63 sectors and 15564800 / 128 / 63 = 1930 cylinders.
  const Chs g = chs_of(ts >> 11, false);
  c->write_protect = static_cast<uint8_t>(h->write_protect(h, c));
  std::memset(out, 0, sizeof *out);
  out->total_sectors = ts;
  const uint32_t cyl = ts / g.heads / g.spt;
  out->cylinders = static_cast<uint16_t>(cyl > 0xFFFF ? 0xFFFF : cyl);
  out->heads = static_cast<uint8_t>(g.heads);
  out->sectors_per_track = static_cast<uint8_t>(g.spt);
  out->bytes_per_sector = SECTOR;
  out->media_flags = c->write_protect ? 9 : 8;
  return 0;
}

// Works out where the partition, the FATs and the data go. The size of a FAT depends on the number
// of clusters, which depends on the space the FATs leave, so it starts from an estimate and
// corrects it until both agree. *out is written only on success.
int sdfs_sd_layout(uint32_t ts, SDFS_LAYOUT* out) {
  if (!out || ts == 0) return -1;
  const uint32_t mb = ts >> 11;
  const Chs g = chs_of(mb, true);
  SDFS_LAYOUT l{};
  l.heads = g.heads;
  l.spt = g.spt;
  l.cylinders = static_cast<uint16_t>(ts / g.heads / g.spt > 0xFFFF ? 0xFFFF
                                                                    : ts / g.heads / g.spt);
  if (mb < 16) l.fat_bits = 12, l.part_type = 1, l.spc = 16;
  else if (mb < 64) l.fat_bits = 12, l.part_type = 1, l.spc = 32;
  else if (mb < 1024) l.fat_bits = 16, l.part_type = 6, l.spc = 32;
  else if (mb < 2048) l.fat_bits = 16, l.part_type = 6, l.spc = 64;
  // Just past 2 GiB, 32 KiB clusters are too few for FAT32 (and too many for FAT16).
  else if (mb < 2056) l.fat_bits = 32, l.part_type = 0x0B, l.spc = 32;
  else l.fat_bits = 32, l.part_type = 0x0B, l.spc = 64;
  // The boundary unit in sectors. The space before the data area is padded so that the first
  // cluster starts on a multiple of it.
  const uint64_t bu = mb < 8 ? 16 : mb < 64 ? 32 : mb < 256 ? 64 : mb < 2048 ? 128 : 8192;
  const bool fat32 = l.fat_bits == 32;
  const auto ceil_div = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
  // First estimate, as if the whole card were clusters: a FAT sector has 4096 bits, so it
  // describes 4096 / fat_bits clusters. It tends to come out a little high, and the loop below
  // brings it down.
  uint64_t sf = ceil_div(uint64_t{ts} * l.fat_bits, uint64_t{l.spc} * 4096);
  uint64_t rsc = 1, ssa = 0, nom = 0;
  // FAT32 does its padding inside the volume: the reserved sectors and both FATs together fill
  // whole units. With a unit of 8192 and 2 * sf = 3800 that leaves 4392 reserved; with 2 * sf =
  // 8190 only 2 would remain, so a whole unit is added.
  const auto reserved = [&] {
    uint64_t n = 1;
    if (bu <= 2 * sf) {
      n = 2;
      while (n * bu <= 2 * sf) ++n;
    }
    rsc = n * bu - 2 * sf;
    if (rsc < 9) rsc += bu;
  };
  // Sectors from the start of the volume to its data. The 33 of FAT12 and FAT16 are one boot
  // sector and 32 sectors for 512 root entries of 32 bytes.
  const auto system = [&] { ssa = fat32 ? rsc + 2 * sf : 33 + 2 * sf; };
  // Sets the partition start so that start plus system area is a multiple of the unit and the
  // start is at least one unit in. For a 512 MB card with unit 128, the system area is 33 + 256 =
  // 289; the next multiple is 384, which gives 95, and one more unit makes 223. The data then
  // starts at 512.
  const auto offset = [&] {
    uint64_t m = bu;
    while (m < ssa) m += bu;
    nom = m - ssa;
    if (nom != bu) nom += bu;
  };
  if (fat32) reserved();
  system();
  offset();
  // Example with 15564800 sectors: sf starts at 1900, and 242944 clusters need only 1899 FAT
  // sectors. One step down gives sf 1899 and 4394 reserved sectors, and the next pass agrees. The
  // partition starts at 8192 and the data at 16384. The size test has to precede the subtraction,
  // which would wrap on a card too small for the layout.
  for (int guard = 0;; ++guard) {
    if (guard > 100000 || nom + ssa >= ts) return -1;
    const uint64_t max = (ts - nom - ssa) / l.spc;
    // The 2 stands for the two entries at the head of a FAT that belong to no cluster.
    const uint64_t sf2 = ceil_div((max + 2) * l.fat_bits, 4096);
    if (sf2 == sf) break;
    if (sf2 < sf) {
      if (fat32) {
        --sf;
        reserved();
      } else {
        sf = sf2;
      }
      system();
      offset();
    } else if (fat32) {
      rsc += bu;
      nom += bu;
    } else {
      nom += bu;
    }
  }
  l.hidden = static_cast<uint32_t>(nom);
  l.sectors = static_cast<uint32_t>(ts - nom);
  l.reserved = static_cast<uint32_t>(fat32 ? rsc : 1);
  l.fat_sectors = static_cast<uint32_t>(sf);
  l.root_entries = fat32 ? 0 : 512;
  *out = l;
  return 0;
}

// Formats through the raw face and does not unmount anything itself; sdfs_format_drive does that
// and looks at the new volume afterwards. The parameters are worked out and checked completely
// before the first write.
int sdfs_format(int n, uint32_t, const char* options) {
  SDMMC_HOST* h = host_of(n);
  SDMMC_CARD* c = card_of(n);
  if (!h || !c || sdfs_drive_index(n) < 0 || !inst(n) || !card_in(n)) return -1;
  if (h->write_protect(h, c)) return -1;
  const uint32_t ts = total_sectors(c);
  const uint32_t mb = ts >> 11;
  if (ts == 0) return -1;
  FAT_FORMAT_PARAM p{};
  p.drive_selector = SDFS_DRIVE_KIND[n];
  p.last_sector = ts - 1;
  // Without options the card gets the SD layout. With options the caller chooses, and the geometry
  // comes from the table the disk information uses.
  if (!options || !*options) {
    SDFS_LAYOUT l{};
    if (sdfs_sd_layout(ts, &l) != 0) return -1;
    p.first_sector = l.hidden;
    p.reserved = l.reserved;
    p.sectors = l.sectors;
    p.heads = l.heads;
    p.sectors_per_track = l.spt;
    p.caller_word = l.cylinders;
    p.sectors_per_cluster = l.spc;
    p.sectors_per_fat = l.fat_sectors;
    p.root_entries = l.root_entries;
    p.fat_width = l.fat_bits;
    p.part_type = l.part_type;
  } else {
    if (fat_format_options(mb, options, &p) != 0) return -1;
    const Chs g = chs_of(mb, false);
    p.heads = g.heads;
    p.sectors_per_track = g.spt;
    p.caller_word = static_cast<uint16_t>(ts / g.heads / g.spt > 0xFFFF ? 0xFFFF
                                                                        : ts / g.heads / g.spt);
    // If the options name no boot sector, the volume starts after the first track, at sector 63 on
    // a card above 504 MB.
    p.first_sector = p.boot_sector ? p.boot_sector : g.spt;
    if (p.first_sector >= ts) return -1;
    p.sectors = ts - p.first_sector;
    const bool fat32 = p.fat_width == 32;
    p.reserved = fat32 ? 32 : 1;
    p.sectors_per_fat = fat_size_by_iteration(p.fat_width, p.sectors, p.reserved,
                                              fat32 ? p.sectors_per_cluster : 16,
                                              p.sectors_per_cluster);
  }
  // A layout the formatter would refuse is refused before anything is written.
  if (fat_format_check(&p) != 0) return -1;

  void* raw = nullptr;
  void* a = nullptr;
  if (get_align_buf(&a, &raw, FORMAT_BUF, 8, 1) != 0 || !a) {
    printk("get_align_buf() failed for sdfs_format buffer");
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(a);
  const fat_write_fn write = n == 0 ? format_write<0> : format_write<2>;
  uint8_t boot[SECTOR];
  fat_build_boot_sector(&p, boot);
  // FAT32 leaves the 16-bit FAT size at offset 22 at zero and uses the 32-bit one at offset 36.
  const uint32_t spf = get_le16(boot + 22) ? get_le16(boot + 22) : get_le32(boot + 36);
  // The end of the area to wipe: partition start, reserved sectors, all FATs, then the first
  // cluster for FAT32 or the root directory otherwise. For the card of 15564800 sectors in the SD
  // layout with two FATs, that is 8192 + 4394 + 3798 + 64 = 16448.
  uint32_t end = p.first_sector + get_le16(boot + 14) + boot[16] * spf;
  end += p.fat_width == 32 ? boot[13] : (get_le16(boot + 17) + 15) / 16;
  int rc = 0;
  std::memset(buf, 0, FORMAT_BUF);
  // Starts at sector 0, so the old partition table goes with the first piece. An error ends the
  // loop and also skips each of the writing steps below.
  for (uint32_t s = 0; s < end && rc == 0;) {
    const uint32_t k = end - s < FORMAT_ZERO_SECTORS ? end - s : FORMAT_ZERO_SECTORS;
    rc = write(buf, s, k);
    s += k;
  }
  // The partition table can be built only now, as it reuses the buffer that supplied the zeros.
  // The boot sectors and FATs must follow the wipe as well, or it would erase them.
  if (rc == 0) {
    fat_build_mbr(&p, buf);
    rc = write(buf, 0, 1);
  }
  if (rc == 0) rc = fat_write_boot_sectors(&p, write);
  if (rc == 0) rc = create_fat(&p, boot, write);
  if (rel_align_buf(raw, 1) != 0) {
    printk("rel_align_buf() failed for sdfs_format buffer");
    return -1;
  }
  return rc < 0 ? -1 : 0;
}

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
  // Read through the raw face, past the FSInfo cache, so that the decision rests on the card
  // itself.
  if (sd_pread(n, s0, 0, 1) != 0) {
    c->format = 0;
    return;
  }
  // Without the 55 AA signature the contents mean nothing. Zeroing them lets the steps below find
  // no type and no partition instead of reading stray bytes as a table.
  if (s0[510] != 0x55 || s0[511] != 0xAA) std::memset(s0, 0, SECTOR);
  int32_t format = fat_get_type(s0);
  uint32_t start = 0;
  // A recognised type in sector 0 means the volume starts there, without a partition table; start
  // stays 0. Otherwise the first partition entry supplies the type byte at 450 and the start
  // sector at 454.
  if (format) {
    std::memcpy(in->boot, s0, SECTOR);
    std::memset(s0, 0, SECTOR);
  } else {
    format = s0[450];
    start = get_le32(s0 + 454);
    // Start 0 is an empty entry, and a start beyond the card cannot be read. In both cases the
    // boot copy stays zeroed.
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
  // The partition table's type takes precedence; the one derived from the boot sector only fills
  // in when the table gives 0.
  if (format == 0) format = type;
  c->format = format;
  // The file system keeps the FSInfo sector where the volume's boot sector names it.
  if (type == 11) {
    // Offset 48 of a FAT32 boot sector holds the FSInfo position relative to the volume. A volume
    // at 8192 with the value 1 gives sector 8193. The values 0 and 0xFFFF mean there is none, and
    // the cache then has nothing to hold.
    const uint32_t rel = get_le16(in->boot + 48);
    if (rel != 0 && rel != 0xFFFF) in->fsi.sector = start + rel;
  }
}

void sdfs_media_change(int n) {
  SDFS_INSTANCE* in = inst(n);
  SDMMC_CARD* c = card_of(n);
  if (!in) return;
  // A card counts as arrived only once it has its relative address and a known type. One that is
  // in the slot but not set up takes the removal path below.
  if (c && card_in(n) && c->rca && (c->is_sd || c->is_mmc)) {
    pdm_disk_media_inserted(in->disk);
    sdfs_check_format(n);
    // Comes after the check, which has just set the sector the cache is to hold for this card.
    if (sdfs.fsi_was_on[n]) sdfs_fsi_cache_set(n, 1);
    return;
  }
  pdm_disk_media_ejected(in->disk);
  if (attached(*in) && pf_unmount(letter_of(n), 1) < 0)
    printk("pf_unmount failed");
  // Has to be noted before the next line, which clears the flag. sdfs_fsi_cache_set in turn needs
  // the sector number for a last write while a card is still in, so that number is dropped last.
  sdfs.fsi_was_on[n] = in->fsi.on;
  if (in->fsi.on) sdfs_fsi_cache_set(n, 0);
  in->fsi.sector = NONE;
}

// Unmounts, formats and then takes the card in like a new one. The last two steps also run after a
// failed format, so that the recorded format and boot sector match what is really on the card.
int sdfs_format_drive(int n, const char* options) {
  SDFS_INSTANCE* in = inst(n);
  if (!in || sdfs_drive_index(n) < 0) return -1;
  if (attached(*in) && pf_unmount(letter_of(n), 1) < 0)
    printk("pf_unmount failed");
  const int rc = sdfs_format(n, in->disk, options ? options : "");
  if (rc) printk("pf_format failed");
  pdm_disk_media_inserted(in->disk);
  sdfs_check_format(n);
  return rc;
}

int sd1zod2_format_drive(const char* options) { return sdfs_format_drive(0, options); }
int sdiofs2_format_drive(const char* options) { return sdfs_format_drive(2, options); }

// Copies the file-system face and the cache and statistics calls into the card manager's drive
// record. Its other fields are left as they are, and a number without a slot changes nothing.
void sdfs_fill_drive(int n, STG_DRIVE* d) {
  const SDFS_SLOT_OPS* ops = sdfs_slot_ops(n);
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
