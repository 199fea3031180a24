// The external ("custom IO") stream: every operation would go to a custom IO provider, and a write
// first fills the one shared frame header describing its data. The system installs no provider,
// so writes are accepted and discarded and the other transfers answer 0. Four instances.
#include <cstring>

#include "arch/dram.h"
#include "mw/stream.h"
#include "stream_priv.h"
#include "system.h"

namespace {

using namespace mw::stream;

// Streams pass through a fixed table of instances: init allocates it, open claims the first free
// slot, and close wipes that slot for reuse. The frame-info command copies eight words into an
// instance, and a later write combines them with its length and buffer address in the header. That
// header is common to the instances, so a write replaces what the previous one left, whichever
// stream made it. Init has to succeed before an open can find a slot.
constexpr uint32_t KIND_EXTERNAL = 4;
// The first letter sits in the low byte, so the word is 0x41564F51 and reads Q, O, V, A in
// little-endian memory.
constexpr uint32_t FOURCC_QOVA = 'Q' | 'O' << 8 | 'V' << 16 | uint32_t{'A'} << 24;

struct ExtInst {
  uint16_t index;
  uint16_t in_use;
  uint32_t kind;
  uint32_t info[8];
};
static_assert(sizeof(ExtInst) == 40);

struct ExtImpl {
  uint8_t inited;
  uint8_t count;
  ID mtx;
  ExtInst* table;
  void* table_raw;
  uint32_t attr;
  uint32_t header[8];  // shared by every instance
};
ExtImpl es;
FW_BSS(es);

constexpr const char* NULL_CTX = "QOVA custom io context of stream has NULL";

ExtInst* inst_of(STREAM_CONTEXT* ctx) {
  // Answers null for a null context, an unopened one or a slot already released, so callers need a
  // single test.
  auto* e = static_cast<ExtInst*>(ctx ? ctx->instance : nullptr);
  return e && e->in_use ? e : nullptr;
}

int32_t str_ext_init() {
  if (es.inited) return refuse("STREAM_EXTERNAL: Already initialized", MW_STREAM_ERR_INITED);
  // A count already set is kept; zero becomes four. The table size and the search in open both
  // depend on it.
  if (!es.count) es.count = 4;
  es.attr = 0x00030000;
  es.mtx = make_mutex();
  if (!es.mtx) return refuse("STREAM_EXTERNAL: can't create mutex", MW_STREAM_ERR_MUTEX);
  es.table = take_table<ExtInst>(es.count, mw_get_mpl_id(2), &es.table_raw);
  if (!es.table) return refuse("STREAM_EXTERNAL: allocate context fail", MW_STREAM_ERR_ALLOC);
  // Set last, so a failed mutex or table allocation leaves the commands and open refusing work.
  es.inited = 1;
  return 0;
}

int32_t str_ext_set(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t value) {
  // The attribute belongs to the module, so it is accepted with a null context; the same id with a
  // stream is refused.
  if (!ctx && id == MW_STREAM_ATTR_SET) {
    es.attr = static_cast<uint32_t>(value);
    return 0;
  }
  return refuse("STREAM_EXTERNAL: PARAM_SET ID unknown", MW_STREAM_ERR_PARAM);
}

int32_t str_ext_get(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t* out) {
  if (!ctx && id == MW_STREAM_ATTR) {
    if (out) *out = es.attr;
    return 0;
  }
  return refuse("STREAM_EXTERNAL: PARAM_GET ID unknown", MW_STREAM_ERR_PARAM);
}

int32_t str_ext_func(uint32_t cmd, uintptr_t arg, uintptr_t arg2) {
  if (!es.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  MtxLock lock(es.mtx);
  switch (cmd) {
    case MW_STREAM_FLUSH: return 0;
    case MW_STREAM_FRAME_INFO: {
      ExtInst* e = inst_of(reinterpret_cast<STREAM_CONTEXT*>(arg));
      const auto* words = reinterpret_cast<const uint32_t*>(arg2);
      // The words are copied, so the caller's array may be reused afterwards. A missing stream or
      // array is ignored and still answers 0.
      if (e && words) std::memcpy(e->info, words, sizeof e->info);
      return 0;
    }
    // An unknown command is reported through the event, while the return value remains 0.
    default: mw_post_event(MW_STREAM_ERR_UNSUPPORTED); return 0;
  }
}

int32_t str_ext_open(STREAM_CONTEXT* ctx, const char16_t*, const char16_t*) {
  MtxLock lock(es.mtx);
  if (!ctx) {
    printk("%s", NULL_CTX);
    return -1;
  }
  if (!es.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  for (uint16_t i = 0; i < es.count; ++i) {
    ExtInst& e = es.table[i];
    if (e.in_use) continue;
    // Clearing the slot makes the information words zero until the first frame-info command.
    e = ExtInst{};
    e.index = i;
    e.in_use = 1;
    e.kind = KIND_EXTERNAL;
    ctx->instance = &e;
    // Write fills words 1 to 7 and leaves this one alone, relying on open to have set it.
    es.header[0] = FOURCC_QOVA;
    return 0;
  }
  return refuse("STREAM_EXTERNAL: too many instances", MW_STREAM_ERR_NO_INSTANCE);
}

int32_t str_ext_close(STREAM_CONTEXT* ctx) {
  MtxLock lock(es.mtx);
  if (!ctx) return refuse(NULL_CTX, MW_STREAM_ERR_NULL_CTX);
  ExtInst* e = inst_of(ctx);
  if (!e)
    return refuse("QOVA custom io private_context of stream has NULL", MW_STREAM_ERR_NOT_OPEN);
  *e = ExtInst{};
  ctx->instance = nullptr;
  mw_post_event(MW_STREAM_EV_CLOSED);
  return 0;
}

int32_t str_ext_write(STREAM_CONTEXT* ctx, int32_t n, const void* buf) {
  const ExtInst* e = inst_of(ctx);
  if (!e)
    return refuse(ctx ? "QOVA custom io private_context of stream has NULL" : NULL_CTX,
                  ctx ? MW_STREAM_ERR_NOT_OPEN : MW_STREAM_ERR_NULL_CTX);
  // The low byte of information word 4 carries the frame's flag groups (bits 0-2, 3-5, 6, 7).
  const uint32_t flags = e->info[4] & 0xFF;
  es.header[1] = e->info[0];
  es.header[2] = e->info[1];
  es.header[3] = e->info[2];
  // The length occupies the upper 24 bits and the flags the low byte: n = 0x1234 with flags 0x05
  // gives 0x00123405.
  es.header[4] = static_cast<uint32_t>(n) << 8 | flags;
  const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
  // The address is given when the whole buffer lies in DRAM; otherwise the word is 0. A negative n
  // is range-checked as length 0.
  es.header[5] = buf && dram_contains(buf, len) ? dram_phys(buf) : 0;
  es.header[6] = e->info[6];
  es.header[7] = e->info[7];
  return n;
}

int32_t str_ext_zero32(STREAM_CONTEXT*) { return 0; }
int32_t str_ext_read(STREAM_CONTEXT*, int32_t, void*) { return 0; }
int64_t str_ext_seek(STREAM_CONTEXT*, int64_t, int32_t) { return 0; }
int32_t str_ext_eos(STREAM_CONTEXT*) {
  printk("str_custom_eos");
  return 0;
}
int64_t str_ext_zero64(STREAM_CONTEXT*) { return 0; }

}  // namespace

// The entries are positional and must follow the member order of STREAM_DESC.
const STREAM_DESC mw_external_stream = {
    str_ext_init,  empty_op,       empty_op,     str_ext_set,    str_ext_get,
    str_ext_func,  str_ext_zero32, str_ext_open, str_ext_close,  str_ext_read,
    str_ext_write, str_ext_seek,   str_ext_eos,  str_ext_zero64, str_ext_zero64,
};

// This points at the live header, so a caller that needs the values after another write must copy
// them.
const uint32_t* mw_external_frame_header() { return es.header; }
