// The thumbnail pipe: its instance, the descriptor operations, the immediate commands answered in
// the caller's task, the controller that moves between idle and multi-scene and takes a page one
// cell at a time, the bits buffer sized from the free memory, and the demux services the page
// uses.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mw/display.h"
#include "mw/format.h"
#include "dsp/cavld_path.h"
#include "mw/resource.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/player.h"
#include "plyr_thumb_priv.h"
#include "printk.h"
#include "system.h"

namespace plyr_thumb {

namespace {

// The pipe has one instance, so both arrays have a single element. desc_init fills them and also
// hands out this table's address as the instance's state pointer, which desc_set and desc_get test
// for null.
struct table_t {
  instance_t* entry[1];
  uint8_t in_use[1];
};
instance_t record;
FW_BSS(record);
table_t G_plyr_thumbs;
FW_BSS(G_plyr_thumbs);

constexpr int32_t IDENTITY_CSC[12] = {1024, 0, 0, 0, 1024, 0, 0, 0, 1024, 0, 128, 128};
// set_limits and make_bits_buffer add up the same reservations and must stay in step. With the
// defaults of ctrl_init (reserve_a on, reserve_b off, 0x80000 extra bytes) the sum is 0x400 +
// 0x80000 + 0xC0000 = 0x140400.
constexpr uint32_t RESERVE_A = 0xC0000, RESERVE_B = 0x80000, RESERVE_BASE = 0x400;
constexpr uint32_t DESC_COUNT = 1024;
constexpr uint32_t RES_THUMB = 0xB8008004, RES_DSP = MWRES_OWNER_FIRST;
constexpr uintptr_t RES_WAIT_MS = 1000;

instance_t& T() { return record; }

using lock_t = plyr_lock_t;

// Goes through the flag that guards thumb_state, because the state is changed by the controller
// while other tasks ask for it.
uint32_t thumb_state_locked(instance_t& t) { return plyr_flag_read(PLYR_FLG_THUMB, t.thumb_state); }

void ctrl_init(instance_t& t) {
  t.pipe_state = PIPE_IDLE;
  t.thumb_state = TH_NONE;
  t.vout_changes = 0;
  t.open_pending = 0;
  // All ones means no cap: make_bits_buffer takes the smaller of this and the free memory until
  // set_limits stores a real limit.
  t.max_size = 0xFFFFFFFF;
  t.reserve_a = 1;
  t.reserve_b = 0;
  t.reserve_bytes = 0x80000;
  // -1 stands for no buffer. delete_bits_buffer passes on positive ids only.
  t.bits = -1;
  t.desc_count = DESC_COUNT;
  std::memcpy(t.csc, IDENTITY_CSC, sizeof t.csc);
  t.frame_decode = 0;
  t.fast_mode = 1;
  t.stop_picture[0] = 0;
  t.fail_picture[0] = 0;
  t.replace = REPLACE_NONE;
  t.cmd_name = nullptr;
  t.check_word = t.page_size = t.rotation_bits = 0;
  t.cmd_time = 0;
  t.main_image = 0;
  t.step_interval = 200;
  cavld_io_clear();
  printk("Player thumb pipeline controller ready");
  printk("Playback thumb manager ready");
  // The flags work as locks, taken by plyr_wait_flag and given back by plyr_set_flag. They must be
  // set once here, or the first wait would have nothing to take.
  plyr_set_flag(PLYR_FLG_LOCK | PLYR_FLG_THUMB);
}

int32_t demux_init(instance_t& t) {
  t.served = t.requests = 0;
  t.seek_time = NO_TIME;
  t.seg_count = t.seg_cur = t.playlist_count = 0;
  t.cur_ctx = nullptr;
  std::memset(t.seg_ctx, 0, sizeof t.seg_ctx);
  std::memset(t.seg_kind, 0, sizeof t.seg_kind);
  std::memset(t.seg_end, 0, sizeof t.seg_end);
  std::memset(t.seg_start, 0, sizeof t.seg_start);
  const T_CMTX cmtx{0, 0};
  const ER_ID m = acre_mtx(&cmtx);
  // acre_mtx returns a positive id on success and a negative error code otherwise.
  if (m <= 0) {
    printk("dmgr_init: can't create mutex");
    return -1;
  }
  t.demux_mutex = static_cast<int16_t>(m);
  printk("DeMux manager ready");
  t.demux_initialised = 1;
  plyr_set_flag(PLYR_FLG_DEMUX);
  return 0;
}

// ---- transitions ----

bool vout_enabled(uint32_t ch) { return AMP_display_cmd(D1_CHECK_VOUT_STATE, ch, 1) > 0; }

// Runs with PLYR_FLG_LOCK held by transit. The resource comes first, then the DSP boot, then
// decode mode, and the states change last, so a refused resource leaves the pipe idle.
int32_t to_multi(instance_t& t) {
  // Without the thumbnail resource the pipe cannot own the decoder: the transition fails rather
  // than going on to drive a DSP another user holds.
  if (AMP_resource_cmd(MWRES_REQUEST, RES_THUMB, RES_WAIT_MS) != 0) {
    printk("PLYR_STMGR: Resource not available!");
    AMP_resource_cmd(MWRES_LIBERATE, RES_THUMB, 0);
    return -1;
  }
  if (vout_enabled(0)) {
    const d1_clock_mode_t cm{1, 0};
    AMP_display_cmd(D1_SET_CLOCK_MODE, 0, reinterpret_cast<uintptr_t>(&cm));
  }
  // This second resource is held only across the boot call, while RES_THUMB stays with the pipe
  // until to_idle.
  AMP_resource_cmd(MWRES_REQUEST, RES_DSP, static_cast<uintptr_t>(-1));
  AMP_resource_cmd(MWRES_DSP_BOOT, 1, 0);
  AMP_resource_cmd(MWRES_LIBERATE, RES_DSP, 0);
  AMP_system_cmd(0xB0000021, 0, 0);
  for (uint32_t ch = 0; ch < 2; ++ch)
    if (vout_enabled(ch)) AMP_display_cmd(D1_RESET_VIDEO_WINDOW, ch, 0);
  plyr_enter_decode();
  for (int i = 0; i < DEMUXERS; ++i) {
    // Cleared before the lookup so that an entry with no registered id stays null and to_idle
    // skips it when it gives the tables back.
    t.demuxer_ops[i] = nullptr;
    if (t.demuxer_id[i])
      AMP_format_cmd(FMT_GET_OPS, static_cast<uintptr_t>(t.demuxer_id[i]),
                     reinterpret_cast<uintptr_t>(&t.demuxer_ops[i]));
  }
  t.pipe_state = PIPE_MULTI;
  plyr_wait_flag(PLYR_FLG_THUMB);
  t.thumb_state = TH_READY;
  plyr_set_flag(PLYR_FLG_THUMB);
  return 0;
}

// Undoes to_multi in reverse: the decoder is stopped before its buffer goes, and the resource is
// given up only after decode mode has been left. The state passes through TH_READY and reaches
// TH_NONE last.
int32_t to_idle(instance_t& t) {
  plyr_stop_decode_wait_idle();
  if (t.thumb_state != TH_NONE && t.thumb_state != TH_READY) delete_bits_buffer(t);
  dly_tsk(10);
  plyr_wait_flag(PLYR_FLG_THUMB);
  t.thumb_state = TH_READY;
  plyr_set_flag(PLYR_FLG_THUMB);
  // Covers the case where the state was already TH_READY. A second call does nothing, since the
  // first leaves the id at -1.
  delete_bits_buffer(t);
  for (const fmt_ops_t*& ops : t.demuxer_ops) {
    if (ops) AMP_format_cmd(FMT_PUT_OPS, reinterpret_cast<uintptr_t>(&ops), 0);
    ops = nullptr;
  }
  {
    lock_t l(t.mutex);
    // An empty name makes both slot searches of the motion code pass the slot over, so pictures
    // saved in this session are not taken for valid ones in the next.
    for (auto& n : t.slot_name) n[0] = 0;
  }
  plyr_leave_decode();
  AMP_resource_cmd(MWRES_LIBERATE, RES_THUMB, 0);
  t.pipe_state = PIPE_IDLE;
  plyr_wait_flag(PLYR_FLG_THUMB);
  t.thumb_state = TH_NONE;
  plyr_set_flag(PLYR_FLG_THUMB);
  return 0;
}

// Bits 16 to 23 of the code are masked off before comparing. Any code other than PLYR_TO_THUMB
// aims at idle, and an unknown one also loses its flags, so its event cannot be silenced. Asking
// for the state the pipe is already in gives -1.
int32_t transit(instance_t& t, uint32_t code, uint32_t flags) {
  const uint32_t target = (code & ~0x00FF0000u) == PLYR_TO_THUMB ? PIPE_MULTI : PIPE_IDLE;
  if ((code & ~0x00FF0000u) != PLYR_TO_IDLE && (code & ~0x00FF0000u) != PLYR_TO_THUMB)
    flags = 0;
  plyr_wait_flag(PLYR_FLG_LOCK);
  int32_t rc = -1;
  if (t.pipe_state == PIPE_IDLE) {
    rc = target == PIPE_MULTI ? to_multi(t) : -1;
  } else if (t.pipe_state == PIPE_MULTI) {
    rc = target == PIPE_IDLE ? to_idle(t) : -1;
  } else {
    printk("plyr_thumb_state_transit2(): Detect invalid current state %d",
           static_cast<int>(t.pipe_state));
  }
  // The event carries the state the pipe is really in, so after a failed transition it reports the
  // old one.
  if (!(flags & PLYR_TRANSIT_QUIET) && rc != -3) mw_post_event(t.pipe_state);
  plyr_set_flag(PLYR_FLG_LOCK);
  return rc;
}

// ---- page messages ----

void open_cell(instance_t& t, uint32_t block) {
  // The message block holds six words: packed page data, the name block, the main image flag, two
  // user words and one more. It is copied to the stack so the block can be freed at once.
  uint32_t rec[6] = {};
  if (block) {
    std::memcpy(rec, dram_ptr(block), sizeof rec);
    mw_plyr_mpl_free(block);
  }
  // The name is a second block owned by this function from here on, and each way out has to free
  // it.
  const uint32_t name_block = rec[1];
  if (t.thumb_state == TH_NONE || !name_block) {
    mw_plyr_mpl_free(name_block);
    return;
  }
  // Keeps a PLYR_VOUT_RESETUP still in the queue from redrawing over the page that is now being
  // opened. PLYR_VOUT_CHANGED and PLYR_LAYER_CHANGED clear it.
  t.open_pending = 1;
  // Only the first cell of a page finds TH_READY and makes the buffer; later cells go on using it.
  if (t.thumb_state == TH_READY) {
    if (!make_bits_buffer(t)) {
      // Nothing to hold the page in: the cell is refused and reported.
      printk("plyr_thumb_open(): no memory for the bits buffer");
      mw_plyr_mpl_free(name_block);
      post(PLYR_EV_CELL_FAILED);
      return;
    }
  }
  if (t.vout_changes != 0) read_vout_enables(t);
  // One word packs three values. For example 0x12343005 gives page size 5, rotation bits 0x3000
  // and check word 0x1234.
  t.page_size = static_cast<uint16_t>(rec[0] & 0xFFF);
  t.rotation_bits = static_cast<uint16_t>(rec[0] & 0xF000);
  t.check_word = static_cast<uint16_t>(rec[0] >> 16);
  t.cmd_name = dram_at<const char16_t>(name_block);
  t.main_image = rec[2];
  t.user[0] = rec[3];
  t.user[1] = rec[4];
  t.user_word = rec[5];
  // The cell takes the decoder over from a motion run, so the next motion_start has to set the
  // decoder up again.
  t.motion_active = 0;
  plyr_thumb_open(t);
  // The pointer leads into the name block, so it must be dropped before the block is freed below.
  t.cmd_name = nullptr;
  t.page_size = t.rotation_bits = t.check_word = 0;
  t.main_image = 0;
  mw_plyr_mpl_free(name_block);
}

// Drops the page but not the pipe: the resource, the demuxer tables and decode mode stay, ready
// for the next cell. Decoding is stopped before the buffer it reads from is deleted.
void close_page(instance_t& t) {
  if (t.thumb_state == TH_NONE || t.thumb_state == TH_READY) return;
  plyr_stop_decode_wait_idle();
  if (t.thumb_state != TH_NONE && t.thumb_state != TH_READY) delete_bits_buffer(t);
  dly_tsk(10);
  plyr_wait_flag(PLYR_FLG_THUMB);
  t.thumb_state = TH_READY;
  plyr_set_flag(PLYR_FLG_THUMB);
}

bool redraw_due(const instance_t& t) {
  return t.thumb_state != TH_NONE && t.thumb_state != TH_READY;
}

int32_t ctrl_handler(uint32_t code, uint32_t param) {
  instance_t& t = T();
  const uint32_t c = code & ~0x00FF0000u;
  // Must come before the wait below, because transit takes PLYR_FLG_LOCK itself and would
  // otherwise wait for a lock its own task holds.
  if (c & PLYR_TRANSIT_BIT) return transit(t, code, param);
  plyr_wait_flag(PLYR_FLG_LOCK);
  switch (c) {
    case CMD_OPEN: open_cell(t, param); break;
    case CMD_CLOSE: close_page(t); break;
    case CMD_TIME:
      if (t.thumb_state != TH_NONE) t.cmd_time = static_cast<int32_t>(param);
      break;
    case CMD_MOTION: motion_start(t); break;
    case PLYR_VOUT_CHANGED:
      dly_tsk(200);
      t.open_pending = 0;
      // The redraw is left to a second message, so an open already waiting in the queue runs first
      // and, through open_pending, makes it needless.
      plyr_stmgr_snd_msg(PLYR_VOUT_RESETUP, static_cast<uint32_t>(t.player), 0);
      break;
    case PLYR_VOUT_RESETUP:
      // Only the last of several changes redraws. With a count of 2, the first message brings it
      // to 1 and draws nothing, and the second brings it to 0 and draws.
      if (t.vout_changes) --t.vout_changes;
      if (t.vout_changes == 0 && t.open_pending == 0 && redraw_due(t))
        plyr_thumb_vout_changed(t, 0);
      break;
    case PLYR_LAYER_CHANGED:
      t.open_pending = 0;
      if (t.vout_changes) --t.vout_changes;
      if (t.vout_changes == 0 && redraw_due(t)) plyr_thumb_vout_changed(t, param);
      break;
    default: break;
  }
  plyr_set_flag(PLYR_FLG_LOCK);
  return 0;
}

// ---- immediate commands ----

int32_t wait_vout_reset(instance_t& t) {
  // Polls for up to 3000 delays of 1 ms for the controller to bring the count down to zero. The
  // result is 0 after a timeout as well.
  for (int n = 0; n < 3000; ++n) {
    if (t.vout_changes == 0) return 0;
    dly_tsk(1);
  }
  printk("plyr_thumb_pbmgr_wait_vout_reset(): Cannot wait vout reset.");
  return 0;
}

// The record is the size cap, then a word with the two reserve switches in its low bytes, then the
// extra reserve. For {0x200000, 0x0101, 0x80000} the minimum is 0x1C0400, so it is accepted. A
// refusal leaves the old limits, and new ones count from the next make_bits_buffer.
int32_t set_limits(instance_t& t, const uint32_t* rec) {
  if (!rec) return -1;
  const uint8_t a = static_cast<uint8_t>(rec[1]), b = static_cast<uint8_t>(rec[1] >> 8);
  // Summed in 64 bits so that a huge reserve cannot wrap round and pass the test.
  const uint64_t min =
      uint64_t{rec[2]} + RESERVE_BASE + (a ? RESERVE_A : 0) + (b ? RESERVE_B : 0);
  if (rec[0] <= min) {
    printk("PLYR_THUMB_FUNC: iav max sz %d is smaller than min sz %d Bytes",
           static_cast<int>(rec[0]), static_cast<int>(min));
    return -1;
  }
  t.max_size = rec[0];
  t.reserve_a = a;
  t.reserve_b = b;
  t.reserve_bytes = rec[2];
  return 0;
}

// A stop or fail picture is kept only when it reads as a picture.
void set_picture(instance_t& t, char16_t* slot, const char16_t* name, const char* bad) {
  lock_t l(t.mutex);
  // Emptied first, so a null name simply removes the picture.
  slot[0] = 0;
  if (!name) return;
  size_t n = 0;
  while (n + 1 < NAME && name[n]) ++n;
  std::memcpy(slot, name, n * sizeof(char16_t));
  slot[n] = 0;
  fmt_media_context_t* c =
      fmt_create_image_context_by_id(slot, mw_impl_ids[MW_ROW_STREAM_FILE]);
  const bool ok = c && c->head.info_present && !c->head.io_error && c->image.width &&
                  c->image.height;
  if (c) fmt_delete_image_context(c);
  if (!ok) {
    slot[0] = 0;
    printk("%s", bad);
  }
}

// A zero entry is a free one. The ids become operation tables in to_multi, so registration belongs
// before the move to multi-scene.
int32_t add_format(instance_t& t, int32_t id) {
  for (int32_t& f : t.demuxer_id)
    if (f == 0) {
      f = id;
      return 0;
    }
  return 0;
}

int32_t immediate(uint32_t cmd, uintptr_t arg) {
  instance_t& t = T();
  switch (cmd) {
    case 0xC0000200: return wait_vout_reset(t);
    // Waits for the controller lock, so the answer is never a state halfway through a transition.
    case PLYR_GET_STM: {
      plyr_wait_flag(PLYR_FLG_LOCK);
      const int32_t s = t.pipe_state;
      plyr_set_flag(PLYR_FLG_LOCK);
      return s;
    }
    case 0xC0000209: return static_cast<int32_t>(thumb_state_locked(t));
    case 0xC0000215: {
      const auto* w = reinterpret_cast<const int32_t*>(arg);
      if (!w) return -1;
      // A first word other than zero asks for the identity matrix; with zero, the twelve
      // coefficients follow it.
      if (w[0])
        std::memcpy(t.csc, IDENTITY_CSC, sizeof t.csc);
      else
        std::memcpy(t.csc, w + 1, sizeof t.csc);
      return 0;
    }
    case 0xC0000216:
      set_picture(t, t.stop_picture, reinterpret_cast<const char16_t*>(arg),
                  "plyr_thumb_state_func: force stop image is not valid");
      return 0;
    case 0xC0000217:
      // A stop picture can replace only a thumbnail still being opened, so in other states the
      // request is just logged.
      if (thumb_state_locked(t) == TH_OPENING) {
        lock_t l(t.mutex);
        t.replace = REPLACE_STOP;
      } else {
        printk("MW_PLYR_TRIGGER_FORCE_STOP: thumbnail is not in OPENING state");
      }
      return 0;
    case 0xC0000218:
      set_picture(t, t.fail_picture, reinterpret_cast<const char16_t*>(arg),
                  "plyr_thumb_open:open fail image is not valid");
      return 0;
    case PLYR_ADD_FORMAT: return add_format(t, static_cast<int32_t>(arg));
    case 0xC000021A: return 0;
    case 0xC000021B: {
      auto* rec = reinterpret_cast<uintptr_t*>(arg);
      if (!rec) return -1;
      return plyr_find_fmt_by_index(reinterpret_cast<const char16_t*>(rec[0]), DEMUXERS,
                                    t.demuxer_id, reinterpret_cast<const fmt_ops_t**>(rec[1]));
    }
    case PLYR_SET_IAVBUF: return set_limits(t, reinterpret_cast<const uint32_t*>(arg));
    case PLYR_LAYER_CHANGE:
      plyr_wait_flag(PLYR_FLG_LOCK);
      // Counted up here and down again when ctrl_handler gets the matching message. While the
      // count is not zero, motion runs are put off and redraws are held back.
      ++t.vout_changes;
      if (thumb_state_locked(t) == TH_SHOWN) plyr_stop_decode_wait_idle();
      plyr_set_flag(PLYR_FLG_LOCK);
      return 0;
    case PLYR_VOUT_SUSPEND:
      ++t.vout_changes;
      plyr_stop_decode_wait_idle();
      return 0;
    case 0xC0000227: return motion_register(t, reinterpret_cast<const motion_file_t*>(arg));
    case 0xC0000228: return motion_add_list(t, reinterpret_cast<const motion_list_t*>(arg));
    default: printk("mw_plyr_thumb_func(): Unknow cmd 0x%x", cmd); return 0;
  }
}

// ---- descriptor ----

int32_t desc_init(int32_t player) {
  if (G_plyr_thumbs.in_use[0]) {
    printk("mw_plyr_thumb_init(): max pipe num exercising");
    return -1;
  }
  instance_t& t = T();
  if (t.initialised) {
    printk("mw_player_video_init: Already initialized");
    return -1;
  }
  // Zero is the free or empty value for the demuxer ids, slot names and slot flags, so this must
  // come before ctrl_init sets the fields that start otherwise.
  std::memset(static_cast<void*>(&t), 0, sizeof t);
  G_plyr_thumbs.in_use[0] = 1;
  G_plyr_thumbs.entry[0] = &t;
  t.player = player;
  const int32_t m = plyr_pipe_mutex();
  if (m < 0) return -1;
  t.mutex = static_cast<int16_t>(m);
  t.state = &G_plyr_thumbs;
  ctrl_init(t);
  t.demux = &G_plyr_thumbs;
  if (demux_init(t) < 0) return -1;
  // Set last: until then desc_dmgr drops demux messages, which would otherwise meet a half-built
  // instance.
  t.initialised = 1;
  return 0;
}

int32_t desc_zero(int32_t) { return 0; }

int32_t desc_set(uint32_t cmd, uintptr_t value, int32_t) {
  instance_t& t = T();
  if (!t.state) {
    printk("mw_plyr_thumb_get(): G_plyr_thumbs[0]->state is NULL");
    return -1;
  }
  if (cmd != SET_FRAME_DECODE && cmd != SET_FAST_MODE) return -1;
  lock_t l(t.mutex);
  (cmd == SET_FRAME_DECODE ? t.frame_decode : t.fast_mode) = static_cast<uint32_t>(value);
  return 0;
}

int32_t desc_get(uint32_t cmd, uintptr_t, int32_t) {
  instance_t& t = T();
  if (!t.state) {
    printk("mw_plyr_thumb_get(): G_plyr_thumbs[tmp_plyr_id]->state is NULL");
    return -1;
  }
  if (cmd != SET_FRAME_DECODE && cmd != SET_FAST_MODE) return -1;
  lock_t l(t.mutex);
  return static_cast<int32_t>(cmd == SET_FRAME_DECODE ? t.frame_decode : t.fast_mode);
}

int32_t desc_func(uint32_t cmd, uintptr_t arg, int32_t) { return immediate(cmd, arg); }
int32_t desc_reserved() { return -1; }
int32_t desc_stm(uint32_t code, uint32_t param, int32_t) { return ctrl_handler(code, param); }
int32_t desc_dmgr(uint32_t code, uint32_t param, int32_t) {
  if (!T().initialised) return 0;
  plyr_thumb_demux_handler(code, param);
  return 0;
}

}  // namespace

instance_t& inst() { return record; }

void post(uint32_t event) { mw_post_event(event); }

// Any earlier buffer is stopped and deleted before the free memory is measured, so two never exist
// together. On false there is no buffer and bits stays -1.
bool make_bits_buffer(instance_t& t) {
  plyr_stop_decode_wait_idle();
  delete_bits_buffer(t);
  // A negative result from the pool check counts as no memory.
  uint64_t free_bytes =
      static_cast<uint64_t>(std::max<int32_t>(0, mw_mpl_chk(mw_get_mpl_id(8))));
  free_bytes = std::min<uint64_t>(free_bytes, t.max_size);
  const uint64_t need = uint64_t{RESERVE_BASE} + t.reserve_bytes + (t.reserve_a ? RESERVE_A : 0) +
                        (t.reserve_b ? RESERVE_B : 0);
  // Free memory below the reservations would wrap round to a huge size: nothing is made.
  if (free_bytes <= need + 0x2000) return false;
  // Rounded down to a multiple of 8 KB. With 0x500000 bytes free and the default reserve of
  // 0x140400, 0x3BFC00 is left and the size becomes 0x3BE000.
  const auto size = static_cast<uint32_t>((free_bytes - need) & ~uint64_t{0x1FFF});
  const auto id = static_cast<int32_t>(iavobj_create(size, t.desc_count));
  if (id <= 0) return false;
  t.bits = id;
  t.bits_size = size;
  read_vout_enables(t);
  t.page_count = t.received = 0;
  return true;
}

void delete_bits_buffer(instance_t& t) {
  if (t.bits > 0) iavobj_delete(static_cast<uint32_t>(t.bits));
  t.bits = -1;
  t.bits_size = 0;
}

void read_vout_enables(instance_t& t) {
  for (uint32_t ch = 0; ch < 2; ++ch) {
    t.vout_enable[ch] = vout_enabled(ch) ? 1 : 0;
    if (t.vout_enable[ch]) AMP_display_cmd(D1_RESET_VIDEO_WINDOW, ch, 0);
  }
}

// Needs a live bits buffer, as its id goes to the decoder. The background 0x10, 0x80, 0x80 is
// black in video-range YCbCr.
void setup_jpeg(instance_t& t) {
  t.jpeg_setup = iav_jpeg_decode_setup_rec{};
  t.jpeg_setup.background_y = 0x10;
  t.jpeg_setup.background_cb = 0x80;
  t.jpeg_setup.background_cr = 0x80;
  t.jpeg_setup.bits_obj = static_cast<uint32_t>(t.bits);
  dsp_jpeg_decode_setup(&t.jpeg_setup);
}

// The count of finished pictures sits above the low 8 bits of the latest time stamp: 0x300 reads
// as 3, and -1, meaning none yet, as 0.
uint32_t finished_pictures() {
  const int32_t p = iav_get_latest_pts();
  return p == -1 ? 0 : static_cast<uint32_t>(p) >> 8;
}

// The baseline has to be read before the decode command is sent. The test is for equality, so
// exactly one picture may be started between the two.
bool wait_decode(uint32_t baseline) {
  for (int n = 0; n < 5000; ++n) {
    if (finished_pictures() == baseline + 1) return true;
    dly_tsk(1);
  }
  printk("PLYR_THUMB: Cannot wait thumb decode...");
  return false;
}

void plyr_thumb_count_request(instance_t& t) {
  plyr_wait_flag(PLYR_FLG_DEMUX);
  ++t.requests;
  plyr_set_flag(PLYR_FLG_DEMUX);
  dly_tsk(17);
}

void demux_request(instance_t& t, uint32_t code, uint32_t param) {
  // Clears just the done bit, since clr_flg keeps the bits set in its mask. It must precede the
  // message, or a bit left from an earlier request would end the wait at once.
  clr_flg(plyr_flag_id(), ~static_cast<FLGPTN>(PLYR_FLG_DEMUX_DONE));
  plyr_dmgr_snd_msg(code, static_cast<uint32_t>(t.player), param);
  plyr_wait_flag(PLYR_FLG_DEMUX_DONE);
}

void plyr_thumb_demux_sync(instance_t& t) { demux_request(t, DMX_SYNC, 0); }

// Finds the last segment that began at least 100 before the time. With starts 0, 5000 and 9000,
// time 5050 still gives segment 0 and 5100 gives segment 1. The result is 1 only when the current
// segment changed, in either direction.
int32_t plyr_thumb_select_segment(uint64_t time, instance_t& t) {
  if (t.seg_count <= 1) return 0;
  uint32_t i = 0;
  while (i + 1 < t.seg_count && t.seg_start[i + 1] + 100 <= time) ++i;
  if (i == t.seg_cur) return 0;
  t.seg_cur = i;
  t.cur_ctx = t.seg_ctx[i];
  t.time_offset = t.seg_start[i];
  t.frame_base = static_cast<int32_t>(i);
  return 1;
}

// Exact, case-sensitive comparison that never reads past NAME characters; two arrays equal to the
// end match even without a terminator.
bool same_name(const char16_t* a, const char16_t* b) {
  for (int i = 0; i < NAME; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return true;
}

// Cuts long names to NAME - 1 characters and always terminates; a null source gives an empty name.
void copy_name(char16_t* dst, const char16_t* src) {
  size_t n = 0;
  while (src && n + 1 < NAME && src[n]) {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = 0;
}

void set_state(instance_t& t, uint32_t s) { plyr_flag_write(PLYR_FLG_THUMB, t.thumb_state, s); }

}  // namespace plyr_thumb

using plyr_thumb::desc_dmgr;
using plyr_thumb::desc_func;
using plyr_thumb::desc_get;
using plyr_thumb::desc_init;
using plyr_thumb::desc_reserved;
using plyr_thumb::desc_set;
using plyr_thumb::desc_stm;
using plyr_thumb::desc_zero;

// The entries are matched by position, so their order must follow the members of PLYR_PIPE_DESC.
// desc_zero serves two of them.
const PLYR_PIPE_DESC plyr_thumb_pipe_desc{desc_init, desc_zero,     desc_zero, desc_set, desc_get,
                                          desc_func, desc_reserved, desc_stm,  desc_dmgr};
