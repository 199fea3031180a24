// The format pop-up (two questions, the card's format job with its progress box, the result)
// and the default-setting pop-up (arms the restore-defaults request for the next start).
#include "apps/app_dialog.h"
#include "mpopup_util.h"
#include "nvd.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_card.h"
#include "vireo/app_setting.h"
#include "vireo/app_timer.h"

using namespace mpopup;

namespace {

// Application flags of the format pop-up.
constexpr uint32_t F_Q1 = 0x1, F_Q2 = 0x2, F_FORMATTING = 0x4, F_FAILED = 0x8, F_DONE = 0x10;
// ... of the default-setting pop-up.
constexpr uint32_t D_QUESTION = 0x1, D_NOTICE = 0x2;
constexpr uint32_t FORMAT_DONE = 0x40060000, FORMAT_FAILED = 0x40060001,
                   CARD_OUT_BUSY = 0xF0010001, CARD_CHANGED = 0xF0020003, NO_CARD = 0xF0020004,
                   REFRESH_STARTED = 0x4006000D;

int q1_yes();
int q_no();
int q2_yes();
int failed_ok();
int done_ok();
int d_yes();
int d_no();
int d_ok();

// The dialogs' texts: string ids of the GUI table.
constexpr uint32_t S_YES = 870, S_OK = 860, S_NO = 861, S_FORMAT_Q = 862, S_CAUTION = 863,
                   S_FORMAT_FAILED = 864, S_FORMAT_DONE = 865, S_DEFAULT_Q = 866,
                   S_AFTER_REBOOT = 867, S_CARD_ABSENT = 868, S_NOT_OPTIMUM = 869;

gui_dialog_t q1{2, S_FORMAT_Q, 0, 2, 2, {{S_YES, q1_yes}, {}, {S_NO, q_no}}};
gui_dialog_t q2{2, S_CAUTION, 0, 2, 2, {{S_YES, q2_yes}, {}, {S_NO, q_no}}};
gui_dialog_t failed{1, S_FORMAT_FAILED, 0, 2, 2, {{}, {}, {S_OK, failed_ok}}};
gui_dialog_t done{1, S_FORMAT_DONE, 0, 2, 2, {{}, {}, {S_OK, done_ok}}};
gui_dialog_t dq{2, S_DEFAULT_Q, 0, 2, 2, {{S_YES, d_yes}, {}, {S_NO, d_no}}};
gui_dialog_t dn{1, S_AFTER_REBOOT, 0, 2, 2, {{}, {}, {S_OK, d_ok}}};

struct {
  char drive;  // the drive the job formats
  uint8_t storage_state;
  gui_busy_t busy;
} fm;

APP_DESC& fa() { return rec(APP_MFORMAT); }
APP_DESC& da() { return rec(APP_MDEFAULT); }

bool sensor_input() { return sys_status.vin_mode >= 1 && sys_status.vin_mode <= 19; }

// Where the pop-up goes when it is left: by project, start mode and input. -1: it stays.
int leave_target() {
  const uint8_t project = user_pref.u8(PREF_PROJECT), mode = user_pref.u8(PREF_START_MODE);
  // In the playback mode the application that opened the menu is the one to return to: the
  // pop-up took the menu's place above it.
  const int back_to = fa().parent > 0 ? fa().parent : APP_MENU;
  switch (project) {
    case 0:
      if (mode == 3) return back_to;
      if (mode == 4) return 46;
      return sensor_input() ? 22 : 23;
    case 1:
      if (mode == 2) return 25;
      if (mode == 3) return back_to;
      if (mode == 4) return 46;
      return sensor_input() ? 21 : 23;
    case 2:
      if (mode == 3) return back_to;
      return sensor_input() ? APP_CAR_RECORDER : -1;
    default: return -1;
  }
}

int leave() {
  const int to = leave_target();
  return to < 0 ? 0 : go(to);
}

void open(gui_dialog_t& d, uint32_t flag) {
  fa().app_flags |= flag;
  gui_dialog_show(&d);
}

void busy_step(int32_t reason) {
  if (reason == APP_TIMER_TICK) gui_busy_box_step();
}
void text_step(int32_t reason) {
  if (reason == APP_TIMER_TICK) gui_busy_box_text_step();
}
void stop_progress() {
  app_timer_unregister(TIMER_4HZ, busy_step);
  app_timer_unregister(TIMER_2HZ, text_step);
  gui_busy_box_stop();
}

// A running slide show ends before the format: its attributes and effect back to the still's.
void end_slide_show() {
  APP_DESC* ip = app_table[APP_IMAGE_PLAYER];
  if (!ip || !(ip->app_flags & 0x1)) return;
  AMP_play_photo_set_attr(sys_status.play_param_ok ? 1 : 0, 0x24, 0xB, 0);
  ip->app_flags &= ~0x1u;
  AMP_play_photo_set_effect(0, 0);
}

int q1_yes() {
  fa().app_flags &= ~F_Q1;
  open(q2, F_Q2);
  return 0;
}
int q_no() {
  fa().app_flags &= ~(F_Q1 | F_Q2);
  return leave();
}
int failed_ok() {
  fa().app_flags &= ~F_FAILED;
  return leave();
}
int done_ok() {
  fa().app_flags &= ~F_DONE;
  user_pref.set8(PREF_FORMAT_TOLD, 0);
  return leave();
}

int mformat_on_message(uint32_t msg, uint32_t p1, uint32_t p2);

int q2_yes() {
  APP_DESC& a = fa();
  a.app_flags &= ~F_Q2;
  if (sys_status.card_act < 1) return mformat_on_message(CARD_OUT_BUSY, 0, 0);
  app_timer_reset_all();
  if (user_pref.u8(PREF_START_MODE) == 3) AMP_play_ctrl(0x130, 0);
  end_slide_show();
  fm.drive = app_card_get_act_drive();
  if (app_card_format_job() < 0) {
    open(failed, F_FAILED);
    return -1;
  }
  a.app_flags |= F_FORMATTING;
  gui_busy_box_start("Processing...", 9);
  app_timer_register(TIMER_4HZ, busy_step);
  app_timer_register(TIMER_2HZ, text_step);
  a.gflags |= APP_BUSY;
  return 0;
}

// The job's end: on the active drive the middleware's root is set again on the new volume.
// When that fails the card cannot take recordings, so the user sees the failure rather than a
// success that would not hold.
void format_done() {
  APP_DESC& a = fa();
  a.gflags &= ~APP_BUSY;
  a.app_flags &= ~F_FORMATTING;
  bool ok = true;
  if (fm.drive != 0 && fm.drive == app_card_get_act_drive()) {
    AMP_set_root_drive(-1);
    const char16_t root[] = {static_cast<char16_t>(fm.drive), u':', 0};
    const int32_t rc = AMP_set_root(root);
    if (rc == -1 || rc == -2) {
      printk("...fail to do set root after format...");
      fm.storage_state = 2;
      ok = false;
    }
  }
  app_card_check_status();
  stop_progress();
  if (ok) open(done, F_DONE);
  else open(failed, F_FAILED);
}

void format_failed() {
  APP_DESC& a = fa();
  a.gflags &= ~APP_BUSY;
  a.app_flags &= ~F_FORMATTING;
  const int present = app_card_check_status();
  app_calc_remain_pics();
  gui_remain_pics_draw(nullptr);
  stop_progress();
  if (present >= 0 && sys_status.card_act >= 1) open(failed, F_FAILED);
  else leave();
}

gui_dialog_t* open_dialog() {
  const uint32_t f = fa().app_flags;
  if (!(f & (F_FAILED | F_DONE | F_Q1 | F_Q2))) return nullptr;
  if (f & F_FAILED) return printk("mformat_popup_ok_1"), &failed;
  if (f & F_DONE) return printk("mformat_popup_ok_2"), &done;
  if (f & F_Q2) return printk("mformat_popup_y_n_2"), &q2;
  if (f & F_Q1) return printk("mformat_popup_y_n_1"), &q1;
  return nullptr;
}

// A key press: the dialogs take those; releases and the rest go on.
bool is_key(uint32_t msg) {
  return (msg & 0xFFFF0000) == 0xFFFE0000 && (msg & 0xFFFEA000) != 0xFFFEA000;
}

int mformat_on_message(uint32_t msg, uint32_t p1, uint32_t p2) {
  APP_DESC& a = fa();
  if (msg == KEY_REC) return 0;
  if (is_key(msg))
    if (gui_dialog_t* d = open_dialog()) {
      gui_dialog_on_key(d, msg);
      return 0;
    }
  if (a.app_flags & F_FORMATTING) {
    printk("mformat_popup_pbar");
    if (msg == FORMAT_DONE) {
      format_done();
      return 0;
    }
    if (msg == FORMAT_FAILED) {
      format_failed();
      return 0;
    }
  }
  if (msg == CARD_CHANGED || msg == NO_CARD || msg == CARD_OUT_BUSY) {
    if (!(a.gflags & APP_READY)) return 0;
    if (a.app_flags & F_FORMATTING) {
      // The card went while its format ran: the job ends without a volume to report on.
      a.gflags &= ~APP_BUSY;
      a.app_flags &= ~F_FORMATTING;
      stop_progress();
    }
    if (!(a.app_flags & (F_Q1 | F_DONE)) && msg == CARD_CHANGED) {
      gui_dialog_hide();
      a.app_flags &= ~(F_Q2 | F_DONE);
      failed.title = S_CARD_ABSENT;
      open(failed, F_FAILED);
      return 0;
    }
    gui_dialog_hide();
    a.app_flags &= ~(F_Q1 | F_Q2 | F_FAILED | F_DONE);
    return leave();
  }
  if (msg == KEY_REC) return 0;
  if (msg == REFRESH_STARTED) {
    fm.storage_state = 1;
    return 0;
  }
  printk("menu_format_default");
  return to_parent(APP_MFORMAT, msg, p1, p2);
}

int mformat_start() {
  APP_DESC& a = fa();
  a.gflags |= 0x2 | APP_STARTED;
  a.app_flags = 0;
  failed.title = S_FORMAT_FAILED;
  q1.title = S_FORMAT_Q;
  if (sys_status.format_advice == CARD_ADVICE_PENDING) {
    q1.title = S_NOT_OPTIMUM;
    sys_status.format_advice = CARD_ADVICE_TOLD;
  }
  q1.sel = q2.sel = 2;
  open(q1, F_Q1);
  a.gflags |= APP_READY;
  return AMP_gobj_update();
}

int mformat_stop() {
  APP_DESC& a = fa();
  if (a.app_flags & F_FORMATTING) stop_progress();
  if (gui_dialog_shown()) gui_dialog_hide();
  end_slide_show();
  a.app_flags = 0;
  a.gflags &= ~APP_BUSY;
  AMP_gobj_hide_all();
  return AMP_gobj_update();
}

// ---- default setting ----

// The block goes to the store at once: the request must survive a power cut before any exit.
void save_now() {
  if (nvd_api_get_size(PREF_NVD_INST, PREF_NVD_ID) > 0) app_pref_save();
}

int d_yes() {
  APP_DESC& a = da();
  a.app_flags &= ~D_QUESTION;
  a.app_flags |= D_NOTICE;
  user_pref.set32(PREF_RESET, 1);
  save_now();
  gui_dialog_show(&dn);
  return 0;
}
int d_no() {
  APP_DESC& a = da();
  a.app_flags &= ~D_QUESTION;
  user_pref.set32(PREF_RESET, 0);
  save_now();
  return go(APP_MENU);
}
int d_ok() {
  da().app_flags &= ~D_NOTICE;
  return go(APP_MENU);
}

int mdefault_on_message(uint32_t msg, uint32_t p1, uint32_t p2) {
  const APP_DESC& a = da();
  gui_dialog_t* d = (a.app_flags & D_NOTICE) ? &dn : (a.app_flags & D_QUESTION) ? &dq : nullptr;
  if (d && is_key(msg) && gui_dialog_on_key(d, msg) == 0) return 0;
  if ((msg & 0xFFFEA000) == 0xFFFEA000 || msg == KEY_REC) return 0;
  return to_parent(APP_MDEFAULT, msg, p1, p2);
}

int mdefault_start() {
  APP_DESC& a = da();
  a.gflags |= 0x2 | APP_STARTED;
  a.app_flags = D_QUESTION;
  dq.sel = 2;
  gui_dialog_show(&dq);
  a.gflags |= APP_READY;
  return AMP_gobj_update();
}

int mdefault_stop() {
  APP_DESC& a = da();
  if (a.app_flags & (D_QUESTION | D_NOTICE)) gui_dialog_hide();
  a.app_flags = 0;
  return 0;
}

}  // namespace

void app_mformat_install() {
  fm = {};
  APP_DESC& f = fa();
  f.on_message = mformat_on_message;
  f.start = mformat_start;
  f.stop = mformat_stop;
  APP_DESC& d = da();
  d.on_message = mdefault_on_message;
  d.start = mdefault_start;
  d.stop = mdefault_stop;
}
