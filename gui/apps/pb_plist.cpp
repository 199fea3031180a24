// The playlist player (application 30): the current text playlist played through the video player
// as one timeline from the chapter mark chosen in the browser, paused there at the start; while
// it plays, the browser's current mark follows the position, so that leaving returns the cursor
// to the mark being played. Deleting removes the mark played; a playlist left without marks is
// removed with it.
#include <cstring>

#include "apps/pb_plist.h"

#include "appfw/amp_gfx.h"
#include "apps/app_menu.h"
#include "apps/app_dialog.h"
#include "apps/thumb.h"
#include "mw/tplist.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/amp_play_capture.h"
#include "vireo/app_card.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

namespace {

using u16 = char16_t;
constexpr int APP_PLIST = 30, APP_MENU = 4;
// The playlist writes paths of up to its own length, longer than a media name.
constexpr uint32_t P = TPLIST_PATH;
// The same player commands as for single movies, with OP_JUMP_ITEM added to start at a given mark.
constexpr uint32_t OP_STOP = 0x130, OP_STEP = 0x12F, OP_FWD = 0x136, OP_BWD = 0x137, OP_PAUSE = 0x138,
                   OP_JUMP_ITEM = 0x142;
constexpr uint32_t OBJ_NAME = 0x3B, STR_NAME = 0x12;
constexpr uint32_t PREF_PLAY_OPTION = 0x5C;
constexpr uint32_t F_DEL_Q = 0x02, G_MODAL = 0x40;

// The state shared by the key handlers, the position tick and the two public functions. Installing
// the application zeroes it.
struct {
  APP_DESC rec;
  u16 path[P];        // the playlist played
  u16 mark_file[P];   // the movie of the mark shown
  u16 start_plist[P]; // where "Play all" and "Repeat all" began
  // Scratch for the path at the current position. It has the size of mark_file because the two are
  // compared whole.
  u16 work[P];
  uint32_t info[GUI_MEDIA_INFO_WORDS];
  uint8_t speed_limit;
  // Counts position ticks, so that the time is drawn on one in four.
  uint32_t ticks;
} pp;

bool ready() { return pp.rec.gflags & APP_READY; }
bool modal() { return pp.rec.gflags & G_MODAL; }
void set_busy(bool on) {
  if (on) pp.rec.gflags |= APP_BUSY;
  else pp.rec.gflags &= ~APP_BUSY;
}
bool playing() { return play_pause_state == 0; }
// The browser's chapter tab, shared on purpose: its index, counted from 0, is the mark to play and
// is moved along by the tick.
THUMB_TAB& chapters() { return thumb_tabs[THUMB_TAB_CHAPTER]; }

// For log lines: units are cut to one byte, and the next call overwrites the static result.
const char* narrow(const u16* s) {
  static char out[P];
  uint32_t i = 0;
  for (; s[i] && i + 1 < P; ++i) out[i] = static_cast<char>(s[i]);
  out[i] = 0;
  return out;
}

// The playlist calls take addresses as plain integers.
uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }

void leave_to(int app) {
  set_busy(false);
  pp.rec.switch_op(app);
}
void leave_to_return() { leave_to(static_cast<int>(sys_status.browse_app)); }

// A movie's short name in camera folders: the three-digit folder number, "-" and the four-digit
// file number.
void show_name(const u16* path) {
  // Zeroed and longer than the eight units written below, so the text stays terminated.
  u16 text[12] = {};
  uint32_t len = 0, slash = 0, dot = 0;
  // Finds the last backslash and the last dot, reading no further than P units.
  for (; path[len] && len < P; ++len) {
    if (path[len] == u'\\') slash = len;
    if (path[len] == u'.') dot = len;
  }
  // The start of the folder that holds the file, just after the backslash before the last one. For
  // C:\DCIM\100MEDIA\ABCD0012.MP4 that is "100MEDIA", and the text becomes "100-0012".
  uint32_t prev = 0;
  for (uint32_t i = 0; i < slash; ++i)
    if (path[i] == u'\\') prev = i + 1;
  uint32_t n = 0;
  // The dot must have four units before it, or dot - 4 would wrap below zero. A path of another
  // shape shows an empty name.
  if (slash > prev && dot >= 4) {
    for (uint32_t i = prev; i < slash && i < prev + 3; ++i) text[n++] = path[i];
    text[n++] = u'-';
    for (uint32_t i = dot - 4; i < dot; ++i) text[n++] = path[i];
  }
  AMP_gobj_set_str_text(0, STR_NAME, text);
  AMP_gobj_set_str(OBJ_NAME, STR_NAME);
  AMP_gobj_show(OBJ_NAME);
  AMP_gobj_update();
}

void speed_icon() {
  gui_play_speed_icon_draw(play_direction, play_pause_state, static_cast<uint32_t>(play_speed));
}

// State, icon and busy change only if the player accepts the command, so a refusal leaves the
// screen telling the truth.
void play_cmd() {
  if (AMP_play_ctrl(play_direction == 2 ? OP_BWD : OP_FWD, static_cast<uint32_t>(play_speed)) >= 0) {
    play_pause_state = 0;
    speed_icon();
    set_busy(true);
  }
}

// Also puts the speed back to 0x100, so whatever resumes after the pause runs at the base speed.
void pause_now() {
  if (AMP_play_ctrl(OP_PAUSE, 0) >= 0) {
    play_pause_state = 1;
    play_speed = 0x100;
    speed_icon();
    set_busy(false);
  }
}

// The position tick: the browser's mark follows the position, the movie's name its file.
void tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  // A negative answer is taken as position 0.
  const int32_t ms = AMP_play_get_state();
  const uint32_t pos = ms > 0 ? static_cast<uint32_t>(ms) : 0;
  // Cleared because the comparison below covers the whole buffer: the tail of a longer earlier
  // path would look like a change of file.
  std::memset(pp.work, 0, sizeof pp.work);
  const int32_t mark = AMP_play_mark_at_pos(pos, pp.work);
  // The player counts marks from 1 and the browser from 0, so mark 3 is index 2. An answer of 0 or
  // less leaves the cursor where it was.
  if (mark > 0) chapters().index = mark - 1;
  play_pos_s = pos / 1000;
  // The tick runs four times a second and the time shows whole seconds, so one drawing in four
  // ticks is enough.
  if ((pp.ticks++ & 3) == 0) gui_play_time_draw(static_cast<int32_t>(play_pos_s));
  // The name is drawn again when the movie changes, not at each mark: neighbouring marks may lie
  // in the same file.
  if (mark > 0 && std::memcmp(pp.work, pp.mark_file, sizeof pp.work) != 0) {
    printk("\n\nChange file\n\n");
    std::memcpy(pp.mark_file, pp.work, sizeof pp.work);
    show_name(pp.mark_file);
  }
}

int delete_yes();
int delete_no();

gui_dialog_t& del_q() {
  static gui_dialog_t d{2, "Delete this file?", 0, 2, 2,
                        {{"Yes", delete_yes}, {nullptr, nullptr}, {"No", delete_no}}};
  return d;
}

// The modal bits are cleared inside pb_plist_delete_mark, not here.
int delete_yes() { return pb_plist_delete_mark() < 0 ? -1 : 0; }

int delete_no() {
  pp.rec.gflags &= ~G_MODAL;
  pp.rec.app_flags &= ~F_DEL_Q;
  if (pp.rec.app_flags & 0x100) {  // it was playing when asked
    pp.rec.app_flags &= ~0x100u;
    play_cmd();
  }
  return 0;
}

void delete_key() {
  if (!ready() || modal() || pp.rec.child) return;
  if (sys_status.card_wp) {
    gui_status_msg_show(3, 1);  // "Card Protected" blinks
    return;
  }
  // A mark from an earlier question is dropped first, or "No" could start a playlist that was
  // paused this time.
  pp.rec.app_flags &= ~0x100u;
  if (playing()) {
    pp.rec.app_flags |= 0x100;
    pause_now();
  }
  pp.rec.gflags |= G_MODAL;
  pp.rec.app_flags |= F_DEL_Q;
  // The cursor starts on "No", the last of the three slots.
  del_q().sel = 2;
  gui_dialog_show(&del_q());
}

// The shown picture into a new picture file; a playing playlist is paused for it and goes on.
void snapshot() {
  if (!ready() || modal()) return;
  if (sys_status.card_wp) {
    gui_status_msg_show(7, 1);  // "Card Protected" blinks
    return;
  }
  // The free space is in kilobytes, so the limit is 10 MB.
  if (app_card_get_cur_freespace() < 10 * 1024) {
    app_beep(4);
    gui_status_msg_show(8, 1);  // "Card Full" blinks
    return;
  }
  // Remembered before pause_now, which makes playing() false.
  const bool was_playing = playing();
  if (was_playing) pause_now();
  const int32_t rc = AMP_play_capture_video(0);
  printk("pb_plist: snapshot %s", rc < 0 ? "failed" : "written");
  if (was_playing) play_cmd();
}

// The next or previous playlist by the play option at the end, or the way back.
void end_of_playlist() {
  // Stopped first, so that no late tick moves the browser's mark after the end.
  app_timer_unregister(TIMER_4HZ, tick);
  if (AMP_play_ctrl(OP_STOP, 1) >= 0) set_busy(false);
  const bool back = play_direction == 2;
  // Replaces pp.path by the neighbouring playlist in the playing direction.
  auto next = [&] {
    if (back) AMP_plist_get_prev(U(pp.path));
    else AMP_plist_cmd16(U(pp.path));
  };
  switch (user_pref.u8(PREF_PLAY_OPTION)) {
    case 1:
      next();
      // The round is complete. One step the other way returns to the playlist that has just ended,
      // and that one is handed back before leaving for the browser.
      if (std::memcmp(pp.path, pp.start_plist, sizeof pp.path) == 0) {
        if (back) AMP_plist_cmd16(U(pp.path));
        else AMP_plist_get_prev(U(pp.path));
        AMP_plist_cmd13(U(pp.path));
        leave_to_return();
        return;
      }
      // Mode 2 keeps on playing: the stop above doesn't touch play_pause_state, so pb_plist_play
      // still finds it at "playing".
      pb_plist_play(2);
      return;
    case 2: pb_plist_play(2); return;
    case 3:
      next();
      pb_plist_play(2);
      return;
    default: leave_to_return(); return;
  }
}

int on_message(uint32_t msg, uint32_t, uint32_t) {
  if (!(pp.rec.gflags & APP_STARTED)) {
    printk("Video Player handles message for other application!");
    return -1;
  }
  // While the question is open its dialog sees the message first; one it doesn't take goes on to
  // the switch, where the play keys check modal() themselves.
  if (modal() && (pp.rec.app_flags & F_DEL_Q) && gui_dialog_on_key(&del_q(), msg) == 0) return 0;
  switch (msg) {
    case 7:
      if (ready()) return 0;
      pp.rec.gflags |= APP_READY;
      thumb_status.mirror_auto_on = 1;
      AMP_display_set_mirror(0);
      AMP_plist_get_cur_name(pp.path);
      // Remembers where the round began, for the comparison in end_of_playlist.
      std::memcpy(pp.start_plist, pp.path, sizeof pp.path);
      set_busy(true);
      // Mode 1 opens the playlist paused at the browser's mark.
      pb_plist_play(1);
      return 0;
    case 0xFFFE0000:
    case 0xFFFE0001:
      // The speed keys work only while playing; halving and doubling start from 0x100 and are
      // clamped below.
      if (!ready() || modal() || !playing()) return 0;
      play_speed = msg == 0xFFFE0000 ? play_speed / 2 : play_speed * 2;
      if (play_speed < 4) play_speed = 4;
      if (play_speed > (pp.speed_limit ? 0x4000 : 0x400)) play_speed = pp.speed_limit ? 0x4000 : 0x400;
      play_cmd();
      return 0;
    case 0xFFFE0002:
      if (!ready() || modal()) return 0;
      play_direction = play_direction == 2 ? 1 : 2;
      play_speed = 0x100;
      play_cmd();
      return 0;
    case 0xFFFE0003:
      if (!ready() || modal()) return 0;
      if (playing()) {
        pause_now();
        // The pause has cleared busy, so work held back by it can run now.
        app_do_blocked();
      } else {
        AMP_play_ctrl(OP_STEP, play_direction == 1 ? 0 : 1);
        set_busy(false);
      }
      return 0;
    case 0xFFFE0010:
      if (ready() && !modal()) pp.rec.switch_op(APP_MENU);
      return 0;
    case 0xFFFE0011:
      if (!ready() || modal()) return 0;
      // During normal playing the key leaves the player. When paused, or at another speed, it
      // returns to normal playing instead.
      if (playing() && play_speed == 0x100) {
        leave_to(pp.rec.previous > 0 ? pp.rec.previous : static_cast<int>(sys_status.browse_app));
      } else {
        play_speed = 0x100;
        play_cmd();
      }
      return 0;
    case 0xFFFE000E: snapshot(); return 0;
    case 0xFFFE001C: app_osd_mode_cycle(); return 0;
    case 0xFFFE0026: delete_key(); return 0;
    case 0x40040001:
      if (ready()) end_of_playlist();
      return 0;
    // The player's messages switch the position tick on here and off in the next case, so it runs
    // with the timeline.
    case 0x40040003: app_timer_register(TIMER_4HZ, tick); return 0;
    case 0x40040004: app_timer_unregister(TIMER_4HZ, tick); return 0;
    case 0x4004000D:
      app_timer_unregister(TIMER_4HZ, tick);
      leave_to_return();
      return 0;
    case 0x4006000E:
      sys_status.boot_stage = 2;
      gui_status_msg_hide();
      return 0;
    case 0xF0010001:
      printk("Illegal operation: Remove card during IO/busy");
      AMP_play_ctrl(OP_STOP, 0);
      app_card_removed_while_busy();
      leave_to_return();
      return 0;
    case 0xF0020001:
      // Ignored while nothing is being played or opened, since busy is clear then.
      if (pp.rec.gflags & APP_BUSY) leave_to_return();
      return 0;
    case 0xF0020003:
    case 0xF0020004: leave_to_return(); return 0;
    default:
      if (msg >= 0x00120000 && msg <= 0x00120014 && ready()) thumb_plug_event(msg);
      return 0;
  }
}

int start() {
  APP_DESC& r = pp.rec;
  r.gflags |= 0x2;
  if (!(r.gflags & APP_STARTED)) {
    r.gflags |= APP_STARTED;
    thumb_status.in_playback = 1;
    AMP_config(STM_PLAY, STM_VIDEO_PLYR);
    menu_tabs_enable(1u << MENU_TAB_PLAYBACK | 1u << MENU_TAB_SETUP | 1u << MENU_TAB_ENCODER);
    play_direction = 0;
    std::memset(pp.mark_file, 0, sizeof pp.mark_file);
    AMP_plist_get_cur_name(pp.path);
    AMP_plist_cmd14(U(pp.work));
    AMP_plist_cmd13(U(pp.path));
  } else if (pp.mark_file[0]) {
    // The name was hidden with the other objects by stop(), so a later start draws it again.
    show_name(pp.mark_file);
  }
  AMP_gobj_update();
  return 0;
}

int stop() {
  app_timer_unregister(TIMER_4HZ, tick);
  AMP_gobj_hide_all();
  AMP_gobj_update();
  // When only switched away from for a while, APP_READY is still set and the player keeps its open
  // playlist.
  if (!ready()) {
    thumb_status.in_playback = 0;
    AMP_play_ctrl(OP_STOP, 0);
  }
  return 0;
}

}  // namespace

// Mode 1 ends paused at the chosen mark; mode 2 plays on if the state says playing. A failure on
// the way goes through one exit, which clears busy, leaves the player and returns -1.
int pb_plist_play(int mode) {
  printk("Start playing %s", narrow(pp.path));
  auto fail = [] {
    set_busy(false);
    const uint8_t option = user_pref.u8(PREF_PLAY_OPTION);
    // Options 1 and 3 move from playlist to playlist, and there the failed one is closed before
    // leaving.
    if (option == 1 || option == 3) AMP_plist_close(U(pp.path), 0);
    leave_to(pp.rec.previous > 0 ? pp.rec.previous : static_cast<int>(sys_status.browse_app));
    return -1;
  };
  uint32_t mark = 0;
  if (AMP_plist_open(pp.path) < 0) return fail();
  // The browser's mark is the playlist's current one (the opening starts it at the first).
  if (chapters().index > 0) AMP_plist_set_cur_mark(static_cast<uintptr_t>(chapters().index));
  // Zeroed for the same reason as the work buffer in tick: the two are compared over their full
  // length.
  std::memset(pp.mark_file, 0, sizeof pp.mark_file);
  if (AMP_plist_get_cur_mark(U(pp.mark_file), P, U(&mark)) < 0) return fail();
  show_name(pp.mark_file);
  if (AMP_get_media_info(pp.mark_file, pp.info) < 0) return fail();
  play_total_s = pp.info[4] / 1000;
  pp.speed_limit = 0;
  // A browser index below zero counts as the first item.
  const int32_t item = chapters().index > 0 ? chapters().index : 0;
  // Taken before the open and the pause below, which sets the state to paused.
  const bool was_playing = mode == 2 && playing();
  // Covers the open: busy is cleared again on failure and after the pause, and stays set when the
  // playlist plays on.
  set_busy(true);
  if (AMP_play_open(pp.path, 3) < 0) return fail();
  // Player and playlist are placed separately: the mark was set in the playlist above, and this
  // moves the opened timeline to the same item.
  AMP_play_ctrl(OP_JUMP_ITEM, static_cast<uint32_t>(item));
  if (mode == 2 && was_playing) {
    play_cmd();
    return 0;
  }
  AMP_play_ctrl(OP_PAUSE, 0);
  play_direction = 1;
  play_pause_state = 1;
  play_speed = 0x100;
  speed_icon();
  play_pos_s = 0;
  gui_play_time_draw(0);
  set_busy(false);
  return 0;
}

int pb_plist_delete_mark() {
  const int32_t ms = AMP_play_get_state();
  // The mark is found on the open timeline, before the stop closes it.
  const int32_t mark = AMP_play_mark_at_pos(ms > 0 ? static_cast<uint32_t>(ms) : 0, pp.work);
  // The player lets go of the playlist before it is changed.
  if (AMP_play_ctrl(OP_STOP, 0) >= 0) set_busy(false);
  pp.rec.app_flags &= ~F_DEL_Q;
  // The mark under the position wins over the browser's cursor; if none is found, the cursor's
  // mark is the one removed.
  if (mark > 0) chapters().index = mark - 1;
  // Opened again for the edit, changed, counted and then closed, so that the play below starts
  // from the changed list.
  AMP_plist_open(pp.path);
  AMP_plist_cmd31(U(pp.path), static_cast<uintptr_t>(chapters().index));
  pp.rec.gflags &= ~G_MODAL;
  const int32_t left = AMP_plist_cmd2e();
  chapters().count = left > 0 ? left : 0;
  AMP_plist_close(U(pp.path), 0);
  // No mark is left, or the count failed: the playlist goes too and the browser comes back, since
  // there is nothing to open.
  if (left <= 0) {
    set_busy(false);
    AMP_plist_cmd23(U(pp.path));
    leave_to_return();
    return 0;
  }
  // After the last mark is removed the index would point past the end: of three marks, removing
  // index 2 leaves two, and the cursor moves to index 1.
  if (chapters().index >= left) chapters().index = left - 1;
  // The shortened playlist opens paused at the mark that took the deleted one's place.
  pb_plist_play(1);
  return left;
}

void pb_plist_install() {
  pp = {};
  // pp is static, so the pointer put into the table below stays valid after the call.
  pp.rec = APP_DESC{APP_PLIST, 1, 0, 0, 0, 0, 0, on_message, app_switch, start, stop};
  app_table[APP_PLIST] = &pp.rec;
}
