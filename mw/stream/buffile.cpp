// The BUFFER IO stream: small writes are gathered in a memory buffer and the file sees whole
// buffers, through the file API; reads go to the file directly. The sync policy and the watch of
// the card's write speed are those of the file stream. Buffers of closed files wait in a small
// pool for the next open. Two instances.
#include <algorithm>
#include <cstring>

#include "ff.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "stream_priv.h"
#include "system.h"

namespace {

using namespace mw::stream;

// Status bits.
constexpr uint8_t ST_OPEN = 1, ST_SEEK_FAIL = 2, ST_WRITE_FAIL = 4, ST_READ_FAIL = 8;

// One open file. Its entry lives in bs.table, and an all-zero entry is a free one: open claims it
// by setting in_use, and close or a failed open releases it by writing a fresh BufInst over it.
// The sync and speed limits are copied from bs at open, so one stream can then be tuned without
// touching the others.
struct BufInst {
  uint8_t index, in_use, sync_enable, speed_watch;
  FF_FILE* file;
  int64_t size_at_open;
  // alloc is the pointer the heap wants back on release, while base is the aligned address inside
  // that block where data goes. They can differ, so base must never be passed to the release call.
  void* alloc;
  uint8_t* base;
  // The size really obtained, which may be larger or smaller than the configured bs.buf_size when
  // a spare was reused or the heap was short.
  uint32_t capacity;
  // Bytes from base up to base + fill wait for the file. fill never exceeds capacity, and it
  // returns to 0 whenever drain runs.
  uint32_t fill;
  // counted is the number of buffer hand-overs and since_sync the number of bytes accepted since
  // the last sync. Whichever reaches its limit first triggers the next sync, and both restart
  // together.
  uint32_t counted;
  uint32_t since_sync;
  uint32_t sync_write_size, sync_write_count, sync_bytes;
  uint32_t min_io, min_speed;
  uint64_t timed_bytes, timed_ms;
  // samples counts the transfers in the running measurement, skip those still to be ignored before
  // the next one. slow_reported stays set until the entry is cleared, so the slow event is posted
  // at most once per open.
  uint8_t samples, skip, slow_reported;
  uint8_t status;
  // slow_count is the run of slow measurements in a row. The event needs it to go above slow_tol,
  // not just reach it.
  uint16_t slow_tol, slow_count;
};

// A buffer of a closed file, kept for the next open.
struct Spare {
  // An entry with a null alloc is empty. The other two fields mean nothing then.
  uint32_t size;
  void* alloc;
  uint8_t* base;
};

// State shared by all instances: the settings for coming opens, the instance table and the pool of
// spares. table and pool both have count entries, so count must not change once they exist.
struct BufImpl {
  uint8_t inited;
  uint8_t count;
  // Guards the settings, the table and the pool. Read, write and seek do not take it, so calls on
  // one context must not overlap each other or its close.
  ID mtx;
  BufInst* table;
  uint32_t sync_write_size, sync_write_count, sync_bytes;
  uint8_t sync_enable, speed_watch, samples, skip;
  uint32_t min_io, min_speed, byte_rate, peak_rate, slow_time;
  uint32_t align;
  uint32_t buf_size;
  // Buffers now taken from the heap, whether in an open instance or waiting in the pool. Moving
  // one between the two leaves the number alone; only allocation and release change it.
  uint8_t allocs;
  Spare* pool;
  uint32_t attr;
  uint8_t defaults_set;
  ID heap;
  // The raw pointers are what the heap gets back; table_raw is needed when the pool allocation
  // fails after the table's succeeded.
  void* table_raw;
  void* pool_raw;
};
BufImpl bs;
FW_BSS(bs);

// Runs at the head of init, set, get and open, because settings may be changed before init. The
// flag makes it a one-time step; without it, init would overwrite what the caller had already set.
void ensure_defaults() {
  if (bs.defaults_set) return;
  bs.defaults_set = 1;
  bs.count = 2;
  bs.sync_write_size = 128;
  bs.sync_write_count = 7680;
  bs.sync_bytes = 67108864;
  bs.sync_enable = 1;
  bs.speed_watch = 1;
  bs.samples = 1;
  bs.skip = 3;
  bs.min_io = 65536;
  bs.min_speed = 2621440;
  bs.byte_rate = 250000;
  bs.peak_rate = 1500000;
  bs.slow_time = 2000;
  bs.align = 1024;
  bs.buf_size = 0x80000;
  bs.attr = 0x00030301;
  bs.heap = mw_get_mpl_id(2);
}

// Null for a null context, for one without an instance, and for one whose entry has been released,
// since clearing the entry also clears in_use.
BufInst* inst_of(STREAM_CONTEXT* ctx) {
  auto* b = static_cast<BufInst*>(ctx ? ctx->instance : nullptr);
  return b && b->in_use ? b : nullptr;
}

// The instance of a data operation, or the operation's null-context line.
BufInst* usable(STREAM_CONTEXT* ctx, const char* where) {
  if (!ctx) {
    printk("QOVA BUFFER IO stream context is NULL in %s", where);
    mw_post_event(MW_STREAM_ERR_NULL_CTX);
    return nullptr;
  }
  BufInst* b = inst_of(ctx);
  if (!b) refuse("QOVA buffile io private_context of stream has NULL", MW_STREAM_ERR_NOT_OPEN);
  return b;
}

// Writes `n` bytes straight to the file; false, with the status and the event, when the file
// takes less.
bool put(BufInst& b, const uint8_t* p, uint32_t n, const char* line) {
  // An empty request succeeds without calling the file API, so draining an empty buffer is free
  // and cannot fail.
  if (n == 0 || ff_fwrite(p, 1, n, b.file) == n) return true;
  printk("%s", line);
  b.status |= ST_WRITE_FAIL;
  mw_post_event(MW_STREAM_ERR_WRITE);
  return false;
}

// Hands the file what the buffer holds. What a failed write held is lost with it: keeping it
// would write the part the file did take a second time.
bool drain(BufInst& b, const char* line) {
  const uint32_t n = b.fill;
  b.fill = 0;
  return put(b, b.base, n, line);
}

// Returns 0 when the transfer will not be measured. speed_watch repeats the same test and leaves
// before it would use that 0 as a time.
uint32_t start_time(const BufInst& b, uint32_t n, const char* line) {
  if (!b.speed_watch || n < b.min_io) return 0;
  SYSTIM t{};
  if (get_tim(&t) != E_OK) printk("%s", line);
  return t.ltime;
}

// One timed transfer of `n` bytes that began at `t0`.
void speed_watch(BufInst& b, uint32_t n, uint32_t t0) {
  if (!b.speed_watch || n < b.min_io) return;
  // The skipped transfers are counted down before the clock is read. With bs.skip at 3, three
  // large transfers are ignored, the fourth is measured, and the countdown is then loaded again.
  if (b.skip) {
    --b.skip;
    return;
  }
  const uint32_t elapsed = now_ms() - t0;
  // A transfer that took no time (a card without delays) says nothing about the card's speed,
  // and would divide by zero.
  if (elapsed == 0) return;
  b.timed_ms += elapsed;
  b.timed_bytes += n;
  ++b.samples;
  b.skip = bs.skip;
  if (b.samples < bs.samples) return;
  // timed_ms cannot be 0 here, because transfers of 0 ms were dropped above. With the default
  // limit of 2621440, 65536 bytes in 25 ms give exactly 2621440, which is not slow; in 26 ms they
  // give 2520615, which is.
  const uint64_t speed = b.timed_bytes * 1000 / b.timed_ms;
  if (speed < b.min_speed) {
    ++b.slow_count;
    if (b.slow_count > b.slow_tol && !b.slow_reported) {
      printk("QOVA bufIO: IO speed %d lower than %d (in byte/sec), count %d",
             static_cast<int>(speed), static_cast<int>(b.min_speed),
             static_cast<int>(b.slow_count));
      printk("QOVA bufIO: sent interrupt message");
      mw_post_event(MW_STREAM_EV_SLOW);
      b.slow_reported = 1;
    }
  } else {
    // One measurement at or above the limit ends the run, so scattered slow transfers never add up
    // to an event.
    b.slow_count = 0;
  }
  b.samples = 0;
  b.timed_bytes = b.timed_ms = 0;
}

// A failed query reads as 0 bytes free, which makes take_buffer prefer a spare and refuse a fresh
// allocation.
uint32_t largest_free() {
  T_RMPL r{};
  return ref_mpl(bs.heap, &r) == E_OK ? r.fblksz : 0;
}

// The buffer of a new open: a spare of the wanted size, else the largest spare (unless the heap
// has room for more buffers of the instance count), else a fresh one. False when none.
bool take_buffer(BufInst& b) {
  Spare* exact = nullptr;
  Spare* largest = nullptr;
  for (uint8_t i = 0; i < bs.count; ++i) {
    Spare& s = bs.pool[i];
    if (!s.alloc) continue;
    if (s.size == b.capacity && !exact) exact = &s;
    if (!largest || s.size > largest->size) largest = &s;
  }
  const uint32_t avail = largest_free();
  // A spare of another size is passed over only if fewer than count buffers exist and the heap,
  // less 2048 bytes, exceeds twice that spare. For a 262144 byte spare this means more than 526336
  // bytes free. The test avail > 2048 comes first to keep the unsigned subtraction from wrapping.
  Spare* take = exact;
  if (!take && largest &&
      !(bs.allocs < bs.count && avail > 2048 && avail - 2048 > 2 * uint64_t{largest->size}))
    take = largest;
  if (take) {
    // The instance takes on the size of the spare, whatever it asked for. Emptying the pool entry
    // afterwards hands over ownership, so no second open can pick the same block.
    b.capacity = take->size;
    b.alloc = take->alloc;
    b.base = take->base;
    *take = Spare{};
    return true;
  }
  if (b.capacity % bs.align != 0) {
    printk("QOVA BUFFERIO open: buf_size is not %ubytes aligned", bs.align);
    mw_post_event(MW_STREAM_ERR_OPEN);
    return false;
  }
  // The wanted size is halved until it fits together with the alignment slack and 2048 spare
  // bytes. With 300000 bytes free and alignment 1024, 524288 is too much, and 262144 fits because
  // 265216 bytes are needed.
  printk("QOVA BUFFER IO stream buffer mem size =%d and need_size =%d", static_cast<int>(avail),
         static_cast<int>(b.capacity));
  while (b.capacity && uint64_t{b.capacity} + bs.align + 2048 > avail) b.capacity /= 2;
  // Halving can break the alignment that held before: with 1024, a wanted 3072 may shrink to 1536,
  // which is refused here. Reaching 0 means that no size fits.
  if (b.capacity == 0 || b.capacity % bs.align != 0) {
    printk("QOVA bufIO open: buf_size is not %ubytes aligned", bs.align);
    mw_post_event(MW_STREAM_ERR_OPEN);
    return false;
  }
  void* blk = nullptr;
  // The extra bs.align bytes leave room to move base up to the next boundary and still have the
  // full capacity behind it.
  if (get_mpl_align_buf(&blk, &b.alloc, b.capacity + bs.align, 32, bs.heap) != 0 || !blk) {
    printk("QOVA BUFFERIO open: allocating buffer memory failed");
    mw_post_event(MW_STREAM_ERR_OPEN);
    b.alloc = nullptr;
    return false;
  }
  printk("QOVA BUFFER IO stream buffer mem allocate size = %d", static_cast<int>(b.capacity));
  const auto at = reinterpret_cast<uintptr_t>(blk);
  // Rounds up to a multiple of bs.align. With 1024, a block at 0x1020 gives base 0x1400, and a
  // block already on a boundary stays where it is.
  b.base = reinterpret_cast<uint8_t*>((at + bs.align - 1) / bs.align * bs.align);
  ++bs.allocs;
  return true;
}

// A closed file's buffer goes to the first empty spare entry; one that finds none (or finds the
// same buffer there already) goes back to the heap instead of being lost.
void give_back(BufInst& b) {
  // Nothing to do when the instance owns no buffer. Afterwards it owns none in any case, because
  // both pointers are cleared at the end.
  if (!b.alloc) return;
  Spare* slot = nullptr;
  bool there = false;
  for (uint8_t i = 0; i < bs.count; ++i) {
    if (bs.pool[i].alloc == b.alloc) there = true;
    if (!bs.pool[i].alloc && !slot) slot = &bs.pool[i];
  }
  if (there) {
    printk("QOVA BUFFER IO stream buffer is in the pool already");
  } else if (!slot) {
    printk("QOVA BUFFER IO stream pool is full, buffer back to the heap");
    rel_mpl_align_buf(b.alloc, bs.heap);
    if (bs.allocs) --bs.allocs;
  } else {
    *slot = Spare{b.capacity, b.alloc, b.base};
  }
  b.alloc = nullptr;
  b.base = nullptr;
}

// ---- the operations ----

int32_t str_bio_init() {
  ensure_defaults();
  if (bs.inited) return refuse("QOVA BUFFER IO stream was inited before", MW_STREAM_ERR_INITED);
  // No lock is taken in init, as the mutex is only made here.
  bs.mtx = make_mutex();
  if (!bs.mtx) return refuse("QOVA BUFFER IO stream can't create mutex", MW_STREAM_ERR_MUTEX);
  bs.table = take_table<BufInst>(bs.count, bs.heap, &bs.table_raw);
  bs.pool = bs.table ? take_table<Spare>(bs.count, bs.heap, &bs.pool_raw) : nullptr;
  if (!bs.pool) {
    // The table is undone when the pool cannot be had. Clearing bs.table also allows the instance
    // count to be set again, since that setting is refused while a table exists.
    if (bs.table) rel_mpl_align_buf(bs.table_raw, bs.heap);
    bs.table = nullptr;
    return refuse("QOVA BUFFER IO stream allocate context fail", MW_STREAM_ERR_ALLOC);
  }
  // Set last, so open and the special functions refuse to work until both tables exist.
  bs.inited = 1;
  return 0;
}

int32_t str_bio_set(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t value) {
  ensure_defaults();
  const auto v = static_cast<uint32_t>(value);
  // A null context addresses the shared settings. The values an instance copies at open reach
  // later opens only, while the skip count is read from bs again after each measurement.
  if (!ctx) {
    MtxLock lock(bs.mtx);
    switch (id) {
      case MW_STREAM_INSTANCE_NUM:
        if (bs.table) {
          printk("QOVA BUFFER IO stream set MW_STREAM_INSTANCE_NUM must before register");
          return -1;
        }
        // The count is stored in 8 bits, so 256 would become 0 if it were let through.
        if (v == 0 || v > 0xFF) return -1;
        bs.count = static_cast<uint8_t>(v);
        return 0;
      case MW_STREAM_SYNC_WRITE_SIZE: bs.sync_write_size = v; return 0;
      case MW_STREAM_SYNC_WRITE_COUNT: bs.sync_write_count = v; return 0;
      case MW_STREAM_SYNC_BYTES: bs.sync_bytes = v; return 0;
      case MW_STREAM_SYNC_ENABLE: bs.sync_enable = static_cast<uint8_t>(v); return 0;
      case MW_STREAM_SPEED_WATCH: bs.speed_watch = static_cast<uint8_t>(v); return 0;
      case MW_STREAM_SPEED_SKIP: bs.skip = static_cast<uint8_t>(v); return 0;
      case MW_STREAM_SPEED_MIN_IO: bs.min_io = v; return 0;
      // The margin is added to the byte rate known at this moment, so the bit rate has to be set
      // first; changing it later does not move min_speed. A rate of 2000000 bits gives 250000
      // bytes, and a margin of 100000 then gives a limit of 350000.
      case MW_STREAM_SPEED_MARGIN: bs.min_speed = bs.byte_rate + v; return 0;
      case MW_STREAM_BITRATE: bs.byte_rate = v / 8; return 0;
      case MW_STREAM_PEAK_BITRATE: bs.peak_rate = v / 8; return 0;
      case MW_STREAM_SLOW_TIME: bs.slow_time = v; return 0;
      case MW_STREAM_WR_ALIGNMENT:
        // Zero would later be a divisor in take_buffer.
        if (v == 0 || v % 32 != 0) return -1;
        bs.align = v;
        return 0;
      // Any value is taken here. Zero and sizes that break the alignment are found at open.
      case MW_STREAM_MEM_SIZE: bs.buf_size = v; return 0;
      case MW_STREAM_ATTR_SET: bs.attr = v; return 0;
      default: return refuse("QOVA BUFFER IO stream PARAM_SET ID unknown", MW_STREAM_ERR_PARAM);
    }
  }
  BufInst* b = inst_of(ctx);
  if (!b) return refuse("QOVA BUFFER IO stream no instance", MW_STREAM_ERR_NOT_OPEN);
  switch (id) {
    case MW_STREAM_SYNC_ENABLE: b->sync_enable = static_cast<uint8_t>(v); return 0;
    case MW_STREAM_SYNC_WRITE_SIZE: b->sync_write_size = v; return 0;
    case MW_STREAM_SYNC_WRITE_COUNT: b->sync_write_count = v; return 0;
    case MW_STREAM_SYNC_BYTES: b->sync_bytes = v; return 0;
    case MW_STREAM_SPEED_WATCH: b->speed_watch = static_cast<uint8_t>(v); return 0;
    case MW_STREAM_SPEED_MIN_IO: b->min_io = v; return 0;
    case MW_STREAM_SPEED_MARGIN: b->min_speed = bs.byte_rate + v; return 0;
    // Sets the countdown now running, not the value it is reloaded with, which stays bs.skip.
    case MW_STREAM_SPEED_SKIP: b->skip = static_cast<uint8_t>(v); return 0;
    default: return refuse("QOVA BUFFER IO stream PARAM_SET ID unknown", MW_STREAM_ERR_PARAM);
  }
}

int32_t str_bio_get(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t* out) {
  ensure_defaults();
  uintptr_t v = 0;
  if (!ctx) {
    MtxLock lock(bs.mtx);
    switch (id) {
      case MW_STREAM_INSTANCE_NUM: v = bs.count; break;
      case MW_STREAM_SYNC_WRITE_SIZE: v = bs.sync_write_size; break;
      case MW_STREAM_SYNC_WRITE_COUNT: v = bs.sync_write_count; break;
      case MW_STREAM_SYNC_BYTES: v = bs.sync_bytes; break;
      case MW_STREAM_SYNC_ENABLE: v = bs.sync_enable; break;
      case MW_STREAM_SPEED_WATCH: v = bs.speed_watch; break;
      case MW_STREAM_SPEED_SKIP: v = bs.skip; break;
      case MW_STREAM_SPEED_MIN_IO: v = bs.min_io; break;
      // Gives the finished limit, byte rate plus margin, not the margin that was passed to set.
      case MW_STREAM_SPEED_MARGIN: v = bs.min_speed; break;
      // Both rates come back in bytes per second although set takes bits: 2000000 in, 250000 out.
      case MW_STREAM_BITRATE: v = bs.byte_rate; break;
      case MW_STREAM_PEAK_BITRATE: v = bs.peak_rate; break;
      case MW_STREAM_SLOW_TIME: v = bs.slow_time; break;
      case MW_STREAM_WR_ALIGNMENT: v = bs.align; break;
      case MW_STREAM_MEM_SIZE: v = bs.buf_size; break;
      case MW_STREAM_ATTR: v = bs.attr; break;
      default: return refuse("QOVA BUFFER IO stream PARAM_GET ID unknown", MW_STREAM_ERR_PARAM);
    }
  } else {
    BufInst* b = inst_of(ctx);
    if (!b) return refuse("QOVA BUFFER IO stream no instance", MW_STREAM_ERR_NOT_OPEN);
    switch (id) {
      case MW_STREAM_SYNC_ENABLE: v = b->sync_enable; break;
      case MW_STREAM_SYNC_WRITE_SIZE: v = b->sync_write_size; break;
      case MW_STREAM_SYNC_WRITE_COUNT: v = b->sync_write_count; break;
      case MW_STREAM_SYNC_BYTES: v = b->sync_bytes; break;
      case MW_STREAM_SPEED_WATCH: v = b->speed_watch; break;
      case MW_STREAM_SPEED_MIN_IO: v = b->min_io; break;
      case MW_STREAM_SPEED_MARGIN: v = b->min_speed; break;
      case MW_STREAM_SPEED_SKIP: v = b->skip; break;
      default: return refuse("QOVA BUFFER IO stream PARAM_GET ID unknown", MW_STREAM_ERR_PARAM);
    }
  }
  // A null out is accepted; the call then only tells whether the ID is known.
  if (out) *out = v;
  return 0;
}

int32_t str_bio_func(uint32_t cmd, uintptr_t arg, uintptr_t) {
  if (!bs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  // Open and close take the same mutex, so no file is closed and no spare is moved while the loops
  // below run.
  MtxLock lock(bs.mtx);
  switch (cmd) {
    case MW_STREAM_FLUSH:
      for (uint8_t i = 0; i < bs.count; ++i)
        if (bs.table[i].in_use) ff_fsync(bs.table[i].file);
      return 0;
    case MW_STREAM_FREE_SPARE: {
      int32_t rc = 0;
      for (uint8_t i = 0; i < bs.count; ++i) {
        Spare& s = bs.pool[i];
        if (!s.alloc) continue;
        printk("QOVA BUFFER IO stream release mem");
        // A spare whose release fails keeps its entry and its place in bs.allocs, so a later call
        // can try it again. The loop goes on with the others, and the result is -1 if one or more
        // failed.
        if (rel_mpl_align_buf(s.alloc, bs.heap) != 0) {
          printk("QOVA BUFFER IO stream release mem fail ");
          rc = -1;
          continue;
        }
        s = Spare{};
        if (bs.allocs) --bs.allocs;
      }
      return rc;
    }
    case MW_STREAM_UNSAVED: {
      const BufInst* b = inst_of(reinterpret_cast<STREAM_CONTEXT*>(arg));
      return b ? static_cast<int32_t>(b->capacity - b->fill) : -1;
    }
    default:
      return refuse("QOVA BUFFER IO stream special function ID unknown", MW_STREAM_ERR_UNSUPPORTED);
  }
}

// Gives -1 without a context, 0 without an open instance, else the status bits. An open stream
// after a failed write reads 1 + 4 = 5; failure bits stay until close.
int32_t str_bio_status(STREAM_CONTEXT* ctx) {
  if (!ctx) return -1;
  const BufInst* b = inst_of(ctx);
  return b ? b->status : 0;
}

int32_t str_bio_open(STREAM_CONTEXT* ctx, const char16_t* path, const char16_t* mode) {
  ensure_defaults();
  MtxLock lock(bs.mtx);
  if (!ctx) {
    printk("QOVA BUFFER IO stream context of stream has NULL in open");
    mw_post_event(MW_STREAM_ERR_NULL_CTX);
    return -1;
  }
  if (!bs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  BufInst* b = nullptr;
  for (uint8_t i = 0; i < bs.count && !b; ++i)
    if (!bs.table[i].in_use) b = &bs.table[i];
  if (!b) return refuse("QOVA BUFFER IO stream has too many instances", MW_STREAM_ERR_NO_INSTANCE);
  *b = BufInst{};
  b->index = static_cast<uint8_t>(b - bs.table);
  b->in_use = 1;
  // The casts change only the pointer type; the text handed on is still 16-bit characters.
  b->file = ff_fopen(reinterpret_cast<const char*>(path), reinterpret_cast<const char*>(mode));
  if (!b->file) {
    *b = BufInst{};
    return refuse("QOVA BUFFER IO stream can't open file", MW_STREAM_ERR_OPEN);
  }
  b->capacity = bs.buf_size;
  if (b->capacity == 0 || !take_buffer(*b)) {
    if (b->capacity == 0)
      refuse("QOVA BUFFER IO stream capacity is 0, pls set value", MW_STREAM_ERR_OPEN);
    // The file is already open at this point, so it must be closed before the entry is cleared, or
    // its handle would be lost.
    ff_fclose(b->file);
    *b = BufInst{};
    return -1;
  }
  b->sync_enable = bs.sync_enable;
  b->sync_write_size = bs.sync_write_size;
  b->sync_write_count = bs.sync_write_count;
  b->sync_bytes = bs.sync_bytes;
  b->speed_watch = bs.speed_watch;
  b->min_io = bs.min_io;
  b->min_speed = bs.min_speed;
  b->skip = bs.skip;
  // Roughly how many buffers fill per second at the peak rate, rounded to nearest. It needs the
  // capacity really obtained, so it must follow take_buffer. With the defaults, 1762144 / 524288
  // gives 3, times 2 seconds gives 6, so the seventh slow measurement in a row raises the event.
  const uint32_t per_second = (bs.peak_rate + b->capacity / 2) / b->capacity;
  b->slow_tol = static_cast<uint16_t>(per_second * ((bs.slow_time + 500) / 1000));
  b->status = ST_OPEN;
  b->size_at_open = static_cast<int64_t>(mw_get_file_size(path));
  // Attached last, so a failed open leaves the context's instance pointer as it was.
  ctx->instance = b;
  return 0;
}

int32_t str_bio_close(STREAM_CONTEXT* ctx) {
  MtxLock lock(bs.mtx);
  BufInst* b = usable(ctx, "close");
  if (!b) return -1;
  // A tail the card refuses is reported, and the file is closed all the same: an instance held
  // for a file that can no longer be written would never be free again.
  const bool drained = drain(*b, "QOVA BUFFER IO stream write size not match in close");
  const int rc = ff_fclose(b->file);
  if (rc != 0 && drained) {
    printk("QOVA BUFFER IO stream file close fail");
    mw_post_event(MW_STREAM_ERR_CLOSE);
    return rc;
  }
  // Must come before the entry is cleared, because the entry holds the only pointer to the buffer.
  give_back(*b);
  *b = BufInst{};
  ctx->instance = nullptr;
  mw_post_event(MW_STREAM_EV_CLOSED);
  return drained ? 0 : -1;
}

int32_t str_bio_read(STREAM_CONTEXT* ctx, int32_t n, void* buf) {
  BufInst* b = usable(ctx, "read");
  if (!b || n < 0) return -1;
  const auto want = static_cast<uint32_t>(n);
  const uint32_t t0 =
      start_time(*b, want, "QOVA BUFFER IO stream str_buffile_io_read get time s fail");
  // Bytes still in the buffer belong before whatever the file gives back.
  if (!drain(*b, "QOVA BUFFER IO stream str_bio_read write size not match")) return -1;
  const uint32_t got = ff_fread(buf, 1, want, b->file);
  // A short read at the end of the file is a normal result and returns the smaller count; short
  // anywhere else is an error.
  if (got < want && ff_feof(b->file) != 1) {
    printk("QOVA file stream can't read enough data ff_errnum= %d", static_cast<int>(ff_errnum()));
    b->status |= ST_READ_FAIL;
    mw_post_event(MW_STREAM_ERR_READ);
    return -1;
  }
  speed_watch(*b, want, t0);
  return static_cast<int32_t>(got);
}

int32_t str_bio_write(STREAM_CONTEXT* ctx, int32_t n, const void* buf) {
  BufInst* b = usable(ctx, "write");
  if (!b || n < 0) return -1;
  const auto want = static_cast<uint32_t>(n);
  const auto* p = static_cast<const uint8_t*>(buf);
  constexpr const char* SHORT = "QOVA BUFFER IO stream str_bio_write write size not match";
  const uint32_t t0 = start_time(*b, want, "QOVA BUFFER IO stream str_bio_write get time s fail");
  // The sum is made in 64 bits so it cannot wrap. With capacity 524288 and 500000 bytes held, a
  // write of 30000 empties the buffer first and then sits at its start. A write that fills the
  // buffer exactly stays there until the next call.
  if (uint64_t{b->fill} + want > b->capacity) {
    if (!drain(*b, SHORT)) return -1;
    // Hand-overs count towards a sync only when the buffer is larger than sync_write_size.
    if (b->capacity > b->sync_write_size && b->sync_enable) ++b->counted;
  }
  // A request larger than the whole buffer goes straight to the file. It has always passed through
  // the drain above, so older bytes reach the file before it.
  if (want <= b->capacity) {
    std::memcpy(b->base + b->fill, p, want);
    b->fill += want;
  } else if (!put(*b, p, want, SHORT)) {
    return -1;
  }
  speed_watch(*b, want, t0);
  if (b->sync_enable) {
    b->since_sync += want;
    // With the default 67108864 bytes and a 524288 byte buffer, the byte limit is met after 128
    // buffers' worth of data, long before the 7680 hand-overs.
    if (b->since_sync >= b->sync_bytes || b->counted >= b->sync_write_count) {
      ff_fsync(b->file);
      b->since_sync = b->counted = 0;
    }
  }
  return n;
}

int64_t str_bio_seek(STREAM_CONTEXT* ctx, int64_t offset, int32_t origin) {
  BufInst* b = usable(ctx, "seek");
  if (!b) return -1;
  // The held bytes belong at the old position, so they must reach the file before it moves. If
  // they cannot, the position is left alone.
  if (!drain(*b, "QOVA BUFFER IO stream str_bio_seek write size not match")) return -1;
  const int rc = ff_fseek(b->file, offset, origin);
  if (rc < 0) {
    b->status |= ST_SEEK_FAIL;
    mw_post_event(MW_STREAM_ERR_SEEK);
    printk("QOVA BUFFER IO stream str_bio_seek fail");
  }
  // This is the result code of the file API's seek, not the new position.
  return rc;
}

int32_t str_bio_eos(STREAM_CONTEXT* ctx) {
  BufInst* b = usable(ctx, "geteos");
  if (!b) return -1;
  const int rc = ff_feof(b->file);
  // A failure is printed and passed on, but sets no status bit and posts no event.
  if (rc < 0) printk("QOVA BUFFER IO stream get eos fail");
  return rc;
}

int64_t str_bio_tell(STREAM_CONTEXT* ctx) {
  BufInst* b = usable(ctx, "getpos");
  if (!b) return -1;
  const int64_t pos = ff_ftell(b->file);
  if (pos == -1) printk("QOVA BUFFER IO stream getpos fail");
  return pos;
}

int64_t str_bio_length(STREAM_CONTEXT* ctx) {
  BufInst* b = usable(ctx, "getlength");
  if (!b) return -1;
  if (!b->file) return refuse("QOVA BUFFER IO stream getlength: no file", MW_STREAM_ERR_OPEN);
  // The size taken once at open; later writes do not change it.
  return b->size_at_open;
}

}  // namespace

// The entries are matched by position, so their order must follow the fields of STREAM_DESC. The
// second and third operations have nothing to do here and use empty_op.
const STREAM_DESC mw_buffile_stream = {
    str_bio_init,  empty_op,       empty_op,     str_bio_set,   str_bio_get,
    str_bio_func,  str_bio_status, str_bio_open, str_bio_close, str_bio_read,
    str_bio_write, str_bio_seek,   str_bio_eos,  str_bio_tell,  str_bio_length,
};
