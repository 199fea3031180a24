// The still camera's photo application: live view on the photo pipe, the photo preview on the
// half press, one picture or a burst on the full press (REC takes the same picture), the
// self-timer, the flash mode on DOWN, the digital zoom on the zoom keys and on L and R, the
// face-detection shot, and the remaining pictures on the panel. Every error of a capture ends the
// burst and brings the pipe back to its live view.
#include "apps/photo_capturer.h"

#include <cstdio>

#include "appfw/amp_gfx.h"
#include "apps/app_dcf.h"
#include "apps/app_enc.h"
#include "apps/app_menu.h"
#include "apps/app_stamp.h"
#include "apps/app_status.h"
#include "apps/app_vout.h"
#include "apps/app_zoom.h"
#include "apps/rec_car.h"
#include "apps/rec_video.h"
#include "hmi.h"
#include "kernel.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/app_card.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

// Runs still capture as a state machine on the descriptor's gflags and app_flags, driven by
// messages that arrive at photo_capturer_on_message. A half press arms a photo, a full press turns
// the armed photo into a capture, and the middleware's later events bring the application back to
// idle. The end of the burst and the return of the live view may arrive in either order, and the
// busy flags fall only once both are in. Keys, timers and plug events test these flags first, so a
// new path must set and clear them in the same way.
photo_capturer_t photo_capturer;

namespace {

// A release code is its press code with 0xA000 added in the low half: 0xFFFE0002 for L gives
// 0xFFFEA002 for L up.
constexpr uint32_t KEY_DOWN = 0xFFFE0001, KEY_L = 0xFFFE0002, KEY_R = 0xFFFE0003,
                   KEY_L_UP = 0xFFFEA002, KEY_R_UP = 0xFFFEA003, KEY_REC = 0xFFFE000C,
                   KEY_SNAP1 = 0xFFFE000D, KEY_SNAP2 = 0xFFFE000E, KEY_SNAP1_UP = 0xFFFEA00D,
                   KEY_MENU = 0xFFFE0010, KEY_RETURN = 0xFFFE001C, KEY_FD_SHOT = 0xFFFE0042;
constexpr uint32_t OBJ_PICS_Q3 = 8, OBJ_REMAIN = 9, OBJ_FD = 0x12, OBJ_FLASH = 0x18,
                   OBJ_ICON = 0x1F, OBJ_CAPTURING = 0x189;
constexpr uint32_t STR_REMAIN = 0x3E3;
constexpr uint32_t ICON_READY = 0x70, ICON_CAPTURING = 0x71;
constexpr uint32_t PIPE = STM_PIPE_PHOTO;
constexpr uint16_t P_FACE = 0x4A, P_DATE_DISPLAY = 0x5E, P_USB_MODE = 0x4E, P_DZOOM = 0x65,
                   P_LCD_FLIP = 0xB3;
// The flash mode's icons: off, auto, on.
constexpr uint32_t FLASH_BMP[3] = {0x80, 0x7F, 0x7E};

photo_capturer_t& pc() { return photo_capturer; }
APP_DESC& self() { return photo_capturer.desc; }

void beep(int n) {
  if (app_hooks.beep) app_hooks.beep(n);
}
// False until the first preview_reached() sets APP_READY; the shutter, the zoom keys and the plug
// handling all wait for it.
bool ready() { return self().gflags & APP_READY; }
// True from the moment capture() starts the pipe until burst_end() or preview_reached() clears the
// flag. APP_BUSY alone also covers the half press, so it does not say that pictures are being
// taken.
bool capturing() { return self().gflags & APP_BUSY_CARD; }
bool sensor_input() { return sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19; }
uint8_t burst() { return user_pref.u8(PREF_BRACKETING); }
// The lens reports capability bit 4 (none on this board: a fixed lens).
bool lens_cap4() { return false; }
// Keeps the low 32 bits of the system time, so the value wraps. Differences stay right across one
// wrap as long as they are taken in uint32_t.
uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<uint32_t>(t.ltime);
}

void preview() { AMP_config(STM_REC_PREVIEW, PIPE); }
// With a burst selected the pipe word carries bit 0x8, the same low bit that capture() sets in its
// flags for a burst.
void photo_preview() { AMP_config(STM_REC_STILL_PREP, burst() ? PIPE | 0x8 : PIPE); }

void icon(uint32_t bmp) {
  AMP_gobj_set_bmp(OBJ_ICON, bmp);
  AMP_gobj_show(OBJ_ICON);
}
void flash_icon() {
  const uint8_t v = user_pref.u8(PREF_LIGHT);
  // The preference is checked before it indexes the three-entry table; a stored value of 3 or more
  // gets bitmap 0x9D instead of reading past the end.
  AMP_gobj_set_bmp(OBJ_FLASH, v < 3 ? FLASH_BMP[v] : 0x9D);
  AMP_gobj_show(OBJ_FLASH);
}
void indicators() {
  icon(capturing() ? ICON_CAPTURING : ICON_READY);
  flash_icon();
  if (!capturing()) AMP_gobj_hide(OBJ_CAPTURING);
}

// Safe to call with no self-timer set, since it returns at once. card_changed() and
// photo_capturer_stop() rely on that and call it without testing the flags.
void selftimer_disarm() {
  APP_DESC& a = self();
  if (!(a.app_flags & (RV_ST_ARMED | RV_ST_RUNNING))) return;
  // Read before the next statement clears RV_ST_RUNNING; afterwards a countdown could not be told
  // from a timer that was only armed.
  const bool running = a.app_flags & RV_ST_RUNNING;
  a.app_flags &= ~(RV_ST_ARMED | RV_ST_RUNNING | RV_ST_FIRED);
  app_timer_unregister(TIMER_1HZ, photo_capturer_selftimer_tick);
  if (running && (a.app_flags & RV_PHOTO)) {
    a.gflags |= APP_BUSY;
    preview();
  }
}

// The end of a burst: the pictures are written, or an error cut them short.
void burst_end() {
  // RV_PHOTO still set means the live view has not come back yet. The busy flags then stay up and
  // preview_reached() clears them, which it can do because RV_MULTI is gone by then. If the live
  // view came first, RV_PHOTO is already clear and they are released here.
  APP_DESC& a = self();
  a.app_flags &= ~RV_MULTI;
  if (!(a.app_flags & RV_PHOTO)) a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
  photo_capturer_gui(3);
  app_do_blocked();
}

// An error while the pipe captures: the burst ends and the pipe goes back to its live view.
void capture_error(int status) {
  beep(4);
  // When idle only the beep and the message remain. In a capture burst_end() clears RV_MULTI
  // before the preview is requested, so the preview_reached() that follows finds no burst pending
  // and frees the application.
  if (self().gflags & APP_BUSY) {
    if (self().app_flags & RV_MULTI) burst_end();
    preview();
  }
  // A status of 0 means no message from here, for a caller that shows its own.
  if (status) gui_status_msg_show(status, 1);
}

// ---- the shutter ----

int snap1() {
  APP_DESC& a = self();
  if (sys_status.boot_stage != 2) return 0;
  if (a.child) a.switch_op(a.id);
  // A photo already armed or a countdown in progress makes a second half press do nothing, so the
  // state is never armed twice.
  if (!ready() || (a.gflags & APP_BUSY) || (a.app_flags & (RV_ARMED | RV_ST_RUNNING)) ||
      !sensor_input())
    return 0;
  switch (app_check_record_ready(0)) {
    case 0:
      a.app_flags |= RV_PHOTO | RV_ARMED;
      // With the self-timer set the photo is armed, but APP_BUSY and the photo preview are left
      // out; they come later, from a cancelled countdown or from capture() itself.
      if (!(a.app_flags & RV_ST_ARMED)) {
        a.gflags |= APP_BUSY;
        photo_preview();
      }
      return 0;
    case -4:
      beep(4);
      gui_status_msg_show(8, 1);
      preview();
      return 0;
    default: return 0;
  }
}

// Has an effect only while the photo is armed. capture() clears RV_ARMED, so letting go of the key
// after a full press cannot drop a picture being taken, and a running countdown survives the
// release too.
int snap1_release() {
  APP_DESC& a = self();
  if (!(a.app_flags & RV_ARMED) || (a.app_flags & RV_ST_RUNNING)) return 0;
  // Let go before the full press: the armed photo is dropped.
  if (!capturing()) a.gflags &= ~APP_BUSY;
  a.app_flags &= ~(RV_ARMED | RV_PHOTO);
  preview();
  return 0;
}


// The capture of the armed photo: one picture, or a burst.
int capture(bool single) {
  APP_DESC& a = self();
  // A single shot ignores the burst setting, both in this count and in the pipe flags further
  // down.
  const uint32_t n = single ? 1 : rec_video_pictures_to_take();
  // At quality 3 the whole burst must fit or none of it is taken: three pictures asked for with
  // two left is refused, while two with two left goes ahead.
  if (user_pref.u8(PREF_PHOTO_QUALITY) == 3 && n > user_pref.u32(PREF_PICS_FIT)) {
    beep(4);
    gui_status_msg_show(9, 1);
    // Nothing is taken: the armed photo is dropped, or the application would stay busy.
    a.gflags &= ~APP_BUSY;
    a.app_flags &= ~(RV_ARMED | RV_PHOTO);
    preview();
    return 0;
  }
  app_set_lcd_window_by_aspect(0);
  // How many pictures the pipe takes, and the rate of a burst's pictures.
  rec_pair_arg count{n, 10};
  // The pair is passed as the address of a local, so it is valid only until this function returns.
  AMP_rec_set_interval_rate(reinterpret_cast<uintptr_t>(&count));
  AMP_rec_set_still_buffers(n);
  // The digital zoom and the face detector are stopped before the pipe is told to capture.
  rec_dzoom_wait_stop();
  app_fd_stop();
  if (user_pref.u8(PREF_STAMP)) {
    app_stamp_reset_photo();
    // Set before app_stamp_date_time() is called, so that the relayout request is already in place
    // when the stamp is made.
    stamp_status.stamp_relayout = 1;
    app_stamp_date_time(2);
  } else if (sys_status.stamp_debug || sys_status.stamp_logo) {
    app_stamp_reset_photo();
  }
  // Both flags go up together because each is cleared by a different event: RV_MULTI by the end of
  // the burst, RV_PHOTO by the return of the live view.
  a.app_flags |= RV_MULTI | RV_PHOTO;
  pc().st.capture_start_ms = now_ms();
  const bool one = n == 1;
  uint32_t flags;
  // lens_cap4() is constant false, so a burst gets 0x50010008 and everything else 0x50010000.
  if (!single && burst()) flags = lens_cap4() ? 0x50010019 : 0x50010008;
  else flags = one && lens_cap4() ? 0x50010011 : 0x50010000;
  a.gflags |= APP_BUSY | APP_BUSY_CARD;
  // From here preview_reached() may treat the next live view as the end of this photo; while
  // RV_ARMED is set it leaves the photo alone.
  a.app_flags &= ~RV_ARMED;
  AMP_config(STM_REC_STILL_CAPTURE, flags);
  icon(ICON_CAPTURING);
  AMP_gobj_show(OBJ_CAPTURING);
  AMP_gobj_update();
  pc().st.last_capture = 2;
  printk("photo_capturer: capture %u", static_cast<unsigned>(n));
  return 0;
}

// REC and the full press.
int snap2() {
  APP_DESC& a = self();
  if (sys_status.boot_stage != 2 || !ready()) return 0;
  if (a.child) a.switch_op(a.id);
  if (sys_status.card_wp) {
    gui_status_msg_show(7, 1);
    return 0;
  }
  // No picture left on a usable card is a full card.
  const int rc = app_check_record_ready(0);
  if (rc == -4 || (rc == 0 && user_pref.u32(PREF_PICS_FIT) == 0)) {
    beep(4);
    gui_status_msg_show(8, 1);
    return 0;
  }
  // With face setting 2 the full press takes no picture: it switches the face shot on or off and
  // returns. Switching it off also sends the half-press release, which drops a photo that was
  // armed.
  if (user_pref.u8(P_FACE) == 2) {
    if (!rec_video_sys.fd_shot_mode) {
      rec_video_sys.fd_shot_mode = 1;
      printk("face shot on");
      AMP_gobj_set_bmp(OBJ_FD, 0xE8);
      app_timer_register(TIMER_10HZ, app_fd_timer);
      if (a.app_flags & RV_ST_ARMED) selftimer_disarm();
    } else {
      rec_video_sys.fd_shot_mode = 0;
      printk("face shot off");
      AMP_gobj_set_bmp(OBJ_FD, 0xE7);
      app_timer_unregister(TIMER_10HZ, app_fd_timer);
      a.on_message(KEY_SNAP1_UP, 0, 0);
    }
    AMP_gobj_update();
    return 0;
  }
  // The first full press starts the countdown. The half press must be sent before RV_ST_RUNNING is
  // set, because snap1() refuses to arm while that flag is up.
  if ((a.app_flags & RV_ST_ARMED) && !(a.app_flags & RV_ST_RUNNING)) {
    a.on_message(KEY_SNAP1, 0, 0);
    a.app_flags |= RV_ST_RUNNING;
    pc().st.selftimer_count = 10;
    app_timer_register(TIMER_1HZ, photo_capturer_selftimer_tick);
    return 0;
  }
  // A full press during the countdown cancels it and takes nothing. RV_ARMED stays set, so the
  // next full press goes straight to capture().
  if ((a.app_flags & RV_ST_RUNNING) && !(a.app_flags & RV_ST_FIRED)) {
    a.app_flags &= ~(RV_ST_ARMED | RV_ST_RUNNING);
    app_timer_unregister(TIMER_1HZ, photo_capturer_selftimer_tick);
    a.gflags |= APP_BUSY;
    photo_preview();
    return 0;
  }
  // The tick that ended the countdown arrives here with RV_ST_FIRED set; the timer flags are
  // cleared and the photo, still armed, goes on to capture().
  if (a.app_flags & RV_ST_FIRED) a.app_flags &= ~(RV_ST_ARMED | RV_ST_RUNNING | RV_ST_FIRED);
  if (!(a.app_flags & RV_ARMED) || capturing()) {
    // The half press first: both presses go round the queue.
    if (!(a.gflags & APP_BUSY)) {
      hmi_snd_msg(KEY_SNAP1);
      hmi_snd_msg(KEY_SNAP2);
    }
    return 0;
  }
  return capture(false);
}

// The face-detection shot: the detector found its faces.
int fd_shot() {
  APP_DESC& a = self();
  if (!ready() || !rec_video_sys.fd_shot_mode) return 0;
  if (a.app_flags & RV_ST_ARMED) selftimer_disarm();
  if (sys_status.card_wp || app_check_record_ready(0) == -4) {
    gui_status_msg_show(sys_status.card_wp ? 7 : 8, 1);
    rec_video_sys.fd_shot_mode = 0;
    AMP_gobj_set_bmp(OBJ_FD, 0xE7);
    return 0;
  }
  if (capturing()) return 0;
  // An armed photo is taken as one picture whatever the burst setting says.
  if (a.app_flags & RV_ARMED) return capture(true);
  if (!(a.gflags & APP_BUSY)) {
    hmi_snd_msg(KEY_SNAP1);
    hmi_snd_msg(KEY_SNAP2);
  }
  return 0;
}

// ---- the other keys ----

int flash_step() {
  if (sys_status.boot_stage != 2 || capturing()) return 0;
  const uint8_t v = user_pref.u8(PREF_LIGHT);
  // Steps 0, 1, 2 and back to 0; a stored value above 2 also returns to 0.
  user_pref.set8(PREF_LIGHT, static_cast<uint8_t>(v >= 2 ? 0 : v + 1));
  app_flashlight_set();
  flash_icon();
  AMP_gobj_update();
  return 0;
}

void zoom_bar_draw_tick(int32_t reason) {
  if (reason == APP_TIMER_TICK) gui_dzoom_bar_draw();
}

// Handles press and release alike: appfx_dzoom() updates zoom_state, and that decides which of the
// two bar callbacks is registered. A press that starts no zoom therefore ends in the same branch
// as a release.
int zoom_lr(uint32_t msg) {
  const bool press = msg == KEY_L || msg == KEY_R;
  if (press) {
    if (sys_status.boot_stage != 2) return 0;
    printk("HMSG_USER_UP_BUTTON / HMSG_USER_DOWN_BUTTON");
  } else {
    printk("HMSG_USER_DOWN_BUTTON_CLR/HMSG_USER_UP_BUTTON_CLR");
  }
  printk("on_zoom");
  printk("start appfx_dzoom");
  appfx_dzoom(msg);
  printk("end appfx_dzoom");
  if (pc().zoom_state == 1) {
    app_timer_unregister(TIMER_4HZ, gui_dzoom_bar_tick);
    gui_dzoom_bar_draw();
    printk("sys_status.card_act =%d", sys_status.card_act);
    app_timer_register(sys_status.card_act == 3 ? TIMER_10HZ : TIMER_4HZ, zoom_bar_draw_tick);
  } else {
    // The draw callback is removed from both rates, since card_act may have changed since the
    // press and no longer tell which one was used.
    app_timer_unregister(TIMER_4HZ, zoom_bar_draw_tick);
    app_timer_unregister(TIMER_10HZ, zoom_bar_draw_tick);
    app_timer_register(TIMER_4HZ, gui_dzoom_bar_tick);
  }
  return 0;
}

int zoom_key(uint32_t msg) {
  APP_DESC& a = self();
  if (app_cur_id != a.id || !ready() || (a.app_flags & (RV_PHOTO | RV_ZOOMING)) ||
      !app_rec_status.zoom_on)
    return 0;
  // A result of 0 means the zoom has begun. The two flags then make photo_capturer_on_message()
  // offer each message to the zoom first, until deferred_switch() clears RV_ZOOMING.
  if (rec_zoom_on_key(pc().st.zoom_args.data(), msg, 0) == 0) {
    a.gflags |= RV_G_STOPPING;
    a.app_flags |= RV_ZOOMING;
  }
  return 0;
}

int cable_in() {
  if (!ready() || !app_switch_ready()) return 0;
  return rec_video_usb_cable();
}

int plug(uint32_t msg) {
  switch (msg) {
    case 0x00120000:
      // Slot 0x8C holds the video resolution while the line-in recorder is in use. It is saved
      // before the switch, and 0x00120001 copies it back.
      user_pref.set32(0x8C, user_pref.u32(PREF_VIDEO_RES));
      if (user_pref.u8(PREF_SCENE) == 1) app_reset_ae_param();
      return app_switch(APP_LINEIN_RECORDER);
    case 0x00120001:
      user_pref.set32(PREF_VIDEO_RES, user_pref.u32(0x8C));
      if (sys_status.mode_changed == APP_LINEIN_RECORDER) sys_status.mode_changed = 0;
      return 0;
    case 0x0012000A:
    case 0x0012000C:
    case 0x0012000E:
      AMP_display_set_mirror(0);
      [[fallthrough]];
    case 0x0012000B:
    case 0x0012000D:
    case 0x0012000F:
      if (msg == 0x0012000E) lcd_power_gpio_set(0);
      if (msg == 0x0012000F) lcd_power_gpio_set(1);
      app_set_vout_mode(app_select_vout_mode(app_vout.req));
      app_audio_output_select();
      if (ready()) {
        gui_card_state_msg_show();
        if (user_pref.u8(P_FACE)) app_fd_start(1);
      }
      if (!rec_video_sys.fd_shot_mode) app_timer_unregister(TIMER_10HZ, app_fd_timer);
      return 0;
    case 0x00120010: return app_switch(53);
    case 0x00120011:
    case 0x00120014: {
      rec_video_plug_replay();
      return 0;
    }
    case 0x00120012:
    case 0x00120013: app_audio_output_select(); return 0;
    default: return 0;
  }
}

// ---- the middleware's events ----

void preview_reached() {
  APP_DESC& a = self();
  app_vout_enable(0);
  if (!ready()) {
    a.gflags |= APP_READY;
    app_log_time("@@@@@@@@@@@@@@@  Vireo boot to preview ");
    if (user_pref.u8(PREF_ANTI_FLICKER) == 0) app_reset_ae_param();
    if (sys_status.mode_changed == a.id) sys_status.mode_changed = 0;
    // The slot is emptied before the message is posted, so a message kept during start-up is sent
    // once.
    if (sys_status.pending_msg) {
      const uint32_t m = sys_status.pending_msg;
      sys_status.pending_msg = 0;
      hmi_snd_msg(m);
    }
    if (sys_status.boot_stage == 2 && app_check_special() == -1) gui_card_state_msg_show();
    AMP_rec_set_gblend(1);
    app_flashlight_set();
  }
  // Tells a finished photo from any other live view: busy, with a photo that is no longer armed. A
  // capture timed from 1000 to 2500 logs 1.5 sec.
  if ((a.gflags & APP_BUSY) && (a.app_flags & RV_PHOTO) && !(a.app_flags & RV_ARMED)) {
    pc().st.capture_end_ms = now_ms();
    printk("write time elapsed : %f sec",
           static_cast<double>(pc().st.capture_end_ms - pc().st.capture_start_ms) / 1000.0);
    if (a.gflags & RV_G_CARD) {
      gui_card_state_msg_show();
      a.gflags &= ~RV_G_CARD;
    }
    // While the burst is still open the busy flags stay up; burst_end() then finds RV_PHOTO clear
    // and drops them.
    if (!(a.app_flags & RV_MULTI)) a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
    a.app_flags &= ~(RV_PHOTO | RV_ARMED | RV_MSG3);
    if (user_pref.u8(PREF_KEEP_FILE_IDS) == 1) {
      const int32_t id = AMP_dmf_get_cur_id(0);
      // A negative id is not stored, as the cast would turn it into a huge file number.
      if (id >= 0) user_pref.set32(PREF_FILE_ID_0, static_cast<uint32_t>(id));
    }
    app_flashlight_set();
    app_do_blocked();
  }
  indicators();
  app_set_sharpness();
  if (user_pref.u8(P_FACE) && sensor_input()) app_fd_start(1);
  if (sys_status.boot_stage == 2) {
    app_calc_remain_pics();
    photo_capturer_gui(3);
  }
  const bool mirror = user_pref.u8(PREF_MIRROR) == 2;
  if (mirror) printk("DISP_MIRROR_VIDEO_HORIZONTAL");
  AMP_display_set_mirror(mirror ? 2 : 0);
  AMP_gobj_update();
}

void scan_done() {
  app_log_time("@@@@@@@@@@@@@@@  Vireo boot to record ");
  if (!rec_video_scan_card()) return;
  app_set_photo_quality();
  app_calc_remain_pics();
  photo_capturer_gui(3);
  app_check_special();
}

void card_changed() {
  APP_DESC& a = self();
  pc().st.last_capture = 0;
  if (user_pref.u8(PREF_PHOTO_QUALITY) == 3) AMP_gobj_hide(OBJ_PICS_Q3);
  app_timer_unregister(TIMER_10HZ, app_fd_timer);
  selftimer_disarm();
  gui_status_msg_hide();
  if (a.gflags & APP_BUSY) {
    // Makes preview_reached() show the card state once the interrupted photo is over. Clearing
    // RV_MULTI next lets it release the busy flags without waiting for an end of burst.
    a.gflags |= RV_G_CARD;
    a.app_flags &= ~RV_MULTI;
    int id = 0;
    const int rank = app_card_get_active_slot(&id);
    if (id == 0 || rank <= 0) gui_card_state_msg_show();
    else app_card_recheck_slot(id - 1);
  }
  preview();
}

// Acts only in the half-press state, busy but not capturing; a capture in progress is left alone.
void deferred_switch() {
  APP_DESC& a = self();
  if (!(a.gflags & APP_BUSY) || capturing()) return;
  if (a.app_flags & RV_ZOOMING) {
    a.app_flags &= ~RV_ZOOMING;
    app_vout_set_res_limit_flag(app_select_vout_mode(app_get_rec_vout_mode()));
    app_check_dzoom_stop();
  }
  preview();
}

// Sorts out the plug messages and reports in kept which of them may wait. 0x00120010, 0x00120011
// and 0x00120014 are recognised but not kept, so they are lost when they arrive at a bad moment.
bool plug_message(uint32_t msg, bool* kept) {
  *kept = msg == 0x00120000 || msg == 0x00120001 || (msg >= 0x0012000A && msg <= 0x0012000F) ||
          msg == 0x00120012 || msg == 0x00120013;
  return *kept || msg == 0x00120010 || msg == 0x00120011 || msg == 0x00120014;
}

}  // namespace

// ---- the application ----

int photo_capturer_on_message(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = self();
  if (!(a.gflags & APP_STARTED)) {
    printk("Photo capturer handles message for other application!");
    return -1;
  }
  // While the zoom runs it sees the message first, and 0 means it used it up. Any other result
  // lets the message go on to the normal handling below.
  if ((a.gflags & RV_G_STOPPING) && (a.app_flags & RV_ZOOMING) &&
      rec_dzoom_on_key(pc().st.zoom_args.data(), msg) == 0)
    return 0;
  switch (msg) {
    case KEY_SNAP1: return snap1();
    case KEY_SNAP1_UP: return snap1_release();
    case KEY_REC:
    case KEY_SNAP2: return snap2();
    case KEY_FD_SHOT: return fd_shot();
    case KEY_DOWN: return flash_step();
    case KEY_L:
    case KEY_R:
    case KEY_L_UP:
    case KEY_R_UP: return zoom_lr(msg);
    case ZOOM_IN_PRESS:
    case ZOOM_OUT_PRESS: return sys_status.boot_stage < 2 ? 0 : zoom_key(msg);
    case KEY_MENU:
      if (!ready() || (a.app_flags & RV_STOPPING)) return 0;
      if ((a.app_flags & RV_PHOTO) && app_get_flag80_app()) return 0;
      return app_switch(4);
    case KEY_RETURN:
      beep(2);
      return a.switch_op(static_cast<int>(sys_status.browse_app));
    case 0x00000001: preview_reached(); return 0;
    case 0x00000003: a.app_flags |= RV_MSG3; return 0;
    case 0x00030001: return cable_in();
    case 0x40030003:
      burst_end();
      return 0;
    case 0x40060009:
      if (a.app_flags & RV_MULTI) burst_end();
      return 0;
    case 0x40030005: beep(5); return 0;
    case 0x40060003:
      if (a.gflags & APP_BUSY) capture_error(8);
      return 0;
    case 0x40060004:
    case 0x4006000A:
      if (!(a.gflags & APP_BUSY)) return 0;
      printk("REC: RUNOUT MEMORY");
      capture_error(5);
      return 0;
    case 0x4006000C:
      if (!(a.gflags & APP_BUSY)) return 0;
      printk("REC: STORAGE IO ERROR");
      // Set before capture_error() so that the card state is shown when the live view returns. The
      // status of 0 leaves the message to rec_storage_error_show().
      a.gflags |= RV_G_CARD;
      capture_error(0);
      if (sys_status.card_act > 0) rec_storage_error_show();
      return 0;
    case 0x4006000D:
      // The shutter, flash and L and R presses require stage 2, so this blocks them until the
      // stage is raised again.
      sys_status.boot_stage = 1;
      gui_card_state_msg_show();
      gui_status_msg_show(1, 2);
      return 0;
    case 0x4006000E: scan_done(); return 0;
    case 0xF0010001:
    case 0xF0020004: card_changed(); return 0;
    case 0xF0020001: deferred_switch(); return 0;
    case 0xF0030500:
      if (!app_get_busy_app()) app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
      else app_set_vout_mode(app_select_vout_mode(app_vout.req));
      return 0;
    default: break;
  }
  bool kept = false;
  if (plug_message(msg, &kept)) {
    if (ready() && !capturing()) return plug(msg);
    // There is one slot, so a later plug message replaces an earlier one that is still waiting.
    if (kept) rec_video_sys.pending_plug_msg = msg;
  }
  return 0;
}

// Can run again while the application is started: the pipe and encoder set-up is done once under
// APP_STARTED, and the rest refreshes the panel each time.
int photo_capturer_start() {
  APP_DESC& a = self();
  AMP_display_set_mirror(user_pref.u8(P_LCD_FLIP) ? 2 : 0);
  pc().st.face_detect_on = 0;
  if (!(a.gflags & RV_G_FIRST)) {
    a.gflags |= RV_G_FIRST;
    user_pref.set8(PREF_START_MODE, 2);
  }
  if (!(a.gflags & APP_STARTED)) {
    app_vout_disable(0);
    // Set before the preview is requested, because photo_capturer_on_message() turns away every
    // message, the live view's included, until this flag is up.
    a.gflags |= APP_STARTED;
    if (app_enc_hooks.color_style) app_enc_hooks.color_style(app_rec_status.color_style == 3 ? 1 : 0);
    app_set_video_encode_format(sys_status.vin_mode, 0, 0x19);
    app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
    // The pictures go into JPEG files.
    AMP_rec_set_mux_format(2, 5);
    preview();
    app_rec_status.rec_state = REC_STATE_OFF;
    user_pref.set8(PREF_START_MODE, 2);
    pc().st.last_capture = 0;
    // Bits 1, 2, 5 and 6 make the mask 0x66.
    menu_tabs_enable(1u << 1 | 1u << 2 | 1u << 5 | 1u << 6);
    icon(ICON_READY);
  }
  if (ready()) {
    indicators();
    gui_card_state_msg_show();
    if (user_pref.u8(P_FACE)) app_fd_start(1);
    if (sys_status.boot_stage < 2 && sys_status.card_act > 0 && sys_status.card_format != 0)
      gui_status_msg_show(1, 2);
  }
  // Drops a busy flag left from a half press, but not one that belongs to a capture still running.
  if (!capturing()) a.gflags &= ~APP_BUSY;
  if (user_pref.u8(P_DATE_DISPLAY)) app_timer_register(TIMER_1HZ, gui_datetime_draw);
  if (sys_status.boot_stage == 2) {
    app_set_photo_quality();
    app_calc_remain_pics();
    photo_capturer_gui(3);
  }
  if (user_pref.u8(P_FACE) == 2) rec_video_sys.fd_shot_mode = 0;
  AMP_gobj_set_bmp(OBJ_FD, rec_video_sys.fd_shot_mode ? 0xE8 : 0xE7);
  AMP_gobj_show(OBJ_FD);
  AMP_gobj_update();
  printk("Photo capturer (25) start");
  return 0;
}

int photo_capturer_stop() {
  APP_DESC& a = self();
  if (!(a.gflags & APP_READY)) {
    app_rec_status.rec_state = REC_STATE_OFF;
    zoom_bar_end();
  }
  AMP_gobj_hide_all();
  gui_status_msg_hide();
  app_timer_unregister(TIMER_1HZ, app_battery_timer_handler);
  app_timer_unregister(TIMER_1HZ, gui_datetime_draw);
  app_timer_unregister(TIMER_10HZ, app_fd_timer);
  app_fd_stop();
  if (user_pref.u8(P_FACE) == 2) rec_video_sys.fd_shot_mode = 0;
  // Comes after the application's other timers are removed, and may itself ask for a preview if a
  // countdown was running with a photo armed.
  selftimer_disarm();
  AMP_gobj_update();
  printk("Photo capturer (25) stop");
  return 0;
}

void photo_capturer_selftimer_tick(int32_t reason) {
  APP_DESC& a = self();
  if (reason != APP_TIMER_TICK || (a.app_flags & RV_ST_FIRED)) return;
  // Counting from 10, the first nine ticks leave 9 down to 1 and return; the tenth reaches 0 and
  // fires.
  if (--pc().st.selftimer_count > 0) return;
  // Must be set before the full press is sent, or snap2() would take it for a cancel.
  a.app_flags |= RV_ST_FIRED;
  app_timer_unregister(TIMER_1HZ, photo_capturer_selftimer_tick);
  app_cur()->on_message(KEY_SNAP2, 0, 0);
}

int photo_capturer_gui(int mode) {
  if (mode != 3) return 0;
  const uint32_t n = user_pref.u32(PREF_PICS_FIT);
  // Twelve characters hold any 32-bit count: 4294967295 is ten digits plus the terminator.
  char text[12];
  char16_t wide[12];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(n));
  gui_str_to_ustr(wide, text);
  AMP_gobj_set_str_text(user_pref.u8(PREF_LANGUAGE), STR_REMAIN, wide);
  AMP_gobj_set_str(OBJ_REMAIN, STR_REMAIN);
  printk("show start %d", static_cast<int>(n));
  // Before the first live view the text is prepared but not shown.
  if (self().gflags & APP_READY) AMP_gobj_show(OBJ_REMAIN);
  return 0;
}

int appfx_dzoom(uint32_t msg) {
  const bool press = msg == KEY_L || msg == KEY_R;
  int32_t total = sys_status.dz_total_steps, cur = 0;
  // The step counts serve only the log line; without the hook it prints the stored total and 0.
  if (gui_dzoom_hooks.steps) gui_dzoom_hooks.steps(&total, &cur);
  printk("sys_status.dz_total_steps =%d, dz_status.curr_step = %d", static_cast<int>(total),
         static_cast<int>(cur));
  if (!press) {
    // The zoom gets ZOOM_IN_RELEASE whichever key was let go, and only if a press had started it.
    if (pc().zoom_state) rec_dzoom_on_key(pc().st.zoom_args.data(), ZOOM_IN_RELEASE);
    pc().zoom_state = 0;
    return 0;
  }
  // A press is refused unless the digital zoom setting is 1, and also while a photo is armed or
  // being taken, which keeps the framing fixed.
  if (user_pref.u8(P_DZOOM) != 1 || (self().app_flags & RV_PHOTO)) return 0;
  const uint32_t word = msg == KEY_L ? ZOOM_IN_PRESS : ZOOM_OUT_PRESS;
  if (rec_dzoom_on_key(pc().st.zoom_args.data(), word) == 0) pc().zoom_state = 1;
  return 0;
}

// Must run before the application is used, as it fills the descriptor and puts its address in
// app_table. The object is a global, so that pointer stays valid for the whole run.
void photo_capturer_install() {
  photo_capturer.desc = APP_DESC{APP_PHOTO, 1, 0, 0, 0, 0, 0, photo_capturer_on_message,
                                 app_switch, photo_capturer_start, photo_capturer_stop};
  photo_capturer.st = {};
  photo_capturer.zoom_state = 0;
  app_table[APP_PHOTO] = &photo_capturer.desc;
}
