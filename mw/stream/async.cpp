// The asynchronous file stream: each open instance owns a ring of up to eight equal buffers in a
// 128 KiB-aligned area and a writer task of its own, "Async File IO Manager". `write` copies into
// the current buffer and hands full buffers to the task, which writes them through the cfs
// streams, syncs by policy and samples the card's speed from the drive's I/O statistics; `close`
// of a written file returns at once and the task finishes it. Opened for reading, the task reads
// ahead into the ring and `read` takes the filled buffers. Two instances.
//
// Buffers pass between the user and the task by the instance's event flag: the user fills a
// buffer it took by its free bit and hands it over by its full bit; the task re-arms the free bit
// when the buffer is written. A failure leaves the instance taken, failed, until its user closes
// it; whatever the task still holds (the file, the buffers) the task itself lets go.
#include <algorithm>
#include <cstring>
#include <string>

#include "arch/dram.h"
#include "cfs.h"
#include "ff.h"
#include "ffuc.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "printk.h"
#include "scm.h"
#include "sdfs.h"
#include "stream_priv.h"
#include "system.h"

namespace {

using namespace mw::stream;

// Turns the user's stream calls into buffer hand-overs to a task per instance, with `as` holding
// the instance table, the spare areas and the defaults. str_aio_init comes first, then the buffer
// count and area size, then open. Writing runs from str_aio_write through hand_over to
// task_write_pass and task_done_buffer; seeks and the close travel in the buffers too, so they
// keep their place among the data. Reading runs the other way, from task_read_pass to
// str_aio_read. The mutex guards the taking and freeing of instances; the flag bits decide who
// owns a buffer.
constexpr int MAX_BUFS = 8;
constexpr int PATH_UNITS = 64;
constexpr uint32_t AREA_ALIGN = 131072;
constexpr TMO BUF_TMO = 25000;
constexpr PRI TASK_PRI = 100;
constexpr size_t TASK_STACK = 0x2000;
// These two lie above the sixteen buffer bits. OPEN lets the task work on the file; IDLE says that
// it is between passes. Whoever needs the task to stand still clears OPEN and then waits for IDLE,
// as read_seek does.
constexpr FLGPTN IDLE = 0x01000000, OPEN = 0x02000000;
// Two neighbouring bits per buffer: buffer 3 has full bit 0x40 and free bit 0x80, and eight
// buffers use bits 0 to 15. With both bits clear, the buffer is in the hands of the side that took
// it.
constexpr FLGPTN full_bit(int j) { return FLGPTN{1} << (2 * j); }
constexpr FLGPTN free_bit(int j) { return FLGPTN{1} << (2 * j + 1); }
constexpr uint32_t ACCESS_READ = 0x10000000, ACCESS_WRITE = 0x20000000, ACCESS_DEAF = 0xDEAF;
// ST_OPEN is the sole healthy value while open. A failure swaps it for one of the others, so a
// test for status >= 2 means failed.
constexpr uint8_t ST_OPEN = 1, ST_SEEK = 2, ST_WRITE = 4, ST_READ = 8, ST_SYNC = 16;

// One ring buffer. When writing, fill counts the bytes collected from addr on; when reading, it
// counts the bytes still to be taken from rp on. A pending seek is carried out before the buffer's
// bytes are written, a pending close after them.
struct ABuf {
  uint8_t close_pending;
  uint8_t seek_pending;
  uint8_t* addr;
  uint8_t* rp;
  uint32_t fill;
  int32_t eof;
  int64_t seek_to;
  int32_t file;
};

struct AInst {
  uint8_t stack[TASK_STACK];  // the task's stack area, kept as accounting
  ID task;
  ID flag;
  volatile uint8_t started;
  // The indices change roles with the direction. Writing, the user fills widx and the task empties
  // tidx; reading, the task fills widx and the user empties tidx.
  uint8_t widx, tidx, speed_watch, index;
  volatile uint8_t in_use;
  uint8_t queued;
  volatile uint8_t status;
  void* alloc;
  uint8_t* base;
  uint32_t buf_count, buf_size, area_size;
  ABuf buf[MAX_BUFS];
  int32_t file;
  char16_t path[PATH_UNITS];
  uint32_t access;
  int64_t pos, end;
  // The sync policy's counters: writes counted so far, bytes gathered towards the next counted
  // write, and bytes written to the file since the last sync.
  uint32_t counted, since_count, since_sync;
  uint32_t sync_bytes, sync_write_count, sync_write_size;
  uint32_t min_io, min_speed;
  uint64_t timed_bytes, timed_ms;
  uint16_t slow_tol, slow_count;
  uint8_t samples, slow_reported, skip;
  uint32_t align;
  // A reserved instance is passed over by the search in open_locked and goes to the context
  // already bound to it.
  uint8_t speed_on, reserved, sync_enable;
  // The user gave up waiting for the task; the task lets the file and the buffers go.
  volatile uint8_t abandoned;
  // The task let the file and the buffers go after a failure.
  volatile uint8_t released;
  // The user closed a failed instance before the task let go; the task frees it.
  volatile uint8_t close_asked;
  // A written file's close is with the task.
  volatile uint8_t closing;
};

// A buffer area left by a closed instance and kept for the next open. It remembers size and buffer
// count together, because a taker may have to adopt both. A null alloc marks an empty slot.
struct Spare {
  uint32_t size;
  void* alloc;
  uint8_t* base;
  uint32_t count;
};

struct AsyncImpl {
  uint8_t inited;
  uint8_t count;
  ID mtx;
  AInst* table;
  uint8_t defaults_set;
  ID pool;
  uint32_t sync_bytes, sync_write_count, sync_write_size;
  // Areas taken from the pool and not given back, whether an instance or the spare table holds
  // them now.
  uint8_t allocs;
  uint8_t speed_watch;
  uint32_t min_io, min_speed, byte_rate, peak_rate, slow_time;
  uint8_t samples, skip, speed_on, sync_enable;
  uint32_t spare_value;
  uint32_t align;
  Spare* spare;
  void* table_raw;
  void* spare_raw;
  uint32_t attr;
};
AsyncImpl as;
FW_BSS(as);

// Runs once, from init as well as from set and get, so that a default set before init is not
// overwritten by it. There is no default for the buffer count or the area size.
void ensure_defaults() {
  if (as.defaults_set) return;
  as.defaults_set = 1;
  as.count = 2;
  as.sync_bytes = 16u << 20;
  as.sync_write_count = 7680;
  as.sync_write_size = 128;
  as.speed_watch = 1;
  as.min_io = 65536;
  as.min_speed = 2621440;
  as.byte_rate = 250000;
  as.peak_rate = 1500000;
  as.slow_time = 2000;
  as.samples = 4;
  as.skip = 16;
  as.sync_enable = 1;
  as.spare_value = 4096;
  as.attr = 0x00030B01;
}

AInst* inst_of(STREAM_CONTEXT* ctx) { return static_cast<AInst*>(ctx ? ctx->instance : nullptr); }

// For failures the application must hear of: the same word goes to the log and out as an event.
void post_line(uint32_t word, unsigned line) {
  printk_lvl(MOD_STREAM, 1, 0, "%s:failed at line %u,param=%x", __FILE__, line, word);
  mw_post_event(word);
}

// ---- buffer areas ----

void spare_put(AInst& a) {
  if (!a.alloc) return;
  for (uint8_t i = 0; i < as.count; ++i) {
    Spare& s = as.spare[i];
    if (s.alloc) continue;
    s = Spare{a.area_size, a.alloc, a.base, a.buf_count};
    break;
  }
  a.alloc = nullptr;
  a.base = nullptr;
}

// Signed on purpose: callers subtract a 2048 byte reserve, and a result of 0 must then come out
// negative instead of as a huge size.
int32_t pool_largest() {
  T_RMPL r{};
  return ref_mpl(as.pool, &r) == E_OK ? static_cast<int32_t>(r.fblksz) : 0;
}

// The instance's buffer area: an exact spare, else the largest spare, else a fresh one.
bool area_setup(AInst& a) {
  Spare* exact = nullptr;
  Spare* largest = nullptr;
  for (uint8_t i = 0; i < as.count; ++i) {
    Spare& s = as.spare[i];
    if (!s.alloc) continue;
    if (s.size == a.area_size && !exact) exact = &s;
    if (!largest || s.size > largest->size) largest = &s;
  }
  Spare* take = exact;
  if (!take && largest) {
    // A spare of another size is used unless the pool is roomy: its largest free block, less 2048,
    // must exceed twice the largest spare. With a 1 MiB spare that means more than 2 MiB + 2048
    // bytes. Adopting the spare replaces the size and buffer count that were asked for.
    const bool fresh = a.area_size != 0 && as.allocs < as.count &&
                       pool_largest() - 2048 > 2 * static_cast<int32_t>(largest->size);
    if (!fresh) {
      take = largest;
      a.area_size = largest->size;
      a.buf_count = largest->count;
    }
  }
  if (take) {
    a.alloc = take->alloc;
    a.base = take->base;
    *take = Spare{};
  } else {
    // The extra AREA_ALIGN leaves room to move the start up to a boundary without losing any of
    // the requested size.
    if (a.area_size == 0 || a.area_size % AREA_ALIGN != 0 ||
        pool_largest() - 2048 < static_cast<int32_t>(a.area_size + AREA_ALIGN))
      return false;
    void* aligned = nullptr;
    if (get_mpl_align_buf(&aligned, &a.alloc, a.area_size + AREA_ALIGN, 32, as.pool) != 0)
      return false;
    // The physical address is rounded up, not the pointer: 0x01234560 becomes 0x01240000. alloc
    // keeps the block as the pool gave it, because that is what has to be released later.
    const uint32_t phys = (dram_phys(aligned) + AREA_ALIGN - 1) & ~(AREA_ALIGN - 1);
    a.base = static_cast<uint8_t*>(dram_ptr(phys));
    ++as.allocs;
  }
  return true;
}

// Empties the ring and makes the user-side free bits match it: four buffers give 0xAA. OPEN and
// IDLE are left as they are. Call it only while the task is not working on a buffer, since
// ownership is reset without asking.
void rearm_all(AInst& a) {
  for (int j = 0; j < MAX_BUFS; ++j) {
    ABuf& b = a.buf[j];
    b.fill = 0;
    b.eof = 0;
    b.rp = b.addr;
    b.close_pending = b.seek_pending = 0;
  }
  FLGPTN frees = 0;
  for (uint32_t j = 0; j < a.buf_count; ++j) frees |= free_bit(static_cast<int>(j));
  clr_flg(a.flag, ~FLGPTN{0xFFFF});
  set_flg(a.flag, frees);
  a.queued = 0;
}

// Task, flag, settings and buffer counts stay for the next open. The context is not unbound
// either, so its pointer may still lead to an instance that is no longer in use.
void free_instance(AInst& a) {
  a.closing = 0;
  a.in_use = 0;
  a.status = 0;
  a.reserved = 0;
  a.abandoned = 0;
  a.released = 0;
  a.close_asked = 0;
}

// The task lets go of a failed instance: the file closed, the buffers back to the spare table.
// The instance stays taken, failed, until its user closes it.
void task_release(AInst& a, uint8_t bit, uint32_t word) {
  MtxLock lock(as.mtx);
  a.status = static_cast<uint8_t>((a.status & ~ST_OPEN) | bit);
  clr_flg(a.flag, ~OPEN);
  if (a.file >= 0) cfs_fclose(a.file);
  a.file = -1;
  rearm_all(a);
  spare_put(a);
  a.released = 1;
  if (word) post_line(word, __LINE__);
  if (a.close_asked) free_instance(a);
}

// ---- the writer task ----

void speed_sample(AInst& a, bool writing) {
  SDFS_IOSTAT st{};
  const int drive = path_drive(a.path);
  if (drive < 0 || scm_get_iostat(drive, &st) < 0) return;
  scm_iostat_enable(drive, 0);
  scm_iostat_enable(drive, 1);
  // The next reading comes after this many further large writes, which spreads the samples over
  // the recording.
  a.skip = as.skip;
  const uint64_t bytes = writing ? st.wr_bytes : st.rd_bytes;
  const uint32_t ms = writing ? st.wr_ms : st.rd_ms;
  // A transfer that took no time says nothing about the card's speed.
  if (ms == 0) return;
  a.timed_bytes += bytes;
  a.timed_ms += ms;
  if (++a.samples < as.samples) return;
  const uint64_t speed = a.timed_bytes * 1000 / a.timed_ms;
  if (speed < a.min_speed) {
    ++a.slow_count;
    // Reported once per open; slow_reported is also set by a failed write in task_write, so the
    // two slow events do not both go out.
    if (a.slow_count > a.slow_tol && !a.slow_reported) {
      printk_lvl(
          MOD_STREAM, 1, 0, "QOVA asyncIO: IO speed %d lower than %d (in byte/sec), count %d",
          static_cast<int>(speed), static_cast<int>(a.min_speed), static_cast<int>(a.slow_count));
      mw_post_event(MW_STREAM_EV_SLOW);
      a.slow_reported = 1;
    }
  } else {
    a.slow_count = 0;
  }
  a.samples = 0;
  a.timed_bytes = a.timed_ms = 0;
}

// Writes a buffer's bytes; false after a failure (the instance let go).
bool task_write(AInst& a, ABuf& b) {
  if (b.fill == 0) return true;
  const uint32_t put = cfs_fwrite(b.addr, 1, b.fill, b.file);
  // Looked at before the byte count: the user gave up during this write and was told so, hence the
  // release without a further event whatever the write returned.
  if (a.abandoned) {
    task_release(a, ST_WRITE, 0);
    return false;
  }
  if (put < b.fill) {
    printk_lvl(MOD_STREAM, 1, 0, "%s:failed at line %u,param=%u", __FILE__, __LINE__,
               static_cast<unsigned>(ff_errnum()));
    if (!a.slow_reported) {
      mw_post_event(MW_STREAM_EV_WRITE_FAIL_SLOW);
      a.slow_reported = 1;
    }
    task_release(a, ST_WRITE, MW_STREAM_ERR_WRITE);
    return false;
  }
  if (a.speed_watch && a.speed_on && put > a.min_io) {
    if (a.skip) {
      --a.skip;
    } else {
      speed_sample(a, true);
    }
  }
  a.since_sync += put;
  if (a.sync_enable) {
    // Whichever limit comes first: bytes that reached the file, or writes counted by
    // str_aio_write. By default these are 16 MiB and 7680 writes. After the sync both start again
    // from zero.
    if (a.since_sync >= a.sync_bytes || a.counted >= a.sync_write_count) {
      if (cfs_fsync(b.file) != 0) {
        task_release(a, ST_SYNC, MW_STREAM_ERR_ASYNC);
        return false;
      }
      a.since_sync = a.counted = a.since_count = 0;
    }
  } else {
    // Kept at zero while syncing is off, so that turning it on does not cause a sync for bytes
    // written long before.
    a.since_sync = a.counted = a.since_count = 0;
  }
  return true;
}

// Setting the free bit comes last: from then on the user may fill the buffer, and its old fill and
// pending marks must be gone by that time.
void task_done_buffer(AInst& a, int j) {
  ABuf& b = a.buf[j];
  b.fill = 0;
  b.seek_pending = b.close_pending = 0;
  a.tidx = static_cast<uint8_t>((a.tidx + 1) % a.buf_count);
  if (a.queued) --a.queued;
  set_flg(a.flag, free_bit(j));
}

// One buffer per call, in ring order. The wait is limited so that the task returns to its loop
// regularly and notices a cleared OPEN even when no data arrives.
void task_write_pass(AInst& a) {
  const int j = a.tidx;
  FLGPTN p = 0;
  if (twai_flg(a.flag, full_bit(j), TWF_ANDW, &p, 50) != E_OK) return;
  clr_flg(a.flag, ~(full_bit(j) | IDLE));
  // abandon sets the full bits just to wake the task, so a full bit alone does not prove that
  // there is a buffer to write.
  if (a.abandoned) {
    task_release(a, ST_WRITE, 0);
    return;
  }
  ABuf& b = a.buf[j];
  // The seek comes before the write, because the bytes in this buffer were collected for the new
  // position.
  if (b.seek_pending) {
    if (cfs_fseek(b.file, b.seek_to, 0) != 0) {
      STREAM_FAIL();
      task_release(a, ST_SEEK, MW_STREAM_ERR_SEEK);
      return;
    }
    b.seek_pending = 0;
  }
  if (b.close_pending) {
    if (!task_write(a, b)) return;
    cfs_fclose(b.file);
    // Taken after the file is closed, so other users of the stream are not held up by the card. It
    // covers the freeing, which flush_wait and open_locked watch for under the same mutex.
    MtxLock lock(as.mtx);
    task_done_buffer(a, j);
    clr_flg(a.flag, ~OPEN);
    a.file = -1;
    spare_put(a);
    free_instance(a);
    mw_post_event(MW_STREAM_EV_CLOSED);
    return;
  }
  if (!task_write(a, b)) return;
  task_done_buffer(a, j);
}

// Fills one free buffer ahead of the user. With none free it sleeps briefly and returns, which
// lets the loop raise IDLE for a waiting seek or close.
void task_read_pass(AInst& a) {
  const int j = a.widx;
  FLGPTN p = 0;
  if (pol_flg(a.flag, free_bit(j), TWF_ANDW, &p) != E_OK) {
    dly_tsk(10);
    return;
  }
  clr_flg(a.flag, ~(free_bit(j) | IDLE));
  ABuf& b = a.buf[j];
  const uint32_t got = cfs_fread(b.addr, 1, a.buf_size, a.file);
  b.rp = b.addr;
  b.fill = got;
  // A short buffer is normal at the end of the file. The task goes on after it with empty buffers
  // that carry the mark, so a later read finds one and returns 0 bytes instead of waiting.
  b.eof = cfs_eof(a.file) == 1;
  if (got < a.buf_size && !b.eof) {
    STREAM_FAIL();
    clr_flg(a.flag, ~OPEN);
    a.status = static_cast<uint8_t>((a.status & ~ST_OPEN) | ST_READ);
    // A value that is neither read nor write, so the task makes no further pass for this file.
    a.access = ACCESS_DEAF;
    post_line(MW_STREAM_ERR_READ, __LINE__);
    return;
  }
  a.widx = static_cast<uint8_t>((a.widx + 1) % a.buf_count);
  set_flg(a.flag, full_bit(j));
}

void async_io_task(VP_INT exinf) {
  AInst& a = *reinterpret_cast<AInst*>(exinf);
  set_flg(a.flag, IDLE);
  a.started = 1;
  for (;;) {
    FLGPTN p = 0;
    wai_flg(a.flag, OPEN, TWF_ANDW, &p);
    clr_flg(a.flag, ~IDLE);
    // OPEN is tested again after IDLE is cleared. A user clears OPEN first and then waits for
    // IDLE; if that happened between the two lines above, this test fails and the file is left
    // alone. Without it the user could see the old IDLE while the task starts a pass.
    if (pol_flg(a.flag, OPEN, TWF_ANDW, &p) == E_OK) {
      if (a.access == ACCESS_READ) {
        task_read_pass(a);
      } else if (a.access == ACCESS_WRITE) {
        task_write_pass(a);
      }
    }
    set_flg(a.flag, IDLE);
    if (a.access != ACCESS_READ && a.access != ACCESS_WRITE) dly_tsk(10);
  }
}

// ---- operations of the user ----

AInst* usable(STREAM_CONTEXT* ctx, uint32_t fail_word) {
  if (!ctx) {
    post_line(MW_STREAM_ERR_NULL_CTX, __LINE__);
    return nullptr;
  }
  AInst* a = inst_of(ctx);
  if (!a || !a->in_use) {
    post_line(MW_STREAM_ERR_NOT_OPEN, __LINE__);
    return nullptr;
  }
  if (a->status >= 2) {
    post_line(fail_word, __LINE__);
    return nullptr;
  }
  return a;
}

// The user gives up waiting for the task: the instance fails, and the task, once its write
// comes back, lets the file and the buffers go.
void abandon(AInst& a, uint8_t bit) {
  a.status = static_cast<uint8_t>((a.status & ~ST_OPEN) | bit);
  // Set before the full bits, so that the task sees it when they wake it. The task may still be
  // inside a write on these buffers, which is why the user does not release anything here.
  a.abandoned = 1;
  FLGPTN all = 0;
  for (uint32_t j = 0; j < a.buf_count; ++j) all |= full_bit(static_cast<int>(j));
  set_flg(a.flag, all);
}

// Waits for the buffer and claims it by clearing the bit. The caller must end the claim: with
// hand_over, or by setting the free bit again when the buffer is to collect more.
bool take_buffer(AInst& a, int j) {
  FLGPTN p = 0;
  if (twai_flg(a.flag, free_bit(j), TWF_ANDW, &p, BUF_TMO) != E_OK) return false;
  clr_flg(a.flag, ~free_bit(j));
  return true;
}

// The full bit is set last, because the task may finish the buffer, and lower queued again, as
// soon as it is visible.
void hand_over(AInst& a, int j) {
  a.widx = static_cast<uint8_t>((a.widx + 1) % a.buf_count);
  ++a.queued;
  set_flg(a.flag, full_bit(j));
}

void grow_end(AInst& a) {
  if (a.pos <= a.end) return;
  if (a.align <= 1) {
    a.end = a.pos;
  } else {
    // The end moves in whole alignment steps and lands beyond pos: from end 0 with steps of 65536,
    // pos 100000 gives 131072.
    a.end += ((a.pos - a.end) / a.align + 1) * int64_t{a.align};
  }
}

// Copies into the ring and returns before the bytes are on the card, so a write error of the task
// shows up in a later call. The result is n or -1; it does not report a partial write.
int32_t str_aio_write(STREAM_CONTEXT* ctx, int32_t n, const void* src) {
  AInst* a = usable(ctx, MW_STREAM_ERR_WRITE);
  if (!a) return -1;
  if (n < 0 || a->access != ACCESS_WRITE) return -1;
  auto* in = static_cast<const uint8_t*>(src);
  uint32_t left = static_cast<uint32_t>(n);
  while (left > 0) {
    if (a->status >= 2) {
      post_line(MW_STREAM_ERR_WRITE, __LINE__);
      return -1;
    }
    const int j = a->widx;
    if (!take_buffer(*a, j)) {
      abandon(*a, ST_WRITE);
      post_line(MW_STREAM_ERR_WRITE, __LINE__);
      return -1;
    }
    ABuf& b = a->buf[j];
    // Bytes up to the next multiple of buf_size in the file. After a seek to 100000 with buffers
    // of 131072, the first buffer is handed over with 31072 bytes; those that follow then start on
    // a multiple.
    const uint32_t at_pos = a->buf_size - static_cast<uint32_t>(a->pos % a->buf_size);
    const uint32_t k = std::min({left, a->buf_size - b.fill, at_pos});
    std::memcpy(b.addr + b.fill, in, k);
    b.fill += k;
    b.file = a->file;
    a->pos += k;
    in += k;
    left -= k;
    grow_end(*a);
    if (b.fill == a->buf_size || a->pos % a->buf_size == 0) {
      if (b.fill != a->buf_size)
        printk("%s(%d) : flush!! pos=%llu, len=%d", "str_aio_write", __LINE__,
               static_cast<unsigned long long>(a->pos), static_cast<int>(b.fill));
      hand_over(*a, j);
    } else {
      // Not full yet: the buffer goes back with its bytes, and the next write takes it again and
      // appends at fill.
      set_flg(a->flag, free_bit(j));
    }
  }
  a->since_count += static_cast<uint32_t>(n);
  // Small writes are gathered until they reach sync_write_size, then count as one; a single large
  // call also counts as one. The task compares the total with sync_write_count.
  if (a->counted < a->sync_write_count && a->since_count >= a->sync_write_size) {
    ++a->counted;
    a->since_count = 0;
  }
  return n;
}

// Returns fewer than n bytes only at the end of the file. On a failure the result is -1, even if
// earlier rounds have already copied something.
int32_t str_aio_read(STREAM_CONTEXT* ctx, int32_t n, void* dst) {
  AInst* a = usable(ctx, MW_STREAM_ERR_READ);
  if (!a) return -1;
  if (n < 0 || a->access != ACCESS_READ) return -1;
  auto* out = static_cast<uint8_t*>(dst);
  uint32_t copied = 0;
  while (copied < static_cast<uint32_t>(n)) {
    if (a->status >= 2 || !a->in_use) {
      post_line(MW_STREAM_ERR_READ, __LINE__);
      return -1;
    }
    const int j = a->tidx;
    FLGPTN p = 0;
    // The full bit stays set while bytes remain, so the next call finds a partly read buffer again
    // without waiting.
    if (twai_flg(a->flag, full_bit(j), TWF_ANDW, &p, BUF_TMO) != E_OK || a->status >= 2) {
      post_line(MW_STREAM_ERR_READ, __LINE__);
      return -1;
    }
    ABuf& b = a->buf[j];
    const uint32_t k = std::min(static_cast<uint32_t>(n) - copied, b.fill);
    std::memcpy(out + copied, b.rp, k);
    b.rp += k;
    b.fill -= k;
    a->pos += k;
    copied += k;
    // The mark is saved and cleared before the free bit is set, since the task may refill the
    // buffer from that moment.
    if (b.fill == 0) {
      const bool eof = b.eof;
      b.eof = 0;
      clr_flg(a->flag, ~full_bit(j));
      set_flg(a->flag, free_bit(j));
      a->tidx = static_cast<uint8_t>((a->tidx + 1) % a->buf_count);
      if (eof) break;
    }
  }
  return static_cast<int32_t>(copied);
}

// Read mode: the read-ahead stops between buffers; the target is found in the buffers when it
// can be, else the file is repositioned and the buffers refilled.
int64_t read_seek(AInst& a, int64_t offset, int32_t origin) {
  clr_flg(a.flag, ~OPEN);
  FLGPTN p = 0;
  // Once IDLE is seen with OPEN cleared, the task touches neither the buffers nor the file
  // position, and both may be changed below.
  twai_flg(a.flag, IDLE, TWF_ANDW, &p, BUF_TMO);
  int64_t base = 0;
  if (origin == 1) base = a.pos;
  if (origin == 2) base = cfs_getlen(a.file);
  const int64_t target = static_cast<uint32_t>(base + offset);
  uint64_t buffered = 0;
  for (uint32_t j = 0; j < a.buf_count; ++j) buffered += a.buf[j].fill;
  ABuf& cur = a.buf[a.tidx];
  const int64_t read_here = cur.rp - cur.addr;
  int64_t rc = 0;
  // Ahead, but already buffered. At pos 1000 with 500 and 1000 bytes left in two buffers, target
  // 1700 gives back the first, moves pos to 1500 and skips 200 bytes in the second. No file access
  // is needed.
  if (target > a.pos && target < a.pos + static_cast<int64_t>(buffered)) {  // (a)
    while (a.pos + a.buf[a.tidx].fill < target) {
      ABuf& b = a.buf[a.tidx];
      a.pos += b.fill;
      b.fill = 0;
      b.eof = 0;
      clr_flg(a.flag, ~full_bit(a.tidx));
      set_flg(a.flag, free_bit(a.tidx));
      a.tidx = static_cast<uint8_t>((a.tidx + 1) % a.buf_count);
    }
    ABuf& b = a.buf[a.tidx];
    const auto skip = static_cast<uint32_t>(target - a.pos);
    b.rp += skip;
    b.fill -= skip;
    a.pos = target;
  } else if (target == a.pos) {                                // (b)
  } else if (target < a.pos && target >= a.pos - read_here) {  // (c)
    // Bytes behind rp are still in the current buffer, so stepping back just makes them readable
    // again.
    const auto back = static_cast<uint32_t>(a.pos - target);
    cur.rp -= back;
    cur.fill += back;
    a.pos = target;
  } else {  // (d)
    rc = cfs_fseek(a.file, target, 0);
    a.pos = cfs_ftell(a.file);
    for (uint32_t j = 0; j < a.buf_count; ++j) {
      ABuf& b = a.buf[j];
      b.fill = 0;
      b.eof = 0;
      b.rp = b.addr;
    }
    FLGPTN frees = 0, fulls = 0;
    for (uint32_t j = 0; j < a.buf_count; ++j) {
      frees |= free_bit(static_cast<int>(j));
      fulls |= full_bit(static_cast<int>(j));
    }
    clr_flg(a.flag, ~fulls);
    set_flg(a.flag, frees);
    // The task goes on filling at widx, so the user has to start there as well; otherwise the data
    // would be read in the wrong ring order.
    a.tidx = a.widx;
  }
  // The read-ahead goes on also at the end of the file: a read there finds its end mark.
  set_flg(a.flag, OPEN);
  return rc < 0 ? -1 : rc;
}

// Write mode: the seek is handed to the task in the buffer that receives the next bytes.
int64_t write_seek(AInst& a, int64_t offset, int32_t origin) {
  if (origin == 2 && a.align > 1) {
    printk("%s: Don't support this command.", "str_async_io_task_write");
    a.status = static_cast<uint8_t>((a.status & ~ST_OPEN) | ST_SEEK);
    post_line(MW_STREAM_ERR_UNSUPPORTED, __LINE__);
    return -1;
  }
  int64_t target = offset;
  if (origin == 1) target = a.pos + offset;
  // From the end the writes reach, buffered bytes included.
  if (origin == 2) target = a.end + offset;
  // A target before the start is refused without harm: the instance stays open and pos is
  // unchanged.
  if (target < 0) {
    post_line(MW_STREAM_ERR_SEEK, __LINE__);
    return -1;
  }
  int j = a.widx;
  if (!take_buffer(a, j)) {
    abandon(a, ST_SEEK);
    post_line(MW_STREAM_ERR_SEEK, __LINE__);
    return -1;
  }
  // Bytes already collected belong to the old position, so they are sent off first and the next
  // buffer carries the seek. If the buffer is empty, a second seek in a row simply replaces the
  // first.
  if (a.buf[j].fill > 0) {
    hand_over(a, j);
    j = a.widx;
    if (!take_buffer(a, j)) {
      abandon(a, ST_SEEK);
      post_line(MW_STREAM_ERR_SEEK, __LINE__);
      return -1;
    }
  }
  ABuf& b = a.buf[j];
  b.seek_pending = 1;
  b.seek_to = target;
  b.file = a.file;
  a.pos = target;
  grow_end(a);
  set_flg(a.flag, free_bit(j));
  return 0;
}

int64_t str_aio_seek(STREAM_CONTEXT* ctx, int64_t offset, int32_t origin) {
  AInst* a = usable(ctx, MW_STREAM_ERR_SEEK);
  if (!a) return -1;
  if (origin < 0 || origin > 2) {
    post_line(MW_STREAM_ERR_UNSUPPORTED, __LINE__);
    return -1;
  }
  return a->access == ACCESS_READ ? read_seek(*a, offset, origin) : write_seek(*a, offset, origin);
}

int32_t str_aio_eos(STREAM_CONTEXT* ctx) {
  AInst* a = inst_of(ctx);
  if (!a || a->file < 0) {
    post_line(MW_STREAM_ERR_OPEN, __LINE__);
    return -1;
  }
  if (a->access == ACCESS_READ) {
    const ABuf& b = a->buf[a->tidx];
    // True when the current buffer is an empty one with the end mark, or when the position has
    // reached the file's length.
    return b.fill == 0 && b.eof ? 1 : (a->pos >= cfs_getlen(a->file) ? 1 : 0);
  }
  return cfs_eof(a->file);
}

// The user's position: buffered bytes that the task has yet to write are included, and bytes read
// ahead but not taken are not.
int64_t str_aio_tell(STREAM_CONTEXT* ctx) {
  AInst* a = inst_of(ctx);
  if (!a || a->file < 0) {
    post_line(MW_STREAM_ERR_OPEN, __LINE__);
    return -1;
  }
  return a->pos;
}

// For reading, the size found at open. For writing, the furthest position reached, counting
// buffered bytes and rounded up in alignment steps when an alignment is set.
int64_t str_aio_length(STREAM_CONTEXT* ctx) {
  AInst* a = inst_of(ctx);
  if (!a || a->file < 0) {
    post_line(MW_STREAM_ERR_OPEN, __LINE__);
    return -1;
  }
  return a->end;
}

// Gives -1 without a context and 0 for a context with no instance; otherwise ST_OPEN or the bit of
// the operation that failed.
int32_t str_aio_status(STREAM_CONTEXT* ctx) {
  if (!ctx) return -1;
  AInst* a = inst_of(ctx);
  return a ? a->status : 0;
}

// Needs the stream mutex. A failed instance is freed or left for the task to free, a reader is
// closed here, and a writer is closed by the task. For a writer, 0 means just that the close is
// queued; MW_STREAM_EV_CLOSED tells that it is done.
int32_t close_locked(STREAM_CONTEXT* ctx) {
  if (!ctx) return STREAM_POST(MW_STREAM_ERR_NULL_CTX);
  AInst* a = inst_of(ctx);
  if (!a || !a->in_use) return STREAM_POST(MW_STREAM_ERR_NOT_OPEN);
  if (a->status >= 2) {
    // A failed instance: free once the task has let go of it.
    if (a->released || a->file < 0) {
      free_instance(*a);
    } else {
      a->close_asked = 1;
    }
    return 0;
  }
  if (a->access != ACCESS_WRITE) {
    clr_flg(a->flag, ~OPEN);
    FLGPTN p = 0;
    twai_flg(a->flag, IDLE, TWF_ANDW, &p, BUF_TMO);
    const int rc = cfs_fclose(a->file);
    a->file = -1;
    rearm_all(*a);
    spare_put(*a);
    free_instance(*a);
    if (rc != 0) return STREAM_POST(MW_STREAM_ERR_CLOSE);
    mw_post_event(MW_STREAM_EV_CLOSED);
    return 0;
  }
  const int j = a->widx;
  if (!take_buffer(*a, j)) {
    abandon(*a, ST_WRITE);
    a->close_asked = 1;
    return STREAM_POST(MW_STREAM_ERR_CLOSE);
  }
  ABuf& b = a->buf[j];
  b.close_pending = 1;
  b.file = a->file;
  // open_locked accepts a context whose instance is still closing only with pos at 0.
  a->pos = 0;
  a->closing = 1;
  hand_over(*a, j);
  return 0;
}

int32_t str_aio_close(STREAM_CONTEXT* ctx) {
  MtxLock lock(as.mtx);
  return close_locked(ctx);
}

// Waits, the stream mutex let go meanwhile, until the instance writing `path` (null: every
// instance) has finished closing.
bool busy(const AInst& a) { return a.in_use && !(a.status >= 2 && a.released); }

int32_t flush_wait(const char16_t* path) {
  for (;;) {
    bool waiting = false;
    for (uint8_t i = 0; i < as.count; ++i) {
      const AInst& a = as.table[i];
      if (!busy(a)) continue;
      if (!path ||
          std::char_traits<char16_t>::compare(a.path, path, wlen(path, PATH_UNITS) + 1) == 0)
        waiting = true;
    }
    if (!waiting) return 0;
    // The task needs this mutex to free the instance; holding it here would keep the wait from
    // ending.
    unl_mtx(as.mtx);
    dly_tsk(1);
    if (loc_mtx(as.mtx) != E_OK) return -1;
  }
}

// Called with the stream mutex held. It finds an instance, its buffer area and its task, resets
// the state, opens the file and lets the task go last. The mutex is let go while waiting for a
// closing instance or a new task.
int32_t open_locked(STREAM_CONTEXT* ctx, const char16_t* path, const char16_t* mode) {
  if (!ctx) return STREAM_POST(MW_STREAM_ERR_NULL_CTX);
  AInst* a = inst_of(ctx);
  if (a && a->in_use && a->closing) {
    // The context's instance is still closing: reused once its task has finished.
    if (a->pos != 0) return STREAM_POST(MW_STREAM_ERR_OPEN);
    while (a->in_use) {
      unl_mtx(as.mtx);
      dly_tsk(1);
      if (loc_mtx(as.mtx) != E_OK) return -1;
    }
    a->reserved = 1;  // taken again below, before anyone else
  } else if (a && a->in_use) {
    return STREAM_POST(MW_STREAM_ERR_OPEN);
  }
  a = inst_of(ctx);
  // A reserved instance keeps the settings made through its context since the reservation, among
  // them the buffer count and size.
  if (a && a->reserved && !a->in_use) {
    a->in_use = 1;
  } else {
    a = nullptr;
    for (uint8_t i = 0; i < as.count; ++i) {
      AInst& c = as.table[i];
      if (!c.in_use && !c.reserved) {
        a = &c;
        c.in_use = 1;
        c.index = i;
        break;
      }
    }
    // A context still bound to its closed instance takes that one again first.
    if (!a) return STREAM_POST(MW_STREAM_ERR_NO_INSTANCE);
  }
  a->abandoned = 0;
  a->released = 0;
  a->close_asked = 0;
  auto fail = [&](unsigned line) {
    spare_put(*a);
    free_instance(*a);
    post_line(MW_STREAM_ERR_OPEN, line);
    return -1;
  };
  if (a->buf_count > MAX_BUFS || a->buf_count == 0) return fail(__LINE__);
  if (!a->alloc && !area_setup(*a)) return fail(__LINE__);
  a->buf_size = a->area_size / a->buf_count;
  // Makes the buffers a multiple of 128 KiB by using fewer of them. An area of 384 KiB with 8
  // buffers goes through 4 and 2 to a single one of 384 KiB; 512 KiB with 8 becomes 4 of 128 KiB.
  while (a->buf_count > 1 && a->buf_size % AREA_ALIGN != 0) {
    a->buf_count /= 2;
    a->buf_size = a->area_size / a->buf_count;
  }
  // Flag and task are made at the instance's first open and then kept. The wait below ensures that
  // IDLE has been set once before anyone waits for it; in_use is already set, so nobody takes the
  // instance meanwhile.
  if (!a->task) {
    const T_CFLG cflg{TA_WMUL, 0};
    const ER_ID flag = acre_flg(&cflg);
    if (flag <= 0) return fail(__LINE__);
    a->flag = flag;
    a->started = 0;
    const T_CTSK ctsk{TA_HLNG | TA_ACT, reinterpret_cast<VP_INT>(a),
                      async_io_task,    TASK_PRI,
                      sizeof a->stack,  a->stack};
    const ER_ID task = acre_tsk(&ctsk);
    if (task <= 0) return fail(__LINE__);
    a->task = task;
    set_tsk_name(task, "Async File IO Manager");
    ffuc_set_task(task, FFUC_ALWAYS);
    while (!a->started) {
      unl_mtx(as.mtx);
      dly_tsk(1);
      loc_mtx(as.mtx);
    }
  }
  for (int j = 0; j < MAX_BUFS; ++j) {
    a->buf[j] = ABuf{};
    a->buf[j].addr = a->base + static_cast<size_t>(j) * a->buf_size;
    a->buf[j].rp = a->buf[j].addr;
    if (static_cast<uint32_t>(j) >= a->buf_count) a->buf[j].addr = nullptr;
  }
  a->file = -1;
  a->status = 1;
  a->queued = 0;
  a->pos = a->end = 0;
  a->widx = a->tidx = 0;
  // These two keep a value set on the instance earlier. The settings below are overwritten with
  // the defaults, so changes to them for one stream have to follow the open.
  if (!a->sync_bytes) a->sync_bytes = as.sync_bytes;
  if (!a->sync_write_count) a->sync_write_count = as.sync_write_count;
  a->sync_write_size = as.sync_write_size;
  a->speed_watch = as.speed_watch;
  a->min_io = as.min_io;
  a->min_speed = as.min_speed;
  a->sync_enable = as.sync_enable;
  a->speed_on = as.speed_on;
  a->counted = a->since_count = a->since_sync = 0;
  a->timed_bytes = a->timed_ms = 0;
  a->samples = 0;
  // Roughly the number of buffers filled at the peak rate during slow_time. With the defaults and
  // buffers of 131072 bytes it is 11 * 2 = 22; for buffers more than twice the peak rate it is 0,
  // and the first slow average is reported.
  a->slow_tol = static_cast<uint16_t>((as.peak_rate + a->buf_size / 2) / a->buf_size *
                                      ((as.slow_time + 500) / 1000));
  a->skip = as.skip;
  a->slow_reported = 0;
  a->slow_count = 0;
  a->align = as.align;
  const size_t n = wlen(path, PATH_UNITS - 1);
  std::copy(path, path + n, a->path);
  a->path[n] = 0;
  ctx->instance = a;
  rearm_all(*a);
  // Writing is "w" alone or a mode starting with "a+" or "r+". Any other mode, null included,
  // opens for reading.
  const bool writing = mode && ((mode[0] == u'w' && mode[1] == 0) ||
                                ((mode[0] == u'a' || mode[0] == u'r') && mode[1] == u'+'));
  if (writing) {
    a->access = ACCESS_WRITE;
    a->file = cfs_fopen(path, mode);
    if (a->file >= 0 && mode[0] != u'w') a->end = static_cast<int64_t>(mw_get_file_size(path));
  } else {
    a->access = ACCESS_READ;
    a->file = cfs_fopen(path, u"r");
    if (a->file >= 0) a->end = static_cast<int64_t>(mw_get_file_size(path));
  }
  if (a->file < 0) {
    printk_lvl(MOD_STREAM, 1, 0, "%s:failed at line %u,param=%u", __FILE__, __LINE__,
               static_cast<unsigned>(ff_errnum()));
    a->file = -1;
    ctx->instance = nullptr;
    return fail(__LINE__);
  }
  if (a->align > 1 && writing) cfs_set_alignment(a->file, a->align);
  if (a->speed_watch) {
    const int drive = path_drive(path);
    scm_iostat_enable(drive, 0);
    scm_iostat_enable(drive, 1);
  }
  // Last, because the task may use the file, the access mode and the buffers from here on.
  set_flg(a->flag, OPEN);
  return 0;
}

int32_t str_aio_open(STREAM_CONTEXT* ctx, const char16_t* path, const char16_t* mode) {
  MtxLock lock(as.mtx);
  if (!as.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  return open_locked(ctx, path, mode);
}

// Clusters are inserted with the file closed: the stream is closed, waited for and opened again as
// "r+". Path and settings are copied first, because the instance may be freed and reused, and
// opening resets most of them.
int32_t cluster_insert(STREAM_CONTEXT* ctx, const STREAM_CLUSTER_INSERT* rec) {
  AInst* a = inst_of(ctx);
  if (!ctx || !a || !a->in_use || !rec) return STREAM_POST(MW_STREAM_ERR_NOT_OPEN);
  const AInst copy_settings = *a;
  char16_t path[PATH_UNITS];
  std::memcpy(path, a->path, sizeof path);
  if (close_locked(ctx) != 0) return -1;
  // The close above may have been merely queued; the file must be finished before its clusters are
  // changed.
  if (flush_wait(path) != 0) return -1;
  const int rc = ff_cinsert(reinterpret_cast<const char*>(path), rec->first, rec->count);
  if (rc < 0 || static_cast<int16_t>(rc) != static_cast<int16_t>(rec->count)) {
    STREAM_FAIL();
    return -1;
  }
  // The closed instance is taken again with the settings it had.
  ctx->instance = nullptr;
  if (open_locked(ctx, path, u"r+") != 0) return -1;
  AInst* n = inst_of(ctx);
  n->sync_write_size = copy_settings.sync_write_size;
  n->sync_write_count = copy_settings.sync_write_count;
  n->sync_bytes = copy_settings.sync_bytes;
  n->speed_watch = copy_settings.speed_watch;
  n->min_io = copy_settings.min_io;
  n->min_speed = copy_settings.min_speed;
  n->skip = copy_settings.skip;
  n->sync_enable = copy_settings.sync_enable;
  n->align = copy_settings.align;
  if (rec->first != 0) {
    const int drive = path_drive(path);
    const int32_t cl = drive < 0 ? -1 : mw_get_cluster_size(static_cast<uint32_t>('A' + drive));
    // Continues at the inserted space: first 10 with clusters of 65536 bytes seeks to 655360.
    if (cl <= 0 || write_seek(*n, int64_t{rec->first} * cl, 0) != 0) {
      STREAM_FAIL();
      return -1;
    }
  }
  return static_cast<int32_t>(rec->count);
}

// ---- registration, parameters and special commands ----

// The two tables, 32-byte aligned (the instances hold 64-bit fields); false when either cannot
// be had (nothing is then kept).
bool take_tables() {
  void* table = nullptr;
  void* spare = nullptr;
  if (get_mpl_align_buf(&table, &as.table_raw, as.count * sizeof(AInst), 32, as.pool) != 0)
    return false;
  if (get_mpl_align_buf(&spare, &as.spare_raw, as.count * sizeof(Spare), 32, as.pool) != 0) {
    rel_mpl_align_buf(as.table_raw, as.pool);
    as.table_raw = nullptr;
    return false;
  }
  as.table = static_cast<AInst*>(table);
  as.spare = static_cast<Spare*>(spare);
  for (uint8_t i = 0; i < as.count; ++i) {
    as.table[i] = AInst{};
    // Not 0, because a file number of 0 counts as open here.
    as.table[i].file = -1;
    as.table[i].index = i;
    as.spare[i] = Spare{};
  }
  return true;
}

void give_tables() {
  if (as.table_raw) rel_mpl_align_buf(as.table_raw, as.pool);
  if (as.spare_raw) rel_mpl_align_buf(as.spare_raw, as.pool);
  as.table_raw = as.spare_raw = nullptr;
  as.table = nullptr;
  as.spare = nullptr;
}

int32_t str_aio_init() {
  ensure_defaults();
  as.pool = mw_get_mpl_id(2);
  if (as.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  as.mtx = make_mutex();
  if (!as.mtx) return STREAM_POST(MW_STREAM_ERR_MUTEX);
  if (!take_tables()) return STREAM_POST(MW_STREAM_ERR_ALLOC);
  as.inited = 1;
  return 0;
}

int32_t str_empty() { return 0; }

// The value must be a multiple of the drive's cluster size. 0 passes and means no alignment; a
// drive without a known cluster size is refused.
int32_t check_alignment(uint32_t v, int drive) {
  const int32_t cl = drive < 0 ? -1 : mw_get_cluster_size(static_cast<uint32_t>('A' + drive));
  if (cl <= 0) return -1;
  if (v % static_cast<uint32_t>(cl) != 0) {
    printk("%s(MW_STREAM_WR_ALIGNMENT): This is not cluster_size alignment.(size=%d)",
           "str_aio_set", static_cast<int>(v));
    return -1;
  }
  return 0;
}

// Without a context the shared defaults change, which takes effect at later opens; with one, the
// bound instance changes directly.
int32_t str_aio_set(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t value) {
  ensure_defaults();
  MtxLock lock(as.mtx);
  const auto v = static_cast<uint32_t>(value);
  if (!ctx) {
    switch (id) {
      case MW_STREAM_SYNC_ENABLE: as.sync_enable = static_cast<uint8_t>(v); return 0;
      case MW_STREAM_SYNC_WRITE_SIZE: as.sync_write_size = v; return 0;
      case MW_STREAM_SYNC_WRITE_COUNT: as.sync_write_count = v; return 0;
      case MW_STREAM_SYNC_BYTES: as.sync_bytes = v; return 0;
      case MW_STREAM_SPEED_WATCH: as.speed_watch = static_cast<uint8_t>(v); return 0;
      case MW_STREAM_SPEED_MIN_IO: as.min_io = v; return 0;
      case MW_STREAM_SPEED_SKIP: as.skip = static_cast<uint8_t>(v); return 0;
      case MW_STREAM_SPARE_VALUE: as.spare_value = v; return 0;
      case MW_STREAM_SLOW_TIME: as.slow_time = v; return 0;
      case MW_STREAM_ATTR_SET: as.attr = v; return 0;
      // Built from the byte rate in force now. Set the bit rate first: a later change of it does
      // not move min_speed.
      case MW_STREAM_SPEED_MARGIN: as.min_speed = as.byte_rate + v; return 0;
      case MW_STREAM_BITRATE: as.byte_rate = v >> 3; return 0;
      case MW_STREAM_PEAK_BITRATE: as.peak_rate = v >> 3; return 0;
      case MW_STREAM_WR_ALIGNMENT:
        if (check_alignment(v, mw_get_root_drive()) != 0) return -1;
        as.align = v;
        return 0;
      case MW_STREAM_INSTANCE_NUM: {
        if (v == as.count || v == 0) return -1;
        // The table is replaced as a whole, and a task works on its own entry in it. Once an
        // instance has had a task, the number of instances is therefore fixed.
        for (uint8_t i = 0; as.table && i < as.count; ++i)
          if (as.table[i].in_use || as.table[i].task) return -1;
        give_tables();
        as.count = static_cast<uint8_t>(v);
        if (!take_tables()) {
          STREAM_FAIL();
          return -1;
        }
        return 0;
      }
      case MW_STREAM_BUF_NUM:
      case MW_STREAM_BUF_SIZE:
        for (uint8_t i = 0; as.table && i < as.count; ++i) {
          AInst& a = as.table[i];
          // An instance that holds an area keeps its layout, since its buffers are cut from that
          // size and count.
          if (a.alloc) continue;
          if (id == MW_STREAM_BUF_NUM) a.buf_count = v;
          else a.area_size = v;
        }
        return 0;
      default: return STREAM_POST(MW_STREAM_ERR_PARAM);
    }
  }
  AInst* a = inst_of(ctx);
  if (!a) return STREAM_POST(MW_STREAM_ERR_NOT_OPEN);
  switch (id) {
    case MW_STREAM_SYNC_ENABLE: a->sync_enable = static_cast<uint8_t>(v); return 0;
    case MW_STREAM_SYNC_WRITE_SIZE: a->sync_write_size = v; return 0;
    case MW_STREAM_SYNC_WRITE_COUNT: a->sync_write_count = v; return 0;
    case MW_STREAM_SYNC_BYTES: a->sync_bytes = v; return 0;
    case MW_STREAM_SPEED_WATCH: a->speed_watch = static_cast<uint8_t>(v); return 0;
    case MW_STREAM_SPEED_MIN_IO: a->min_io = v; return 0;
    case MW_STREAM_SPEED_MARGIN: a->min_speed = as.byte_rate + v; return 0;
    case MW_STREAM_SPEED_SKIP: a->skip = static_cast<uint8_t>(v); return 0;
    case MW_STREAM_WR_ALIGNMENT:
      if (check_alignment(v, path_drive(a->path)) != 0) return -1;
      a->align = v;
      return a->file >= 0 ? cfs_set_alignment(a->file, v) : 0;
    case MW_STREAM_BUF_NUM: a->buf_count = v; return 0;
    case MW_STREAM_BUF_SIZE: a->area_size = v; return 0;
    default: return STREAM_POST(MW_STREAM_ERR_PARAM);
  }
}

int32_t str_aio_get(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t* out) {
  ensure_defaults();
  MtxLock lock(as.mtx);
  uintptr_t v = 0;
  if (!ctx) {
    switch (id) {
      case MW_STREAM_SYNC_WRITE_SIZE: v = as.sync_write_size; break;
      case MW_STREAM_SYNC_WRITE_COUNT: v = as.sync_write_count; break;
      case MW_STREAM_SYNC_BYTES: v = as.sync_bytes; break;
      case MW_STREAM_SPEED_WATCH: v = as.speed_watch; break;
      case MW_STREAM_SPEED_MIN_IO: v = as.min_io; break;
      case MW_STREAM_SPEED_MARGIN: v = as.min_speed; break;
      case MW_STREAM_INSTANCE_NUM: v = as.count; break;
      case MW_STREAM_SPARE_VALUE: v = as.spare_value; break;
      case MW_STREAM_ATTR: v = as.attr; break;
      case MW_STREAM_WR_ALIGNMENT: v = as.align; break;
      default: return STREAM_POST(MW_STREAM_ERR_PARAM);
    }
  } else {
    AInst* a = inst_of(ctx);
    if (!a) return STREAM_POST(MW_STREAM_ERR_NOT_OPEN);
    switch (id) {
      case MW_STREAM_MEM_SIZE: v = a->area_size; break;
      case MW_STREAM_MEM_ADDR: v = reinterpret_cast<uintptr_t>(a->base); break;
      case MW_STREAM_BUF_COUNT: v = a->buf_count; break;
      case MW_STREAM_SYNC_WRITE_SIZE: v = a->sync_write_size; break;
      case MW_STREAM_SYNC_WRITE_COUNT: v = a->sync_write_count; break;
      case MW_STREAM_SYNC_BYTES: v = a->sync_bytes; break;
      case MW_STREAM_SPEED_WATCH: v = a->speed_watch; break;
      case MW_STREAM_SPEED_MIN_IO: v = a->min_io; break;
      case MW_STREAM_SPEED_MARGIN: v = a->min_speed; break;
      case MW_STREAM_WR_ALIGNMENT: v = a->align; break;
      // The size of one buffer, whereas setting the same id gives the size of the whole area;
      // MW_STREAM_MEM_SIZE reads that one back.
      case MW_STREAM_BUF_SIZE: v = a->buf_size; break;
      case MW_STREAM_OBSOLETE: printk("%s: This command is obsolete.", "str_aio_get"); return -1;
      default: return STREAM_POST(MW_STREAM_ERR_PARAM);
    }
  }
  if (out) *out = v;
  return 0;
}

// A buffer keeps its fill until the task has written it, so queued buffers and the one being
// filled both count. For a reader the sum is what has been read ahead and not taken.
uint32_t unsaved_of(const AInst& a) {
  if (!a.in_use) return 0;
  uint32_t sum = 0;
  for (uint32_t j = 0; j < a.buf_count && j < MAX_BUFS; ++j) sum += a.buf[j].fill;
  return sum;
}

int32_t str_aio_func(uint32_t cmd, uintptr_t arg, uintptr_t arg2) {
  if (!as.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  MtxLock lock(as.mtx);
  auto* ctx = reinterpret_cast<STREAM_CONTEXT*>(arg);
  switch (cmd) {
    case MW_STREAM_SPEED_ON:
    case MW_STREAM_SPEED_OFF: {
      const uint8_t on = cmd == MW_STREAM_SPEED_ON;
      if (!ctx) {
        as.speed_on = on;
        return 0;
      }
      AInst* a = inst_of(ctx);
      if (!a) return STREAM_POST(MW_STREAM_ERR_NOT_OPEN);
      a->speed_on = on;
      if (on) a->slow_count = 0;
      return 0;
    }
    case MW_STREAM_FLUSH: return flush_wait(reinterpret_cast<const char16_t*>(arg));
    // Returns unused areas to the pool; those held by instances stay. Lowering allocs lets
    // area_setup take fresh ones again. A failed release is reported and the remaining slots are
    // still tried.
    case MW_STREAM_FREE_SPARE: {
      int32_t rc = 0;
      for (uint8_t i = 0; i < as.count; ++i) {
        Spare& s = as.spare[i];
        if (!s.alloc) continue;
        if (rel_mpl_align_buf(s.alloc, as.pool) != 0) {
          post_line(MW_STREAM_ERR_UNSUPPORTED, __LINE__);
          rc = -1;
          continue;
        }
        s = Spare{};
        if (as.allocs) --as.allocs;
      }
      return rc;
    }
    case MW_STREAM_UNSAVED: {
      // Here arg is the instance itself, not a context; 0 asks for the sum over the table.
      if (arg) return static_cast<int32_t>(unsaved_of(*reinterpret_cast<const AInst*>(arg)));
      uint32_t sum = 0;
      for (uint8_t i = 0; i < as.count; ++i) sum += unsaved_of(as.table[i]);
      return static_cast<int32_t>(sum);
    }
    // Binds a free instance to the context without opening it, so that settings can be made
    // through the context before the open.
    case MW_STREAM_RESERVE: {
      if (!ctx) return STREAM_POST(MW_STREAM_ERR_NULL_CTX);
      for (uint8_t i = 0; i < as.count; ++i) {
        AInst& a = as.table[i];
        if (a.in_use || a.reserved) continue;
        a.reserved = 1;
        a.index = i;
        ctx->instance = &a;
        return 0;
      }
      return STREAM_POST(MW_STREAM_ERR_NO_INSTANCE);
    }
    case MW_STREAM_UNRESERVE: {
      AInst* a = inst_of(ctx);
      if (!a) return STREAM_POST(MW_STREAM_ERR_NOT_OPEN);
      a->reserved = 0;
      return 0;
    }
    case MW_STREAM_CLUSTER_INSERT:
      return cluster_insert(ctx, reinterpret_cast<const STREAM_CLUSTER_INSERT*>(arg2));
    case MW_STREAM_FRAME_INFO:
    case 0xB2001016:
    case 0xB2001017: return 0;
    default: return STREAM_POST(MW_STREAM_ERR_UNSUPPORTED);
  }
}

}  // namespace

// The instance currently bound to a context: its task, for tests and diagnostics.
ID mw_async_stream_task(const STREAM_CONTEXT* ctx) {
  const auto* a = static_cast<const AInst*>(ctx ? ctx->instance : nullptr);
  return a ? a->task : 0;
}

// The entries are matched by position, so their order must follow the members of STREAM_DESC. The
// two str_empty entries have nothing to do here and answer 0.
const STREAM_DESC mw_async_stream = {
    str_aio_init,  str_empty,      str_empty,    str_aio_set,   str_aio_get,
    str_aio_func,  str_aio_status, str_aio_open, str_aio_close, str_aio_read,
    str_aio_write, str_aio_seek,   str_aio_eos,  str_aio_tell,  str_aio_length,
};
