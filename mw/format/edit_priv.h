// What the movie editors share: requests named by DRAM words, names narrowed for messages, and
// the index back-end held for an operation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

#include "arch/dram.h"
#include "ff.h"
#include "fmt_priv.h"
#include "mw/format.h"
#include "mw/index.h"
#include "mw/isoedit.h"
#include "mw/stream.h"
#include "printk.h"

namespace mw::format::edit {

inline uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A record of a request, named by its DRAM address; null for a word outside DRAM.
template <class T>
T* in_dram(uint32_t w) {
  return w >= DRAM_PHYS_BASE && w - DRAM_PHYS_BASE + sizeof(T) <= DRAM_SIZE
             ? static_cast<T*>(dram_ptr(w))
             : nullptr;
}
inline const char16_t* name_in_dram(uint32_t w) {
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

inline bool same_name(const char16_t* a, const char16_t* b) {
  auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  for (int i = 0; i < FMT_NAME_UNITS; ++i) {
    if (up(a[i]) != up(b[i])) return false;
    if (!a[i]) return true;
  }
  return true;
}

inline const char* path_of(const char16_t* w) { return reinterpret_cast<const char*>(w); }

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

// Restores the movie of a recording from the copy `image` read from its temporary index and runs
// `fn` (the movie) on it, with a stream context of `stream` and the index back-end of `idx`; the
// copy must name `file`, and the file must be there. -1, with `who`'s line, when the copy is torn
// or names another file or the file is gone; else fn's result, the index discarded when it is 0.
template <class Fn>
int32_t recover_movie(const char* who, const STREAM_DESC* stream, IndexUse& idx,
                      const uint8_t* image, const char16_t* file, Fn&& fn) {
  mw::format::PoolBlock ctx_block(sizeof(fmt_media_context_t));
  if (!ctx_block.p) {
    printk("%s: Cannot get HEAP for r_movie", who);
    return -1;
  }
  fmt_media_context_t& movie = *new (ctx_block.p) fmt_media_context_t{};
  if (fmt_movie_copy_read(
          &movie, std::span<const uint8_t, FMT_MOVIE_COPY_SIZE>(image, FMT_MOVIE_COPY_SIZE)) < 0) {
    printk("%s: the movie image is torn or foreign", who);
    return -1;
  }
  // The index a recording left behind belongs to the file it was asked for.
  if (!same_name(movie.head.name, file)) {
    printk("%s: the index holds %s, not %s", who, Narrow(movie.head.name).s, Narrow(file).s);
    return -1;
  }
  FF_STAT fs{};
  if (ff_fstat(path_of(movie.head.name), &fs) < 0) {
    printk("File %s doesn't exist! Skipping..", Narrow(movie.head.name).s);
    return -1;
  }
  STREAM_CONTEXT* sctx = nullptr;
  if (!stream || AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, U(&sctx)) < 0 || !sctx) return -1;
  movie.movie.stream1 = stream;
  movie.movie.stream1_ctx = sctx;
  movie.movie.index_ops = idx.d;
  movie.movie.index_instance = idx.c;
  const int32_t rc = fn(&movie);
  AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, U(sctx));
  idx.discard = rc == 0;
  return rc;
}

// One operation of an editor's process entry: the request's instance named (operations 21 and 22
// name it directly), the stream implementation of its stream id looked up into `stream` and its
// index back-end id kept in `index_id` around `fn` (instance, request; the request null for a
// recovery), the implementation given back after. -1 for a request outside DRAM or an unknown
// stream.
template <class Fn>
int32_t run_operation(uint32_t op, uint32_t request, const STREAM_DESC*& stream, uint8_t& index_id,
                      Fn&& fn) {
  const bool recover = op == FMT_EDIT_RECOVER || op == FMT_EDIT_RECOVER2;
  const fmt_edit_request_t* req = recover ? nullptr : in_dram<fmt_edit_request_t>(request);
  const fmt_edit_instance_t* inst = in_dram<fmt_edit_instance_t>(recover ? request
                                                                 : req   ? req->instance
                                                                         : 0);
  if (!inst) return -1;
  const STREAM_DESC* d = nullptr;
  if (AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(inst->stream_id), U(&d)) < 0 || !d)
    return -1;
  stream = d;
  index_id = inst->index_id;
  const int32_t rc = fn(inst, req);
  AMP_stream_cmd(MW_STREAM_PUT_DESC, U(&d), 0);
  stream = nullptr;
  return rc;
}

}  // namespace mw::format::edit
