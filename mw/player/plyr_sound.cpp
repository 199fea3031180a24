// The sound pipe: a sound file played through the audio decode and output tasks. Its record,
// descriptor, immediate commands, controller (transitions, the open, the playback operations by
// inner state, the end of the sound and the suspension around an output change) and demux half.
// Sound files are read by the demuxers the player is given; the open's sizing, feed amounts,
// output rate and AC-3 channels are the tables below.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "audio/aud_play.h"
#include "audio/aud_settings.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mw/display.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/player.h"
#include "mw/resource.h"
#include "mw/snddemux.h"
#include "vdev.h"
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
  CMD_OPEN = 0xC0000425,
  CMD_PLAY = 0xC0000428,
  CMD_FWD = 0xC0000429,
  CMD_PAUSE = 0xC000042A,
  CMD_STOP = 0xC000042B,
  CMD_END = 0xC000042C,
  DMX_OPEN = 0xC000080C,
  DMX_RESUME = 0xC000080D,
  DMX_START = 0xC000080E,
  DMX_CLOSE = 0xC000080F,
  DMX_SYNC = 0xC0000807,
  DSP_RUNOUT = 0x50000010,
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
  int16_t cyc;
  aud_dec_request_t setup;
  uint32_t max_bytes, min_reserve;
  int32_t obj;
  uint32_t bits_size, desc_count;
  uint32_t runout_feed, start_feed;
  uint32_t out_param;
  uint8_t dec_params[25];
  int32_t fmt_ids[FORMATS];
  const fmt_ops_t* fmt_ops[FORMATS];
  int32_t stream_id;
  uint32_t open_word;
  uint8_t dmx_init;
  int16_t dmx_mutex;
  const fmt_ops_t* dmx_ops;
  fmt_handle_t* dmx_h;
  uint32_t dmx_runout;
  uint8_t dmx_error;  // the decoder's error reported for the file open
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

// ---- the demux side's requests ----

void count_request() {
  plyr_wait_flag(PLYR_FLG_DEMUX);
  ++s.requests;
  plyr_set_flag(PLYR_FLG_DEMUX);
  dly_tsk(17);
}

// A request the demux side completes with the demux completion bit.
void demux_call(uint32_t code, uint32_t param) {
  clr_flg(plyr_flag_id(), ~static_cast<FLGPTN>(PLYR_FLG_DEMUX_DONE));
  plyr_dmgr_snd_msg(code, static_cast<uint32_t>(s.player), param);
  plyr_wait_flag(PLYR_FLG_DEMUX_DONE);
  clr_flg(plyr_flag_id(), ~static_cast<FLGPTN>(PLYR_FLG_DEMUX_DONE));
}

void demux_sync() { demux_call(DMX_SYNC, 0); }

// Waits for a bit the audio tasks set; false when they never do (a decode that gave up).
bool wait_audio_bit(FLGPTN bit) {
  FLGPTN got = 0;
  const bool ok = twai_flg(plyr_flag_id(), bit, TWF_ORW, &got, 3000) == E_OK;
  clr_flg(plyr_flag_id(), ~bit);
  return ok;
}

void runout_check(VP_INT) { iav_check_audio_dec_runout(); }

bool hdmi_out() {
  for (uint32_t i = 0; i < 2; ++i) {
    d1_vout_t o{};
    if (AMP_display_cmd(D1_GET_VOUT_CONFIG, i, reinterpret_cast<uintptr_t>(&o)) >= 0 &&
        o.device == D1_DEV_HDMI)
      return true;
  }
  return false;
}

// The HDMI audio path at a rate, in the mode of the output type.
void hdmi_audio(uint32_t rate, bool typed) {
  hdmi_dev_set_audio(0, typed && s.dec_params[4] == 7 ? 0xB : 0, rate);
}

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

void stop_cyclic() {
  if (s.cyc > 0) stp_cyc(s.cyc);
}

void drop_media() {
  if (s.media) fmt_delete_sound_context(s.media);
  s.media = nullptr;
}

void delete_buffer() {
  if (s.obj > 0) {
    iavobj_clear_mem_runout(static_cast<uint32_t>(s.obj));
    iavobj_delete(static_cast<uint32_t>(s.obj));
  }
  s.obj = -1;
  s.bits_size = s.desc_count = 0;
}

void close_sound() {
  const uint32_t st = state();
  if (st == ST_IDLE || st == ST_STOPPED) return;
  mw_wait_beep_done();
  const bool paused = st == ST_PAUSED || (st == ST_SUSPENDED && (s.saved == ST_PAUSED || s.saved == ST_PLAYING));
  if (paused) {
    printk("plyr_sound_close: Already paused. No need to stop anymore");
  } else {
    // Tasks never started (a file opened, not played) have nothing to stop or wait for.
    if (aud_dec_or_out_busy()) {
      if (aud_wait_decode_running() == 0) {
        clr_flg(plyr_flag_id(), ~static_cast<FLGPTN>(PLYR_FLG_AOUT));
        fw_stop_output();
        wait_audio_bit(PLYR_FLG_AOUT);
      }
      if (aud_wait_output_ready() != 0) aud_send_aout_event9();
    }
    if (s.obj > 0) iavobj_flush(static_cast<uint32_t>(s.obj));
    stop_cyclic();
  }
  aud_stop_decode();
  mw_aud_notify_aout_stopped();
  if (s.cyc > 0 && stp_cyc(s.cyc) == E_OK) {
    del_cyc(s.cyc);
    s.cyc = 0;
  }
  count_request();
  demux_call(DMX_CLOSE, 0);
  demux_sync();
  delete_buffer();
  drop_media();
  set_state(ST_STOPPED);
  if (hdmi_out()) hdmi_audio(48000, false);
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

// The decode set-up of the open file (the audio layer's request for sound playback).
void fill_setup(const fmt_sound_info_t& m, bool hdmi) {
  aud_dec_request_t& r = s.setup;
  r = aud_dec_request_t{};
  r.format = static_cast<uint8_t>(m.format_code);
  r.object = static_cast<uint8_t>(s.obj);
  r.user = 1;
  if (r.format == 0x20) r.aac_type = 2;  // ADTS frames
  r.channels = static_cast<uint8_t>(m.info[SND_INFO_CHANNELS]);
  r.rate = out_rate(m.info[SND_INFO_RATE], hdmi);
  r.out_channels = 2;
  const uint8_t* d = s.dec_params;
  if (r.format == 0x50) {
    r.out_channels = static_cast<uint8_t>(ac3_out_channels(d[4], d[5], r.channels));
    r.ac3 = aud_ac3_opts_t{d[0], d[1], d[2], d[3], d[4], d[5],
                           static_cast<uint16_t>(d[6] | d[7] << 8),
                           static_cast<uint16_t>(d[8] | d[9] << 8),
                           r.out_channels, 0, 0, 0x7FFFFFFF, d[24]};
    std::memcpy(&r.ac3.boost, d + 12, 4);
    std::memcpy(&r.ac3.cut, d + 16, 4);
    std::memcpy(&r.ac3.pcm_scale, d + 20, 4);
  }
  if (r.format == 0x60) r.adpcm_samples = m.info[SND_INFO_BLOCK];
  r.pp_word = s.out_param;
  r.prefill_ms = 2000;
}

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
  free_blocks();
  const auto fail = [](const char* why) {
    printk("%s", why);
    delete_buffer();
    drop_media();
    mw_post_event(PLYR_EV_ERROR);
  };
  // 1. The media information, read by the first of the pipe's formats that takes the file.
  const fmt_ops_t* ops = nullptr;
  plyr_find_fmt_ops(name, FORMATS, s.fmt_ops, &ops);
  if (!ops) {
    // Nothing can read the file: no table is handed on and no demux completion awaited.
    fail("plyr_sound_demux_handler: Can not get registered format");
    return;
  }
  drop_media();
  s.media = fmt_create_sound_context_by_id(name, s.stream_id, -1);
  if (!s.media || !s.media->head.info_present) {
    fail("plyr_sound_open(): no media information");
    return;
  }
  const fmt_sound_info_t& m = s.media->sound;
  // 2. The buffer object from the free memory.
  const int32_t free_now = AMP_system_cmd(0xB0000013, 0xFFFF, 0);
  const int32_t units =
      buffer_units(s.max_bytes, free_now < 0 ? 0 : static_cast<uint32_t>(free_now), s.min_reserve);
  if (units <= 0) {
    fail("plyr_sound_open(): no memory for the bits buffer");
    return;
  }
  s.bits_size = static_cast<uint32_t>(units) * 4096;
  s.desc_count = static_cast<uint32_t>(units) * 16;
  const uint32_t id = iavobj_create(s.bits_size, s.desc_count);
  if (static_cast<int32_t>(id) <= 0) {
    fail("plyr_sound_open(): no bits buffer");
    return;
  }
  s.obj = static_cast<int32_t>(id);
  // 3-5. Feed amounts, output rate and the decode set-up.
  const feed_t f = feed_amounts(static_cast<uint8_t>(m.format_code));
  s.runout_feed = f.runout;
  s.start_feed = f.start;
  fill_setup(m, hdmi_out());
  // 6. The buffer object goes to the media context.
  iavobj_flush(id);
  const iavobj_t* o = &iavobj_hdr_get()->obj[id - 1];
  s.media->sound.obj = const_cast<iavobj_t*>(o);
  s.media->sound.ring_base = o->bits_base;
  s.media->sound.ring_limit = o->bits_base + o->bits_len;
  mw_wait_beep_done();
  if (aud_dec_or_out_busy()) {
    aud_wait_output_ready();
    aud_stop_decode();
  }
  if (hdmi_out()) hdmi_audio(s.setup.rate, true);
  // The frames are fed in the 4096-byte units of sound playback from the first feed on.
  iavobj_set_bits_unit(1, 4096);
  iavobj_set_obj_mode(IAV_OBJ_AUDIO_DEC, id);
  mw_aud_notify_aout_stopped();
  // 7. The demux side opens the file.
  s.dmx_ops = ops;
  count_request();
  demux_call(DMX_OPEN, s.runout_feed);
  if (!s.dmx_h) {
    demux_sync();
    fail("plyr_sound_open(): the demuxer cannot open the file");
    return;
  }
  // 8. Run-out notices to the demux manager, checked every 200 ms once playing.
  iavobj_set_mem_runout(static_cast<int16_t>(plyr_dmgr_get_queue()), id, 2, 8);
  if (s.cyc <= 0) {
    const T_CCYC c{TA_HLNG, 0, runout_check, 200, 0};
    const ER_ID cyc = acre_cyc(&c);
    if (cyc != -34) s.cyc = static_cast<int16_t>(cyc > 0 ? cyc : 0);
  }
  demux_sync();
  set_state(ST_READY);
}

// ---- playback operations ----

// Decoding from the start of the buffer: the start feed, the set-up, the run-out check, the run.
bool start_sound() {
  count_request();
  iavobj_flush(static_cast<uint32_t>(s.obj));
  demux_call(DMX_START, s.start_feed);
  demux_sync();
  mw_wait_beep_done();
  iavobj_set_bits_unit(1, 4096);
  iavobj_set_obj_mode(IAV_OBJ_AUDIO_DEC, static_cast<uint32_t>(s.obj));
  clr_flg(plyr_flag_id(), ~static_cast<FLGPTN>(PLYR_FLG_ADEC));
  if (aud_start_decode(&s.setup) != 0 || aud_wait_output_ready() != 0) return false;
  if (s.cyc > 0) sta_cyc(s.cyc);
  fw_decode_run();
  return wait_audio_bit(PLYR_FLG_ADEC);
}

int32_t pause_sound() {
  if (aud_wait_decode_running() != 0) {
    printk("PLYR_SOUND: plyr_sound_pause() fail!");
    return -1;
  }
  clr_flg(plyr_flag_id(), ~static_cast<FLGPTN>(PLYR_FLG_AOUT));
  aud_pause_output();
  wait_audio_bit(PLYR_FLG_AOUT);
  set_state(ST_PAUSED);
  if (aud_wait_output_paused() != 0) aud_send_aout_event9();
  return s.cyc > 0 ? stp_cyc(s.cyc) : 0;
}

void resume_sound() {
  count_request();
  const uint32_t blk = mw_plyr_mpl_hdlr(8);
  if (blk) {
    const uint32_t rec[2] = {s.start_feed, 1};
    std::memcpy(dram_ptr(blk), rec, sizeof rec);
    demux_call(DMX_RESUME, blk);
  }
  demux_sync();
  mw_wait_beep_done();
  if (s.cyc > 0) sta_cyc(s.cyc);
  clr_flg(plyr_flag_id(), ~static_cast<FLGPTN>(PLYR_FLG_ADEC));
  aud_send_decode_event6();
  wait_audio_bit(PLYR_FLG_ADEC);
  set_state(ST_PLAYING);
}

// A decode that never started ends the playback with the error, never waits on it.
void start_failed() {
  printk("plyr_sound_trickplay(): the decode did not start");
  close_sound();
  mw_post_event(PLYR_EV_ERROR);
}

void trickplay(uint32_t op, uint32_t result_addr) {
  const uint32_t st = state();
  auto* result = result_addr ? dram_at<int32_t>(result_addr) : nullptr;
  if (st == ST_IDLE || st == ST_STOPPED) {
    printk(st == ST_IDLE ? "Not in READY state when plyr_sound_trickplay" : "Not open yet.");
    if (op == 0x130) close_sound();
    return;
  }
  if (op == 0x130) {
    close_sound();
    if (st == ST_READY) mw_post_event(PLYR_EV_HANDLED);
    return;
  }
  const bool play = op == 0x12D || op == 0x136;
  switch (st) {
    case ST_READY:
      aud_set_adec_notify_queue(plyr_dmgr_get_queue());
      if (!start_sound()) {
        start_failed();
        break;
      }
      set_state(ST_PLAYING);
      if (!play) {
        clr_flg(plyr_flag_id(), ~static_cast<FLGPTN>(PLYR_FLG_AOUT));
        aud_pause_output();
        wait_audio_bit(PLYR_FLG_AOUT);
        stop_cyclic();
        set_state(ST_PAUSED);
      }
      break;
    case ST_PLAYING:
      if (!play) {
        const int32_t r = pause_sound();
        if (result) *result = r;
      }
      break;
    case ST_PAUSED:
      if (play) resume_sound();
      break;
    case ST_SUSPENDED:
      if (play && s.saved == ST_PAUSED) s.saved = ST_PLAYING;
      else if (!play && s.saved == ST_PLAYING) s.saved = ST_PAUSED;
      break;
    default: break;
  }
  if (st == ST_READY) mw_post_event(PLYR_EV_HANDLED);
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
  if (s.saved > ST_READY && hdmi_out() && s.media)
    hdmi_audio(out_rate(s.media->sound.info[SND_INFO_RATE], true), true);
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
        // The decode task gives the same notice when it pauses: only a playing sound has ended.
        if (state() == ST_PLAYING) {
          mw_post_event(PLYR_EV_END_OF_MEDIA);
          mw_post_event(PLYR_EV_STOPPED);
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

void dmx_open() {
  s.dmx_h = nullptr;
  fmt_handle_t* h = nullptr;
  if (!s.dmx_ops || !s.media ||
      AMP_format_cmd(FMT_TAKE_HANDLE, 0, reinterpret_cast<uintptr_t>(&h)) < 0 || !h) {
    printk("plyr_sound_demux_handler: Can not get registered format");
    return;
  }
  h->type = FMT_CTX_SOUND;
  h->ctx = s.media;
  h->instance = nullptr;
  s.media->sound.frames = 0;
  if (s.dmx_ops->open(h) < 0) {
    AMP_format_cmd(FMT_GIVE_HANDLE, 0, reinterpret_cast<uintptr_t>(h));
    return;
  }
  s.dmx_h = h;
}

void dmx_close() {
  if (!s.dmx_h) return;
  if (s.dmx_ops && s.dmx_h->instance) s.dmx_ops->close(s.dmx_h);
  AMP_format_cmd(FMT_GIVE_HANDLE, 0, reinterpret_cast<uintptr_t>(s.dmx_h));
  s.dmx_h = nullptr;
}

// Playback ends with the error, never waits on a stream that cannot go on. Errors come once a
// frame; one stop a file is asked for (more would fill the flow-control manager's queue while it
// waits on this side to close the file).
void stop_on_error() {
  const uint32_t st = state();
  if (s.dmx_error || (st != ST_PLAYING && st != ST_PAUSED && st != ST_READY)) return;
  s.dmx_error = 1;
  plyr_stmgr_snd_msg(CMD_STOP, static_cast<uint32_t>(s.player), 0);
  mw_post_event(PLYR_EV_ERROR);
}

// A feed that cannot read its frames (the card pulled, a read error) is an error of the stream:
// the decoder would otherwise wait for ever on frames that never come.
// Answers the frames fed, or below 0 when none could be.
int32_t dmx_feed(uint32_t mode, uint32_t a, uint32_t b) {
  if (!s.dmx_h || !s.dmx_ops) return -1;
  const int32_t fed = s.dmx_ops->process(s.dmx_h, mode, a, b);
  if (fed < 0) {
    printk("plyr_sound_demux_handler: the file cannot be read");
    stop_on_error();
  }
  return fed;
}

int32_t demux(uint32_t code, uint32_t param) {
  if (code == PLYR_AUDIO_ERROR) {
    // The decoder gave up on the stream.
    stop_on_error();
    return 0;
  }
  if (code == DSP_STREAM_END) {
    if (s.dmx_h) plyr_stmgr_snd_msg(CMD_END, static_cast<uint32_t>(s.player), 0);
    return 0;
  }
  if (code == DSP_RUNOUT) {
    plyr_wait_flag(PLYR_FLG_DEMUX);
    // The run-out feed of the short-framed codecs (8 AAC frames, 170 ms) is less than the sound
    // played between two checks (200 ms): fed once a check, the buffer runs dry every time and
    // the sound breaks up. The buffer is filled back to the start feed's depth instead, a run-out
    // feed at a time, until the file or the buffer's room ends.
    for (int i = 0; i < 16; ++i) {
      if (dmx_feed(FMT_OP_FORWARD, s.dmx_runout, 0) <= 0) break;
      const int32_t unread = iavobj_get_avail_desc_count(static_cast<uint32_t>(s.obj));
      if (unread < 0 || static_cast<uint32_t>(unread) > s.start_feed) break;
    }
    plyr_set_flag(PLYR_FLG_DEMUX);
    return 0;
  }
  bool done = true;
  plyr_wait_flag(PLYR_FLG_DEMUX);
  switch (code) {
    case DMX_OPEN:
      s.dmx_runout = param;
      s.dmx_error = 0;
      dmx_open();
      break;
    case DMX_START: dmx_feed(FMT_OP_FORWARD, param, 0); break;
    case DMX_RESUME:
      if (param) {
        uint32_t rec[2];
        std::memcpy(rec, dram_at<const uint32_t>(param), sizeof rec);
        mw_plyr_mpl_free(param);
        dmx_feed(0xA, rec[0], rec[1]);
      }
      break;
    case DMX_CLOSE: dmx_close(); break;
    case DMX_SYNC: s.acked = s.requests; break;
    default: done = false; break;
  }
  plyr_set_flag(PLYR_FLG_DEMUX);
  if (done) plyr_set_flag(PLYR_FLG_DEMUX_DONE);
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
    case 0xC000021A: {
      const auto* rec = reinterpret_cast<const uintptr_t*>(arg);
      if (!rec) return -1;
      return plyr_get_media_makernote(reinterpret_cast<const char16_t*>(rec[0]), FORMATS, s.fmt_ids,
                                      reinterpret_cast<const plyr_makernote_req_t*>(rec[1]),
                                      s.stream_id);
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
  static constexpr aud_player_signals_t SIGNALS{
      nullptr, [] { plyr_set_flag(PLYR_FLG_ADEC); }, [] { plyr_set_flag(PLYR_FLG_AOUT); }};
  aud_set_player_signals(&SIGNALS);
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

const aud_dec_request_t& open_setup() { return s.setup; }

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
