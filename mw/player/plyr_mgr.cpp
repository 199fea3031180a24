// The player's two manager tasks, through which every playback request is serialised (the demux
// manager runs the pipes' demux halves, the flow-control manager their controllers), and the
// services every pipe shares: the event-flag operations, the decoder waits, the playback-active
// latch, window fitting, the display colour conversion, the media type of a name and the search
// for a demuxer that accepts a file.
#include <cstring>

#include "dsp/dsp_cmd_idsp.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "mqueue.h"
#include "mw/display.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/player.h"
#include "mw/resource.h"
#include "printk.h"
#include "rct.h"
#include "system.h"

namespace {

struct plyr_mgr_t {
  uint32_t running;
  int16_t task;
  int16_t queue;
};

constexpr size_t DMGR_STACK = 0x3000;
constexpr size_t STMGR_STACK = 0x2000;
struct plyr_mgrs_t {
  uint8_t dmgr_stack[DMGR_STACK];
  uint8_t stmgr_stack[STMGR_STACK];
  plyr_mgr_t dmgr;
  plyr_mgr_t stmgr;
  uint32_t decode_active;  // the playback-active latch
};
plyr_mgrs_t mgrs;
FW_BSS(mgrs);

// A smaller number is a higher priority, so flow control runs ahead of the demux manager when both
// have work.
constexpr PRI DMGR_PRI = 73;
constexpr PRI STMGR_PRI = 72;
constexpr int DMGR_QUEUE_LEN = 256;
constexpr int STMGR_QUEUE_LEN = 128;

// Both top bits must be set: 0xC0000101 is a player word, 0x80000101 is not and is taken as a DSP
// notification.
constexpr bool player_word(uint32_t code) { return (code & 0xC0000000u) == 0xC0000000u; }

const PLYR_PIPE_DESC* pipe_and_handle(int32_t id, int32_t* handle) {
  return plyr_fw_pipe(id, handle);
}

void dmgr_task(VP_INT) {
  printk("Player DeMux manager ready");
  plyr_set_flag(PLYR_FLG_DEMUX);
  mgrs.dmgr.running = 1;
  for (;;) {
    uint32_t code = 0, p1 = 0, p2 = 0;
    if (rcv_mqueue(mgrs.dmgr.queue, &code, &p1, &p2) < 0) {
      dly_tsk(10);
      continue;
    }
    if (!player_word(code)) {
      // A notification of the DSP layer's buffer objects goes to every player in id order.
      for (int32_t id = 0; id < PLYR_PLAYERS && plyr_pipe_type(id) != -1; ++id) {
        int32_t h = 0;
        const PLYR_PIPE_DESC* p = pipe_and_handle(id, &h);
        if (p && p->dmgr_handler) p->dmgr_handler(code, p1, h);
      }
    } else if (code == PLYR_AUDIO_ERROR) {
      // This goes to every player and, unlike the loop above, passes over free slots instead of
      // stopping at the first; pipe_and_handle gives null for them. The word's own parameters are
      // dropped and 0 is passed.
      for (int32_t id = 0; id < PLYR_PLAYERS; ++id) {
        int32_t h = 0;
        const PLYR_PIPE_DESC* p = pipe_and_handle(id, &h);
        if (p && p->dmgr_handler) p->dmgr_handler(code, 0, h);
      }
    } else {
      const auto id = static_cast<int32_t>(p1);
      int32_t h = 0;
      const PLYR_PIPE_DESC* p = pipe_and_handle(id, &h);
      if (plyr_pipe_type(id) == -1)
        printk("plyr id %d pipe_type is -1", id);
      else if (!p)
        printk("plyr_dmgr(): target pipe type is NULL");
      else if (p->dmgr_handler)
        p->dmgr_handler(code, p2, h);
    }
    // Tested after the dispatch, so a pipe's handler can still see the quit word before the task
    // ends.
    if (code == PLYR_DMGR_QUIT) break;
  }
  mgrs.dmgr.running = 0;
  ext_tsk();
}

// Runs one message to its end before it takes the next, which is what serialises the requests. The
// done bits are set only after the pipe's handler has returned, so a waiting caller sees its
// finished work.
void stmgr_task(VP_INT) {
  mgrs.stmgr.running = 1;
  for (;;) {
    uint32_t code = 0, p1 = 0, p2 = 0;
    if (rcv_mqueue(mgrs.stmgr.queue, &code, &p1, &p2) < 0) {
      dly_tsk(10);
      continue;
    }
    const auto id = static_cast<int32_t>(p1);
    if (plyr_pipe_type(id) == -1) {
      printk("plyr id %d pipe_type is -1", id);
      continue;
    }
    int32_t h = 0;
    const PLYR_PIPE_DESC* p = pipe_and_handle(id, &h);
    if (p && p->stm_handler) p->stm_handler(code, p2, h);
    if (code & PLYR_TRANSIT_BIT) {
      if (p2 & PLYR_TRANSIT_WAIT) plyr_set_flag(PLYR_FLG_TRANSIT_DONE);
      continue;
    }
    if (code & PLYR_CMD_WAIT) plyr_set_flag(PLYR_FLG_CMD_DONE);
    // Holds back the next message until the result has been reported as taken, so that a following
    // command cannot change it first.
    if (code & PLYR_CMD_RESULT) plyr_wait_flag(PLYR_FLG_RESULT_TAKEN);
  }
}

int32_t start_task(plyr_mgr_t& m, int len, TASK_FP body, PRI pri, uint8_t* stack, size_t size,
                   const char* name, const char* queue_msg, const char* task_msg) {
  const int q = acre_mqueue(len);
  if (q <= 0) {
    printk("%s", queue_msg);
    return -1;
  }
  // The queue id must be stored before acre_tsk, since TA_ACT starts the task at once and its
  // first receive reads the id.
  m.queue = static_cast<int16_t>(q);
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, body, static_cast<uint16_t>(pri), size, stack};
  const ER_ID t = acre_tsk(&ctsk);
  if (t <= 0) {
    printk("%s", task_msg);
    return -1;
  }
  m.task = static_cast<int16_t>(t);
  set_tsk_name(t, name);
  return 0;
}

constexpr int DEC_POLLS = 5000;

// Polls the decoder state every 1 ms until `ok` holds; the time-out is told with its line.
template <class F>
int32_t poll_decoder(F ok, const char* msg) {
  // The state is read before each pause, so a decoder that is already there costs no time. With a
  // pause of 1 ms, 5000 polls give up after about 5 s.
  for (int n = 0; n < DEC_POLLS; ++n) {
    if (ok(iav_get_decode_state())) return 0;
    dly_tsk(1);
  }
  printk("%s", msg);
  return PLYR_WAIT_TIMEOUT;
}

}  // namespace

int32_t plyr_stmgr_init() {
  std::memset(&mgrs.stmgr, 0, sizeof mgrs.stmgr);
  std::memset(mgrs.stmgr_stack, 0, sizeof mgrs.stmgr_stack);
  const int32_t rc = start_task(mgrs.stmgr, STMGR_QUEUE_LEN, stmgr_task, STMGR_PRI,
                                mgrs.stmgr_stack, STMGR_STACK, "Player FLOW CTRL Manager",
                                "plyr_stmgr_init: can't create mutex",
                                "plyr_stmgr_init: can't get task id");
  if (rc == 0) printk("Player state transition manager ready");
  return rc;
}

int32_t plyr_dmgr_init() {
  std::memset(&mgrs.dmgr, 0, sizeof mgrs.dmgr);
  std::memset(mgrs.dmgr_stack, 0, sizeof mgrs.dmgr_stack);
  return start_task(mgrs.dmgr, DMGR_QUEUE_LEN, dmgr_task, DMGR_PRI, mgrs.dmgr_stack, DMGR_STACK,
                    "Player DeMux Manager", "plyr_dmgr_init: can't get mbx id",
                    "plyr_dmgr_init: can't get task id");
}

int32_t plyr_stmgr_snd_msg(uint32_t code, uint32_t id, uint32_t param) {
  return snd_mqueue(mgrs.stmgr.queue, code, id, param);
}

int32_t plyr_dmgr_snd_msg(uint32_t code, uint32_t p1, uint32_t p2) {
  return snd_mqueue(mgrs.dmgr.queue, code, p1, p2);
}

int32_t plyr_dmgr_get_queue() { return mgrs.dmgr.queue; }
int32_t plyr_stmgr_get_queue() { return mgrs.stmgr.queue; }

int32_t plyr_wait_flag(FLGPTN bits) {
  // TWF_ANDW waits until all the given bits are set; clr_flg keeps the bits of its mask, so ~bits
  // clears just those waited for. Waiting therefore takes a bit and plyr_set_flag gives it back,
  // which is how a bit serves as a lock.
  FLGPTN ptn = 0;
  wai_flg(plyr_flag_id(), bits, TWF_ANDW, &ptn);
  clr_flg(plyr_flag_id(), ~bits);
  return 0;
}

int32_t plyr_clear_wait_flag(FLGPTN bits) {
  // Drops a bit left over from an earlier event, so that only one set after this call ends the
  // wait. An event that comes before the call is lost.
  clr_flg(plyr_flag_id(), ~bits);
  return plyr_wait_flag(bits);
}

int32_t plyr_set_flag(FLGPTN bits) {
  set_flg(plyr_flag_id(), bits);
  return 0;
}

int32_t plyr_wait_dsp_idle() {
  return poll_decoder([](uint8_t st) { return st == DEC_IDLE_STATE; },
                      "PLYR_API: Cannot wait dsp idle!!");
}

int32_t plyr_wait_dec_idle() {
  return poll_decoder(
      [](uint8_t st) { return st == DEC_IDLE_STATE || st == DEC_H264DEC_IDLE_STATE; },
      "PLYR_API: Cannot wait dec idle!!");
}

int32_t plyr_stop_decode_wait_idle() {
  iav_h264_decode_stop(0);
  return plyr_wait_dsp_idle();
}

int32_t plyr_enter_decode() {
  // Only the first call waits; later ones return 0 until plyr_leave_decode clears the latch. It is
  // set after the wait, so the display listener leaves the players alone until then.
  if (mgrs.decode_active) return 0;
  const int32_t rc = plyr_wait_dsp_idle();
  mgrs.decode_active = 1;
  return rc;
}

int32_t plyr_leave_decode() {
  mgrs.decode_active = 0;
  return 0;
}

uint32_t plyr_decode_active() { return mgrs.decode_active; }

// The bit is the word's lock, set while free. It must be set once before the first use, and a task
// that already holds it would wait for ever here.
uint32_t plyr_flag_read(FLGPTN bit, const uint32_t& word) {
  plyr_wait_flag(bit);
  const uint32_t v = word;
  plyr_set_flag(bit);
  return v;
}

void plyr_flag_write(FLGPTN bit, uint32_t& word, uint32_t value) {
  plyr_wait_flag(bit);
  word = value;
  plyr_set_flag(bit);
}

bool plyr_pipe_first(uint8_t& created, const char* init_name) {
  if (created) {
    printk("%s(): max pipe num exercising", init_name);
    return false;
  }
  return true;
}

int32_t plyr_pipe_mutex() {
  const T_CMTX cmtx{0, 0};
  const ER_ID m = acre_mtx(&cmtx);
  if (m <= 0) {
    printk("mw_player_init: can't create mutex");
    return -1;
  }
  return m;
}

// After true the owner holds the decoder and must liberate it later; both failing paths have
// already done so. The DSP is booted under a second claim, for MWRES_OWNER_FIRST, taken without a
// time limit and given back before the boot's answer is judged, so that neither outcome keeps it.
bool plyr_claim_decoder(uint32_t owner, TMO wait_ms, bool audio_pll) {
  if (AMP_resource_cmd(MWRES_REQUEST, owner, static_cast<uintptr_t>(wait_ms)) != 0) {
    // Without the decoder nothing of the DSP may be touched: the transition fails.
    printk("PLYR_STMGR: Resource not available!");
    AMP_resource_cmd(MWRES_LIBERATE, owner, 0);
    return false;
  }
  // The wait holds new beeps back; the output told stopped lets them play again.
  mw_wait_beep_done();
  if (audio_pll) mw_aud_pll_config(0);
  mw_aud_notify_aout_stopped();
  AMP_resource_cmd(MWRES_REQUEST, MWRES_OWNER_FIRST, static_cast<uintptr_t>(-1));
  const int32_t booted = AMP_resource_cmd(MWRES_DSP_BOOT, 1, 0);
  AMP_resource_cmd(MWRES_LIBERATE, MWRES_OWNER_FIRST, 0);
  if (booted != 0) {
    // A DSP that did not come up for decoding (its microcode missing or torn, or a mode switch
    // it never reported) decodes nothing: the transition fails at once instead of waiting for a
    // decoder that is not there, and the caller carries on without a player.
    printk("PLYR_STMGR: the DSP is not in its decode mode");
    AMP_resource_cmd(MWRES_LIBERATE, owner, 0);
    return false;
  }
  AMP_system_cmd(0xB0000021, 0, 0);
  for (uint32_t ch = 0; ch < 2; ++ch)
    if (AMP_display_cmd(D1_CHECK_VOUT_STATE, ch, 1) > 0)
      AMP_display_cmd(D1_RESET_VIDEO_WINDOW, ch, 0);
  return true;
}

// ---- window fitting: ratios are height over width in unsigned 16.16 ----
namespace {
// 65536 stands for 1: 3/4 gives 0xC000 and 9/16 gives 0x9000. The turned values are the inverse
// ratios, 4/3 as 0x15555 and 16/9 as 0x1C71C.
constexpr uint32_t AR_4_3 = 0xC000, AR_16_9 = 0x9000, AR_1_1 = 0x10000;
constexpr uint32_t AR_4_3_TURNED = 0x15555, AR_16_9_TURNED = 0x1C71C;
constexpr uint32_t SLOW_CORE_HZ = 180000000;

// Rounds to the nearest multiple of 16, the middle going up: 1080 becomes 1088 and 724 becomes
// 720.
uint16_t align16(uint32_t v) { return static_cast<uint16_t>((v + 8) / 16 * 16); }
}  // namespace

// Fits a picture into the window in_w by in_h by comparing two ratios, s of the source and d of
// the display. When s is larger the width shrinks; when d is larger the height does, outside the
// slow_core branch. The rest is split evenly into an offset. A 4:3 source on a 16:9 display in
// 1920 by 1080 gets 1920 * 0x9000 / 0xC000 = 1440 columns and off_x 240.
int32_t plyr_fit_window(plyr_win_t* w, uint32_t orientation, uint32_t selector, uint32_t slow_core,
                        uint32_t* zoom) {
  const bool turned = orientation == 0x1000 || orientation == 0x2000;
  uint32_t s = 0;
  switch (w->src_ar) {
    case PLYR_AR_4_3: s = turned ? AR_4_3_TURNED : AR_4_3; break;
    case PLYR_AR_16_9: s = turned ? AR_16_9_TURNED : AR_16_9; break;
    case PLYR_AR_1_1: s = AR_1_1; break;
    default:
      if (w->src_ar_x == 0 || w->src_ar_y == 0)
        s = 0;
      else
        s = turned ? (uint32_t{w->src_ar_x} << 16) / w->src_ar_y
                   : (uint32_t{w->src_ar_y} << 16) / w->src_ar_x;
  }
  uint32_t d = 0;
  switch (w->dst_ar) {
    case PLYR_AR_SAME: d = s; break;
    case PLYR_AR_4_3: d = selector ? AR_4_3_TURNED : AR_4_3; break;
    case PLYR_AR_16_9: d = selector ? AR_16_9_TURNED : AR_16_9; break;
    case PLYR_AR_1_1: d = AR_1_1; break;
    default: d = w->in_w ? (uint32_t{w->in_h} << 16) / w->in_w : 0;
  }
  // A source without a usable ratio (a picture width of 0 read from a file) is shown as the
  // display's, never divided by.
  if (w->src_ar == PLYR_AR_SAME || s == 0) s = d;
  const bool align = orientation != 0 || selector != 0;
  uint32_t zf = 0x100;
  w->off_x = w->off_y = 0;
  // Equal ratios use the whole window. A zero s was replaced by d above, so past this test neither
  // is 0 and no division below is by 0.
  if (d == s || d == 0) {
    w->out_w = align ? align16(w->in_w) : w->in_w;
    w->out_h = align ? align16(w->in_h) : w->in_h;
  } else if (d > s) {
    if (slow_core && w->keep_size == 0) {
      // Above 180 MHz the window stays whole and the zoom carries the ratio with 8 fraction bits:
      // d 0xC000 over s 0x9000 gives 341, about 1.33. Otherwise the zoom stays 0x100, which is 1,
      // and the width grows past the window: 640 becomes 853, rounded up to 864 when align is
      // false.
      if (rct_get_core_freq() > SLOW_CORE_HZ) {
        w->out_w = w->in_w;
        w->out_h = w->in_h;
        zf = (d << 8) / s;
      } else {
        auto ow = static_cast<uint32_t>(static_cast<double>(w->in_w) * d / s) & 0xFFFF;
        ow = align ? align16(ow) : (ow + 15) / 16 * 16;
        w->out_w = static_cast<uint16_t>(ow);
        w->out_h = w->in_h;
      }
    } else {
      auto oh = static_cast<uint32_t>(static_cast<double>(w->in_h) * s / d) & 0xFFFF;
      oh = align ? align16(oh) : (oh + 1) & ~1u;
      w->out_w = align ? align16(w->in_w) : w->in_w;
      w->out_h = static_cast<uint16_t>(oh);
      w->off_y = static_cast<uint16_t>((w->in_h - w->out_h) / 2);
    }
  } else {
    auto ow = static_cast<uint32_t>(static_cast<double>(w->in_w) * d / s) & 0xFFFF;
    ow = align ? align16(ow) : (ow + 3) & ~3u;
    w->out_w = static_cast<uint16_t>(ow);
    w->out_h = align ? align16(w->in_h) : w->in_h;
    w->off_x = static_cast<uint16_t>((w->in_w - w->out_w) / 2);
  }
  if (zoom) *zoom = zf;
  return 0;
}

// Nine coefficients in 13-bit two's complement, the first offset in 12 bits, the other two in 10.
int32_t plyr_set_vout_csc(const int32_t m[12]) {
  int16_t f[12] = {};
  for (int i = 0; i < 12; ++i) {
    int32_t v = m[i];
    if (v < 0) v += i < 9 ? 0x2000 : i == 9 ? 0x800 : 0x200;
    f[i] = static_cast<int16_t>(v);
  }
  dsp_rgb_to_yuv_setup_cmd(f);
  return 0;
}

namespace {
struct ext_row {
  const char16_t* ext;
  int32_t type;
};
// The numbers are what plyr_get_media_type returns, so they must agree with the PLYR_MEDIA_
// constants its callers compare with.
constexpr ext_row EXTENSIONS[] = {{u"MP4", 1}, {u"MOV", 1}, {u"AVI", 1}, {u"TS", 1},
                                  {u"M2TS", 1}, {u"JPG", 2}, {u"AAC", 3}, {u"AC3", 3},
                                  {u"PCM", 3}, {u"MP3", 3}, {u"WAV", 3}, {u"PLS", 4},
                                  {u"MTS", 1}, {u"MPL", 4}};
static_assert(std::size(EXTENSIONS) == 14);
}  // namespace

int32_t plyr_get_media_type(const char16_t* name) {
  if (!name) return PLYR_MEDIA_UNKNOWN;
  const char16_t* dot = nullptr;
  // The last dot counts: A.B.MP4 is looked up as MP4.
  for (const char16_t* p = name; *p; ++p)
    if (*p == u'.') dot = p;
  if (!dot) return PLYR_MEDIA_UNKNOWN;
  for (const ext_row& r : EXTENSIONS)
    if (AMP_system_cmd(0xB0000071, reinterpret_cast<uintptr_t>(dot + 1),
                       reinterpret_cast<uintptr_t>(r.ext)) == 0)
      return r.type;
  return PLYR_MEDIA_UNKNOWN;
}

namespace {
bool accepts(const fmt_ops_t* ops, const char16_t* name) {
  return ops && ops->func &&
         ops->func(0, FMT_FN_PROBE, reinterpret_cast<uintptr_t>(name)) >= 0;
}
}  // namespace

// The ids are tried in order and the first demuxer whose probe accepts the file wins. On success
// its table stays claimed and the caller must give it back with FMT_PUT_OPS, as movie_note does;
// refused ones are given back here. An id of 0 is an empty place.
int32_t plyr_find_fmt_by_index(const char16_t* name, int32_t count, const int32_t* ids,
                               const fmt_ops_t** out) {
  for (int32_t i = 0; i < count; ++i) {
    if (ids[i] == 0) continue;
    const fmt_ops_t* ops = nullptr;
    AMP_format_cmd(FMT_GET_OPS, static_cast<uintptr_t>(ids[i]), reinterpret_cast<uintptr_t>(&ops));
    if (accepts(ops, name)) {
      *out = ops;
      return 1;
    }
    if (ops) AMP_format_cmd(FMT_PUT_OPS, reinterpret_cast<uintptr_t>(&ops), 0);
  }
  *out = nullptr;
  return 0;
}

// The same search over tables the caller already has, so nothing is claimed and nothing needs
// giving back.
int32_t plyr_find_fmt_ops(const char16_t* name, int32_t count, const fmt_ops_t* const* tables,
                          const fmt_ops_t** out) {
  for (int32_t i = 0; i < count; ++i) {
    if (tables[i] && accepts(tables[i], name)) {
      *out = tables[i];
      return 1;
    }
  }
  *out = nullptr;
  return 0;
}
