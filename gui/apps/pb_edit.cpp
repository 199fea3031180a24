// The movie edit application (39): the chosen movie plays as in the video player; REC marks the
// edit's points (A and B for a crop or a partial delete, one point for a divide), the edit bar
// shows them, a question confirms, and the movie editor carries the edit out in its own task
// behind a busy box; its result event names the notice. With automatic thumbnails the edited
// movie's thumbnail is captured again from its new first picture.
#include <cstdio>
#include <cstring>

#include "appfw/amp_gfx.h"
#include "apps/app_dialog.h"
#include "apps/app_enc.h"
#include "apps/app_vout.h"
#include "apps/pick_edit.h"
#include "apps/thumb.h"
#include "bootparam.h"
#include "hmi.h"
#include "kernel.h"
#include "mw/editor.h"
#include "mw/mw.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/amp_play_capture.h"
#include "vireo/app_card.h"
#include "vireo/app_edit.h"
#include "vireo/app_pref.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

#include "pick_list.h"

// A nonzero preference decides before the container does, and the chapters tab decides before
// `avi`. With the preference 0, an AVI set-up gives 5 on the movie tab but 2 on the chapters tab.
uint32_t edit_instance_type(uint8_t pref_4d, bool chapters_tab, bool avi) {
  if (pref_4d != 0) return chapters_tab ? 3 : 1;
  if (chapters_tab) return 2;
  return avi ? 5 : 0;
}

// Turns an editor event into the notice's title. An event outside the list returns `kept`, so the
// caller's present title stays instead of becoming null.
const char* edit_result_title(uint32_t event, const char* kept) {
  switch (event) {
    case EDT_EV_DONE: return "Operation done.";
    case EDT_EV_FAILED:
    case EDT_EV_VIDEO_DIFFERS:
    case EDT_EV_AUDIO_DIFFERS: return "Operation fail.";
    case EDT_EV_LIST_FULL: return "Operation fail. List full.";
    case EDT_EV_NO_SPACE: return "Operation fail. Disk full.";
    case EDT_EV_CANNOT_EDIT: return "Operation fail. Unknown format.";
    case EDT_EV_BAD_MARKS: return "Operation fail. Illegal interval.";
    default: return kept;
  }
}

namespace {

using u16 = char16_t;
constexpr uint32_t VR_VIDEO = 2;
constexpr uint32_t NAME_BYTES = THUMB_NAME_UNITS * 2;
constexpr int APP_EDIT = 39, APP_PICKUP = 36, APP_CHAPTERS = 37;
// F_A_MARKED and F_B_MARKED are one-shot requests: `mark_key` sets them and the next `bar_step`
// draws the mark and clears them. They do not tell whether a point exists; `mark_state` does.
enum : uint32_t { F_CONFIRM = 0x02, F_EDITING = 0x04, F_A_MARKED = 0x08, F_B_MARKED = 0x10,
                  F_NOTICE = 0x20, F_BAR = 0x40, F_END = 0x80 };
constexpr uint32_t G_FIRST = 0x2, G_MODAL = 0x40;
constexpr uint32_t OP_STEP = 0x12F, OP_STOP = 0x130, OP_FWD = 0x136, OP_BWD = 0x137,
                   OP_PAUSE = 0x138;
constexpr uint32_t OBJ_TIME = 6, OBJ_PROTECT = 424;
constexpr uint32_t PREF_TRICK = 0x4D;
// The order matters, because `start` compares with >= to decide which marks to redraw. A crop or
// partial delete goes through all four states; a divide goes from MARK_A straight to MARK_CONFIRM.
enum : int32_t { MARK_A = 0, MARK_B = 1, MARK_CONFIRM = 2, MARK_EXECUTE = 3 };

struct edit_mark_t {
  int32_t mark_state;
  int32_t point_a_ms, point_b_ms;
  // While set, each bar step draws the interval from A to the moving play position; it ends when B
  // is drawn.
  int32_t b_pending;
  // Zero limits the speed to 0x400 (4x), nonzero to 0x4000 (64x).
  int32_t speed_limit_mode;
};

struct {
  APP_DESC rec;
  edit_mark_t mark;
  // The item taken once when the application becomes ready, and the one that is played. `cur_file`
  // is read again by `start` and `execute`, and is the name handed to the editor.
  u16 edit_item[THUMB_NAME_UNITS];
  u16 cur_file[THUMB_NAME_UNITS];
  uint32_t info[GUI_MEDIA_INFO_WORDS];
  uint32_t result;  // the last editor event
} pe;

edit_mark_t& edit_mark = pe.mark;

gui_dialog_t& confirm();
gui_dialog_t& notice();

bool ready() { return pe.rec.gflags & APP_READY; }
bool modal() { return pe.rec.gflags & G_MODAL; }
bool playing() { return play_pause_state == 0; }
void set_busy(bool on) {
  if (on) pe.rec.gflags |= APP_BUSY;
  else pe.rec.gflags &= ~APP_BUSY;
}
bool chapters() { return thumb_status.thumb_tab == THUMB_TAB_CHAPTER; }
bool avi() {
  return bp_exists("vireo", "dcf_avi_aac") || bp_exists("vireo", "dcf_avi_ac3") ||
         bp_exists("vireo", "dcf_avi_adpcm");
}
// Worked out anew at each use. The points, the file list and the edit command must reach the same
// editor instance, so neither the preference nor the tab may change between the first mark and the
// list's cleaning.
uint32_t type() { return edit_instance_type(user_pref.u8(PREF_TRICK), chapters(), avi()); }
int32_t speed_max() { return edit_mark.speed_limit_mode ? 0x4000 : 0x400; }

void speed_icon() {
  gui_play_speed_icon_draw(play_direction, play_pause_state, static_cast<uint32_t>(play_speed));
}

// Pausing also puts the speed back to 1x (0x100), so a later step or play does not inherit a fast
// or slow rate.
void pause_here() {
  AMP_play_ctrl(OP_PAUSE, 0);
  play_pause_state = 1;
  play_speed = 0x100;
  speed_icon();
  AMP_gobj_update();
}

void play(int direction, int32_t speed) {
  play_direction = direction;
  play_speed = speed;
  // The state becomes playing only when the player accepts the command; after a refusal
  // `playing()` keeps its former answer.
  if (AMP_play_ctrl(direction == 2 ? OP_BWD : OP_FWD, static_cast<uint32_t>(speed)) >= 0)
    play_pause_state = 0;
  speed_icon();
  AMP_gobj_update();
}

void refresh_time() {
  // A negative answer from the player is shown as second 0 rather than being converted to a huge
  // unsigned time.
  const int32_t ms = AMP_play_get_state();
  play_pos_s = ms > 0 ? static_cast<uint32_t>(ms) / 1000 : 0;
  gui_play_time_draw(static_cast<int32_t>(play_pos_s));
}

// Drops the part below a second, so 5999 ms gives 5, and takes a negative time as 0.
uint32_t sec(int32_t ms) { return ms > 0 ? static_cast<uint32_t>(ms) / 1000 : 0; }

// The interval between two points in either order; nothing while they share a second.
void range(uint32_t p, uint32_t q) {
  if (p == q) return;
  // The smaller second goes first because a movie played backward can put B before A: A at 12 and
  // B at 5 is drawn from 5 to 12.
  gui_edit_range_draw(p < q ? p : q, p < q ? q : p, play_total_s);
}

// One step of the edit bar: the moving mark, then the marks just made.
void bar_step() {
  gui_edit_knob_draw(play_pos_s, play_total_s);
  if (pe.rec.app_flags & F_A_MARKED) {
    pe.rec.app_flags &= ~F_A_MARKED;
    gui_edit_mark_draw(0, sec(edit_mark.point_a_ms), play_total_s);
    // Only a crop (0) or a partial delete (1) has a second point to wait for; a divide shows its
    // single mark without a growing interval.
    if (thumb_status.m_action == 0 || thumb_status.m_action == 1) edit_mark.b_pending = 1;
  }
  if (edit_mark.b_pending)
    range(sec(edit_mark.point_a_ms), play_pos_s);
  if (pe.rec.app_flags & F_B_MARKED) {
    pe.rec.app_flags &= ~F_B_MARKED;
    // The final interval replaces the moving one. With A at 5200 ms and B at 9800 ms it runs from
    // second 5 to 9, and clearing `b_pending` keeps later steps from stretching it.
    range(sec(edit_mark.point_a_ms), sec(edit_mark.point_b_ms));
    gui_edit_mark_draw(1, sec(edit_mark.point_b_ms), play_total_s);
    edit_mark.b_pending = 0;
  }
  AMP_gobj_update();
}

void bar_tick(int32_t reason) {
  if (reason == APP_TIMER_REMOVED) return;
  // With a child application open the position is not read or drawn, but the bar still moves on
  // with the last known second.
  if (!pe.rec.child) refresh_time();
  bar_step();
}

void busy_step(int32_t reason) {
  if (reason == APP_TIMER_TICK) gui_busy_box_step();
}

void protect_icon() {
  uint32_t mode = 0;
  // Bit 0 of the file mode is the protection; a failed read hides the icon just as a clear bit
  // does.
  if (AMP_dmf_get_file_mode(VR_VIDEO, pe.cur_file, &mode) >= 0 && (mode & 1))
    AMP_gobj_show(OBJ_PROTECT);
  else AMP_gobj_hide(OBJ_PROTECT);
}

// The item: the current chapter mark on the chapters tab, else the current movie.
void current_item(u16* out) {
  // Emptied first, so that a call which writes nothing leaves an empty name. The last unit is
  // forced to zero at the end for a name filling the buffer.
  out[0] = 0;
  if (chapters()) {
    uint32_t mark = 0;
    AMP_plist_get_cur_mark(reinterpret_cast<uintptr_t>(out), THUMB_NAME_UNITS,
                           reinterpret_cast<uintptr_t>(&mark));
  } else {
    AMP_dmf_get_cur_file(VR_VIDEO, out, NAME_BYTES);
  }
  out[THUMB_NAME_UNITS - 1] = 0;
}

// Opens the item paused on its first picture ("Start playing %s").
int play_item() {
  char name8[THUMB_NAME_UNITS];
  // The narrowing to 8 bits serves the log line only; the movie is opened by its 16-bit name.
  for (uint32_t i = 0; i < THUMB_NAME_UNITS; ++i) name8[i] = static_cast<char>(pe.edit_item[i]);
  name8[THUMB_NAME_UNITS - 1] = 0;
  printk("Start playing %s", name8);
  if (AMP_get_media_info(pe.edit_item, pe.info) < 0) return -1;
  double fps = 0;
  // The frame rate is a double starting at word 6 of a 32-bit array, so it is copied out bytewise
  // instead of being read through a cast pointer.
  std::memcpy(&fps, pe.info + 6, sizeof fps);
  uint8_t aspect = 0;
  std::memcpy(&aspect, reinterpret_cast<const uint8_t*>(pe.info) + 117, 1);
  app_set_lcd_window_by_aspect(aspect);
  // Adding 0.5 rounds the rate to the nearest whole number, so 29.97 is passed as 30.
  const uint8_t vmode =
      app_get_play_vout_mode(pe.info[2], pe.info[11] == 0, static_cast<uint32_t>(fps + 0.5));
  if (vmode != app_vout.mode) app_set_vout_mode(vmode);
  edit_mark.speed_limit_mode = 0;
  play_total_s = pe.info[4] / 1000;
  gui_media_info_draw(static_cast<int32_t>(play_total_s));
  if (AMP_play_open(pe.edit_item, 1) < 0) return -1;
  play_direction = 1;
  // The state is set to paused to match the open, so the first press of the pause key steps one
  // picture instead of pausing.
  play_pause_state = 1;
  play_speed = 0x100;
  play_pos_s = 0;
  speed_icon();
  gui_play_time_draw(0);
  pb_video_gui(1);
  AMP_gobj_update();
  return 0;
}

// ---- marking ----

void mark_key() {
  switch (edit_mark.mark_state) {
    case MARK_A: {
      printk("MARK_POINT_A");
      const int a = thumb_status.m_action;
      // The question is worded now, while the action is being checked, and shown only at
      // MARK_CONFIRM. For any other action the state stays at MARK_A and nothing is marked.
      if (a == 0) confirm().title = "Crop this file?";
      else if (a == 1) confirm().title = "Partial delete this file?";
      else if (a == 2) confirm().title = "Divide this file?";
      else return;
      edit_mark.mark_state = a == 2 ? MARK_CONFIRM : MARK_B;
      // A divide needs no further point, so playback halts before the position is read; a crop or
      // partial delete plays on towards B.
      if (a == 2) pause_here();
      edit_mark.point_a_ms = AMP_play_get_state();
      app_edit_set_param7(type(), static_cast<uint32_t>(edit_mark.point_a_ms));
      pe.rec.app_flags |= F_A_MARKED;
      printk("point_a_time=%d", edit_mark.point_a_ms);
      return;
    }
    case MARK_B: {
      printk("MARK_POINT_B");
      const int32_t b = AMP_play_get_state();
      // An empty interval is refused with a beep. The state stays at MARK_B, so the key can be
      // pressed again at another position.
      if (b == edit_mark.point_a_ms) {
        app_beep(4);
        return;
      }
      edit_mark.point_b_ms = b;
      edit_mark.mark_state = MARK_CONFIRM;
      app_edit_set_param8(type(), static_cast<uint32_t>(b));
      pe.rec.app_flags |= F_B_MARKED;
      printk("point_b_time=%d", b);
      pause_here();
      return;
    }
    case MARK_CONFIRM:
      printk("MARK_CONFIRM");
      if (playing()) pause_here();
      // From here `on_message` offers each key to the dialog first. The flag stays set through the
      // edit, so that the result notice gets the keys as well.
      pe.rec.gflags |= G_MODAL;
      pe.rec.app_flags |= F_CONFIRM;
      // Entry 2 is "No", so the edit starts only after the selection has been moved to "Yes".
      confirm().sel = 2;
      AMP_gobj_hide_layer(0);
      gui_dialog_show(&confirm());
      return;
    default: printk("MARK_EXECUTE"); return;
  }
}

// ---- the edit ----

void capture_thumb(const u16* path) {
  AMP_config(STM_PLAY, 0x90080000);
  if (AMP_play_open(path, 1) >= 0) {
    dly_tsk(100);
    AMP_play_capture_video(1);
  }
  // The stop is sent even when the open failed. The waits block the application task, about 200
  // delay units for a capture that succeeds.
  AMP_play_ctrl(OP_STOP, 0);
  dly_tsk(100);
}

int execute() {
  // The bar's timer goes first, so that no tick draws the bar over the busy box or asks the
  // stopped player for its time.
  app_timer_unregister(TIMER_1HZ, bar_tick);
  AMP_play_ctrl(OP_STOP, 1);
  // F_EDITING makes `on_message` drop nearly everything until the editor reports; `result` or
  // `stop` clears it.
  pe.rec.app_flags = (pe.rec.app_flags & ~(F_CONFIRM | F_NOTICE | F_BAR)) | F_EDITING;
  edit_mark.mark_state = MARK_EXECUTE;
  AMP_gobj_hide_layer(0);
  gui_busy_box_start("Processing...", GUI_BUSY_MAX);
  app_timer_register(TIMER_4HZ, busy_step);
  const uint32_t t = type();
  current_item(pe.cur_file);
  app_edit_list_add(t, pe.cur_file);
  int rc = 0;
  switch (thumb_status.m_action) {
    case 0: rc = app_edit_cmd(t); break;
    case 1: rc = app_edit_cmd29(t); break;
    case 2:
      if (chapters()) {
        const uint32_t rec[4] = {1, 0xFFFF, 0, 0};
        // The mark record has to reach the editor instance before the divide command that follows.
        AMP_editor_cmd(EDT_SET_MARK_INFO, static_cast<uintptr_t>(app_edit_instance(t)),
                       reinterpret_cast<uintptr_t>(rec));
      }
      rc = app_edit_send(t, EDT_DIVIDE, 0, 0);
      break;
    default: rc = -1; break;
  }
  // An edit the editor never started reports nothing: it fails here instead of leaving the busy
  // box up for good.
  if (rc < 0) hmi_snd_msg(EDT_EV_FAILED);
  return 0;
}

void result(uint32_t event) {
  notice().title = edit_result_title(event, notice().title);
  app_timer_unregister(TIMER_4HZ, busy_step);
  // Thumbnails are renewed only after a successful edit, with the boot parameter present and the
  // preference at 0.
  if (bp_exists("thm_mode", "auto") && user_pref.u8(PREF_TRICK) == 0 && event == EDT_EV_DONE) {
    app_vout_disable(1);
    if (thumb_status.m_action == 2) capture_thumb(pe.edit_item);
    capture_thumb(pe.cur_file);
    app_vout_enable(1);
  }
  // F_NOTICE replaces F_EDITING while the modal flag is still set, which sends the next keys to
  // the notice.
  pe.rec.app_flags = (pe.rec.app_flags & ~F_EDITING) | F_NOTICE;
  set_busy(false);
  gui_busy_box_stop();
  AMP_gobj_hide(OBJ_TIME);
  gui_dialog_show(&notice());
}

int confirm_no() {
  AMP_gobj_show_layer(0);
  set_busy(false);
  pe.rec.gflags &= ~G_MODAL;
  pe.rec.app_flags &= ~F_CONFIRM;
  pe.rec.switch_op(APP_PICKUP);
  return 0;
}

int notice_ok() {
  // With no action chosen, `mark_key` does nothing until a new action is set.
  thumb_status.m_action = -1;
  set_busy(false);
  pe.rec.gflags &= ~G_MODAL;
  pe.rec.app_flags &= ~F_NOTICE;
  gui_dialog_hide();
  AMP_gobj_show_layer(0);
  // Empties the list `execute` filled; it must happen before the tab or the preference can change
  // `type()`.
  app_edit_list_clean(type());
  if (chapters()) {
    // Static, so the address passed to the playlist call stays valid after this function returns.
    static u16 name[THUMB_NAME_UNITS];
    AMP_plist_get_cur_name(name);
    AMP_plist_close(reinterpret_cast<uintptr_t>(name), 0);
    pe.rec.switch_op(APP_CHAPTERS);
  } else {
    pe.rec.switch_op(static_cast<int>(sys_status.browse_app));
  }
  return 0;
}

gui_dialog_t& confirm() {
  // Built at the first call and kept, so a title set by `mark_key` lasts until the next one. The
  // empty middle entry puts "No" at index 2, which `sel` relies on.
  static gui_dialog_t d{2, "Crop this file?", 0, 2, 2,
                        {{"Yes", execute}, {nullptr, nullptr}, {"No", confirm_no}}};
  return d;
}
gui_dialog_t& notice() {
  static gui_dialog_t d{1, "Operation done.", 0, 2, 2,
                        {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", notice_ok}}};
  return d;
}

void end_of_movie() {
  // Until F_END is cleared, the speed, pause and normal-play keys are ignored. Reversing the
  // direction clears it, as there is nothing further to play the other way.
  pe.rec.app_flags |= F_END;
  if (!pe.rec.child) refresh_time();
  bar_step();
  play_pause_state = 1;
  play_speed = 0x100;
  AMP_play_ctrl(OP_PAUSE, 0);
  speed_icon();
  AMP_gobj_update();
}

void to_browser_after_card() {
  set_busy(false);
  pe.rec.gflags &= ~G_MODAL;
  pe.rec.app_flags &= ~(F_CONFIRM | F_A_MARKED | F_B_MARKED);
  pe.rec.switch_op(static_cast<int>(sys_status.browse_app));
}

int keys(uint32_t msg) {
  const bool end = pe.rec.app_flags & F_END;
  switch (msg) {
    case 0xFFFE0000:
    case 0xFFFE0001: {
      if (end || modal()) return 0;
      // One key halves and the other doubles, within 4 (1/64x) and the limit. From 0x100 two
      // doublings reach 0x400, and a third is cut back to 0x400 in the 4x mode.
      int32_t s = msg == 0xFFFE0000 ? play_speed / 2 : play_speed * 2;
      if (s < 4) s = 4;
      if (s > speed_max()) s = speed_max();
      play(play_direction == 2 ? 2 : 1, s);
      return 0;
    }
    case 0xFFFE0002:
      if (modal()) return 0;
      pe.rec.app_flags &= ~F_END;
      // The reversal always starts at 1x, whatever the speed was before.
      play(play_direction == 2 ? 1 : 2, 0x100);
      return 0;
    case 0xFFFE0003:
      if (end || modal()) return 0;
      if (playing()) {
        pause_here();
      } else {
        AMP_play_ctrl(OP_STEP, play_direction == 2 ? 1 : 0);
        gui_play_speed_icon_draw(play_direction, 2, static_cast<uint32_t>(play_speed));
        AMP_gobj_update();
        dly_tsk(200);
        gui_play_speed_icon_draw(play_direction, 1, static_cast<uint32_t>(play_speed));
        // State 2 still counts as not playing, so a further press steps again.
        play_pause_state = 2;
        AMP_gobj_update();
      }
      return 0;
    case 0xFFFE000C:
      if (app_cur_id == APP_EDIT && !modal()) mark_key();
      return 0;
    case 0xFFFE0010:
      // A running edit is not cancelled by this key; only the pending mode change is dropped.
      if (pe.rec.app_flags & F_EDITING) {
        sys_status.mode_changed = 0;
      } else {
        set_busy(false);
        pe.rec.switch_op(APP_PICKUP);
      }
      return 0;
    case 0xFFFE0011:
      if (end) return 0;
      // At normal speed the key leaves for the pick-up application; paused or at another speed it
      // first returns to normal play in the current direction.
      if (playing() && play_speed == 0x100) {
        set_busy(false);
        pe.rec.switch_op(APP_PICKUP);
      } else {
        play(play_direction == 2 ? 2 : 1, 0x100);
      }
      return 0;
    case 0xFFFE001C: app_osd_mode_cycle(); return 0;
    default: return 0;
  }
}

int on_message(uint32_t msg, uint32_t, uint32_t) {
  if (!(pe.rec.gflags & APP_STARTED)) {
    printk("Video Player handles message for other application!");
    return -1;
  }
  if (pe.rec.app_flags & F_EDITING) {
    // The editor's task owns the movie: only its report and the card's leaving act.
    if ((msg & 0xFFFF0000u) == 0x40090000u) {
      result(msg);
      return 0;
    }
    if (msg != 0xF0010001 && msg != 0xF0020004 && msg != 0xF0020001 && msg != 0xFFFE0010)
      return 0;
  } else if (modal()) {
    gui_dialog_t* d = (pe.rec.app_flags & F_NOTICE)    ? &notice()
                      : (pe.rec.app_flags & F_CONFIRM) ? &confirm()
                                                        : nullptr;
    // Only a key the dialog consumed (0) stops here; other messages, such as a card removal, go on
    // to the switch below.
    if (d && gui_dialog_on_key(d, msg) == 0) return 0;
  }
  switch (msg) {
    case 7:
      // The item is taken and opened once; a repeated message must not restart the movie under
      // marks already made.
      if (ready()) return 0;
      pe.rec.gflags |= APP_READY;
      AMP_display_set_mirror(0);
      current_item(pe.edit_item);
      for (uint32_t i = 0; i < THUMB_NAME_UNITS; ++i) pe.cur_file[i] = pe.edit_item[i];
      protect_icon();
      play_item();
      return 0;
    case 0x40040001:
    case 0x4004000D: end_of_movie(); return 0;
    case 0x40040003:
      // F_BAR keeps the tick from being registered twice when the player reports this again.
      if (!(pe.rec.app_flags & F_BAR)) {
        pe.rec.app_flags |= F_BAR;
        app_timer_register(TIMER_1HZ, bar_tick);
      }
      return 0;
    case 0xF0010001:
      printk("Illegal operation: Remove card during IO/busy");
      app_card_removed_while_busy();
      to_browser_after_card();
      return 0;
    case 0xF0020004: to_browser_after_card(); return 0;
    case 0xF0020001:
      if (pe.rec.app_flags & F_EDITING) {
        sys_status.mode_changed = 0;
      } else {
        set_busy(false);
        pe.rec.switch_op(static_cast<int>(sys_status.browse_app));
      }
      return 0;
    default:
      if (!ready()) return 0;
      if (msg >= 0x00120000 && msg <= 0x00120014) return thumb_plug_event(msg);
      return keys(msg);
  }
}

int start() {
  APP_DESC& r = pe.rec;
  if (!(r.gflags & G_FIRST)) r.gflags |= G_FIRST;
  if (!(r.gflags & APP_STARTED)) {
    r.gflags |= APP_STARTED;
    thumb_status.in_playback = 1;
    gui_edit_bar_hide();
    play_pos_s = play_total_s = 0;
    edit_mark.mark_state = MARK_A;
    edit_mark.b_pending = 0;
    AMP_config(STM_PLAY, STM_VIDEO_PLYR);
    pb_video_gui(0);
    play_direction = 0;
  } else if (edit_mark.mark_state == MARK_CONFIRM && (r.app_flags & F_CONFIRM)) {
    r.app_flags &= ~F_CONFIRM;
    mark_key();
  }
  if (ready()) {
    AMP_gobj_show_layer(0);
    pb_video_gui(3);
    pb_video_gui(1);
    if (r.app_flags & F_BAR) {
      gui_edit_knob_draw(play_pos_s, play_total_s);
      // The redraw goes by `mark_state`, since the one-shot mark flags were used up by earlier bar
      // steps. B is left out for a divide, which never sets it.
      if (edit_mark.mark_state >= MARK_B)
        gui_edit_mark_draw(0, sec(edit_mark.point_a_ms), play_total_s);
      if (edit_mark.mark_state >= MARK_CONFIRM && thumb_status.m_action != 2)
        gui_edit_mark_draw(1, sec(edit_mark.point_b_ms), play_total_s);
    }
  }
  AMP_dmf_get_cur_file(VR_VIDEO, pe.cur_file, NAME_BYTES);
  protect_icon();
  AMP_gobj_update();
  printk("Movie edit (39) start");
  return 0;
}

int stop() {
  // Both timers are removed whatever the state, since the application can be left during playback,
  // a question or an edit.
  app_timer_unregister(TIMER_1HZ, bar_tick);
  AMP_play_ctrl(OP_STOP, 0);
  pb_video_gui(2);
  gui_edit_bar_hide();
  pe.rec.gflags &= ~G_MODAL;
  pe.rec.app_flags &= ~(F_CONFIRM | F_EDITING | F_NOTICE | F_BAR | F_END);
  app_timer_unregister(TIMER_4HZ, busy_step);
  gui_busy_box_stop();
  gui_dialog_hide();
  AMP_gobj_show_layer(0);
  // `in_playback` stays set while the ready flag is still on, and falls only when the stop finds
  // it cleared.
  if (!ready()) thumb_status.in_playback = 0;
  AMP_gobj_update();
  printk("Movie edit (39) stop");
  return 0;
}

}  // namespace

void pb_edit_install() {
  // Resets the whole state before the record is filled in; the other order would wipe the
  // handlers. The `edit_mark` reference stays valid, as the object itself is not replaced.
  pe = {};
  pe.rec = APP_DESC{APP_EDIT, 1, 0, 0, 0, 0, 0, on_message, app_switch, start, stop};
  app_table[APP_EDIT] = &pe.rec;
}
