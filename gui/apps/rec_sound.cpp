// The sound recorder (application 24): sound alone through the recorder's sound pipe, "REC" or
// "STOP" and the recorded time on the panel, the card's messages blinking on the status object,
// and DOWN to the sound player once something was recorded.
#include "appfw/amp_gfx.h"
#include "apps/app_menu.h"
#include "apps/app_status.h"
#include "apps/rec_linein.h"
#include "apps/rec_video.h"
#include "hmi.h"
#include "kernel.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_card.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_widgets.h"

// Written once here statically and again by rec_sound_install, which also clears the state and
// enters the descriptor in app_table. Both lists of values have to stay the same.
rec_sound_t rec_sound{{APP_SOUND_RECORDER, 1, 0, 0, 0, 0, 0, rec_sound_on_message, app_switch,
                       rec_sound_start, rec_sound_stop},
                      {}};

namespace {

constexpr uint32_t KEY_DOWN = 0xFFFE0001, KEY_L = 0xFFFE0002, KEY_R = 0xFFFE0003,
                   KEY_REC = 0xFFFE000C, KEY_MENU = 0xFFFE0010, KEY_OSD = 0xFFFE001C;
constexpr uint32_t OBJ_TIME = 3, OBJ_ICON = 0x1F, OBJ_STATE = 0x24, OBJ_INFO_A = 0x25,
                   OBJ_INFO_B = 0x26, OBJ_23 = 0x23, OBJ_MSG = 0x39;
constexpr uint32_t STR_REC = 1040, STR_STOP = 1041, STR_REFRESH = 1042, STR_CARD_FULL = 25,
                   STR_LOW_SPEED = 358, STR_MAX_FILE = 359, STR_MAX_INDEX = 360;
constexpr uint32_t IDLE_FLAGS = 0x20000000;
constexpr uint16_t P_USB_MODE = 0x4E, P_DATE_DISPLAY = 0x5E, P_FILE_ID_0 = 0x70, P_FILE_ID_1 = 0x74,
                   P_FILE_ID_2 = 0x6C;
constexpr int APP_SOUND_PLAYER = 29;

APP_DESC& self() { return rec_sound.desc; }
rec_sound_state_t& st() { return rec_sound.st; }
bool ready() { return self().gflags & APP_READY; }
// The flag outlives the stop key: rec_key only asks for the idle state, and the flag drops in
// recording_ended once the recorder has answered.
bool recording() { return self().app_flags & RS_RECORDING; }
void beep(int n) {
  if (app_hooks.beep) app_hooks.beep(n);
}

// Message 7, handled in recorder_idle, completes this request. Code that needs the pipe to be idle
// has to wait for that message and not continue right after the call.
void idle_state(uint32_t extra = 0) { AMP_config(STM_PLAY, IDLE_FLAGS | extra); }

void state_text(uint32_t string) {
  AMP_gobj_set_str(OBJ_STATE, string);
  AMP_gobj_show(OBJ_STATE);
}

void icon(uint32_t bmp) {
  AMP_gobj_set_bmp(OBJ_ICON, bmp);
  AMP_gobj_show(OBJ_ICON);
}

void time_draw() {
  char text[12];
  gui_time_text(text, st().rec_seconds);
  gui_rec_time_draw(static_cast<int32_t>(st().rec_seconds));
}

// A message on the status object, blinking through `blink` on the half-second timer.
void message(uint32_t string, app_timer_cb blink) {
  AMP_gobj_set_str(OBJ_MSG, string);
  AMP_gobj_show(OBJ_MSG);
  // The object is already visible, so the count starts odd and the first timer tick hides it. Zero
  // would stop the blinking, because blink() returns at once for it.
  st().msg_blinks = 1;
  app_timer_register(TIMER_2HZ, blink);
  AMP_gobj_update();
}

void info_objects(bool show) {
  for (uint32_t o : {OBJ_INFO_A, OBJ_INFO_B}) {
    if (show) AMP_gobj_show(o);
    else AMP_gobj_hide(o);
  }
}

// The end of a recording: the recorder back in its idle state, the indicators back to "REC".
void recording_ended() {
  APP_DESC& a = self();
  app_timer_unregister(TIMER_1HZ, rec_sound_tick);
  state_text(STR_REC);
  icon(0xE9);
  // The information objects come back only when has_recording is set. A card message that ends the
  // recording sets it to 0 afterwards and hides them again.
  info_objects(st().has_recording != 0);
  a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
  a.app_flags &= ~RS_RECORDING;
  AMP_gobj_update();
}

// One key starts and stops. It is ignored until the storage stage is 2 and the first idle message
// has made the recorder ready.
int rec_key() {
  APP_DESC& a = self();
  if (sys_status.boot_stage != 2 || !ready()) return 0;
  if (a.child) a.switch_op(a.id);
  // The answer -4 shows the card-full message and also asks for the idle state, while other
  // nonzero answers refuse the key silently. The check runs before a stop as well as before a
  // start.
  switch (app_check_record_ready(1)) {
    case 0: break;
    case -4:
      beep(4);
      message(STR_CARD_FULL, rec_sound_msg_blink);
      idle_state();
      return 0;
    default: return 0;
  }
  if (recording()) {
    // The card has already interrupted this recording and idle has been requested, so a second
    // stop is not sent. The key just repeats the card's message until recorder_idle clears the
    // flag.
    if (a.gflags & RV_G_CARD) {
      gui_card_state_msg_show();
      return 0;
    }
    // RS_RECORDING stays set after this request, because recorder_idle needs it to tell the end of
    // a recording from an ordinary idle message.
    idle_state();
    // Stopping the timer now freezes the time at the moment of the key. Recordings ended by an
    // error or the card keep it until recording_ended.
    app_timer_unregister(TIMER_1HZ, rec_sound_tick);
    // The pipe's idle message ends the recording on the panel.
    if (amp_cur_pipe() < 0) recording_ended();
    return 0;
  }
  // Raised before the pipe is requested, so the refusal below has to take it back. Left set, it
  // would make the next press act as a stop.
  a.app_flags |= RS_RECORDING;
  info_objects(false);
  AMP_config(STM_REC_STATE9, STM_PIPE_FURTHER2);
  if (amp_cur_pipe() < 0) {
    // No pipe of the recorder records sound alone: the key is refused.
    printk("rec_sound: the recorder has no sound pipe, nothing is recorded");
    beep(4);
    a.app_flags &= ~RS_RECORDING;
    idle_state();
    // has_recording has not been touched on this path, so an earlier recording keeps its
    // information objects and DOWN still leads to the player.
    info_objects(st().has_recording != 0);
    return 0;
  }
  // The value 4 is what down_key compares against. It is set at the start, but DOWN stays blocked
  // by recording() until the recording has ended.
  st().has_recording = 4;
  SYSTIM t{};
  get_tim(&t);
  app_timer_register(TIMER_1HZ, rec_sound_tick);
  st().rec_seconds = 0;
  time_draw();
  AMP_gobj_show(OBJ_TIME);
  state_text(STR_STOP);
  icon(0xEA);
  AMP_gobj_update();
  printk("rec_sound: record");
  return 0;
}

// A full card (-4) cannot take another recording but can still be played, so it is accepted here
// beside 0.
int down_key() {
  if (sys_status.boot_stage != 2) return 0;
  const int rc = app_check_record_ready(0);
  if ((rc == 0 || rc == -4) && !recording() && st().has_recording == 4)
    return app_switch(APP_SOUND_PLAYER);
  return 0;
}

void recorder_idle() {
  APP_DESC& a = self();
  // The first idle message after the start only marks the application ready. Later ones close a
  // recording if one is running.
  if (!ready()) {
    a.gflags |= APP_READY;
  } else {
    if (recording()) {
      if (a.gflags & RV_G_CARD) {
        gui_card_state_msg_show();
        a.gflags &= ~RV_G_CARD;
      }
      recording_ended();
      // Comes after recording_ended, which has by then cleared the busy flags and RS_RECORDING.
      app_do_blocked();
    }
  }
  if (sys_status.boot_stage != 2 || app_check_special() == -1) gui_card_state_msg_show();
}

int cable_in() {
  if (!ready() || !app_switch_ready()) return 0;
  switch (user_pref.u8(P_USB_MODE)) {
    case 0:
    // The stage falls to 1 before the switch, which makes rec_key and down_key refuse from then
    // on. Modes 1 and 2 leave the stage alone.
    case 3: sys_status.boot_stage = 1; return app_switch(APP_MSC);
    case 1: return app_switch(47);
    case 2: return app_switch(APP_USB_IMAGE);
    default: return 0;
  }
}

// Outside a recording the error is passed back with -1. During one, the panel returns to "REC"
// when the idle message arrives, while the reason blinks in the meantime.
int on_error(uint32_t msg) {
  if (!recording()) return -1;
  beep(4);
  if (msg == 0x40060004) printk("REC: RUNOUT MEMORY");
  idle_state();
  switch (msg) {
    case 0x40060003: message(STR_CARD_FULL, rec_sound_msg_blink); break;
    case 0x40060004: message(STR_LOW_SPEED, rec_sound_msg_blink); break;
    case 0x4006000A: message(STR_MAX_FILE, rec_sound_msg_blink); break;
    // rec_sound_on_message sends four codes here, so this branch stands for 0x40060011.
    default: message(STR_MAX_INDEX, rec_sound_msg_blink); break;
  }
  return 0;
}

int plug(uint32_t msg) {
  switch (msg) {
    case 0x00120000:
      // The video resolution is parked in preference 0x8C while the line-in recorder runs, and
      // 0x00120001 copies it back. A second 0x00120000 in between would overwrite the parked
      // value.
      user_pref.set32(0x8C, user_pref.u32(PREF_VIDEO_RES));
      return app_switch(APP_LINEIN_RECORDER);
    case 0x00120001: user_pref.set32(PREF_VIDEO_RES, user_pref.u32(0x8C)); return 0;
    case 0x0012000A:
    case 0x0012000C:
    case 0x0012000E: AMP_display_set_mirror(0); [[fallthrough]];
    case 0x0012000B:
    case 0x0012000D:
    case 0x0012000F:
    case 0x00120012:
    case 0x00120013: app_audio_output_select(); return 0;
    case 0x00120010: return app_switch(53);
    default: return 0;
  }
}

}  // namespace

int rec_sound_on_message(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = self();
  if (!(a.gflags & APP_STARTED)) {
    printk("Recorder handles message for other application!");
    return -1;
  }
  switch (msg) {
    case KEY_REC: return rec_key();
    case KEY_DOWN: return down_key();
    case KEY_MENU: return !recording() && ready() ? app_switch(4) : -1;
    case KEY_L:
    case KEY_R: return -1;
    case KEY_OSD: app_osd_mode_cycle(); return -1;
    case 0x00000007: recorder_idle(); return -1;
    // Both busy flags are taken down together in recording_ended.
    case 0x00000009: a.gflags |= APP_BUSY | APP_BUSY_CARD; return -1;
    case 0x00030001: return cable_in();
    case 0x40060003:
    case 0x40060004:
    case 0x4006000A:
    case 0x40060011: return on_error(msg);
    case 0x40060009:
    case 0xF0020001:
      if (recording()) idle_state();
      return -1;
    case 0x4006000D:
      // Stage 1 blocks recording while the refresh message blinks. The matching 0x4006000E sets
      // stage 2 and removes the blink timer.
      sys_status.boot_stage = 1;
      gui_status_msg_hide();
      message(STR_REFRESH, rec_sound_refresh_blink);
      return -1;
    case 0x4006000E:
      sys_status.boot_stage = 2;
      app_timer_unregister(TIMER_2HZ, rec_sound_refresh_blink);
      if (app_card_check_status() >= 0) {
        if (user_pref.u8(PREF_KEEP_FILE_IDS) == 1) {
          AMP_dmf_set_cur_id(2, user_pref.u32(P_FILE_ID_2));
          AMP_dmf_set_cur_id(0, user_pref.u32(P_FILE_ID_0));
          AMP_dmf_set_cur_id(1, user_pref.u32(P_FILE_ID_1));
        }
        return app_check_special();
      }
      app_card_set_format(0);
      sys_status.card_wp = 0;
      return -1;
    case 0xF0010001:
    case 0xF0020004:
      gui_status_msg_hide();
      if (recording()) {
        // Tells recorder_idle to show the card's message when the pipe has stopped, and makes
        // rec_key refuse a stop until then.
        a.gflags |= RV_G_CARD;
        int id = 0;
        // The slot id counts from 1 with 0 for none, while the recheck counts from 0: id 2
        // rechecks slot 1.
        const int rank = app_card_get_active_slot(&id);
        if (id == 0 || rank <= 0) gui_card_state_msg_show();
        else app_card_recheck_slot(id - 1);
        idle_state(0x00100000);
        if (amp_cur_pipe() < 0) recording_ended();
      }
      st().has_recording = 0;
      info_objects(false);
      return -1;
    default: break;
  }
  // Before the recorder is ready, a kept message is stored for later and a dropped one is lost:
  // 0x0012000C waits in pending_plug_msg, 0x00120010 does not. The store holds one message, so the
  // latest wins.
  const bool kept = msg == 0x00120000 || msg == 0x00120001 ||
                    (msg >= 0x0012000A && msg <= 0x0012000F) || msg == 0x00120012 ||
                    msg == 0x00120013;
  const bool dropped = msg == 0x00120010 || msg == 0x00120011 || msg == 0x00120014;
  if (kept || dropped) {
    if (ready()) return plug(msg);
    if (kept) rec_video_sys.pending_plug_msg = msg;
  }
  return -1;
}

int rec_sound_start() {
  APP_DESC& a = self();
  if (!(a.gflags & RV_G_FIRST)) a.gflags |= RV_G_FIRST;
  // This block runs on the first start. Later starts skip it and so keep has_recording, redrawing
  // just the panel that rec_sound_stop hid.
  if (!(a.gflags & APP_STARTED)) {
    a.gflags |= APP_STARTED;
    AMP_play_ctrl(0x130, 0);
    idle_state();
    st().has_recording = 0;
    menu_tabs_enable(1u << 3 | 1u << 5);
    // The players' idle state answers nothing: the recorder is ready once it is there.
    if (amp_cur_pipe() < 0) hmi_snd_msg(0x00000007);
  }
  icon(0xE9);
  state_text(STR_REC);
  app_setup_audio_encode();
  for (uint32_t o : {0x1Fu, OBJ_STATE, OBJ_23}) AMP_gobj_show(o);
  app_timer_register(TIMER_1HZ, app_battery_timer_handler);
  AMP_display_set_mirror(user_pref.u8(PREF_MIRROR) == 2 ? 2 : 0);
  if (ready()) {
    gui_card_state_msg_show();
    if (sys_status.boot_stage < 2 && sys_status.card_act > 0 && sys_status.card_format != 0)
      message(STR_REFRESH, rec_sound_refresh_blink);
  }
  if (user_pref.u8(P_DATE_DISPLAY)) app_timer_register(TIMER_1HZ, gui_datetime_draw);
  AMP_gobj_update();
  printk("Recorder (24) start");
  return 0;
}

// rec_sound_tick is not unregistered here, so the seconds of a running recording are still counted
// while the panel is hidden.
int rec_sound_stop() {
  AMP_gobj_hide_all();
  app_timer_unregister(TIMER_1HZ, app_battery_timer_handler);
  app_timer_unregister(TIMER_1HZ, gui_datetime_draw);
  app_timer_unregister(TIMER_2HZ, rec_sound_msg_blink);
  app_timer_unregister(TIMER_2HZ, rec_sound_refresh_blink);
  AMP_gobj_update();
  printk("Recorder (24) stop");
  return 0;
}

void rec_sound_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK || !recording()) return;
  // Counted before the child test, so the time is right when the child closes; only the drawing is
  // held back.
  ++st().rec_seconds;
  if (!self().child) time_draw();
}

namespace {
// Odd counts hide and even counts show: 1 hides, 2 shows, 3 hides. Both messages share one counter
// and one object, so removing either timer clears whichever message is displayed.
void blink(int32_t reason, bool needs_no_child) {
  rec_sound_state_t& s = st();
  if (reason == APP_TIMER_REMOVED) {
    s.msg_blinks = 0;
    AMP_gobj_hide(OBJ_MSG);
    AMP_gobj_update();
    return;
  }
  if (s.msg_blinks <= 0 || (needs_no_child && self().child)) return;
  if (s.msg_blinks & 1) AMP_gobj_hide(OBJ_MSG);
  else AMP_gobj_show(OBJ_MSG);
  ++s.msg_blinks;
  AMP_gobj_update();
}
}  // namespace

// A child application pauses this message but not the refresh message. Two callbacks let the
// timers be registered and removed independently.
void rec_sound_msg_blink(int32_t reason) { blink(reason, true); }
void rec_sound_refresh_blink(int32_t reason) { blink(reason, false); }

void rec_sound_install() {
  rec_sound.desc = APP_DESC{
      APP_SOUND_RECORDER, 1, 0, 0, 0, 0, 0, rec_sound_on_message, app_switch, rec_sound_start,
      rec_sound_stop};
  rec_sound.st = {};
  app_table[APP_SOUND_RECORDER] = &rec_sound.desc;
}
