// The shared middleware record, the posting of events to the application, and the entries of
// every singleton and framework module: graphics, the two image managers, display, resources,
// recorder, editor, playlist, DPOF, DBOS and extension tracks (the DMF entry lives with the
// media-file module, mw/dmf; the player's with the player, mw/player). The entries take no
// lock: installation happens once, at start-up, before other tasks use the modules.
#include <array>

#include "mw/editor.h"
#include "mw/mw.h"
#include "mw_registry.h"
#include "printk.h"
#include "system.h"

MW_CONTEXT mw_ctx;
int32_t mw_impl_ids[MW_IMPL_IDS];
std::array<int32_t, MW_MONITOR_IDS> mw_monitor_ids;
FW_BSS(mw_ctx);
FW_BSS(mw_impl_ids);
FW_BSS(mw_monitor_ids);

int32_t mw_post_event(uint32_t code) {
  if (!mw_ctx.event_hook) {
    printk("mw_post_event: no event hook, 0x%08X dropped", code);
    return 0;
  }
  mw_ctx.event_hook(code);
  return 0;
}

int32_t mw_wait_event_bit(uint32_t n) {
  FLGPTN ptn = 0;
  wai_flg(mw_ctx.event_flag, 1u << n, TWF_ANDW, &ptn);
  clr_flg(mw_ctx.event_flag, ~(1u << n));
  return 0;
}

int32_t mw_set_event_bit(uint32_t n) {
  set_flg(mw_ctx.event_flag, 1u << n);
  return 0;
}

namespace mw {

int32_t singleton_cmd(const singleton_row& row, const MW_MODULE_DESC*& slot, uint32_t cmd,
                      uintptr_t a1, uintptr_t a2) {
  const uint32_t op = cmd - row.install;  // 0 install, 1 create, 2 release, 3 set, 4 get, 5 op7
  if (op == 0) {
    const auto* desc = reinterpret_cast<const MW_MODULE_DESC*>(a1);
    if (slot && row.rule != install_rule::replace) {
      if (row.rule == install_rule::refuse && row.dup_msg) printk("%s", row.dup_msg);
      return -1;
    }
    if (!desc || !desc->init) return -1;
    const int32_t rc = desc->init();
    if (row.rule == install_rule::replace ? rc != -1 : rc >= 0) slot = desc;
    return rc;
  }
  // Plain words 1 to 4 reach create, release, set and get; 5 the seventh operation where the
  // descriptor has one; every other word the function operation.
  const bool plain = op >= 1 && op <= 4;
  const bool seventh = op == 5 && row.seventh;
  if (!slot) {
    printk("%s", !plain && !seventh && row.none_func_msg ? row.none_func_msg : row.none_msg);
    return -1;
  }
  const MW_MODULE_DESC& d = *slot;
  int32_t (*const ops[])(uintptr_t, uintptr_t) = {d.create, d.release, d.set, d.get, d.op7};
  if (plain || seventh) {
    const auto fn = ops[op - 1];
    return fn ? fn(a1, a2) : -1;
  }
  return d.func ? d.func(cmd, a1, a2) : -1;
}

}  // namespace mw

using mw::install_rule;
using mw::singleton_row;

namespace {

constexpr singleton_row GRAPHICS{0xB5000001,
                                 install_rule::refuse,
                                 true,
                                 "Graphics has been registered.",
                                 "No Graphics was registered.",
                                 nullptr};
constexpr singleton_row YUV_IMG{0xB6000001,
                                install_rule::refuse,
                                false,
                                "YUV image manager has been registered.",
                                "No YUV image manager was registered.",
                                nullptr};
constexpr singleton_row SENSOR_IMG{0xB6000801,
                                   install_rule::refuse,
                                   false,
                                   "Sensor image manager has been registered.",
                                   "No Sensor image manager was registered.",
                                   nullptr};
constexpr singleton_row DISPLAY{0xB7000001,
                                install_rule::refuse,
                                true,
                                "Display has been registered.",
                                "No Display was registered.",
                                nullptr};
constexpr singleton_row EDITOR{0xBB000001, install_rule::replace,       false,
                               nullptr,    "No editor was registered.", "No editor was registered"};
constexpr singleton_row PLAYLIST{0xBD000001, install_rule::refuse_silent,   false,
                                 nullptr,    "No Playlist was registered.", nullptr};
constexpr singleton_row DPOF{
    0xBE000001, install_rule::refuse, false, "DPOF has been registered.", "No DPOF was registered.",
    nullptr};
constexpr singleton_row DBOS{
    0xBF000001, install_rule::refuse, false, "DBOS has been registered.", "No DBOS was registered.",
    nullptr};
constexpr singleton_row EXT{0xC1000001, install_rule::replace,    false,
                            nullptr,    "No EXT was registered.", nullptr};
// The frameworks: installed like a singleton whose function words carry the rest.
constexpr singleton_row RECORDER{0xBA001001, install_rule::replace,    false,
                                 nullptr,    "No recorder registered", nullptr};

constexpr uint32_t RECORDER_INSTALL = 0xBA001001;
constexpr uint32_t RECORDER_REGISTER = 0xBA001002;
constexpr uint32_t RECORDER_CREATE = 0xBA001003;

}  // namespace

int32_t AMP_graphics_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  return mw::singleton_cmd(GRAPHICS, mw_ctx.graphics, cmd, a1, a2);
}

int32_t AMP_yuv_img_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  return mw::singleton_cmd(YUV_IMG, mw_ctx.yuv_img, cmd, a1, a2);
}

int32_t AMP_sensor_img_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  return mw::singleton_cmd(SENSOR_IMG, mw_ctx.sensor_img, cmd, a1, a2);
}

int32_t AMP_display_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  return mw::singleton_cmd(DISPLAY, mw_ctx.display, cmd, a1, a2);
}

int32_t AMP_editor_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  // The index check and its back-end are the module entry's own, installed editor or not.
  if (cmd == EDT_INDEX_CHECK || cmd == EDT_SET_CHECK_INDEX) return edt_index_cmd(cmd, a2);
  return mw::singleton_cmd(EDITOR, mw_ctx.editor, cmd, a1, a2);
}

int32_t AMP_playlist_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  return mw::singleton_cmd(PLAYLIST, mw_ctx.playlist, cmd, a1, a2);
}

int32_t AMP_dpof_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  return mw::singleton_cmd(DPOF, mw_ctx.dpof, cmd, a1, a2);
}

int32_t AMP_dbos_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  return mw::singleton_cmd(DBOS, mw_ctx.dbos, cmd, a1, a2);
}

int32_t AMP_ext_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  return mw::singleton_cmd(EXT, mw_ctx.ext, cmd, a1, a2);
}

// The resource manager's install replaces without a check and answers its init's result; every
// other word goes to its function, or -1 without a line while none is installed.
int32_t AMP_resource_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  if (cmd == 0xB8000001) {
    const auto* desc = reinterpret_cast<const MW_RESOURCE_DESC*>(a1);
    mw_ctx.resource = desc;
    return desc && desc->init ? desc->init() : -1;
  }
  const MW_RESOURCE_DESC* d = mw_ctx.resource;
  return d && d->func ? d->func(cmd, a1, a2) : -1;
}

// The recorder: its framework installed once (kept unless its init answers -1), implementations
// counted beside it. The framework's words follow the registration word: create, release, set,
// get; every other word goes to its function.
int32_t AMP_recorder_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  if (cmd == RECORDER_REGISTER) {
    // -1 for every refusal, whatever a failing init answered, so that no caller reads an error
    // as an id handed out.
    const int32_t rc = mw::counted_register<MW_RECORDER_DESC>(
        mw_ctx.recorder_count, mw_ctx.recorders, reinterpret_cast<const MW_RECORDER_DESC*>(a1),
        reinterpret_cast<int32_t*>(a2), "Too many MW recorder implementation were registered.");
    return rc < 0 ? -1 : 0;
  }
  if (cmd == RECORDER_INSTALL) return mw::singleton_cmd(RECORDER, mw_ctx.recorder_fw, cmd, a1, a2);
  const MW_MODULE_DESC* fw = mw_ctx.recorder_fw;
  if (!fw) {
    printk("No recorder registered");
    return -1;
  }
  switch (cmd) {
    case RECORDER_CREATE: {
      const MW_RECORDER_DESC* impl = mw::counted_lookup<MW_RECORDER_DESC>(
          mw_ctx.recorder_count, mw_ctx.recorders, static_cast<int32_t>(a1));
      if (!impl) {
        printk("recorder id not yet register");
        return -1;
      }
      return fw->create ? fw->create(reinterpret_cast<uintptr_t>(impl), a2) : -1;
    }
    case RECORDER_CREATE + 1: return fw->release ? fw->release(a1, a2) : -1;
    case RECORDER_CREATE + 2: return fw->set ? fw->set(a1, a2) : -1;
    case RECORDER_CREATE + 3: return fw->get ? fw->get(a1, a2) : -1;
    default: return fw->func ? fw->func(cmd, a1, a2) : -1;
  }
}
