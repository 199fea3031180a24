// The SD block drivers: the file-system face ("sdfs2") and the raw face ("sd") of the two card
// slots, with the FSInfo cache, the statistics, the format check, the media change, the disk
// information and the formatting with the SD card file-system layout. Here: the instance records,
// the format's geometry, the per-slot sets and the start; the transfers (sdfs_xfer.cpp), the
// cache settings (sdfs_cache.cpp), the raw face (sdfs_raw.cpp), the file-system face
// (sdfs_fs.cpp) and the medium (sdfs_medium.cpp) beside them.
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

namespace sdfs_impl {

SdfsModule sdfs;
FW_BSS(sdfs);

// ==== the format ====

// Heads and sectors per track by size; above the last entry 128/63 for the disk information
// and the formatter's options, 255/63 for the SD layout.
constexpr Chs CHS[] = {{2, 2, 16},    {16, 2, 32},   {32, 4, 32},    {128, 8, 32},  {256, 16, 32},
                       {504, 16, 63}, {1008, 32, 63}, {2016, 64, 63}, {4032, 128, 63}};

Chs chs_of(uint32_t mb, bool sd_layout) {
  for (const Chs& c : CHS) {
    if (!sd_layout && c.mb == 4032) break;
    if (mb <= c.mb) return c;
  }
  return Chs{0, static_cast<uint16_t>(sd_layout ? 255 : 128), 63};
}

uint32_t total_sectors(const SDMMC_CARD* c) {
  const uint64_t s = c->capacity / SECTOR;
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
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

constexpr SDFS_SLOT_OPS SLOT_OPS[2] = {Slot<0>::ops(), Slot<2>::ops()};

template <int N>
int32_t Slot<N>::disk_init(PDM_DRIVER_AREA* area, uint32_t word) {
  if (!area) return -1;
  area->ops = &SLOT_OPS[N == 0 ? 0 : 1].disk;
  area->word = word;
  return 0;
}

}  // namespace sdfs_impl

// ==== start ====

int sdfs_drive_index(int n) {
  switch (n) {
    case 0: return SCM_DRIVE_SD;
    case 1: return 4;
    case 2: return SCM_DRIVE_SDIO;
    default: return -1;
  }
}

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
  in.drive = PF_DRIVE{in.part, &in.cache, static_cast<int8_t>(ops.letter), 0, {}};
  in.attached = 1;
  return &in.drive;
}

namespace sdfs_impl {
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

}  // namespace sdfs_impl
