// The codec-chip operations: each takes the codec-chip lock, runs its chip function and gives the
// lock back, so that the audio tasks, the control calls and the applications never talk to the
// chip at the same time. The lock is waited for without a limit: an operation is never run
// without it, and one that cannot have it (no lock) is not run at all and reports -1.
#include "arch/io.h"
#include "arch/memmap.h"
#include "audio/aud_hw.h"
#include "drv_sys.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr uint32_t SYS_PINS = GPIO2_BASE + 0x18;  // the I2S pins' function bits
constexpr uint32_t I2S_PIN_FUNCTION = 0x3DE000;

struct AddaState {
  int16_t lock_id;
};
AddaState adda;
FW_BSS(adda);

// Runs `fn` under the lock: 0, or -1 when the lock could not be had.
template <class Fn>
int locked(Fn fn) {
  if (aud_adda_lock() != 0) return -1;
  fn();
  aud_adda_unlock();
  return 0;
}

int lock_only() {
  return locked([] {});
}

}  // namespace

const uint16_t aud_mclk_ratio[9] = {128, 256, 384, 512, 768, 1024, 1152, 1536, 2304};

int aud_adda_lock_create() {
  const T_CFLG cflg{TA_WMUL | TA_CLR, 1};
  const ER_ID id = acre_flg(&cflg);
  adda.lock_id = static_cast<int16_t>(id > 0 ? id : 0);
  return id > 0 ? 0 : -1;
}

int aud_adda_lock() {
  FLGPTN p = 0;
  if (adda.lock_id <= 0 || wai_flg(adda.lock_id, 1, TWF_ORW, &p) != E_OK) {
    printk("Wait aud adda Flag Fail");
    return -1;
  }
  return 0;
}

void aud_adda_unlock() {
  if (set_flg(adda.lock_id, 1) != E_OK) printk("Set aud adda Flag Fail");
}

int aud_adda_power_up() {
  return locked([] {
    {
      DrvCpuLock cpu;
      setbitsl(SYS_PINS, I2S_PIN_FUNCTION);
    }
    i2s_mclk_out_on();
    tlv320aic31_init();
  });
}

uint32_t aud_adda_check_rate(uint32_t rate, uint8_t* out) {
  *out = 0;
  lock_only();
  switch (rate) {
    case 8000: case 11025: case 12000: case 16000: case 22050: case 24000: case 32000:
    case 44100: return rate;
    default: return 48000;
  }
}

int aud_adda_set_rate(uint32_t rate) {
  return locked([rate] { tlv320aic31_set_rate(rate, 0); });
}
int aud_adda_clock_setup() { return locked(tlv320aic31_clock_setup); }
int aud_adda_mute() { return locked(tlv320aic31_mute); }
int aud_adda_unmute() { return locked(tlv320aic31_unmute); }
int aud_adda_ext_setup() { return lock_only(); }
// The receiver-status readings have no chip function behind them; from the external codec's
// clock callback (interrupt level, where no lock can be waited for) they take no lock.
uint32_t aud_adda_spdif_rx_flags() {
  if (!sns_ctx()) lock_only();
  return 0;
}
uint32_t aud_adda_spdif_rx_chstat() {
  if (!sns_ctx()) lock_only();
  return 0;
}
int aud_adda_opA_on() { return lock_only(); }
int aud_adda_opA_off() { return lock_only(); }
int aud_adda_opB_on() { return lock_only(); }
int aud_adda_opB_off() { return lock_only(); }
int aud_adda_opC_on() { return lock_only(); }
int aud_adda_opC_off() { return lock_only(); }
int aud_adda_opD_on() { return lock_only(); }
int aud_adda_opD_off() { return lock_only(); }
int aud_adda_opE() { return lock_only(); }
int aud_adda_bypass_on() {
  return locked([] { tlv320aic31_set_bypass(1); });
}
int aud_adda_bypass_off() {
  return locked([] { tlv320aic31_set_bypass(0); });
}
int aud_adda_set_outputs(uint32_t flags) {
  return locked([flags] { tlv320aic31_set_outputs(flags); });
}
int aud_adda_set_param(uint32_t value) {
  return locked([value] { tlv320aic31_set_param(value); });
}
int aud_adda_init_hook() { return lock_only(); }
uint32_t aud_adda_nop_ret(uint32_t value) { return value; }

int adda_check_sample_freq(uint32_t rate, uint8_t out[2]) {
  out[0] = out[1] = 0xFF;
  return locked([rate, out] { tlv320aic31_rate_code(rate, out); });
}

int aud_adda_get_mclk_ratio(uint32_t rate) {
  uint8_t code[2] = {0xFF, 0xFF};
  if (locked([rate, &code] { tlv320aic31_rate_code(rate, code); }) != 0) return -1;
  return code[1] < 9 ? aud_mclk_ratio[code[1]] : -1;
}

int aud_adda_set_input_gain() { return lock_only(); }
int aud_adda_boot_hook() { return lock_only(); }
int aud_adda_rate_hook() { return lock_only(); }
