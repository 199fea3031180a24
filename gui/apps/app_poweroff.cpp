// The Power Off application: the end of every road that switches the device off.
#include "apps/app_poweroff.h"

#include <cstdio>

#include "appfw/amp_gfx.h"
#include "apps/app_vout.h"
#include "dsp/iav_msg.h"
#include "mw/resource.h"
#include "mw/async.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "rct.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vout.h"

app_poweroff_state_t app_poweroff_state;
uint8_t app_poweroff_flag;

namespace {

constexpr uint32_t JOBS_DONE = MW_ASYNC_EV_DONE, JOBS_FAILED = MW_ASYNC_EV_FAIL;
constexpr uint32_t FLUSH_ALL_DRIVES = 0xB0000081;
constexpr uint32_t G_FIRST_START = 0x2;
constexpr int POWER_OFF_BEEP = 1;

// Whether the power-off tone started: the power then waits for its end, so it sounds whole.
bool tone_started;

// The photo player showing the picture with its fade; the open's result.
int show_picture(const char* path) {
  if (!app_photo_decoder_up()) return -1;
  AMP_config(STM_PLAY, STM_PHOTO_PLYR);
  AMP_play_photo_set_attr(0, 0x24, 0x0B, 0);
  AMP_play_photo_set_effect(0xFF, 1000);
  return AMP_play_open_a(path, 0);
}
void cut_power() {
  if (tone_started) mw_wait_beep_done();
  rct_power_off();
}

APP_DESC& me() { return *app_table[APP_POWEROFF]; }

// The last step, whichever road led here: nothing waits any more, and the power goes.
void finish() {
  APP_DESC& a = me();
  a.gflags &= ~(APP_READY | APP_BUSY);
  app_timer_unregister(TIMER_1HZ, poweroff_wait_tick);
  app_poweroff_hooks.power_off();
}

// The file jobs did not say they finished: what they hold in the drives' caches is written out
// before the power goes, so the device never stays on with its panel dark.
void finish_unconfirmed(const char* why) {
  printk("PowerOff: %s: flushing the drives and powering off", why);
  AMP_system_cmd(FLUSH_ALL_DRIVES, 0, 0);
  finish();
}

}  // namespace

app_poweroff_hooks_t app_poweroff_hooks{show_picture, cut_power};

bool app_photo_decoder_up() {
  // A DSP that does not start (its microcode unusable) would keep the photo player waiting on it
  // for each of its bounds, and holding the decoder the recorder asks for after it: the DSP is
  // started first, and without it no player is opened for a picture.
  if (iav_get_dsp_op_mode() == UNKNOWN_MODE) {
    AMP_resource_cmd(MWRES_REQUEST, MWRES_OWNER_FIRST, static_cast<uintptr_t>(-1));
    AMP_resource_cmd(MWRES_DSP_BOOT, DECODE_MODE, 0);
    AMP_resource_cmd(MWRES_LIBERATE, MWRES_OWNER_FIRST, 0);
  }
  if (iav_get_dsp_op_mode() != UNKNOWN_MODE) return true;
  printk("photo player: the DSP does not start, no picture");
  return false;
}

int poweroff_start() {
  APP_DESC& a = me();
  app_poweroff_flag = 1;
  tone_started = app_hooks.beep && app_hooks.beep(POWER_OFF_BEEP) == 0;
  app_set_vout_mode(app_select_vout_mode(app_vout.req));
  std::snprintf(app_poweroff_state.picture, sizeof app_poweroff_state.picture, "%s",
                POWEROFF_PICTURE);
  if (app_poweroff_hooks.show_picture(app_poweroff_state.picture) == 0) dly_tsk(1500);
  else printk("power-off picture %s: not shown", app_poweroff_state.picture);
  app_gpio_drive(GPIO_PANEL_POWER, false);
  if (!(a.gflags & G_FIRST_START)) a.gflags |= G_FIRST_START;
  if (!(a.gflags & APP_STARTED)) {
    a.gflags |= APP_READY | APP_STARTED | APP_BUSY;
    // Both outputs' video off.
    app_vout_disable(0);
    app_vout_disable(1);
    app_poweroff_state.wait_s = 0;
    app_timer_register(TIMER_1HZ, poweroff_wait_tick);
    if (mw_async_cmd(MW_ASYNC_IMAGE_HOOK, 0, 0) != 0) {
      // No completion will come: the bound ends the wait.
      printk("PowerOff: the file jobs' finishing job was refused");
    }
    printk("=========================");
    printk("======= Power Off =======");
    printk("=========================");
  }
  app_pref_keep_cur_ids();
  const int rc = app_pref_save();
  printk("PowerOff: preferences saved rval=%d", rc);
  if (app_vout.dev == VOUT_LCD) vout_enable(0, 0);
  return rc;
}

int poweroff_on_message(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = me();
  if (!(a.gflags & APP_STARTED)) {
    printk("PowerOff handles message for other application!");
    return -1;
  }
  if (!(a.gflags & APP_READY)) return 0;
  if (msg == JOBS_DONE) finish();
  else if (msg == JOBS_FAILED) finish_unconfirmed("the file jobs failed");
  return 0;
}

int poweroff_stop() { return 0; }

void poweroff_wait_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  if (++app_poweroff_state.wait_s < POWEROFF_BOUND_S) return;
  if (me().gflags & APP_READY) finish_unconfirmed("no word from the file jobs");
}

void app_poweroff_install() {
  app_poweroff_state = {};
  app_poweroff_flag = 0;
  APP_DESC& a = me();
  a.on_message = poweroff_on_message;
  a.start = poweroff_start;
  a.stop = poweroff_stop;
}
