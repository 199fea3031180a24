/*
 * Joins the applications to the framework that runs them. apps_link fills the hook tables with
 * functions from the application modules, using the small adapters above it where a hook's
 * signature or arguments differ, and stores apps_install as the table installer. apps_install
 * clears the shared recording status and then lets each application install itself. The hooks have
 * to be linked before the framework calls through them, and the installer runs only when it is
 * called through app_table_install.
 */
#include "apps/apps.h"

#include "apps/app_cal.h"
#include "apps/app_dcf.h"
#include "apps/app_firmfl.h"
#include "apps/app_menu.h"
#include "apps/app_mpopup.h"
#include "apps/app_msel.h"
#include "apps/app_poweroff.h"
#include "apps/app_enc.h"
#include "apps/app_status.h"
#include "apps/app_dzscan.h"
#include "apps/app_jack.h"
#include "apps/app_mode_pages.h"
#include "apps/app_usb.h"
#include "apps/app_webcam.h"
#include "apps/app_usb_menu.h"
#include "apps/app_vinsrc.h"
#include "apps/app_vout.h"
#include "apps/app_zoom.h"
#include "apps/app_stamp.h"
#include "apps/gps.h"
#include "apps/pick_edit.h"
#include "apps/gsensor.h"
#include "apps/rec_car.h"
#include "apps/rec_linein.h"
#include "apps/rec_video.h"
#include "apps/file_list.h"
#include "apps/pb_multi.h"
#include "apps/pb_plist.h"
#include "apps/pb_sound.h"
#include "apps/photo_capturer.h"
#include "apps/thumb.h"
#include "image/img_dzscan.h"
#include "ov2710.h"
#include "vdev.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_boot.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"

app_rec_status_t app_rec_status;

namespace {

// The configuration's step once the preferences are in and the DSP is up: the output modes of
// the TV system and the device the plugs give, then the naming set and the container.
int boot_config(int set) {
  app_vout_mode_table_init();
  app_vout_device_update();
  return app_dcf_install_set(set);
}

// The start-up's picture on the current output through the photo player; the open's result.
int boot_picture() {
  app_set_vout_mode(app_select_vout_mode(app_vout.req));
  // Without the photo decoder the answer is -1, though the output mode has already been set by
  // then.
  if (!app_photo_decoder_up()) return -1;
  AMP_config(STM_PLAY, STM_WAIT | STM_PHOTO_PLYR);
  return AMP_play_open_a(APP_BOOT_PICTURE, 0);
}

int device_update() {
  app_vout_device_update();
  return 0;
}
uint8_t rec_mode() { return app_select_vout_mode(app_get_rec_vout_mode()); }
// Goes by the mode requested in app_vout, where rec_mode goes by the recording's own; both pass
// through app_select_vout_mode.
uint8_t remembered_mode() { return app_select_vout_mode(app_vout.req); }
int gps_onoff(int on) {
  if (on) up500_start();
  else up500_stop();
  return 0;
}
// The car recorder's hook takes a function without a result, so this drops gps_onoff's constant 0.
void gps_onoff_void(int on) { gps_onoff(on); }

// The photo size the photo-size preference chooses in the sensor source's size table.
int photo_size(uint32_t, uint32_t* w, uint32_t* h) {
  const auto* t = static_cast<const app_vin_size*>(vinsrc_sensor_get_size_table());
  const uint32_t index = app_vin_photo_index();
  // Without a table the caller's width and height stay untouched, so they must not be used after a
  // -1.
  if (!t) return -1;
  *w = t[index].width;
  *h = t[index].height;
  return 0;
}
int sensor_seq(uint32_t mode, uint32_t) { return sensor_init(mode); }
int vout_on(int on) { return on ? app_vout_enable(1) : app_vout_disable(1); }
int encode_format() {
  return app_set_video_encode_format(sys_status.vin_mode, 0, app_get_video_res());
}
int apply_res() {
  const uint32_t res = app_get_video_res();
  return app_apply_video_resolution(res, res);
}
uint8_t res_limit_flag() { return app_vout.res_limit; }
// The frame-rate code of the recording's encode format, which the night scene's slow shutter
// follows.
uint32_t enc_fps_code() {
  enc_format_t f{};
  const int index = app_get_enc_format_index(app_get_video_res());
  // 0 stands for no code: it is returned both when the resolution has no format index and when the
  // format lookup fails.
  return index >= 0 && app_get_enc_format(index, &f) == 0 ? f.rate_code : 0;
}

}  // namespace

void apps_install() {
  // Cleared before the installers run, so a value that one of them puts into the status is not
  // wiped.
  app_rec_status = {};
  app_usb_menu_install();
  app_usb_install();
  app_webcam_install();
  app_jack_install();
  app_dzscan_install();
  app_mode_pages_install();
  app_firmfl_install();
  app_poweroff_install();
  rec_car_install();
  rec_dsc_video_install();
  rec_dv_video_install();
  photo_capturer_install();
  rec_linein_install(), rec_sound_install();
  rec_video_car_seams();
  app_stamp_install();
  app_msel_install();
  app_menu_install();
  // Set after rec_car_install and rec_video_car_seams, so it replaces whatever they may have left
  // in this slot; placed ahead of them it could be lost.
  rec_car_seams.dzoom_on_key = rec_car_zoom_key;
  app_thumb_install();
  pb_video_install();
  pb_image_install();
  pb_sound_install();
  file_list_install();
  pb_multi_install();
  pb_plist_install();
  app_splash_install();
  app_vio_install();
  app_mpopup_install();
  pick_edit_install();
}

void apps_link() {
  app_table_install = apps_install;
  app_boot_hooks.install_dcf_set = boot_config;
  app_output_hooks.set_mode = app_set_vout_mode;
  app_output_hooks.res_limit = app_vout_set_res_limit_flag;
  app_output_hooks.rec_mode = rec_mode;
  app_output_hooks.fixed_mode = remembered_mode;
  app_output_hooks.select_device = device_update;
  // Can hold its caller for about 363 ms, the bounded wait in app_check_dzoom_stop, and answers -1
  // if the zoom is still running.
  app_output_hooks.dzoom_stop = app_check_dzoom_stop;
  img_dzscan_hooks.config = AMP_config;
  app_output_hooks.zoom_bar = app_zoom_bar_update;
  app_output_hooks.gps = gps_onoff;
  app_hooks.gps_init = gps_up500_init;
  app_hooks.boot_picture = boot_picture;
  app_cal_link();
  rec_car_hooks.gsensor_start = gsensor_detect_start;
  rec_car_hooks.gsensor_stop = gsensor_detect_stop;
  rec_car_hooks.gsensor_log_open = gsensor_log_start;
  rec_car_hooks.gsensor_log_close = gsensor_log_stop;
  rec_car_hooks.gps_onoff = gps_onoff_void;
  app_output_hooks.sensor_init = sensor_seq;
  app_output_hooks.vout_enable = vout_on;
  app_output_hooks.encode_format = encode_format;
  app_output_hooks.rec_windows = app_rec_update_windows;
  app_output_hooks.update_sensor_mode = app_update_sensor_mode;
  app_output_hooks.apply_video_res = apply_res;
  app_output_hooks.res_limit_flag = res_limit_flag;
  app_hooks.vin_sources = app_vinsrc_register;
  app_service_hooks.photo_size = photo_size;
  app_service_hooks.sensor_lists_check = app_vin_sensor_lists_check;
  app_setting_hooks.enc_fps_code = enc_fps_code;
}
