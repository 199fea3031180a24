// The SD block drivers' transfers, statistics and the card side of a request.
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

// ==== transfers ====

uint32_t card_addr(const SDMMC_CARD* c, uint32_t sector) {
  return c->block_addr ? sector : sector * SECTOR;
}

uint32_t window_of(uint32_t phys) { return phys & ~(WINDOW - 1); }
bool straddles(uint32_t phys) { return window_of(phys) != window_of(phys + SECTOR - 1); }
// Whole sectors from `phys` to the end of its window (1024 from a window start).
uint32_t room(uint32_t phys) { return (WINDOW - (phys & (WINDOW - 1))) / SECTOR; }

struct Io {
  SDFS_INSTANCE& in;
  SDMMC_HOST* h;
  SDMMC_CARD* c;
  uint32_t addr(uint32_t sector) const { return card_addr(c, sector); }
  int announce(uint32_t blocks) const {
    return c->is_sd ? sdmmc_set_wr_blk_erase_count(h, c, blocks) : 0;
  }
};

// One sector into DRAM, through the bounce buffer when it straddles a window.
int read_one(const Io& io, uint8_t* buf, uint32_t sector) {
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
  for (uint32_t i = 0; i < count;) {
    const uint32_t r = count - i;
    const uint8_t* p = buf + size_t{i} * SECTOR;
    const uint32_t w = room(dram_phys(p));
    uint32_t first = sector + i, n;
    const uint8_t* src = p;
    bool again = false;
    if (r == 1) {
      std::memcpy(io.in.bounce, p - SECTOR, 2 * SECTOR);
      src = io.in.bounce;
      first -= 1;
      n = 2;
      again = true;
    } else if (w <= 1) {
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

// A transfer of any memory: DRAM directly, other memory through the staging area in pieces
// that never leave a single sector behind.
int transfer(const Io& io, Op op, void* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  auto* b = static_cast<uint8_t*>(buf);
  if (dram_contains(b, size_t{count} * SECTOR)) {
    switch (op) {
      case Op::Read: return read_dram(io, b, sector, count, done);
      case Op::FsWrite: return fs_write_dram(io, b, sector, count, done);
      case Op::RawWrite: return raw_write_dram(io, b, sector, count, done);
    }
  }
  for (uint32_t i = 0; i < count;) {
    uint32_t n = count - i < STAGE_SECTORS ? count - i : STAGE_SECTORS;
    if (count - i - n == 1) --n;
    uint8_t* p = b + size_t{i} * SECTOR;
    uint32_t got = 0;
    int rc;
    if (op == Op::Read) {
      rc = read_dram(io, io.in.stage, sector + i, n, &got);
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
  for (int i = 0; i < SDFS_HIST; ++i)
    if (count <= (1u << i)) return i;
  return SDFS_HIST - 1;
}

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

int card_request(int n, const Face& f, Op op, void* buf, uint32_t sector, uint32_t count,
                 uint32_t* done) {
  SDFS_INSTANCE& in = sdfs.inst[n];
  const uint32_t t0 = in.stat.on ? now_ms() : 0;
  int rc;
  {
    Lock lock(sdfs.res[n].mtx);
    const Io io{in, host_of(n), card_of(n)};
    rc = count ? transfer(io, op, buf, sector, count, done) : 0;
  }
  if (rc < 0) {
    printk(f.failed, rc);
    rc = -1;
  }
  if (f.fs) flusher_mark(sdfs_drive_index(n), in.fsi.on ? 0 : 1);
  account(in, op != Op::Read, t0, count, *done);
  return rc;
}

// The file system took the drive at its attach.
bool attached(const SDFS_INSTANCE& in) {
  return in.attached && (in.drive.status & PF_DRIVE_ATTACHED);
}

bool fsi_in(const SDFS_INSTANCE& in, uint32_t sector, uint32_t count) {
  return in.fsi.sector != NONE && in.fsi.sector >= sector && in.fsi.sector - sector < count;
}

// The flusher's request for the cached FSInfo sector.
STK_WRITE_REQ* flush_request(int n) {
  SDFS_INSTANCE& in = sdfs.inst[n];
  in.req = STK_WRITE_REQ{sdfs_drive_index(n), in.fsi.copy, in.fsi.sector, 1};
  return &in.req;
}

}  // namespace sdfs_impl
