// The output task ("audio_output_process_task"): its state machine over the playback DMA ring,
// the post-processing options, and the beeps it plays alone on the ring or mixes into a playback.
#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "arch/dram.h"

#include "aud_beep.h"
#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "audio/aud_play.h"
#include "audio/aud_rec.h"
#include "audio/aud_settings.h"
#include "audio/postprocess.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr unsigned T_AOUT = 3, T_ADEC = 0;
constexpr uint8_t X = AUD_REFUSED;
// The states: 0 idle, 1 ready, 2 playing, 3 stopping, 4 draining, 5 and 8 the option's and frame
// ready's pseudo states, 6 beeping alone, 7 the pseudo state of a beep mixed into the playing,
// 10 muted, 11 pausing, 12 paused (9 is never entered).
constexpr unsigned N = 13;
constexpr unsigned RING = AUD_RING_DESCS;
constexpr uint32_t EMPTY = 0xFFFFFFFF;
constexpr uint32_t ST_NO_FRAME = 0x100, ST_UNDERRUN = 0x08000000;
constexpr uint16_t MUTE_STEP = 0x1000;
constexpr int16_t DECLICK_STEP = 16;
constexpr uint32_t PRIMED = 4;  // buffers filled before the ring starts: it plays this far ahead

// The playback ring's working memory: the buffers and descriptors lie in the playback area of the
// decode flow memory; the time-stamp queues are the task's own (the ring's completion latches the
// video time stamp of each finished block into `vpts`).
struct PlayMem {
  uint32_t* buf[RING];
  aud_dma_desc_t* desc;
  uint32_t* status;
  uint32_t apts[RING];
  uint32_t vpts[RING];
};
PlayMem pm;
FW_BSS(pm);

aout_state_t& out() { return *aud_aout(); }
aud_ctx_t& ctx() { return *aud_ctx(); }
const audio_msg_t& msg() { return *aud_current_msg(); }
void stay() { out().sm.next = out().sm.state; }
void status(uint32_t bit) { ctx().aout_status |= bit; }

// The decode task's events from the output.
void to_adec(uint16_t code, uint32_t p1 = 0, uint32_t p2 = 0) {
  const aud_task_ids_t& d = *aud_task_ids(T_ADEC);
  aud_send_msg(d.cmd_q, d.msg_pool, code, p1, p2);
}

// The output-done bit that the control calls wait for (it also lets beeps start again).
void output_done() { aud_notify_aout_stopped(); }

void tx(bool on) {
  aout_state_t& o = out();
  if (on && !o.tx_on) i2s_tx_enable();
  if (!on && o.tx_on) i2s_tx_disable();
  o.tx_on = on ? 1 : 0;
}

void release_beep_mem() {
  if (ctx().beep_flow_on) aud_free_beep_flow_mem();
}

// ---- the ring ----
uint32_t block_bytes(uint32_t words) { return (words + (out().extra ? 4 : 0)) * 4; }

void build_ring() {
  aout_state_t& o = out();
  if (!ctx().dec_flow_on || !ctx().play_area) {
    pm.desc = nullptr;
    return;
  }
  o.words = o.samples_per_frame * aud_out_slot_words();
  auto p = (reinterpret_cast<uintptr_t>(ctx().play_area) & ~uintptr_t{7}) + 8;
  const uintptr_t stride = o.words * 4 + o.buf_extra * 4 + 32;
  for (unsigned i = 0; i < RING; ++i, p += stride) {
    if (p & 7) printk("AOUT: Error!! DMA buf ptr is not 8 byte alignment");
    pm.buf[i] = reinterpret_cast<uint32_t*>(p);
  }
  pm.desc = reinterpret_cast<aud_dma_desc_t*>(p);
  pm.status = reinterpret_cast<uint32_t*>(pm.desc + RING);
  for (unsigned i = 0; i < RING; ++i) {
    pm.desc[i] = aud_dma_desc_t{
        dram_phys(pm.buf[i]),     I2S_TX_FIFO,          dram_phys(&pm.desc[(i + 1) % RING]),
        dram_phys(&pm.status[i]), block_bytes(o.words), AUD_DMA_CTL_PLAYBACK};
    std::memset(pm.buf[i], 0, stride);
    clean_d_cache_region(pm.buf[i], stride);
  }
  pm.status[0] = 0;
}

// The ring's memory is there only while the decode flow memory is taken.
bool ring_ok() { return ctx().dec_flow_on && pm.desc && out().words; }

void stop_bit(unsigned i) { pm.desc[i % RING].attr |= AUD_DMA_STOP; }
void advance() { out().wr_index = static_cast<uint8_t>((out().wr_index + 1) % RING); }

// A block of silence into buffer i.
void silence(unsigned i) {
  const uint32_t n = out().words;
  std::memset(pm.buf[i], 0, n * 4);
  pm.desc[i].count = block_bytes(n);
  clean_d_cache_region(pm.buf[i], n * 4);
}

// The time stamp of the block just finished leaves the queue.
void retire_pts() {
  aout_state_t& o = out();
  pm.apts[o.pts_index] = EMPTY;
  o.pts_index = static_cast<uint8_t>((o.pts_index + 1) % RING);
}

// ---- frames ----
// The next frame record from the decode task; its time stamp is queued with the buffer it fills.
int take_frame() {
  aout_state_t& o = out();
  if (aud_frame_take(T_AOUT, &o.frame, &ctx().aout_status, ST_NO_FRAME) != 0) return -1;
  uint32_t& slot = pm.apts[o.wr_index];
  if (slot != EMPTY) printk("[AOUT] PTS Queue Overlap");
  else slot = o.frame.pts;
  return 0;
}
bool last_frame() { return out().frame.eos != 0 && out().frame.eos != 0xFF; }

void fade_step(int mode) {
  aout_state_t& o = out();
  if (mode == 0) {
    if (o.fadein_done) {
      o.gain_cur = o.gain_full;
    } else {
      o.gain_cur = static_cast<uint16_t>(std::min<uint32_t>(o.gain_cur + o.step, o.gain_full));
      if (o.gain_cur >= o.gain_full) o.fadein_done = 1;
    }
  } else if (o.fadeout_done) {
    o.gain_cur = 0;
  } else {
    o.gain_cur = static_cast<uint16_t>(std::max<int32_t>(int32_t{o.gain_cur} - o.step, 0));
    if (o.gain_cur == 0) o.fadeout_done = 1;
  }
}

// The stereo words of buffer i laid out for the port and handed to its descriptor.
void commit(unsigned i, uint32_t len) {
  if (len) out().last_word = pm.buf[i][len - 1];
  aud_out_to_slots(pm.buf[i], len);
  pm.desc[i].count = block_bytes(len * aud_out_slot_words());
  clean_d_cache_region(pm.buf[i], pm.desc[i].count);
}

// The frame taken last into buffer wr_index through the post-processing stages at `gain`; the
// decoder hears that it was consumed and is asked for more.
void play_frame(uint16_t gain) {
  aout_state_t& o = out();
  postproc_config_t& p = postproc_config;
  uint32_t* dst = pm.buf[o.wr_index];
  const uint32_t n = o.samples_per_frame;
  const bool have = o.frame.pcm != EMPTY && o.frame.pcm != 0;
  p.gain = static_cast<int16_t>(gain);
  uint32_t len = n;
  if (!have) {
    std::memset(dst, 0, n * 4);
  } else if (p.stage_mask == 0) {
    std::memcpy(dst, dram_at<uint32_t>(o.frame.pcm), n * 4);
  } else {
    p.buf_a = dram_at<uint32_t>(o.frame.pcm);
    p.buf_c = dst;
    p.count = static_cast<uint16_t>(n);
    // A stage switched on since the last frame (a beep mixed in) is set up first.
    const uint32_t fresh = p.stage_mask & ~p.applied_mask;
    for (unsigned s = 0; s < POSTPROC_STAGES; ++s)
      if ((fresh >> s) & 1) postproc_setup_ops[s]();
    p.applied_mask |= fresh;
    // The later stages work on the output buffer: without stage 0 the frame is copied there.
    if (!(p.stage_mask & 1)) std::memcpy(dst, p.buf_a, n * 4);
    for (unsigned s = 0; s < POSTPROC_STAGES; ++s) {
      if (!((p.stage_mask >> s) & 1)) continue;
      if (s == POSTPROC_STAGE_BEEP) aud_beep_mix_stage();
      else postproc_process_ops[s]();
    }
    if (p.stage_mask & 1) len = p.out_count;
  }
  commit(o.wr_index, len);
  o.pts_word = o.frame.pts;
  ++o.frames_played;
  if (o.queued) --o.queued;
  o.acc += o.words;
  if (o.acc >= o.rate / 2) {
    o.time_ms += 500;
    o.acc -= o.rate / 2;
  }
  to_adec(0x4101, o.skip_req, o.repeat_req);
  to_adec(0x4105);
  o.skip_req = o.repeat_req = 0;
}

// Buffer i ramps from the last word played to silence, 16 a frame per half, so that a stop
// without a frame to fade does not click.
void declick(unsigned i) {
  aout_state_t& o = out();
  auto l = static_cast<int16_t>(o.last_word & 0xFFFF), r = static_cast<int16_t>(o.last_word >> 16);
  auto toward0 = [](int16_t v) -> int16_t {
    if (v > 0) return static_cast<int16_t>(v > DECLICK_STEP ? v - DECLICK_STEP : 0);
    if (v < 0) return static_cast<int16_t>(v < -DECLICK_STEP ? v + DECLICK_STEP : 0);
    return 0;
  };
  for (uint32_t k = 0; k < o.samples_per_frame; ++k) {
    l = toward0(l);
    r = toward0(r);
    pm.buf[i][k] = static_cast<uint16_t>(l) | uint32_t{static_cast<uint16_t>(r)} << 16;
  }
  commit(i, o.samples_per_frame);
}

// The stream ends with this block: a silent buffer with the stop bit, the decoder stops.
void close_stream() {
  silence(out().wr_index);
  stop_bit(out().wr_index);
  advance();
  to_adec(0x4100);
  out().sm.next = 4;
}

// ---- set-up and start ----
void aout_setup() {
  aout_state_t& o = out();
  o.queued = 0;
  o.wr_index = o.pts_index = 0;
  o.frames_played = 0;
  o.wait_video = o.sound_only ? 0 : 1;
  for (uint32_t& a : pm.apts) a = EMPTY;
  for (uint32_t& v : pm.vpts) v = EMPTY;
  build_ring();
  // The stages run on whole frames: their set-ups see the frame length (a stage set up while it
  // was 0 would stay unbound and write nothing).
  postproc_config_t& p = postproc_config;
  p.count = o.samples_per_frame;
  for (unsigned s = 0; s < POSTPROC_STAGES; ++s)
    if ((p.stage_mask >> s) & 1 && s != POSTPROC_STAGE_BEEP) postproc_setup_ops[s]();
  p.applied_mask = p.stage_mask;
}

// Start, resume and the muted start: prime up to four buffers, start the ring and the watch.
void start_ring(bool muted) {
  aout_state_t& o = out();
  if (!ring_ok()) return;
  release_beep_mem();
  o.gain_cur = 0;
  o.fadein_done = muted ? 1 : 0;
  o.fadeout_done = 1;
  o.step = muted ? MUTE_STEP : o.step_in;
  for (unsigned i = 0; i < RING; ++i) pm.desc[i].attr = AUD_DMA_CTL_PLAYBACK;
  o.ring_built = 1;
  o.done_sent = 0;
  const uint16_t queued = o.queued;
  bool closed = false;
  for (uint32_t k = 0; k < std::min<uint32_t>(queued, PRIMED); ++k) {
    take_frame();
    fade_step(muted ? 1 : 0);
    play_frame(o.gain_cur);
    const bool last = last_frame();
    advance();
    if (last) {
      close_stream();
      closed = true;
      break;
    }
  }
  if (queued == 0) {
    close_stream();
    status(ST_UNDERRUN);
    closed = true;
  }
  aud_dma_start_out(pm.desc, RING, pm.vpts, 0);
  aud_clk_watch_on(0);
  if (o.sound_only) aud_signal_sound_adec();
  else aud_signal_video_audio();
  // A movie's sound waits for the video output, unless it is already running.
  if (o.sound_only || closed || o.vout_started) tx(true);
  else o.wait_video = 1;
  output_done();
}

void aout_ready2play() {
  out().time_ms = 0;
  start_ring(false);
}
void aout_ready2mute() {
  out().time_ms = 0;
  start_ring(true);
}
void aout_paused2play() {
  aout_state_t& o = out();
  o.started = 1;
  o.extra = 0;
  o.wr_index = o.pts_index = 0;
  build_ring();
  start_ring(false);
}

// ---- blocks while playing ----
// Frames between the decoder's next chunk and the block just finished: the decoded frames not yet
// played and the primed buffers the ring plays ahead of it. A skip or repeat asked for now is heard
// only after them, so no further one is asked for before.
uint8_t settle_blocks() {
  return static_cast<uint8_t>(std::min<uint32_t>(out().queued + PRIMED + 1, 0xFF));
}

// The A/V decision on the block just finished: the drift print, then the verdict against the video
// time stamp the ring latched with it.
void av_decide() {
  aout_state_t& o = out();
  const uint32_t apts = pm.apts[(o.pts_index + 1) % RING];
  if (apts - o.prev_apts > 2 * o.frame_ticks)
    printk("AOUT APTS Drift[%u,%u]", apts, apts - o.prev_apts);
  o.prev_apts = apts;
  if (o.frame.flags == 1) o.once = 0;
  aout_av_decide(apts, o.vpts);
}

void aout_play2play() {
  aout_state_t& o = out();
  if (!ring_ok()) return;
  if (!o.sound_only) av_decide();
  retire_pts();
  if (o.queued > 0) {
    take_frame();
    fade_step(0);
    play_frame(o.gain_cur);
    if (last_frame()) {
      advance();
      silence(o.wr_index);
      stop_bit(o.wr_index);
      to_adec(0x4100);
      o.sm.next = 4;
      o.eos = 1;
      ctx().dec_end = 1;
    }
    advance();
    return;
  }
  silence(o.wr_index);
  advance();
  status(ST_UNDERRUN);
  to_adec(0x4105);
}

// Stop and pause fade out from the gain the post-processing applies now.
void fade_out_from_now(uint16_t step) {
  aout_state_t& o = out();
  o.gain_cur = static_cast<uint16_t>(std::max<int16_t>(postproc_config.gain, 0));
  o.step = step;
  o.fadeout_done = 0;
  o.fadein_done = 1;
}
void aout_play2stop() { fade_out_from_now(out().step_out); }
void aout_mute2stop() { fade_out_from_now(MUTE_STEP); }

// The last block of a stop or pause with no frame to play: the ramp to silence ends the ring.
void end_with_declick() {
  aout_state_t& o = out();
  declick(o.wr_index);
  stop_bit(o.wr_index);
  to_adec(0x4100);
  o.gain_cur = 0;
  o.fadeout_done = 1;
  advance();
  status(ST_UNDERRUN);
}

void aout_stop2stop() {
  aout_state_t& o = out();
  if (!ring_ok()) return;
  retire_pts();
  if (o.queued == 0) {
    end_with_declick();
    o.sm.next = 4;
    return;
  }
  take_frame();
  fade_step(1);
  if (o.fadeout_done || last_frame()) {
    stop_bit(o.wr_index);
    to_adec(0x4100);
    o.sm.next = 4;
  }
  play_frame(o.gain_cur);
  advance();
}

void aout_play2drain() { out().eos = 1; }
void aout_mute2drain() {
  out().eos = 1;
  aud_dma_stop_out();
}

void aout_drain2drain() {
  aout_state_t& o = out();
  if (!ring_ok()) return;
  retire_pts();
  if (!o.eos) {
    silence(o.wr_index);
    stop_bit(o.wr_index);
    advance();
    return;
  }
  if (o.queued == 0) {
    stop_bit(o.wr_index);
    status(ST_UNDERRUN);
    return;
  }
  if (take_frame() != 0) {
    silence(o.wr_index);
    stop_bit(o.wr_index);
    advance();
    return;
  }
  fade_step(0);
  play_frame(o.gain_cur);
  const bool last = last_frame();
  advance();
  if (last) {
    silence(o.wr_index);
    stop_bit(o.wr_index);
    advance();
  }
}

// ---- mute ----
void aout_play2mute() { fade_out_from_now(MUTE_STEP); }
void aout_mute2unmute() {
  aout_state_t& o = out();
  o.gain_cur = static_cast<uint16_t>(std::max<int16_t>(postproc_config.gain, 0));
  o.step = MUTE_STEP;
  o.fadeout_done = 1;
  o.fadein_done = 0;
  to_adec(0x4104);
}
void aout_mute2mute() {
  aout_state_t& o = out();
  if (!ring_ok()) return;
  retire_pts();
  const uint8_t was_done = o.fadeout_done;
  if (o.queued > 0) {
    take_frame();
    fade_step(1);
    play_frame(o.gain_cur);
    if (o.fadeout_done && !was_done) to_adec(0x4103);
    if (last_frame()) {
      advance();
      close_stream();
      o.eos = 1;
      ctx().dec_end = 1;
    } else {
      advance();
    }
  } else {
    o.fadeout_done = 1;
    if (!was_done) to_adec(0x4103);
    silence(o.wr_index);
    advance();
    status(ST_UNDERRUN);
    to_adec(0x4105);
  }
  if (!o.done_sent) {
    o.done_sent = 1;
    output_done();
  }
}

// ---- pause ----
void aout_play2pause() {
  aout_state_t& o = out();
  if (!ring_ok()) return;
  fade_out_from_now(o.step_out);
  retire_pts();
  if (o.queued == 0) {
    end_with_declick();
    return;
  }
  take_frame();
  o.gain_cur = o.gain_full;
  o.fadeout_done = 1;
  stop_bit(o.wr_index);
  to_adec(0x4100);
  play_frame(o.gain_cur);
  advance();
}
// The frames still queued stay for the resume.
void aout_pause2pause() { retire_pts(); }

void aout_pause2paused() {
  aout_state_t& o = out();
  to_adec(0x4106);
  if (o.acc >= o.rate / 2) o.time_ms += 1000;
  if (ctx().dec_flow_on)
    for (uint32_t& a : pm.apts) a = EMPTY;
  o.gain_cur = 0;
  o.fadein_done = o.fadeout_done = 0;
  o.eos = o.started = o.once = o.settle = o.beeping = o.done_sent = 0;
  o.late_count = o.early_count = 0;
  o.prev_apts = 0;
  ctx().out_enable = 0;
  postproc_config.stage_mask &= ~(1u << POSTPROC_STAGE_BEEP);
  aud_discard_msgs(T_AOUT, 64);
  aud_beep_done();
  tx(false);
  output_done();
  release_beep_mem();
}

// ---- post-processing options ----
void aout_set_postproc() {
  postproc_config_t& p = postproc_config;
  const uint32_t stage = msg().param1 % POSTPROC_STAGES, on = msg().param2;
  if (on) {
    p.stage_mask |= 1u << stage;
    p.stage_param[stage] = on - 1;
  } else {
    p.stage_mask &= ~(1u << stage);
  }
  const uint32_t changed = p.stage_mask ^ p.applied_mask;
  for (unsigned s = 0; s < POSTPROC_STAGES; ++s)
    if ((changed >> s) & 1 && (p.stage_mask >> s) & 1) postproc_setup_ops[s]();
  p.applied_mask = p.stage_mask;
  stay();
}

// A decoded frame was announced.
void aout_frame_ready() {
  ++out().queued;
  stay();
}

// ---- beeps ----
void aout_beep_alone() {
  const uint8_t from = out().sm.state;
  out().beep_from = from;
  if (aud_beep_start(static_cast<uint8_t>(msg().param1), msg().param2) != 0) out().sm.next = from;
}
void aout_beep_mix() {
  aud_beep_mix_start(static_cast<uint8_t>(msg().param1), msg().param2, out().samples_per_frame);
  stay();
}
void aout_beep2beep() { aud_beep_feed(); }
void aout_beep_stopped() {
  // The caller that waits for the beep's end may run at once: the state is back before it hears.
  out().sm.next = out().sm.state = out().beep_from;
  aud_beep_end();
}

// ---- back to ready or idle ----
void aout_reset() {
  aout_state_t& o = out();
  if (ring_ok()) {
    for (unsigned k = 0; k < RING; ++k) {
      const unsigned i = (o.wr_index + k) % RING;
      stop_bit(i);
      silence(i);
    }
  }
  for (uint32_t& v : pm.vpts) v = EMPTY;
  o.frames_played = o.late_count = o.early_count = 0;
  o.once = o.settle = 0;
  o.gain_cur = 0;
  o.wr_index = o.pts_index = 0;
  o.eos = o.started = o.ring_built = o.beeping = o.done_sent = 0;
  o.queued = 0;
  o.time_ms = o.acc = o.prev_apts = 0;
  o.wait_video = 0;
  ctx().out_enable = 0;
  postproc_config.stage_mask &= ~(1u << POSTPROC_STAGE_BEEP);
  // Frame records the decoder still queued go back, 10 ms apart while there are more.
  for (int k = 0; k < 32; ++k) {
    aud_frame_info_t f{};
    uint32_t ignored = 0;
    if (aud_frame_take(T_AOUT, &f, &ignored, 0) != 0) break;
    dly_tsk(10);
  }
  for (uint32_t& a : pm.apts) a = EMPTY;
  aud_discard_msgs(T_AOUT, 64);
  aud_beep_done();
}

// The end of every return to ready or idle: the ring's memory as after a set-up.
void after_reset(bool rate_back, bool done) {
  aud_clk_watch_off(0);
  tx(false);
  build_ring();
  if (rate_back) aud_set_sample_freq(48000, 1);
  if (done) output_done();
  release_beep_mem();
}

void aout_ring_stopped() {
  aout_state_t& o = out();
  if (o.sm.state == 4) {
    if (o.acc >= o.rate / 2) o.time_ms += 1000;
  } else {
    to_adec(0x4100);
  }
  to_adec(0x4102);
  aout_reset();
  after_reset(true, true);
}

void aout_to_idle() {
  const uint8_t s = out().sm.state;
  aout_reset();
  const bool flowing = s == 2 || s == 3 || s == 4 || s == 10 || s == 11;
  after_reset(flowing, flowing && s != 10);
}
void aout_beep2idle() {
  out().sm.state = 0;
  aud_beep_end();
  aout_to_idle();
}
void nop() {}

// ---- tables ----
// Class 0: 0x400 .. 0x40A.
constexpr uint8_t C0[N * 11] = {
    1, 5, X, X, X, 6, X, X,  X, X, X,   // 0 idle
    1, 5, X, X, 0, 6, X, X,  X, 0, X,   // 1 ready
    X, 5, X, 3, X, 7, X, 10, X, 0, 11,  // 2 playing
    X, 5, X, X, X, X, X, X,  X, 0, X,   // 3 stopping
    X, 5, X, X, X, X, X, X,  X, 0, X,   // 4 draining
    X, X, X, X, X, X, X, X,  X, X, X,   // 5
    X, X, X, X, X, X, X, X,  X, 0, X,   // 6 beeping
    X, X, X, X, X, X, X, X,  X, X, X,   // 7
    X, X, X, X, X, X, X, X,  X, X, X,   // 8
    X, X, X, X, X, X, X, X,  X, X, X,   // 9
    X, 5, X, 3, X, X, X, X,  2, 0, 11,  // 10 muted
    X, 5, X, X, X, X, X, X,  X, 0, X,   // 11 pausing
    X, 5, X, X, 0, 6, X, X,  X, 0, X,   // 12 paused
};
// Class 1: 0x1400 .. 0x1404 from the decode task.
constexpr uint8_t C1[N * 5] = {
    X, X, X,  X, X,  // 0
    8, 2, 10, X, X,  // 1
    8, X, X,  4, X,  // 2
    8, X, X,  X, X,  // 3
    8, X, X,  X, X,  // 4
    X, X, X,  X, X,  // 5
    X, X, X,  X, X,  // 6
    X, X, X,  X, X,  // 7
    X, X, X,  X, X,  // 8
    X, X, X,  X, X,  // 9
    8, X, X,  4, X,  // 10
    8, X, X,  X, X,  // 11
    8, X, X,  X, 2,  // 12
};
// Class 5: 0x5400 block finished, 0x5401 ring stopped, 0x5402 beep ring stopped (the loop's).
constexpr uint8_t C5[N * 3] = {
    X,  X,  X,  // 0
    X,  X,  X,  // 1
    2,  1,  X,  // 2
    3,  1,  X,  // 3
    4,  1,  X,  // 4
    X,  X,  X,  // 5
    6,  1,  X,  // 6
    X,  X,  X,  // 7
    X,  X,  X,  // 8
    X,  X,  X,  // 9
    10, 1,  X,  // 10
    11, 12, X,  // 11
    X,  X,  X,  // 12
};

constexpr auto handlers() {
  std::array<aud_handler_t, N * N> h{};
  for (auto& x : h) x = nop;
  auto set = [&](unsigned from, unsigned to, aud_handler_t f) { h[from * N + to] = f; };
  for (unsigned s : {0u, 1u, 2u, 3u, 4u, 10u, 11u, 12u}) set(s, 5, aout_set_postproc);
  for (unsigned s : {1u, 2u, 3u, 4u, 10u, 11u, 12u}) set(s, 8, aout_frame_ready);
  for (unsigned s : {0u, 1u, 12u}) set(s, 6, aout_beep_alone);
  set(0, 1, aout_setup);
  set(1, 1, aout_setup);
  set(1, 2, aout_ready2play);
  set(1, 10, aout_ready2mute);
  set(2, 2, aout_play2play);
  set(2, 3, aout_play2stop);
  set(10, 3, aout_mute2stop);
  set(3, 3, aout_stop2stop);
  set(2, 4, aout_play2drain);
  set(10, 4, aout_mute2drain);
  set(4, 4, aout_drain2drain);
  for (unsigned s : {2u, 3u, 4u, 10u}) set(s, 1, aout_ring_stopped);
  set(2, 10, aout_play2mute);
  set(10, 10, aout_mute2mute);
  set(10, 2, aout_mute2unmute);
  set(2, 11, aout_play2pause);
  set(10, 11, aout_play2pause);
  set(11, 11, aout_pause2pause);
  set(11, 12, aout_pause2paused);
  set(12, 2, aout_paused2play);
  set(2, 7, aout_beep_mix);
  set(6, 6, aout_beep2beep);
  set(6, 1, aout_beep_stopped);
  set(6, 0, aout_beep2idle);
  for (unsigned s : {0u, 1u, 2u, 3u, 4u, 10u, 11u, 12u}) set(s, 0, aout_to_idle);
  return h;
}
constexpr auto H = handlers();

constexpr uint16_t STATIC_CODES[] = {0x5400, 0x5401, 0x5402};
constexpr aud_class_table_t NONE{nullptr, 0};

}  // namespace

// Behind the video by more than the window, one chunk is skipped; ahead of it, one is decoded twice
// (once until the repeated frame comes back marked); within the window neither. Without a latched
// video time stamp (no video decoding: the DSP gives none outside H.264 playback) nothing is asked
// for, so sound played alone is never skipped or repeated.
void aout_av_decide(uint32_t apts, uint32_t vpts) {
  aout_state_t& o = out();
  if (vpts == EMPTY || apts == EMPTY) return;
  const uint32_t offset = ctx().sync_offset;
  const uint32_t window = offset + o.frame_ticks + o.frame_ticks / 2;
  if (o.settle) --o.settle;
  const uint32_t low = apts <= window ? apts : apts - window;
  if (apts + window < vpts) {
    ++o.late_count;
    if (!o.settle) {
      o.skip_req = 1;
      o.settle = settle_blocks();
    }
  } else if (offset + vpts >= low) {
    o.skip_req = o.repeat_req = 0;
  } else if (o.once == 0) {
    ++o.early_count;
    if (!o.settle) {
      o.repeat_req = 1;
      o.once = 1;
      o.settle = settle_blocks();
    }
  }
}

const aud_task_def_t aout_task_def = {"audio_output_process_task",
                                      AUD_AOUT,
                                      N,
                                      {{C0, 11}, {C1, 5}, NONE, NONE, NONE, {C5, 3}, NONE},
                                      H.data(),
                                      STATIC_CODES,
                                      3};

uint32_t aud_out_slot_words() { return i2s_config()->word_size ? 2 : 1; }

void aud_out_to_slots(uint32_t* buf, uint32_t words) {
  if (aud_out_slot_words() == 1) return;
  // Backwards, so that each word is read before its two slots overwrite it.
  for (uint32_t i = words; i-- > 0;) {
    const uint32_t w = buf[i];
    const auto l = static_cast<int16_t>(w & 0xFFFF), r = static_cast<int16_t>(w >> 16);
    buf[2 * i] = static_cast<uint32_t>(int32_t{l} * 256) & 0xFFFFFF;
    buf[2 * i + 1] = static_cast<uint32_t>(int32_t{r} * 256) & 0xFFFFFF;
  }
}

bool aout_gate() { return aud_ctx()->out_enable != 0; }

void aud_aout_cleanup() {
  loc_mtx(aud_task_ids(T_AOUT)->mutex);
  for (int k = 0; k < 32; ++k) {
    aud_frame_info_t f{};
    uint32_t ignored = 0;
    if (aud_frame_take(T_AOUT, &f, &ignored, 0) != 0) break;
  }
  out().queued = 0;
  unl_mtx(aud_task_ids(T_AOUT)->mutex);
}

void aout_before(const audio_msg_t* m) {
  // The video time stamp the ring latched when the block finished.
  if (m->code == 0x5400) out().vpts = pm.vpts[m->param1 % RING];
}

void aout_after(const audio_msg_t* m) {
  // The beep ring's stop is the loop's own clean-up, whatever the state.
  if (m->code != 0x5402) return;
  aud_ctx_t& c = *aud_ctx();
  c.beep_buf_on = c.beep_buf2_on = 0;
  if (c.beep_flow_on) aud_free_beep_flow_mem();
  if (out().tx_on) {
    i2s_tx_disable();
    out().tx_on = 0;
  }
  aud_beep_done();
}
