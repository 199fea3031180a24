// The firmware update from a card and the recovery of an unfinished movie: each asks one
// question, then runs its job behind a busy box and leaves to the application it came from.
#include "apps/app_firmfl.h"

#include <cstring>

#include "appfw/amp_gfx.h"
#include "apps/app_vout.h"
#include "apps/rec_car.h"
#include "ff.h"
#include "ffuc.h"
#include "hmi.h"
#include "kernel.h"
#include "mw/async.h"
#include "mw/dmf.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_rec.h"
#include "vireo/app_card.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "wstr.h"

app_firmfl_state_t app_firmfl_state;

gui_dialog_t firmfl_question{
    2, "Firmware update?", 0, 2, 2, {{"Yes", firmfl_yes}, {nullptr, nullptr}, {"No", firmfl_no}}};
gui_dialog_t mvrecover_question{
    2, "Proceed with movie recovery?",
    0, 2,
    2, {{"Yes", mvrecover_yes}, {nullptr, nullptr}, {"No", mvrecover_no}}};
gui_dialog_t mvrecover_result{
    1, "", 0, 2, 2, {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", mvrecover_ok}}};

namespace {

// The framework flag of an application whose dialog has the keys.
constexpr uint32_t G_DIALOG = 0x40;
constexpr uint32_t CARD_REMOVED = 0xF0010001, DEFERRED = 0xF0020001, CARD_CHANGED = 0xF0020003,
                   NO_CARD = 0xF0020004;
app_firmfl_state_t& st = app_firmfl_state;
APP_DESC& firmfl() { return *app_table[APP_FIRMFL]; }
APP_DESC& mvrecover() { return *app_table[APP_MVRECOVER]; }

bool is_key(uint32_t msg) { return (msg & 0xFFFF0000) == 0xFFFE0000; }
bool is_plug(uint32_t msg) {
  return (msg >= 0x00120000 && msg <= 0x00120001) || (msg >= 0x0012000A && msg <= 0x00120014);
}

// Plug messages wait while the application is not ready, as the recorders keep them.
void plug(const APP_DESC& a, uint32_t msg) {
  if (!(a.gflags & APP_READY)) {
    if (msg != 0x00120010 && msg != 0x00120011 && msg != 0x00120014)
      rec_car_sys.pending_plug_msg = msg;
    return;
  }
  if (msg == 0x00120010) {
    app_switch(53);
    return;
  }
  rec_car_plug(msg);
}

// Back to the application this one replaced, or to the boot application.
int leave(const APP_DESC& a) {
  const int to = a.previous > 0 ? a.previous : app_get_boot_app();
  printk("%s leaves to %d", a.id == APP_FIRMFL ? "Firmfl" : "mvrecover", to);
  return to >= 0 ? app_switch(to) : -1;
}

// A card pulled during the job: the remaining slot is inserted again, or the card state shown.
void card_gone() { app_card_removed_while_busy(); }

bool usable_card() {
  return sys_status.card_act > 0 && sys_status.card_format != 0 &&
         sys_status.card_format < CARD_FMT_INVALID_FORMAT;
}

// The recovered movie can be read: the newest movie is there, not empty, without an index left.
bool recovered_movie_readable() {
  char16_t name[64] = {};
  if (AMP_dmf_get_last_file(DMF_VR_VIDEO, name, 64) < 0 || !name[0]) return false;
  uint32_t size = 0;
  if (AMP_dmf_get_file_size(DMF_VR_VIDEO, name, &size) < 0 || size == 0) return false;
  char16_t idx[64] = {};
  wstrncpy(idx, name, 63);
  char16_t* dot = wstrrchr(idx, u'.');
  if (!dot || dot - idx > 59) return true;
  wstrcpy(dot + 1, u"IDX");
  return AMP_fstat(idx) != 0;
}

// Unattended, the result is read for three seconds and then closed as OK does: in the car
// nobody may be there to press it, and the recorder records again only once it is closed.
constexpr int32_t RESULT_TICKS = 30;

void show_result(const char* text) {
  mvrecover_result.title = text;
  printk("%s", text);
  gui_dialog_show(&mvrecover_result);
  app_timer_unregister(TIMER_10HZ, mvrecover_popup_tick);
  st.popup_ticks = 0;
  app_timer_register(TIMER_10HZ, mvrecover_popup_tick);
}

// The closing steps of the recovery job, then the result.
void recovery_finished(const char* text) {
  APP_DESC& a = mvrecover();
  a.gflags &= ~APP_BUSY;
  app_timer_unregister(TIMER_4HZ, mvrecover_busy_step);
  gui_busy_box_stop();
  st.unsaved_movie = 0;
  a.app_flags &= ~MVRECOVER_RUNNING;
  a.app_flags |= MVRECOVER_RESULT;
  a.gflags |= G_DIALOG;
  show_result(text);
}

// The unfinished movie goes (the user said so, or the switch was cancelled), then the leave.
int drop_movie_and_leave() {
  APP_DESC& a = mvrecover();
  a.gflags &= ~(APP_BUSY | G_DIALOG);
  a.app_flags &= ~(MVRECOVER_QUESTION | MVRECOVER_RESULT);
  gui_dialog_hide();
  if (st.unsaved_movie) {
    st.unsaved_movie = 0;
    app_unfinished_movie_delete();
  }
  app_do_blocked();
  return leave(a);
}

}  // namespace

int app_unfinished_movie_delete() {
  // The root drive's media-file root (none answers the look-up with a failure).
  const int32_t drive = AMP_system_cmd(0xB0000084, 0, 0);
  const char16_t root[3] = {static_cast<char16_t>(u'A' + drive), u':', 0};
  const int32_t id = amp_rec_entries.dmf(DMF_FIND, reinterpret_cast<uintptr_t>(root), DMF_VR_VIDEO);
  if (id < 0) return id;
  char16_t idx[128] = {}, movie[128] = {};
  const uintptr_t block[] = {reinterpret_cast<uintptr_t>(idx), 0,
                             reinterpret_cast<uintptr_t>(movie)};
  if (amp_rec_entries.dmf(DMF_CHECK_TMP_FILE, static_cast<uintptr_t>(id),
                          reinterpret_cast<uintptr_t>(block)) < 0 ||
      !movie[0])
    return -1;
  std::array<uint8_t, UNSAVED_RECORD> record{};
  for (size_t i = 0; movie[i] && UNSAVED_NAME_AT + 2 * i + 1 < record.size(); ++i) {
    record[UNSAVED_NAME_AT + 2 * i] = static_cast<uint8_t>(movie[i]);
    record[UNSAVED_NAME_AT + 2 * i + 1] = static_cast<uint8_t>(movie[i] >> 8);
  }
  const int rc = app_video_unsaved_movie_delete(record);
  char n[128];
  wstrntostr(movie, n, sizeof n);
  printk("app_video_unsaved_movie_delete %s rval=%d", n, rc);
  // The temporary index goes with it, so that the next start asks nothing.
  if (rc >= 0) ff_remove(reinterpret_cast<const char*>(idx));
  return rc;
}

// ---- application 18 ----

namespace {

// The job's animations and busy box gone, the update no longer running.
void firmfl_end_job(APP_DESC& a) {
  a.gflags &= ~APP_BUSY;
  a.app_flags &= ~FIRMFL_JOB;
  app_timer_unregister(TIMER_4HZ, firmfl_busy_step);
  app_timer_unregister(TIMER_2HZ, firmfl_text_step);
  gui_busy_box_stop();
  st.fw_update_mode = 0;
  st.fw_job_posted = 0;
}

// The programmed file keeps its bytes under another name, which the card check does not look
// for: every later start would otherwise ask again, and the car records nothing until someone
// answers. A file of that name from an earlier update gives way.
void firmfl_retire_file() {
  char from[80] = {static_cast<char>('A' + sys_status.fw_drive), ':', '\\', 0};
  char to[80];
  std::strcpy(to, from);
  for (size_t i = 0; st.file[i] && i + 4 < sizeof from; ++i)
    from[3 + i] = static_cast<char>(st.file[i]), from[4 + i] = 0;
  std::strcat(to, FIRMFL_DONE_NAME);
  const ffuc_scope narrow_names(FFUC_NONE);
  ff_remove(to);
  const int rc = ff_rename(from, to);
  if (rc < 0) printk("%s not renamed (%d)", from, rc);
}

}  // namespace

int firmfl_start() {
  APP_DESC& a = firmfl();
  a.gflags |= 0x2 | APP_STARTED | APP_READY;
  app_vout_disable(1);
  st.fw_update_mode = 1;
  sys_status.fwupdate_pending = 0;
  a.gflags |= G_DIALOG;
  a.app_flags |= FIRMFL_QUESTION;
  gui_dialog_show(&firmfl_question);
  return 0;
}

int firmfl_stop() {
  APP_DESC& a = firmfl();
  if (gui_dialog_shown() == &firmfl_question) gui_dialog_hide();
  a.gflags &= ~G_DIALOG;
  const uint8_t mode = user_pref.u8(PREF_START_MODE);
  if (mode == 3 || mode == 4) app_vout_enable(1);
  return 0;
}

int firmfl_yes() {
  APP_DESC& a = firmfl();
  a.app_flags &= ~FIRMFL_QUESTION;
  a.app_flags |= FIRMFL_JOB;
  st.text_state = 0;
  gui_busy_box_start("Processing...", 9);
  app_timer_register(TIMER_4HZ, firmfl_busy_step);
  app_timer_register(TIMER_2HZ, firmfl_text_step);
  a.gflags |= APP_BUSY;
  char16_t path[80] = {static_cast<char16_t>(u'A' + sys_status.fw_drive), u':', u'\\', 0};
  wstrcat(path, st.file);
  st.fw_job_posted = 1;
  return mw_async_cmd(MW_ASYNC_FIRMWARE, 0, reinterpret_cast<uintptr_t>(path));
}

int firmfl_no() {
  APP_DESC& a = firmfl();
  a.gflags &= ~(APP_BUSY | G_DIALOG);
  a.app_flags &= ~FIRMFL_QUESTION;
  st.fw_update_mode = 0;
  return leave(a);
}

void firmfl_busy_step(int32_t reason) {
  if (reason == APP_TIMER_TICK) gui_busy_box_step();
}

void firmfl_text_step(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  st.text_state = gui_busy_box_text_step();
}

int firmfl_on_message(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = firmfl();
  if (!(a.gflags & APP_STARTED)) {
    printk("Firmfl handles message for other application!");
    return -1;
  }
  if ((a.gflags & G_DIALOG) && (a.app_flags & FIRMFL_QUESTION) && is_key(msg)) {
    gui_dialog_on_key(&firmfl_question, msg);
    return 0;
  }
  switch (msg) {
    case MW_ASYNC_EV_DONE:
      if (st.fw_job_posted != 1 || !(a.gflags & APP_READY)) return 0;
      firmfl_end_job(a);
      firmfl_retire_file();
      printk("Firmware update done: power off");
      return app_switch(APP_POWEROFF);
    case MW_ASYNC_EV_FAIL:
      a.gflags &= ~G_DIALOG;
      a.app_flags &= ~FIRMFL_QUESTION;
      firmfl_end_job(a);
      printk("Firmware update failed");
      app_do_blocked();
      return leave(a);
    case CARD_REMOVED:
    case CARD_CHANGED:
    case NO_CARD:
      if (msg == CARD_REMOVED) card_gone();
      gui_dialog_hide();
      a.gflags &= ~G_DIALOG;
      a.app_flags &= ~FIRMFL_QUESTION;
      firmfl_end_job(a);
      return leave(a);
    default: break;
  }
  if (is_plug(msg)) plug(a, msg);
  return 0;
}

// ---- application 19 ----

int mvrecover_start() {
  APP_DESC& a = mvrecover();
  a.gflags |= 0x2 | APP_STARTED | APP_READY | G_DIALOG;
  a.app_flags |= MVRECOVER_QUESTION;
  sys_status.mvrecover_pending = 0;
  st.unsaved_movie = 1;
  AMP_config(STM_PLAY, 0x90080000);
  gui_dialog_show(&mvrecover_question);
  st.popup_ticks = 0;
  app_timer_register(TIMER_10HZ, mvrecover_popup_tick);
  return 0;
}

int mvrecover_stop() {
  APP_DESC& a = mvrecover();
  a.gflags &= ~(APP_BUSY | G_DIALOG);
  a.app_flags &= ~(MVRECOVER_QUESTION | MVRECOVER_RESULT);
  app_timer_unregister(TIMER_10HZ, mvrecover_popup_tick);
  gui_dialog_hide();
  gui_busy_box_stop();
  if (st.unsaved_movie) {
    st.unsaved_movie = 0;
    app_unfinished_movie_delete();
  }
  return 0;
}

void mvrecover_popup_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) {
    st.popup_ticks = 0;
    return;
  }
  const uint32_t flags = mvrecover().app_flags;
  if (++st.popup_ticks < ((flags & MVRECOVER_RESULT) ? RESULT_TICKS : 3)) return;
  st.popup_ticks = 0;
  app_timer_unregister(TIMER_10HZ, mvrecover_popup_tick);
  // Unattended, the question is answered for the footage: the recovery runs. Deleting the
  // unfinished movie (often the incident's) is the user's choice of "No" alone.
  if (flags & MVRECOVER_QUESTION) {
    gui_dialog_hide();
    mvrecover_yes();
  } else if (flags & MVRECOVER_RESULT) {
    mvrecover_ok();
  }
}

void mvrecover_busy_step(int32_t reason) {
  if (reason == APP_TIMER_TICK) gui_busy_box_step();
}

int mvrecover_yes() {
  APP_DESC& a = mvrecover();
  app_timer_unregister(TIMER_10HZ, mvrecover_popup_tick);
  if (!usable_card()) {
    a.app_flags &= ~MVRECOVER_QUESTION;
    return mvrecover_on_message(CARD_REMOVED, 0, 0);
  }
  a.gflags |= APP_BUSY | G_DIALOG;
  a.app_flags &= ~MVRECOVER_QUESTION;
  a.app_flags |= MVRECOVER_RUNNING;
  gui_busy_box_start("Recovering...", 9);
  app_timer_register(TIMER_4HZ, mvrecover_busy_step);
  AMP_index_reset();
  const int rc = movie_recover();
  printk("movie_recover rval=%d", rc);
  // The editor reports the outcome of a recovery it ran; with nothing left to recover there is
  // no report, and the movie counts as not recovered.
  if (rc > 0) hmi_snd_msg(0x40090001);
  return 0;
}

int mvrecover_no() {
  app_timer_unregister(TIMER_10HZ, mvrecover_popup_tick);
  return drop_movie_and_leave();
}

int mvrecover_ok() {
  APP_DESC& a = mvrecover();
  app_timer_unregister(TIMER_10HZ, mvrecover_popup_tick);
  a.gflags &= ~G_DIALOG;
  a.app_flags &= ~MVRECOVER_RESULT;
  gui_dialog_hide();
  AMP_gobj_update();
  app_do_blocked();
  return leave(a);
}

int mvrecover_on_message(uint32_t msg, uint32_t, uint32_t) {
  APP_DESC& a = mvrecover();
  if (!(a.gflags & APP_STARTED)) {
    printk("mvrecover handles message for other application!");
    return -1;
  }
  if (a.gflags & G_DIALOG) {
    if ((a.app_flags & (MVRECOVER_QUESTION | MVRECOVER_RESULT)) && msg == DEFERRED) {
      app_timer_unregister(TIMER_10HZ, mvrecover_popup_tick);
      return drop_movie_and_leave();
    }
    if ((a.app_flags & MVRECOVER_QUESTION) && is_key(msg)) {
      printk("mvrecover_proceed_popup_y_n");
      gui_dialog_on_key(&mvrecover_question, msg);
      return 0;
    }
    if ((a.app_flags & MVRECOVER_RESULT) && is_key(msg)) {
      gui_dialog_on_key(&mvrecover_result, msg);
      return 0;
    }
  }
  switch (msg) {
    case 0x40030002:
    case 0x40090000:
      if (!(a.app_flags & MVRECOVER_RUNNING)) return 0;
      recovery_finished(recovered_movie_readable() ? "Movie recovery successful."
                                                   : "Movie recovery fail.");
      return 0;
    case 0x40090001:
      if (!(a.app_flags & MVRECOVER_RUNNING)) return 0;
      recovery_finished("Movie recovery fail.");
      return 0;
    case CARD_REMOVED:
      card_gone();
      st.fw_update_mode = 0;
      st.unsaved_movie = 0;
      a.app_flags &= ~(MVRECOVER_RUNNING | MVRECOVER_QUESTION);
      a.app_flags |= MVRECOVER_RESULT;
      app_timer_unregister(TIMER_4HZ, mvrecover_busy_step);
      gui_busy_box_stop();
      a.gflags &= ~APP_BUSY;
      a.gflags |= G_DIALOG;
      show_result("Card absent. Operation failed.");
      return 0;
    case NO_CARD:
      st.fw_update_mode = 0;
      a.gflags &= ~G_DIALOG;
      a.app_flags &= ~MVRECOVER_RESULT;
      gui_dialog_hide();
      app_do_blocked();
      return leave(a);
    default: break;
  }
  if (is_plug(msg)) plug(a, msg);
  return 0;
}

void app_firmfl_install() {
  app_firmfl_state = {};
  wstrcpy(app_firmfl_state.file, u"firmware.bin");
  firmfl_question.sel = firmfl_question.highlight;
  mvrecover_question.sel = mvrecover_question.highlight;
  APP_DESC& f = firmfl();
  f.on_message = firmfl_on_message;
  f.start = firmfl_start;
  f.stop = firmfl_stop;
  APP_DESC& m = mvrecover();
  m.on_message = mvrecover_on_message;
  m.start = mvrecover_start;
  m.stop = mvrecover_stop;
}
