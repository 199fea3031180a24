// The recorder framework: the pipes made of registered recorders, the routing of every recorder
// word that is not a registration to the pipe it names, the framework-wide settings under their
// mutex, and the framework event flag whose low bits lock the AV pipe's settings records.
#include <cstddef>
#include <cstring>

#include "dsp/dsp_cmd_enc.h"
#include "dsp/iav_msg.h"
#include "mw/display.h"
#include "mw/monitor.h"
#include "mw/rec_av.h"
#include "mw/mw_util.h"
#include "mw/rec_prevproc.h"
#include "mw/recorder.h"
#include "printk.h"
#include "rec_priv.h"
#include "sysmem.h"
#include "system.h"

namespace {

// Static storage starts at zero, so until fw_init has run pipes is null and mutex and flag are 0.
// The pipe walkers and the event flag functions test for exactly that and back out instead of
// touching an absent table or object.
MW_REC_FW_STATE fw;
FW_BSS(fw);

constexpr uint32_t DISPLAY_SET_VOUT_CB = 0xB700001B;
constexpr uint32_t MON_START = 0xB1000006;
constexpr uint32_t MON_STOP = 0xB1000007;

void vout_notify(uint32_t arg);
void vout_resume(uint32_t);
// The display manager reads a listener record of thirteen words: the four callback entries and
// the after-change phase behind them, which the record must hold too (the resume runs once, at
// the first after-change notice).
struct rec_vout_cb_rec_t {
  rec_vout_cb_t cb[4];
  uint32_t after_phase;
};
// The record is handed over through a pointer and an integer argument, so the compiler cannot
// check its layout at the call; a drift from the listener type stops the build here instead.
static_assert(sizeof(rec_vout_cb_rec_t) == sizeof(d1_listener_t) &&
              offsetof(rec_vout_cb_rec_t, after_phase) == offsetof(d1_listener_t, after_phase));
constexpr rec_vout_cb_rec_t VOUT_REC = {
    {{vout_notify, 1, 1}, {vout_resume, 1, 1}, {vout_notify, 0, 0}, {vout_resume, 0, 0}}, 0};
// Typed as the callback array, but it is also the address of the whole VOUT_REC, since cb is its
// first member: a reader that goes on past the four entries finds after_phase and not foreign
// memory.
constexpr const rec_vout_cb_t* VOUT_CB = VOUT_REC.cb;

// Every pipe in use, in slot order.
template <class F>
void each_pipe(F f) {
  if (!fw.pipes) return;
  // Slot 0 is never handed out, because pipe number 0 means "all pipes" in pipe_setget and
  // pipe_set_flags.
  for (int n = 1; n < REC_PIPES; ++n) {
    RECORDER_PIPE& p = fw.pipes->pipe[n];
    // The rec test lets the callbacks dereference p.rec without a check of their own.
    if (p.in_use && p.rec) f(p);
  }
}

// Needs a pipe with rec set, as each_pipe and pipe_slot deliver. The recorder is addressed by the
// instance number its create returned, not by the pipe number; one without a setget entry answers
// -1.
int32_t pipe_handler(const RECORDER_PIPE& p, uint32_t cmd, uintptr_t arg) {
  return p.rec->setget ? p.rec->setget(cmd, p.instance, arg) : -1;
}

// The answers are dropped, so a pipe that refuses the word does not keep it from the pipes after
// it.
void broadcast(uint32_t cmd, uintptr_t arg) {
  each_pipe([&](RECORDER_PIPE& p) { pipe_handler(p, cmd, arg); });
}

void vout_notify(uint32_t arg) { broadcast(MW_REC_VOUT_NOTIFY, arg); }
void vout_resume(uint32_t) { broadcast(MW_REC_VOUT_RESUME, 0); }

// Holds the framework mutex for a settings access.
struct FwLock {
  // Before fw_init there is no mutex to lock. The result is kept so that the destructor gives back
  // only a lock that was really taken.
  bool held;
  FwLock() : held(fw.mutex > 0 && loc_mtx(fw.mutex) == E_OK) {}
  ~FwLock() {
    if (held) unl_mtx(fw.mutex);
  }
};

bool is_yuv_source() { return fw.source_kind == 1; }

// A byte of the image manager's parameter record.
int32_t img_param_byte(uint32_t yuv_cmd) {
  // The managers fill their whole parameter record: room for all of it, the first byte read.
  alignas(4) uint8_t v[128] = {};
  // Only the YUV manager is asked with the caller's word; the sensor manager gets one fixed word
  // whatever yuv_cmd is. The buffer starts zeroed, so a manager that writes nothing yields 0.
  if (is_yuv_source()) {
    AMP_yuv_img_cmd(yuv_cmd, reinterpret_cast<uintptr_t>(v), 0);
  } else {
    AMP_sensor_img_cmd(0xB6000812, reinterpret_cast<uintptr_t>(v), 0);
  }
  return v[0];
}

// A video-input change: the pipe's signal monitor stops, the new mode is kept and every pipe
// told; the monitor starts again for a mode that has a signal to watch while encoding.
int32_t vin_change(RECORDER_PIPE* p, uintptr_t arg, bool readback) {
  // Stays 0xFF when no pipe is named or its recorder leaves it alone; the stop and a later start
  // carry the same value.
  uint32_t mon = 0xFF;
  if (p) pipe_handler(*p, MW_REC_GET_VIN_MONITOR, reinterpret_cast<uintptr_t>(&mon));
  AMP_monitor_cmd(MON_STOP, mon, 0);
  auto* a = reinterpret_cast<uint8_t*>(arg);
  if (!a) return -1;
  const uint8_t old = fw.input_mode;
  bool out_of_idle = true;
  // The two forms read arg differently. Readback takes mode and option as single bytes and writes
  // a third byte back, so the caller's buffer needs at least three writable bytes; the other form
  // reads two 16-bit values.
  if (readback) {
    if (fw.vin_config) std::memcpy(fw.vin_config, a, 2);
    a[2] = static_cast<uint8_t>(img_param_byte(0xB6000016));
    fw.input_mode = a[0];
    if (fw.input_mode != 0) {
      rec_video_input_change(a[0], a[1]);
      broadcast(MW_REC_VIN_CHANGE_READBACK, arg);
      int32_t states = 0;
      // The states are ORed together, so the result is 0 only when every pipe answers 0, and then
      // the monitor stays stopped.
      each_pipe([&](RECORDER_PIPE& q) { states |= pipe_handler(q, MW_REC_GET_STATE, 0); });
      out_of_idle = states != 0;
    }
  } else {
    uint16_t mode = 0;
    // Copied bytewise because arg is only known as a byte pointer and may not be aligned for a
    // 16-bit read.
    std::memcpy(&mode, a, sizeof mode);
    fw.input_mode = static_cast<uint8_t>(mode);
    // A repeated notice of the mode already kept is not passed on, and neither is mode 0;
    // readback, in contrast, tells the pipes even when the mode is unchanged.
    if (fw.input_mode != old && fw.input_mode != 0) {
      uint16_t option = 0;
      std::memcpy(&option, a + 2, sizeof option);
      rec_video_input_change(mode, option);
      broadcast(MW_REC_VIN_CHANGED, arg);
    }
  }
  const uint8_t m = fw.input_mode;
  // out_of_idle can only turn false in the readback branch; after a plain change the mode and the
  // DSP's operation mode alone decide.
  if (m != 0 && m != 11 && m != 12 && iav_get_dsp_op_mode() == 0 && out_of_idle)
    AMP_monitor_cmd(MON_START, mon, 0);
  return 0;
}

// Pipe 0 addresses every pipe, and any other number must name one in use. The low byte of the word
// picks the case, but recorders receive the whole word. Cases that break out of the switch go to
// the named pipe, or to all of them when none is named.
int32_t pipe_setget(uint32_t cmd, int32_t pipe, uintptr_t arg) {
  RECORDER_PIPE* p = pipe ? rec::pipe_slot(pipe) : nullptr;
  if (pipe != 0 && !p) {
    printk("Pipeline %d is not active", static_cast<int>(pipe));
    return -1;
  }
  switch (cmd & 0xFF) {
    case 0x3D:
    case 0x44:
    case 0x62:
    case 0x6E:
    // Accepted without effect: no recorder sees these words.
    case 0x76: return 0;
    case 0x0A:
    case 0x0B:
    case 0x13:
    case 0x16:
    case 0x1E:
    case 0x2D:
    case 0x2E:
    case 0x33:
    case 0x38:
    case 0x39:
    case 0x3E:
    // These go to every pipe even when the caller names one, and the result is 0 whatever the
    // recorders answer.
    case 0x5B: broadcast(cmd, arg); return 0;
    // The recorder gets this word with a zero argument, whatever the caller passed.
    case 0x05: arg = 0; break;
    case 0x30:
      return AMP_display_cmd(DISPLAY_SET_VOUT_CB, reinterpret_cast<uintptr_t>(fw.vout_cb), 0);
    case 0x3B: return vin_change(p, arg, false);
    case 0x3C: return fw.input_mode;
    // Goes through the recorder's set entry instead of setget, with 0 as its first argument, and
    // so needs a named pipe.
    case 0x47: return p && p->rec->set ? p->rec->set(0, cmd, arg) : -1;
    case 0x4C: return img_param_byte(0xB6000014);
    case 0x4E: vout_resume(0); return 0;
    case 0x6C: return qova_preview_proc_register(reinterpret_cast<const preview_proc_impl*>(arg));
    case 0x6D: {
      const auto* a = reinterpret_cast<const uint32_t*>(arg);
      if (!a) return -1;
      // An ID outside 0 to 3 fails the call, while a mode outside 0 and 1 is only logged and
      // answered with 0; in both cases nothing is enabled.
      if (a[0] >= 4) {
        printk("MW_REC_ENABLE_PREVIEW_PROC_FUNC: Unknown postproc ID %x", a[0]);
        return -1;
      }
      if (a[1] >= 2) {
        printk("MW_REC_ENABLE_PREVIEW_PROC_FUNC: Unknown mode %x", a[1]);
        return 0;
      }
      return prevproc_enable(a[0], a[1]);
    }
    case 0x77: return vin_change(p, arg, true);
    default: break;
  }
  if (!p) {
    broadcast(cmd, arg);
    return 0;
  }
  return pipe_handler(*p, cmd, arg);
}

// The image managers acknowledge a mode switch with one of these words; each names a bit of the
// pipe's state flag.
constexpr uint32_t FLAG_BITS[15] = {0x1,    0x2,    0x4,     0x20,    0x8,
                                    0x10,   0x100,  0x200,   0x1000,  0x2000,
                                    0x4000, 0x8000, 0x10000, 0x20000, 0x1000000};

int32_t pipe_set_flags(uint32_t cmd, int32_t pipe) {
  // The offset is unsigned, so a word below the base wraps to a huge value and fails the range
  // test. For example, base + 4 gives x = 4 and FLAG_BITS[3] = 0x20: the bits do not rise with the
  // words, which is why a table is used and not a shift.
  const uint32_t x = cmd - MW_REC_PIPE_FLAG;
  if (x < 1 || x > 15) return -1;
  const uint32_t bit = FLAG_BITS[x - 1];
  if (pipe == 0) {
    each_pipe([&](RECORDER_PIPE& p) {
      // In the all-pipes form a recorder without set_state is passed over and the call still
      // returns 0; for a named pipe the same lack is an error.
      if (p.rec->set_state) p.rec->set_state(p.instance, bit);
    });
    return 0;
  }
  const RECORDER_PIPE* p = rec::pipe_slot(pipe);
  if (!p || !p->rec->set_state) return -1;
  return p->rec->set_state(p->instance, bit);
}

// ---- the descriptor's operations ----

int32_t fw_init() {
  if (fw.initialised) {
    printk("mw_recorder_init: Already initialized");
    return -1;
  }
  const T_CMTX cmtx{};
  const ER_ID mtx = acre_mtx(&cmtx);
  if (mtx <= 0) {
    printk("mw_recorder_init: can't create mutex");
    return -1;
  }
  fw.mutex = static_cast<int16_t>(mtx);
  // TA_WMUL lets several tasks wait on this flag at once, as users of different lock bits may.
  const T_CFLG cflg{TA_WMUL, REC_FLAG_INITIAL};
  const ER_ID flg = acre_flg(&cflg);
  if (flg <= 0) {
    printk("mw_recorder_init: can't create event flags");
    return -1;
  }
  fw.flag = static_cast<int16_t>(flg);
  rec::stmgr_init();
  mmgr_init();
  prevproc_init();
  fw.pipes = static_cast<RECORDER_CONTEXT*>(rec::take_block(sizeof(RECORDER_CONTEXT)));
  fw.options = static_cast<uint8_t*>(rec::take_block(3));
  if (!fw.pipes || !fw.options) {
    printk("mw_recorder_init: allocate context fail");
    return -1;
  }
  fw.rawpic_par = static_cast<uint32_t*>(rec::take_block(12));
  if (!fw.rawpic_par) {
    printk("mw_recorder_init: allocate rawpic_par fail");
    return -1;
  }
  fw.vin_config = static_cast<uint8_t*>(rec::take_block(20));
  if (!fw.vin_config) {
    printk("mw_recorder_init: allocate temp_vin_config fail");
    return -1;
  }
  fw.vout_cb = VOUT_CB;
  // Registered after the pipe table exists, since the callbacks walk it.
  AMP_display_cmd(DISPLAY_SET_VOUT_CB, reinterpret_cast<uintptr_t>(fw.vout_cb), 0);
  fw.options[0] = 1;
  fw.options[1] = 1;
  fw.source_kind = 2;
  // Goes with source kind 2 above: any kind but 1 is served by the sensor image manager.
  fw.img_mgr = mw_ctx.sensor_img;
  fw.set_200f[0] = 1;
  fw.set_200f[1] = 1;
  fw.set_200f[2] = 0;
  fw.capture_limit = REC_CAPTURE_LIMIT_MAX;
  fw.rate_min = 50;
  fw.mux_wait_ms = REC_WAIT_MS;
  // Set last, so an initialisation that gave up halfway does not count as done.
  fw.initialised = 1;
  printk("Recoder module init OK");
  return 0;
}

// Returns the recorder's instance number, or a negative value; the pipe number goes out through
// pipe_out. On a fresh table the first recorder gets pipe 1, whatever its create returns.
int32_t fw_create(uintptr_t recorder, uintptr_t pipe_out) {
  const auto* desc = reinterpret_cast<const MW_RECORDER_DESC*>(recorder);
  auto* out = reinterpret_cast<int32_t*>(pipe_out);
  if (!fw.pipes || !desc || !desc->create) return -1;
  for (int n = 1; n < REC_PIPES; ++n) {
    RECORDER_PIPE& p = fw.pipes->pipe[n];
    if (p.in_use) continue;
    // The slot is filled and the number written before create runs, so the recorder can already be
    // found under its pipe number from inside create. Its instance field still reads 0 until
    // create returns.
    p.in_use = 1;
    p.rec = desc;
    if (out) *out = n;
    const int32_t rc = desc->create(n);
    if (rc < 0) {
      // A failed create frees the slot for the next caller and takes back the number already
      // written.
      p = RECORDER_PIPE{};
      if (out) *out = -1;
    } else {
      p.instance = static_cast<uint16_t>(rc);
    }
    return rc;
  }
  printk("Too many instances RECORDER_CONTEXT");
  return -1;
}

// The recorder's instance goes back with its pipe, so that the pipe can be made again.
int32_t fw_release(uintptr_t pipe, uintptr_t) {
  RECORDER_PIPE* p = rec::pipe_slot(static_cast<int32_t>(pipe));
  if (!p) {
    printk("ID=%d recorder context not used", static_cast<int>(pipe));
    return -1;
  }
  // Must come before the slot is cleared, which wipes both the descriptor and the instance needed
  // here.
  if (p->rec->del) p->rec->del(p->instance);
  *p = RECORDER_PIPE{};
  return 0;
}

// 0 when the setting was taken, -1 when the word sets nothing.
int32_t fw_set(uintptr_t word, uintptr_t value) {
  const FwLock lock;
  const auto v = static_cast<uint32_t>(value);
  switch (static_cast<uint32_t>(word)) {
    case MW_REC_SET_2001: fw.set_2001 = static_cast<uint8_t>(v); return 0;
    case MW_REC_SET_2004: fw.set_2004 = v; return 0;
    case MW_REC_SET_2006: fw.set_2006 = v; return 0;
    case MW_REC_SET_CAPTURE_LIMIT:
      // Values above the maximum are clamped, unlike the minimum rate below, which is refused when
      // out of range.
      fw.capture_limit = v < REC_CAPTURE_LIMIT_MAX ? v : REC_CAPTURE_LIMIT_MAX;
      return 0;
    // This word and the next carry their value in themselves: one clears the setting, the other
    // sets it, and the argument is ignored.
    case MW_REC_SET_200B: fw.set_200b = 0; return 0;
    case MW_REC_SET_200C: fw.set_200b = 1; return 0;
    case MW_REC_SET_OPTION3:
      if (fw.options) fw.options[2] = static_cast<uint8_t>(v);
      return 0;
    case MW_REC_SET_SOURCE_KIND: fw.source_kind = static_cast<uint8_t>(v); return 0;
    case MW_REC_SET_200F:
    case MW_REC_SET_200F + 1:
    case MW_REC_SET_200F + 2:
    case MW_REC_SET_200F + 3:
      // Four consecutive words share this case, and their offset is the index: MW_REC_SET_200F + 2
      // writes set_200f[2].
      fw.set_200f[word - MW_REC_SET_200F] = static_cast<uint8_t>(v);
      return 0;
    case MW_REC_SET_RATE_MIN:
      if (v > REC_RATE_MIN_MAX) {
        printk("RES_RATE_MIN Valid value is between 0 and 100");
        return -1;
      }
      fw.rate_min = static_cast<uint8_t>(v);
      return 0;
    default: return -1;
  }
}

int32_t fw_get(uintptr_t word, uintptr_t out) {
  const FwLock lock;
  // A word below the base wraps to a large unsigned index, so the single test against 3 covers
  // both ends.
  const uint32_t i = static_cast<uint32_t>(word) - MW_REC_GET_RAW_ADDR;
  auto* o = reinterpret_cast<uint32_t*>(out);
  if (i >= 3 || !o) return -1;
  *o = fw.raw_result[i];
  return 0;
}

int32_t fw_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  // A word belongs to a group when it holds all bits of the group's base. One that holds the bits
  // of several bases goes to the first match, so the order of these tests is part of the routing.
  const auto in = [cmd](uint32_t base) { return (cmd & base) == base; };
  if (in(MW_REC_PIPE_SETGET)) return pipe_setget(cmd, static_cast<int32_t>(a1), a2);
  if (in(MW_REC_TRANSIT)) return rec::pipe_transit(cmd, static_cast<int32_t>(a1));
  if (in(MW_REC_STMGR_EVENT))
    return rec_stmgr_snd_msg(cmd, static_cast<uint32_t>(a1), static_cast<uint32_t>(a2));
  if (in(MW_REC_PIPE_FLAG)) return pipe_set_flags(cmd, static_cast<int32_t>(a1));
  return -1;
}

}  // namespace

const MW_REC_FW_DESC mw_rec_fw_desc{fw_init, fw_create, fw_release, fw_set,
                                    fw_get,  fw_func,   nullptr};

// Neither accessor takes the framework mutex.
const MW_REC_FW_STATE& mw_rec_fw_state() { return fw; }
MW_REC_FW_STATE& rec::fw_mut() { return fw; }

namespace rec {

void fail(const char* src, unsigned line) { printk_lvl(MODULE, 1, 0, "%s:%u", src, line); }

void* take_block(uint32_t size) {
  void* p = nullptr;
  void* raw = nullptr;
  if (mw_mpl_get(HEAP_MPLID, &p, &raw, size) < 0) return nullptr;
  // fw_init relies on the zeroing: it makes every pipe slot start out as not in use.
  std::memset(p, 0, size);
  return p;
}

// The one check of a pipe number: out of range, not in use, or asked before the table exists all
// give null. The pointer leads into the table itself, so fw_release empties what it points to.
RECORDER_PIPE* pipe_slot(int32_t pipe) {
  if (!fw.pipes || pipe < 1 || pipe >= REC_PIPES) return nullptr;
  RECORDER_PIPE& p = fw.pipes->pipe[pipe];
  return p.in_use && p.rec ? &p : nullptr;
}

int32_t pipe_state(const RECORDER_PIPE& p) { return pipe_handler(p, MW_REC_GET_STATE, 0); }

}  // namespace rec

const RECORDER_PIPE* mw_rec_pipe(int32_t pipe) { return rec::pipe_slot(pipe); }

int32_t mw_rec_pipe_wait_state(uint32_t pattern, int32_t pipe) {
  const RECORDER_PIPE* p = rec::pipe_slot(pipe);
  if (!p || !p->rec->wait_state) return -1;
  return p->rec->wait_state(p->instance, pattern);
}

// ---- the framework event flag ----

int32_t recorder_ref_flags(uint32_t pattern) {
  if (fw.flag <= 0) return -1;
  T_RFLG r{};
  if (ref_flg(fw.flag, &r) != E_OK) {
    printk("recorder_ref_flags: can't reference flag.");
    return -1;
  }
  // All asked bits must be set: pattern 0x3 against a flag of 0x1 gives -1. This only looks; it
  // neither waits nor clears.
  return (r.flgptn & pattern) == pattern ? 0 : -1;
}

int32_t recorder_clr_flags(uint32_t pattern) {
  if (fw.flag <= 0) return -1;
  // clr_flg takes the bits to keep, hence the complement: with the flag at 0x7, pattern 0x2 leaves
  // 0x5.
  clr_flg(fw.flag, ~pattern);
  return 0;
}

// A lock bit not given back in time is taken anyway: the holder goes on after the line.
int32_t recorder_wait_flags(uint32_t pattern, TMO timeout) {
  if (fw.flag <= 0) return -1;
  FLGPTN got = 0;
  if (twai_flg(fw.flag, pattern, TWF_ANDW, &got, timeout) != E_OK)
    printk("recorder_wait_flags: timeout waiting %x", pattern);
  // A set bit means free, so clearing it is what takes the lock; recorder_set_flags gives it back
  // and wakes a waiter.
  clr_flg(fw.flag, ~pattern);
  return 0;
}

int32_t recorder_set_flags(uint32_t pattern) {
  if (fw.flag <= 0) return -1;
  set_flg(fw.flag, pattern);
  return 0;
}

namespace rec {

void send_preproc(const av_preproc_t& pp, uint16_t enc_w, uint16_t enc_h, uint16_t win_w,
                  uint16_t win_h) {
  iav_video_preproc_rec r{};
  r.input_format = pp.input_format;
  r.vin_frame_rate = pp.input_frame_rate;
  // A capture size of 0 means "as encoded", decided for each axis alone: with vidcap_w 0 and enc_w
  // 1920 the first entry is 1920, even if vidcap_h is given.
  const uint16_t sizes[11] = {pp.vidcap_w ? pp.vidcap_w : enc_w,
                              pp.vidcap_h ? pp.vidcap_h : enc_h,
                              enc_w,
                              enc_h,
                              enc_w,
                              enc_h,
                              0,
                              0,
                              win_w,
                              win_h,
                              0};
  std::memcpy(r.sizes, sizes, sizeof sizes);
  r.input_center_x = pp.centre_x;
  r.input_center_y = pp.centre_y;
  r.zoom_factor_x = pp.zoom_x;
  r.zoom_factor_y = pp.zoom_y;
  r.preview_format = pp.preview_format;
  r.preview_frame_rate = pp.preview_frame_rate;
  dsp_video_preprocessing_cmd(&r);
}

}  // namespace rec
