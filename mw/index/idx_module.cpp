// The index registry: up to three back-ends in the counted table of the middleware record, the
// contexts users take (IDX_CONTEXTS), and the broadcast of the other commands to every back-end.
// One mutex, made by the first call, serialises the commands.
#include <array>
#include <cstring>

#include "idx_priv.h"
#include "kernel.h"
#include "mw/index.h"
#include "mw_registry.h"
#include "system.h"

namespace {

// Takes a command word with two arguments, locks the module mutex and hands them to `command`,
// which picks the back-end by id, manages the context pool or passes the command on. A user
// fetches a back-end's descriptor and takes a context here, then calls the descriptor's open,
// read, write and close directly, outside this mutex. `used` tells which entries of `ctx` are
// handed out, and the back-end table itself lives in `mw_ctx`.
struct {
  ID mtx;
  std::array<uint8_t, IDX_CONTEXTS> used;
  std::array<INDEX_CONTEXT, IDX_CONTEXTS> ctx;
} im;
FW_BSS(im);

std::span<const INDEX_DESC*> table() { return {mw_ctx.indexes, MW_INDEX_MAX}; }

const INDEX_DESC* lookup(uintptr_t id, const char* who) {
  // The id 0xff is refused before the table is consulted.
  if (static_cast<uint32_t>(id) == 0xff) {
    printk("%s:id %d no registered.", who, static_cast<int>(id));
    return nullptr;
  }
  const INDEX_DESC* d = mw::counted_lookup(mw_ctx.index_count, table(), static_cast<int32_t>(id));
  if (!d) printk("%s:failed,id:%d", who, static_cast<int>(id));
  return d;
}

int32_t command(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  switch (cmd) {
    case IDX_CMD_REGISTER:
      return mw::counted_register(mw_ctx.index_count, table(),
                                  reinterpret_cast<const INDEX_DESC*>(a1),
                                  reinterpret_cast<int32_t*>(a2), "mw_index_register:failed.");
    case IDX_CMD_GET_DESC: {
      const INDEX_DESC* d = lookup(a1, "mw_index_create");
      if (!d || !a2) return -1;
      *reinterpret_cast<const INDEX_DESC**>(a2) = d;
      return 0;
    }
    // Only the caller's pointer is cleared; the back-end stays registered.
    case IDX_CMD_PUT_DESC:
      if (a1) *reinterpret_cast<const INDEX_DESC**>(a1) = nullptr;
      return 0;
    case IDX_CMD_SET_PARAM:
    case IDX_CMD_GET_PARAM: {
      const bool set = cmd == IDX_CMD_SET_PARAM;
      const INDEX_DESC* d = lookup(a1, set ? "mw_index_set_param" : "mw_index_get_param");
      // `a2` points to three words: the context, the parameter id, and the value to set or the
      // address that receives it.
      const auto* w = reinterpret_cast<const uintptr_t*>(a2);
      if (!d || !w) return -1;
      auto* ctx = reinterpret_cast<INDEX_CONTEXT*>(w[0]);
      const auto id = static_cast<uint32_t>(w[1]);
      if (set) return d->set_param ? d->set_param(ctx, id, w[2]) : -1;
      return d->get_param ? d->get_param(ctx, id, reinterpret_cast<uint32_t*>(w[2])) : -1;
    }
    case IDX_CMD_TAKE_CTX: {
      auto* out = reinterpret_cast<INDEX_CONTEXT**>(a2);
      for (int i = 0; i < IDX_CONTEXTS; ++i) {
        if (!im.used[i]) {
          im.used[i] = 1;
          // Cleared on every take, so a new user doesn't inherit the record pointer of the
          // previous one.
          im.ctx[i] = INDEX_CONTEXT{};
          if (out) *out = &im.ctx[i];
          return 0;
        }
      }
      printk("%s:failed.", "mw_index_get_context");
      if (out) *out = nullptr;
      return -1;
    }
    case IDX_CMD_RELEASE_CTX: {
      // The context is matched by address. Only its flag is dropped and no back-end is told, so an
      // open region has to be closed first.
      for (int i = 0; i < IDX_CONTEXTS; ++i) {
        if (reinterpret_cast<uintptr_t>(&im.ctx[i]) == a2) {
          im.used[i] = 0;
          return 0;
        }
      }
      printk("%s:failed.", "mw_index_rel_context");
      return -1;
    }
    default: {
      if (mw_ctx.index_count <= 0) {
        printk("%s:failed.", "mw_index_func");
        return -1;
      }
      // Every registered back-end gets the command, and the result returned is that of the last
      // one.
      int32_t rc = -1;
      for (int32_t i = 0; i < mw_ctx.index_count && i < MW_INDEX_MAX; ++i) {
        const INDEX_DESC* d = mw_ctx.indexes[i];
        rc = d && d->func ? d->func(cmd, a1, a2) : -1;
      }
      return rc;
    }
  }
}

}  // namespace

int32_t AMP_index_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  // A failed creation leaves `im.mtx` as it was, so the next call tries again.
  if (im.mtx <= 0) {
    const T_CMTX cm{TA_TFIFO, 0};
    const ER_ID id = acre_mtx(&cm);
    if (id <= 0) {
      printk_lvl(mw::index::MOD_INDEX, 1, 0, "%s:failed.", "create_index_mutex");
      return -1;
    }
    im.mtx = id;
  }
  if (loc_mtx(im.mtx) != E_OK) {
    printk("AMP_index_cmd(%u, %u, %u) : loc_mtx() failed", static_cast<unsigned>(cmd),
           static_cast<unsigned>(a1), static_cast<unsigned>(a2));
    return -1;
  }
  const int32_t rc = command(cmd, a1, a2);
  unl_mtx(im.mtx);
  return rc;
}
