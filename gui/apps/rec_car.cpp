// The car recorder: its start and stop, the recording control (live view, record, stop) and the
// periodic callbacks on the application timers.
#include <cstdio>

#include "appfw/amp_gfx.h"
#include "apps/app_dcf.h"
#include "apps/app_dialog.h"
#include "apps/app_enc.h"
#include "apps/app_menu.h"
#include "apps/app_status.h"
#include "apps/app_vout.h"
#include "apps/app_zoom.h"
#include "apps/rec_car.h"
#include "apps/rec_car_event.h"
#include "apps/rec_car_lock.h"
#include "drv_time.h"
#include "hmi.h"
#include "kernel.h"
#include "mw/dmf.h"
#include "mw/format.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/app_card.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

// Both structures are zeroed again by rec_car_install, so a value that has to survive installation
// must be set after that call or inside it.
rec_car_state_t rec_car_state;
rec_car_sys_t rec_car_sys;

namespace {

void nothing() {}
void nothing_i(int) {}
int zero() { return 0; }
int none(int32_t*) { return -1; }
int refuse() { return -1; }

// rec_car_install assigns the same values again, which also clears the gflags and app_flags bits
// collected since.
APP_DESC car{
    APP_CAR_RECORDER,  1, 0, 0, 0, 0, 0, rec_car_video_on_message, app_switch, rec_car_video_start,
    rec_car_video_stop};

// Preference bytes of the car recorder beyond the framework's names.
enum : uint16_t {
  P_AUDIO_METER = 0x0B,
  P_TIME_LAPSE = 0x11,
  P_SPLIT = 0x36,
  P_FACE = 0x4A,
  P_DATE_DISPLAY = 0x5E,
  P_AE_DAY = 0x68,
  P_AE_NIGHT = 0x6A,
  P_MOTION_COUNT = 0x9C,
  P_AUTO_REC = 0x9D,
  P_MEM_FULL = 0xB2,
  P_LCD_FLIP = 0xB3,
  P_LUMA_DAY = 0xBF,
  P_LUMA_NIGHT = 0xC0,
};

// These are the operating modes passed as the first argument of AMP_config; VIDEO_PIPE and WAIT
// are bits of its second.
constexpr uint32_t LIVE_VIEW = 1, RECORD = 5;
constexpr uint32_t VIDEO_PIPE = 0x30000000, WAIT = 0x80000000;
// The sequence climbs to 0x133 at index 5 and comes back down to 0x12B at index 9, so stepping
// modulo 10 pulses without showing an end frame twice.
constexpr uint32_t REC_ICON_FRAMES[10] = {0x129, 0x12B, 0x12D, 0x12F, 0x131,
                                          0x133, 0x131, 0x12F, 0x12D, 0x12B};
constexpr const char* AE_LABELS[13] = {"-2.0", "-1.7", "-1.3", "-1.0", "-0.7", "-0.3", " 0.0",
                                       "+0.3", "+0.7", "+1.0", "+1.3", "+1.7", "+2.0"};

bool recording_now() { return app_rec_status.rec_state == REC_STATE_RECORD; }
bool in_sensor_mode() { return sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19; }
// Unlike the entries of rec_car_hooks, this framework hook may be unset, hence the test.
void beep(int n) {
  if (app_hooks.beep) app_hooks.beep(n);
}
void led(bool on) { app_gpio_drive(GPIO_USB_LED, on); }
void led_idle() { led(rec_car_sys.led_setting != 0); }

// Widens byte by byte, so the text must be plain ASCII. At most 31 characters are kept; the rest
// is cut and the terminator always fits.
void set_text(uint32_t string, const char* text) {
  char16_t w[32];
  size_t i = 0;
  for (; text[i] && i + 1 < std::size(w); ++i) w[i] = static_cast<char16_t>(text[i]);
  w[i] = 0;
  AMP_gobj_set_str_text(user_pref.u8(PREF_LANGUAGE), string, w);
}

// The pair option (recorder option 0xBA00126D) off.
void pair_off() {
  if (rec_car_state.pair_option) AMP_rec_cmd126b(0);
}

// A counting callback's step: the count reset on removal, true once it reaches `limit`.
bool counted(int32_t& n, int32_t reason, int32_t limit) {
  if (reason == APP_TIMER_REMOVED) {
    n = 0;
    return false;
  }
  return ++n >= limit;
}

// The two results are independent. With a small card that is also full, message 9 is requested
// first and message 8 after it.
void card_checks() {
  const int ready = app_check_record_ready(0);
  if (rec_car_capacity_check() < 0) gui_status_msg_show(9, 1);
  if (ready == -4) {
    beep(4);
    gui_status_msg_show(8, 1);
  }
}

// A card whose file scan ended while another application was current (the USB menu of a start
// on the vehicle's supply) told that application, and the recorder would never leave boot stage
// 0 and take the REC key: the active medium is scanned again so that its end reaches us.
void rescan_if_missed() {
  // The rescan needs boot stage 0, an active medium and a known, valid format; in other cases the
  // path would name nothing worth scanning.
  if (sys_status.boot_stage != 0 || sys_status.card_act <= 0 || sys_status.card_format == 0 ||
      sys_status.card_format >= CARD_FMT_INVALID_FORMAT)
    return;
  const char drive = app_card_get_act_drive();
  if (!drive) return;
  // Static because only the address goes into the command, so the text must outlive this call. The
  // third element is never written and stays zero as the terminator.
  static char16_t path[3];
  path[0] = static_cast<char16_t>(drive);
  path[1] = u':';
  AMP_dmf_cmd(DMF_RESCAN, 0, reinterpret_cast<uintptr_t>(path));
}

}  // namespace

// The callback is taken off all three rates, so a caller need not know which one it was registered
// on.
void rec_car_remove_ticks_1s() {
  app_timer_unregister(TIMER_1HZ, rec_car_tick_1s);
  app_timer_unregister(TIMER_5S, rec_car_tick_1s);
  app_timer_unregister(TIMER_30S, rec_car_tick_1s);
}

// The entries are positional and must follow the field order of rec_car_hooks_t. Each one is
// filled, and a module that replaces one must not put null there.
rec_car_hooks_t rec_car_hooks = {nothing, nothing, nothing, nothing, nothing_i, nothing, nothing,
                                 nothing, zero,    nothing, nothing, nothing,   nothing, nothing,
                                 zero,    none,    nothing, refuse,  nothing_i};

APP_DESC* rec_car_record() { return &car; }

// The state is cleared before the lock, message and event parts are installed, so whatever they
// store there is kept. Calling this later would wipe the flags of a running recorder.
void rec_car_install() {
  car = APP_DESC{APP_CAR_RECORDER,
                 1,
                 0,
                 0,
                 0,
                 0,
                 0,
                 rec_car_video_on_message,
                 app_switch,
                 rec_car_video_start,
                 rec_car_video_stop};
  rec_car_state = {};
  rec_car_sys = {};
  rec_car_state.selftimer_count = 5;
  // Started on the vehicle's supply, the recorder records by itself: once live view is first
  // reached, and again once the card's file scan has ended.
  rec_car_sys.boot_record = 1;
  rec_car_sys.usb_in_record = 1;
  app_table[APP_CAR_RECORDER] = &car;
  rec_car_lock_install();
  rec_car_msg_install();
  rec_car_event_install();
  app_hooks.recording = [] { return recording_now() ? 1 : 0; };
}

// Years up to 2037 pass unchanged; 2038 and later are shown as 2014.
int rec_car_shown_year(int year) { return year > 2037 ? 2014 : year; }

// Kilobytes times 8 over kilobits per second gives seconds. For example, 1000000 KB at 16000 kbps
// is 500 s, from which 110 s are held back, leaving 390. On NAND the margin is 30 s, leaving 470,
// or nothing at all once memory_full is set.
int32_t rec_car_remaining_of(uint64_t free_kb, uint32_t kbps, bool nand, bool memory_full) {
  if (kbps == 0) return -1;
  int64_t s = static_cast<int64_t>(free_kb * 8 / kbps);
  if (nand) s = memory_full ? 0 : s - 30;
  else s -= 110;
  // Space smaller than the margin gives 0, not a negative number, so that -1 keeps its single
  // meaning of an unknown rate.
  if (s < 0) s = 0;
  return s > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s);
}

// ---- live view and recording ----

void rec_car_enter_liveview(bool wait) {
  ++rec_car_sys.liveview_requests;
  AMP_config(LIVE_VIEW, VIDEO_PIPE | (wait ? WAIT : 0));
  app_rec_status.rec_state = REC_STATE_LIVE;
}

// The one-second tick is removed and the pair option switched off before live view is requested,
// so the tick no longer counts or draws seconds for a recording that is ending.
void rec_car_stop_to_liveview(bool lock_zoom, bool clear_event) {
  beep(4);
  if (lock_zoom) rec_zoom_keys_lock();
  rec_dzoom_wait_stop();
  rec_car_remove_ticks_1s();
  if (clear_event) {
    rec_car_hooks.event_clear();
    AMP_gobj_hide(CAR_OBJ_EVENT_ICON);
  }
  if (car.app_flags & CAR_PARKING_CHANGE) rec_car_seams.mode_change_done();
  pair_off();
  rec_car_enter_liveview(false);
}

// Only a readiness result of 0 records. Other results skip the set-up but still reach the tail,
// except on the self-timer path, which returns early.
void rec_car_record_start() {
  rec_car_state.rec_on_usb_loss = 1;
  // rec_car_tick_100ms counts this down once a second while motion recording is selected, which
  // gives the clip its length.
  user_pref.set8(P_MOTION_COUNT, 30);
  if (rec_car_state.pair_option) AMP_rec_cmd126b(1);
  const int ready = app_check_record_ready(1);
  bool go = ready == 0;
  if (ready == -4) {
    beep(4);
    rec_car_enter_liveview(false);
    gui_status_msg_show(8, 1);
    rec_car_hooks.card_full();
    go = false;
  }
  // An armed self-timer that is not yet counting turns this call into the start of the countdown.
  // The early return means the 100 ms tick is not registered and the LED is not touched.
  if (go && (car.app_flags & CAR_SELFTIMER_ARMED) && !(car.app_flags & CAR_SELFTIMER_COUNTING)) {
    car.app_flags |= 0x201;
    return;
  }
  // The countdown has served its purpose, so its bits are dropped, including the fired bit that
  // would keep rec_car_selftimer_tick from running again.
  if (car.app_flags & CAR_SELFTIMER_COUNTING) car.app_flags &= ~(0x301u | CAR_SELFTIMER_FIRED);
  if (go) {
    rec_car_lock_record_start();
    rec_car_event_record_start();
    app_fd_stop();
    AMP_rec_set_jpeg_quality(0x5F);
    // The recorder set-up: CAVLC off, GOP, rate control, loop split.
    AMP_rec_set_cavlc(0);
    app_set_gop_structure();
    app_rc_qmode_selector();
    app_set_split_mode();
    // The loop's reserve follows the rate just chosen.
    rec_car_storage_monitor_set();
    // This replaces the split time set by app_set_split_mode above, so it has to come later. All
    // four conditions must hold: no parking delay, no motion recording, no loop recording, and an
    // automatic stop period selected.
    if (sys_status.parking_minutes < 1 && user_pref.u8(PREF_MOTION) == 0 &&
        user_pref.u8(PREF_RECYCLE) == 0 && user_pref.u8(P_AUTO_REC) != 0)
      AMP_rec_set_time_ms(0);  // one file
    // Zeroed before the tick is registered and before rec_car_gui(2), which draws this value.
    rec_car_state.rec_seconds = 0;
    AMP_rec_cmd1204(1);
    AMP_rec_set_flag1221(0);
    app_timer_register(TIMER_1HZ, rec_car_tick_1s);
    // rec_car_tick_1s ignores its ticks unless APP_BUSY and a capture bit are both set, so without
    // these the recording time would stay at 0.
    car.gflags |= APP_BUSY | APP_BUSY_CARD;
    car.app_flags |= CAR_VIDEO;
    rec_car_state.capture_kind = 1;
    rec_car_gui(2);
    // One of the three preferences is enough. The stamp is drawn before recording begins because
    // the next drawing comes only with the first one-second tick.
    if (user_pref.u8(PREF_STAMP) || user_pref.u8(0xA4) || user_pref.u8(0xB4))
      rec_car_hooks.stamp_draw();
    if (sys_status.stamp_debug) rec_car_hooks.stamp_test();
    AMP_format_cmd(FMT_SET, 0, 0);
    AMP_config(RECORD, user_pref.u8(P_TIME_LAPSE) ? 0x30200000 : 0x30000000);
    app_rec_status.rec_state = REC_STATE_RECORD;
    printk("rec_car: record");
  }
  // The tail, also after a refused start.
  app_timer_register(TIMER_10HZ, rec_car_tick_100ms);
  // With the preference at 1 the lamp is left to rec_car_tick_1s, which lights it in odd seconds.
  if (user_pref.u8(PREF_LED) != 1) led(false);
  rec_car_hooks.gsensor_log_open();
}

// The counters are cleared on each call, but the stop itself is requested once: CAR_STOPPING makes
// a repeated call skip to the tail.
void rec_car_record_stop() {
  printk("AFLAGS_BUSY---AFLAGS_IO");
  rec_car_sys.auto_stop_count = 0;
  sys_status.parking_minutes = 0;
  user_pref.set8(P_MOTION_COUNT, 0);
  if (!(car.app_flags & CAR_STOPPING)) {
    car.app_flags |= CAR_STOPPING;
    printk("stop_record_test");
    car.gflags |= CAR_G_STOPPING;
    app_timer_register(TIMER_4HZ, rec_car_busy_anim_tick);
    gui_busy_start();
    printk("app_image_aqp_quality_stop_before");
    rec_car_state.restart = 0;
    pair_off();
    printk("app_image_aqp_quality_stop_late");
    rec_car_enter_liveview(false);
  }
  // Removal also resets the icon frame and the millisecond count, and returns the lamp to its idle
  // setting.
  app_timer_unregister(TIMER_10HZ, rec_car_tick_100ms);
  rec_car_hooks.gsensor_log_close();
}

// ---- start and stop ----

int rec_car_video_start() {
  rec_car_state.lock_request = 0;
  rec_car_state.capture_kind = 0;
  rec_car_sys.auto_stop_count = 0;
  user_pref.set8(P_MOTION_COUNT, 0);
  AMP_display_set_mirror(user_pref.u8(P_LCD_FLIP) ? 2 : 0);
  for (uint32_t l = 0; l <= 6; ++l) AMP_gobj_show_layer(l);
  app_timer_unregister(TIMER_10HZ, rec_car_tick_100ms);
  app_mic_onoff(user_pref.u8(PREF_MIC));
  printk("gsensor_detect_start");
  rec_car_hooks.gsensor_start();
  rec_car_hooks.gps_onoff(user_pref.u8(PREF_GPS) ? 1 : 0);
  // Removing first means a repeated start does not depend on how the timer service treats a
  // duplicate registration.
  app_timer_unregister(TIMER_1HZ, rec_car_daynight_tick);
  app_timer_register(TIMER_1HZ, rec_car_daynight_tick);
  if (sys_status.emergency_type == 1) rec_car_hooks.event_clear();
  if (!(car.gflags & CAR_G_FIRST)) {
    car.gflags |= CAR_G_FIRST;
    user_pref.set8(PREF_START_MODE, 1);
  }
  // The order matters: the sensor mode is updated before an output mode is selected, and the
  // selected mode sets the limit flag before it is applied. Live view is requested last, when
  // windows, input and output agree.
  if (!(car.gflags & APP_STARTED)) {
    car.gflags |= APP_STARTED;
    AMP_display_notify(1);
    app_vout_enable(0);
    app_update_sensor_mode();
    uint8_t mode = app_select_vout_mode(app_get_rec_vout_mode());
    app_vout_set_res_limit_flag(mode);
    app_check_dzoom_stop();
    app_rec_update_windows();
    app_set_rec_windows();
    app_set_lcd_window_by_aspect(0);
    app_setup_video_input(1);
    app_set_vout_mode(mode);
    app_set_gop_structure();
    if (rec_car_state.pair_option) AMP_rec_cmd126b(0);
    rec_car_enter_liveview(false);
    rec_car_state.capture_kind = 0;
    // Enables tabs 0, 1, 2, 5 and 6; tabs 3 and 4 are left out of the mask.
    menu_tabs_enable(1u << 0 | 1u << 1 | 1u << 2 | 1u << 5 | 1u << 6);
    rec_car_state.zoom_moving = 0;
    rec_car_gui(0);
  }
  printk(user_pref.u8(PREF_MIRROR) == 0 ? "DISP_MIRROR_NONE" : "DISP_MIRROR_VIDEO_HORIZONTAL");
  user_pref.set8(P_LCD_FLIP, user_pref.u8(PREF_MIRROR) == 0 ? 1 : 0);
  if (car.gflags & APP_READY) {
    rec_car_gui(3);
    rec_car_gui(4);
    if (user_pref.u8(P_AUDIO_METER)) app_timer_register(TIMER_10HZ, rec_car_meter_tick);
    gui_card_state_msg_show();
    if (user_pref.u8(P_FACE)) app_fd_start(1);
    if (sys_status.boot_stage < 2 && sys_status.card_act > 0 && sys_status.card_format != 0)
      gui_status_msg_show(1, 2);
    if (sys_status.boot_stage == 2 && !app_rec_status.photo_mode) card_checks();
  }
  rescan_if_missed();
  // rec_car_gui(4) may have drawn the remaining time in the same field, so a running recording
  // puts its elapsed time back. Without a recording a leftover busy flag is dropped, unless a
  // photo is in progress.
  if ((car.gflags & APP_BUSY) && (car.app_flags & CAR_VIDEO) && recording_now()) {
    gui_rec_time_draw(rec_car_state.rec_seconds);
    if (car.app_flags & CAR_STOPPING) gui_busy_start();
  } else if (!(car.app_flags & CAR_PHOTO)) {
    car.gflags &= ~APP_BUSY;
  }
  // Called directly so that date and clock are filled in at once, not at the first tick of the 2
  // Hz timer registered below.
  if (user_pref.u8(P_DATE_DISPLAY)) rec_car_clock_tick(APP_TIMER_TICK);
  // The storage monitor reports a full card at every pass, so that loop recording makes room
  // as long as the recording runs.
  rec_car_storage_monitor_set();
  app_timer_register(TIMER_1HZ, night_mode_handler);
  // The flag keeps a second start from registering the callback again while its countdown is
  // pending.
  if (sys_status.parking_minutes > 0 && !rec_car_sys.usb_out_record_on) {
    rec_car_sys.usb_out_record_on = 1;
    app_timer_register(TIMER_1HZ, usb_out_record);
  }
  app_timer_register(TIMER_2HZ, rec_car_clock_tick);
  printk("Recorder (20) start");
  return 0;
}

// No pipeline command is issued here: the function removes timers, hides the drawing and ends the
// helpers. APP_STARTED is left set, so the next start skips the video set-up unless something else
// has cleared the bit.
int rec_car_video_stop() {
  rec_car_state.lock_request = 0;
  sys_status.parking_minutes = 0;
  rec_car_sys.auto_stop_count = 0;
  app_timer_unregister(TIMER_1HZ, rec_car_daynight_tick);
  app_timer_unregister(TIMER_2HZ, rec_car_clock_tick);
  app_timer_unregister(TIMER_1HZ, night_mode_handler);
  led_idle();
  AMP_gobj_hide_all();
  gui_status_msg_hide();
  app_timer_unregister(TIMER_10HZ, rec_car_meter_tick);
  app_fd_stop();
  if (car.app_flags & (CAR_SELFTIMER_ARMED | CAR_SELFTIMER_COUNTING)) {
    car.app_flags &= ~(CAR_SELFTIMER_ARMED | CAR_SELFTIMER_COUNTING | CAR_SELFTIMER_FIRED);
    app_timer_unregister(TIMER_1HZ, rec_car_selftimer_tick);
  }
  if (!(car.gflags & APP_READY)) app_rec_status.rec_state = REC_STATE_OFF;
  rec_car_remove_ticks_1s();
  rec_car_hooks.event_clear();
  rec_car_event_stop();
  rec_car_hooks.gsensor_stop();
  printk("Recorder (20) stop");
  return 0;
}

// ---- indicators ----

namespace {

// The date's box of the layouts is narrower than its ten characters in the screen font: it is
// widened to the left, its right edge kept under the clock's.
void date_box() {
  // One entry for each of the two layouts. The right edges lie at 400 + 330 = 730 and 123 + 150 =
  // 273, so a change of width must move the left edge as well.
  static constexpr uint16_t XS[] = {400, 123}, WS[] = {330, 150};
  const uint16_t ys[] = {406, 203}, hs[] = {55, 27};
  AMP_gobj_set_pos(CAR_OBJ_DATE, XS, ys);
  AMP_gobj_set_size(CAR_OBJ_DATE, WS, hs);
}

}  // namespace

// Each known mode ends in one AMP_gobj_update; an unknown mode returns -1 and leaves the screen as
// it was.
int rec_car_gui(int mode) {
  switch (mode) {
    case 0:
      rec_car_sys.rec_icon = 0;
      AMP_gobj_set_bmp(CAR_OBJ_REC_ICON, REC_ICON_FRAMES[0]);
      gui_rec_time_draw(0);
      rec_car_state.selftimer_count = 5;
      break;
    case 1:
      rec_car_sys.rec_icon = 0;
      AMP_gobj_set_bmp(CAR_OBJ_REC_ICON, REC_ICON_FRAMES[0]);
      AMP_gobj_hide(CAR_OBJ_REC_ICON);
      break;
    case 2:
      rec_car_sys.rec_icon = 1;
      gui_rec_time_draw(rec_car_state.rec_seconds);
      AMP_gobj_show(CAR_OBJ_TIME);
      AMP_gobj_show(CAR_OBJ_REC_ICON);
      break;
    case 3:
      date_box();
      AMP_gobj_show(CAR_OBJ_DATE);
      AMP_gobj_show(CAR_OBJ_CLOCK);
      if (user_pref.u16(PREF_POWER_SOURCE) == 2)
        app_timer_register(TIMER_1HZ, app_battery_timer_handler);
      break;
    case 4: {
      app_rc_qmode_selector();
      const char drive = app_card_get_act_drive();
      // Without a drive the letter is only a filler, since the free space is then taken as 0 and
      // not asked for. A negative answer also counts as 0.
      const char16_t path[] = {static_cast<char16_t>(drive ? drive : 'D'), u':', 0};
      const int32_t free_kb = drive ? AMP_get_free_space(path) : 0;
      const int32_t left = rec_car_remaining_of(
          free_kb > 0 ? static_cast<uint64_t>(free_kb) : 0, app_rec_status.rec_kbps,
          sys_status.card_act == ACT_CARD_NAND, user_pref.u8(P_MEM_FULL) != 0);
      // Without a rate no estimate is made: the last one stays and nothing stops on it.
      if (left >= 0) rec_car_state.remaining_s = left;
      else rec_car_state.remaining_s = -1;
      if (left >= 0) gui_rec_time_draw(left);
      break;
    }
    default: return -1;
  }
  AMP_gobj_update();
  return 0;
}

// The limit 0x180000 is 1572864 KB, or 1.5 GiB, and a card of exactly that size is refused. No
// active drive or an unknown format gives the same -1 as a small card.
int rec_car_capacity_check() {
  const char drive = app_card_get_act_drive();
  if (drive && sys_status.card_format != 0) {
    const char16_t path[] = {static_cast<char16_t>(drive), u':', 0};
    const uint64_t kb = AMP_card_size(path);
    if (kb > 0x180000) {
      printk("The card capacity is OK, good to go.");
      return 1;
    }
  }
  printk("The card capacity is too small.");
  return -1;
}

// In photo mode the change is only marked as pending, with the busy bits set; in video mode it is
// applied at once, provided nothing is being recorded. The pair option is dropped and live view
// requested in each case.
int rec_car_apply_mode() {
  const bool ready = car.gflags & APP_READY;
  if (app_rec_status.photo_mode) {
    if (ready && in_sensor_mode()) {
      sys_status.res_change_pending = 1;
      car.gflags |= APP_BUSY;
      car.app_flags |= CAR_VIDEO;
      if (car.app_flags & CAR_SELFTIMER_ARMED) {
        car.app_flags &= ~0x300u;
        app_timer_unregister(TIMER_1HZ, rec_car_selftimer_tick);
      }
    }
  } else if (ready && !recording_now() && in_sensor_mode()) {
    app_rec_update_windows();
    app_setup_video_input(0);
    const uint8_t mode = app_select_vout_mode(app_get_rec_vout_mode());
    app_vout_set_res_limit_flag(mode);
    app_set_vout_mode(mode);
    if (user_pref.u8(PREF_SCENE)) app_set_ae_scene();
    app_vout_enable(0);
  }
  rec_car_state.pair_option = 0;
  rec_car_enter_liveview(false);
  return 0;
}

// ---- GUI helpers ----

// The framework's busy box while a stop is pending, stepped by `rec_car_busy_anim_tick`.
int gui_busy_start() {
  rec_car_sys.busy_box = 1;
  return gui_busy_box_start("Processing...", 9);
}
int gui_busy_stop() {
  rec_car_sys.busy_box = 0;
  return gui_busy_box_stop();
}

// ---- timer callbacks ----

void rec_car_tick_1s(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) {
    led_idle();
    return;
  }
  // Time passes only during a capture, so a tick arriving before or after one changes nothing.
  if (!(car.gflags & APP_BUSY) || !(car.app_flags & (CAR_VIDEO | 0x4))) return;
  ++rec_car_state.rec_seconds;
  if (car.app_flags & CAR_VIDEO) {
    rec_car_hooks.stamp_draw();
    if (sys_status.stamp_debug) rec_car_hooks.stamp_test();
  }
  if (user_pref.u8(PREF_LED) == 1) led(rec_car_state.rec_seconds % 2 == 1);
  gui_rec_time_draw(rec_car_state.rec_seconds);
  // Equality, not "at least", sends the key once. The same key starts and stops a recording, so
  // sending it again each second could undo the stop. A remaining time of -1 disables the test,
  // and loop recording makes it unnecessary.
  if (rec_car_state.remaining_s >= 0 && rec_car_state.rec_seconds == rec_car_state.remaining_s &&
      user_pref.u8(PREF_RECYCLE) == 0 && sys_status.card_act == ACT_CARD_NAND) {
    printk("rec_time >= Remaining_time");
    user_pref.set8(P_MEM_FULL, 1);
    hmi_snd_msg(HMSG_USER_RECORD_BUTTON);
  }
  rec_car_hooks.event_tick();
}

void rec_car_tick_100ms(int32_t reason) {
  int32_t& ms = rec_car_state.ticks[TICK_MS];
  int32_t& frame = rec_car_state.ticks[TICK_REC_ICON];
  if (reason == APP_TIMER_REMOVED) {
    ms = 0;
    frame = 0;
    led_idle();
    return;
  }
  AMP_gobj_set_bmp(CAR_OBJ_REC_ICON, REC_ICON_FRAMES[frame % 10]);
  frame = (frame + 1) % 10;
  ms += 100;
  // Everything below runs on each tenth tick, that is once a second. The branches exclude each
  // other: a parking delay comes before motion recording, and that before the automatic stop.
  if (ms < 1000) return;
  ms = 0;
  const uint32_t delay = sys_status.parking_minutes;
  if (delay > 0) {
    // A delay of 100 means no time limit. Other values are minutes: 2 ends the recording after 120
    // passes.
    if (delay == 100) return;
    ++rec_car_sys.usb_out_counter;
    printk("sys_status.usb_out_counter = %d", static_cast<int>(rec_car_sys.usb_out_counter));
    if (rec_car_sys.usb_out_counter >= static_cast<int32_t>(delay * 60)) {
      rec_car_sys.usb_out_counter = 0;
      rec_car_state.poweroff_pending = 1;
      printk("power off");
      hmi_snd_msg(HMSG_USER_RECORD_BUTTON);
      // The key stops the recording first; the power-off follows three ticks later, which leaves
      // time for the file to be closed.
      app_timer_register(TIMER_1HZ, rec_car_poweroff_tick);
    }
  } else if (user_pref.u8(PREF_MOTION)) {
    // Starting from 30, the count reaches 0 after 30 seconds and the key goes out on the next
    // pass. The stored byte then wraps to 255, so the key is not repeated a second later.
    const uint8_t c = user_pref.u8(P_MOTION_COUNT);
    if (c == 0) hmi_snd_msg(HMSG_USER_RECORD_BUTTON);
    user_pref.set8(P_MOTION_COUNT, static_cast<uint8_t>(c - 1));
  } else if (user_pref.u8(P_SPLIT) == 0) {
    const uint8_t period = user_pref.u8(P_AUTO_REC);
    if (period >= 1 && period <= 3) {
      // Periods 1, 2 and 3 stop after 900, 1800 and 2700 seconds, or 15, 30 and 45 minutes. Other
      // values never stop the recording here.
      if (++rec_car_sys.auto_stop_count >= 900 * period) {
        rec_car_sys.auto_stop_count = 0;
        dly_tsk(100);
        hmi_snd_msg(HMSG_USER_RECORD_BUTTON);
      }
    }
  }
}

void rec_car_clock_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  time_tm t{};
  AMP_sys_cmd61(&t);
  // tm_year is used as the full year, with no 1900 added, while tm_mon counts from 0 and needs the
  // 1 added below. Month 2, day 7 of 2016 reads 03/07/2016.
  const int year = rec_car_shown_year(t.tm_year);
  char s[40];
  std::snprintf(s, sizeof s, "%02d/%02d/%04d", static_cast<int>(t.tm_mon + 1) % 100,
                static_cast<int>(t.tm_mday) % 100, year % 10000);
  std::snprintf(rec_car_sys.date_text, sizeof rec_car_sys.date_text, "%s", s);
  set_text(CAR_STR_DATE, s);
  AMP_gobj_set_str(CAR_OBJ_DATE, CAR_STR_DATE);
  std::snprintf(s, sizeof s, "%02d:%02d:%02d", static_cast<int>(t.tm_hour),
                static_cast<int>(t.tm_min), static_cast<int>(t.tm_sec));
  std::snprintf(rec_car_sys.clock_text, sizeof rec_car_sys.clock_text, "%s", s);
  set_text(CAR_STR_CLOCK, s);
  AMP_gobj_set_str(CAR_OBJ_CLOCK, CAR_STR_CLOCK);
  // While recording, the lamp belongs to rec_car_tick_1s and must not be overwritten here.
  if (!recording_now()) led_idle();
  AMP_gobj_update();
}

void rec_car_usb_in_record_tick(int32_t reason) {
  int32_t& n = rec_car_state.ticks[TICK_USB_IN];
  // Seven ticks at 2 Hz are 3.5 seconds. Removal resets the count and yields false, so the
  // unregister call below does not run the body a second time.
  const bool done = counted(n, reason, 7);
  if (reason == APP_TIMER_TICK) printk("usb_in_manual_record time = %d", static_cast<int>(n));
  if (!done) return;
  app_timer_unregister(TIMER_2HZ, rec_car_usb_in_record_tick);
  // Another application has the screen (the movie recovery after a power cut), which would drop
  // the key: the recording starts once the recorder is back in live view.
  if (app_cur_id != APP_CAR_RECORDER) {
    rec_car_sys.usb_in_record = 1;
    return;
  }
  if (!recording_now() && sys_status.card_act != ACT_CARD_NAND)
    hmi_snd_msg(HMSG_USER_RECORD_BUTTON);
}

void rec_car_poweroff_tick(int32_t reason) {
  if (!counted(rec_car_state.ticks[TICK_POWEROFF], reason, 3)) return;
  app_timer_unregister(TIMER_1HZ, rec_car_poweroff_tick);
  app_cur()->switch_op(APP_POWEROFF);
}

// Waits three seconds before pressing the key. A recording already running is left alone, because
// the key would stop it.
void usb_out_record(int32_t reason) {
  if (!counted(rec_car_state.ticks[TICK_USB_OUT], reason, 3)) return;
  app_timer_unregister(TIMER_1HZ, usb_out_record);
  if (!recording_now()) {
    hmi_snd_msg(HMSG_USER_RECORD_BUTTON);
    rec_car_sys.usb_out_record_on = 0;
  }
}

// The same pattern as usb_out_record with a wait of 30 seconds.
void low_speed_card_record_func(int32_t reason) {
  if (!counted(rec_car_state.ticks[TICK_LOW_SPEED], reason, 30)) return;
  app_timer_unregister(TIMER_1HZ, low_speed_card_record_func);
  if (!recording_now()) {
    printk("!!!!!!!!!  low_speed_card_record_func  !!!!!!!!! send record button!");
    hmi_snd_msg(HMSG_USER_RECORD_BUTTON);
  }
}

// Four ticks at 2 Hz delay the key press by two seconds.
void dly_carsensor_menu(int32_t reason) {
  if (!counted(rec_car_state.ticks[TICK_DLY_MENU], reason, 4)) return;
  app_timer_unregister(TIMER_2HZ, dly_carsensor_menu);
  hmi_snd_msg(hmsg_key_press(0x10));
}

// Counting down from 5, the message goes out on the fifth tick. It is delivered by a direct call
// to the current application, and the fired bit blocks further ticks until a start or stop clears
// it.
void rec_car_selftimer_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK || (car.app_flags & CAR_SELFTIMER_FIRED)) return;
  if (--rec_car_state.selftimer_count > 0) return;
  car.app_flags |= CAR_SELFTIMER_FIRED;
  app_cur()->on_message(app_rec_status.photo_mode ? 0xFFFE000E : 0xFFFE000C, 0, 0);
}

// The error bit is examined only on the fourth tick. If it has been cleared by then nothing is
// sent, and the timer is removed either way.
void rec_car_io_error_tick(int32_t reason) {
  if (!counted(rec_car_state.ticks[TICK_IO_ERROR], reason, 4)) return;
  if (car.app_flags & CAR_IO_ERROR) {
    if (rec_car_hooks.editor_check_last() == 0) {
      printk("--  send HMSG_ABNORMAL_TERMINATION  -- ");
      hmi_snd_msg(0x4006000B);
      gui_status_msg_hide();
    } else {
      AMP_index_cmd(0xB4001007, 0, 0);
    }
  }
  car.app_flags &= ~CAR_IO_ERROR;
  app_timer_unregister(TIMER_1HZ, rec_car_io_error_tick);
}

// The preference is read at each tick, so switching it off ends the drawing even while the timer
// is still registered.
void rec_car_meter_tick(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) {
    rec_car_hooks.meter_draw(1);
    return;
  }
  if (user_pref.u8(P_AUDIO_METER)) rec_car_hooks.meter_draw(0);
}

// Works once: the first tick locks the files and removes the timer, and the removal call is
// ignored by the test above.
void rec_car_lock_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  rec_car_hooks.lock_files();
  app_timer_unregister(TIMER_5S, rec_car_lock_tick);
}

void rec_car_busy_anim_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  gui_busy_box_step();
}

void rec_car_daynight_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  if (++rec_car_state.daynight_ticks >= 6) {
    rec_car_state.daynight_ticks = 0;
    int32_t luma = 0;
    if (rec_car_hooks.ae_luma(&luma) == 0) {
      // Two thresholds keep the state from flickering. With both preferences at 2, day turns to
      // night at a luma of 300 or less, and night turns back to day only above 500.
      const int32_t threshold = rec_car_sys.night == 0 ? (user_pref.u8(P_LUMA_DAY) + 1) * 100
                                                       : (user_pref.u8(P_LUMA_NIGHT) + 3) * 100;
      rec_car_sys.night = luma > threshold ? 0 : 1;
      const uint16_t index = user_pref.u16(rec_car_sys.night ? P_AE_NIGHT : P_AE_DAY);
      // Each successful measurement overwrites the stored bias with the day or night value, so a
      // bias set elsewhere lasts at most until the next one, six ticks apart.
      user_pref.set16(PREF_AE_BIAS, index);
      app_set_ae_bias(index);
    }
  }
  rec_car_ae_label_show(user_pref.u16(PREF_AE_BIAS));
  AMP_gobj_set_bmp(CAR_OBJ_DAYNIGHT, rec_car_sys.night ? 0x4A : 0x4B);
}

// The index runs from 0 to 12, with 6 giving " 0.0". A larger one leaves the previous text in
// place, and the object is still assigned its string.
void rec_car_ae_label_show(uint16_t index) {
  if (index < 13) set_text(0x3F0, AE_LABELS[index]);
  AMP_gobj_set_str(CAR_OBJ_AE_LABEL, 0x3F0);
}
