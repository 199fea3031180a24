// The SD block drivers' raw face ("sd"): sector access, the FSInfo cache and the statistics.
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

// ==== the raw face ====

int sd_pread(int n, void* buf, uint32_t sector, uint32_t count) {
  if (!inst(n) || !buf || !card_there(n, RAW_READ)) return -1;
  uint32_t done = 0;
  // Raw reads go past the FSInfo cache, so they can return an older FSInfo sector than sdfs2_pread
  // does.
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
    // Switching on starts from zero even if the statistics were already on. Counts cannot be read
    // once switched off, as sdfs_get_iostat then refuses.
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
  // Checked again under the lock, because sdfs_fsi_cache_set may have switched the cache off while
  // this call waited. The FSInfo lock is taken before the instance lock inside sd_pwrite; code
  // that needs both must keep that order.
  if (!in->fsi.on) return -1;
  return sd_pwrite(n, buf, sector, count);
}

int sdfs_set_card_speed(int n, int mode) {
  if (!inst(n) || !card_in(n)) return -1;
  // Between two transfers of the slot, never inside one.
  Lock lock(sdfs.res[n].mtx);
  return sdmmc_set_card_speed(host_of(n), card_of(n), mode) == 0 ? 0 : -1;
}

int sdfs_fsi_cache_set(int n, int on) {
  SDFS_INSTANCE* in = inst(n);
  if (!in) return -1;
  FsiCache& f = in->fsi;
  if (on) {
    if (!f.mtx) {
      const T_CMTX cmtx{TA_TFIFO, 0};
      const ER_ID id = acre_mtx(&cmtx);
      // Stored in the resources as well, because ready() copies fsi_mtx into the instance at each
      // use and would otherwise put zero back.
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

int sdfs_fsi_free_clusters(int n) {
  SDFS_INSTANCE* in = inst(n);
  SDMMC_CARD* c = card_of(n);
  if (!in || !c || !card_in(n) || !in->fsi.on) return -1;
  if (c->format != SCM_FMT_FAT32 && c->format != SCM_FMT_FAT32_LBA) return -1;
  Lock lock(in->fsi.mtx);
  // Only sdfs2_pwrite sets valid, so there is no answer until the file system has written the
  // FSInfo sector with the cache on.
  if (!in->fsi.valid) return -1;
  return static_cast<int>(get_le32(in->fsi.copy + 488));
}

int sdfs_fsi_flush(int n, int from_handler) {
  if (!exists(n)) return -1;
  FsiCache& f = sdfs.inst[n].fsi;
  // copy is null until the instance has its memory, which this function does not allocate.
  if (f.dirty && f.sector != NONE && f.copy) {
    flusher_post(flush_request(n), from_handler);
    // Cleared once the request is posted, not once it is written; a later change sets it again.
    f.dirty = 0;
    f.deferred = 0;
  }
  return 0;
}

int sdfs_get_boot_sector(int n, uint8_t* buf) {
  SDFS_INSTANCE* in = inst(n);
  if (!in || !buf) return -1;
  // The sector is all zero if the last sdfs_check_format found the card absent or unreadable.
  std::memcpy(buf, in->boot, SECTOR);
  return 0;
}
