// The camcorder variant's recorder (application 22): the still-camera recorder's model with a
// photo preview on the half press, the face-detection shot, burst captures on the capture
// flags, the several-pictures icon and the unattended test cycle.
#include "appfw/amp_gfx.h"
#include "apps/app_dcf.h"
#include "apps/app_enc.h"
#include "apps/app_stamp.h"
#include "apps/app_status.h"
#include "apps/app_vout.h"
#include "apps/app_zoom.h"
#include "apps/rec_video.h"
#include "hmi.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/app_card.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_setting.h"
#include "vireo/app_widgets.h"

// Sorts the recorder's messages: the half press, the full press and the face shot are handled
// here, and the remainder goes to the shared rec_video functions with this one object. A half
// press prepares the still and sets RV_ARMED; a full press captures when it finds that bit, and
// otherwise can queue both presses so that it comes back armed. Progress is held in the
// descriptor's gflags and app_flags, the face-shot mode in rec_video_sys. The handlers test these
// on entry, so the order in which bits are set and keys are sent matters.
rec_video_t rec_dv_video{
    {APP_DV_RECORDER, 1, 0, 0, 0, 0, 0, rec_dv_video_on_message, app_switch, rec_dv_video_start,
     rec_dv_video_stop},
    {},
    {},
    rec_dv_video_tick,
    rec_dv_video_selftimer_tick,
    rec_dv_video_io_error_tick,
    rec_dv_video_meter_tick,
    rec_dv_busy_anim_tick,
    true};

namespace {

constexpr uint32_t KEY_REC = 0xFFFE000C, KEY_SNAP1 = 0xFFFE000D, KEY_SNAP2 = 0xFFFE000E,
                   KEY_SNAP1_UP = 0xFFFEA00D, KEY_FD_SHOT = 0xFFFE0042;
constexpr uint32_t OBJ_FD = 0x12, OBJ_REC_ICON = 0x1F, OBJ_MULTI = 0x37;
constexpr uint16_t P_METER = 0x0B, P_FACE = 0x4A;

rec_video_t& dv() { return rec_dv_video; }
APP_DESC& self() { return rec_dv_video.desc; }
void beep(int n) {
  if (app_hooks.beep) app_hooks.beep(n);
}
bool ready() { return self().gflags & APP_READY; }
bool sensor_input() { return sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19; }
bool movie_busy() {
  return (self().gflags & (APP_BUSY | APP_BUSY_CARD)) == (APP_BUSY | APP_BUSY_CARD) &&
         (self().app_flags & RV_MOVIE);
}
bool movie_selftimer() {
  return (self().app_flags & (RV_ST_RUNNING | RV_MOVIE)) == (RV_ST_RUNNING | RV_MOVIE);
}
uint32_t burst_flags() { return user_pref.u8(PREF_BRACKETING) ? 0x30000008 : 0x30000000; }
// The lens reports capability bit 4 (none on this board: a fixed lens).
bool lens_cap4() { return false; }

void rec_icon(uint32_t bmp) {
  AMP_gobj_set_bmp(OBJ_REC_ICON, bmp);
  AMP_gobj_show(OBJ_REC_ICON);
}
void multi_icon() {
  if (self().app_flags & RV_MULTI) AMP_gobj_show(OBJ_MULTI);
  else AMP_gobj_hide(OBJ_MULTI);
}

// Drops all three bits together with the timer; a leftover RV_ST_RUNNING would make snap1() refuse
// later half presses.
void selftimer_cancel() {
  APP_DESC& a = self();
  a.app_flags &= ~(RV_ST_ARMED | RV_ST_RUNNING | RV_ST_FIRED);
  app_timer_unregister(TIMER_1HZ, rec_dv_video_selftimer_tick);
}

// The half press: the photo preview format and the photo preview state.
int snap1() {
  APP_DESC& a = self();
  if (sys_status.boot_stage < 2 || !ready()) return 0;
  if (a.child) a.switch_op(a.id);
  if ((a.app_flags & RV_ARMED) || (a.app_flags & RV_ST_RUNNING) ||
      app_rec_status.rec_state == REC_STATE_PRERECORD || (a.gflags & APP_BUSY) || !sensor_input())
    return 0;
  const int rc = app_check_record_ready(0);
  if (rc == -4 && !rec_video_sys.fd_shot_mode) {
    beep(4);
    rec_video_preview();
    gui_status_msg_show(8, 1);
    return 0;
  }
  if (rc != 0) return 0;
  app_timer_unregister(TIMER_10HZ, rec_dv_video_meter_tick);
  if (user_pref.u8(P_METER)) app_mic_onoff(0);
  rec_icon(0x70);
  if (user_pref.u8(PREF_SCENE)) app_reset_ae_param();
  // The output stays off while the encode format and the display mode change, so no path may
  // return before app_vout_enable() below.
  app_vout_disable(0);
  app_set_video_encode_format(sys_status.vin_mode, 0, 0x19);
  const uint32_t res = app_get_video_res();
  if (res >= 12 && res <= 16) app_rec_update_windows();
  app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
  rec_video_sys.photo_preview_on = 1;
  AMP_gobj_update();
  app_vout_enable(0);
  if (!movie_busy() && user_pref.u8(P_FACE)) app_fd_start(1);
  // The face shot takes plain flags even with bracketing on, as it ends in capture(true), a single
  // picture. With an armed self-timer APP_BUSY is held back; snap2() sets it if the countdown is
  // cut short.
  if (rec_video_sys.fd_shot_mode) {
    AMP_config(STM_REC_STILL_PREP, 0x30000000);
    a.gflags |= APP_BUSY;
  } else {
    AMP_config(STM_REC_STILL_PREP, burst_flags());
    if (!(a.app_flags & RV_ST_ARMED)) a.gflags |= APP_BUSY;
  }
  a.app_flags |= RV_PHOTO | RV_ARMED;
  return 0;
}

// Returns to live view only from an armed still. In the face-shot mode and during a countdown the
// release is ignored, so both outlast the finger on the key. After a capture RV_ARMED is already
// gone and the release does nothing.
int snap1_release() {
  APP_DESC& a = self();
  if (app_rec_status.rec_state == REC_STATE_PRERECORD || rec_video_sys.fd_shot_mode == 1 ||
      !(a.app_flags & RV_ARMED) || (a.app_flags & RV_ST_RUNNING))
    return 0;
  if (!(a.gflags & APP_BUSY_CARD)) a.gflags &= ~APP_BUSY;
  rec_video_preview();
  app_rec_status.rec_state = REC_STATE_LIVE;
  a.app_flags &= ~RV_ARMED;
  return 0;
}

// One picture, or a burst, with the capture flags of the lens and the burst preference.
int capture(bool single) {
  APP_DESC& a = self();
  const uint8_t burst = single ? 0 : user_pref.u8(PREF_BRACKETING);
  // Value 1 gives three pictures and 2 gives five. With bracketing off the capture number applies,
  // so a setting of 4 gives n = 4; the face shot's single keeps n at 1.
  uint32_t n = burst == 1 ? 3 : burst == 2 ? 5 : 1;
  if (!burst) {
    const int c = app_get_capture_number();
    if (!single && c > 1) n = static_cast<uint32_t>(c);
  }
  // The count left is compared only at quality 3: five pictures wanted with three left end in
  // message 9. RV_ARMED stays set here, so the key's release can still run its return to live
  // view.
  if (user_pref.u8(PREF_PHOTO_QUALITY) == 3 && n > user_pref.u32(PREF_PICS_LEFT)) {
    beep(4);
    rec_video_preview();
    gui_status_msg_show(9, 1);
    return 0;
  }
  rec_dzoom_wait_stop();
  AMP_rec_set_still_buffers(n);
  if (user_pref.u8(PREF_STAMP)) {
    app_stamp_reset_photo();
    app_stamp_date_time(2);
  }
  a.gflags |= APP_BUSY | APP_BUSY_CARD;
  a.app_flags |= RV_PHOTO | RV_MULTI;
  a.app_flags &= ~RV_ARMED;
  uint32_t flags;
  if (burst) flags = lens_cap4() ? 0x30010019 : 0x30010008;
  else flags = (n == 1 && lens_cap4()) ? 0x30010011 : 0x30010000;
  AMP_config(STM_REC_STILL_CAPTURE, flags);
  rec_icon(0x71);
  multi_icon();
  dv().st.last_capture = 2;
  printk("rec_dv_video: capture %u", static_cast<unsigned>(n));
  return 0;
}

// One key with many meanings, decided by the order of the tests: card refusal, face-shot switch,
// start or end of the countdown, capture, picture within a movie. Moving a test changes which
// meaning wins.
int snap2() {
  APP_DESC& a = self();
  if (sys_status.boot_stage < 2 || !ready() || movie_selftimer() ||
      app_rec_status.rec_state == REC_STATE_PRERECORD)
    return 0;
  if (a.child) a.switch_op(a.id);
  const bool armed = a.app_flags & RV_ARMED;
  if (sys_status.card_wp || (!movie_busy() && app_check_record_ready(0) == -4)) {
    if (sys_status.card_wp) {
      gui_status_msg_show(7, 1);
    } else {
      beep(4);
      gui_status_msg_show(8, 1);
    }
    if (armed) {
      a.gflags |= APP_BUSY;
      a.app_flags |= RV_PHOTO;
      rec_video_preview();
    }
    return 0;
  }
  if (user_pref.u8(P_FACE) == 2 && app_rec_status.rec_state != REC_STATE_RECORD) {
    if (rec_video_sys.fd_shot_mode || (a.gflags & APP_BUSY_CARD)) {
      rec_video_sys.fd_shot_mode = 0;
      printk("face shot off");
      AMP_gobj_set_bmp(OBJ_FD, 0xE7);
      // snap1_release() returns at once without RV_ARMED or with fd_shot_mode at 1, so both are
      // put right before the message is sent.
      a.app_flags |= RV_ARMED;
      a.on_message(KEY_SNAP1_UP, 0, 0);
    } else {
      rec_video_sys.fd_shot_mode = 1;
      printk("face shot on");
      AMP_gobj_set_bmp(OBJ_FD, 0xE8);
      // A running countdown would make snap1() refuse, so the self-timer goes first. fd_shot_mode
      // is already 1, which selects the face-shot branch there.
      if (a.app_flags & RV_ST_ARMED) selftimer_cancel();
      a.on_message(KEY_SNAP1, 0, 0);
    }
    AMP_gobj_update();
    return 0;
  }
  if ((a.app_flags & RV_ST_ARMED) && !(a.app_flags & RV_ST_RUNNING)) {
    // The half press has to come before RV_ST_RUNNING is set, since snap1() refuses with that bit.
    // The count starts at 10 on the 1 Hz timer.
    a.on_message(KEY_SNAP1, 0, 0);
    a.app_flags |= RV_ST_RUNNING;
    dv().st.selftimer_count = 10;
    app_timer_register(TIMER_1HZ, rec_dv_video_selftimer_tick);
    return 0;
  }
  // A press during the countdown ends it without a picture; as long as the still stays armed, a
  // further press captures.
  if ((a.app_flags & RV_ST_RUNNING) && !(a.app_flags & RV_ST_FIRED)) {
    selftimer_cancel();
    AMP_config(STM_REC_STILL_PREP, burst_flags());
    a.gflags |= APP_BUSY;
    return 0;
  }
  if (a.app_flags & RV_ST_FIRED) selftimer_cancel();
  if ((a.app_flags & RV_ARMED) && !movie_busy()) return capture(false);
  if (movie_busy()) return rec_video_piv(dv());
  // Not armed and idle: both presses are queued, and the second finds RV_ARMED if the first
  // succeeded. While busy the press is dropped.
  if (!(a.gflags & APP_BUSY)) {
    hmi_snd_msg(KEY_SNAP1);
    hmi_snd_msg(KEY_SNAP2);
  }
  return 0;
}

// The face-detection shot: the detector found its faces.
int fd_shot() {
  APP_DESC& a = self();
  if (!ready() || movie_selftimer() || !rec_video_sys.fd_shot_mode) return 0;
  if (a.app_flags & RV_ST_ARMED) selftimer_cancel();
  const int rc = sys_status.card_wp ? -1 : app_check_record_ready(0);
  if (sys_status.card_wp || rc == -4) {
    gui_status_msg_show(sys_status.card_wp ? 7 : 8, 1);
    rec_video_sys.fd_shot_mode = 0;
    AMP_gobj_set_bmp(OBJ_FD, 0xE7);
    return 0;
  }
  if (movie_busy()) return 0;
  if (a.app_flags & RV_ARMED) return capture(true);
  if (!(a.gflags & APP_BUSY)) {
    hmi_snd_msg(KEY_SNAP1);
    hmi_snd_msg(KEY_SNAP2);
  }
  return 0;
}

int auto_test_root() {
  if (!rec_video_sys.auto_test_on) return 0;
  const char drive = app_card_get_act_drive();
  // The drive is a letter and the root an index: 'B' - 'A' is 1. Only when the two match is the
  // root dropped and set again, as "B:". The record key is queued in either case.
  if (drive && AMP_get_root_drive() == drive - 'A') {
    AMP_set_root_drive(-1);
    const char16_t root[] = {static_cast<char16_t>(drive), u':', 0};
    if (AMP_set_root(root) < 0) sys_status.boot_stage = 2;
  }
  hmi_snd_msg(KEY_REC);
  return 0;
}

}  // namespace

int rec_dv_video_on_message(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = self();
  if (!(a.gflags & APP_STARTED)) return rec_video_on_message(dv(), msg);
  // The high-resolution handler and the zoom come first, as in the still camera's recorder.
  const bool hires = app_get_video_res() > 25;
  // Above resolution 25, or while a stop is pending with RV_ZOOMING set, the still and face-shot
  // cases are bypassed and the shared handler gets the message directly.
  if (!hires && !((a.gflags & RV_G_STOPPING) && (a.app_flags & RV_ZOOMING))) {
    switch (msg) {
      case KEY_REC:
        if (rec_video_sys.fd_shot_mode == 1) return 0;
        break;
      case KEY_SNAP1: return snap1();
      case KEY_SNAP1_UP: return snap1_release();
      case KEY_SNAP2: return snap2();
      case KEY_FD_SHOT: return fd_shot();
      case 0x40030003: {
        rec_video_on_message(dv(), msg);
        multi_icon();
        app_do_blocked();
        return 0;
      }
      case 0x40060000: return auto_test_root();
      case 0xF0020003:
        if (sys_status.boot_stage == 2) app_calc_remain_pics();
        return 0;
      default: break;
    }
  }
  const int rc = rec_video_on_message(dv(), msg);
  if (msg >= 0x40060003 && msg <= 0x40060011) multi_icon();
  return rc;
}

int rec_dv_video_start() {
  const int rc = rec_video_start(dv());
  multi_icon();
  if (ready() && user_pref.u8(P_FACE) == 2 &&
      !(app_rec_status.rec_state == REC_STATE_RECORD ||
        app_rec_status.rec_state == REC_STATE_PRERECORD))
    rec_icon(0x128);
  AMP_gobj_update();
  return rc;
}
int rec_dv_video_stop() { return rec_video_stop(dv()); }
// Timer callbacks receive just a reason, so these wrappers supply the object. Registering and
// unregistering must name the same wrapper.
void rec_dv_video_tick(int32_t reason) { rec_video_tick(dv(), reason); }
void rec_dv_video_selftimer_tick(int32_t reason) { rec_video_selftimer_tick(dv(), reason); }
void rec_dv_video_io_error_tick(int32_t reason) { rec_video_io_error_tick(dv(), reason); }
void rec_dv_video_meter_tick(int32_t reason) { rec_video_meter_tick(dv(), reason); }
void rec_dv_busy_anim_tick(int32_t reason) { rec_video_busy_anim_tick(dv(), reason); }

// Resets the descriptor with its flags and the state, but not the tick pointers. It belongs before
// the recorder's start, as APP_STARTED would be lost.
void rec_dv_video_install() {
  rec_dv_video.desc = APP_DESC{APP_DV_RECORDER, 1, 0, 0, 0, 0, 0, rec_dv_video_on_message,
                               app_switch, rec_dv_video_start, rec_dv_video_stop};
  rec_dv_video.st = {};
  rec_dv_video.busy = {};
  app_table[APP_DV_RECORDER] = &rec_dv_video.desc;
}
