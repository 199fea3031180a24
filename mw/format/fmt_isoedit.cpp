// The ISO movie editor: the edit format for MP4 and MOV, its process entry with the stream
// implementation looked up around each operation, and the recovery of a recording that stopped
// before its close from the images the muxer keeps in the temporary index.
#include <array>
#include <cstring>
#include <new>

#include "arch/dram.h"
#include "ff.h"
#include "fmt_priv.h"
#include "mw/index.h"
#include "mw/isoedit.h"
#include "mw/isomux.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "system.h"

namespace {

// The module state: the stream implementation and index back-end id of the running operation.
struct Module {
  const STREAM_DESC* stream;
  uint8_t index_id;
  fmt_last_file_fn last_file;
} st;
FW_BSS(st);

uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A record of a request, named by its DRAM address; null for a word outside DRAM.
template <class T>
T* in_dram(uint32_t w) {
  return w >= DRAM_PHYS_BASE && w - DRAM_PHYS_BASE + sizeof(T) <= DRAM_SIZE ? static_cast<T*>(dram_ptr(w)) : nullptr;
}
const char16_t* name_in_dram(uint32_t w) {
  return w >= DRAM_PHYS_BASE && w - DRAM_PHYS_BASE + 2 * FMT_NAME_UNITS <= DRAM_SIZE
             ? static_cast<const char16_t*>(dram_ptr(w))
             : nullptr;
}

// A name narrowed to 8 bits for messages.
struct Narrow {
  char s[FMT_NAME_UNITS + 1];
  explicit Narrow(const char16_t* w) {
    size_t i = 0;
    for (; w && i < FMT_NAME_UNITS && w[i]; ++i) s[i] = static_cast<char>(w[i]);
    s[i] = 0;
  }
};

bool same_name(const char16_t* a, const char16_t* b) {
  auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  for (int i = 0; i < FMT_NAME_UNITS; ++i) {
    if (up(a[i]) != up(b[i])) return false;
    if (!a[i]) return true;
  }
  return true;
}

const char* path_of(const char16_t* w) { return reinterpret_cast<const char*>(w); }

// A pool block held for a scope.
struct PoolBlock {
  void* p = nullptr;
  void* raw = nullptr;
  explicit PoolBlock(uint32_t size) {
    if (mw_mpl_get(mw_get_mpl_id(2), &p, &raw, size) != 0) p = raw = nullptr;
  }
  ~PoolBlock() {
    if (raw) mw_mpl_rel(mw_get_mpl_id(2), raw);
  }
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;
};

// An index back-end context taken for a scope; the region it opens is closed (and so discarded)
// only when the operation succeeded, else kept for the editor manager to decide on.
struct IndexUse {
  const INDEX_DESC* d = nullptr;
  INDEX_CONTEXT* c = nullptr;
  bool open = false, discard = false;
  explicit IndexUse(uint8_t id) {
    if (AMP_index_cmd(IDX_CMD_GET_DESC, id, U(&d)) < 0 || !d) d = nullptr;
    if (d && AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&c)) < 0) c = nullptr;
  }
  ~IndexUse() {
    if (open) {
      uint32_t rec = 0;
      if (discard || !d->get_param || d->get_param(c, IDX_PARAM_RECORD, &rec) < 0 ||
          AMP_index_cmd(IDX_CMD_KEEP, rec, 0) < 0)
        d->close(c);
    }
    if (c) AMP_index_cmd(IDX_CMD_RELEASE_CTX, 0, U(c));
    if (d) AMP_index_cmd(IDX_CMD_PUT_DESC, U(&d), 0);
  }
  IndexUse(const IndexUse&) = delete;
  IndexUse& operator=(const IndexUse&) = delete;
};

int32_t zero() { return 0; }
int32_t set(uintptr_t, uintptr_t, uintptr_t) { return 0; }
int32_t get(uintptr_t, uintptr_t, uintptr_t) { return 0; }
int32_t open_close(fmt_handle_t*) { return 0; }

}  // namespace

void fmt_isoedit_set_last_file(fmt_last_file_fn fn) { st.last_file = fn; }

int32_t fmt_isoedit_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case FMT_FN_PROBE: {
      const char16_t* ext = fmt_get_file_ext(reinterpret_cast<const char16_t*>(arg));
      if (!ext) return -1;
      for (const char16_t* want : {u"MP4", u"MOV"})
        if (AMP_system_cmd(0xB0000071, U(ext), U(want)) == 0) return 1;
      return -1;
    }
    case FMT_FN_KIND: return FMT_KIND_EDITOR;
    default: printk("ISODEMUX fmt_isoedit_func() no such command 0x%x", cmd); return -1;
  }
}

// ---- recovery ----

int32_t iso_recover(const fmt_edit_instance_t* inst) {
  if (!inst) return -1;
  char16_t last[FMT_NAME_UNITS] = {};
  if (!st.last_file || st.last_file(2, last, FMT_NAME_UNITS) < 0 || !last[0]) {
    printk("iso_recover(): no last video file");
    return -1;
  }
  last[FMT_NAME_UNITS - 1] = 0;
  PoolBlock movie_block(FMT_MOVIE_COPY_SIZE);
  if (!movie_block.p) {
    printk("iso_recover(): Cannot get HEAP for r_movie");
    return -1;
  }
  PoolBlock mux_block(1024);
  if (!mux_block.p) {
    printk("iso_recover(): Cannot get HEAP for r_isomux_ctx");
    return -1;
  }
  IndexUse idx(inst->index_id);
  if (!idx.d || !idx.c) return -1;
  const int32_t size = idx.d->open(idx.c, last, -1);
  if (size < 0) {
    printk("iso_recover(): no temporary index for %s", Narrow(last).s);
    return -1;
  }
  idx.open = true;
  auto* image = static_cast<uint8_t*>(movie_block.p);
  auto* mux = static_cast<uint8_t*>(mux_block.p);
  uint32_t page = 512;
  if (idx.d->get_param && (idx.d->get_param(idx.c, IDX_PARAM_PAGE, &page) < 0 || page == 0)) page = 512;
  const uint32_t at = (FMT_MOVIE_COPY_SIZE + page - 1) / page * page;
  if (idx.d->read(idx.c, 0, FMT_MOVIE_COPY_SIZE, image) != static_cast<int32_t>(FMT_MOVIE_COPY_SIZE) ||
      idx.d->read(idx.c, at, FMT_ISO_INSTANCE_COPY_SIZE, mux) != static_cast<int32_t>(FMT_ISO_INSTANCE_COPY_SIZE)) {
    printk("iso_recover(): cannot read the images");
    return -1;
  }
  PoolBlock ctx_block(sizeof(fmt_media_context_t));
  if (!ctx_block.p) {
    printk("iso_recover(): Cannot get HEAP for r_movie");
    return -1;
  }
  fmt_media_context_t& movie = *new (ctx_block.p) fmt_media_context_t{};
  if (fmt_movie_copy_read(&movie, std::span<const uint8_t, FMT_MOVIE_COPY_SIZE>(image, FMT_MOVIE_COPY_SIZE)) < 0) {
    printk("iso_recover(): the movie image is torn or foreign");
    return -1;
  }
  // The index a recording left behind belongs to the file the media database names last.
  if (!same_name(movie.head.name, last)) {
    printk("iso_recover(): the index holds %s, not %s", Narrow(movie.head.name).s, Narrow(last).s);
    return -1;
  }
  FF_STAT fs{};
  if (ff_fstat(path_of(movie.head.name), &fs) < 0) {
    printk("File %s doesn't exist! Skipping..", Narrow(movie.head.name).s);
    return -1;
  }
  STREAM_CONTEXT* sctx = nullptr;
  if (!st.stream || AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, U(&sctx)) < 0 || !sctx) return -1;
  movie.movie.stream1 = st.stream;
  movie.movie.stream1_ctx = sctx;
  movie.movie.index_ops = idx.d;
  movie.movie.index_instance = idx.c;
  const int32_t rc = fmt_isomux_recover(std::span<const uint8_t, FMT_ISO_INSTANCE_COPY_SIZE>(mux, FMT_ISO_INSTANCE_COPY_SIZE),
                                        &movie, static_cast<uint32_t>(size));
  AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, U(sctx));
  idx.discard = rc == 0;
  return rc;
}

// ---- the process entry ----

int32_t fmt_isoedit_process(fmt_handle_t*, uint32_t op, uint32_t request, uint32_t) {
  if (op < FMT_EDIT_DIVIDE || op > FMT_EDIT_RECOVER2) {
    printk("fmt_isoedit_process: unknown function");
    return 0;
  }
  const bool recover = op == FMT_EDIT_RECOVER || op == FMT_EDIT_RECOVER2;
  const fmt_edit_request_t* req = recover ? nullptr : in_dram<fmt_edit_request_t>(request);
  const fmt_edit_instance_t* inst = in_dram<fmt_edit_instance_t>(recover ? request : req ? req->instance : 0);
  if (!inst) return -1;
  const STREAM_DESC* d = nullptr;
  if (AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(inst->stream_id), U(&d)) < 0 || !d) return -1;
  st.stream = d;
  st.index_id = inst->index_id;
  int32_t rc = -1;
  switch (op) {
    case FMT_EDIT_DIVIDE: {
      const char16_t* in = name_in_dram(req->name1);
      const char16_t* o1 = name_in_dram(req->name2);
      const char16_t* o2 = name_in_dram(req->name3);
      rc = in && o1 && o2 ? iso_divide(inst->mark_a, in, o1, o2) : -1;
      break;
    }
    case FMT_EDIT_RECOVER:
    case FMT_EDIT_RECOVER2: rc = iso_recover(inst); break;
    default: printk("fmt_isoedit_process: operation %u is not available", op); break;
  }
  AMP_stream_cmd(MW_STREAM_PUT_DESC, U(&d), 0);
  st.stream = nullptr;
  return rc;
}

int32_t iso_divide(uint64_t, const char16_t*, const char16_t*, const char16_t*) { return -1; }

const fmt_ops_t fmt_isoedit = {zero, zero, zero, set, get, fmt_isoedit_func, zero, open_close, open_close, fmt_isoedit_process};
