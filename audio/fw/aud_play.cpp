// The playback side's calls that other subsystems make.
#include "audio/aud_play.h"

#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "kernel.h"
#include "mqueue.h"
#include "system.h"

namespace {

// Gives other subsystems their handles on audio output: the calls that touch the output task's
// state hold its mutex for their whole length, aud_output_ctl queues a message for that task, and
// the signal calls run callbacks copied from a shared table, where an unset entry is skipped. The
// decoder's notify queue and flag are written without the lock.
constexpr unsigned T_AOUT = 3;

struct OutLock {
  OutLock() { loc_mtx(aud_task_ids(T_AOUT)->mutex); }
  ~OutLock() { unl_mtx(aud_task_ids(T_AOUT)->mutex); }
};

aud_player_signals_t signals;
FW_BSS(signals);

}  // namespace

void aud_set_player_signals(const aud_player_signals_t* s) {
  signals = s ? *s : aud_player_signals_t{};
}
void aud_signal_video_audio() {
  if (signals.video_audio) signals.video_audio();
}
void aud_signal_sound_adec() {
  if (signals.sound_adec) signals.sound_adec();
}
void aud_signal_sound_aout_stopped() {
  if (signals.sound_aout_stopped) signals.sound_aout_stopped();
}

int32_t aud_set_adec_notify_queue(int32_t queue) {
  aud_adec()->player_queue = queue;
  return queue;
}

void aud_adec_notify() {
  const int32_t q = aud_adec()->player_queue;
  if (q > 0) snd_mqueue(q, 0x50000024, 0, 0);
}

void aud_dec_flag_set() { aud_adec()->mw_flag = 1; }
void aud_dec_flag_clear() { aud_adec()->mw_flag = 0; }

void aud_output_ctl(uint32_t arg) {
  if (arg == 0) return;
  const aud_task_ids_t& o = *aud_task_ids(T_AOUT);
  aud_send_msg(o.cmd_q, o.msg_pool, 0x401, 0, arg);
}

void aud_get_play_time_ms(uint32_t* out) {
  if (!out) return;
  OutLock l;
  const uint32_t t = aud_aout()->time_ms;
  *out = i2s_config()->word_size ? t / 2 : t;
}

uint8_t aud_get_aout_beeping() {
  OutLock l;
  return aud_aout()->beeping;
}

uint8_t aud_get_aout_tx_on() {
  OutLock l;
  return aud_aout()->tx_on;
}

void aud_set_aout_volume_gain(uint32_t level) {
  OutLock l;
  // Gain runs linearly at 512 per level: 10 gives 5120 and 63 gives 32256, while 64 would give
  // 32768 and is held at 32767.
  aud_aout()->gain_full = level >= 64 ? 32767 : static_cast<uint16_t>(512 * level);
}

void aud_aout_enable() { aud_ctx()->out_enable = 1; }

void aout_set_fade_steps(uint16_t fade_in_ms, uint16_t fade_out_ms) {
  OutLock l;
  aout_state_t& o = *aud_aout();
  // Both steps are worked out from the present gain_full; a later aud_set_aout_volume_gain leaves
  // them as they are.
  o.step_in = aud_fade_step(fade_in_ms, o.format, o.gain_full);
  o.step_out = aud_fade_step(fade_out_ms, o.format, o.gain_full);
}

void aud_get_aout_frame_pts(uint32_t* out) {
  if (!out) return;
  OutLock l;
  *out = aud_aout()->pts_word;
}

void aud_aout_halve_level() {
  OutLock l;
  aud_aout()->step_out = static_cast<uint16_t>(aud_aout()->gain_cur / 2);
}

void aud_vout_started(uint32_t value) {
  OutLock l;
  aout_state_t& o = *aud_aout();
  o.vout_start = value;
  o.vout_started = 1;
  // Output held back for video starts only once the decoder has synced; clearing wait_video ends
  // the hold.
  if (o.wait_video && !o.tx_on && aud_adec()->synced) {
    i2s_tx_enable();
    o.tx_on = 1;
    o.wait_video = 0;
  }
}
