// Transfers into buffers that are not 32-byte aligned go through one bounce buffer of 128 KB in
// chunks; aligned buffers go to the file API or the read function untouched, with no copy.
#include "mw/mw_fio.h"

#include <cstring>

#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

// Gives file and block reads a destination of any alignment: a misaligned request is read piece by
// piece into the shared bounce buffer and copied on to the caller. Both read functions hold the
// mutex for the whole transfer, since the buffer's contents belong to one request at a time.
// mw_fio_init has to run first, or misaligned reads fail.
constexpr int MOD_STORAGE = 5;

struct FioState {
  ID mtx;
  uint8_t* bounce;
  void* raw;
};
FioState fio;
FW_BSS(fio);

bool aligned32(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 31) == 0; }

// Tests false when the mutex was not made or could not be locked; the destructor gives back just a
// lock that was really taken.
class Lock {
 public:
  Lock() : ok_(fio.mtx > 0 && loc_mtx(fio.mtx) == E_OK) {}
  ~Lock() {
    if (ok_) unl_mtx(fio.mtx);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace

int32_t mw_fio_init() {
  const T_CMTX cmtx{0, 0};
  const ER_ID id = acre_mtx(&cmtx);
  if (id <= 0) {
    printk_lvl(MOD_STORAGE, 1, 0, "%s:failed at line %u", __FILE__, __LINE__);
    return -1;
  }
  fio.mtx = id;
  void* aligned = nullptr;
  if (get_align_buf(&aligned, &fio.raw, MW_FIO_BOUNCE, 32, 1) != 0) {
    printk_lvl(MOD_STORAGE, 1, 0, "%s:failed at line %u", __FILE__, __LINE__);
    // With the id back at 0, Lock tests false and misaligned reads are refused.
    del_mtx(fio.mtx);
    fio.mtx = 0;
    return -1;
  }
  fio.bounce = static_cast<uint8_t*>(aligned);
  return 0;
}

// Returns whole items read, as fread does. Size 0 goes straight through, which also keeps the
// division below from dividing by zero.
uint32_t mw_fio_read(void* buf, uint32_t size, uint32_t count, FF_FILE* file) {
  if (aligned32(buf) || size == 0) return ff_fread(buf, size, count, file);
  Lock lock;
  if (!lock || !fio.bounce) {
    printk_lvl(MOD_STORAGE, 1, 0, "%s:failed at line %u", __FILE__, __LINE__);
    return 0;
  }
  // Whole items per pass: items of 512 bytes give 256.
  const uint32_t chunk = MW_FIO_BOUNCE / size;
  if (chunk == 0) {
    printk_lvl(MOD_STORAGE, 1, 0, "%s:failed at line %u,param=%u", __FILE__, __LINE__, size);
    return 0;
  }
  auto* out = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  while (done < count) {
    const uint32_t want = count - done < chunk ? count - done : chunk;
    const uint32_t got = ff_fread(fio.bounce, size, want, file);
    std::memcpy(out + size_t{done} * size, fio.bounce, size_t{got} * size);
    done += got;
    if (got < want) {
      printk_lvl(MOD_STORAGE, 1, 0, "%s:failed at line %u", __FILE__, __LINE__);
      break;
    }
  }
  return done;
}

// Unlike mw_fio_read, a failed pass gives -1 with no count, though earlier passes may already have
// filled part of buf.
int32_t mw_fio_read_blocks(mw_block_read_fn read, uintptr_t dev, void* buf, uint32_t first,
                           uint32_t count, uint32_t block_size) {
  if (!read) return -1;
  if (aligned32(buf)) return read(dev, buf, first, count);
  Lock lock;
  if (!lock || !fio.bounce || block_size == 0 || block_size > MW_FIO_BOUNCE) {
    printk_lvl(MOD_STORAGE, 1, 0, "%s:failed at line %u", __FILE__, __LINE__);
    return -1;
  }
  const uint32_t chunk = MW_FIO_BOUNCE / block_size;
  auto* out = static_cast<uint8_t*>(buf);
  uint32_t done = 0;
  while (done < count) {
    const uint32_t n = count - done < chunk ? count - done : chunk;
    if (read(dev, fio.bounce, first + done, n) < 0) {
      printk_lvl(MOD_STORAGE, 1, 0, "%s:failed at line %u", __FILE__, __LINE__);
      return -1;
    }
    std::memcpy(out + size_t{done} * block_size, fio.bounce, size_t{n} * block_size);
    done += n;
  }
  return 0;
}
