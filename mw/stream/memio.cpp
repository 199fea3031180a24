// The MEM IO stream: a block of memory read and written as a stream, a buffer of its own taken at
// open or one the user hands over through parameters. Four instances.
#include <algorithm>
#include <cstring>

#include "mw/mw_util.h"
#include "mw/stream.h"
#include "stream_priv.h"
#include "system.h"

namespace {

using namespace mw::stream;

// Serves a fixed number of memory streams behind one descriptor. Settings made before init decide
// the slot count, and the capacity setting read at each open decides whether a stream takes its
// own block or waits for the caller to hand over an address and a size. Open ties a slot to the
// context; read, write and seek then move one shared position inside it, with reads bounded by the
// length and writes by the capacity. Close gives an owned block back and empties the slot. The
// mutex covers open, close, stream-wide settings and special commands, while data calls on an open
// stream run without it.
constexpr uint32_t CALLER_BUFFER = 0xFFFFFFFF;

struct MemInst {
  uint16_t index;
  uint16_t in_use;
  // The aligned address the data goes through. The pool wants the raw address in alloc back
  // instead, and a null alloc marks memory the stream does not own.
  uint8_t* buf;
  void* alloc;
  uint32_t capacity;
  uint32_t length;
  uint32_t pos;
};

// A block kept for reuse. Open takes it over when the size matches exactly; a null alloc means the
// entry is empty.
struct MemSpare {
  uint32_t size;
  uint8_t* buf;
  void* alloc;
};

struct MemImpl {
  uint8_t inited;
  uint8_t count;
  ID mtx;
  MemInst* table;
  uint8_t defaults_set;
  ID pool;
  uint32_t capacity;
  MemSpare* spare;
  void* table_raw;
  void* spare_raw;
  uint32_t attr;
};
MemImpl ms;
FW_BSS(ms);

// Runs at the top of init, set and get, so a setting made before init survives it. With an
// instance count of 2 set first, the defaults write 4, the setting writes 2, and init then finds
// defaults_set and sizes its table for 2.
void ensure_defaults() {
  if (ms.defaults_set) return;
  ms.defaults_set = 1;
  ms.count = 4;
  ms.capacity = 0x80000;
  ms.attr = 0x00030204;
}

// Finds the letter at any place in the mode, so "rb" counts as a read mode. A null mode has no
// letters and gives false.
bool has(const char16_t* mode, char16_t c) {
  for (; mode && *mode; ++mode)
    if (*mode == c) return true;
  return false;
}

// The open instance of a context, or the two lines of the operation.
MemInst* inst_of(STREAM_CONTEXT* ctx, const char* null_ctx, const char* no_inst) {
  if (!ctx) {
    refuse(null_ctx, MW_STREAM_ERR_NULL_CTX);
    return nullptr;
  }
  auto* m = static_cast<MemInst*>(ctx->instance);
  if (!m || !m->in_use) {
    refuse(no_inst, MW_STREAM_ERR_NOT_OPEN);
    return nullptr;
  }
  return m;
}

int32_t str_mio_init() {
  ensure_defaults();
  ms.pool = mw_get_mpl_id(2);
  if (ms.inited) return refuse("QOVA MEM IO stream was inited before", MW_STREAM_ERR_INITED);
  ms.mtx = make_mutex();
  if (!ms.mtx) return refuse("QOVA MEM IO stream can't create mutex", MW_STREAM_ERR_MUTEX);
  void* table = nullptr;
  void* spare = nullptr;
  if (get_mpl_align_buf(&table, &ms.table_raw, ms.count * sizeof(MemInst), 32, ms.pool) != 0)
    return refuse("QOVA MEM IO stream allocate context fail", MW_STREAM_ERR_ALLOC);
  if (get_mpl_align_buf(&spare, &ms.spare_raw, ms.count * sizeof(MemSpare), 32, ms.pool) != 0) {
    rel_mpl_align_buf(ms.table_raw, ms.pool);
    return refuse("QOVA MEM IO stream allocate context fail", MW_STREAM_ERR_ALLOC);
  }
  // Published after both allocations have succeeded: a failed init leaves the table null, and the
  // instance count can still be set.
  ms.table = static_cast<MemInst*>(table);
  ms.spare = static_cast<MemSpare*>(spare);
  for (uint8_t i = 0; i < ms.count; ++i) {
    // Open looks for a slot with in_use at 0 and for spares with a non-null alloc, so both tables
    // have to start out cleared.
    ms.table[i] = MemInst{};
    ms.spare[i] = MemSpare{};
  }
  ms.inited = 1;
  return 0;
}

int32_t str_empty() { return 0; }

// Without a context the value is a setting for the whole stream type; with one it changes that
// open instance. This is how a caller supplies its own buffer after open: MEM_ADDR gives the
// memory and MEM_SIZE the readable length.
int32_t str_mio_set(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t value) {
  ensure_defaults();
  if (!ctx) {
    MtxLock lock(ms.mtx);
    switch (id) {
      // Takes effect at the next open, because each instance keeps its own copy of the capacity.
      case MW_STREAM_MEM_SIZE: ms.capacity = static_cast<uint32_t>(value); return 0;
      case MW_STREAM_INSTANCE_NUM:
        // The table is sized once by init, so a later change of the count would let loops run past
        // its end.
        if (ms.table) {
          printk("QOVA MEM IO stream set MW_STREAM_INSTANCE_NUM must before register");
          mw_post_event(MW_STREAM_ERR_PARAM);
          return -1;
        }
        ms.count = static_cast<uint8_t>(value);
        return 0;
      case MW_STREAM_ATTR_SET: ms.attr = static_cast<uint32_t>(value); return 0;
      default: return refuse("QOVA MEM IO stream PARAM_SET ID unknown", MW_STREAM_ERR_PARAM);
    }
  }
  auto* m = static_cast<MemInst*>(ctx->instance);
  if (!m || !m->in_use) return refuse("QOVA MEM IO stream no instance", MW_STREAM_ERR_NOT_OPEN);
  switch (id) {
    // Sets the length and leaves the capacity alone. A stream on a caller's buffer has capacity 0,
    // so it can be read up to this length but writes store nothing.
    case MW_STREAM_MEM_SIZE: m->length = static_cast<uint32_t>(value); return 0;
    case MW_STREAM_MEM_ADDR: m->buf = reinterpret_cast<uint8_t*>(value); return 0;
    default: return refuse("QOVA MEM IO stream PARAM_SET ID unknown", MW_STREAM_ERR_PARAM);
  }
}

int32_t str_mio_get(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t* out) {
  ensure_defaults();
  uintptr_t v = 0;
  if (!ctx) {
    MtxLock lock(ms.mtx);
    switch (id) {
      case MW_STREAM_MEM_SIZE: v = ms.capacity; break;
      case MW_STREAM_INSTANCE_NUM: v = ms.count; break;
      case MW_STREAM_ATTR: v = ms.attr; break;
      default: return refuse("QOVA MEM IO stream PARAM_GET ID unknown", MW_STREAM_ERR_PARAM);
    }
  } else {
    auto* m = static_cast<MemInst*>(ctx->instance);
    if (!m || !m->in_use) return refuse("QOVA MEM IO stream no instance", MW_STREAM_ERR_NOT_OPEN);
    switch (id) {
      case MW_STREAM_MEM_ADDR: v = reinterpret_cast<uintptr_t>(m->buf); break;
      // Null for a buffer the caller handed over.
      case MW_STREAM_MEM_RAW_ADDR: v = reinterpret_cast<uintptr_t>(m->alloc); break;
      default: return refuse("QOVA MEM IO stream PARAM_GET ID unknown", MW_STREAM_ERR_PARAM);
    }
  }
  // Reached with a known id only, so a refused request leaves the caller's variable as it was.
  if (out) *out = v;
  return 0;
}

int32_t str_mio_func(uint32_t cmd, uintptr_t arg, uintptr_t) {
  if (!ms.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  MtxLock lock(ms.mtx);
  switch (cmd) {
    case MW_STREAM_FLUSH: return 0;
    case MW_STREAM_FREE_SPARE: {
      int32_t rc = 0;
      for (uint8_t i = 0; i < ms.count; ++i) {
        MemSpare& s = ms.spare[i];
        if (!s.alloc) continue;
        printk("QOVA MEM IO stream release mem");
        if (rel_mpl_align_buf(s.alloc, ms.pool) != 0) {
          printk("QOVA MEM IO stream fail ");
          rc = -1;
          // The entry stays filled after a failed release, so a later command tries it again, and
          // the remaining spares are still released now.
          continue;
        }
        s = MemSpare{};
      }
      return rc;
    }
    case MW_STREAM_UNSAVED: {
      // The argument is the instance itself and not its context. The answer is the room behind the
      // length: capacity 0x80000 with 0x1000 bytes written gives 0x7F000.
      const auto* m = reinterpret_cast<const MemInst*>(arg);
      return m ? static_cast<int32_t>(m->capacity - m->length) : -1;
    }
    default:
      printk("No support command in special function");
      mw_post_event(MW_STREAM_ERR_UNSUPPORTED);
      return -1;
  }
}

int32_t str_mio_status(STREAM_CONTEXT* ctx) { return ctx ? 0 : -1; }

int32_t str_mio_open(STREAM_CONTEXT* ctx, const char16_t*, const char16_t* mode) {
  MtxLock lock(ms.mtx);
  if (!ctx)
    return refuse("QOVA MEM IO stream context of stream has NULL in open", MW_STREAM_ERR_NULL_CTX);
  if (!ms.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  MemInst* m = nullptr;
  for (uint16_t i = 0; i < ms.count; ++i) {
    if (!ms.table[i].in_use) {
      m = &ms.table[i];
      *m = MemInst{};
      m->in_use = 1;
      m->index = i;
      break;
    }
  }
  if (!m) return refuse("QOVA MEM IO stream has too many instances", MW_STREAM_ERR_NOT_OPEN);
  // No memory is taken here. Address, length and position stay 0, so reads return 0 until the
  // caller sets address and size.
  if (ms.capacity == CALLER_BUFFER && has(mode, u'r')) {
    ctx->instance = m;
    return 0;
  }
  m->capacity = ms.capacity;
  for (uint8_t i = 0; i < ms.count; ++i) {
    MemSpare& s = ms.spare[i];
    if (s.alloc && s.size == m->capacity) {
      m->buf = s.buf;
      m->alloc = s.alloc;
      // Ownership moves to the instance; an entry left filled would hand the same block to a
      // second stream.
      s = MemSpare{};
      break;
    }
  }
  if (!m->alloc) {
    void* buf = nullptr;
    if (get_mpl_align_buf(&buf, &m->alloc, m->capacity, 32, ms.pool) != 0) {
      printk("QOVA MEM IO stream allocate fail");
      *m = MemInst{};
      // The slot was cleared first, so it is free for the next open.
      return -1;
    }
    m->buf = static_cast<uint8_t*>(buf);
  }
  m->pos = 0;
  // A stream opened for writing starts empty and grows. In other modes the whole block counts as
  // data, 524288 bytes with the default capacity.
  m->length = has(mode, u'w') ? 0 : m->capacity;
  ctx->instance = m;
  return 0;
}

int32_t str_mio_close(STREAM_CONTEXT* ctx) {
  MtxLock lock(ms.mtx);
  MemInst* m = inst_of(ctx, "QOVA MEM IO stream context of stream has NULL in close",
                       "QOVA MEM IO stream peivate_context of stream has NULL in close");
  if (!m) return -1;
  // Released by its raw address, and skipped for a caller's buffer, which stays the caller's.
  if (m->alloc) rel_mpl_align_buf(m->alloc, ms.pool);
  *m = MemInst{};
  ctx->instance = nullptr;
  mw_post_event(MW_STREAM_EV_CLOSED);
  return 0;
}

int32_t str_mio_read(STREAM_CONTEXT* ctx, int32_t n, void* buf) {
  MemInst* m = inst_of(ctx, "QOVA MEM IO stream context of stream has NULL in read",
                       "QOVA MEM IO stream peivate_context of stream has NULL in read");
  if (!m) return -1;
  // The position test comes before the subtraction below, which is unsigned and would wrap if the
  // position lay behind the length.
  if (n <= 0 || m->pos >= m->length) return 0;
  // At position 900 of 1000, a request for 300 bytes copies 100, and the next read returns 0.
  const uint32_t k = std::min(static_cast<uint32_t>(n), m->length - m->pos);
  std::memcpy(buf, m->buf + m->pos, k);
  m->pos += k;
  return static_cast<int32_t>(k);
}

int32_t str_mio_write(STREAM_CONTEXT* ctx, int32_t n, const void* buf) {
  MemInst* m = inst_of(ctx, "QOVA MEM IO stream context of stream has NULL in write",
                       "QOVA MEM IO stream peivate_context of stream has NULL in write");
  if (!m) return -1;
  if (n <= 0 || m->pos >= m->capacity) return 0;
  // A write near the end is cut short: with capacity 0x80000 and position 0x7FF00, a request for
  // 0x200 bytes stores 0x100.
  const uint32_t k = std::min(static_cast<uint32_t>(n), m->capacity - m->pos);
  std::memcpy(m->buf + m->pos, buf, k);
  m->pos += k;
  // Overwriting earlier bytes keeps the length; passing the old end raises it.
  if (m->pos > m->length) m->length = m->pos;
  return static_cast<int32_t>(k);
}

// Returns the new position, held between 0 and the length, so a seek cannot open a gap behind the
// written data.
int64_t str_mio_seek(STREAM_CONTEXT* ctx, int64_t offset, int32_t origin) {
  MemInst* m = inst_of(ctx, "QOVA MEM IO stream context of stream has NULL in seek",
                       "QOVA MEM IO stream peivate_context of stream has NULL in seek");
  if (!m) return -1;
  int64_t target;
  switch (origin) {
    case 0: target = offset; break;
    case 1: target = int64_t{m->pos} + offset; break;
    // The offset counts back from the end: length 1000 and offset 100 give 900.
    case 2: target = int64_t{m->length} - offset; break;
    // An unknown origin ends up at position 0 through the lower clamp.
    default: target = -1; break;
  }
  if (target > int64_t{m->length}) target = m->length;
  if (target < 0) target = 0;
  m->pos = static_cast<uint32_t>(target);
  return m->pos;
}

int32_t str_mio_eos(STREAM_CONTEXT* ctx) {
  MemInst* m = inst_of(ctx, "QOVA MEM IO stream context of stream has NULL in eos",
                       "QOVA MEM IO stream peivate_context of stream has NULL in eos");
  return m ? (m->pos == m->length ? 1 : 0) : -1;
}

int64_t str_mio_tell(STREAM_CONTEXT* ctx) {
  MemInst* m = inst_of(ctx, "QOVA MEM IO stream context of stream has NULL in geteos",
                       "QOVA MEM IO stream peivate_context of stream has NULL in getpos");
  return m ? int64_t{m->pos} : -1;
}

int64_t str_mio_length(STREAM_CONTEXT* ctx) {
  MemInst* m = inst_of(ctx, "QOVA MEM IO stream context of stream has NULL in getlength",
                       "QOVA MEM IO stream peivate_context of stream has NULL in getlength");
  return m ? int64_t{m->length} : -1;
}

}  // namespace

// Entries are matched by their place in the descriptor, so their order has to follow STREAM_DESC.
const STREAM_DESC mw_memio_stream = {
    str_mio_init,  str_empty,      str_empty,    str_mio_set,   str_mio_get,
    str_mio_func,  str_mio_status, str_mio_open, str_mio_close, str_mio_read,
    str_mio_write, str_mio_seek,   str_mio_eos,  str_mio_tell,  str_mio_length,
};
