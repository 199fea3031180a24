// The file stream: a file of the FAT file system read and written through the buffered cfs
// streams, with a sync policy, a write alignment, a watch of the card's write speed and the
// insertion of clusters into an open file for the muxers. Five instances.
#include <algorithm>
#include <cstring>

#include "cfs.h"
#include "ff.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "stream_priv.h"
#include "system.h"

namespace {

using namespace mw::stream;

// Open takes a slot from the table and copies the module's settings into it, so later changes to
// those defaults reach later opens. Writes on an aligned, writable stream collect in a memory
// piece; other operations that depend on the file's contents or position first drain it. A failed
// transfer or seek leaves the slot occupied but unusable until close. Cluster insertion closes the
// file, changes it by path and reopens it with the stream's settings. Init must come before open,
// and the helpers named "locked" expect the caller to hold the mutex.
constexpr int PATH_UNITS = 64;
constexpr uint32_t ACCESS_READ = 0x10000000;
constexpr uint32_t ACCESS_WRITE = 0x20000000;
// Status bits.
constexpr uint8_t ST_OPEN = 1, ST_SEEK_FAIL = 2, ST_WRITE_FAIL = 4, ST_READ_FAIL = 8;
// A stream written in reserved runs (a recording) hands the file system whole pieces of this
// size, each ending on a multiple of it in the file: the muxers' small and odd writes (a few
// bytes of length, an audio frame, padding) are gathered here instead of each costing a request
// to the file system and a read-modify-write of a partial sector.
constexpr uint32_t PIECE = 64 * 1024;

struct FileInst {
  uint8_t index;
  uint8_t in_use;
  uint8_t status;
  // Timed transfers still to pass over before the next speed measurement.
  uint8_t skip;
  int32_t file;
  uint32_t access;
  // Writes larger than sync_write_size since the last sync; since_sync counts the bytes of all
  // writes over the same period.
  uint32_t counted;
  uint32_t since_sync;
  uint32_t sync_write_size, sync_write_count, sync_bytes;
  uint32_t min_io, min_speed;
  uint64_t timed_bytes, timed_ms;
  // Bytes that may be moved at low speed before the slow event is posted; slow_bytes is the
  // running total compared with it.
  uint32_t slow_tol;
  uint64_t slow_bytes;
  uint8_t sync_enable, speed_watch, samples, slow_reported;
  uint32_t align;
  uint8_t* piece;    // the gathered bytes, from the file's position on (null: not yet taken)
  void* piece_raw;
  uint32_t held;     // bytes in the piece
  uint32_t room;     // bytes the piece takes up to the next boundary
  char16_t path[PATH_UNITS];
};

struct FileImpl {
  uint8_t inited;
  uint8_t count;
  ID mtx;
  FileInst* table;
  uint8_t defaults_set;
  // Supplies both the instance table and the pieces, so a piece must be returned to this same
  // pool.
  ID pool;
  uint32_t sync_write_size, sync_write_count, sync_bytes;
  // The rates and min_speed are in bytes per second, min_io is in bytes and slow_time is in
  // milliseconds.
  uint32_t min_io, min_speed, byte_rate, peak_rate, slow_time;
  uint8_t speed_watch, samples, sync_enable, skip;
  uint32_t attr;
  uint32_t align;
};
FileImpl fs;
FW_BSS(fs);

// Init, set and get all call this, but the values are filled once, so a setting changed earlier is
// not overwritten by a later call.
void ensure_defaults() {
  if (fs.defaults_set) return;
  fs.defaults_set = 1;
  fs.count = 5;
  // With these values a sync follows 7680 writes of more than 128 bytes, or 64 MiB written,
  // whichever comes first.
  fs.sync_write_size = 128;
  fs.sync_write_count = 7680;
  fs.sync_bytes = 64u << 20;
  fs.min_io = 65536;
  fs.min_speed = 2621440;
  fs.byte_rate = 250000;
  fs.peak_rate = 1500000;
  fs.slow_time = 2000;
  fs.speed_watch = 1;
  fs.samples = 1;
  fs.sync_enable = 1;
  fs.skip = 3;
  fs.attr = 0x00030101;
  fs.align = 0;
}

FileInst* inst_of(STREAM_CONTEXT* ctx) {
  auto* f = static_cast<FileInst*>(ctx ? ctx->instance : nullptr);
  return f && f->in_use ? f : nullptr;
}

// A context whose instance is open and has not failed; else the event word is posted.
FileInst* usable(STREAM_CONTEXT* ctx) {
  if (!ctx) {
    STREAM_POST(MW_STREAM_ERR_NULL_CTX);
    return nullptr;
  }
  FileInst* f = inst_of(ctx);
  // A failed instance is still in use but has lost ST_OPEN, so it is refused here. Close and
  // status use inst_of instead and still reach it.
  if (!f || !(f->status & ST_OPEN)) {
    STREAM_POST(MW_STREAM_ERR_NOT_OPEN);
    return nullptr;
  }
  return f;
}

// A failed transfer or seek: the instance keeps its file, its path and its place in the table,
// so that the user's close still closes that file and nobody else is given the instance
// meanwhile; every other field is cleared and the status tells what failed.
void fail_instance(FileInst& f, uint8_t bit) {
  // Built separately because the fields to be kept are read from f before it is overwritten as a
  // whole.
  FileInst keep{};
  keep.index = f.index;
  keep.in_use = 1;
  keep.file = f.file;
  keep.piece = f.piece;  // freed by the close; what it held is lost with the failed file
  keep.piece_raw = f.piece_raw;
  std::memcpy(keep.path, f.path, sizeof keep.path);
  // The failure bit replaces ST_OPEN rather than joining it, which is what stops further
  // transfers.
  keep.status = bit;
  f = keep;
}

// Both conditions are needed: an alignment of 0 or 1 writes directly, and so does a stream opened
// with exactly "r".
bool gathers(const FileInst& f) { return f.align > 1 && f.access == ACCESS_WRITE; }

void free_piece(FileInst& f) {
  // The pool takes back the raw pointer from the allocation, not the aligned one used for the
  // data.
  if (f.piece_raw) rel_mpl_align_buf(f.piece_raw, fs.pool);
  f.piece = nullptr;
  f.piece_raw = nullptr;
  f.held = 0;
}

// Hands the file what the piece holds; false when the file takes less.
bool put_piece(FileInst& f) {
  if (!f.held) return true;
  const uint32_t n = f.held;
  // Emptied before the write, so bytes the file refused are not offered again by a later drain or
  // by close.
  f.held = 0;
  return cfs_fwrite(f.piece, 1, n, f.file) == n;
}

// Before anything that looks at or moves the file's position.
bool drain(FileInst& f) {
  // On false the instance has already been failed and the event posted, so callers just return
  // their error value.
  if (put_piece(f)) return true;
  printk_lvl(MOD_STREAM, 1, 0, "%s:failed at line %u,param=%u", __FILE__, __LINE__,
             static_cast<unsigned>(ff_errnum()));
  fail_instance(f, ST_WRITE_FAIL);
  STREAM_POST(MW_STREAM_ERR_WRITE);
  return false;
}

// Writes `n` bytes in whole pieces: bytes up to the next piece boundary are gathered, whole
// pieces from a boundary go straight to the file. False at the first write the file refuses.
bool write_gathered(FileInst& f, const uint8_t* p, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    if (f.held == 0) {
      // The position is asked for when the piece is empty, because only then does the file's own
      // position match the stream's. The room found here holds until the piece is written out.
      const int64_t pos = cfs_ftell(f.file);
      if (pos < 0) return false;
      const auto off = static_cast<uint32_t>(pos % PIECE);
      // For 140000 bytes at position 100, 65436 bytes are gathered to reach 65536 and written out.
      // The next 65536 go straight from the caller's buffer, and the last 9028 stay in the piece.
      if (off == 0 && n - done >= PIECE) {
        const uint32_t whole = (n - done) / PIECE * PIECE;
        if (cfs_fwrite(p + done, 1, whole, f.file) != whole) return false;
        done += whole;
        continue;
      }
      f.room = PIECE - off;
    }
    const uint32_t k = std::min(n - done, f.room - f.held);
    std::memcpy(f.piece + f.held, p + done, k);
    f.held += k;
    done += k;
    // A full piece leaves at once, so between calls held stays below room and the next round
    // starts from a boundary.
    if (f.held == f.room && !put_piece(f)) return false;
  }
  return true;
}

// Drive 0 becomes 'A', drive 1 'B'. A path without a drive gives -1, which callers treat like any
// size that is not positive.
int32_t cluster_size_of(const char16_t* path) {
  const int d = path_drive(path);
  return d < 0 ? -1 : mw_get_cluster_size(static_cast<uint32_t>('A' + d));
}

void speed_watch(FileInst& f, uint32_t n, uint32_t t0) {
  // Only transfers that were timed arrive here, so small ones do not use up the skip count.
  if (f.skip) {
    --f.skip;
    return;
  }
  // The unsigned difference stays correct when the millisecond counter wraps once during the
  // transfer.
  const uint32_t elapsed = now_ms() - t0;
  // A transfer that took no time says nothing about the card's speed.
  if (elapsed == 0) return;
  f.timed_ms += elapsed;
  f.timed_bytes += n;
  ++f.samples;
  // The pause after a measurement comes from the module's setting; the stream's own value covers
  // the countdown already running.
  f.skip = fs.skip;
  if (f.samples < fs.samples) return;
  // Multiplying by 1000 first turns milliseconds into bytes per second without losing precision,
  // and timed_ms cannot be 0 here. 65536 bytes in 20 ms give 3276800, above the default minimum of
  // 2621440; in 30 ms they give 2184533, which is slow.
  const uint64_t speed = f.timed_bytes * 1000 / f.timed_ms;
  if (speed < f.min_speed) {
    f.slow_bytes += n;
    // With the default tolerance of 3000000 bytes and measured transfers of 65536, the 46th slow
    // one in a row posts the event. A fast result restarts the byte count but leaves slow_reported
    // set, so the event comes once per open.
    if (f.slow_bytes > f.slow_tol && !f.slow_reported) {
      printk_lvl(
          MOD_STREAM, 1, 0, "QOVA fileIO: IO speed %d lower than %d (in byte/sec), writtensz %d",
          static_cast<int>(speed), static_cast<int>(f.min_speed), static_cast<int>(f.slow_bytes));
      mw_post_event(MW_STREAM_EV_SLOW);
      f.slow_reported = 1;
    }
  } else {
    f.slow_bytes = 0;
  }
  // The next measurement starts afresh, so an average never mixes in transfers from an earlier
  // one.
  f.samples = 0;
  f.timed_bytes = f.timed_ms = 0;
}

int32_t open_locked(STREAM_CONTEXT* ctx, const char16_t* path, const char16_t* mode) {
  if (!ctx) return STREAM_POST(MW_STREAM_ERR_NULL_CTX);
  FileInst* f = nullptr;
  // The first free slot is wiped and claimed before the file is opened; a failed open gives it
  // back.
  for (uint8_t i = 0; i < fs.count; ++i) {
    if (!fs.table[i].in_use) {
      f = &fs.table[i];
      *f = FileInst{};
      f->in_use = 1;
      f->index = i;
      break;
    }
  }
  if (!f) return STREAM_POST(MW_STREAM_ERR_NO_INSTANCE);
  f->file = cfs_fopen(path, mode);
  if (f->file < 0) {
    printk_lvl(MOD_STREAM, 1, 0, "%s:failed at line %u,param=%u", __FILE__, __LINE__,
               static_cast<unsigned>(ff_errnum()));
    ctx->instance = nullptr;
    *f = FileInst{};
    return STREAM_POST(MW_STREAM_ERR_OPEN);
  }
  ctx->instance = f;
  // Exactly "r" counts as reading. Other modes, "r+" among them, count as writing and can
  // therefore gather.
  f->access = mode && mode[0] == u'r' && mode[1] == 0 ? ACCESS_READ : ACCESS_WRITE;
  f->sync_enable = fs.sync_enable;
  f->sync_write_size = fs.sync_write_size;
  f->sync_write_count = fs.sync_write_count;
  f->sync_bytes = fs.sync_bytes;
  f->speed_watch = fs.speed_watch;
  f->min_io = fs.min_io;
  f->min_speed = fs.min_speed;
  f->skip = fs.skip;
  f->align = fs.align;
  // The time is rounded to whole seconds before multiplying: 2000 ms gives 2 and, at 1500000 bytes
  // per second, 3000000 bytes. Below 500 ms the tolerance is 0.
  f->slow_tol = (fs.slow_time + 500) / 1000 * fs.peak_rate;
  f->status = ST_OPEN;
  // At most 63 units are kept, leaving one for the terminator. The copy serves the cluster size
  // lookup and the reopening after an insertion.
  const size_t n = wlen(path, PATH_UNITS - 1);
  std::copy(path, path + n, f->path);
  f->path[n] = 0;
  return 0;
}

int32_t close_locked(STREAM_CONTEXT* ctx) {
  if (!ctx) return STREAM_POST(MW_STREAM_ERR_NULL_CTX);
  // Uses inst_of, not usable, so that a stream whose transfer failed can still release its file
  // and slot.
  FileInst* f = inst_of(ctx);
  if (!f) return STREAM_POST(MW_STREAM_ERR_NOT_OPEN);
  // The gathered bytes must reach the file before it is closed, and the piece is freed whether or
  // not they did.
  const bool drained = put_piece(*f);
  free_piece(*f);
  int rc = cfs_fclose(f->file);
  // A lost piece makes the close fail even when closing the file itself succeeded. The slot is
  // released in either case.
  if (!drained && rc == 0) rc = -1;
  *f = FileInst{};
  if (rc != 0) {
    printk_lvl(MOD_STREAM, 1, 0, "%s:failed at line %u,param=%u", __FILE__, __LINE__,
               static_cast<unsigned>(ff_errnum()));
    STREAM_POST(MW_STREAM_ERR_CLOSE);
    return rc;
  }
  mw_post_event(MW_STREAM_EV_CLOSED);
  return 0;
}

int32_t cluster_insert(STREAM_CONTEXT* ctx, const STREAM_CLUSTER_INSERT* rec) {
  if (!ctx) return STREAM_POST(MW_STREAM_ERR_NULL_CTX);
  FileInst* f = inst_of(ctx);
  if (!f || !rec) return STREAM_POST(MW_STREAM_ERR_NOT_OPEN);
  // Closing wipes the slot, so the path and settings are saved first.
  const FileInst copy = *f;
  // Closing also writes out the piece, so the insertion works on a file that already holds the
  // gathered bytes. An error from here on leaves the stream closed, except a failed final seek,
  // which leaves it open.
  if (close_locked(ctx) != 0) return -1;
  const int rc = ff_cinsert(reinterpret_cast<const char*>(copy.path), rec->first, rec->count);
  // A partial insertion counts as failure: asking for 5 clusters and getting 3 returns -1. The
  // comparison uses the low 16 bits of both numbers.
  if (rc < 0 || static_cast<int16_t>(rc) != static_cast<int16_t>(rec->count)) {
    STREAM_FAIL();
    return -1;
  }
  if (open_locked(ctx, copy.path, u"r+") != 0) return -1;
  FileInst* n = inst_of(ctx);
  // The reopening loaded the module's defaults, so the stream's own settings are put back. The
  // sync and speed totals start again from zero.
  n->sync_enable = copy.sync_enable;
  n->sync_write_size = copy.sync_write_size;
  n->sync_write_count = copy.sync_write_count;
  n->sync_bytes = copy.sync_bytes;
  n->speed_watch = copy.speed_watch;
  n->min_io = copy.min_io;
  n->min_speed = copy.min_speed;
  n->skip = copy.skip;
  n->align = copy.align;
  if (rec->first != 0) {
    const int32_t cl = cluster_size_of(copy.path);
    // Moves to the first inserted cluster: first = 3 with 32768-byte clusters gives offset 98304.
    // The product is formed in 64 bits so that large files do not overflow it.
    if (cl <= 0 || cfs_fseek(n->file, int64_t{rec->first} * cl, 0) < 0) {
      STREAM_FAIL();
      return -1;
    }
  }
  return static_cast<int32_t>(rec->count);
}

// ---- the operations ----

int32_t str_fio_init() {
  ensure_defaults();
  fs.pool = mw_get_mpl_id(2);
  if (fs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  fs.mtx = make_mutex();
  if (!fs.mtx) return STREAM_POST(MW_STREAM_ERR_MUTEX);
  // 32-byte aligned: the instances hold 64-bit fields.
  void* blk = nullptr;
  void* raw = nullptr;
  // The count must be settled before this point, since it fixes the table's size and the bounds of
  // later searches.
  if (get_mpl_align_buf(&blk, &raw, fs.count * sizeof(FileInst), 32, fs.pool) != 0)
    return STREAM_POST(MW_STREAM_ERR_ALLOC);
  fs.table = static_cast<FileInst*>(blk);
  for (uint8_t i = 0; i < fs.count; ++i) fs.table[i] = FileInst{};
  // Set after the table is cleared, so an open cannot search a table that is not ready.
  fs.inited = 1;
  return 0;
}

int32_t str_empty() { return 0; }

int32_t str_fio_set(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t value) {
  ensure_defaults();
  MtxLock lock(fs.mtx);
  const auto v = static_cast<uint32_t>(value);
  // A null context addresses the defaults that later opens copy; with a context, the change
  // applies to that one stream.
  if (!ctx) {
    switch (id) {
      case MW_STREAM_SYNC_ENABLE: fs.sync_enable = static_cast<uint8_t>(v); return 0;
      case MW_STREAM_SYNC_WRITE_SIZE: fs.sync_write_size = v; return 0;
      case MW_STREAM_SYNC_WRITE_COUNT: fs.sync_write_count = v; return 0;
      case MW_STREAM_SYNC_BYTES: fs.sync_bytes = v; return 0;
      case MW_STREAM_SPEED_WATCH: fs.speed_watch = static_cast<uint8_t>(v); return 0;
      case MW_STREAM_SPEED_MIN_IO: fs.min_io = v; return 0;
      case MW_STREAM_SPEED_SKIP: fs.skip = static_cast<uint8_t>(v); return 0;
      case MW_STREAM_SLOW_TIME: fs.slow_time = v; return 0;
      case MW_STREAM_ATTR_SET: fs.attr = v; return 0;
      // The margin is added to the byte rate as it stands now, so the bit rate has to be set
      // first. With 16000000 bits per second and a margin of 500000, the minimum becomes 2500000
      // bytes per second.
      case MW_STREAM_SPEED_MARGIN: fs.min_speed = fs.byte_rate + v; return 0;
      // Shifting by 3 turns bits per second into bytes per second.
      case MW_STREAM_BITRATE: fs.byte_rate = v >> 3; return 0;
      case MW_STREAM_PEAK_BITRATE: fs.peak_rate = v >> 3; return 0;
      case MW_STREAM_WR_ALIGNMENT: {
        const int32_t root = mw_get_root_drive();
        const int32_t cl = root < 0 ? -1 : mw_get_cluster_size(static_cast<uint32_t>('A' + root));
        if (cl <= 0) return -1;
        // Zero passes this test and turns gathering off for later opens.
        if (v % static_cast<uint32_t>(cl) != 0) {
          printk("%s(MW_STREAM_WR_ALIGNMENT): This is not cluster_size alignment.(size=%d)",
                 "str_fio_set", static_cast<int>(v));
          return -1;
        }
        fs.align = v;
        return 0;
      }
      default: return STREAM_POST(MW_STREAM_ERR_PARAM);
    }
  }
  FileInst* f = inst_of(ctx);
  if (!f) return STREAM_POST(MW_STREAM_ERR_NOT_OPEN);
  switch (id) {
    case MW_STREAM_SYNC_ENABLE: f->sync_enable = static_cast<uint8_t>(v); return 0;
    case MW_STREAM_SYNC_WRITE_SIZE: f->sync_write_size = v; return 0;
    case MW_STREAM_SYNC_WRITE_COUNT: f->sync_write_count = v; return 0;
    case MW_STREAM_SYNC_BYTES: f->sync_bytes = v; return 0;
    case MW_STREAM_SPEED_WATCH: f->speed_watch = static_cast<uint8_t>(v); return 0;
    case MW_STREAM_SPEED_MIN_IO: f->min_io = v; return 0;
    case MW_STREAM_SPEED_SKIP: f->skip = static_cast<uint8_t>(v); return 0;
    // The byte rate is the module's even here; a stream has none of its own.
    case MW_STREAM_SPEED_MARGIN: f->min_speed = fs.byte_rate + v; return 0;
    case MW_STREAM_WR_ALIGNMENT: {
      const int32_t cl = cluster_size_of(f->path);
      if (cl <= 0) return -1;
      if (v % static_cast<uint32_t>(cl) != 0) {
        printk("%s(MW_STREAM_WR_ALIGNMENT): This is not cluster_size alignment.(size=%d)",
               "str_fio_set", static_cast<int>(v));
        return -1;
      }
      // The piece was filled under the old alignment, so it is written out before the new value
      // decides how later writes travel.
      if (!drain(*f)) return -1;
      f->align = v;
      return cfs_set_alignment(f->file, v);
    }
    default: return STREAM_POST(MW_STREAM_ERR_PARAM);
  }
}

int32_t str_fio_get(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t* out) {
  ensure_defaults();
  MtxLock lock(fs.mtx);
  uintptr_t v = 0;
  if (!ctx) {
    switch (id) {
      case MW_STREAM_SYNC_ENABLE: v = fs.sync_enable; break;
      case MW_STREAM_SYNC_WRITE_SIZE: v = fs.sync_write_size; break;
      case MW_STREAM_SYNC_WRITE_COUNT: v = fs.sync_write_count; break;
      case MW_STREAM_SYNC_BYTES: v = fs.sync_bytes; break;
      case MW_STREAM_SPEED_WATCH: v = fs.speed_watch; break;
      case MW_STREAM_SPEED_MIN_IO: v = fs.min_io; break;
      // This is the resulting minimum, not the margin passed to set: with a byte rate of 250000, a
      // margin of 500000 reads back as 750000.
      case MW_STREAM_SPEED_MARGIN: v = fs.min_speed; break;
      case MW_STREAM_ATTR: v = fs.attr; break;
      case MW_STREAM_WR_ALIGNMENT: v = fs.align; break;
      default: return STREAM_POST(MW_STREAM_ERR_PARAM);
    }
  } else {
    FileInst* f = inst_of(ctx);
    if (!f) return STREAM_POST(MW_STREAM_ERR_NOT_OPEN);
    switch (id) {
      case MW_STREAM_SYNC_ENABLE: v = f->sync_enable; break;
      case MW_STREAM_SYNC_WRITE_SIZE: v = f->sync_write_size; break;
      case MW_STREAM_SYNC_WRITE_COUNT: v = f->sync_write_count; break;
      case MW_STREAM_SYNC_BYTES: v = f->sync_bytes; break;
      case MW_STREAM_SPEED_WATCH: v = f->speed_watch; break;
      case MW_STREAM_SPEED_MIN_IO: v = f->min_io; break;
      case MW_STREAM_SPEED_MARGIN: v = f->min_speed; break;
      case MW_STREAM_WR_ALIGNMENT: v = f->align; break;
      case MW_STREAM_OBSOLETE: printk("%s: This command is obsolete.", "str_fio_get"); return -1;
      default: return STREAM_POST(MW_STREAM_ERR_PARAM);
    }
  }
  // A null out still checks the id and the stream, and returns 0 when both are accepted.
  if (out) *out = v;
  return 0;
}

int32_t str_fio_func(uint32_t cmd, uintptr_t arg, uintptr_t arg2) {
  if (!fs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  MtxLock lock(fs.mtx);
  switch (cmd) {
    case MW_STREAM_FLUSH:
      // A stream whose drain fails is marked as failed and not synced, but the loop goes on to the
      // others and the command still answers 0.
      for (uint8_t i = 0; i < fs.count; ++i)
        if (fs.table[i].in_use && drain(fs.table[i]))
          cfs_fsync(fs.table[i].file);
      return 0;
    case MW_STREAM_CLUSTER_INSERT:
      return cluster_insert(reinterpret_cast<STREAM_CONTEXT*>(arg),
                            reinterpret_cast<const STREAM_CLUSTER_INSERT*>(arg2));
    // These commands are accepted and do nothing, so callers that send them get 0 instead of an
    // unsupported event.
    case MW_STREAM_SPEED_ON:
    case MW_STREAM_SPEED_OFF:
    case MW_STREAM_FREE_SPARE:
    case MW_STREAM_UNSAVED:
    case MW_STREAM_RESERVE:
    case MW_STREAM_UNRESERVE:
    case MW_STREAM_FRAME_INFO:
    case 0xB2001016:
    case 0xB2001017: return 0;
    default: return STREAM_POST(MW_STREAM_ERR_UNSUPPORTED);
  }
}

int32_t str_fio_status(STREAM_CONTEXT* ctx) {
  if (!ctx) return -1;
  FileInst* f = inst_of(ctx);
  // An open stream gives 1; after a failure the value is 2 for a seek, 4 for a write or 8 for a
  // read. A context without an instance gives 0.
  return f ? f->status : 0;
}

int32_t str_fio_open(STREAM_CONTEXT* ctx, const char16_t* path, const char16_t* mode) {
  MtxLock lock(fs.mtx);
  if (!fs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  return open_locked(ctx, path, mode);
}

int32_t str_fio_close(STREAM_CONTEXT* ctx) {
  MtxLock lock(fs.mtx);
  return close_locked(ctx);
}

int32_t str_fio_read(STREAM_CONTEXT* ctx, int32_t n, void* buf) {
  FileInst* f = usable(ctx);
  if (!f) return -1;
  // Rejected before the conversion to unsigned, where a negative count would become a huge one.
  if (n < 0) return -1;
  // Gathered bytes lie ahead of the file's own position, so reading without this would start too
  // early and miss them.
  if (!drain(*f)) return -1;
  const bool timed = f->speed_watch && static_cast<uint32_t>(n) >= f->min_io;
  const uint32_t t0 = timed ? now_ms() : 0;
  const uint32_t got = cfs_fread(buf, 1, static_cast<uint32_t>(n), f->file);
  // A short read is normal at the end of the file and returns the bytes obtained; anywhere else it
  // fails the instance.
  if (got < static_cast<uint32_t>(n) && cfs_eof(f->file) != 1) {
    printk_lvl(MOD_STREAM, 1, 0, "%s:failed at line %u,param=%u", __FILE__, __LINE__,
               static_cast<unsigned>(ff_errnum()));
    fail_instance(*f, ST_READ_FAIL);
    return STREAM_POST(MW_STREAM_ERR_READ);
  }
  if (timed) speed_watch(*f, got, t0);
  return static_cast<int32_t>(got);
}

int32_t str_fio_write(STREAM_CONTEXT* ctx, int32_t n, const void* buf) {
  FileInst* f = usable(ctx);
  if (!f) return -1;
  if (n < 0) return -1;
  const auto want = static_cast<uint32_t>(n);
  // With the default min_io of 65536, a timed write is as large as a piece, so at least one write
  // to the file falls inside the measured time.
  const bool timed = f->speed_watch && want >= f->min_io;
  const uint32_t t0 = timed ? now_ms() : 0;
  // The piece is taken at the first write that needs it, so streams that never gather cost no
  // memory. If the allocation fails, the next write tries again.
  if (gathers(*f) && !f->piece) {
    void* blk = nullptr;
    void* raw = nullptr;
    // Without the memory the stream writes as it is given.
    if (get_mpl_align_buf(&blk, &raw, PIECE, 32, fs.pool) == 0 && blk) {
      f->piece = static_cast<uint8_t*>(blk);
      f->piece_raw = raw;
      f->held = 0;
    }
  }
  uint32_t put;
  if (gathers(*f) && f->piece) {
    // A refused write reports 0 bytes, even if earlier pieces of the same call had reached the
    // file.
    put = write_gathered(*f, static_cast<const uint8_t*>(buf), want) ? want : 0;
  } else {
    if (f->held && !drain(*f)) return 0;
    put = cfs_fwrite(buf, 1, want, f->file);
  }
  if (put < want) {
    printk_lvl(MOD_STREAM, 1, 0, "%s:failed at line %u,param=%u", __FILE__, __LINE__,
               static_cast<unsigned>(ff_errnum()));
    fail_instance(*f, ST_WRITE_FAIL);
    STREAM_POST(MW_STREAM_ERR_WRITE);
    return static_cast<int32_t>(put);
  }
  if (timed) speed_watch(*f, want, t0);
  if (f->sync_enable) {
    f->since_sync += want;
    // The comparison is strict: at the default of 128, a write of 128 bytes is not counted but one
    // of 129 is. Both still add to since_sync.
    if (want > f->sync_write_size) ++f->counted;
    if (f->since_sync >= f->sync_bytes || f->counted >= f->sync_write_count) {
      cfs_fsync(f->file);
      f->since_sync = f->counted = 0;
    }
  }
  return n;
}

int64_t str_fio_seek(STREAM_CONTEXT* ctx, int64_t offset, int32_t origin) {
  FileInst* f = usable(ctx);
  if (!f) return -1;
  if (!drain(*f)) return -1;
  // With an alignment above 1, a seek from the end is refused and also fails the instance, so the
  // stream then has to be closed.
  if (origin == 2 && f->align > 1) {
    fail_instance(*f, ST_SEEK_FAIL);
    printk("%s: Don't support this command.", "str_fio_seek");
    return STREAM_POST(MW_STREAM_ERR_UNSUPPORTED);
  }
  const int rc = cfs_fseek(f->file, offset, origin);
  if (rc < 0) {
    fail_instance(*f, ST_SEEK_FAIL);
    printk("QOVA file io seek fail");
    STREAM_POST(MW_STREAM_ERR_SEEK);
    return rc;
  }
  // Success is 0, not the new position; str_fio_tell gives that.
  return 0;
}

int32_t str_fio_eos(STREAM_CONTEXT* ctx) {
  FileInst* f = usable(ctx);
  return f && drain(*f) ? cfs_eof(f->file) : -1;
}

int64_t str_fio_tell(STREAM_CONTEXT* ctx) {
  FileInst* f = usable(ctx);
  if (!f) return -1;
  // The gathered bytes are the file's already.
  const int64_t pos = cfs_ftell(f->file);
  // Adding held avoids a drain, so asking for the position does not break up the gathering: 65536
  // in the file and 200 held give 65736.
  return pos < 0 ? pos : pos + f->held;
}

int64_t str_fio_length(STREAM_CONTEXT* ctx) {
  FileInst* f = usable(ctx);
  if (!f) return -1;
  if (f->file < 0) return STREAM_POST(MW_STREAM_ERR_OPEN);
  // Draining makes the length include the gathered bytes. The next gathered write then fills a
  // shorter piece, up to the next boundary.
  if (!drain(*f)) return -1;
  const int64_t pos = cfs_ftell(f->file);
  // The length is found by seeking to the end, so the old position is saved first and restored
  // below before the next transfer.
  if (pos < 0 || cfs_fseek(f->file, 0, 2) < 0) {
    STREAM_FAIL();
    return -1;
  }
  const int64_t len = cfs_ftell(f->file);
  if (cfs_fseek(f->file, pos, 0) < 0) {
    STREAM_FAIL();
    return -1;
  }
  return len;
}

}  // namespace

// The order of the entries must match STREAM_DESC, because functions with the same signature could
// be swapped without a compile error.
const STREAM_DESC mw_file_stream = {
    str_fio_init,  str_empty,      str_empty,    str_fio_set,   str_fio_get,
    str_fio_func,  str_fio_status, str_fio_open, str_fio_close, str_fio_read,
    str_fio_write, str_fio_seek,   str_fio_eos,  str_fio_tell,  str_fio_length,
};
