// The recorders' keys in the high-resolution modes: movies only (with pre-recording, a self-timer
// and pause), no photo, zoom, time lapse or stamp work; the photo and zoom keys are swallowed.
#include "apps/app_dialog.h"
#include "apps/app_enc.h"
#include "apps/app_status.h"
#include "apps/app_zoom.h"
#include "apps/rec_video.h"
#include "printk.h"
#include "appfw/amp_gfx.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/app_card.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_widgets.h"

// Handles a recorder's keys while a high-resolution mode is set. rec_hires_on_key() works on the
// descriptor its caller passes, so more than one recorder can use it; it returns 0 for a message
// it has dealt with and 1 to hand it back. The record key leads to a stop, to pre-recording or to
// a movie, depending on the busy bits and the recording state. The callers share rec_hires_state,
// in which pause_state is 1 while a movie runs, 2 while it is paused and 0 after a stop. Two 1 Hz
// ticks keep the movie's time and the self-timer.
rec_hires_state_t rec_hires_state;

namespace {

constexpr uint32_t KEY_REC = 0xFFFE000C;
constexpr uint32_t OBJ_ST_A = 0x15, OBJ_ST_B = 0x16, OBJ_TIME = 3, OBJ_REC_ICON = 0x1F,
                   OBJ_PAUSE = 0x36, OBJ_PICS = 8;

// The one busy box of the handler, shown while a stop is pending.
struct {
  APP_DESC* owner;  // the application whose self-timer runs
} hires;

void beep(int n) {
  if (app_hooks.beep) app_hooks.beep(n);
}
// Pre-recording sets APP_BUSY alone, so this is false for it and the record key goes on to
// record() instead of stop().
bool busy(const APP_DESC* a) { return (a->gflags & (APP_BUSY | APP_BUSY_CARD)) == (APP_BUSY | APP_BUSY_CARD); }
bool ready(const APP_DESC* a) { return a->gflags & APP_READY; }
// True during pre-recording as well; pause_key(), which needs a real movie, tests rec_state too.
bool movie_recording(const APP_DESC* a) { return (a->gflags & APP_BUSY) && (a->app_flags & RV_MOVIE); }

void preview() { AMP_config(STM_REC_PREVIEW, STM_PIPE_MOVIE); }

void selftimer_objects(bool on) {
  for (uint32_t o : {OBJ_ST_A, OBJ_ST_B}) on ? AMP_gobj_show(o) : AMP_gobj_hide(o);
}

app_timer_cb busy_step_of(const APP_DESC* a) {
  return a->id == APP_DV_RECORDER ? rec_dv_busy_anim_tick : rec_busy_anim_tick;
}

void draw_time() {
  rec_video_time_draw(rec_hires_state.rec_seconds);
  AMP_gobj_show(OBJ_TIME);
}

int stop(APP_DESC* a) {
  // RV_STOPPING keeps a second press from starting the stop again. The busy bits and RV_MOVIE stay
  // set here, though rec_state is already live, since preview has only been asked for.
  if ((a->app_flags & RV_MOVIE) && !(a->app_flags & RV_STOPPING)) {
    if (a->app_flags & RV_ZOOMING) zoom_bar_end();
    a->app_flags |= RV_STOPPING;
    a->gflags |= RV_G_STOPPING;
    app_timer_register(TIMER_4HZ, busy_step_of(a));
    gui_busy_box_start("Processing...", 9);
    app_timer_unregister(TIMER_1HZ, rec_hires_tick);
    AMP_rec_set_flag1221(0);
    preview();
    app_rec_status.rec_state = REC_STATE_LIVE;
    rec_hires_state.pause_state = 0;
    AMP_gobj_hide(OBJ_PAUSE);
  }
  return 0;
}

void set_up_encoder() {
  AMP_rec_set_cavlc(0);
  app_set_gop_structure();
  app_rc_qmode_selector();
  app_set_split_mode();
}

int prerecord(APP_DESC* a) {
  if (!ready(a) || (a->app_flags & RV_PHOTO)) return 1;
  if (sys_status.card_wp) {
    gui_status_msg_show(7, 1);
    return 1;
  }
  switch (app_check_record_ready(1)) {
    case 0:
      set_up_encoder();
      AMP_config(STM_REC_PRERECORD, STM_PIPE_MOVIE);
      app_rec_status.rec_state = REC_STATE_PRERECORD;
      AMP_gobj_set_bmp(OBJ_REC_ICON, 0x136);
      AMP_gobj_show(OBJ_REC_ICON);
      a->gflags |= APP_BUSY;
      a->app_flags |= RV_MOVIE;
      break;
    case -5:
      beep(4);
      preview();
      app_rec_status.rec_state = REC_STATE_LIVE;
      gui_status_msg_show(10, 1);
      break;
    case -4:
      beep(4);
      gui_status_msg_show(8, 1);
      preview();
      break;
    default: break;
  }
  return 0;
}

int record(APP_DESC* a) {
  if (!ready(a) || (a->app_flags & RV_PHOTO)) return 1;
  if (sys_status.card_wp) {
    gui_status_msg_show(7, 1);
    return 1;
  }
  const int rc = app_check_record_ready(1);
  if (rc == -4) {
    beep(4);
    gui_status_msg_show(8, 1);
    preview();
    app_rec_status.rec_state = REC_STATE_LIVE;
  }
  if ((a->app_flags & RV_ST_ARMED) && !(a->app_flags & RV_ST_RUNNING)) {
    // RV_MOVIE is set already now because the self-timer tick sends the record key at zero only if
    // it finds that bit.
    a->app_flags |= RV_ST_RUNNING | RV_MOVIE;
    hires.owner = a;
    app_timer_register(TIMER_1HZ, rec_hires_selftimer_tick);
    return 0;
  }
  // The second pass, from the tick at zero or from another press, clears the countdown before rc
  // is looked at, so a failed check ends it as well.
  if (a->app_flags & RV_ST_RUNNING) {
    selftimer_objects(false);
    app_timer_unregister(TIMER_1HZ, rec_hires_selftimer_tick);
    a->app_flags &= ~(0x301u | RV_ST_FIRED);
  }
  if (rc != 0) return 0;
  set_up_encoder();
  if (app_rec_status.rec_state == REC_STATE_PRERECORD) {
    // The movie's time starts with the buffered part, rounded to the nearest second: 2600 ms give
    // 3, 2400 ms give 2. A result of zero or below counts as nothing and does not reach the
    // unsigned cast.
    const int32_t ms = AMP_rec_cmd124d();
    rec_hires_state.rec_seconds = ms > 0 ? (static_cast<uint32_t>(ms) + 500) / 1000 : 0;
  } else {
    rec_hires_state.rec_seconds = 0;
  }
  app_timer_register(TIMER_1HZ, rec_hires_tick);
  draw_time();
  AMP_gobj_set_bmp(OBJ_REC_ICON, 0x135);
  AMP_gobj_show(OBJ_REC_ICON);
  a->gflags |= APP_BUSY | APP_BUSY_CARD;
  a->app_flags |= RV_MOVIE;
  AMP_gobj_hide(OBJ_PICS);
  rec_hires_set_last_capture(a, 1);
  rec_hires_state.pause_state = 1;
  AMP_rec_set_flag1221(0);
  AMP_config(STM_REC_MRECORD, STM_PIPE_MOVIE);
  app_rec_status.rec_state = REC_STATE_RECORD;
  printk("rec_video: record");
  return 0;
}

int rec_key(APP_DESC* a) {
  if (a->child) a->switch_op(a->id);
  if ((a->app_flags & (RV_ST_RUNNING | RV_PHOTO)) == (RV_ST_RUNNING | RV_PHOTO)) return 1;
  if (busy(a)) return stop(a);
  // RV_ST_FIRED shuts out pre-recording, so the key sent at the end of a countdown starts the
  // movie itself.
  if (!(a->app_flags & RV_ST_FIRED) && user_pref.u8(PREF_PRE_RECORD) == 1 &&
      app_rec_status.rec_state == REC_STATE_LIVE)
    return prerecord(a);
  return record(a);
}

int pause_key(APP_DESC* a) {
  if (sys_status.mode_changed) return 1;
  if (!movie_recording(a) || app_rec_status.rec_state != REC_STATE_RECORD) return 0;
  if (rec_hires_state.pause_state == 1) {
    // The measured length replaces the counted seconds, rounded: 12600 ms give 13. The tick stays
    // off while paused and counts on from this value after the resume.
    const uint32_t ms = rec_video_pause_ms();
    rec_hires_state.rec_seconds = (ms + 500) / 1000;
    printk("rec pause at %u ms", static_cast<unsigned>(ms));
    AMP_gobj_set_bmp(OBJ_PAUSE, 0xF1);
    AMP_gobj_show(OBJ_PAUSE);
    app_timer_unregister(TIMER_1HZ, rec_hires_tick);
    draw_time();
    rec_hires_state.pause_state = 2;
  } else if (rec_hires_state.pause_state == 2) {
    AMP_rec_resume();
    AMP_gobj_hide(OBJ_PAUSE);
    app_timer_register(TIMER_1HZ, rec_hires_tick);
    rec_hires_state.pause_state = 1;
  }
  return 0;
}

int selftimer_key(APP_DESC* a) {
  const int rc = app_check_record_ready(0);
  if (rc == -4) {
    beep(4);
    gui_status_msg_show(8, 1);
    preview();
    return 1;
  }
  if (rc < 0) return 1;
  // While an operation is running the key can only disarm the self-timer, not arm it.
  if ((a->gflags & (APP_BUSY | APP_BUSY_CARD)) != 0) {
    if (a->app_flags & RV_ST_ARMED) {
      a->app_flags &= ~(RV_ST_ARMED | RV_ST_RUNNING);
      selftimer_objects(false);
      app_timer_unregister(TIMER_1HZ, rec_hires_selftimer_tick);
    }
    return 0;
  }
  // Arming loads the count and shows the objects; the timer itself starts with the record key, in
  // record().
  if (!(a->app_flags & RV_ST_ARMED)) {
    a->app_flags |= RV_ST_ARMED;
    a->app_flags &= ~RV_ST_FIRED;
    rec_hires_state.selftimer_count = 10;
    selftimer_objects(true);
  } else {
    selftimer_objects(false);
    app_timer_unregister(TIMER_1HZ, rec_hires_selftimer_tick);
    const bool running = a->app_flags & RV_ST_RUNNING;
    a->app_flags &= ~RV_ST_ARMED;
    if (running) a->app_flags &= ~0x201u;
  }
  AMP_gobj_update();
  return 0;
}

}  // namespace

int rec_hires_on_key(APP_DESC* a, uint32_t msg) {
  if ((a->gflags & RV_G_STOPPING) && (a->app_flags & RV_ZOOMING) &&
      rec_dzoom_on_key(rec_hires_state.zoom_args.data(), msg) == 0)
    return 0;
  switch (msg) {
    case KEY_REC: return rec_key(a);
    case 0xFFFE0003: return pause_key(a);
    case 0xFFFE0008:
    case 0xFFFE0009:
    case 0xFFFE000D:
    case 0xFFFE000E:
    case 0xFFFEA00D: return 0;
    case 0xFFFE0011:
      if (app_rec_status.rec_state == REC_STATE_PRERECORD) {
        preview();
        app_rec_status.rec_state = REC_STATE_LIVE;
        // Nothing is recorded: the pre-recording's operation ends with it.
        a->gflags &= ~APP_BUSY;
        a->app_flags &= ~RV_MOVIE;
        AMP_gobj_set_bmp(OBJ_REC_ICON, 0x128);
      }
      return 0;
    case 0xFFFE0002: return selftimer_key(a);
    // This message and the next one only adjust the tick or the pause state; returning 1 leaves
    // their main handling to the caller.
    case 0xF0020001:
      if (a->gflags & APP_BUSY) app_timer_unregister(TIMER_1HZ, rec_hires_tick);
      return 1;
    case 0x00000001:
      if (movie_recording(a)) rec_hires_state.pause_state = 1;
      return 1;
    default: return 1;
  }
}

void rec_hires_redraw(APP_DESC* a) {
  if (!movie_recording(a)) return;
  rec_video_time_draw(rec_hires_state.rec_seconds);
  AMP_gobj_show(OBJ_TIME);
  if (a->app_flags & RV_STOPPING) gui_busy_box_start("Processing...", 9);
  if (rec_hires_state.pause_state == 2) {
    AMP_gobj_set_bmp(OBJ_PAUSE, 0xF1);
    AMP_gobj_show(OBJ_PAUSE);
  } else {
    AMP_gobj_hide(OBJ_PAUSE);
  }
}

void rec_hires_end(APP_DESC* a) {
  gui_status_msg_hide();
  // RV_ST_ARMED stays set while a countdown runs, so this test covers a running timer too.
  if (a->app_flags & RV_ST_ARMED) app_timer_unregister(TIMER_1HZ, rec_hires_selftimer_tick);
}

void rec_hires_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  // Counting goes on with a child or another application in front, so the time is right when the
  // recorder is drawn again; only the drawing is held back.
  ++rec_hires_state.rec_seconds;
  APP_DESC* a = app_cur();
  if (a && movie_recording(a) && !a->child) rec_video_time_draw(rec_hires_state.rec_seconds);
}

void rec_hires_selftimer_tick(int32_t reason) {
  APP_DESC* a = hires.owner ? hires.owner : app_cur();
  if (reason != APP_TIMER_TICK || !a || (a->app_flags & RV_ST_FIRED)) return;
  // From 10, nine ticks return here and the tenth brings the count to 0 and fires.
  if (--rec_hires_state.selftimer_count > 0) return;
  // Set before the key is sent, because rec_key() reads it; it also makes a late tick return.
  a->app_flags |= RV_ST_FIRED;
  app_timer_unregister(TIMER_1HZ, rec_hires_selftimer_tick);
  if (a->app_flags & RV_MOVIE) app_cur()->on_message(KEY_REC, 0, 0);
}
