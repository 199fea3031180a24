// The playback side's calls that other subsystems make.
#include "audio/aud_play.h"

#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "kernel.h"
#include "mqueue.h"

namespace {

constexpr unsigned T_AOUT = 3;

struct OutLock {
  OutLock() { loc_mtx(aud_task_ids(T_AOUT)->mutex); }
  ~OutLock() { unl_mtx(aud_task_ids(T_AOUT)->mutex); }
};

}  // namespace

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
  aud_aout()->gain_full = level >= 64 ? 32767 : static_cast<uint16_t>(512 * level);
}

void aud_aout_enable() { aud_ctx()->out_enable = 1; }
