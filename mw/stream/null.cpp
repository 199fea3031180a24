// The null stream: keeps a position and a length only, so that a muxer can run a whole recording
// without storage and still learn the length its data would have had. Four instances.
#include <algorithm>

#include "mw/stream.h"
#include "stream_priv.h"
#include "system.h"

namespace {

using namespace mw::stream;

// Answers every stream operation from two numbers, a position and a length, and touches no data
// buffer. Init builds the slot table, open claims a slot and records the mode, and reads, writes
// and seeks then do arithmetic on that slot until close clears it. The position stays at or below
// the length: writes raise the length with it, reads stop at it, and seeks either extend it or are
// refused. Operations after init take the shared mutex first, through Locked.
constexpr uint8_t MODE_READ = 1, MODE_WRITE = 2, MODE_OTHER = 3;

struct NullInst {
  uint8_t in_use;
  uint8_t status;  // 1 while open
  uint8_t mode;
  // The furthest end reached by writes and seeks, in 64 bits so that a recording beyond 4 GiB is
  // counted correctly.
  int64_t length;
  int64_t pos;
};

struct NullImpl {
  uint8_t inited;
  uint8_t count;
  ID mtx;
  NullInst* table;
  void* table_raw;
  uint32_t attr;
};
NullImpl ns;
FW_BSS(ns);

// Every operation holds the mutex; a lock that fails is reported and the operation refused.
class Locked {
 public:
  // The constructor cannot return an error, so each user tests the object right after making it.
  Locked() : lock_(ns.mtx) {
    if (!lock_) STREAM_FAIL();
  }
  explicit operator bool() const { return static_cast<bool>(lock_); }

 private:
  MtxLock lock_;
};

// Reports nothing itself and gives null for a null context, an unopened one or a closed slot; the
// caller picks the error.
NullInst* inst_of(STREAM_CONTEXT* ctx) {
  auto* n = static_cast<NullInst*>(ctx ? ctx->instance : nullptr);
  return n && n->in_use ? n : nullptr;
}

int32_t str_null_init() {
  if (ns.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  ns.count = 4;
  ns.attr = 0x00030204;
  ns.mtx = make_mutex();
  if (!ns.mtx) return STREAM_POST(MW_STREAM_ERR_MUTEX);
  ns.table = take_table<NullInst>(ns.count, mw_get_mpl_id(2), &ns.table_raw);
  if (!ns.table) return STREAM_POST(MW_STREAM_ERR_ALLOC);
  // Set last, so open refuses to run while the table is missing.
  ns.inited = 1;
  return 0;
}

// Accepts any setting and stores none.
int32_t str_null_set(STREAM_CONTEXT*, uint32_t, uintptr_t) {
  Locked l;
  return l ? 0 : -1;
}

int32_t str_null_get(STREAM_CONTEXT*, uint32_t id, uintptr_t* out) {
  Locked l;
  if (!l) return -1;
  // Other ids also return 0, with the caller's variable untouched.
  if (id == MW_STREAM_ATTR && out) *out = ns.attr;
  return 0;
}

int32_t str_null_func(uint32_t cmd, uintptr_t, uintptr_t arg2) {
  Locked l;
  if (!l) return -1;
  if (cmd == MW_STREAM_CLUSTER_INSERT) {
    const auto* rec = reinterpret_cast<const STREAM_CLUSTER_INSERT*>(arg2);
    // Gives back the record's count as the result; position and length do not change. A null
    // record counts as 0.
    return rec ? static_cast<int32_t>(rec->count) : 0;
  }
  return 0;
}

int32_t str_null_status(STREAM_CONTEXT* ctx) {
  if (!ctx) return -1;
  Locked l;
  if (!l) return -1;
  const NullInst* n = inst_of(ctx);
  // 1 for an open stream and 0 for a context without one; -1 is kept for a null context or a
  // failed lock.
  return n ? n->status : 0;
}

int32_t str_null_open(STREAM_CONTEXT* ctx, const char16_t*, const char16_t* mode) {
  Locked l;
  if (!l) return -1;
  if (!ns.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  if (!ctx) return STREAM_POST(MW_STREAM_ERR_NULL_CTX);
  for (uint8_t i = 0; i < ns.count; ++i) {
    NullInst& n = ns.table[i];
    if (n.in_use) continue;
    n = NullInst{};
    // The mode has to be exactly one letter. "r" is read mode, while "rb" or "r+" becomes
    // MODE_OTHER, which seek lets grow like a written stream.
    const bool one = mode && mode[0] && !mode[1];
    n.mode = one && mode[0] == u'r' ? MODE_READ : one && mode[0] == u'w' ? MODE_WRITE : MODE_OTHER;
    n.status = 1;
    n.in_use = 1;
    ctx->instance = &n;
    return 0;
  }
  return STREAM_POST(MW_STREAM_ERR_NO_INSTANCE);
}

int32_t str_null_close(STREAM_CONTEXT* ctx) {
  Locked l;
  if (!l) return -1;
  if (!ctx) return STREAM_POST(MW_STREAM_ERR_NULL_CTX);
  NullInst* n = inst_of(ctx);
  if (!n) return STREAM_POST(MW_STREAM_ERR_NOT_OPEN);
  *n = NullInst{};
  ctx->instance = nullptr;
  mw_post_event(MW_STREAM_EV_CLOSED);
  return 0;
}

int32_t str_null_read(STREAM_CONTEXT* ctx, int32_t count, void*) {
  Locked l;
  if (!l) return -1;
  NullInst* n = inst_of(ctx);
  if (!n || count < 0) return -1;
  // What is left, counted in 64 bits: a length 4 GiB beyond the position is not an empty stream.
  const int64_t k = std::min<int64_t>(count, std::max<int64_t>(n->length - n->pos, 0));
  n->pos += k;
  return static_cast<int32_t>(k);
}

int32_t str_null_write(STREAM_CONTEXT* ctx, int32_t count, const void*) {
  Locked l;
  if (!l) return -1;
  NullInst* n = inst_of(ctx);
  if (!n || count < 0) return -1;
  n->pos += count;
  // Writing 100 bytes at position 200 of 1000 moves the position to 300 and keeps the length; at
  // position 950 the length becomes 1050.
  n->length = std::max(n->length, n->pos);
  return count;
}

// Returns 0 on success, not the new position as the memory stream does; a refused seek leaves the
// position where it was.
int64_t str_null_seek(STREAM_CONTEXT* ctx, int64_t offset, int32_t origin) {
  Locked l;
  if (!l) return -1;
  NullInst* n = inst_of(ctx);
  if (!n) return -1;
  int64_t target;
  switch (origin) {
    case 0: target = offset; break;
    case 1: target = n->pos + offset; break;
    // The offset counts back from the end, so 100 on a length of 1000 gives 900.
    case 2: target = n->length - offset; break;
    default: return -1;
  }
  if (target < 0) return -1;
  // Seeking past the end reserves space unless the stream is read-only: length 1000 and target
  // 4096 make the length 4096. In read mode the same target fails on the next line.
  if (n->mode != MODE_READ && target > n->length) n->length = target;
  if (target > n->length) return -1;
  n->pos = target;
  return 0;
}

int32_t str_null_eos(STREAM_CONTEXT* ctx) {
  Locked l;
  if (!l) return -1;
  const NullInst* n = inst_of(ctx);
  // An empty stream is at its end from the start.
  return n ? (n->pos >= n->length ? 1 : 0) : -1;
}

int64_t str_null_tell(STREAM_CONTEXT* ctx) {
  Locked l;
  if (!l) return 0;
  const NullInst* n = inst_of(ctx);
  return n ? n->pos : -1;
}

int64_t str_null_length(STREAM_CONTEXT* ctx) {
  Locked l;
  if (!l) return -1;
  const NullInst* n = inst_of(ctx);
  return n ? n->length : -1;
}

}  // namespace

// The two empty_op entries fill the places behind init; the order is the descriptor's.
const STREAM_DESC mw_null_stream = {
    str_null_init,  empty_op,        empty_op,      str_null_set,   str_null_get,
    str_null_func,  str_null_status, str_null_open, str_null_close, str_null_read,
    str_null_write, str_null_seek,   str_null_eos,  str_null_tell,  str_null_length,
};
