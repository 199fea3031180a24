// The car recorder's messages: keys, live view reached, the card's file scan, the recorder's
// segment and error events, plugs and the framework's requests.
#include "appfw/amp_gfx.h"
#include "apps/app_dcf.h"
#include "apps/app_enc.h"
#include "apps/app_status.h"
#include "apps/app_vout.h"
#include "apps/app_zoom.h"
#include "apps/rec_car.h"
#include "apps/rec_car_event.h"
#include "apps/rec_car_lock.h"
#include "apps/rec_video.h"
#include "hmi.h"
#include "kernel.h"
#include "mw/dmf.h"
#include "mw/editor.h"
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

namespace {

// Incoming messages meet one dispatcher, rec_car_video_on_message, which offers them to the
// high-resolution and zoom seams, lets a key wake a saved screen, and then picks a handler by
// number. Handlers that end a recording ask for live view and return. The rest is done when
// message 1 arrives and rec_car_liveview_reached clears the busy flags, saves the preferences and
// runs the work that was held back. The handlers share the flags in the car's application record,
// rec_car_state and rec_car_sys. Most keys wait for boot_stage 2, which the end of the card's file
// scan sets.
int not_consumed(uint32_t) { return -1; }
int not_consumed_zoom(uint32_t, const int32_t*) { return -1; }
int none_running() { return 0; }
void nothing() {}
void nothing_msg(uint32_t) {}

}  // namespace

// The entries are filled by position, so their order must follow the struct's declaration. The key
// defaults answer -1, which the dispatcher reads as "go on", while 0 ends the message there.
// Modules replace single entries later, as rec_video_car_seams does for hires_on_key and
// photo_key.
rec_car_seams_t rec_car_seams = {not_consumed, not_consumed_zoom, not_consumed, none_running,
                                 nothing, nothing_msg, not_consumed};

namespace {

APP_DESC& car() { return *rec_car_record(); }
bool recording_now() { return app_rec_status.rec_state == REC_STATE_RECORD; }
bool external_output() { return sys_status.hdmi_plugin_flag || sys_status.cs_plugin_flag; }
// The hook may be unset, so every beep goes through this null check.
void beep(int n) {
  if (app_hooks.beep) app_hooks.beep(n);
}

constexpr uint32_t KEY_REC = 0xFFFE000C;

// The REC key refused for a full medium.
void refuse_full() {
  beep(4);
  rec_car_enter_liveview(false);
  app_timer_unregister(TIMER_10HZ, rec_car_tick_100ms);
  rec_car_gui(1);
  gui_status_msg_show(8, 1);
}

int on_rec_key() {
  printk("HMSG_USER_RECORD_BUTTON");
  APP_DESC& a = car();
  // Below stage 2 the card's files are not scanned yet, so the key is dropped and not remembered.
  if (sys_status.boot_stage < 2) return 0;
  // Comparing the masked value with the mask needs both bits: a countdown for a photo blocks the
  // key, a countdown for a movie does not.
  if ((a.app_flags & (CAR_SELFTIMER_COUNTING | CAR_PHOTO)) == (CAR_SELFTIMER_COUNTING | CAR_PHOTO))
    return 0;
  if (a.child) app_switch(APP_CAR_RECORDER);
  // REC is a toggle. Both busy bits together with CAR_VIDEO mean a movie is running, and this
  // press stops it.
  const bool busy = (a.gflags & (APP_BUSY | APP_BUSY_CARD)) == (APP_BUSY | APP_BUSY_CARD) &&
                    (a.app_flags & CAR_VIDEO);
  if (busy) {
    rec_car_record_stop();
    return 0;
  }
  // No time left: loop recording makes room only when some movie is not protected (or none is
  // there yet); a walk that fails refuses as well.
  if (rec_car_state.remaining_s >= 0 && rec_car_state.remaining_s < 1 &&
      (user_pref.u8(PREF_RECYCLE) == 0 || rec_car_hooks.all_protected())) {
    // A negative remaining_s skips this refusal. At 0 with PREF_RECYCLE off the key is refused
    // without asking all_protected, which runs only when recycling is on.
    refuse_full();
    return 0;
  }
  if (sys_status.card_wp) {
    // The refused recording is noted in rec_on_usb_loss, which rec_car_liveview_reached clears
    // again.
    if (!app_rec_status.photo_mode) {
      rec_car_state.rec_on_usb_loss = 1;
      user_pref.set8(0x9C, 30);
    }
    gui_status_msg_show(7, 1);
    return 0;
  }
  rec_car_record_start();
  return 0;
}

// The format advice, told once a card when the recorder is ready with the card's files scanned;
// the card records all the same. A full card's message goes first.
void tell_format_advice(int ready) {
  // With -4 the advice stays pending, so a later check that finds room can still tell it. Once it
  // is CARD_ADVICE_TOLD, this test stops every repeat.
  if (ready == -4 || sys_status.format_advice != CARD_ADVICE_PENDING) return;
  sys_status.format_advice = CARD_ADVICE_TOLD;
  gui_status_msg_show(GUI_STATUS_FORMAT_ADVICE, 1);
}

// The scan of the card's files has ended.
void scan_done() {
  // A false answer means the card cannot be used, so no counts are made and no recording is
  // started. boot_stage is 2 even then.
  if (!rec_video_scan_card()) return;
  app_set_photo_quality();
  app_calc_remain_pics();
  app_check_special();
  // The counts above are refreshed whichever application is in front, but the rest needs this
  // recorder ready on the screen. Leaving here keeps usb_in_record set, and
  // rec_car_liveview_reached starts that recording later.
  if (app_cur_id != APP_CAR_RECORDER || !(car().gflags & APP_READY) || app_rec_status.photo_mode)
    return;
  const int ready = app_check_record_ready(0);
  if (rec_car_capacity_check() < 0) gui_status_msg_show(9, 1);
  if (ready == -4) {
    beep(4);
    gui_status_msg_show(8, 1);
  }
  tell_format_advice(ready);
  if (rec_car_sys.usb_in_record) {
    printk("HMSG_STORAGE_IDLE---status: 4");
    // Both flags are cleared before the tick is registered, so the next live view does not start
    // the same recording a second time.
    rec_car_sys.usb_in_record = 0;
    rec_car_sys.boot_record = 0;
    app_timer_register(TIMER_2HZ, rec_car_usb_in_record_tick);
  }
}

// Ends the running operation for a waiting request. During a parking change or an emergency record
// the request is only logged and dropped, not kept for later.
void deferred_request() {
  APP_DESC& a = car();
  if (a.app_flags & CAR_PARKING_CHANGE) {
    printk("rec_car_video_on_message:: The event recording mode is under changing!!");
    return;
  }
  if (rec_car_seams.event_running() == 2) {
    printk("rec_car_video_on_message:: The emergency record is under processing!!");
    return;
  }
  if (!(a.gflags & APP_BUSY)) return;
  // A photo on its way to the card is left to finish.
  if ((a.gflags & APP_BUSY_CARD) && (a.app_flags & CAR_PHOTO)) return;
  rec_car_remove_ticks_1s();
  rec_car_hooks.event_clear();
  AMP_gobj_hide(CAR_OBJ_EVENT_ICON);
  rec_car_state.pair_option = 0;
  rec_car_enter_liveview(true);
  rec_car_lock_deferred_stop();
  // The zoom flag is cleared and the output's resolution limit set again before the zoom is
  // stopped, so the dispatcher no longer hands keys to the zoom seam.
  if (a.app_flags & CAR_DZOOM) {
    a.app_flags &= ~CAR_DZOOM;
    app_vout_set_res_limit_flag(app_select_vout_mode(app_get_rec_vout_mode()));
    app_check_dzoom_stop();
  }
}

// Drops what belonged to the card's former state: the capture kind, the event, the self-timer and
// the message on screen. An idle recorder stops there. A busy one is also sent to live view with
// CAR_G_ERROR set, so that its arrival reports a card that is gone.
void card_recheck() {
  APP_DESC& a = car();
  rec_car_state.capture_kind = 0;
  app_fd_stop();
  rec_car_hooks.event_clear();
  if (a.app_flags & (CAR_SELFTIMER_ARMED | CAR_SELFTIMER_COUNTING)) {
    a.app_flags &= ~(CAR_SELFTIMER_ARMED | CAR_SELFTIMER_COUNTING | CAR_SELFTIMER_FIRED);
    app_timer_unregister(TIMER_1HZ, rec_car_selftimer_tick);
  }
  gui_status_msg_hide();
  if (!(a.gflags & APP_BUSY)) return;
  a.gflags |= CAR_G_ERROR;
  a.app_flags &= ~CAR_PARKING_CHANGE;
  int id = 0;
  // Slot ids count from 1 and 0 means none, while the recheck counts from 0: id 2 rechecks slot 1.
  const int rank = app_card_get_active_slot(&id);
  if (id == 0 || rank <= 0) {
    gui_card_state_msg_show();
  } else {
    const int slot = id - 1;
    app_card_recheck_slot(slot);
  }
  rec_car_state.pair_option = 0;
  rec_car_enter_liveview(false);
}

// Recording errors: stop to live view, then the status message.
int error_stop(int status, bool lock_zoom = true, bool clear_event = true) {
  // With no recording running the error is swallowed without a message. The answer is 0 either
  // way, so a caller that does more must test recording_now itself, as the 0x40060004 case does.
  if (!recording_now()) return 0;
  rec_car_stop_to_liveview(lock_zoom, clear_event);
  app_timer_unregister(TIMER_10HZ, rec_car_tick_100ms);
  gui_status_msg_show(status, 1);
  return 0;
}

}  // namespace

void rec_car_scan_done() { scan_done(); }

// Completes every return to live view. The order matters: readiness first, then the end of the
// stop animation, then the busy flags, and only after that the card checks and the automatic
// recordings, which expect an idle recorder.
void rec_car_liveview_reached() {
  APP_DESC& a = car();
  app_rec_status.rec_state = REC_STATE_LIVE;
  rec_car_state.rec_on_usb_loss = 0;
  // Runs on the first arrival only. APP_READY is what the menu, plug and event key handlers wait
  // for.
  if (!(a.gflags & APP_READY)) {
    a.gflags |= APP_READY;
    app_log_time("@@@@@@@@@@@@@@@  Vireo boot to preview ");
    if (sys_status.boot_stage == 2) app_check_special();
    AMP_display_notify(2);
    gui_card_state_msg_show();
    AMP_rec_set_gblend(1);
    // Motion detection follows its setting from the first live view on (the statistics it
    // compares come from the running pipeline).
    app_timer_register(TIMER_1HZ, app_motion_detect_arm);
  }
  if (user_pref.u8(0x0B)) app_timer_register(TIMER_10HZ, rec_car_meter_tick);
  rec_car_gui(1);
  rec_car_gui(3);
  // CAR_G_STOPPING is also tested together with CAR_DZOOM for the zoom, so both flags are needed
  // to know that a movie's stop has ended.
  if ((a.gflags & CAR_G_STOPPING) && (a.app_flags & CAR_STOPPING)) {
    a.gflags &= ~CAR_G_STOPPING;
    a.app_flags &= ~CAR_STOPPING;
    app_timer_unregister(TIMER_4HZ, rec_car_busy_anim_tick);
    gui_busy_stop();
  }
  AMP_gobj_update();
  app_vout_enable(0);
  app_fd_stop();
  rec_car_lock_liveview();
  if (a.gflags & APP_BUSY) {
    if (a.gflags & CAR_G_ERROR) {
      if (sys_status.card_act <= 0) gui_card_state_msg_show();
      a.gflags &= ~CAR_G_ERROR;
    }
    if (!(a.app_flags & CAR_VIDEO)) {
      // During a change of mode the busy bits stay set.
      if (!sys_status.mode_changed) a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
      a.app_flags &= ~0x32u;
    } else {
      app_set_photo_quality();
      AMP_rec_cmd1204(1);
      rec_zoom_keys_unlock();
      a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
      // A self-timer still counting for a movie keeps CAR_VIDEO; otherwise the finished movie
      // gives it up.
      if (!(a.app_flags & CAR_SELFTIMER_COUNTING)) a.app_flags &= ~CAR_VIDEO;
    }
    // The file ids go into the preferences first, so that the save just after includes them.
    app_pref_keep_cur_ids();
    app_pref_save();
    // A resolution change that had to wait is applied now, from the input through the windows to
    // the output.
    if (sys_status.res_change_pending) {
      sys_status.res_change_pending = 0;
      app_setup_video_input(0);
      app_rec_update_windows();
      app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
    }
    // Blocked work runs last in this block, when the busy bits and settings are in their final
    // state.
    app_do_blocked();
  }
  if (sys_status.boot_stage == 2 && (a.gflags & APP_READY) && !app_rec_status.photo_mode) {
    app_calc_remain_pics();
    if (app_cur_id == APP_CAR_RECORDER) {
      // A parking change ends here: parking_key sets CAR_PARKING_CHANGE and posts REC, REC stops
      // the movie, and this arrival calls mode_change_done if the card has room and is ready.
      const int ready = app_check_record_ready(0);
      if (rec_car_capacity_check() < 0) gui_status_msg_show(9, 1);
      else if (ready == 0 && (a.app_flags & CAR_PARKING_CHANGE)) rec_car_seams.mode_change_done();
      if (ready == -4) {
        beep(4);
        gui_status_msg_show(8, 1);
      }
      tell_format_advice(ready);
    }
  }
  rec_car_gui(4);
  rec_car_gui(3);
  // The flag keeps later arrivals from registering usb_out_record again.
  if (sys_status.parking_minutes > 0 && !rec_car_sys.usb_out_record_on) {
    rec_car_sys.usb_out_record_on = 1;
    app_timer_register(TIMER_1HZ, usb_out_record);
  }
  if (rec_car_sys.boot_record) {
    // The flag that waits for the card's file scan stands only while the scan is still to end.
    if (sys_status.boot_stage == 2) rec_car_sys.usb_in_record = 0;
    // The handler itself sleeps here, so this task takes no further message until the delay is
    // over.
    dly_tsk(1000);
    rec_car_sys.boot_record = 0;
    // If the scan is still running, its end registers the tick in scan_done, so it is not
    // registered here.
    if (!rec_car_sys.usb_in_record) app_timer_register(TIMER_2HZ, rec_car_usb_in_record_tick);
  } else if (rec_car_sys.usb_in_record && sys_status.boot_stage == 2 &&
             !(car().gflags & APP_BUSY)) {
    // The card's file scan ended while another application had the screen (the movie recovery
    // after a power cut): the recording its end would have started starts now, or the recorder
    // would stand in live view until someone pressed REC.
    printk("HMSG_STORAGE_IDLE---status: 4");
    rec_car_sys.usb_in_record = 0;
    app_timer_register(TIMER_2HZ, rec_car_usb_in_record_tick);
  }
  // The LCD stays as it is while either external output is plugged in.
  if (!external_output()) lcd_power_gpio_set(1);
  // storage_runout sets restart for the NAND card in loop recording. It is cleared before the
  // preference is read, so it is used up even if loop recording has been switched off since.
  if (rec_car_state.restart) {
    rec_car_state.restart = 0;
    if (user_pref.u8(PREF_RECYCLE)) {
      printk("rct_reset_chip");
      rec_car_hooks.reset_chip();
    }
  }
}

namespace {

// Preference 0x98 flips first and PREF_MIC follows only where they differ. With 0x98 at 1 and
// PREF_MIC already 0, the key sets 0x98 to 0 and leaves the microphone and its icon alone. A
// running event is only logged.
void mic_toggle() {
  const uint8_t v = user_pref.u8(0x98) ? 0 : 1;
  user_pref.set8(0x98, v);
  if (v != user_pref.u8(PREF_MIC)) {
    user_pref.set8(PREF_MIC, v);
    app_mic_onoff(v);
    if (v) AMP_gobj_show(0x19E);
    else AMP_gobj_hide(0x19E);
  }
  switch (rec_car_seams.event_running()) {
    case 2: printk("rec_car_video_on_message:: The emergency record is under processing!!"); break;
    case 1: printk("rec_car_video_on_message:: The event record is under processing!!"); break;
    default: break;
  }
}

int exposure_key(uint32_t msg) {
  printk("savescreen_flag = %d", static_cast<int>(app_screen_blanked()));
  // Night and day keep separate values. The one in use is also copied to PREF_AE_BIAS.
  const uint16_t off = rec_car_sys.night ? 0x6A : 0x68;
  const int v = user_pref.u16(off) + (msg == 0xFFFE0003 ? 1 : -1);
  // The sum is a signed int, so a step down from 0 gives -1 and is refused instead of wrapping. A
  // step up from 12 is refused too, with nothing stored.
  if (v < 0 || v > 12) return 0;
  user_pref.set16(off, static_cast<uint16_t>(v));
  user_pref.set16(PREF_AE_BIAS, static_cast<uint16_t>(v));
  const int rc = app_set_ae_bias(v);
  rec_car_ae_label_show(static_cast<uint16_t>(v));
  return rc;
}

int set_key() {
  APP_DESC& a = car();
  if (rec_car_seams.event_running() == 1) return 0;
  if (a.app_flags & CAR_MSG_BOX) {
    a.app_flags &= ~CAR_MSG_BOX;
    AMP_gobj_hide(CAR_OBJ_MSG_BOX);
  }
  printk("on_file_protect");
  if (recording_now()) rec_car_lock_toggle();
  return 0;
}

// The event key (also the still mode's capture key).
int event_key(uint32_t msg) {
  APP_DESC& a = car();
  if (sys_status.boot_stage < 2 || !(a.gflags & APP_READY)) return 0;
  if (app_rec_status.photo_mode) return rec_car_seams.photo_key(msg);
  if (rec_car_seams.event_running() == 0) {
    // The kinds that make clips need a running recording; without one, or with the kind that
    // locks files, the key locks.
    const uint8_t kind = sys_status.emergency_type;
    // Kind 1 goes to the seam with or without a recording, kinds from 2 up only during one, and
    // kind 0 always falls through to the lock.
    if (kind == 1 || (kind >= 2 && recording_now())) return rec_car_seams.event_key(msg);
    return rec_car_lock_event_key();
  }
  return rec_car_seams.event_key(msg);
}

// Only notes the wish and posts REC, whose stop leads to the change. While an event runs no REC is
// posted and the flag waits.
int parking_key() {
  APP_DESC& a = car();
  if (sys_status.boot_stage < 2 || sys_status.emergency_type < 2 || !recording_now()) return 0;
  a.app_flags |= CAR_PARKING_CHANGE;
  if (rec_car_seams.event_running() == 0) hmi_snd_msg(KEY_REC);
  return 0;
}

int cable_in() {
  APP_DESC& a = car();
  if (!(a.gflags & APP_READY) || app_switch_ready() != 0) return 0;
  return rec_video_usb_cable();
}

// A storage I/O error: the DMF's error bits choose the message once the card is still there.
int io_error() {
  APP_DESC& a = car();
  printk("REC: STORAGE IO ERROR");
  if (recording_now()) {
    a.gflags |= CAR_G_ERROR;
    a.app_flags |= CAR_IO_ERROR;
    app_timer_register(TIMER_1HZ, rec_car_io_error_tick);
    rec_car_stop_to_liveview(true, true);
    app_timer_unregister(TIMER_10HZ, rec_car_tick_100ms);
  }
  // While a movie's stop is still under way no message is shown.
  if ((a.gflags & CAR_G_STOPPING) && (a.app_flags & CAR_VIDEO)) return 0;
  rec_storage_error_show();
  return 0;
}

int storage_runout() {
  printk(" ---  HMSG_STORAGE_RUNOUT --- ");
  printk("HMSG_STORAGE_RUNOUT");
  if (!recording_now()) return 0;
  // The zoom keys stay locked until the movie's end in rec_car_liveview_reached unlocks them.
  rec_zoom_keys_lock();
  rec_dzoom_wait_stop();
  // In loop recording the card_full hook takes over: no live view is asked for here and no message
  // appears.
  if (user_pref.u8(PREF_RECYCLE)) {
    if (car().app_flags & CAR_PARKING_CHANGE) rec_car_seams.mode_change_done();
    if (sys_status.card_act == ACT_CARD_NAND) rec_car_state.restart = 1;
    rec_car_hooks.card_full();
    return 0;
  }
  rec_car_remove_ticks_1s();
  rec_car_enter_liveview(false);
  gui_status_msg_show(8, 1);
  app_timer_unregister(TIMER_10HZ, rec_car_tick_100ms);
  rec_car_gui(1);
  printk("--card full--");
  return 0;
}

// Tells which plug messages are worth holding back while the recorder cannot take them. 0x00120010
// and 0x00120011 are not among them: the dispatcher handles those itself and drops them before the
// recorder is ready.
bool plug_kept(uint32_t msg) {
  return msg == 0x00120000 || msg == 0x00120001 || (msg >= 0x0012000A && msg <= 0x0012000F) ||
         (msg >= 0x00120012 && msg <= 0x00120014);
}

}  // namespace

// What a storage error means once the card is still there: the DMF's error bits choose the
// message, shared by every recorder.
void rec_storage_error_show() {
  const char drive = app_card_get_act_drive();
  const char16_t path[] = {static_cast<char16_t>(drive ? drive : 'D'), u':', 0};
  AMP_CARD_INFO info{};
  if (!drive || AMP_card_info(path, &info) < 0 || !info.present) return;
  // A failed command answers a negative number, whose bits would read as set, so the tests below
  // require a positive value. With both bits set, as in 6, the file index message wins.
  const int32_t bits = AMP_dmf_cmd(DMF_STATUS, 0, 0);
  if (bits > 0 && (bits & 0x4)) {
    printk("DMF ERR: Reach Max file index");
    gui_status_msg_show(0xC, 1);
  } else if (bits > 0 && (bits & 0x2)) {
    printk("DMF ERR: Reach amount limit, could not create new file");
    gui_status_msg_show(0xD, 1);
  } else {
    printk("Storage IO error");
    gui_status_msg_show(6, 1);
  }
}

// Turns the index check's answer into 0 for success and -1 for failure.
void rec_car_msg_install() {
  rec_car_hooks.editor_check_last = [] {
    return amp_rec_entries.editor(EDT_INDEX_CHECK, 0, 0) >= 0 ? 0 : -1;
  };
}

// Answers -1 only for a recorder that has not started or where a seam returned it; zero means
// handled or deliberately ignored.
int rec_car_video_on_message(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = car();
  AMP_gobj_hide(CAR_OBJ_HINT);
  if (!(a.gflags & APP_STARTED)) {
    printk("Recorder handles message for other application!");
    return -1;
  }
  if (user_pref.u32(0x0C) > 25 && rec_car_seams.hires_on_key(msg) == 0) return 0;
  if ((a.gflags & CAR_G_STOPPING) && (a.app_flags & CAR_DZOOM) &&
      amp_rec_send(0xBA001249, ROLE_CURRENT, 0) == 0 &&
      rec_car_seams.dzoom_on_key(msg, rec_car_state.zoom_args.data()) == 0)
    return 0;
  // Key messages share the upper half 0xFFFE, but the 0xA000 group is left out: 0xFFFE000C counts
  // as a key, 0xFFFEA00D does not, so it neither wakes the screen nor restarts its timer.
  const bool key = (msg & 0xFFFF0000) == 0xFFFE0000 && (msg & 0xF000) != 0xA000;
  if (key && !external_output()) {
    // A key on a saved screen only wakes it.
    if (app_screen_blanked()) {
      app_screensave_wake();
      return 0;
    }
    app_screensave_timer_start();
  }
  switch (msg) {
    case KEY_REC: return on_rec_key();
    case 0xFFFE000D: return app_rec_status.photo_mode ? rec_car_seams.photo_key(msg) : 0;
    case 0xFFFE000E: return event_key(msg);
    case 0xFFFE0010:  // menu
      if (recording_now() || (a.app_flags & CAR_STOPPING)) return 0;
      if (rec_car_seams.event_running() == 2) {
        printk("rec_car_video_on_message:: The emergency record is under processing!!");
        return 0;
      }
      if (a.app_flags & CAR_PARKING_CHANGE) {
        printk("rec_car_video_on_message:: The event recording mode is under changing!!");
        return 0;
      }
      if (a.gflags & APP_READY) app_switch(4);
      return 0;
    case 0xFFFE0011: return set_key();
    case 0xFFFE001C:
      printk("HMSG_USER_DISPLAY_BUTTON");
      beep(2);
      if (recording_now()) return 0;
      return app_switch(static_cast<int>(sys_status.browse_app));
    case 0xFFFE0000: mic_toggle(); return 0;
    case 0xFFFE0001:  // down: output switch in live view
      // The switch is posted as a plug message, so it takes the same path as a real plug.
      if (app_rec_status.rec_state == REC_STATE_LIVE)
        hmi_snd_msg(sys_status.cs_plugin_flag ? 0x0012000F : 0x0012000E);
      return 0;
    case 0xFFFE0002:
    case 0xFFFE0003: return recording_now() ? exposure_key(msg) : 0;
    case 0xFFFEA002:
    case 0xFFFEA003: printk("appfx_dzoom"); return rec_car_seams.dzoom_on_key(msg, rec_car_state.zoom_args.data());
    case 0xFFFE0026: return parking_key();
    case 0xFFFE0045:  // motion
      if (!user_pref.u8(PREF_MOTION)) return 0;
      // Written on every motion message, also while a movie is already running; only the REC key
      // is left out then.
      user_pref.set8(0x9C, 30);
      if (!recording_now()) hmi_snd_msg(KEY_REC);
      return 0;
    case 0xFFFE0067:  // shock
      printk("hmsg_user_shake_button");
      // Only a request and its icon are set here.
      rec_car_state.lock_request = 2;
      return AMP_gobj_show(CAR_OBJ_LOCK_ICON);
    case 0xFFFEFF0D:
      if (a.app_flags & CAR_PARKING_CHANGE) {
        printk("rec_car_video_on_message:: The event recording mode is under changing!!");
        return 0;
      }
      return rec_car_seams.event_key(msg);
    case 0xFFFEA00D: return 0;
    case 0x00000001: rec_car_liveview_reached(); return 0;
    case 0x00000003: a.app_flags |= CAR_MSG3; return 0;
    case 0x00030001: return cable_in();
    case 0x00120010:
    case 0x00120011:
      if (a.gflags & APP_READY) rec_car_plug(msg);
      return 0;
    case 0xF0030500: app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode())); return 0;
    case 0xF0020001: deferred_request(); return 0;
    case 0xF0010001:
    case 0xF0020004: card_recheck(); return 0;
    case 0x40060003: return storage_runout();
    // The message also reaches an idle recorder, where none of the timers below may be started.
    case 0x40060004:
      printk("---     Low Speed Card  from HMSG_MEMORY_RUNOUT --- ??????????");
      printk("REC: RUNOUT MEMORY");
      if (!recording_now()) return 0;
      error_stop(5);
      a.app_flags |= CAR_IO_ERROR;
      app_timer_register(TIMER_1HZ, rec_car_io_error_tick);
      rec_car_gui(1);
      app_timer_register(TIMER_1HZ, low_speed_card_record_func);
      return 0;
    case 0x4006000C: return io_error();
    case 0x40060009: printk("REC: DCF CREATE FAIL"); return error_stop(3, false, false);
    case 0x4006000A: printk("REC: REACH FILE_LIMIT"); return error_stop(3, false);
    case 0x40060011: printk("REC: REACH FILE_LIMIT"); return error_stop(4, false);
    case 0x4006000D:
      // Back to stage 1, so REC, event and parking keys are ignored until a scan ends.
      sys_status.boot_stage = 1;
      gui_status_msg_show(1, 2);
      return 0;
    case 0x4006000E:
      app_log_time("@@@@@@@@@@@@@@@  Vireo boot to record ");
      scan_done();
      return 0;
    case 0x40060013:
      // With motion detection on, the seconds run on across segments.
      if (!user_pref.u8(PREF_MOTION)) rec_car_state.rec_seconds = 0;
      rec_car_lock_new_segment();
      rec_car_hooks.new_segment();
      rec_car_hooks.gsensor_log_close();  // each movie gets its own sensor log
      rec_car_hooks.gsensor_log_open();
      return 0;
    case 0x40060014: rec_car_hooks.segment_opened(); return 0;
    case 0x40060017: rec_car_hooks.segment_split(); return 0;
    case 0x40030003: rec_car_seams.mode_change_done(); return 0;
    case 0x40030005: beep(5); return 0;
    case 0x40090000:
    case 0x40090005: rec_car_seams.editor_done(msg); return 0;
    case 0x40090001: rec_car_emergency_edit_failed(); return 0;
    case EMG_COPY_DONE:
    case EMG_COPY_FAILED: rec_car_emergency_copy_end(msg); return 0;
    default: break;
  }
  if (plug_kept(msg)) {
    // One message is held at most: a later plug overwrites an earlier one that is still waiting.
    if ((a.gflags & APP_READY) && !((a.gflags & APP_BUSY_CARD) && (a.app_flags & CAR_PHOTO)))
      rec_car_plug(msg);
    else rec_car_sys.pending_plug_msg = msg;
  }
  return 0;
}
