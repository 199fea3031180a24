// The index back-ends' capacity shared among the streams of a recording: each stream's sample
// tables fill its back-end at its own rate, so the capacity is divided in proportion to the
// streams' frame rates and every stream of one back-end reaches the end of it after the same
// recording time (the streams then split together). Also the pool of index blocks the movie
// contexts hold while their files are written.
#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "arch/dram.h"
#include "mw/format.h"
#include "mw/index.h"
#include "mw/mw_util.h"
#include "mw/recorder.h"
#include "printk.h"
#include "rec_priv.h"
#include "system.h"

namespace {

constexpr const char* SRC = "mw/recorder/mmgr_idx.cpp";
#define IDX_FAIL() rec::fail(SRC, __LINE__)

constexpr uint32_t BLOCK_ENTRY_BYTES = 48;
// Bounds the in_use array, so mmgr_idx_prepare clamps its count to this before it allocates.
constexpr uint32_t MAX_BLOCKS = 8;

// The two arrays run in parallel: e[k] belongs to ctx[k], and a null ctx[k] marks the entry free.
// Entries fill from the front without holes, which lets used() stop at the first null.
struct Row {
  std::array<mmgr_idx_entry, MMGR_IDX_ENTRIES> e;
  std::array<fmt_media_context_t*, MMGR_IDX_ENTRIES> ctx;
};

// base is the aligned start from which blocks are cut; raw is the pointer the pool wants back on
// release. Both stay from one recording to the next while the pool is large enough.
struct IdxState {
  std::array<Row, MMGR_IDX_BACKENDS> row;
  uint32_t blocks;
  uint32_t block_size;
  uint8_t* base;
  void* raw;
  std::array<uint8_t, MAX_BLOCKS> in_use;
};
IdxState ix;
FW_BSS(ix);

// Zero if either side is zero, so one unusable rate carries through a running chain. Dividing
// before multiplying keeps the intermediate small: 30000 and 24000 give 30000 / 6000 * 24000 =
// 120000.
uint64_t lcm(uint64_t a, uint64_t b) {
  if (!a || !b) return 0;
  return a / std::gcd(a, b) * b;
}

// Entries in use, from the first up to the first free one.
uint32_t used(const Row& r) {
  uint32_t n = 0;
  while (n < MMGR_IDX_ENTRIES && r.ctx[n]) ++n;
  return n;
}

// Holds a back-end's descriptor for the length of a scope. d is null when it could not be had, so
// callers test it first, and the destructor then puts nothing back.
struct Backend {
  const INDEX_DESC* d = nullptr;
  explicit Backend(uint32_t id) {
    if (AMP_index_cmd(IDX_CMD_GET_DESC, id, reinterpret_cast<uintptr_t>(&d)) < 0) d = nullptr;
  }
  ~Backend() {
    if (d) AMP_index_cmd(IDX_CMD_PUT_DESC, reinterpret_cast<uintptr_t>(&d), 0);
  }
};

}  // namespace

// Example with no fixed costs and capacity 10000: stream A at 30 frames/s with 100 bytes a frame,
// B at 15 with 50. Durations weigh 1 and 2, the common span is 2, and the span costs 200 and 50
// bytes. A gets 8000 bytes or 80 frames, B 2000 or 40, both 2.67 seconds.
int32_t mmgr_idx_divide(mmgr_idx_entry* e, uint32_t n, int64_t capacity, uint32_t per_stream) {
  if (!n) return 0;
  uint64_t l1 = 1;
  for (uint32_t i = 0; i < n; ++i) l1 = lcm(l1, e[i].time_scale);
  std::array<uint64_t, MMGR_IDX_ENTRIES> w{}, s{};
  uint64_t l2 = 1;
  for (uint32_t i = 0; i < n; ++i) {
    // The length of one frame in ticks of 1/l1 second; l2 / w[i] is then the stream's frame count
    // in the common span.
    w[i] = l1 && e[i].time_scale ? l1 / e[i].time_scale * e[i].frame_duration : 0;
    l2 = lcm(l2, w[i]);
  }
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    s[i] = w[i] ? l2 / w[i] * e[i].bytes_per_frame : 0;
    sum += s[i];
  }
  // The first stream pays no per_stream cost, hence n - 1.
  int64_t c = capacity - int64_t{per_stream} * (n - 1);
  for (uint32_t i = 0; i < n; ++i) {
    c -= e[i].overhead;
    // Two frames are set aside here for a role 2 entry and added to its share again below, so its
    // limit lies two frames beyond the proportional one.
    if (e[i].role == 2) c -= 2 * int64_t{e[i].bytes_per_frame};
  }
  // Nothing left once the fixed costs are paid, or an entry whose rate cannot be weighed: no
  // limit could be honest, so the planning fails rather than hand out huge frame counts.
  if (c <= 0 || sum == 0) {
    IDX_FAIL();
    return -1;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (!e[i].bytes_per_frame) {
      IDX_FAIL();
      return -1;
    }
    const uint64_t share = static_cast<uint64_t>(c) * s[i] / sum / e[i].bytes_per_frame;
    const uint64_t frames =
        uint64_t{std::max<uint32_t>(e[i].multiplier, 1)} * (share + (e[i].role == 2 ? 2 : 0));
    // The cap stays one below 0xFFFFFFFF, the value mmgr_idx_frame_limit uses for no limit.
    e[i].max_frames = static_cast<uint32_t>(std::min<uint64_t>(frames, 0xFFFFFFFEu));
    printk("0x%08x : max_vcfno = %u", e[i].ctx_word, e[i].max_frames);
  }
  return 0;
}

// Starts a new round: entries and block marks are cleared, so no block may still be held. The pool
// only grows; a request that fits the present one allocates nothing.
int32_t mmgr_idx_prepare(uint32_t n) {
  for (Row& r : ix.row) r = Row{};
  ix.in_use.fill(0);
  n = std::min(n, MAX_BLOCKS);
  if (n <= ix.blocks) return 0;
  const uint32_t size = fmt_index_block_entries() * BLOCK_ENTRY_BYTES;
  void *p = nullptr, *raw = nullptr;
  if (get_mpl_align_buf(&p, &raw, size * n, 32, mw_get_mpl_id(8)) < 0 || !p) {
    IDX_FAIL();
    return -1;
  }
  // The old pool goes back only once the new one is had, so a failed allocation leaves the old one
  // usable.
  if (ix.raw) rel_mpl_align_buf(ix.raw, mw_get_mpl_id(8));
  ix.base = static_cast<uint8_t*>(p);
  ix.raw = raw;
  ix.blocks = n;
  ix.block_size = size;
  return 0;
}

void* mmgr_idx_take_block() {
  for (uint32_t i = 0; i < ix.blocks; ++i)
    if (!ix.in_use[i]) {
      ix.in_use[i] = 1;
      return ix.base + uintptr_t{i} * ix.block_size;
    }
  return nullptr;
}

// Takes just the exact start of a block: with blocks of 4800 bytes, base + 4800 frees block 1
// while base + 100 is refused.
int32_t mmgr_idx_give_block(void* block) {
  const auto* p = static_cast<uint8_t*>(block);
  if (!ix.base || p < ix.base || p >= ix.base + uintptr_t{ix.blocks} * ix.block_size ||
      (p - ix.base) % ix.block_size) {
    IDX_FAIL();
    return -1;
  }
  ix.in_use[static_cast<size_t>((p - ix.base) / ix.block_size)] = 0;
  return 0;
}

// Drops the entries but leaves the blocks and their marks alone.
void mmgr_idx_clear() {
  for (Row& r : ix.row) r = Row{};
}

// Must run before mmgr_idx_plan. A format that has no function or declines to state its index
// space gets no entry, yet the result is still 0; mmgr_idx_frame_limit later answers -1 for that
// context.
int32_t mmgr_idx_register(fmt_media_context_t* m, uint8_t role, int32_t format_id,
                          uint32_t index_id) {
  if (!m || index_id >= MMGR_IDX_BACKENDS) return -1;
  Row& r = ix.row[index_id];
  uint32_t k = 0;
  while (k < std::max<uint32_t>(ix.blocks, 1) && k < MMGR_IDX_ENTRIES && r.ctx[k]) ++k;
  if (k >= std::max<uint32_t>(ix.blocks, 1) || k >= MMGR_IDX_ENTRIES) return -1;
  const fmt_ops_t* ops = nullptr;
  if (AMP_format_cmd(FMT_GET_OPS, static_cast<uintptr_t>(format_id),
                     reinterpret_cast<uintptr_t>(&ops)) < 0 ||
      !ops) {
    IDX_FAIL();
    return -1;
  }
  const Backend b(index_id);
  if (!b.d) {
    AMP_format_cmd(FMT_PUT_OPS, reinterpret_cast<uintptr_t>(&ops), 0);
    return -1;
  }
  mmgr_idx_entry e{};
  e.ctx_word = dram_phys(m);
  e.role = role;
  if (ops->func && ops->func(0, FMT_FN_INDEX_SPACE, reinterpret_cast<uintptr_t>(&e)) >= 0) {
    r.e[k] = e;
    r.ctx[k] = m;
  }
  AMP_format_cmd(FMT_PUT_OPS, reinterpret_cast<uintptr_t>(&ops), 0);
  return 0;
}

// Back-ends without entries are skipped. The first failure ends the planning, leaving later
// back-ends without new limits.
int32_t mmgr_idx_plan() {
  for (uint32_t id = 0; id < MMGR_IDX_BACKENDS; ++id) {
    Row& r = ix.row[id];
    const uint32_t n = used(r);
    if (!n) continue;
    const Backend b(id);
    uint32_t cap = 0, cost = 0;
    if (!b.d || !b.d->get_param || b.d->get_param(nullptr, IDX_PARAM_SIZE, &cap) < 0) {
      IDX_FAIL();
      return -1;
    }
    if (b.d->get_param(nullptr, IDX_PARAM_CLUSTER, &cost) < 0) {
      IDX_FAIL();
      return -1;
    }
    if (mmgr_idx_divide(r.e.data(), n, cap, cost) < 0) return -1;
  }
  return 0;
}

// The result tells whether an entry was found; a split time can lower the limit even when it is
// -1.
int32_t mmgr_idx_frame_limit(fmt_media_context_t* m) {
  if (!m) return -1;
  fmt_movie_info_t& mv = m->movie;
  mv.frame_limit = 0xFFFFFFFF;
  int32_t rc = -1;
  for (Row& r : ix.row)
    for (uint32_t k = 0; k < MMGR_IDX_ENTRIES; ++k)
      if (r.ctx[k] == m) {
        mv.frame_limit = r.e[k].max_frames;
        rc = 0;
      }
  if (mv.split_time && mv.frame_tick) {
    // split_time is in milliseconds: 60000 at time scale 30000 and tick 1001 gives 1798 frames.
    const uint64_t frames = uint64_t{mv.split_time} * mv.time_scale / mv.frame_tick / 1000;
    mv.frame_limit = static_cast<uint32_t>(std::min<uint64_t>(mv.frame_limit, frames));
  }
  return rc;
}

// The entry keeps its planned limit under the new context. from must not be null, since null would
// match the free entries.
int32_t mmgr_idx_transfer(fmt_media_context_t* to, fmt_media_context_t* from) {
  for (Row& r : ix.row)
    for (uint32_t k = 0; k < MMGR_IDX_ENTRIES; ++k)
      if (r.ctx[k] == from) {
        r.ctx[k] = to;
        r.e[k].ctx_word = dram_phys(to);
        to->movie.frame_limit = r.e[k].max_frames;
      }
  return 0;
}
