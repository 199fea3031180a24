// The image player (application 28): the card's pictures one at a time, previous and next, a
// slide show every five seconds with a cross-fade, zoom 100 to 800 % and pan with repeat, the
// rotation with its "Save rotated image ?" into the file's EXIF orientation, and delete.
#include <cstdio>
#include <cstring>

#include "appfw/amp_gfx.h"
#include "apps/app_menu.h"
#include "apps/app_dialog.h"
#include "apps/app_vout.h"
#include "apps/thumb.h"
#include "hmi.h"
#include "kernel.h"
#include "printk.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_edit.h"
#include "vireo/app_pref.h"
#include "vireo/app_setting.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

namespace {

using u16 = char16_t;
constexpr uint32_t VR_IMAGE = 0, VR_ALL = 3;
// The file-layer calls take the buffer size in bytes while the name arrays are sized in 16-bit
// units, hence the factor of two.
constexpr uint32_t NAME_BYTES = THUMB_NAME_UNITS * 2;
// These bits live in app_flags, apart from the gflags bits below. F_DECODING spans the time from
// opening a picture to message 0x40040008 or 0x40040009, and no other picture may be opened
// meanwhile.
enum : uint32_t { F_SLIDE = 0x1, F_ZOOMED = 0x2, F_NOTICE = 0x4, F_DEL_Q = 0x8, F_DELETING = 0x10,
                  F_DECODING = 0x20, F_SAVE_Q = 0x100, F_ROTATED = 0x10000 };
constexpr uint32_t G_FIRST = 0x2, G_MODAL = 0x40;
constexpr uint32_t OBJ_STATE = 0x20, OBJ_NAME = 0x3B, OBJ_ZOOM = 0x38;
constexpr uint32_t PREF_SLIDE_REPEAT = 0x7E;
// Indexed by quarter turns, as is ROT_EXIF. The codes are not in numeric order: index 2 is 0x3000
// and index 3 is 0x2000, so a code can't be computed by shifting the index.
constexpr uint32_t ROT_CODE[4] = {0x0000, 0x1000, 0x3000, 0x2000};
constexpr uint32_t ROT_EXIF[4] = {1, 6, 3, 8};

// The inverse of ROT_EXIF. Orientation values outside 3, 6 and 8, the mirrored ones included,
// count as no rotation.
constexpr int rotation_of(uint32_t orientation) {
  return orientation == 3 ? 2 : orientation == 6 ? 1 : orientation == 8 ? 3 : 0;
}
static_assert(rotation_of(ROT_EXIF[1]) == 1 && rotation_of(ROT_EXIF[2]) == 2 &&
              rotation_of(ROT_EXIF[3]) == 3);

struct {
  APP_DESC rec;
  // 1 means the next press of that zoom key starts zooming, 0 means it is running and the next
  // press stops it.
  uint8_t zoom_in_idle, zoom_out_idle;
  int32_t pan_step, zoom;
  // repeat_action holds what pan_step_once does: 1 and 2 zoom in and out, 3 to 6 pan. repeat_on
  // turns 1 only after the first timer tick, and from then on message 0x4004000A drives the steps.
  int32_t repeat_action, repeat_on;
  // Both count quarter turns, 0 to 3: what is on screen, and what the file's orientation gave.
  // F_ROTATED marks that they differ.
  int32_t rotation, file_rotation;
  uint8_t has_exif;
  u16 cur_image[THUMB_NAME_UNITS];
  u16 slide_start[THUMB_NAME_UNITS];
} pi;

// Declared early because the button handlers use the dialogs, while the dialogs' definitions name
// the handlers.
gui_dialog_t& del_q();
gui_dialog_t& notice();
gui_dialog_t& save_q();

bool ready() { return pi.rec.gflags & APP_READY; }
void set_busy(bool on) {
  if (on) pi.rec.gflags |= APP_BUSY;
  else pi.rec.gflags &= ~APP_BUSY;
}
bool flag(uint32_t f) { return pi.rec.app_flags & f; }
void set(uint32_t f, bool on) {
  if (on) pi.rec.app_flags |= f;
  else pi.rec.app_flags &= ~f;
}

// Stops at a shared terminator, so leftovers after the end of a name don't matter. Two full arrays
// without a terminator also compare equal.
bool same16(const u16* a, const u16* b) {
  for (uint32_t i = 0; i < THUMB_NAME_UNITS; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return true;
}

// The previous application is used only if it is set and the player is still the current one;
// otherwise the browser is the target.
void leave() {
  const int prev = pi.rec.previous > 0 ? pi.rec.previous : static_cast<int>(sys_status.browse_app);
  pi.rec.switch_op(app_cur_id == APP_IMAGE_PLAYER ? prev : static_cast<int>(sys_status.browse_app));
}

void ratio_draw() {
  gui_dzoom_ratio_draw(static_cast<uint32_t>(pi.zoom) / 10);
  if (pi.zoom > 100) AMP_gobj_show(OBJ_ZOOM);
  else AMP_gobj_hide(OBJ_ZOOM);
  AMP_gobj_update();
}

void picture_output() {
  const uint8_t m = app_get_vout_mode_720p();
  if (m != app_vout.mode) app_set_vout_mode(m);
}

}  // namespace

// Shows the current (0), next (1) or previous (2) picture.
int pb_image_show(int which) {
  picture_output();
  if (!ready()) {
    if (!flag(F_SLIDE)) printk("AMP_config has not complete.");
    return -1;
  }
  if (flag(F_DECODING)) {
    printk("The previous jpeg has not decoded yet.");
    return -1;
  }
  static u16 path[THUMB_NAME_UNITS];
  int32_t rc = which == 1   ? AMP_dmf_get_next_file(VR_IMAGE, path, NAME_BYTES)
               : which == 2 ? AMP_dmf_get_prev_file(VR_IMAGE, path, NAME_BYTES)
                            : AMP_dmf_get_cur_file(VR_IMAGE, path, NAME_BYTES);
  AMP_dmf_set_cur_file(VR_ALL, path);
  uint32_t info[GUI_MEDIA_INFO_WORDS] = {};
  const int32_t total = AMP_dmf_get_total_fnum(VR_IMAGE);
  int count = 2;
  while (rc < 0 || AMP_get_media_info(path, info) < 0 || info[0] != 2) {
    if (count >= total) {
      printk("No valid files.");
      set_busy(false);
      pi.rec.gflags |= APP_READY;
      leave();
      return -1;
    }
    // Files that can't be shown are skipped in the direction of travel: backwards for previous,
    // forwards for both next and current.
    rc = which == 2 ? AMP_dmf_get_prev_file(VR_IMAGE, path, NAME_BYTES)
                    : AMP_dmf_get_next_file(VR_IMAGE, path, NAME_BYTES);
    ++count;
  }
  const uint32_t w = info[2], h = info[3];
  // Height over width in tenths, rounded down: 1920x1080 gives 5 and window 2, 3000x2000 gives 6
  // and window 3, 1600x1200 gives 7 and window 1. A zero width gives 0 instead of a division by
  // zero.
  const uint32_t aspect = w ? h * 10 / w : 0;
  app_set_lcd_window_by_aspect(aspect < 6 ? 2 : aspect == 6 ? 3 : 1);
  // A thirty-second of the height, rounded up to a multiple of 4: for 1000 lines, 31 becomes 32.
  pi.pan_step = static_cast<int32_t>((h / 32 + 3) & ~3u);
  pi.zoom = 100;
  set(F_ZOOMED, false);
  AMP_play_cmd204(0x100);
  uint8_t orientation = 0, no_orientation = 1;
  // The orientation and the no-EXIF mark are single bytes at offsets 20 and 22, both inside the
  // sixth word, so they are copied out bytewise.
  std::memcpy(&orientation, reinterpret_cast<const uint8_t*>(info) + 20, 1);
  std::memcpy(&no_orientation, reinterpret_cast<const uint8_t*>(info) + 22, 1);
  pi.has_exif = no_orientation == 0;
  pi.rotation = pi.file_rotation = rotation_of(orientation);
  set(F_ROTATED, false);
  char name8[THUMB_NAME_UNITS];
  // Narrowing keeps the low byte of each unit, which is enough for the log line but garbles names
  // outside Latin-1.
  for (uint32_t i = 0; i < THUMB_NAME_UNITS; ++i) name8[i] = static_cast<char>(path[i]);
  printk("Start playing %s", name8);
  // Saving, deleting and the end test of the slide show all work on this copy, so it must follow
  // each picture opened.
  std::memcpy(pi.cur_image, path, sizeof pi.cur_image);
  // The rotation codes leave the low twelve bits clear, so the 100 fits beside them: one quarter
  // turn gives 0x1064.
  AMP_play_open(path, ROT_CODE[pi.rotation] | 100);
  set_busy(true);
  set(F_DECODING, true);
  return rc;
}

namespace {

// slide_stop has to name the callback to unregister it, and the callback calls slide_stop.
void slide_tick(int32_t reason);

void slide_stop(bool release) {
  set(F_SLIDE, false);
  AMP_play_photo_set_effect(release ? -1 : 0, release ? -1 : 0);
  app_timer_unregister(TIMER_5S, slide_tick);
}

// A failed step ends the show. That includes a picture still decoding when the next tick comes,
// since pb_image_show then returns -1.
void slide_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  if (pb_image_show(1) < 0) {
    slide_stop(false);
    return;
  }
  // pb_image_show has already updated cur_image here. With repeat off and pictures A, B, C started
  // at B, the show runs C, A, B and stops on B.
  if (ready() && user_pref.u8(PREF_SLIDE_REPEAT) == 0 && same16(pi.cur_image, pi.slide_start)) {
    slide_stop(false);
    printk("slide show: back at its first picture");
  }
}

void busy_step(int32_t) { gui_busy_box_step(); }

int on_up() {
  if (flag(F_ZOOMED)) {
    printk("PB_IMAGE_ZOOM");
    // The offset is passed unsigned, so a negative step travels as its two's complement.
    AMP_play_set_disp_size(0, static_cast<uint32_t>(-pi.pan_step), static_cast<uint32_t>(pi.zoom));
  } else if (flag(F_SLIDE)) {
    printk("PB_IMAGE_SLIDE");
    slide_stop(false);
    // If a picture is still decoding, busy stays set: F_SLIDE is now clear, so message 0x40040008
    // will release it and run the blocked work.
    if (!flag(F_DECODING)) {
      set_busy(false);
      app_do_blocked();
    }
  }
  return 0;
}

void pan_step_once() {
  const auto s = static_cast<uint32_t>(pi.pan_step), ms = static_cast<uint32_t>(-pi.pan_step);
  const auto z = static_cast<uint32_t>(pi.zoom);
  switch (pi.repeat_action) {
    case 1:
      // The test comes before the change, so zoom stays within 100 to 800; at either limit the
      // size is just sent again.
      if (pi.zoom + 10 <= 800) pi.zoom += 10;
      AMP_play_set_disp_size(0, 0, static_cast<uint32_t>(pi.zoom));
      break;
    case 2:
      if (pi.zoom - 10 >= 100) pi.zoom -= 10;
      AMP_play_set_disp_size(0, 0, static_cast<uint32_t>(pi.zoom));
      break;
    case 3: AMP_play_set_disp_size(0, ms, z); break;
    case 4: AMP_play_set_disp_size(0, s, z); break;
    case 5: AMP_play_set_disp_size(ms, 0, z); break;
    case 6: AMP_play_set_disp_size(s, 0, z); break;
    default: break;
  }
  set(F_ZOOMED, pi.zoom > 100);
  ratio_draw();
}

// Serves as a one-shot delay between the first step and the repeat. It unregisters itself, and
// later steps come from message 0x4004000A while repeat_on is 1.
void repeat_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  app_timer_unregister(TIMER_2HZ, repeat_tick);
  pi.repeat_on = 1;
  pan_step_once();
}

// Both halves are needed: clearing repeat_on stops a running repeat, and unregistering cancels one
// whose first tick is still to come.
void end_repeat() {
  pi.repeat_on = 0;
  app_timer_unregister(TIMER_2HZ, repeat_tick);
}

void rotate_back() {
  pi.rotation = pi.file_rotation;
  AMP_play_photo_cmd432(ROT_CODE[pi.rotation]);
  set(F_ROTATED, false);
}

int save_yes() {
  pi.rec.gflags &= ~G_MODAL;
  set(F_SAVE_Q, false);
  // The photo pipe holds the shown photo's file record while it shows it, and the editor waits
  // for that record: the photo is let go for the edit and shown again from the file, which then
  // carries the rotation (or, when the edit failed, the orientation it had).
  AMP_play_ctrl(0x130, 0);
  if (app_edit_set_orientation(pi.cur_image, ROT_EXIF[pi.rotation]) < 0)
    printk("The rotation was not saved.");
  // Provisional: when pb_image_show reopens the picture, it sets both rotations from the file's
  // own orientation, so a failed edit shows the old one.
  pi.file_rotation = pi.rotation;
  set(F_ROTATED, false);
  // Makes the edited picture current again, so that pb_image_show(0) opens this one.
  AMP_dmf_set_cur_file(VR_IMAGE, pi.cur_image);
  pb_image_show(0);
  return 0;
}
int save_no() {
  pi.rec.gflags &= ~G_MODAL;
  set(F_SAVE_Q, false);
  rotate_back();
  return 0;
}

// One dialog serves several notices, and its title tells which was confirmed. The title must
// therefore be compared before it is reset, and the texts here must match those given to
// open_notice exactly.
int notice_ok() {
  pi.rec.gflags &= ~G_MODAL;
  set(F_NOTICE, false);
  const bool read_only = std::strcmp(notice().title, "The file is Read-only!") == 0;
  if (std::strcmp(notice().title, "No EXIF, can not save the change.") == 0) rotate_back();
  notice().title = "Delete failed!";
  if (read_only) pb_image_show(0);
  return 0;
}

void open_notice(const char* title) {
  notice().title = title;
  pi.rec.gflags |= G_MODAL;
  set(F_NOTICE, true);
  gui_dialog_show(&notice());
}

// The order of the tests decides what the key does: it first undoes a zoom, then asks about an
// unsaved rotation, then stops a running show, and only otherwise starts one.
int on_play() {
  pi.zoom_in_idle = 1;
  printk("pb_image_on_play");
  if (flag(F_ZOOMED)) {
    printk("pb_image_on_play_one");
    end_repeat();
    pi.zoom = 100;
    AMP_play_set_disp_size(0, 0, 100);
    set(F_ZOOMED, false);
    ratio_draw();
    return 0;
  }
  if (flag(F_ROTATED)) {
    printk("pb_image_on_play_two");
    if (pi.rec.gflags & G_MODAL) return 0;
    if (!pi.has_exif) open_notice("No EXIF, can not save the change.");
    else if (sys_status.card_wp) gui_status_msg_show(3, 1);
    else {
      pi.rec.gflags |= G_MODAL;
      set(F_SAVE_Q, true);
      // Slot 2 holds "No", so a hasty confirm doesn't write to the file.
      save_q().sel = 2;
      gui_dialog_show(&save_q());
    }
    return 0;
  }
  printk("pb_image_on_play_three");
  if (flag(F_SLIDE)) {
    printk("pb_image_on_play_four");
    slide_stop(false);
    pb_image_show(0);
    // Normally the call above has begun a decode, and its end message releases busy. Only if
    // nothing was opened must it be done here.
    if (!flag(F_DECODING)) {
      set_busy(false);
      app_do_blocked();
    }
    return 0;
  }
  printk("pb_image_on_play_five");
  if (flag(F_DECODING)) {
    printk("The previous jpeg has not decoded yet, Cannot doing slide show");
    return -1;
  }
  if (AMP_dmf_get_total_fnum(VR_IMAGE) < 2) return 0;
  set(F_SLIDE, true);
  // The effect and F_SLIDE are set before the first picture is opened; a failure to open it undoes
  // both through slide_stop.
  AMP_play_photo_set_effect(0xFF, 1000);
  if (pb_image_show(0) < 0) {
    printk("pb_image_on_play_six");
    slide_stop(false);
    return -1;
  }
  printk("pb_image_on_play_seven");
  // Taken after the picture is opened, because pb_image_show may have skipped unusable files and
  // started on another one.
  std::memcpy(pi.slide_start, pi.cur_image, sizeof pi.slide_start);
  app_timer_register(TIMER_5S, slide_tick);
  return 0;
}

int delete_yes() {
  pi.rec.gflags &= ~G_MODAL;
  set(F_DEL_Q, false);
  uint32_t mode = 0;
  AMP_dmf_get_file_mode(VR_IMAGE, pi.cur_image, &mode);
  // Bit 0 of the mode marks a read-only file. The notice then sets G_MODAL again, which was
  // cleared above.
  if (mode & 1) {
    open_notice("The file is Read-only!");
    return 0;
  }
  // From here until the result message, on_message drops everything except the result and
  // 0xF0020001.
  pi.rec.gflags |= G_MODAL;
  set(F_DELETING, true);
  set_busy(true);
  gui_busy_box_start("Deleting 1 of 1", 9);
  app_timer_register(TIMER_4HZ, busy_step);
  // The media-file layer deletes before it answers: its end is told as a job's would be.
  hmi_snd_msg(AMP_dmf_del_file(VR_IMAGE, pi.cur_image) < 0 ? 0x40060001 : 0x40060000);
  return 0;
}
int delete_no() {
  pi.rec.gflags &= ~G_MODAL;
  set(F_DEL_Q, false);
  return 0;
}

// The dialogs are function-local statics, so changes to sel or title last between uses; callers
// set them before each show.
gui_dialog_t& del_q() {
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

void delete_key() {
  if (pi.rec.child) return;
  if (sys_status.card_wp) {
    gui_status_msg_show(3, 1);
    return;
  }
  if (flag(F_DECODING) || (pi.rec.gflags & G_MODAL)) return;
  pi.rec.gflags |= G_MODAL;
  set(F_DEL_Q, true);
  del_q().sel = 2;
  gui_dialog_show(&del_q());
  if (flag(F_SLIDE)) {
    slide_stop(false);
    if (!flag(F_DECODING)) {
      set_busy(false);
      app_do_blocked();
    }
  }
}

void delete_done() {
  app_timer_unregister(TIMER_4HZ, busy_step);
  gui_busy_box_stop();
  set(F_DELETING, false);
  set_busy(false);
  pi.rec.gflags &= ~G_MODAL;
  // With the last picture gone there is nothing to show, so the player is left.
  if (AMP_dmf_get_total_fnum(VR_IMAGE) <= 0) leave();
  else pb_image_show(0);
}

// A first press steps at once and arms the repeat; a second press of the same key stops it.
// Marking the other direction idle lets a change of direction start at once instead of counting as
// a stop.
void zoom_toggle(bool in) {
  uint8_t& mine = in ? pi.zoom_in_idle : pi.zoom_out_idle;
  (in ? pi.zoom_out_idle : pi.zoom_in_idle) = 1;
  pi.repeat_on = 0;
  pi.repeat_action = in ? 1 : 2;
  if (mine) {
    mine = 0;
    pan_step_once();
    app_timer_register(TIMER_2HZ, repeat_tick);
  } else {
    mine = 1;
    app_timer_unregister(TIMER_2HZ, repeat_tick);
  }
}

// Steps at once, then arms the repeat. The messages 0xFFFEA000 to 0xFFFEA003 end it while the
// picture is zoomed.
void arrow(int action) {
  pi.repeat_action = action;
  pi.repeat_on = 0;
  pan_step_once();
  app_timer_register(TIMER_2HZ, repeat_tick);
}

int on_message(uint32_t msg, uint32_t, uint32_t) {
  if (!(pi.rec.gflags & APP_STARTED)) {
    printk("Image Player handles message for other application!");
    return -1;
  }
  if (flag(F_DELETING)) {
    if (msg == 0x40060000) delete_done();
    if (msg == 0x40060001) {
      // A failed delete would otherwise leave the busy box up, swallowing every key.
      app_timer_unregister(TIMER_4HZ, busy_step);
      gui_busy_box_stop();
      set(F_DELETING, false);
      set_busy(false);
      pi.rec.gflags &= ~G_MODAL;
      open_notice("Delete failed!");
      return 0;
    }
    if (msg != 0xF0020001) return 0;
  } else if (pi.rec.gflags & G_MODAL) {
    // An open dialog sees the message first, and 0 from it means consumed. Anything else goes on
    // to the switch, so events other than keys still work under a dialog.
    gui_dialog_t* d = flag(F_NOTICE) ? &notice() : flag(F_DEL_Q) ? &del_q() : flag(F_SAVE_Q) ? &save_q() : nullptr;
    if (d && gui_dialog_on_key(d, msg) == 0) return 0;
  }
  switch (msg) {
    case 7:
      if (ready()) return 0;
      // Must come before pb_image_show, which refuses to open anything until this bit is set.
      pi.rec.gflags |= APP_READY;
      thumb_status.mirror_auto_on = 1;
      AMP_display_set_mirror(0);
      app_set_vout_mode(app_get_vout_mode_720p());
      pb_image_show(0);
      return 0;
    case 0xFFFE0000:
    case 0xFFFE0001:
      if (!ready() || flag(F_SLIDE)) return 0;
      if (flag(F_ZOOMED)) arrow(msg == 0xFFFE0000 ? 5 : 6);
      else pb_image_show(msg == 0xFFFE0000 ? 2 : 1);
      return 0;
    case 0xFFFE0002:
      if (!ready()) return 0;
      if (flag(F_ZOOMED)) arrow(4);
      else if (!pi.rec.child && sys_status.card_wp) gui_status_msg_show(3, 1);
      else leave();
      return 0;
    case 0xFFFE0003:
      if (!ready()) return 0;
      if (flag(F_ZOOMED)) arrow(3);
      else on_up();
      return 0;
    case 0xFFFE0008:
    case 0xFFFE0009:
      if (!ready() || flag(F_SLIDE)) return 0;
      // With repeat_on cleared, these two messages give a single zoom step and no repeat.
      pi.repeat_on = 0;
      pi.repeat_action = msg == 0xFFFE0008 ? 1 : 2;
      pan_step_once();
      return 0;
    case 0xFFFE000C:
      if (!ready() || flag(F_SLIDE)) return 0;
      // Wraps after four turns. A file at 1 goes through 2, 3, 0 and back to 1, where F_ROTATED
      // clears and nothing is left to save.
      pi.rotation = (pi.rotation + 1) % 4;
      AMP_play_photo_cmd432(ROT_CODE[pi.rotation]);
      set(F_ROTATED, pi.rotation != pi.file_rotation);
      return 0;
    case 0xFFFE0010:
    case 0xFFFE0046:
      if (ready()) zoom_toggle(msg == 0xFFFE0010);
      return 0;
    case 0xFFFE0011:
      if (ready()) on_play();
      return 0;
    case 0xFFFE001C: app_osd_mode_cycle(); return 0;
    case 0xFFFE0026:
      if (ready()) delete_key();
      return 0;
    case 0xFFFEA000:
    case 0xFFFEA001:
    case 0xFFFEA002:
    case 0xFFFEA003:
      if (flag(F_ZOOMED)) end_repeat();
      return 0;
    case 0xFFFEA008:
    case 0xFFFEA009: end_repeat(); return 0;
    case 0x40040008:
      AMP_gobj_show(OBJ_STATE);
      app_get_cur_play_file(VR_IMAGE);
      AMP_gobj_show(OBJ_NAME);
      ratio_draw();
      // During a slide show busy stays set between pictures; whoever stops the show releases it.
      if (!flag(F_SLIDE)) set_busy(false);
      set(F_DECODING, false);
      if (ready()) app_do_blocked();
      return 0;
    case 0x40040009:
      set_busy(false);
      set(F_DECODING, false);
      // F_DECODING is cleared first, so that on_up, when it stops a show, also runs the blocked
      // work.
      on_up();
      return 0;
    case 0x4004000A:
      if (ready() && !(pi.rec.gflags & G_MODAL) && !flag(F_SLIDE) && pi.repeat_on == 1) pan_step_once();
      return 0;
    case 0x4006000E:
      sys_status.boot_stage = 2;
      gui_status_msg_hide();
      return 0;
    case 0xF0010001:
      printk("Illegal operation: Remove card during IO/busy");
      [[fallthrough]];
    case 0xF0020003:
    case 0xF0020004:
      if (msg == 0xF0020003 && !ready()) return 0;
      // Zoom is cleared before on_up, which would otherwise pan the picture instead of stopping
      // the slide show.
      end_repeat();
      set(F_ZOOMED, false);
      on_up();
      if (msg != 0xF0020003) {
        set_busy(false);
        pi.rec.switch_op(static_cast<int>(sys_status.browse_app));
      }
      return 0;
    case 0xF0020001:
      if (pi.rec.gflags & APP_BUSY) {
        set_busy(false);
        pi.rec.switch_op(static_cast<int>(sys_status.browse_app));
      }
      return 0;
    case 0xF0030500: app_set_vout_mode(app_get_vout_mode_720p()); return 0;
    default:
      if (msg >= 0x00120000 && msg <= 0x00120014) {
        if (!ready()) {
          // Before the player is ready a plug event is only noted, and a later one replaces it.
          thumb_status.pending_plug_msg = msg;
          return 0;
        }
        if (msg == 0x00120000 && (user_pref.u8(PREF_START_MODE) == 1 || user_pref.u8(PREF_START_MODE) == 2))
          pi.rec.switch_op(APP_LINEIN_RECORDER);
        else if (msg >= 0x0012000A && msg <= 0x0012000F) {
          if (msg == 0x0012000A || msg == 0x0012000C || msg == 0x0012000E) AMP_display_set_mirror(0);
          app_vout_device_update();
          app_set_vout_mode(app_get_vout_mode_720p());
          app_audio_output_select();
        } else {
          thumb_plug_event(msg);
        }
        return 0;
      }
      dly_tsk(0);
      return 0;
  }
}

int start() {
  APP_DESC& r = pi.rec;
  r.gflags |= G_FIRST;
  // The setup inside runs once per launch; a later start finds APP_STARTED set and only restores
  // the display below.
  if (!(r.gflags & APP_STARTED)) {
    r.gflags |= APP_STARTED;
    thumb_status.in_playback = 1;
    AMP_config(STM_PLAY, STM_PHOTO_PLYR);
    menu_tabs_enable(1u << MENU_TAB_PLAYBACK | 1u << MENU_TAB_SETUP | 1u << MENU_TAB_ENCODER);
    pi.rotation = 0;
    AMP_gobj_set_bmp(OBJ_STATE, 0x70);
  }
  pi.zoom_in_idle = pi.zoom_out_idle = 1;
  if (ready()) {
    AMP_play_photo_set_attr(0, 0x24, 0x0B, 0);
    AMP_gobj_show(OBJ_STATE);
    AMP_gobj_show(OBJ_NAME);
    ratio_draw();
  }
  printk("pb_image_start");
  return 0;
}

int stop() {
  AMP_gobj_hide_all();
  AMP_gobj_update();
  // With APP_READY still set, only the on-screen objects are hidden and the picture's state is
  // kept for the next start. The full teardown of decoder, dialogs and timers needs that bit
  // cleared beforehand.
  if (!ready()) {
    thumb_status.in_playback = 0;
    set_busy(false);
    set(F_DECODING, false);
    AMP_play_ctrl(0x130, 0);
    pi.rec.gflags &= ~G_MODAL;
    set(F_DEL_Q | F_DELETING, false);
    app_timer_unregister(TIMER_4HZ, busy_step);
    gui_dialog_hide();
    if (flag(F_SLIDE)) slide_stop(true);
    end_repeat();
  }
  printk("pb_image_stop");
  return 0;
}

}  // namespace

int pb_image_on_play() { return on_play(); }
int pb_image_on_up() { return on_up(); }

void pb_image_install() {
  pi = {};
  pi.zoom = 100;
  pi.rec = APP_DESC{APP_IMAGE_PLAYER, 1, 0, 0, 0, 0, 0, on_message, app_switch, start, stop};
  // The table keeps a pointer into pi, which works because pi has static storage.
  app_table[APP_IMAGE_PLAYER] = &pi.rec;
}
