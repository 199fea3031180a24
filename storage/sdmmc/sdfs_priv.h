// The SD block drivers' own records, shared by their sources: the instance records with their
// DRAM blocks and locks, and the steps of a request that more than one face takes.
#pragma once
#include <cstdint>

#include "kernel.h"
#include "pdm.h"
#include "pf.h"
#include "printk.h"
#include "sdfs.h"
#include "sdmmc.h"
#include "stk.h"
#include "sysmem.h"

namespace sdfs_impl {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t WINDOW = SDQOV_DMA_WINDOW;
constexpr uint32_t NONE = 0xFFFFFFFFu;
// Memory the controller cannot reach by DMA (a task's stack on this board) passes through a
// staging area of this many sectors.
constexpr uint32_t STAGE_SECTORS = 64;
constexpr uint32_t BOUNCE_BYTES = 1024;
// The instance's DRAM block: staging area, bounce buffer, sector 0, boot sector, FSInfo copy.
// Smaller than its 64 KiB alignment, it never straddles a DMA window.
constexpr uint32_t OFF_STAGE = 0;
constexpr uint32_t OFF_BOUNCE = STAGE_SECTORS * SECTOR;
constexpr uint32_t OFF_SECTOR0 = OFF_BOUNCE + BOUNCE_BYTES;
constexpr uint32_t OFF_BOOT = OFF_SECTOR0 + SECTOR;
constexpr uint32_t OFF_FSI = OFF_BOOT + SECTOR;
constexpr uint32_t BLOCK_BYTES = OFF_FSI + SECTOR;
constexpr uint32_t BLOCK_ALIGN = 64 * 1024;
static_assert(BLOCK_BYTES <= BLOCK_ALIGN && WINDOW % BLOCK_ALIGN == 0);

constexpr uint32_t FORMAT_BUF = 16 * 1024;
constexpr uint32_t FORMAT_ZERO_SECTORS = 32;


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
  void* raw;
  uint8_t* mem;
  ID mtx;
  ID fsi_mtx;
};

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
  uint32_t attached;  // sdfs_init ran
};

struct SdfsModule {
  SDFS_INSTANCE inst[SDFS_INSTANCES];
  Resources res[SDFS_INSTANCES];
  // The FSInfo cache was on when the instance's card last went away.
  uint32_t fsi_was_on[SDFS_INSTANCES];
};
extern SdfsModule sdfs;

inline bool exists(int n) { return n == 0 || n == 2; }

inline SDMMC_HOST* host_of(int n) { return exists(n) ? sdmmc_get_host(n & 1) : nullptr; }

inline SDMMC_CARD* card_of(int n) {
  SDMMC_HOST* h = host_of(n);
  return h ? &h->card[(n >> 1) & 1] : nullptr;
}

inline bool card_in(int n) {
  SDMMC_HOST* h = host_of(n);
  SDMMC_CARD* c = card_of(n);
  return h && c && h->card_present(h, c) != 0;
}

inline char letter_of(int n) { return static_cast<char>('a' + sdfs_drive_index(n)); }

inline uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// The instance's memory and locks, taken at its first use in this boot.
inline bool ready(int n) {
  if (!exists(n)) return false;
  Resources& r = sdfs.res[n];
  SDFS_INSTANCE& in = sdfs.inst[n];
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
  in.stage = r.mem + OFF_STAGE;
  in.bounce = r.mem + OFF_BOUNCE;
  in.sector0 = r.mem + OFF_SECTOR0;
  in.boot = r.mem + OFF_BOOT;
  in.fsi.copy = r.mem + OFF_FSI;
  in.fsi.mtx = r.fsi_mtx;
  return r.mtx > 0;
}

inline SDFS_INSTANCE* inst(int n) { return ready(n) ? &sdfs.inst[n] : nullptr; }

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

// ---- the card side of a request (sdfs_xfer.cpp) ----

enum class Op { Read, FsWrite, RawWrite };
struct Face {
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

int card_request(int n, const Face& f, Op op, void* buf, uint32_t sector, uint32_t count,
                 uint32_t* done);
bool attached(const SDFS_INSTANCE& in);
bool fsi_in(const SDFS_INSTANCE& in, uint32_t sector, uint32_t count);
STK_WRITE_REQ* flush_request(int n);

// ---- the format (sdfs.cpp) ----

struct Chs {
  uint32_t mb;
  uint16_t heads;
  uint16_t spt;
};

Chs chs_of(uint32_t mb, bool sd_layout);
uint32_t total_sectors(const SDMMC_CARD* c);
template <int N>
int32_t format_write(const void* mem, uint32_t first, uint32_t count) {
  return sd_pwrite(N, mem, first, count) == 0 ? 0 : -1;
}

// ---- the cache settings (sdfs_cache.cpp) ----

struct CacheWish {
  uint32_t fat_pages, data_pages, fat_bufs, data_bufs;
};

bool cache_option(CacheWish* w);
bool take_cache(SDFS_INSTANCE& in, const CacheWish& w);
void release_cache(SDFS_INSTANCE& in);

// ---- the start of a request (sdfs.cpp) ----

bool card_there(int n, const Face& f);
SDFS_INSTANCE* fs_request_start(int n, const Face& f, const void* buf, uint32_t* done);

}  // namespace sdfs_impl
