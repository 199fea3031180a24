/*
 * Takes messages from the queue one at a time and decides who serves them. app_loop_pass keeps the
 * automatic power-off timer in step with the busy flag and hands each received message to
 * app_handle_msg, where dispatch deals with cards, cables, timers and system keys; a false return
 * passes the message on to the current application. A card insert runs in a task of its own and
 * reports back with a message. Power loss runs as a chain of 1 Hz timer handlers, each registering
 * the next. All of them share the state in lp, which app_loop_reset has to prepare before the
 * first pass.
 */
#include <algorithm>
#include <array>

#include "adc.h"
#include "appfw/amp_gfx.h"
#include "ffuc.h"
#include "gpio.h"
#include "kernel.h"
#include "printk.h"
#include "rct.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

namespace {

// The card task writes card_result and the loop reads it once CARD_INSERT_DONE has arrived.
// card_stack is a single static block, so a second card task must not be created while the first
// one exists.
struct {
  app_loop_state s;
  app_shutter_stamps prof;
  alignas(8) std::array<uint8_t, CARD_TASK_STACK_SIZE> card_stack;
} lp;

// The card task posts this as its last step before ending; the loop answers it with
// card_task_done.
constexpr uint32_t CARD_INSERT_DONE = 0x40060012;
constexpr uint32_t STORAGE_IDLE = 0x4006000E;

// Modes 1 to 19 count as sensor input. With 0 or 20, for example, the recording choices of
// projects 0 and 1 fall back to the line-in recorder.
bool sensor_input() { return sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19; }
bool tv_plugged() { return sys_status.hdmi_plugin_flag || sys_status.cs_plugin_flag; }
// The hooks are optional; without this one the recorder counts as idle.
int recording() { return app_hooks.recording ? app_hooks.recording() : 0; }
void beep(int s) {
  if (app_hooks.beep) app_hooks.beep(s);
}
void set_power_source(uint16_t v) { user_pref.set16(PREF_POWER_SOURCE, v); }
void drive(uint32_t pin, bool high) { app_gpio_drive(pin, high); }
APP_DESC* car_recorder() { return app_table[APP_CAR_RECORDER]; }

// ---- shutter profiling ----

uint64_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// Keeps the low 32 bits for printk's %d. Callers subtract in 64 bits first, so a short interval
// prints correctly even when the clock has outgrown 32 bits.
int ms(uint64_t t) { return static_cast<int>(static_cast<uint32_t>(t)); }

// The times of one snapshot, from the first shutter key to live view again.
void profile_report() {
  app_shutter_stamps& p = lp.prof;
  // Messages 1 and 8 end both kinds of measurement; a non-zero mode_change tells that a mode
  // switch was being timed and not a snapshot.
  if (p.mode_change) {
    printk("[RESULT] : mode change time %d", ms(p.now - p.mode_change));
    p.mode_change = 0;
  } else {
    printk("[TIME %d] : HMSG_USER_SNAP1_BUTTON received", ms(p.snap1));
    if (p.lock)
      printk("[TIME %d] : HMSG_NEW_MW_STATE_FLOCK received, Still 3A %d", ms(p.lock),
             ms(p.lock - p.snap1));
    printk("[TIME %d] : HMSG_USER_SNAP2_BUTTON received", ms(p.snap2));
    // The lag counts from the later of lock and second key: lock 500, snap2 450 and exposure 530
    // give 30. If one of the three stamps is missing the line is left out, since a zero would make
    // the difference meaningless.
    if (p.lock && p.exposure && p.snap2)
      printk("[TIME %d] : HMSG_PHOTO_EXPOSURE_START received, Shutter Lag %d", ms(p.exposure),
             ms(p.exposure - std::max(p.lock, p.snap2)));
    printk("[TIME %d] : HMSG_PHOTO_CAPTURE_START received, Exposure %d", ms(p.capture_start),
           ms(p.capture_start - p.exposure));
    printk("[TIME %d] : HMSG_PHOTO_CAPTURE_COMPLETE received, ReadOut %d", ms(p.capture_done),
           ms(p.capture_done - p.capture_start));
    printk("[TIME %d] : HMSG_PHOTO_QUICKVIEW_START received, RAWtoYUV %d",
           ms(p.quickview_start), ms(p.quickview_start - p.capture_done));
    printk("[TIME %d] : HMSG_PHOTO_QUICKVIEW_COMPLETE received", ms(p.quickview_done));
    printk("[TIME %d] : HMSG_NEW_MW_STATE_FILE_FLUSH received, YUVtoJPEG %d", ms(p.flush),
           ms(p.flush - p.quickview_start));
    printk("[TIME %d] : HMSG_NEW_MW_STATE_PREVIEW received, toPreview %d", ms(p.now),
           ms(p.now - p.flush));
    printk("[RESULT] snapshot time %d", ms(p.now - p.snap1));
  }
  // Cleared so that the next report cannot pair its own stamps with a lock, exposure or second key
  // of this snapshot.
  p.lock = p.exposure = p.snap2 = 0;
}

void profile_stamp(uint32_t m) {
  app_shutter_stamps& p = lp.prof;
  // The clock is read once per message, so the stamp stored below and the end time used by
  // profile_report are the same value.
  p.now = now_ms();
  switch (m) {
    case 0xFFFE000D:
      p.snap1 = p.now;
      p.lock = 0;
      break;
    case 0xFFFE000E: p.snap2 = p.now; break;
    case 3:
      p.lock = p.now;
      // Drops a mode change that was not reported yet, so that the next message 1 or 8 reports the
      // snapshot.
      p.mode_change = 0;
      break;
    case 0x40080009: p.exposure = p.now; break;
    case 0x40030004: p.capture_start = p.now; break;
    case 0x40030005: p.capture_done = p.now; break;
    case 0x40030006: p.quickview_start = p.now; break;
    case 0x40030007: p.quickview_done = p.now; break;
    case 0x12: p.flush = p.now; break;
    case 0xFFFE000F:
    case 0xFFFEFF08:
    case 0xFFFEFF09:
    case 0xFFFEFF0A: p.mode_change = p.now; break;
    case 1:
    case 8: profile_report(); break;
    default: break;
  }
}

// ---- the card task ----

void card_insert_handler(VP_INT exinf) {
  const int slot = static_cast<int>(exinf);
  ffuc_set(FFUC_NONE);  // the card checks name their files in 8-bit characters
  // The result stays 0 if the slot is negative or no hook is set. It must be complete before the
  // message is posted, because card_task_done reads it.
  lp.s.card_result = 0;
  if (slot >= 0 && app_hooks.card_insert) lp.s.card_result = app_hooks.card_insert(slot);
  hmi_snd_msg(CARD_INSERT_DONE);
  ext_tsk();
}

void start_card_task(uint32_t msg) {
  // Bits 8 to 15 of the message hold the slot: 0x00010201 gives slot 2.
  const int slot = static_cast<int>((msg >> 8) & 0xFF);
  if (lp.s.card_task > 0) {
    // One insert at a time: the best-ranked insertion is kept and offered again until the
    // running one has finished.
    const int rank = app_card_msg_to_index(msg);
    // With 0x00010201 (rank 2) waiting, 0x00010401 (rank 4) takes its place; an equal or lower
    // rank leaves the waiting message as it is.
    if (rank > lp.s.card_rank) {
      lp.s.card_rank = rank;
      sys_status.pending_card_msg = msg;
    }
    // The pause keeps the loop from spinning on the message it posts to itself while the card task
    // works.
    dly_tsk(10);
    hmi_snd_msg(sys_status.pending_card_msg ? sys_status.pending_card_msg : msg);
    return;
  }
  const T_CTSK ctsk{TA_HLNG | TA_ACT, static_cast<VP_INT>(slot), card_insert_handler,
                    CARD_TASK_PRI,    lp.card_stack.size(),      lp.card_stack.data()};
  const ER_ID id = acre_tsk(&ctsk);
  // A failed creation is stored as -1, which the tests for > 0 read as no task, so a later insert
  // message can try again.
  lp.s.card_task = static_cast<int16_t>(id > 0 ? id : -1);
  if (id > 0) set_tsk_name(id, "card_insert_handler");
}

// Works once: the first tick replaces the status message with the card-state box and takes the
// handler off the timer.
void app_card_msg_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  gui_status_msg_hide();
  gui_card_state_msg_show();
  app_timer_unregister(TIMER_1HZ, app_card_msg_tick);
}

void card_task_done() {
  if (lp.s.card_task > 0) {
    // The task posts its message before ext_tsk and may still be alive here. del_tsk accepts a
    // dormant task only, so it is terminated first; after that card_stack can be used again.
    ter_tsk(lp.s.card_task);
    del_tsk(lp.s.card_task);
  }
  lp.s.card_task = -1;
  lp.s.card_rank = 0;
  // A waiting insert is not lost by this: its message is already back in the queue and starts a
  // new task when it arrives, as card_task is now -1.
  sys_status.pending_card_msg = 0;
  const int r = lp.s.card_result;
  // The user is told what the insert found: a card still initialising, or the card-state box
  // (no card, not formatted, invalid), which a usable card takes away.
  if (r == -8) {
    gui_status_msg_hide();
    gui_status_msg_show(11, 2);
  } else if (r == -2 && sys_status.card_act == ACT_CARD_NAND) {
    // On the internal drive the box for -2 is put off to the next 1 Hz tick.
    app_timer_register(TIMER_1HZ, app_card_msg_tick);
  } else if (r != -12) {
    // Takes away a delayed box left by an earlier insert. A result of -12 enters none of the
    // branches and leaves the screen alone.
    app_timer_unregister(TIMER_1HZ, app_card_msg_tick);
    gui_status_msg_hide();
    gui_card_state_msg_show();
  }
  if (app_hooks.card_post_pending) app_hooks.card_post_pending();
  // Reset after the hook, which can still read the result through app_loop_get.
  lp.s.card_result = 0;
}

// Called first for card inserts and removals alike. The flag is used up by one card event in the
// recorder or photo application; in other applications it stays set and the event is served
// normally.
bool poweroff_on_card_rule() {
  APP_DESC* cur = app_cur();
  if (!lp.s.poweroff_on_card || (cur->id != APP_CAR_RECORDER && cur->id != APP_PHOTO)) return false;
  lp.s.poweroff_on_card = 0;
  cur->switch_op(APP_POWEROFF);
  return true;
}

// ---- the power-loss sequence (timer 1) ----

void power_loss_poweroff(int32_t reason);
void power_loss_notice(int32_t reason);

// First stage, started by usb_removed: on the sixth tick it shows the notice and hands over to
// power_loss_notice. Calls for another reason than a tick, such as removal, must not count.
void power_loss_count(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  ++lp.s.usb_lost_secs;
  if (lp.s.usb_lost_secs < 6) return;
  lp.s.usb_lost_secs = 0;
  app_timer_unregister(TIMER_1HZ, power_loss_count);
  car_recorder()->app_flags |= CAR_REC_NOTICE;
  beep(4);
  printk("power loss: notice");
  AMP_gobj_show(GOBJ_POWER_LOSS_NOTICE);
  app_timer_register(TIMER_1HZ, power_loss_notice);
}

// Indexed by the parking setting: 2 gives 1 minute, 4 gives 15. Entry 0 keeps the indexes aligned,
// as setting 0 leads to power-off instead.
constexpr uint32_t PARKING_MINUTES[] = {0, 100, 1, 5, 15};

void power_loss_notice(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  // The second stage lasts seven ticks. With parking 0 the whole sequence takes 6 + 7 + 4 = 17
  // ticks from the unplugging to the power-off.
  if (++lp.s.notice_secs < 7) return;
  lp.s.notice_secs = 0;
  app_timer_unregister(TIMER_1HZ, power_loss_notice);
  car_recorder()->app_flags &= ~CAR_REC_NOTICE;
  AMP_gobj_hide(GOBJ_POWER_LOSS_NOTICE);
  const uint8_t parking = user_pref.u8(PREF_PARKING);
  APP_DESC* cur = app_cur();
  printk("power loss: parking %d", parking);
  if (parking == 0) {
    sys_status.parking_minutes = 0;
    // The key is posted, not served here, so the recording is stopped by a later pass while
    // power_loss_poweroff counts its four ticks.
    if (recording()) hmi_snd_msg(HMSG_USER_RECORD_BUTTON);
    app_timer_register(TIMER_1HZ, power_loss_poweroff);
  } else if (parking <= 4) {
    sys_status.parking_minutes = PARKING_MINUTES[parking];
    sys_status.parking_count = 0;
    if (cur->id == APP_CAR_RECORDER) {
      // Both busy bits have to be set together with bit 0 of app_flags to hold the key back;
      // APP_BUSY alone does not.
      const bool held = (cur->gflags & (APP_BUSY | APP_BUSY_CARD)) == (APP_BUSY | APP_BUSY_CARD) &&
                        (cur->app_flags & 0x1);
      if (!held) hmi_snd_msg(HMSG_USER_RECORD_BUTTON);
    } else {
      // 0x3C has alpha 0 in the colour table, so the menu's covering background no longer hides
      // the video when the recorder takes over.
      if (cur->id == APP_USB_MENU) AMP_gobj_set_bg_color(0x3C);
      cur->switch_op(APP_CAR_RECORDER);
    }
  }
}

void power_loss_poweroff(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  if (++lp.s.poweroff_secs < 4) return;
  lp.s.poweroff_secs = 0;
  app_timer_unregister(TIMER_1HZ, power_loss_poweroff);
  APP_DESC* cur = app_cur();
  if (cur->id == APP_USB_MENU) {
    printk("dly_power--APP_USB_MENU");
    AMP_gobj_set_bg_color(0x3C);
    AMP_gobj_hide_all();
    // The usual update at the end of app_handle_msg would come after the switch, so the emptied
    // screen is drawn here, before the wait.
    AMP_gobj_update();
    dly_tsk(100);
  }
  cur->switch_op(APP_POWEROFF);
}

void usb_inserted(uint32_t msg) {
  printk("HMSG_USB_DETECT_CONNECT");
  APP_DESC* cur = app_cur();
  if (cur->id == APP_POWEROFF) return;  // powering off: the cable changes nothing
  // The supply is back during the first stage, so the count ends before a notice is shown.
  if (lp.s.usb_lost_secs > 0 || app_timer_get(TIMER_1HZ).count > 0) {
    lp.s.usb_lost_secs = 0;
    app_timer_unregister(TIMER_1HZ, power_loss_count);
  }
  sys_status.usb_connected = 1;
  lp.s.poweroff_on_card = 0;
  set_power_source(1);
  printk("recording_flag = %d", recording());
  if (cur->id == APP_CAR_RECORDER) {
    if (recording()) sys_status.parking_minutes = 0;
    // The notice flag lives in the recorder's descriptor, which is cur here. Cancelling the notice
    // leaves the recorder on the screen and opens no USB menu.
    if (cur->app_flags & CAR_REC_NOTICE) {
      lp.s.notice_secs = 0;
      app_timer_unregister(TIMER_1HZ, power_loss_notice);
      cur->app_flags &= ~CAR_REC_NOTICE;
      AMP_gobj_hide(GOBJ_POWER_LOSS_NOTICE);
      printk("power loss: notice cancelled");
      return;
    }
    // A running recording is not interrupted by the cable; otherwise the USB menu opens.
    if (recording()) return;
  }
  drive(GPIO_USB_LED, true);
  cur->switch_op(APP_USB_MENU);
  cur->on_message(msg, 0, 0);
}

void usb_removed(uint32_t msg) {
  sys_status.usb_connected = 0;
  set_power_source(2);
  APP_DESC* cur = app_cur();
  if (cur->id == APP_MSC) lp.s.card_rank = 0;
  drive(GPIO_USB_LED, false);
  // The preset high value is what gets compared if adc_read stores nothing.
  uint32_t level = 1023;
  adc_read(1, &level);
  if (level <= APP_BATTERY_FLAT) cur->switch_op(APP_POWEROFF);
  // The three stage counters restart together, so that a sequence broken off earlier cannot
  // shorten this one.
  lp.s.usb_lost_secs = 0;
  lp.s.notice_secs = 0;
  lp.s.poweroff_secs = 0;
  app_timer_register(TIMER_1HZ, power_loss_count);
  // app_cur is read again because the flat-battery branch may have switched applications.
  app_cur()->on_message(msg, 0, 0);
}

// ---- power key and automatic power-off ----

void app_power_key_tick(int32_t reason) {
  // Powers off if the key is still down at the first tick after the press. Releasing it earlier
  // clears power_key_down and removes this handler.
  if (reason != APP_TIMER_TICK || !sys_status.power_key_down) return;
  app_timer_unregister(TIMER_1HZ, app_power_key_tick);
  app_cur()->switch_op(APP_POWEROFF);
}

void app_auto_poweroff_tick(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) {
    // Removal from the timer reloads both counters. At one tick per 10 seconds, 18 ticks make 3
    // minutes and 30 make 5.
    lp.s.auto_off_3min = 18;
    lp.s.auto_off_5min = 30;
    return;
  }
  if (user_pref.u16(PREF_AUTO_POWEROFF_HOLD) != 0) return;
  int32_t* c = nullptr;
  switch (user_pref.u8(PREF_AUTO_POWEROFF)) {
    case 1: c = &lp.s.auto_off_3min; break;
    case 2: c = &lp.s.auto_off_5min; break;
    default: return;
  }
  // Testing for exactly 0 fires once; later ticks go negative until a removal reloads the counter.
  if (--*c == 0) app_cur()->switch_op(APP_POWEROFF);
}

// ---- keys ----

void mode_key(uint32_t msg) {
  APP_DESC* cur = app_cur();
  // In this display state the key is used up: it wakes the panel, or does nothing if a TV is
  // plugged in.
  if (sys_status.rec_disp_state == 3) {
    if (!tv_plugged()) {
      lp.s.screen_blanked = 0;
      app_screensave_wake();
    }
    return;
  }
  if (cur->id == APP_IMAGE_PLAYER || cur->id == APP_VIDEO_PLAYER) {
    hmi_snd_msg(HMSG_APP_REPOST);
    return;
  }
  if ((sys_status.app_state == 0 || sys_status.app_state == 1) && sys_status.card_act > 0 &&
      sys_status.card_state > 0)
    return;
  if (user_pref.u8(PREF_MODE_MENU) == 1) {
    cur->switch_op(APP_MODE_MENU);
    return;
  }
  if ((sys_status.ext_dev_flag && sys_status.ext_dev_kind) || sys_status.usb_app_mode > 1 ||
      cur->id == APP_FIRMFL)
    return;
  uint8_t mode = user_pref.u8(PREF_START_MODE);
  // These three keys name their mode directly and override the stored one; 0xFFFE000F keeps the
  // preference.
  if (msg == 0xFFFEFF08) mode = 2;
  if (msg == 0xFFFEFF09) mode = 3;
  if (msg == 0xFFFEFF0A) mode = 1;
  // Stays set while switch_op runs. Any exit added below has to clear it, as the wake-up exit in
  // project 2 does.
  sys_status.mode_switching = 1;
  const int browse = static_cast<int>(sys_status.browse_app);
  const int rec_or_line = sensor_input() ? APP_DV_RECORDER : APP_LINEIN_RECORDER;
  switch (user_pref.u8(PREF_PROJECT)) {
    case 0: cur->switch_op(mode == 1 ? browse : rec_or_line); break;
    case 1:
      if (mode == 1) cur->switch_op(browse);
      else if (mode == 3) cur->switch_op(sensor_input() ? APP_PHOTO : APP_LINEIN_RECORDER);
      else cur->switch_op(sensor_input() ? APP_DSC_RECORDER : APP_LINEIN_RECORDER);
      break;
    case 2: {
      beep(2);
      const int was = cur->id;
      if (sensor_input() && was == APP_CAR_RECORDER) {
        // With the panel blanked, the first press wakes it and changes no application.
        if (!tv_plugged() && lp.s.screen_blanked) {
          lp.s.screen_blanked = 0;
          app_screensave_wake();
          sys_status.mode_switching = 0;
          return;
        }
        if (!tv_plugged()) app_screensave_wake();
        cur->switch_op(browse);
      }
      if (was == APP_PHOTO) cur->switch_op(APP_CAR_RECORDER);
      cur->switch_op(was != APP_THUMB ? APP_CAR_RECORDER : APP_PHOTO);
      break;
    }
    default: break;
  }
  sys_status.mode_switching = 0;
}

void mode_select(void) {
  const uint8_t mode = user_pref.u8(PREF_START_MODE);
  const int browse = static_cast<int>(sys_status.browse_app);
  // Stays -1 when there is nothing to switch to, for instance in project 2 without sensor input
  // unless the mode is 3.
  int to = -1;
  switch (user_pref.u8(PREF_PROJECT)) {
    case 0:
      to = mode == 1 ? (sensor_input() ? APP_DV_RECORDER : APP_LINEIN_RECORDER) : browse;
      break;
    case 1:
      to = mode == 2   ? APP_PHOTO
           : mode == 3 ? browse
                       : (sensor_input() ? APP_DSC_RECORDER : APP_LINEIN_RECORDER);
      break;
    case 2: to = mode == 3 ? browse : (sensor_input() ? APP_CAR_RECORDER : -1); break;
    default: break;
  }
  if (to >= 0) app_cur()->switch_op(to);
}

void mirror_key() {
  const uint8_t v = user_pref.u8(PREF_MIRROR);
  // 0 and 1 swap; a stored value above 1 becomes 0.
  user_pref.set8(PREF_MIRROR, v <= 1 ? static_cast<uint8_t>(1 - v) : 0);
  // With another output type the preference is kept but the display is left untouched.
  if (sys_status.tvout_type != 0) return;
  sys_status.mirror_pos = 0;
  bool live = false;
  for (int id : {20, 21, 22, 25}) live = live || (app_table[id]->gflags & APP_STARTED);
  if (live) AMP_display_set_mirror(user_pref.u8(PREF_MIRROR) ? 2 : 0);
}

// Refuses the change while the current application is busy, and leaves the flag as it was.
void toggle(uint8_t& flag, const char* busy, const char* off, const char* on) {
  if (app_cur()->gflags & APP_BUSY) {
    printk("%s", busy);
    return;
  }
  flag = !flag;
  printk("%s", flag ? on : off);
}

void test_switch(int to) {
  app_table[0]->gflags |= APP_STARTED | APP_READY;
  app_switch(0);
  app_switch(to);
}

// The middle byte is the slot and the low byte 1 for insert, 2 for removal. A new code also needs
// a rank in app_card_msg_to_index, or it counts as 0 and cannot replace a waiting message.
bool is_card_insert(uint32_t m) {
  switch (m) {
    case 0x00010001:
    case 0x00010201:
    case 0x00010301:
    case 0x00010401:
    case 0x00010801:
    case 0x00010B01: return true;
    default: return false;
  }
}
bool is_card_remove(uint32_t m) {
  switch (m) {
    case 0x00010202:
    case 0x00010302:
    case 0x00010402:
    case 0x00010802:
    case 0x00010B02: return true;
    default: return false;
  }
}

// Serves one message; false when the current application is to get it as well.
bool dispatch(uint32_t m) {
  APP_DESC* cur = app_cur();
  if (is_card_insert(m)) {
    printk("HMSG_NAND_CARD_INSERT");
    if (poweroff_on_card_rule()) return true;
    if (sys_status.usb_app_mode == 2) return false;
    start_card_task(m);
    return true;
  }
  if (is_card_remove(m)) {
    if (poweroff_on_card_rule()) return true;
    if (sys_status.usb_app_mode == 2) return false;
    if (app_hooks.card_remove)
      lp.s.card_rank = app_hooks.card_remove(static_cast<int>((m >> 8) & 0xFF));
    // What is left: "No Card" on the internal drive or with nothing, or the next card's state.
    gui_card_state_msg_show();
    return true;
  }
  if (m >= 0x000A0000 && m <= 0x000A0006) {
    // The low 16 bits, 0 to 6, are the timer's number.
    app_timer_handler(m & 0xFFFF);
    return true;
  }
  if (m >= 0x40050000 && m <= 0x40050004) {
    sys_status.fwupdate_pending = 1;
    // The pending flag stays set if the switch cannot happen now. Movie recovery goes before a
    // firmware update, and both go before the calibration popup.
    if (app_switch_ready() && sys_status.app_state == 2 && !sys_status.mvrecover_pending)
      cur->switch_op(APP_FIRMFL);
    return true;
  }
  switch (m) {
    case 0x00010005:
      sys_status.cal_pending = 1;
      if (app_switch_ready() && sys_status.app_state == 2 &&
          (sys_status.ext_dev_flag == 0 || sys_status.ext_dev_kind) &&
          !sys_status.fwupdate_pending && !sys_status.mvrecover_pending)
        cur->switch_op(APP_CAL_POPUP);
      return true;
    case HMSG_USB_DETECT_CONNECT: usb_inserted(m); return true;
    case HMSG_USB_DETECT_REMOVE: usb_removed(m); return true;
    case 0x00120000: sys_status.vin_jack_flag = 1; return false;
    case 0x00120001: sys_status.vin_jack_flag = 0; return false;
    case 0x00120004: set_power_source(1); return true;
    case 0x00120005: set_power_source(2); return true;
    case 0x0012000A:
      sys_status.hdmi_plugin_flag = 1;
      // The panel goes dark while the external output is in use; returning false lets the
      // application react to the plug as well.
      drive(GPIO_PANEL_POWER, false);
      dly_tsk(100);
      return false;
    case 0x0012000B:
      sys_status.hdmi_plugin_flag = 0;
      drive(GPIO_PANEL_POWER, true);
      return false;
    case 0x0012000C: sys_status.jack3_flag = 1; return false;
    case 0x0012000D: sys_status.jack3_flag = 0; return false;
    case 0x0012000E:
      drive(GPIO_PANEL_POWER, false);
      sys_status.cs_plugin_flag = 1;
      dly_tsk(100);
      return false;
    case 0x0012000F:
      sys_status.cs_plugin_flag = 0;
      drive(GPIO_PANEL_POWER, true);
      return false;
    case 0x00120010: sys_status.ext_dev_flag = 1; return false;
    case 0x00120011:
    case 0x00120014: sys_status.ext_dev_flag = 0; return false;
    case 0x00120012: sys_status.ext_audio_flag = 1; return false;
    case 0x00120013: sys_status.ext_audio_flag = 0; return false;
    case 0x4006000B:
      sys_status.mvrecover_pending = 1;
      if (app_switch_ready() && sys_status.app_state == 2) cur->switch_op(APP_MVRECOVER);
      return true;
    case STORAGE_IDLE:
      // While a card task exists this message goes back into the queue, so the application sees it
      // after the insert is finished.
      if (lp.s.card_task <= 0) return false;
      dly_tsk(10);
      hmi_snd_msg(m);
      return true;
    case CARD_INSERT_DONE: card_task_done(); return true;
    case HMSG_USER_POWER_BUTTON:
      // Repeated messages from a held key are ignored, so the timer handler is registered once per
      // press.
      if (!sys_status.power_key_down) {
        sys_status.power_key_down = 1;
        app_timer_register(TIMER_1HZ, app_power_key_tick);
      }
      return true;
    case 0xFFFEA00A:
      if (sys_status.power_key_down) {
        sys_status.power_key_down = 0;
        app_timer_unregister(TIMER_1HZ, app_power_key_tick);
      }
      return true;
    case 0xFFFE000F:
    case 0xFFFEFF08:
    case 0xFFFEFF09:
    case 0xFFFEFF0A: mode_key(m); return true;
    case 0xFFFE0027: mode_select(); return true;
    case 0xFFFE0034: mirror_key(); return true;
    case 0xFFFE0036:
    // Imitates the cable: the message opposite to the present flag is posted, and the flag itself
    // changes when that message is served.
    case 0xFFFE0071: hmi_snd_msg(sys_status.jack3_flag ? 0x0012000D : 0x0012000C); return true;
    case 0xFFFE0037:
    case 0xFFFE0072: hmi_snd_msg(sys_status.cs_plugin_flag ? 0x0012000F : 0x0012000E); return true;
    case 0xFFFEFF01:
      if (sys_status.test_key_mode) {
        sys_status.test_key_mode = 0;
      } else {
        sys_status.test_key_mode = 1;
        test_switch(APP_DV_RECORDER);
      }
      return true;
    case 0xFFFEFF02:
      if (sensor_input() && app_switch_ready()) test_switch(APP_AAA);
      return true;
    case 0xFFFEFF03:
      if (sensor_input()) test_switch(APP_DZSCAN);
      return true;
    case 0xFFFEFF04: return true;
    case 0xFFFEFF05:
      toggle(sys_status.stamp_logo, "System is busy, can't enable stamp logo.",
             "Stamp logo was disabled", "Stamp logo was enabled");
      return true;
    case 0xFFFEFF06:
      toggle(sys_status.stamp_debug, "System is busy, can't enable stamp debug message.",
             "Stamp debug message was disabled", "Stamp debug message was enabled");
      return true;
    case 0xFFFEFF07:
      sys_status.shutter_profiling = !sys_status.shutter_profiling;
      printk(sys_status.shutter_profiling ? "Shutter profiling on." : "Shutter profiling off.");
      return true;
    case 0xFFFEFF0B:
      if (sys_status.vin_color_space == 3 || sys_status.vin_color_space == 1) {
        sys_status.vin_color_space = 0;
        printk("Video Color Space: COLOR_FOR_TV");
      } else {
        sys_status.vin_color_space = 1;
        printk("Video Color Space: COLOR_FOR_PC");
      }
      return true;
    case 0xFFFEFF0C:
      // From 2 the first press goes to 1 or 0 depending on the output type; after that the value
      // alternates between 1 and 0.
      if (sys_status.vout_color_space == 2)
        sys_status.vout_color_space = sys_status.tvout_type ? 1 : 0;
      else sys_status.vout_color_space = sys_status.vout_color_space == 1 ? 0 : 1;
      printk(sys_status.vout_color_space ? "Vout Color Space: VOUT_COLOR_FULL_RANGE"
                                         : "Vout Color Space: VOUT_COLOR_TV_MODE");
      return true;
    default: return false;
  }
}

}  // namespace

uint8_t& app_screen_blanked() { return lp.s.screen_blanked; }

uint8_t& app_poweroff_on_card() { return lp.s.poweroff_on_card; }

void app_gpio_drive(uint32_t pin, bool high) {
  gpio_config(pin, GPIO_FUNC_OUT);
  if (high) gpio_set(pin);
  else gpio_clr(pin);
}

int app_card_msg_to_index(uint32_t msg) {
  switch (msg) {
    case 0x00010001: return 1;
    case 0x00010201: return 2;
    case 0x00010B01: return 3;
    case 0x00010401: return 4;
    case 0x00010801: return 5;
    case 0x00010301: return 6;
    default: return 0;
  }
}

const app_loop_state& app_loop_get() { return lp.s; }

void app_loop_profile_clear() { lp.prof = app_shutter_stamps{}; }

const app_shutter_stamps& app_loop_profile() { return lp.prof; }

void app_loop_reset() {
  lp.s = app_loop_state{};
  lp.prof = app_shutter_stamps{};
  lp.s.card_task = -1;
  // A countdown starting at 0 would step to -1 and miss the test for 0, so both need their full
  // values here.
  lp.s.auto_off_3min = 18;
  lp.s.auto_off_5min = 30;
}

void app_handle_msg(HMI_MSG msg) {
  // Read before dispatch, so an unserved message goes to the application that was current when it
  // arrived.
  APP_DESC* cur = app_cur();
  sys_status.last_msg = msg;
  if ((msg >> 16) == 0xFFFE) {
    printk("application receives user command 0x%X", msg);
    // A user command restarts the inactivity count, since removal reloads the counters; the next
    // pass registers the handler again unless the application is busy.
    app_timer_unregister(TIMER_10S, app_auto_poweroff_tick);
  }
  if (sys_status.shutter_profiling == 1) profile_stamp(msg);
  if (!dispatch(msg)) cur->on_message(msg, 0, 0);
  // A pending power-off waits only until the chain can be left.
  if (sys_status.mode_changed == APP_POWEROFF && app_switch_ready()) app_do_blocked();
  AMP_gobj_update();
}

void app_loop_pass() {
  APP_DESC* cur = app_cur();
  // Busy time does not count as inactivity.
  if (cur->gflags & APP_BUSY) app_timer_unregister(TIMER_10S, app_auto_poweroff_tick);
  else app_timer_register(TIMER_10S, app_auto_poweroff_tick);
  HMI_MSG msg = 0;
  if (hmi_rcv_msg(&msg) != E_OK) return;
  app_handle_msg(msg);
}
