// The AVI movie editor: the edit format for AVI files and its process entry, with the stream
// implementation looked up around each operation, and the recovery of a recording whose close
// never ran from the copies the AVI muxer keeps in its temporary index.
#include <new>

#include "edit_priv.h"
#include "ff.h"
#include "fmt_priv.h"
#include "mw/aviedit.h"
#include "mw/avimux.h"
#include "mw/index.h"
#include "mw/mw.h"
#include "printk.h"
#include "system.h"

namespace {

using namespace mw::format::edit;
using mw::format::PoolBlock;

// The module state: the stream implementation and index back-end id of the running operation.
struct Module {
  const STREAM_DESC* stream;
  uint8_t index_id;
} st;
FW_BSS(st);

int32_t zero() { return 0; }
int32_t set(uintptr_t, uintptr_t, uintptr_t) { return 0; }
int32_t get(uintptr_t, uintptr_t, uintptr_t) { return 0; }
int32_t open_close(fmt_handle_t*) { return 0; }

constexpr uint32_t MOVIE_BLOCK = 1536;

}  // namespace

int32_t fmt_aviedit_func(uintptr_t, uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case FMT_FN_PROBE: {
      const char16_t* ext = fmt_get_file_ext(reinterpret_cast<const char16_t*>(arg));
      return ext && AMP_system_cmd(0xB0000071, U(ext), U(u"AVI")) == 0 ? 1 : -1;
    }
    case FMT_FN_KIND: return FMT_KIND_EDITOR;
    default: printk("AVIEDIT fmt_aviedit_func() no such command 0x%x", cmd); return -1;
  }
}

int32_t avi_recover(const fmt_edit_instance_t* inst) {
  if (!inst || inst->list_count == 0 || !inst->list[0][0]) return -1;
  const char16_t* file = inst->list[0];
  PoolBlock movie_block(MOVIE_BLOCK);
  if (!movie_block.p) {
    printk("avi_recover(): Cannot get HEAP for r_movie");
    return -1;
  }
  PoolBlock inst_block(FMT_AVI_INSTANCE_COPY_SIZE);
  if (!inst_block.p) {
    printk("avi_recover(): Cannot get HEAP for r_avimux_ctx");
    return -1;
  }
  IndexUse idx(st.index_id);
  if (!idx.d || !idx.c) return -1;
  const int32_t size = idx.d->open(idx.c, file, -1);
  if (size < 0) {
    printk("avi_recover(): no temporary index for %s", Narrow(file).s);
    return -1;
  }
  idx.open = true;
  auto* image = static_cast<uint8_t*>(movie_block.p);
  auto* copy = static_cast<uint8_t*>(inst_block.p);
  if (idx.d->read(idx.c, FMT_AVI_MOVIE_COPY_AT, MOVIE_BLOCK, image) !=
          static_cast<int32_t>(MOVIE_BLOCK) ||
      idx.d->read(idx.c, FMT_AVI_INSTANCE_COPY_AT, FMT_AVI_INSTANCE_COPY_SIZE, copy) !=
          static_cast<int32_t>(FMT_AVI_INSTANCE_COPY_SIZE)) {
    printk("avi_recover(): cannot read the copies");
    return -1;
  }
  return recover_movie("avi_recover()", st.stream, idx, image, file, [&](fmt_media_context_t* m) {
    return fmt_avimux_recover(copy, m, static_cast<uint32_t>(size));
  });
}

int32_t fmt_aviedit_process(fmt_handle_t*, uint32_t op, uint32_t request, uint32_t) {
  if (op < FMT_EDIT_DIVIDE || op > FMT_EDIT_RECOVER2) {
    printk("fmt_aviedit_process: unknown function");
    return 0;
  }
  return run_operation(op, request, st.stream, st.index_id,
                       [&](const fmt_edit_instance_t* inst, const fmt_edit_request_t*) {
                         if (op == FMT_EDIT_RECOVER || op == FMT_EDIT_RECOVER2)
                           return avi_recover(inst);
                         printk("fmt_aviedit_process: operation %u is not available", op);
                         return -1;
                       });
}

const fmt_ops_t fmt_aviedit = {zero,       zero,
                               zero,       set,
                               get,        fmt_aviedit_func,
                               zero,       open_close,
                               open_close, fmt_aviedit_process};
