// The stream module: the counted registry of stream implementations, their parameters and
// special commands by id, and the pool of six contexts. Every call holds the module mutex, made
// on first use.
#include <array>
#include <utility>

#include "mw/stream.h"
#include "mw_registry.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr int MOD_STREAM = 7;

// Slot i of ctx belongs with entry i of used. Both are read and changed from dispatch, which runs
// with mtx held.
struct StreamModule {
  // Zero means not yet created; kernel ids handed out by acre_mtx are positive, so 0 cannot clash
  // with a real mutex.
  ID mtx;
  std::array<STREAM_CONTEXT, MW_STREAM_CONTEXTS> ctx;
  std::array<uint8_t, MW_STREAM_CONTEXTS> used;
};
StreamModule sm;
FW_BSS(sm);

// The descriptor of an id, with the module's lines for an id out of range.
const STREAM_DESC* desc_of(int32_t id) {
  if (id >= mw_ctx.stream_count) {
    printk("MW didn't have such stream implementation -- %d", static_cast<int>(id));
    return nullptr;
  }
  if (id == -1) {
    printk("MW_STREAM id not yet assign -- %d", static_cast<int>(id));
    return nullptr;
  }
  return mw::counted_lookup<STREAM_DESC>(mw_ctx.stream_count, mw_ctx.streams, id);
}

// Hands out the lowest free slot, so with 0 and 1 taken and 0 then released, the next caller gets
// 0 again. A null out fails before any slot is marked; a full pool also sets *out to null.
int32_t take_context(STREAM_CONTEXT** out) {
  if (!out) return -1;
  for (int i = 0; i < MW_STREAM_CONTEXTS; ++i) {
    if (sm.used[i]) continue;
    sm.used[i] = 1;
    sm.ctx[i] = STREAM_CONTEXT{};
    *out = &sm.ctx[i];
    return 0;
  }
  printk("OUT OF STREAM_CONTEXT");
  *out = nullptr;
  return -1;
}

// Finds the slot by comparing addresses, so only the exact pointer that take_context gave out
// matches; null falls through to the message and -1. The used mark is not consulted, and a slot
// already free is cleared again with result 0.
int32_t release_context(STREAM_CONTEXT* ctx) {
  for (int i = 0; i < MW_STREAM_CONTEXTS; ++i) {
    if (ctx != &sm.ctx[i]) continue;
    sm.used[i] = 0;
    sm.ctx[i] = STREAM_CONTEXT{};
    return 0;
  }
  printk("stream context release fail");
  return -1;
}

// The meaning of a1 depends on the command: an id for most, the descriptor's address for
// MW_STREAM_REGISTER, the caller's pointer variable for MW_STREAM_PUT_DESC, and unread for the two
// context commands. The narrowed id is used only where a1 carries one.
int32_t dispatch(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  const auto id = static_cast<int32_t>(a1);
  switch (cmd) {
    case MW_STREAM_REGISTER:
      // Refused when full; otherwise 0, the id word telling whether init succeeded.
      return mw::counted_register<STREAM_DESC>(
                 mw_ctx.stream_count, mw_ctx.streams, reinterpret_cast<const STREAM_DESC*>(a1),
                 reinterpret_cast<int32_t*>(a2),
                 "Too many MW stream implementation were registered.") == -1 &&
                     mw_ctx.stream_count == MW_STREAM_MAX
                 ? -1
                 : 0;
    case MW_STREAM_GET_DESC: {
      const STREAM_DESC* d = desc_of(id);
      if (!d) return -1;
      // A null a2 turns the command into a plain check that the id is registered.
      if (a2) *reinterpret_cast<const STREAM_DESC**>(a2) = d;
      return 0;
    }
    // No count of holders is kept, so putting a descriptor back only nulls the caller's pointer.
    case MW_STREAM_PUT_DESC:
      if (a1) *reinterpret_cast<const STREAM_DESC**>(a1) = nullptr;
      return 0;
    case MW_STREAM_SET_PARAM: {
      const STREAM_DESC* d = desc_of(id);
      const auto* p = reinterpret_cast<const STREAM_SET_PARAM*>(a2);
      // The lookup has already run, so a bad id prints its line even when the parameter block is
      // null.
      if (!d || !p || !d->set_param) return -1;
      return d->set_param(p->ctx, p->id, p->value);
    }
    case MW_STREAM_GET_PARAM: {
      const STREAM_DESC* d = desc_of(id);
      const auto* p = reinterpret_cast<const STREAM_GET_PARAM*>(a2);
      if (!d || !p || !d->get_param) return -1;
      return d->get_param(p->ctx, p->id, p->value);
    }
    case MW_STREAM_TAKE_CTX: return take_context(reinterpret_cast<STREAM_CONTEXT**>(a2));
    case MW_STREAM_RELEASE_CTX: return release_context(reinterpret_cast<STREAM_CONTEXT*>(a2));
    // Any other command, such as MW_STREAM_FLUSH, goes to the implementation. Because a1 was spent
    // on the id, a2 moves up to be the first argument and the second is fixed at 0.
    default: {
      const STREAM_DESC* d = desc_of(id);
      if (!d || !d->func) return -1;
      return d->func(cmd, a2, 0);
    }
  }
}

}  // namespace

// Implementation calls made through dispatch run with the mutex held. They must not call back in
// here: a uITRON mutex does not nest, so the inner lock fails and returns -1.
int32_t AMP_stream_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  if (sm.mtx == 0) {
    const T_CMTX cmtx{0, 0};
    const ER_ID id = acre_mtx(&cmtx);
    if (id > 0) {
      sm.mtx = id;
    } else {
      // The id stays 0, so the lock below fails, nothing is dispatched, and the next call tries
      // the creation again.
      printk(" MW stream can't create mutex");
    }
  }
  if (loc_mtx(sm.mtx) != E_OK) {
    printk_lvl(MOD_STREAM, 1, 0, "%s(%x, %x, %x) : loc_mtx(stream_mtxid) failed!!",
               "AMP_stream_cmd", cmd, static_cast<unsigned>(a1), static_cast<unsigned>(a2));
    return -1;
  }
  const int32_t rc = dispatch(cmd, a1, a2);
  unl_mtx(sm.mtx);
  return rc;
}

void mw_stream_register_all() {
  AMP_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&mw_file_stream),
                 reinterpret_cast<uintptr_t>(&mw_impl_ids[MW_ROW_STREAM_FILE]));
  AMP_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&mw_memio_stream),
                 reinterpret_cast<uintptr_t>(&mw_impl_ids[MW_ROW_STREAM_MEMIO]));
  AMP_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&mw_async_stream),
                 reinterpret_cast<uintptr_t>(&mw_impl_ids[MW_ROW_STREAM_ASYNC]));
  // The asynchronous stream's settings: a slow time of 2 s, and areas of 512 KiB in four buffers.
  const STREAM_DESC* async = nullptr;
  // The id is read back from the row that the registration above filled, so this must come after
  // it. If the lookup fails, the settings are skipped.
  if (AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(mw_impl_ids[MW_ROW_STREAM_ASYNC]),
                     reinterpret_cast<uintptr_t>(&async)) == 0 &&
      async) {
    // These calls go straight to the descriptor, after the mutex was released and without
    // dispatch's null tests, so mw_async_stream has to supply both set_param and func.
    async->set_param(nullptr, MW_STREAM_SLOW_TIME, 2000);
    async->func(MW_STREAM_FLUSH, 0, 0);
    async->set_param(nullptr, MW_STREAM_BUF_SIZE, 0x80000);
    async->set_param(nullptr, MW_STREAM_BUF_NUM, 4);
  }
  // List order is the order of registration; the row, not the position, decides where each id is
  // stored.
  for (const auto& [desc, row] : {std::pair{&mw_external_stream, MW_ROW_STREAM_EXTERNAL},
                                  std::pair{&mw_pccam_stream, MW_ROW_STREAM_PCCAM},
                                  std::pair{&mw_buffile_stream, MW_ROW_STREAM_BUFFILE},
                                  std::pair{&mw_usbvideo_stream, MW_ROW_STREAM_USBVIDEO},
                                  std::pair{&mw_usbmjpeg_stream, MW_ROW_STREAM_USBMJPEG},
                                  std::pair{&mw_null_stream, MW_ROW_STREAM_NULL}})
    AMP_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(desc),
                   reinterpret_cast<uintptr_t>(&mw_impl_ids[row]));
}
