// The pick-up browser (36): the Movie tab alone, where SET hands a movie to the movie edit or
// picks it for a merge or a playlist and REC opens the pop-up that finishes the job; and the
// playlist-chapter browser (37): the marks of the current playlist as thumbnails, SET plays or
// edits one, delete removes marks (and the playlist with its last mark).
#include <cstring>

#include "appfw/amp_gfx.h"
#include "apps/app_dialog.h"
#include "apps/app_enc.h"
#include "apps/app_vout.h"
#include "apps/pick_edit.h"
#include "apps/thumb.h"
#include "hmi.h"
#include "kernel.h"
#include "mw/mw.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_card.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

#include "pick_list.h"

// first_info and ext are filled only for a merge, by toggle_pick. page_flags holds 1 for a frame
// whose movie is picked.
pick_extra_t pick_extra;

// Takes only records whose first word is 1 and whose size and rate the decoder accepts. The rate
// is rounded to whole frames, 29.97 becoming 30, and byte 118 is passed on inverted: 0 gives 1.
// `info` must have room for the whole record, which pu_set_key goes on to use after success.
bool edit_movie_playable(const char16_t* path, uint32_t* info) {
  if (AMP_get_media_info(path, info) < 0 || info[0] != 1) return false;
  double fps = 0;
  std::memcpy(&fps, info + 6, sizeof fps);
  uint8_t sw = 0;
  std::memcpy(&sw, reinterpret_cast<const uint8_t*>(info) + 118, 1);
  return app_check_play_capability({info[2], info[3], static_cast<uint32_t>(fps + 0.5),
                                    static_cast<uint8_t>(sw == 0)}) == 0;
}

void pick_list_empty() {
  thumb_pick.count = 0;
  // Clearing the first character is enough, as an empty first character is what marks a slot as
  // free. The screen update is left to the caller.
  for (auto& n : thumb_pick.names) n[0] = 0;
  for (auto& f : pick_extra.page_flags) f = 0;
  for (uint32_t k = 0; k < THUMB_PER_PAGE; ++k) AMP_gobj_hide(THUMB_OBJ_MARK + k);
}

namespace {

using u16 = char16_t;
constexpr int APP_PICKUP = 36, APP_CHAPTERS = 37, APP_EDIT = 39, APP_MERGE = 40,
              APP_PLIST_NEW = 50, APP_PLIST_ADD = 51, APP_MENU = 4;
constexpr uint32_t G_FIRST = 0x2, G_MODAL = 0x40;
constexpr uint32_t STR_NO_FILES = 0x16, STR_CARD_PROTECTED = 0x1A;
constexpr uint32_t OBJ_TOO_LONG = 0x1A4;
constexpr uint32_t MERGE_LIMIT_S = 600;
constexpr uint32_t NAME_BYTES = THUMB_NAME_UNITS * 2;

// Compares exactly, case included. Two names that fill the whole array without a terminator still
// count as equal when every unit matches.
bool same16(const u16* a, const u16* b) {
  for (uint32_t i = 0; i < THUMB_NAME_UNITS; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return true;
}
// Cuts what does not fit and terminates the copy in either case: with 8 units at most 7 characters
// are kept. `units` must be at least 1.
void copy16(u16* dst, const u16* src, uint32_t units = THUMB_NAME_UNITS) {
  uint32_t i = 0;
  for (; src[i] && i + 1 < units; ++i) dst[i] = src[i];
  dst[i] = 0;
}
// Points into the given name, so the result lives only as long as the name does. "a.b.mov" gives
// "mov"; without a dot it returns the name's own terminator, an empty string and not null.
const u16* ext_of(const u16* name) {
  const u16* dot = nullptr;
  for (const u16* p = name; *p; ++p)
    if (*p == u'.') dot = p;
  if (dot) return dot + 1;
  while (*name) ++name;
  return name;
}

// lock_name is working space for lock_icon. blink counts the steps of the write-protect message
// and is used by the pick-up browser only.
struct browse_app_t {
  APP_DESC rec;
  int32_t blink;
  u16 lock_name[THUMB_NAME_UNITS];
};

browse_app_t pu, ch;

// Returns a reference, so setting a field such as reload changes the shared table. A tab number
// outside the table selects the movie tab.
THUMB_TAB& tab() {
  const uint16_t t = thumb_status.thumb_tab;
  return thumb_tabs[t < THUMB_TABS ? t : static_cast<uint16_t>(THUMB_TAB_MOVIE)];
}

bool ready(const browse_app_t& a) { return a.rec.gflags & APP_READY; }
// The condition for accepting user keys: the application is ready and no page or card work is
// under way.
bool idle(const browse_app_t& a) { return ready(a) && !(a.rec.gflags & APP_BUSY); }
// Acts on whichever application is current, which may be a pop-up above this browser and not the
// browser itself.
void set_cur_busy(bool on) {
  if (APP_DESC* cur = app_cur()) {
    if (on) cur->gflags |= APP_BUSY;
    else cur->gflags &= ~APP_BUSY;
  }
}

// Each step runs only if the one before it succeeded. On the tab bar, without a current file, or
// when its mode cannot be read, the icon is hidden; otherwise bit 0 of the mode decides.
void lock_icon(browse_app_t& a) {
  uint32_t mode = 0;
  const bool locked = !thumb_shared.on_bar &&
                      AMP_dmf_get_cur_file(3, a.lock_name, sizeof a.lock_name) >= 0 &&
                      AMP_dmf_get_file_mode(3, a.lock_name, &mode) >= 0 && (mode & 1);
  if (locked) AMP_gobj_show(THUMB_OBJ_LOCK);
  else AMP_gobj_hide(THUMB_OBJ_LOCK);
  AMP_gobj_update();
}

// A frame number of 0 means that no frame is selected and there is nothing to hide.
void hide_page() {
  AMP_gobj_hide(THUMB_OBJ_PAGE_AREA);
  AMP_gobj_hide(THUMB_OBJ_PAGE);
  if (tab().frame) AMP_gobj_hide(static_cast<uint32_t>(tab().frame));
}

void no_files() {
  AMP_gobj_set_str(THUMB_OBJ_MSG, STR_NO_FILES);
  AMP_gobj_show(THUMB_OBJ_MSG);
}

// An unusable card replaces the page with the card message. Otherwise the frames are drawn, but
// only once the application is ready, and a failed draw hides the page too.
void card_checks(browse_app_t& a) {
  if (!thumb_card_usable()) {
    hide_page();
    gui_card_state_msg_show();
  } else if (ready(a) && thumb_page_frames_draw() < 0) {
    hide_page();
  }
}

// R: up, and back into the grid at once when that reached the tab bar.
void up_key() {
  thumb_on_up();
  if (thumb_shared.on_bar) {
    thumb_shared.on_bar = 0;
    thumb_on_down();
  }
}

// There is one place for a pending event, so when several arrive before the application is ready
// the last one counts.
int plug(browse_app_t& a, uint32_t msg) {
  if (!ready(a)) {
    thumb_status.pending_plug_msg = msg;
    return 0;
  }
  return thumb_plug_event(msg);
}

int usb_cable(browse_app_t& a) {
  if (!ready(a) || !app_switch_ready()) return 0;
  return thumb_usb_cable_in(a.rec);
}

// Busy is cleared before leaving because the work that would have ended it is gone with the card.
void card_removed(browse_app_t& a) {
  printk("Illegal operation: Remove card during IO/busy");
  app_card_removed_while_busy();
  set_cur_busy(false);
  a.rec.switch_op(static_cast<int>(sys_status.browse_app));
}

// ---- 36: pick-up ----

enum : uint32_t { PU_MSG = 0x8 };

// Only closes the message; the movies picked so far remain picked.
int pu_msg_ok() {
  pu.rec.gflags &= ~G_MODAL;
  pu.rec.app_flags &= ~PU_MSG;
  return 0;
}
gui_dialog_t& pu_msg() {
  static gui_dialog_t d{1, "Abort, media types are mismatched.", 0, 2, 2,
                        {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", pu_msg_ok}}};
  return d;
}
// Both flags are needed, since pu_on_message passes keys to the dialog only when G_MODAL and
// PU_MSG are set. The title is kept as a pointer, so it must outlive the dialog; the callers pass
// literals.
void pu_show_msg(const char* title) {
  pu.rec.gflags |= G_MODAL;
  pu.rec.app_flags |= PU_MSG;
  pu_msg().title = title;
  gui_dialog_show(&pu_msg());
}

// pu_set_key shows the message and sets blink to 1. The ticks then find 1 to 5 and hide, show,
// hide, show, hide; the fifth raises blink to 6 and unregisters the timer, about 2.5 seconds in
// all. Removal resets the count and hides the message, also when pu_stop cuts the blinking short.
void protected_blink(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) {
    pu.blink = 0;
    AMP_gobj_hide(THUMB_OBJ_MSG);
    AMP_gobj_update();
    return;
  }
  if (pu.blink & 1) AMP_gobj_hide(THUMB_OBJ_MSG);
  else AMP_gobj_show(THUMB_OBJ_MSG);
  AMP_gobj_update();
  if (++pu.blink > 5) app_timer_unregister(TIMER_2HZ, protected_blink);
}

// The first tick only unregisters the timer, and the callback made for the removal hides the
// message. pu_stop uses the same path, so the message does not outlast the browser.
void too_long_off(int32_t reason) {
  if (reason == APP_TIMER_TICK) app_timer_unregister(TIMER_1HZ, too_long_off);
  else {
    AMP_gobj_hide(OBJ_TOO_LONG);
    AMP_gobj_update();
  }
}

// The number of picks the action allows.
int32_t pick_limit() {
  // A merge joins exactly two movies. Otherwise the 64 slots of thumb_pick set the bound.
  if (thumb_status.m_action == 3) return 2;
  if (thumb_status.playlist_edit_action != 1) return 64;
  static u16 name[TPLIST_NAME_UNITS];
  int32_t marks = 0;
  if (AMP_plist_get_cur_name(name) >= 0 && AMP_plist_open(name) >= 0) {
    marks = AMP_plist_cmd2e();
    AMP_plist_close(reinterpret_cast<uintptr_t>(name), 1);
  }
  // Marks already in the playlist use up the allowance: with 60 present, 4 more can be picked. If
  // the playlist cannot be opened, marks stays 0 and all 64 are allowed.
  return 64 - (marks > 0 ? marks : 0);
}

// A second SET on a picked movie takes the pick back; otherwise the movie goes into the first free
// slot. `info` is the record of the movie called `name`, and only the merge uses it.
void toggle_pick(const u16* name, const uint32_t* info) {
  const THUMB_TAB& t = tab();
  // Turns the selected frame's object number into its place on the page, 0 to 5. Outside that
  // range no thumbnail is selected, and nothing is picked.
  const int k = t.frame - static_cast<int>(THUMB_OBJ_FRAME);
  if (k < 0 || k >= THUMB_PER_PAGE) return;
  const bool merge = thumb_status.m_action == 3;
  for (int i = 0; i < 64; ++i) {
    if (!thumb_pick.names[i][0] || !same16(thumb_pick.names[i], name)) continue;
    thumb_pick.names[i][0] = 0;
    --thumb_pick.count;
    pick_extra.page_flags[k] = 0;
    AMP_gobj_hide(THUMB_OBJ_MARK + static_cast<uint32_t>(k));
    // When the first of two merge picks is taken back, the second moves to slot 0 and becomes the
    // reference. Without this the next pick would be compared with a movie no longer in the list.
    // Taking back the second leaves slot 1 empty, and nothing moves.
    if (merge && thumb_pick.count == 1 && thumb_pick.names[1][0]) {
      copy16(thumb_pick.names[0], thumb_pick.names[1]);
      thumb_pick.names[1][0] = 0;
      AMP_get_media_info(thumb_pick.names[0], pick_extra.first_info);
      copy16(pick_extra.ext, ext_of(thumb_pick.names[0]), 8);
    }
    printk("thumb_picked_files = %d", thumb_pick.count);
    AMP_gobj_update();
    return;
  }
  // Tested after the search above, so that a pick can still be taken back when the list is full. A
  // merge with no playlist action ignores a third movie without a message.
  if (thumb_pick.count >= pick_limit()) {
    if (thumb_status.playlist_edit_action == 1) pu_show_msg("No more select in this playlist");
    else if (thumb_status.playlist_edit_action == 0) pu_show_msg("No more select in new playlist");
    return;
  }
  // The first merge pick is accepted as it is, and its record and extension become the reference
  // for the second.
  if (merge && thumb_pick.count == 0) {
    std::memcpy(pick_extra.first_info, info, sizeof pick_extra.first_info);
    copy16(pick_extra.ext, ext_of(name), 8);
  } else if (merge) {
    const uint32_t* f = pick_extra.first_info;
    // The sound's type, rate and channels: the picture format is the merge pop-up's check.
    if (info[13] != f[13] || info[14] != f[14] || info[15] != f[15] ||
        AMP_system_cmd(0xB0000071, reinterpret_cast<uintptr_t>(ext_of(name)),
                       reinterpret_cast<uintptr_t>(pick_extra.ext)) != 0) {
      pu_show_msg("Abort, media types are mismatched.");
      return;
    }
  }
  for (int i = 0; i < 64; ++i) {
    // Gaps are filled first: with slots 0 and 2 taken, the new name goes into slot 1.
    if (thumb_pick.names[i][0]) continue;
    copy16(thumb_pick.names[i], name);
    ++thumb_pick.count;
    pick_extra.page_flags[k] = 1;
    AMP_gobj_show(THUMB_OBJ_MARK + static_cast<uint32_t>(k));
    break;
  }
  printk("thumb_picked_files = %d", thumb_pick.count);
  AMP_gobj_update();
}

void pu_set_key() {
  printk("HMSG_USER_SET_BUTTON_thumb_pickup");
  if (tab().count <= 0 || !thumb_card_usable()) return;
  // A write-protected card stops the key for every action, because both editing and playlists have
  // to write to it.
  if (sys_status.card_wp) {
    AMP_gobj_set_str(THUMB_OBJ_MSG, STR_CARD_PROTECTED);
    AMP_gobj_show(THUMB_OBJ_MSG);
    // The message is already visible, so counting from 1 makes the first tick hide it.
    pu.blink = 1;
    app_timer_register(TIMER_2HZ, protected_blink);
    return;
  }
  static u16 name[THUMB_NAME_UNITS];
  static uint32_t info[GUI_MEDIA_INFO_WORDS];
  if (AMP_dmf_get_cur_file(tab().vrtype, name, NAME_BYTES) < 0) return;
  if (!edit_movie_playable(name, info)) return;
  const int a = thumb_status.m_action;
  // Actions 0 to 2 work on a single movie, so no picking is needed and the editor opens on the
  // current file.
  if (a >= 0 && a <= 2) {
    pu.rec.switch_op(APP_EDIT);
    return;
  }
  // Whole seconds are compared: 600999 divided by 1000 gives 600 and passes, 601000 gives 601 and
  // is refused. A refused movie does not reach toggle_pick.
  if (a == 3 && info[4] / 1000 > MERGE_LIMIT_S) {
    app_beep(4);
    AMP_gobj_show(OBJ_TOO_LONG);
    AMP_gobj_update();
    app_timer_register(TIMER_1HZ, too_long_off);
    return;
  }
  toggle_pick(name, info);
}

// A merge needs exactly two picks, which the merge pop-up relies on when it reads slots 0 and 1. A
// playlist needs at least one, and playlist_edit_action chooses between new (0) and add (1).
void pu_rec_key() {
  printk("HMSG_USER_RECORD_BUTTON_thumb_pickup");
  printk("sys_status.m_action = %d", thumb_status.m_action);
  printk("thumb_picked_files = %d", thumb_pick.count);
  if (thumb_status.m_action == 3 && thumb_pick.count == 2) {
    printk("in_APP_EDITOR_MERGE");
    pu.rec.switch_op(APP_MERGE);
  } else if (thumb_status.playlist_edit_action != -1 && thumb_pick.count >= 1) {
    if (thumb_status.playlist_edit_action == 0) pu.rec.switch_op(APP_PLIST_NEW);
    else if (thumb_status.playlist_edit_action == 1) pu.rec.switch_op(APP_PLIST_ADD);
  }
}

int pu_on_message(uint32_t msg, uint32_t, uint32_t) {
  if (!(pu.rec.gflags & APP_STARTED)) {
    printk("Thumbnail Movie handles message for other application!");
    return -1;
  }
  // An open message gets each event first. Those it does not consume go on to the switch below.
  if ((pu.rec.gflags & G_MODAL) && (pu.rec.app_flags & PU_MSG) &&
      gui_dialog_on_key(&pu_msg(), msg) == 0)
    return 0;
  // Taken once, before the switch. The key cases return without acting when it is false, while
  // card and system messages are handled regardless.
  const bool go = idle(pu);
  switch (msg) {
    case 0x00000008:
      if (!ready(pu)) {
        pu.rec.gflags |= APP_READY;
        AMP_display_set_mirror(0);
        app_check_special();
        // app_check_special can take APP_READY away again, in which case drawing the page would be
        // wrong, so the flag is tested a second time.
        if (!ready(pu)) return 0;
      }
      app_do_blocked();
      app_set_vout_mode(app_get_vout_mode_720p());
      gui_card_state_msg_show();
      if (thumb_card_usable()) {
        thumb_tabs_set_movie();
        tab().reload = 1;
        thumb_action_check();
        thumb_edit_title();
      }
      AMP_gobj_update();
      return 0;
    case 0x40040006:
    case 0x40040007:
      if (sys_status.card_act > 0) thumb_page_frames_draw();
      // Ends the busy state, after which idle() lets keys through again.
      set_cur_busy(false);
      lock_icon(pu);
      return 0;
    case 0xFFFE0000:
    case 0xFFFE0001:
      if (!go) return 0;
      // With no movies there is nothing to move between, so left and right leave for the browsing
      // application.
      if (tab().count <= 0) {
        pu.rec.switch_op(static_cast<int>(sys_status.browse_app));
        return 0;
      }
      if (thumb_card_usable()) {
        if (msg == 0xFFFE0000) thumb_on_left();
        else thumb_on_right();
      }
      lock_icon(pu);
      return 0;
    case 0xFFFE0002:
      if (!go) return 0;
      if (tab().count > 0 && thumb_card_usable() && tab().pages) thumb_on_down();
      lock_icon(pu);
      return 0;
    case 0xFFFE0003:
      if (!go) return 0;
      if (tab().count > 0 && thumb_card_usable()) up_key();
      lock_icon(pu);
      return 0;
    case 0xFFFE000C:
      if (go) pu_rec_key();
      return 0;
    case 0xFFFE0010:
      if (!go) return 0;
      // Returns to the playlist chapters if the user came from there, and to the browsing
      // application otherwise.
      pu.rec.switch_op(pu.rec.previous == APP_CHAPTERS ? APP_CHAPTERS
                                                       : static_cast<int>(sys_status.browse_app));
      return 0;
    case 0xFFFE0011:
      if (go) pu_set_key();
      return 0;
    case 0x00030001: return usb_cable(pu);
    case 0xF0010001: card_removed(pu); return 0;
    // Only ends the busy state and stays here; 0xF0020004 below also leaves the browser.
    case 0xF0020003: set_cur_busy(false); return 0;
    case 0xF0020004:
      set_cur_busy(false);
      pu.rec.switch_op(static_cast<int>(sys_status.browse_app));
      return 0;
    case 0xF0030500: app_set_vout_mode(app_vout.req); return 0;
    default:
      if (msg >= 0x00120000 && msg <= 0x00120014) return plug(pu, msg);
      return 0;
  }
}

int pu_start() {
  APP_DESC& r = pu.rec;
  printk("thumb_pickup_start");
  r.gflags |= G_FIRST;
  // Done once per run. APP_STARTED is still set on return from a pop-up, so the picks are not
  // emptied then and "No" brings the user back to the same selection.
  if (!(r.gflags & APP_STARTED)) {
    r.gflags |= APP_STARTED;
    pick_list_empty();
    for (uint32_t k = 0; k < THUMB_PER_PAGE; ++k) AMP_gobj_set_bmp(THUMB_OBJ_MARK + k, 99);
    user_pref.set8(PREF_START_MODE, 3);
    AMP_config(STM_THUMB, 0);
  }
  thumb_status.thumb_tab = THUMB_TAB_MOVIE;
  // On the first start the page is not ready and message 8 does the drawing later. This branch
  // serves a return, when that message has already been handled.
  if (ready(pu)) {
    thumb_tab_bar_draw();
    thumb_tab_title(THUMB_TAB_MOVIE);
    thumb_edit_title();
    if (tab().count <= 0) no_files();
    else thumb_select_cur();
  }
  card_checks(pu);
  lock_icon(pu);
  return 0;
}

int pu_stop() {
  AMP_gobj_hide_all();
  // Removing the timers calls their handlers once more, which is what hides a message still on
  // screen.
  app_timer_unregister(TIMER_2HZ, protected_blink);
  app_timer_unregister(TIMER_1HZ, too_long_off);
  // Message flags and playback are reset only when the browser really ends. The picks are left
  // alone, as the pop-up opened next reads them.
  if (!ready(pu)) {
    pu.rec.gflags &= ~G_MODAL;
    pu.rec.app_flags &= ~PU_MSG;
    gui_dialog_hide();
    AMP_play_ctrl(0x130, 0);
  }
  AMP_gobj_update();
  return 0;
}

// ---- 37: playlist chapters ----

enum : uint32_t { CH_ALL_Q = 0x1, CH_ONE_Q = 0x2, CH_MSG = 0x8 };

gui_dialog_t& ch_one_q();
gui_dialog_t& ch_all_q();
gui_dialog_t& ch_msg();

// Shared by the whole chapter browser. The delete and stop paths fetch the current name again
// before using it, so they do not depend on what an earlier call left here.
u16 plist_name[TPLIST_NAME_UNITS];

// The playlist tab 0 points at, opened as tab 4's list.
// False when there is none to open.
bool open_current_playlist() {
  // Steps from the first playlist to the selected one: index 2 takes one AMP_plist_cmd14 and two
  // AMP_plist_cmd16. A negative result ends the walk, and nothing is opened.
  plist_name[0] = 0;
  int32_t rc = AMP_plist_cmd14(reinterpret_cast<uintptr_t>(plist_name));
  for (int32_t i = 0; rc >= 0 && i < thumb_tabs[THUMB_TAB_PLAYLIST].index; ++i)
    rc = AMP_plist_cmd16(reinterpret_cast<uintptr_t>(plist_name));
  if (rc >= 0) rc = AMP_plist_open(plist_name);
  printk("chapters: playlist open %d", rc);
  // The chapter tab is set up even when the open failed, so the tab alone does not show whether
  // there is a list. Callers keep the result in plist_open for that.
  thumb_tabs_set_chapter();
  thumb_status.thumb_tab = THUMB_TAB_CHAPTER;
  thumb_tab_title(THUMB_TAB_CHAPTER);
  thumb_tabs[THUMB_TAB_CHAPTER].reload = 1;
  return rc >= 0;
}

bool plist_open = false;

void restart_tab() {
  // Without an open playlist there are no marks to read.
  if (!plist_open) {
    AMP_gobj_set_str(THUMB_OBJ_MSG, STR_NO_FILES);
    AMP_gobj_show(THUMB_OBJ_MSG);
    return;
  }
  if (!thumb_card_usable()) return;
  thumb_tab_start(THUMB_TAB_CHAPTER);
  // This browser does not use the tab bar: if the start left the selection there, it is moved down
  // into the grid.
  if (thumb_shared.on_bar) {
    thumb_shared.on_bar = 0;
    thumb_on_down();
  }
}

int ch_no() {
  ch.rec.gflags &= ~G_MODAL;
  ch.rec.app_flags &= ~(CH_ONE_Q | CH_ALL_Q);
  return 0;
}

// After marks went: the playlist goes with its last mark.
int after_delete(int32_t rc) {
  // Takes the result of the deletion. On failure G_MODAL stays set, because the failure message
  // directly replaces the question.
  ch.rec.app_flags &= ~(CH_ONE_Q | CH_ALL_Q);
  if (rc < 0) {
    ch.rec.app_flags |= CH_MSG;
    return gui_dialog_show(&ch_msg());
  }
  ch.rec.gflags &= ~G_MODAL;
  if (AMP_plist_cmd2e() < 1) {
    // The name is fetched while the playlist is still open, since closing and removing it both
    // need the path. With no marks left, there is no page to return to either.
    AMP_plist_get_cur_name(plist_name);
    AMP_plist_close(reinterpret_cast<uintptr_t>(plist_name), 0);
    AMP_plist_cmd23(reinterpret_cast<uintptr_t>(plist_name));
    ch.rec.switch_op(static_cast<int>(sys_status.browse_app));
    return 0;
  }
  // Marks remain but their numbering has changed, so the page is read again and not just redrawn.
  thumb_tabs[THUMB_TAB_CHAPTER].reload = 1;
  restart_tab();
  return 0;
}

// Deletes the mark selected in the chapter tab, by its index in the open playlist.
int ch_delete_one() {
  AMP_plist_get_cur_name(plist_name);
  const int32_t index = thumb_tabs[THUMB_TAB_CHAPTER].index;
  return after_delete(AMP_plist_cmd31(reinterpret_cast<uintptr_t>(plist_name),
                                      static_cast<uintptr_t>(index)));
}

// "All" swaps the first question for a second one without leaving the modal state. The selection
// starts on "No" again, so a repeated press does not delete everything.
int ch_delete_all_asked() {
  ch.rec.app_flags = (ch.rec.app_flags & ~CH_ONE_Q) | CH_ALL_Q;
  ch_all_q().sel = 2;
  return gui_dialog_show(&ch_all_q());
}

int ch_delete_all() {
  AMP_plist_get_cur_name(plist_name);
  int32_t rc = 0;
  // Goes from the last mark to the first, so a removal does not shift the ones still to come:
  // three marks go as 2, 1, 0. The first failure stops the loop and is reported.
  for (int32_t i = AMP_plist_cmd2e() - 1; i >= 0 && rc >= 0; --i)
    rc = AMP_plist_cmd31(reinterpret_cast<uintptr_t>(plist_name), static_cast<uintptr_t>(i));
  return after_delete(rc);
}

// Reads the page again because a failed "All" may already have removed some of the marks.
int ch_msg_ok() {
  ch.rec.gflags &= ~G_MODAL;
  ch.rec.app_flags &= ~CH_MSG;
  thumb_tabs[THUMB_TAB_CHAPTER].reload = 1;
  restart_tab();
  return 0;
}

gui_dialog_t& ch_one_q() {
  static gui_dialog_t d{3, "Delete this file?", 0, 2, 2,
                        {{"All", ch_delete_all_asked}, {"Yes", ch_delete_one}, {"No", ch_no}}};
  return d;
}
gui_dialog_t& ch_all_q() {
  static gui_dialog_t d{2, "Delete all files?", 0, 2, 2,
                        {{"Yes", ch_delete_all}, {nullptr, nullptr}, {"No", ch_no}}};
  return d;
}
gui_dialog_t& ch_msg() {
  static gui_dialog_t d{1, "Delete failed!", 0, 2, 2,
                        {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", ch_msg_ok}}};
  return d;
}

void ch_close_dialogs() {
  ch.rec.gflags &= ~G_MODAL;
  ch.rec.app_flags &= ~(CH_ALL_Q | CH_ONE_Q | CH_MSG);
  gui_dialog_hide();
}

int ch_on_message(uint32_t msg, uint32_t, uint32_t) {
  if (!(ch.rec.gflags & APP_STARTED)) {
    printk("Thumbnail Movie handles message for other application!");
    return -1;
  }
  // Without a card a pending question has lost its object, so dialogs are closed before the
  // message could reach one of them.
  if (sys_status.card_act <= 0) ch_close_dialogs();
  if (ch.rec.gflags & G_MODAL) {
    // The failure message comes before the questions, and "All" before the single one, matching
    // the order in which they follow each other.
    gui_dialog_t* d = (ch.rec.app_flags & CH_MSG)     ? &ch_msg()
                      : (ch.rec.app_flags & CH_ALL_Q) ? &ch_all_q()
                      : (ch.rec.app_flags & CH_ONE_Q) ? &ch_one_q()
                                                       : nullptr;
    if (d && gui_dialog_on_key(d, msg) == 0) return 0;
  }
  const bool go = idle(ch);
  THUMB_TAB& t = thumb_tabs[THUMB_TAB_CHAPTER];
  switch (msg) {
    case 0x00000008:
      if (!ready(ch)) {
        ch.rec.gflags |= APP_READY;
        app_check_special();
        if (!ready(ch)) return 0;
      }
      app_do_blocked();
      app_set_vout_mode(app_get_vout_mode_720p());
      // Opened before restart_tab, which reads plist_open to decide between the marks and the "no
      // files" message.
      plist_open = open_current_playlist();
      gui_card_state_msg_show();
      restart_tab();
      AMP_gobj_update();
      return 0;
    case 0x40040006:
    case 0x40040007:
      if (sys_status.card_act > 0) thumb_page_frames_draw();
      set_cur_busy(false);
      return 0;
    case 0x4006000E:
      sys_status.boot_stage = 2;
      gui_status_msg_hide();
      // A card that fails its check cannot serve the pending firmware update or movie recovery, so
      // both requests are dropped.
      if (app_card_check_status() < 0) {
        sys_status.fwupdate_pending = 0;
        sys_status.mvrecover_pending = 0;
      }
      return 0;
    case 0xFFFE0000:
    case 0xFFFE0001:
      if (go && thumb_card_usable()) {
        if (msg == 0xFFFE0000) thumb_on_left();
        else thumb_on_right();
      }
      return 0;
    case 0xFFFE0002:
      if (go && t.count > 0 && thumb_card_usable() && t.pages) thumb_on_down();
      return 0;
    case 0xFFFE0003:
      if (go && t.count > 0 && thumb_card_usable()) up_key();
      return 0;
    case 0xFFFE0011:
      if (go && t.count > 0 && thumb_card_usable()) thumb_open_selected();
      return 0;
    case 0xFFFE0010:
      if (go) ch.rec.switch_op(APP_MENU);
      return 0;
    case 0xFFFE0009:
      if (go) ch.rec.switch_op(static_cast<int>(sys_status.browse_app));
      return 0;
    case 0xFFFE0026:
      // Refuses to ask when nothing is selected, when a child application is open, or when some
      // dialog is already showing.
      if (!go || t.count <= 0 || ch.rec.child || gui_dialog_shown()) return 0;
      ch.rec.gflags |= G_MODAL;
      ch.rec.app_flags |= CH_ONE_Q;
      ch_one_q().sel = 2;
      gui_dialog_show(&ch_one_q());
      return 0;
    case 0x00030001: return usb_cable(ch);
    case 0xF0010001: card_removed(ch); return 0;
    // Both messages leave this browser, whereas the pick-up browser stays on 0xF0020003.
    case 0xF0020003:
    case 0xF0020004:
      set_cur_busy(false);
      ch.rec.switch_op(static_cast<int>(sys_status.browse_app));
      return 0;
    case 0xF0030500: app_set_vout_mode(app_vout.req); return 0;
    default:
      if (msg >= 0x00120000 && msg <= 0x00120014) return plug(ch, msg);
      return 0;
  }
}

int ch_start() {
  APP_DESC& r = ch.rec;
  if (!(r.gflags & G_FIRST)) {
    r.gflags |= G_FIRST;
    thumb_status.thumb_tab = THUMB_TAB_NONE;
    // Cleared so that no earlier edit action carries over; ch_stop also closes the playlist only
    // while this is -1.
    thumb_status.m_action = -1;
  }
  if (!(r.gflags & APP_STARTED)) {
    r.gflags |= APP_STARTED;
    user_pref.set8(PREF_START_MODE, 3);
    thumb_status.playlist_edit_action = -1;
    AMP_config(STM_THUMB, 0);
  }
  if (ready(ch)) {
    // ch_stop closed the playlist when the browser was left, so a return has to open it again
    // before the count can be trusted.
    plist_open = open_current_playlist();
    if (!plist_open || thumb_tabs[THUMB_TAB_CHAPTER].count <= 0) no_files();
    else thumb_select_cur();
  }
  card_checks(ch);
  thumb_edit_title();
  AMP_gobj_update();
  return 0;
}

int ch_stop() {
  AMP_gobj_hide_all();
  // With an action under way the playlist stays open for the application that takes over;
  // otherwise it is closed here without changes.
  if (thumb_status.m_action == -1) {
    AMP_plist_get_cur_name(plist_name);
    AMP_plist_close(reinterpret_cast<uintptr_t>(plist_name), 1);
  }
  // A temporary stop keeps the dialog flags; they are cleared only when APP_READY has gone.
  if (!ready(ch)) {
    ch_close_dialogs();
    AMP_play_ctrl(0x130, 0);
  }
  AMP_gobj_update();
  return 0;
}

}  // namespace

// Clears the picks by assignment instead of through pick_list_empty, so nothing is drawn during
// installation. The descriptors are static because app_table keeps their addresses.
void thumb_pickup_install() {
  pu = {};
  ch = {};
  pick_extra = {};
  thumb_pick = {};
  pu.rec = APP_DESC{APP_PICKUP, 1, 0, 0, 0, 0, 0, pu_on_message, app_switch, pu_start, pu_stop};
  ch.rec = APP_DESC{APP_CHAPTERS, 1, 0, 0, 0, 0, 0, ch_on_message, app_switch, ch_start, ch_stop};
  app_table[APP_PICKUP] = &pu.rec;
  app_table[APP_CHAPTERS] = &ch.rec;
}

// The applications reach each other by number through app_table: 36 opens 40, 50 and 51, and 51
// leads to 37. All of them therefore have to be installed before the first one is entered.
void pick_edit_install() {
  pb_edit_install();
  thumb_pickup_install();
  pick_popups_install();
  carousel_install();
}
