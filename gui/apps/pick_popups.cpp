// The pick-up browser's pop-ups: the merge (40) joins the two picked movies through the movie
// editor behind a busy box; the new playlist (50) and add files (51) put the picked movies in a
// text playlist. Each first checks that the movies go together, asks, acts, and goes back to the
// browser with the picks kept, or on success to the browsing application.
#include <cstring>

#include "appfw/amp_gfx.h"
#include "apps/app_dialog.h"
#include "apps/app_vout.h"
#include "apps/pick_edit.h"
#include "apps/thumb.h"
#include "bootparam.h"
#include "hmi.h"
#include "kernel.h"
#include "mw/editor.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/amp_play_capture.h"
#include "vireo/app_card.h"
#include "vireo/app_edit.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

#include "pick_list.h"

namespace {

// Reads one byte of a media record by its byte offset: offset 117 is the second byte of word 29,
// as 29 * 4 = 116. The offset has to stay inside the record, 144 bytes for 36 words.
uint8_t byte_at(const uint32_t* w, uint32_t off) {
  uint8_t b = 0;
  std::memcpy(&b, reinterpret_cast<const uint8_t*>(w) + off, 1);
  return b;
}
// The frame rate is a double laid over words 6 and 7. It is copied out because a word array need
// not be aligned for a double. Scaling by 1000 and rounding makes it comparable as an integer:
// 29.97 gives 29970 and 30 gives 30000, while noise far below a thousandth disappears.
uint32_t rate_of(const uint32_t* w) {
  double r = 0;
  std::memcpy(&r, w + 6, sizeof r);
  return static_cast<uint32_t>(r * 1000 + 0.5);
}
// Compares what follows the last dot, folding only a to z, so "A.MOV" and "b.mov" match. A name
// without a dot has an empty extension, and two such names match as well.
bool same_ext(const char16_t* a, const char16_t* b) {
  auto ext = [](const char16_t* n) {
    const char16_t* dot = nullptr;
    for (const char16_t* p = n; *p; ++p)
      if (*p == u'.') dot = p;
    return dot ? dot + 1 : u"";
  };
  const char16_t* x = ext(a);
  const char16_t* y = ext(b);
  // Runs until both strings have ended. When one is shorter, its terminator differs from the
  // other's character and the loop returns before either pointer passes its end.
  for (; *x || *y; ++x, ++y) {
    const char16_t cx = (*x >= u'a' && *x <= u'z') ? static_cast<char16_t>(*x - 32) : *x;
    const char16_t cy = (*y >= u'a' && *y <= u'z') ? static_cast<char16_t>(*y - 32) : *y;
    if (cx != cy) return false;
  }
  return true;
}

}  // namespace

// The aspect type is byte 117 of the record, with the scan flag before it and the decoder
// choice after it; the scan type is word 11, followed by the picture structure and the sound's
// type, rate and channels.
int pick_format_check(const uint32_t* a, const char16_t* name_a, const uint32_t* b,
                      const char16_t* name_b, bool other_values) {
  // The picture is judged first, so a pair that differs in picture and sound reports 2. Callers
  // turn that number into the dialog's title: 2 is the resolution message, 3 the media type
  // message.
  if (a[2] != b[2] || byte_at(a, 117) != byte_at(b, 117) || byte_at(a, 116) != byte_at(b, 116) ||
      rate_of(a) != rate_of(b) || a[11] != b[11])
    return 2;
  // The merge stops here, because toggle_pick already compared sound and extension when the second
  // movie was picked. The playlist pop-ups ask for the remaining values too.
  if (!other_values) return 0;
  if (byte_at(a, 118) != byte_at(b, 118)) return 3;
  for (int i = 12; i < 16; ++i)
    if (a[i] != b[i]) return 3;
  return same_ext(name_a, name_b) ? 0 : 3;
}

namespace {

using u16 = char16_t;
constexpr int APP_MERGE = 40, APP_PLIST_NEW = 50, APP_PLIST_ADD = 51, APP_CHAPTERS = 37;
constexpr uint32_t G_FIRST = 0x2, G_MODAL = 0x40;
constexpr uint32_t PREF_TRICK = 0x4D;
constexpr uint32_t NAME_BYTES = THUMB_NAME_UNITS * 2;
// These bits of app_flags name the phase a pop-up is in, and the message handlers choose the
// dialog by them. M_ABORT and P_FAIL share a value without clashing, since each pop-up has its own
// record.
enum : uint32_t { M_QUESTION = 0x002, M_MERGING = 0x004, M_RESULT = 0x008, M_ABORT = 0x800 };
enum : uint32_t { P_QUESTION = 0x001, P_FAIL = 0x800 };

// The descriptor is what app_table points to. `check` holds the last pick_format_check verdict of
// a playlist pop-up (0, 2 or 3); the merge leaves it at 0.
struct popup_t {
  APP_DESC rec;
  int32_t check;
};
popup_t mg, pn, pa;

// info_a is the reference and info_b the movie compared with it. Both are refilled at each start,
// by whichever pop-up is starting.
uint32_t info_a[GUI_MEDIA_INFO_WORDS], info_b[GUI_MEDIA_INFO_WORDS];
// Name of the current file, taken before media information is read from other movies and set again
// afterwards, so that the browser comes back to the same movie.
u16 saved_cur[THUMB_NAME_UNITS];
u16 plist[TPLIST_NAME_UNITS];

bool avi() {
  return bp_exists("vireo", "dcf_avi_aac") || bp_exists("vireo", "dcf_avi_ac3") ||
         bp_exists("vireo", "dcf_avi_adpcm");
}
// Worked out anew on each call from the preference, the tab and the boot parameters. Adding,
// merging and cleaning have to use the same type, so those inputs must not change between them.
uint32_t type() {
  return edit_instance_type(user_pref.u8(PREF_TRICK), thumb_status.thumb_tab == THUMB_TAB_CHAPTER,
                            avi());
}
// A tab number outside the table falls back to the movie tab's entry instead of indexing past the
// end.
uint8_t tab_vrtype() {
  const uint16_t t = thumb_status.thumb_tab;
  return thumb_tabs[t < THUMB_TABS ? t : static_cast<uint16_t>(THUMB_TAB_MOVIE)].vrtype;
}

// Runs before each message is handled. The parent's busy flag would otherwise stay set after the
// pop-up returns, and the browser ignores keys while it is busy.
void parent_not_busy(popup_t& p) {
  if (p.rec.parent > 0 && app_table[p.rec.parent]) app_table[p.rec.parent]->gflags &= ~APP_BUSY;
}
// Without a parent the way back is the pick-up browser, 36. The picks are not touched here, so the
// user finds them still marked.
void to_parent(popup_t& p) { p.rec.switch_op(p.rec.parent > 0 ? p.rec.parent : 36); }

// The timer also calls back for reasons other than a tick, such as its own removal; only ticks may
// advance the box.
void busy_step(int32_t reason) {
  if (reason == APP_TIMER_TICK) gui_busy_box_step();
}

// ---- 40: merge ----

gui_dialog_t& mg_question();
gui_dialog_t& mg_abort();
gui_dialog_t& mg_result();

int mg_merge() {
  // M_MERGING goes up before the editor is started, because mg_on_message hands editor events to
  // mg_result_event only while it is set. G_MODAL stays set from mg_start through to the result
  // dialog.
  mg.rec.app_flags = (mg.rec.app_flags & ~M_QUESTION) | M_MERGING;
  mg.rec.gflags |= APP_BUSY;
  AMP_gobj_hide_layer(0);
  gui_busy_box_start("Processing...", GUI_BUSY_MAX);
  app_timer_register(TIMER_4HZ, busy_step);
  // A merge the editor never started reports nothing: it fails here instead of leaving the busy
  // box up for good.
  if (thumb_status.m_action != 3 || app_edit_merge(type()) < 0) hmi_snd_msg(EDT_EV_FAILED);
  return 0;
}

// Declining takes back the two names mg_start put on the edit list, so that the next start does
// not add its pair to old entries. The picks themselves stay.
int mg_no() {
  AMP_gobj_show_layer(0);
  mg.rec.gflags &= ~G_MODAL;
  mg.rec.app_flags &= ~M_QUESTION;
  app_edit_list_clean(type());
  to_parent(mg);
  return 0;
}

// Leaves as mg_no does, with the edit list cleaned and the picks kept, for a pair that was refused
// before the question could be asked.
int mg_abort_ok() {
  mg.rec.app_flags &= ~M_ABORT;
  mg.rec.gflags &= ~G_MODAL;
  gui_dialog_hide();
  app_edit_list_clean(type());
  to_parent(mg);
  return 0;
}

// OK on the result, after a failed merge as well as a finished one. The action is ended and the
// picks are dropped in both cases, and the way out is the browsing application, not the parent.
int mg_finish() {
  thumb_status.m_action = -1;
  mg.rec.gflags &= ~(APP_BUSY | G_MODAL);
  mg.rec.app_flags &= ~M_RESULT;
  gui_dialog_hide();
  app_do_blocked();
  pick_list_empty();
  app_edit_list_clean(type());
  AMP_gobj_show_layer(0);
  mg.rec.switch_op(static_cast<int>(sys_status.browse_app));
  return 0;
}

// The dialog is a static built on the first call, so its selection survives from one use to the
// next; mg_start therefore sets it again each time.
gui_dialog_t& mg_question() {
  static gui_dialog_t d{2, "Merge these files?", 0, 2, 2,
                        {{"Yes", mg_merge}, {nullptr, nullptr}, {"No", mg_no}}};
  return d;
}
// The title here is only the initial one: mg_start replaces it with the reason it found before
// showing the dialog.
gui_dialog_t& mg_abort() {
  static gui_dialog_t d{1, "Abort, resolution are different.", 0, 2, 2,
                        {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", mg_abort_ok}}};
  return d;
}
gui_dialog_t& mg_result() {
  static gui_dialog_t d{1, "Operation done.", 0, 2, 2,
                        {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", mg_finish}}};
  return d;
}

void mg_result_event(uint32_t event) {
  mg_result().title = edit_result_title(event, mg_result().title);
  // Only for a finished merge in this mode: the current file is opened and captured with the video
  // output off, so the opening is not seen. The play control call and the output's return follow
  // even when the open fails.
  if (bp_exists("thm_mode", "auto") && user_pref.u8(PREF_TRICK) == 0 && event == EDT_EV_DONE) {
    static u16 cur[THUMB_NAME_UNITS];
    AMP_dmf_get_cur_file(2, cur, NAME_BYTES);
    app_vout_disable(1);
    AMP_config(STM_PLAY, 0x90080000);
    if (AMP_play_open(cur, 1) >= 0) {
      dly_tsk(100);
      AMP_play_capture_video(1);
    }
    AMP_play_ctrl(0x130, 0);
    app_vout_enable(1);
  }
  // The phase changes from merging to result before the dialog is shown, so the next key reaches
  // mg_result. With M_MERGING still set, mg_on_message would drop it.
  mg.rec.app_flags = (mg.rec.app_flags & ~M_MERGING) | M_RESULT;
  mg.rec.gflags &= ~APP_BUSY;
  // The timer goes before the box, so no further tick steps a box that has been stopped.
  app_timer_unregister(TIMER_4HZ, busy_step);
  gui_busy_box_stop();
  gui_dialog_show(&mg_result());
}

// Needs both picks in slots 0 and 1. pu_rec_key comes here only with a count of 2, and toggle_pick
// moves a remaining second pick down to slot 0, which guarantees it.
int mg_start() {
  APP_DESC& r = mg.rec;
  r.gflags |= G_FIRST | APP_STARTED | APP_READY;
  const uint8_t vr = tab_vrtype();
  AMP_dmf_get_cur_file(vr, saved_cur, NAME_BYTES);
  AMP_get_media_info(thumb_pick.names[0], info_a);
  AMP_get_media_info(thumb_pick.names[1], info_b);
  AMP_dmf_set_cur_file(vr, saved_cur);
  // A restart with the question still up ends here; going on would put the same two movies on the
  // edit list again.
  if (r.app_flags & M_QUESTION) return 0;
  const uint32_t t = type();
  app_edit_list_add(t, thumb_pick.names[0]);
  app_edit_list_add(t, thumb_pick.names[1]);
  const int verdict = app_edit_cmd15(t);
  const char* abort = nullptr;
  // The picture check outranks the editor's verdict. Only -5 and -6 have a message of their own;
  // with any other verdict the question is asked.
  if (pick_format_check(info_a, thumb_pick.names[0], info_b, thumb_pick.names[1], false) != 0)
    abort = "Abort, resolution are different.";
  else if (verdict == -5) abort = "Abort, GOP structure or format are different.";
  else if (verdict == -6) abort = "Abort, audio bitstreams are mismatched.";
  r.gflags |= G_MODAL;
  if (abort) {
    r.app_flags |= M_ABORT;
    mg_abort().title = abort;
    gui_dialog_show(&mg_abort());
  } else {
    r.app_flags |= M_QUESTION;
    // Slot 2 is "No", so a hasty confirm does not start a merge.
    mg_question().sel = 2;
    gui_dialog_show(&mg_question());
  }
  return 0;
}

// ---- 50 and 51: new playlist, add files ----

gui_dialog_t& pl_question(bool add);
gui_dialog_t& pl_fail(bool add);

popup_t& pl(bool add) { return add ? pa : pn; }

// "Yes" for both pop-ups. The name comes from the current playlist when adding and from
// AMP_plist_cmd22 for a new one; the picks are then added one by one until a result other than 0
// ends the loop.
int pl_act(bool add) {
  popup_t& p = pl(add);
  p.rec.app_flags &= ~P_QUESTION;
  AMP_gobj_hide_layer(0);
  plist[0] = 0;
  const int32_t named = add ? AMP_plist_get_cur_name(plist)
                            : AMP_plist_cmd22(reinterpret_cast<uintptr_t>(plist));
  int32_t rc = named < 0 ? -1 : AMP_plist_open(plist);
  for (int i = 0; i < 64 && rc == 0; ++i) {
    // Unpicking leaves gaps in the 64 slots, so an empty name is skipped and does not mean the end
    // of the list.
    if (!thumb_pick.names[i][0]) continue;
    rc = AMP_plist_cmd30(reinterpret_cast<uintptr_t>(plist), reinterpret_cast<uintptr_t>(plist),
                         reinterpret_cast<uintptr_t>(thumb_pick.names[i]), 0);
  }
  // A missing name (-1), a failed open and a refused movie all end here. Only 3 gets the media
  // type title. G_MODAL is still set from pl_start, and the failure dialog takes over from the
  // question.
  if (rc != 0) {
    p.rec.app_flags |= P_FAIL;
    pl_fail(add).title =
        rc == 3 ? "Abort, media types are mismatched." : "Abort, resolution are different.";
    // The second argument is 1 on this path and after lists opened only for reading; it is 0 once
    // the additions have succeeded.
    AMP_plist_close(reinterpret_cast<uintptr_t>(plist), 1);
    gui_dialog_show(&pl_fail(add));
    return 0;
  }
  AMP_plist_close(reinterpret_cast<uintptr_t>(plist), 0);
  AMP_gobj_show_layer(0);
  p.rec.gflags &= ~(APP_BUSY | G_MODAL);
  // Emptied only on success. The failure path above keeps the picks for the return to the browser.
  pick_list_empty();
  p.rec.switch_op(add ? APP_CHAPTERS : static_cast<int>(sys_status.browse_app));
  return 0;
}
// Button handlers take no argument, so each pop-up has its own thin wrapper that fixes the `add`
// choice.
int pn_yes() { return pl_act(false); }
int pa_yes() { return pl_act(true); }

int pl_no(bool add) {
  popup_t& p = pl(add);
  AMP_gobj_show_layer(0);
  p.rec.gflags &= ~G_MODAL;
  p.rec.app_flags &= ~P_QUESTION;
  to_parent(p);
  return 0;
}
int pn_no() { return pl_no(false); }
int pa_no() { return pl_no(true); }

// Closes the failure message and returns to the parent with the picks untouched, so the user can
// change the selection and try again.
int pl_fail_ok(bool add) {
  popup_t& p = pl(add);
  p.rec.app_flags &= ~P_FAIL;
  p.rec.gflags &= ~G_MODAL;
  gui_dialog_hide();
  AMP_gobj_show_layer(0);
  to_parent(p);
  return 0;
}
int pn_fail_ok() { return pl_fail_ok(false); }
int pa_fail_ok() { return pl_fail_ok(true); }

// One static per pop-up, because the buttons are bound to different handlers.
gui_dialog_t& pl_question(bool add) {
  static gui_dialog_t n{2, "Add files to new playlist?", 0, 2, 2,
                        {{"Yes", pn_yes}, {nullptr, nullptr}, {"No", pn_no}}};
  static gui_dialog_t a{2, "Add files to playlist?", 0, 2, 2,
                        {{"Yes", pa_yes}, {nullptr, nullptr}, {"No", pa_no}}};
  return add ? a : n;
}
gui_dialog_t& pl_fail(bool add) {
  static gui_dialog_t n{1, "Abort, resolution are different.", 0, 2, 2,
                        {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", pn_fail_ok}}};
  static gui_dialog_t a{1, "Abort, resolution are different.", 0, 2, 2,
                        {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", pa_fail_ok}}};
  return add ? a : n;
}

// Finds a reference movie, holds every pick against it, then shows either the question or the
// reason for refusing. The reference is a movie of the current playlist when adding, and the first
// pick for a new playlist.
int pl_start(bool add) {
  popup_t& p = pl(add);
  p.rec.gflags |= G_FIRST | APP_STARTED | APP_READY;
  p.check = 0;
  static u16 ref_name[THUMB_NAME_UNITS];
  bool compare = true;
  const uint8_t vr = tab_vrtype();
  if (!add) AMP_dmf_get_cur_file(vr, saved_cur, NAME_BYTES);
  if (add) {
    uint32_t out = 0;
    AMP_plist_get_cur_name(plist);
    AMP_plist_open(plist);
    const int32_t rc = AMP_plist_cmd1b(reinterpret_cast<uintptr_t>(ref_name), THUMB_NAME_UNITS,
                                       reinterpret_cast<uintptr_t>(&out));
    AMP_plist_close(reinterpret_cast<uintptr_t>(plist), 1);
    // A negative result means the playlist offered no movie to compare with; the check is then
    // skipped and the question follows directly.
    compare = rc >= 0;
  } else {
    ref_name[0] = 0;
    for (const auto& n : thumb_pick.names)
      if (n[0]) {
        std::memcpy(ref_name, n, sizeof ref_name);
        break;
      }
  }
  // For a new playlist the first pick is also compared with itself, which passes. The first
  // mismatch ends the loop: if the third of five picks differs in picture, check is 2 and the last
  // two are not read.
  if (compare && AMP_get_media_info(ref_name, info_a) >= 0) {
    for (const auto& n : thumb_pick.names) {
      if (!n[0]) continue;
      if (AMP_get_media_info(n, info_b) < 0) {
        // A pick whose information cannot be read counts as a media type mismatch.
        p.check = 3;
        break;
      }
      p.check = pick_format_check(info_a, ref_name, info_b, n, true);
      if (p.check) break;
    }
  }
  if (!add) AMP_dmf_set_cur_file(vr, saved_cur);
  p.rec.gflags |= G_MODAL;
  if (p.check == 0) {
    p.rec.app_flags |= P_QUESTION;
    pl_question(add).sel = 2;
    gui_dialog_show(&pl_question(add));
  } else {
    p.rec.app_flags |= P_FAIL;
    pl_fail(add).title = p.check == 2 ? "Abort, resolution are different."
                                      : "Abort, media types are mismatched.";
    gui_dialog_show(&pl_fail(add));
  }
  return 0;
}

// ---- the messages of the three ----

int common_message(popup_t& p, uint32_t msg, bool merge) {
  // Handles what the dialogs did not take. `merge` matters in three places: the merge keeps the
  // picks when the card goes or the application is left, and it stays busy on 0xF0020001 while
  // merging.
  switch (msg) {
    case 0xFFFE0010: p.rec.switch_op(p.rec.previous > 0 ? p.rec.previous : p.rec.parent); return 0;
    case 0xF0010001:
      printk("Illegal operation: Remove card during IO/busy");
      app_card_removed_while_busy();
      p.rec.gflags &= ~APP_BUSY;
      if (!merge) pick_list_empty();
      p.rec.switch_op(static_cast<int>(sys_status.browse_app));
      return 0;
    case 0xF0020001:
      if (merge && (p.rec.app_flags & M_MERGING)) sys_status.mode_changed = 0;
      else p.rec.gflags &= ~APP_BUSY;
      return 0;
    case 0xF0020003:
    case 0xF0020004:
      p.rec.gflags &= ~APP_BUSY;
      if (!merge) pick_list_empty();
      p.rec.switch_op(static_cast<int>(sys_status.browse_app));
      return 0;
    default: break;
  }
  // Plug events belong to the parent, whose handler keeps them pending if it is not ready. The gap
  // from 0x00120002 to 0x00120009 is not forwarded.
  const bool plug = msg == 0x00120000 || msg == 0x00120001 || (msg >= 0x0012000A && msg <= 0x00120014);
  if (plug && p.rec.parent > 0 && app_table[p.rec.parent])
    return app_table[p.rec.parent]->on_message(msg, 0, 0);
  return 0;
}

int mg_on_message(uint32_t msg, uint32_t, uint32_t) {
  if (!(mg.rec.gflags & APP_STARTED)) {
    printk("Video Player handles message for other application!");
    return -1;
  }
  parent_not_busy(mg);
  if (mg.rec.app_flags & M_MERGING) {
    // The upper half of the message identifies an editor event, and the lower half tells which
    // one.
    if ((msg & 0xFFFF0000u) == 0x40090000u) {
      mg_result_event(msg);
      return 0;
    }
    // During a merge only these three messages get past this point. Keys are dropped, so the user
    // cannot leave while the editor is working.
    if (msg != 0xF0020001 && msg != 0xF0010001 && msg != 0xF0020004) return 0;
  } else if (mg.rec.gflags & G_MODAL) {
    gui_dialog_t* d = (mg.rec.app_flags & M_QUESTION) ? &mg_question()
                      : (mg.rec.app_flags & M_RESULT) ? &mg_result()
                                                      : nullptr;
    // A dialog that returns 0 has consumed the message; anything else continues to the common
    // handling.
    if (d && gui_dialog_on_key(d, msg) == 0) return 0;
  }
  if ((mg.rec.app_flags & M_ABORT) && gui_dialog_on_key(&mg_abort(), msg) == 0) return 0;
  return common_message(mg, msg, true);
}

// Question and failure are tried in turn, each only while its flag is set, and the rest goes to
// common_message.
int pl_on_message(bool add, uint32_t msg) {
  popup_t& p = pl(add);
  if (!(p.rec.gflags & APP_STARTED)) {
    printk("Video Player handles message for other application!");
    return -1;
  }
  parent_not_busy(p);
  if ((p.rec.gflags & G_MODAL) && (p.rec.app_flags & P_QUESTION) &&
      gui_dialog_on_key(&pl_question(add), msg) == 0)
    return 0;
  if ((p.rec.app_flags & P_FAIL) && gui_dialog_on_key(&pl_fail(add), msg) == 0) return 0;
  return common_message(p, msg, false);
}
int pn_on_message(uint32_t msg, uint32_t, uint32_t) { return pl_on_message(false, msg); }
int pa_on_message(uint32_t msg, uint32_t, uint32_t) { return pl_on_message(true, msg); }

int mg_start_op() { return mg_start(); }
int pn_start() { return pl_start(false); }
int pa_start() { return pl_start(true); }

int stop_of(popup_t& p, uint32_t dialog_flags, bool merge, bool push) {
  AMP_gobj_hide_all();
  if (push) AMP_gobj_update();
  // With APP_READY still set the stop is temporary, and phase and dialog flags are kept for the
  // next start. Once it is gone the timer, busy box, dialog and flags are all cleared.
  if (!(p.rec.gflags & APP_READY)) {
    p.rec.gflags &= ~G_MODAL;
    p.rec.app_flags &= ~dialog_flags;
    app_timer_unregister(TIMER_4HZ, busy_step);
    gui_busy_box_stop();
    gui_dialog_hide();
    if (merge) AMP_gobj_show_layer(0);
  }
  return 0;
}
// The mask has to name each phase flag the pop-up can set; one left out would survive into its
// next run.
int mg_stop() { return stop_of(mg, M_QUESTION | M_MERGING | M_RESULT | M_ABORT, true, false); }
int pn_stop() { return stop_of(pn, P_QUESTION | P_FAIL, false, true); }
int pa_stop() { return stop_of(pa, P_QUESTION | P_FAIL, false, true); }

}  // namespace

// The records are cleared before they are filled, which also resets `check` and old flags.
// app_table keeps their addresses, so they must be objects that outlive this call.
void pick_popups_install() {
  mg = {};
  pn = {};
  pa = {};
  mg.rec = APP_DESC{APP_MERGE, 2, 0, 0, 0, APP_STOPS_PARENT, 0, mg_on_message, app_switch,
                    mg_start_op, mg_stop};
  pn.rec = APP_DESC{APP_PLIST_NEW, 2, 0, 0, 0, APP_STOPS_PARENT, 0, pn_on_message, app_switch,
                    pn_start, pn_stop};
  pa.rec = APP_DESC{APP_PLIST_ADD, 2, 0, 0, 0, APP_STOPS_PARENT, 0, pa_on_message, app_switch,
                    pa_start, pa_stop};
  app_table[APP_MERGE] = &mg.rec;
  app_table[APP_PLIST_NEW] = &pn.rec;
  app_table[APP_PLIST_ADD] = &pa.rec;
}
