// The RAM disk: a drive kept in DRAM.
#include <cstring>

#include "arch/dram.h"
#include "kernel.h"
#include "printk.h"
#include "scm.h"
#include "sm.h"
#include "stg_links.h"
#include "stk.h"
#include "sysmem.h"
#include "system.h"

namespace {

// The single RAM disk; a non-null rdptr is what marks it as existing.
RD_INFO rd;
FW_BSS(rd);

// Holds the CPU lock for a scope, so that every early return unlocks it as well.
class CpuLock {
 public:
  CpuLock() { loc_cpu(); }
  ~CpuLock() { release(); }
  void release() {
    // The flag keeps the destructor from unlocking a second time after an explicit release.
    if (held_) unl_cpu();
    held_ = false;
  }
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;

 private:
  bool held_ = true;
};

// Takes the disk's memory and fills the record; the CPU is locked. 0, -2 a disk exists, -3 no
// memory.
int rd_take(uint64_t bytes) {
  if (rd.rdptr) return -2;
  // Rounds up to whole KiB: 1025 bytes become 2048. The 64-bit arithmetic lets a size just under 4
  // GiB round up to 2^32 and be refused below, where 32 bits would wrap to 0.
  const uint64_t size = (bytes + 1023) / 1024 * 1024;
  if (size == 0 || size > UINT32_MAX) return -3;
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, static_cast<UINT>(size), &blk) != E_OK || !blk) return -3;
  rd = RD_INFO{};
  rd.rdptr = static_cast<uint8_t*>(blk);
  rd.size = static_cast<uint32_t>(size);
  rd.bs = SM_SECTOR_SIZE;
  rd.ns = rd.size / SM_SECTOR_SIZE;
  return 0;
}

// The sector range check of the transfers: 0 or the transfer's failure code.
int rd_check(uint32_t sector, uint32_t count) {
  if (!rd.rdptr) return -1;
  if (count == 0) return -2;
  if (sector >= rd.ns) return -3;
  // With 8 sectors, a request for 3 from sector 6 ends at 9 and gives -4.
  if (uint64_t{sector} + count > rd.ns) return -4;
  return 0;
}

}  // namespace

int rd_setup(uint32_t size) {
  if (size == 0) return -1;
  CpuLock lock;
  return rd_take(size);
}

int rd_create_from_file(const char* path) {
  const STG_FS_LINK& fs = stg_links.fs;
  uint64_t file_size = 0;
  if (!path || !fs.ff_fstat || fs.ff_fstat(path, &file_size) < 0) return -1;
  void* f = fs.ff_fopen ? fs.ff_fopen(path, "r") : nullptr;
  if (!f) return -2;
  int r;
  {
    CpuLock lock;
    // An existing disk and a lack of memory both come back as -3 here.
    r = rd_take(file_size) == 0 ? 0 : -3;
    if (r == 0) rd.flag = 0;
  }
  if (r == 0) {
    // The cast loses nothing, as rd_take has refused sizes beyond 32 bits.
    const uint32_t n = static_cast<uint32_t>(file_size);
    const uint32_t got = fs.ff_fread ? fs.ff_fread(rd.rdptr, 1, n, f) : 0;
    // A disk holding less than its file is not the file's disk.
    if (got != n) {
      // rd_destroy takes the lock itself, so it is called after the scope above has released it.
      rd_destroy();
      r = -4;
    }
  }
  if (fs.ff_fclose) fs.ff_fclose(f);
  return r;
}

int rd_save_to_file(const char* path) {
  const STG_FS_LINK& fs = stg_links.fs;
  uint8_t* mem;
  uint32_t size;
  {
    CpuLock lock;
    mem = rd.rdptr;
    size = rd.size;
  }
  if (!mem) return -1;
  void* f = path && fs.ff_fopen ? fs.ff_fopen(path, "w") : nullptr;
  if (!f) return -2;
  // Writes the rounded size, so a disk made from a 1025-byte file is saved as 2048 bytes.
  const uint32_t put = fs.ff_fwrite ? fs.ff_fwrite(mem, 1, size, f) : 0;
  if (fs.ff_fclose) fs.ff_fclose(f);
  return put < size ? -3 : 0;
}

int rd_status(RD_INFO* out) {
  if (!out) return -1;
  CpuLock lock;
  *out = rd;
  return 0;
}

int rd_destroy() {
  CpuLock lock;
  if (!rd.rdptr) return -1;
  rel_mpl(HEAP_MPLID, rd.rdptr);
  // Clearing the record makes a second call return -1 and lets rd_take create a new disk.
  rd = RD_INFO{};
  return 0;
}

int rd_write_sectors(const void* buf, uint32_t sector, uint32_t count) {
  CpuLock lock;
  const int r = rd_check(sector, count);
  if (r != 0) return r;
  std::memcpy(rd.rdptr + uint64_t{sector} * SM_SECTOR_SIZE, buf, uint64_t{count} * SM_SECTOR_SIZE);
  // Success is the number of bytes copied, not of sectors; the negative codes come from rd_check.
  return static_cast<int>(count * SM_SECTOR_SIZE);
}

int rd_read_sectors(void* buf, uint32_t sector, uint32_t count) {
  CpuLock lock;
  const int r = rd_check(sector, count);
  if (r != 0) return r;
  std::memcpy(buf, rd.rdptr + uint64_t{sector} * SM_SECTOR_SIZE, uint64_t{count} * SM_SECTOR_SIZE);
  return static_cast<int>(count * SM_SECTOR_SIZE);
}
