// The output and panel services: the output mode applied after a device choice, the panel's
// mirror and flip by how it is mounted, GPS by its preference and the status icon.

#include "appfw/amp_gfx.h"
#include "key_input.h"
#include "printk.h"
#include "vdev.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"

namespace {

int refuse_mode(uint8_t) { return -1; }
void no_limit(uint8_t) {}
uint8_t no_mode() { return 0; }
int no_op() { return -1; }
int no_gps(int) { return -1; }
int no_sensor(uint32_t, uint32_t) { return -1; }
int no_vout(int) { return -1; }
uint8_t no_limit_flag() { return 0; }

constexpr uint32_t FIXED_SENSOR_MODE = 8;
constexpr uint32_t DISPLAY_NOTIFY_SWITCH = 2;

constexpr uint32_t GOBJ_ZOOM_A = 0x88, GOBJ_ZOOM_B = 0x89, GOBJ_STATUS_ICON = 0x18A;
constexpr uint32_t MIRROR_HORIZONTAL = 2;

bool started(int id) {
  const APP_DESC* a = id >= 0 && id < APP_IDS ? app_table[id] : nullptr;
  return a && (a->gflags & APP_STARTED);
}

}  // namespace

// Filled by position: several neighbours share a signature, so a swapped pair would still compile.
app_output_hooks_t app_output_hooks = {
    refuse_mode, no_limit, no_mode, no_mode, no_op, no_op, no_op,        no_gps,
    no_sensor,   no_vout,  no_op,   no_op,   no_op, no_op, no_limit_flag};

// Returns what set_mode answers. The mirror step below runs even when the mode was refused.
int app_vout_apply(uint8_t mode) {
  app_output_hooks.dzoom_stop();
  app_output_hooks.res_limit(mode);
  const int rc = app_output_hooks.set_mode(mode);
  app_output_hooks.zoom_bar();
  // Comes after zoom_bar, so whatever that hook left in the two zoom objects is hidden.
  if (rc == 0 && sys_status.osd_mode == 1) {
    AMP_gobj_hide(GOBJ_ZOOM_A);
    AMP_gobj_hide(GOBJ_ZOOM_B);
  }
  if ((started(APP_DV_RECORDER) || started(APP_DSC_RECORDER) || started(APP_PHOTO)) &&
      sys_status.tvout_type == 0)
    AMP_display_set_mirror(user_pref.u8(PREF_MIRROR) ? MIRROR_HORIZONTAL : 0);
  return rc;
}

// The device is selected before the mode is asked for. A force of 2 counts as no force: the test
// is for exactly 1.
int app_vout_reapply(int force) {
  app_output_hooks.select_device();
  const uint8_t mode = force == 1 || sys_status.fixed_vout == 1 ? app_output_hooks.fixed_mode()
                                                                : app_output_hooks.rec_mode();
  return app_vout_apply(mode);
}

int app_sensor_mode_switch(uint32_t value) {
  app_output_hooks_t& h = app_output_hooks;
  const uint32_t res = user_pref.u32(PREF_VIDEO_RES);
  if (sys_status.fixed_vout == 1) {
    h.sensor_init(FIXED_SENSOR_MODE, value);
    h.vout_enable(0);
    // Resolutions 12 to 16 need the encode format and windows before set_mode, the others the
    // format after it. So 13 runs encode_format, rec_windows, set_mode, while 4 runs set_mode,
    // encode_format. The output stays disabled throughout.
    const bool small = res >= 12 && res <= 16;
    if (small) {
      h.encode_format();
      h.rec_windows();
    }
    if (h.res_limit_flag() == 0) h.set_mode(h.fixed_mode());
    if (!small) h.encode_format();
    h.vout_enable(1);
    return 0;
  }
  h.sensor_init(app_sensor_mode_of_res(res), value);
  h.vout_enable(0);
  h.update_sensor_mode();
  h.res_limit(h.rec_mode());
  h.dzoom_stop();
  h.apply_video_res();
  AMP_display_notify(DISPLAY_NOTIFY_SWITCH);
  h.vout_enable(1);
  // The same vin_mode range that app_setting.cpp takes as sensor input.
  if (sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19) app_set_eis();
  return 0;
}

// A turned or sideways panel needs the opposite flip: mirror 1 gives 1 when upright but 0 when
// turned. Any other mount is left alone.
int app_lcd_apply_mirror() {
  const bool mirror = user_pref.u8(PREF_MIRROR) == 1;
  switch (sys_status.panel_mount) {
    case PANEL_MOUNT_UPRIGHT: return lcd_set_flip(0, mirror ? 1 : 0);
    case PANEL_MOUNT_TURNED:
    case PANEL_MOUNT_SIDEWAYS: return lcd_set_flip(0, mirror ? 0 : 1);
    default: return 0;
  }
}

// The direction keys follow the picture, so both calls must change together. Turned with on = 0
// flips the picture and swaps the keys; a flipped mount does so with on = 1.
int app_lcd_set_flip(int on) {
  switch (sys_status.panel_mount) {
    case PANEL_MOUNT_TURNED:
      lcd_set_flip(0, on ? 0 : 1);
      hmi_key_swap_dirs(on ? 0 : 1);
      return 0;
    case PANEL_MOUNT_SIDEWAYS:
      lcd_set_flip(0, on ? 0 : 1);
      // A quarter turn one way with the picture upright, the other way with it flipped.
      hmi_key_rotate(on ? 1 : 0);
      hmi_key_rotate_back(on ? 0 : 1);
      return 0;
    case PANEL_MOUNT_FLIPPED:
      lcd_set_flip(0, on ? 1 : 0);
      hmi_key_swap_dirs(on ? 1 : 0);
      return 0;
    default: return 0;
  }
}

int app_gps_config() { return app_output_hooks.gps(user_pref.u8(PREF_GPS) ? 1 : 0); }

// The wish is stored even when the current application does not show the icon.
int app_set_status_icon(int on) {
  sys_status.status_icon_on = static_cast<uint8_t>(on);
  if (on && (app_cur_id == APP_CAR_RECORDER || app_cur_id == APP_PHOTO))
    return AMP_gobj_show(GOBJ_STATUS_ICON);
  return AMP_gobj_hide(GOBJ_STATUS_ICON);
}
