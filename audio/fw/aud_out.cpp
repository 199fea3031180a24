// The output task ("audio_output_process_task"): its state machine over the playback DMA ring,
// the post-processing options, and the beeps it plays alone on the ring or mixes into a playback.
#include <array>
#include <initializer_list>
#include <utility>

#include "aud_beep.h"
#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "audio/aud_play.h"
#include "audio/aud_rec.h"
#include "audio/postprocess.h"
#include "kernel.h"

namespace {

constexpr unsigned T_AOUT = 3;
constexpr uint8_t X = AUD_REFUSED;
// The states: 0 idle, 1 ready, 2 playing, 3 stopping, 4 draining, 5 and 8 the option's and frame
// ready's pseudo states, 6 beeping alone, 7 the pseudo state of a beep mixed into the playing,
// 10 muted, 11 pausing, 12 paused (9 is never entered).
constexpr unsigned N = 13;

aout_state_t& out() { return *aud_aout(); }
const audio_msg_t& msg() { return *aud_current_msg(); }
void stay() { out().sm.next = out().sm.state; }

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

// ---- back to idle ----
void aout_reset() {
  aout_state_t& o = out();
  o.time_ms = 0;
  o.queued = 0;
  o.beeping = 0;
  aud_ctx()->out_enable = 0;
  postproc_config.stage_mask &= ~(1u << POSTPROC_STAGE_BEEP);
  const aud_task_ids_t& id = *aud_task_ids(T_AOUT);
  for (int k = 0; k < 64; ++k) {
    VP_INT w = 0;
    if (prcv_dtq(id.cmd_q, &w) != E_OK) break;
    auto* m = reinterpret_cast<audio_msg_t*>(w);
    if (!aud_is_static_msg(m)) rel_mpl(id.msg_pool, m);
  }
  aud_beep_done();
}
void aout_to_idle() {
  aout_reset();
  if (out().tx_on) {
    i2s_tx_disable();
    out().tx_on = 0;
  }
  if (aud_ctx()->beep_flow_on) aud_free_beep_flow_mem();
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
