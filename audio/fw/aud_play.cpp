// The playback side's calls that other subsystems make.
#include "audio/aud_play.h"

#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "kernel.h"
#include "mqueue.h"

namespace {

constexpr unsigned T_AOUT = 3;
constexpr FLGPTN BEEP_DONE = 0x1, BEEPS_ALLOWED = 0x2;

struct OutLock {
  OutLock() { loc_mtx(aud_task_ids(T_AOUT)->mutex); }
  ~OutLock() { unl_mtx(aud_task_ids(T_AOUT)->mutex); }
};

// The output states in which it is still busy with a beep: stopping, draining, beeping.
bool output_busy() {
  if (aud_aout()->beeping) return true;
  const uint8_t s = aud_get_aout_state();
  return s == 3 || s == 4 || s == 6;
}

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

int aud_beep_play(uint8_t) { return -1; }
int aud_beep_play_vol(uint8_t, uint32_t) { return -1; }

int aud_wait_beep_end() {
  const aud_ctx_t& c = *aud_ctx();
  if (twai_sem(c.sem_id, 1) != E_OK) return -1;
  clr_flg(c.flag_id, ~BEEPS_ALLOWED);
  FLGPTN got = 0;
  const bool done = twai_flg(c.flag_id, BEEP_DONE, TWF_ORW, &got, 1000) == E_OK;
  const bool busy = aud_poll(10, 100, [] { return !output_busy(); }) != 0;
  sig_sem(c.sem_id);
  return done && !busy ? 0 : -1;
}
