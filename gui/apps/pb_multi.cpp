// The multi-file player (application 26): the movies and pictures of the card's mixed list one
// after the other, each with its kind's rules: a movie opens paused on its first picture and SET
// plays it, a picture is shown whole; moving to an item of the other kind clears the screen once.
// Movies zoom and pan; pictures zoom and pan with repeat, turn (the turn saved into the file's
// EXIF orientation on request) and run a slide show over the pictures; either kind is deleted
// with a confirmation and snapped into a new picture file.
#include <cstring>

#include "apps/pb_multi.h"

#include "appfw/amp_gfx.h"
#include "apps/app_menu.h"
#include "apps/app_dialog.h"
#include "apps/app_enc.h"
#include "apps/app_vout.h"
#include "apps/thumb.h"
#include "hmi.h"
#include "kernel.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/amp_play_capture.h"
#include "vireo/app_card.h"
#include "vireo/app_edit.h"
#include "vireo/app_pref.h"
#include "vireo/app_service.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

namespace {

using u16 = char16_t;
// The application number doubles as the index into app_table at installation.
constexpr int APP_MULTI = 26;
// Names are char16_t, two bytes a unit: the local loops count in N, while the calls of the
// media-file layer take the buffer's size in bytes.
constexpr uint32_t N = THUMB_NAME_UNITS, NAME_BYTES = N * 2;
constexpr uint32_t VR_IMAGE = 0, VR_VIDEO = 2, VR_ALL = 3;
// The movie and picture values equal word 0 of the media information, which lets kind_of cast that
// word directly.
constexpr int32_t KIND_MOVIE = 1, KIND_PICTURE = 2, KIND_NONE = -1;
constexpr uint32_t OP_STOP = 0x130, OP_STEP = 0x12F, OP_FWD = 0x136, OP_BWD = 0x137, OP_PAUSE = 0x138;
constexpr uint32_t OBJ_STATE = 0x20, OBJ_NAME = 0x3B, OBJ_ZOOM = 0x38;
constexpr uint32_t PREF_PLAY_OPTION = 0x5C;
// Indexed by quarter turns from 0 to 3. The codes do not rise with the index: two turns is 0x3000
// and three turns is 0x2000.
constexpr uint32_t ROT_CODE[4] = {0x0000, 0x1000, 0x3000, 0x2000};
// The EXIF orientation for the same quarter turns, the inverse of rotation_of: orientation 6 reads
// as turn 1, and ROT_EXIF[1] gives 6 back.
constexpr uint32_t ROT_EXIF[4] = {1, 6, 3, 8};
// Orientations other than 3, 6 and 8, the mirrored ones among them, count as no turn.
constexpr int rotation_of(uint32_t orientation) {
  return orientation == 3 ? 2 : orientation == 6 ? 1 : orientation == 8 ? 3 : 0;
}
// Application flags: those the multi-file player shares with its pictures' rules, and its own for
// the movies' pan mode and the delete's dialogs.
enum : uint32_t { F_DEL_Q = 0x02, F_ZOOMED = 0x04, F_DELETING = 0x08, F_SLIDE = 0x10,
                  // F_DECODING is set when a picture is opened and cleared by message 0x40040008
                  // or 0x40040009. The slide show, the delete and the snapshot of a picture hold
                  // back while it is set.
                  F_DECODING = 0x40, F_PAN = 0x100, F_SAVE_Q = 0x200, F_NOTICE = 0x400,
                  F_NO_EXIF = 0x800, F_SNAPSHOT = 0x2000, F_ROTATED = 0x1000000 };
// This bit lives in gflags, not in app_flags. It says that a dialog or the busy box has the
// screen; the app_flags bits say which one.
constexpr uint32_t G_MODAL = 0x40;
constexpr int STATUS_CARD_PROTECTED = 7, STATUS_CARD_FULL = 8;
// The free space is compared in kilobytes, so the limit is 10240, or 10 MB.
constexpr int32_t CARD_FULL_KB = 10 * 1024;

// The kind shown, the previous item's and the one being opened.
int32_t pb_multi_kind[3] = {KIND_NONE, KIND_NONE, KIND_NONE};

// The whole state of the player, shared by the key handlers, the timer callbacks and the dialog
// buttons. Installing the application zeroes it.
struct {
  APP_DESC rec;
  u16 cur_file[N];
  // The movie shown when the user last started playing; end_of_movie compares with it to know that
  // the list has come round.
  u16 start_file[N];
  // Information of the open item. Word 0 is the kind, word 3 gives the pan step and word 4 a
  // movie's length in milliseconds; for a picture, bytes 20 and 22 tell the orientation.
  uint32_t info[GUI_MEDIA_INFO_WORDS];
  // Pictures plus movies, with a failed count taken as zero. It bounds the searches through the
  // list, which wraps round.
  int32_t total;
  // Putting KIND_NONE here makes the next open_current configure the player again even if the kind
  // is unchanged.
  int32_t players;  // the kind the players are set up for
  // The zoom is in percent, 100 being the whole picture. The pan step is worked out anew for each
  // opened item.
  int32_t zoom, pan_step;
  uint8_t zoom_in_idle, zoom_out_idle;
  // The action code that repeat_step carries out, from 1 to 6.
  int32_t repeat_action, repeat_on;
  // Both count quarter turns: the one on the screen and the one the file records. F_ROTATED is set
  // while a turn by the key has made them differ.
  int32_t rotation, file_rotation;
  uint8_t has_exif;
  u16 slide_start[N];
} pm;

// Declared ahead because handlers and dialogs refer to each other: notice() holds a pointer to
// notice_ok, which itself calls notice().
gui_dialog_t& del_q();
gui_dialog_t& notice();
gui_dialog_t& save_q();
bool flag(uint32_t f) { return pm.rec.app_flags & f; }
void set(uint32_t f, bool on) {
  if (on) pm.rec.app_flags |= f;
  else pm.rec.app_flags &= ~f;
}

bool ready() { return pm.rec.gflags & APP_READY; }
void set_busy(bool on) {
  if (on) pm.rec.gflags |= APP_BUSY;
  else pm.rec.gflags &= ~APP_BUSY;
}
// State 0 is playing and 1 is paused. A freshly opened movie is put into state 1.
bool playing() { return play_pause_state == 0; }

// Fills the caller's info as a side effect, so searches pass a scratch buffer and leave pm.info to
// the open item. Unreadable files and kinds other than 1 and 2 both give KIND_NONE.
int32_t kind_of(const u16* path, uint32_t* info) {
  if (AMP_get_media_info(path, info) < 0) return KIND_NONE;
  return info[0] == 1 || info[0] == 2 ? static_cast<int32_t>(info[0]) : KIND_NONE;
}

// For log lines. Each unit is cut to one byte, and the static buffer is overwritten by the next
// call, so one printk can't use two results.
const char* narrow(const u16* s) {
  static char out[N];
  uint32_t i = 0;
  for (; s[i] && i + 1 < N; ++i) out[i] = static_cast<char>(s[i]);
  out[i] = 0;
  return out;
}

// Goes back to the application this one was entered from, or to the browser when none is recorded.
// Busy is cleared first.
void leave() {
  set_busy(false);
  pm.rec.switch_op(pm.rec.previous > 0 ? pm.rec.previous : static_cast<int>(sys_status.browse_app));
}

// Configures the play stream when the kind differs from the one last set up, which spares the work
// between items of one kind.
void players_for(int32_t kind) {
  if (pm.players == kind) return;
  pm.players = kind;
  AMP_config(STM_PLAY, kind == KIND_MOVIE ? STM_VIDEO_PLYR : STM_PHOTO_PLYR);
}

// Opens the current item by its kind; the screen is cleared once when the kind changes.
int open_current() {
  // The information is read before anything is stopped, so an unreadable item returns -1 with the
  // player still as it was.
  const int32_t kind = kind_of(pm.cur_file, pm.info);
  if (kind == KIND_NONE) return -1;
  pb_multi_kind[2] = kind;
  if (pb_multi_kind[0] != KIND_NONE && kind != pb_multi_kind[0]) {
    AMP_gobj_hide_all();
    AMP_gobj_update();
    printk("pb_multi: %s after %s", kind == KIND_MOVIE ? "movie" : "picture",
           pb_multi_kind[0] == KIND_MOVIE ? "movie" : "picture");
  }
  // The running item is stopped before the stream may be configured for the other kind.
  AMP_play_ctrl(OP_STOP, 1);
  players_for(kind);
  printk("Start playing %s", narrow(pm.cur_file));
  pb_multi_kind[1] = pb_multi_kind[0];
  // Recorded before the open, so the key handling and vrtype() follow the new item even when the
  // open below fails.
  pb_multi_kind[0] = kind;
  AMP_dmf_set_cur_file(VR_ALL, pm.cur_file);
  pm.zoom = 100;
  // A thirty-second of word 3, rounded up to a multiple of 4: 1920 gives 60, which stays 60, and
  // 1080 gives 33, which becomes 36.
  pm.pan_step = static_cast<int32_t>((pm.info[3] / 32 + 3) & ~3u);
  set(F_ZOOMED | F_PAN | F_ROTATED, false);
  if (kind == KIND_MOVIE) {
    if (AMP_play_open(pm.cur_file, 1) < 0) return -1;
    play_direction = 1;
    // The open leaves the movie on its first picture; play_cmd has to follow for it to run, as
    // end_of_movie does.
    play_pause_state = 1;
    play_speed = 0x100;
    play_total_s = pm.info[4] / 1000;
    play_pos_s = 0;
    gui_play_speed_icon_draw(play_direction, play_pause_state, static_cast<uint32_t>(play_speed));
    gui_play_time_draw(0);
    set_busy(false);
  } else {
    uint8_t orientation = 0, no_orientation = 1;
    // Bytes 20 and 22 both lie in word 5 of the information and are copied out as single bytes. A
    // nonzero byte 22 means there is no orientation to change, and the turn can't be saved.
    std::memcpy(&orientation, reinterpret_cast<const uint8_t*>(pm.info) + 20, 1);
    std::memcpy(&no_orientation, reinterpret_cast<const uint8_t*>(pm.info) + 22, 1);
    pm.has_exif = no_orientation == 0;
    pm.rotation = pm.file_rotation = rotation_of(orientation);
    AMP_play_photo_set_attr(0, 0x24, 0x0B, 0);
    AMP_play_cmd204(0x100);
    // The turn codes occupy bits 12 and 13 and the value 100 the low byte, so the two combine
    // without overlap.
    AMP_play_open(pm.cur_file, ROT_CODE[pm.rotation] | 100);
    set(F_DECODING, true);
    // A picture is finished later by a message: busy and F_DECODING stay set after this function
    // returns, until on_message gets the end of the decoding.
    set_busy(true);
  }
  AMP_gobj_show(OBJ_STATE);
  AMP_gobj_show(OBJ_NAME);
  AMP_gobj_update();
  return 0;
}

// The previous or next movie or picture of the mixed list whose information reads.
int step(bool next) {
  // At most one round of the list, and at least one step even when the total is zero, so a card
  // without a readable item can't hold the loop. open_current then returns -1.
  for (int32_t n = 0; n < (pm.total > 0 ? pm.total : 1); ++n) {
    if (next) AMP_dmf_get_next_file(VR_ALL, pm.cur_file, NAME_BYTES);
    else AMP_dmf_get_prev_file(VR_ALL, pm.cur_file, NAME_BYTES);
    uint32_t info[GUI_MEDIA_INFO_WORDS] = {};
    if (kind_of(pm.cur_file, info) != KIND_NONE) break;
  }
  return open_current();
}

// Direction 2 plays backwards, other values forwards. The shared state changes only when the
// player accepts the command; busy then stays set while the movie runs.
void play_cmd() {
  if (AMP_play_ctrl(play_direction == 2 ? OP_BWD : OP_FWD, static_cast<uint32_t>(play_speed)) >= 0) {
    play_pause_state = 0;
    gui_play_speed_icon_draw(play_direction, play_pause_state, static_cast<uint32_t>(play_speed));
    set_busy(true);
  }
}

// The end of a movie by the play option, over the movies of the mixed list.
void end_of_movie() {
  if (AMP_play_ctrl(OP_STOP, 1) >= 0) set_busy(false);
  if (!ready()) return;
  // Taken now because open_current sets the direction to forwards.
  const bool back = play_direction == 2;
  // Moves pm.cur_file on to the next movie in the playing direction, passing over pictures. With a
  // single movie on the card one round leads back to that movie.
  auto next_movie = [&] {
    for (int32_t n = 0; n < (pm.total > 0 ? pm.total : 1); ++n) {
      if (back) AMP_dmf_get_prev_file(VR_ALL, pm.cur_file, NAME_BYTES);
      else AMP_dmf_get_next_file(VR_ALL, pm.cur_file, NAME_BYTES);
      uint32_t info[GUI_MEDIA_INFO_WORDS] = {};
      if (kind_of(pm.cur_file, info) == KIND_MOVIE) return;
    }
  };
  switch (user_pref.u8(PREF_PLAY_OPTION)) {
    // Plays through the list once: when the next movie is the one playing began with, the player
    // is left.
    case 1:
      next_movie();
      if (std::memcmp(pm.cur_file, pm.start_file, sizeof pm.cur_file) == 0) {
        leave();
        return;
      }
      if (open_current() == 0) play_cmd();
      return;
    // Repeats the same movie: the current file is opened again without a step.
    case 2:
      if (open_current() == 0) play_cmd();
      return;
    // Like case 1 but without the comparison, so the list goes round until the user stops it.
    case 3:
      next_movie();
      if (open_current() == 0) play_cmd();
      return;
    default: leave(); return;
  }
}

// ---- zoom and pan ----

void ratio_draw() {
  // The drawing call takes tenths of the percentage: a zoom of 150 is passed as 15. At 100 the
  // label is hidden.
  gui_dzoom_ratio_draw(static_cast<uint32_t>(pm.zoom) / 10);
  if (pm.zoom > 100) AMP_gobj_show(OBJ_ZOOM);
  else AMP_gobj_hide(OBJ_ZOOM);
  AMP_gobj_update();
}

// One step of the running action: 1 zoom in, 2 zoom out, 3 to 6 pan by (0, -step), (0, step),
// (-step, 0), (step, 0). A zoom the player refuses keeps the old one.
void repeat_step() {
  const bool movie = pb_multi_kind[0] == KIND_MOVIE;
  // The offsets are passed as unsigned words, so a negative step travels in two's complement: -60
  // becomes 0xFFFFFFC4.
  const auto s = static_cast<uint32_t>(pm.pan_step), ms = static_cast<uint32_t>(-pm.pan_step);
  const auto z = static_cast<uint32_t>(pm.zoom);
  switch (pm.repeat_action) {
    case 1:
    case 2: {
      const int32_t next = pm.zoom + (pm.repeat_action == 1 ? 10 : -10);
      // Movies go from 100 to 500 percent and pictures to 800. A step beyond the range returns
      // before the player is asked, so holding the key at the limit does nothing.
      if (next < 100 || next > (movie ? 500 : 800)) return;
      const int32_t old = pm.zoom;
      pm.zoom = next;
      // The new zoom is tried before the flags and the label change, so a refusal leaves all three
      // in agreement.
      if (AMP_play_set_disp_size(0, 0, static_cast<uint32_t>(pm.zoom)) < 0) {
        pm.zoom = old;
        return;
      }
      // F_ZOOMED still has its old value here, so only the first step away from 100 turns pan mode
      // on. Later steps keep the choice the user made with key 0xFFFE000C.
      if (movie && pm.zoom != 100 && !flag(F_ZOOMED)) set(F_PAN, true);
      set(F_ZOOMED, pm.zoom > 100);
      // At 100 there is nothing to pan, and the direction keys go back to speed and item changes.
      if (pm.zoom == 100) set(F_PAN, false);
      ratio_draw();
      return;
    }
    case 3: AMP_play_set_disp_size(0, ms, z); return;
    case 4: AMP_play_set_disp_size(0, s, z); return;
    case 5: AMP_play_set_disp_size(ms, 0, z); return;
    case 6: AMP_play_set_disp_size(s, 0, z); return;
    default: return;
  }
}

// Calls for a reason other than a tick do nothing.
void repeat_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  pm.repeat_on = 1;
  repeat_step();
}

// Called from many places without asking whether a repeat is running.
void end_repeat() {
  pm.repeat_on = 0;
  app_timer_unregister(TIMER_2HZ, repeat_tick);
}

// A step at the press, then one every tick until the key is let go.
void start_repeat(int32_t action) {
  // A repeat still running is ended first, so the timer isn't registered twice and the old action
  // doesn't go on.
  end_repeat();
  pm.repeat_action = action;
  repeat_step();
  app_timer_register(TIMER_2HZ, repeat_tick);
}

void zoom_key(bool in) {
  // Movies zoom only when the core clock is above 180 MHz; pictures have no such limit.
  if (pb_multi_kind[0] == KIND_MOVIE && app_enc_hooks.core_freq() <= 180000000u) return;
  start_repeat(in ? 1 : 2);
}

void back_to_100() {
  // Ended first, or the next tick would zoom away from 100 again.
  end_repeat();
  pm.zoom = 100;
  AMP_play_set_disp_size(0, 0, 100);
  set(F_ZOOMED | F_PAN, false);
  ratio_draw();
}

// ---- pictures: the turn and the slide show ----

void rotate_back() {
  // Drops an unsaved turn by showing the picture as its file records it.
  pm.rotation = pm.file_rotation;
  AMP_play_photo_cmd432(ROT_CODE[pm.rotation]);
  set(F_ROTATED, false);
}

int save_yes() {
  pm.rec.gflags &= ~G_MODAL;
  set(F_SAVE_Q, false);
  // The photo pipe holds the shown picture's file record, which the editor waits for: the picture
  // is let go for the edit and opened again from the file, turned as the file now says.
  AMP_play_ctrl(OP_STOP, 0);
  // pm.rotation must be read before open_current, which sets it anew from the file. If the edit
  // fails, the picture therefore comes back in its old turn.
  if (app_edit_set_orientation(pm.cur_file, ROT_EXIF[pm.rotation]) < 0)
    printk("The rotation was not saved.");
  // With both values cleared the same picture opens without a screen clear and with the photo
  // player configured again.
  pb_multi_kind[0] = KIND_NONE;
  pm.players = KIND_NONE;
  open_current();
  return 0;
}
int save_no() {
  pm.rec.gflags &= ~G_MODAL;
  set(F_SAVE_Q, false);
  rotate_back();
  return 0;
}

// Sets the general modal bit and the bit naming the dialog together, since on_message needs both
// to route keys. Each button handler has to clear the pair.
void open_modal(gui_dialog_t& d, uint32_t f) {
  pm.rec.gflags |= G_MODAL;
  set(f, true);
  gui_dialog_show(&d);
}

void slide_tick(int32_t reason);

void slide_stop() {
  set(F_SLIDE, false);
  AMP_play_photo_set_effect(0, 0);
  app_timer_unregister(TIMER_5S, slide_tick);
}

void slide_tick(int32_t reason) {
  // A tick that arrives while a picture is still decoding is dropped; the show moves on at the
  // next one, five seconds later.
  if (reason != APP_TIMER_TICK || flag(F_DECODING)) return;
  // Steps through the pictures' own list, so movies are passed over and the kind doesn't change
  // during the show.
  AMP_dmf_get_next_file(VR_IMAGE, pm.cur_file, NAME_BYTES);
  if (open_current() < 0) slide_stop();
}

int on_picture_set() {
  // The key undoes the most recent kind of change first: zoom, then an unsaved turn, then a
  // running show. Only a plain picture starts a slide show.
  if (flag(F_ZOOMED)) {
    back_to_100();
    return 0;
  }
  if (flag(F_ROTATED)) {
    if (pm.rec.gflags & G_MODAL) return 0;
    // Without an orientation in the file there is nothing to rewrite: the notice says so, and its
    // button turns the picture back.
    if (!pm.has_exif) {
      notice().title = "No EXIF, can not save the change.";
      open_modal(notice(), F_NO_EXIF);
    } else if (sys_status.card_wp) {
      gui_status_msg_show(STATUS_CARD_PROTECTED, 1);
    } else {
      // Selection 2 is "No", so a second press of the key by mistake changes nothing.
      save_q().sel = 2;
      open_modal(save_q(), F_SAVE_Q);
    }
    return 0;
  }
  if (flag(F_SLIDE)) {
    slide_stop();
    // Forces the photo player to be configured again after the transitions of the show.
    pm.players = KIND_NONE;
    open_current();
    return 0;
  }
  if (flag(F_DECODING)) {
    printk("The previous jpeg has not decoded yet, Cannot doing slide show");
    return -1;
  }
  // A show needs at least two pictures.
  if (AMP_dmf_get_total_fnum(VR_IMAGE) < 2) return 0;
  set(F_SLIDE, true);
  AMP_play_photo_set_effect(0xFF, 1000);
  std::memcpy(pm.slide_start, pm.cur_file, sizeof pm.slide_start);
  app_timer_register(TIMER_5S, slide_tick);
  printk("pb_multi: slide show");
  return 0;
}

// ---- delete and snapshot ----

void busy_step(int32_t) { gui_busy_box_step(); }

// The file calls of the delete take the list of the item's own kind, not the mixed one.
uint32_t vrtype() { return pb_multi_kind[0] == KIND_MOVIE ? VR_VIDEO : VR_IMAGE; }

int delete_yes() {
  pm.rec.gflags &= ~G_MODAL;
  set(F_DEL_Q, false);
  // Starts at zero, so a mode that isn't filled in reads as not read-only; bit 0 marks a read-only
  // file.
  uint32_t mode = 0;
  AMP_dmf_get_file_mode(vrtype(), pm.cur_file, &mode);
  if (mode & 1) {
    AMP_play_ctrl(OP_STOP, 1);
    notice().title = "The file is Read-only!";
    open_modal(notice(), F_NOTICE);
    return 0;
  }
  // The player lets go of the file before it is deleted. It is then marked as not set up, so the
  // next open configures it again.
  AMP_play_ctrl(OP_STOP, 0);
  pm.players = KIND_NONE;
  // Keeps keys away while the box is up: on_message tests F_DELETING before the dialogs and drops
  // what isn't the result or a card event.
  pm.rec.gflags |= G_MODAL;
  set(F_DELETING, true);
  set_busy(true);
  gui_busy_box_start("Deleting 1 of 1", 9);
  app_timer_register(TIMER_4HZ, busy_step);
  // The media-file layer deletes before it answers: its end is told as a job's would be.
  hmi_snd_msg(AMP_dmf_del_file(vrtype(), pm.cur_file) < 0 ? 0x40060001 : 0x40060000);
  return 0;
}
int delete_no() {
  pm.rec.gflags &= ~G_MODAL;
  set(F_DEL_Q, false);
  return 0;
}

int notice_ok() {
  pm.rec.gflags &= ~G_MODAL;
  // Read before both flags are cleared, because it decides between turning the picture back and
  // opening the file again.
  const bool no_exif = flag(F_NO_EXIF);
  set(F_NOTICE | F_NO_EXIF, false);
  if (no_exif) {
    rotate_back();
  } else {
    // The read-only item opened again from its start.
    pb_multi_kind[0] = KIND_NONE;
    pm.players = KIND_NONE;
    open_current();
  }
  // The dialog is shared and its title is replaced by its users, so the default is put back for
  // the next one.
  notice().title = "Delete failed!";
  return 0;
}

gui_dialog_t& del_q() {
  // The middle slot is empty, which makes selection 0 "Yes" and selection 2 "No".
  static gui_dialog_t d{2, "Delete this file?", 0, 2, 2, {{"Yes", delete_yes}, {nullptr, nullptr}, {"No", delete_no}}};
  return d;
}
gui_dialog_t& notice() {
  static gui_dialog_t d{1, "Delete failed!", 0, 2, 2, {{nullptr, nullptr}, {nullptr, nullptr}, {"OK", notice_ok}}};
  return d;
}
gui_dialog_t& save_q() {
  static gui_dialog_t d{2, "Save rotated image ?", 0, 2, 2, {{"Yes", save_yes}, {nullptr, nullptr}, {"No", save_no}}};
  return d;
}

void pause_if_playing() {
  // play_speed and play_direction are left alone, so a later play_cmd goes on as before the pause.
  if (pb_multi_kind[0] == KIND_MOVIE && playing() && AMP_play_ctrl(OP_PAUSE, 0) >= 0) {
    play_pause_state = 1;
    gui_play_speed_icon_draw(play_direction, play_pause_state, static_cast<uint32_t>(play_speed));
  }
}

void delete_key() {
  // A picture still decoding can't be deleted: the question would come up over an unfinished open.
  if (pm.rec.child || (pm.rec.gflags & G_MODAL) || flag(F_DECODING)) return;
  if (sys_status.card_wp) {
    gui_status_msg_show(STATUS_CARD_PROTECTED, 1);
    return;
  }
  // The show, the key repeat and the movie are halted before the question, so the file it asks
  // about stays the current one.
  if (flag(F_SLIDE)) slide_stop();
  end_repeat();
  pause_if_playing();
  del_q().sel = 2;
  open_modal(del_q(), F_DEL_Q);
}

// Ends what delete_yes began: timer, box, flags and busy. A failure then opens the notice, whose
// button opens the item again.
void delete_done(bool ok) {
  app_timer_unregister(TIMER_4HZ, busy_step);
  gui_busy_box_stop();
  set(F_DELETING, false);
  set_busy(false);
  pm.rec.gflags &= ~G_MODAL;
  if (!ok) {
    notice().title = "Delete failed!";
    open_modal(notice(), F_NOTICE);
    return;
  }
  // Counted again from the card, because pm.total bounds the searches. A negative count is an
  // error and adds nothing.
  const int32_t pictures = AMP_dmf_get_total_fnum(VR_IMAGE), movies = AMP_dmf_get_total_fnum(VR_VIDEO);
  pm.total = (pictures > 0 ? pictures : 0) + (movies > 0 ? movies : 0);
  if (pm.total <= 0) {
    leave();
    return;
  }
  // The deleted name is replaced by the file layer's current one. If that can't be opened,
  // step(true) searches forwards.
  AMP_dmf_get_cur_file(VR_ALL, pm.cur_file, NAME_BYTES);
  pb_multi_kind[0] = KIND_NONE;
  if (open_current() < 0) step(true);
}

// The shown picture into a new picture file; a playing movie is paused for it and goes on after.
void snapshot() {
  if (pm.rec.gflags & G_MODAL) return;
  if (sys_status.card_wp) {
    gui_status_msg_show(STATUS_CARD_PROTECTED, 1);
    return;
  }
  if (app_card_get_cur_freespace() < CARD_FULL_KB) {
    app_beep(4);
    gui_status_msg_show(STATUS_CARD_FULL, 1);
    return;
  }
  if (pb_multi_kind[0] != KIND_MOVIE) {
    // The photo pipe captures only a picture it holds decoded: the picture is opened again so
    // held, and captured once it is shown.
    if (flag(F_DECODING) || flag(F_SLIDE)) return;
    // Set before the open so that the picture is held decoded. It is taken back by
    // picture_snapshot, or by message 0x40040009 when no capture follows.
    AMP_play_set_param20d(1);
    set(F_SNAPSHOT, true);
    pm.players = KIND_NONE;
    pb_multi_kind[0] = KIND_NONE;
    // Opening again also resets the zoom and drops an unsaved turn. The capture itself happens
    // when message 0x40040008 arrives.
    open_current();
    return;
  }
  // Asked before the pause, which changes the answer; a movie that was already paused stays
  // paused.
  const bool was_playing = playing();
  pause_if_playing();
  const int32_t rc = AMP_play_capture_video(0);
  printk("pb_multi: snapshot %s", rc < 0 ? "failed" : "written");
  // Puts the list's position back on the shown movie after the capture.
  AMP_dmf_set_cur_file(VR_ALL, pm.cur_file);
  if (was_playing) play_cmd();
}

void picture_snapshot() {
  set(F_SNAPSHOT, false);
  const int32_t rc = AMP_play_capture_photo();
  AMP_play_set_param20d(0);
  printk("pb_multi: snapshot %s", rc < 0 ? "failed" : "written");
  AMP_dmf_set_cur_file(VR_ALL, pm.cur_file);
}

int on_message(uint32_t msg, uint32_t, uint32_t) {
  if (!(pm.rec.gflags & APP_STARTED)) {
    printk("Video Player handles message for other application!");
    return -1;
  }
  if (flag(F_DELETING)) {
    // delete_yes posts one of these two itself. Only the card events listed below go on to the
    // switch while a delete is under way.
    if (msg == 0x40060000 || msg == 0x40060001) delete_done(msg == 0x40060000);
    if (msg != 0xF0020001 && msg != 0xF0010001 && msg != 0xF0020004) return 0;
  } else if (pm.rec.gflags & G_MODAL) {
    // Both notice flags share one dialog. A key the dialog doesn't take goes on to the switch.
    gui_dialog_t* d = flag(F_NOTICE | F_NO_EXIF) ? &notice()
                      : flag(F_DEL_Q)            ? &del_q()
                      : flag(F_SAVE_Q)           ? &save_q()
                                                 : nullptr;
    if (d && gui_dialog_on_key(d, msg) == 0) return 0;
  }
  const bool movie = pb_multi_kind[0] == KIND_MOVIE;
  // A movie pans only in its pan mode, one step a press. A zoomed picture pans directly and
  // repeats until the key's release message.
  const bool pan = movie && flag(F_PAN);
  const bool zoomed = !movie && flag(F_ZOOMED);
  switch (msg) {
    case 7:
      if (ready()) return 0;
      pm.rec.gflags |= APP_READY;
      AMP_display_set_mirror(0);
      if (!movie) {
        if (!thumb_status.mirror_auto_on) thumb_status.mirror_auto_on = 1;
        app_set_vout_mode(app_get_vout_mode_720p());
      }
      pb_multi_kind[0] = KIND_NONE;
      open_current();
      return 0;
    case 0xFFFE0000:
    case 0xFFFE0001:
      // Direction keys do nothing during a slide show.
      if (!ready() || flag(F_SLIDE)) return 0;
      if (pan) {
        pm.repeat_action = msg == 0xFFFE0000 ? 5 : 6;
        repeat_step();
      } else if (zoomed) {
        start_repeat(msg == 0xFFFE0000 ? 5 : 6);
      } else if (movie && playing()) {
        // From 0x100 two doublings reach the upper limit 0x400 and six halvings the lower limit 4;
        // the clamps hold the value there.
        play_speed = msg == 0xFFFE0000 ? play_speed / 2 : play_speed * 2;
        if (play_speed < 4) play_speed = 4;
        if (play_speed > 0x400) play_speed = 0x400;
        play_cmd();
      } else {
        step(msg == 0xFFFE0001);
      }
      return 0;
    case 0xFFFE0002:
      if (!ready()) return 0;
      if (pan) {
        pm.repeat_action = 4;
        repeat_step();
      } else if (zoomed) {
        start_repeat(4);
      } else if (movie) {
        std::memcpy(pm.start_file, pm.cur_file, sizeof pm.cur_file);
        // Direction 0 or 1 turns to backwards and 2 to forwards. Playing starts at once, also from
        // a pause, at the base speed 0x100.
        play_direction = play_direction == 2 ? 1 : 2;
        play_speed = 0x100;
        play_cmd();
      } else if (!pm.rec.child && sys_status.card_wp) {
        gui_status_msg_show(STATUS_CARD_PROTECTED, 1);
      }
      return 0;
    case 0xFFFE0003:
      if (!ready()) return 0;
      if (pan) {
        pm.repeat_action = 3;
        repeat_step();
      } else if (zoomed) {
        start_repeat(3);
      } else if (!movie) {
        if (flag(F_SLIDE)) slide_stop();
        leave();
      } else if (playing()) {
        if (AMP_play_ctrl(OP_PAUSE, 0) >= 0) {
          play_pause_state = 1;
          play_speed = 0x100;
          gui_play_speed_icon_draw(play_direction, play_pause_state, static_cast<uint32_t>(play_speed));
          set_busy(false);
        }
      } else {
        // While paused the same key moves by a single step, its argument being 0 forwards and 1
        // otherwise.
        AMP_play_ctrl(OP_STEP, play_direction == 1 ? 0 : 1);
      }
      return 0;
    case 0xFFFE0008:
    case 0xFFFE0009:
      if (ready() && !flag(F_SLIDE)) zoom_key(msg == 0xFFFE0008);
      return 0;
    case 0xFFFEA000:
    case 0xFFFEA001:
    case 0xFFFEA002:
    case 0xFFFEA003:
      // The release messages of the four direction keys end a picture's pan; a movie's pan has no
      // repeat to end.
      if (zoomed) end_repeat();
      return 0;
    case 0xFFFEA008:
    case 0xFFFEA009: end_repeat(); return 0;
    case 0xFFFE000C:
      if (!ready()) return 0;
      if (movie) {
        // Switches the direction keys of a zoomed movie between panning and their speed and item
        // functions.
        if (flag(F_ZOOMED)) set(F_PAN, !flag(F_PAN));
      } else if (!flag(F_SLIDE)) {
        // Four presses come back to the start. F_ROTATED follows the difference from the file, so
        // a full round leaves nothing to save.
        pm.rotation = (pm.rotation + 1) % 4;
        AMP_play_photo_cmd432(ROT_CODE[pm.rotation]);
        set(F_ROTATED, pm.rotation != pm.file_rotation);
      }
      return 0;
    case 0xFFFE000E:
      if (ready()) snapshot();
      return 0;
    case 0xFFFE0010:
      if (ready()) pm.rec.switch_op(4);
      return 0;
    case 0xFFFE0011:
      if (!ready()) return 0;
      if (!movie) {
        on_picture_set();
      } else if (!playing()) {
        std::memcpy(pm.start_file, pm.cur_file, sizeof pm.cur_file);
        // Direction 0 stands only until the first movie has been opened.
        if (play_direction == 0) play_direction = 1;
        play_speed = 0x100;
        play_cmd();
      }
      return 0;
    case 0xFFFE001C: app_osd_mode_cycle(); return 0;
    case 0xFFFE0026:
      if (ready()) delete_key();
      return 0;
    case 0x40040008:
      set(F_DECODING, false);
      if (!movie) {
        AMP_gobj_show(OBJ_STATE);
        AMP_gobj_show(OBJ_NAME);
        AMP_gobj_update();
        if (flag(F_SNAPSHOT)) picture_snapshot();
        // Busy stays set between the pictures of a show, so message 0xF0020001 leaves the player
        // at that time too.
        if (flag(F_SLIDE)) return 0;
      }
      set_busy(false);
      if (ready()) app_do_blocked();
      return 0;
    case 0x40040009:
      // Here the decoding ends without a picture to capture, so the pending snapshot is dropped
      // and its player setting undone.
      if (flag(F_SNAPSHOT)) {
        set(F_SNAPSHOT, false);
        AMP_play_set_param20d(0);
      }
      set(F_DECODING, false);
      set_busy(false);
      return 0;
    case 0x40040006:
      set_busy(false);
      if (ready()) app_do_blocked();
      return 0;
    case 0x40040001:
    case 0x4004000D:
      if (movie) end_of_movie();
      return 0;
    case 0x4006000E:
      sys_status.boot_stage = 2;
      gui_status_msg_hide();
      return 0;
    case 0xF0010001:
      printk("Illegal operation: Remove card during IO/busy");
      AMP_play_ctrl(OP_STOP, 0);
      app_card_removed_while_busy();
      [[fallthrough]];
    case 0xF0020003:
    case 0xF0020004:
      // The result of the delete will no longer be handled by this player, so the box, its timer
      // and the modal state are cleared here instead.
      if (flag(F_DELETING)) {
        app_timer_unregister(TIMER_4HZ, busy_step);
        gui_busy_box_stop();
        set(F_DELETING, false);
        pm.rec.gflags &= ~G_MODAL;
      }
      end_repeat();
      // The timers are ended before the switch, or their ticks would go on opening pictures.
      if (flag(F_SLIDE)) slide_stop();
      leave();
      return 0;
    case 0xF0020001:
      // Matters only while the player is busy with the card, and then leads to the browser rather
      // than to the previous application.
      if (pm.rec.gflags & APP_BUSY) {
        set_busy(false);
        pm.rec.switch_op(static_cast<int>(sys_status.browse_app));
      }
      return 0;
    default:
      if (msg >= 0x00120000 && msg <= 0x00120014 && ready()) thumb_plug_event(msg);
      return 0;
  }
}

int start() {
  APP_DESC& r = pm.rec;
  r.gflags |= 0x2;
  // The list position and the players are set up once; a later start while still marked as started
  // only refreshes the screen.
  if (!(r.gflags & APP_STARTED)) {
    r.gflags |= APP_STARTED;
    thumb_status.in_playback = 1;
    for (int32_t& k : pb_multi_kind) k = KIND_NONE;
    AMP_dmf_get_cur_file(VR_ALL, pm.cur_file, NAME_BYTES);
    int32_t kind = kind_of(pm.cur_file, pm.info);
    const int32_t all = AMP_dmf_get_total_fnum(VR_ALL);
    // Goes backwards for at most one round to the nearest item whose information reads. If there
    // is none, the video player is configured.
    for (int32_t n = 0; kind == KIND_NONE && n < all; ++n) {
      AMP_dmf_get_prev_file(VR_ALL, pm.cur_file, NAME_BYTES);
      kind = kind_of(pm.cur_file, pm.info);
    }
    std::memcpy(pm.start_file, pm.cur_file, sizeof pm.cur_file);
    pm.players = kind;
    AMP_config(STM_PLAY, kind == KIND_PICTURE ? STM_PHOTO_PLYR : STM_VIDEO_PLYR);
    const int32_t pictures = AMP_dmf_get_total_fnum(VR_IMAGE), movies = AMP_dmf_get_total_fnum(VR_VIDEO);
    pm.total = (pictures > 0 ? pictures : 0) + (movies > 0 ? movies : 0);
    play_direction = 0;
    thumb_status.thumb_tab = THUMB_TAB_MULTI;
    pb_video_menu_tabs();
    AMP_gobj_set_bmp(OBJ_STATE, 0xD6);
  }
  AMP_gobj_update();
  return 0;
}

int stop() {
  AMP_gobj_hide_all();
  AMP_gobj_update();
  // While APP_READY is still set, only the screen is cleared and the item, flags and timers are
  // kept. Without it the player is taken down completely.
  if (!ready()) {
    thumb_status.in_playback = 0;
    end_repeat();
    if (flag(F_SLIDE)) {
      set(F_SLIDE, false);
      AMP_play_photo_set_effect(-1, -1);
      app_timer_unregister(TIMER_5S, slide_tick);
    }
    app_timer_unregister(TIMER_4HZ, busy_step);
    pm.rec.gflags &= ~G_MODAL;
    pm.rec.app_flags = 0;
    gui_dialog_hide();
    AMP_play_ctrl(OP_STOP, 0);
  }
  return 0;
}

}  // namespace

void pb_multi_install() {
  pm = {};
  // The message, start and stop handlers are bound here. The table keeps a pointer to pm.rec,
  // which is static and so outlives this call.
  pm.rec = APP_DESC{APP_MULTI, 1, 0, 0, 0, 0, 0, on_message, app_switch, start, stop};
  app_table[APP_MULTI] = &pm.rec;
}
