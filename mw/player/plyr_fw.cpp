// The player framework: the registry of pipe types and players, the event flag, the mutex and the
// message pool every pipe shares, and the command entry that decides in which task a word runs.
// It decides nothing about media: it checks, routes and waits.
#include <cstring>

#include "arch/dram.h"
#include "mw/display.h"
#include "mw/mw.h"
#include "mw/player.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

// Shared state of the framework. A player id indexes handle and pipe_type; pipe_type in turn
// indexes mw_plyr_pipe, with -1 for a free player slot. The mutex covers only mw_plyr_set and
// mw_plyr_get, while the event flag carries the lock and the done bits the tasks wait on.
struct G_player_t {
  uint8_t initialised;
  int16_t mutex;
  int16_t flag;
  int16_t msg_pool;
  const PLYR_PIPE_DESC* mw_plyr_pipe[PLYR_PIPE_TYPES];
  int32_t handle[PLYR_PLAYERS];
  int32_t pipe_type[PLYR_PLAYERS];
  void* pool_area;  // the pool's DRAM, taken once and kept over re-installs of the board
};
G_player_t G_player;
FW_BSS(G_player);

constexpr int MPL_TRIES = 100;
constexpr RELTIM MPL_RETRY_MS = 10;

void before_change(uint32_t ch);
void after_change(uint32_t ch);
void before_layer(uint32_t ch);
void after_layer(uint32_t ch);
const d1_listener_t LISTENER{before_change, 1, 0, after_change, 1, 0,
                             before_layer,  1, 1, after_layer,  1, 1, 1};

bool id_ok(int32_t id) { return id >= 0 && id < PLYR_PLAYERS; }

const PLYR_PIPE_DESC* pipe_of(int32_t id) {
  if (!id_ok(id)) return nullptr;
  const int32_t t = G_player.pipe_type[id];
  return t >= 0 && t < PLYR_PIPE_TYPES ? G_player.mw_plyr_pipe[t] : nullptr;
}

// Answers 0 both for an idle player and for one without a pipe, so 0 alone does not prove that a
// pipe is there.
int32_t state_of(int32_t id) {
  const PLYR_PIPE_DESC* p = pipe_of(id);
  return p && p->func ? p->func(PLYR_GET_STM, static_cast<uintptr_t>(id), G_player.handle[id])
                      : 0;
}

// The target state a transition word waits for.
int32_t transit_target(uint32_t cmd) {
  // Bits 16 to 23 are masked off before the comparison, so 0xC0050102 is looked up as 0xC0000102
  // and gives 7.
  switch (cmd & ~0x00FF0000u) {
    case 0xC0000101: return 8;
    case 0xC0000102:
    case 0xC0000103:
    case 0xC0000104: return 7;
    default: return 0;
  }
}

// The listener: while a pipe holds the decoder, every player that is not idle is told before and
// after an output is reconfigured, the player lock held across so that no player changes state
// meanwhile.
template <class F>
void each_busy_player(bool relock, F f) {
  // With relock the caller must hold the lock. It is given back while state_of asks the pipe,
  // since a pipe that takes the lock itself to answer would otherwise wait for ever, and is taken
  // again before f runs. The caller holds it again on return.
  for (int32_t id = 0; id < PLYR_PLAYERS; ++id) {
    if (G_player.pipe_type[id] == -1) continue;
    if (relock) plyr_set_flag(PLYR_FLG_LOCK);
    const int32_t st = state_of(id);
    if (relock) plyr_wait_flag(PLYR_FLG_LOCK);
    if (st != 0) f(id);
  }
}

// While decoding is active this returns with the lock held and after_change gives it back, so the
// two callbacks belong together as a pair.
void before_change(uint32_t) {
  if (!plyr_decode_active()) return;
  plyr_wait_flag(PLYR_FLG_LOCK);
  each_busy_player(true, [](int32_t id) { mw_plyr_func(PLYR_VOUT_SUSPEND, id, 0); });
}

void after_change(uint32_t ch) {
  if (!plyr_decode_active()) return;
  each_busy_player(true, [ch](int32_t id) { mw_plyr_func(PLYR_VOUT_CHANGED, id, ch); });
  plyr_set_flag(PLYR_FLG_LOCK);
}

void before_layer(uint32_t) {
  if (!plyr_decode_active()) return;
  each_busy_player(false, [](int32_t id) { mw_plyr_func(PLYR_LAYER_CHANGE, id, 0); });
}

void after_layer(uint32_t ch) {
  if (!plyr_decode_active()) return;
  each_busy_player(false, [ch](int32_t id) { mw_plyr_func(PLYR_LAYER_CHANGED, id, ch); });
}


}  // namespace

int32_t mw_player_init() {
  if (G_player.initialised) {
    printk("mw_player_init: Already initialized");
    return -1;
  }
  void* area = G_player.pool_area;
  std::memset(&G_player, 0, sizeof G_player);
  G_player.pool_area = area;
  const T_CMTX cmtx{0, 0};
  const ER_ID mtx = acre_mtx(&cmtx);
  if (mtx <= 0) {
    printk("mw_player_init: can't create mutex");
    return -1;
  }
  G_player.mutex = static_cast<int16_t>(mtx);
  // TA_WMUL lets several tasks wait on the one flag at the same time, which the shared lock and
  // done bits need.
  const T_CFLG cflg{TA_WMUL, 0};
  const ER_ID flg = acre_flg(&cflg);
  if (flg <= 0) {
    printk("mw_player_init: can't create event flag");
    return -1;
  }
  G_player.flag = static_cast<int16_t>(flg);
  // The pool lies in DRAM so that a block travels as its physical address in a message word.
  if (!G_player.pool_area) pget_mpl(HEAP_MPLID, PLYR_MSG_POOL_SIZE, &G_player.pool_area);
  const T_CMPL cmpl{0, PLYR_MSG_POOL_SIZE, G_player.pool_area};
  const ER_ID mpl = G_player.pool_area ? acre_mpl(&cmpl) : -1;
  if (mpl <= 0) {
    printk("mw_player_init: can't create msg memory pool");
    return -1;
  }
  G_player.msg_pool = static_cast<int16_t>(mpl);
  // The wipe left 0, which is a valid pipe type, so each slot must be marked free by hand, and
  // before the manager tasks start to look players up.
  for (int32_t& t : G_player.pipe_type) t = -1;
  // The managers come after the flag, as the demux task sets a bit in it as soon as it runs.
  if (plyr_stmgr_init() < 0 || plyr_dmgr_init() < 0) return -1;
  AMP_display_cmd(D1_ADD_LISTENER, reinterpret_cast<uintptr_t>(&LISTENER), 0);
  G_player.initialised = 1;
  return 0;
}

ID plyr_flag_id() { return G_player.flag; }

int32_t plyr_pipe_type(int32_t id) { return id_ok(id) ? G_player.pipe_type[id] : -1; }

const PLYR_PIPE_DESC* plyr_fw_pipe(int32_t id, int32_t* handle) {
  const PLYR_PIPE_DESC* p = pipe_of(id);
  if (p && handle) *handle = G_player.handle[id];
  return p;
}

// Takes the first free entry and keeps the pointer itself, so the descriptor must outlive the
// registration. The type is both returned and, if wanted, written through the pointer.
int32_t mw_plyr_register_pipe(const PLYR_PIPE_DESC* desc, int32_t* type) {
  if (!desc) return -1;
  for (int32_t t = 0; t < PLYR_PIPE_TYPES; ++t) {
    if (G_player.mw_plyr_pipe[t]) continue;
    G_player.mw_plyr_pipe[t] = desc;
    if (type) *type = t;
    return t;
  }
  return -1;
}

int32_t mw_plyr_create(int32_t type, int32_t* out) {
  if (type < 0 || type >= PLYR_PIPE_TYPES || !G_player.mw_plyr_pipe[type]) {
    printk("mw_plyr_create(): pipe type not registered.");
    return -1;
  }
  int32_t id = 0;
  while (id < PLYR_PLAYERS && G_player.pipe_type[id] != -1) ++id;
  if (id == PLYR_PLAYERS) return -1;
  const PLYR_PIPE_DESC& p = *G_player.mw_plyr_pipe[type];
  // The slot is claimed before init runs, so that the pipe can already be looked up by its id, and
  // is freed again if init fails.
  G_player.pipe_type[id] = type;
  const int32_t h = p.init ? p.init(id) : -1;
  if (h < 0) {
    printk("mw_plyr_create(): can not create pipe");
    G_player.pipe_type[id] = -1;
    return -1;
  }
  G_player.handle[id] = h;
  const int32_t rc = p.enable ? p.enable(h) : 0;
  if (rc < 0) {
    printk("mw_plyr_create(): cannot enable pipe");
    return rc;
  }
  if (out) *out = id;
  return id;
}

int32_t mw_plyr_release(int32_t id) {
  const PLYR_PIPE_DESC* p = pipe_of(id);
  if (!p) {
    printk("mw_plyr_release(): target has already been released before");
    return -1;
  }
  if (state_of(id) != 0) {
    printk("mw_plyr_release(): target does not IDLE, cannot release.");
    return -1;
  }
  const int32_t rc = p->disable ? p->disable(G_player.handle[id]) : 0;
  if (rc < 0) printk("mw_plyr_release(): cannot pipe->disable().");
  return rc;
}

namespace {
// rec[1] is the player id and rec[2] the value handed to the pipe; rec[0] is not read here. A null
// record becomes id -1 and is refused before rec[2] is touched. The mutex is held during the
// pipe's own function, so gets and sets of all players run one at a time.
int32_t set_get(bool set, uint32_t cmd, const uint32_t* rec) {
  loc_mtx(G_player.mutex);
  int32_t rc = -1;
  const auto id = rec ? static_cast<int32_t>(rec[1]) : -1;
  if (!id_ok(id) || G_player.pipe_type[id] == -1) {
    printk("mw_plyr_set(): type is -1");
  } else {
    const PLYR_PIPE_DESC* p = pipe_of(id);
    auto* const op = p ? (set ? p->set : p->get) : nullptr;
    if (!op)
      printk(set ? "mw_plyr_set(): target set function is NULL"
                 : "mw_plyr_set(): target get function is NULL");
    else
      rc = op(cmd, rec[2], G_player.handle[id]);
  }
  unl_mtx(G_player.mutex);
  return rc;
}
}  // namespace

int32_t mw_plyr_set(uint32_t cmd, const uint32_t* rec) { return set_get(true, cmd, rec); }
int32_t mw_plyr_get(uint32_t cmd, const uint32_t* rec) { return set_get(false, cmd, rec); }

// Polls for a block, sleeping between tries but not after the last: 99 sleeps of 10 ms hold the
// caller for about a second before 0 is returned. A block goes back through mw_plyr_mpl_free,
// which takes the same physical address and ignores 0.
uint32_t mw_plyr_mpl_hdlr(uint32_t size) {
  for (int n = 0; n < MPL_TRIES; ++n) {
    VP blk = nullptr;
    if (pget_mpl(G_player.msg_pool, size, &blk) == E_OK && blk) return dram_phys(blk);
    if (n + 1 < MPL_TRIES) dly_tsk(MPL_RETRY_MS);
  }
  printk("mw_plyr_mpl_hdlr: Cannot get mpl!!");
  return 0;
}

void mw_plyr_mpl_free(uint32_t block) {
  if (block) rel_mpl(G_player.msg_pool, dram_ptr(block));
}

int32_t mw_plyr_transit(uint32_t cmd, int32_t id, uint32_t option) {
  if (!id_ok(id) || !G_player.mw_plyr_pipe[id]) {
    printk("mw_plyr_transit(): G_player.mw_plyr_pipe target is NULL");
    return -1;
  }
  plyr_stmgr_snd_msg(cmd, static_cast<uint32_t>(id), option);
  if (!(option & PLYR_TRANSIT_WAIT)) return 0;
  // The flow-control task sets this bit after the pipe's handler returns, so the state read next
  // is the one the transition left. That task itself must not wait here, as it would be waiting
  // for itself.
  plyr_wait_flag(PLYR_FLG_TRANSIT_DONE);
  return state_of(id) == transit_target(cmd) ? 0 : -1;
}

int32_t mw_plyr_func(uint32_t cmd, int32_t id, uintptr_t arg) {
  // The transition bit is tested first, so a word that carries both bits goes to the flow-control
  // manager. An immediate word runs the pipe's func in the caller's task; what is left is queued.
  if (cmd & PLYR_TRANSIT_BIT) return mw_plyr_transit(cmd, id, static_cast<uint32_t>(arg));
  if (cmd & PLYR_IMMEDIATE_BIT) {
    if (!id_ok(id) || G_player.pipe_type[id] == -1) {
      printk("mw_plyr_set(): type is -1");
      return -1;
    }
    const PLYR_PIPE_DESC* p = pipe_of(id);
    if (!p || !p->func) {
      printk("mw_plyr_func(): target func is NULL");
      return -1;
    }
    return p->func(cmd, arg, G_player.handle[id]);
  }
  const int32_t rc = plyr_stmgr_snd_msg(cmd, static_cast<uint32_t>(id), static_cast<uint32_t>(arg));
  // Waits only if the word was queued, since a refused one would never have its done bit set. rc
  // tells of the queueing, not of the command's own result.
  if (rc == 0 && (cmd & PLYR_CMD_WAIT)) plyr_wait_flag(PLYR_FLG_CMD_DONE);
  return rc;
}

namespace {

int32_t fw_create(uintptr_t type, uintptr_t out) {
  return mw_plyr_create(static_cast<int32_t>(type), reinterpret_cast<int32_t*>(out));
}
int32_t fw_release(uintptr_t id, uintptr_t) { return mw_plyr_release(static_cast<int32_t>(id)); }
int32_t fw_set(uintptr_t c, uintptr_t rec) {
  return mw_plyr_set(static_cast<uint32_t>(c), reinterpret_cast<const uint32_t*>(rec));
}
int32_t fw_get(uintptr_t c, uintptr_t rec) {
  return mw_plyr_get(static_cast<uint32_t>(c), reinterpret_cast<const uint32_t*>(rec));
}
int32_t fw_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  switch (cmd) {
    case PLYR_REGISTER:
      return mw_plyr_register_pipe(reinterpret_cast<const PLYR_PIPE_DESC*>(a1),
                                   reinterpret_cast<int32_t*>(a2));
    // The block's physical address in the answer's 32 bits; 0 for none.
    case PLYR_MSG_MEM: return static_cast<int32_t>(mw_plyr_mpl_hdlr(static_cast<uint32_t>(a1)));
    case PLYR_NOP: return -1;
    default: return mw_plyr_func(cmd, static_cast<int32_t>(a1), a2);
  }
}

}  // namespace

const MW_MODULE_DESC mw_player_fw_desc{mw_player_init, fw_create, fw_release, fw_set,
                                       fw_get,         fw_func,   nullptr};

// The entry: install here, create, release, get and set to their slots, every other word to the
// framework's func.
int32_t AMP_player_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  if (cmd == PLYR_INSTALL) {
    const auto* desc = reinterpret_cast<const MW_MODULE_DESC*>(a1);
    if (!desc || !desc->init) return -1;
    const int32_t rc = desc->init();
    // Only -1 counts as failure. A second install of a running framework gets -1 from
    // mw_player_init, and the descriptor in use stays.
    if (rc != -1) mw_ctx.player_fw = desc;
    return rc;
  }
  const MW_MODULE_DESC* fw = mw_ctx.player_fw;
  if (!fw) {
    const bool framework = cmd >= PLYR_CREATE && cmd <= PLYR_MSG_MEM;
    printk(!framework ? "No player was registered"
           : cmd == PLYR_GET || cmd == PLYR_SET ? "No player registered"
                                                : "No player was registered.");
    return -1;
  }
  // Indexed by the distance from PLYR_CREATE, so the order here must follow the command numbers
  // and not the order of slots in the descriptor.
  int32_t (*const plain[])(uintptr_t, uintptr_t) = {fw->create, fw->release, fw->get, fw->set};
  if (cmd >= PLYR_CREATE && cmd <= PLYR_SET) {
    const auto op = plain[cmd - PLYR_CREATE];
    return op ? op(a1, a2) : -1;
  }
  return fw->func ? fw->func(cmd, a1, a2) : -1;
}
