// The sound pipe: a sound file played through the audio decode and output tasks. Its record,
// descriptor, immediate commands, controller (transitions, the open, the playback operations by
// inner state, the end of the sound and the suspension around an output change) and demux half.
// No container format of this build takes a sound file (the ISO and AVI demuxers read movie
// contexts only), so an open ends at the demuxer search with the error event; the open's sizing,
// feed amounts, output rate and AC-3 channels are the tables below.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "audio/aud_play.h"
#include "audio/aud_settings.h"
#include "mw/display.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/player.h"
#include "mw/resource.h"
#include "plyr_sound_priv.h"
#include "printk.h"
#include "system.h"

namespace plyr_sound {

namespace {

enum : uint32_t {
  ST_IDLE = 0,
  ST_STOPPED = 1,
  ST_READY = 2,
  ST_PLAYING = 3,
  ST_PAUSED = 4,
  ST_SUSPENDED = 0x90,
};
enum : uint32_t {
  EV_END = 0x40040001,
  EV_HANDLED = 0x40040003,
  EV_STOPPED = 0x40040004,
  EV_ERROR = 0x4004000D,
};
enum : uint32_t {
  CMD_OPEN = 0xC0000425,
  CMD_PLAY = 0xC0000428,
  CMD_FWD = 0xC0000429,
  CMD_PAUSE = 0xC000042A,
  CMD_STOP = 0xC000042B,
  CMD_END = 0xC000042C,
  DMX_SYNC = 0xC0000807,
  DSP_STREAM_END = 0x50000024,
};

constexpr uint32_t SOUND_OWNER = 0xB8008003;
constexpr TMO OWNER_WAIT_MS = 1000;
constexpr int FORMATS = 10;

struct instance_t {
  int32_t player;
  uint8_t initialised;
  int16_t mutex;
  uint8_t stm;
  uint32_t pending;
  uint32_t opening;
  uint32_t state, saved;
  fmt_media_context_t* media;
  uint32_t max_bytes, min_reserve;
  int32_t obj;
  uint32_t out_param;
  uint8_t dec_params[25];
  int32_t fmt_ids[FORMATS];
  const fmt_ops_t* fmt_ops[FORMATS];
  int32_t stream_id;
  uint32_t open_word;
  uint8_t dmx_init;
  int16_t dmx_mutex;
  uint32_t acked, requests;
};

instance_t s;
FW_BSS(s);
uint8_t created;
FW_BSS(created);

constexpr uint8_t DEC_DEFAULTS[25] = {3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 2,    0,    0,   0,
                                      0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1};

uint32_t state() { return plyr_flag_read(PLYR_FLG_SOUND, s.state); }

void set_state(uint32_t st) { plyr_flag_write(PLYR_FLG_SOUND, s.state, st); }

// ---- transitions ----

bool idle_to_play() {
  if (AMP_resource_cmd(MWRES_REQUEST, SOUND_OWNER, static_cast<uintptr_t>(OWNER_WAIT_MS)) != 0) {
    // Playing without the sound resource would take the audio from its holder: refused.
    printk("PLYR_STMGR: Resource not available!");
    AMP_resource_cmd(MWRES_LIBERATE, SOUND_OWNER, 0);
    return false;
  }
  mw_wait_beep_done();
  mw_aud_pll_config(0);
  mw_aud_notify_aout_stopped();
  plyr_enter_decode();
  for (int i = 0; i < FORMATS; ++i) {
    s.fmt_ops[i] = nullptr;
    if (s.fmt_ids[i])
      AMP_format_cmd(FMT_GET_OPS, static_cast<uintptr_t>(s.fmt_ids[i]),
                     reinterpret_cast<uintptr_t>(&s.fmt_ops[i]));
  }
  return true;
}

void close_sound() {
  const uint32_t st = state();
  if (st == ST_IDLE || st == ST_STOPPED) return;
  mw_wait_beep_done();
  if (aud_dec_or_out_busy()) aud_stop_decode();
  mw_aud_notify_aout_stopped();
  if (s.media) fmt_delete_sound_context(s.media);
  s.media = nullptr;
  set_state(ST_STOPPED);
}

void play_to_idle() {
  mw_wait_beep_done();
  if (aud_dec_or_out_busy()) aud_stop_decode();
  aud_set_sample_freq(48000, 1);
  mw_aud_notify_aout_stopped();
  close_sound();
  for (const fmt_ops_t*& o : s.fmt_ops)
    if (o) {
      AMP_format_cmd(FMT_PUT_OPS, reinterpret_cast<uintptr_t>(&o), 0);
      o = nullptr;
    }
  plyr_leave_decode();
  AMP_resource_cmd(MWRES_LIBERATE, SOUND_OWNER, 0);
}

void transit(uint32_t code, uint32_t option) {
  uint32_t target = 0;
  if (code == 0xC0000104) target = 7;
  else if (code != 0xC0000100) option = 0;
  if (s.stm == 0 && target == 7) {
    if (idle_to_play()) {
      s.stm = 7;
      set_state(ST_STOPPED);
    }
  } else if (s.stm == 7 && target == 0) {
    play_to_idle();
    s.stm = 0;
    set_state(ST_IDLE);
  }
  if (!(option & PLYR_TRANSIT_QUIET)) mw_post_event(s.stm);
}

// ---- open ----

void open_sound(uint32_t block) {
  if (!block) return;
  uint32_t w[3];
  std::memcpy(w, dram_at<const uint32_t>(block), sizeof w);
  s.open_word = w[1];
  s.stream_id = static_cast<int32_t>(w[2]);
  const auto free_blocks = [&] {
    if (w[0]) mw_plyr_mpl_free(w[0]);
    mw_plyr_mpl_free(block);
  };
  if (state() != ST_STOPPED) {
    dly_tsk(100);
    free_blocks();
    return;
  }
  char16_t name[FMT_NAME_UNITS] = {};
  if (w[0]) std::memcpy(name, dram_at<const char16_t>(w[0]), sizeof name);
  name[FMT_NAME_UNITS - 1] = 0;
  fmt_media_context_t* ctx = nullptr;
  AMP_format_cmd(FMT_CACHE_SOUND, reinterpret_cast<uintptr_t>(&ctx), reinterpret_cast<uintptr_t>(name));
  const fmt_ops_t* ops = nullptr;
  plyr_find_fmt_ops(name, FORMATS, s.fmt_ops, &ops);
  if (!ops || !ctx || !ctx->head.info_present) {
    // Nothing can read the file: no table is handed on and no demux completion awaited.
    printk("plyr_sound_demux_handler: Can not get registered format");
    if (ctx) fmt_delete_sound_context(ctx);
    mw_post_event(EV_ERROR);
    free_blocks();
    return;
  }
  // A format that takes sound files would go on here: this build has none.
  fmt_delete_sound_context(ctx);
  mw_post_event(EV_ERROR);
  free_blocks();
}

// ---- playback operations ----

void trickplay(uint32_t op, uint32_t result_addr) {
  const uint32_t st = state();
  auto* result = result_addr ? dram_at<int32_t>(result_addr) : nullptr;
  if (st == ST_IDLE || st == ST_STOPPED) {
    printk(st == ST_IDLE ? "Not in READY state when plyr_sound_trickplay" : "Not open yet.");
    if (op == 0x130) close_sound();
    return;
  }
  if (op == 0x130) close_sound();
  if (st == ST_READY) mw_post_event(EV_HANDLED);
  if (result) *result = 0;
}

void suspend() {
  ++s.pending;
  const uint32_t st = state();
  if (st == ST_IDLE || st == ST_SUSPENDED) return;
  s.saved = st;
  if (st == ST_PLAYING) aud_pause_output();
  set_state(ST_SUSPENDED);
}

void vout_changed() {
  if (s.pending) --s.pending;
  if (s.pending || s.opening) return;
  const uint32_t st = state();
  if (st == ST_IDLE) return;
  if (st == ST_STOPPED) {
    printk("plyr_sound_vout_changed: Already be in IDLE or READY state");
    return;
  }
  if (st != ST_SUSPENDED) return;
  if (s.saved == ST_PLAYING) aud_send_decode_event6();
  set_state(s.saved);
}

int32_t control(uint32_t code, uint32_t param) {
  code &= 0xFF00FFFFu;
  plyr_wait_flag(PLYR_FLG_LOCK);
  if ((code & 0xFFFFFF00u) == 0xC0000100u) {
    transit(code, param);
  } else {
    switch (code) {
      case CMD_OPEN: open_sound(param); break;
      case CMD_PLAY: trickplay(0x12D, param); break;
      case CMD_FWD: trickplay(0x136, param); break;
      case CMD_PAUSE: trickplay(0x138, param); break;
      case CMD_STOP: trickplay(0x130, param); break;
      case CMD_END:
        if (state() != ST_IDLE && state() != ST_STOPPED) {
          mw_post_event(EV_END);
          mw_post_event(EV_STOPPED);
        }
        break;
      case PLYR_VOUT_CHANGED:
        dly_tsk(200);
        s.opening = 0;
        plyr_stmgr_snd_msg(PLYR_VOUT_RESETUP, static_cast<uint32_t>(s.player), 0);
        break;
      case PLYR_VOUT_RESETUP: vout_changed(); break;
      case PLYR_LAYER_CHANGED:
        s.opening = 0;
        if (s.pending) --s.pending;
        break;
      default: break;
    }
  }
  plyr_set_flag(PLYR_FLG_LOCK);
  return 0;
}

// ---- demux half ----

int32_t demux(uint32_t code, uint32_t) {
  if (code == PLYR_AUDIO_ERROR) {
    // The decoder gave up on the stream: playback ends with the error, never waits on it.
    const uint32_t st = state();
    if (st == ST_PLAYING || st == ST_PAUSED || st == ST_READY)
      plyr_stmgr_snd_msg(CMD_STOP, static_cast<uint32_t>(s.player), 0);
    if (st != ST_IDLE && st != ST_STOPPED) mw_post_event(EV_ERROR);
    return 0;
  }
  if (code == DSP_STREAM_END) {
    plyr_stmgr_snd_msg(CMD_END, static_cast<uint32_t>(s.player), 0);
    return 0;
  }
  if (code == DMX_SYNC) {
    plyr_wait_flag(PLYR_FLG_DEMUX);
    s.acked = s.requests;
    plyr_set_flag(PLYR_FLG_DEMUX);
    plyr_set_flag(PLYR_FLG_DEMUX_DONE);
  }
  return 0;
}

// ---- immediate commands ----

int32_t immediate(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case 0xC0000205: {
      uint32_t ms = 0;
      aud_get_play_time_ms(&ms);
      return static_cast<int32_t>(ms);
    }
    case PLYR_GET_STM: {
      plyr_wait_flag(PLYR_FLG_LOCK);
      const int32_t st = s.stm;
      plyr_set_flag(PLYR_FLG_LOCK);
      return st;
    }
    case 0xC0000209: return static_cast<int32_t>(state());
    case 0xC000020B: s.out_param = static_cast<uint32_t>(arg); return 0;
    case 0xC0000211:
      if (!arg) return -1;
      std::memcpy(s.dec_params, reinterpret_cast<const void*>(arg), sizeof s.dec_params);
      return 0;
    case PLYR_ADD_FORMAT:
      for (int32_t& f : s.fmt_ids)
        if (f == 0) {
          f = static_cast<int32_t>(arg);
          return 1;
        }
      return 0;
    case 0xC000021B: {
      auto* rec = reinterpret_cast<uintptr_t*>(arg);
      if (!rec) return -1;
      return plyr_find_fmt_by_index(reinterpret_cast<const char16_t*>(rec[0]), FORMATS, s.fmt_ids,
                                    reinterpret_cast<const fmt_ops_t**>(rec[1]));
    }
    case PLYR_SET_IAVBUF: {
      const auto* rec = reinterpret_cast<const uint32_t*>(arg);
      if (!rec) return -1;
      if (rec[0] <= rec[1]) {
        printk("PLYR_PHOTO_FUNC: iav max sz %d is smaller than min sz %d Bytes",
               static_cast<int>(rec[0]), static_cast<int>(rec[1]));
        return -1;
      }
      s.max_bytes = rec[0];
      s.min_reserve = rec[1];
      return 0;
    }
    case PLYR_LAYER_CHANGE:
      plyr_wait_flag(PLYR_FLG_LOCK);
      ++s.pending;
      plyr_set_flag(PLYR_FLG_LOCK);
      return 0;
    case PLYR_VOUT_SUSPEND: suspend(); return 0;
    default: return 0;
  }
}

// ---- descriptor ----

int32_t desc_init(int32_t player) {
  if (!plyr_pipe_first(created, "mw_plyr_sound_init")) return -1;
  std::memset(&s, 0, sizeof s);
  const int32_t m = plyr_pipe_mutex();
  if (m < 0) return -1;
  created = 1;
  s.mutex = static_cast<int16_t>(m);
  s.player = player;
  // The controller.
  s.out_param = 2000;
  s.obj = -1;
  s.max_bytes = 0xFFFFFFFF;
  std::memcpy(s.dec_params, DEC_DEFAULTS, sizeof s.dec_params);
  printk("Player sound pipeline controller ready");
  printk("Playback sound manager ready");
  plyr_set_flag(PLYR_FLG_LOCK | PLYR_FLG_SOUND);
  // The demux half.
  const T_CMTX cmtx{0, 0};
  const ER_ID dm = acre_mtx(&cmtx);
  if (dm <= 0) {
    printk("plyr_sound_demux_init: can't create mutex");
    return -1;
  }
  s.dmx_mutex = static_cast<int16_t>(dm);
  printk("DeMux manager ready");
  s.dmx_init = 1;
  plyr_set_flag(PLYR_FLG_DEMUX);
  s.initialised = 1;
  return 0;
}

int32_t desc_zero(int32_t) { return 0; }
int32_t desc_setget(uint32_t, uintptr_t, int32_t) {
  loc_mtx(s.mutex);
  unl_mtx(s.mutex);
  return -1;
}
int32_t desc_func(uint32_t cmd, uintptr_t arg, int32_t) { return immediate(cmd, arg); }
int32_t desc_reserved() { return -1; }
int32_t desc_stm(uint32_t code, uint32_t param, int32_t) { return control(code, param); }
int32_t desc_dmgr(uint32_t code, uint32_t param, int32_t) { return demux(code, param); }

}  // namespace

uint32_t out_rate(uint32_t rate, bool hdmi) {
  if (!hdmi) return rate;
  switch (rate) {
    case 11025:
    case 22050: return 44100;
    case 32000:
    case 44100:
    case 48000: return rate;
    case 8000:
    case 12000:
    case 16000:
    case 24000: return 48000;
    default: printk("unknown samples %d", static_cast<int>(rate)); return 48000;
  }
}

feed_t feed_amounts(uint8_t codec) {
  switch (codec) {
    case 0x00: return {0x20, 0x40};
    case 0x30: return {8, 0x40};
    case 0x50: return {0x10, 0x20};
    case 0x60: return {0x20, 0x40};
    default: return {8, 0x10};
  }
}

uint32_t ac3_out_channels(uint8_t output_type, uint8_t lfe, uint32_t file_channels) {
  uint32_t n = file_channels;
  switch (output_type) {
    case 0: n = 2; break;
    case 1: n = 1; break;
    case 2: n = 2; break;
    case 7: n = 5; break;
    default: break;
  }
  return n + (lfe ? 1 : 0);
}

int32_t buffer_units(uint32_t max_bytes, uint32_t free_bytes, uint32_t min_reserve) {
  const uint32_t avail = std::min(max_bytes, free_bytes);
  // Free memory below the reserve leaves nothing: refused, not wrapped round to a huge size.
  if (avail <= min_reserve) return 0;
  return static_cast<int32_t>(std::min<uint32_t>((avail - min_reserve) / (4096 + 16), 64));
}

}  // namespace plyr_sound

const PLYR_PIPE_DESC plyr_sound_pipe_desc{
    plyr_sound::desc_init,     plyr_sound::desc_zero,   plyr_sound::desc_zero,
    plyr_sound::desc_setget,   plyr_sound::desc_setget, plyr_sound::desc_func,
    plyr_sound::desc_reserved, plyr_sound::desc_stm,    plyr_sound::desc_dmgr};
