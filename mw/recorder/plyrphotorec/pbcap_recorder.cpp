// The playback-capture recorder: its descriptor, its one instance with the capture record the
// application fills, the pipe's settings, its one transition (idle to capturing: room checked,
// buffer taken, picture context opened, the DSP capture started) and the messages that end a
// capture or are passed on to the application.
#include <cstring>

#include "../rec_priv.h"
#include "mw/mw_util.h"
#include "mw/rec_picmux.h"
#include "mw/stream.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr uint32_t SYS_DSP_FREE = 0xB0000013;
constexpr uint32_t PBCAP_DESC_SIZE = 0x800;
constexpr uint32_t START_WORD = 3;  // the capture record's word after its sizes

// Notices of the state transition manager and what the application hears of them.
enum : uint32_t {
  STM_PBCAP_1083 = 0xBA001083,
  STM_PBCAP_1086 = 0xBA001086,
  STM_PBCAP_1087 = 0xBA001087,
  MSG_UNSAVED_OVER = 0x5000000A,
  EV_UNSAVED = 0x40060004,
  EV_NO_SPACE = 0x40060003,
  EV_ERROR = 0x4006000C,
};

constexpr rec::fcl_ops FCL = rec::fcl_table(pbcap_fcl_handler);

// Filled in by mw_plyrphoto_init. Until then fcl, mux and ctx are null, and the functions that use
// them test for it: pb_mux and pb_msg answer 0, and mw_pbcap_instance returns null.
struct PbcapState {
  int16_t mutex;
  uint8_t initialised;
  uint8_t max_instances;
  uint32_t word;
  const rec::fcl_ops* fcl;
  const pic_mux_ops* mux;
  pbcapture_private_context* ctx;
};
PbcapState pb;
FW_BSS(pb);

struct PbLock : rec::MutexLock {
  PbLock() : MutexLock(pb.mutex) {}
};

// Storage for count objects of T from the framework's blocks; no constructor is run. The result
// may be null, which the callers test.
template <class T>
T* take(uint32_t count = 1) {
  return static_cast<T*>(rec::take_block(static_cast<uint32_t>(sizeof(T) * count)));
}

// The recorder id registration gave this recorder: the mux manager hands the messages of its
// picture contexts to it.
int32_t own_recorder_id() {
  // The descriptor's address identifies this recorder in the table. Before registration there is
  // no match and the result is -1.
  for (int32_t i = 0; i < MW_RECORDER_MAX; ++i)
    if (mw_ctx.recorders[i] == &mw_pbcap_recorder_desc) return i;
  return -1;
}

// The callback the mux layer uses to find the recorder, pipe and mux entries behind an instance.
// It refuses an instance that no pipe has taken, and *out is written only on success.
int32_t owner(uint8_t instance, pic_mux_owner_t* out) {
  pbcapture_private_context* c = mw_pbcap_instance(instance);
  const int32_t id = own_recorder_id();
  if (!c || !c->in_use || id < 0) return -1;
  *out = pic_mux_owner_t{c->mux, static_cast<uint8_t>(id), c->pipe, c->number};
  return 0;
}

int32_t init_instance(pbcapture_private_context& c, uint8_t number) {
  // TA_WMUL lets several tasks wait on the flag at the same time; the token and the transit-done
  // bit share it.
  const T_CFLG cflg{TA_WMUL, 0};
  const ER_ID flg = acre_flg(&cflg);
  if (flg <= 0) return -1;
  c.flag = static_cast<int16_t>(flg);
  // The token starts out free. Otherwise the first transition would sit out the whole REC_WAIT_MS
  // in pbcap_fcl_handler.
  set_flg(c.flag, REC_PIPE_TOKEN);
  c.number = number;
  c.state = REC_ST_IDLE;
  c.capture = take<rec_pbcap_rec_t>();
  if (!c.capture) {
    printk("mw_pbcapture_recorder_init: allocate context fail");
    return -1;
  }
  // Starting values only: MW_REC_SET_PBCAPTURE_CONFIG later overwrites the entire record and
  // scales its tables anew.
  c.capture->word = START_WORD;
  mw_scale_jpeg_qtables(c.capture->qtables, PBCAP_QUALITY_START);
  c.stream = 0;
  c.mux = take<pic_mux_t>();
  if (!c.mux) {
    printk("mw_pbcapture_recorder_init: allocate context fail");
    return -1;
  }
  return pic_mux_take(*c.mux);
}

int32_t pb_create(int32_t pipe) {
  const PbLock lock;
  return rec::instance_take(pb.ctx, pb.max_instances, pipe,
                            "QOVA pbcapture_recorder has too many instances");
}

// The instance's settings go; its flag, capture record and mux entries, made once at start-up,
// stay with it for the next pipe.
int32_t pb_delete(int32_t instance) {
  const PbLock lock;
  pbcapture_private_context* c = mw_pbcap_instance(instance);
  if (!c) {
    printk("QOVA pbcapture private_context of recorder has NULL");
    return -1;
  }
  // The copy is needed because the next line wipes everything. A field created once in
  // init_instance must be added to the ones put back below, or its object is lost to the next pipe
  // that takes this instance.
  const pbcapture_private_context keep = *c;
  *c = pbcapture_private_context{};
  c->flag = keep.flag;
  c->capture = keep.capture;
  c->mux = keep.mux;
  c->number = keep.number;
  return 0;
}

// Nothing is set through this entry, which takes the lock and reports success. The recorder's
// settings go through pbcap_setget.
int32_t pb_set(int32_t, uint32_t, uintptr_t) {
  const PbLock lock;
  return 0;
}
int32_t pb_get(int32_t, uint32_t, uintptr_t) {
  const PbLock lock;
  return -1;
}

int32_t pb_mux(uint32_t msg, uint32_t p1, int32_t slot, uint32_t p2) {
  return pb.mux ? pb.mux->handler(msg, p1, slot, p2) : 0;
}
int32_t pb_msg(uint32_t msg, uint32_t param, int32_t instance) {
  return pb.fcl ? pb.fcl->handler(msg, param, instance) : 0;
}

// Waits until all bits of the pattern are set. A bad instance number is turned into E_ID and
// reported on the same path as a timeout.
int32_t pb_wait_state(int32_t instance, uint32_t pattern) {
  const pbcapture_private_context* c = mw_pbcap_instance(instance);
  FLGPTN got = 0;
  const ER er = c ? twai_flg(c->flag, pattern, TWF_ANDW, &got, REC_WAIT_MS) : E_ID;
  if (er != E_OK) {
    printk("STM wait flag failed ErrorCode: %d", static_cast<int>(er));
    return -1;
  }
  // clr_flg keeps the bits that are 1 in its mask. Just the pattern waited for is used up, so the
  // next wait needs a new signal, and the token is left alone.
  clr_flg(c->flag, ~pattern);
  return 0;
}
int32_t pb_set_state(int32_t instance, uint32_t pattern) {
  const pbcapture_private_context* c = mw_pbcap_instance(instance);
  if (!c) return -1;
  set_flg(c->flag, pattern);
  return 0;
}

// Steps 1 to 6 of a capture; 0 when it runs.
int32_t capture(pbcapture_private_context& c, uint32_t target) {
  // The one transition there is. A request during a running capture is refused before anything is
  // touched.
  if (c.state != REC_ST_IDLE || target != REC_ST_STILL_CAPTURE) return -1;
  MW_REC_FW_STATE& fw = rec::fw_mut();
  const rec_pbcap_rec_t& r = *c.capture;
  fw.required_kb = pbcap_required_kb(r.pic_w, r.pic_h);
  // Only a stream that writes a file on a card needs its room.
  if (!mmgr_stream_is_file(static_cast<int32_t>(c.stream))) {
    fw.space_ok = 1;
  } else {
    // The free space must be larger than the need: 500 KB wanted with 500 KB free is refused.
    fw.space_ok = static_cast<int64_t>(fw.required_kb) < rec_get_free_space() ? 1 : 0;
  }
  if (!fw.space_ok) {
    printk("Not enough freespace to capture");
    return -1;
  }
  recorder_mmgr_wait_flags(1, static_cast<TMO>(fw.mux_wait_ms), 0);
  recorder_mmgr_set_flags(1, 0);
  // A negative answer counts as no free memory. A size of 0 then skips the creation and ends in
  // the same refusal as a failed one.
  const int32_t free_dsp = AMP_system_cmd(SYS_DSP_FREE, 0xFFFF, 0);
  const uint32_t size =
      pbcap_buffer_size(free_dsp > 0 ? static_cast<uint32_t>(free_dsp) : 0, r.largest_bits);
  const uint32_t obj = size ? iavobj_create(size, PBCAP_DESC_SIZE) : 0;
  if (obj == 0 || obj == IAVOBJ_NO_ADDR) {
    printk("playback capture: no buffer of %u bytes", static_cast<unsigned>(size));
    return -1;
  }
  // The capture record has to carry the new buffer before rec_pbcap_capture is given that record
  // further down.
  c.capture->object = obj;
  mmgr_picture_setup_t s{};
  s.obj = obj;
  s.main_w = r.pic_w;
  s.main_h = r.pic_h;
  s.thumb_w = r.thumb_w;
  s.thumb_h = r.thumb_h;
  s.instance = c.number;
  s.format = c.format;
  s.stream = c.stream;
  std::memcpy(s.ext, c.ext, sizeof c.ext);
  s.pictures = 2;
  // The entry owns the buffer from here: it is deleted with the entry.
  if (pbcap_mux_start(s) < 0) return -1;
  // A capture the DSP does not take would leave the pipe waiting for a picture for ever.
  if (rec_pbcap_capture(*c.capture, c.source) < 0) {
    // The entry made by pbcap_mux_start already owns the buffer, so giving up the entry is the way
    // to release both; the buffer must not be deleted separately.
    printk("playback capture: no picture to capture");
    pbcap_mux_abandon(s);
    return -1;
  }
  return 0;
}

}  // namespace

// The entries are matched by position, so their order must follow MW_RECORDER_DESC. The object's
// address also serves as this recorder's identity in own_recorder_id and mw_pbcap_last_result, so
// there must be just one.
const MW_RECORDER_DESC mw_pbcap_recorder_desc{mw_plyrphoto_init, pb_create,   pb_delete,
                                              pb_set,            pb_get,      pb_mux,
                                              pb_msg,            pb_wait_state, pb_set_state,
                                              pbcap_setget};

int32_t mw_plyrphoto_init() {
  if (pb.initialised) {
    printk("mw_plyrphoto_init: Already initialized");
    return -1;
  }
  const T_CMTX cmtx{};
  const ER_ID mtx = acre_mtx(&cmtx);
  if (mtx <= 0) {
    printk("mw_plyrphoto_init: can't create mutex");
    return -1;
  }
  pb.mutex = static_cast<int16_t>(mtx);
  pb.max_instances = PBCAP_INSTANCES;
  pb.fcl = &FCL;
  pb.mux = &plyrphoto_recorder_mux;
  pb.fcl->init();
  pb.mux->init();
  // The callback is handed over before the instances exist. That holds because owner answers -1 as
  // long as pb.ctx is null.
  pbcap_mux_set_owner(owner);
  pb.ctx = take<pbcapture_private_context>(PBCAP_INSTANCES);
  if (!pb.ctx) {
    printk("mw_plyrphoto_init: allocate context fail");
    return -1;
  }
  for (uint8_t n = 0; n < PBCAP_INSTANCES; ++n)
    if (init_instance(pb.ctx[n], n) < 0) return -1;
  // Set last, so an initialisation that failed part way does not count as done.
  pb.initialised = 1;
  return 0;
}

// Checks the range only. An instance no pipe has taken is returned as well; callers that care must
// look at in_use, as owner does.
pbcapture_private_context* mw_pbcap_instance(int32_t instance) {
  if (!pb.ctx || instance < 0 || instance >= static_cast<int32_t>(PBCAP_INSTANCES)) return nullptr;
  return &pb.ctx[instance];
}

// Unlike the photo pipe's commands, an unknown command gives -1 here, and so does a null record or
// one of another file kind.
int32_t pbcap_setget(uint32_t cmd, int32_t instance, uintptr_t arg) {
  pbcapture_private_context* c = mw_pbcap_instance(instance);
  if (!c) return -1;
  switch (cmd) {
    case MW_REC_GET_STATE: return c->state;
    case MW_REC_SET_FILE_FORMAT: {
      const auto* a = reinterpret_cast<const rec_file_format_arg*>(arg);
      if (!a || a->kind != PBCAP_FILE_KIND) return -1;
      c->format = a->format;
      std::memset(c->ext, 0, sizeof c->ext);
      // The copy stops at the caller's terminator or one entry before the end of the array. The
      // array was cleared above, so the extension is always terminated, and a null ext leaves it
      // empty.
      for (size_t i = 0; a->ext && i + 1 < std::size(c->ext) && a->ext[i]; ++i) c->ext[i] = a->ext[i];
      return 0;
    }
    case MW_REC_SET_STREAM: {
      const auto* a = reinterpret_cast<const pbcap_stream_arg*>(arg);
      if (!a || a->kind != PBCAP_FILE_KIND) return -1;
      c->stream = a->stream;
      return 0;
    }
    case MW_REC_SET_PBCAPTURE_CONFIG: {
      if (!arg) return -1;
      // Both locks are held for the copy and the scaling together, and are released in reverse
      // order. Code that needs both should take them in this order.
      const rec::FlagLock pbc(REC_LOCK_PB_CAPTURE, REC_WAIT_MS);
      const rec::FlagLock jpeg(REC_LOCK_MAIN_JPEG, REC_WAIT_MS);
      std::memcpy(c->capture, reinterpret_cast<const void*>(arg), sizeof *c->capture);
      // Must follow the copy, which has just replaced the tables with the caller's.
      mw_scale_jpeg_qtables(c->capture->qtables, PBCAP_QUALITY);
      return 0;
    }
    case MW_REC_SET_REC_THUMBNAIL: c->thumb_kind = static_cast<uint8_t>(arg); return 0;
    case MW_REC_SET_PBCAPTURE_SOURCE: c->source = static_cast<uint8_t>(arg); return 0;
    default: return -1;
  }
}

// Returns 0 even when the capture is refused; the outcome is in the instance's state and result.
int32_t pbcap_transit(uint32_t target, uint32_t options, int32_t instance) {
  pbcapture_private_context* c = mw_pbcap_instance(instance);
  if (!c) return 0;
  if (capture(*c, target) == 0) {
    c->state = REC_ST_STILL_CAPTURE;
    c->result = 0;
  } else if (c->state == REC_ST_IDLE) {
    c->result = PBCAP_REFUSED;  // the capture asked for never ran
  }
  // The event is the state after the attempt, so a refused capture reports idle. The done bit
  // below is set after a refusal too: a waiting caller is released either way and must read the
  // state.
  if (!(options & MW_REC_OPT_QUIET)) mw_post_event(c->state);
  if (options & MW_REC_OPT_WAIT) set_flg(c->flag, REC_PIPE_TRANSIT_DONE);
  return 0;
}

int32_t pbcap_fcl_handler(uint32_t msg, uint32_t param, int32_t instance) {
  pbcapture_private_context* c = mw_pbcap_instance(instance);
  if (!c) return -1;
  switch (msg) {
    case REC_STMGR_TRANSIT: {
      FLGPTN got = 0;
      // The token lets one transition run at a time. It is taken by clearing its bit and given
      // back after the transition, whatever came of it.
      twai_flg(c->flag, REC_PIPE_TOKEN, TWF_ANDW, &got, REC_WAIT_MS);
      clr_flg(c->flag, ~REC_PIPE_TOKEN);
      // The message word is split in two: 0x00020005 means target state 5 with options 0x20000.
      pbcap_transit(param & 0xFFFF, param & 0xFF0000, instance);
      set_flg(c->flag, REC_PIPE_TOKEN);
      return 0;
    }
    case REC_EV_PBCAP_DONE:
      // The low byte of the message becomes the result. Going back to idle is what allows the next
      // capture, since capture() refuses any other state.
      c->result = static_cast<uint8_t>(param);
      c->state = REC_ST_IDLE;
      return 0;
    case STM_PBCAP_1083:
      if (c->state == REC_ST_STILL_CAPTURE) mw_post_event(EV_UNSAVED);
      return 0;
    case STM_PBCAP_1086: mw_post_event(EV_NO_SPACE); return 0;
    case STM_PBCAP_1087: mw_post_event(EV_ERROR); return 0;
    case MSG_UNSAVED_OVER: mw_post_event(EV_UNSAVED); return 0;
    default: return -1;
  }
}

// The pipe must be one of this recorder's: for a pipe of another recorder the instance number
// would pick an unrelated capture, so the answer is -1.
int32_t mw_pbcap_last_result(int32_t pipe) {
  const RECORDER_PIPE* p = mw_rec_pipe(pipe);
  if (!p || p->rec != &mw_pbcap_recorder_desc) return -1;
  const pbcapture_private_context* c = mw_pbcap_instance(p->instance);
  return c ? c->result : -1;
}
