// The still-camera variant's video recorder (application 21) and the model the camcorder's
// recorder shares with it: live view, movies with pause, pre-recording and time lapse, photos
// with the two-stage shutter and the self-timer, pictures taken during a movie, and the stop to
// live view on every error the middleware reports.
#include <cstdio>

#include "appfw/amp_gfx.h"
#include "apps/app_dcf.h"
#include "apps/app_dialog.h"
#include "apps/app_enc.h"
#include "apps/app_menu.h"
#include "apps/app_stamp.h"
#include "apps/app_status.h"
#include "apps/app_vout.h"
#include "apps/app_zoom.h"
#include "apps/rec_car.h"
#include "apps/rec_video.h"
#include "bootparam.h"
#include "hmi.h"
#include "mw/dmf.h"
#include "mw/editor.h"
#include "mw/recorder.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/app_card.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_widgets.h"

// Two recorders run on this model, and the functions take the recorder as a rec_video_t, with its
// camcorder flag choosing the differences. rec_video_on_message sends keys and middleware events
// to the handlers, which set flags, configure the stream and return. A movie or photo ends only
// when message 1 brings rec_video_preview_reached, which clears the busy bits, saves the
// preferences and runs blocked work. APP_BUSY alone marks a prepared operation such as a
// half-pressed shutter or pre-recording, and APP_BUSY_CARD joins it once files are written. The
// last part holds steps that the car recorder and others share.
rec_video_sys_t rec_video_sys;
int (*rec_video_fd_answer)() = [] { return 0; };

// Filled by position: the application record, empty state and busy data, the timer callbacks and
// the camcorder flag. Timers know a callback by its plain function pointer, so each recorder needs
// its own wrappers, and registering and removing must use the same one.
rec_video_t rec_dsc_video{
    {APP_DSC_RECORDER, 1, 0, 0, 0, 0, 0, rec_dsc_video_on_message, app_switch, rec_dsc_video_start,
     rec_dsc_video_stop},
    {},
    {},
    rec_dsc_video_tick,
    rec_dsc_video_selftimer_tick,
    rec_dsc_video_io_error_tick,
    rec_dsc_video_meter_tick,
    rec_busy_anim_tick,
    false};

namespace {

constexpr uint32_t KEY_UP = 0xFFFE0000, KEY_DOWN = 0xFFFE0001, KEY_L = 0xFFFE0002,
                   KEY_R = 0xFFFE0003, KEY_REC = 0xFFFE000C, KEY_SNAP1 = 0xFFFE000D,
                   KEY_SNAP2 = 0xFFFE000E, KEY_SNAP1_UP = 0xFFFEA00D, KEY_MENU = 0xFFFE0010,
                   KEY_SET = 0xFFFE0011, KEY_OSD = 0xFFFE001C;
constexpr uint32_t OBJ_TIME = 3, OBJ_PICS = 8, OBJ_FD = 0x12, OBJ_REC_ICON = 0x1F,
                   OBJ_PAUSE = 0x36, OBJ_BUSY_STEP = 0x13E;
constexpr uint32_t PIPE = STM_PIPE_MOVIE;
constexpr uint16_t P_METER = 0x0B, P_TIME_LAPSE = 0x11, P_FACE = 0x4A, P_THUMB_OFF = 0x4D,
                   P_USB_MODE = 0x4E, P_DATE_DISPLAY = 0x5E, P_FILE_ID_0 = 0x70,
                   P_FILE_ID_1 = 0x74, P_FILE_ID_2 = 0x6C, P_RES_SAVED = 0x8C;

// One buffer serves both recorders, so the text that rec_video_time_text hands out changes with
// the next draw.
char time_text[12];

void beep(int n) {
  if (app_hooks.beep) app_hooks.beep(n);
}
bool ready(const rec_video_t& r) { return r.desc.gflags & APP_READY; }
// Both bits are required. A half-pressed shutter or a pre-recording has only APP_BUSY and does not
// count as busy here, which is why REC during pre-recording starts the movie instead of stopping
// something.
bool busy(const rec_video_t& r) {
  return (r.desc.gflags & (APP_BUSY | APP_BUSY_CARD)) == (APP_BUSY | APP_BUSY_CARD);
}
bool sensor_input() { return sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19; }
bool photo_running(const rec_video_t& r) {
  return (r.desc.gflags & (APP_BUSY | APP_BUSY_CARD)) == (APP_BUSY | APP_BUSY_CARD) &&
         (r.desc.app_flags & RV_PHOTO);
}
uint8_t time_lapse() { return user_pref.u8(P_TIME_LAPSE); }
// Must stay in step with tick_step: a tick every 5 seconds adds 5, one every 30 seconds adds 30,
// so rec_seconds keeps counting real seconds.
uint32_t tick_timer() {
  switch (time_lapse()) {
    case 2: return TIMER_5S;
    case 3: return TIMER_30S;
    default: return TIMER_1HZ;
  }
}
uint32_t tick_step() {
  switch (time_lapse()) {
    case 2: return 5;
    case 3: return 30;
    default: return 1;
  }
}
// Rounds to the nearest second: 1499 gives 1 and 1500 gives 2. Zero and negative answers give 0.
uint32_t rounded_s(int32_t ms) { return ms > 0 ? (static_cast<uint32_t>(ms) + 500) / 1000 : 0; }

void rec_icon(uint32_t bmp) {
  AMP_gobj_set_bmp(OBJ_REC_ICON, bmp);
  AMP_gobj_show(OBJ_REC_ICON);
}

void indicators_idle(rec_video_t& r) {
  rec_icon(0x128);
  AMP_gobj_hide(OBJ_PAUSE);
  // A child window covers the recorder, so the time is not drawn over it.
  if (!r.desc.child) gui_rec_time_draw(0);
}

void indicators_recording(rec_video_t& r) {
  rec_video_time_draw(r.st.rec_seconds);
  AMP_gobj_show(OBJ_TIME);
  rec_icon(0x135);
}

void busy_box_start(rec_video_t& r) {
  r.busy.steps = 9;
  r.busy.step = 0;
  gui_busy_box_start("Processing...", 9);
}
void busy_box_stop(rec_video_t& r) {
  r.busy.step = 0;
  gui_busy_box_stop();
}

void status_record_ids() {
  // Only the value 1 restores the kept numbering; otherwise the current ids stay.
  if (user_pref.u8(PREF_KEEP_FILE_IDS) != 1) return;
  AMP_dmf_set_cur_id(2, user_pref.u32(P_FILE_ID_2));
  AMP_dmf_set_cur_id(0, user_pref.u32(P_FILE_ID_0));
  AMP_dmf_set_cur_id(1, user_pref.u32(P_FILE_ID_1));
}

void post(uint32_t msg) { hmi_snd_msg(msg); }

}  // namespace

// ---- small shared steps ----

void rec_video_preview(uint32_t flags) { AMP_config(STM_REC_PREVIEW, flags); }

void rec_video_time_draw(uint32_t seconds) {
  gui_time_text(time_text, seconds);
  gui_rec_time_draw(static_cast<int32_t>(seconds));
}
const char* rec_video_time_text() { return time_text; }

uint32_t rec_video_pause_ms() {
  // The pause answers the address of its record: the time recorded so far in 90 kHz ticks.
  uintptr_t answer[2] = {0, 0};
  amp_rec_send(MW_REC_PAUSE, ROLE_CURRENT, reinterpret_cast<uintptr_t>(answer));
  const auto* rec = reinterpret_cast<const uint32_t*>(answer[0]);
  // Without a record in the answer the time is taken as 0.
  if (!rec) return 0;
  // The low word comes first. At 90 ticks a millisecond, 450000 ticks make 5000 ms.
  const uint64_t ticks = uint64_t{rec[1]} << 32 | rec[0];
  return static_cast<uint32_t>(ticks / 90);
}

// The time-lapse setting decides which timer carries the tick, and it may differ from when the
// tick was registered, so all three are cleared.
void rec_video_remove_ticks(rec_video_t& r) {
  app_timer_unregister(TIMER_1HZ, r.tick);
  app_timer_unregister(TIMER_5S, r.tick);
  app_timer_unregister(TIMER_30S, r.tick);
}

void rec_video_selftimer_disarm(rec_video_t& r) {
  if (!(r.desc.app_flags & (RV_ST_ARMED | RV_ST_RUNNING))) return;
  // Read before the flags are cleared, because only a countdown that had begun has an operation to
  // undo.
  const bool running = r.desc.app_flags & RV_ST_RUNNING;
  r.desc.app_flags &= ~(RV_ST_ARMED | RV_ST_RUNNING | RV_ST_FIRED);
  app_timer_unregister(TIMER_1HZ, r.selftimer_tick);
  if (!running) return;
  if (r.desc.app_flags & RV_PHOTO) {
    // A countdown for a photo may not have set APP_BUSY. It is set now so that the coming preview
    // clears the photo's flags as it does for a finished one.
    r.desc.gflags |= APP_BUSY;
    rec_video_preview();
  } else {
    r.desc.app_flags &= ~RV_MOVIE;
  }
}

// ---- the plug handler ----

int rec_video_plug(rec_video_t& r, uint32_t msg) {
  // Called only for a ready recorder with no photo running; the dispatcher holds or drops the
  // message otherwise.
  switch (msg) {
    case 0x00120000:
      // The resolution is set aside before line-in takes over, and the unplug message below puts
      // it back.
      user_pref.set32(P_RES_SAVED, user_pref.u32(PREF_VIDEO_RES));
      if (user_pref.u8(PREF_SCENE) == 1) app_reset_ae_param();
      return app_switch(APP_LINEIN_RECORDER);
    case 0x00120001:
      user_pref.set32(PREF_VIDEO_RES, user_pref.u32(P_RES_SAVED));
      if (sys_status.mode_changed == APP_LINEIN_RECORDER) sys_status.mode_changed = 0;
      return 0;
    case 0x0012000A:
    case 0x0012000C:
    case 0x0012000E:
      // Only these three messages reset the mirror; the odd ones enter below and leave it as it
      // is.
      AMP_display_set_mirror(0);
      [[fallthrough]];
    case 0x0012000B:
    case 0x0012000D:
    case 0x0012000F:
      app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
      app_audio_output_select();
      if (ready(r)) {
        gui_card_state_msg_show();
        const bool tv = sys_status.hdmi_plugin_flag || sys_status.cs_plugin_flag;
        // Face detection is not restarted while a movie is recorded with an external output
        // connected.
        if (!(app_rec_status.rec_state == REC_STATE_RECORD && tv) && user_pref.u8(P_FACE))
          app_fd_start(1);
      }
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

// ---- the return to preview ----

void rec_video_preview_reached(rec_video_t& r) {
  // The common end of photos, movies, aborted operations and the first start. It sorts them out by
  // flags alone, so whoever asks for preview must leave RV_MOVIE, RV_PHOTO and the busy bits as
  // they stood during the operation.
  APP_DESC& a = r.desc;
  app_rec_status.rec_state = REC_STATE_LIVE;
  if (!(a.gflags & APP_READY)) {
    a.gflags |= APP_READY;
    app_log_time("@@@@@@@@@@@@@@@  Vireo boot to preview ");
    if (user_pref.u8(PREF_ANTI_FLICKER) == 0) app_reset_ae_param();
    if (sys_status.mode_changed == a.id) sys_status.mode_changed = 0;
    if (sys_status.pending_msg) {
      // The message is copied and the slot cleared before posting, so it is delivered once.
      const uint32_t m = sys_status.pending_msg;
      sys_status.pending_msg = 0;
      post(m);
    }
    if (sys_status.boot_stage == 2) app_check_special();
    AMP_display_notify(2);
    gui_card_state_msg_show();
    AMP_rec_set_gblend(1);
    if (r.camcorder && rec_video_sys.auto_test_on) {
      app_card_format_job();
      user_pref.set8(0x36, 0);
    }
    if (r.camcorder) app_flashlight_set();
  }
  if (user_pref.u8(P_METER)) {
    app_mic_onoff(1);
    app_timer_register(TIMER_10HZ, r.meter_tick);
  }
  if (!(a.gflags & APP_BUSY) || !(a.app_flags & RV_MOVIE)) indicators_idle(r);
  // RV_G_STOPPING is also set for a running zoom. Only together with RV_STOPPING does it mean that
  // a movie is being closed.
  if ((a.gflags & RV_G_STOPPING) && (a.app_flags & RV_STOPPING)) {
    a.gflags &= ~RV_G_STOPPING;
    a.app_flags &= ~RV_STOPPING;
    app_timer_unregister(TIMER_4HZ, r.busy_anim_tick);
    busy_box_stop(r);
    // Hides the whole row of nine, whichever step the animation had reached.
    for (int32_t i = 0; i < 9; ++i) AMP_gobj_hide(OBJ_BUSY_STEP + static_cast<uint32_t>(i));
    r.busy.preview_shown = 1;
  }
  AMP_gobj_update();
  // Pairs with the app_vout_disable in rec_video_start: the picture appears only once preview is
  // running.
  app_vout_enable(0);
  app_fd_stop();
  if (a.gflags & APP_BUSY) {
    // Set when the card changed or failed during the operation. The card's state is shown only if
    // no card is active now.
    if (a.gflags & RV_G_CARD) {
      if (sys_status.card_act <= 0) gui_card_state_msg_show();
      a.gflags &= ~RV_G_CARD;
    }
    if (!(a.app_flags & RV_MOVIE)) {
      // A finished photo.
      if (r.camcorder) {
        rec_video_sys.photo_preview_on = 0;
        if (!rec_video_sys.fd_shot_mode && sensor_input()) {
          app_rec_update_windows();
          app_setup_video_input(0);
          app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
          app_vout_enable(0);
        }
        app_flashlight_set();
      }
      rec_zoom_keys_unlock();
      // A capture of several pictures stays busy through this arrival, until message 0x40030003
      // has cleared RV_MULTI.
      if (!(a.app_flags & RV_MULTI)) a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
      a.app_flags &= ~(r.camcorder ? 0x32u : 0x30u);
      if (r.camcorder) AMP_gobj_hide(0x37);
    } else {
      // A finished movie.
      AMP_rec_cmd1204(1);
      rec_zoom_keys_unlock();
      a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
      // A self-timer that is still running needs RV_MOVIE to know what to start.
      if (!(a.app_flags & RV_ST_RUNNING)) a.app_flags &= ~RV_MOVIE;
      r.st.pause_state = 1;
      AMP_gobj_hide(OBJ_PAUSE);
      if (r.camcorder) {
        app_set_photo_quality();
        if (rec_video_sys.auto_test_on) post(KEY_DOWN);
      }
    }
    app_pref_keep_cur_ids();
    app_pref_save();
    // Blocked work must come after the busy bits are cleared and the preferences saved.
    app_do_blocked();
  }
  if (ready(r)) {
    if (a.app_flags & RV_PHOTO) {
      a.app_flags &= ~RV_PHOTO;
    } else if (!rec_video_sys.fd_shot_mode) {
      app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
      app_set_sharpness();
    }
    if (user_pref.u8(P_FACE) && sensor_input()) app_fd_start(1);
  }
  if (r.camcorder) {
    if (sys_status.boot_stage == 2) app_calc_remain_pics();
    // In this mode the next half press is sent at once, through the recorder's own handler.
    if (rec_video_sys.fd_shot_mode == 1) a.on_message(KEY_SNAP1, 0, 0);
  }
}

// ---- movies ----

namespace {

// Only begins the stop. The state reads live at once, although the movie is still being closed;
// RV_STOPPING marks that time and makes a second REC press do nothing. rec_video_preview_reached
// then clears the flags and the animation.
void record_stop(rec_video_t& r) {
  APP_DESC& a = r.desc;
  if (!(a.app_flags & RV_MOVIE) || (a.app_flags & RV_STOPPING)) return;
  if (a.app_flags & RV_ZOOMING) zoom_bar_end();
  a.app_flags |= RV_STOPPING;
  a.gflags |= RV_G_STOPPING;
  busy_box_start(r);
  app_timer_register(TIMER_4HZ, r.busy_anim_tick);
  rec_video_remove_ticks(r);
  rec_video_preview();
  app_rec_status.rec_state = REC_STATE_LIVE;
}

// Sets APP_BUSY without APP_BUSY_CARD and the state REC_STATE_PRERECORD. With that, the next REC
// passes busy() and turns the pre-recording into a movie, while SET ends it with nothing kept.
int prerecord_start(rec_video_t& r) {
  APP_DESC& a = r.desc;
  if (!ready(r) || (a.app_flags & RV_PHOTO)) return 0;
  if (sys_status.card_wp) {
    gui_status_msg_show(7, 1);
    return 0;
  }
  switch (app_check_record_ready(1)) {
    case 0:
      AMP_rec_set_jpeg_quality(95);
      app_stamp_reset_video();
      app_stamp_date_time(0);
      // Only stamp settings 2 and 3 need the tick here, to keep the stamp current; rec_video_tick
      // adds no seconds in this state.
      if (user_pref.u8(PREF_STAMP) == 2 || user_pref.u8(PREF_STAMP) == 3)
        app_timer_register(TIMER_1HZ, r.tick);
      if (user_pref.u8(P_METER)) app_mic_onoff(0);
      app_precord_onoff(a.id, 1);
      rec_icon(0x136);
      a.gflags |= APP_BUSY;
      a.app_flags |= RV_MOVIE;
      app_rec_status.rec_state = REC_STATE_PRERECORD;
      return 0;
    case -5:
      beep(4);
      rec_video_preview();
      gui_status_msg_show(10, 1);
      return 0;
    case -4:
      beep(4);
      rec_video_preview();
      gui_status_msg_show(8, 1);
      return 0;
    default: return 0;
  }
}

}  // namespace

int rec_video_rec_key(rec_video_t& r) {
  // The tests run in a fixed order: stop a running movie, begin pre-recording, begin the
  // countdown, and only then record. Each earlier step returns, so the settings below are reached
  // only by a movie that really starts.
  APP_DESC& a = r.desc;
  if (sys_status.boot_stage < 2) return 0;
  if ((a.app_flags & (RV_ST_RUNNING | RV_PHOTO)) == (RV_ST_RUNNING | RV_PHOTO)) return 0;
  // REC from a child window first comes back to the recorder itself.
  if (a.child) a.switch_op(a.id);
  if (busy(r)) {
    record_stop(r);
    return 0;
  }
  // A countdown that has run out skips pre-recording, so that the self-timer leads straight to a
  // movie.
  if (user_pref.u8(PREF_PRE_RECORD) == 1 && app_rec_status.rec_state == REC_STATE_LIVE &&
      !(a.app_flags & RV_ST_FIRED))
    return prerecord_start(r);
  if (!ready(r) || (a.app_flags & RV_PHOTO)) return 0;
  if (sys_status.card_wp) {
    gui_status_msg_show(7, 1);
    return 0;
  }
  const int rc = app_check_record_ready(1);
  if (rc == -4) {
    beep(4);
    rec_video_preview();
    gui_status_msg_show(8, 1);
  }
  // The first REC after arming starts ten seconds of countdown. RV_MOVIE is set already, because
  // the tick reads it to choose between REC and the shutter.
  if ((a.app_flags & RV_ST_ARMED) && !(a.app_flags & RV_ST_RUNNING)) {
    a.app_flags |= RV_ST_RUNNING | RV_MOVIE;
    r.st.selftimer_count = 10;
    app_timer_register(TIMER_1HZ, r.selftimer_tick);
    return 0;
  }
  // The countdown's own REC message arrives here with RV_ST_RUNNING still set, so the self-timer
  // is ended before the movie begins.
  if (a.app_flags & RV_ST_RUNNING) {
    a.app_flags &= ~(RV_ST_ARMED | RV_ST_RUNNING | RV_ST_FIRED);
    app_timer_unregister(TIMER_1HZ, r.selftimer_tick);
  }
  if (rc != 0) return 0;
  // Kept in a variable because the state is overwritten at the end, while several steps in between
  // depend on where the movie came from.
  const bool from_pre = app_rec_status.rec_state == REC_STATE_PRERECORD;
  rec_dzoom_wait_stop();
  app_fd_stop();
  AMP_rec_set_jpeg_quality(95);
  if (app_rec_status.rec_state == REC_STATE_LIVE)
    app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
  if (bp_exists("thm_mode", "auto") && user_pref.u8(P_THUMB_OFF) == 0) app_rec_thumb_config(0);
  if (user_pref.u8(P_FACE)) app_fd_start(1);
  // Encoder settings are made only for a fresh start. A pre-recording already has the encoder
  // running, and the movie continues its stream.
  if (!from_pre) {
    AMP_rec_set_cavlc(0);
    const uint32_t res = app_get_video_res();
    // Reset to 0 above, then switched on only for resolutions 12 and 16 when the status asks for
    // it, so no earlier movie's choice remains.
    if (app_rec_status.cavlc && (res == 12 || res == 16)) AMP_rec_set_cavlc(1);
    app_set_gop_structure();
    app_rc_qmode_selector();
    app_set_split_mode();
    app_set_dual_stream();
  }
  if (r.camcorder && from_pre) r.st.rec_seconds = rounded_s(AMP_rec_cmd124d());
  // Pre-recording may have put the tick on the 1 Hz timer. Without this removal a time lapse could
  // be counted by two timers.
  app_timer_unregister(TIMER_1HZ, r.tick);
  if (time_lapse()) {
    AMP_rec_cmd1204(0);
    AMP_rec_set_flag1221(1);
  } else {
    AMP_rec_cmd1204(1);
    AMP_rec_set_flag1221(0);
  }
  app_timer_register(tick_timer(), r.tick);
  // From here busy() is true and the next REC stops the movie.
  a.gflags |= APP_BUSY | APP_BUSY_CARD;
  a.app_flags |= RV_MOVIE;
  r.st.last_capture = 1;
  r.st.pause_state = 1;
  // A movie from pre-recording already has its stamp, so it is not laid out again.
  if (!(from_pre && user_pref.u8(PREF_PRE_RECORD) == 1)) {
    app_stamp_reset_video();
    app_stamp_date_time(0);
  }
  // Pictures during the movie are taken where the recorder offers them (not in time lapse).
  AMP_rec_set_piv_mode(time_lapse() ? 0 : 1);
  const uint32_t tl = time_lapse() ? 0x00200000 : 0;
  // The start word depends on the origin, and time lapse adds a bit: a fresh time lapse gives
  // 0x30200000, one from pre-recording 0xB0200000.
  AMP_config(STM_REC_MRECORD, (from_pre ? 0xB0000000 : 0x30000000) | tl);
  // The pre-recorded part counts as recorded time, so an answer of 4600 starts the display at 5
  // seconds. A fresh movie starts at 0.
  r.st.rec_seconds = from_pre ? rounded_s(AMP_rec_cmd124d()) : 0;
  indicators_recording(r);
  app_rec_status.rec_state = REC_STATE_RECORD;
  printk("rec_video: record");
  return 0;
}

namespace {

int pause_key(rec_video_t& r) {
  APP_DESC& a = r.desc;
  if (!(a.gflags & APP_BUSY) || !(a.app_flags & RV_MOVIE) ||
      app_rec_status.rec_state != REC_STATE_RECORD)
    return 0;
  // Refusing time lapse here also means that the resume below may use the 1 Hz timer without
  // asking for the setting.
  if (time_lapse()) {
    printk("Time lapse doesn't support pause/resume.");
    return 0;
  }
  // State 1 is a running movie and 2 a paused one; the 0 from rec_video_start takes neither
  // branch.
  if (r.st.pause_state == 1) {
    const uint32_t ms = rec_video_pause_ms();
    // The tick's count is replaced by the recorder's own time, which removes any drift: 12600 ms
    // shows as 13 seconds.
    r.st.rec_seconds = (ms + 500) / 1000;
    rec_video_remove_ticks(r);
    rec_video_time_draw(r.st.rec_seconds);
    AMP_gobj_set_bmp(OBJ_PAUSE, 0xF1);
    AMP_gobj_show(OBJ_PAUSE);
    r.st.pause_state = 2;
    printk("rec pause at %u ms, %s shown", static_cast<unsigned>(ms), time_text);
  } else if (r.st.pause_state == 2) {
    if (r.camcorder) rec_dzoom_wait_stop();
    // The stamp is brought up to date before the recording goes on, since no tick refreshed it
    // during the pause.
    app_stamp_date_time(0);
    AMP_rec_resume();
    app_timer_register(TIMER_1HZ, r.tick);
    AMP_gobj_hide(OBJ_PAUSE);
    r.st.pause_state = 1;
    printk("rec resume");
  }
  AMP_gobj_update();
  return 0;
}

// Only arms or disarms; REC or the shutter starts the countdown. While an operation is running the
// key can cancel an armed self-timer but not arm one.
int selftimer_key(rec_video_t& r) {
  APP_DESC& a = r.desc;
  if (sys_status.boot_stage < 2) return 0;
  if (a.gflags & (APP_BUSY | APP_BUSY_CARD)) {
    if (a.app_flags & RV_ST_ARMED) {
      a.app_flags &= ~(RV_ST_ARMED | RV_ST_RUNNING);
      app_timer_unregister(TIMER_1HZ, r.selftimer_tick);
    }
    return 0;
  }
  if (!(a.app_flags & RV_ST_ARMED)) {
    a.app_flags |= RV_ST_ARMED;
    a.app_flags &= ~RV_ST_FIRED;
    r.st.selftimer_count = 10;
    printk("self-timer armed");
  } else {
    rec_video_selftimer_disarm(r);
    printk("self-timer off");
  }
  return 0;
}

// Opens the player for the kind captured last, 1 for movies and 2 for pictures, provided the card
// has such a file. After a card change last_capture is 0 and the key does nothing.
int quick_view(rec_video_t& r) {
  APP_DESC& a = r.desc;
  if (sys_status.boot_stage < 2 || (a.gflags & APP_BUSY) || (a.app_flags & RV_ST_ARMED)) return 0;
  if (r.st.last_capture == 1 && AMP_dmf_get_total_fnum(2) > 0) {
    sys_status.browse_app = 3;
    return app_switch(APP_VIDEO_PLAYER);
  }
  if (r.st.last_capture == 2 && AMP_dmf_get_total_fnum(0) > 0) {
    sys_status.browse_app = 2;
    return app_switch(APP_IMAGE_PLAYER);
  }
  return 0;
}

int zoom_key(rec_video_t& r, uint32_t msg) {
  APP_DESC& a = r.desc;
  // Zoom needs a settled preview. The stop animation sets preview_shown to 0 and the arrival of
  // preview sets it back to 1, so the key is ignored in between.
  if (app_cur_id != a.id || !ready(r) || (a.app_flags & (RV_PHOTO | RV_STOPPING)) ||
      !r.busy.preview_shown || amp_rec_send(0xBA001249, ROLE_CURRENT, 0) != 0 ||
      !app_rec_status.zoom_on || (a.app_flags & RV_ZOOMING))
    return 0;
  if (rec_zoom_on_key(r.st.zoom_args.data(), msg, 0) == 0) {
    // This pair of flags makes the dispatcher offer the following messages to the zoom first.
    a.gflags |= RV_G_STOPPING;
    a.app_flags |= RV_ZOOMING;
  }
  return 0;
}

int cable_in(rec_video_t& r) {
  if (!ready(r) || !app_switch_ready()) return 0;
  return rec_video_usb_cable();
}

void deferred_switch(rec_video_t& r) {
  APP_DESC& a = r.desc;
  // A capture of several pictures is not interrupted; neither is a single photo being written, by
  // the test below.
  if (a.app_flags & RV_MULTI) return;
  if ((a.gflags & APP_BUSY) && !photo_running(r)) {
    rec_video_remove_ticks(r);
    rec_video_preview(0xB0000000);
    app_rec_status.rec_state = REC_STATE_LIVE;
  }
  if (a.app_flags & RV_ZOOMING) {
    a.app_flags &= ~RV_ZOOMING;
    app_vout_set_res_limit_flag(app_select_vout_mode(app_get_rec_vout_mode()));
    app_check_dzoom_stop();
    // Zoom keys are refused until preview is reported again.
    r.busy.preview_shown = 0;
  }
}

void card_changed(rec_video_t& r) {
  APP_DESC& a = r.desc;
  // The last file may have gone with the card, so the quick view must not look for it.
  r.st.last_capture = 0;
  if (user_pref.u8(PREF_PHOTO_QUALITY) == 3) AMP_gobj_hide(OBJ_PICS);
  app_fd_stop();
  rec_video_selftimer_disarm(r);
  gui_status_msg_hide();
  if (a.gflags & APP_BUSY) {
    // Tells rec_video_preview_reached that the operation ended because of the card.
    a.gflags |= RV_G_CARD;
    a.app_flags &= ~RV_MULTI;
    int id = 0;
    const int rank = app_card_get_active_slot(&id);
    // Ids start at 1 and slots at 0, so id 1 rechecks slot 0.
    if (id == 0 || rank <= 0) gui_card_state_msg_show();
    else app_card_recheck_slot(id - 1);
  }
  rec_video_preview();
  app_rec_status.rec_state = REC_STATE_LIVE;
}

void scan_done(rec_video_t& r) {
  app_log_time("@@@@@@@@@@@@@@@  Vireo boot to record ");
  // With an unusable card the counts are skipped and the recorder stays usable for live view.
  if (!rec_video_scan_card()) return;
  app_set_photo_quality();
  app_calc_remain_pics();
  app_check_special();
  (void)r;
}

// The stop every recording error shares: the zoom, the ticks, preview.
void error_stop(rec_video_t& r, bool lock_zoom) {
  beep(4);
  if (lock_zoom) rec_zoom_keys_lock();
  rec_dzoom_wait_stop();
  rec_video_remove_ticks(r);
  // A camcorder photo is ended on the spot: flags cleared, blocked work run, and no preview asked
  // for. Movies, and all operations of the still camera, go through preview instead.
  if (r.camcorder && !(r.desc.app_flags & RV_MOVIE)) {
    // A capture of several pictures ends instead of a movie.
    r.desc.app_flags &= ~(RV_MULTI | RV_PHOTO);
    if (!(r.desc.app_flags & RV_MOVIE)) r.desc.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
    AMP_gobj_hide(0x37);
    app_do_blocked();
    return;
  }
  rec_video_preview();
  app_rec_status.rec_state = REC_STATE_LIVE;
}

void io_error(rec_video_t& r) {
  APP_DESC& a = r.desc;
  printk("REC: STORAGE IO ERROR");
  if (a.gflags & APP_BUSY) {
    a.gflags |= RV_G_CARD;
    // A movie's error is followed by a delayed check of the card's index in
    // rec_video_io_error_tick. A camcorder photo needs none.
    if (!r.camcorder || (a.app_flags & RV_MOVIE)) {
      a.app_flags |= RV_IO_CHECK;
      app_timer_register(TIMER_1HZ, r.io_error_tick);
    }
    error_stop(r, true);
  }
  // While a movie is being closed the error is not shown.
  if (a.app_flags & RV_STOPPING) return;
  rec_storage_error_show();
}

}  // namespace

// Errors reaching an idle recorder are ignored. In the handled cases the stop comes first and the
// status message after it.
int rec_video_error(rec_video_t& r, uint32_t msg) {
  APP_DESC& a = r.desc;
  if (!(a.gflags & APP_BUSY)) return 0;
  switch (msg) {
    case 0x40060003:
      error_stop(r, true);
      gui_status_msg_show(8, 1);
      return 0;
    case 0x40060004:
      printk("REC: RUNOUT MEMORY");
      error_stop(r, true);
      // error_stop leaves RV_MOVIE as it was, so testing it afterwards still tells whether a movie
      // was running.
      if (!r.camcorder || (a.app_flags & RV_MOVIE)) {
        a.app_flags |= RV_IO_CHECK;
        app_timer_register(TIMER_1HZ, r.io_error_tick);
      }
      gui_status_msg_show(5, 1);
      return 0;
    case 0x40060009:
      printk("REC: DCF CREATE FAIL");
      error_stop(r, false);
      gui_status_msg_show(r.camcorder ? 6 : 3, 1);
      return 0;
    case 0x4006000A:
      printk("REC: REACH FILE_LIMIT");
      error_stop(r, false);
      gui_status_msg_show(3, 1);
      return 0;
    case 0x40060011:
      printk("REC: REACH FILE_LIMIT");
      error_stop(r, false);
      gui_status_msg_show(4, 1);
      return 0;
    case 0x40060006:
    case 0x40060007:
    case 0x40060008:
      if (!r.camcorder) return 0;
      printk("REC: DCF REACH LIMIT");
      error_stop(r, false);
      gui_status_msg_show(3, 1);
      return 0;
    default: return 0;
  }
}

// ---- photos ----

namespace {

// The half press. It sets RV_ARMED for the full press to find and, without the self-timer,
// APP_BUSY alone: nothing is written yet, and a release can take it back.
int snap1(rec_video_t& r) {
  APP_DESC& a = r.desc;
  if (sys_status.boot_stage < 2 || !ready(r) || (a.gflags & APP_BUSY) ||
      app_rec_status.rec_state == REC_STATE_PRERECORD || !sensor_input() ||
      (a.app_flags & RV_ST_RUNNING))
    return 0;
  switch (app_check_record_ready(0)) {
    case 0:
      rec_icon(0x70);
      a.app_flags |= RV_PHOTO | RV_ARMED;
      // With the self-timer armed the recorder is not made busy, because the countdown comes
      // first.
      if (!(a.app_flags & RV_ST_ARMED)) a.gflags |= APP_BUSY;
      return 0;
    case -4:
      beep(4);
      rec_video_preview();
      gui_status_msg_show(8, 1);
      return 0;
    default: return 0;
  }
}

}  // namespace

// After the full press take_photo has cleared RV_ARMED, so the release that always follows does
// nothing. During a countdown it is ignored too, otherwise letting go of the button would drop the
// photo being waited for.
int rec_video_snap1_release(rec_video_t& r) {
  APP_DESC& a = r.desc;
  if (app_rec_status.rec_state == REC_STATE_PRERECORD || !(a.app_flags & RV_ARMED) ||
      (a.app_flags & RV_ST_RUNNING) || (r.camcorder && rec_video_sys.fd_shot_mode == 1))
    return 0;
  // Let go before the full press: the armed photo is dropped.
  if (!(a.gflags & APP_BUSY_CARD)) a.gflags &= ~APP_BUSY;
  a.app_flags &= ~(RV_ARMED | RV_PHOTO);
  rec_icon(0x128);
  rec_video_preview();
  app_rec_status.rec_state = REC_STATE_LIVE;
  return 0;
}

int rec_video_piv(rec_video_t& r) {
  // The recorder is asked whether it can take a picture now; any answer but 1 drops the press
  // without a message.
  if (time_lapse() || AMP_rec_cmd1208() != 1) return 0;
  rec_dzoom_wait_stop();
  AMP_rec_piv();
  // Makes the quick view open the picture and not the movie still being recorded.
  r.st.last_capture = 2;
  printk("picture in video");
  return 0;
}

namespace {

// The capture of the armed photo.
int take_photo(rec_video_t& r) {
  APP_DESC& a = r.desc;
  app_stamp_reset_photo();
  if (user_pref.u8(PREF_STAMP)) app_stamp_date_time(2);
  const uint32_t n = rec_video_pictures_to_take();
  // Checked for the whole series and only at quality 3: five bracketed pictures with four left
  // take none and show message 9.
  if (user_pref.u8(PREF_PHOTO_QUALITY) == 3 && n > user_pref.u32(PREF_PICS_LEFT)) {
    beep(4);
    rec_video_preview();
    gui_status_msg_show(9, 1);
    return 0;
  }
  if (user_pref.u8(PREF_EIS)) AMP_rec_set_is_strength(0);
  // Keeps the recorder busy across a preview message until the whole series is written.
  if (n > 1) a.app_flags |= RV_MULTI;
  rec_dzoom_wait_stop();
  AMP_rec_set_still_buffers(n);
  // The capture count, its pictures ten a second.
  rec_pair_arg count{n, 10};
  AMP_rec_set_interval_rate(reinterpret_cast<uintptr_t>(&count));
  // Both bits are set before the capture starts, so that plugs and deferred requests wait until
  // the pictures are written.
  a.gflags |= APP_BUSY | APP_BUSY_CARD;
  a.app_flags &= ~RV_ARMED;
  a.app_flags |= RV_PHOTO;
  // Buffers, count and rate are set above because this call starts the capture with them.
  AMP_config(STM_REC_STILL_CAPTURE, 0x30820000);
  rec_icon(0x71);
  r.st.last_capture = 2;
  printk("rec_dsc_video: capture %u", static_cast<unsigned>(n));
  return 0;
}

int snap2(rec_video_t& r) {
  // The full press serves five situations, told apart by flags: it starts a countdown, cancels
  // one, captures when one has run out, captures an armed photo, or takes a picture during a
  // movie.
  APP_DESC& a = r.desc;
  if (sys_status.boot_stage < 2 || !ready(r)) return 0;
  if (app_rec_status.rec_state == REC_STATE_PRERECORD) return 0;
  if ((a.app_flags & RV_ARMED) || (a.app_flags & RV_ST_ARMED)) {
    if (sys_status.card_wp || app_check_record_ready(0) == -4) {
      if (sys_status.card_wp) gui_status_msg_show(7, 1);
      else {
        beep(4);
        gui_status_msg_show(8, 1);
      }
      // The refused photo is marked as a running one, so the preview asked for next clears its
      // flags like those of a finished photo.
      a.gflags |= APP_BUSY;
      a.app_flags |= RV_PHOTO;
      rec_video_preview();
      return 0;
    }
  }
  if ((a.app_flags & RV_ST_ARMED) && !(a.app_flags & RV_ST_RUNNING) && !(a.gflags & APP_BUSY_CARD)) {
    if (!(a.app_flags & RV_ARMED)) snap1(r);
    // Without an earlier half press, snap1 has just armed the photo, and the tick needs its
    // RV_PHOTO to choose the shutter when the count ends.
    a.app_flags |= RV_ST_RUNNING;
    r.st.selftimer_count = 10;
    app_timer_register(TIMER_1HZ, r.selftimer_tick);
    return 0;
  }
  // A second press during the countdown cancels it.
  if ((a.app_flags & RV_ST_RUNNING) && !(a.app_flags & RV_ST_FIRED)) {
    rec_video_selftimer_disarm(r);
    return 0;
  }
  // The countdown has run out. Its flags are cleared here and the armed photo is taken below.
  if (a.app_flags & RV_ST_FIRED) a.app_flags &= ~(RV_ST_ARMED | RV_ST_RUNNING | RV_ST_FIRED);
  if (!(a.app_flags & RV_ARMED)) {
    if (busy(r) && (a.app_flags & RV_MOVIE)) return rec_video_piv(r);
    if (!(a.gflags & APP_BUSY)) {
      a.on_message(KEY_SNAP1, 0, 0);
      a.on_message(KEY_SNAP2, 0, 0);
    }
    return 0;
  }
  return take_photo(r);
}

}  // namespace

// ---- the message handling ----

int rec_video_on_message(rec_video_t& r, uint32_t msg) {
  // Messages pass the started test, the high-resolution handler and a running zoom before the
  // switch. Each of the latter two ends the message by answering 0.
  APP_DESC& a = r.desc;
  if (!(a.gflags & APP_STARTED)) {
    printk("Recorder handles message for other application!");
    return -1;
  }
  if (app_get_video_res() > 25) {
    if (ready(r)) app_stamp_reset();
    if (rec_hires_on_key(&a, msg) == 0) return 0;
  }
  if ((a.gflags & RV_G_STOPPING) && (a.app_flags & RV_ZOOMING) &&
      amp_rec_send(0xBA001249, ROLE_CURRENT, 0) == 0 &&
      rec_dzoom_on_key(r.st.zoom_args.data(), msg) == 0)
    return 0;
  switch (msg) {
    case 0x00000001: rec_video_preview_reached(r); return 0;
    case 0x00000003: a.app_flags |= RV_MSG3; return 0;
    case 0x00030001: return cable_in(r);
    case 0x40030003:
      // The series is over. The busy bits fall at once only when no movie or photo stands;
      // otherwise the arrival of preview clears them.
      a.app_flags &= ~RV_MULTI;
      if (!(a.app_flags & (RV_MOVIE | RV_PHOTO))) a.gflags &= ~(APP_BUSY | APP_BUSY_CARD);
      // The capture's pictures are written: the recorder stays in still capture until it is
      // asked back to live view, whose arrival ends the photo.
      if (photo_running(r) && !(a.app_flags & RV_MOVIE)) rec_video_preview();
      return 0;
    case 0x40030005: beep(5); return 0;
    case 0x4006000C: io_error(r); return 0;
    case 0x4006000D:
      sys_status.boot_stage = 1;
      gui_card_state_msg_show();
      gui_status_msg_show(1, 2);
      return 0;
    case 0x4006000E: scan_done(r); return 0;
    case 0xF0010001:
    case 0xF0020004: card_changed(r); return 0;
    case 0xF0020001: deferred_switch(r); return 0;
    case 0xF0030500:
      // Pre-recording, a busy application or the face shot mode keeps the output mode that was
      // requested last; otherwise it is chosen afresh for the recorder.
      if (!app_get_busy_app() && app_rec_status.rec_state != REC_STATE_PRERECORD &&
          !(r.camcorder && rec_video_sys.fd_shot_mode == 1))
        app_set_vout_mode(app_select_vout_mode(app_get_rec_vout_mode()));
      else app_set_vout_mode(app_select_vout_mode(app_vout.req));
      return 0;
    case KEY_UP: return 0;
    case KEY_DOWN: return quick_view(r);
    case KEY_L: return selftimer_key(r);
    case KEY_R: return sys_status.boot_stage < 2 ? 0 : pause_key(r);
    case ZOOM_IN_PRESS:
    case ZOOM_OUT_PRESS: return sys_status.boot_stage < 2 ? 0 : zoom_key(r, msg);
    case KEY_REC: return rec_video_rec_key(r);
    case KEY_SNAP1: return snap1(r);
    case KEY_SNAP1_UP: return rec_video_snap1_release(r);
    case KEY_SNAP2: return snap2(r);
    case KEY_MENU:
      if (!ready(r) || (a.app_flags & RV_STOPPING)) return 0;
      if ((a.app_flags & RV_PHOTO) && app_get_flag80_app()) return 0;
      return app_switch(4);
    case KEY_SET:
      // SET acts only on a pre-recording. The 1 Hz tick is removed for the same two stamp settings
      // for which prerecord_start registered it.
      if (app_rec_status.rec_state == REC_STATE_PRERECORD) {
        app_precord_onoff(a.id, 0);
        if (user_pref.u8(PREF_STAMP) == 2 || user_pref.u8(PREF_STAMP) == 3)
          app_timer_unregister(TIMER_1HZ, r.tick);
        // Nothing was recorded: the pre-recording's operation ends with it.
        a.gflags &= ~APP_BUSY;
        a.app_flags &= ~RV_MOVIE;
        indicators_idle(r);
      }
      return 0;
    case KEY_OSD: app_osd_mode_cycle(); return 0;
    default: break;
  }
  // The I/O error and the two card messages inside this range have already returned from the
  // switch above.
  if (msg >= 0x40060003 && msg <= 0x40060011) return rec_video_error(r, msg);
  const bool kept = msg == 0x00120000 || msg == 0x00120001 ||
                    (msg >= 0x0012000A && msg <= 0x0012000F) || msg == 0x00120012 ||
                    msg == 0x00120013;
  const bool dropped = msg == 0x00120010 || msg == 0x00120011 || msg == 0x00120014;
  if (kept || dropped) {
    // Plugs wait while a photo is being written. Those marked kept are stored, the last one
    // replacing any before it; the others are lost.
    if (ready(r) && !photo_running(r)) return rec_video_plug(r, msg);
    if (kept) rec_video_sys.pending_plug_msg = msg;
  }
  return 0;
}

// ---- start and stop ----

int rec_video_start(rec_video_t& r) {
  // Runs at the first entry and again on every return from another application. The three parts
  // are guarded by flags: first use ever, pipeline start, and redrawing for a recorder that is
  // already ready.
  APP_DESC& a = r.desc;
  r.st.face_detect_on = 0;
  if (!(a.gflags & RV_G_FIRST)) {
    a.gflags |= RV_G_FIRST;
    // The still camera is always set to start mode 1, while the camcorder keeps the stored one.
    user_pref.set8(PREF_START_MODE, r.camcorder ? user_pref.u8(PREF_START_MODE) : 1);
    r.st.meter_channel = 2;
  }
  if (!(a.gflags & APP_STARTED)) {
    a.gflags |= APP_STARTED;
    AMP_display_notify(1);
    // The output is off while sensor, windows and input change, so no half-configured picture
    // shows. rec_video_preview_reached switches it on again.
    app_vout_disable(0);
    app_update_sensor_mode();
    if (r.camcorder) app_rec_update_windows();
    const uint8_t mode = app_select_vout_mode(app_get_rec_vout_mode());
    app_vout_set_res_limit_flag(mode);
    app_check_dzoom_stop();
    // Coming from the photo application, the pipeline is first made idle before the windows are
    // set up.
    if (a.previous == APP_PHOTO) AMP_config(STM_REC_IDLE, 0xD0080000);
    app_rec_update_windows();
    app_set_rec_windows();
    app_set_lcd_window_by_aspect(0);
    app_setup_video_input(1);
    app_set_vout_mode(mode);
    app_set_gop_structure();
    rec_video_preview();
    app_rec_status.rec_state = REC_STATE_LIVE;
    r.st.last_capture = 0;
    menu_tabs_enable(r.camcorder ? (1u << 0 | 1u << 1 | 1u << 2 | 1u << 5 | 1u << 6)
                                 : (1u << 0 | 1u << 2 | 1u << 5 | 1u << 6));
    // Neither running nor paused: the first movie sets 1.
    r.st.pause_state = 0;
    indicators_idle(r);
    r.busy.preview_shown = 1;
  }
  AMP_display_set_mirror(user_pref.u8(PREF_MIRROR) == 2 ? 2 : 0);
  if (ready(r)) {
    if (user_pref.u8(P_METER)) app_timer_register(TIMER_10HZ, r.meter_tick);
    gui_card_state_msg_show();
    // A camcorder that returns in the middle of an operation does not restart face detection.
    if (user_pref.u8(P_FACE) && !(r.camcorder && (a.gflags & APP_BUSY))) app_fd_start(1);
    if (sys_status.boot_stage < 2 && sys_status.card_act > 0 && sys_status.card_format != 0)
      gui_status_msg_show(1, 2);
    if (r.camcorder && sys_status.boot_stage == 2) app_calc_remain_pics();
    if (r.camcorder && user_pref.u8(P_FACE) == 2) rec_video_sys.fd_shot_mode = 0;
  }
  if ((a.gflags & APP_BUSY) && (a.app_flags & RV_MOVIE)) {
    if (app_get_video_res() > 25) {
      rec_hires_redraw(&a);
    } else if (app_rec_status.rec_state >= REC_STATE_PRERECORD) {
      // A movie went on while another application had the screen, so its time, icon, busy box and
      // pause sign are drawn again from the stored state.
      indicators_recording(r);
      if (a.app_flags & RV_STOPPING) busy_box_start(r);
      if (r.st.pause_state == 2) {
        AMP_gobj_set_bmp(OBJ_PAUSE, 0xF1);
        AMP_gobj_show(OBJ_PAUSE);
      }
    } else if (!(a.app_flags & RV_ARMED)) {
      a.gflags &= ~APP_BUSY;
    }
  }
  if (user_pref.u8(P_DATE_DISPLAY)) app_timer_register(TIMER_1HZ, gui_datetime_draw);
  AMP_gobj_set_bmp(OBJ_FD, rec_video_sys.fd_shot_mode ? 0xE8 : 0xE7);
  AMP_gobj_show(OBJ_FD);
  AMP_gobj_update();
  printk(r.camcorder ? "Recorder (22) start" : "Recorder (21) start");
  return 0;
}

// Hiding and removing the screen's timers is done on every exit. With APP_READY still set the
// recorder is only covered: its state and movie tick stay, so a movie can run on.
int rec_video_stop(rec_video_t& r) {
  APP_DESC& a = r.desc;
  AMP_gobj_hide_all();
  gui_status_msg_hide();
  app_timer_unregister(TIMER_1HZ, app_battery_timer_handler);
  app_timer_unregister(TIMER_1HZ, gui_datetime_draw);
  app_timer_unregister(TIMER_10HZ, r.meter_tick);
  app_fd_stop();
  if (app_get_video_res() > 25) rec_hires_end(&a);
  rec_video_selftimer_disarm(r);
  AMP_gobj_update();
  if (!(a.gflags & APP_READY)) {
    app_rec_status.rec_state = REC_STATE_OFF;
    app_mic_onoff(0);
    zoom_bar_end();
    const uint32_t res = app_get_video_res();
    // For resolutions 13 to 16 and 26 the pipeline is also put to idle and the windows are
    // computed again.
    if ((res >= 13 && res <= 16) || res == 26) {
      AMP_config(STM_REC_IDLE, 0xB0080000);
      app_rec_update_windows();
    }
    rec_video_remove_ticks(r);
    app_timer_unregister(TIMER_1HZ, rec_hires_tick);
  }
  printk(r.camcorder ? "Recorder (22) stop" : "Recorder (21) stop");
  return 0;
}

// ---- timer callbacks ----

void rec_video_tick(rec_video_t& r, int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  APP_DESC& a = r.desc;
  // The tick also runs during pre-recording for the stamp; the state test keeps those ticks out of
  // the count.
  if ((a.gflags & APP_BUSY) && (a.app_flags & RV_MOVIE) &&
      app_rec_status.rec_state == REC_STATE_RECORD) {
    r.st.rec_seconds += tick_step();
    app_stamp_date_time(0);
    // Each tick takes one time-lapse picture. Resolutions from 26 up are left out.
    if (time_lapse() && app_get_video_res() < 26) {
      AMP_rec_cmd1222(1);
      printk("time lapse picture %u", static_cast<unsigned>(r.st.rec_seconds));
    }
  }
  // The seconds are counted under a child window as well, but not drawn over it.
  if (!a.child && app_rec_status.rec_state != REC_STATE_PRERECORD)
    rec_video_time_draw(r.st.rec_seconds);
}

void rec_video_selftimer_tick(rec_video_t& r, int32_t reason) {
  APP_DESC& a = r.desc;
  if (reason != APP_TIMER_TICK || (a.app_flags & RV_ST_FIRED)) return;
  // Starting from 10, nine ticks only count down and the tenth fires.
  if (--r.st.selftimer_count > 0) return;
  // Set before the message is sent: it makes REC skip pre-recording and makes the shutter capture
  // instead of cancelling the countdown.
  a.app_flags |= RV_ST_FIRED;
  app_timer_unregister(TIMER_1HZ, r.selftimer_tick);
  if (a.app_flags & RV_MOVIE) app_cur()->on_message(KEY_REC, 0, 0);
  else if (a.app_flags & RV_PHOTO) app_cur()->on_message(KEY_SNAP2, 0, 0);
}

void rec_video_io_error_tick(rec_video_t& r, int32_t reason) {
  // Removing the timer resets the count, so the next error waits its full time again.
  if (reason == APP_TIMER_REMOVED) {
    r.st.io_error_ticks = 0;
    return;
  }
  // The first four ticks only wait; on the 1 Hz timer the index is checked about five seconds
  // after the error.
  if (++r.st.io_error_ticks < 5) return;
  if (r.desc.app_flags & RV_IO_CHECK) {
    // A good index is answered with message 0x4006000B, a bad one with an index command.
    if (amp_rec_entries.editor(EDT_INDEX_CHECK, 0, 0) >= 0) {
      if (!r.camcorder) printk("---    HMSG_ABNORMAL_TERMINATION   -----");
      post(0x4006000B);
      if (!r.camcorder) gui_status_msg_hide();
    } else {
      AMP_index_cmd(0xB4001007, 0, 0);
    }
  }
  r.desc.app_flags &= ~RV_IO_CHECK;
  app_timer_unregister(TIMER_1HZ, r.io_error_tick);
}

void rec_video_meter_tick(rec_video_t&, int32_t) {}

void rec_video_busy_anim_tick(rec_video_t& r, int32_t reason) {
  if (reason != APP_TIMER_TICK || r.desc.child) return;
  // Blocks the zoom keys for as long as the animation runs.
  r.busy.preview_shown = 0;
  // With nine steps, nine ticks show objects 0 to 8 and the tenth hides them all, so at 4 Hz one
  // round takes two and a half seconds.
  if (r.busy.step < r.busy.steps) {
    AMP_gobj_show(OBJ_BUSY_STEP + static_cast<uint32_t>(r.busy.step));
    ++r.busy.step;
  } else {
    for (int32_t i = 0; i < r.busy.steps; ++i) AMP_gobj_hide(OBJ_BUSY_STEP + static_cast<uint32_t>(i));
    r.busy.step = 0;
  }
  gui_busy_box_step();
}

// ---- application 21 ----

int rec_dsc_video_on_message(uint32_t msg, uint32_t, uint32_t) {
  // The wrappers from here on bind the shared functions to this recorder, because the application
  // table and the timers call plain functions that carry no object.
  return rec_video_on_message(rec_dsc_video, msg);
}
int rec_dsc_video_start() { return rec_video_start(rec_dsc_video); }
int rec_dsc_video_stop() { return rec_video_stop(rec_dsc_video); }
void rec_dsc_video_tick(int32_t reason) { rec_video_tick(rec_dsc_video, reason); }
void rec_dsc_video_selftimer_tick(int32_t reason) {
  rec_video_selftimer_tick(rec_dsc_video, reason);
}
void rec_dsc_video_io_error_tick(int32_t reason) {
  rec_video_io_error_tick(rec_dsc_video, reason);
}
void rec_dsc_video_meter_tick(int32_t reason) { rec_video_meter_tick(rec_dsc_video, reason); }
void rec_busy_anim_tick(int32_t reason) { rec_video_busy_anim_tick(rec_dsc_video, reason); }

// Puts the recorder in its initial state and enters it in the application table. rec_video_sys and
// rec_hires_state are shared with the other recorders, so installing this one resets them as well.
void rec_dsc_video_install() {
  rec_dsc_video.desc = APP_DESC{APP_DSC_RECORDER, 1, 0, 0, 0, 0, 0, rec_dsc_video_on_message,
                                app_switch, rec_dsc_video_start, rec_dsc_video_stop};
  rec_dsc_video.st = {};
  rec_dsc_video.busy = {};
  rec_video_sys = {};
  rec_hires_state = {};
  app_table[APP_DSC_RECORDER] = &rec_dsc_video.desc;
}

// The recorder is recognised by the address of its record; for any other application nothing is
// stored.
void rec_hires_set_last_capture(APP_DESC* a, uint32_t kind) {
  if (a == &rec_dsc_video.desc) rec_dsc_video.st.last_capture = kind;
  else if (a == &rec_dv_video.desc) rec_dv_video.st.last_capture = kind;
}

// ---- the car recorder's seams ----

namespace {

// The car recorder's photo mode: the shutter takes one stamped picture at once, through the
// capture the still camera's recorder uses.
int car_photo_key(uint32_t msg) {
  APP_DESC& a = *rec_car_record();
  // -1 leaves all other keys to the car recorder. A refused shutter press below answers 0, so that
  // it counts as used up.
  if (msg != KEY_SNAP1 && msg != KEY_SNAP2) return -1;
  if (sys_status.boot_stage < 2 || !(a.gflags & APP_READY) || (a.gflags & APP_BUSY) ||
      app_rec_status.rec_state != REC_STATE_LIVE || !sensor_input())
    return 0;
  if (sys_status.card_wp) {
    gui_status_msg_show(7, 1);
    return 0;
  }
  if (app_check_record_ready(0) == -4) {
    beep(4);
    gui_status_msg_show(8, 1);
    return 0;
  }
  app_stamp_reset_photo();
  // Set before the stamp is drawn, so that it is laid out again for the picture.
  stamp_status.stamp_relayout = 1;
  app_stamp_date_time(2);
  rec_dzoom_wait_stop();
  AMP_rec_set_still_buffers(1);
  a.gflags |= APP_BUSY | APP_BUSY_CARD;
  // The shared RV_ bits are written into the car's own flags, which its code tests as CAR_ names,
  // so the two sets must stay in step.
  a.app_flags |= RV_PHOTO;
  a.app_flags &= ~RV_ARMED;
  AMP_config(STM_REC_STILL_CAPTURE, 0x30820000);
  printk("rec_car: capture");
  return 0;
}

}  // namespace

void rec_video_car_seams() {
  rec_car_seams.hires_on_key = [](uint32_t msg) {
    // The shared handler's answers are narrowed to the seam's rule: 0 for consumed, -1 for
    // everything else.
    return rec_hires_on_key(rec_car_record(), msg) == 0 ? 0 : -1;
  };
  rec_car_seams.photo_key = car_photo_key;
}

// ---- steps the still, video, photo, line-in and car recorders share ----

// The card's scan has ended: false when the card cannot be used (its format state cleared);
// otherwise the numbering the preferences keep is put back.
bool rec_video_scan_card() {
  // Set even for an unusable card, because the scan is over and the keys that wait for stage 2
  // must work again.
  sys_status.boot_stage = 2;
  gui_status_msg_hide();
  if (app_card_check_status() < 0) {
    app_card_set_format(0);
    sys_status.card_wp = 0;
    return false;
  }
  status_record_ids();
  return true;
}

// The USB cable in a ready recorder: the card reader, the still-image link or, on the sensor's
// input, the web camera, by the USB mode.
int rec_video_usb_cable() {
  switch (user_pref.u8(P_USB_MODE)) {
    // As a card reader the card is handed over, so the stage goes back to 1 and the files count as
    // not scanned.
    case 0:
    case 1: sys_status.boot_stage = 1; return app_switch(APP_MSC);
    case 2: return app_switch(APP_USB_IMAGE);
    case 3: {
      AMP_gobj_hide_all();
      app_vout_disable(0);
      app_check_dzoom_stop();
      const bool sensor = sensor_input();
      // The web camera on the sensor's input keeps the stage; without the sensor, mode 3 falls
      // back to the card reader and resets it like modes 0 and 1.
      if (!sensor) sys_status.boot_stage = 1;
      const int rc = app_switch(sensor ? 52 : APP_MSC);
      // Switches on again the output disabled above, whether or not the switch succeeded.
      app_vout_enable(0);
      return rc;
    }
    default: return 0;
  }
}

// Bracketing decides first, with 3 or 5 pictures, and the capture number is then not asked.
// Otherwise 0, 1 and negative numbers all give one picture.
uint32_t rec_video_pictures_to_take() {
  switch (user_pref.u8(PREF_BRACKETING)) {
    case 1: return 3;
    case 2: return 5;
    default: {
      const int n = app_get_capture_number();
      return n > 1 ? static_cast<uint32_t>(n) : 1;
    }
  }
}

// The plug message a recorder held back while busy, taken now.
void rec_video_plug_replay() {
  const uint8_t replay = rec_video_sys.plug_replay;
  // Cleared before the message is sent, so a handler that comes back here finds nothing to replay.
  rec_video_sys.plug_replay = 0;
  constexpr uint32_t REPLAY[] = {0, 0x00120001, 0x00120013, 0x0012000F};
  // Index 0 means nothing is held, and values above 3 are ignored: 2, for example, sends
  // 0x00120013.
  if (replay >= 1 && replay <= 3) app_cur()->on_message(REPLAY[replay], 0, 0);
}
