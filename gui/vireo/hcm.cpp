/*
 * Brings the application up in a task of its own and then runs its message loop for good. hcm_init
 * creates the task, whose body marks itself ready, sets the file-name mode and enters app_main.
 * app_main offers the developer image, resets the application table and loop, runs app_init and
 * then repeats app_loop_pass. app_init works through the replaceable app_hooks table, so the
 * preferences must be loaded before the steps that read user_pref, and the display and image
 * set-up come before the first application is chosen by app_get_boot_app.
 */
#include <array>
#include <cstdlib>
#include <cstring>

#include "adc.h"
#include "appfw/amp_gfx.h"
#include "ff.h"
#include "ffuc.h"
#include "gpio.h"
#include "hmi.h"
#include "kernel.h"
#include "image/cal.h"
#include "image/img_test.h"
#include "image/img_tables.h"
#include "mw/dspusb.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "rct.h"
#include "scm.h"
#include "stk.h"
#include "test_target.h"
#include "vdev.h"
#include "vireo/app_boot.h"
#include "vireo/app_button.h"
#include "vireo/app_card.h"
#include "vireo/app_gui.h"
#include "vireo/app_md.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/amp_rec.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_test.h"
#include "vireo/app_timer.h"

namespace {

constexpr const char* DEV_IMAGE = "D:\\zozavi_release.bin";
// Where the main firmware is loaded: the developer image goes there in its place.
constexpr uint32_t FIRMWARE_LOAD_ADDR = 0xC0000000;

// The sensor image manager's words the start-up sends.
constexpr uint32_t IMG_LOAD_PARAM_TABLE = 0xB6000820, IMG_LOAD_DEFAULT_TABLE = 0xB6000821,
                   IMG_LOAD_VIDEO_ADJ = 0xB6000822, IMG_LOAD_STILL_ADJ = 0xB6000823,
                   IMG_GET_DZOOM_INFO = 0xB60008A2, IMG_SET_AE_RESET = 0xB6000887;
// The audio converter's set-up and the speaker as the output.
constexpr uint32_t ADDA_MODE = 2, AOUT_SPEAKER = 1;
// The SD card's insert settle time once the application runs.
constexpr int SD_SLOT = 3;
constexpr uint32_t SD_SETTLE_MS = 550;

struct {
  int16_t task;
  uint32_t ready;
  alignas(8) std::array<uint8_t, HCM_STACK_SIZE> stack;
} hcm;

int no_hook() { return 0; }
int no_sources() { return -1; }
int no_picture() { return -1; }

// The preset is the value returned if adc_read leaves v unwritten; 1023 lies outside the developer
// window of 490 to 540.
uint32_t adc1() {
  uint32_t v = 1023;
  adc_read(1, &v);
  return v;
}

// Either sign is enough: the middleware's answer of 1, or the detect pin low. The level starts at
// 1, so a read that stores nothing does not count as a cable.
bool usb_cable() {
  uint16_t lvl = 1;
  gpio_get(GPIO_USB_DETECT, &lvl);
  return AMP_check_usb_cable() == 1 || lvl == 0;
}

void drive(uint32_t pin, bool high) { app_gpio_drive(pin, high); }

// The developer window on ADC channel 1: two readings 500 ms apart both within 490 to 540.
bool adc_window() {
  auto in = [](uint32_t v) { return v >= 490 && v <= 540; };
  // A first reading outside the window ends the test at once, so an ordinary start does not pay
  // the 500 ms wait.
  if (!in(adc1())) return false;
  dly_tsk(500);
  return in(adc1());
}

// The HDMI cable's comings and goings reach the message loop.
void app_hdmi_plug_cb(uint32_t state) {
  hmi_snd_msg(state == 1 ? HMSG_HDMI_PLUGGED : HMSG_HDMI_UNPLUGGED);
}

void hcm_task(VP_INT) {
  printk("Host control manager ready");
  hcm.ready = 1;
  ffuc_set(FFUC_NONE);  // the application names its files in 8-bit characters
  app_main();
}

}  // namespace

app_hooks_t app_hooks = {
    app_boot_config_steps,      no_hook, app_beep, no_picture, app_card_insert, app_card_remove,
    app_card_post_pending_msgs, no_hook, nullptr,  no_sources, nullptr};

app_zoom_rec_t app_zoom_rec;

int app_init_image_audio() {
  // The application's four image tables; the image manager keeps the first installation.
  // The parameter table with the unit's calibrated white balance.
  AMP_sensor_img_cmd(IMG_LOAD_PARAM_TABLE, reinterpret_cast<uintptr_t>(cal_param_table()), 0);
  AMP_sensor_img_cmd(IMG_LOAD_DEFAULT_TABLE, reinterpret_cast<uintptr_t>(img_tuning_default), 0);
  AMP_sensor_img_cmd(IMG_LOAD_VIDEO_ADJ, reinterpret_cast<uintptr_t>(img_tuning_video_adj), 0);
  AMP_sensor_img_cmd(IMG_LOAD_STILL_ADJ, reinterpret_cast<uintptr_t>(img_tuning_still_adj), 0);
  // The zoom starts at its widest; a manager without zoom steps leaves none to take.
  uint32_t dz[2] = {0, 0};
  // A failed query may have written part of the array, so the step count is forced back to 0.
  if (AMP_sensor_img_cmd(IMG_GET_DZOOM_INFO, reinterpret_cast<uintptr_t>(dz), 0) < 0) dz[0] = 0;
  // Only the low half of the first word is the step count: 0x00030010 would give 16.
  app_zoom_rec = {0, static_cast<uint16_t>(dz[0] & 0xFFFF), 0};
  sys_status.dz_total_steps = app_zoom_rec.max_step;
  if (user_pref.u8(PREF_ANTI_FLICKER) == 0) AMP_sensor_img_cmd(IMG_SET_AE_RESET, 1, 0);
  mw_adda_config(ADDA_MODE);
  mw_audio_output_select(AOUT_SPEAKER);
  return 0;
}

int app_init_loop_ready() {
  stk_set_insert_delay(SD_SLOT, SD_SETTLE_MS);
  app_loop_profile_clear();
  return 0;
}

int app_log_time(const char* text) {
  SYSTIM t{};
  get_tim(&t);
  printk("%s --- %d", text, static_cast<int>(t.ltime));
  return 0;
}

int hcm_init() {
  // Cleared before the creation because TA_ACT makes the task runnable at once, and it may set
  // ready to 1 before acre_tsk returns.
  hcm.ready = 0;
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, hcm_task, HCM_TASK_PRI, hcm.stack.size(),
                    hcm.stack.data()};
  const ER_ID id = acre_tsk(&ctsk);
  hcm.task = static_cast<int16_t>(id);
  // acre_tsk gives a positive id on success and a negative error code otherwise, so an error code
  // is never used as a task id here.
  if (id > 0) set_tsk_name(id, "Host Control Manager");
  app_button_init();
  return 0;
}

int app_morph_check() {
  FF_STAT st{};
  // An empty image counts as a missing one.
  if (ff_fstat(DEV_IMAGE, &st) != 0 || st.size == 0) {
    printk("NO zozavi_release.bin EXISTS !!!");
    return 0;
  }
  SCM_CARD_INFO info{};
  if (scardmgr_get_status(SCM_DRIVE_SD, &info) != 0 || !info.present) {
    printk("SD CARD is not OK!");
    return 0;
  }
  printk("Morphing works!!!!!!!!");
  if (app_hooks.morph_load_image) app_hooks.morph_load_image(DEV_IMAGE, FIRMWARE_LOAD_ADDR);
  return 0;
}

// Returns the application to start, or -1 for none. The cable outranks every preference. With
// vin_mode 5, project 1 gives the DSC recorder in mode 1, the browser in mode 3 and the photo
// application in modes 0 and 2; with vin_mode 0 the same project gives the line-in recorder except
// in mode 3.
int app_get_boot_app() {
  if (usb_cable()) return APP_USB_MENU;
  const uint8_t project = user_pref.u8(PREF_PROJECT), mode = user_pref.u8(PREF_START_MODE);
  const bool sensor = sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19;
  // Tested before the mode, so project 3 gives -1 even with mode 4.
  if (project > 2) return -1;
  if (mode == 4) return APP_AAA;
  if (mode > 4) return -1;
  const int browse =
      user_pref.u8(PREF_MODE_MENU) == 1 ? APP_MODE_MENU : static_cast<int>(sys_status.browse_app);
  switch (project) {
    case 0: return mode == 3 ? browse : (sensor ? APP_DV_RECORDER : APP_LINEIN_RECORDER);
    case 1:
      if (mode == 3) return browse;
      if (mode == 1) return sensor ? APP_DSC_RECORDER : APP_LINEIN_RECORDER;
      return sensor ? APP_PHOTO : APP_LINEIN_RECORDER;
    default: return sensor ? APP_CAR_RECORDER : -1;
  }
}

int app_init() {
  app_hooks.vin_sources();
  app_pref_init();
  app_hooks.boot_config();
  hdmi_add_listener(0, app_hdmi_plug_cb);
  app_gui_palette_init();
  app_gui_init();
  app_display_windows_init();
  const uint32_t level = adc1();
  const bool cable = usb_cable();
  printk("val == %d AMP_check_usb_cable = %d", static_cast<int>(level), cable ? 1 : 0);
  // A low battery stops the start only without a cable.
  if (level < APP_BATTERY_MIN && !cable) {
    drive(GPIO_POWER_HOLD, true);
    rct_power_off();
    for (;;) dly_tsk(1000);  // the board goes down; nothing else starts
  }
  app_hooks.cal_init();
  wt_register_generator();
  app_init_image_audio();
  printk("sys_status.pref->volume\t= %d ", user_pref.u8(PREF_VOLUME));
  app_set_volume(user_pref.u8(PREF_VOLUME));
  dly_tsk(50);
  app_hooks.beep(0);
  // The panel is powered only after the picture has been opened, and only when neither external
  // output is plugged in.
  if (!sys_status.hdmi_plugin_flag && !sys_status.cs_plugin_flag) {
    if (app_hooks.boot_picture() == 0) {
      printk("AMP_play_open--app_init");
      dly_tsk(100);
      drive(GPIO_PANEL_POWER, true);
      dly_tsk(1000);
    } else {
      printk("boot picture %s: not shown", APP_BOOT_PICTURE);
    }
  }
  app_timer_init();
  // The root has to be current before the switch below, since it is what remains when no
  // application is found.
  app_cur_id = 0;
  app_player_reset_matrix(1, 1, 1);
  int boot_app;
  // Mode 5 is handled here because app_get_boot_app refuses modes above 4.
  if (user_pref.u8(PREF_START_MODE) == 5) {
    boot_app = APP_DZSCAN;
  } else if (usb_cable()) {
    user_pref.set16(PREF_POWER_SOURCE, 1);
    boot_app = app_get_boot_app();
  } else {
    user_pref.set16(PREF_POWER_SOURCE, 2);
    // The cable is read again inside app_get_boot_app, so one plugged in during this second still
    // leads to the USB menu.
    dly_tsk(1000);
    boot_app = app_get_boot_app();
  }
  if (boot_app < 0) {
    // No application for this project and input: the root stays current.
    printk("no boot application: staying in the root application");
  } else {
    app_switch(boot_app);
  }
  // This hook may be null, unlike the ones called above without a test.
  if (app_hooks.gps_init) {
    app_hooks.gps_init();
    app_gps_config();
  }
  return 0;
}

[[noreturn]] void app_main() {
  app_log_time("@@@@@@@@@@@@@@@  Vireo start to init ");
  // Done before the log leaves the console, so the check's messages can still be seen there.
  if (adc_window()) app_morph_check();
  // From here the log goes to its ring only: the console is the shell's.
  printk_rtos_off();
  app_table_init();
  app_loop_reset();
  app_init();
  AMP_gobj_set_language(user_pref.u8(PREF_LANGUAGE));
  app_log_time("@@@@@@@@@@@@@@@@@@@@  Vireo boot DSP ");
  AMP_gobj_update();
  app_dcf_type_config();
  img_test_app = {AMP_config, AMP_rec_set_pair123b};
  cmd_register("app", app_test_target);
  app_log_time("@@@@@@@@@@@@@@@  Vireo start to handle messages ");
  app_init_loop_ready();
  drive(GPIO_USB_LED, usb_cable());
  for (;;) app_loop_pass();
}
