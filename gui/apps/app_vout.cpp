#include "apps/app_vout.h"

#include "appfw/amp_gfx.h"
#include "apps/app_dcf.h"
#include "apps/app_enc.h"
#include "apps/app_stamp.h"
#include "apps/app_status.h"
#include "apps/app_vinsrc.h"
#include "apps/app_zoom.h"
#include "mw/display.h"
#include "mw/rec_av.h"
#include "printk.h"
#include "rct.h"
#include "vdev.h"
#include "vireo/amp_rec.h"
#include "vireo/app_boot.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"

namespace {

enum : uint16_t {
  P_FACE_DETECT = 0x4A,
  P_VIDEO_RES_SAVED = 0x8C,  // 32-bit
};

constexpr uint8_t NO_OVERRIDE = 0xFF;
constexpr uint32_t SLOW_CORE_HZ = 180000000;

// Output-mode words of the mode table: 13 to 18 the slots A to E and the TV default, 19 the LCD
// mode, 20 the second LCD mode, 21 its parameter.
constexpr int MODE_SLOTS = 13;
constexpr int MODE_LCD = 19;

int config_vout(uint32_t dev, uint32_t mode, uint32_t scan, uint32_t tv_kind) {
  const int rc = AMP_display_config_vout(0, dev, mode, scan | tv_kind << 8);
  // The GUI's OSD takes the new output's size (its layout scaled into it).
  if (rc >= 0) AMP_gobj_reselect_layout(0);
  return rc;
}
int fd_restart() { return app_fd_start(3); }
int card_state_show() { return 0; }

constexpr uint8_t RES_CLASS[REC_RES_COUNT] = {0, 8, 8, 8, 1, 7, 7, 7, 6, 6, 4, 4, 2, 5, 5,
                                              3, 1, 8, 8, 7, 7, 6, 4, 4, 2, 2, 1, 1, 1};

bool supported(uint8_t mode) {
  return mode < 32 && (app_vout.hdmi_mask & (uint32_t{1} << mode)) != 0;
}

bool sensor_mode() { return app_vin_is_sensor(sys_status.vin_mode); }

// The four window records: 0 and 1 the main ones, 2 and 3 the secondary ones.
d1_rect_t windows[4] = {};

int push_windows(int first, int last) {
  int rc = 0;
  for (int i = first; i <= last; ++i) {
    const d1_vout_key_t key{i % 2 ? D1_DEV_TV : D1_DEV_LCD, D1_DEV_ANY, 0, 0};
    if (AMP_display_update_win(&key) < 0) rc = -1;
  }
  return rc;
}

}  // namespace

app_vout_modes_t app_vout_modes = {0, 3, 12, 1, 2, 5, 38, 34, 1, 0};
app_vout_state_t app_vout = {VOUT_LCD, 0, 0xFFFFFFFF, 0, 0, 0, 0, NO_OVERRIDE};
app_vout_hooks_t app_vout_hooks = {config_vout, fd_restart, card_state_show,
                                   app_audio_output_select};

uint8_t app_vout_res_class(uint32_t res) { return res < REC_RES_COUNT ? RES_CLASS[res] : 0; }

void app_vout_mode_table_init() {
  app_mode_table_fill(user_pref.u8(PREF_VIDEO_SYSTEM), user_pref.u8(PREF_TV_TYPE));
  const auto w = [](int i) { return static_cast<uint8_t>(app_mode_table[static_cast<size_t>(i)]); };
  app_vout_modes = {
      w(MODE_SLOTS),     w(MODE_SLOTS + 1), w(MODE_SLOTS + 2), w(MODE_SLOTS + 3), w(MODE_SLOTS + 4),
      w(MODE_SLOTS + 5), w(MODE_LCD),       w(MODE_LCD + 1),   w(MODE_LCD + 2),   0};
  if (user_pref.u8(PREF_TV_TYPE) == 1) {
    const uint8_t start = user_pref.u8(PREF_START_MODE);
    if (start != 2 && start != 3 && !app_rec_status.usb_busy) app_set_rec_windows();
  }
}

void app_vout_device_update() {
  switch (app_select_vout_device()) {
    case VOUT_DEV_HDMI:
      app_vout.dev = VOUT_HDMI;
      app_vout.hdmi_mask = app_hdmi_sink().mask;
      break;
    case VOUT_DEV_JACK3:
    case VOUT_DEV_AV: app_vout.dev = VOUT_TV; break;
    case VOUT_DEV_PANEL: app_vout.dev = VOUT_LCD; break;
    default: app_vout.dev = VOUT_NONE; break;
  }
}

uint8_t app_get_rec_vout_mode() {
  const app_vout_modes_t& m = app_vout_modes;
  const uint32_t vin = sys_status.vin_mode;
  if (vin == 11 || vin == 12) return m.tv_default;
  switch (app_get_video_res()) {
    case 1:
    case 5:
    case 17: return m.a;
    case 2:
    case 6: return m.c;
    case 3:
    case 7:
    case 19: return m.b;
    case 8:
    case 9: return m.d;
    case 10:
    case 21:
    case 22: return m.e;
    case 24: return vin == 100 || vin == 116 ? m.e : m.tv_default;
    case 0:
    case 4:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 18:
    case 20:
    case 23:
    case 26:
    case 27:
    case 28: return m.tv_default;
    default: break;
  }
  switch (vin) {
    case 1:
    case 2:
    case 6:
    case 7: return m.a;
    case 3:
    case 4:
    case 8: return m.d;
    default: return m.tv_default;
  }
}

uint8_t app_select_vout_mode(uint8_t req) {
  const app_vout_modes_t& m = app_vout_modes;
  app_vout_state_t& s = app_vout;
  switch (s.dev) {
    case VOUT_LCD: return m.lcd;
    case VOUT_TV: {
      const uint8_t r = req == m.a || req == m.c ? m.b : req;
      if (s.tv_kind == 0) {
        s.scan = 1;
        return m.tv_default;
      }
      s.scan = r != m.tv_default ? 2 : 1;
      return r;
    }
    case VOUT_HDMI: {
      uint8_t r = req;
      if (r == m.a) r = m.b;
      if (r == m.c && !supported(m.c)) r = m.b;
      // Step down through the modes the sink does not support.
      if (r == m.b && !supported(r)) r = m.d;
      if (r == m.d && !supported(r)) r = m.e;
      if (r == m.e && !supported(r)) r = m.tv_default;
      // A sink without the mode the step-down ends at gets the nearest one it does list, the
      // smaller pictures first: a mode the sink never offered shows nothing it can be sure of.
      for (const uint8_t k : {m.e, m.d, m.b, m.c})
        if (!supported(r) && supported(k)) r = k;
      if (!supported(r)) {
        printk("HDMI capability does not meet requirement, use LCD");
        return m.lcd;
      }
      s.scan = r != m.tv_default ? 2 : 1;
      return r;
    }
    default: return req;
  }
}

void app_vout_set_res_limit_flag(uint8_t mode) {
  const app_vout_modes_t& m = app_vout_modes;
  app_vout_state_t& s = app_vout;
  if (mode != m.lcd && mode != m.tv_default && mode != m.e) {
    s.res_limit = 0;
    return;
  }
  if (s.dev == VOUT_HDMI || (s.dev == VOUT_TV && s.tv_kind == 1)) {
    const uint32_t res = app_get_video_res();
    s.res_limit = res >= 1 && res <= 9 ? 0 : 1;
  } else {
    s.res_limit = 1;
  }
}

int app_set_vout_mode(uint8_t mode) {
  app_vout_state_t& s = app_vout;
  const app_vout_modes_t& m = app_vout_modes;
  // One configuration per change: the same mode on the same output is left as it is.
  if (s.applied && mode == s.last_mode && s.dev == s.last_dev && s.scan == s.last_scan &&
      s.tv_kind == s.last_tv_kind)
    return 0;
  s.req = mode;
  const uint8_t want = s.override_mode != NO_OVERRIDE ? s.override_mode : mode;
  if (sensor_mode() && user_pref.u8(P_FACE_DETECT)) app_fd_stop();
  s.mode = want;
  // The panel knows its own modes only: a movie's or a picture's TV mode asked while the panel
  // is the output (a monitor just pulled, or none plugged) is shown in the panel's mode. Asked
  // of the panel as it stands, the display refuses it and falls back to the output it had, which
  // after a pull is the monitor no longer there.
  const bool lcd = want == m.lcd || want == m.lcd2 || s.dev == VOUT_LCD;
  const uint8_t dev = lcd ? uint8_t{VOUT_LCD} : s.dev;
  if (!app_get_busy_app()) app_check_dzoom_stop();
  s.applied = 1;
  s.last_mode = mode;
  s.last_dev = s.dev;
  s.last_scan = s.scan;
  s.last_tv_kind = s.tv_kind;
  if (dev == VOUT_NONE) return 0;
  if (lcd) {
    const uint8_t panel = want == m.lcd2 ? m.lcd2 : m.lcd;
    app_vout_hooks.config_vout(VOUT_LCD, panel, panel == m.lcd2 ? m.lcd2_param : m.lcd_param, 0);
  } else {
    app_vout_hooks.config_vout(dev, want, s.scan, s.tv_kind);
  }
  ++s.configured;
  app_vout_set_mirror();
  if (dev == VOUT_LCD) {
    // The panel's own adjustments go with every configuration of the LCD; a level of 0 leaves
    // the panel's own.
    lcd_set_flip(0, user_pref.u8(PREF_MIRROR));
    if (s.lcd_bright) lcd_set_brightness(0, s.lcd_bright);
    if (s.lcd_contrast) lcd_set_contrast(0, s.lcd_contrast);
    if (s.lcd_color) lcd_set_color_balance(0, s.lcd_color);
  }
  s.gui_layout = dev == VOUT_LCD ? 1 : 0;
  return 0;
}

int app_vout_enable(uint32_t ch) {
  if (app_vout.dev == VOUT_NONE) return 0;
  return AMP_display_vout_on(ch);
}

int app_vout_disable(uint32_t ch) { return AMP_display_vout_off(ch); }

int app_vout_set_mirror() {
  const app_vout_state_t& s = app_vout;
  // The picture mirror of the preference, or the mirror setting (1 always, 2 on the LCD only):
  // the display mirrors horizontally.
  const bool on =
      user_pref.u8(PREF_MIRROR) || s.mirror[0] == 1 || (s.mirror[0] == 2 && s.dev == VOUT_LCD);
  return AMP_display_set_mirror(on ? 2 : 0);
}

int app_rec_update_windows() {
  if (sensor_mode()) return push_windows(0, 3);
  if (app_get_video_res() == 24) return 0;
  return push_windows(2, 3);
}

bool app_rec_window_row(uint32_t res, app_win_rect* first, app_win_rect* second) {
  const bool pal = user_pref.u8(PREF_VIDEO_SYSTEM) == 1;
  const uint32_t vin = sys_status.vin_mode;
  app_win_rect a{}, b{};
  switch (res) {
    case 13:
    case 14: a = {0, 0, 720, 480}, b = {0, 48, 720, 480}; break;
    case 15: a = {40, 0, 640, 480}, b = {40, 48, 640, 480}; break;
    case 12:
    case 24: a = {52, 120, 608, 240}, b = {52, 144, 608, 288}; break;
    case 16:
    case 26:
    case 27:
    case 28: a = {72, 120, 576, 240}, b = {72, 168, 576, 240}; break;
    case 22:
    case 23: {
      const bool pal_input =
          pal && (vin == 103 || vin == 104 || vin == 107 || vin == 111 || vin == 112 || vin == 115);
      a = {0, 0, 720, 480};
      b = {0, static_cast<uint16_t>(pal_input ? 48 : 49), 720, 480};
      break;
    }
    default: return false;
  }
  if (first) *first = a;
  if (second) *second = b;
  return true;
}

int app_set_rec_windows() {
  app_win_rect a{}, b{};
  if (app_rec_window_row(app_get_video_res(), &a, &b)) {
    windows[0] = windows[1] = {a.x, a.y, a.w, a.h};
    windows[2] = windows[3] = {b.x, b.y, b.w, b.h};
    for (int i = 0; i < 4; ++i) {
      const d1_vout_key_t key{i % 2 ? D1_DEV_TV : D1_DEV_LCD, D1_DEV_ANY, 0, 0};
      AMP_display_set_win(&key, 1, &windows[i]);
    }
  }
  return app_rec_update_windows();
}

int app_apply_video_resolution(uint32_t old_res, uint32_t new_res) {
  const uint8_t oc = app_vout_res_class(old_res), nc = app_vout_res_class(new_res);
  app_vout_disable(0);
  const auto scene = [] {
    user_pref.set8(PREF_SCENE, 1);
    app_set_ae_scene();
  };
  if (oc >= 6 || nc >= 6) {
    app_set_vout_mode(app_vout_modes.tv_default);
    app_setup_video_input(0);
    scene();
  } else if (nc < oc) {
    app_set_rec_windows();
    app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
    app_setup_video_input(0);
    scene();
  } else {
    app_setup_video_input(0);
    scene();
    app_set_rec_windows();
  }
  const uint8_t mode = app_select_vout_mode(app_get_rec_vout_mode());
  app_vout_set_res_limit_flag(mode);
  app_set_vout_mode(mode);
  if (oc == 6 && nc == 1) app_set_rec_windows();
  if (app_vout.dev != VOUT_NONE) app_vout_enable(0);
  return 0;
}

uint8_t app_get_play_vout_mode(uint32_t width, int progressive, uint32_t fps) {
  const app_vout_modes_t& m = app_vout_modes;
  switch (width) {
    case 848: return progressive && rct_get_core_freq() <= SLOW_CORE_HZ ? m.e : m.d;
    case 320:
    case 352:
    case 640:
    case 720: return progressive ? m.e : m.tv_default;
    case 1280: return m.d;
    case 1440:
    case 1920:
      if (!progressive) return m.b;
      return fps < 31 ? m.c : m.a;
    default: return app_vout.mode;
  }
}

uint8_t app_get_vout_mode_720p() { return app_vout_modes.d; }

int app_set_lcd_window_by_aspect(int aspect) {
  uint16_t h = 240;
  if (aspect == 2) h = 192;
  else if (aspect == 3) h = 224;
  d1_rect_t r{0, 0, 320, h};
  const d1_vout_key_t key{D1_DEV_LCD, D1_DEV_ANY, 0, 0};
  AMP_display_set_win(&key, 1, &r);
  if (aspect != 0 || !app_vin_is_sensor(sys_status.vin_mode)) return 0;
  // A window from the sensor's mode is a recorder's: the sensor's size table entries are the
  // recorder's still records, and the photo size chosen is the still's main size, which the
  // image pipeline reads out at as well. The stamp lays itself out on the same entry.
  const auto* t = static_cast<const app_vin_size*>(vinsrc_sensor_get_size_table());
  if (!t) return -1;
  const uint32_t i = app_vin_photo_index();
  stamp_status.still_size_idx = i;
  const app_vin_size& e = t[i];
  const rec_encoder_config_arg still{static_cast<uint8_t>(e.kind), e.width, e.height, e.kind2,
                                     static_cast<uint8_t>(e.fps), 0};
  return AMP_rec_set_encoder_config(&still);
}

int rec_car_plug(uint32_t msg) {
  switch (msg) {
    case 0x00120000:
      user_pref.set32(P_VIDEO_RES_SAVED, app_get_video_res());
      app_set_ae_scene();
      app_switch(APP_LINEIN_RECORDER);
      return 0;
    case 0x00120001:
      user_pref.set32(PREF_VIDEO_RES, user_pref.u32(P_VIDEO_RES_SAVED));
      if (sys_status.mode_changed == APP_LINEIN_RECORDER) sys_status.mode_changed = 0;
      return 0;
    default: break;
  }
  if (msg == 0x0012000A || msg == 0x0012000E) {
    // A TV or HDMI picture is shown the right way round.
    app_vout.mirror[0] = 0;
    app_vout_set_mirror();
  }
  app_vout_hooks.audio_output_select();
  app_vout_device_update();
  const uint8_t mode = app_select_vout_mode(app_get_rec_vout_mode());
  app_vout_set_res_limit_flag(mode);
  app_set_vout_mode(mode);
  if (app_cur_id == APP_CAR_RECORDER) app_vout_hooks.card_state_show();
  if (app_rec_status.rec_state == REC_STATE_LIVE || app_rec_status.rec_state == REC_STATE_RECORD)
    app_vout_hooks.fd_restart();
  return 0;
}
