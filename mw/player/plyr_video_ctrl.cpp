// The video pipe's controller, run in the flow-control manager's task under the player lock: the
// two state levels, the idle and play transitions, the playback operations by inner state, the
// end of playback, the forced stop and the suspension around an output reconfiguration.
#include <cstring>

#include "arch/dram.h"
#include "audio/aud_fw.h"
#include "audio/aud_play.h"
#include "dsp/dsp_cmd_dec.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mw/display.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/player.h"
#include "mw/resource.h"
#include "plyr_video_priv.h"
#include "printk.h"
#include "system.h"
#include "vdev.h"

namespace plyr_video {

namespace {

constexpr uint32_t DECODER_OWNER = 0xB8008001;
constexpr TMO DECODER_WAIT_MS = 1000;
constexpr uint32_t SPEED_NORMAL = 0x100;

instance_t& V() { return inst(); }

void post(uint32_t ev) { mw_post_event(ev); }

void set_state(uint32_t st) { plyr_flag_write(PLYR_FLG_VSTATE, V().state, st); }

// A playing state to enter; while the end is awaited (0x80) it becomes the state to return to,
// so that the end window set for the last picture still ends the playback.
void enter(uint32_t st) {
  instance_t& v = V();
  if (v.state == ST_ENDING)
    v.saved = st;
  else
    set_state(st);
}

void set_dir(uint32_t dir) {
  plyr_wait_flag(PLYR_FLG_VFEED);
  V().dir = dir;
  plyr_set_flag(PLYR_FLG_VFEED);
}

// Stops decoding; the last picture stays on the outputs. False when the decoder never went idle.
bool stop_decoding() {
  iav_h264_decode_stop(1);
  return plyr_wait_dec_idle() == 0;
}

bool decoder_idle() {
  const uint8_t st = iav_get_decode_state();
  return st == DEC_IDLE_STATE || st == DEC_H264DEC_IDLE_STATE;
}

// The extension tracks' buffers: this build has no extension track, so nothing to flush.
void flush() {}

// The bits buffers, emptied before decoding restarts elsewhere in the stream.
void flush_bits() {
  instance_t& v = V();
  if (v.vobj) iavobj_flush(v.vobj);
  if (v.aobj) iavobj_flush(v.aobj);
}

// Whether one of the outputs is the HDMI monitor.
bool on_hdmi() {
  for (uint32_t ch = 0; ch < 2; ++ch) {
    d1_vout_t o{};
    if (AMP_display_cmd(D1_GET_VOUT_CONFIG, ch, reinterpret_cast<uintptr_t>(&o)) >= 0 &&
        o.device == D1_DEV_HDMI)
      return true;
  }
  return false;
}

// The HDMI audio path at `rate` (one of the rates the path takes), in the mode of the output type.
void hdmi_audio(uint32_t rate) {
  instance_t& v = V();
  hdmi_dev_set_audio(0, v.dec_params[4] == 7 ? 0xB : 0, rate);
  v.aout_rate = rate;
}

// The rate the HDMI audio path takes for a sound at `rate`: its own when the path has it, else
// the default.
uint32_t hdmi_rate(uint32_t rate) {
  return rate == 32000 || rate == 44100 || rate == 48000 ? rate : 48000;
}

// The HDMI audio path back at its default rate, once a movie's sound changed it.
void hdmi_audio_default() {
  if (V().aout_rate != 48000 && on_hdmi()) hdmi_audio(48000);
  V().aout_rate = 48000;
}

// The movie's sound stopped: the decode and output tasks back to idle (the output let go of
// first, so that the decoder is not stopped while it hands frames over), and a start the DSP
// still waits for is forgotten.
void stop_audio() {
  instance_t& v = V();
  if (!v.audio_on) return;
  printk("plyr_audio_stop(this_plyr_pt) begin...");
  mw_wait_beep_done();
  if (aud_dec_or_out_busy()) {
    // A decode still running is stopped at the output; one that reached the sound's end (or
    // never started) is not waited for.
    const uint8_t d = aud_get_adec_state();
    if (d == 2 || d == 5) {
      // A sound still waiting for its picture is let out to be faded at once, not when the
      // picture comes.
      if (!aud_get_aout_tx_on()) aud_vout_started(0);
      fw_stop_output_if_running();
    }
    if (aud_wait_output_ready() != 0) aud_send_aout_event9();
    aud_stop_decode();
  }
  mw_aud_notify_aout_stopped();
  // While the outputs are being reconfigured the path is set up again with them.
  if (v.state != ST_SUSPENDED) hdmi_audio_default();
  v.audio_on = 0;
  printk("plyr_audio_stop(this_plyr_pt) end!");
}

// Time-scale units below which the sound is not started: too little is left to play it.
constexpr uint64_t AUDIO_MIN_LEFT = 76800;

// The movie's sound from `from` on: the audio tasks set up for the track, the first video stamp
// the sound is matched to, the DSP told to switch the output on when that picture is shown, and
// the decode run. The demux side has fed the sound from `from` already.
bool start_audio(uint64_t from) {
  instance_t& v = V();
  printk("plyr_audio_start() begin...");
  mw_wait_beep_done();
  if (aud_dec_or_out_busy()) {
    aud_wait_output_ready();
    aud_stop_decode();
  }
  v.areq.object = static_cast<uint8_t>(v.aobj);
  // The monitor's audio clock follows the movie's rate.
  if (on_hdmi() && hdmi_rate(v.areq.rate) != v.aout_rate) hdmi_audio(hdmi_rate(v.areq.rate));
  const int rc = aud_start_decode(&v.areq);
  if (rc != 0 || aud_wait_output_ready() != 0) {
    printk("PLYR_VIDEO: the audio decode cannot start (%d, format 0x%x)", rc,
           static_cast<unsigned>(v.areq.format));
    if (aud_dec_or_out_busy()) aud_stop_decode();
    return false;
  }
  const auto pts = static_cast<uint32_t>(to_90k(from) & 0x7FFFFFFF);
  aud_set_first_vpts(pts);
  iav_arm_audio_start2(pts, static_cast<uint32_t>(to_90k(v.frame_dur)));
  fw_decode_run();
  v.audio_on = 1;
  printk("ply_audio_start() end!");
  return true;
}

// The DSP's displayed picture within half a frame of `t`: 1 once it is, -1 once it is past that
// window (with `past_ends`), 0 when the wait's bound runs out; the last picture and the window
// for the log.
int settle_at(uint64_t t, bool past_ends, uint64_t& cur, uint64_t& lo, uint64_t& hi) {
  const uint64_t half = V().frame_dur / 2;
  lo = t > half ? t - half : 0;
  hi = t + half;
  cur = 0;
  for (int n = 0; n < 5000; ++n) {
    cur = current_pts(true);
    if (cur != 0xFFFFFFFFu && cur >= lo && cur <= hi) return 1;
    if (past_ends && cur != 0xFFFFFFFFu && cur > hi) return -1;
    dly_tsk(1);
  }
  return 0;
}

// The DSP's displayed picture settles within half a frame of the target; false (with the
// forced stop) when it never does.
bool wait_target(uint64_t target) {
  uint64_t cur, lo, hi;
  if (settle_at(target, false, cur, lo, hi) == 1) {
    printk("PLYR_VIDEO: hit target vpts %lld (range is %lld ~ %lld), cur vpts is %lld. ex %d",
           static_cast<long long>(target), static_cast<long long>(lo),
           static_cast<long long>(hi), static_cast<long long>(cur), 0);
    return true;
  }
  printk("PLYR_VIDEO: miss target vpts %lld (range is %lld ~ %lld), cur vpts is %lld. ex %d",
         static_cast<long long>(target), static_cast<long long>(lo), static_cast<long long>(hi),
         static_cast<long long>(cur), 0);
  plyr_stmgr_snd_msg(CMD_FORCE_STOP, static_cast<uint32_t>(V().player), 0);
  return false;
}

// A demux request that carries a 64-bit time in a pool block; false when the pool stayed empty.
bool time_request(uint32_t code, uint64_t t) {
  const uint32_t blk = mw_plyr_mpl_hdlr(sizeof(uint64_t));
  if (!blk) return false;
  std::memcpy(dram_ptr(blk), &t, sizeof t);
  count_request();
  demux_request(code, blk);
  return true;
}

// Whether the sound plays from `from`: the movie has a track the audio tasks decode, and enough
// is left of it.
bool audio_from(uint64_t from) {
  instance_t& v = V();
  if (!v.has_audio) return false;
  const uint64_t end = timeline_end();
  if (from + AUDIO_MIN_LEFT < end) return true;
  printk("PLYR_VIDEO: too close to next plist, skip start audio...next vpts %lld, plst nxt vpts "
         "%lld, last vpts %lld",
         static_cast<long long>(from), static_cast<long long>(end),
         static_cast<long long>(end));
  return false;
}

// The sound re-synchronised with a picture that goes on from `now` (a resume from the pause): the
// demux side feeds the sound again from a point 600 ms ahead, which the audio tasks wait for on
// the display. Without sound, or with too little left, the feeding leaves the sound out. The
// resume point the pictures are to reach with the sound, or 0 when the sound stays out.
uint64_t resync_audio(uint64_t now) {
  instance_t& v = V();
  const uint64_t at = now + uint64_t{v.time_scale} * 600 / 1000;
  const bool with = audio_from(at);
  stop_audio();
  if (!with) {
    printk("PLYR_VIDEO: Start fake resume a...");
    if (!time_request(DMX_RESUME, at)) printk("PLYR_VIDEO: no message block for the resume");
    printk("PLYR_VIDEO: No audio, do not need to force pause and resume audio...");
    return 0;
  }
  printk("PLYR_VIDEO: force pause resume audio start. resume pts %lld, nxt_vpts %lld",
         static_cast<long long>(at), static_cast<long long>(timeline_end()));
  if (!time_request(DMX_RESUME_AUDIO, at)) {
    printk("PLYR_VIDEO: no message block for the resume");
    return 0;
  }
  if (!start_audio(at)) {
    time_request(DMX_RESUME, at);
    return 0;
  }
  printk("PLYR_VIDEO: audio resume pts %lld, cur vpts %lld", static_cast<long long>(at),
         static_cast<long long>(now));
  return at;
}

// The pictures reach the resume point the sound starts at: the sound is heard from there. A
// display that does not get there within the wait's bound is fed (the DSP's frames-ready kick),
// so that a stalled feeding goes on.
void wait_resume(uint64_t at) {
  uint64_t cur, lo, hi;
  // Past the window already (a picture skipped over it) counts as missed: the feeding is kicked.
  if (settle_at(at, true, cur, lo, hi) == 1) {
    printk("PLYR_VIDEO: hit resume vpts %lld (range is %lld ~ %lld), cur vpts is %lld.",
           static_cast<long long>(at), static_cast<long long>(lo), static_cast<long long>(hi),
           static_cast<long long>(cur));
    printk("PLYR_VIDEO: force pause resume audio end ...");
    return;
  }
  printk("PLYR_VIDEO: miss resume vpts %lld (range is %lld ~ %lld), cur vpts is %lld. feed video",
         static_cast<long long>(at), static_cast<long long>(lo), static_cast<long long>(hi),
         static_cast<long long>(cur));
  plyr_dmgr_snd_msg(DSP_FRAMES_READY, static_cast<uint32_t>(V().player), 24);
  printk("PLYR_VIDEO: force pause resume audio end ...");
}

// Starts decoding at `from`: normal play, or a scan in `dir` at `speed`. With a restart the
// buffers are flushed and the demux side positioned first; without, the DSP resumes.
bool start(uint32_t target_state, uint64_t from, uint32_t dir, uint32_t speed, bool restart,
           bool sound = true) {
  instance_t& v = V();
  set_dir(dir);
  const bool scan = target_state == ST_FWD_SCAN || target_state == ST_BWD_SCAN;
  if (restart && !decoder_idle()) {
    // A decoder that did not let go of the last stream is not programmed again: the playback
    // ends in the forced stop.
    printk("PLYR_VIDEO: decoder busy, no restart");
    plyr_stmgr_snd_msg(CMD_FORCE_STOP, static_cast<uint32_t>(v.player), 0);
    return false;
  }
  stop_audio();
  bool with_audio = false;
  if (restart) {
    flush_bits();
    count_request();
    const uint32_t mode = scan && v.speed_hdlr ? static_cast<uint32_t>(v.speed_hdlr(speed)) : 1;
    demux_request(DMX_FEED_MODE, mode);
    if (!time_request(dir ? DMX_SEEK_BWD : DMX_SEEK_FWD, from)) {
      // The buffers are flushed and the demux side cannot be told where to go on: the operation
      // fails, and the playback ends in the forced stop rather than waiting for pictures.
      printk("PLYR_VIDEO: no message block for the seek");
      v.result = -1;
      plyr_stmgr_snd_msg(CMD_FORCE_STOP, static_cast<uint32_t>(v.player), 0);
      return false;
    }
    // Normal play feeds the sound from the start; without it the seek has left the sound out.
    with_audio = !scan && sound && audio_from(from) && time_request(DMX_RESUME_AUDIO, from);
    const uint64_t p90 = to_90k(shared().seek_time);
    shared().base = p90 & ~uint64_t{0x1FFFFFFF};
    shared().epoch = static_cast<uint32_t>(p90 >> 29 & 3);
  }
  uint64_t resume_at = 0;
  uint32_t frames = 16;
  if (!scan) {
    frames = v.frame_dur ? v.time_scale / v.frame_dur : 1;
    printk("PLYR_VIDEO: prefeed %d frames to maintain at least 1 sec bitstreams in buffer",
           static_cast<int>(frames));
  }
  const iav_h264_playback_speed_rec sp{static_cast<uint16_t>(scan ? speed : SPEED_NORMAL), 0,
                                       static_cast<uint8_t>(dir)};
  if (restart) {
    count_request();
    // Normal play feeds with the demuxer's forward feed, which leaves out a track the movie lacks.
    demux_request(scan ? (dir ? DMX_FEED_BWD : DMX_FEED_FWD) : DMX_FEED, frames);
    // A sound that cannot start is left out of the feeding, which would otherwise stop on it.
    if (with_audio && !start_audio(from)) time_request(DMX_RESUME, from);
    const uint32_t base = iavobj_get_bits_base(v.vobj);
    const uint32_t wp = v.wp ? v.wp : base;
    const uint32_t lim = iavobj_get_bits_limit(v.vobj);
    const auto first = static_cast<uint32_t>(to_90k(shared().seek_time) & 0x7FFFFFFF);
    const iav_h264_decode_rec d{base, wp == base ? lim : wp - 1, shared().demuxed, 0, first, 0, 0};
    dsp_h264_playback_speed(&sp);
    dsp_h264_decode(&d);
    bool started = false;
    for (int n = 0; n < 5000 && !started; ++n) {
      started = iav_get_decode_state() == DEC_H264DEC_STATE;
      if (!started) dly_tsk(1);
    }
    if (!started) printk("PLYR_VIDEO: Cannot wait dsp start!!");
  } else {
    dsp_h264_playback_speed(&sp);
    set_video_trick_play(PLAYBACK_RESUME);
    // The pictures go on at once; the sound joins them at its resume point ahead.
    if (!scan && sound) resume_at = resync_audio(from);
  }
  // A restart feeds the stream anew: an end awaited before it (a speed change from playing waits
  // in the ending state) is no longer the stream's, and the new feeding reports its own.
  if (restart)
    set_state(target_state);
  else
    enter(target_state);
  count_request();
  demux_request(DMX_SYNC, 0);
  if (restart && !scan) return wait_target(from);
  if (resume_at) wait_resume(resume_at);
  return true;
}

void pause_now() {
  set_video_trick_play(PLAYBACK_PAUSE);
  stop_audio();
  enter(ST_PAUSED);
}

// The clamped target of a jump in ms.
uint64_t jump_target(uint32_t ms) {
  instance_t& v = V();
  uint64_t t = uint64_t{ms} * v.time_scale / 1000;
  const uint64_t lo = first_time(), hi = end_time();
  if (t < lo) t = lo;
  if (t > hi) t = hi;
  return t;
}

void end_playback() {
  stop_audio();
  flush();
  stop_decoding();
  set_state(ST_ENDED);
}

void close_file() {
  instance_t& v = V();
  stop_audio();
  if (v.state > ST_STOPPED && v.state != ST_CLOSED) {
    if (v.state != ST_READY && v.state != ST_ENDED && v.state != ST_SUSPENDED)
      printk("PLYR_VIDEO: Close at error state %d", static_cast<int>(v.state));
    if (v.vobj) {
      iavobj_clear_frame_thres(v.vobj);
      iavobj_clear_mem_runout(v.vobj);
    }
    count_request();
    demux_request(DMX_CLOSE, 0);
    hdmi_audio_default();
    set_state(ST_CLOSED);
  }
  if (v.media) fmt_delete_movie_context(v.media);
  v.media = nullptr;
}

// The operation in one of the states 2 to 6.
void operate(uint32_t op, uint32_t arg, uint32_t st) {
  instance_t& v = V();
  const bool speed_op = op == 0x136 || op == 0x137;
  const uint64_t now = st == ST_READY ? v.pos : current_pts(true);
  switch (st) {
    case ST_READY:
      // The decode buffer tells the demux manager when it has room, and when it runs out.
      iavobj_set_frame_thres(static_cast<int16_t>(plyr_dmgr_get_queue()), v.vobj, 4);
      iavobj_set_mem_runout(static_cast<int16_t>(plyr_dmgr_get_queue()), v.vobj, 1, v.vsize90);
      if (op == 0x12F || op == 0x138) {
        if (start(ST_PLAYING, v.pos, 0, SPEED_NORMAL, true, false)) pause_now();
      } else if (op == 0x136) {
        if (arg <= SPEED_NORMAL)
          start(ST_PLAYING, v.pos, 0, SPEED_NORMAL, true);
        else
          start(ST_FWD_SCAN, v.pos, 0, arg, true);
      } else if (op == 0x137) {
        start(ST_BWD_SCAN, v.pos, 1, arg, true);
      } else if (op == 0x140) {
        v.pos = jump_target(arg);
      } else if (op == 0x142) {
        uint64_t t = 0;
        if (item_start(arg, &t) < 0)
          v.result = -1;
        else
          v.pos = t + v.frame_dur;
      }
      post(PLYR_EV_HANDLED);
      return;
    case ST_PLAYING:
      if (op == 0x138) {
        pause_now();
        flush();
      } else if (op == 0x136 && arg > SPEED_NORMAL) {
        stop_audio();
        flush();
        set_state(ST_ENDING);
        v.saved = ST_FWD_SCAN;
        stop_decoding();
        start(ST_FWD_SCAN, now, 0, arg, true);
      } else if (op == 0x137) {
        stop_audio();
        flush();
        stop_decoding();
        start(ST_BWD_SCAN, now, 1, arg, true);
      } else if (op == 0x140 || op == 0x142) {
        stop_audio();
        flush();
        stop_decoding();
        uint64_t t = jump_target(arg);
        if (op == 0x142 && item_start(arg, &t) < 0) {
          v.result = -1;
          return;
        }
        start(ST_PLAYING, t, 0, SPEED_NORMAL, true);
      }
      return;
    case ST_PAUSED:
      if (op == 0x12F) {
        if (arg != v.dir) {
          // A change of direction restarts decoding, paused, at the current picture.
          stop_decoding();
          if (start(ST_PLAYING, now, arg, SPEED_NORMAL, true, false)) pause_now();
        } else {
          set_video_trick_play(PLAYBACK_STEP);
        }
      } else if (op == 0x138) {
        dly_tsk(50);
      } else if (op == 0x136 && arg <= SPEED_NORMAL) {
        if (v.flush_needed) {
          stop_decoding();
          v.flush_needed = 0;
          start(ST_PLAYING, now, 0, SPEED_NORMAL, true);
        } else {
          start(ST_PLAYING, now, 0, SPEED_NORMAL, false);
        }
      } else if (op == 0x136) {
        stop_decoding();
        start(ST_FWD_SCAN, now, 0, arg, true);
      } else if (op == 0x137) {
        if (now <= first_time() + 100) {
          set_state(ST_ENDING);
          v.saved = ST_PAUSED;
          end_playback();
          post(PLYR_EV_END_OF_MEDIA);
          post(PLYR_EV_STOPPED);
          return;
        }
        stop_decoding();
        start(ST_BWD_SCAN, now, 1, arg, true);
      } else if (op == 0x140 || op == 0x142) {
        uint64_t t = jump_target(arg);
        if (op == 0x142 && item_start(arg, &t) < 0) {
          v.result = -1;
          return;
        }
        stop_decoding();
        if (start(ST_PLAYING, t, 0, SPEED_NORMAL, true, false)) pause_now();
      }
      return;
    case ST_FWD_SCAN:
    case ST_BWD_SCAN: {
      const bool fwd = st == ST_FWD_SCAN;
      if (op == 0x138) {
        pause_now();
        v.flush_needed = 1;
      } else if (speed_op && (op == 0x136) == fwd && arg > SPEED_NORMAL && v.same_speed) {
        printk(fwd ? "FWD scan 0x%x to FWD scan 0x%x, same speed, do nothing."
                   : "BWD scan 0x%x to BWD scan 0x%x, same speed, do nothing.",
               arg, arg);
      } else if (speed_op) {
        stop_decoding();
        flush();
        if (op == 0x136 && arg <= SPEED_NORMAL)
          start(ST_PLAYING, now, 0, SPEED_NORMAL, true);
        else
          start(op == 0x136 ? ST_FWD_SCAN : ST_BWD_SCAN, now, op == 0x137, arg, true);
      } else if (op == 0x140 || op == 0x142) {
        stop_decoding();
        flush();
        start(st, jump_target(arg), fwd ? 0 : 1, v.speed, true);
      }
      return;
    }
    default: dly_tsk(50); return;
  }
}

void playback_op(uint32_t op, uint32_t arg) {
  instance_t& v = V();
  v.result = 0;
  if (op == 0x136 || op == 0x137) {
    if (v.speed > SPEED_NORMAL && arg <= SPEED_NORMAL) v.speed_dropped = 1;
    v.same_speed = v.speed == arg;
    v.speed = arg;
  }
  uint32_t st = v.state;
  if (st == ST_ENDING) st = v.saved;
  if (st == ST_ENDED) {
    if ((op == 0x137 && v.dir) || (op == 0x136 && !v.dir)) return;
    if (op == 0x138) {
      v.result = -1;
      return;
    }
    st = op == 0x12F || op == 0x140 || op == 0x142 ? ST_PAUSED : v.saved;
  }
  if (op == 0x130) {
    bool idle = true;
    if (st >= ST_PLAYING && st <= ST_BWD_SCAN) {
      stop_audio();
      flush();
      idle = stop_decoding();
      set_state(ST_ENDED);
    }
    close_file();
    if (arg == 0) {
      idle = plyr_stop_decode_wait_idle() == 0 && idle;
      delete_buffers();
      set_state(ST_STOPPED);
    }
    // The stop is carried out, but a decoder that never let go is told as the error.
    if (!idle) post(PLYR_EV_ERROR);
    return;
  }
  if (st >= ST_READY && st <= ST_BWD_SCAN)
    operate(op, arg, st);
  else
    dly_tsk(50);
}

void end_of_stream(uint32_t block) {
  instance_t& v = V();
  uint64_t rec[2] = {0, 0};
  if (block) {
    std::memcpy(rec, dram_ptr(block), sizeof rec);
    mw_plyr_mpl_free(block);
  }
  if (block && rec[0]) {
    const bool playing = v.state > ST_STOPPED && v.state != ST_ENDING &&
                         v.state != ST_ENDED && v.state != ST_SUSPENDED;
    if (!playing || (rec[1] & 0xFFFFFFFFu) != v.feed_mode || rec[1] >> 32 != v.feed_gen) return;
    v.pos = rec[0];
    v.end_pts = static_cast<uint32_t>(to_90k(rec[0]) & 0x7FFFFFFF);
    const uint32_t frame90 = 90000 / 30 + 1;
    const auto speed_tol = static_cast<uint32_t>(
        to_90k(uint64_t{v.frame_dur} * (v.speed > SPEED_NORMAL ? v.speed / SPEED_NORMAL : 1)));
    v.end_tol = frame90 > speed_tol ? frame90 : speed_tol;
    iav_set_pts_window_a(v.end_pts, v.end_tol, 1);
    v.saved = v.state;
    set_state(ST_ENDING);
    return;
  }
  if (v.state != ST_ENDING) return;
  end_playback();
  post(PLYR_EV_END_OF_MEDIA);
  post(PLYR_EV_STOPPED);
}

// The end of a playlist item: told with its time, the DSP is asked to notify when the display
// reaches it; told without (the notification), the sound is re-synchronised with the new item's
// pictures, whose sound lies elsewhere in the feeding than the last item's ended.
void item_end(uint32_t block) {
  instance_t& v = V();
  uint64_t rec[2] = {0, 0};
  if (block) {
    std::memcpy(rec, dram_ptr(block), sizeof rec);
    mw_plyr_mpl_free(block);
  }
  if (block && rec[0]) {
    if ((v.state != ST_PLAYING && v.state != ST_PAUSED) || v.dir != 0 ||
        (rec[1] & 0xFFFFFFFFu) != v.feed_mode || rec[1] >> 32 != v.feed_gen)
      return;
    const uint32_t frame90 = 90000 / 30 + 1;
    const auto dur90 = static_cast<uint32_t>(to_90k(v.frame_dur));
    iav_set_dec_thresholds(static_cast<uint32_t>(to_90k(rec[0]) & 0x7FFFFFFF),
                           frame90 > dur90 ? frame90 : dur90, 1);
    return;
  }
  if (v.state == ST_IDLE) {
    printk("PLYR_VIDEO: state is IDLE, skip IAV PLIST EOS.");
    return;
  }
  // Paused or scanning, the sound starts again with the next play.
  if (v.state != ST_PLAYING || !v.has_audio) return;
  const uint64_t at = resync_audio(current_pts(true));
  // The feeding waits for the requests to be answered: synchronised, it goes on.
  count_request();
  demux_request(DMX_SYNC, 0);
  if (at) wait_resume(at);
}

void force_stop() {
  instance_t& v = V();
  printk("PLYR_VIDEO: plyr_video_error_force_stop. Current state %d", static_cast<int>(v.state));
  if (v.forced) {
    printk("PLYR_VIDEO: Already force stop, please wait.");
    return;
  }
  v.forced = 1;
  stop_decoding();
  set_state(ST_ENDED);
  post(PLYR_EV_STOPPED);
  stop_audio();
  flush();
  post(PLYR_EV_ERROR);
}

}  // namespace

void suspend() {
  instance_t& v = V();
  // Decoding while the end is awaited counts as playing: the decoder must let go of the output.
  if ((v.state < ST_PLAYING || v.state > ST_BWD_SCAN) && v.state != ST_ENDING) return;
  v.pos = current_pts(true);
  stop_audio();
  flush();
  count_request();
  stop_decoding();
  if (v.state != ST_ENDING) v.saved = v.state;
  set_state(ST_SUSPENDED);
  demux_request(DMX_SYNC, 0);
}

namespace {

void resetup() {
  instance_t& v = V();
  if (v.pending_changes) --v.pending_changes;
  if (v.pending_changes || v.opening || v.state <= ST_READY || !v.media) return;
  setup_decode();
}

// ---- transitions ----

bool idle_to_play() {
  instance_t& v = V();
  if (!plyr_claim_decoder(DECODER_OWNER, DECODER_WAIT_MS, true)) return false;
  for (int i = 0; i < FORMATS; ++i) {
    v.fmt_ops[i] = nullptr;
    if (v.fmt_ids[i])
      AMP_format_cmd(0xB3001002, static_cast<uintptr_t>(v.fmt_ids[i]),
                     reinterpret_cast<uintptr_t>(&v.fmt_ops[i]));
  }
  if (plyr_enter_decode() != 0) {
    // A decoder that never went idle is not reprogrammed.
    plyr_leave_decode();
    AMP_resource_cmd(MWRES_LIBERATE, DECODER_OWNER, 0);
    return false;
  }
  v.forced = 0;
  set_state(ST_STOPPED);
  return true;
}

void play_to_idle() {
  instance_t& v = V();
  mw_wait_beep_done_notify();
  stop_audio();
  if (v.state != ST_IDLE && v.state != ST_STOPPED) {
    playback_op(0x130, 0);
    plyr_stop_decode_wait_idle();
  }
  delete_buffers();
  set_state(ST_STOPPED);
  for (const fmt_ops_t*& ops : v.fmt_ops)
    if (ops) AMP_format_cmd(0xB3001003, reinterpret_cast<uintptr_t>(&ops), 0);
  plyr_leave_decode();
  AMP_resource_cmd(MWRES_LIBERATE, DECODER_OWNER, 0);
  set_state(ST_IDLE);
}

void pipe_control(uint32_t cmd, uint32_t option) {
  instance_t& v = V();
  uint8_t target = 0;
  if (cmd == PLYR_TO_PLAY) {
    target = 7;
  } else if (cmd != PLYR_TO_IDLE) {
    printk("plyr_video_pipe_control(): Cannot handle cmd 0x%x", cmd);
    option = 0;
  }
  plyr_wait_flag(PLYR_FLG_LOCK);
  if (v.stm == 0 && target == 7) {
    if (idle_to_play()) v.stm = 7;
  } else if (v.stm == 7 && target == 0) {
    play_to_idle();
    v.stm = 0;
  } else if (v.stm != target) {
    printk(v.stm == 0 ? "plyr_video_stm_idle_transit_to(): Cannot do idle to %d"
                      : "plyr_video_stm_play_transit_to(): Cannot do play to %d",
           target);
  }
  if (!(option & PLYR_TRANSIT_QUIET)) post(v.stm);
  plyr_set_flag(PLYR_FLG_LOCK);
}

}  // namespace

void ctrl_init() {
  instance_t& v = V();
  printk("Player video pipeline controller ready");
  printk("Playback video manager ready");
  v.max_bytes = 0xFFFFFFFF;
  for (uint8_t& r : v.resv) r = 1;
  v.extra = 0;
  v.csc_auto = 1;
  static constexpr int32_t IDENTITY[12] = {1024, 0, 0, 0, 1024, 0, 0, 0, 1024, 0, 128, 128};
  std::memcpy(v.csc, IDENTITY, sizeof v.csc);
  v.zoom_pct = 100;
  v.speed = SPEED_NORMAL;
  v.aout_rate = 48000;
  static constexpr uint8_t PARAMS[25] = {3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1};
  std::memcpy(v.dec_params, PARAMS, sizeof v.dec_params);
  plyr_set_flag(PLYR_FLG_LOCK | PLYR_FLG_VSTATE | PLYR_FLG_VFEED | PLYR_FLG_SOUND);
}

int32_t ctrl_handler(uint32_t code, uint32_t param) {
  code &= ~0x00FF0000u;
  if (code & PLYR_TRANSIT_BIT) {
    pipe_control(code, param);
    return 0;
  }
  plyr_wait_flag(PLYR_FLG_LOCK);
  switch (code) {
    case CMD_PLAY: break;
    case CMD_STEP: playback_op(0x12F, param); break;
    case CMD_STOP: playback_op(0x130, param); break;
    case CMD_FWD: playback_op(0x136, param); break;
    case CMD_BWD: playback_op(0x137, param); break;
    case CMD_PAUSE: playback_op(0x138, param); break;
    case CMD_JUMP: playback_op(0x140, param); break;
    case CMD_JUMP_ITEM: playback_op(0x142, param); break;
    case CMD_OPEN: open_movie(param); break;
    case CMD_DISP_SIZE: display_size(param); break;
    case CMD_EOS: end_of_stream(param); break;
    case CMD_ITEM_EOS: item_end(param); break;
    case CMD_FORCE_STOP:
    case CMD_FORCE_STOP_AUDIO: force_stop(); break;
    case PLYR_VOUT_CHANGED:
      dly_tsk(200);
      V().opening = 0;
      plyr_stmgr_snd_msg(PLYR_VOUT_RESETUP, static_cast<uint32_t>(V().player), param);
      break;
    case PLYR_VOUT_RESETUP: resetup(); break;
    case PLYR_LAYER_CHANGED:
      V().opening = 0;
      if (V().pending_changes) --V().pending_changes;
      break;
    default: break;
  }
  plyr_set_flag(PLYR_FLG_LOCK);
  return 0;
}

}  // namespace plyr_video
