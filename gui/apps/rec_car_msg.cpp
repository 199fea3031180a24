// The car recorder's messages: keys, live view reached, the card's file scan, the recorder's
// segment and error events, plugs and the framework's requests.
#include "appfw/amp_gfx.h"
#include "apps/app_dcf.h"
#include "apps/app_enc.h"
#include "apps/app_status.h"
#include "apps/app_vout.h"
#include "apps/app_zoom.h"
#include "apps/rec_car.h"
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
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

namespace {

APP_DESC& car() { return *rec_car_record(); }
bool recording_now() { return app_rec_status.rec_state == REC_STATE_RECORD; }
bool external_output() { return sys_status.hdmi_plugin_flag || sys_status.cs_plugin_flag; }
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
  if (sys_status.boot_stage < 2) return 0;
  if ((a.app_flags & (CAR_SELFTIMER_COUNTING | CAR_PHOTO)) == (CAR_SELFTIMER_COUNTING | CAR_PHOTO))
    return 0;
  if (a.child) app_switch(APP_CAR_RECORDER);
  const bool busy = (a.gflags & (APP_BUSY | APP_BUSY_CARD)) == (APP_BUSY | APP_BUSY_CARD) &&
                    (a.app_flags & CAR_VIDEO);
  if (busy) {
    rec_car_record_stop();
    return 0;
  }
  // No time left: loop recording makes room only when some movie is not protected.
  if (rec_car_state.remaining_s >= 0 && rec_car_state.remaining_s < 1 &&
      (user_pref.u8(PREF_RECYCLE) == 0 || rec_car_hooks.all_protected())) {
    refuse_full();
    return 0;
  }
  if (sys_status.card_wp) {
    rec_car_state.rec_on_usb_loss = 1;
    user_pref.set8(0x9C, 30);
    gui_status_msg_show(7, 1);
    return 0;
  }
  rec_car_record_start();
  return 0;
}

// The scan of the card's files has ended.
void scan_done() {
  sys_status.boot_stage = 2;
  gui_status_msg_hide();
  if (app_card_check_status() < 0) {
    sys_status.card_format = 0;
    sys_status.card_wp = 0;
    return;
  }
  if (user_pref.u8(PREF_KEEP_FILE_IDS) == 1) {
    AMP_dmf_set_cur_id(2, user_pref.u32(PREF_FILE_ID_2));
    AMP_dmf_set_cur_id(0, user_pref.u32(PREF_FILE_ID_0));
    AMP_dmf_set_cur_id(1, user_pref.u32(PREF_FILE_ID_1));
  }
  app_set_photo_quality();
  app_calc_remain_pics();
  app_check_special();
  if (app_cur_id != APP_CAR_RECORDER || !(car().gflags & APP_READY) || app_rec_status.photo_mode)
    return;
  const int ready = app_check_record_ready(0);
  if (rec_car_capacity_check() < 0) gui_status_msg_show(9, 1);
  if (ready == -4) {
    beep(4);
    gui_status_msg_show(8, 1);
  }
  if (rec_car_sys.usb_in_record) {
    printk("HMSG_STORAGE_IDLE---status: 4");
    rec_car_sys.usb_in_record = 0;
    rec_car_sys.boot_record = 0;
    app_timer_register(TIMER_2HZ, rec_car_usb_in_record_tick);
  }
}

void deferred_request() {
  APP_DESC& a = car();
  if (a.app_flags & CAR_PARKING_CHANGE) {
    printk("rec_car_video_on_message:: The event recording mode is under changing!!");
    return;
  }
  if (!(a.gflags & APP_BUSY)) return;
  if ((a.gflags & APP_BUSY_CARD) && (a.app_flags & CAR_PHOTO)) return;
  rec_car_remove_ticks_1s();
  rec_car_hooks.event_clear();
  rec_car_state.pair_option = 0;
  rec_car_enter_liveview(true);
  if (a.app_flags & CAR_DZOOM) {
    a.app_flags &= ~CAR_DZOOM;
    app_vout_set_res_limit_flag(app_select_vout_mode(app_get_rec_vout_mode()));
    app_check_dzoom_stop();
  }
}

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
  if (!recording_now()) return 0;
  rec_car_stop_to_liveview(lock_zoom, clear_event);
  app_timer_unregister(TIMER_10HZ, rec_car_tick_100ms);
  gui_status_msg_show(status, 1);
  return 0;
}

}  // namespace

void rec_car_scan_done() { scan_done(); }

void rec_car_liveview_reached() {
  APP_DESC& a = car();
  app_rec_status.rec_state = REC_STATE_LIVE;
  rec_car_state.rec_on_usb_loss = 0;
  if (!(a.gflags & APP_READY)) {
    a.gflags |= APP_READY;
    app_log_time("@@@@@@@@@@@@@@@  Vireo boot to preview ");
    if (sys_status.boot_stage == 2) app_check_special();
    AMP_display_notify(2);
    gui_card_state_msg_show();
  }
  if (user_pref.u8(0x0B)) app_timer_register(TIMER_10HZ, rec_car_meter_tick);
  rec_car_gui(1);
  rec_car_gui(3);
  if ((a.gflags & CAR_G_STOPPING) && (a.app_flags & CAR_STOPPING)) {
    a.gflags &= ~CAR_G_STOPPING;
    a.app_flags &= ~CAR_STOPPING;
    app_timer_unregister(TIMER_4HZ, rec_car_busy_anim_tick);
    gui_busy_stop();
  }
  AMP_gobj_update();
  app_vout_enable(0);
  app_fd_stop();
  if (rec_car_state.lock_request) {
    rec_car_hooks.lock_files();
    rec_car_state.lock_request = 0;
  }
  AMP_gobj_hide(CAR_OBJ_LOCK_ICON);
  if (a.gflags & APP_BUSY) {
    if (a.gflags & CAR_G_ERROR) {
      if (sys_status.card_act <= 0) gui_card_state_msg_show();
      a.gflags &= ~CAR_G_ERROR;
    }
    if (!(a.app_flags & CAR_VIDEO)) {
      if (!sys_status.mode_changed) a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
      a.app_flags &= ~0x32u;
    } else {
      app_set_photo_quality();
      AMP_rec_cmd1204(1);
      rec_zoom_keys_unlock();
      a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
      if (!(a.app_flags & CAR_SELFTIMER_COUNTING)) a.app_flags &= ~CAR_VIDEO;
    }
    if (user_pref.u8(PREF_KEEP_FILE_IDS) == 1) {
      user_pref.set32(PREF_FILE_ID_2, static_cast<uint32_t>(AMP_dmf_get_cur_id(2)));
      user_pref.set32(PREF_FILE_ID_0, static_cast<uint32_t>(AMP_dmf_get_cur_id(0)));
      user_pref.set32(PREF_FILE_ID_1, static_cast<uint32_t>(AMP_dmf_get_cur_id(1)));
    }
    app_pref_save();
    if (sys_status.res_change_pending) {
      sys_status.res_change_pending = 0;
      app_setup_video_input(0);
      app_rec_update_windows();
      app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
    }
    app_do_blocked();
  }
  if (sys_status.boot_stage == 2 && (a.gflags & APP_READY) && !app_rec_status.photo_mode) {
    app_calc_remain_pics();
    if (app_cur_id == APP_CAR_RECORDER) {
      const int ready = app_check_record_ready(0);
      if (rec_car_capacity_check() < 0) gui_status_msg_show(9, 1);
      if (ready == -4) {
        beep(4);
        gui_status_msg_show(8, 1);
      }
    }
  }
  rec_car_gui(4);
  rec_car_gui(3);
  if (sys_status.parking_minutes > 0 && !rec_car_sys.usb_out_record_on) {
    rec_car_sys.usb_out_record_on = 1;
    app_timer_register(TIMER_1HZ, usb_out_record);
  }
  if (rec_car_sys.boot_record) {
    // The flag that waits for the card's file scan stands only while the scan is still to end.
    if (sys_status.boot_stage == 2) rec_car_sys.usb_in_record = 0;
    dly_tsk(1000);
    rec_car_sys.boot_record = 0;
    if (!rec_car_sys.usb_in_record) app_timer_register(TIMER_2HZ, rec_car_usb_in_record_tick);
  }
  if (!external_output()) lcd_power_gpio_set(1);
  if (rec_car_state.restart) {
    rec_car_state.restart = 0;
    if (user_pref.u8(PREF_RECYCLE)) {
      printk("rct_reset_chip");
      rec_car_hooks.reset_chip();
    }
  }
}

int rec_car_video_on_message(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = car();
  AMP_gobj_hide(CAR_OBJ_HINT);
  if (!(a.gflags & APP_STARTED)) {
    printk("Recorder handles message for other application!");
    return -1;
  }
  const bool key = (msg & 0xFFFF0000) == 0xFFFE0000 && (msg & 0xF000) != 0xA000;
  if (key && !external_output()) app_screensave_timer_start();
  switch (msg) {
    case KEY_REC: return on_rec_key();
    case 0xFFFE0010:  // menu
      if (recording_now() || (a.app_flags & CAR_STOPPING)) return 0;
      if (a.app_flags & CAR_PARKING_CHANGE) {
        printk("rec_car_video_on_message:: The event recording mode is under changing!!");
        return 0;
      }
      if (a.gflags & APP_READY) app_switch(4);
      return 0;
    case 0xFFFE0011:  // lock the current file
      if (!recording_now()) return 0;
      rec_car_state.lock_request = rec_car_state.lock_request ? 0 : 1;
      if (rec_car_state.lock_request) AMP_gobj_show(CAR_OBJ_LOCK_ICON);
      else AMP_gobj_hide(CAR_OBJ_LOCK_ICON);
      return 0;
    case 0xFFFE0001:  // down: output switch in live view
      if (app_rec_status.rec_state == REC_STATE_LIVE)
        hmi_snd_msg(sys_status.cs_plugin_flag ? 0x0012000F : 0x0012000E);
      return 0;
    case 0xFFFE0002:
    case 0xFFFE0003: {
      if (!recording_now()) return 0;
      const uint16_t off = rec_car_sys.night ? 0x6A : 0x68;
      int v = user_pref.u16(off) + (msg == 0xFFFE0003 ? 1 : -1);
      if (v < 0 || v > 12) return 0;
      user_pref.set16(off, static_cast<uint16_t>(v));
      user_pref.set16(PREF_AE_BIAS, static_cast<uint16_t>(v));
      return app_set_ae_bias(v);
    }
    case 0xFFFE0045:  // motion
      if (!user_pref.u8(PREF_MOTION)) return 0;
      user_pref.set8(0x9C, 30);
      if (!recording_now()) hmi_snd_msg(KEY_REC);
      return 0;
    case 0xFFFE0067:  // shock
      rec_car_state.lock_request = 2;
      return AMP_gobj_show(CAR_OBJ_LOCK_ICON);
    case 0x00000001: rec_car_liveview_reached(); return 0;
    case 0x00000003: a.app_flags |= CAR_MSG3; return 0;
    case 0x00030001:  // cable in
      if (!(a.gflags & APP_READY) || app_switch_ready() != 0) return 0;
      switch (user_pref.u8(0x4E)) {
        case 0:
        case 1: sys_status.boot_stage = 1; return app_switch(APP_MSC);
        case 2: return app_switch(APP_USB_IMAGE);
        default: return 0;
      }
    case 0x00120010:
    case 0x00120011:
      if (a.gflags & APP_READY) rec_car_plug(msg);
      return 0;
    case 0xF0030500: app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode())); return 0;
    case 0xF0020001: deferred_request(); return 0;
    case 0xF0010001:
    case 0xF0020004: card_recheck(); return 0;
    case 0x40060003:  // the medium is full
      printk(" ---  HMSG_STORAGE_RUNOUT --- ");
      if (!recording_now()) return 0;
      rec_zoom_keys_lock();
      if (user_pref.u8(PREF_RECYCLE)) {
        if (sys_status.card_act == ACT_CARD_NAND) rec_car_state.restart = 1;
        rec_car_hooks.card_full();
        return 0;
      }
      rec_dzoom_wait_stop();
      rec_car_remove_ticks_1s();
      rec_car_enter_liveview(false);
      gui_status_msg_show(8, 1);
      app_timer_unregister(TIMER_10HZ, rec_car_tick_100ms);
      rec_car_gui(1);
      printk("--card full--");
      return 0;
    case 0x40060004:
      printk("---     Low Speed Card  from HMSG_MEMORY_RUNOUT --- ??????????");
      if (!recording_now()) return 0;
      error_stop(5);
      a.app_flags |= CAR_IO_ERROR;
      app_timer_register(TIMER_1HZ, rec_car_io_error_tick);
      app_timer_register(TIMER_1HZ, low_speed_card_record_func);
      return 0;
    case 0x4006000C:
      printk("REC: STORAGE IO ERROR");
      if (recording_now()) {
        a.gflags |= CAR_G_ERROR;
        a.app_flags |= CAR_IO_ERROR;
        app_timer_register(TIMER_1HZ, rec_car_io_error_tick);
        rec_car_stop_to_liveview(true, true);
        app_timer_unregister(TIMER_10HZ, rec_car_tick_100ms);
      }
      if ((a.gflags & CAR_G_STOPPING) && (a.app_flags & CAR_VIDEO)) return 0;
      gui_status_msg_show(6, 1);
      return 0;
    case 0x40060009: printk("REC: DCF CREATE FAIL"); return error_stop(3, false, false);
    case 0x4006000A: printk("REC: REACH FILE_LIMIT"); return error_stop(3, false);
    case 0x40060011: printk("REC: REACH FILE_LIMIT"); return error_stop(4, false);
    case 0x4006000D:
      sys_status.boot_stage = 1;
      gui_status_msg_show(1, 2);
      return 0;
    case 0x4006000E:
      app_log_time("@@@@@@@@@@@@@@@  Vireo boot to record ");
      scan_done();
      return 0;
    case 0x40060013:
      rec_car_state.rec_seconds = 0;
      rec_car_hooks.new_segment();
      rec_car_hooks.gsensor_log_close();  // each movie gets its own sensor log
      rec_car_hooks.gsensor_log_open();
      return 0;
    case 0x40060014: rec_car_hooks.segment_opened(); return 0;
    case 0x40060017: rec_car_hooks.segment_split(); return 0;
    case 0x40030005: beep(5); return 0;
    default: break;
  }
  if ((msg >= 0x00120000 && msg <= 0x00120001) || (msg >= 0x0012000A && msg <= 0x0012000F) ||
      (msg >= 0x00120012 && msg <= 0x00120014)) {
    if ((a.gflags & APP_READY) && !((a.gflags & APP_BUSY_CARD) && (a.app_flags & CAR_PHOTO)))
      rec_car_plug(msg);
    else rec_car_sys.pending_plug_msg = msg;
  }
  return 0;
}
