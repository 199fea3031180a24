// The thumbnail browser (application 32, "Thumbnail Movie"): the pages and tabs of the browser's
// utilities on the active card, the chosen entry opened in its player, delete one or all of a
// tab, the protect toggle, the storage scan's refresh blink, and the return to the car recorder.
#include <cstdio>
#include <cstring>

#include "appfw/amp_gfx.h"
#include "apps/app_menu.h"
#include "apps/app_dialog.h"
#include "apps/app_vout.h"
#include "apps/thumb.h"
#include "hmi.h"
#include "kernel.h"
#include "mw/mw.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_button.h"
#include "vireo/app_card.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

namespace {

// Application flags.
enum : uint32_t { F_ALL_Q = 0x1, F_ONE_Q = 0x2, F_DELETING = 0x4, F_MSG = 0x8 };
// These two bits live in rec.gflags beside APP_READY, APP_STARTED and APP_BUSY, so they must not
// overlap them. The F_ flags above are a separate set kept in rec.app_flags.
constexpr uint32_t G_FIRST = 0x2, G_MODAL = 0x40;
constexpr uint32_t STR_REFRESH = 0x161, STR_CARD_PROTECTED = 0x1A, STR_NO_FILES = 0x16;
constexpr uint32_t VR_VIDEO = 2, VR_ALL = 3;

// State that outlives a single message. app_table points at rec inside this object, and the timer
// callbacks reach the rest through it, so it has to stay at one fixed address.
struct {
  APP_DESC rec;
  // Deletion ends still awaited, and the number the run began with. The progress title is computed
  // from the two as total minus outstanding.
  int32_t outstanding, total;
  // Shared by both blinks: 0 means no blink, an odd value hides the message on the next tick and
  // an even one shows it.
  int32_t blink;
  // Set when the tab could not be loaded because a child was open or the browser was not ready.
  // thumb_start uses it to load the tab instead of just selecting the current entry.
  uint8_t restart_pending;
  uint8_t photo_capturer;
  // copying gates the keys, copy_wait counts one-second ticks before the copy begins, and
  // copy_again asks on_copy_file for one further pass.
  uint8_t copying, copy_wait, copy_again;
  char16_t lock_name[THUMB_NAME_UNITS];
} th;

// Declared ahead because the dialogs hold pointers to the button handlers, while the handlers show
// or retitle the dialogs.
gui_dialog_t& one_q();
gui_dialog_t& all_q();
gui_dialog_t& msg_dlg();

// An index beyond the table falls back to the movie tab, so callers get a valid entry even before
// a tab has been chosen. Being unsigned, a negative value would turn large and fail the same test.
THUMB_TAB& tab() {
  const uint16_t t = thumb_status.thumb_tab;
  return thumb_tabs[t < THUMB_TABS ? t : static_cast<uint16_t>(THUMB_TAB_MOVIE)];
}

bool child_open() { return th.rec.child != 0; }
bool ready() { return th.rec.gflags & APP_READY; }

void set_cur_busy(bool on) {
  if (APP_DESC* cur = app_cur()) {
    if (on) cur->gflags |= APP_BUSY;
    else cur->gflags &= ~APP_BUSY;
  }
}

// The lock icon follows the current movie.
void lock_icon() {
  uint32_t mode = 0;
  // The tests run left to right, so the mode is read only once a name has been fetched. Bit 0 is
  // the read-only bit; a failed query or the cursor on the tab bar counts as unlocked.
  const bool locked = !thumb_shared.on_bar &&
                      AMP_dmf_get_cur_file(VR_ALL, th.lock_name, sizeof th.lock_name) >= 0 &&
                      AMP_dmf_get_file_mode(VR_ALL, th.lock_name, &mode) >= 0 && (mode & 1);
  if (locked) AMP_gobj_show(THUMB_OBJ_LOCK);
  else AMP_gobj_hide(THUMB_OBJ_LOCK);
  AMP_gobj_update();
}

// Also called directly by protected_blink for its ticks. The removal call resets the counter and
// hides the message, so nothing stays on screen whichever half of the blink was showing.
void refresh_blink(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) {
    th.blink = 0;
    AMP_gobj_hide(THUMB_OBJ_MSG);
    AMP_gobj_update();
    return;
  }
  if (th.blink <= 0) return;
  if (th.blink & 1) AMP_gobj_hide(THUMB_OBJ_MSG);
  else AMP_gobj_show(THUMB_OBJ_MSG);
  ++th.blink;
  AMP_gobj_update();
}

// Runs a bounded blink on top of refresh_blink. Starting from blink 1, the ticks hide, show, hide,
// show, hide; the fifth leaves the counter at 6, which ends it. On removal an empty tab gets its
// "no files" text back, since both messages share one object.
void protected_blink(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) {
    th.blink = 0;
    AMP_gobj_hide(THUMB_OBJ_MSG);
    if (ready() && tab().count <= 0 && thumb_card_usable() && !child_open()) {
      AMP_gobj_set_str(THUMB_OBJ_MSG, STR_NO_FILES);
      AMP_gobj_show(THUMB_OBJ_MSG);
    }
    AMP_gobj_update();
    return;
  }
  // Taken before refresh_blink advances the counter, so that the blink can end only on a tick that
  // has just hidden the message.
  const bool hiding = th.blink & 1;
  refresh_blink(APP_TIMER_TICK);
  if (hiding && th.blink > 5) app_timer_unregister(TIMER_2HZ, protected_blink);
}

void busy_step(int32_t) { gui_busy_box_step(); }

// The message is already visible when the timer starts, hence blink begins at 1 and the first tick
// hides it. The blink has no limit of its own; the storage-idle message or thumb_stop removes the
// timer.
void start_refresh() {
  th.blink = 1;
  AMP_gobj_set_str(THUMB_OBJ_MSG, STR_REFRESH);
  AMP_gobj_show(THUMB_OBJ_MSG);
  AMP_gobj_update();
  app_timer_register(TIMER_2HZ, refresh_blink);
}

void progress(int done, int total) {
  char text[32];
  std::snprintf(text, sizeof text, "Deleting %d of %d", done, total);
  gui_busy_box_title(text);
}

void end_busy_box() {
  app_timer_unregister(TIMER_4HZ, busy_step);
  gui_busy_box_stop();
}

void redraw_tab() {
  if (!ready()) return;
  thumb_tab_start(thumb_status.thumb_tab);
  thumb_page_frames_draw();
}

// ---- deleting ----

int delete_no() {
  th.rec.gflags &= ~G_MODAL;
  th.rec.app_flags &= ~(F_ONE_Q | F_ALL_Q);
  return 0;
}

// G_MODAL stays set and only the question flag moves, which is how thumb_on_message knows that the
// next keys belong to the second dialog.
int delete_all_asked() {
  th.rec.app_flags = (th.rec.app_flags & ~F_ONE_Q) | F_ALL_Q;
  return gui_dialog_show(&all_q());
}

// The media-file layer deletes a file before it answers: its end is told as an asynchronous
// job's would be, so that the deletion finishes the same way.
void dmf_delete(uint32_t vrtype, const char16_t* name) {
  hmi_snd_msg(AMP_dmf_del_file(vrtype, name) < 0 ? 0x40060001 : 0x40060000);
}

void start_deleting() {
  th.rec.gflags |= APP_BUSY;
  gui_busy_box_start("Deleting 1 of 1", 9);
  app_timer_register(TIMER_4HZ, busy_step);
}

// Works out which file the highlighted frame stands for, refuses a read-only one with a message,
// and otherwise starts a single job whose end arrives in deleting_message.
int delete_one() {
  THUMB_TAB& t = tab();
  // The frame objects are numbered consecutively, so the distance from the first is the slot on
  // the page: THUMB_OBJ_FRAME + 2 gives names[2]. No highlighted frame falls outside the range and
  // is treated as "No".
  const int k = t.frame - static_cast<int>(THUMB_OBJ_FRAME);
  if (k < 0 || k >= THUMB_PER_PAGE) return delete_no();
  const char16_t* name = t.names[k];
  int ro = 0;
  int rc = -1;
  if (t.id == THUMB_TAB_PLAYLIST) {
    rc = AMP_plist_get_readonly(reinterpret_cast<uintptr_t>(name), 0);
    // This call returns its answer in the result itself, so 1 means read-only. A negative result
    // fails the rc >= 0 test below, and the deletion is then attempted.
    ro = rc;
  } else if (t.id == THUMB_TAB_AUDIO) {
    rc = thumb_file_read_only(name, &ro);
  } else {
    uint32_t mode = 0;
    rc = AMP_dmf_get_file_mode(t.vrtype, name, &mode);
    ro = static_cast<int>(mode & 1);
  }
  if (rc >= 0 && ro == 1) {
    // The dialog changes but modality does not: F_MSG replaces F_ONE_Q so that the OK key reaches
    // msg_dlg.
    th.rec.app_flags = (th.rec.app_flags & ~F_ONE_Q) | F_MSG;
    msg_dlg().title = "The file is Read-only!";
    return gui_dialog_show(&msg_dlg());
  }
  // F_DELETING is what sends the end message to deleting_message; without it 0x40060000 would only
  // be logged and the busy box would stay up.
  th.rec.app_flags = (th.rec.app_flags & ~F_ONE_Q) | F_DELETING;
  start_deleting();
  if (t.id == THUMB_TAB_PLAYLIST) AMP_plist_cmd23(reinterpret_cast<uintptr_t>(name));
  else if (t.id == THUMB_TAB_AUDIO) thumb_delete_audio_file(name);
  else dmf_delete(t.vrtype, name);
  th.outstanding = th.total = 1;
  progress(1, 1);
  return 0;
}

// A delete-all job the media-file layer refuses (the card gone before it began) never reports
// its end: it is told as a failed job, so that the busy box closes instead of taking every key.
void delete_all_of(uint32_t vrtype) {
  if (AMP_dmf_del_all_files(vrtype, 0, 1) < 0) hmi_snd_msg(0x40060001);
}

// Starts the jobs for the whole tab. Playlists go one by one, each end starting the next; audio is
// one wildcard job on a folder; the multi tab has up to two jobs, photos and movies; other tabs
// have one job for their type.
int delete_all() {
  THUMB_TAB& t = tab();
  th.rec.gflags |= APP_BUSY;
  th.rec.app_flags = (th.rec.app_flags & ~F_ALL_Q) | F_DELETING;
  start_deleting();
  gui_busy_box_title("Deleting 100 of 100");
  const bool photos = AMP_dmf_get_total_fnum(0) > 0, movies = AMP_dmf_get_total_fnum(2) > 0;
  // Every run counts its own jobs from nought: a count left over from a failed run would wait
  // for messages that never come.
  switch (t.id) {
    case THUMB_TAB_PLAYLIST: th.outstanding = AMP_plist_get_amount(); break;
    case THUMB_TAB_AUDIO: th.outstanding = thumb_shared.audio_count; break;
    // Counts jobs here, not files: with both photos and movies present it is 2, and
    // deleting_message waits for both ends.
    case THUMB_TAB_MULTI: th.outstanding = (photos ? 1 : 0) + (movies ? 1 : 0); break;
    default: th.outstanding = AMP_dmf_get_total_fnum(t.vrtype); break;
  }
  th.total = th.outstanding;
  // Static because its address is handed on as an integer and must remain valid after this
  // function returns.
  static char16_t first[THUMB_NAME_UNITS];
  switch (t.id) {
    case THUMB_TAB_PLAYLIST:
      progress(1, th.total);
      AMP_plist_cmd14(reinterpret_cast<uintptr_t>(first));
      AMP_plist_cmd23(reinterpret_cast<uintptr_t>(first));
      break;
    case THUMB_TAB_AUDIO: {
      gui_busy_box_title("Processing...");
      static char16_t folder[16];
      const char d = app_card_get_act_drive();
      const char16_t tail[] = u":\\AUDIO";
      // Builds a path such as D:\AUDIO, with C when no active drive is reported. The tail is 8
      // units including its terminator, so 9 of the 16 units are used.
      folder[0] = static_cast<char16_t>(d ? d : 'C');
      std::memcpy(folder + 1, tail, sizeof tail);
      AMP_async_cmd09(folder, 0x07000012, reinterpret_cast<uintptr_t>(u"*.*") & 0xFFFFFFFFu, 0);
      break;
    }
    case THUMB_TAB_MULTI:
      gui_busy_box_title("Processing...");
      if (photos) delete_all_of(0);
      if (movies) delete_all_of(2);
      break;
    default:
      gui_busy_box_title("Processing...");
      delete_all_of(t.vrtype);
      break;
  }
  return 0;
}

// Restores the default title, because this one dialog also carries the read-only and audio texts.
// The dialog flags are cleared before the blocked work runs, and ready() is tested only after it,
// since that work may change the state.
int msg_ok() {
  msg_dlg().title = "Delete failed!";
  th.rec.app_flags &= ~F_MSG;
  th.rec.gflags &= ~G_MODAL;
  app_do_blocked();
  if (ready()) {
    tab().reload = 1;
    thumb_tab_start(thumb_status.thumb_tab);
  }
  return 0;
}

gui_dialog_t& one_q() {
  static gui_dialog_t d{
      3, "Delete this file?", 0, 2, 2, {{"All", delete_all_asked}, {"Yes", delete_one}, {"No", delete_no}}};
  return d;
}
gui_dialog_t& all_q() {
  static gui_dialog_t d{
      2, "Delete all files?", 0, 2, 2, {{"Yes", delete_all}, {nullptr, nullptr}, {"No", delete_no}}};
  return d;
}
gui_dialog_t& msg_dlg() {
  static gui_dialog_t d{1, "Delete failed!", 0, 2, 2, {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", msg_ok}}};
  return d;
}

// The flags are dropped before app_do_blocked and the redraw, so both run with the browser no
// longer busy or modal. The redraw reloads the tab, because the names it held no longer match the
// card.
void delete_finished() {
  th.rec.gflags &= ~(APP_BUSY | G_MODAL);
  th.rec.app_flags &= ~F_DELETING;
  end_busy_box();
  app_do_blocked();
  redraw_tab();
}

// While a delete runs only its ends and a card leaving act.
int deleting_message(uint32_t msg, bool* consumed) {
  *consumed = true;
  switch (msg) {
    case 0x40060000: {
      const THUMB_TAB& t = tab();
      if (t.id == THUMB_TAB_PLAYLIST) {
        // For three playlists the ends leave 2, 1 and 0, giving "1 of 3", "2 of 3" and "3 of 3".
        // Each of the first two also fetches and deletes the next one; the last falls through to
        // delete_finished.
        --th.outstanding;
        progress(th.total - th.outstanding, th.total);
        if (th.outstanding > 0) {
          static char16_t next[THUMB_NAME_UNITS];
          AMP_plist_cmd14(reinterpret_cast<uintptr_t>(next));
          AMP_plist_cmd23(reinterpret_cast<uintptr_t>(next));
          return 0;
        }
      } else if (t.id == THUMB_TAB_MULTI) {
        if (--th.outstanding > 0) return 0;
      } else {
        // One end message covers the whole job here, even though delete_all set the counter to a
        // number of files, so it goes straight to nought.
        th.outstanding = 0;
      }
      delete_finished();
      return 0;
    }
    case 0x40060001:
      th.rec.gflags &= ~APP_BUSY;
      // G_MODAL is deliberately left set: F_MSG takes over from F_DELETING and the failure dialog
      // receives the next keys. msg_ok clears both.
      th.rec.app_flags = (th.rec.app_flags & ~F_DELETING) | F_MSG;
      th.outstanding = 0;
      end_busy_box();
      msg_dlg().title = "Delete failed!";
      return gui_dialog_show(&msg_dlg());
    case 0xF0010001:
    case 0xF0020004:
      th.rec.gflags &= ~APP_BUSY;
      th.rec.app_flags &= ~F_DELETING;
      th.outstanding = 0;
      end_busy_box();
      *consumed = false;
      return 0;
    default: return 0;
  }
}

// Write protection is tested first, so on a protected card the warning blinks even for an empty
// tab. Otherwise the question opens only with files, a usable card, no child and no other dialog.
void delete_key() {
  if (sys_status.card_wp) {
    AMP_gobj_set_str(THUMB_OBJ_MSG, STR_CARD_PROTECTED);
    AMP_gobj_show(THUMB_OBJ_MSG);
    th.blink = 1;
    app_timer_register(TIMER_2HZ, protected_blink);
    return;
  }
  if (tab().count <= 0 || !thumb_card_usable() || child_open() || gui_dialog_shown()) return;
  th.rec.gflags |= G_MODAL;
  th.rec.app_flags |= F_ONE_Q;
  // Button 2 is "No", so an accidental confirm deletes nothing. It is set each time because the
  // dialog object is static and keeps its last selection.
  one_q().sel = 2;
  gui_dialog_show(&one_q());
}

// Affects only a current entry whose media type is 1; a failed query leaves it as it was. The icon
// is switched directly from the old mode instead of being read back through lock_icon.
void protect_toggle() {
  static char16_t name[THUMB_NAME_UNITS];
  if (AMP_dmf_get_cur_file(VR_VIDEO, name, sizeof name) < 0) return;
  if (AMP_get_media_type(name) != 1) return;
  uint32_t mode = 0;
  if (AMP_dmf_get_file_mode(VR_ALL, name, &mode) < 0) return;
  if (mode & 1) {
    AMP_gobj_hide(THUMB_OBJ_LOCK);
    app_set_file_protect(VR_VIDEO, name, 0);
  } else {
    AMP_gobj_show(THUMB_OBJ_LOCK);
    app_set_file_protect(VR_VIDEO, name, 1);
  }
  AMP_gobj_update();
  printk("protect_file_set");
}

void show_default_tabs() {
  thumb_tabs_set_default();
  thumb_tab_title(thumb_status.thumb_tab);
  tab().reload = 1;
}

// Reached on message 0x00000008, once APP_READY is set. Blocked work is run first and may take the
// browser out of the ready state, in which case nothing is drawn. With a child open, loading is
// left to the next thumb_start.
int on_ready() {
  if (thumb_storage_idle()) {
    app_do_blocked();
    if (!ready()) return 0;
  }
  app_set_vout_mode(app_get_vout_mode_720p());
  if (child_open()) {
    th.restart_pending = 1;
    return 0;
  }
  show_default_tabs();
  gui_card_state_msg_show();
  if (thumb_card_usable() && thumb_storage_idle()) thumb_tab_start(thumb_status.thumb_tab);
  else AMP_gobj_update();
  return 0;
}

// Drops any dialog state, the protection blink and the page objects. The question flags go with
// G_MODAL, so a later key cannot be routed to a dialog about files that are gone.
void card_gone() {
  th.rec.gflags &= ~G_MODAL;
  th.rec.app_flags &= ~(F_ALL_Q | F_ONE_Q | F_MSG);
  set_cur_busy(false);
  gui_status_msg_hide();
  app_timer_unregister(TIMER_2HZ, protected_blink);
  AMP_play_ctrl(0x130, 0);
  AMP_gobj_hide(THUMB_OBJ_PAGE_AREA);
  AMP_gobj_hide(THUMB_OBJ_PAGE);
  if (tab().frame) AMP_gobj_hide(static_cast<uint32_t>(tab().frame));
  AMP_gobj_update();
}

// Messages pass through filters before the switch: a running deletion takes everything except its
// card-loss messages, then an open dialog takes the keys it handles, then a copy drops keys. What
// a dialog does not handle continues to the switch.
int thumb_on_message(uint32_t msg, uint32_t, uint32_t) {
  if (!(th.rec.gflags & APP_STARTED)) {
    printk("Thumbnail Movie handles message for other application!");
    return -1;
  }
  if (th.rec.app_flags & F_DELETING) {
    bool consumed = true;
    const int rc = deleting_message(msg, &consumed);
    if (consumed) return rc;
  } else if (th.rec.gflags & G_MODAL) {
    gui_dialog_t* d = (th.rec.app_flags & F_MSG)     ? &msg_dlg()
                      : (th.rec.app_flags & F_ALL_Q) ? &all_q()
                      : (th.rec.app_flags & F_ONE_Q) ? &one_q()
                                                      : nullptr;
    if (d && gui_dialog_on_key(d, msg) == 0) return 0;
  }
  // The keys are off while a copy runs.
  if (th.copying && (msg & 0xFFFE0000u) == 0xFFFE0000u) return 0;
  const bool idle = !(th.rec.gflags & APP_BUSY) && ready();
  switch (msg) {
    case 0x00000008:
      // The one-time part of becoming ready. A message saved for the next application is sent
      // once, its flag being cleared first; a repeat of this message goes straight to on_ready.
      if (!ready()) {
        printk("HMSG_NEW_MW_STATE_MULTI");
        th.rec.gflags |= APP_READY;
        thumb_status.mirror_auto_on = 1;
        if (static_cast<uint32_t>(sys_status.mode_changed) == sys_status.browse_app)
          sys_status.mode_changed = 0;
        AMP_display_set_mirror(0);
        if (thumb_status.next_app_msg_flag == 1) {
          thumb_status.next_app_msg_flag = 0;
          hmi_snd_msg(thumb_status.next_app_msg);
        }
        if (thumb_storage_idle() && app_check_special() == 0) return 0;
      }
      return on_ready();
    case 0x40040006:
    case 0x40040007:
      printk("HMSG_THUMB_OPEN_COMPLETE");
      if (sys_status.card_act > 0) thumb_page_frames_draw();
      set_cur_busy(false);
      sys_status.mode_changed = 0;
      if (ready()) app_do_blocked();
      lock_icon();
      return 0;
    case 0x4006000E:
      printk("HMSG_STORAGE_IDLE");
      sys_status.boot_stage = 2;
      th.rec.gflags &= ~APP_BUSY;
      app_timer_unregister(TIMER_2HZ, refresh_blink);
      if (app_card_check_status() < 0) return 0;
      // The saved current entries are put back before the tabs are rebuilt below, so that loading
      // starts from them.
      if (user_pref.u8(0x63) == 1) {
        AMP_dmf_set_cur_id(2, user_pref.u32(0x6C));
        AMP_dmf_set_cur_id(0, user_pref.u32(0x70));
        AMP_dmf_set_cur_id(1, user_pref.u32(0x74));
      }
      printk("app_do_blocked_thumb_dmf");
      app_do_blocked();
      if (ready() && !child_open()) {
        show_default_tabs();
        thumb_tab_start(thumb_status.thumb_tab);
      } else {
        th.restart_pending = 1;
        printk("HMSG_STORAGE_IDLE_ONE");
      }
      return 0;
    case 0x4006000D:
      sys_status.boot_stage = 1;
      if (ready() && !child_open()) {
        gui_msg_box_hide();
        start_refresh();
      }
      // Set even when no blink was started, which makes idle false and holds off navigation until
      // the storage-idle message clears it.
      th.rec.gflags |= APP_BUSY;
      return 0;
    case 0x40060000: printk("HMSG_ASYNC_OPR_FINISH"); return 0;
    case 0xFFFE0000:
      if (!idle) return 0;
      if (thumb_card_usable()) thumb_on_left();
      lock_icon();
      return 0;
    case 0xFFFE0001:
      if (!idle) return 0;
      if (thumb_card_usable()) thumb_on_right();
      lock_icon();
      return 0;
    case 0xFFFE0002:
      if (!idle) return 0;
      // Leaves the tab bar before the count is checked, so this happens on an empty tab too, and
      // lock_icon then sees the new position.
      thumb_shared.on_bar = 0;
      if (tab().count > 0 && thumb_card_usable() && tab().pages) thumb_on_down();
      lock_icon();
      return 0;
    case 0xFFFE0003:
      if (!idle) return 0;
      printk("HMSG_USER_UP_BUTTON_thumb_dmf_one");
      if (tab().count > 0 && thumb_card_usable()) thumb_on_up();
      lock_icon();
      return 0;
    case 0xFFFE000C: protect_toggle(); return 0;
    case 0xFFFE0010:
      if (idle) th.rec.switch_op(4);
      return 0;
    case 0xFFFE0011:
      if (!idle || tab().count <= 0 || !thumb_card_usable()) return 0;
      if (thumb_open_selected() == 1) {
        th.rec.gflags |= G_MODAL;
        th.rec.app_flags |= F_MSG;
        msg_dlg().title = "Audio stream not supported.";
        gui_dialog_show(&msg_dlg());
      }
      return 0;
    case 0xFFFE001C:
      printk("HMSG_USER_DISPLAY_BUTTON");
      app_beep(2);
      if ((sys_status.hdmi_plugin_flag == 1 || sys_status.cs_plugin_flag == 1) &&
          user_pref.u32(0x0C) == 13) {
        th.photo_capturer = 1;
        th.rec.switch_op(APP_PHOTO);
      } else {
        th.rec.switch_op(APP_CAR_RECORDER);
      }
      return 0;
    case 0xFFFE0026:
      if (ready()) delete_key();
      return 0;
    case 0x00030001:
      if (!ready() || !app_switch_ready()) return 0;
      return thumb_usb_cable_in(th.rec);
    case 0x00120000:
    case 0x00120001:
    case 0x0012000A:
    case 0x0012000B:
    case 0x0012000C:
    case 0x0012000D:
    case 0x0012000E:
    case 0x0012000F:
    case 0x00120012:
    case 0x00120013:
      if (!ready()) {
        // Only the latest plug message is kept while the browser is not ready; an earlier one is
        // overwritten.
        thumb_status.pending_plug_msg = msg;
        return 0;
      }
      if (msg == 0x0012000E) lcd_power_gpio_set(0);
      if (msg == 0x0012000F) lcd_power_gpio_set(1);
      thumb_plug_event(msg);
      // Closes the dialog as its OK button would, but only for the audio text. The title has to be
      // compared because the same dialog object also reports deletion failures.
      if (msg == 0x0012000B && gui_dialog_shown() == &msg_dlg() &&
          std::strcmp(msg_dlg().title, "Audio stream not supported.") == 0) {
        gui_dialog_hide();
        msg_dlg().title = "Delete failed!";
        th.rec.app_flags &= ~F_MSG;
        th.rec.gflags &= ~G_MODAL;
        tab().reload = 1;
        thumb_tab_start(thumb_status.thumb_tab);
      }
      return 0;
    case 0x00120010:
    case 0x00120011:
    case 0x00120014:
      printk("HMSG_MULTI_IN_SET");
      if (ready()) thumb_plug_event(msg);
      return 0;
    case 0xF0010001: {
      app_card_removed_while_busy();
      card_gone();
      return 0;
    }
    case 0xF0020004: card_gone(); return 0;
    case 0xF0030500: app_set_vout_mode(app_vout.req); return 0;
    default: return 0;
  }
}

// Needed ahead of its definition because the end of a copy restarts the browser, while thumb_start
// itself registers the copy's timer.
int thumb_start();

namespace {

// The end of a copy the Menu's "Copy file" asked for: once more when more remains, then the keys
// again and the browser started afresh.
void on_copy_file(uint32_t msg) {
  printk("on_copy_file");
  if (msg == 0x40060001) {
    app_beep(4);
  } else if (th.copy_again) {
    printk("####Copy file: 222");
    th.copy_again = 0;
    app_copy_file();
  }
  th.copy_again = 0;
  if (thumb_status.copy_request == 1) {
    // Must be cleared before thumb_start is called: that function begins a new copy when
    // copy_request is 1 and copying is 0.
    thumb_status.copy_request = 0;
    app_timer_unregister(TIMER_10HZ, gui_copy_anim_tick);
    th.copying = 0;
    thumb_start();
  }
}

void copy_wait_tick(int32_t reason) {
  // A removal call returns before the counter is touched. The first tick makes it 1 and waits; the
  // second makes it 2 and starts the copy. The timer is removed before copying so that it runs
  // once per request.
  if (reason != APP_TIMER_TICK || ++th.copy_wait < 2) return;
  th.copy_wait = 0;
  app_timer_unregister(TIMER_1HZ, copy_wait_tick);
  const int rc = app_copy_file();
  printk("ret: %d", rc);
  printk("Copy file complete: %d", rc);
  if (rc == 1) th.copy_again = 1;
  // A copy that is done ends the request as one that has more to do would: otherwise the keys
  // would stay off for good.
  on_copy_file(rc < 0 ? 0x40060001 : 0x40060000);
}

}  // namespace

// Serves the first start, later returns and the restart after a copy. Until APP_READY is set it
// only prepares state and hides or shows objects; the tab itself is loaded later through on_ready.
int thumb_start() {
  APP_DESC& r = th.rec;
  if (!(r.gflags & G_FIRST)) {
    r.gflags |= G_FIRST;
    thumb_status.thumb_tab = THUMB_TAB_NONE;
    // Has to read the preference before the APP_STARTED block below writes 3 to it, or the test
    // would always succeed.
    if (user_pref.u8(PREF_START_MODE) == 3) app_set_vout_mode(app_get_vout_mode_720p());
  }
  // The previous application decides the tab when it is 59 or 60. Otherwise the last tab is kept,
  // and movie is chosen only if there is none yet.
  if (r.previous == 59) thumb_status.thumb_tab = THUMB_TAB_MOVIE;
  else if (r.previous == 60) thumb_status.thumb_tab = THUMB_TAB_PHOTO;
  else if (thumb_status.thumb_tab == THUMB_TAB_NONE) thumb_status.thumb_tab = THUMB_TAB_MOVIE;
  if (!(r.gflags & APP_STARTED)) {
    r.gflags |= APP_STARTED;
    user_pref.set8(PREF_START_MODE, 3);
    AMP_config(STM_THUMB, 0);
    // The Menu opened from here has the playback, setup and encoder tabs.
    menu_tabs_enable(1u << MENU_TAB_PLAYBACK | 1u << MENU_TAB_SETUP | 1u << MENU_TAB_ENCODER);
  }
  if (ready()) {
    show_default_tabs();
    // Three cases: storage still being scanned shows the refresh blink, an up-to-date tab just
    // selects its current entry or says it is empty, and a pending restart loads the tab again.
    // The scan case leaves restart_pending untouched.
    if (!thumb_storage_idle() && thumb_card_usable()) {
      start_refresh();
    } else if (!th.restart_pending) {
      if (tab().count <= 0) {
        AMP_gobj_set_str(THUMB_OBJ_MSG, STR_NO_FILES);
        AMP_gobj_show(THUMB_OBJ_MSG);
      } else {
        thumb_select_cur();
      }
    } else {
      th.restart_pending = 0;
      thumb_tab_start(thumb_status.thumb_tab);
    }
  }
  if (!thumb_card_usable()) {
    AMP_gobj_hide(THUMB_OBJ_MSG);
    AMP_gobj_hide(THUMB_OBJ_PAGE_AREA);
    AMP_gobj_hide(THUMB_OBJ_PAGE);
    if (tab().frame) AMP_gobj_hide(static_cast<uint32_t>(tab().frame));
    gui_card_state_msg_show();
  } else if (ready() && thumb_page_frames_draw() < 0) {
    AMP_gobj_hide(THUMB_OBJ_PAGE_AREA);
    AMP_gobj_hide(THUMB_OBJ_PAGE);
    if (tab().frame) AMP_gobj_hide(static_cast<uint32_t>(tab().frame));
  }
  AMP_gobj_hide(0x188);
  lock_icon();
  // The copying test keeps a second start during the wait from resetting copy_wait and registering
  // the timers again.
  if (thumb_status.copy_request == 1 && !th.copying) {
    th.copying = 1;
    th.copy_wait = 0;
    app_timer_register(TIMER_10HZ, gui_copy_anim_tick);
    app_timer_register(TIMER_1HZ, copy_wait_tick);
  }
  printk("Thumbnail Movie (32) start");
  return 0;
}

int thumb_stop() {
  AMP_gobj_hide_all();
  app_timer_unregister(TIMER_2HZ, refresh_blink);
  app_timer_unregister(TIMER_2HZ, protected_blink);
  // With APP_READY still set, the dialog and its flags are kept for the return; they are dropped
  // only once that bit has been cleared.
  if (!ready()) {
    th.rec.gflags &= ~G_MODAL;
    th.rec.app_flags &= ~(F_ALL_Q | F_ONE_Q | F_MSG);
    gui_dialog_hide();
    AMP_play_ctrl(0x130, 0);
  }
  AMP_gobj_update();
  printk("Thumbnail Movie (32) stop");
  return 0;
}

}  // namespace

// The state is emptied before rec is filled in and its address published in app_table.
// thumb_status is likewise cleared first, because the values set after it are ones for which zero
// would not do.
void app_thumb_install() {
  th = {};
  th.rec = APP_DESC{APP_THUMB, 1, 0, 0, 0, 0, 0, thumb_on_message, app_switch, thumb_start, thumb_stop};
  app_table[APP_THUMB] = &th.rec;
  thumb_reset();
  thumb_status = {};
  thumb_status.thumb_tab = THUMB_TAB_NONE;
  thumb_status.m_action = -1;
  thumb_status.playlist_edit_action = -1;
}
