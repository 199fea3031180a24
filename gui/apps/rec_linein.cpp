// The line-in recorder (application 23): what the analog video input brings, recorded as the
// other recorders record the sensor, without the sensor's zoom, time lapse, self-timer and stamps.
// The YUV picture zooms by the recorder's zoom command; the input signal is watched, its loss
// stops a movie and a poll brings the recorder back once the signal has stayed steady.
#include "appfw/amp_gfx.h"
#include "apps/app_dcf.h"
#include "apps/app_dialog.h"
#include "apps/app_enc.h"
#include "apps/app_menu.h"
#include "apps/app_status.h"
#include "apps/app_vout.h"
#include "apps/rec_linein.h"
#include "apps/rec_video.h"
#include "arch/le.h"
#include "audio/aud_hw.h"
#include "hmi.h"
#include "kernel.h"
#include "mw/mw.h"
#include "printk.h"
#include "vdev.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/app_boot.h"
#include "vireo/app_card.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_widgets.h"

// Runs a recorder whose picture comes from a video decoder and may vanish at any moment. Keys and
// plug messages enter through rec_linein_on_message(); the handlers that start an operation set
// busy bits and send a command, while stops and errors ask for preview without clearing those
// bits. The arrival of preview, message 1, clears them in preview_reached(). RL_SIGNAL says
// whether there is input: signal_lost() clears it and starts a poll, which brings preview back and
// removes itself. The single rec_linein object holds the recorder's own state, including the
// seconds, remainder and start time behind the movie's clock.
rec_linein_t rec_linein{{APP_LINEIN_RECORDER, 1, 0, 0, 0, 0, 0, rec_linein_on_message, app_switch,
                         rec_linein_start, rec_linein_stop},
                        {},
                        {0, 0, 0x10000, 0x10000, 0x8000},
                        0};

namespace {

int input_state() { return yuvdec_get_lock(); }
// 0xFF stands for a standard that could not be detected; signal_steady() then keeps the old input
// mode.
uint8_t input_mode() {
  uint8_t m = 0xFF;
  return AMP_yuvdec_detect_std(&m) == 0 ? m : 0xFF;
}
uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

}  // namespace

// The signal poll and the movie's time reach the hardware through these pointers, which are called
// without a null test and must stay set. The last member at 0 selects 1440 and not 1920 as the
// width of the HD input.
rec_linein_hooks_t rec_linein_hooks = {input_state, input_mode, now_ms, 0};

namespace {

constexpr uint32_t KEY_DOWN = 0xFFFE0001, KEY_R = 0xFFFE0003, KEY_ZOOM_IN = 0xFFFE0008,
                   KEY_ZOOM_OUT = 0xFFFE0009, KEY_REC = 0xFFFE000C, KEY_SNAP2 = 0xFFFE000E,
                   KEY_MENU = 0xFFFE0010, KEY_SET = 0xFFFE0011, KEY_OSD = 0xFFFE001C;
constexpr uint32_t OBJ_TIME = 3, OBJ_REC_ICON = 0x1F, OBJ_PAUSE = 0x36, OBJ_MSG = 0x39,
                   OBJ_BUSY_STEP = 0x13E;
constexpr uint32_t STR_NOSIGNAL = 1039;  // "No Signal"
// Zoom factors are 16.16 fixed point: 0x10000 is 1.0 and the step of 0x8000 is 0.5, so four
// presses lead from 1x through 1.5, 2 and 2.5 to 3x.
constexpr uint32_t ZOOM_1X = 0x10000, ZOOM_3X = 0x30000;
constexpr int32_t BUSY_STEPS = 9;
// The OSD's clear colour while the input has no signal, and the usual one.
constexpr uint32_t BG_NOSIGNAL = 0x0C, BG_NORMAL = 0;
constexpr uint16_t P_RES_SAVED = 0x8C, P_DATE_DISPLAY = 0x5E, P_USB_MODE = 0x4E;
// The configured high-definition line-in input.
constexpr uint8_t HD_LINEIN_MODE = 131;
// Steady readings the signal poll needs before the recorder comes back.
constexpr int STEADY_POLLS = 10;
// The analog input's sound: the codec's line input in place of the microphone.
constexpr int ROUTE_LINEIN = 1;

rec_linein_t& me() { return rec_linein; }
APP_DESC& self() { return rec_linein.desc; }
rec_linein_state_t& st() { return rec_linein.st; }

void beep(int n) {
  if (app_hooks.beep) app_hooks.beep(n);
}
bool ready() { return self().gflags & APP_READY; }
bool busy() { return (self().gflags & (APP_BUSY | APP_BUSY_CARD)) == (APP_BUSY | APP_BUSY_CARD); }
bool movie_busy() { return busy() && (self().app_flags & RV_MOVIE); }
bool sensor_input() { return sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19; }
void preview(uint32_t flags = 0x30000000) { AMP_config(STM_REC_PREVIEW, flags); }

void rec_icon(uint32_t bmp) {
  AMP_gobj_set_bmp(OBJ_REC_ICON, bmp);
  AMP_gobj_show(OBJ_REC_ICON);
}

void time_draw(uint32_t seconds) {
  char text[12];
  gui_time_text(text, seconds);
  gui_rec_time_draw(static_cast<int32_t>(seconds));
  printk("rec_linein: time %s", text);
}

// The line input shares the codec's ADC gain stage with the microphone: it is heard only with
// that stage on.
void linein_audio(int on) {
  app_audio_path_onoff(on, ROUTE_LINEIN);
  app_mic_onoff(on);
}

// With a child in front the text is set but not shown; the signal tick shows it after the child
// has gone.
void nosignal_show() {
  AMP_gobj_set_bg_color(BG_NOSIGNAL);
  AMP_gobj_set_str(OBJ_MSG, STR_NOSIGNAL);
  if (!self().child) AMP_gobj_show(OBJ_MSG);
  AMP_gobj_update();
}

// The movie's stop to preview, with the busy box until preview is back.
void record_stop() {
  APP_DESC& a = self();
  if (!(a.app_flags & RV_MOVIE) || (a.app_flags & RV_STOPPING)) return;
  // RV_MOVIE and the busy bits stay set until preview_reached() ends the operation, and
  // RV_STOPPING makes further stops return at once until then.
  a.app_flags |= RV_STOPPING;
  a.gflags |= RV_G_STOPPING;
  me().busy_step = 0;
  gui_busy_box_start("Processing...", BUSY_STEPS);
  app_timer_register(TIMER_4HZ, rec_linein_busy_tick);
  app_timer_unregister(TIMER_1HZ, rec_linein_tick);
  preview();
  app_rec_status.rec_state = REC_STATE_LIVE;
  st().pause_state = 0;
  // Cleared after the tick is removed, since the tick's removal call can add to the remainder.
  st().remainder_ms = 0;
  AMP_gobj_hide(OBJ_PAUSE);
}

int prerecord_start() {
  APP_DESC& a = self();
  if (!ready() || (a.app_flags & RV_PHOTO)) return 0;
  switch (app_check_record_ready(1)) {
    case 0:
      app_precord_onoff(a.id, 1);
      rec_icon(0x136);
      // APP_BUSY without APP_BUSY_CARD: busy() stays false, so the next record key starts the
      // movie and does not stop anything.
      a.gflags |= APP_BUSY;
      a.app_flags |= RV_MOVIE;
      return 0;
    case -4:
      beep(4);
      gui_status_msg_show(8, 1);
      preview();
      return 0;
    case -5:
      beep(4);
      gui_status_msg_show(10, 1);
      preview();
      return 0;
    default: return 0;
  }
}

int rec_key() {
  APP_DESC& a = self();
  if (sys_status.boot_stage < 2) return 0;
  if (a.child) a.switch_op(a.id);
  // The stop comes before the signal test, so a movie can be ended while the input is gone; only a
  // new one needs RL_SIGNAL.
  if (busy() && (a.app_flags & RV_MOVIE)) {
    record_stop();
    return 0;
  }
  if (!(a.app_flags & RL_SIGNAL)) return 0;
  if (user_pref.u8(PREF_PRE_RECORD) == 1 && app_rec_status.rec_state == REC_STATE_LIVE)
    return prerecord_start();
  if (!ready() || (a.app_flags & RV_PHOTO)) return 0;
  if (sys_status.card_wp) {
    gui_status_msg_show(7, 1);
    return 0;
  }
  // Read before the state changes to recording: it decides below whether a refusal with -4 leaves
  // pre-recording running and whether buffered time is counted.
  const bool pre = app_rec_status.rec_state == REC_STATE_PRERECORD;
  switch (app_check_record_ready(1)) {
    case 0: break;
    case -4:
      beep(4);
      gui_status_msg_show(8, 1);
      if (!pre) preview();
      return 0;
    default: return 0;
  }
  AMP_rec_set_flag1221(0);
  AMP_rec_set_cavlc(0);
  app_rc_qmode_selector();
  app_set_split_mode();
  app_set_dual_stream();
  rec_linein_state_t& s = st();
  s.shown_seconds = 0;
  s.remainder_ms = 0;
  s.run_start_ms = rec_linein_hooks.now_ms();
  app_timer_register(TIMER_1HZ, rec_linein_tick);
  // Coming from pre-recording the movie begins with what the buffer holds, whole seconds of it.
  const int32_t buffered = pre ? AMP_rec_cmd124d() : 0;
  // Cut, not rounded: 2600 ms give 2. A negative result counts as 0.
  s.rec_seconds = buffered > 0 ? static_cast<uint32_t>(buffered) / 1000 : 0;
  time_draw(s.rec_seconds);
  AMP_gobj_show(OBJ_TIME);
  rec_icon(0x135);
  a.gflags |= APP_BUSY | APP_BUSY_CARD;
  a.app_flags |= RV_MOVIE;
  s.last_capture = 1;
  s.pause_state = 1;
  AMP_config(STM_REC_MRECORD, 0x30000000);
  app_rec_status.rec_state = REC_STATE_RECORD;
  printk("rec_linein: record");
  return 0;
}

int snap2_key() {
  APP_DESC& a = self();
  if (sys_status.boot_stage < 2 || !ready()) return 0;
  if (a.child) a.switch_op(a.id);
  if (sys_status.card_wp) {
    gui_status_msg_show(7, 1);
    return 0;
  }
  switch (app_check_record_ready(0)) {
    case -4:
      beep(4);
      gui_status_msg_show(8, 1);
      return 0;
    case 0: break;
    default: return 0;
  }
  // A still or a movie already under way holds this bit, so a second capture is turned away.
  if (a.gflags & APP_BUSY_CARD) {
    printk("[rec_linein] IO is busy.");
    return 0;
  }
  a.gflags |= APP_BUSY_CARD;
  AMP_rec_set_still_buffers(static_cast<uint32_t>(app_get_capture_number()));
  printk("[rec_line]do mjpeg");
  // One picture for every ten of the input.
  const uint32_t count[2] = {1, 10};
  AMP_rec_set_interval_rate(reinterpret_cast<uintptr_t>(count));
  AMP_config(STM_REC_STILL_CAPTURE, 0x30820000);
  rec_icon(0x71);
  st().last_capture = 2;
  // RV_PHOTO makes the message for the written still ask for preview, whose arrival then clears
  // the busy bits.
  a.app_flags |= RV_PHOTO;
  a.gflags |= APP_BUSY | APP_BUSY_CARD;
  return 0;
}

// Pause and resume; a pause keeps what the stretch ran beyond whole seconds.
int pause_key() {
  APP_DESC& a = self();
  rec_linein_state_t& s = st();
  if (sys_status.boot_stage < 2 || sys_status.mode_changed || !movie_busy() ||
      app_rec_status.rec_state != REC_STATE_RECORD)
    return 0;
  if (s.pause_state == 1) {
    // The measured length corrects the tick's count, rounded to the nearest second: 7400 ms give 7
    // and 7600 ms give 8.
    const uint32_t ms = rec_video_pause_ms();
    s.rec_seconds = (ms + 500) / 1000;
    // Paused before the tick's removal, which keeps the stretch's remainder.
    s.pause_state = 2;
    app_timer_unregister(TIMER_1HZ, rec_linein_tick);
    time_draw(s.rec_seconds);
    AMP_gobj_set_bmp(OBJ_PAUSE, 0xF1);
    AMP_gobj_show(OBJ_PAUSE);
    printk("rec_linein: pause at %u ms", static_cast<unsigned>(ms));
  } else if (s.pause_state == 2) {
    AMP_rec_resume();
    // A new stretch begins; the remainder of earlier ones is kept and goes on adding up.
    s.run_start_ms = rec_linein_hooks.now_ms();
    s.shown_seconds = 0;
    app_timer_register(TIMER_1HZ, rec_linein_tick);
    AMP_gobj_hide(OBJ_PAUSE);
    s.pause_state = 1;
    printk("rec_linein: resume");
  }
  (void)a;
  return 0;
}

int quick_view() {
  APP_DESC& a = self();
  if (sys_status.boot_stage < 2 || (a.gflags & APP_BUSY)) return 0;
  // last_capture is 1 after a movie and 2 after a still. At 0, as after a start or a card removal,
  // no view is opened, nor is one when the file count is zero.
  if (st().last_capture == 1 && AMP_dmf_get_total_fnum(2) > 0) return app_switch(27);
  if (st().last_capture == 2 && AMP_dmf_get_total_fnum(0) > 0) return app_switch(28);
  return 0;
}

int cable_in() {
  if (!ready() || !app_switch_ready()) return 0;
  if (user_pref.u8(P_USB_MODE) == 2) return app_switch(APP_USB_IMAGE);
  // Keys that ask for stage 2 are refused from here until the stage is raised again.
  sys_status.boot_stage = 1;
  return app_switch(APP_MSC);
}

// The first arrival of preview after a start, and the end of an operation.
void preview_reached() {
  APP_DESC& a = self();
  rec_linein_state_t& s = st();
  app_rec_status.rec_state = REC_STATE_LIVE;
  if (!(a.gflags & APP_READY)) {
    // The first preview makes the recorder ready. A message kept from before is cleared before it
    // is queued, so it is delivered once.
    a.gflags |= APP_READY;
    if (sys_status.mode_changed == a.id) sys_status.mode_changed = 0;
    if (sys_status.pending_msg) {
      const uint32_t m = sys_status.pending_msg;
      sys_status.pending_msg = 0;
      hmi_snd_msg(m);
    }
    if (sys_status.boot_stage != 2 || app_check_special() < 0) {
      AMP_display_notify(2);
      gui_card_state_msg_show();
    }
  }
  rec_icon(0x128);
  app_vout_enable(0);
  // record_stop() sets both bits; an error that ends in preview without them has no busy box to
  // remove.
  if ((a.gflags & RV_G_STOPPING) && (a.app_flags & RV_STOPPING)) {
    a.gflags &= ~RV_G_STOPPING;
    a.app_flags &= ~RV_STOPPING;
    app_timer_unregister(TIMER_4HZ, rec_linein_busy_tick);
    gui_busy_box_stop();
  }
  if (a.gflags & APP_BUSY_CARD || (a.gflags & APP_BUSY)) {
    // Set by a card removal or a storage error; the box waits until preview is back and appears
    // once.
    if (a.gflags & RV_G_CARD) {
      gui_msg_box_show("No Card");
      a.gflags &= ~RV_G_CARD;
    }
    // A still keeps the current file ids without asking; a movie does so only with the preference
    // at 1.
    if (a.app_flags & RV_PHOTO) {
      a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
      a.app_flags &= ~RV_PHOTO;
      app_pref_keep_cur_ids();
      app_pref_save();
    } else if (a.app_flags & RV_MOVIE) {
      // Removed here as well, because message 0xF0020001 asks for preview without stopping the
      // tick.
      app_timer_unregister(TIMER_1HZ, rec_linein_tick);
      a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
      a.app_flags &= ~RV_MOVIE;
      s.pause_state = 1;
      s.shown_seconds = 0;
      s.remainder_ms = 0;
      AMP_gobj_hide(OBJ_PAUSE);
      if (user_pref.u8(PREF_KEEP_FILE_IDS) == 1) app_pref_keep_cur_ids();
      app_pref_save();
    }
    app_do_blocked();
  }
  AMP_gobj_update();
}

void signal_lost() {
  APP_DESC& a = self();
  printk("illeagal signal");
  a.app_flags &= ~RL_SIGNAL;
  // Without a signal the first preview may not arrive, so readiness is set here; otherwise the
  // menu and the cable would stay refused.
  a.gflags |= APP_READY;
  app_timer_register(TIMER_2HZ, rec_linein_signal_tick);
  nosignal_show();
  // An odd count shows the text on the next tick, an even one hides it.
  st().nosignal_blinks = 1;
  if (movie_busy()) {
    printk("STOP ENCODE: the input signal is lost");
    record_stop();
  }
}

// Every recording error: the movie or the still ends in preview with the error's message.
void error_stop(int status) {
  // Leaves the busy bits for preview_reached(). A status of 0 shows no message, which lets the
  // storage error pick its own.
  beep(4);
  app_timer_unregister(TIMER_1HZ, rec_linein_tick);
  preview();
  app_rec_status.rec_state = REC_STATE_LIVE;
  if (status) gui_status_msg_show(status, 1);
}

int on_error(uint32_t msg) {
  APP_DESC& a = self();
  // Errors that arrive while idle are dropped, apart from the message at the end of the storage
  // case.
  const bool b = busy();
  switch (msg) {
    case 0x40060003:
      if (b) error_stop(8);
      return 0;
    case 0x40060004:
      printk("-- low speed card  --- in rec_linein");
      if (b) {
        printk("REC: RUNOUT MEMORY");
        error_stop(5);
      }
      return 0;
    case 0x40060009:
      if (b) {
        app_timer_unregister(TIMER_1HZ, rec_linein_tick);
        preview();
      }
      return 0;
    case 0x4006000A:
    case 0x40060011:
      if (b) {
        printk("REC: RUNOUT FILE_LIMIT");
        error_stop(msg == 0x4006000A ? 3 : 4);
      }
      return 0;
    case 0x4006000C:
      if (b) {
        printk("REC: STORAGE IO ERROR");
        a.gflags |= RV_G_CARD;
        error_stop(0);
      }
      if (!(a.app_flags & RV_STOPPING) && sys_status.card_act > 0) gui_status_msg_show(6, 1);
      return 0;
    default: return 0;
  }
}

void card_removed() {
  APP_DESC& a = self();
  // Forgotten so that quick_view() does not look for a capture on the card that has gone.
  st().last_capture = 0;
  gui_status_msg_hide();
  if (a.gflags & APP_BUSY) {
    a.gflags |= RV_G_CARD;
    // Slot ids count from 1 and 0 means none, so id 2 rechecks slot index 1.
    int id = 0;
    const int rank = app_card_get_active_slot(&id);
    if (id == 0 || rank <= 0) gui_card_state_msg_show();
    else app_card_recheck_slot(id - 1);
    app_timer_unregister(TIMER_1HZ, rec_linein_tick);
    preview();
    app_rec_status.rec_state = REC_STATE_LIVE;
  }
}

void scan_done() {
  if (rec_video_scan_card()) app_check_special();
}

// The plug table of the line-in recorder.
int plug(uint32_t msg) {
  APP_DESC& a = self();
  switch (msg) {
    case 0x00120000:
      // The resolution in use is stored here and put back when the jack is pulled, so a change
      // made in between does not outlast this input.
      user_pref.set32(P_RES_SAVED, user_pref.u32(PREF_VIDEO_RES));
      linein_audio(1);
      return 0;
    case 0x00120001: {
      user_pref.set32(PREF_VIDEO_RES, user_pref.u32(P_RES_SAVED));
      a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
      a.app_flags &= ~RV_MOVIE;
      AMP_config(STM_PLAY, 0x90080000);
      linein_audio(0);
      // The sensor's input again for the recorder the jack returns to.
      app_audio_output_reselect(0);
      const uint8_t project = user_pref.u8(PREF_PROJECT);
      if (project == 0) return app_switch(APP_DV_RECORDER);
      if (project == 1) return app_switch(APP_DSC_RECORDER);
      return 0;
    }
    // Even numbers only lift the mirroring; the odd ones between them choose the display mode and
    // the audio output anew.
    case 0x0012000A:
    case 0x0012000C:
    case 0x0012000E: AMP_display_set_mirror(0); return 0;
    case 0x0012000B:
    case 0x0012000D:
    case 0x0012000F:
      app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
      app_audio_output_select();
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

// The input mode the board's decoder reports, steady across the signal poll.
bool signal_steady() {
  // Ten readings follow each other within one call. A state of 0, 0x80 or -1, or a mode that
  // differs from the first, fails the whole attempt. A mode of 0xFF can be steady too, but is not
  // stored.
  const uint8_t mode = rec_linein_hooks.input_mode();
  for (int i = 0; i < STEADY_POLLS; ++i) {
    const int state = rec_linein_hooks.input_state();
    if (state == 0 || state == 0x80 || state == -1 || rec_linein_hooks.input_mode() != mode)
      return false;
  }
  if (mode != 0xFF) sys_status.vin_mode = mode;
  return true;
}

void zoom_apply() {
  const linein_zoom_t& z = me().zoom;
  const uint32_t rec[4] = {z.cx, z.cy, z.zx, z.zy};
  AMP_rec_cmd1292(reinterpret_cast<uintptr_t>(rec));
  // The fraction is scaled to hundredths: 0x18000 prints as 1.50.
  printk("rec_linein: zoom %u.%02ux", static_cast<unsigned>(z.zx >> 16),
         static_cast<unsigned>((z.zx & 0xFFFF) * 100 / 0x10000));
}

}  // namespace

int rec_linein_zoom(uint32_t msg) {
  linein_zoom_t& z = me().zoom;
  alignas(4) uint8_t info[64] = {};
  AMP_yuv_img_cmd(0xB6000016, reinterpret_cast<uintptr_t>(info), 0);
  const uint32_t w = get_le16(info + 8), h = get_le16(info + 10);
  // The centre is recomputed on each press from the size the driver reports, in 16.16: a width of
  // 720 gives 360 << 16. With info[0] at 1 the full height is used for cy, otherwise half.
  z.cx = (w / 2) << 16;
  z.cy = (info[0] == 1 ? h : h / 2) << 16;
  if (msg == KEY_ZOOM_IN) {
    // At 2.5 a press reaches 3.0 and is sent; a press at 3.0 only sets the limit again and sends
    // nothing.
    if (z.zx < ZOOM_3X && z.zy < ZOOM_3X) {
      z.zx += z.step;
      z.zy += z.step;
      zoom_apply();
    } else {
      z.zx = z.zy = ZOOM_3X;
      printk("The max yuv zoom factor is 3x now.");
    }
  } else if (msg == KEY_ZOOM_OUT) {
    if (z.zx > ZOOM_1X && z.zy > ZOOM_1X) {
      z.zx -= z.step;
      z.zy -= z.step;
      zoom_apply();
    } else {
      z.zx = z.zy = ZOOM_1X;
      printk("The min yuv zoom factor is 1x.");
    }
  } else {
    printk("The message not support!");
  }
  return 0;
}

int rec_linein_on_message(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = self();
  if (!(a.gflags & APP_STARTED)) {
    printk("Recorder handles message for other application!");
    return -1;
  }
  switch (msg) {
    case 0x00000001: preview_reached(); return 0;
    case 0x0000000A: signal_lost(); return 0;
    case 0x00030001: return cable_in();
    case 0x40030003:
      a.app_flags &= ~RV_ZOOMING;
      if (!(a.app_flags & (RV_MOVIE | RV_PHOTO))) a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
      // The still is written: live view again, whose arrival ends the capture.
      if (a.app_flags & RV_PHOTO) preview();
      return 0;
    case 0x4006000D:
      sys_status.boot_stage = 1;
      gui_card_state_msg_show();
      gui_status_msg_show(1, 2);
      return 0;
    case 0x4006000E: scan_done(); return 0;
    case 0xF0010001: card_removed(); return 0;
    case 0xF0020001:
      if (busy()) preview();
      return 0;
    case 0xF0030500:
      if (!app_get_busy_app() && app_rec_status.rec_state != REC_STATE_PRERECORD)
        app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
      return 0;
    case KEY_DOWN: return quick_view();
    case KEY_R: return pause_key();
    case KEY_ZOOM_IN:
    case KEY_ZOOM_OUT:
      if (app_cur_id == a.id && ready() && !(a.app_flags & (RV_PHOTO | RV_STOPPING)))
        return rec_linein_zoom(msg);
      return 0;
    case KEY_REC: return rec_key();
    case KEY_SNAP2: return snap2_key();
    case KEY_MENU:
      if (!ready() || (a.app_flags & RV_STOPPING)) return 0;
      return app_switch(4);
    case KEY_SET:
      if (app_rec_status.rec_state == REC_STATE_PRERECORD) {
        // No movie has begun yet, so the bits are cleared directly, without waiting for preview.
        app_precord_onoff(a.id, 0);
        a.gflags &= ~APP_BUSY;
        a.app_flags &= ~RV_MOVIE;
        rec_icon(0x128);
      }
      return 0;
    case KEY_OSD: app_osd_mode_cycle(); return 0;
    default: break;
  }
  if (msg >= 0x40060003 && msg <= 0x40060011) return on_error(msg);
  // Plug messages that come before the recorder is ready are of two kinds: kept ones are stored in
  // the single pending slot, where a later one replaces an earlier, and dropped ones are lost.
  const bool kept = msg == 0x00120000 || msg == 0x00120001 ||
                    (msg >= 0x0012000A && msg <= 0x0012000F) || msg == 0x00120012 ||
                    msg == 0x00120013;
  const bool dropped = msg == 0x00120010 || msg == 0x00120011 || msg == 0x00120014;
  if (kept || dropped) {
    if (ready()) return plug(msg);
    if (kept) rec_video_sys.pending_plug_msg = msg;
  }
  return 0;
}

int rec_linein_start() {
  APP_DESC& a = self();
  rec_linein_state_t& s = st();
  if (!(a.gflags & RV_G_FIRST)) a.gflags |= RV_G_FIRST;
  // Set-up runs once per start; with APP_STARTED still set only the part below this block runs,
  // which renews drawing and timers.
  if (!(a.gflags & APP_STARTED)) {
    a.gflags |= APP_STARTED;
    if (sensor_input()) {
      AMP_config(STM_PLAY, 0x90080000);
      linein_audio(1);
    }
    // Assumed present until the lock test says otherwise; with a decoder mode already set that
    // test is skipped.
    a.app_flags |= RL_SIGNAL;
    rec_icon(0x128);
    AMP_display_notify(1);
    // Coming from a sensor mode the decoder's input is found first: its standard is the input
    // mode. Without a lock the recorder waits for the signal.
    if (!app_vin_is_yuv(sys_status.vin_mode)) {
      const int lock = vinsrc_yuvdec_op3(&sys_status.vin_mode, &sys_status.vin_submode);
      if (lock == 0 || lock == 0x80 || lock < 0) a.app_flags &= ~RL_SIGNAL;
    }
    app_yuv_input_setup();
    app_set_rec_windows();
    user_pref.set8(PREF_START_MODE, 1);
    app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
    app_set_gop_structure();
    // This mode gets its size by an extra command, 1440 by 1080 unless the hook asks for 1920,
    // sent before preview starts.
    if (sys_status.vin_mode == HD_LINEIN_MODE) {
      const uint32_t cfg[5] = {0, rec_linein_hooks.hd_full_width ? 1920u : 1440u, 1080, 0, 0};
      amp_rec_send(0xBA00120A, ROLE_MOVIE, reinterpret_cast<uintptr_t>(cfg));
    }
    preview();
    app_rec_status.rec_state = REC_STATE_LIVE;
    app_setup_video_input(1);
    s.last_capture = 0;
    menu_tabs_enable(user_pref.u8(PREF_PROJECT) == 0 ? (1u << 0 | 1u << 5 | 1u << 6 | 1u << 1)
                                                     : (1u << 0 | 1u << 5 | 1u << 6));
    s.pause_state = 0;
    s.remainder_ms = 0;
  }
  i2s_rx_enable();
  if (!(a.app_flags & RL_SIGNAL)) app_timer_register(TIMER_2HZ, rec_linein_signal_tick);
  if (ready()) {
    gui_card_state_msg_show();
    if (!(a.app_flags & RL_SIGNAL)) nosignal_show();
    if (sys_status.boot_stage < 2 && sys_status.card_act > 0 && sys_status.card_format != 0)
      gui_status_msg_show(1, 2);
  }
  // A movie can still be running when the screen is drawn anew, so its time, busy box and pause
  // sign are put back from the state.
  if (movie_busy()) {
    time_draw(s.remainder_ms > 0 ? static_cast<uint32_t>(s.shown_seconds) : s.rec_seconds);
    if (a.app_flags & RV_STOPPING) gui_busy_box_start("Processing...", BUSY_STEPS);
    if (s.pause_state == 2) {
      AMP_gobj_set_bmp(OBJ_PAUSE, 0xF1);
      AMP_gobj_show(OBJ_PAUSE);
    }
  }
  if (user_pref.u8(P_DATE_DISPLAY)) app_timer_register(TIMER_1HZ, gui_datetime_draw);
  AMP_gobj_update();
  printk("Recorder (23) start");
  return 0;
}

int rec_linein_stop() {
  APP_DESC& a = self();
  AMP_gobj_hide_all();
  gui_status_msg_hide();
  app_timer_unregister(TIMER_1HZ, app_battery_timer_handler);
  app_timer_unregister(TIMER_1HZ, gui_datetime_draw);
  app_mode_table_fill(user_pref.u8(PREF_VIDEO_SYSTEM), sys_status.tvout_type);
  AMP_gobj_update();
  i2s_rx_disable();
  // With APP_READY still set the state and the signal poll are kept, so the recorder goes on
  // behind whatever comes to the front.
  if (!(a.gflags & APP_READY)) {
    app_rec_status.rec_state = REC_STATE_OFF;
    AMP_gobj_set_bg_color(BG_NORMAL);
    app_timer_unregister(TIMER_2HZ, rec_linein_signal_tick);
  }
  printk("Recorder (23) stop");
  return 0;
}

void rec_linein_tick(int32_t reason) {
  APP_DESC& a = self();
  rec_linein_state_t& s = st();
  if (reason == APP_TIMER_REMOVED) {
    // The removal call does the measuring, and only for a pause: a stretch of 7600 ms adds 600,
    // and a further one of 5700 ms brings the remainder to 1300.
    if (s.pause_state == 2) {
      s.pause_ms = rec_linein_hooks.now_ms();
      s.remainder_ms += static_cast<int32_t>((s.pause_ms - s.run_start_ms) % 1000);
    }
    return;
  }
  if (!(a.gflags & APP_BUSY) || !(a.app_flags & (RV_MOVIE | RV_PHOTO))) return;
  if (s.remainder_ms > 0) {
    // A remainder of 1300 ms gives 1, which is raised to rec_seconds when it is the smaller of the
    // two.
    s.shown_seconds = s.remainder_ms / 1000;
    if (s.shown_seconds < static_cast<int32_t>(s.rec_seconds))
      s.shown_seconds = static_cast<int32_t>(s.rec_seconds);
  }
  ++s.rec_seconds;
  if (!a.child)
    time_draw(s.remainder_ms > 0 ? static_cast<uint32_t>(s.shown_seconds) : s.rec_seconds);
}

void rec_linein_signal_tick(int32_t reason) {
  APP_DESC& a = self();
  rec_linein_state_t& s = st();
  // Removal also cleans up: the text, the blink count and the background go back to normal here,
  // whoever removes the timer.
  if (reason == APP_TIMER_REMOVED) {
    AMP_gobj_hide(OBJ_MSG);
    s.nosignal_blinks = 0;
    AMP_gobj_set_bg_color(BG_NORMAL);
    AMP_gobj_update();
    return;
  }
  if (a.app_flags & RL_SIGNAL) return;
  if (!a.child) {
    // Show and hide take turns at 2 Hz, which makes one blink a second.
    if (s.nosignal_blinks & 1) AMP_gobj_show(OBJ_MSG);
    else AMP_gobj_hide(OBJ_MSG);
    ++s.nosignal_blinks;
    AMP_gobj_update();
  }
  if (!signal_steady()) {
    gui_card_state_msg_show();
    return;
  }
  // Input and resolution are set up before preview is asked for, as the signal may return in
  // another mode.
  app_setup_video_input(0);
  const uint32_t res = app_get_video_res();
  app_apply_video_resolution(res, res);
  AMP_config(STM_REC_PREVIEW, 0xB0080000);
  AMP_display_notify(2);
  a.app_flags |= RL_SIGNAL;
  printk("rec_linein: signal back");
  app_timer_unregister(TIMER_2HZ, rec_linein_signal_tick);
}

void rec_linein_busy_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK || self().child) return;
  rec_linein_t& r = me();
  // One more object appears per tick; after nine, the tenth tick hides them all and starts over, a
  // cycle of 2.5 seconds at 4 Hz.
  if (r.busy_step < BUSY_STEPS) {
    AMP_gobj_show(OBJ_BUSY_STEP + static_cast<uint32_t>(r.busy_step));
    ++r.busy_step;
  } else {
    for (int32_t i = 0; i < BUSY_STEPS; ++i)
      AMP_gobj_hide(OBJ_BUSY_STEP + static_cast<uint32_t>(i));
    r.busy_step = 0;
  }
  gui_busy_box_step();
}

void rec_linein_install() {
  rec_linein.desc = APP_DESC{
      APP_LINEIN_RECORDER, 1, 0, 0, 0, 0, 0, rec_linein_on_message, app_switch, rec_linein_start,
      rec_linein_stop};
  // State and zoom go back to the values of the static initialiser above, so a change to one needs
  // the other. The flags are cleared as well, so this must come before the recorder starts.
  rec_linein.st = {};
  rec_linein.zoom = {0, 0, 0x10000, 0x10000, 0x8000};
  rec_linein.busy_step = 0;
  app_table[APP_LINEIN_RECORDER] = &rec_linein.desc;
}
